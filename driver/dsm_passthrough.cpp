// Zantor: the driver's own SCSI pass-through requests to one path: the
// reservation commands, the break-reservation control, the sending of a
// request to the path known by a DSM ID, and the classification of every
// pass-through answer.
#include <cstring>

#include "dsm_scsi.h"

namespace {

// Builds reservation commands as pass-through requests, sends them to a path and turns the answer
// into an outcome the caller can act on. A request is built first, then sent by DSM ID, then its
// SCSI status and sense are classified; the request may be rebuilt for another try and is freed at
// the end. The request's buffer holds header, sense area and, in buffered mode, the data, and the
// answer comes back in that same memory. Classification also changes the path itself: its state,
// its registered flag and its reservation record. Small helpers at the end serve the callers'
// retry, sense and text needs.
constexpr ULONG RESERVE_BUFFER_LENGTH = DSM_PT_DATA_OFFSET;                 // 62: no data

// Shape of a reservation request: CDB length, direction, data length.
struct REQUEST_SHAPE {
    // The CDB length follows from the operation code: 6 bytes for reserve and release, 10 for the
    // persistent reservation commands.
    UCHAR CdbLength;
    UCHAR DataIn;
    ULONG DataLength;
};

// Returns FALSE for an operation code it doesn't know, or for a persistent reserve in whose length
// exceeds 0xFFFF, and then leaves the shape unset. The allocation length counts only for
// persistent reserve in; reserve and release carry no data, and persistent reserve out has a
// parameter list of fixed length.
BOOLEAN ShapeOf(UCHAR operationCode, ULONG allocationLength, REQUEST_SHAPE* shape) {
    switch (operationCode) {
        case SCSIOP_RESERVE_UNIT:
        case SCSIOP_RELEASE_UNIT:
            *shape = {6, SCSI_IOCTL_DATA_UNSPECIFIED, 0};
            return TRUE;
        case SCSIOP_PERSISTENT_RESERVE_IN:
            // The CDB carries the allocation length in 16 bits.
            if (allocationLength > 0xFFFF) return FALSE;
            *shape = {10, SCSI_IOCTL_DATA_IN, allocationLength};
            return TRUE;
        case SCSIOP_PERSISTENT_RESERVE_OUT:
            *shape = {10, SCSI_IOCTL_DATA_OUT, DSM_PR_OUT_LIST_LENGTH};
            return TRUE;
        default:
            return FALSE;
    }
}

// Expects a zeroed header, because it writes only the fields and CDB bytes that differ from zero.
// Build clears the buffer just before the call, also when it reuses one.
void FillHeader(PSCSI_PASS_THROUGH header, const DSM_DEVICE* path, UCHAR operationCode, UCHAR serviceAction,
                const REQUEST_SHAPE& shape, ULONG timeout) {
    header->Length = sizeof(SCSI_PASS_THROUGH);
    header->PathId = path->ScsiAddress.PathId;
    header->TargetId = path->ScsiAddress.TargetId;
    header->Lun = path->ScsiAddress.Lun;
    header->CdbLength = shape.CdbLength;
    // This is the room offered for sense data. The port overwrites it with the count it returned,
    // so it has to be set anew for each try.
    header->SenseInfoLength = DSM_PT_SENSE_LENGTH;
    header->DataIn = shape.DataIn;
    header->DataTransferLength = shape.DataLength;
    header->TimeOutValue = timeout;
    header->DataBufferOffset = DSM_PT_DATA_OFFSET;
    header->SenseInfoOffset = DSM_PT_SENSE_OFFSET;
    UCHAR* cdb = header->Cdb;
    cdb[0] = operationCode;
    switch (operationCode) {
        case SCSIOP_RESERVE_UNIT:
        case SCSIOP_RELEASE_UNIT:
            // The 6-byte commands carry the LUN in the top three bits of byte 1: LUN 3 becomes
            // 0x60.
            cdb[1] = static_cast<UCHAR>(path->ScsiAddress.Lun << 5);
            break;
        case SCSIOP_PERSISTENT_RESERVE_IN:
            // The service action takes the low five bits of byte 1, so the mask keeps other bits
            // out of the field.
            cdb[1] = serviceAction & 0x1F;
            CdbPutBe16(&cdb[7], shape.DataLength);
            break;
        case SCSIOP_PERSISTENT_RESERVE_OUT:
            cdb[1] = serviceAction & 0x1F;
            // Byte 2 holds the scope in its upper four bits and the reservation type in its lower
            // four, so the bare type value means scope 0, the whole logical unit. It is set for
            // every service action.
            cdb[2] = RESERVATION_TYPE_EXCLUSIVE_REGISTRANTS;  // scope 0
            CdbPutBe16(&cdb[7], DSM_PR_OUT_LIST_LENGTH);
            break;
        default:
            break;
    }
}

// A path not yet tied to a group or context gets the timeout value 0 instead of a null
// dereference.
ULONG ReservationTimeoutOf(const DSM_DEVICE* path) {
    return path->Group && path->Group->Context ? path->Group->Context->ReservationTimeout : 0;
}

// Serves both modes. The request must be zeroed or come from an earlier build, since its Buffer
// field decides between reuse and allocation. Bad parameters leave the request as it was; a failed
// allocation leaves it empty. Data is cleared on every call, so a caller has to write a parameter
// list after building, not before.
NTSTATUS Build(PDSM_DEVICE path, UCHAR operationCode, UCHAR serviceAction, PDSM_PASS_THROUGH_REQUEST request,
               ULONG allocationLength, BOOLEAN direct) {
    REQUEST_SHAPE shape;
    if (!path || !request || !ShapeOf(operationCode, allocationLength, &shape)) return STATUS_INVALID_PARAMETER;
    // Buffered data follows the header and sense area, so 256 bytes of persistent reserve in need
    // 62 + 256 = 318 bytes. In direct mode the buffer stays at 62 bytes and the 256 bytes get an
    // allocation of their own.
    const ULONG bufferLength = direct || shape.DataLength == 0 ? RESERVE_BUFFER_LENGTH
                                                               : DSM_PT_DATA_OFFSET + shape.DataLength;
    const ULONG code = direct ? IOCTL_SCSI_PASS_THROUGH_DIRECT : IOCTL_SCSI_PASS_THROUGH;

    // The previous try's buffers serve again when they have the same shape.
    if (request->Buffer &&
        (request->BufferLength != bufferLength || request->DataLength != shape.DataLength ||
         request->ControlCode != code)) {
        // Freeing also zeroes Buffer, which sends control into the allocation below.
        FreeReservationRequest(request);
    }
    if (!request->Buffer) {
        std::memset(request, 0, sizeof(*request));
        request->Buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bufferLength,
                                                                    DSM_TAG_SCSI_PASSTHROUGH));
        if (!request->Buffer) return STATUS_INSUFFICIENT_RESOURCES;
        request->BufferLength = bufferLength;
        // ControlCode has to be set before the data allocation: FreeReservationRequest uses it to
        // tell whether Data is an allocation of its own, also on the failure path below.
        request->ControlCode = code;
        request->DataLength = shape.DataLength;
        if (!direct) {
            // Here Data points into Buffer and is released with it, never separately.
            request->Data = shape.DataLength ? request->Buffer + DSM_PT_DATA_OFFSET : nullptr;
        } else if (shape.DataLength) {
            request->Data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, shape.DataLength,
                                                                      DSM_TAG_SCSI_PASSTHROUGH));
            // The header field has room for a 32-bit value, so a direct request passes a handle
            // that stands for the data pointer.
            if (request->Data) request->DataHandle = MpioPointerToHandle32(request->Data);
            if (!request->Data || !request->DataHandle) {
                FreeReservationRequest(request);
                return STATUS_INSUFFICIENT_RESOURCES;
            }
        }
    }
    // Removes the SCSI status, sense bytes and CDB of the previous try, which could otherwise be
    // read as the answer to this one.
    std::memset(request->Buffer, 0, request->BufferLength);
    if (direct && request->Data) std::memset(request->Data, 0, request->DataLength);

    auto header = ReservationHeader(request);
    FillHeader(header, path, operationCode, serviceAction, shape, ReservationTimeoutOf(path));
    // Replaces the offset FillHeader stored. A direct command without data gets 0 here, as its
    // handle was never created.
    if (direct) header->DataBufferOffset = request->DataHandle;  // offset 20: the data buffer's handle
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- requests

