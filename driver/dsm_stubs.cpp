// Zantor: the reservation and target-port-group routines the model calls,
// in their least form. The bookkeeping of who holds a LUN's reservation and
// of a path's group is kept; the reservation commands themselves are
// answered as not supported, and a group refresh reads nothing.
#include "dsm_lb.h"

// The path leaves its LUN's reservation list and holds and registers nothing.
void ForgetPathReservation(PDSM_DEVICE path) {
    if (DsmIsPathReservationListed(path)) {
        RemoveEntryList(&path->ReservationLink);
        InitializeListHead(&path->ReservationLink);
    }
    path->PathFlags &= static_cast<USHORT>(~(DSM_PATH_REGISTERED | DSM_PATH_RESERVED));
}

// The path that is to hold the LUN's reservation: the first path in use on a
// normal nexus, preferring one without a failed reservation command.
PDSM_DEVICE ChooseReservationPath(PDSM_LUN_GROUP group) {
    PDSM_DEVICE choice = nullptr;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (path->PathState != PATH_IN_USE || !path->Nexus || path->Nexus->State != NEXUS_NORMAL) continue;
        if (!choice) choice = path;
        if (!(path->PathFlags & DSM_PATH_RESERVATION_FAILED)) return path;
    }
    return choice;
}

// Queues a work item for the path's device; its routine reads no group
// states and only frees the item.
static void GroupRefreshStandIn(PDEVICE_OBJECT, PVOID value) {
    DsmFreeWorkItem(static_cast<PDSM_WORK_ITEM>(value));
}

void QueueGroupRefresh(PDSM_CONTEXT, PDSM_DEVICE path) {
    PDSM_WORK_ITEM item = DsmAllocWorkItem(path->PathDevice, nullptr);
    if (!item) return;
    IoQueueWorkItem(item->WorkItem, GroupRefreshStandIn, CriticalWorkQueue, item);
}

// The reservation handlers the request router hands requests to: each ends
// the request as not supported, with the statuses set and the waiter woken.
namespace {
NTSTATUS NotSupported(PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    if (srb && srb->SrbStatus == SRB_STATUS_PENDING) srb->SrbStatus = SRB_STATUS_ERROR;
    if (irp) irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return STATUS_NOT_SUPPORTED;
}
}  // namespace

NTSTATUS HandleResetOrBreak(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotSupported(irp, srb, event);
}

NTSTATUS Scsi2Reserve(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotSupported(irp, srb, event);
}

NTSTATUS Scsi2Release(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotSupported(irp, srb, event);
}

NTSTATUS EmulateReserve(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotSupported(irp, srb, event);
}

NTSTATUS EmulateRelease(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotSupported(irp, srb, event);
}

NTSTATUS DispatchPersistentReservation(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                                       PKEVENT event) {
    return NotSupported(irp, srb, event);
}

// The path holding the LUN's reservation, when it is in use and its last
// reservation command did not fail.
PDSM_DEVICE GetReservationHolder(PDSM_LUN_GROUP group) {
    if (IsListEmpty(&group->ReservationList)) return nullptr;
    PDSM_DEVICE first = CONTAINING_RECORD(group->ReservationList.Flink, DSM_DEVICE, ReservationLink);
    return first->PathState == PATH_IN_USE && !(first->PathFlags & DSM_PATH_RESERVATION_FAILED) ? first : nullptr;
}

// A bus reset clears reservations the storage system holds; nothing here
// tracks them per bus.
void ForgetReservationsOnBus(PDSM_CONTEXT, PDSM_NEXUS) {}

// ---------------------------------------------------------------- target port group of a new path

#include <cstring>

#include "dsm_entry.h"

namespace {

// The target port group id in MPIO's identifier list; FALSE without one.
BOOLEAN GroupIdOfList(PSTORAGE_DEVICE_ID_DESCRIPTOR list, USHORT* groupId) {
    if (!list || list->Size < offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers)) return FALSE;
    const ULONG end = list->Size;
    ULONG at = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
    const PUCHAR base = reinterpret_cast<PUCHAR>(list);
    for (ULONG n = 0; n < list->NumberOfIdentifiers; ++n) {
        if (at + offsetof(STORAGE_IDENTIFIER, Identifier) > end) return FALSE;
        auto id = reinterpret_cast<PSTORAGE_IDENTIFIER>(base + at);
        if (at + offsetof(STORAGE_IDENTIFIER, Identifier) + id->IdentifierSize > end) return FALSE;
        if (id->Type == StorageIdTypeTargetPortGroup && id->IdentifierSize >= 4) {
            *groupId = static_cast<USHORT>((id->Identifier[2] << 8) | id->Identifier[3]);
            return TRUE;
        }
        if (id->NextOffset == 0) return FALSE;
        at += id->NextOffset;
    }
    return FALSE;
}

PDSM_TPG FindTpg(PDSM_CONTEXT context, USHORT groupId) {
    for (PLIST_ENTRY e = context->TpgList.Flink; e != &context->TpgList; e = e->Flink) {
        PDSM_TPG tpg = CONTAINING_RECORD(e, DSM_TPG, Link);
        if (tpg->GroupId == groupId) return tpg;
    }
    return nullptr;
}

