// Zantor: the path state machine, the nexus states, the display state that
// the management tools see, the list of groups that may not be settled,
// and the state names used in diagnostics.
#include "dsm_lb.h"

namespace {

// The event that announces each display state, by code (0 and 9: none).
constexpr ULONG kDisplayEvents[10] = {
    0,
    EVT_DEV_ACTIVE,
    EVT_DEV_PASSIVE,
    EVT_DEV_FAILED,
    EVT_DEV_PENDING_REMOVE,
    EVT_DEV_REMOVED,
    EVT_DEV_DISABLED,
    EVT_DEV_PENDING_ACTIVE,
    EVT_DEV_PENDING_PASSIVE,
    0,  // DEV_DEGRADED is set only by the LUN information query
};

// Display state of a path in use on a normal nexus, indexed by
// holder (bit 0), active (bit 1) and reserved (bit 2).
constexpr UCHAR kInUseDisplay[8] = {
    DEV_PASSIVE, DEV_PASSIVE, DEV_ACTIVE, DEV_ACTIVE,
    DEV_PASSIVE, DEV_PENDING_PASSIVE, DEV_PENDING_ACTIVE, DEV_ACTIVE,
};

const char* const kDisplayNames[10] = {
    nullptr,          "DEV_ACTIVE",         "DEV_PASSIVE",        "DEV_FAILED",
    "DEV_PENDING_REMOVE", "DEV_REMOVED",    "DEV_DISABLED",       "DEV_PENDING_ACTIVE",
    "DEV_PENDING_PASSIVE", "DEV_DEGRADED",
};

const char* const kNexusNames[5] = {
    nullptr, "NEXUS_CREATED", "NEXUS_NORMAL", "NEXUS_FAILED", "NEXUS_REMOVED",
};

const char kInvalidState[] = "* * * * * * I N V A L I D  S T A T E * * * * * *";

BOOLEAN IsFailOverLun(const DSM_LUN_GROUP* group) { return DsmIsFailOverLun(group); }

// The policies choose again around a nexus after a path changed there.
void ChooseAgain(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_NEXUS nexus) {
    if (!nexus) return;
    if (IsFailOverLun(path->Group)) {
        DsmFailOverRebalance(context, nexus);
    } else {
        DsmReselectAroundNexus(context, nexus);
    }
}

UCHAR PendingByPreference(const DSM_DEVICE* path) {
    return path->PathInfo.PrimaryPath == 1 ? DEV_PENDING_ACTIVE : DEV_PENDING_PASSIVE;
}

UCHAR InUseOnNormalNexus(const DSM_DEVICE* path) {
    const DSM_LUN_GROUP* group = path->Group;
    BOOLEAN scsi2 = group && !(group->GroupFlags & DSM_GROUP_PR_EMULATION);
    ULONG index = 0;
    if (scsi2 && DsmIsGroupPathReservationListed(group, path)) index |= 1;
    if (DsmIsPathActiveListed(path)) index |= 2;
    if (scsi2 && (group->GroupFlags & DSM_GROUP_RESERVED)) index |= 4;
    return kInUseDisplay[index];
}

// The display state of the path as its records stand (0: it keeps its own).
inline UCHAR DisplayCode(const DSM_DEVICE* path) {
    BOOLEAN enabled = (path->PathFlags & DSM_PATH_ENABLED) != 0;
    const DSM_NEXUS* nexus = path->Nexus;
    UCHAR code = 0;
    switch (path->PathState) {
        case PATH_NEW:
        case PATH_VERIFIED:
            code = enabled ? PendingByPreference(path) : DEV_DISABLED;
            break;
        case PATH_ASSIGNED:
            if (!enabled) {
                code = DEV_DISABLED;
            } else if (nexus && nexus->State == NEXUS_FAILED) {
                code = DEV_FAILED;
            } else {
                code = PendingByPreference(path);
            }
            break;
        case PATH_IN_USE:
            if (!enabled) {
                code = DEV_DISABLED;
            } else if (nexus && nexus->State == NEXUS_CREATED) {
                code = path->PathInfo.PrimaryPath ? DEV_PENDING_ACTIVE : DEV_PENDING_PASSIVE;
            } else if (nexus && nexus->State == NEXUS_NORMAL) {
                code = InUseOnNormalNexus(path);
            } else {
                code = DEV_FAILED;
            }
            break;
        case PATH_FAILED:
            code = enabled ? DEV_FAILED : DEV_DISABLED;
            break;
        case PATH_PENDING_REMOVE:
            code = DEV_PENDING_REMOVE;
            break;
        case PATH_REMOVED:
            code = DEV_REMOVED;
            break;
        default:
            break;
    }
    return code;
}

}  // namespace

