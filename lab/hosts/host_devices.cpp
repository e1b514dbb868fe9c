// The host's device tree as installation changes it: root devices created
// and removed, hardware IDs and configuration flags rewritten, drivers
// bound, restarts that finish what waits for them; kept in the host's
// folder so that it survives a restart of the host and of the lab.
#include <algorithm>
#include <fstream>

#include "lab/hosts/host_win32.h"

namespace lab {

using Json = nlohmann::json;

namespace {

// Keeps a host's device list in memory and mirrors it to a JSON file in the host's folder. Changes
// are made under mu_ and written out before the method returns, once LoadDevices has switched
// saving on. A removal or a driver start that cannot be finished on the running host leaves a mark
// on the device, and CompleteRestart settles those marks. The hooks for starting a driver,
// rescanning and restarting are copied under the lock and called after its release, so that they
// can call back into this object.
constexpr const char* kDevicesFile = "devices.json";

// A saved GUID that does not read is the null GUID.
GUID GuidOf(const Json& a) { return GuidFromJson(a).value_or(GUID{}); }

// The devInst number is left out: it is valid for one load of the list, and LoadDevices hands out
// a new one.
Json DeviceJson(const Device& d) {
    Json j = {{"instanceId", d.instanceId}, {"classGuid", GuidJson(d.classGuid)}, {"present", d.present},
              {"configFlags", d.configFlags}, {"service", d.service}, {"infName", d.infName},
              {"driverKey", d.driverKey}, {"needsRestart", d.needsRestart}, {"removePending", d.removePending}};
    // Written only when set, so that a device without hardware IDs and one with an empty list stay
    // different after a reload.
    if (d.hardwareIds) j["hardwareIds"] = *d.hardwareIds;
    j["interfaces"] = Json::array();
    for (const GUID& g : d.interfaces) j["interfaces"].push_back(GuidJson(g));
    return j;
}

// Reads one entry back. The instance ID and class GUID must be there, or at() throws; the other
// fields fall back to a default, so entries that lack them still load.
Device DeviceOf(const Json& j) {
    Device d;
    d.instanceId = j.at("instanceId").get<std::string>();
    d.classGuid = GuidOf(j.at("classGuid"));
    if (j.contains("hardwareIds")) d.hardwareIds = j["hardwareIds"].get<std::vector<std::string>>();
    d.present = j.value("present", true);
    d.configFlags = j.value("configFlags", 0u);
    d.service = j.value("service", std::string());
    d.infName = j.value("infName", std::string());
    d.driverKey = j.value("driverKey", std::string());
    d.needsRestart = j.value("needsRestart", false);
    d.removePending = j.value("removePending", false);
    // A tree saved before interfaces were kept: the ones its devices register.
    if (j.contains("interfaces")) {
        // An empty saved list stays empty, so an interface taken away by RemoveInterface does not
        // come back through a reload.
        for (const auto& g : j["interfaces"]) d.interfaces.push_back(GuidOf(g));
    } else {
        d.interfaces = StandardInterfaces(d);
    }
    return d;
}

// The text is 38 characters and its terminator, which fits the 40 bytes.
std::string GuidLower(const GUID& g) {
    char b[40];
    std::snprintf(b, sizeof b, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return b;
}

}  // namespace

// Compares the instance ID in lower case, so a SCSI adapter under "ROOT\" in whatever case gets no
// port interface, while an adapter with another enumerator does.
std::vector<GUID> StandardInterfaces(const Device& device) {
    if (device.classGuid == kDiskDriveClass) return {kDiskInterfaceClass};
    if (device.classGuid == kVolumeSetupClass) return {kVolumeInterfaceClass};
    if (device.classGuid == kScsiAdapterSetupClass && Lower(device.instanceId).rfind("root\\", 0) != 0)
        return {kStoragePortInterfaceClass};
    return {};
}

// Builds the device path from the lower-case instance ID with '#' for each backslash:
// "ROOT\MPIO\0000" becomes "\\?\root#mpio#0000#{class}".
std::string InterfacePath(const Device& device, const GUID& interfaceClass) {
    std::string id = Lower(device.instanceId);
    for (char& c : id)
        if (c == '\\') c = '#';
    return "\\\\?\\" + id + "#" + GuidLower(interfaceClass);
}

// The caller holds mu_. Does nothing for a host without a folder or before LoadDevices has run, so
// devices added earlier do not overwrite the saved list.
void HostWin32::SaveDevicesLocked() {
    if (folder_.empty() || !devicesSaved_) return;
    Json all = Json::array();
    for (const auto& d : devices_) all.push_back(DeviceJson(d));
    std::filesystem::create_directories(folder_);
    const auto file = folder_ / kDevicesFile;
    // The list goes to a second file that then takes the place of the old one, so a failed write
    // leaves the previous list readable. The inner scope closes the stream before the rename.
    const auto tmp = folder_ / (std::string(kDevicesFile) + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << all.dump(1) << "\n";
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, file);
}

// Returns false when there is no saved list, and the devices in memory then stay as they are.
// Saving is switched on even so, which lets the next change create the file.
bool HostWin32::LoadDevices() {
    std::lock_guard lock(mu_);
    devicesSaved_ = !folder_.empty();
    if (folder_.empty()) return false;
    std::ifstream in(folder_ / kDevicesFile, std::ios::binary);
    if (!in) return false;
    // Parsed before the list in memory is cleared: malformed JSON throws and leaves the old
    // devices in place.
    Json all = Json::parse(in);
    devices_.clear();
    for (const auto& j : all) {
        Device d = DeviceOf(j);
        // The counter runs on across loads, so a number handed out before the load does not name a
        // different device afterwards.
        d.devInst = nextDevInst_++;
        devices_.push_back(std::move(d));
    }
    return true;
}

std::optional<Device> HostWin32::FindDevice(uint32_t devInst) const {
    std::lock_guard lock(mu_);
    for (const auto& d : devices_)
        if (d.devInst == devInst) return d;
    return std::nullopt;
}

// Picks the lowest free number, so a gap left by a removed device is filled again: with
// ROOT\MPIO\0000 in the list, the name "mpio" gives ROOT\MPIO\0001. A device still waiting for its
// removal keeps its number taken.
Device HostWin32::RegisterRootDevice(std::string_view name, const GUID& classGuid, std::vector<std::string> ids) {
    std::lock_guard lock(mu_);
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::string prefix = Lower("ROOT\\" + upper + "\\");
    // The first number no device of that name has.
    unsigned n = 0;
    for (;; ++n) {
        char num[8];
        std::snprintf(num, sizeof num, "%04u", n);
        bool used = false;
        for (const auto& d : devices_)
            if (Lower(d.instanceId) == prefix + num) used = true;
        if (!used) break;
    }
    char num[8];
    std::snprintf(num, sizeof num, "%04u", n);
    Device d;
    d.instanceId = "ROOT\\" + upper + "\\" + num;
    d.classGuid = classGuid;
    d.hardwareIds = std::move(ids);
    d.devInst = nextDevInst_++;
    devices_.push_back(d);
    SaveDevicesLocked();
    return d;
}

bool HostWin32::SetHardwareIds(uint32_t devInst, std::vector<std::string> ids) {
    std::lock_guard lock(mu_);
    for (auto& d : devices_)
        if (d.devInst == devInst) {
            d.hardwareIds = std::move(ids);
            SaveDevicesLocked();
            return true;
        }
    return false;
}

bool HostWin32::SetConfigFlags(uint32_t devInst, uint32_t flags) {
    std::lock_guard lock(mu_);
    for (auto& d : devices_)
        if (d.devInst == devInst) {
            d.configFlags = flags;
            SaveDevicesLocked();
            return true;
        }
    return false;
}

// Works in two locked steps with the hook between them. The binding is in memory before the hook
// runs, but reaches the file only in the second step, together with the outcome. False means no
// such device, and nothing was changed.
bool HostWin32::SetDriver(uint32_t devInst, std::string service, std::string infName, std::string driverKey,
                          bool* startedNow) {
    Device copy;
    DeviceStartHook hook;
    {
        std::lock_guard lock(mu_);
        Device* d = nullptr;
        for (auto& x : devices_)
            if (x.devInst == devInst) d = &x;
        if (!d) return false;
        d->service = std::move(service);
        d->infName = std::move(infName);
        d->driverKey = std::move(driverKey);
        d->configFlags &= ~0x20u;  // CONFIGFLAG_REINSTALL: done
        // Binding a driver calls off a removal that was waiting, so CompleteRestart keeps the
        // device.
        d->removePending = false;
        copy = *d;
        hook = deviceStartHook_;
    }
    // The hook loads drivers: not under the lock.
    const bool started = hook && hook(copy);
    std::lock_guard lock(mu_);
    // The device is looked up again because the list may have changed while the lock was free; a
    // pointer from the first step could dangle. Without a hook the start counts as not done, and
    // the device waits for a restart.
    for (auto& x : devices_)
        if (x.devInst == devInst) x.needsRestart = !started;
    SaveDevicesLocked();
    if (startedNow) *startedNow = started;
    return true;
}

bool HostWin32::RemoveDevice(uint32_t devInst, bool* needsRestart) {
    std::lock_guard lock(mu_);
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->devInst != devInst) continue;
        // A driver that runs stays until the restart; a device without one,
        // or whose driver never started, goes at once.
        const bool running = it->present && !it->service.empty() && !it->needsRestart;
        if (running) {
            it->removePending = true;
        } else {
            devices_.erase(it);
        }
        // Uses the saved flag, since the iterator is no longer valid after the erase; for the same
        // reason the method returns instead of going on with the loop.
        if (needsRestart) *needsRestart = running;
        SaveDevicesLocked();
        return true;
    }
    return false;
}

