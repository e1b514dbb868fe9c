// Zantor: Weighted Paths (policy 5).
//
// One active path per LUN: the usable path of the lowest weight, the rest
// of the rank breaking ties. A change of weight makes the LUNs on the
// path's nexus choose again.
#include "dsm_lb.h"


namespace {

void DsmWpSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) { DsmFailOverSelect(context, group, DsmRuleWeighted); }

PDSM_DEVICE DsmWpGetPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID,
                         NTSTATUS* status) {
    return DsmFailOverGetPath(context, group, status);
}

NTSTATUS DsmWpSetWeight(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP, ULONG weight) {
    if (weight != path->PathInfo.PathWeight) {
        path->PathInfo.PathWeight = weight;
        DsmFailOverRebalance(context, path->Nexus);
    }
    return STATUS_SUCCESS;
}

}  // namespace

const DSM_POLICY_TABLE DsmWeightedPathsPolicy = {
    DSM_LB_LEAST_WEIGHT_PATH, TRUE,
    DsmWpSelect,        // select
    DsmFoInvalidate,    // invalidate
    DsmWpGetPath,       // get path
    nullptr,            // set active
    DsmWpSelect,        // fail-over select
    DsmFoSetEnabled,    // set enabled
    DsmWpSetWeight,     // set weight
    nullptr,            // move
    DsmCheckPathList,
};
