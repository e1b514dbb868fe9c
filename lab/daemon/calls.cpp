/*
 * Registers the "lab.*" handlers on the channel, which turn JSON arguments into operations on the
 * lab's hosts and SAN and the results into JSON replies. Calls that act on one host find it
 * through a shared argument reader, which falls back to the host of the calling binding. Bad
 * arguments and failed operations leave a handler as a CallError. Most handlers hold the lab by
 * reference, so it must outlive their registration.
 */
#include "lab/daemon/calls.h"

#include <unistd.h>

#include <cstdio>

#include "lab/hosts/multipath.h"

namespace lab {

using channel::CallError;
using channel::Json;

namespace {

std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// An explicit "host" wins over the caller's own host. Null arguments are refused here, so a
// handler that allows a call without arguments must pass an empty object instead.
Host& HostArg(Lab& lab, host::HostBinding& caller, const Json& args) {
    if (!args.is_object()) throw CallError(channel::kErrorInvalidParameter, "the arguments must be an object");
    if (!args.contains("host")) {
        if (Host* h = HostOf(caller)) return *h;
        throw CallError(channel::kErrorInvalidParameter, "no host named");
    }
    if (!args["host"].is_string()) throw CallError(channel::kErrorInvalidParameter, "\"host\" must be a host's name");
    const std::string name = args["host"].get<std::string>();
    Host* h = lab.FindHost(name);
    if (!h || name.empty()) throw CallError(channel::kErrorNotFound, "the lab has no host \"" + name + "\"");
    return *h;
}

uint32_t DsmIdArg(const Json& args) {
    if (!args.contains("dsmId")) throw CallError(channel::kErrorInvalidParameter, "no \"dsmId\" given");
    const Json& v = args["dsmId"];
    // The signed test comes first, so that -1 is refused before it could be read as a huge
    // unsigned number.
    if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<uint64_t>() <= 0xFFFFFFFFull)
        return static_cast<uint32_t>(v.get<uint64_t>());
    if (v.is_string()) {
        const std::string text = v.get<std::string>();
        // Text is always read as base 16: "10" gives 16, while the JSON number 10 stays 10.
        // Comparing the count of characters used with the length refuses trailing text such as
        // "1g". Empty or non-hexadecimal text makes stoull throw, which ends in the same error
        // below.
        size_t used = 0;
        try {
            const unsigned long long n = std::stoull(text, &used, 16);
            if (used == text.size() && n <= 0xFFFFFFFFull) return static_cast<uint32_t>(n);
        } catch (const std::exception&) {
        }
    }
    throw CallError(channel::kErrorInvalidParameter, "\"dsmId\" must be a DSM ID (a number or hexadecimal text)");
}

}  // namespace

Json HostSummary(Host& host) {
    const auto& d = host.description();
    Json drivers = Json::array();
    for (const auto& name : d.drivers) drivers.push_back(name);
    return {
        {"name", host.name()},
        {"os", std::to_string(d.os.major) + "." + std::to_string(d.os.minor) + "." + std::to_string(d.os.build)},
        {"running", host.Running()},
        {"drivers", drivers},
        {"driverLoaded", host.DriverLoaded()},
        {"driverStatus", Hex32(static_cast<uint32_t>(host.DriverStatus()))},
        {"paths", host.paths().size()},
        {"folder", host.folder().string()},
    };
}

void RegisterLabCalls(Lab& lab, std::function<void()> stop) {
    channel::RegisterHandler("lab.status", [&lab](host::HostBinding&, const Json&) {
        return Json{{"dir", lab.dir().string()}, {"pid", static_cast<int>(getpid())}, {"hosts", lab.hosts().size()}};
    });
    channel::RegisterHandler("lab.hosts", [&lab](host::HostBinding&, const Json&) {
        Json hosts = Json::array();
        for (const auto& h : lab.hosts()) hosts.push_back(HostSummary(*h));
        return Json{{"hosts", hosts}};
    });
    channel::RegisterHandler("lab.restart", [&lab](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args);
        try {
            h.Restart();
        } catch (const std::exception& e) {
            throw CallError(channel::kErrorGenFailure, "host \"" + h.name() + "\" did not restart: " + e.what());
        }
        return HostSummary(h);
    });
    // The callback is captured by value because the parameter is gone once registration returns.
    channel::RegisterHandler("lab.stop", [stop](host::HostBinding&, const Json&) {
        stop();
        return Json{{"stopping", true}};
    });
    channel::RegisterHandler("lab.path", [&lab](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args);
        const uint32_t dsmId = DsmIdArg(args);
        // A missing state becomes empty text and fails the check below.
        const std::string state = args.value("state", "");
        if (state != "down" && state != "up")
            throw CallError(channel::kErrorInvalidParameter, "\"state\" must be \"down\" or \"up\"");
        SanPath* path = lab.san().FindPath(h.name(), dsmId);
        // The port tells MPIO, which fails the path over or verifies it.
        if (!path || !h.SetPathLink(dsmId, state == "up"))
            throw CallError(channel::kErrorNotFound, "host \"" + h.name() + "\" has no path with DSM ID " + Hex32(dsmId));
        // The link state is read back from the path after the change, not copied from the request.
        return Json{{"host", h.name()}, {"dsmId", Hex32(dsmId)}, {"linkDown", path->faults().LinkDown()}};
    });
    channel::RegisterHandler("lab.disks", [&lab](host::HostBinding& caller, const Json& args) {
        return DisksReply(HostArg(lab, caller, args.is_null() ? Json::object() : args));
    });
}

}  // namespace lab
