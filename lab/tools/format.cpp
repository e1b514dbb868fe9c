/*
 * Turns JSON replies into the text a person reads. The table functions collect rows of strings,
 * the headings first, and leave alignment to Table, while Text makes a cell from a key that may be
 * absent. No state is kept between calls. A reply that is not an object, or lacks its list, gives
 * a table with headings only or a one-line message. lab-demo splits some of this output into words
 * and looks at their positions, so changed wording or columns can break it.
 */
#include "lab/tools/format.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace lab {

using nlohmann::json;

namespace {

// A missing key gives "", which callers use as their test for "not there". Strings come out
// without the quotes that dump() would add; other values are dumped, so the number 7 becomes "7".
std::string Text(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Works in two passes, because no cell can be padded before the widest one of its column is known.
// Rows may differ in length.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> width;
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) {
            // A column seen for the first time starts at width 0, so the longest row decides how
            // many columns there are.
            if (width.size() <= c) width.push_back(0);
            width[c] = std::max(width[c], row[c].size());
        }
    std::ostringstream out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Two spaces separate the columns: in a column of width 5 a cell of 2 characters gets
            // 5 spaces. The row's last cell gets none, which keeps lines free of trailing blanks.
            if (c + 1 < row.size()) line += std::string(width[c] - row[c].size() + 2, ' ');
        }
        out << line << "\n";
    }
    return out.str();
}

}  // namespace

std::string FormatHostTable(const json& reply) {
    std::vector<std::vector<std::string>> rows = {{"HOST", "OS", "STATE", "DRIVER", "PATHS"}};
    // Indexing comes only after the contains() test, since operator[] on a const object needs the
    // key to exist.
    const json hosts = reply.is_object() && reply.contains("hosts") ? reply["hosts"] : json::array();
    for (const auto& h : hosts) {
        std::string driver = "-";
        const json drivers = h.value("drivers", json::array());
        if (!drivers.empty()) {
            // Only the first entry of the list is shown. "(loaded)" wins; a failure with its
            // status is shown only while the host runs, so a stopped host has the bare driver
            // name.
            driver = drivers[0].is_string() ? drivers[0].get<std::string>() : drivers[0].dump();
            if (h.value("driverLoaded", false)) driver += " (loaded)";
            else if (h.value("running", false)) driver += " (failed, " + Text(h, "driverStatus") + ")";
        }
        // lab-demo finds the state as the fourth word of the line, after the name, "Windows" and
        // the OS.
        rows.push_back({Text(h, "name"), "Windows " + Text(h, "os"), h.value("running", false) ? "running" : "down",
                        driver, Text(h, "paths")});
    }
    return Table(rows);
}

std::string FormatTargetPortGroups(const json& reply) {
    std::vector<std::vector<std::string>> rows = {{"SYSTEM", "GROUP", "STATE", "PORTS"}};
    const json systems = reply.is_object() ? reply.value("systems", json::array()) : json::array();
    for (const auto& s : systems) {
        for (const auto& g : s.value("groups", json::array())) {
            std::string ports;
            for (const auto& p : g.value("ports", json::array()))
                ports += (ports.empty() ? "" : " ") + (p.is_string() ? p.get<std::string>() : p.dump());
            // The readable name is preferred; without one the raw state value is printed.
            std::string state = Text(g, "stateName");
            if (state.empty()) state = Text(g, "state");
            if (g.value("changed", false)) state += " (changed)";
            rows.push_back({Text(s, "name"), Text(g, "id"), state, ports.empty() ? "-" : ports});
        }
        // A missing "alua" counts as true, so only a system that says false gets this extra row.
        if (!s.value("alua", true)) rows.push_back({Text(s, "name"), "-", "no ALUA", "-"});
    }
    return Table(rows);
}

// Equal previous and new names mean that the call changed nothing, and the sentence says
// "(unchanged)" instead of naming the old state.
std::string FormatTargetPortGroupChange(const json& r) {
    const std::string previous = Text(r, "previousName");
    return "Target port group " + Text(r, "group") + " of " + Text(r, "system") + " is " + Text(r, "name") +
           (previous == Text(r, "name") ? " (unchanged)" : " (was " + previous + ")") + ".\n";
}

