#include "lab/hosts/host.h"

#include <fstream>
#include <set>
#include <stdexcept>

#include "com/com.h"
#include "com/remoting.h"
#include "eventlog/eventlog.h"
#include "kernel/kernel_state.h"
#include "kernel/wmilib.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/multipath.h"
#include "lab/hosts/services.h"
#include "lab/hosts/transport.h"
#include "lab/hosts/wmi_providers.h"
#include "mpio/engine.h"
#include "tarnwell/messages.h"
#include "mpio/mpio.h"
#include "registry/registry.h"
#include "registry/regtypes.h"
#include "wmi/service.h"
#include "wmi/wbemcli.h"
#include "zantor/zantor.h"

namespace lab {

namespace {

// The setup class of SCSI adapters, where MPIO's bus device and the root
// devices of the DSMs are.
constexpr GUID kScsiAdapterClass = {0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

constexpr const char* kDriverObjectName = "\\Driver\\zantor";

// What the driver's installation leaves in its service key.
constexpr uint32_t kServiceKernelDriver = 1;  // Type
constexpr uint32_t kStartBoot = 0;            // Start: loaded with the storage stack
constexpr const char* kRunOnceKey = "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr const char* kMpdevKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MPDEV";

// A host's saved file must be a file (or not be there yet): a folder in its
// place would take none of the host's changes.
void CheckSavedFile(const std::filesystem::path& file, const char* what) {
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return;
    throw std::runtime_error("the host's " + std::string(what) + " file " + file.string() + " is " +
                             (std::filesystem::is_directory(status) ? "a folder" : "not a regular file") +
                             "; move it away and try again");
}

}  // namespace

void Host::CheckSavedFiles() const {
    CheckSavedFile(registry_->DefaultFile(), "registry");
    CheckSavedFile(eventlog_->DefaultFile(), "event log");
}

Host::Host(HostDescription description, San& san, std::filesystem::path folder, HostOptions options)
    : description_(std::move(description)), folder_(std::move(folder)), options_(options),
      paths_(san.PathsOf(description_.name)) {
    binding_.name = description_.name;
    registry_ = std::make_unique<registry::Registry>(folder_);
    eventlog_ = std::make_unique<eventlog::EventLog>(folder_);
    binding_.registry = registry_.get();
    binding_.eventlog = eventlog_.get();
    win32_ = std::make_unique<HostWin32>(folder_, description_.hbas);
    WindowsVersion os = win32_->GetOsVersion();
    os.major = description_.os.major;
    os.minor = description_.os.minor;
    os.build = description_.os.build;
    win32_->SetOsVersion(os);
    // The device tree a first boot finds: MPIO's bus device where the
    // framework is installed, the root devices of the installed modules.
    if (!win32_->LoadDevices()) SeedDevices();
    // The system's MPIO driver file is there with its feature, the
    // package's driver file with the driver's device.
    bool mpioThere = false;
    for (const Device& d : win32_->Devices()) mpioThere = mpioThere || d.service == "mpio";
    if (!mpioThere) win32_->SetHostFile(kMpioSys, std::nullopt);
    if (!win32_->HasDeviceForService(kZantorDriver))
        win32_->SetHostFile("C:\\Windows\\System32\\drivers\\zantor.sys", std::nullopt);
    win32_->SetDeviceStartHook([this](const Device& d) { return StartDeviceDriver(d); });
    win32_->SetRestartHook([this] { RestartLater(); });
    // Its SCSI ports: its adapters' and its initiator's, and below the
    // lowest of them the system's own controllers from 0 (disk 0 is on
    // port 0).
    std::set<uint8_t> ports;
    for (const SanPath* p : paths_) ports.insert(p->address().port);
    for (const Hba& hba : description_.hbas)
        for (const HbaPort& port : hba.ports)
            if (auto n = ScsiPortOf(port.osDeviceName)) ports.insert(*n);
    if (description_.iscsi) ports.insert(description_.iscsi->scsiPort);
    const uint8_t lowest = ports.empty() ? 1 : std::max<uint8_t>(*ports.begin(), 1);
    for (uint8_t n = 0; n < lowest; ++n) ports.insert(n);
    win32_->SetScsiPorts(std::move(ports));
    win32_->SetRescanHook([this](std::optional<uint8_t> port) { RescanPort(port); });
    // The HBA API's FCP targets of an adapter are the paths wired through its ports.
    win32_->SetMappingSource([this](const Hba& hba) { return FcpMappingsOf(hba, paths_); });
    // Its volumes, disks and iSCSI sessions.
    DescribeHostDevices(description_, paths_, *win32_);
    owner_.host = this;
    owner_.win32 = win32_.get();
    binding_.owner = &owner_;
    binding_.privileges = win32_.get();
    comClasses_ = std::make_unique<com::HostClasses>();
    binding_.com = comClasses_.get();
    if (description_.administrators)
        comClasses_->isAdministrator = [users = std::set<std::string>(description_.administrators->begin(),
                                                                      description_.administrators->end())](
                                           const std::string& user) { return users.count(user) > 0; };
    serviceKey_ = nt::Widen(kZantorServiceKey);
    wmi_ = std::make_unique<wmi::Service>(&binding_);
    binding_.wmi = wmi_.get();
    AddWmiProviders(*this, *wmi_);
    if (description_.wmiRemoteHosts)
        wmi_->SetRemoteCallers(std::set<std::string>(description_.wmiRemoteHosts->begin(), description_.wmiRemoteHosts->end()));
    services_ = std::make_unique<ServiceManager>(*registry_, description_.name, folder_);
    services_->SetDriverRunning([this](const std::string& name) {
        return registry::UpcaseName(nt::Widen(name)) == registry::UpcaseName(nt::Widen(kZantorDriver)) && DriverLoaded();
    });
    owner_.services = services_.get();
}

Host::~Host() {
    {
        std::lock_guard lock(restartMu_);
        noRestart_ = true;
    }
    if (restartThread_.joinable()) restartThread_.join();
    try {
        Shutdown();
    } catch (const std::exception&) {
        // A host that cannot save its state on the way out keeps its old files.
    }
}

bool Host::Running() const {
    std::lock_guard lock(mu_);
    return running_;
}

bool Host::DriverLoaded() const {
    std::lock_guard lock(mu_);
    return driverLoaded_;
}

NTSTATUS Host::DriverStatus() const {
    std::lock_guard lock(mu_);
    return driverStatus_;
}

// Installed: the service is in the database and a present device is bound
// to it, on a host whose MPIO framework runs (its bus device is there and
// started).
bool Host::DriverInstalled() const {
    if (!registry_->KeyExists(kZantorServiceKey) || !win32_->HasDeviceForService(kZantorDriver)) return false;
    for (const Device& d : win32_->Devices())
        if (d.service == "mpio" && d.present && !d.removePending && !d.needsRestart) return true;
    return false;
}

void Host::SeedDevices() {
    const uint32_t major = description_.os.major;
    // The storage adapters and, under them, a disk for each path the port
    // reports, driven by the generic disk driver.
    for (size_t i = 0; i < description_.hbas.size(); ++i) {
        const Hba& hba = description_.hbas[i];
        const bool emulex = hba.manufacturer.rfind("Emulex", 0) == 0;
        Device a("PCI\\VEN_" + std::string(emulex ? "10DF&DEV_F100" : "1077&DEV_2432") + "\\4&" + std::to_string(i),
                 kScsiAdapterClass, {{std::string("PCI\\VEN_") + (emulex ? "10DF&DEV_F100" : "1077&DEV_2432")}});
        a.service = hba.driverName;
        a.interfaces = StandardInterfaces(a);
        win32_->AddDevice(std::move(a));
    }
    for (SanPath* path : paths_) {
        Device disk = PathDiskNode(*path);
        disk.interfaces = StandardInterfaces(disk);
        win32_->AddDevice(std::move(disk));
    }
    if (description_.mpioInstalled) win32_->AddDevice(MpioBusDevice(major));
    for (const std::string& driver : description_.drivers) {
        Device d = driver == kZantorDriver ? Device("ROOT\\MPIO\\0001", kScsiAdapterClass, {{"ROOT\\ZANTOR"}})
                                           : Device("ROOT\\MPIO\\0002", kScsiAdapterClass, {{"ROOT\\VREXDSM"}});
        d.service = driver;
        win32_->AddDevice(std::move(d));
    }
}

bool Host::StartDeviceDriver(const Device& device) {
    if (device.service != kZantorDriver) return false;
    std::lock_guard life(lifeMu_);
    std::lock_guard lock(mu_);
    if (!running_ || stopping_) return false;
    if (driverLoaded_) return true;
    if (!DriverInstalled()) return false;
    host::HostScope scope(&binding_);
    LoadDriver();
    if (!driverLoaded_) return false;
    // MPIO offers the path devices that no DSM took to the new one.
    for (size_t i = 0; i < paths_.size() && i < devices_.size(); ++i)
        if (devices_[i]) mpio_->Disks().Arrive(ReportOf(*paths_[i], devices_[i]));
    EnumerateDisksLocked(std::nullopt);
    return true;
}

void Host::RestartLater() {
    std::lock_guard lock(restartMu_);
    if (noRestart_ || restartPending_) return;
    restartPending_ = true;
    if (restartThread_.joinable()) restartThread_.join();
    restartThread_ = std::thread([this] {
        try {
            Restart();
        } catch (const std::exception&) {
            // A host that cannot boot again keeps running (Restart checks first).
        }
        std::lock_guard done(restartMu_);
        restartPending_ = false;
    });
}

void Host::Boot() {
    std::lock_guard life(lifeMu_);
    if (BootLocked()) services_->StartAutoStart();
}

bool Host::BootLocked() {
    std::lock_guard lock(mu_);
    if (running_) return false;
    std::filesystem::create_directories(folder_);
    CheckSavedFiles();
    host::HostScope scope(&binding_);

    // The saved state first: a host whose files cannot be read does not
    // start, and its files stay as they are.
    const bool firstBoot = !std::filesystem::exists(registry_->DefaultFile());
    // Until the saved tree is read, nothing is written over the file.
    registry_->SetAutoSave(false);
    if (firstBoot) {
        SeedRegistry();
    } else {
        registry_->Load();
    }
    // From here every change (the driver's, the programs') is in the file
    // when its call returns, so a lab that is killed loses none.
    registry_->SetAutoSave(true);
    // WMI's in-process classes are part of every host, as its system files are.
    com::WriteInprocServerKeys(*registry_, CLSID_WbemLocator, u"%SystemRoot%\\System32\\wbem\\wbemprox.dll");
    com::WriteInprocServerKeys(*registry_, CLSID_MofCompiler, u"%SystemRoot%\\System32\\wbem\\mofd.dll");
    eventlog_->Clear();
    if (std::filesystem::exists(eventlog_->DefaultFile())) eventlog_->Load();
    eventlog_->RegisterMessageTable(kZantorDriver, [](uint32_t id) -> const char* { return DsmMessageText(id); });
    // What was to run once at the next start has had its start.
    for (const auto& [name, value] : registry_->Values(kRunOnceKey)) registry_->DeleteValue(kRunOnceKey, name);
    // The management service's messages, from its program's message table
    // (its EventMessageFile), and the folder of the installed programs.
    eventlog_->RegisterMessageTable(nt::Narrow(tarnwell::kEventSourceName),
                                    [](uint32_t id) { return tarnwell::ServiceMessageText(id); });
    std::filesystem::create_directories(folder_ / "C" / "Program Files" / "Korvel" / "MPIO");
    // Services deleted in the last boot go before any driver loads, and so
    // do devices removed then; drivers installed then start now.
    services_->RemoveDeleted();
    win32_->CompleteRestart();

    try {
        kernel_ = std::make_unique<kernel::KernelState>(description_.name);
        binding_.kernel = kernel_.get();
        {
            auto hold = wmi_->HoldKernel();
            binding_.wmiBlocks = &kernel_->Wmi();
        }
        kernel_->UseVirtualClock(options_.virtualClock);
        kernel_->SetWorkItemMode(options_.workerThread ? kernel::WorkItemMode::Thread : kernel::WorkItemMode::Manual);
        eventlog::EventLog* log = eventlog_.get();
        kernel_->SetErrorLogSink([log](const std::u16string& driverName, const uint8_t* entry, size_t size) {
            log->AddDriverEntry(driverName, entry, size);
        });

        mpio_ = std::make_unique<mpio::Mpio>(binding_);
        const MpioVersion& v = description_.mpio;
        mpio_->SetVersion(v.major, v.minor, v.build, v.qfe);
        // MPIO verifies failed paths again every second, so that a path a
        // late error failed after its link came back returns to service,
        // and holds a request without a path for a while before failing it.
        mpio::EngineOptions engine = mpio_->Engine().Options();
        engine.recoveryPeriodMs = 1000;
        engine.noPathHoldMs = 5000;
        mpio_->Engine().SetOptions(engine);

        LoadDriver();
        PresentPaths();
        // The boot's enumeration: the tree has the disks found now.
        EnumerateDisksLocked(std::nullopt, true);
    } catch (...) {
        TearDown();
        throw;
    }
    running_ = true;
    return true;
}

void Host::SeedRegistry() {
    win32_->PrepareRegistry(*registry_);
    // What the modules' INF files leave: the service, and the LUN identity
    // the multi-path disk driver claims.
    for (const std::string& driver : description_.drivers) {
        const std::string key = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + driver;
        registry_->CreateKey(key);
        registry_->SetDword(key, "Type", kServiceKernelDriver);
        registry_->SetDword(key, "Start", kStartBoot);
        registry_->SetDword(key, "ErrorControl", 1);
        registry_->SetString(key, "ImagePath", "\\SystemRoot\\System32\\drivers\\" + driver + ".sys", REG_EXPAND_SZ);
        registry_->SetMultiString(kMpdevKey, "MPIOSupportedDeviceList", {"KORVEL  LUN             "});
        // The package's installer leaves the driver its (empty) Parameters key.
        registry_->CreateKey(key + "\\Parameters");
    }
}

void Host::LoadDriver() {
    driverLoaded_ = false;
    driverStatus_ = STATUS_SUCCESS;
    if (!DriverInstalled()) return;
    driver_ = kernel_->CreateDriverObject(nt::Widen(kDriverObjectName));
    // The image's resources come with it: its MOF for WMI.
    IoAddImageResourceSim(serviceKey_, DSM_MOF_RESOURCE_NAME, DsmMofText);
    RtlInitUnicodeString(&serviceKeyString_, serviceKey_.c_str());
    driverStatus_ = DriverEntry(driver_, &serviceKeyString_);
    driverLoaded_ = NT_SUCCESS(driverStatus_);
    if (!driverLoaded_) {
        // A driver that failed to start has freed what it allocated; the
        // loader forgets its object.
        kernel_->DeleteDriverObject(driver_);
        driver_ = nullptr;
    }
}

void Host::UnloadDriver() {
    if (!driver_) return;
    if (driverLoaded_ && driver_->DriverUnload) driver_->DriverUnload(driver_);
    kernel_->DrainWorkItems();
    kernel_->DeleteDriverObject(driver_);
    driver_ = nullptr;
    driverLoaded_ = false;
}

// Unloads the driver and ends this boot's kernel and MPIO; what the pool
// still holds then is kept in the leak report.
void Host::TearDown() {
    host::HostScope scope(&binding_);
    {
        // WMI calls in the kernel's providers finish first; later ones find none.
        auto hold = wmi_->HoldKernel();
        binding_.wmiBlocks = nullptr;
    }
    if (kernel_) UnloadDriver();
    devices_.clear();
    mpio_.reset();
    binding_.mpio = nullptr;
    if (kernel_) {
        kernel_->Shutdown();
        kernel_->SetErrorLogSink(nullptr);
        leakReport_ = kernel_->LeakReport();
        kernel_.reset();
    }
    binding_.kernel = nullptr;
}

void Host::SetShutdownHook(std::function<void()> hook) {
    std::lock_guard lock(hookMu_);
    shutdownHook_ = std::move(hook);
}

void Host::Shutdown() {
    std::lock_guard life(lifeMu_);
    ShutdownLocked();
}

void Host::ShutdownLocked() {
    // The services hear of the shutdown while the host is still whole (their
    // last calls may need the driver).
    services_->Shutdown();
    {
        std::lock_guard lock(mu_);
        if (!running_) return;
    }
    // The services hear of the shutdown while the host is still whole.
    services_->Shutdown();
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    // No new load can start now; those running stop and end their requests.
    {
        std::lock_guard hook(hookMu_);
        if (shutdownHook_) shutdownHook_();
    }
    std::unique_lock lock(mu_);
    rundownDone_.wait(lock, [this] { return protections_ == 0; });
    running_ = false;
    stopping_ = false;
    TearDown();
    registry_->Save();
    eventlog_->Save();
}

bool Host::AcquireRundown() {
    std::lock_guard lock(mu_);
    if (!running_ || stopping_) return false;
    ++protections_;
    return true;
}

void Host::ReleaseRundown() {
    std::lock_guard lock(mu_);
    if (--protections_ == 0) rundownDone_.notify_all();
}

std::string Host::LeakReport() const {
    std::lock_guard lock(mu_);
    return leakReport_;
}

void Host::Restart() {
    // Nothing else boots or stops the host between the two.
    std::lock_guard life(lifeMu_);
    // A host that could not boot again keeps running.
    CheckSavedFiles();
    ShutdownLocked();
    if (BootLocked()) services_->StartAutoStart();
}

}  // namespace lab
