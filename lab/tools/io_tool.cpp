/*
 * Carries out the "io" and "fault" commands: the words are split into positionals and options,
 * checked, turned into one JSON request and passed to the caller's LabCall, whose reply is
 * printed. Usage errors are thrown as std::invalid_argument before a call is made, and what
 * LabCall throws passes through. Option values travel as text, so their range is not judged here,
 * except for --watch, which this code uses itself. FormatIoShow and FormatFaults only build text,
 * and lab-demo parses the first one's output by word position.
 */
#include "lab/tools/io_tool.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lab {

using Json = nlohmann::json;

namespace {

// The first positional is the subcommand, so the size checks below count it too. Options keep
// their order and their repeats.
struct Parsed {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> flags;  // --name value ("" for switches)
};

// Splits the words; `switches` take no value.
Parsed Split(const std::vector<std::string>& args, const std::vector<std::string>& switches) {
    // Runs before the subcommand is known, so it accepts any option name; OnlyFlags rejects the
    // wrong ones afterwards. An option without a value has to be in `switches`, or it would
    // swallow the word after it.
    Parsed p;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Only two leading dashes make an option; a word such as "-1" stays positional.
        if (a.rfind("--", 0) != 0) {
            p.positional.push_back(a);
            continue;
        }
        bool isSwitch = false;
        for (const auto& s : switches) isSwitch |= s == a;
        if (isSwitch) {
            p.flags.emplace_back(a, "");
        } else {
            // The increment below consumes the value, so the loop does not see it again as a
            // positional.
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            p.flags.emplace_back(a, args[++i]);
        }
    }
    return p;
}

// `command` serves the message only. Passing an empty `allowed` list refuses every option.
void OnlyFlags(const Parsed& p, const std::vector<std::string>& allowed, const std::string& command) {
    for (const auto& [name, value] : p.flags) {
        bool ok = false;
        for (const auto& a : allowed) ok |= a == name;
        if (!ok) throw std::invalid_argument("unknown option " + name + " for 'lab " + command + "'");
    }
}

// Sense bytes are written in hexadecimal, with or without 0x.
std::string Hex(const std::string& text) { return text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text : "0x" + text; }

// A number as text stays text: the lab checks and reads it.
Json Value(const std::string& text) { return Json(text); }

// Counts in units of 1024 * 1024 bytes with one decimal: 1572864 bytes give "1.5". The largest
// 64-bit count needs 16 characters, so the buffer is big enough.
std::string Mb(uint64_t bytes) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return t;
}

// Text that fills or exceeds the width still gets one space. The columns may then shift, but two
// values never run together, which readers that split the line into words depend on.
std::string Pad(const std::string& s, size_t width) { return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' '); }

// Numbers are read as unsigned, strings are passed through, and everything else, null included,
// becomes "". A negative number would come out as a huge one, so the in-flight counts below are
// read as int64_t instead.
std::string Num(const Json& v) { return v.is_number() ? std::to_string(v.get<uint64_t>()) : v.is_string() ? v.get<std::string>() : ""; }

}  // namespace

