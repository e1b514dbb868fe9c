// One simulated host: its kernel, registry, event log and MPIO, bound
// together by its host binding, and the paths the SAN wires to it.
//
// Boot: loads the registry and the event log from the host's folder
// (seeding the installed drivers' service keys on the first boot), sets
// the MPIO version, sends the kernel's error-log entries to the event log,
// registers the driver's message table under source "zantor", loads the
// driver (DriverEntry with "\Driver\zantor" and its service key) when the
// registry has its service key, and presents the host's paths as MPIO path
// devices. Its programs' user-mode view (OS version, device list, HBAs)
// is its HostWin32. Shutdown: unloads the driver and saves the registry and the
// event log. Usable in process (tests) as well as by labd.
#pragma once

#include <filesystem>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "host/binding.h"
#include "lab/hosts/owner.h"
#include "lab/san/description.h"
#include "lab/san/san.h"
#include "kernel/ntddk.h"

namespace kernel { class KernelState; }
namespace registry { class Registry; }
namespace eventlog { class EventLog; }
namespace mpio { class Mpio; struct MultipathDisk; }
namespace wmi { class Service; }
namespace com { class HostClasses; }

namespace com { class HostClasses; }

namespace lab {

class HostWin32;
struct Device;
class ServiceManager;

struct HostOptions {
    // Work items run on a worker thread of the host (labd); otherwise they
    // wait for the test to drain them.
    bool workerThread = true;
    // The kernel's clock is virtual: waits return at once (tests).
    bool virtualClock = false;
};

// The driver's service key in the kernel's form.
inline constexpr const char* kZantorServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor";

class Host {
public:
    Host(HostDescription description, San& san, std::filesystem::path folder, HostOptions options = {});
    // Shuts the host down when it is running.
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Throws std::runtime_error (with the cause) when the host's saved
    // registry or event log cannot be read, or is not a file; the files are
    // left as they are.
    void Boot();
    void Shutdown();
    // Refuses (std::runtime_error) while the host's saved files could not
    // be written and read again: the host keeps running then.
    void Restart();

    bool Running() const;
    const std::string& name() const { return description_.name; }
    const HostDescription& description() const { return description_; }
    const std::filesystem::path& folder() const { return folder_; }
    const std::vector<SanPath*>& paths() const { return paths_; }

    // Bind a thread with host::HostScope scope(&host.binding()).
    host::HostBinding& binding() { return binding_; }
    registry::Registry& registry() { return *registry_; }
    // The host's WMI service; it lives as long as the host object.
    wmi::Service& wmi() { return *wmi_; }
    // The classes the host's processes serve to COM clients, and the calls
    // under way to them; labd sets how a server is started.
    com::HostClasses& comClasses() { return *comClasses_; }
    eventlog::EventLog& eventlog() { return *eventlog_; }
    HostWin32& win32() { return *win32_; }
    // The host's service control manager (lab/hosts/services.h): boot starts
    // its auto-start services once the host is up, shutdown ends every
    // service before the driver unloads.
    ServiceManager& services() { return *services_; }
    // Null while the host is down.
    kernel::KernelState* kernel() { return kernel_.get(); }
    mpio::Mpio* mpio() { return mpio_.get(); }

    // Whether the driver's DriverEntry succeeded in this boot, and its status
    // (STATUS_SUCCESS also when the driver is not installed).
    bool DriverLoaded() const;
    NTSTATUS DriverStatus() const;
    bool DriverInstalled() const;
    // What the kernel's pool still held when the last boot ended (after the
    // driver unloaded); empty when nothing was left.
    std::string LeakReport() const;

    // Paths and MPIO's multipath disks (multipath.cpp). A path is named by
    // its DSM ID. The link of a path goes down or comes back and MPIO hears
    // of it as the port tells it: a lost link is failed over, a link that is
    // back is verified. False when the host has no such path.
    bool SetPathLink(uint32_t dsmId, bool up);
    // The path's device goes away (its LUN unmapped on that path) and MPIO
    // removes it; it comes back with the next boot or rescan of its port.
    // False when the host has no such path or its device is gone already.
    bool RemovePathDevice(uint32_t dsmId);
    // The port (IOCTL_SCSI_RESCAN_BUS) reports again what is behind it: a
    // path device that went is presented again, a path device no DSM took
    // is offered to the DSMs again, and the device tree's disks of the port
    // are those there now. Without a port (IOCTL_STORAGE_FIND_NEW_DEVICES)
    // only MPIO's disks are taken into the tree. Nothing while the host is
    // down.
    void RescanPort(std::optional<uint8_t> port);
    // The path's device while the host runs, else null.
    PDEVICE_OBJECT DeviceOf(uint32_t dsmId) const;
    // MPIO's disks; none while the host is down.
    std::vector<mpio::MultipathDisk> Disks() const;
    // What the driver believes of the LUN's reservation, read as a program
    // of the host reads it (ZANTOR_LUNINFO through WMI): whether the LUN is
    // reserved by this host, and through which path (DSM ID); nothing when
    // the driver has no such LUN or is not loaded.
    struct LunReservation {
        bool reserved = false;
        uint32_t holderDsmId = 0xFFFFFFFFu;
    };
    std::optional<LunReservation> LunReservationOf(const std::string& serial) const;

