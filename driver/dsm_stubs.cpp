// Zantor: the reservation routines the model calls, in their least form:
// the reservation commands from above are answered as not supported, and
// the persistent-reservation commands of path activation do nothing.
#include "dsm_entry.h"
#include "dsm_lb.h"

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

NTSTATUS RegisterKey(PDSM_CONTEXT, PDSM_LUN_GROUP, ULONG) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS ClearReservation(PDSM_CONTEXT, PDSM_LUN_GROUP, PDSM_DEVICE) { return STATUS_NOT_IMPLEMENTED; }