NTSTATUS BuildReservationRequest(PDSM_DEVICE path, UCHAR operationCode, UCHAR serviceAction,
                                 PDSM_PASS_THROUGH_REQUEST request, ULONG allocationLength) {
    return Build(path, operationCode, serviceAction, request, allocationLength, FALSE);
}

NTSTATUS BuildReservationRequestDirect(PDSM_DEVICE path, UCHAR operationCode, UCHAR serviceAction,
                                       PDSM_PASS_THROUGH_REQUEST request, ULONG allocationLength) {
    return Build(path, operationCode, serviceAction, request, allocationLength, TRUE);
}

// Accepts null, an empty request or one that is only partly built. Zeroing the structure at the
// end lets it be built again and makes a second call find nothing to release.
void FreeReservationRequest(PDSM_PASS_THROUGH_REQUEST request) {
    if (!request) return;
    if (request->ControlCode == IOCTL_SCSI_PASS_THROUGH_DIRECT && request->Data) {
        // The handle goes before the memory it refers to, so it never stands for freed pool.
        if (request->DataHandle) MpioCloseHandle32(request->DataHandle);
        ExFreePoolWithTag(request->Data, DSM_TAG_SCSI_PASSTHROUGH);
    }
    if (request->Buffer) ExFreePoolWithTag(request->Buffer, DSM_TAG_SCSI_PASSTHROUGH);
    std::memset(request, 0, sizeof(*request));
}

