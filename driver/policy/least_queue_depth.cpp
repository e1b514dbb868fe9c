// Zantor: Dynamic Least Queue Depth (policy 4).
//
// The active set is Round Robin's; each request goes to the active path
// whose nexus carries the least outstanding weight (the sum of the size
// classes of the requests in flight), fewer active paths breaking ties.
#include "dsm_lb.h"

namespace {

void DsmLqdSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) { DsmSpreadSelect(context, group, nullptr); }
BOOLEAN DsmLqdSettled(const DSM_LUN_GROUP* group) { return DsmSpreadSettled(group, nullptr); }

PDSM_DEVICE LeastLoadedOrFallback(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    PDSM_DEVICE path = DsmLeastLoadedPath(group);
    return path ? path : DsmActivateFallback(context, group);
}

PDSM_DEVICE DsmLqdGetPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID,
                          NTSTATUS* status) {
    if (!group->Policy.Initialized) DsmLqdSelect(context, group);
    PDSM_DEVICE path = LeastLoadedOrFallback(context, group);
    *status = path ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
    return path;
}

PDSM_DEVICE DsmLqdInvalidate(PDSM_CONTEXT context, PDSM_NEXUS, PDSM_LUN_GROUP group) {
    DsmLqdSelect(context, group);
    return LeastLoadedOrFallback(context, group);
}

}  // namespace

PDSM_DEVICE DsmLeastLoadedPath(PDSM_LUN_GROUP group) {
    PDSM_DEVICE choice = nullptr;
    for (PLIST_ENTRY e = group->ActiveList.Flink; e != &group->ActiveList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, ActiveLink);
        PDSM_NEXUS nexus = path->Nexus;
        // The first candidate gets the same check as the rest.
        if (!nexus || nexus->State == NEXUS_FAILED || nexus->State == NEXUS_REMOVED) continue;
        PDSM_NEXUS best = choice ? choice->Nexus : nullptr;
        if (!best || nexus->OutstandingWeight < best->OutstandingWeight ||
            (nexus->OutstandingWeight == best->OutstandingWeight && nexus->ActiveCount < best->ActiveCount)) {
            choice = path;
        }
    }
    return choice;
}

const DSM_POLICY_TABLE DsmLeastQueueDepthPolicy = {
    .PolicyCode = DSM_LB_DYN_LEAST_QUEUE_DEPTH,
    .Flags = 0,
    .Select = DsmLqdSelect,
    .Invalidate = DsmLqdInvalidate,
    .GetPath = DsmLqdGetPath,
    .SetEnabled = DsmSpreadSetEnabled,
    .CheckPathList = DsmCheckPathList,
    .Settled = DsmLqdSettled,
};
