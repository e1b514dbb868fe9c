/*
 * Acts as a host's service control manager. Configurations live in the registry and are read anew
 * for each call, while handles_ and runs_ hold the open handles and the service runs, guarded by
 * mu_, with changed_ waking those who wait. A start creates a Run and a watcher thread that forks
 * the program; the program comes back with its token through Connect, Wait and ReportStatus.
 * Control queues a request in the Run, and Wait carries it out and brings the result back. A run
 * ends when the service reports itself stopped or its process ends.
 */
#include "lab/hosts/services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <future>
#include <iostream>
#include <random>

#include "registry/registry.h"
#include "registry/regtypes.h"
#include "win32/winsvc.h"

extern char** environ;

namespace lab {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the manager waits: a process to reach its dispatcher, a handler
// to return, and every service to end when the host shuts down.
constexpr milliseconds kConnectWait{30000};
// DeliverLocked uses this twice, for its turn and then for the answer, so one control can take up
// to 60 seconds.
constexpr milliseconds kControlWait{30000};
constexpr milliseconds kShutdownWait{20000};
// The wait hint of the manager's own start-pending status, until the
// service reports one; and the least a pending state is given.
constexpr uint32_t kStartHint = 30000;
constexpr milliseconds kLeastHint{1000};

constexpr uint32_t kStandardRead = 0x00020000;

std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string KeyPath(const std::string& name) { return std::string(kServicesKey) + "\\" + name; }

// Generic rights as the manager and services map them.
uint32_t MapAccess(uint32_t access, bool manager) {
    // Handles store specific rights, which is what HandleFor compares, so the generic bits are
    // taken out and replaced by what they stand for. MAXIMUM_ALLOWED is treated like GENERIC_ALL
    // and gives full access.
    uint32_t out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (manager) {
        if (access & GENERIC_READ) out |= kStandardRead | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
        if (access & GENERIC_WRITE) out |= kStandardRead | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
        if (access & GENERIC_EXECUTE) out |= kStandardRead | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
        if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) out |= SC_MANAGER_ALL_ACCESS;
        // Connecting is granted with any manager handle, whatever rights were asked for.
        return out | SC_MANAGER_CONNECT;
    }
    if (access & GENERIC_READ)
        out |= kStandardRead | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
               SERVICE_ENUMERATE_DEPENDENTS;
    if (access & GENERIC_WRITE) out |= kStandardRead | SERVICE_CHANGE_CONFIG;
    if (access & GENERIC_EXECUTE)
        out |= kStandardRead | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) out |= SERVICE_ALL_ACCESS;
    return out;
}

bool IsDriver(uint32_t type) { return (type & SERVICE_DRIVER) != 0; }

// The name becomes one key below the services key, so a separator in it is refused. The length
// limit counts wide characters, not the bytes of the narrow text.
bool ValidName(const std::string& name) {
    return !name.empty() && nt::Widen(name).size() <= 256 && name.find_first_of("/\\") == std::string::npos;
}

// The checks of CreateServiceW and ChangeServiceConfigW.
uint32_t CheckConfig(const ServiceConfig& c) {
    // The interactive flag is set aside so that the rest can be compared with the four known
    // types. It is then refused for drivers.
    const uint32_t base = c.type & ~SERVICE_INTERACTIVE_PROCESS;
    if (base != SERVICE_KERNEL_DRIVER && base != SERVICE_FILE_SYSTEM_DRIVER && base != SERVICE_WIN32_OWN_PROCESS &&
        base != SERVICE_WIN32_SHARE_PROCESS)
        return ERROR_INVALID_PARAMETER;
    if ((c.type & SERVICE_INTERACTIVE_PROCESS) && IsDriver(base)) return ERROR_INVALID_PARAMETER;
    if (c.start > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
    // Boot and system start, the two values below SERVICE_AUTO_START, are for drivers; a program
    // service must be automatic, manual or disabled.
    if (!IsDriver(base) && c.start < SERVICE_AUTO_START) return ERROR_INVALID_PARAMETER;
    if (c.errorControl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
    if (c.imagePath.empty()) return ERROR_INVALID_PARAMETER;
    return ERROR_SUCCESS;
}

// Makes 32 hex digits, 4 random bits apiece. The token goes to the process in its environment, and
// the dispatcher's calls find their run by it alone.
std::string NewToken() {
    std::random_device rd;
    std::string token;
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) token += hex[rd() & 15];
    return token;
}

}  // namespace

