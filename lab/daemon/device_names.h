// The device names programs open on a host ("\\.\PhysicalDrive<n>",
// "\\.\Scsi<n>:", a volume's GUID path), matched against what the host
// has. The names come from programs over labd's socket: outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lab/hosts/host_win32.h"

namespace lab {

// The volume a GUID path names, with or without its trailing backslash.
const VolumeDevice* FindVolume(const std::vector<VolumeDevice>& volumes, std::string_view name);

// The disk "\\.\PhysicalDrive<n>" names.
const DiskDevice* FindDisk(const std::vector<DiskDevice>& disks, std::string_view name);

// The SCSI port "\\.\Scsi<n>:" names, when the host has it.
std::optional<uint8_t> FindPort(const std::set<uint8_t>& ports, std::string_view name);

}  // namespace lab