// Builds up to four parts in a fixed order: loads, disks with their paths, engine totals and
// recent fail-overs. lab-demo finds them by how their lines begin ("Host ", "Disk ", "MPIO:",
// "Recent fail-overs:").
std::string FormatIoShow(const Json& r) {
    std::ostringstream out;
    out << "Host " << r.value("host", "") << (r.value("running", false) ? "" : " (not running)") << "\n";
    const Json loads = r.value("loads", Json::array());
    if (loads.empty()) {
        out << "No I/O load.\n";
    } else {
        // The widths here have to match those of the rows below, as they are written out twice.
        out << "I/O load:\n  " << Pad("LUN", 14) << Pad("Disk", 6) << Pad("Threads", 9) << Pad("Read%", 7)
            << Pad("Requests", 10) << Pad("Reads", 9) << Pad("Writes", 9) << Pad("MB read", 9) << Pad("MB written", 11)
            << Pad("Failed", 8) << Pad("Mismatches", 11) << Pad("Lost", 6) << "Running\n";
        for (const Json& l : loads) {
            // operator[] on a const object has no fallback, unlike value(), so the keys read
            // through Num must be in the reply.
            const Json c = l.value("counters", Json::object());
            // lab-demo expects 13 words in this row, with failed, mismatches, lost and running as
            // the last four. The "Lost" column adds requests lost and requests doubled: 2 and 1
            // show as 3.
            out << "  " << Pad(l.value("lun", ""), 14) << Pad(Num(l["disk"]), 6) << Pad(Num(l["threads"]), 9)
                << Pad(Num(l["readPercent"]), 7) << Pad(Num(c["requests"]), 10) << Pad(Num(c["reads"]), 9)
                << Pad(Num(c["writes"]), 9) << Pad(Mb(c.value("bytesRead", uint64_t{0})), 9)
                << Pad(Mb(c.value("bytesWritten", uint64_t{0})), 11) << Pad(Num(c["failed"]), 8)
                << Pad(Num(c["mismatches"]), 11) << Pad(std::to_string(c.value("lost", uint64_t{0}) + c.value("doubled", uint64_t{0})), 6)
                << (l.value("running", false) ? "yes" : "no") << "\n";
        }
    }
    for (const Json& d : r.value("disks", Json::array())) {
        // An empty path ID means that the disk has no current path. One line of column headings
        // must follow this line, since lab-demo skips exactly two lines to reach the first path.
        out << "Disk " << Num(d["number"]) << " (" << d.value("serial", "") << "), current path "
            << (d.value("currentPathId", "").empty() ? "none" : d.value("currentPathId", "")) << ":\n  "
            << Pad("DSM ID", 10) << Pad("Path ID", 10) << Pad("State", 8) << Pad("Link", 6) << Pad("Sends", 10)
            << Pad("Reads", 10) << Pad("Writes", 10) << Pad("MB read", 9) << Pad("MB written", 11) << Pad("Errors", 8)
            << Pad("Retries", 9) << Pad("Fail-overs", 11) << "In flight\n";
        for (const Json& p : d.value("paths", Json::array())) {
            // lab-demo reads the DSM ID, path ID, state, link and sends as the first five words;
            // new columns belong after them.
            out << "  " << Pad(p.value("dsmId", "?"), 10) << Pad(p.value("pathId", ""), 10)
                << Pad(p.value("state", ""), 8) << Pad(p.value("link", ""), 6) << Pad(Num(p["sends"]), 10)
                << Pad(Num(p["reads"]), 10) << Pad(Num(p["writes"]), 10) << Pad(Mb(p.value("bytesRead", uint64_t{0})), 9)
                << Pad(Mb(p.value("bytesWritten", uint64_t{0})), 11) << Pad(Num(p["errors"]), 8)
                << Pad(Num(p["retries"]), 9) << Pad(Num(p["failOvers"]), 11)
                << std::to_string(p.value("inFlight", int64_t{0})) << (p.value("current", false) ? "  (current)" : "")
                << "\n";
        }
    }
    // The totals are optional: a reply without "engine" just leaves the line out.
    if (r.contains("engine")) {
        const Json& e = r["engine"];
        out << "MPIO: " << Num(e["submitted"]) << " requests, " << Num(e["completed"]) << " completed ("
            << Num(e["failed"]) << " failed), " << Num(e["sends"]) << " sends, " << Num(e["retries"]) << " retries, "
            << Num(e["failOvers"]) << " fail-overs, " << std::to_string(e.value("inFlight", int64_t{0}))
            << " in flight\n";
    }
    const Json failOvers = r.value("failOvers", Json::array());
    if (!failOvers.empty()) {
        out << "Recent fail-overs:\n";
        // An empty new path ID means that no path took over, shown as "none".
        for (const Json& f : failOvers)
            out << "  #" << Num(f["sequence"]) << " disk " << Num(f["disk"]) << ": path " << f.value("failedPathId", "")
                << " -> " << (f.value("newPathId", "").empty() ? "none" : f.value("newPathId", "")) << " (request status "
                << f.value("status", "") << ")\n";
    }
    return out.str();
}

std::string FormatFaults(const Json& r) {
    std::ostringstream out;
    out << "Host " << r.value("host", "") << " path faults:\n";
    for (const Json& p : r.value("paths", Json::array())) {
        out << "  " << p.value("dsmId", "") << "  link " << p.value("link", "") << ", " << Num(p["injected"])
            << " injected";
        // A rate of 0 means that no random mix is set, so the rate and its seed are left out.
        if (p.value("mixPerMillion", 0u) != 0)
            out << ", mix " << Num(p["mixPerMillion"]) << " per million (seed " << Num(p["mixSeed"]) << ")";
        out << "\n";
        // A numeric "remaining" is a count and reads "3 left"; a string is printed as it stands.
        for (const Json& e : p.value("script", Json::array()))
            out << "      " << e.value("answer", "") << ", " << (e["remaining"].is_string() ? e["remaining"].get<std::string>()
                                                                                         : Num(e["remaining"]) + " left")
                << "\n";
    }
    return out.str();
}