    // Called at the start of each shutdown of a running host, once new
    // uses are refused and before the driver unloads and MPIO goes: the
    // lab's I/O load on the host stops there. Null: none.
    void SetShutdownHook(std::function<void()> hook);

    // Rundown protection of this boot's kernel and MPIO, for work that uses
    // them outside the host's lock (I/O loads, their counters): false when
    // the host is not running or is shutting down. A shutdown waits for
    // every protection taken to be released before it tears them down.
    bool AcquireRundown();
    void ReleaseRundown();

private:
    // Presents every path as a path device and reports it to MPIO, which
    // offers it to the DSMs (multipath.cpp).
    void PresentPaths();
    // The device tree as the host finds it now (mu_ held): a disk node
    // "SCSI\DISK&VEN_KORVEL&PROD_LUN\<port>&<bus>&<target>&<lun>" for each
    // path device of the port (every port: none given), and a node
    // "MPIO\Disk..." for each of MPIO's multipath disks. At boot every
    // disk there starts.
    void EnumerateDisksLocked(std::optional<uint8_t> port, bool boot = false);
    // std::runtime_error when the registry or event log file is a folder.
    void CheckSavedFiles() const;
    // Boot and Shutdown with lifeMu_ held; BootLocked is false when the
    // host was running already.
    bool BootLocked();
    void ShutdownLocked();
    void SeedRegistry();
    void SeedDevices();
    // A device got its driver on the running host: loads the driver now
    // when MPIO runs; false when it waits for the restart.
    bool StartDeviceDriver(const Device& device);
    // A program asked for the restart: it runs on a thread of the host's own.
    void RestartLater();
    void LoadDriver();
    void UnloadDriver();
    void TearDown();
    HostDescription description_;
    std::filesystem::path folder_;
    HostOptions options_;
    std::vector<SanPath*> paths_;

    // Lock order: lifeMu_, hookMu_, then the lab's loads, then mu_.
    std::mutex lifeMu_;      // one Boot or Shutdown at a time, whole
    mutable std::mutex mu_;  // the state below
    host::HostBinding binding_;
    HostOwner owner_;
    // The registry and the event log live as long as the host object, so
    // that programs talking to the host across a restart find them; each
    // boot reloads them from the folder. The kernel and MPIO are new each boot.
    std::unique_ptr<registry::Registry> registry_;
    std::unique_ptr<eventlog::EventLog> eventlog_;
    std::unique_ptr<HostWin32> win32_;  // what the programs' user-mode calls see
    std::unique_ptr<com::HostClasses> comClasses_;
    std::mutex restartMu_;
    std::thread restartThread_;
    bool restartPending_ = false;
    bool noRestart_ = false;
    std::unique_ptr<kernel::KernelState> kernel_;
    std::unique_ptr<mpio::Mpio> mpio_;
    std::vector<PDEVICE_OBJECT> devices_;  // of paths_, by index, while running
    PDRIVER_OBJECT driver_ = nullptr;
    std::u16string serviceKey_;
    UNICODE_STRING serviceKeyString_{};
    bool running_ = false;
    bool stopping_ = false;    // a shutdown has begun: no new rundown protection
    unsigned protections_ = 0;  // rundown protections held
    std::condition_variable rundownDone_;
    bool driverLoaded_ = false;
    NTSTATUS driverStatus_ = STATUS_SUCCESS;
    std::string leakReport_;
    std::mutex hookMu_;
    std::function<void()> shutdownHook_;
    // Last but one, so that it goes second: its providers read the members above.
    std::unique_ptr<wmi::Service> wmi_;
    // Last: it uses the registry and asks whether the driver is loaded.
    std::unique_ptr<ServiceManager> services_;
};

// A rundown protection of a host, released at the end of the scope; false
// when it was not granted.
class HostProtection {
public:
    explicit HostProtection(Host& host) : host_(host.AcquireRundown() ? &host : nullptr) {}
    ~HostProtection() {
        if (host_) host_->ReleaseRundown();
    }
    HostProtection(const HostProtection&) = delete;
    HostProtection& operator=(const HostProtection&) = delete;
    explicit operator bool() const { return host_ != nullptr; }

private:
    Host* host_;
};

}  // namespace lab
