// Zantor: the load-balance core.
//
// Policy codes and classes, installing a policy's table on a LUN, MPIO's
// DsmLBGetPath, the fallback path, the preference rank, the active-list
// helpers that keep each nexus's active count exact, the frames of the two
// classes' selections, and the two ways the policies choose again around a
// nexus (fail-over rebalance, reselection) and the one around a LUN whose
// paths' access states changed. Each policy's own rule is in
// its file under policy/. Everything but DsmLBGetPath runs with the spin
// lock held.
#include "dsm_lb.h"

namespace {

BOOLEAN IsFailOverGroup(const DSM_LUN_GROUP* group) { return DsmIsFailOverLun(group); }

// The table of a code, refused codes included.
const DSM_POLICY_TABLE* KnownPolicy(ULONG policyCode) {
    for (ULONG i = 0; i < DsmPolicyTableCount; ++i) {
        if (DsmPolicyTables[i]->PolicyCode == policyCode) return DsmPolicyTables[i];
    }
    return nullptr;
}

void WriteLunEvent(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG eventId) {
    static const WCHAR empty[1] = {0};
    PZANTOR_LUNINFO info = group->LunInfo;
    DsmWriteEvent(context, 1, eventId, DSM_AREA_IO_PATH, 0, nullptr, 2, info ? info->LunPath : empty,
                  info ? info->FilerName : empty);
}

BOOLEAN IsEnabled(const DSM_DEVICE* path) { return (path->PathFlags & DSM_PATH_ENABLED) ? TRUE : FALSE; }

// The SCSI-2 reservation of a LUN is held (not emulated).
BOOLEAN HoldsScsi2Reservation(const DSM_LUN_GROUP* group) {
    return (group->GroupFlags & DSM_GROUP_RESERVED) && !(group->GroupFlags & DSM_GROUP_PR_EMULATION);
}

// The first path of MPIO's list that can be used to reach the LUN: present,
// not removed, attached to a group.
PDSM_DEVICE FirstListedPath(PDSM_IDS list) {
    if (!list) return nullptr;
    for (ULONG i = 0; i < list->Count; ++i) {
        auto path = static_cast<PDSM_DEVICE>(list->IdList[i]);
        if (path && path->Group && path->PathState != PATH_REMOVED) return path;
    }
    return nullptr;
}

// The nexus of the first path of the list that has one.
PDSM_NEXUS FirstListedNexus(PDSM_IDS list) {
    for (ULONG i = 0; i < list->Count; ++i) {
        auto path = static_cast<PDSM_DEVICE>(list->IdList[i]);
        if (path && path->Group && path->PathState != PATH_REMOVED && path->Nexus) return path->Nexus;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- codes and tables

BOOLEAN DsmIsFailOverPolicy(ULONG policyCode) {
    const DSM_POLICY_TABLE* table = DsmPolicyTableOf(policyCode);
    return table && (table->Flags & DSM_POLICY_FAIL_OVER) ? TRUE : FALSE;
}

BOOLEAN DsmIsFailOverLun(const DSM_LUN_GROUP* group) {
    return group && group->Policy.Table && (group->Policy.Table->Flags & DSM_POLICY_FAIL_OVER) ? TRUE : FALSE;
}

const DSM_POLICY_TABLE* DsmPolicyTableOf(ULONG policyCode) {
    const DSM_POLICY_TABLE* table = KnownPolicy(policyCode);
    return table && !(table->Flags & DSM_POLICY_REFUSED) ? table : nullptr;
}

NTSTATUS DsmValidatePolicy(PDSM_CONTEXT, ULONG policyCode) {
    const DSM_POLICY_TABLE* table = KnownPolicy(policyCode);
    if (!table) return STATUS_INVALID_PARAMETER;
    return (table->Flags & DSM_POLICY_REFUSED) ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
}

NTSTATUS DsmCheckPolicyAllowed(PDSM_CONTEXT context, PDSM_LUN_GROUP, ULONG policyCode) {
    const DSM_POLICY_TABLE* table = DsmPolicyTableOf(policyCode);
    if (!table) return STATUS_INVALID_PARAMETER;
    // Spreading I/O over several paths cannot follow a SCSI-2 reservation.
    if ((context->SettingFlags & DSM_FLAG_FORCE_SCSI2_RESERVATIONS) && !(table->Flags & DSM_POLICY_SCSI2_COMPATIBLE)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DsmInstallPolicy(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG policyCode) {
    NTSTATUS status = DsmValidatePolicy(context, policyCode);
    if (!NT_SUCCESS(status)) return status;
    const DSM_POLICY_TABLE* table = DsmPolicyTableOf(policyCode);

    // The active list was made, and counted, under the old policy's rule:
    // it is emptied under that rule and the new policy starts afresh. A
    // fail-over policy chooses at the next request; until then its LUN
    // shows no active path.
    while (!IsListEmpty(&group->ActiveList)) {
        PDSM_DEVICE path = CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink);
        DsmDeactivatePath(path);
        if (table->Flags & DSM_POLICY_FAIL_OVER) DsmDisplayState(context, path);
    }

    DsmUnsettle(group);
    group->Policy.PolicyCode = policyCode;
    group->Policy.Table = table;
    group->Policy.Initialized = FALSE;
    if (!(table->Flags & DSM_POLICY_FAIL_OVER)) table->Select(context, group);
    return STATUS_SUCCESS;
}

void DsmPolicyReselect(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    if (group && group->Policy.Table && group->Policy.Table->Select) group->Policy.Table->Select(context, group);
}

// ---------------------------------------------------------------- DsmLBGetPath

PDSM_LUN_GROUP DsmGroupOfList(PDSM_IDS dsmList) {
    PDSM_DEVICE path = FirstListedPath(dsmList);
    return path ? path->Group : nullptr;
}

PVOID DsmLBGetPath(PVOID dsmContext, PSCSI_REQUEST_BLOCK srb, PDSM_IDS dsmList, PVOID currentPath,
                   NTSTATUS* status) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    NTSTATUS result = STATUS_SUCCESS;
    ULONG answer = 0;

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);

    PDSM_LUN_GROUP group = DsmGroupOfList(dsmList);
    if (!group) {
        // No path of the list leads to a LUN: nothing to dereference.
        KeReleaseInStackQueuedSpinLock(&lock);
        if (status) *status = STATUS_NO_SUCH_DEVICE;
        return nullptr;
    }

    const DSM_POLICY_TABLE* table = group->Policy.Table;
    PDSM_DEVICE chosen = nullptr;
    if (!table || !table->Select) {
        result = STATUS_INVALID_DEVICE_STATE;
    } else {
        if (!group->Policy.Initialized) {
            PDSM_NEXUS nexus = FirstListedNexus(dsmList);
            if (nexus) {
                if (table->Flags & DSM_POLICY_FAIL_OVER) {
                    DsmFailOverRebalance(context, nexus);
                } else {
                    DsmReselectAroundNexus(context, nexus);
                }
            }
        }
        chosen = table->GetPath(context, group, srb, dsmList, currentPath, &result);
    }

    if (HoldsScsi2Reservation(group)) {
        PDSM_DEVICE holder = GetReservationHolder(group);
        if (holder && holder != chosen && holder->Nexus && holder->Nexus->State == NEXUS_NORMAL) chosen = holder;
    }

    if (chosen && chosen->Nexus) answer = DsmNexusIdOf(chosen->Nexus);
    group->LastChosenDsmId = chosen ? chosen->PathInfo.DsmId : DSM_NO_DSM_ID;
    if (answer == 0) {
        // No path identifier is never a success: MPIO must fail the request.
        if (NT_SUCCESS(result)) result = STATUS_DEVICE_NOT_CONNECTED;
        WriteLunEvent(context, group, EVT_NO_PATH_FOR_LUN);
    } else {
        result = STATUS_SUCCESS;
    }

    KeReleaseInStackQueuedSpinLock(&lock);
    if (status) *status = result;
    return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(answer));
}

// ---------------------------------------------------------------- paths

BOOLEAN DsmIsUsablePath(const DSM_DEVICE* path) {
    return path->PathState == PATH_IN_USE && IsEnabled(path) && path->Nexus && path->Nexus->State == NEXUS_NORMAL;
}

ULONG DsmCountOtherUsablePaths(PDSM_LUN_GROUP group, const DSM_DEVICE* path) {
    ULONG count = 0;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE other = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (other != path && DsmIsUsablePath(other)) ++count;
    }
    return count;
}

