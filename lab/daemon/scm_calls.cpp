/*
 * Puts the service control manager's calls on the channel, each handler unpacking JSON, calling
 * the ServiceManager of the calling host and packing the result. The scm.* calls come from
 * programs that manage services and carry a pid and, past scm.open_manager, a handle from an
 * earlier open or create. The svc.* calls come from a service's own process and carry a token
 * instead: it connects, then waits for controls and reports its status. Failures leave as
 * CallError with the Win32 code, except in scm.control. Nothing is stored here; handles, tokens
 * and services belong to the manager.
 */
#include "lab/daemon/scm_calls.h"

#include <chrono>

#include "channel/channel.h"
#include "lab/hosts/owner.h"
#include "lab/hosts/services.h"
#include "nt/winerror.h"

namespace lab {

using channel::CallError;
using channel::Json;

namespace {

// How long one dispatcher wait lasts before it comes back empty: labd's
// connection threads are never held longer.
constexpr std::chrono::milliseconds kDispatcherWait{20000};

// Looked up on each call from the binding the channel passes in, so one set of handlers serves all
// hosts. A host without a manager gets ERROR_NOT_SUPPORTED here, before an argument reaches a
// manager.
ServiceManager& M(host::HostBinding& host) {
    ServiceManager* m = ServicesOf(host);
    if (!m) throw CallError(ERROR_NOT_SUPPORTED, "host " + host.name + " has no service control manager");
    return *m;
}

// Zero is success. Otherwise the Win32 code itself becomes the error's code and the name only
// serves the text: Check(5, "OpenService") throws 5 with "OpenService failed with error 5".
void Check(uint32_t error, const char* call) {
    if (error) throw CallError(error, std::string(call) + " failed with error " + std::to_string(error));
}

// at() throws when the member is missing, so a call without its pid or handle never gets as far as
// the manager.
uint32_t Pid(const Json& a) { return a.at("pid").get<uint32_t>(); }
uint64_t Handle(const Json& a) { return a.at("handle").get<uint64_t>(); }

}  // namespace

// Shared with code outside this unit through the header, so it stands outside the unnamed
// namespace. Its member names must match those StatusOf reads.
Json StatusJson(const ServiceStatus& s) {
    return {{"type", s.type},
            {"state", s.state},
            {"controlsAccepted", s.controlsAccepted},
            {"win32ExitCode", s.win32ExitCode},
            {"serviceExitCode", s.serviceExitCode},
            {"checkPoint", s.checkPoint},
            {"waitHint", s.waitHint},
            {"processId", s.processId}};
}

namespace {

// The reverse of StatusJson except for processId: a process id sent by the service is ignored and
// the field keeps its default. The other seven members are required, and a missing one throws
// before anything is reported.
ServiceStatus StatusOf(const Json& j) {
    ServiceStatus s;
    s.type = j.at("type").get<uint32_t>();
    s.state = j.at("state").get<uint32_t>();
    s.controlsAccepted = j.at("controlsAccepted").get<uint32_t>();
    s.win32ExitCode = j.at("win32ExitCode").get<uint32_t>();
    s.serviceExitCode = j.at("serviceExitCode").get<uint32_t>();
    s.checkPoint = j.at("checkPoint").get<uint32_t>();
    s.waitHint = j.at("waitHint").get<uint32_t>();
    return s;
}

}  // namespace

// scm.query_config sends this object as the whole reply, not nested under a member as the status
// is, so renaming a key here changes the channel's format.
Json ConfigJson(const ServiceConfig& c) {
    return {{"name", c.name},
            {"type", c.type},
            {"start", c.start},
            {"errorControl", c.errorControl},
            {"imagePath", c.imagePath},
            {"group", c.group},
            {"dependencies", c.dependencies},
            {"objectName", c.objectName},
            {"displayName", c.displayName},
            {"description", c.description},
            {"deleted", c.deleted}};
}

void RegisterScmCalls() {
    channel::RegisterHandler("scm.open_manager", [](host::HostBinding& h, const Json& a) {
        // The manager fills the handle in. Check throws on failure, so the zero set here is never
        // sent as the result of a refused call; scm.create and scm.open work the same way.
        uint64_t handle = 0;
        Check(M(h).OpenManager(Pid(a), a.value("machine", ""), a.value("database", ""), a.at("access").get<uint32_t>(),
                               &handle),
              "OpenSCManager");
        return Json{{"handle", handle}};
    });
    channel::RegisterHandler("scm.create", [](host::HostBinding& h, const Json& a) {
        // Members read with at() are required, while those read with value() fall back to an empty
        // string or list when absent.
        ServiceConfig c;
        c.name = a.at("name").get<std::string>();
        c.displayName = a.value("displayName", "");
        c.type = a.at("type").get<uint32_t>();
        c.start = a.at("start").get<uint32_t>();
        c.errorControl = a.at("errorControl").get<uint32_t>();
        c.imagePath = a.value("imagePath", "");
        c.group = a.value("group", "");
        c.dependencies = a.value("dependencies", std::vector<std::string>{});
        c.objectName = a.value("objectName", "");
        uint64_t handle = 0;
        Check(M(h).Create(Pid(a), Handle(a), c, a.at("access").get<uint32_t>(), &handle), "CreateService");
        return Json{{"handle", handle}};
    });
    channel::RegisterHandler("scm.open", [](host::HostBinding& h, const Json& a) {
        uint64_t handle = 0;
        Check(M(h).Open(Pid(a), Handle(a), a.at("name").get<std::string>(), a.at("access").get<uint32_t>(), &handle),
              "OpenService");
        return Json{{"handle", handle}};
    });
    channel::RegisterHandler("scm.close", [](host::HostBinding& h, const Json& a) {
        Check(M(h).Close(Pid(a), Handle(a)), "CloseServiceHandle");
        return Json::object();
    });
    channel::RegisterHandler("scm.start", [](host::HostBinding& h, const Json& a) {
        Check(M(h).Start(Pid(a), Handle(a), a.value("args", std::vector<std::string>{})), "StartService");
        return Json::object();
    });
    channel::RegisterHandler("scm.control", [](host::HostBinding& h, const Json& a) {
        ServiceStatus s;
        // The code is put in the reply instead of going through Check, because a thrown error
        // would lose the status. Callers must therefore look at "error" even when the call itself
        // succeeds.
        const uint32_t e = M(h).Control(Pid(a), Handle(a), a.at("control").get<uint32_t>(), &s);
        // A refusal comes back with the status.
        return Json{{"error", e}, {"status", StatusJson(s)}};
    });
    channel::RegisterHandler("scm.query_status", [](host::HostBinding& h, const Json& a) {
        ServiceStatus s;
        Check(M(h).QueryStatus(Pid(a), Handle(a), &s), "QueryServiceStatus");
        return Json{{"status", StatusJson(s)}};
    });
    channel::RegisterHandler("scm.query_config", [](host::HostBinding& h, const Json& a) {
        ServiceConfig c;
        Check(M(h).QueryConfig(Pid(a), Handle(a), &c), "QueryServiceConfig");
        return ConfigJson(c);
    });
    channel::RegisterHandler("scm.change_config", [](host::HostBinding& h, const Json& a) {
        // Only members present in the call are set, and presence is what counts, not content:
        // {"start": 3} touches the start type alone, while "group": "" passes on an empty group. A
        // null is present too, and get() throws on it before the change is made.
        ServiceChange c;
        if (a.contains("type")) c.type = a["type"].get<uint32_t>();
        if (a.contains("start")) c.start = a["start"].get<uint32_t>();
        if (a.contains("errorControl")) c.errorControl = a["errorControl"].get<uint32_t>();
        if (a.contains("imagePath")) c.imagePath = a["imagePath"].get<std::string>();
        if (a.contains("group")) c.group = a["group"].get<std::string>();
        if (a.contains("dependencies")) c.dependencies = a["dependencies"].get<std::vector<std::string>>();
        if (a.contains("objectName")) c.objectName = a["objectName"].get<std::string>();
        if (a.contains("displayName")) c.displayName = a["displayName"].get<std::string>();
        Check(M(h).ChangeConfig(Pid(a), Handle(a), c), "ChangeServiceConfig");
        return Json::object();
    });
    channel::RegisterHandler("scm.describe", [](host::HostBinding& h, const Json& a) {
        Check(M(h).Describe(Pid(a), Handle(a), a.at("description").get<std::string>()), "ChangeServiceConfig2");
        return Json::object();
    });
    channel::RegisterHandler("scm.delete", [](host::HostBinding& h, const Json& a) {
        Check(M(h).Delete(Pid(a), Handle(a)), "DeleteService");
        return Json::object();
    });

    // The token is the only identification here, with no pid or handle. The reply gives the
    // process the service's name and start arguments.
    channel::RegisterHandler("svc.connect", [](host::HostBinding& h, const Json& a) {
        std::string name;
        std::vector<std::string> args;
        Check(M(h).Connect(a.at("token").get<std::string>(), &name, &args), "StartServiceCtrlDispatcher");
        return Json{{"name", name}, {"args", args}};
    });
    channel::RegisterHandler("svc.wait", [](host::HostBinding& h, const Json& a) {
        DispatcherWork w;
        // One call both answers and asks: "id" and "result" can carry the outcome of a control
        // handed out by an earlier wait, and both default to 0 when there is nothing to answer.
        Check(M(h).Wait(a.at("token").get<std::string>(), a.value("id", uint64_t{0}), a.value("result", 0u),
                        kDispatcherWait, &w),
              "the dispatcher's wait");
        // The end is tested first, so it wins over a control in the same work record.
        if (w.end) return Json{{"end", true}};
        if (w.control) return Json{{"control", w.code}, {"id", w.id}, {"eventType", 0}};
        // An empty object means the wait ran out with no work, and the dispatcher is expected to
        // call again.
        return Json::object();
    });
    channel::RegisterHandler("svc.status", [](host::HostBinding& h, const Json& a) {
        // The status is fully unpacked before ReportStatus runs, so a malformed one changes
        // nothing.
        Check(M(h).ReportStatus(a.at("token").get<std::string>(), StatusOf(a.at("status"))), "SetServiceStatus");
        return Json::object();
    });
}

}  // namespace lab
