// Zantor: stand-ins for routines that the model calls and that later parts
// of the driver provide. Each is the least that keeps the model whole.
#include "dsm_lb.h"

// Replaced by the device claim's match over SupportedDeviceList.
BOOLEAN DsmIsSupportedDevice(PDSM_CONTEXT, const STORAGE_DEVICE_DESCRIPTOR*) { return TRUE; }

// Replaced by the reservation bookkeeping's ForgetPathReservation.
void ForgetPathReservation(PDSM_DEVICE path) {
    if (DsmIsPathReservationListed(path)) {
        RemoveEntryList(&path->ReservationLink);
        InitializeListHead(&path->ReservationLink);
    }
    path->PathFlags &= static_cast<USHORT>(~(DSM_PATH_REGISTERED | DSM_PATH_RESERVED));
}

// Replaced by the reservation bookkeeping's ChooseReservationPath: the
// first path in use on a normal nexus, preferring one without a failed
// reservation command.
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

// Replaced by the target port groups' QueueGroupRefresh: queues a work item
// for the path's device whose routine (the group read) does nothing yet.
static void GroupRefreshStandIn(PDEVICE_OBJECT, PVOID value) {
    DsmFreeWorkItem(static_cast<PDSM_WORK_ITEM>(value));
}

void QueueGroupRefresh(PDSM_CONTEXT, PDSM_DEVICE path) {
    PDSM_WORK_ITEM item = DsmAllocWorkItem(path->PathDevice, nullptr);
    if (!item) return;
    IoQueueWorkItem(item->WorkItem, GroupRefreshStandIn, CriticalWorkQueue, item);
}

// The reservation handlers the request router hands requests to: each ends
// the request as not supported yet, with the statuses set and the waiter woken.
namespace {
NTSTATUS NotYetHandled(PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    if (srb && srb->SrbStatus == SRB_STATUS_PENDING) srb->SrbStatus = SRB_STATUS_ERROR;
    if (irp) irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return STATUS_NOT_SUPPORTED;
}
}  // namespace

// Replaced by the SCSI-2 reservation handling's HandleResetOrBreak.
NTSTATUS HandleResetOrBreak(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotYetHandled(irp, srb, event);
}

// Replaced by the SCSI-2 reservation handling's Scsi2Reserve.
NTSTATUS Scsi2Reserve(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotYetHandled(irp, srb, event);
}

// Replaced by the SCSI-2 reservation handling's Scsi2Release.
NTSTATUS Scsi2Release(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotYetHandled(irp, srb, event);
}

// Replaced by the persistent reservation handling's EmulateReserve.
NTSTATUS EmulateReserve(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotYetHandled(irp, srb, event);
}

// Replaced by the persistent reservation handling's EmulateRelease.
NTSTATUS EmulateRelease(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    return NotYetHandled(irp, srb, event);
}

// Replaced by the persistent reservation handling's DispatchPersistentReservation.
NTSTATUS DispatchPersistentReservation(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                                       PKEVENT event) {
    return NotYetHandled(irp, srb, event);
}

// Replaced by the reservation bookkeeping's GetReservationHolder.
PDSM_DEVICE GetReservationHolder(PDSM_LUN_GROUP group) {
    if (IsListEmpty(&group->ReservationList)) return nullptr;
    PDSM_DEVICE first = CONTAINING_RECORD(group->ReservationList.Flink, DSM_DEVICE, ReservationLink);
    return first->PathState == PATH_IN_USE && !(first->PathFlags & DSM_PATH_RESERVATION_FAILED) ? first : nullptr;
}

// Replaced by the reservation bookkeeping's ForgetReservationsOnBus.
void ForgetReservationsOnBus(PDSM_CONTEXT, PDSM_NEXUS) {}
