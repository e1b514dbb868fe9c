// What a host's port reports to MPIO for the device behind each path, and
// the host's multipath disks as the lab shows them.
#pragma once

#include <nlohmann/json.hpp>

#include "lab/hosts/host.h"
#include "lab/san/san.h"
#include "mpio/claim.h"

namespace lab {

// The storage device descriptor (vendor, product, revision, serial number,
// bus type Fibre Channel or iSCSI) and the device identifier list of the
// path's device, read from the storage system the way the port reads them
// when it finds the device: standard INQUIRY, the unit serial number page
// and the device identification page.
mpio::DeviceReport ReportOf(SanPath& path, PDEVICE_OBJECT device);

// The reply of lab.disks for a host:
//   {host, running, disks: [{number, serial, currentPathId, policy?,
//     paths: [{dsmId, pathId, state, link, storageSystem, targetPort, tpg?, access?,
//              initiator}]}]}
// tpg and access: the target port group of the path's port and its access
// state as the storage system reports it now (without ALUA: none).
// policy: the LUN's load-balance policy code, when the driver has the LUN.
// Identifiers are "%08x" texts; a path identifier of 0 (none) is "".
nlohmann::json DisksReply(Host& host);

}  // namespace lab