ULONG DsmPreferenceRank(PDSM_CONTEXT context, const DSM_DEVICE* a, const DSM_DEVICE* b) {
    ULONG rank = 0;
    const DSM_LUN_GROUP* group = a->Group;
    if (group && group->Policy.Table && (group->Policy.Table->Flags & DSM_POLICY_RANK_BY_WEIGHT)) {
        rank |= a->PathInfo.PathWeight < b->PathInfo.PathWeight ? 0x20000 : 0x10000;
    }
    BOOLEAN iscsiLast = (context->SettingFlags & DSM_FLAG_ISCSI_LEAST_PREFERRED) && a->PathInfo.Protocol == PROT_ISCSI;
    rank |= iscsiLast ? 0x1000 : 0x2000;
    rank |= a->PathInfo.Proxy == 0 ? 0x200 : 0x100;
    if (group && !(group->GroupFlags & DSM_GROUP_PR_EMULATION) &&
        ((a->PathFlags & DSM_PATH_RESERVE_TARGET) || DsmIsGroupPathReservationListed(group, a))) {
        rank |= 0x20;
    }
    ULONG countA = a->Nexus ? a->Nexus->ActiveCount : 0;
    ULONG countB = b->Nexus ? b->Nexus->ActiveCount : 0;
    if (countA == 0) rank |= 0x10;
    rank |= countA < countB ? 0x2 : 0x1;
    return rank;
}