// ---------------------------------------------------------------- sending

NTSTATUS DsmSendToPath(PDSM_CONTEXT context, ULONG dsmId, ULONG controlCode, PVOID buffer, ULONG length,
                       PIO_STATUS_BLOCK ioStatus) {
    // Preset so that the caller finds a defined status block when no path or device matches the
    // ID.
    ioStatus->Status = STATUS_NO_SUCH_DEVICE;
    ioStatus->Information = 0;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
    PDEVICE_OBJECT device = path ? path->PathDevice : nullptr;
    // The device must outlive the command even if the path goes meanwhile.
    if (device) ObReferenceObject(device);
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!device) return STATUS_NO_SUCH_DEVICE;
    NTSTATUS status =
        DsmSendDeviceIoControlSynchronous(controlCode, device, buffer, buffer, length, length, FALSE, ioStatus);
    ObDereferenceObject(device);
    return status;
}

NTSTATUS DsmSendPassThrough(PDSM_CONTEXT context, ULONG dsmId, PDSM_PASS_THROUGH_REQUEST request,
                            PIO_STATUS_BLOCK ioStatus) {
    return DsmSendToPath(context, dsmId, request->ControlCode, request->Buffer, request->BufferLength, ioStatus);
}

// Returns a pointer into the given buffer, not a copy, or null when the header, the returned sense
// or its position doesn't fit. The classification treats null sense on a check condition as a
// reason to retry.
const SENSE_DATA* DsmPassThroughSense(const VOID* buffer, ULONG length) {
    if (!buffer || length < sizeof(SCSI_PASS_THROUGH)) return nullptr;
    auto header = static_cast<const SCSI_PASS_THROUGH*>(buffer);
    // The port leaves the number of sense bytes it returned in the header.
    if (header->SenseInfoLength < sizeof(SENSE_DATA)) return nullptr;
    const ULONG end = header->SenseInfoOffset + static_cast<ULONG>(sizeof(SENSE_DATA));
    // The middle test catches a sum that wraps in 32 bits: an offset of 0xFFFFFFFF plus the sense
    // size gives a small end that would pass the length test. The first test keeps the sense area
    // from overlapping the header.
    if (header->SenseInfoOffset < sizeof(SCSI_PASS_THROUGH) || end < header->SenseInfoOffset || end > length) {
        return nullptr;
    }
    return reinterpret_cast<const SENSE_DATA*>(static_cast<const UCHAR*>(buffer) + header->SenseInfoOffset);
}

// Addresses the unit through its port device instead of a path's device. The control returns no
// data, so only the status of the send reaches the caller.
NTSTATUS BreakReservation(PDEVICE_OBJECT portDevice, const SCSI_ADDRESS* address) {
    if (!portDevice || !address) return STATUS_INVALID_PARAMETER;
    // {32-bit length 8, port 0, path id, target id, LUN}.
    SCSI_ADDRESS input{};
    input.Length = sizeof(SCSI_ADDRESS);
    // The port number of the given address is not passed on; the request goes to the port device
    // itself.
    input.PortNumber = 0;
    input.PathId = address->PathId;
    input.TargetId = address->TargetId;
    input.Lun = address->Lun;
    IO_STATUS_BLOCK io{};
    return DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_BREAK_RESERVATION, portDevice, &input, nullptr,
                                             sizeof(input), 0, FALSE, &io);
}

// ---------------------------------------------------------------- classification