// ---------------------------------------------------------------- path states

LONG DsmSetPathState(PDSM_CONTEXT context, PDSM_DEVICE path, LONG newState) {
    LONG current = path->PathState;
    if (newState == current) return current;
    // A path is put in use only after it was verified.
    if ((current == PATH_NEW || current == PATH_ASSIGNED) && newState == PATH_IN_USE) return current;
    if (current == PATH_FAILED && newState != PATH_VERIFIED && newState != PATH_PENDING_REMOVE &&
        newState != PATH_REMOVED) {
        return current;
    }
    if (current == PATH_PENDING_REMOVE && newState != PATH_REMOVED) return current;
    if (current == PATH_REMOVED) return current;

    DsmUnsettlePath(path);
    path->PathState = newState;
    PDSM_NEXUS nexus = path->Nexus;

    BOOLEAN leftActiveSet = FALSE;
    if (newState != PATH_IN_USE && DsmIsPathActiveListed(path)) {
        RemoveEntryList(&path->ActiveLink);
        InitializeListHead(&path->ActiveLink);
        if (IsFailOverLun(path->Group)) {
            if (nexus && nexus->ActiveCount) --nexus->ActiveCount;
            leftActiveSet = TRUE;
        }
    }

    switch (newState) {
        case PATH_NEW:
        case PATH_VERIFIED:
            if (nexus) DsmSetNexusState(context, nexus, NEXUS_NORMAL);
            DsmDisplayState(context, path);
            break;
        case PATH_ASSIGNED: {
            WCHAR nexusText[9];
            DsmFormatHex32(nexusText, nexus ? DsmNexusIdOf(nexus) : path->PathInfo.PathId);
            DsmWriteEvent(context, 2, EVT_PATH_ASSIGNED, DSM_AREA_PNP, 0, nullptr, 2, path->DsmIdText,
                          nexus ? nexus->IdText : nexusText);
            DsmDisplayState(context, path);
            break;
        }
        case PATH_IN_USE:
            if (nexus) {
                DsmSetNexusState(context, nexus, NEXUS_NORMAL);
                if (nexus->State == NEXUS_NORMAL) ChooseAgain(context, path, nexus);
            }
            DsmDisplayState(context, path);
            break;
        case PATH_FAILED:
            if (path->PathFlags & DSM_PATH_NEXUS_USABLE) break;
            if (nexus) DsmSetNexusState(context, nexus, NEXUS_FAILED);
            break;
        case PATH_PENDING_REMOVE:
            if (nexus) DsmSetNexusState(context, nexus, NEXUS_NORMAL);
            DsmDisplayState(context, path);
            if (nexus && (leftActiveSet || nexus->ActiveCount > 0)) ChooseAgain(context, path, nexus);
            break;
        case PATH_REMOVED:
            if (nexus) DsmSetNexusState(context, nexus, NEXUS_NORMAL);
            DsmDisplayState(context, path);
            break;
        default:
            break;
    }
    return newState;
}

// ---------------------------------------------------------------- nexus states

