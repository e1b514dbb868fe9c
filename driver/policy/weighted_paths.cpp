// Zantor: Weighted Paths (policy 5).
//
// One active path per LUN: the usable path of the lowest weight, the rest
// of the rank breaking ties. A change of weight makes the LUNs on the
// path's nexus choose again.
#include "dsm_lb.h"

namespace {

// The best usable path by rank, which puts the lower weight first. The
// whole list is ranked: a lighter path may follow one that ranks high on
// everything else.
void DsmWpSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    DsmSelectStart(group);
    DsmClearPreferredMarks(group);
    DsmFailOverSelectEnd(context, group, DsmBestPathByRank(context, group, FALSE));
}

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
    .PolicyCode = DSM_LB_LEAST_WEIGHT_PATH,
    .Flags = DSM_POLICY_FAIL_OVER | DSM_POLICY_SCSI2_COMPATIBLE | DSM_POLICY_RANK_BY_WEIGHT,
    .Select = DsmWpSelect,
    .Invalidate = DsmFailOverInvalidate,
    .GetPath = DsmWpGetPath,
    .FailOverSelect = DsmWpSelect,
    .SetEnabled = DsmFailOverSetEnabled,
    .SetWeight = DsmWpSetWeight,
    .CheckPathList = DsmCheckPathList,
};
