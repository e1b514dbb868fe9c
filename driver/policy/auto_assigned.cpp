// Zantor: Auto Assigned (policy 8).
//
// One active path per LUN, chosen by rank alone (preferred marks are
// cleared), so that the LUNs spread over the nexuses; the administrator
// cannot name the active path.
#include "dsm_lb.h"


namespace {

void DsmAaSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    DsmFailOverSelect(context, group, DsmRuleAutoAssigned);
}

PDSM_DEVICE DsmAaGetPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID,
                         NTSTATUS* status) {
    return DsmFailOverGetPath(context, group, status);
}

NTSTATUS DsmAaSetActive(PDSM_CONTEXT, PDSM_DEVICE, PDSM_LUN_GROUP, BOOLEAN) { return STATUS_INVALID_DEVICE_STATE; }

// Enabling and disabling work as under Fail Over Only.
NTSTATUS DsmAaSetEnabled(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group, BOOLEAN enable) {
    return DsmFailOverSetEnabled(context, path, group, enable);
}

}  // namespace

const DSM_POLICY_TABLE DsmAutoAssignedPolicy = {
    DSM_LB_STATIC, TRUE,
    DsmAaSelect,        // select
    DsmFoInvalidate,    // invalidate
    DsmAaGetPath,       // get path
    DsmAaSetActive,     // set active
    DsmAaSelect,        // fail-over select
    DsmAaSetEnabled,    // set enabled
    nullptr,            // set weight
    nullptr,            // move
    DsmCheckPathList,
};
