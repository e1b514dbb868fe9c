// The lab's state behind the win32 calls of a host: HostWin32.
#include "lab/hosts/host_win32.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "lab/san/description.h"
#include "lab/san/san.h"
#include "nt/hex.h"
#include "nt/winerror.h"
#include "registry/registry.h"

namespace lab {

namespace {

// Holds what a host's programs see through their user-mode calls: files, environment, privileges,
// adapters, volumes, iSCSI sessions and processes. Setters replace this state under mu_ and
// getters return copies, so a caller can keep a result while the state changes. Adapter NVRAM is
// the part stored here in the host's folder: it is read during construction and written back by
// SaveNvramLocked. DescribeHostDevices derives disks, volumes and iSCSI data from the host's
// description and its wired paths, and ScanLabProcesses finds the running programs that belong to
// a host.
std::string NvramFile() { return "hba-nvram.json"; }

// A driver name that can stand as one key name in a registry path.
bool IsUsableDriverName(std::string_view name) {
    return !name.empty() && name.size() <= 214 && name.find('\\') == std::string_view::npos;
}

}  // namespace

// The first three version parts follow the given system and the fourth is fixed: system 6.1 build
// 7601 gives "6.1.7601.17514". The numeric version and the FileVersion string come from the same
// array, so they agree.
HostFile InBoxMpioSys(const WindowsVersion& os) {
    HostFile f;
    const uint16_t v[4] = {static_cast<uint16_t>(os.major), static_cast<uint16_t>(os.minor),
                           static_cast<uint16_t>(os.build), 17514};
    std::copy(v, v + 4, f.version);
    f.strings = {{"CompanyName", "Microsoft Corporation"}, {"FileDescription", "MultiPath Support Bus-Driver"},
                 {"FileVersion", std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                                     std::to_string(v[3])}};
    f.lastWrite = 129442140000000000ull;  // 2011-03-09 12:00:00 UTC
    return f;
}

// Only describes the device; it gets its devInst when it is added to a host. The hardware ID
// depends on the major version: 5 gives "Detected\MPIO", 6 and above "ROOT\MPIO".
Device MpioBusDevice(uint32_t osMajor) {
    Device d;
    d.instanceId = "ROOT\\MPIO\\0000";
    // The SCSI adapter class, where the installers look for it.
    d.classGuid = GUID{0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    d.service = "mpio";
    d.hardwareIds = std::vector<std::string>{osMajor >= 6 ? "ROOT\\MPIO" : "Detected\\MPIO"};
    return d;
}

// Sets up the defaults and then lays the saved NVRAM images over those of the given adapters. A
// damaged NVRAM file makes the construction throw.
HostWin32::HostWin32(std::filesystem::path folder, std::vector<lab::Hba> hbas)
    : folder_(std::move(folder)), hbas_(std::move(hbas)) {
    // The privileges are held but not enabled; a program has to switch them on through
    // AdjustPrivilege. The names are in lower case because the lookups fold to that.
    held_ = {"sebackupprivilege", "serestoreprivilege", "seshutdownprivilege"};
    // Names are kept in upper case, the form that SetEnvironment and GetEnvironment convert to.
    environment_["SYSTEMROOT"] = "C:\\Windows";
    // The files a host of the lab carries: the package's programs and
    // driver, MPIO and the in-box DSM. Their times are the builds' own.
    auto file = [](uint16_t a, uint16_t b, uint16_t c, uint16_t d, const char* company, const char* description,
                   uint64_t written) {
        HostFile f;
        f.version[0] = a;
        f.version[1] = b;
        f.version[2] = c;
        f.version[3] = d;
        f.strings = {{"CompanyName", company}, {"FileDescription", description},
                     {"FileVersion", std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c) + "." +
                                         std::to_string(d)}};
        f.lastWrite = written;
        return f;
    };
    constexpr uint64_t kBuilt = 134099172000000000ull;  // 2025-12-08 12:00:00 UTC
    constexpr uint64_t kInBox = 129442140000000000ull;  // 2011-03-09 12:00:00 UTC
    // These paths are map keys, so they are in lower case with backslashes, as FindHostFile looks
    // them up.
    const char* programs = "c:\\program files\\korvel\\mpio\\";
    const char* drivers = "c:\\windows\\system32\\drivers\\";
    files_[std::string(programs) + "brask.exe"] = file(3, 4, 35384, 2230, "Korvel Inc.", "Kaldo MPIO command-line tool", kBuilt);
    files_[std::string(programs) + "tarnwell.exe"] = file(3, 4, 35384, 2230, "Korvel Inc.", "Kaldo MPIO management service", kBuilt);
    files_[std::string(drivers) + "zantor.sys"] = file(3, 4, 35384, 2230, "Korvel Inc.", "Kaldo DSM", kBuilt);
    // Built from the default system version; SetOsVersion replaces the entry when the version
    // changes.
    files_[std::string(drivers) + "mpio.sys"] = InBoxMpioSys(os_);
    files_[std::string(drivers) + "msdsm.sys"] = file(6, 1, 7601, 17514, "Microsoft Corporation", "Microsoft Multi-Path Device Specific Module", kInBox);
    // No other thread can know the object yet; the lock is taken to meet the rule of the methods
    // ending in Locked.
    std::lock_guard lock(mu_);
    LoadNvramLocked();
}

// An empty optional removes the file. The path is folded to lower case but its slashes are kept,
// so it has to be given with backslashes for FindHostFile to match it.
void HostWin32::SetHostFile(std::string_view path, std::optional<HostFile> file) {
    std::lock_guard lock(mu_);
    if (file) files_[Lower(path)] = std::move(*file);
    else files_.erase(Lower(path));
}

// A name with a folder must match a whole path; a bare name is looked for in every folder. Forward
// slashes count as backslashes.
std::optional<HostFile> HostWin32::FindHostFile(std::string_view path) const {
    std::string p = Lower(path);
    std::replace(p.begin(), p.end(), '/', '\\');
    std::lock_guard lock(mu_);
    if (p.find('\\') != std::string::npos) {
        auto it = files_.find(p);
        if (it == files_.end()) return std::nullopt;
        return it->second;
    }
    // The character before the match must be a backslash, so that "dsm.sys" does not find
    // "msdsm.sys".
    for (const auto& [full, f] : files_)
        if (full.size() > p.size() && full.compare(full.size() - p.size(), p.size(), p) == 0 &&
            full[full.size() - p.size() - 1] == '\\')
            return f;
    return std::nullopt;
}

void HostWin32::SetEnvironment(std::string_view name, std::optional<std::string> value) {
    std::string n(name);
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::lock_guard lock(mu_);
    if (value) environment_[n] = std::move(*value);
    else environment_.erase(n);
}

std::optional<std::string> HostWin32::GetEnvironment(std::string_view name) const {
    std::string n(name);
    for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::lock_guard lock(mu_);
    auto it = environment_.find(n);
    if (it == environment_.end()) return std::nullopt;
    return it->second;
}

WindowsVersion HostWin32::GetOsVersion() const {
    std::lock_guard lock(mu_);
    return os_;
}

// Replaces the entry for mpio.sys, also one put there by SetHostFile, but does not bring back a
// file that was removed.
void HostWin32::SetOsVersion(const WindowsVersion& v) {
    std::lock_guard lock(mu_);
    os_ = v;
    // The system's MPIO driver file is the one of this version of the system.
    auto mpio = files_.find(Lower(kMpioSys));
    if (mpio != files_.end()) mpio->second = InBoxMpioSys(os_);
}

void HostWin32::SetLibrary(std::string_view fileName, LibraryImage image) {
    std::lock_guard lock(mu_);
    libraries_[Lower(fileName)] = std::move(image);
}

// A library that was not set gives a default LibraryImage rather than an error.
LibraryImage HostWin32::GetLibrary(std::string_view fileName) const {
    std::lock_guard lock(mu_);
    auto it = libraries_.find(Lower(fileName));
    return it == libraries_.end() ? LibraryImage{} : it->second;
}

// The devInst in the argument is overwritten; the returned number is the one to use with the other
// device calls.
uint32_t HostWin32::AddDevice(Device device) {
    std::lock_guard lock(mu_);
    device.devInst = nextDevInst_++;
    devices_.push_back(std::move(device));
    SaveDevicesLocked();
    return devices_.back().devInst;
}

// Erases the matching devices at once, whether or not their driver runs, unlike RemoveDevice,
// which may leave one waiting for a restart. An empty prefix matches the whole list.
void HostWin32::RemoveDevices(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::string p = Lower(prefix);
    std::erase_if(devices_, [&](const Device& d) { return Lower(d.instanceId).rfind(p, 0) == 0; });
    SaveDevicesLocked();
}

std::vector<Device> HostWin32::Devices() const {
    std::lock_guard lock(mu_);
    return devices_;
}

void HostWin32::SetPrivilegeHeld(std::string_view name, bool held) {
    std::lock_guard lock(mu_);
    if (held) {
        held_.insert(Lower(name));
    } else {
        held_.erase(Lower(name));
        // A privilege that is no longer held cannot stay enabled; without this line
        // PrivilegeEnabled would still report it, and it would be on at once if granted again.
        enabled_.erase(Lower(name));
    }
}

bool HostWin32::PrivilegeHeld(std::string_view name) const {
    std::lock_guard lock(mu_);
    return held_.count(Lower(name)) != 0;
}

bool HostWin32::PrivilegeEnabled(std::string_view name) const {
    std::lock_guard lock(mu_);
    return enabled_.count(Lower(name)) != 0;
}

// False when the privilege is not held, and nothing changes then. Setting a state that is already
// there succeeds.
bool HostWin32::AdjustPrivilege(std::string_view name, bool enable) {
    std::lock_guard lock(mu_);
    std::string n = Lower(name);
    if (!held_.count(n)) return false;
    if (enable)
        enabled_.insert(n);
    else
        enabled_.erase(n);
    return true;
}

// The privileges stay held and can be enabled again.
void HostWin32::DisableAllPrivileges() {
    std::lock_guard lock(mu_);
    enabled_.clear();
}

std::vector<lab::Hba> HostWin32::Hbas() const {
    std::lock_guard lock(mu_);
    return hbas_;
}

void HostWin32::SetMappingSource(MappingSource source) {
    std::lock_guard lock(mu_);
    mappingSource_ = std::move(source);
}

// The adapter name is matched with its case, and a second fault for the same adapter replaces the
// first.
void HostWin32::SetHbaFault(std::string_view adapterName, HbaFault fault) {
    std::lock_guard lock(mu_);
    hbaFaults_[std::string(adapterName)] = fault;
}

// Clears the load status as well, but leaves the faults queued by FailQlsdm.
void HostWin32::ClearHbaFaults() {
    std::lock_guard lock(mu_);
    hbaFaults_.clear();
    hbaLoadStatus_ = 0;
}

void HostWin32::SetHbaLoadStatus(uint32_t status) {
    std::lock_guard lock(mu_);
    hbaLoadStatus_ = status;
}

// Faults queue up in the order given, which is the order TakeQlsdmFault tries them in.
void HostWin32::FailQlsdm(QlsdmFault fault) {
    std::lock_guard lock(mu_);
    qlsdmFaults_.push_back(std::move(fault));
}

void HostWin32::SetQlsdmErrorText(uint32_t status, std::string text) {
    std::lock_guard lock(mu_);
    qlsdmTexts_[status] = std::move(text);
}

size_t HostWin32::OpenQlsdmHandles() const {
    std::lock_guard lock(mu_);
    return qlsdmHandles_.size();
}

unsigned HostWin32::NvramWrites() const {
    std::lock_guard lock(mu_);
    return nvramWrites_;
}

// Lists a pair of adapter index and port index for each port of the QLogic adapters. An adapter
// with duplicateInstance has each port twice in a row: two ports at index 0 give (0,0), (0,0),
// (0,1), (0,1).
std::vector<HostWin32::QlsdmInstance> HostWin32::QlsdmInstances() const {
    std::lock_guard lock(mu_);
    std::vector<QlsdmInstance> out;
    for (size_t h = 0; h < hbas_.size(); ++h) {
        if (!hbas_[h].IsQLogic()) continue;
        for (size_t p = 0; p < hbas_[h].ports.size(); ++p) {
            out.push_back({h, p});
            if (hbas_[h].duplicateInstance) out.push_back({h, p});
        }
    }
    return out;
}

// Takes no lock, so the caller must hold mu_. The first queued fault that fits is used; a negative
// instance or type in it fits any value. The status is written only when the result is true.
bool HostWin32::TakeQlsdmFault(std::string_view call, int instance, int type, uint32_t* status) {
    for (auto it = qlsdmFaults_.begin(); it != qlsdmFaults_.end(); ++it) {
        if (it->call != call) continue;
        if (it->instance >= 0 && it->instance != instance) continue;
        if (it->type >= 0 && it->type != type) continue;
        *status = it->status;
        // A fault with count 2 hits two calls and is then gone. The erase invalidates the
        // iterator, hence the return right after it.
        if (--it->count == 0) qlsdmFaults_.erase(it);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- NVRAM kept in the folder

void HostWin32::LoadNvramLocked() {
    // Without a folder or a saved file the images from the description stay in use; a file that is
    // there but cannot be understood is an error.
    if (folder_.empty()) return;
    auto file = folder_ / NvramFile();
    std::ifstream in(file);
    if (!in) return;
    nlohmann::json j;
    try {
        in >> j;
    } catch (const std::exception& e) {
        throw std::runtime_error(file.string() + ": not a JSON file (" + e.what() + ")");
    }
    if (!j.is_object()) throw std::runtime_error(file.string() + ": must hold an object of port WWN to NVRAM image");
    for (auto& hba : hbas_) {
        for (auto& port : hba.ports) {
            auto it = j.find(lab::WwnToString(port.portWwn));
            // Saved entries for ports the host does not have are ignored, and a port described
            // without NVRAM does not gain any from the file.
            if (it == j.end() || port.nvram.empty()) continue;
            if (!it->is_string()) throw std::runtime_error(file.string() + ": the image of a port must be a hex string");
            std::vector<uint8_t> image;
            // The image must have exactly the port's size, so that code working with the port's
            // NVRAM finds the same length after a reload.
            if (!nt::FromHex(it->get<std::string>(), &image) || image.size() != port.nvram.size())
                throw std::runtime_error(file.string() + ": the NVRAM image of port " + it.key() +
                                         " is not a hex string of " + std::to_string(port.nvram.size()) + " bytes");
            port.nvram = std::move(image);
        }
    }
}

// The caller holds mu_. The file is built from the current adapters alone, so an entry for a port
// that is no longer described drops out. Unlike the saving of the device list, a failure here is
// not reported.
void HostWin32::SaveNvramLocked() const {
    if (folder_.empty()) return;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& hba : hbas_)
        for (const auto& port : hba.ports) {
            if (port.nvram.empty()) continue;
            j[lab::WwnToString(port.portWwn)] = nt::ToHex(port.nvram);
        }
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    auto file = folder_ / NvramFile();
    auto tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << j.dump(1) << "\n";
        // Leaves before the rename, so the previous file stays in place.
        if (!out) return;
    }
    std::filesystem::rename(tmp, file, ec);
}

// ---------------------------------------------------------------- registry and report

namespace {
// The driver name becomes one key of the path, so callers check it with IsUsableDriverName first;
// a backslash in it would lead to a different key.
std::string DeviceKey(const std::string& driver) {
    return "HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + driver + "\\Parameters\\Device";
}
}  // namespace

void HostWin32::PrepareRegistry(registry::Registry& reg) const {
    // Works on a copy of the adapters, so mu_ is not held during the registry calls.
    for (const auto& hba : Hbas()) {
        if (!hba.IsEmulex() || hba.driverParameter.empty() || !IsUsableDriverName(hba.driverName)) continue;
        // Writes the described parameter only where no value exists, so that one changed by a
        // program survives the next call.
        if (!reg.GetValue(DeviceKey(hba.driverName), "DriverParameter"))
            reg.SetString(DeviceKey(hba.driverName), "DriverParameter", hba.driverParameter);
    }
}

// The driver parameter comes from the registry, so the report shows the current value and not the
// described one. With a null registry, "extra" is an empty object.
nlohmann::json HostWin32::HbaReport(registry::Registry* reg) const {
    auto hbas = Hbas();
    nlohmann::json extra = nlohmann::json::object();
    if (reg) {
        for (const auto& hba : hbas) {
            if (!hba.IsEmulex() || !IsUsableDriverName(hba.driverName)) continue;
            if (auto v = reg->GetString(DeviceKey(hba.driverName), "DriverParameter"))
                extra[hba.name]["driverParameter"] = *v;
        }
    }
    return {{"hbas", lab::HbasToJson(hbas)}, {"extra", extra}};
}

// ---------------------------------------------------------------- files

std::filesystem::path HostWin32::ResolvePath(std::u16string_view fileName, uint32_t* error) const {
    std::string p = nt::Narrow(fileName);
    std::replace(p.begin(), p.end(), '\\', '/');
    *error = 0;
    if (folder_.empty() || p.empty()) {
        *error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    std::filesystem::path out = folder_;
    std::string rest = p;
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        out /= std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
        rest = p.substr(2);
    } else if (p[0] == '/') {
        // A path that starts at the root without a drive is taken to be on C. One with neither
        // drive nor leading slash goes directly under the host's folder.
        out /= "C";
    }
    size_t parts = 0;
    std::stringstream ss(rest);
    std::string part;
    while (std::getline(ss, part, '/')) {
        // Skipping empty parts drops the leading slash and doubled ones, so "C:\\a" and "C:\a"
        // give the same file.
        if (part.empty() || part == ".") continue;
        // Refused wherever it stands, even where the path would stay inside the folder, as in
        // "C:\a\..\b".
        if (part == "..") {
            *error = ERROR_ACCESS_DENIED;
            return {};
        }
        out /= part;
        ++parts;
    }
    // A bare drive or root such as "C:\" names no file.
    if (!parts) {
        *error = ERROR_PATH_NOT_FOUND;
        return {};
    }
    return out;
}

// ---------------------------------------------------------------- volumes, iSCSI, processes

void HostWin32::SetVolumes(std::vector<VolumeDevice> volumes, std::vector<DiskDevice> disks) {
    std::lock_guard lock(mu_);
    volumes_ = std::move(volumes);
    disks_ = std::move(disks);
}

std::vector<VolumeDevice> HostWin32::Volumes() const {
    std::lock_guard lock(mu_);
    return volumes_;
}

std::vector<DiskDevice> HostWin32::Disks() const {
    std::lock_guard lock(mu_);
    return disks_;
}

void HostWin32::SetVolumeAddressReply(std::string_view guidPath, uint32_t bytes) {
    std::lock_guard lock(mu_);
    volumeAddressReplies_[std::string(guidPath)] = bytes;
}

// The path is compared exactly, with its case and any trailing backslash; nothing is returned when
// no reply was set.
std::optional<uint32_t> HostWin32::VolumeAddressReply(std::string_view guidPath) const {
    std::lock_guard lock(mu_);
    auto it = volumeAddressReplies_.find(std::string(guidPath));
    if (it == volumeAddressReplies_.end()) return std::nullopt;
    return it->second;
}

void HostWin32::SetIscsi(std::vector<IscsiTargetMapping> mappings, std::vector<IscsiSession> sessions) {
    std::lock_guard lock(mu_);
    iscsiMappings_ = std::move(mappings);
    iscsiSessions_ = std::move(sessions);
}

std::vector<IscsiTargetMapping> HostWin32::IscsiMappings() const {
    std::lock_guard lock(mu_);
    return iscsiMappings_;
}

std::vector<IscsiSession> HostWin32::IscsiSessions() const {
    std::lock_guard lock(mu_);
    return iscsiSessions_;
}

void HostWin32::SetIscsiStatus(uint32_t mappingStatus, uint32_t sessionError) {
    std::lock_guard lock(mu_);
    iscsiMappingStatus_ = mappingStatus;
    iscsiSessionError_ = sessionError;
}

uint32_t HostWin32::IscsiMappingStatus() const {
    std::lock_guard lock(mu_);
    return iscsiMappingStatus_;
}

uint32_t HostWin32::IscsiSessionError() const {
    std::lock_guard lock(mu_);
    return iscsiSessionError_;
}

void HostWin32::SetProcessSource(ProcessSource source) {
    std::lock_guard lock(mu_);
    processSource_ = std::move(source);
}

// The source is copied and called without the lock, so a slow scan does not hold up other calls
// and the source may call this object. Without a source the list is empty.
std::vector<HostProcess> HostWin32::Processes() const {
    ProcessSource source;
    {
        std::lock_guard lock(mu_);
        source = processSource_;
    }
    return source ? source() : std::vector<HostProcess>{};
}

// ---------------------------------------------------------------- from the description

void DescribeHostDevices(const HostDescription& description, const std::vector<SanPath*>& paths, HostWin32& win32) {
    // Disks: the system disk, then one per LUN in wiring order.
    std::vector<DiskDevice> disks{DiskDevice{}};
    // Turns several paths to one LUN into one disk: the first path gives the disk its address and
    // later ones are skipped. The system disk is already in the list, so the first LUN gets number
    // 1.
    std::map<std::string, uint32_t> diskOfLun;
    for (const SanPath* p : paths) {
        const std::string& serial = p->description().lun;
        if (diskOfLun.count(serial)) continue;
        const auto& a = p->address();
        DiskDevice d;
        d.number = static_cast<uint32_t>(disks.size());
        d.port = a.port;
        d.bus = a.bus;
        d.target = a.target;
        d.lun = a.lun;
        diskOfLun[serial] = d.number;
        disks.push_back(d);
    }
    // FNV-1a over the host's name. Volume GUIDs thus stay the same from run to run and normally
    // differ between hosts.
    uint32_t hash = 2166136261u;
    for (char c : description.name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    std::vector<VolumeDevice> volumes;
    for (size_t i = 0; i < description.volumes.size(); ++i) {
        const VolumeDescription& vd = description.volumes[i];
        VolumeDevice v;
        char guid[80];
        // The index goes in from 1: the first volume has 0001 in the second group and 000000000001
        // in the last.
        std::snprintf(guid, sizeof guid, "\\\\?\\Volume{%08x-%04x-11e0-a000-%012zx}\\", hash, static_cast<unsigned>(i + 1),
                      i + 1);
        v.guidPath = guid;
        v.mountPaths = vd.mountPaths;
        v.driveType = vd.removable ? 2u : 3u;
        // A volume described without LUNs lies on the system disk, number 0.
        if (vd.luns.empty()) v.disks.push_back(0);
        // Throws std::out_of_range when the volume names a LUN that no path of this host reaches.
        for (const auto& serial : vd.luns) v.disks.push_back(diskOfLun.at(serial));
        volumes.push_back(std::move(v));
    }
    win32.SetVolumes(std::move(volumes), std::move(disks));

    if (!description.iscsi) {
        // Without an initiator the library is replaced by an image marked false, and the iSCSI
        // lists are left untouched.
        win32.SetLibrary("iscsidsc.dll", LibraryImage{false, {}});
        return;
    }
    const IscsiInitiator& init = *description.iscsi;
    std::vector<IscsiSession> sessions;
    std::map<std::pair<std::string, std::string>, size_t> sessionOf;  // storage system, portal
    for (size_t k = 0; k < init.sessions.size(); ++k) {
        const auto& sd = init.sessions[k];
        IscsiSession s;
        // The session's position, counted from 1, tells the IDs apart; the two fixed bytes below
        // are the same in all of them.
        s.sessionId[0] = static_cast<uint8_t>(k + 1);
        s.sessionId[7] = 0xFF;
        s.sessionId[8] = 0x01;
        s.initiatorName = init.iqn;
        s.targetNodeName = sd.storageSystem;
        // The first iSCSI path to the same storage system and target port supplies the target's
        // name and the portal address for the session's connections.
        for (const SanPath* p : paths)
            if (p->description().IsIscsi() && p->description().storageSystem == sd.storageSystem &&
                p->description().targetPort == sd.targetPort) {
                s.targetName = p->system().config().iqn;
                for (const auto& c : sd.connections)
                    s.connections.push_back({c.initiatorAddress, p->port().address, c.initiatorSocket, p->port().tcpPort});
                break;
            }
        // A session that found no path is still listed: its connections have an empty target
        // address and the standard iSCSI port 3260, and its target name is not filled in.
        if (s.connections.empty())
            for (const auto& c : sd.connections) s.connections.push_back({c.initiatorAddress, "", c.initiatorSocket, 3260});
        // Two sessions to the same system and port share this entry, and the later one is used for
        // the mappings.
        sessionOf[{sd.storageSystem, sd.targetPort}] = sessions.size();
        sessions.push_back(std::move(s));
    }
    std::vector<IscsiTargetMapping> mappings;
    std::map<uint32_t, size_t> mappingOf;  // port, bus, target
    for (const SanPath* p : paths) {
        if (!p->description().IsIscsi()) continue;
        const auto& a = p->address();
        // Clears the low byte of the DSM ID, so paths that differ only there share one mapping:
        // 0x02000103 and 0x02000104 both give 0x02000100.
        const uint32_t nexus = a.DsmId() & 0xFFFFFF00u;
        auto it = mappingOf.find(nexus);
        if (it == mappingOf.end()) {
            IscsiTargetMapping m;
            // Takes the initiator's instance name, where the sessions carry its IQN.
            m.initiatorName = init.instance;
            m.targetName = p->system().config().iqn;
            m.osDeviceName = "\\\\.\\Scsi" + std::to_string(a.port) + ":";
            m.bus = a.bus;
            m.target = a.target;
            auto s = sessionOf.find({p->description().storageSystem, p->description().targetPort});
            if (s != sessionOf.end()) {
                // Copied from the session so that a program can join the two lists by ID. This
                // must happen before the sessions are moved out at the end.
                m.sessionId = sessions[s->second].sessionId;
            } else {
                m.sessionId[0] = 0xEE;  // a session the list does not hold
                // The number of mappings so far keeps these IDs apart from one another. Real
                // session IDs also have 0xFF in byte 7, so the two kinds do not meet even when
                // their first byte is equal.
                m.sessionId[1] = static_cast<uint8_t>(mappings.size());
            }
            it = mappingOf.emplace(nexus, mappings.size()).first;
            mappings.push_back(std::move(m));
        }
        mappings[it->second].luns.push_back(a.lun);
    }
    win32.SetIscsi(std::move(mappings), std::move(sessions));
}

// ---------------------------------------------------------------- the lab's processes

namespace {

// Reads entries that end in a zero byte and splits them at the first '=', so "A=b=c" gives A the
// value "b=c". Entries without '=' are skipped, and a file that cannot be opened gives an empty
// map.
std::map<std::string, std::string> ReadEnvironment(const std::filesystem::path& file) {
    std::map<std::string, std::string> env;
    std::ifstream in(file, std::ios::binary);
    std::string entry;
    while (std::getline(in, entry, '\0')) {
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

}  // namespace

// Finds a host's programs by the environment they were started with: the process must belong to
// this user, use the given lab socket and name the host. A process without LAB_HOST counts for
// firstHost.
std::vector<HostProcess> ScanLabProcesses(const std::filesystem::path& socket, const std::string& host,
                                          const std::string& firstHost) {
    namespace fs = std::filesystem;
    std::vector<HostProcess> out;
    std::error_code ec;
    // Both sides are made canonical, so a socket reached through a symbolic link or a path with
    // ".." still compares equal.
    const fs::path want = fs::weakly_canonical(socket, ec);
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit names in /proc are processes, and the later conversion with stoul
        // relies on that.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        // A process that ended after the listing fails the stat and is passed over.
        if (stat(entry.path().c_str(), &st) != 0 || st.st_uid != getuid()) continue;
        auto env = ReadEnvironment(entry.path() / "environ");
        if (env.empty()) continue;
        std::string dir = env.count("LAB_DIR") && !env["LAB_DIR"].empty()
                              ? env["LAB_DIR"]
                              : "/tmp/kaldo-lab-" + std::to_string(st.st_uid);
        // LAB_SOCKET wins over LAB_DIR, and an empty variable counts as not set. With neither,
        // user 1000 gets /tmp/kaldo-lab-1000/labd.sock.
        std::string sock = env.count("LAB_SOCKET") && !env["LAB_SOCKET"].empty() ? env["LAB_SOCKET"]
                                                                                : dir + "/labd.sock";
        if (fs::weakly_canonical(sock, ec) != want) continue;
        std::string named = env.count("LAB_HOST") && !env["LAB_HOST"].empty() ? env["LAB_HOST"] : firstHost;
        if (named != host) continue;
        std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
        std::string argv0;
        std::getline(cmd, argv0, '\0');
        std::string image = fs::path(argv0).filename().string();
        // An empty command line gives no image name to report.
        if (image.empty()) continue;
        // Gives the name the form a Windows program expects: "brask" becomes "brask.exe", while
        // "brask.exe" stays as it is.
        if (image.size() < 4 || image.compare(image.size() - 4, 4, ".exe") != 0) image += ".exe";
        out.push_back({static_cast<uint32_t>(std::stoul(name)), image, true});
    }
    return out;
}

// Folds ASCII letters only and does not depend on the locale, so other bytes, such as those of
// UTF-8 text, pass unchanged. The lookups of files, libraries, privileges and devices depend on
// both sides going through it.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Writes a flat array of 11 numbers, Data1 to Data3 and then the eight bytes of Data4, which is
// the form GuidFromJson expects.
nlohmann::json GuidJson(const GUID& g) {
    nlohmann::json a = nlohmann::json::array({g.Data1, g.Data2, g.Data3});
    for (auto b : g.Data4) a.push_back(b);
    return a;
}

// Returns nothing unless the value is an array of exactly 11 non-negative integers; negative
// numbers, fractions and strings are refused before a field is read.
std::optional<GUID> GuidFromJson(const nlohmann::json& a) {
    if (!a.is_array() || a.size() != 11) return std::nullopt;
    for (const auto& n : a)
        if (!n.is_number_unsigned()) return std::nullopt;
    GUID g{};
    g.Data1 = a[0].get<uint32_t>();
    g.Data2 = a[1].get<uint16_t>();
    g.Data3 = a[2].get<uint16_t>();
    for (size_t i = 0; i < 8; ++i) g.Data4[i] = a[3 + i].get<uint8_t>();
    return g;
}

}  // namespace lab
