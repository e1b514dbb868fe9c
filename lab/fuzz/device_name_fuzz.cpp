// Device names as programs send them to labd: whatever a name is, the
// matchers answer a device the host has or nothing, and a disk or port
// they answer is the one the name's number gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lab/daemon/device_names.h"
#include "lab/san/description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<lab::DiskDevice> disks = {{0, 0, 0, 0, 0}, {1, 2, 0, 1, 0}, {12, 3, 0, 0, 1}};
    static const std::vector<lab::VolumeDevice> volumes = {
        {"\\\\?\\Volume{1b7e0c52-0000-0000-0000-100000000000}\\", {"C:\\"}, 3, {0}, 1ull << 30}};
    static const std::set<uint8_t> ports = {0, 1, 2, 3, 255};
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (const lab::DiskDevice* d = lab::FindDisk(disks, name)) {
        if (lab::Lower(name) != "\\\\.\\physicaldrive" + std::to_string(d->number) &&
            std::stoul(name.substr(17)) != d->number)
            std::abort();
    }
    if (const auto port = lab::FindPort(ports, name)) {
        if (!ports.count(*port)) std::abort();
    }
    if (const lab::VolumeDevice* v = lab::FindVolume(volumes, name)) {
        if (v != &volumes[0]) std::abort();
    }
    lab::ScsiPortOf(name);
    return 0;
}