BOOLEAN DsmSetNexusState(PDSM_CONTEXT context, PDSM_NEXUS nexus, ULONG newState) {
    ULONG previous = nexus->State;
    switch (newState) {
        case NEXUS_NORMAL: {
            // The nexus recovers only when none of its paths is failed; the
            // paths before the first failed one forget their failed
            // reservations. A nexus already normal has only that to do,
            // and nothing when none of its paths can carry the mark: so
            // the paths of a claim, each asking for normal, do not walk
            // the whole chain.
            BOOLEAN failedPath = FALSE;
            if (previous != NEXUS_NORMAL || nexus->ReservationFailures) {
                for (ULONG i = 0; i < nexus->PathCount; ++i) {
                    PDSM_DEVICE path = nexus->Chain[i];
                    if (path->PathState == PATH_FAILED) {
                        failedPath = TRUE;
                        break;
                    }
                    if (path->PathFlags & DSM_PATH_RESERVATION_FAILED) {
                        path->PathFlags &= static_cast<USHORT>(~DSM_PATH_RESERVATION_FAILED);
                    }
                }
                if (!failedPath) nexus->ReservationFailures = FALSE;
            }
            if (previous == NEXUS_NORMAL || failedPath) return FALSE;
            nexus->State = NEXUS_NORMAL;
            DsmWriteEvent(context, 1, EVT_NEXUS_NORMAL, DSM_AREA_PATH_VERIFY, 0, nullptr, 1, nexus->IdText);
            // One rebalance chooses afresh for every fail-over LUN on the
            // nexus: it starts each time from the same state, so running it
            // once per such LUN would only repeat the same choices.
            BOOLEAN failOverLuns = FALSE;
            for (ULONG i = 0; i < nexus->PathCount; ++i) {
                PDSM_DEVICE path = nexus->Chain[i];
                DsmUnsettlePath(path);
                if (IsFailOverLun(path->Group)) {
                    failOverLuns = TRUE;
                } else if (path->Group) {
                    DsmPolicyReselect(context, path->Group);
                }
            }
            if (failOverLuns) DsmFailOverRebalance(context, nexus);
            return TRUE;
        }
        case NEXUS_FAILED:
            nexus->State = NEXUS_FAILED;
            DsmWriteEvent(context, 1, EVT_NEXUS_FAILED, DSM_AREA_PATH_VERIFY, 0, nullptr, 1, nexus->IdText);
            for (ULONG i = 0; i < nexus->PathCount; ++i) {
                PDSM_DEVICE path = nexus->Chain[i];
                DsmUnsettlePath(path);
                DsmDisplayState(context, path);
            }
            DsmWalkWholeNexus(context, nexus);
            if (nexus->ActiveCount > 0) DsmFailOverRebalance(context, nexus);
            return previous != NEXUS_FAILED;
        default:
            if (newState != previous) DsmUnsettleNexus(nexus);
            nexus->State = newState;
            if (newState == NEXUS_REMOVED) {
                DsmWriteEvent(context, 2, EVT_NEXUS_REMOVED, DSM_AREA_PNP, 0, nullptr, 1, nexus->IdText);
            }
            return previous != newState;
    }
}

// ---------------------------------------------------------------- display state

void DsmRefreshAccessState(PDSM_DEVICE path) {
    if (path->Tpg && path->PathInfo.Proxy != path->Tpg->AccessState) {
        DsmUnsettlePath(path);
        path->PathInfo.Proxy = path->Tpg->AccessState;
    }
}

BOOLEAN DsmDisplaySettled(const DSM_DEVICE* path) {
    const UCHAR code = DisplayCode(path);
    if (code && code != path->PathInfo.PathState) return FALSE;
    return !path->Tpg || path->PathInfo.Proxy == path->Tpg->AccessState;
}

UCHAR DsmDisplayState(PDSM_CONTEXT context, PDSM_DEVICE path) {
    const UCHAR code = DisplayCode(path);
    if (code && code != path->PathInfo.PathState) {
        path->PathInfo.PathState = code;
        DsmWriteEvent(context, 2, kDisplayEvents[code], DSM_AREA_PNP, 0, nullptr, 1, path->DsmIdText);
    }
    DsmRefreshAccessState(path);
    return path->PathInfo.PathState;
}

