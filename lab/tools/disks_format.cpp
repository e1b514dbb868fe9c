/*
 * Turns a host's multipath reply from JSON into aligned text, and answers questions about
 * load-balance policy codes. FormatDisks walks the disks, gets its cells through Field and hands
 * each disk's rows to Table for padding. Policy names, the settable check and the usage list all
 * come from kPolicies, so a policy is changed in that one place. Nothing is kept between calls.
 */
#include "lab/tools/disks_format.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace lab {

using nlohmann::json;

namespace {

// A missing key and an empty string both become "-", so no table cell is blank. Other values are
// printed as JSON: the number 7 gives 7.
std::string Field(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return "-";
    if (it->is_string()) return it->get<std::string>().empty() ? "-" : it->get<std::string>();
    return it->dump();
}

// Two passes: the first finds each column's widest cell, the second pads to it. Under the heading
// LINK (4), a cell "up" gets 4 - 2 + 2 = 4 blanks.
void Table(std::ostringstream& out, const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            if (width.size() <= c) width.push_back(0);
            width[c] = std::max(width[c], row[c].size());
        }
    for (const auto& row : rows) {
        std::string line = "  ";
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // The last cell gets no padding, so lines carry no trailing blanks.
            if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        out << line << "\n";
    }
}

struct Policy {
    uint32_t code;
    const char* name;
    bool settable;  // the driver takes it for a LUN
};
// Least Blocks has a code and a name, but the driver does not run it.
constexpr Policy kPolicies[] = {
    {1, "Fail Over Only", true},
    {2, "Round Robin", true},
    {3, "Round Robin with Subset", true},
    {4, "Dynamic Least Queue Depth", true},
    {5, "Weighted Paths", true},
    {6, "Least Blocks", false},
    {8, "Auto Assigned", true},
};

}  // namespace

std::string PolicyName(uint32_t code) {
    for (const Policy& p : kPolicies)
        if (p.code == code) return p.name;
    return "";
}

// Having a name is not enough: code 6 has one but gives false, as does a code outside the table
// such as 7.
bool PolicySettable(uint32_t code) {
    for (const Policy& p : kPolicies)
        if (p.code == code) return p.settable;
    return false;
}

std::string PolicyText(uint32_t code) {
    const std::string name = PolicyName(code);
    return name.empty() ? std::to_string(code) : name + " (" + std::to_string(code) + ")";
}

std::string PolicyCodes() {
    std::string out;
    for (const Policy& p : kPolicies)
        if (p.settable) out += (out.empty() ? "" : ", ") + std::to_string(p.code) + " " + p.name;
    return out;
}

std::string FormatDisks(const json& reply) {
    std::ostringstream out;
    const std::string host = reply.is_object() ? Field(reply, "host") : "-";
    // The is_object test comes first because value() throws on anything but an object. A reply
    // without "running" counts as down.
    if (!reply.is_object() || !reply.value("running", false)) {
        out << "Host " << host << " is down.\n";
        return out.str();
    }
    const json disks = reply.value("disks", json::array());
    if (disks.empty()) {
        out << "Host " << host << " has no multipath disks.\n";
        return out.str();
    }
    bool first = true;
    for (const auto& d : disks) {
        if (!first) out << "\n";
        first = false;
        out << "MPIO Disk" << Field(d, "number") << "  serial " << Field(d, "serial") << "  current path "
            << Field(d, "currentPathId");
        // A policy that is absent or not an unsigned number is left out of the heading line.
        if (auto policy = d.find("policy"); policy != d.end() && policy->is_number_unsigned())
            out << "  policy " << PolicyText(policy->get<uint32_t>());
        out << "\n";
        // The headings are the first row, so they count towards the widths and appear even for a
        // disk without paths.
        std::vector<std::vector<std::string>> rows = {
            {"DSM ID", "NEXUS ID", "STATE", "DSM STATE", "LINK", "STORAGE SYSTEM", "PORT", "TPG", "ACCESS", "INITIATOR"}};
        for (const auto& p : d.value("paths", json::array()))
            rows.push_back({Field(p, "dsmId"), Field(p, "pathId"), Field(p, "state"), Field(p, "dsmState"),
                            Field(p, "link"), Field(p, "storageSystem"), Field(p, "targetPort"), Field(p, "tpg"),
                            Field(p, "access"), Field(p, "initiator")});
        Table(out, rows);
    }
    return out.str();
}

}  // namespace lab
