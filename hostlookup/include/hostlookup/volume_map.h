// The volume map: which volume, and so which drive letters and folder
// mount paths, lies at a SCSI address of the host.
//
// BuildVolumeMap scans the host's volumes (FindFirstVolumeW and its
// family), reads each volume's mount paths through
// "GetVolumePathNamesForVolumeNameW" found in "kernel32.dll" at each call,
// and asks the volume for its SCSI address (IOCTL_SCSI_GET_ADDRESS) or,
// when it does not answer, the disk of its first extent
// (IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, then "\\.\PhysicalDrive<n>";
// a first extent on disk 0 gives no address). The map's key is the text
// "%hx,%hx,%hx,%hx" of bus, port, target and LUN; the first volume met
// under a key stays.
//
// The management service and the command-line tool build it differently;
// the options say how (ServiceVolumeOptions, BraskVolumeOptions). Nothing
// here throws; a volume that cannot be read is left out as the options
// say, and the scan goes on.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/winioctl.h"

namespace hostlookup {

struct VolumeMapOptions {
    // Removable and CD-ROM volumes are not asked for an address.
    bool skipRemovable = true;
    // A volume whose mount paths cannot be read is entered, without names.
    bool keepUnreadable = true;
    // A volume without a mount path is entered.
    bool keepUnmounted = true;
    // The mount paths in ascending order (else in the host's order).
    bool sortMountPaths = true;
    // Where the debug lines go; none: nowhere.
    std::function<void(std::string_view)> log;
};

VolumeMapOptions ServiceVolumeOptions();
VolumeMapOptions BraskVolumeOptions();

struct VolumeMountInfo {
    std::u16string guidPath;                              // empty when the mount paths could not be read
    std::optional<std::vector<std::u16string>> mountPaths;  // none: could not be read
};

using VolumeMap = std::map<std::u16string, VolumeMountInfo>;

// "%hx,%hx,%hx,%hx" of bus, port, target and LUN.
std::u16string VolumeAddressKey(UCHAR bus, UCHAR port, UCHAR target, UCHAR lun);

// Empties the map and fills it; true when at least one volume was entered.
bool BuildVolumeMap(VolumeMap& map, const VolumeMapOptions& options);
// The volume's SCSI address, from the volume or its first disk.
bool GetVolumeScsiAddress(const std::u16string& guidPath, SCSI_ADDRESS* address, const VolumeMapOptions& options);
// The platform function's result, or FALSE when "kernel32.dll" lacks it.
BOOL GetVolumePathNames(LPCWSTR guidPath, LPWSTR buffer, DWORD size, LPDWORD length);
// The mount paths of the volume at the address; null when none.
const std::vector<std::u16string>* LookupVolumeMounts(const VolumeMap& map, UCHAR bus, UCHAR port, UCHAR target,
                                                      UCHAR lun);
void ClearVolumeMap(VolumeMap& map);

}  // namespace hostlookup