// One run of a program service: from its start to its process's end.
struct ServiceManager::Run {
    // The upper-case name, under which runs_ holds the run; the name field below keeps the
    // registry's spelling.
    std::string key;
    std::string name;
    std::string token;
    std::vector<std::string> args;
    ServiceStatus status;
    // Zero until the fork and again once the process has been waited for, so that Shutdown does
    // not signal a number the system may have given to another process.
    pid_t pid = 0;
    bool connected = false;  // its dispatcher took the start
    bool ended = false;      // reported SERVICE_STOPPED, or its process ended
    // Set by the watcher after the process is gone. It can come well after ended, because a
    // service may report itself stopped and keep running for a while.
    bool exited = false;
    int exitStatus = 0;      // the process's, once exited (128 + signal when killed)
    // Controls the dispatcher has not taken yet, and the handlers' results.
    std::deque<std::pair<uint64_t, uint32_t>> queue;
    // Filed by control number, so an answer that comes after its sender gave up is not taken for
    // the answer to a later control.
    std::map<uint64_t, uint32_t> results;
    // Starts at 1 because Wait reads an id of 0 as "no result to hand in".
    uint64_t nextControl = 1;
    bool controlBusy = false;  // one control at a time
};

ServiceManager::ServiceManager(registry::Registry& registry, std::string hostName, std::filesystem::path folder)
    : registry_(registry), hostName_(std::move(hostName)), folder_(std::move(folder)) {
    // Handles start from a random multiple of 0x1000 below 2^48 and grow by 4, so no number is
    // given out twice in one manager's life.
    nextHandle_ = (static_cast<uint64_t>(std::random_device{}()) << 16 | 0x1000) & 0x0000FFFFFFFFF000ull;
    if (!nextHandle_) nextHandle_ = 0x5C000;
}

// The watcher threads use this object, so they have to be joined before its members go.
ServiceManager::~ServiceManager() { Shutdown(); }

void ServiceManager::SetDriverRunning(DriverRunning running) {
    std::lock_guard lock(mu_);
    driverRunning_ = std::move(running);
}

// Until this is called a program service cannot be started: StartLocked answers
// ERROR_NOT_SUPPORTED.
void ServiceManager::EnableLaunch(Launch launch) {
    std::lock_guard lock(mu_);
    launch_ = std::move(launch);
}

size_t ServiceManager::OpenHandles() {
    std::lock_guard lock(mu_);
    return handles_.size();
}

// ---------------------------------------------------------------- database

std::string ServiceManager::KeyOf(const std::string& name) const { return Upper(name); }

// Looks the name up without regard to case, so the upper-case keys of handles_ and runs_ work here
// too. A key without a Type value is not a service. A service marked for deletion is still
// returned, and callers test the deleted field themselves.
std::optional<ServiceConfig> ServiceManager::ReadConfig(const std::string& name) const {
    if (!ValidName(name)) return std::nullopt;
    // The database's own spelling of the name.
    std::string spelled;
    for (const std::string& sub : registry_.SubKeys(kServicesKey))
        if (Upper(sub) == Upper(name)) spelled = sub;
    if (spelled.empty()) return std::nullopt;
    const std::string path = KeyPath(spelled);
    auto type = registry_.GetDword(path, "Type");
    if (!type) return std::nullopt;
    ServiceConfig c;
    c.name = spelled;
    c.type = *type;
    c.start = registry_.GetDword(path, "Start").value_or(SERVICE_DEMAND_START);
    c.errorControl = registry_.GetDword(path, "ErrorControl").value_or(SERVICE_ERROR_NORMAL);
    c.imagePath = registry_.GetString(path, "ImagePath").value_or("");
    c.group = registry_.GetString(path, "Group").value_or("");
    c.dependencies = registry_.GetMultiString(path, "DependOnService").value_or(std::vector<std::string>{});
    // Group dependencies join the same list with a "+" in front; WriteConfig separates them again.
    for (const auto& g : registry_.GetMultiString(path, "DependOnGroup").value_or(std::vector<std::string>{}))
        c.dependencies.push_back("+" + g);
    c.objectName = registry_.GetString(path, "ObjectName").value_or("");
    c.displayName = registry_.GetString(path, "DisplayName").value_or(spelled);
    c.description = registry_.GetString(path, "Description").value_or("");
    c.deleted = registry_.GetDword(path, "DeleteFlag").value_or(0) != 0;
    return c;
}

namespace {

// Optional values that are empty are deleted, so that a change can clear what an earlier
// configuration left. Description and DeleteFlag are not touched here.
void WriteConfig(registry::Registry& reg, const ServiceConfig& c) {
    const std::string path = KeyPath(c.name);
    reg.CreateKey(path);
    reg.SetDword(path, "Type", c.type);
    reg.SetDword(path, "Start", c.start);
    reg.SetDword(path, "ErrorControl", c.errorControl);
    reg.SetString(path, "ImagePath", c.imagePath, REG_EXPAND_SZ);
    reg.SetString(path, "DisplayName", c.displayName.empty() ? c.name : c.displayName);
    if (!c.objectName.empty()) reg.SetString(path, "ObjectName", c.objectName);
    else reg.DeleteValue(path, "ObjectName");
    if (!c.group.empty()) reg.SetString(path, "Group", c.group);
    else reg.DeleteValue(path, "Group");
    std::vector<std::string> services, groups;
    // The comparison gives 1 for a leading "+" and 0 otherwise, and so strips just that mark:
    // "+TDI" goes to the groups as "TDI", "RpcSs" to the services unchanged.
    for (const auto& d : c.dependencies) (d.rfind("+", 0) == 0 ? groups : services).push_back(d.substr(d[0] == '+'));
    if (!services.empty()) reg.SetMultiString(path, "DependOnService", services);
    else reg.DeleteValue(path, "DependOnService");
    if (!groups.empty()) reg.SetMultiString(path, "DependOnGroup", groups);
    else reg.DeleteValue(path, "DependOnGroup");
}

}  // namespace

