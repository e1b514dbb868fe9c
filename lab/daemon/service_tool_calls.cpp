// lab.services and lab.service: the operator's view of a host's services.
#include "channel/channel.h"
#include "lab/daemon/scm_calls.h"
#include "lab/hosts/lab.h"
#include "lab/hosts/owner.h"
#include "lab/hosts/services.h"
#include "nt/winerror.h"

namespace lab {

using channel::CallError;
using channel::Json;

namespace {

// A "host" in the arguments wins over the caller's own host: when the lab does not know that name
// the call fails, and does not fall back to the caller. Without the argument, the host bound to
// the caller is used.
Host& HostArg(Lab& lab, host::HostBinding& caller, const Json& args) {
    if (args.is_object() && args.contains("host")) {
        const std::string name = args.at("host").get<std::string>();
        Host* h = lab.FindHost(name);
        // An empty name is refused whatever the lookup gave for it.
        if (!h || name.empty()) throw CallError(channel::kErrorNotFound, "the lab has no host \"" + name + "\"");
        return *h;
    }
    if (Host* h = HostOf(caller)) return *h;
    throw CallError(channel::kErrorInvalidParameter, "no host named");
}

// The test with contains comes first because operator[] on a const Json needs the key to be there.
// An empty name is refused here, before it can reach the service calls.
std::string NameArg(const Json& args) {
    if (!args.contains("name") || !args["name"].is_string() || args["name"].get<std::string>().empty())
        throw CallError(channel::kErrorInvalidParameter, "\"name\" must be a service's name");
    return args["name"].get<std::string>();
}

}  // namespace

void RegisterServiceToolCalls(Lab& lab) {
    channel::RegisterHandler("lab.services", [&lab](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args);
        Json list = Json::array();
        for (const ServiceRow& r : h.services().List()) {
            Json row = ConfigJson(r.config);
            row["status"] = StatusJson(r.status);
            if (r.exitStatus) row["exitStatus"] = *r.exitStatus;
            list.push_back(row);
        }
        return Json{{"host", h.name()}, {"services", list}};
    });
    channel::RegisterHandler("lab.service", [&lab](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args);
        const std::string name = NameArg(args);
        const std::string action = args.value("action", "");
        // Refused here because the choice below takes whatever is not "start" as a stop.
        if (action != "start" && action != "stop")
            throw CallError(channel::kErrorInvalidParameter, "\"action\" must be \"start\" or \"stop\"");
        ServiceStatus s;
        // A failed start or stop is not thrown: its code goes into the reply beside the status.
        const uint32_t e = action == "start" ? h.services().StartAndWait(name, &s) : h.services().StopAndWait(name, &s);
        return Json{{"host", h.name()}, {"name", name}, {"error", e}, {"status", StatusJson(s)}};
    });
}

}  // namespace lab
