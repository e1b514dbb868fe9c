// The lab's side of the win32 calls: one HostWin32 per simulated host
// (lab/hosts/owner.h), holding what the programs' user-mode calls
// see of the host: its operating-system version, which libraries it has
// and which entry points they export, its device list, the privileges the
// programs' token holds, its Fibre Channel adapters (the HBA API and the
// QLogic management library act on them) and its folder, where relative
// file names of its programs lie and where written NVRAM is kept so that
// it survives a restart.
//
// The lab builds one per host from the host's description; tests build
// them directly and inject faults through the setters. Every member
// function is safe to call from several threads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/binding.h"
#include "lab/san/hba.h"
#include "nt/ntdef.h"

namespace registry { class Registry; }

namespace lab {

// ASCII lower case: device names, instance IDs and file names compare
// without case.
std::string Lower(std::string_view s);

// A GUID as the lab keeps it in JSON (devices.json, the SetupAPI calls):
// [Data1, Data2, Data3, Data4[0..7]]. GuidFromJson answers nothing for
// anything else.
nlohmann::json GuidJson(const GUID& g);
std::optional<GUID> GuidFromJson(const nlohmann::json& a);

class HostWin32;

struct WindowsVersion {
    uint32_t major = 6;
    uint32_t minor = 1;
    uint32_t build = 7601;
    std::string csdVersion = "Service Pack 1";
};

// One library of the host: whether it is installed and which of its entry
// points its copy lacks.
struct LibraryImage {
    bool present = true;
    std::set<std::string> missing;
};

// One device of the host's device tree, as SetupAPI lists it.
struct Device {
    Device() = default;
    Device(std::string id, GUID cls, std::optional<std::vector<std::string>> ids)
        : instanceId(std::move(id)), classGuid(cls), hardwareIds(std::move(ids)) {}
    std::string instanceId;  // "ROOT\MPIO\0000"
    GUID classGuid{};
    std::optional<std::vector<std::string>> hardwareIds;  // none: the device lacks the property
    uint32_t devInst = 0;       // its node; given by AddDevice
    bool present = true;        // false: a phantom, its hardware gone
    uint32_t configFlags = 0;   // CONFIGFLAG_*
    std::string service;        // the driver's service; empty: no driver
    std::string infName;        // the INF in the driver store ("oem0.inf")
    std::string driverKey;      // under Control\Class: "{guid}\0000"
    bool needsRestart = false;  // its driver starts at the next boot
    bool removePending = false; // removed while its driver runs: gone at the next boot
    // The device interfaces it registered, by interface class: active while
    // the device is present, kept while it is absent, gone with it.
    std::vector<GUID> interfaces;
};

// The interface classes of storage devices.
inline constexpr GUID kDiskInterfaceClass = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
inline constexpr GUID kVolumeInterfaceClass = {0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
inline constexpr GUID kStoragePortInterfaceClass = {0x2accfe60, 0xc130, 0x11d2, {0xb0, 0x82, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
// The setup classes of the host's storage devices.
inline constexpr GUID kDiskDriveClass = {0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
inline constexpr GUID kScsiAdapterSetupClass = {0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
inline constexpr GUID kVolumeSetupClass = {0x71a27cdd, 0x812a, 0x11d0, {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};

// The interfaces a device of the host's storage registers when it starts:
// a disk its disk interface, a volume its volume interface, an adapter on
// a bus (not a root device) its storage port interface.
std::vector<GUID> StandardInterfaces(const Device& device);
// "\\?\<instance ID, '\' as '#', lower case>#{<interface class, lower case>}".
std::string InterfacePath(const Device& device, const GUID& interfaceClass);

// A program or driver file of the host with its version resource: the four
// 16-bit parts of the file version (most significant first), the string
// table's texts (US English, Unicode: translation 0x0409, 0x04B0) and the
// file's last-write time (FILETIME: 100 ns since 1601, UTC).
struct HostFile {
    uint16_t version[4] = {0, 0, 0, 0};
    std::map<std::string, std::string> strings;  // "CompanyName", "FileDescription", ...
    uint64_t lastWrite = 0;
    bool hasVersion = true;  // false: a file without a version resource
};

// MPIO's driver file as the operating system's feature brings it.
inline constexpr const char* kMpioSys = "C:\\Windows\\System32\\drivers\\mpio.sys";
HostFile InBoxMpioSys(const WindowsVersion& os);
// A disk of the host, by its number ("\\.\PhysicalDrive<n>"), with the
// SCSI address it answers: a LUN's disk answers the address of its first
// path; disk 0 is the host's own system disk on port 0.
struct DiskDevice {
    uint32_t number = 0;
    uint8_t port = 0, bus = 0, target = 0, lun = 0;
};

// A volume of the host, by its GUID path ("\\?\Volume{...}\").
struct VolumeDevice {
    std::string guidPath;
    std::vector<std::string> mountPaths;  // in the host's order
    uint32_t driveType = 3;               // DRIVE_FIXED
    std::vector<uint32_t> disks;          // disk numbers in extent order; several: spanning
    uint64_t extentLength = 1ull << 30;
};

// What the iSCSI discovery library reports.
struct IscsiTargetMapping {
    std::string initiatorName;  // the initiator's device instance
    std::string targetName;
    std::string osDeviceName;   // "\\.\Scsi4:"
    std::array<uint8_t, 16> sessionId{};
    uint32_t bus = 0, target = 0;
    std::vector<uint32_t> luns;
};
struct IscsiConnection {
    std::string initiatorAddress, targetAddress;
    uint16_t initiatorSocket = 0, targetSocket = 0;
};
struct IscsiSession {
    std::array<uint8_t, 16> sessionId{};
    std::string initiatorName, targetNodeName, targetName;
    std::vector<IscsiConnection> connections;
};

// A process of the host, as the process list shows it.
struct HostProcess {
    uint32_t pid = 0;
    std::string image;     // "brask.exe"
    bool readable = true;  // false: another user's, it cannot be opened
};

// The volumes, disks and iSCSI sessions a host's description gives it:
// disk 0 is the host's system disk; each LUN the host reaches is the next
// disk, in the order its paths are wired, answering its first path's
// address; the initiator's target mappings are one per port, bus and
// target of its paths, each with the session of its portal when the
// description has one. Without an initiator "iscsidsc.dll" is absent.
class SanPath;
struct HostDescription;
void DescribeHostDevices(const HostDescription& description, const std::vector<SanPath*>& paths, HostWin32& win32);

// The programs run against one host of a lab: the processes of the
// calling user whose LAB_SOCKET (or its default) is the lab's socket and
// whose LAB_HOST (empty: the lab's first host) is the host.
std::vector<HostProcess> ScanLabProcesses(const std::filesystem::path& socket, const std::string& host,
                                          const std::string& firstHost);

// The MPIO bus device as the framework's installation leaves it: hardware ID
// "ROOT\MPIO" on Windows 6.x, "Detected\MPIO" on 5.x.
Device MpioBusDevice(uint32_t osMajor);

class HostWin32 final : public host::TokenPrivileges {
public:
    // folder: the host's folder (may be empty: no files, nothing kept).
    // NVRAM written earlier and kept in the folder replaces the image of the
    // description for ports with the same WWN.
    HostWin32(std::filesystem::path folder, std::vector<Hba> hbas);
    HostWin32(const HostWin32&) = delete;
    HostWin32& operator=(const HostWin32&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }

    // ------------------------------------------------------------ host facts
    WindowsVersion GetOsVersion() const;
    void SetOsVersion(const WindowsVersion& v);
    // Library file names compare without regard to case. Every library the
    // platform knows ("hbaapi.dll", "qlsdm.dll") is present whole unless
    // set otherwise.
    void SetLibrary(std::string_view fileName, LibraryImage image);
    LibraryImage GetLibrary(std::string_view fileName) const;

    // Gives the device its node number; returns it.
    uint32_t AddDevice(Device device);
    // Removes the devices whose instance ID begins with the prefix (any case).
    void RemoveDevices(std::string_view instanceIdPrefix);
    std::vector<Device> Devices() const;

    // ------------------------------------------------------------ device installation (host_devices.cpp)
    // The tree is kept in the host's folder ("devices.json") from the first
    // change on, so that what an installation did survives a restart.
    // False when there is no saved tree (a first boot: the host seeds it).
    bool LoadDevices();
    std::optional<Device> FindDevice(uint32_t devInst) const;
    // A new root device ROOT\<NAME>\<next number>; its node.
    Device RegisterRootDevice(std::string_view name, const GUID& classGuid, std::vector<std::string> hardwareIds);
    // False when the node is not in the tree.
    bool SetHardwareIds(uint32_t devInst, std::vector<std::string> ids);
    bool SetConfigFlags(uint32_t devInst, uint32_t flags);
    // Binds the device to a driver; *startedNow: the driver runs now (the
    // start hook said so), else it starts at the next boot.
    bool SetDriver(uint32_t devInst, std::string service, std::string infName, std::string driverKey,
                   bool* startedNow);
    // Takes the device out of the tree. *needsRestart: its driver runs and
    // leaves only at the next boot (the device stays listed, marked to go).
    bool RemoveDevice(uint32_t devInst, bool* needsRestart);
    // At boot: devices marked to go leave, drivers waiting start, and the
    // driver store's package INFs that no device uses leave.
    void CompleteRestart();
    // Whether a device is bound to the service (any case).
    bool HasDeviceForService(std::string_view service) const;
    // Takes the device's interface of that class off; false when the device
    // has none.
    bool RemoveInterface(uint32_t devInst, const GUID& interfaceClass);
    // Enumeration: the devices whose instance ID begins with the prefix
    // (any case) are made to be the ones given (matched by instance ID):
    // one that is missing is added, one there becomes present again, one
    // not given is marked absent (a phantom); a device marked to go is left
    // alone. One that starts (every present one at boot, else one that was
    // absent) has its standard interfaces again: its driver registers them.
    void EnumerateChildren(std::string_view instanceIdPrefix, const std::vector<Device>& present, bool boot = false);

    // ------------------------------------------------------------ SCSI ports (host_devices.cpp)
    // The port numbers "\\.\Scsi<n>:" opens.
    void SetScsiPorts(std::set<uint8_t> ports);
    std::set<uint8_t> ScsiPorts() const;
    // Asked by IOCTL_SCSI_RESCAN_BUS sent to a port (with its number) and
    // by IOCTL_STORAGE_FIND_NEW_DEVICES sent to a disk (without one).
    using RescanHook = std::function<void(std::optional<uint8_t> port)>;
    void SetRescanHook(RescanHook hook);
    void Rescan(std::optional<uint8_t> port);
    // The ports rescanned so far, in order (a disk's request: none).
    std::vector<uint8_t> RescannedPorts() const;

    // Asked when a device gets a driver on a running host: true when the
    // driver started at once. Without a hook every driver waits for a restart.
    using DeviceStartHook = std::function<bool(const Device&)>;
    void SetDeviceStartHook(DeviceStartHook hook);
    // Asked by ExitWindowsEx: restarts the host once the call has returned.
    using RestartHook = std::function<void()>;
    void SetRestartHook(RestartHook hook);
    bool RequestRestart();
    unsigned RestartRequests() const;

    // The system tools (Dism.exe, pkgmgr.exe) turn the MultipathIo feature
    // on and off by adding the MPIO bus device and marking it to go.
    // Exit code the next run of a system tool gives instead of its own
    // (0: none), for tests.
    void FailNextToolRun(uint32_t exitCode);
    uint32_t TakeToolFault();

    // The privileges the programs' token holds (an administrator's by
    // default: backup, restore, shutdown) and those enabled now.
    void SetPrivilegeHeld(std::string_view name, bool held);
    bool PrivilegeHeld(std::string_view name) const;
    bool PrivilegeEnabled(std::string_view name) const override;
    // Enables or disables one held privilege; false when not held.
    bool AdjustPrivilege(std::string_view name, bool enable);
    void DisableAllPrivileges();

    // ------------------------------------------------------------ adapters
    std::vector<Hba> Hbas() const;
    // Where an adapter's mapped FCP targets come from (the lab's paths); by
    // default the static mappings of its ports.
    using MappingSource = std::function<std::vector<FcpMapping>(const Hba&)>;
    void SetMappingSource(MappingSource source);

    // HBA API faults, by adapter name.
    struct HbaFault {
        uint32_t nameStatus = 0;        // HBA_GetAdapterName answers this
        bool openFails = false;         // HBA_OpenAdapter answers 0
        uint32_t attributesStatus = 0;  // HBA_GetAdapterAttributes answers this ...
        unsigned attributesCount = 0;   // ... this many times (0: always)
        uint32_t portStatus = 0;        // the same for HBA_GetAdapterPortAttributes
        unsigned portCount = 0;
        uint32_t mappingStatus = 0;     // the same for HBA_GetFcpTargetMapping
        unsigned mappingCount = 0;
    };
    void SetHbaFault(std::string_view adapterName, HbaFault fault);
    void ClearHbaFaults();
    // HBA_LoadLibrary answers this.
    void SetHbaLoadStatus(uint32_t status);

    // QLogic library faults: the next `count` calls of `call` ("SDOpenDevice",
    // "SDGetNVRam", "SDUpdateNVRam", "SDCloseDevice", "SDGetHbaDeviceChipProperty",
    // ...) for the instance (-1: any) and NVRAM type (-1: any) answer status.
    struct QlsdmFault {
        std::string call;
        int instance = -1;
        int type = -1;
        uint32_t status = 0;
        unsigned count = 1;
    };
    void FailQlsdm(QlsdmFault fault);
    void SetQlsdmErrorText(uint32_t status, std::string text);
    // Handles of the QLogic library open now (a leak check for tests).
    size_t OpenQlsdmHandles() const;
    // NVRAM writes the library has made since the host started.
    unsigned NvramWrites() const;

    // ------------------------------------------------------------ volumes and disks
    void SetVolumes(std::vector<VolumeDevice> volumes, std::vector<DiskDevice> disks);
    std::vector<VolumeDevice> Volumes() const;
    std::vector<DiskDevice> Disks() const;
    // IOCTL_SCSI_GET_ADDRESS sent to the volume (by GUID path) answers this
    // many bytes (0: the request fails), whatever the volume's disks.
    void SetVolumeAddressReply(std::string_view guidPath, uint32_t bytes);
    std::optional<uint32_t> VolumeAddressReply(std::string_view guidPath) const;

    // ------------------------------------------------------------ iSCSI
    // "iscsidsc.dll" is present when the host has an initiator.
    void SetIscsi(std::vector<IscsiTargetMapping> mappings, std::vector<IscsiSession> sessions);
    std::vector<IscsiTargetMapping> IscsiMappings() const;
    std::vector<IscsiSession> IscsiSessions() const;
    // The status the mapping report answers with its data (0 by default),
    // and a Win32 or discovery error the session list fails with (0: none).
    void SetIscsiStatus(uint32_t mappingStatus, uint32_t sessionError);
    uint32_t IscsiMappingStatus() const;
    uint32_t IscsiSessionError() const;

    // ------------------------------------------------------------ processes
    // Where the host's process list comes from (labd: the programs run
    // against this host; tests: a list of their own). None: empty.
    using ProcessSource = std::function<std::vector<HostProcess>()>;
    void SetProcessSource(ProcessSource source);
    std::vector<HostProcess> Processes() const;

    // ------------------------------------------------------------ registry and report
    // What an installed adapter driver leaves in the registry: the Emulex
    // driver's "DriverParameter" under Services\<driver>\Parameters\Device,
    // written only when the value is not there yet.
    void PrepareRegistry(registry::Registry& reg) const;
    // The adapters as lab::HbasToJson gives them, with the current NVRAM,
    // and per adapter the driver parameter the registry holds:
    // {"hbas": [...], "extra": {name: {"driverParameter": text}}}.
    nlohmann::json HbaReport(registry::Registry* reg) const;

    // ------------------------------------------------------------ files
    // The host's program and driver files that exist without a copy in the
    // host's folder (the package's programs in C:\Program Files\Korvel\MPIO,
    // the drivers in C:\Windows\system32\drivers), by full path, compared
    // without regard to case. A bare file name ("brask.exe") is found in any
    // of their folders, as the version functions search for it.
    void SetHostFile(std::string_view path, std::optional<HostFile> file);  // nullopt removes it
    std::optional<HostFile> FindHostFile(std::string_view path) const;
    // The programs' environment (SYSTEMROOT is "C:\Windows" by default).
    void SetEnvironment(std::string_view name, std::optional<std::string> value);
    std::optional<std::string> GetEnvironment(std::string_view name) const;

    // The Linux path of a program's file name, or the Win32 error that
    // refuses it.
    std::filesystem::path ResolvePath(std::u16string_view fileName, uint32_t* error) const;

    // ------------------------------------------------------------ for the call handlers
    struct QlsdmInstance {
        size_t hba;
        size_t port;
    };
    std::vector<QlsdmInstance> QlsdmInstances() const;

private:
    friend struct HostWin32Calls;

    void LoadNvramLocked();
    void SaveNvramLocked() const;
    bool TakeQlsdmFault(std::string_view call, int instance, int type, uint32_t* status);

    std::filesystem::path folder_;
    mutable std::mutex mu_;
    WindowsVersion os_;
    std::map<std::string, LibraryImage> libraries_;  // lower-case names
    std::vector<Device> devices_;
    uint32_t nextDevInst_ = 1;
    bool devicesSaved_ = false;
    DeviceStartHook deviceStartHook_;
    RestartHook restartHook_;
    RescanHook rescanHook_;
    std::set<uint8_t> scsiPorts_{0};
    std::vector<uint8_t> rescanned_;
    unsigned restartRequests_ = 0;
    uint32_t toolFault_ = 0;
    void SaveDevicesLocked();
    std::set<std::string> held_;
    std::set<std::string> enabled_;
    std::vector<Hba> hbas_;
    MappingSource mappingSource_;
    std::map<std::string, HbaFault> hbaFaults_;
    uint32_t hbaLoadStatus_ = 0;
    std::vector<QlsdmFault> qlsdmFaults_;
    std::map<uint32_t, std::string> qlsdmTexts_;
    std::map<uint32_t, int> qlsdmHandles_;  // handle -> instance
    uint32_t nextQlsdmHandle_ = 0x5100;
    unsigned nvramWrites_ = 0;
    std::vector<VolumeDevice> volumes_;
    std::vector<DiskDevice> disks_;
    std::map<std::string, uint32_t> volumeAddressReplies_;
    std::vector<IscsiTargetMapping> iscsiMappings_;
    std::vector<IscsiSession> iscsiSessions_;
    uint32_t iscsiMappingStatus_ = 0;
    uint32_t iscsiSessionError_ = 0;
    ProcessSource processSource_;
    std::map<std::string, HostFile> files_;          // lower-case full paths
    std::map<std::string, std::string> environment_;  // upper-case names
};

}  // namespace lab