// Removes the marked keys whatever handles or runs there are. DeleteIfUnusedLocked leaves drivers
// to this method.
void ServiceManager::RemoveDeleted() {
    for (const std::string& name : registry_.SubKeys(kServicesKey))
        if (registry_.GetDword(KeyPath(name), "DeleteFlag").value_or(0)) registry_.DeleteTree(KeyPath(name));
}

// A deleted service goes once it is stopped and no handle holds it; handles
// of processes that have ended hold nothing.
void ServiceManager::DeleteIfUnusedLocked(const std::string& key) {
    auto c = ReadConfig(key);
    if (!c || !c->deleted) return;
    // Signal 0 delivers nothing and just tells whether the process exists. A failure other than
    // ESRCH, such as missing permission, means that it does, so its handles stay. Handles of
    // labd's own process are kept without asking.
    for (auto it = handles_.begin(); it != handles_.end();) {
        const auto pid = static_cast<pid_t>(it->second.pid);
        if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH)
            it = handles_.erase(it);
        else
            ++it;
    }
    for (const auto& [id, h] : handles_)
        if (!h.manager && h.key == key) return;
    if (IsDriver(c->type)) return;  // a driver's key goes at the next boot
    if (StatusLocked(*c).state != SERVICE_STOPPED) return;
    registry_.DeleteTree(KeyPath(c->name));
}

// ---------------------------------------------------------------- status

std::shared_ptr<ServiceManager::Run> ServiceManager::RunOf(const std::string& key) {
    auto it = runs_.find(key);
    return it == runs_.end() ? nullptr : it->second;
}

// A service has one entry in runs_, for its latest run, so the token of a run that has been
// replaced finds nothing.
std::shared_ptr<ServiceManager::Run> ServiceManager::RunOfToken(const std::string& token) {
    if (token.empty()) return nullptr;
    for (auto& [key, run] : runs_)
        if (run->token == token) return run;
    return nullptr;
}

// A driver's state comes from the callback, and without one it counts as stopped. A program's
// state is what its latest run last reported; before the first start it is a default status
// carrying the configured type.
ServiceStatus ServiceManager::StatusLocked(const ServiceConfig& config) {
    ServiceStatus s;
    s.type = config.type;
    if (IsDriver(config.type)) {
        s.state = driverRunning_ && driverRunning_(config.name) ? SERVICE_RUNNING : SERVICE_STOPPED;
        return s;
    }
    auto run = RunOf(KeyOf(config.name));
    if (!run) return s;
    s = run->status;
    // The process may still be finishing, but a stopped service shows no process ID.
    if (s.state == SERVICE_STOPPED) s.processId = 0;
    return s;
}

// ---------------------------------------------------------------- handles