PDSM_DEVICE DsmBestPathByRank(PDSM_CONTEXT context, PDSM_LUN_GROUP group, BOOLEAN earlyStop) {
    PDSM_DEVICE best = nullptr;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE candidate = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (!DsmIsUsablePath(candidate)) continue;
        if (!best) {
            best = candidate;
            continue;
        }
        ULONG bestRank = DsmPreferenceRank(context, best, candidate);
        ULONG candidateRank = DsmPreferenceRank(context, candidate, best);
        ULONG winnerRank = bestRank;
        if (bestRank < candidateRank) {
            best = candidate;
            winnerRank = candidateRank;
        }
        // An optimized, not least-preferred path that holds the reservation
        // or sits on an idle nexus cannot be bettered.
        if (earlyStop && winnerRank >= 0x2210) break;
    }
    return best;
}

PDSM_DEVICE DsmFallbackPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    PDSM_DEVICE choice = nullptr;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE candidate = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (candidate->PathState != PATH_IN_USE || !candidate->Nexus || candidate->Nexus->State != NEXUS_NORMAL) {
            continue;
        }
        if (!choice) choice = candidate;
        if (!(candidate->PathFlags & DSM_PATH_RESERVATION_FAILED)) {
            choice = candidate;
            if (IsEnabled(candidate)) break;
        } else if (!IsEnabled(choice) && IsEnabled(candidate)) {
            choice = candidate;
        }
    }
    if (!choice) {
        WriteLunEvent(context, group, EVT_NO_FALLBACK);
        return nullptr;
    }
    if (!IsEnabled(choice)) {
        DsmWriteEvent(context, 1, EVT_FALLBACK_DISABLED, DSM_AREA_IO_PATH, 0, nullptr, 1, choice->DsmIdText);
    }
    return choice;
}

// ---------------------------------------------------------------- active list

void DsmActivatePath(PDSM_DEVICE path, BOOLEAN atHead) {
    if (DsmIsPathActiveListed(path) || !path->Group) return;
    DsmUnsettle(path->Group);
    if (atHead) {
        InsertHeadList(&path->Group->ActiveList, &path->ActiveLink);
    } else {
        InsertTailList(&path->Group->ActiveList, &path->ActiveLink);
    }
    if (path->Nexus && IsFailOverGroup(path->Group)) ++path->Nexus->ActiveCount;
}

void DsmDeactivatePath(PDSM_DEVICE path) {
    if (!DsmIsPathActiveListed(path)) return;
    DsmUnsettlePath(path);
    RemoveEntryList(&path->ActiveLink);
    InitializeListHead(&path->ActiveLink);
    if (path->Nexus && IsFailOverGroup(path->Group) && path->Nexus->ActiveCount) --path->Nexus->ActiveCount;
}