std::string FormatLuns(const json& reply) {
    std::ostringstream out;
    const json luns = reply.is_object() ? reply.value("luns", json::array()) : json::array();
    if (luns.empty()) return "The storage systems hold no LUNs.\n";
    bool first = true;
    for (const auto& l : luns) {
        if (!first) out << "\n";
        first = false;
        out << "LUN " << Text(l, "serial") << "  " << Text(l, "storageSystem") << ":" << Text(l, "path") << "  "
            << Text(l, "size") << " bytes (" << Text(l, "blockSize") << "-byte blocks)\n";
        // The null default makes an absent reservation and an explicit null look alike: both fail
        // is_object() and print "none".
        const json r = l.value("reservation", json());
        out << "  reservation: ";
        if (!r.is_object()) out << "none";
        else if (Text(r, "kind") == "reserve") out << "RESERVE(6) by " << Text(r, "holder");
        else out << "persistent, " << Text(r, "typeName") << ", held by " << Text(r, "holder");
        out << "  generation " << Text(l, "generation") << "\n";
        // The indentation is part of the first cell, so Table counts it in the width and headings
        // and rows stay aligned.
        std::vector<std::vector<std::string>> rows = {{"  HOST", "INITIATOR", "TARGET PORT", "KEY", "HOLDS"}};
        for (const auto& n : l.value("nexuses", json::array())) {
            // "reserved" is tested before "holder", so a nexus with both set shows RESERVE(6).
            std::string holds = n.value("reserved", false) ? "RESERVE(6)" : n.value("holder", false) ? "persistent" : "-";
            std::string host = Text(n, "host");
            rows.push_back({"  " + (host.empty() ? "-" : host), Text(n, "initiator"),
                            Text(n, "storageSystem") + ":" + Text(n, "targetPort"),
                            n.contains("key") ? Text(n, "key") : "-", holds});
        }
        out << Table(rows);
        const json hosts = l.value("hosts", json::array());
        if (!hosts.empty()) {
            std::vector<std::vector<std::string>> beliefs = {{"  HOST", "DRIVER HOLDS", "THROUGH"}};
            for (const auto& h : hosts) {
                // Three answers: a host without the key is "unknown", which must not be mistaken
                // for a driver that says "no".
                const std::string holds = !h.contains("reserved") ? "unknown" : h.value("reserved", false) ? "yes" : "no";
                beliefs.push_back({"  " + Text(h, "host"), holds, h.contains("holderPath") ? Text(h, "holderPath") : "-"});
            }
            out << Table(beliefs);
        }
    }
    return out.str();
}

std::string FormatCluster(const json& reply) {
    std::ostringstream out;
    const json luns = reply.is_object() ? reply.value("luns", json::array()) : json::array();
    if (luns.empty()) return "No LUN is shared by the lab's hosts.\n";
    bool first = true;
    for (const auto& l : luns) {
        if (!first) out << "\n";
        first = false;
        const std::string holder = Text(l, "holder");
        out << "LUN " << Text(l, "serial") << "  reserved by " << (holder.empty() ? "nobody" : holder) << "\n";
        // lab-demo accepts a node's row only if it has exactly six words. Placeholders such as "-"
        // and "unknown" therefore stand in for missing values.
        std::vector<std::vector<std::string>> rows = {{"  NODE", "STATE", "MODE", "BELIEVES OWNER", "DRIVER HOLDS", "THROUGH"}};
        for (const auto& n : l.value("nodes", json::array())) {
            const std::string driver = !n.contains("driverReserved") ? "unknown"
                                       : n.value("driverReserved", false) ? "yes"
                                                                          : "no";
            // An empty holder path is treated like a missing one, so the column is not left blank.
            const std::string through = n.contains("driverHolder") && !Text(n, "driverHolder").empty()
                                            ? Text(n, "driverHolder")
                                            : "-";
            rows.push_back({"  " + Text(n, "host"), n.value("running", false) ? "running" : "stopped", Text(n, "mode"),
                            n.value("believesOwner", false) ? "yes" : "no", driver, through});
        }
        out << Table(rows);
    }
    return out.str();
}

}  // namespace lab