// Drops the devices marked for removal first, so that their INFs no longer count as used in the
// clean-up below.
void HostWin32::CompleteRestart() {
    std::lock_guard lock(mu_);
    std::erase_if(devices_, [](const Device& d) { return d.removePending; });
    for (auto& d : devices_) d.needsRestart = false;
    SaveDevicesLocked();
    // The driver store keeps the package INFs that a device still uses: the
    // uninstall has run their DefaultUninstall from there, and the restart
    // takes them away.
    if (folder_.empty()) return;
    std::error_code ec;
    // The paths are collected before anything is deleted, so the deletions do not disturb a
    // directory walk in progress. A folder that does not exist yields no entries.
    std::vector<std::filesystem::path> infs;
    for (const auto& f : std::filesystem::directory_iterator(folder_ / "C" / "Windows" / "inf", ec)) infs.push_back(f.path());
    for (const auto& path : infs) {
        const std::filesystem::directory_entry f(path);
        const std::string name = Lower(f.path().filename().string());
        if (name.rfind("oem", 0) != 0 || f.path().extension() != ".inf") continue;
        bool used = false;
        for (const auto& d : devices_) used = used || Lower(d.infName) == name;
        if (used) continue;
        std::filesystem::remove(f.path(), ec);
        // and the files the store kept for it
        std::filesystem::remove_all(f.path().parent_path() / f.path().stem(), ec);
    }
}

