// Device names as programs give them, matched against the host's devices.
#include "lab/daemon/device_names.h"

namespace lab {

// The volume a GUID path names, with or without its trailing backslash.
const VolumeDevice* FindVolume(const std::vector<VolumeDevice>& volumes, std::string_view name) {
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
    if (lower.rfind(prefix, 0) != 0 || lower.size() == prefix.size()) return nullptr;
    uint32_t n = 0;
    for (char c : lower.substr(prefix.size())) {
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
    if (lower.rfind(prefix, 0) != 0 || lower.size() < prefix.size() + 2 || lower.back() != ':') return std::nullopt;
    unsigned n = 0;
    for (char c : lower.substr(prefix.size(), lower.size() - prefix.size() - 1)) {
        if (c < '0' || c > '9' || n > 255) return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 255 || !ports.count(static_cast<uint8_t>(n))) return std::nullopt;
    return static_cast<uint8_t>(n);
}

}  // namespace lab