namespace {

// The first four qualifiers are read together with SCSI_ADSENSE_PARAMETERS_CHANGED, the last one
// with SCSI_ADSENSE_LUN_NOT_READY. A qualifier has no meaning without its code, so both are
// compared.
constexpr UCHAR ASCQ_RESERVATIONS_PREEMPTED = 0x03;
constexpr UCHAR ASCQ_RESERVATIONS_RELEASED = 0x04;
constexpr UCHAR ASCQ_REGISTRATIONS_PREEMPTED = 0x05;
constexpr UCHAR ASCQ_ALUA_STATE_CHANGED = 0x06;
constexpr UCHAR ASCQ_ALUA_TRANSITION = 0x0A;

// Decides by sense key first and looks at the additional codes only within it. Just the illegal
// request case rewrites the status; in the other cases it may still be a success although the
// command failed. The path must not be null.
DSM_PT_OUTCOME ClassifySense(PDSM_DEVICE path, NTSTATUS* status, const SENSE_DATA* sense) {
    const UCHAR asc = sense->AdditionalSenseCode;
    const UCHAR ascq = sense->AdditionalSenseCodeQualifier;
    switch (SenseKeyOf(sense)) {
        case SCSI_SENSE_RECOVERED_ERROR:
        case SCSI_SENSE_UNIT_ATTENTION:
        case SCSI_SENSE_BLANK_CHECK:
        case SCSI_SENSE_ABORTED_COMMAND:
            if (asc == SCSI_ADSENSE_PARAMETERS_CHANGED) {
                if (ascq == ASCQ_RESERVATIONS_PREEMPTED || ascq == ASCQ_RESERVATIONS_RELEASED ||
                    ascq == ASCQ_REGISTRATIONS_PREEMPTED) {
                    // The target reports that reservations or registrations were preempted or
                    // released, so what the path remembers of its own no longer holds.
                    ForgetPathReservation(path);
                } else if (ascq == ASCQ_ALUA_STATE_CHANGED && path->PathState == PATH_IN_USE &&
                           !(path->PathFlags & DSM_PATH_TPG_READ_RUNNING) && path->Group) {
                    // A changed access state calls for reading the target port groups again. The
                    // refresh is queued only for a path in use and only if no such read is already
                    // running on it.
                    QueueGroupRefresh(path->Group->Context, path);
                }
            }
            return DsmPtRetry;
        case SCSI_SENSE_NOT_READY:
            // A unit that is changing its access state will become ready, so this one case is
            // worth another try; other not-ready causes count as failures.
            return asc == SCSI_ADSENSE_LUN_NOT_READY && ascq == ASCQ_ALUA_TRANSITION ? DsmPtRetry : DsmPtFailure;
        case SCSI_SENSE_ILLEGAL_REQUEST:
            *status = asc == SCSI_ADSENSE_INVALID_LUN ? STATUS_NO_SUCH_DEVICE : STATUS_INVALID_DEVICE_REQUEST;
            // The status set above applies to the parameter list case too; the separate outcome
            // lets a caller tell a rejected list from a rejected command.
            return asc == SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST ? DsmPtParameterError : DsmPtFailure;
        default:
            return DsmPtFailure;
    }
}

}  // namespace

// Takes the status in and may replace it, so the decision rests on the copy made at the start.
// Success requires both an accepted status and SCSISTAT_GOOD. Besides the outcome it may update
// the path's state and flags.
DSM_PT_OUTCOME ClassifyPassThroughResult(PDSM_DEVICE path, UCHAR scsiStatus, NTSTATUS* status,
                                         const SENSE_DATA* sense) {
    DSM_PT_OUTCOME outcome;
    const NTSTATUS s = *status;
    // The SCSI status is consulted for these three only; with STATUS_SUCCESS and a check
    // condition, for example, the sense decides. Any other status ends in failure.
    if (s == STATUS_SUCCESS || s == STATUS_BUFFER_OVERFLOW || s == STATUS_IO_DEVICE_ERROR) {
        switch (scsiStatus) {
            case SCSISTAT_GOOD:
                // An I/O error with a good SCSI status means the failure lay outside the command's
                // own status, so it can't count as success.
                outcome = s == STATUS_IO_DEVICE_ERROR ? DsmPtFailure : DsmPtSuccess;
                break;
            case SCSISTAT_CHECK_CONDITION:
                // Without valid sense nothing is known of the cause.
                outcome = sense ? ClassifySense(path, status, sense) : DsmPtRetry;
                break;
            case SCSISTAT_RESERVATION_CONFLICT:
                outcome = DsmPtConflict;
                break;
            default:
                // Remaining SCSI statuses, such as busy or queue full, are treated as passing
                // conditions.
                outcome = DsmPtRetry;
                break;
        }
    } else if (s == STATUS_DELETE_PENDING) {
        // A path already removed must not fall back to pending removal.
        if (path->PathState != PATH_REMOVED && path->Group) {
            DsmSetPathState(path->Group->Context, path, PATH_PENDING_REMOVE);
        }
        outcome = DsmPtFailure;
    } else {
        outcome = DsmPtFailure;
    }
    // Retry and conflict clear the flag as well as failure, so after anything but success the path
    // no longer counts as registered. The cast is needed because the masking is done in int.
    if (outcome != DsmPtSuccess) path->PathFlags = static_cast<USHORT>(path->PathFlags & ~DSM_PATH_REGISTERED);
    return outcome;
}