// Each branch checks the options first, then the number of words, and only then makes its call. A
// subcommand that matches no branch ends in the throw at the bottom.
int IoCommand(const std::vector<std::string>& args, const LabCall& call) {
    // --verify is declared for all subcommands because the split comes first; "show" and "stop"
    // still refuse it through OnlyFlags.
    const Parsed p = Split(args, {"--verify"});
    if (p.positional.empty()) throw std::invalid_argument("'lab io' needs start, stop or show");
    const std::string& what = p.positional[0];
    if (what == "start") {
        OnlyFlags(p, {"--threads", "--read-percent", "--block-sizes", "--span", "--verify", "--seed"}, "io start");
        // Three words: "start", the host and the LUN.
        if (p.positional.size() != 3) throw std::invalid_argument("'lab io start' needs the host's name and the LUN");
        Json a = {{"host", p.positional[1]}, {"lun", p.positional[2]}};
        // OnlyFlags has already refused unknown names, so there is no else branch. A new option
        // has to be added both there and here, or it is accepted and ignored. Options not given
        // stay out of the request, and of a repeated option the last value counts.
        for (const auto& [name, value] : p.flags) {
            if (name == "--threads") a["threads"] = Value(value);
            if (name == "--read-percent") a["readPercent"] = Value(value);
            if (name == "--block-sizes") a["blockSizes"] = value;
            if (name == "--span") a["spanBytes"] = Value(value);
            if (name == "--seed") a["seed"] = Value(value);
            if (name == "--verify") a["verify"] = true;
        }
        const Json r = call("lab.io.start", a);
        std::cout << "I/O load started on LUN " << r.value("lun", "") << " (disk " << Num(r["disk"]) << ") of host "
                  << r.value("host", "") << " with " << Num(r["threads"]) << " threads.\n";
        return 0;
    }
    if (what == "stop") {
        OnlyFlags(p, {}, "io stop");
        if (p.positional.size() < 2 || p.positional.size() > 3)
            throw std::invalid_argument("'lab io stop' needs the host's name and optionally the LUN");
        Json a = {{"host", p.positional[1]}};
        // Without a LUN the key is left out of the request rather than sent empty.
        if (p.positional.size() == 3) a["lun"] = p.positional[2];
        const Json r = call("lab.io.stop", a);
        std::cout << "Stopped " << Num(r["stopped"]) << " I/O load(s) on host " << r.value("host", "") << ".\n";
        // The reply carries the counters of the loads it stopped, so their final result is still
        // printed.
        for (const Json& l : r.value("loads", Json::array())) {
            const Json c = l.value("counters", Json::object());
            std::cout << "  LUN " << l.value("lun", "") << ": " << Num(c["requests"]) << " requests, "
                      << Num(c["failed"]) << " failed, " << Num(c["mismatches"]) << " mismatches, "
                      << std::to_string(c.value("lost", uint64_t{0}) + c.value("doubled", uint64_t{0}))
                      << " lost or doubled\n";
        }
        return 0;
    }
    if (what == "show") {
        OnlyFlags(p, {"--watch"}, "io show");
        if (p.positional.size() != 2) throw std::invalid_argument("'lab io show' needs the host's name");
        unsigned watch = 0;
        for (const auto& [name, value] : p.flags) {
            // Accepts one to five digits, so the value is at most 99999 and neither stoul nor the
            // cast can overflow. The digit test also refuses signs and spaces, which stoul would
            // take.
            if (value.empty() || value.size() > 5 || value.find_first_not_of("0123456789") != std::string::npos)
                throw std::invalid_argument("--watch needs a number of seconds");
            watch = static_cast<unsigned>(std::stoul(value));
        }
        // --watch N prints N + 1 views a second apart: 0, the default, prints one, and 1 prints
        // two, which lab-demo compares. Each round makes a new call.
        for (unsigned i = 0;; ++i) {
            // The flush brings the view out before the pause, even when the output goes to a pipe.
            std::cout << FormatIoShow(call("lab.io.show", {{"host", p.positional[1]}})) << std::flush;
            // Leaving before the sleep avoids a useless wait and a blank line after the last view.
            if (i >= watch) break;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            std::cout << "\n";
        }
        return 0;
    }
    throw std::invalid_argument("unknown 'lab io' command '" + what + "'");
}