void DsmRecountNexus(PDSM_NEXUS nexus) {
    ULONG count = 0;
    for (ULONG i = 0; i < nexus->PathCount; ++i) {
        PDSM_DEVICE path = nexus->Chain[i];
        if (DsmIsPathActiveListed(path) && IsFailOverGroup(path->Group)) ++count;
    }
    nexus->ActiveCount = count;
}

UCHAR DsmMakeActivePath(PDSM_CONTEXT context, PDSM_DEVICE path) {
    PDSM_LUN_GROUP group = path->Group;
    // Whatever the policy and wherever the path stood, it ends as the one
    // member of the list: every other path leaves, the path is never
    // inserted twice.
    PLIST_ENTRY e = group->ActiveList.Flink;
    while (e != &group->ActiveList) {
        PDSM_DEVICE other = CONTAINING_RECORD(e, DSM_DEVICE, ActiveLink);
        e = e->Flink;
        if (other == path) continue;
        DsmDeactivatePath(other);
        DsmDisplayState(context, other);
    }
    DsmActivatePath(path, TRUE);
    return DsmDisplayState(context, path);
}

PDSM_DEVICE DsmActivateFallback(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    PDSM_DEVICE fallback = DsmFallbackPath(context, group);
    if (!fallback) return nullptr;
    DsmActivatePath(fallback, TRUE);
    DsmDisplayState(context, fallback);
    return fallback;
}

// ---------------------------------------------------------------- selections

void DsmSelectStart(PDSM_LUN_GROUP group) {
    if (group->Policy.Initialized) return;
    while (!IsListEmpty(&group->ActiveList)) {
        DsmDeactivatePath(CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink));
    }
    group->LastChosenDsmId = DSM_NO_DSM_ID;
}

void DsmSelectEnd(PDSM_LUN_GROUP group) { group->Policy.Initialized = TRUE; }

void DsmClearPreferredMarks(PDSM_LUN_GROUP group) {
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        // Written only when set: a rebalance passes over many paths whose
        // mark is already clear.
        if (path->PathInfo.PrimaryPath) {
            path->PathInfo.PrimaryPath = 0;
            DsmUnsettle(group);
        }
    }
}

void DsmFailOverSelectEnd(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE chosen) {
    if (!chosen) chosen = DsmFallbackPath(context, group);
    if (chosen) DsmMakeActivePath(context, chosen);
    DsmSelectEnd(group);
}

PDSM_DEVICE DsmFailOverGetPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, NTSTATUS* status) {
    *status = STATUS_DEVICE_NOT_CONNECTED;
    if (!group->Policy.Initialized) DsmPolicyReselect(context, group);
    if (IsListEmpty(&group->ActiveList)) DsmActivateFallback(context, group);
    if (IsListEmpty(&group->ActiveList)) return nullptr;
    *status = STATUS_SUCCESS;
    return CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink);
}

PDSM_DEVICE DsmFailOverInvalidate(PDSM_CONTEXT context, PDSM_NEXUS, PDSM_LUN_GROUP group) {
    DsmPolicyReselect(context, group);
    if (IsListEmpty(&group->ActiveList)) return nullptr;
    return CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink);
}

