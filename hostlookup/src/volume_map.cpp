/*
 * Builds a map from SCSI address to mount paths by walking the system's volumes, and answers
 * lookups from it. For each volume the build reads the mount paths, applies the options, asks the
 * device for its address and files the result under a text key. A lookup must form the same key
 * from the same four numbers in the same order. The build depends on
 * GetVolumePathNamesForVolumeNameW, found at run time; without it the map stays empty.
 */
#include "hostlookup/volume_map.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "nt/ntdef.h"

namespace hostlookup {

namespace {

constexpr DWORD kVolumeNameChars = 260;
constexpr DWORD kPathNamesChars = 2048;
// An 8-byte head and 24 bytes an extent: 8 + 13 * 24 = 320.
constexpr DWORD kExtentsBytes = 320;  // room for 13 extents

void Log(const VolumeMapOptions& o, std::string_view text) {
    if (o.log) o.log(text);
}

// An open device, closed when it goes.
struct DeviceHandle {
    // Starts out invalid, so a return before the open succeeds closes nothing.
    HANDLE h = INVALID_HANDLE_VALUE;
    ~DeviceHandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// True means the control succeeded, even with an answer of the wrong length. Then out is
// untouched, so callers must compare bytes as well.
bool AskScsiAddress(HANDLE device, SCSI_ADDRESS* out, DWORD* bytes) {
    SCSI_ADDRESS a{};
    *bytes = 0;
    if (!DeviceIoControl(device, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &a, sizeof a, bytes, nullptr)) return false;
    if (*bytes == sizeof a) *out = a;
    return true;
}

}  // namespace

VolumeMapOptions ServiceVolumeOptions() { return VolumeMapOptions{}; }

// Keeps removable drives, drops volumes whose mount paths are unreadable or empty, and leaves the
// paths in the system's order with any duplicates.
VolumeMapOptions BraskVolumeOptions() {
    VolumeMapOptions o;
    o.skipRemovable = false;
    o.keepUnreadable = false;
    o.keepUnmounted = false;
    o.sortMountPaths = false;
    return o;
}

// Numbers are in hex without padding: bus 0, port 4, target 26, lun 1 give "0,4,1a,1".
std::u16string VolumeAddressKey(UCHAR bus, UCHAR port, UCHAR target, UCHAR lun) {
    return nt::FormatW(u"%hx,%hx,%hx,%hx", bus, port, target, lun);
}

BOOL GetVolumePathNames(LPCWSTR guidPath, LPWSTR buffer, DWORD size, LPDWORD length) {
    HMODULE kernel32 = LoadLibraryW(u"kernel32.dll");
    if (!kernel32) return FALSE;
    auto f = reinterpret_cast<GetVolumePathNamesForVolumeNameWFunc>(
        GetProcAddress(kernel32, "GetVolumePathNamesForVolumeNameW"));
    // The call has to come before FreeLibrary, which gives back the reference taken above. A
    // missing function reads as a plain failure.
    BOOL ok = f ? f(guidPath, buffer, size, length) : FALSE;
    FreeLibrary(kernel32);
    return ok;
}

// Tries the volume itself, then the first disk it lies on. The address is written only when the
// result is true.
bool GetVolumeScsiAddress(const std::u16string& guidPath, SCSI_ADDRESS* address, const VolumeMapOptions& options) {
    if (guidPath.empty()) return false;
    // Drops the trailing backslash of the volume name; with it CreateFileW would open the root
    // directory and not the volume device.
    const std::u16string device = guidPath.substr(0, guidPath.size() - 1);
    DeviceHandle volume;
    // Opened for synchronous I/O: its controls are sent without an
    // OVERLAPPED and wait for their answer.
    volume.h = CreateFileW(device.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (volume.h == INVALID_HANDLE_VALUE) return false;
    DWORD bytes = 0;
    if (AskScsiAddress(volume.h, address, &bytes)) {
        if (bytes == sizeof(SCSI_ADDRESS)) return true;
        Log(options, "IOCTL_SCSI_GET_ADDRESS  Error : returned invalid number of bytes ");
        return false;
    }
    // A volume with no address of its own (one that spans disks): its first disk's.
    alignas(VOLUME_DISK_EXTENTS) uint8_t extents[kExtentsBytes] = {};
    // A volume with more than 13 extents does not fit the buffer, so the control fails and the
    // volume gets no address.
    if (!DeviceIoControl(volume.h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents, sizeof extents, &bytes,
                         nullptr))
        return false;
    const auto* e = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(extents);
    if (e->NumberOfDiskExtents == 0 || e->Extents[0].DiskNumber == 0) return false;
    const std::u16string diskName = nt::FormatW(u"\\\\.\\PhysicalDrive%d", e->Extents[0].DiskNumber);
    DeviceHandle disk;
    disk.h = CreateFileW(diskName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
    if (disk.h == INVALID_HANDLE_VALUE) return false;
    return AskScsiAddress(disk.h, address, &bytes) && bytes == sizeof(SCSI_ADDRESS);
}

// Old entries are gone even when the build fails. The result is also false when volumes were
// listed but none passed the options and gave an address.
bool BuildVolumeMap(VolumeMap& map, const VolumeMapOptions& options) {
    ClearVolumeMap(map);
    {
        // Checked once up front, because otherwise each volume would merely look unreadable and
        // the cause would go unlogged.
        HMODULE kernel32 = LoadLibraryW(u"kernel32.dll");
        bool present = kernel32 && GetProcAddress(kernel32, "GetVolumePathNamesForVolumeNameW");
        if (kernel32) FreeLibrary(kernel32);
        if (!present) {
            Log(options, "GetVolumePathNamesForVolumeNameW  not found ");
            return false;
        }
    }
    WCHAR name[kVolumeNameChars] = {};
    HANDLE scan = FindFirstVolumeW(name, kVolumeNameChars);
    if (scan == INVALID_HANDLE_VALUE) return false;
    bool entered = false;
    auto paths = std::make_unique<WCHAR[]>(kPathNamesChars);
    do {
        const std::u16string guid(name, WcsLen(name));
        VolumeMountInfo info;
        DWORD length = 0;
        // The buffer is shared by all passes, so text from the previous volume is wiped first.
        std::memset(paths.get(), 0, kPathNamesChars * sizeof(WCHAR));
        // On failure mountPaths stays unset, which differs from a list that is set but empty:
        // unreadable against not mounted.
        if (GetVolumePathNames(guid.c_str(), paths.get(), kPathNamesChars, &length)) {
            info.guidPath = guid;
            info.mountPaths.emplace();
            // A sequence of terminated texts ended by an empty one, within the buffer.
            for (size_t at = 0; at < kPathNamesChars && paths[at] != 0;) {
                size_t n = 0;
                while (at + n < kPathNamesChars && paths[at + n] != 0) ++n;
                info.mountPaths->emplace_back(paths.get() + at, n);
                // Steps over the terminator: for "C:\" and then "D:\x\", at goes 0, 4, 10 and
                // stops at the empty text there.
                at += n + 1;
            }
            if (options.sortMountPaths) {
                std::sort(info.mountPaths->begin(), info.mountPaths->end());
                // Unique drops equal neighbours only, so it relies on the sort before it.
                info.mountPaths->erase(std::unique(info.mountPaths->begin(), info.mountPaths->end()),
                                       info.mountPaths->end());
            }
        }
        // An unset list also counts as unmounted, so an unreadable volume stays only if both
        // keepUnreadable and keepUnmounted are set.
        bool wanted = (info.mountPaths || options.keepUnreadable) &&
                      (options.keepUnmounted || (info.mountPaths && !info.mountPaths->empty()));
        if (wanted && options.skipRemovable) {
            // GetDriveTypeW needs the trailing backslash, so the name is passed whole here.
            UINT type = GetDriveTypeW(guid.c_str());
            wanted = type != DRIVE_REMOVABLE && type != DRIVE_CDROM;
        }
        SCSI_ADDRESS a{};
        // Tested in this order so that a volume already ruled out is not opened.
        if (wanted && GetVolumeScsiAddress(guid, &a, options)) {
            map.emplace(VolumeAddressKey(a.PathId, a.PortNumber, a.TargetId, a.Lun), std::move(info));
            entered = true;
        }
    } while (FindNextVolumeW(scan, name, kVolumeNameChars));
    FindVolumeClose(scan);
    return entered;
}

// Null means an unknown address or unreadable paths; a volume without mounts gives an empty list.
// The pointer leads into the map and is void once the map is cleared or rebuilt.
const std::vector<std::u16string>* LookupVolumeMounts(const VolumeMap& map, UCHAR bus, UCHAR port, UCHAR target,
                                                      UCHAR lun) {
    auto it = map.find(VolumeAddressKey(bus, port, target, lun));
    if (it == map.end() || !it->second.mountPaths) return nullptr;
    return &*it->second.mountPaths;
}

void ClearVolumeMap(VolumeMap& map) { map.clear(); }

}  // namespace hostlookup