// Follows the same pattern as IoCommand: split, check, one call, print.
int FaultCommand(const std::vector<std::string>& args, const LabCall& call) {
    const Parsed p = Split(args, {"--until-cleared"});
    if (p.positional.empty()) throw std::invalid_argument("'lab fault' needs add, mix, clear or show");
    const std::string& what = p.positional[0];
    if (what == "add") {
        OnlyFlags(p, {"--times", "--until-cleared", "--op"}, "fault add");
        // At least four words are needed: "add", the host, the DSM ID and the kind. This check
        // also has to come before begin() + 4 below, which would otherwise pass the end.
        if (p.positional.size() < 4) throw std::invalid_argument("'lab fault add' needs the host, the DSM ID and the kind");
        // Whatever follows the kind is its value; how many words are right depends on the kind.
        const std::vector<std::string> v(p.positional.begin() + 4, p.positional.end());
        const std::string& kind = p.positional[3];
        Json a = {{"host", p.positional[1]}, {"dsmId", p.positional[2]}, {"kind", kind}};
        if (kind == "link-down") {
            if (!v.empty()) throw std::invalid_argument("link-down takes no value");
        } else if (kind == "srb" || kind == "ntstatus" || kind == "scsi") {
            if (v.size() != 1) throw std::invalid_argument(kind + " takes one status");
            // The status is sent as typed, with no 0x added, unlike the sense bytes below.
            a["status"] = v[0];
        } else if (kind == "sense") {
            // The number of words decides: one is a preset name, three are the bytes. "5 25 0" is
            // sent as "0x5", "0x25" and "0x0".
            if (v.size() == 1) a["preset"] = v[0];
            else if (v.size() == 3) a["key"] = Hex(v[0]), a["asc"] = Hex(v[1]), a["ascq"] = Hex(v[2]);
            else throw std::invalid_argument("sense takes KEY ASC ASCQ or a preset name");
        } else {
            throw std::invalid_argument("unknown fault kind '" + kind + "'");
        }
        for (const auto& [name, value] : p.flags) {
            if (name == "--times") a["times"] = Value(value);
            if (name == "--until-cleared") a["untilCleared"] = true;
            if (name == "--op") a["op"] = value;
        }
        const Json r = call("lab.fault.add", a);
        std::cout << "Fault added on path " << r.value("dsmId", "") << ".\n";
        return 0;
    }
    if (what == "mix") {
        OnlyFlags(p, {"--seed", "--path"}, "fault mix");
        if (p.positional.size() != 3) throw std::invalid_argument("'lab fault mix' needs the host and a rate per million");
        // The rate goes out as text, like the option values.
        Json a = {{"host", p.positional[1]}, {"perMillion", Value(p.positional[2])}};
        for (const auto& [name, value] : p.flags) {
            if (name == "--seed") a["seed"] = Value(value);
            // --path carries a DSM ID and is sent under that name; without it the request names no
            // path.
            if (name == "--path") a["dsmId"] = value;
        }
        const Json r = call("lab.fault.mix", a);
        // The count comes from the list of paths in the reply; a reply without the list reports 0.
        std::cout << "Fault mix set on " << r.value("paths", Json::array()).size() << " path(s).\n";
        return 0;
    }
    if (what == "clear") {
        OnlyFlags(p, {}, "fault clear");
        if (p.positional.size() < 2 || p.positional.size() > 3)
            throw std::invalid_argument("'lab fault clear' needs the host and optionally a DSM ID");
        Json a = {{"host", p.positional[1]}};
        // As with "io stop", a DSM ID that was not given is left out of the request.
        if (p.positional.size() == 3) a["dsmId"] = p.positional[2];
        const Json r = call("lab.fault.clear", a);
        std::cout << "Faults cleared on " << Num(r["cleared"]) << " path(s).\n";
        return 0;
    }
    if (what == "show") {
        OnlyFlags(p, {}, "fault show");
        if (p.positional.size() != 2) throw std::invalid_argument("'lab fault show' needs the host's name");
        std::cout << FormatFaults(call("lab.fault.show", {{"host", p.positional[1]}}));
        return 0;
    }
    throw std::invalid_argument("unknown 'lab fault' command '" + what + "'");
}

}  // namespace lab