// ---------------------------------------------------------------- settled groups

void DsmUnsettle(PDSM_LUN_GROUP group) {
    if (!group || group->Unsettled) return;
    PDSM_CONTEXT context = group->Context;
    // The array has room for every group (DsmReserveUnsettledSlot), so
    // the second test only keeps a broken count from writing past it.
    if (!context || context->UnsettledCount >= context->UnsettledCapacity) return;
    group->Unsettled = TRUE;
    group->UnsettledSlot = context->UnsettledCount;
    context->UnsettledGroups[context->UnsettledCount++] = group;
}

void DsmForgetUnsettled(PDSM_LUN_GROUP group) {
    if (!group->Unsettled) return;
    PDSM_CONTEXT context = group->Context;
    // The last group of the array takes the place this one leaves.
    PDSM_LUN_GROUP last = context->UnsettledGroups[--context->UnsettledCount];
    context->UnsettledGroups[group->UnsettledSlot] = last;
    last->UnsettledSlot = group->UnsettledSlot;
    context->UnsettledGroups[context->UnsettledCount] = nullptr;
    group->UnsettledSlot = 0;
    group->Unsettled = FALSE;
}

BOOLEAN DsmReserveUnsettledSlot(PDSM_CONTEXT context) {
    if (context->GroupCount < context->UnsettledCapacity) return TRUE;
    PVOID groups = DsmGrowPointerArray(context->UnsettledGroups, context->UnsettledCount,
                                       &context->UnsettledCapacity, 64, DSM_TAG_CONTEXT);
    if (!groups) return FALSE;
    context->UnsettledGroups = static_cast<PDSM_LUN_GROUP*>(groups);
    return TRUE;
}

void DsmFreeUnsettledSlots(PDSM_CONTEXT context) {
    if (context->UnsettledGroups) ExFreePoolWithTag(context->UnsettledGroups, DSM_TAG_CONTEXT);
    context->UnsettledGroups = nullptr;
    context->UnsettledCount = context->UnsettledCapacity = 0;
}

void DsmUnsettleNexus(PDSM_NEXUS nexus) {
    for (ULONG i = 0; i < nexus->PathCount; ++i) DsmUnsettlePath(nexus->Chain[i]);
}

void DsmUnsettleAll(PDSM_CONTEXT context) {
    for (PLIST_ENTRY e = context->GroupList.Flink; e != &context->GroupList; e = e->Flink) {
        DsmUnsettle(CONTAINING_RECORD(e, DSM_LUN_GROUP, GroupLink));
    }
}

BOOLEAN DsmSettleIfSettled(PDSM_LUN_GROUP group) {
    if (!group->Unsettled) return TRUE;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        if (!DsmDisplaySettled(CONTAINING_RECORD(e, DSM_DEVICE, GroupLink))) return FALSE;
    }
    // A fail-over LUN is chosen for by the rebalance, never by the walk;
    // a spreading policy answers for its own rule.
    const DSM_POLICY_TABLE* table = group->Policy.Table;
    if (table && !(table->Flags & DSM_POLICY_FAIL_OVER) && !(table->Settled && table->Settled(group))) return FALSE;
    DsmForgetUnsettled(group);
    return TRUE;
}

void DsmMarkReservationFailed(PDSM_DEVICE path) {
    path->PathFlags |= DSM_PATH_RESERVATION_FAILED;
    if (path->Nexus) path->Nexus->ReservationFailures = TRUE;
}

// ---------------------------------------------------------------- names

const char* DsmDisplayStateName(ULONG state) {
    return state >= DEV_ACTIVE && state <= DEV_DEGRADED ? kDisplayNames[state] : kInvalidState;
}

const char* DsmNexusStateName(ULONG state) {
    return state >= NEXUS_CREATED && state <= NEXUS_REMOVED ? kNexusNames[state] : kInvalidState;
}