bool HostWin32::HasDeviceForService(std::string_view service) const {
    std::lock_guard lock(mu_);
    for (const auto& d : devices_)
        if (d.present && !d.removePending && Lower(d.service) == Lower(service)) return true;
    return false;
}

// False both when the device is unknown and when it does not have the interface; the file is not
// rewritten in either case.
bool HostWin32::RemoveInterface(uint32_t devInst, const GUID& interfaceClass) {
    std::lock_guard lock(mu_);
    for (auto& d : devices_) {
        if (d.devInst != devInst) continue;
        const size_t before = d.interfaces.size();
        std::erase(d.interfaces, interfaceClass);
        if (d.interfaces.size() == before) return false;
        SaveDevicesLocked();
        return true;
    }
    return false;
}

// Brings the devices under the prefix in line with what was found. Those not found are marked
// absent rather than erased, so their driver binding and flags are there when they return.
void HostWin32::EnumerateChildren(std::string_view instanceIdPrefix, const std::vector<Device>& present, bool boot) {
    std::lock_guard lock(mu_);
    const std::string prefix = Lower(instanceIdPrefix);
    bool changed = false;
    for (auto& d : devices_) {
        const std::string id = Lower(d.instanceId);
        if (id.rfind(prefix, 0) != 0 || d.removePending) continue;
        bool there = false;
        for (const auto& p : present) there = there || Lower(p.instanceId) == id;
        // A device that was present already starts again only at boot. A rescan therefore leaves a
        // removed interface removed, while absence and return, or a boot, registers it again.
        const bool starts = there && (boot || !d.present);
        if (d.present != there) {
            d.present = there;
            changed = true;
        }
        // A device that starts has its driver register its interfaces again.
        if (starts)
            for (const GUID& g : StandardInterfaces(d))
                if (std::find(d.interfaces.begin(), d.interfaces.end(), g) == d.interfaces.end()) {
                    d.interfaces.push_back(g);
                    changed = true;
                }
    }
    for (const auto& p : present) {
        bool known = false;
        // Looks at the whole list, including devices waiting for removal and those just added, so
        // an ID repeated in the input is entered once.
        for (const auto& d : devices_) known = known || Lower(d.instanceId) == Lower(p.instanceId);
        if (known) continue;
        Device d = p;
        d.present = true;
        d.devInst = nextDevInst_++;
        d.interfaces = StandardInterfaces(d);
        devices_.push_back(std::move(d));
        changed = true;
    }
    if (changed) SaveDevicesLocked();
}

