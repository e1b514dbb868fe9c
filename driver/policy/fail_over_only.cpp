// Zantor: Fail Over Only (policy 1).
//
// One active path per LUN: the preferred path when it is usable, else the
// best usable path by rank, else the fallback. The only policy that lets
// MPIO (and the administrator) move the LUN to a named path.
#include "dsm_lb.h"

namespace {

constexpr ULONG DSM_MOVE_FLAGS = 0x80000001u;

// The preferred path when it is usable; only the first preferred path
// keeps its mark. Else the best by rank, the walk ending at a path that
// cannot be bettered.
void DsmFoSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    DsmSelectStart(group);
    PDSM_DEVICE preferred = nullptr;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (path->PathInfo.PrimaryPath && !preferred) {
            preferred = path;
        } else if (path->PathInfo.PrimaryPath) {
            path->PathInfo.PrimaryPath = 0;
            DsmUnsettle(group);
        }
    }
    PDSM_DEVICE chosen = preferred && DsmIsUsablePath(preferred) ? preferred : DsmBestPathByRank(context, group, TRUE);
    DsmFailOverSelectEnd(context, group, chosen);
}

PDSM_DEVICE DsmFoGetPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID,
                         NTSTATUS* status) {
    return DsmFailOverGetPath(context, group, status);
}

NTSTATUS DsmFoMove(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_NEXUS nexus, ULONG flags) {
    PDSM_DEVICE path = nullptr;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList && !path; e = e->Flink) {
        PDSM_DEVICE candidate = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (nexus && candidate->Nexus == nexus) path = candidate;
    }
    if (!path || !DsmIsUsablePath(path)) return STATUS_UNSUCCESSFUL;
    if ((flags & DSM_MOVE_FLAGS) != DSM_MOVE_FLAGS) return STATUS_UNSUCCESSFUL;
    DsmUnsettle(group);
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE other = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        other->PathInfo.PrimaryPath = other == path ? 1 : 0;
    }
    DsmMakeActivePath(context, path);
    DsmFailOverRebalance(context, path->Nexus);
    return STATUS_SUCCESS;
}

NTSTATUS DsmFoSetActive(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group, BOOLEAN active) {
    if (!DsmIsUsablePath(path)) return STATUS_UNSUCCESSFUL;
    if (!active) return STATUS_INVALID_DEVICE_STATE;
    return DsmFoMove(context, group, path->Nexus, DSM_MOVE_FLAGS);
}

NTSTATUS DsmFoCheckPathList(PDSM_CONTEXT context, PDSM_LUN_GROUP group, const DSM_Load_Balance_Policy* block) {
    NTSTATUS status = DsmCheckPathList(context, group, block);
    if (!NT_SUCCESS(status)) return status;
    ULONG primaries = 0;
    for (ULONG i = 0; i < block->DSMPathCount; ++i) primaries += block->DSM_Paths[i].PrimaryPath ? 1 : 0;
    return primaries > 1 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
}

}  // namespace

PDSM_DEVICE DsmFoInvalidate(PDSM_CONTEXT context, PDSM_NEXUS failedNexus, PDSM_LUN_GROUP group) {
    return DsmFailOverInvalidate(context, failedNexus, group);
}

const DSM_POLICY_TABLE DsmFailOverOnlyPolicy = {
    .PolicyCode = DSM_LB_FAIL_OVER_ONLY,
    .Flags = DSM_POLICY_FAIL_OVER | DSM_POLICY_SCSI2_COMPATIBLE,
    .Select = DsmFoSelect,
    .Invalidate = DsmFoInvalidate,
    .GetPath = DsmFoGetPath,
    .SetActive = DsmFoSetActive,
    .FailOverSelect = DsmFoSelect,
    .SetEnabled = DsmFailOverSetEnabled,
    .Move = DsmFoMove,
    .CheckPathList = DsmFoCheckPathList,
};
