// Zantor: the reservation state of LUNs and paths and its bookkeeping.
//
// A cluster expects one reservation per LUN however many paths reach it.
// The LUN's reservation list holds the paths that hold (or last held) its
// reservation, most recent first; its holder DSM ID names the path that
// last became reserved. Everything here runs under the spin lock.
#include "dsm_lb.h"
#include "dsm_scsi.h"

namespace {

constexpr USHORT kForgottenMarks = DSM_PATH_REGISTERED | DSM_PATH_RESERVED;

inline void ClearPathFlags(PDSM_DEVICE path, USHORT flags) {
    path->PathFlags = static_cast<USHORT>(path->PathFlags & ~flags);
}

inline BOOLEAN UsableHolder(const DSM_DEVICE* path) {
    return path->PathState == PATH_IN_USE && !(path->PathFlags & DSM_PATH_RESERVATION_FAILED);
}

// A path joined or left its LUN's reservation list. The WMI state-change
// hook raises no event for it; the display state follows.
void ReservationListChanged(PDSM_CONTEXT context, PDSM_DEVICE path) {
    DsmUnsettlePath(path);
    if (context) DsmDisplayState(context, path);
}

}  // namespace

void MarkPathReserved(PDSM_CONTEXT context, PDSM_DEVICE path) {
    PDSM_LUN_GROUP group = path->Group;
    if (!group) return;
    ClearPathFlags(path, DSM_PATH_RESERVATION_FAILED);
    if (IsListEmpty(&group->ReservationList)) {
        DsmWriteEvent(context, 2, EVT_PATH_RESERVED, DSM_AREA_CLUSTERING, 0, nullptr, 1, path->DsmIdText);
    } else {
        PDSM_DEVICE first = CONTAINING_RECORD(group->ReservationList.Flink, DSM_DEVICE, ReservationLink);
        if (first != path) {
            ForgetPathReservation(first);
            DsmWriteEvent(context, 2, EVT_PATH_RESERVED, DSM_AREA_CLUSTERING, 0, nullptr, 1, path->DsmIdText);
        }
    }
    if (DsmIsPathReservationListed(path)) RemoveEntryList(&path->ReservationLink);
    InsertHeadList(&group->ReservationList, &path->ReservationLink);
    group->ReservationListed = TRUE;
    ReservationListChanged(context, path);
    DsmSetGroupReserved(group, TRUE);
    path->PathFlags |= DSM_PATH_RESERVED;
    group->ReservationHolderDsmId = path->PathInfo.DsmId;
}

void ForgetPathReservation(PDSM_DEVICE path) {
    PDSM_LUN_GROUP group = path->Group;
    PDSM_CONTEXT context = group ? group->Context : nullptr;
    if (path->Nexus && path->PathState == PATH_NEW) {
        if (context) DsmSetNexusState(context, path->Nexus, NEXUS_NORMAL);
        if (group && group->ReservationHolderDsmId == path->PathInfo.DsmId) {
            group->ReservationHolderDsmId = DSM_NO_DSM_ID;
        }
    }
    if (DsmIsPathReservationListed(path)) {
        RemoveEntryList(&path->ReservationLink);
        InitializeListHead(&path->ReservationLink);
        if (group) group->ReservationListed = !IsListEmpty(&group->ReservationList);
        if (group && path->PathState == PATH_IN_USE) DsmSetGroupReserved(group, FALSE);
        ReservationListChanged(context, path);
        if (context) {
            DsmWriteEvent(context, 2, EVT_PATH_RELEASED, DSM_AREA_CLUSTERING, 0, nullptr, 1, path->DsmIdText);
        }
    }
    ClearPathFlags(path, kForgottenMarks);
}

PDSM_DEVICE GetReservationHolder(PDSM_LUN_GROUP group) {
    if (IsListEmpty(&group->ReservationList)) return nullptr;
    PDSM_DEVICE first = CONTAINING_RECORD(group->ReservationList.Flink, DSM_DEVICE, ReservationLink);
    return UsableHolder(first) ? first : nullptr;
}

PDSM_DEVICE ChooseReservationPath(PDSM_LUN_GROUP group) {
    PDSM_CONTEXT context = group->Context;
    if (group->GroupFlags & DSM_GROUP_RESERVE_IN_PROGRESS) {
        // The path chosen for the RESERVE being processed keeps the choice
        // while it can carry it.
        for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
            PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
            if (!(path->PathFlags & DSM_PATH_RESERVE_TARGET)) continue;
            if (UsableHolder(path)) return path;
            ClearPathFlags(path, DSM_PATH_RESERVE_TARGET);
            break;
        }
    }
    PDSM_DEVICE chosen = DsmFallbackPath(context, group);
    if (chosen && !(group->GroupFlags & DSM_GROUP_PR_EMULATION)) {
        // SCSI-2: the reservation holder carries the LUN's I/O alone. The
        // active-list routines keep the nexus's count of active paths.
        DsmMakeActivePath(context, chosen);
    }
    return chosen;
}

void ForgetLunReservations(PDSM_LUN_GROUP group) {
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        ForgetPathReservation(path);
        if (group->Context) DsmDisplayState(group->Context, path);
    }
}

void ForgetReservationsOnBus(PDSM_CONTEXT context, PDSM_NEXUS nexus) {
    if (!nexus) return;
    // A bus reset drops SCSI-2 reservations of every target on the bus:
    // every LUN reached through a nexus on the same adapter port and bus
    // forgets its reservations, not only the LUN of the nexus's first path.
    const UCHAR port = nexus->Port;
    const UCHAR bus = nexus->Bus;
    for (PLIST_ENTRY n = context->NexusList.Flink; n != &context->NexusList; n = n->Flink) {
        PDSM_NEXUS other = CONTAINING_RECORD(n, DSM_NEXUS, Link);
        if (other->Port != port || other->Bus != bus) continue;
        for (ULONG i = 0; i < other->PathCount; ++i) {
            PDSM_DEVICE path = other->Chain[i];
            if (path->Group) ForgetLunReservations(path->Group);
        }
    }
}
