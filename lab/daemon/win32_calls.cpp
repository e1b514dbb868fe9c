// The host side of the win32 calls: one channel handler per call, acting on
// the HostWin32 of the host the call is for.
#include "lab/daemon/win32_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <fstream>
#include <sstream>

#include "channel/channel.h"
#include "host/binding.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"
#include "nt/hex.h"
#include "nt/winerror.h"
#include "registry/registry.h"
#include "win32/hbaapi.h"
#include "win32/winbase.h"
#include "win32/qlsdm.h"

namespace lab {

using Json = nlohmann::json;

namespace {

// Without win32 state the call ends here with ERROR_NOT_SUPPORTED, so what follows can rely on the
// reference.
HostWin32& W(host::HostBinding& host) {
    HostWin32* w = Win32Of(host);
    if (!w) throw channel::CallError(ERROR_NOT_SUPPORTED, "host " + host.name + " has no win32 state");
    return *w;
}

// The key tells which argument holds the file name, as some calls take two. An error from
// ResolvePath is passed on as the error of the call, with the name in its text.
std::filesystem::path Resolve(HostWin32& w, const Json& args, const char* key) {
    uint32_t error = 0;
    auto p = w.ResolvePath(nt::Widen(args.at(key).get<std::string>()), &error);
    if (error) throw channel::CallError(error, "cannot use the file name " + args.at(key).get<std::string>());
    return p;
}

// A driver file an installation copied into the host's folder: a text file
// whose first line "VERSION a.b.c.d" is its version resource (none without it).
std::optional<HostFile> FolderFileVersion(HostWin32& w, const std::string& name) {
    uint32_t error = 0;
    const auto p = w.ResolvePath(nt::Widen(name), &error);
    std::error_code ec;
    // A name that cannot be used is treated like a missing file. win32.GetFileVersion then turns
    // to the files the host is known to have.
    if (error || !std::filesystem::is_regular_file(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    std::string line;
    HostFile f;
    unsigned v[4];
    f.hasVersion = std::getline(in, line) && std::sscanf(line.c_str(), "VERSION %u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]) == 4 &&
                   v[0] <= 0xFFFF && v[1] <= 0xFFFF && v[2] <= 0xFFFF && v[3] <= 0xFFFF;
    if (f.hasVersion)
        for (int i = 0; i < 4; ++i) f.version[i] = static_cast<uint16_t>(v[i]);
    return f;
}

// ---------------------------------------------------------------- ini files

std::string Trim(std::string s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    // Text of nothing but blanks has no first character to cut at, so it is handled before the
    // positions are used.
    if (a == std::string::npos) return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// The value of key in section, read as the profile functions read it.
std::optional<std::string> ReadProfile(const std::filesystem::path& file, const std::string& section,
                                       const std::string& key) {
    std::ifstream in(file, std::ios::binary);
    // A file that cannot be opened reads like one without the key.
    if (!in) return std::nullopt;
    std::string line;
    bool first = true, inSection = false;
    std::string wantSection = Lower(Trim(section)), wantKey = Lower(Trim(key));
    while (std::getline(in, line)) {
        // A UTF-8 byte order mark can stand in front of the first line. Left in place it would
        // keep a section header there from being seen as starting with "[".
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line = line.substr(3);
        first = false;
        std::string t = Trim(line);
        // Blank lines and lines starting with ";" are skipped before a section or key is looked
        // for.
        if (t.empty() || t[0] == ';') continue;
        if (t[0] == '[') {
            size_t close = t.find(']');
            // The name is what stands between the brackets: in "[ab]" the closing one is at 3, so
            // two characters are taken. If the closing bracket is missing, the rest of the line is
            // the name.
            std::string name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // Set anew at each header, so a section that appears a second time in the file is
            // searched as well.
            inSection = Lower(name) == wantSection;
            continue;
        }
        if (!inSection) continue;
        // Split at the first "=", so the value may contain more of them. A line without one is no
        // entry.
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (Lower(Trim(t.substr(0, eq))) != wantKey) continue;
        std::string value = Trim(t.substr(eq + 1));
        // One pair of equal quotes around the value is removed. The length test keeps a lone quote
        // character from being taken as both ends of a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // The first entry that fits decides; later ones with the same key are not read.
        return value;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- HBA API

constexpr uint32_t kHbaHandleBase = 0x4800;

// The adapter of a handle, or none.
std::optional<size_t> AdapterOf(const std::vector<lab::Hba>& hbas, uint32_t handle) {
    // Handles are the base plus one plus the adapter's position, so 0x4801 is the first adapter.
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // handle, and it also refuses 0.
    if (handle < kHbaHandleBase + 1 || handle - kHbaHandleBase - 1 >= hbas.size()) return std::nullopt;
    return handle - kHbaHandleBase - 1;
}

// A reply with the status and nothing else, as failures and calls without data give it.
Json Status(uint32_t s) { return {{"status", s}}; }

// A port that is on no fabric is reported as link down with speed 0. The supported speed stays the
// same, since it tells what the port could do and not what it does.
Json PortJson(const lab::Hba& hba, const lab::HbaPort& port) {
    return {{"status", HBA_STATUS_OK},
            {"nodeWwn", nt::ToHex(hba.nodeWwn)},
            {"portWwn", nt::ToHex(port.portWwn)},
            {"fcId", port.fcId},
            {"portType", HBA_PORTTYPE_NPORT},
            {"portState", port.fabric.empty() ? HBA_PORTSTATE_LINKDOWN : HBA_PORTSTATE_ONLINE},
            {"symbolicName", hba.model + " port " + lab::WwnToString(port.portWwn)},
            {"osDeviceName", port.osDeviceName},
            {"supportedSpeed", HBA_PORTSPEED_4GBIT},
            {"speed", port.fabric.empty() ? 0 : HBA_PORTSPEED_4GBIT}};
}

}  // namespace

// Members that the handlers reach inside HostWin32.
struct HostWin32Calls {
    // A fault of the adapter for one call: answers true with the status to
    // give, and counts the fault down.
    static bool TakeHbaFault(HostWin32& w, const std::string& adapter, uint32_t HostWin32::HbaFault::*status,
                             unsigned HostWin32::HbaFault::*count, uint32_t* out) {
        // The two member pointers choose which status and count of the adapter's fault record this
        // call uses, so one function serves attributes, ports and mappings. The lock covers both
        // the test and the countdown, so two calls at once cannot use up the same step.
        std::lock_guard lock(w.mu_);
        auto it = w.hbaFaults_.find(adapter);
        if (it == w.hbaFaults_.end() || it->second.*status == 0) return false;
        *out = it->second.*status;
        // A count of 0 means that the fault stays until it is changed. With a count of 2 the next
        // two calls fail; the second one clears the status, and the third succeeds.
        if (it->second.*count) {
            if (--(it->second.*count) == 0) it->second.*status = 0;
        }
        return true;
    }

    // The calls that need no handle come first. The rest share one check of the handle and then
    // work on the adapter it stands for. Failures of the HBA API itself are a status in the reply,
    // whereas an unknown call name is thrown.
    static Json HbaCall(host::HostBinding& host, const std::string& call, const Json& args) {
        HostWin32& w = W(host);
        // A local copy of the adapters, so it can be read below without holding the lock.
        auto hbas = w.Hbas();
        // Whether the library loads is a setting of the host, answered before an adapter is looked
        // at.
        if (call == "LoadLibrary") {
            std::lock_guard lock(w.mu_);
            return Status(w.hbaLoadStatus_);
        }
        if (call == "GetNumberOfAdapters") return {{"status", HBA_STATUS_OK}, {"count", hbas.size()}};
        if (call == "GetAdapterName") {
            uint32_t index = args.at("index").get<uint32_t>();
            // Tested before the index is used for the fault lookup and the name.
            if (index >= hbas.size()) return Status(HBA_STATUS_ERROR_ILLEGAL_INDEX);
            std::lock_guard lock(w.mu_);
            auto it = w.hbaFaults_.find(hbas[index].name);
            // A fault for the name is not counted down: it is given for as long as it is set.
            if (it != w.hbaFaults_.end() && it->second.nameStatus) return Status(it->second.nameStatus);
            return {{"status", HBA_STATUS_OK}, {"name", hbas[index].name}};
        }
        if (call == "OpenAdapter") {
            std::string name = args.at("name").get<std::string>();
            for (size_t i = 0; i < hbas.size(); ++i) {
                if (hbas[i].name != name) continue;
                std::lock_guard lock(w.mu_);
                auto it = w.hbaFaults_.find(name);
                // An adapter set to fail leaves the loop and gets the same answer as an unknown
                // name. Its handle 0 is one that AdapterOf refuses.
                if (it != w.hbaFaults_.end() && it->second.openFails) break;
                // The handle is computed from the adapter's position and recorded nowhere, so
                // opening twice gives the same handle and closing has nothing to release.
                return {{"status", HBA_STATUS_OK}, {"handle", kHbaHandleBase + 1 + i}};
            }
            return {{"status", HBA_STATUS_ERROR}, {"handle", 0}};
        }
        // A missing handle is read as 0 and so is invalid.
        auto index = AdapterOf(hbas, args.value("handle", 0u));
        if (!index) return Status(HBA_STATUS_ERROR_INVALID_HANDLE);
        const lab::Hba& hba = hbas[*index];
        // These two have nothing to do once the handle is known to be good: there is no open state
        // to end, and the adapters are read afresh at each call.
        if (call == "CloseAdapter" || call == "RefreshInformation") return Status(HBA_STATUS_OK);
        uint32_t fault = 0;
        if (call == "GetAdapterAttributes") {
            // Taken after the handle check, so a call with a bad handle does not use up a counted
            // fault.
            if (TakeHbaFault(w, hba.name, &HostWin32::HbaFault::attributesStatus, &HostWin32::HbaFault::attributesCount,
                             &fault))
                return Status(fault);
            return {{"status", HBA_STATUS_OK},
                    {"manufacturer", hba.manufacturer},
                    {"serial", hba.serial},
                    {"model", hba.model},
                    {"modelDescription", hba.modelDescription},
                    {"nodeWwn", nt::ToHex(hba.nodeWwn)},
                    {"nodeSymbolicName", hba.model + " " + hba.name},
                    {"hardwareVersion", "1.0"},
                    {"driverVersion", hba.driverVersion},
                    {"optionRomVersion", hba.firmwareVersion},
                    {"firmwareVersion", hba.firmwareVersion},
                    {"vendorSpecificId", 0},
                    {"numberOfPorts", hba.ports.size()},
                    {"driverName", hba.driverName}};
        }
        if (call == "GetAdapterPortAttributes") {
            uint32_t port = args.at("port").get<uint32_t>();
            // An index out of range is refused before the fault is looked at, so it does not count
            // one down.
            if (port >= hba.ports.size()) return Status(HBA_STATUS_ERROR_ILLEGAL_INDEX);
            if (TakeHbaFault(w, hba.name, &HostWin32::HbaFault::portStatus, &HostWin32::HbaFault::portCount, &fault))
                return Status(fault);
            return PortJson(hba, hba.ports[port]);
        }
        if (call == "GetPortAttributesByWWN") {
            lab::Wwn wwn{};
            lab::ParseWwn(args.at("wwn").get<std::string>(), wwn);
            // The search covers the ports of the opened adapter, not those of its neighbours. A
            // port that is found shares its fault, and the count of it, with
            // GetAdapterPortAttributes; an unknown WWN leaves the count alone.
            for (const auto& port : hba.ports)
                if (port.portWwn == wwn) {
                    if (TakeHbaFault(w, hba.name, &HostWin32::HbaFault::portStatus, &HostWin32::HbaFault::portCount,
                                     &fault))
                        return Status(fault);
                    return PortJson(hba, port);
                }
            return Status(HBA_STATUS_ERROR_ILLEGAL_WWN);
        }
        if (call == "GetFcpTargetMapping") {
            if (TakeHbaFault(w, hba.name, &HostWin32::HbaFault::mappingStatus, &HostWin32::HbaFault::mappingCount,
                             &fault))
                return Status(fault);
            HostWin32::MappingSource source;
            {
                std::lock_guard lock(w.mu_);
                // The source is copied under the lock and called after the lock is released, so
                // mu_ is not held while it builds the mappings.
                source = w.mappingSource_;
            }
            std::vector<lab::FcpMapping> maps;
            // A source set for the host replaces the mappings stored at the ports. Otherwise the
            // mappings of all ports are joined in port order.
            if (source) {
                maps = source(hba);
            } else {
                for (const auto& port : hba.ports) maps.insert(maps.end(), port.mappings.begin(), port.mappings.end());
            }
            // The entries that fit, column by column: a port may map
            // thousands of LUNs, and arrays of numbers cost little to build
            // and to read. WWNs are 64-bit numbers, most significant byte first.
            uint32_t room = args.value("room", 0u);
            // Shifts in one byte after the other, so the first byte ends up on top: 0x21 followed
            // by 0x00 gives 0x2100.
            auto wwn = [](const lab::Wwn& w) {
                uint64_t v = 0;
                for (uint8_t b : w) v = v << 8 | b;
                return v;
            };
            // The arrays run in parallel: the entries at one position belong to the same mapping,
            // so a new column must be filled in the loop below like the others.
            Json names = Json::array(), bus = Json::array(), target = Json::array(), lun = Json::array(),
                 fcId = Json::array(), nodeWwn = Json::array(), portWwn = Json::array(), fcpLun = Json::array();
            for (size_t i = 0; i < maps.size() && i < room; ++i) {
                const auto& m = maps[i];
                names.push_back(m.osDeviceName);
                bus.push_back(m.bus);
                target.push_back(m.target);
                lun.push_back(m.lun);
                fcId.push_back(m.fcId);
                nodeWwn.push_back(wwn(m.nodeWwn));
                portWwn.push_back(wwn(m.portWwn));
                fcpLun.push_back(m.fcpLun);
            }
            // The count is the full number of mappings, not the number sent. With 5 mappings and
            // room for 2, the reply has two entries, count 5 and the status for more data, so the
            // caller can ask again with enough room. A missing room counts as 0 and yields just
            // the count.
            return {{"status", maps.size() > room ? HBA_STATUS_ERROR_MORE_DATA : HBA_STATUS_OK},
                    {"count", maps.size()},
                    {"osDeviceName", names},
                    {"bus", bus},
                    {"target", target},
                    {"lun", lun},
                    {"fcId", fcId},
                    {"nodeWwn", nodeWwn},
                    {"portWwn", portWwn},
                    {"fcpLun", fcpLun}};
        }
        // Reached by a name that no branch above handles, such as one added to the list in
        // RegisterWin32Calls without a branch here.
        throw channel::CallError(ERROR_INVALID_FUNCTION, "unknown HBA API call " + call);
    }

    // ------------------------------------------------------------ QLogic library

    static const char* DefaultQlsdmText(uint32_t status) {
        // The texts used for a status for which the host has no text of its own; GetErrorString
        // looks there first.
        switch (status) {
        case SDM_STATUS_OK: return "Success";
        case SDM_STATUS_INVALID_PARAMETER: return "Invalid parameter";
        case SDM_STATUS_INVALID_HANDLE: return "Invalid device handle";
        case SDM_STATUS_NVRAM_ACCESS_FAILED: return "Unable to access the adapter NVRAM";
        case SDM_STATUS_NO_MORE_INSTANCES: return "No more adapter instances";
        case SDM_STATUS_UNSUPPORTED_HBA: return "Adapter not supported";
        case SDM_STATUS_DEVICE_BUSY: return "Device busy";
        default: return "Unknown error";
        }
    }

    // The instance of an open handle, or -1.
    static int InstanceOf(HostWin32& w, uint32_t handle) {
        // The -1 for an unknown handle lets the caller refuse it with the same range test that it
        // makes on the instance.
        std::lock_guard lock(w.mu_);
        auto it = w.qlsdmHandles_.find(handle);
        return it == w.qlsdmHandles_.end() ? -1 : it->second;
    }

    // Takes the lock itself, so the callers ask for a fault before they lock mu_ for their own
    // change. The type tells the NVRAM images apart; calls that have none pass -1.
    static bool Fault(HostWin32& w, const char* call, int instance, int type, uint32_t* status) {
        std::lock_guard lock(w.mu_);
        return w.TakeQlsdmFault(call, instance, type, status);
    }

    // GetErrorString needs no handle and OpenDevice makes one; the calls after them go through the
    // instance behind the handle. An instance is one port of one adapter, so where holds both
    // positions.
    static Json QlsdmCall(host::HostBinding& host, const std::string& call, const Json& args) {
        HostWin32& w = W(host);
        uint32_t fault = 0;
        if (call == "GetErrorString") {
            uint32_t status = args.at("status").get<uint32_t>();
            std::lock_guard lock(w.mu_);
            auto it = w.qlsdmTexts_.find(status);
            return {{"text", it != w.qlsdmTexts_.end() ? it->second : std::string(DefaultQlsdmText(status))}};
        }
        auto instances = w.QlsdmInstances();
        if (call == "OpenDevice") {
            int instance = args.at("instance").get<int>();
            // Asked before the range check, so a fault set for this instance wins over the answer
            // that there is no such instance.
            if (Fault(w, "SDOpenDevice", instance, -1, &fault)) return Status(fault);
            // The sign is tested before the cast, which would turn a negative number into a huge
            // one. A caller that counts instances up from 0 finds the end by this status.
            if (instance < 0 || static_cast<size_t>(instance) >= instances.size()) return Status(SDM_STATUS_NO_MORE_INSTANCES);
            auto hbas = w.Hbas();
            // An adapter the library does not support still has its instance number, so its
            // failure differs from the end of the list.
            if (!hbas[instances[instance].hba].qlsdmSupported) return Status(SDM_STATUS_UNSUPPORTED_HBA);
            std::lock_guard lock(w.mu_);
            // The counter moves on with each open. Two opens of one instance therefore have
            // separate handles, and a closed handle is not given out again by the next open.
            uint32_t handle = w.nextQlsdmHandle_++;
            w.qlsdmHandles_[handle] = instance;
            return {{"status", SDM_STATUS_OK}, {"handle", handle}};
        }
        uint32_t handle = args.value("handle", 0u);
        int instance = InstanceOf(w, handle);
        // The list of instances is read again at each call, so the instance stored at open time is
        // checked against its present length too.
        if (instance < 0 || static_cast<size_t>(instance) >= instances.size()) return Status(SDM_STATUS_INVALID_HANDLE);
        auto where = instances[instance];
        if (call == "CloseDevice") {
            // A close that fails by a fault returns before the erase, and the handle stays open.
            if (Fault(w, "SDCloseDevice", instance, -1, &fault)) return Status(fault);
            std::lock_guard lock(w.mu_);
            w.qlsdmHandles_.erase(handle);
            return Status(SDM_STATUS_OK);
        }
        // Copies for reading. A change to an adapter has to go to w.hbas_, as UpdateNVRam does.
        auto hbas = w.Hbas();
        const lab::Hba& hba = hbas[where.hba];
        const lab::HbaPort& port = hba.ports[where.port];
        if (call == "GetProperty") {
            std::string kind = args.at("kind").get<std::string>();
            if (kind == "chip") {
                if (Fault(w, "SDGetHbaDeviceChipProperty", instance, -1, &fault)) return Status(fault);
                return {{"status", SDM_STATUS_OK},
                        {"chipModel", hba.chipModel},
                        {"serial", hba.serial},
                        {"model", hba.model},
                        {"firmwareVersion", hba.firmwareVersion},
                        {"numberOfPorts", hba.ports.size()},
                        {"nvramSize", lab::nvram::ImageSize(hba.chipModel)}};
            }
            if (kind == "driver") {
                if (Fault(w, "SDGetHbaDeviceDriverProperty", instance, -1, &fault)) return Status(fault);
                return {{"status", SDM_STATUS_OK}, {"driverName", hba.driverName}, {"driverVersion", hba.driverVersion}};
            }
            if (kind == "node") {
                if (Fault(w, "SDGetHbaDeviceNodeProperty", instance, -1, &fault)) return Status(fault);
                return {{"status", SDM_STATUS_OK},
                        {"nodeWwn", nt::ToHex(hba.nodeWwn)},
                        {"symbolicName", hba.model},
                        {"numberOfPorts", hba.ports.size()}};
            }
            if (kind == "port") {
                if (Fault(w, "SDGetHbaDevicePortProperty", instance, -1, &fault)) return Status(fault);
                // The instance already stands for a single port, so 0 is the one port number it
                // knows.
                if (args.value("port", 0u) != 0) return Status(SDM_STATUS_INVALID_PARAMETER);
                // Without a fabric both the state and the speed are 0.
                return {{"status", SDM_STATUS_OK},
                        {"portWwn", nt::ToHex(port.portWwn)},
                        {"fcId", port.fcId},
                        {"portState", port.fabric.empty() ? 0 : 1},
                        {"linkSpeed", port.fabric.empty() ? 0 : 4},
                        {"osDeviceName", port.osDeviceName}};
            }
            // An unknown kind is a bad parameter to the library, reported as a status and not
            // thrown.
            return Status(SDM_STATUS_INVALID_PARAMETER);
        }
        if (call == "GetNVRam") {
            int type = args.at("type").get<int>();
            // The type is passed along, so reading the current image and reading the factory image
            // can fail separately.
            if (Fault(w, "SDGetNVRam", instance, type, &fault)) return Status(fault);
            if (args.value("region", 0u) != 0) return Status(SDM_STATUS_INVALID_PARAMETER);
            // Two types can be read: the port's current image and its factory image. Another type
            // leaves the pointer null and is refused below.
            const std::vector<uint8_t>* image = type == SDM_NVRAM_PARAMETERS ? &port.nvram
                                                : type == SDM_NVRAM_FACTORY  ? &port.nvramFactory
                                                                             : nullptr;
            if (!image) return Status(SDM_STATUS_INVALID_PARAMETER);
            // An empty image stands for NVRAM that cannot be read.
            if (image->empty()) return Status(SDM_STATUS_NVRAM_ACCESS_FAILED);
            // A caller asking for less than the image gets its first bytes, and one asking for
            // more gets the image as it is, with no padding.
            size_t size = std::min<size_t>(args.at("size").get<size_t>(), image->size());
            return {{"status", SDM_STATUS_OK}, {"data", nt::ToHex({image->data(), size})}};
        }
        if (call == "UpdateNVRam") {
            int type = args.at("type").get<int>();
            if (Fault(w, "SDUpdateNVRam", instance, type, &fault)) return Status(fault);
            std::vector<uint8_t> data;
            // An update replaces the image as a whole: the data must be valid hex and exactly as
            // long as an image for this chip. A partial write is refused before anything changes.
            if (type != SDM_NVRAM_UPDATE || args.value("region", 0u) != 0 ||
                !nt::FromHex(args.at("data").get<std::string>(), &data) || data.size() != lab::nvram::ImageSize(hba.chipModel))
                return Status(SDM_STATUS_INVALID_PARAMETER);
            std::lock_guard lock(w.mu_);
            // This refers to the host's own adapter and not to the copy above, in which the new
            // image would be lost at the end of the call.
            auto& target = w.hbas_[where.hba].ports[where.port].nvram;
            // NVRAM that cannot be read cannot be written either, so an update does not bring an
            // empty image to life.
            if (target.empty()) return Status(SDM_STATUS_NVRAM_ACCESS_FAILED);
            // The image is replaced before it is saved, and the lock taken above is still held, as
            // the name SaveNvramLocked asks. Replacing, counting and saving are one step for other
            // threads that take the lock.
            target = std::move(data);
            ++w.nvramWrites_;
            w.SaveNvramLocked();
            return Status(SDM_STATUS_OK);
        }
        if (call == "VariableLocation") {
            // Tells where in the image a variable lies and that it is 2 bytes wide, so a caller
            // can change it in the data from GetNVRam and send the whole image back with
            // UpdateNVRam.
            switch (args.at("variable").get<uint32_t>()) {
            case lab::nvram::kPortDownRetryCount:
                return {{"status", SDM_STATUS_OK}, {"offset", lab::nvram::kPortDownRetryCountOffset}, {"width", 2}};
            case lab::nvram::kLinkDownTimeOut:
                return {{"status", SDM_STATUS_OK}, {"offset", lab::nvram::kLinkDownTimeOutOffset}, {"width", 2}};
            default: return Status(SDM_STATUS_INVALID_PARAMETER);
            }
        }
        throw channel::CallError(ERROR_INVALID_FUNCTION, "unknown QLogic library call " + call);
    }
};

// Also registers the calls of the two other groups, devices and volumes, so this one function sets
// up all of them.
void RegisterWin32Calls() {
    using channel::RegisterHandler;

    // Libraries and version.
    RegisterHandler("win32.LoadLibrary", [](host::HostBinding& host, const Json& args) -> Json {
        // A library that is there can still lack parts. That is no error: the reply lists them and
        // leaves the decision to the caller.
        LibraryImage image = W(host).GetLibrary(args.at("name").get<std::string>());
        if (!image.present)
            throw channel::CallError(ERROR_MOD_NOT_FOUND, "the host has no " + args.at("name").get<std::string>());
        return {{"missing", image.missing}};
    });
    RegisterHandler("win32.GetComputerName", [](host::HostBinding& host, const Json&) -> Json {
        // Uses the binding alone, so it also works for a host without win32 state.
        return {{"name", host.name}};
    });
    RegisterHandler("win32.GetVersion", [](host::HostBinding& host, const Json&) -> Json {
        WindowsVersion v = W(host).GetOsVersion();
        return {{"major", v.major}, {"minor", v.minor}, {"build", v.build}, {"csd", v.csdVersion}};
    });

    // Files.
    RegisterHandler("win32.DeleteFile", [](host::HostBinding& host, const Json& args) -> Json {
        auto p = Resolve(W(host), args, "path");
        // With an error code given, the filesystem functions report through their result and do
        // not throw, so the caller gets the Windows codes chosen here.
        std::error_code ec;
        // A folder is not a regular file and so is reported as not found, not deleted.
        if (!std::filesystem::is_regular_file(p, ec)) throw channel::CallError(ERROR_FILE_NOT_FOUND, "no file " + p.string());
        if (!std::filesystem::remove(p, ec)) throw channel::CallError(ERROR_ACCESS_DENIED, "cannot delete " + p.string());
        return Json::object();
    });
    RegisterHandler("win32.MoveFile", [](host::HostBinding& host, const Json& args) -> Json {
        auto from = Resolve(W(host), args, "from");
        auto to = Resolve(W(host), args, "to");
        std::error_code ec;
        if (!std::filesystem::is_regular_file(from, ec))
            throw channel::CallError(ERROR_FILE_NOT_FOUND, "no file " + from.string());
        // The rename below replaces an existing file without asking, so this test is what keeps
        // the target when "replace" is absent or false.
        if (std::filesystem::exists(to, ec) && !args.value("replace", false))
            throw channel::CallError(ERROR_ALREADY_EXISTS, "the file " + to.string() + " exists");
        std::filesystem::rename(from, to, ec);
        if (ec) throw channel::CallError(ERROR_ACCESS_DENIED, "cannot move " + from.string() + ": " + ec.message());
        return Json::object();
    });
    // A program or driver file of the host opens without a copy in its
    // folder; a real file in the folder wins.
    RegisterHandler("win32.OpenFile", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        const std::string name = args.at("path").get<std::string>();
        auto p = Resolve(w, args, "path");
        // The default 3 is OPEN_EXISTING, which makes nothing.
        const uint32_t disposition = args.value("disposition", 3u);
        const bool noFollow = args.value("noFollow", false);
        std::error_code ec;
        // Not followed: the link itself is what is opened, and nothing is
        // made through it.
        if (noFollow && std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)))
            return Json{{"link", true}};
        if (std::filesystem::is_directory(p, ec)) throw channel::CallError(ERROR_ACCESS_DENIED, "a folder: " + name);
        const bool exists = std::filesystem::exists(p, ec);
        if (!exists && disposition == OPEN_EXISTING) {
            // A file the host merely lists can be opened for reading, without content behind it.
            // Opening it for writing fails, as there is no real file to write to.
            if (!args.value("write", false) && w.FindHostFile(name)) return Json::object();
            throw channel::CallError(ERROR_FILE_NOT_FOUND, "no file " + name);
        }
        // Folders are already refused above, so this concerns things like pipes and devices.
        if (exists && !std::filesystem::is_regular_file(p, ec))
            throw channel::CallError(ERROR_ACCESS_DENIED, "not a file: " + name);
        if (exists && disposition == CREATE_NEW) throw channel::CallError(ERROR_FILE_EXISTS, "the file " + name + " exists");
        // A missing folder has its own error, so a caller can tell it from a missing file.
        if (!std::filesystem::is_directory(p.parent_path(), ec))
            throw channel::CallError(ERROR_PATH_NOT_FOUND, "no folder for " + name);
        // Entered to make a file or to empty one. An existing file opened with OPEN_ALWAYS skips
        // this and keeps its content.
        if (!exists || disposition == CREATE_ALWAYS) {
            // The mode a security descriptor gives a new file (an existing one keeps its own).
            const bool hasMode = args.contains("mode") && !exists;
            // The mask keeps the permission bits and drops set-user-id and the like.
            const mode_t mode = hasMode ? static_cast<mode_t>(args.at("mode").get<uint32_t>() & 0777) : 0666;
            // O_EXCL makes the open fail if something has taken the name since the test above, so
            // a file made by someone else is not adopted as new. O_NONBLOCK keeps the open from
            // waiting on a pipe that has no reader.
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (exists ? O_TRUNC : O_EXCL);
            // With this flag a link at the end of the path makes the open fail with ELOOP, which
            // becomes ERROR_CANT_RESOLVE_FILENAME below.
            if (noFollow) flags |= O_NOFOLLOW;
            const int fd = ::open(p.c_str(), flags, mode);
            if (fd < 0) {
                const int e = errno;
                throw channel::CallError(e == ELOOP ? ERROR_CANT_RESOLVE_FILENAME : ERROR_ACCESS_DENIED,
                                         "cannot create " + name + ": " + std::strerror(e));
            }
            if (hasMode) (void)::fchmod(fd, mode);  // as given, whatever labd's umask
            ::close(fd);
        }
        return Json::object();
    });
    RegisterHandler("win32.AppendFile", [](host::HostBinding& host, const Json& args) -> Json {
        auto p = Resolve(W(host), args, "path");
        std::vector<uint8_t> bytes;
        // The data is decoded before the file is opened, so bad hex leaves the file untouched.
        if (!nt::FromHex(args.at("hex").get<std::string>(), &bytes)) throw channel::CallError(ERROR_INVALID_DATA, "bad data");
        // Opened for each write: a link put in the file's place since it was
        // opened is refused for a handle that does not follow links, and
        // nothing but a plain file is written (a pipe would hold the thread).
        const int fd = ::open(p.c_str(),
                              O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | (args.value("noFollow", false) ? O_NOFOLLOW : 0));
        if (fd < 0) {
            const int e = errno;
            throw channel::CallError(e == ELOOP ? ERROR_CANT_RESOLVE_FILENAME : ERROR_ACCESS_DENIED,
                                     "cannot write " + p.string() + ": " + std::strerror(e));
        }
        struct stat st {};
        // The test is made on the open descriptor and not on the path, so what was checked is what
        // gets written, even if the name now leads elsewhere.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw channel::CallError(ERROR_ACCESS_DENIED, "not a file: " + p.string());
        }
        // A write may take fewer bytes than it was given, so the loop goes on from what is done.
        // With no data it does not run, and the call succeeds.
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            // A signal that came before any byte was written is no failure; the same piece is
            // tried again.
            if (n < 0 && errno == EINTR) continue;
            // What was written before the failure stays in the file.
            if (n <= 0) {
                ::close(fd);
                throw channel::CallError(ERROR_GEN_FAILURE, "cannot write " + p.string());
            }
            done += static_cast<size_t>(n);
        }
        ::close(fd);
        return Json::object();
    });
    RegisterHandler("win32.GetFileInformation", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        const std::string name = args.at("path").get<std::string>();
        auto p = Resolve(w, args, "path");
        struct stat st {};
        // With noFollow the facts are those of a link itself, otherwise those of what it leads to.
        // A link that leads nowhere therefore fails in the second form.
        const int rc = args.value("noFollow", false) ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st);
        if (rc != 0) {
            // A file the host lists without a real copy has a recorded time, but no size to give,
            // so it is reported as 0 bytes with one link.
            if (auto f = w.FindHostFile(name))
                return {{"attributes", FILE_ATTRIBUTE_NORMAL}, {"size", 0}, {"lastWrite", f->lastWrite}, {"links", 1}};
            throw channel::CallError(ERROR_FILE_NOT_FOUND, "no file " + name);
        }
        // The link case can occur only after lstat, since stat has already followed links.
        const uint32_t attributes = S_ISLNK(st.st_mode)   ? FILE_ATTRIBUTE_REPARSE_POINT
                                    : S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                                                          : FILE_ATTRIBUTE_NORMAL;
        // A FILETIME counts steps of 100 ns from the start of 1601, and the constant is the
        // distance from there to 1970. One second and 500 ns after 1970 give 10000000 + 5 steps on
        // top of it, 116444736010000005.
        const uint64_t lastWrite = static_cast<uint64_t>(st.st_mtim.tv_sec) * 10000000ull +
                                   static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100 + 116444736000000000ull;
        return {{"attributes", attributes},
                {"size", static_cast<uint64_t>(st.st_size)},
                {"lastWrite", lastWrite},
                {"links", static_cast<uint32_t>(st.st_nlink)}};
    });
    RegisterHandler("win32.GetFileTime", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        auto p = Resolve(w, args, "path");
        std::error_code ec;
        // A real file in the host's folder wins over the recorded one, as it does in
        // win32.OpenFile.
        if (std::filesystem::is_regular_file(p, ec)) {
            auto t = std::filesystem::last_write_time(p, ec);
            // The duration is in steps of 100 ns, not in seconds, counted from 1970. Adding the
            // distance to 1601 makes it a FILETIME.
            auto secs = std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(
                std::chrono::file_clock::to_sys(t).time_since_epoch());
            return {{"lastWrite", static_cast<uint64_t>(secs.count()) + 116444736000000000ull}};
        }
        if (auto f = w.FindHostFile(args.at("path").get<std::string>())) return {{"lastWrite", f->lastWrite}};
        throw channel::CallError(ERROR_FILE_NOT_FOUND, "no file " + args.at("path").get<std::string>());
    });
    RegisterHandler("win32.GetFileVersion", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        // A file in the host's folder wins, as it does when opened.
        auto f = FolderFileVersion(w, args.at("path").get<std::string>());
        if (!f) f = w.FindHostFile(args.at("path").get<std::string>());
        if (!f) throw channel::CallError(ERROR_FILE_NOT_FOUND, "no file " + args.at("path").get<std::string>());
        // A file without a version is an answer, not an error, so the caller can tell it from a
        // missing file.
        if (!f->hasVersion) return {{"hasVersion", false}};
        return {{"hasVersion", true},
                {"version", {f->version[0], f->version[1], f->version[2], f->version[3]}},
                {"strings", f->strings}};
    });
    RegisterHandler("win32.CreateDirectory", [](host::HostBinding& host, const Json& args) -> Json {
        auto p = Resolve(W(host), args, "path");
        std::error_code ec;
        if (std::filesystem::exists(p, ec)) throw channel::CallError(ERROR_ALREADY_EXISTS, "exists");
        // Makes one level: the folder above must already be there, and its absence has its own
        // error.
        if (!std::filesystem::is_directory(p.parent_path(), ec)) throw channel::CallError(ERROR_PATH_NOT_FOUND, "no parent");
        if (!std::filesystem::create_directory(p, ec)) throw channel::CallError(ERROR_ACCESS_DENIED, ec.message());
        return Json::object();
    });
    RegisterHandler("win32.GetEnvironment", [](host::HostBinding& host, const Json& args) -> Json {
        auto v = W(host).GetEnvironment(args.at("name").get<std::string>());
        // A variable that is not set is told apart from one that is set to empty text.
        if (!v) return {{"found", false}};
        return {{"found", true}, {"value", *v}};
    });
    RegisterHandler("win32.GetFileAttributes", [](host::HostBinding& host, const Json& args) -> Json {
        auto p = Resolve(W(host), args, "path");
        std::error_code ec;
        // The values are those of FILE_ATTRIBUTE_DIRECTORY and, below, FILE_ATTRIBUTE_NORMAL.
        if (std::filesystem::is_directory(p, ec)) return {{"attributes", 0x10}};
        if (!std::filesystem::is_regular_file(p, ec)) throw channel::CallError(ERROR_FILE_NOT_FOUND, "no file " + p.string());
        return {{"attributes", 0x80}};
    });
    RegisterHandler("win32.GetProfileString", [](host::HostBinding& host, const Json& args) -> Json {
        uint32_t error = 0;
        auto p = W(host).ResolvePath(nt::Widen(args.at("file").get<std::string>()), &error);
        // A file name that cannot be used gives the same answer as a missing file, section or key,
        // since a profile read falls back to its default and does not fail.
        if (error) return {{"found", false}};
        auto v = ReadProfile(p, args.at("section").get<std::string>(), args.at("key").get<std::string>());
        if (!v) return {{"found", false}};
        return {{"found", true}, {"value", *v}};
    });

    // Privileges.
    RegisterHandler("win32.AdjustPrivileges", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        // With disableAll set, the list of changes is not read and need not be there.
        if (args.value("disableAll", false)) {
            w.DisableAllPrivileges();
            return {{"notAllAssigned", false}};
        }
        bool notAll = false;
        for (const auto& c : args.at("changes")) {
            bool enable = c.at("enable").get<bool>();
            // All changes are tried, even after one has failed. Only a privilege that could not be
            // enabled is reported; failing to disable one that is not held does no harm. The
            // adjustment must stay on the left of the test, or disabling would be skipped.
            if (!w.AdjustPrivilege(c.at("name").get<std::string>(), enable) && enable) notAll = true;
        }
        return {{"notAllAssigned", notAll}};
    });
    RegisterHandler("win32.PrivilegeEnabled", [](host::HostBinding& host, const Json& args) -> Json {
        return {{"enabled", W(host).PrivilegeEnabled(args.at("name").get<std::string>())}};
    });

    // Devices and their installation (setupapi_calls.cpp).
    RegisterSetupApiCalls();

    // The HBA API and the QLogic library.
    for (const char* call : {"LoadLibrary", "GetNumberOfAdapters", "GetAdapterName", "OpenAdapter", "CloseAdapter",
                             "GetAdapterAttributes", "GetAdapterPortAttributes", "GetPortAttributesByWWN",
                             "RefreshInformation", "GetFcpTargetMapping"}) {
        // Each handler captures its own copy of the name, since it runs long after the loop has
        // ended. HbaCall compares the name without the "hba." in front.
        std::string name = call;
        RegisterHandler("hba." + name, [name](host::HostBinding& host, const Json& args) {
            return HostWin32Calls::HbaCall(host, name, args);
        });
    }
    for (const char* call : {"OpenDevice", "CloseDevice", "GetProperty", "GetNVRam", "UpdateNVRam", "VariableLocation",
                             "GetErrorString"}) {
        // The same scheme for the library: the name must match a branch of QlsdmCall, where one
        // without a branch is thrown as unknown.
        std::string name = call;
        RegisterHandler("qlsdm." + name, [name](host::HostBinding& host, const Json& args) {
            return HostWin32Calls::QlsdmCall(host, name, args);
        });
    }

    // What a person sees of the adapters (the lab tool).
    RegisterHandler("win32.HbaReport", [](host::HostBinding& host, const Json&) -> Json {
        return W(host).HbaReport(host.registry);
    });

    RegisterVolumeCalls();
}

}  // namespace lab
