// The service control manager of one host: the host's side of the calls of
// win32/winsvc.h.
//
// The database is the host's registry (under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>), which the host's kernel reads too, so the driver's
// service and the programs' services are one list. A key is a service when
// it has a DWORD "Type".
//
// A program service runs as a real process of the host: its ImagePath,
// mapped through the lab's ProgramTable, is started with LAB_SOCKET and
// LAB_HOST naming this host and LAB_SERVICE_TOKEN, a secret of this run by
// which its dispatcher connects (a process started otherwise has none). The
// process is watched: one that ends without reporting SERVICE_STOPPED is
// seen stopped with ERROR_PROCESS_ABORTED and its exit status kept. It dies
// with labd. Driver services are as the host's boot left them: running
// while the host says the driver is loaded, and accepting no control.
//
// Boot: RemoveDeleted (before the drivers load), then StartAutoStart (each
// auto-start program service started and waited for). Shutdown: the
// shutdown control to every service that accepts it, a wait of at most
// 20 seconds, then the rest are killed.
//
// Every call returns a Win32 error code (0: success). Thread-safe; the
// manager's lock is taken before the host's (the driver-state callback).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lab/hosts/programs.h"

namespace registry { class Registry; }

namespace lab {

inline constexpr const char* kServicesKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services";

struct ServiceStatus {
    uint32_t type = 0;
    uint32_t state = 1;  // SERVICE_STOPPED
    uint32_t controlsAccepted = 0;
    uint32_t win32ExitCode = 0;
    uint32_t serviceExitCode = 0;
    uint32_t checkPoint = 0;
    uint32_t waitHint = 0;
    uint32_t processId = 0;  // 0 while the service has no process
};

struct ServiceConfig {
    std::string name;  // as the database spells it
    uint32_t type = 0;
    uint32_t start = 3;
    uint32_t errorControl = 1;
    std::string imagePath;
    std::string group;
    std::vector<std::string> dependencies;  // services, then "+group" names
    std::string objectName;
    std::string displayName;
    std::string description;
    bool deleted = false;  // marked for deletion
};

// A change of configuration: what is set is changed.
struct ServiceChange {
    std::optional<uint32_t> type, start, errorControl;
    std::optional<std::string> imagePath, group, objectName, displayName;
    std::optional<std::vector<std::string>> dependencies;
};

// One line of `lab services`.
struct ServiceRow {
    ServiceConfig config;
    ServiceStatus status;
    std::optional<int> exitStatus;  // the last process's, when it has ended
};

// What the dispatcher's wait gives.
struct DispatcherWork {
    bool end = false;
    bool control = false;
    uint32_t code = 0;
    uint64_t id = 0;
};

class ServiceManager {
public:
    using DriverRunning = std::function<bool(const std::string& name)>;

    ServiceManager(registry::Registry& registry, std::string hostName, std::filesystem::path folder);
    // Shutdown().
    ~ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Whether a driver service's driver is loaded now. Without one, none is.
    void SetDriverRunning(DriverRunning running);

    // Where service processes reach the lab, and where its programs are
    // (ProgramTable::ForLab). Until this is set no process is started:
    // StartService answers ERROR_NOT_SUPPORTED.
    struct Launch {
        std::string socketPath;
        std::filesystem::path buildDir;
        std::filesystem::path labDir;
    };
    void EnableLaunch(Launch launch);

    // ------------------------------------------------------------ host lifecycle
    // Removes the keys of services marked for deletion (the registry is
    // loaded, nothing runs yet).
    void RemoveDeleted();
    // Starts every auto-start program service and waits for each; a
    // failure leaves that one stopped and goes on.
    void StartAutoStart();
    // Ends every service (above); after it the manager takes new starts again.
    void Shutdown();

    // ------------------------------------------------------------ the programs' calls
    uint32_t OpenManager(uint32_t pid, const std::string& machine, const std::string& database, uint32_t access,
                         uint64_t* handle);
    uint32_t Create(uint32_t pid, uint64_t manager, const ServiceConfig& config, uint32_t access, uint64_t* handle);
    uint32_t Open(uint32_t pid, uint64_t manager, const std::string& name, uint32_t access, uint64_t* handle);
    uint32_t Close(uint32_t pid, uint64_t handle);
    uint32_t Start(uint32_t pid, uint64_t handle, const std::vector<std::string>& args);
    // *status is filled whenever the handle is good.
    uint32_t Control(uint32_t pid, uint64_t handle, uint32_t control, ServiceStatus* status);
    uint32_t QueryStatus(uint32_t pid, uint64_t handle, ServiceStatus* status);
    uint32_t QueryConfig(uint32_t pid, uint64_t handle, ServiceConfig* config);
    uint32_t ChangeConfig(uint32_t pid, uint64_t handle, const ServiceChange& change);
    uint32_t Describe(uint32_t pid, uint64_t handle, const std::string& description);
    uint32_t Delete(uint32_t pid, uint64_t handle);

    // ------------------------------------------------------------ the dispatcher's calls
    uint32_t Connect(const std::string& token, std::string* name, std::vector<std::string>* args);
    // Hands in the result of the last control (when id is not 0), then
    // waits at most `wait` for the next control or the run's end.
    uint32_t Wait(const std::string& token, uint64_t id, uint32_t result, std::chrono::milliseconds wait,
                  DispatcherWork* work);
    uint32_t ReportStatus(const std::string& token, const ServiceStatus& status);

    // ------------------------------------------------------------ the operator's
    std::vector<ServiceRow> List();
    // Start and wait for SERVICE_RUNNING; stop (waiting out a start first)
    // and wait for SERVICE_STOPPED. A pending state whose checkpoint does
    // not move within its wait hint (at least a second) is
    // ERROR_SERVICE_REQUEST_TIMEOUT. *status: the status at the end.
    uint32_t StartAndWait(const std::string& name, ServiceStatus* status);
    uint32_t StopAndWait(const std::string& name, ServiceStatus* status);

    // Handles open now (a leak check for tests).
    size_t OpenHandles();

private:
    struct Run;
    struct HandleRecord {
        uint32_t pid;
        bool manager;
        std::string key;  // the service's name, upper case
        uint32_t access;
    };

    std::optional<ServiceConfig> ReadConfig(const std::string& name) const;
    std::string KeyOf(const std::string& name) const;
    uint32_t HandleFor(uint32_t pid, uint64_t handle, bool manager, uint32_t need, HandleRecord** out);
    ServiceStatus StatusLocked(const ServiceConfig& config);
    std::shared_ptr<Run> RunOf(const std::string& key);
    std::shared_ptr<Run> RunOfToken(const std::string& token);
    uint32_t StartLocked(std::unique_lock<std::mutex>& lock, const ServiceConfig& config,
                         const std::vector<std::string>& args);
    uint32_t DeliverLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run, uint32_t control);
    uint32_t WaitPendingLocked(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Run>& run, uint32_t pending);
    void EndRunLocked(Run& run);
    void DeleteIfUnusedLocked(const std::string& key);

    registry::Registry& registry_;
    const std::string hostName_;
    const std::filesystem::path folder_;

    std::mutex mu_;
    std::condition_variable changed_;
    DriverRunning driverRunning_;
    std::optional<Launch> launch_;
    bool closing_ = false;
    std::map<uint64_t, HandleRecord> handles_;
    uint64_t nextHandle_;
    std::map<std::string, std::shared_ptr<Run>> runs_;  // by key; the last run of each service
    std::vector<std::thread> watchers_;
};

}  // namespace lab
