/*
 * Turns service codes into words and a JSON list of services into an aligned text table.
 * FormatServices first builds all rows as text, the header among them, using the three Text
 * functions for the coded columns, then measures the columns and writes the lines. Codes without a
 * word are printed as numbers, and missing JSON keys fall back to defaults, so a partial entry
 * still gets a line.
 */
#include "lab/tools/services_format.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace lab {

using nlohmann::json;

std::string ServiceTypeText(uint32_t type) {
    // Bit 0x100 is ignored for the choice but kept in the fallback: 0x110 reads as own process,
    // 0x150 as type 336.
    switch (type & ~0x100u) {
    case 0x01: return "kernel driver";
    case 0x02: return "file system driver";
    case 0x10: return "own process";
    case 0x20: return "share process";
    default: return "type " + std::to_string(type);
    }
}

std::string StartTypeText(uint32_t start) {
    static const char* names[] = {"boot", "system", "auto", "demand", "disabled"};
    return start < 5 ? names[start] : "start " + std::to_string(start);
}

std::string ServiceStateText(uint32_t state) {
    static const char* names[] = {"stopped", "start pending", "stop pending", "running",
                                  "continue pending", "pause pending", "paused"};
    // States count from 1, hence the shift by one: 4 picks names[3], running, while 0 and 8 are
    // shown as numbers.
    return state >= 1 && state <= 7 ? names[state - 1] : "state " + std::to_string(state);
}

std::string FormatServices(const json& reply) {
    std::vector<std::vector<std::string>> rows = {{"NAME", "TYPE", "START", "STATE", "PID", "EXIT"}};
    const json list = reply.is_object() ? reply.value("services", json::array()) : json::array();
    for (const auto& s : list) {
        const json st = s.value("status", json::object());
        const uint32_t state = st.value("state", 1u);
        std::string stateText = ServiceStateText(state);
        if (s.value("deleted", false)) stateText += " (marked for delete)";
        const uint32_t pid = st.value("processId", 0u);
        std::string exit = "-";
        // With win32ExitCode 1066, serviceExitCode 3 and exitStatus 7 the cell reads 1066/3
        // (process 7).
        if (state == 1 && st.value("win32ExitCode", 0u)) {
            exit = std::to_string(st.value("win32ExitCode", 0u));
            if (st.value("serviceExitCode", 0u)) exit += "/" + std::to_string(st.value("serviceExitCode", 0u));
            if (s.contains("exitStatus")) exit += " (process " + std::to_string(s.value("exitStatus", 0)) + ")";
        }
        rows.push_back({s.value("name", ""), ServiceTypeText(s.value("type", 0u)), StartTypeText(s.value("start", 0u)),
                        stateText, pid ? std::to_string(pid) : "-", exit});
    }
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
    std::ostringstream out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Pads to the column width plus two: NAME in a column 7 wide gets 5 spaces.
            if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << "\n";
    }
    return out.str();
}

}  // namespace lab
