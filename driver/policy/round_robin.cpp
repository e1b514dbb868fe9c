// Zantor: Round Robin (policy 2).
//
// The active set is every usable optimized path (not iSCSI); without one,
// the usable non-optimized ones; iSCSI paths only when no other path is
// active or non-optimized. Requests take the set's paths in turn.
#include "dsm_lb.h"

namespace {

// What the rule needs to know of the LUN's usable paths as a whole.
struct SpreadSummary {
    BOOLEAN optimizedExists = FALSE;  // usable, not iSCSI, access state 0
    BOOLEAN activeExists = FALSE;     // usable, not iSCSI, access state 0 or 1
    BOOLEAN useSubset = FALSE;        // a usable member of the subset exists
};

inline void Summarize(SpreadSummary* summary, const DSM_LUN_GROUP* group, const DSM_DEVICE* path, BOOLEAN usable,
               PDSM_SUBSET_FILTER inSubset) {
    if (usable && path->PathInfo.Protocol != PROT_ISCSI) {
        if (path->PathInfo.Proxy == 0) summary->optimizedExists = TRUE;
        if (path->PathInfo.Proxy <= 1) summary->activeExists = TRUE;
    }
    if (usable && inSubset && inSubset(group, path)) summary->useSubset = TRUE;
}

// Whether a usable path belongs to the active set.
inline BOOLEAN Belongs(const SpreadSummary& summary, const DSM_LUN_GROUP* group, const DSM_DEVICE* path,
                PDSM_SUBSET_FILTER inSubset) {
    if (summary.useSubset) return inSubset(group, path);
    if (path->PathInfo.Protocol != PROT_ISCSI) {
        return path->PathInfo.Proxy == 0 || (path->PathInfo.Proxy == 1 && !summary.optimizedExists);
    }
    return !summary.activeExists;
}

}  // namespace

// The spreading class's active set (Least Queue Depth's too; Round Robin
// with Subset narrows it to its subset while a member is usable).
void DsmSpreadSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_SUBSET_FILTER inSubset) {
    BOOLEAN wasInitialized = group->Policy.Initialized;
    DsmSelectStart(group);

    SpreadSummary summary;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        BOOLEAN usable = DsmIsUsablePath(path);
        if (!wasInitialized) {
            DsmDisplayState(context, path);
        } else if (!usable && DsmIsPathActiveListed(path)) {
            DsmDeactivatePath(path);
            DsmDisplayState(context, path);
        }
        if (!inSubset && path->PathInfo.PrimaryPath) {
            path->PathInfo.PrimaryPath = 0;
            DsmUnsettle(group);
        }
        Summarize(&summary, group, path, usable, inSubset);
    }

    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (!DsmIsUsablePath(path)) continue;
        BOOLEAN belongs = Belongs(summary, group, path, inSubset);
        BOOLEAN listed = DsmIsPathActiveListed(path);
        if (belongs && !listed) {
            DsmActivatePath(path, FALSE);
            if (!inSubset) path->PathInfo.PrimaryPath = 0;  // the activation marked the group
            DsmDisplayState(context, path);
        } else if (!belongs && listed) {
            DsmDeactivatePath(path);
            DsmDisplayState(context, path);
        }
    }
    DsmSelectEnd(group);
}

// The select above, asked only whether it would change anything: it
// would when the LUN has not chosen since its last change, when an active
// path is no longer usable, when a preferred mark it clears is set, or
// when a usable path's place in the set differs from the rule's.
BOOLEAN DsmSpreadSettled(const DSM_LUN_GROUP* group, PDSM_SUBSET_FILTER inSubset) {
    if (!group->Policy.Initialized) return FALSE;
    SpreadSummary summary;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        const DSM_DEVICE* path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        const BOOLEAN usable = DsmIsUsablePath(path);
        if (!usable && DsmIsPathActiveListed(path)) return FALSE;
        if (!inSubset && path->PathInfo.PrimaryPath) return FALSE;
        Summarize(&summary, group, path, usable, inSubset);
    }
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        const DSM_DEVICE* path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (!DsmIsUsablePath(path)) continue;
        if (Belongs(summary, group, path, inSubset) != DsmIsPathActiveListed(path)) return FALSE;
    }
    return TRUE;
}

NTSTATUS DsmSpreadSetEnabled(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group, BOOLEAN enable) {
    DsmUnsettle(group);
    if (enable) {
        path->PathFlags |= DSM_PATH_ENABLED;
    } else {
        if (DsmCountOtherUsablePaths(group, path) == 0) return STATUS_UNSUCCESSFUL;
        path->PathFlags &= static_cast<USHORT>(~DSM_PATH_ENABLED);
        DsmDeactivatePath(path);
    }
    DsmPolicyReselect(context, group);
    return STATUS_SUCCESS;
}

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
BOOLEAN DsmRrSettled(const DSM_LUN_GROUP* group) { return DsmSpreadSettled(group, nullptr); }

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
    .Settled = DsmRrSettled,
};