NTSTATUS DsmFailOverSetEnabled(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group, BOOLEAN enable) {
    DsmUnsettle(group);
    if (enable) {
        path->PathFlags |= DSM_PATH_ENABLED;
        if (DsmIsUsablePath(path)) DsmFailOverRebalance(context, path->Nexus);
        return STATUS_SUCCESS;
    }
    if (DsmCountOtherUsablePaths(group, path) == 0) return STATUS_UNSUCCESSFUL;
    path->PathFlags &= static_cast<USHORT>(~DSM_PATH_ENABLED);
    if (DsmIsPathActiveListed(path)) {
        DsmDeactivatePath(path);
        if (path->Nexus) DsmFailOverRebalance(context, path->Nexus);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- weight of a request

ULONGLONG DsmIoSizeClass(const UCHAR* cdb, ULONG cdbLength) {
    if (!cdb || cdbLength == 0) return 1;
    ULONG length;
    switch (cdb[0]) {
        case SCSIOP_READ6:
        case SCSIOP_WRITE6:
            if (cdbLength < 6) return 1;
            length = cdb[4];
            break;
        case SCSIOP_READ:
        case SCSIOP_WRITE:
        case SCSIOP_WRITE_VERIFY:
            if (cdbLength < 10) return 1;
            length = CdbGetBe16(cdb + 7);
            break;
        case SCSIOP_READ12:
        case SCSIOP_WRITE12:
            if (cdbLength < 12) return 1;
            length = CdbGetBe32(cdb + 6);
            break;
        case SCSIOP_READ16:
        case SCSIOP_WRITE16:
        case SCSIOP_WRITE_VERIFY16:
            if (cdbLength < 16) return 1;
            length = CdbGetBe32(cdb + 10);
            break;
        default:
            return 1;
    }
    if (length == 0) length = 1;
    return static_cast<ULONGLONG>(length) << 16;
}

// ---------------------------------------------------------------- policy blocks

PDSM_DEVICE DsmLunPathOfIdentifier(PDSM_LUN_GROUP group, ULONGLONG pathIdentifier) {
    if (pathIdentifier >> 32) return nullptr;
    ULONG nexusId = static_cast<ULONG>(pathIdentifier);
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (path->Nexus && DsmNexusIdOf(path->Nexus) == nexusId) return path;
    }
    return nullptr;
}

NTSTATUS DsmCheckPathList(PDSM_CONTEXT, PDSM_LUN_GROUP group, const DSM_Load_Balance_Policy* block) {
    if (block->DSMPathCount != group->PathCount) return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < block->DSMPathCount; ++i) {
        if (!DsmLunPathOfIdentifier(group, block->DSM_Paths[i].DsmPathId)) return STATUS_INVALID_PARAMETER;
    }
    // Every path of the LUN must be named (a path named twice leaves another out).
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        BOOLEAN named = FALSE;
        for (ULONG i = 0; i < block->DSMPathCount && !named; ++i) {
            named = DsmLunPathOfIdentifier(group, block->DSM_Paths[i].DsmPathId) == path;
        }
        if (!named) return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- choosing again around a nexus

void DsmFailOverRebalance(PDSM_CONTEXT context, PDSM_NEXUS nexus) {
    if (!nexus) return;
    // The fail-over LUNs on the nexus give up their active paths; the
    // counts of the nexuses those paths were on drop with them, so the
    // selections below see exactly what the other LUNs keep active.
    for (ULONG i = 0; i < nexus->PathCount; ++i) {
        PDSM_DEVICE path = nexus->Chain[i];
        PDSM_LUN_GROUP group = path->Group;
        if (!IsFailOverGroup(group)) continue;
        while (!IsListEmpty(&group->ActiveList)) {
            DsmDeactivatePath(CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink));
        }
    }

    // Policy by policy, in the order of the registered tables, each LUN in
    // the nexus's path order. Each LUN then shows its paths as they now
    // stand, while its records are at hand: what a path shows depends on
    // its own LUN only, so the selections after it change none of it.
    for (ULONG t = 0; t < DsmPolicyTableCount; ++t) {
        const DSM_POLICY_TABLE* table = DsmPolicyTables[t];
        if (!(table->Flags & DSM_POLICY_FAIL_OVER) || !table->FailOverSelect) continue;
        for (ULONG i = 0; i < nexus->PathCount; ++i) {
            PDSM_DEVICE path = nexus->Chain[i];
            PDSM_LUN_GROUP group = path->Group;
            if (!group || group->Policy.Table != table) continue;
            table->FailOverSelect(context, group);
            for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
                DsmDisplayState(context, CONTAINING_RECORD(e, DSM_DEVICE, GroupLink));
            }
        }
    }
}