uint32_t ServiceManager::HandleFor(uint32_t pid, uint64_t handle, bool manager, uint32_t need, HandleRecord** out) {
    // A handle is good just for the process that opened it, and manager and service handles do not
    // stand in for each other.
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.pid != pid || it->second.manager != manager) return ERROR_INVALID_HANDLE;
    // The bits of need must be there together; a need of 0 tests the handle alone. The record
    // handed out lives in handles_, so it must not be used after the entry is erased or the lock
    // given up.
    if ((it->second.access & need) != need) return ERROR_ACCESS_DENIED;
    *out = &it->second;
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::OpenManager(uint32_t pid, const std::string& machine, const std::string& database,
                                     uint32_t access, uint64_t* handle) {
    // Both "\\NAME" and "NAME" are accepted for this host, in any case, and an empty name means
    // this host too. Another machine's name is answered as one that cannot be reached.
    std::string host = machine;
    if (host.rfind("\\\\", 0) == 0) host = host.substr(2);
    if (!host.empty() && Upper(host) != Upper(hostName_)) return RPC_S_SERVER_UNAVAILABLE;
    if (!database.empty() && Upper(database) != "SERVICESACTIVE") return ERROR_DATABASE_DOES_NOT_EXIST;
    std::lock_guard lock(mu_);
    *handle = nextHandle_ += 4;
    handles_[*handle] = {pid, true, "", MapAccess(access, true)};
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::Create(uint32_t pid, uint64_t manager, const ServiceConfig& config, uint32_t access,
                                uint64_t* handle) {
    std::lock_guard lock(mu_);
    HandleRecord* m;
    if (uint32_t e = HandleFor(pid, manager, true, SC_MANAGER_CREATE_SERVICE, &m)) return e;
    if (!ValidName(config.name)) return ERROR_INVALID_NAME;
    if (uint32_t e = CheckConfig(config)) return e;
    // A marked service still holds its name until its key is gone, and the caller learns the
    // difference from the error.
    if (auto existing = ReadConfig(config.name))
        return existing->deleted ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS;
    const std::string display = config.displayName.empty() ? config.name : config.displayName;
    // Service names and display names share one set. With an existing service whose display name
    // is "Disk Tool", a new one can be neither named nor displayed as "disk tool".
    for (const std::string& other : registry_.SubKeys(kServicesKey)) {
        auto o = ReadConfig(other);
        if (o && (Upper(o->name) == Upper(display) || Upper(o->displayName) == Upper(display) ||
                  Upper(o->displayName) == Upper(config.name)))
            return ERROR_DUPLICATE_SERVICE_NAME;
    }
    ServiceConfig c = config;
    c.displayName = display;
    if (c.objectName.empty() && !IsDriver(c.type)) c.objectName = "LocalSystem";
    WriteConfig(registry_, c);
    *handle = nextHandle_ += 4;
    handles_[*handle] = {pid, false, KeyOf(c.name), MapAccess(access, false)};
    return ERROR_SUCCESS;
}

// A service marked for deletion can still be opened, and the new handle then holds it like the
// others.
uint32_t ServiceManager::Open(uint32_t pid, uint64_t manager, const std::string& name, uint32_t access,
                              uint64_t* handle) {
    std::lock_guard lock(mu_);
    HandleRecord* m;
    if (uint32_t e = HandleFor(pid, manager, true, 0, &m)) return e;
    if (!ValidName(name)) return ERROR_INVALID_NAME;
    auto c = ReadConfig(name);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    *handle = nextHandle_ += 4;
    handles_[*handle] = {pid, false, KeyOf(c->name), MapAccess(access, false)};
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::Close(uint32_t pid, uint64_t handle) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.pid != pid) return ERROR_INVALID_HANDLE;
    const std::string key = it->second.key;
    handles_.erase(it);
    // This may have been the last handle that kept a deleted service. Manager handles have an
    // empty key and are passed over.
    if (!key.empty()) DeleteIfUnusedLocked(key);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- configuration

uint32_t ServiceManager::QueryConfig(uint32_t pid, uint64_t handle, ServiceConfig* config) {
    std::lock_guard lock(mu_);
    HandleRecord* h;
    if (uint32_t e = HandleFor(pid, handle, false, SERVICE_QUERY_CONFIG, &h)) return e;
    auto c = ReadConfig(h->key);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    *config = *c;
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::ChangeConfig(uint32_t pid, uint64_t handle, const ServiceChange& change) {
    std::lock_guard lock(mu_);
    HandleRecord* h;
    if (uint32_t e = HandleFor(pid, handle, false, SERVICE_CHANGE_CONFIG, &h)) return e;
    auto c = ReadConfig(h->key);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (c->deleted) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // The changes are put on a copy and checked as a whole, because the fields constrain each
    // other: a type may be valid on its own and yet not fit the present start value. Nothing is
    // written if a check fails.
    ServiceConfig n = *c;
    if (change.type) n.type = *change.type;
    if (change.start) n.start = *change.start;
    if (change.errorControl) n.errorControl = *change.errorControl;
    if (change.imagePath) n.imagePath = *change.imagePath;
    if (change.group) n.group = *change.group;
    if (change.dependencies) n.dependencies = *change.dependencies;
    if (change.objectName) n.objectName = *change.objectName;
    if (change.displayName) n.displayName = change.displayName->empty() ? n.name : *change.displayName;
    if (uint32_t e = CheckConfig(n)) return e;
    if (change.displayName) {
        // The service itself is left out of the comparison, so it may keep its display name or use
        // its own name as one.
        for (const std::string& other : registry_.SubKeys(kServicesKey)) {
            auto o = ReadConfig(other);
            if (o && Upper(o->name) != Upper(n.name) &&
                (Upper(o->name) == Upper(n.displayName) || Upper(o->displayName) == Upper(n.displayName)))
                return ERROR_DUPLICATE_SERVICE_NAME;
        }
    }
    WriteConfig(registry_, n);
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::Describe(uint32_t pid, uint64_t handle, const std::string& description) {
    std::lock_guard lock(mu_);
    HandleRecord* h;
    if (uint32_t e = HandleFor(pid, handle, false, SERVICE_CHANGE_CONFIG, &h)) return e;
    auto c = ReadConfig(h->key);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (c->deleted) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (description.empty()) registry_.DeleteValue(KeyPath(c->name), "Description");
    else registry_.SetString(KeyPath(c->name), "Description", description);
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::Delete(uint32_t pid, uint64_t handle) {
    std::lock_guard lock(mu_);
    HandleRecord* h;
    if (uint32_t e = HandleFor(pid, handle, false, DELETE, &h)) return e;
    auto c = ReadConfig(h->key);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (c->deleted) return ERROR_SERVICE_MARKED_FOR_DELETE;
    // This just sets the mark. The caller's handle is still open, so the key cannot go before a
    // later Close, or the stop of the service if that comes last.
    registry_.SetDword(KeyPath(c->name), "DeleteFlag", 1);
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- status and controls

uint32_t ServiceManager::QueryStatus(uint32_t pid, uint64_t handle, ServiceStatus* status) {
    std::lock_guard lock(mu_);
    HandleRecord* h;
    if (uint32_t e = HandleFor(pid, handle, false, SERVICE_QUERY_STATUS, &h)) return e;
    auto c = ReadConfig(h->key);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    *status = StatusLocked(*c);
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::Control(uint32_t pid, uint64_t handle, uint32_t control, ServiceStatus* status) {
    std::unique_lock lock(mu_);
    uint32_t need;
    switch (control) {
    case SERVICE_CONTROL_STOP: need = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: need = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: need = SERVICE_INTERROGATE; break;
    default:
        // Codes 128 to 255 are the service's own. Others not listed above are refused, among them
        // the shutdown control, which the manager itself sends.
        if (control < 128 || control > 255) return ERROR_INVALID_PARAMETER;
        need = SERVICE_USER_DEFINED_CONTROL;
    }
    HandleRecord* h;
    if (uint32_t e = HandleFor(pid, handle, false, 0, &h)) return e;
    // The key is copied because DeliverLocked gives up the lock while it waits, and the handle may
    // be closed meanwhile.
    const std::string key = h->key;
    // The right is tested here and not by HandleFor so that the caller gets the current status
    // even when access is denied.
    const bool allowed = (h->access & need) == need;
    auto c = ReadConfig(key);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    *status = StatusLocked(*c);
    if (!allowed) return ERROR_ACCESS_DENIED;
    if (status->state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    // No process stands behind a driver, so an interrogate is answered from the status already
    // filled in.
    if (IsDriver(c->type)) return control == SERVICE_CONTROL_INTERROGATE ? ERROR_SUCCESS : ERROR_INVALID_SERVICE_CONTROL;
    if (status->state == SERVICE_START_PENDING || status->state == SERVICE_STOP_PENDING)
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    // Interrogate and the service's own codes need no accept bit; stop, pause and continue are
    // refused unless the service last reported that it takes them.
    const uint32_t accepts = status->controlsAccepted;
    if ((control == SERVICE_CONTROL_STOP && !(accepts & SERVICE_ACCEPT_STOP)) ||
        ((control == SERVICE_CONTROL_PAUSE || control == SERVICE_CONTROL_CONTINUE) &&
         !(accepts & SERVICE_ACCEPT_PAUSE_CONTINUE)))
        return ERROR_INVALID_SERVICE_CONTROL;
    const uint32_t e = DeliverLocked(lock, RunOf(key), control);
    // The service may have been deleted during the wait; then the status from before stays.
    if (auto again = ReadConfig(key)) *status = StatusLocked(*again);
    return e;
}

// Queues the control for the dispatcher and waits for the handler's result
// (or the run's end).
uint32_t ServiceManager::DeliverLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run,
                                       uint32_t control) {
    if (!run || run->ended) return ERROR_SERVICE_NOT_ACTIVE;
    if (!changed_.wait_for(lock, kControlWait, [&] { return !run->controlBusy || run->ended; }))
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    if (run->ended) return ERROR_SERVICE_NOT_ACTIVE;
    // The flag holds back other senders until this control is answered or given up, so a handler
    // gets these requests one at a time.
    run->controlBusy = true;
    const uint64_t id = run->nextControl++;
    run->queue.emplace_back(id, control);
    changed_.notify_all();
    // For a control already taken, the end of the run is not enough to stop waiting: a stop
    // handler may report SERVICE_STOPPED before it returns, and its result comes with the
    // dispatcher's next Wait.
    const bool answered = changed_.wait_for(lock, kControlWait, [&] {
        const bool taken = std::none_of(run->queue.begin(), run->queue.end(), [&](auto& q) { return q.first == id; });
        return run->results.count(id) || run->exited || (run->ended && !taken);
    });
    run->controlBusy = false;
    changed_.notify_all();
    const auto result = run->results.find(id);
    // If the process went away without giving a result, the control counts as handled. For a stop,
    // that is the outcome asked for.
    const uint32_t handled = result == run->results.end() ? ERROR_SUCCESS : result->second;
    run->results.erase(id);
    if (!answered) return ERROR_SERVICE_REQUEST_TIMEOUT;
    // The handler's own refusal (ERROR_CALL_NOT_IMPLEMENTED for a control it does not know).
    return handled;
}

// ---------------------------------------------------------------- start

uint32_t ServiceManager::Start(uint32_t pid, uint64_t handle, const std::vector<std::string>& args) {
    std::unique_lock lock(mu_);
    HandleRecord* h;
    if (uint32_t e = HandleFor(pid, handle, false, SERVICE_START, &h)) return e;
    auto c = ReadConfig(h->key);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    return StartLocked(lock, *c, args);
}

// Returns once the program's dispatcher has connected, not when the service is running;
// StartAndWait adds that wait. The lock is given up in between, so the caller must look at the
// state again afterwards.
uint32_t ServiceManager::StartLocked(std::unique_lock<std::mutex>& lock, const ServiceConfig& c,
                                     const std::vector<std::string>& args) {
    if (c.deleted) return ERROR_SERVICE_MARKED_FOR_DELETE;
    if (c.start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
    if (StatusLocked(c).state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    // Drivers load with the host's boot alone.
    if (IsDriver(c.type)) return ERROR_NOT_SUPPORTED;
    // The closing_ test keeps a new watcher from appearing while Shutdown is collecting them.
    if (!launch_ || closing_) return ERROR_NOT_SUPPORTED;
    std::optional<std::filesystem::path> program;
    const ImageCommand command = ParseImagePath(c.imagePath);
    // The table is read at each start, so an edited programs.json takes effect without a restart.
    // An error in that file reaches the caller as a missing program.
    try {
        program = ProgramTable::ForLab(launch_->buildDir, launch_->labDir).Find(command.program);
    } catch (const std::exception&) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (!program || ::access(program->c_str(), X_OK) != 0) return ERROR_FILE_NOT_FOUND;

    auto run = std::make_shared<Run>();
    run->key = KeyOf(c.name);
    run->name = c.name;
    run->token = NewToken();
    run->args = args;
    run->status.type = c.type;
    run->status.state = SERVICE_START_PENDING;
    run->status.waitHint = kStartHint;
    // The run takes the place of the service's earlier one. It is entered as start-pending before
    // the lock is given up, so a second start meanwhile is told that the service is already
    // running.
    runs_[run->key] = run;

    // The process's arguments and environment, made before the fork.
    std::vector<std::string> argv = {program->string()};
    // Just the arguments from ImagePath go on the command line; those of the start call wait in
    // the run until Connect hands them over.
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    std::vector<std::string> env;
    // Inherited copies of the three variables are dropped, since with two entries of one name the
    // process could read the old one.
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        if (v.rfind("LAB_SOCKET=", 0) == 0 || v.rfind("LAB_HOST=", 0) == 0 || v.rfind("LAB_SERVICE_TOKEN=", 0) == 0)
            continue;
        env.push_back(v);
    }
    env.push_back("LAB_SOCKET=" + launch_->socketPath);
    env.push_back("LAB_HOST=" + hostName_);
    env.push_back("LAB_SERVICE_TOKEN=" + run->token);

    // The watcher forks the process and waits for it: the process is told
    // to die with the thread that made it, so it never outlives labd.
    std::promise<pid_t> started;
    auto pidOf = started.get_future();
    const std::string folder = folder_.string();
    watchers_.emplace_back([this, run, argv, env, folder, started = std::move(started)]() mutable {
        // The pointer arrays are made before the fork because the child of a process with several
        // threads must not allocate memory. They point into the lambda's own copies of the
        // strings.
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
        cenv.push_back(nullptr);
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            // Only async-signal-safe calls from here to exec.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If labd died between the fork and the prctl, the death signal would not come. A
            // changed parent shows that case, and the child leaves by itself.
            if (::getppid() != parent) ::_exit(127);
            // A signal mask and an ignored SIGPIPE both survive exec, so they are reset or the
            // program would inherit labd's.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(SIGPIPE, &dfl, nullptr);
            // Input comes from /dev/null, while output and errors keep going where labd's go. The
            // close_range below also closes the extra descriptor.
            const int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0) ::dup2(in, 0);
            // Nothing of labd's (its sockets, files and pipes) goes with it.
            ::close_range(3, ~0u, 0);
            if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
                // A missing folder leaves the process where labd is.
            }
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
        if (child > 0) {
            // Known at once, so that a shutdown meanwhile can end it.
            std::lock_guard lock(mu_);
            run->pid = child;
            run->status.processId = static_cast<uint32_t>(child);
        }
        // Given after the process ID is recorded, so StartLocked goes on with a run that already
        // shows it. A failed fork passes -1 on.
        started.set_value(child);
        if (child < 0) return;
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(mu_);
        // A process killed by signal 9 is recorded as 137.
        run->exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run->exited = true;
        if (!run->ended) {
            // Ended without reporting it stopped.
            run->status.win32ExitCode = ERROR_PROCESS_ABORTED;
            run->status.serviceExitCode = 0;
            EndRunLocked(*run);
        }
        run->pid = 0;
        changed_.notify_all();
        // A service deleted while it ran was kept because of the run. Now that the run is over,
        // its key can go if no handle holds it.
        DeleteIfUnusedLocked(run->key);
    });
    // The watcher needs the lock to record the process ID before it fulfils the promise, so
    // waiting here with the lock held would block both threads for good.
    lock.unlock();
    const pid_t child = pidOf.get();
    lock.lock();
    if (child < 0) {
        run->status.win32ExitCode = ERROR_NOT_ENOUGH_MEMORY;
        EndRunLocked(*run);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const bool reached = changed_.wait_for(lock, kConnectWait, [&] { return run->connected || run->ended; });
    // Tested first, so a program that connected and stopped again at once still counts as started.
    if (run->connected) return ERROR_SUCCESS;
    // Neither connected nor ended within the time: the process is killed, and ending the run here
    // makes a later Connect with its token fail.
    if (!reached) {
        ::kill(child, SIGKILL);
        run->status.win32ExitCode = ERROR_SERVICE_REQUEST_TIMEOUT;
        EndRunLocked(*run);
        return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    return ERROR_PROCESS_ABORTED;
}

// Leaves the exit codes alone, as they differ by the reason for the end and the callers set them.
// Clearing the queue drops controls that nobody will take any more.
void ServiceManager::EndRunLocked(Run& run) {
    run.ended = true;
    run.status.state = SERVICE_STOPPED;
    run.status.controlsAccepted = 0;
    run.status.checkPoint = 0;
    run.status.waitHint = 0;
    run.queue.clear();
    changed_.notify_all();
}

// ---------------------------------------------------------------- the dispatcher

uint32_t ServiceManager::Connect(const std::string& token, std::string* name, std::vector<std::string>* args) {
    std::lock_guard lock(mu_);
    auto run = RunOfToken(token);
    // A token connects once. A program that comes after its start timed out is turned away,
    // because its run has ended.
    if (!run || run->connected || run->ended) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
    run->connected = true;
    *name = run->name;
    *args = run->args;
    changed_.notify_all();
    return ERROR_SUCCESS;
}

// One call does two things: it hands in the result of the control numbered id and waits for the
// next piece of work. If the time runs out first, it succeeds with work unchanged, and the
// dispatcher can simply call again.
uint32_t ServiceManager::Wait(const std::string& token, uint64_t id, uint32_t result, milliseconds wait,
                              DispatcherWork* work) {
    std::unique_lock lock(mu_);
    auto run = RunOfToken(token);
    if (!run || !run->connected) return ERROR_INVALID_HANDLE;
    if (id) {
        run->results[id] = result;
        changed_.notify_all();
    }
    changed_.wait_for(lock, wait, [&] { return !run->queue.empty() || run->ended; });
    // The end of the run goes before anything queued, and it is what tells the dispatcher to stop
    // asking.
    if (run->ended) {
        work->end = true;
        return ERROR_SUCCESS;
    }
    if (!run->queue.empty()) {
        work->control = true;
        work->id = run->queue.front().first;
        work->code = run->queue.front().second;
        run->queue.pop_front();
        changed_.notify_all();
    }
    return ERROR_SUCCESS;
}

uint32_t ServiceManager::ReportStatus(const std::string& token, const ServiceStatus& status) {
    std::lock_guard lock(mu_);
    auto run = RunOfToken(token);
    if (!run || !run->connected) return ERROR_INVALID_HANDLE;
    if (run->ended) return ERROR_SUCCESS;  // a report after the stop changes nothing
    // The process ID is the manager's own knowledge, so it is kept when the service's report
    // replaces the status.
    const uint32_t pid = run->status.processId;
    run->status = status;
    run->status.processId = pid;
    // This ends the run even though the process still lives; the watcher notes its exit later.
    if (status.state == SERVICE_STOPPED) {
        EndRunLocked(*run);
        run->status.win32ExitCode = status.win32ExitCode;
        run->status.serviceExitCode = status.serviceExitCode;
        DeleteIfUnusedLocked(run->key);
    }
    changed_.notify_all();
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------- waiting for a state

// Waits while the run is in `pending`, as long as its checkpoint keeps
// moving within its wait hint.
uint32_t ServiceManager::WaitPendingLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run,
                                           uint32_t pending) {
    // With a wait hint of 5000 and checkpoint 1, the service has 5 seconds. Reporting checkpoint 2
    // after 4 seconds starts a new period from the hint given then, while an unchanged checkpoint
    // at the deadline is a timeout. A hint of 0 is raised to one second.
    uint32_t checkPoint = run->status.checkPoint;
    auto deadline = Clock::now() + std::max<milliseconds>(milliseconds(run->status.waitHint), kLeastHint);
    while (run->status.state == pending && !run->ended) {
        // changed_ is shared by the whole manager, so waking up proves nothing about this run. Its
        // state and checkpoint are looked at again, and the deadline does not move for other
        // services' news.
        if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && run->status.state == pending &&
            run->status.checkPoint == checkPoint)
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        if (run->status.checkPoint != checkPoint) {
            checkPoint = run->status.checkPoint;
            deadline = Clock::now() + std::max<milliseconds>(milliseconds(run->status.waitHint), kLeastHint);
        }
    }
    return ERROR_SUCCESS;
}

// Goes further than Start and waits until the service leaves start-pending. One that stopped on
// the way gives its own exit code, or ERROR_PROCESS_ABORTED if that code is 0, so it is not taken
// for a success.
uint32_t ServiceManager::StartAndWait(const std::string& name, ServiceStatus* status) {
    std::unique_lock lock(mu_);
    auto c = ReadConfig(name);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    uint32_t e = StartLocked(lock, *c, {});
    if (!e) {
        auto run = RunOf(KeyOf(c->name));
        e = WaitPendingLocked(lock, run, SERVICE_START_PENDING);
        if (!e && run->status.state == SERVICE_STOPPED)
            e = run->status.win32ExitCode ? run->status.win32ExitCode : ERROR_PROCESS_ABORTED;
    }
    *status = StatusLocked(*c);
    return e;
}

uint32_t ServiceManager::StopAndWait(const std::string& name, ServiceStatus* status) {
    std::unique_lock lock(mu_);
    auto c = ReadConfig(name);
    if (!c) return ERROR_SERVICE_DOES_NOT_EXIST;
    *status = StatusLocked(*c);
    if (status->state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    if (IsDriver(c->type)) return ERROR_INVALID_SERVICE_CONTROL;
    auto run = RunOf(KeyOf(c->name));
    // A start under way is waited out first.
    uint32_t e = WaitPendingLocked(lock, run, SERVICE_START_PENDING);
    // A service that ended while its start was being waited for is already stopped, and that
    // counts as success.
    if (!e && !run->ended) {
        if (!(run->status.controlsAccepted & SERVICE_ACCEPT_STOP)) e = ERROR_INVALID_SERVICE_CONTROL;
        else if (run->status.state != SERVICE_STOP_PENDING) e = DeliverLocked(lock, run, SERVICE_CONTROL_STOP);
        if (!e) e = WaitPendingLocked(lock, run, SERVICE_STOP_PENDING);
        // A handler that stops the service without a stop-pending report
        // leaves it running a moment longer.
        if (!e && !run->ended)
            e = changed_.wait_for(lock, kControlWait, [&] { return run->ended; }) ? 0 : ERROR_SERVICE_REQUEST_TIMEOUT;
    }
    *status = StatusLocked(*c);
    return e;
}

// ---------------------------------------------------------------- boot and shutdown

void ServiceManager::StartAutoStart() {
    // The names are gathered first and then started one after another in the registry's order.
    // StartAndWait takes the lock itself, and a service that fails does not keep the next from
    // starting.
    std::vector<std::string> names;
    for (const std::string& name : registry_.SubKeys(kServicesKey)) {
        auto c = ReadConfig(name);
        if (c && !IsDriver(c->type) && c->start == SERVICE_AUTO_START && !c->deleted) names.push_back(c->name);
    }
    for (const auto& name : names) {
        ServiceStatus s;
        StartAndWait(name, &s);
    }
}

// Ends the runs in three steps: ask and wait, kill what is left, then join the watchers.
// Afterwards the manager is empty and can start services again, as for a host that boots once
// more.
void ServiceManager::Shutdown() {
    std::unique_lock lock(mu_);
    closing_ = true;
    changed_.notify_all();
    // The services that accept the shutdown control get it, and those that
    // are stopping already finish; the rest are ended without a wait.
    std::vector<std::shared_ptr<Run>> live, waited;
    for (auto& [key, run] : runs_) {
        if (run->exited) continue;
        live.push_back(run);
        // A run that has ended but whose process is still there needs no control, just time to
        // finish.
        if (run->ended || run->status.state == SERVICE_STOP_PENDING) {
            waited.push_back(run);
        } else if (run->connected && (run->status.controlsAccepted & SERVICE_ACCEPT_SHUTDOWN)) {
            run->queue.emplace_back(run->nextControl++, SERVICE_CONTROL_SHUTDOWN);
            waited.push_back(run);
            // The operator's record in labd's log of what each service was told.
            std::cout << "labd: host " << hostName_ << ": shutdown control queued for " << run->name << std::endl;
        }
    }
    changed_.notify_all();
    const auto deadline = Clock::now() + kShutdownWait;
    // Waits for the processes to go, not just for the stopped reports. The 20 seconds are shared
    // by the services, and with none to wait for the test holds at once.
    changed_.wait_until(lock, deadline, [&] {
        return std::all_of(waited.begin(), waited.end(), [](auto& r) { return r->ended && r->exited; });
    });
    for (auto& run : live)
        if (!run->exited && run->pid > 0) ::kill(run->pid, SIGKILL);
    // The watchers need the lock to record how their processes ended, so it must be free while
    // they are joined. Moving them to a local list first leaves watchers_ empty for later starts.
    std::vector<std::thread> watchers;
    watchers.swap(watchers_);
    lock.unlock();
    for (auto& w : watchers)
        if (w.joinable()) w.join();
    lock.lock();
    runs_.clear();
    closing_ = false;
}

// ---------------------------------------------------------------- the operator's list

std::vector<ServiceRow> ServiceManager::List() {
    std::lock_guard lock(mu_);
    std::vector<ServiceRow> rows;
    for (const std::string& name : registry_.SubKeys(kServicesKey)) {
        auto c = ReadConfig(name);
        // Keys below the services key that are not services are left out; services marked for
        // deletion are listed.
        if (!c) continue;
        ServiceRow row;
        row.config = *c;
        row.status = StatusLocked(*c);
        // The exit status is filled in once the process is gone, so a service that reported itself
        // stopped may show none for a moment.
        if (auto run = RunOf(KeyOf(c->name)); run && run->exited) row.exitStatus = run->exitStatus;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace lab
