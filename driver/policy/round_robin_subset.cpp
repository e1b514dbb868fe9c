// Zantor: Round Robin with Subset (policy 3).
//
// Round robin over the subset: the usable paths marked preferred (under a
// SCSI-2 reservation only those on the reservation list). When no such path
// is usable the Round Robin rule decides the set.
#include "dsm_lb.h"

namespace {

// A preferred path; under a SCSI-2 reservation (held, not emulated) only
// one on the reservation list.
BOOLEAN InSubset(const DSM_LUN_GROUP* group, const DSM_DEVICE* path) {
    BOOLEAN scsi2 = (group->GroupFlags & DSM_GROUP_RESERVED) && !(group->GroupFlags & DSM_GROUP_PR_EMULATION);
    return path->PathInfo.PrimaryPath && !(scsi2 && !DsmIsPathReservationListed(path));
}

void DsmRrsSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) { DsmSpreadSelect(context, group, InSubset); }
BOOLEAN DsmRrsSettled(const DSM_LUN_GROUP* group) { return DsmSpreadSettled(group, InSubset); }

PDSM_DEVICE DsmRrsInvalidate(PDSM_CONTEXT context, PDSM_NEXUS, PDSM_LUN_GROUP group) {
    return DsmRrFirstOrFallback(context, group);
}

PDSM_DEVICE DsmRrsGetPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID,
                          NTSTATUS* status) {
    return DsmRrRotate(context, group, status);
}

// Active adds the path to the subset; passive takes it out while another
// member stays.
NTSTATUS DsmRrsSetActive(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group, BOOLEAN active) {
    if ((path->PathInfo.PrimaryPath != 0) == (active != 0)) return STATUS_SUCCESS;
    DsmUnsettle(group);
    if (active) {
        path->PathInfo.PrimaryPath = 1;
    } else {
        ULONG members = 0;
        for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
            members += CONTAINING_RECORD(e, DSM_DEVICE, GroupLink)->PathInfo.PrimaryPath ? 1 : 0;
        }
        if (members < 2) return STATUS_UNSUCCESSFUL;
        path->PathInfo.PrimaryPath = 0;
    }
    DsmRrsSelect(context, group);
    return STATUS_SUCCESS;
}

// Besides the common check: a LUN without a subset gets one, its optimized
// paths when it has any, else all of them.
NTSTATUS DsmRrsCheckPathList(PDSM_CONTEXT context, PDSM_LUN_GROUP group, const DSM_Load_Balance_Policy* block) {
    NTSTATUS status = DsmCheckPathList(context, group, block);
    if (!NT_SUCCESS(status)) return status;
    BOOLEAN anyPreferred = FALSE;
    BOOLEAN anyOptimized = FALSE;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (path->PathInfo.PrimaryPath) anyPreferred = TRUE;
        if (path->PathInfo.Proxy == 0) anyOptimized = TRUE;
    }
    if (anyPreferred) return STATUS_SUCCESS;
    DsmUnsettle(group);
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (!anyOptimized || path->PathInfo.Proxy == 0) path->PathInfo.PrimaryPath = 1;
    }
    return STATUS_SUCCESS;
}

}  // namespace

const DSM_POLICY_TABLE DsmRoundRobinSubsetPolicy = {
    .PolicyCode = DSM_LB_ROUND_ROBIN_SUBSET,
    .Flags = 0,
    .Select = DsmRrsSelect,
    .Invalidate = DsmRrsInvalidate,
    .GetPath = DsmRrsGetPath,
    .SetActive = DsmRrsSetActive,
    .SetEnabled = DsmSpreadSetEnabled,
    .CheckPathList = DsmRrsCheckPathList,
    .Settled = DsmRrsSettled,
};