namespace {

// One step of the walk around a nexus: the path shows what it is, and a
// spreading LUN chooses again.
void WalkStep(PDSM_CONTEXT context, PDSM_DEVICE path) {
    DsmDisplayState(context, path);
    PDSM_LUN_GROUP group = path->Group;
    if (group && group->Policy.Table && !IsFailOverGroup(group)) group->Policy.Table->Select(context, group);
}

// At most this many paths are taken out of the chain's order: more, and
// the walk goes down the chain instead.
constexpr ULONG kMaxUnsettledSteps = 64;

// The walk over the unsettled groups' paths on the nexus only, in the
// chain's order. FALSE (nothing done) when there are too many of them.
BOOLEAN WalkUnsettled(PDSM_CONTEXT context, PDSM_NEXUS nexus) {
    PDSM_DEVICE steps[kMaxUnsettledSteps];
    ULONG count = 0;
    for (ULONG u = 0; u < context->UnsettledCount; ++u) {
        PDSM_LUN_GROUP group = context->UnsettledGroups[u];
        for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
            PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
            if (path->Nexus != nexus) continue;
            if (count == kMaxUnsettledSteps) return FALSE;
            // Into chain order as they come (there are few).
            ULONG at = count++;
            while (at > 0 && steps[at - 1]->ChainSeq > path->ChainSeq) {
                steps[at] = steps[at - 1];
                --at;
            }
            steps[at] = path;
        }
    }
    // A step may put a group on the list (it marks what it changes), never
    // a path on the nexus that is not in steps: it touches its own LUN only.
    for (ULONG i = 0; i < count; ++i) WalkStep(context, steps[i]);
    for (ULONG i = 0; i < count; ++i) DsmSettleIfSettled(steps[i]->Group);
    return TRUE;
}

}  // namespace

void DsmReselectAroundNexus(PDSM_CONTEXT context, PDSM_NEXUS nexus) {
    if (!nexus) return;
    // Every step of a settled LUN would change nothing (dsm_model.h), so
    // the walk visits only the paths of the LUNs on the unsettled list,
    // when there are fewer of those than paths on the chain and every path
    // on the chain has a LUN to be listed by.
    if (!context->WalkWholeChains && nexus->UngroupedPaths == 0 && context->UnsettledCount < nexus->PathCount &&
        WalkUnsettled(context, nexus)) {
        return;
    }
    for (ULONG i = 0; i < nexus->PathCount; ++i) {
        PDSM_DEVICE path = nexus->Chain[i];
        WalkStep(context, path);
        // Checked here, while its records are at hand: a later step of the
        // same LUN changes nothing once it is settled.
        if (path->Group && path->Group->Unsettled) DsmSettleIfSettled(path->Group);
    }
}

void DsmWalkWholeNexus(PDSM_CONTEXT context, PDSM_NEXUS nexus) {
    for (ULONG i = 0; i < nexus->PathCount; ++i) WalkStep(context, nexus->Chain[i]);
}

// ---------------------------------------------------------------- choosing again after access states changed

void DsmReselectForAccessStates(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    const DSM_POLICY_TABLE* table = group ? group->Policy.Table : nullptr;
    // A LUN that has not chosen yet chooses at its next request, from the
    // copies as they are now.
    if (!table || !table->Select || !group->Policy.Initialized) return;
    if (!IsFailOverGroup(group)) {
        // The spreading rule takes the optimized paths: the set follows
        // the new states, only the paths that join or leave it change.
        table->Select(context, group);
        return;
    }

    // A fail-over LUN keeps its active path while that path is still
    // optimized: another optimized path would serve it no better, and
    // moving it would only shift the LUN between the nexuses for nothing.
    // When the path is no longer optimized (the storage system now serves
    // the LUN through the other controller's ports), the LUN gives it up
    // and its policy chooses afresh, which puts an optimized path first.
    // Fail Over Only still takes the administrator's preferred path when it
    // is usable, as at every other choice: that path was named on purpose,
    // and it carries the I/O again once it is optimized.
    PDSM_DEVICE current = IsListEmpty(&group->ActiveList)
                              ? nullptr
                              : CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink);
    if (current && current->PathInfo.Proxy == 0 && DsmIsUsablePath(current)) return;

    // Its own active path leaves first and uncounts itself, so that the
    // ranking sees exactly what the other LUNs keep active on each nexus.
    while (!IsListEmpty(&group->ActiveList)) {
        DsmDeactivatePath(CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink));
    }
    (table->FailOverSelect ? table->FailOverSelect : table->Select)(context, group);
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        DsmDisplayState(context, CONTAINING_RECORD(e, DSM_DEVICE, GroupLink));
    }
}
