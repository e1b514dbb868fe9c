// What a host's port reports to MPIO for the device behind each path, and
// the host's multipath disks as the lab shows them.
#pragma once

#include <nlohmann/json.hpp>

#include "lab/hosts/host.h"
#include "lab/hosts/host_win32.h"
#include "lab/san/san.h"
#include "mpio/claim.h"

namespace lab {

// The storage device descriptor (vendor, product, revision, serial number,
// bus type Fibre Channel or iSCSI) and the device identifier list of the
// path's device, read from the storage system the way the port reads them
// when it finds the device: standard INQUIRY, the unit serial number page
// and the device identification page.
mpio::DeviceReport ReportOf(SanPath& path, PDEVICE_OBJECT device);

// The device tree's node of a path's disk, as the port reports it: disk
// class, "SCSI\DISK&VEN_KORVEL&PROD_LUN\<port>&<bus>&<target>&<lun>",
// the generic disk driver's hardware IDs.
Device PathDiskNode(const SanPath& path);

// The reply of lab.disks for a host:
//   {host, running, disks: [{number, serial, currentPathId,
//     paths: [{dsmId, pathId, state, link, storageSystem, targetPort, tpg?, access?,
//              initiator}]}]}
// tpg and access: the target port group of the path's port and its access
// state as the storage system reports it now (without ALUA: none).
// What the driver says of the disks (each path's state, the LUN's policy)
// its programs read through WMI (lab/tools/driver_view.h).
// Identifiers are "%08x" texts; a path identifier of 0 (none) is "".
nlohmann::json DisksReply(Host& host);

}  // namespace lab
