#include "lab/tools/format.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace lab {

using nlohmann::json;

namespace {

std::string Text(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

std::string Table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            if (width.size() <= c) width.push_back(0);
            width[c] = std::max(width[c], row[c].size());
        }
    std::ostringstream out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        out << line << "\n";
    }
    return out.str();
}

}  // namespace

std::string FormatHostTable(const json& reply) {
    std::vector<std::vector<std::string>> rows = {{"HOST", "OS", "STATE", "DRIVER", "PATHS"}};
    const json hosts = reply.is_object() && reply.contains("hosts") ? reply["hosts"] : json::array();
    for (const auto& h : hosts) {
        std::string driver = "-";
        const json drivers = h.value("drivers", json::array());
        if (!drivers.empty()) {
            driver = drivers[0].is_string() ? drivers[0].get<std::string>() : drivers[0].dump();
            if (h.value("driverLoaded", false)) driver += " (loaded)";
            else if (h.value("running", false)) driver += " (failed, " + Text(h, "driverStatus") + ")";
        }
        rows.push_back({Text(h, "name"), "Windows " + Text(h, "os"), h.value("running", false) ? "running" : "down",
                        driver, Text(h, "paths")});
    }
    return Table(rows);
}

}  // namespace lab
