// Zantor: stand-ins for routines that the model calls and that later parts
// of the driver provide. Each is the least that keeps the model whole.
#include "dsm_entry.h"
#include "dsm_lb.h"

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

// Replaced by the persistent reservation handling's RegisterKey.
NTSTATUS RegisterKey(PDSM_CONTEXT, PDSM_LUN_GROUP, ULONG) { return STATUS_NOT_IMPLEMENTED; }

// Replaced by the persistent reservation handling's ClearReservation.
NTSTATUS ClearReservation(PDSM_CONTEXT, PDSM_LUN_GROUP, PDSM_DEVICE) { return STATUS_NOT_IMPLEMENTED; }
