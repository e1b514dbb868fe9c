// Zantor: Auto Assigned (policy 8).
//
// One active path per LUN, chosen by rank alone (preferred marks are
// cleared), so that the LUNs spread over the nexuses; the administrator
// cannot name the active path.
#include "dsm_lb.h"

namespace {

// The best usable path by rank, the walk ending at a path that cannot be
// bettered; preferred marks mean nothing here.
void DsmAaSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    DsmSelectStart(group);
    DsmClearPreferredMarks(group);
    DsmFailOverSelectEnd(context, group, DsmBestPathByRank(context, group, TRUE));
}

PDSM_DEVICE DsmAaGetPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID,
                         NTSTATUS* status) {
    return DsmFailOverGetPath(context, group, status);
}

NTSTATUS DsmAaSetActive(PDSM_CONTEXT, PDSM_DEVICE, PDSM_LUN_GROUP, BOOLEAN) { return STATUS_INVALID_DEVICE_STATE; }

}  // namespace

// Enabling and disabling work as under Fail Over Only.
const DSM_POLICY_TABLE DsmAutoAssignedPolicy = {
    .PolicyCode = DSM_LB_STATIC,
    .Flags = DSM_POLICY_FAIL_OVER | DSM_POLICY_SCSI2_COMPATIBLE,
    .Select = DsmAaSelect,
    .Invalidate = DsmFailOverInvalidate,
    .GetPath = DsmAaGetPath,
    .SetActive = DsmAaSetActive,
    .FailOverSelect = DsmAaSelect,
    .SetEnabled = DsmFailOverSetEnabled,
    .CheckPathList = DsmCheckPathList,
};