void HostWin32::SetScsiPorts(std::set<uint8_t> ports) {
    std::lock_guard lock(mu_);
    scsiPorts_ = std::move(ports);
}

std::set<uint8_t> HostWin32::ScsiPorts() const {
    std::lock_guard lock(mu_);
    return scsiPorts_;
}

void HostWin32::SetRescanHook(RescanHook hook) {
    std::lock_guard lock(mu_);
    rescanHook_ = std::move(hook);
}

// A rescan without a port reaches the hook but is not recorded in the list that RescannedPorts
// returns.
void HostWin32::Rescan(std::optional<uint8_t> port) {
    RescanHook hook;
    {
        std::lock_guard lock(mu_);
        if (port) rescanned_.push_back(*port);
        hook = rescanHook_;
    }
    // The hook enumerates the host's devices again: not under the lock.
    if (hook) hook(port);
}

std::vector<uint8_t> HostWin32::RescannedPorts() const {
    std::lock_guard lock(mu_);
    return rescanned_;
}

void HostWin32::SetDeviceStartHook(DeviceStartHook hook) {
    std::lock_guard lock(mu_);
    deviceStartHook_ = std::move(hook);
}

void HostWin32::SetRestartHook(RestartHook hook) {
    std::lock_guard lock(mu_);
    restartHook_ = std::move(hook);
}

// The request is counted even when no hook is set, so RestartRequests reports it in either case.
bool HostWin32::RequestRestart() {
    RestartHook hook;
    {
        std::lock_guard lock(mu_);
        ++restartRequests_;
        hook = restartHook_;
    }
    if (hook) hook();
    return true;
}

unsigned HostWin32::RestartRequests() const {
    std::lock_guard lock(mu_);
    return restartRequests_;
}

void HostWin32::FailNextToolRun(uint32_t exitCode) {
    std::lock_guard lock(mu_);
    toolFault_ = exitCode;
}

// Hands the exit code out once and resets it to 0, the value for no fault.
uint32_t HostWin32::TakeToolFault() {
    std::lock_guard lock(mu_);
    return std::exchange(toolFault_, 0u);
}

}  // namespace lab
