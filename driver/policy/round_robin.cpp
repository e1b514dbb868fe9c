// Zantor: Round Robin (policy 2).
//
// The active set is every usable optimized path (not iSCSI); without one,
// the usable non-optimized ones; iSCSI paths only when no other path is
// active or non-optimized. Requests take the set's paths in turn.
#include "dsm_lb.h"

// The first path of the active list moves to its tail and is the answer;
// with an empty list the fallback heads it.
PDSM_DEVICE DsmRrRotate(PDSM_CONTEXT context, PDSM_LUN_GROUP group, NTSTATUS* status) {
    *status = STATUS_DEVICE_NOT_CONNECTED;
    if (!group->Policy.Initialized) DsmPolicyReselect(context, group);
    PDSM_DEVICE path;
    if (IsListEmpty(&group->ActiveList)) {
        path = DsmActivateFallback(context, group);
        if (!path) return nullptr;
    } else {
        PLIST_ENTRY first = RemoveHeadList(&group->ActiveList);
        InsertTailList(&group->ActiveList, first);
        path = CONTAINING_RECORD(first, DSM_DEVICE, ActiveLink);
    }
    *status = STATUS_SUCCESS;
    return path;
}

PDSM_DEVICE DsmRrFirstOrFallback(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    DsmPolicyReselect(context, group);
    if (!IsListEmpty(&group->ActiveList)) return CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink);
    return DsmActivateFallback(context, group);
}

namespace {

void DsmRrSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) { DsmSpreadSelect(context, group, nullptr); }

PDSM_DEVICE DsmRrInvalidate(PDSM_CONTEXT context, PDSM_NEXUS, PDSM_LUN_GROUP group) {
    return DsmRrFirstOrFallback(context, group);
}

PDSM_DEVICE DsmRrGetPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID,
                         NTSTATUS* status) {
    return DsmRrRotate(context, group, status);
}

}  // namespace

const DSM_POLICY_TABLE DsmRoundRobinPolicy = {
    .PolicyCode = DSM_LB_ROUND_ROBIN,
    .Flags = 0,
    .Select = DsmRrSelect,
    .Invalidate = DsmRrInvalidate,
    .GetPath = DsmRrGetPath,
    .SetEnabled = DsmSpreadSetEnabled,
    .CheckPathList = DsmCheckPathList,
};
