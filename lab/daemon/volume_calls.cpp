// The host side of the volume, disk, iSCSI discovery and process calls:
// one channel handler per call, acting on the HostWin32 of the host the
// call is for.
#include <cstring>

#include "channel/channel.h"
#include "host/binding.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"
#include "nt/hex.h"
#include "nt/winerror.h"
#include "win32/winioctl.h"

namespace lab {

using Json = nlohmann::json;

namespace {

// Ends the call when the host has no win32 state, so the handlers below need no null test.
HostWin32& W(host::HostBinding& host) {
    HostWin32* w = Win32Of(host);
    if (!w) throw channel::CallError(ERROR_NOT_SUPPORTED, "host " + host.name + " has no win32 state");
    return *w;
}

// Changes the letters A to Z and nothing else. The result does not depend on the locale, and the
// bytes of UTF-8 characters stay as they are.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The volume a GUID path names, with or without its trailing backslash.
const VolumeDevice* FindVolume(const std::vector<VolumeDevice>& volumes, std::string_view name) {
    // One trailing backslash is dropped on both sides before comparing. The result points into the
    // vector passed in, so the caller has to keep that vector for as long as it uses the volume.
    std::string want = Lower(name);
    if (!want.empty() && want.back() == '\\') want.pop_back();
    for (const auto& v : volumes) {
        std::string have = Lower(v.guidPath);
        if (!have.empty() && have.back() == '\\') have.pop_back();
        if (have == want) return &v;
    }
    return nullptr;
}

// The disk "\\.\PhysicalDrive<n>" names.
const DiskDevice* FindDisk(const std::vector<DiskDevice>& disks, std::string_view name) {
    const std::string prefix = "\\\\.\\physicaldrive";
    std::string lower = Lower(name);
    // The prefix without a number after it names no disk.
    if (lower.rfind(prefix, 0) != 0 || lower.size() == prefix.size()) return nullptr;
    uint32_t n = 0;
    for (char c : lower.substr(prefix.size())) {
        // The bound is tested before the next digit is added, so n is at most 100000 here and the
        // step below cannot pass 1000009, far inside 32 bits.
        if (c < '0' || c > '9' || n > 100000) return nullptr;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    for (const auto& d : disks)
        if (d.number == n) return &d;
    return nullptr;
}

// The SCSI port "\\.\Scsi<n>:" names, when the host has it.
std::optional<uint8_t> FindPort(const std::set<uint8_t>& ports, std::string_view name) {
    const std::string prefix = "\\\\.\\scsi";
    const std::string lower = Lower(name);
    // Besides the prefix there must be room for one digit and the closing colon.
    if (lower.rfind(prefix, 0) != 0 || lower.size() < prefix.size() + 2 || lower.back() != ':') return std::nullopt;
    unsigned n = 0;
    // The part between the prefix and the colon: "\\.\Scsi2:" leaves "2".
    for (char c : lower.substr(prefix.size(), lower.size() - prefix.size() - 1)) {
        if (c < '0' || c > '9' || n > 255) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // The test in the loop runs before a digit is added, so 256 or even 2559 can come out of it.
    // Without this second test the cast would turn 256 into port 0.
    if (n > 255 || !ports.count(static_cast<uint8_t>(n))) return std::nullopt;
    return static_cast<uint8_t>(n);
}

// Gives the address as hex, in a reply of the asked length: a shorter one is cut off and a longer
// one is filled up with zeros. The length field inside the structure keeps the full size in both
// cases.
std::string AddressReply(const DiskDevice& d, uint32_t bytes = sizeof(SCSI_ADDRESS)) {
    SCSI_ADDRESS a{sizeof(SCSI_ADDRESS), d.port, d.bus, d.target, d.lun};
    std::vector<uint8_t> out(bytes, 0);
    std::memcpy(out.data(), &a, std::min<size_t>(bytes, sizeof a));
    return nt::ToHex(out);
}

// The device name is tried as a SCSI port, then as a disk, then as a volume, and each kind accepts
// its own control codes. A name that is none of them is an invalid handle; a code that the kind
// does not serve is an invalid function.
Json DeviceIoControl(HostWin32& w, const Json& args) {
    const std::string device = args.at("device").get<std::string>();
    const uint32_t code = args.at("code").get<uint32_t>();
    // Held in local variables because FindDisk and FindVolume return pointers into these lists.
    auto volumes = w.Volumes();
    auto disks = w.Disks();
    if (const auto port = FindPort(w.ScsiPorts(), device)) {
        if (code != IOCTL_SCSI_RESCAN_BUS)
            throw channel::CallError(ERROR_INVALID_FUNCTION, "a SCSI port serves no control " + std::to_string(code));
        // A port is rescanned by its own number, while the request on a disk passes no port.
        w.Rescan(*port);
        return {{"data", ""}};
    }
    if (const DiskDevice* disk = FindDisk(disks, device)) {
        if (code == IOCTL_STORAGE_FIND_NEW_DEVICES) {
            w.Rescan(std::nullopt);
            return {{"data", ""}};
        }
        if (code != IOCTL_SCSI_GET_ADDRESS)
            throw channel::CallError(ERROR_INVALID_FUNCTION, "a disk serves no control " + std::to_string(code));
        return {{"data", AddressReply(*disk)}};
    }
    const VolumeDevice* volume = FindVolume(volumes, device);
    if (!volume) throw channel::CallError(ERROR_INVALID_HANDLE, "no device " + device);
    // Null when the volume names a disk number that the host does not have; the volume then has no
    // address to give.
    auto diskOf = [&](uint32_t number) -> const DiskDevice* {
        for (const auto& d : disks)
            if (d.number == number) return &d;
        return nullptr;
    };
    if (code == IOCTL_SCSI_GET_ADDRESS) {
        // A volume answers with the address of its one disk; a volume that
        // spans disks has no single address.
        const DiskDevice* disk = volume->disks.size() == 1 ? diskOf(volume->disks[0]) : nullptr;
        // The host may prescribe how many bytes the answer has. Zero makes the request fail,
        // another length cuts or pads the address, and no value at all means the full structure. A
        // prescribed length does not help a volume without a single known disk.
        if (auto bytes = w.VolumeAddressReply(volume->guidPath)) {
            if (*bytes == 0 || !disk) throw channel::CallError(ERROR_INVALID_FUNCTION, "no SCSI address");
            return {{"data", AddressReply(*disk, *bytes)}};
        }
        if (!disk) throw channel::CallError(ERROR_INVALID_FUNCTION, "the volume spans disks");
        return {{"data", AddressReply(*disk)}};
    }
    if (code == IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS) {
        const size_t n = volume->disks.size();
        // The layout of VOLUME_DISK_EXTENTS: a 4-byte count, 4 bytes of padding and 24 bytes for
        // each extent. The structure declares one extent, so the reply has room for one even when
        // there are none: 32 bytes for no disk or one disk, 56 for two.
        std::vector<uint8_t> out(8 + 24 * std::max<size_t>(n, 1), 0);
        // The values are copied bytewise into the buffer, so no aligned integer pointer into it is
        // needed.
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
        auto put64 = [&](size_t at, uint64_t v) { std::memcpy(out.data() + at, &v, 8); };
        put32(0, static_cast<uint32_t>(n));
        // In an extent the disk number is at 0, the start at 8 and the length at 16, so the second
        // one uses offsets 32, 40 and 48. Each starts 1 MiB into its disk, and the length is
        // shared out evenly. With no disks the loop does not run, so nothing is divided by zero.
        for (size_t i = 0; i < n; ++i) {
            put32(8 + 24 * i, volume->disks[i]);
            put64(8 + 24 * i + 8, 1ull << 20);
            put64(8 + 24 * i + 16, volume->extentLength / n);
        }
        return {{"data", nt::ToHex(out)}};
    }
    throw channel::CallError(ERROR_INVALID_FUNCTION, "a volume serves no control " + std::to_string(code));
}

Json MappingJson(const IscsiTargetMapping& m) {
    Json luns = Json::array();
    // The target's LUN is an eight-byte SCSI LUN whose first two bytes hold the number: LUN 1
    // becomes 0x0001000000000000.
    for (uint32_t l : m.luns) luns.push_back({{"osLun", l}, {"targetLun", static_cast<uint64_t>(l) << 48}});
    return {{"initiatorName", m.initiatorName},
            {"targetName", m.targetName},
            {"osDeviceName", m.osDeviceName},
            {"sessionId", nt::ToHex(m.sessionId)},
            {"bus", m.bus},
            {"target", m.target},
            {"luns", luns}};
}

Json SessionJson(const IscsiSession& s) {
    Json conns = Json::array();
    // Connections are numbered from 1 in the order in which the session lists them.
    uint16_t cid = 1;
    for (const auto& c : s.connections) {
        // A connection's id is the session's id with the last byte replaced by the connection
        // number, so it can be derived again at each call without being stored.
        std::array<uint8_t, 16> id = s.sessionId;
        id[15] = static_cast<uint8_t>(cid);
        conns.push_back({{"connectionId", nt::ToHex(id)},
                         {"initiatorAddress", c.initiatorAddress},
                         {"targetAddress", c.targetAddress},
                         {"initiatorSocket", c.initiatorSocket},
                         {"targetSocket", c.targetSocket},
                         {"cid", nt::ToHex(std::array<uint8_t, 2>{static_cast<uint8_t>(cid >> 8), static_cast<uint8_t>(cid)})}});
        ++cid;
    }
    return {{"sessionId", nt::ToHex(s.sessionId)},
            {"initiatorName", s.initiatorName},
            {"targetNodeName", s.targetNodeName},
            {"targetName", s.targetName},
            {"isid", "400001370000"},
            {"tsid", "0001"},
            {"connections", conns}};
}

}  // namespace

// The handlers capture nothing and fetch the host's state anew at each call, so a change to the
// host shows in the next answer.
void RegisterVolumeCalls() {
    using channel::RegisterHandler;

    RegisterHandler("win32.FindVolumes", [](host::HostBinding& host, const Json&) -> Json {
        Json names = Json::array();
        for (const auto& v : W(host).Volumes()) names.push_back(v.guidPath);
        return {{"volumes", names}};
    });
    RegisterHandler("win32.GetVolumePathNames", [](host::HostBinding& host, const Json& args) -> Json {
        // Kept in a local variable since v points into it until the reply is built.
        auto volumes = W(host).Volumes();
        const std::string name = args.at("volume").get<std::string>();
        // The GUID path must end with its backslash, as Windows asks.
        const VolumeDevice* v = name.empty() || name.back() != '\\' ? nullptr : FindVolume(volumes, name);
        if (!v) throw channel::CallError(ERROR_FILE_NOT_FOUND, "no volume " + name);
        return {{"paths", v->mountPaths}};
    });
    RegisterHandler("win32.GetDriveType", [](host::HostBinding& host, const Json& args) -> Json {
        auto volumes = W(host).Volumes();
        const std::string path = args.at("path").get<std::string>();
        // The path is tried as a volume's GUID path first and then as a mount path. A mount path
        // must match in full apart from case, its trailing backslash included. A path that fits
        // neither is answered with a drive type and not with an error.
        if (const VolumeDevice* v = FindVolume(volumes, path)) return {{"type", v->driveType}};
        for (const auto& v : volumes)
            for (const auto& m : v.mountPaths)
                if (Lower(m) == Lower(path)) return {{"type", v.driveType}};
        return {{"type", DRIVE_NO_ROOT_DIR}};
    });
    RegisterHandler("win32.OpenDevice", [](host::HostBinding& host, const Json& args) -> Json {
        HostWin32& w = W(host);
        const std::string device = args.at("device").get<std::string>();
        auto volumes = w.Volumes();
        auto disks = w.Disks();
        // A volume opens as a device only without the trailing backslash; with it, the name means
        // the root folder. FindVolume accepts both forms, so the difference has to be made here.
        // The reply holds no handle, as win32.DeviceIoControl is given the device name again.
        if (!FindDisk(disks, device) && !FindPort(w.ScsiPorts(), device) &&
            (device.empty() || device.back() == '\\' || !FindVolume(volumes, device)))
            throw channel::CallError(ERROR_FILE_NOT_FOUND, "no device " + device);
        return Json::object();
    });
    RegisterHandler("win32.DeviceIoControl",
                    [](host::HostBinding& host, const Json& args) { return DeviceIoControl(W(host), args); });

    RegisterHandler("iscsi.ReportActiveTargetMappings", [](host::HostBinding& host, const Json&) -> Json {
        HostWin32& w = W(host);
        Json list = Json::array();
        for (const auto& m : w.IscsiMappings()) list.push_back(MappingJson(m));
        // The status travels in the reply beside the list, so a caller can receive a failure
        // together with mappings.
        return {{"status", w.IscsiMappingStatus()}, {"mappings", list}};
    });
    RegisterHandler("iscsi.GetSessionList", [](host::HostBinding& host, const Json&) -> Json {
        HostWin32& w = W(host);
        // Here an error ends the call, and no list is sent.
        if (uint32_t e = w.IscsiSessionError()) throw channel::CallError(e, "the session list fails");
        Json list = Json::array();
        for (const auto& s : w.IscsiSessions()) list.push_back(SessionJson(s));
        return {{"sessions", list}};
    });

    RegisterHandler("win32.EnumProcesses", [](host::HostBinding& host, const Json&) -> Json {
        Json list = Json::array();
        // Just the number is given; the image comes from win32.OpenProcess, which also checks
        // whether the process may be read.
        for (const auto& p : W(host).Processes()) list.push_back({{"pid", p.pid}});
        return {{"processes", list}};
    });
    RegisterHandler("win32.OpenProcess", [](host::HostBinding& host, const Json& args) -> Json {
        const uint32_t pid = args.at("pid").get<uint32_t>();
        for (const auto& p : W(host).Processes()) {
            if (p.pid != pid) continue;
            // A process that exists but is not readable is told apart from a number that no
            // process has.
            if (!p.readable) throw channel::CallError(ERROR_ACCESS_DENIED, "another user's process");
            return {{"image", p.image}};
        }
        throw channel::CallError(ERROR_INVALID_PARAMETER, "no process " + std::to_string(pid));
    });
}

}  // namespace lab