// ---------------------------------------------------------------- common steps of the reservation commands

void DsmSendReservationRequest(PDSM_CONTEXT context, ULONG dsmId, PDSM_PASS_THROUGH_REQUEST request,
                               PDSM_PT_ANSWER answer) {
    IO_STATUS_BLOCK io{};
    answer->Status = DsmSendPassThrough(context, dsmId, request, &io);
    answer->Information = io.Information;
    auto header = ReservationHeader(request);
    // The header holds a device status only if the command got that far. After another failure,
    // such as an unknown DSM ID, SCSISTAT_GOOD is a filler and Status carries the error.
    answer->ScsiStatus = NT_SUCCESS(answer->Status) || answer->Status == STATUS_IO_DEVICE_ERROR ? header->ScsiStatus
                                                                                               : SCSISTAT_GOOD;
    answer->Sense = answer->ScsiStatus == SCSISTAT_CHECK_CONDITION
                        ? DsmPassThroughSense(request->Buffer, request->BufferLength)
                        : nullptr;
}

void DsmWaitReservationRetry(PDSM_CONTEXT context) {
    LARGE_INTEGER interval;
    // Relative, in 100-nanosecond units.
    interval.QuadPart = -static_cast<LONGLONG>(context->ReservationRetryInterval) * 10'000'000LL;
    // An interval of 0 retries at once. The delay blocks the thread, so the caller must not hold a
    // spin lock here.
    if (interval.QuadPart != 0) KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void DsmLeaveReservationPath(PIRP irp, PDSM_DEVICE path) {
    // The pointer goes into the current stack location without a reference, so the path has to
    // stay alive until whoever reads it is done.
    if (irp) IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument3 = path;
}

// Clears the whole sense buffer at its stated length, while DsmCopySenseToSrb may fill only part
// of it. SrbStatus is left alone.
void DsmClearSrbSense(PSCSI_REQUEST_BLOCK srb) {
    if (srb && srb->SenseInfoBuffer && srb->SenseInfoBufferLength) {
        std::memset(srb->SenseInfoBuffer, 0, srb->SenseInfoBufferLength);
    }
}

// Does nothing without sense or without a buffer for it. Copies the shorter of the two lengths, so
// a small buffer receives the leading bytes only.
void DsmCopySenseToSrb(PSCSI_REQUEST_BLOCK srb, const SENSE_DATA* sense) {
    if (!srb || !sense || !srb->SenseInfoBuffer || !srb->SenseInfoBufferLength) return;
    ULONG length = srb->SenseInfoBufferLength < sizeof(SENSE_DATA) ? srb->SenseInfoBufferLength
                                                                    : static_cast<ULONG>(sizeof(SENSE_DATA));
    std::memcpy(srb->SenseInfoBuffer, sense, length);
    // Adds the flag and keeps the status already there: an error of 0x04 becomes 0x84.
    srb->SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
}

// A command can fail at the SCSI level while the send itself succeeded, for example with a
// reservation conflict. This keeps such a success from being reported for the failed command; real
// error codes pass unchanged.
NTSTATUS DsmFailureStatusOf(NTSTATUS status) { return NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status; }

// A missing group or LunInfo gives an empty string instead of null. Otherwise the text is the one
// held by LunInfo, not a copy, so it is valid only as long as that is.
PCWSTR DsmLunPathText(PDSM_LUN_GROUP group) {
    return group && group->LunInfo ? group->LunInfo->LunPath : u"";
}

// Follows the same rule as DsmLunPathText for the FilerName text.
PCWSTR DsmSystemNameText(PDSM_LUN_GROUP group) {
    return group && group->LunInfo ? group->LunInfo->FilerName : u"";
}
