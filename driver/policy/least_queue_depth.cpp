// Zantor: Dynamic Least Queue Depth (policy 4).
//
// The active set is Round Robin's; each request goes to the active path
// whose nexus carries the least outstanding weight (the sum of the size
// classes of the requests in flight), fewer active paths breaking ties.
#include "dsm_lb.h"

namespace {

void DsmLqdSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) { DsmSpreadSelect(context, group, FALSE); }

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

const DSM_POLICY_TABLE DsmLeastQueueDepthPolicy = {
    DSM_LB_DYN_LEAST_QUEUE_DEPTH, FALSE,
    DsmLqdSelect,         // select
    DsmLqdInvalidate,     // invalidate
    DsmLqdGetPath,        // get path
    nullptr,              // set active
    nullptr,              // fail-over select
    DsmSpreadSetEnabled,  // set enabled
    nullptr,              // set weight
    nullptr,              // move
    DsmCheckPathList,
};