constexpr ULONG RTPG_DATA = 260;
constexpr ULONG RTPG_SENSE = 32;
struct RTPG_REQUEST {
    SCSI_PASS_THROUGH Header;
    UCHAR Sense[RTPG_SENSE];
    UCHAR Data[RTPG_DATA];
};

// One REPORT TARGET PORT GROUPS through the path; the groups it reports
// take their states (new ones are added).
void ReadGroupStates(PDSM_CONTEXT context, PDSM_DEVICE path) {
    auto request = static_cast<RTPG_REQUEST*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RTPG_REQUEST), DSM_TAG_TPG));
    if (!request) return;
    std::memset(request, 0, sizeof(*request));
    request->Header.Length = sizeof(SCSI_PASS_THROUGH);
    request->Header.CdbLength = 12;
    request->Header.SenseInfoLength = RTPG_SENSE;
    request->Header.DataIn = SCSI_IOCTL_DATA_IN;
    request->Header.DataTransferLength = RTPG_DATA;
    request->Header.TimeOutValue = 10;
    request->Header.SenseInfoOffset = offsetof(RTPG_REQUEST, Sense);
    request->Header.DataBufferOffset = offsetof(RTPG_REQUEST, Data);
    request->Header.Cdb[0] = SCSIOP_MAINTENANCE_IN;
    request->Header.Cdb[1] = 0x0A;
    CdbPutBe32(&request->Header.Cdb[6], RTPG_DATA);
    IO_STATUS_BLOCK io{};
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, path->PathDevice, request, request, sizeof(*request),
                                      sizeof(*request), FALSE, &io);
    if (NT_SUCCESS(io.Status) && request->Header.ScsiStatus == SCSISTAT_GOOD &&
        request->Header.DataTransferLength >= 4) {
        ULONG length = CdbGetBe32(request->Data);
        const ULONG room = request->Header.DataTransferLength - 4;
        if (length > room) length = room;
        const PUCHAR d = request->Data + 4;
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        for (ULONG at = 0; at + 8 <= length;) {
            const USHORT id = static_cast<USHORT>(CdbGetBe16(d + at + 2));
            PDSM_TPG tpg = FindTpg(context, id);
            if (!tpg) {
                tpg = static_cast<PDSM_TPG>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_TPG), DSM_TAG_TPG));
                if (!tpg) break;
                std::memset(tpg, 0, sizeof(*tpg));
                tpg->GroupId = id;
                InsertHeadList(&context->TpgList, &tpg->Link);
            }
            tpg->AccessState = d[at] & 0x0F;
            tpg->Flags = d[at + 1];
            tpg->PortCount = d[at + 7];
            at += 8 + 4 * static_cast<ULONG>(d[at + 7]);
        }
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    ExFreePoolWithTag(request, DSM_TAG_TPG);
}

}  // namespace

// The group id comes from the identifier list and the states from one
// REPORT TARGET PORT GROUPS, without the ALUA inquiry or retries.
NTSTATUS BindPathToGroup(PDSM_CONTEXT context, PDSM_DEVICE path, PSTORAGE_DEVICE_ID_DESCRIPTOR deviceIdList) {
    USHORT groupId = path->PathInfo.Protocol == PROT_ISCSI ? DSM_PSEUDO_TPG_ISCSI : DSM_PSEUDO_TPG_FCP;
    USHORT listed = 0;
    if (GroupIdOfList(deviceIdList, &listed)) {
        path->PathFlags |= DSM_PATH_ALUA;
        groupId = listed;
        ReadGroupStates(context, path);
    } else {
        path->PathFlags &= static_cast<USHORT>(~DSM_PATH_ALUA);
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_TPG tpg = FindTpg(context, groupId);
    if (!tpg) tpg = FindTpg(context, DSM_PSEUDO_TPG_FCP);
    if (tpg) {
        path->TpgId = tpg->GroupId;
        path->Tpg = tpg;
        path->PathInfo.Proxy = tpg->AccessState;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return tpg ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS RegisterKey(PDSM_CONTEXT, PDSM_LUN_GROUP, ULONG) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS ClearReservation(PDSM_CONTEXT, PDSM_LUN_GROUP, PDSM_DEVICE) { return STATUS_NOT_IMPLEMENTED; }

// The path heads the reservation list and holds the LUN's reservation.
void MarkPathReserved(PDSM_CONTEXT context, PDSM_DEVICE path) {
    PDSM_LUN_GROUP group = path->Group;
    if (!group) return;
    path->PathFlags &= static_cast<USHORT>(~DSM_PATH_RESERVATION_FAILED);
    if (DsmIsPathReservationListed(path)) RemoveEntryList(&path->ReservationLink);
    InsertHeadList(&group->ReservationList, &path->ReservationLink);
    DsmDisplayState(context, path);
    group->GroupFlags |= DSM_GROUP_RESERVED;
    path->PathFlags |= DSM_PATH_RESERVED;
    group->ReservationHolderDsmId = path->PathInfo.DsmId;
}
