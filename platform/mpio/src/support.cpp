// The support routines a DSM calls, and the 32-bit handle routines.
#include <cstdarg>
#include <cstring>

#include "mpio/dsm_support.h"
#include "mpio/engine.h"
#include "mpio/mpio.h"

using mpio::Mpio;

// ---------------------------------------------------------------- handles

ULONG MpioPointerToHandle32(PVOID pointer) {
    // Zero stands for "no handle": it is the answer when no Mpio object is current, and the two
    // routines below treat a zero handle as nothing to look up or close.
    Mpio* m = Mpio::Current();
    return m ? m->HandleFromPointer(pointer) : 0;
}

PVOID MpioHandle32ToPointer(ULONG handle) {
    Mpio* m = Mpio::Current();
    // A zero handle is answered here with a null pointer, without a lookup in the Mpio object.
    return m && handle != 0 ? m->PointerFromHandle(handle) : nullptr;
}

void MpioCloseHandle32(ULONG handle) {
    Mpio* m = Mpio::Current();
    // Closing handle 0, or closing when no Mpio object is current, does nothing, so a caller may
    // pass on a failed MpioPointerToHandle32 result unchecked.
    if (m && handle != 0) m->CloseHandle(handle);
}

// ---------------------------------------------------------------- support routines

NTSTATUS DsmGetVersion(PMPIO_VERSION_INFO versionInfo) {
    // Fails with STATUS_NO_SUCH_DEVICE when no Mpio object is current; versionInfo is then left
    // untouched.
    Mpio* m = Mpio::Current();
    if (m == nullptr) return STATUS_NO_SUCH_DEVICE;
    return m->GetVersion(versionInfo);
}

// Sends a control request and returns its final status, which also stands in the status block.
// Both the caller's block and the return value agree on each path, so a caller may look at either.
NTSTATUS DsmSendDeviceIoControlSynchronous(ULONG ioControlCode, PDEVICE_OBJECT targetDevice, PVOID inputBuffer,
                                           PVOID outputBuffer, ULONG inputBufferLength, ULONG outputBufferLength,
                                           BOOLEAN internalDeviceIoControl, PIO_STATUS_BLOCK ioStatus) {
    KeCheckPassiveLevel("DsmSendDeviceIoControlSynchronous");
    IO_STATUS_BLOCK local{};
    // ioStatus is optional: without it the result goes to a local block, so the code below needs
    // no null checks.
    PIO_STATUS_BLOCK status = ioStatus ? ioStatus : &local;
    // A missing device is reported through the status block too, with Information set to 0, as if
    // a request had failed.
    if (targetDevice == nullptr) {
        status->Status = STATUS_INVALID_PARAMETER;
        status->Information = 0;
        return status->Status;
    }
    IoCallDeviceControlSim(targetDevice, ioControlCode, internalDeviceIoControl, inputBuffer, inputBufferLength,
                           outputBuffer, outputBufferLength, status);
    return status->Status;
}

// On success the caller owns the address block and must free it with the tag
// MPIO_TAG_SCSI_ADDRESS. On a failure past the parameter check *scsiAddress is null, and nothing
// is left to free.
NTSTATUS DsmGetScsiAddress(PDEVICE_OBJECT device, PSCSI_ADDRESS* scsiAddress) {
    if (device == nullptr || scsiAddress == nullptr) return STATUS_INVALID_PARAMETER;
    *scsiAddress = nullptr;
    auto* address = static_cast<PSCSI_ADDRESS>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SCSI_ADDRESS), MPIO_TAG_SCSI_ADDRESS));
    if (address == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(address, 0, sizeof(*address));
    IO_STATUS_BLOCK status{};
    // The result is read from the local status block, which DsmSendDeviceIoControlSynchronous
    // fills on each of its paths.
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_GET_ADDRESS, device, nullptr, address, 0, sizeof(SCSI_ADDRESS),
                                      FALSE, &status);
    // The block has not been handed out yet, so it must be freed here or it would leak.
    if (!NT_SUCCESS(status.Status)) {
        ExFreePoolWithTag(address, MPIO_TAG_SCSI_ADDRESS);
        return status.Status;
    }
    *scsiAddress = address;
    return STATUS_SUCCESS;
}

// Sends TEST UNIT READY down one path and turns the answer into an NTSTATUS. Two levels are judged
// in turn: whether the pass-through request itself ran, then what the device said in its SCSI
// status.
NTSTATUS DsmSendTUR(PDEVICE_OBJECT targetDevice) {
    KeCheckPassiveLevel("DsmSendTUR");
    if (targetDevice == nullptr) return STATUS_INVALID_PARAMETER;
    // Header and sense buffer travel as one block, because the pass-through request finds the
    // sense data by an offset from the start of the header, not by a pointer.
    struct {
        SCSI_PASS_THROUGH header;
        UCHAR sense[SENSE_BUFFER_SIZE];
    } request{};
    // Guards the offset set below: padding between the two members would make the sense data land
    // somewhere other than request.sense.
    static_assert(offsetof(decltype(request), sense) == sizeof(SCSI_PASS_THROUGH));
    request.header.Length = sizeof(SCSI_PASS_THROUGH);
    request.header.CdbLength = 6;
    request.header.SenseInfoLength = SENSE_BUFFER_SIZE;
    // The command moves no data, so neither a data length nor a data offset is set; both stay zero
    // from the initializer.
    request.header.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    // The timeout is in seconds.
    request.header.TimeOutValue = 10;
    request.header.SenseInfoOffset = sizeof(SCSI_PASS_THROUGH);
    request.header.Cdb[0] = SCSIOP_TEST_UNIT_READY;

    IO_STATUS_BLOCK status{};
    // The same block serves as input and output, so after the call the header holds the returned
    // ScsiStatus and SenseInfoLength in place of the values sent.
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, targetDevice, &request, &request, sizeof(request),
                                      sizeof(request), FALSE, &status);
    // Success here means only that the request was carried out; a device that refused the command
    // still gets this far and is sorted out by ScsiStatus.
    if (!NT_SUCCESS(status.Status)) return status.Status;
    switch (request.header.ScsiStatus) {
    case SCSISTAT_GOOD:
        return STATUS_SUCCESS;
    case SCSISTAT_CHECK_CONDITION: {
        const auto* sense = reinterpret_cast<const SENSE_DATA*>(request.sense);
        // The sense key sits in the third byte of the sense data, so fewer than 3 returned bytes
        // can't be trusted to hold it. Such a short answer counts as STATUS_IO_DEVICE_ERROR, like
        // any sense key other than "not ready".
        if (request.header.SenseInfoLength >= 3 && SenseKeyOf(sense) == SCSI_SENSE_NOT_READY)
            return STATUS_DEVICE_NOT_READY;
        return STATUS_IO_DEVICE_ERROR;
    }
    // In these three cases the device did answer, so the result is "busy" rather than an I/O
    // error.
    case SCSISTAT_BUSY:
    case SCSISTAT_QUEUE_FULL:
    case SCSISTAT_RESERVATION_CONFLICT:
        return STATUS_DEVICE_BUSY;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

// Must be called at passive level, and hands the request to the engine of the current Mpio object.
// With none current the irp is not touched here and stays with the caller.
NTSTATUS DsmSendRequest(PVOID mpioContext, PDEVICE_OBJECT targetDevice, PIRP irp, PVOID dsmId) {
    KeCheckPassiveLevel("DsmSendRequest");
    Mpio* m = Mpio::Current();
    if (m == nullptr) return STATUS_NO_SUCH_DEVICE;
    return m->Engine().SendRequest(mpioContext, targetDevice, irp, dsmId);
}

// The null device is refused before the Mpio object is looked up, so STATUS_INVALID_PARAMETER wins
// when both are missing.
NTSTATUS DsmReleaseQueue(PDEVICE_OBJECT targetDevice) {
    if (targetDevice == nullptr) return STATUS_INVALID_PARAMETER;
    Mpio* m = Mpio::Current();
    return m ? m->ReleaseQueue(targetDevice) : STATUS_NO_SUCH_DEVICE;
}

// Collects the variable arguments into a record and passes it to Mpio::Notify. The number and
// types of the arguments follow from notificationType, so a new type that carries arguments needs
// its own case here.
void DsmNotification(PVOID mpioContext, ULONG notificationType, ...) {
    Mpio* m = Mpio::Current();
    mpio::NotificationRecord record;
    record.mpioContext = mpioContext;
    record.code = notificationType;
    PLONG answer = nullptr;
    va_list args;
    va_start(args, notificationType);
    switch (notificationType) {
    // Two pointers follow the code in this case, and no answer is written back.
    case DSM_NOTIFICATION_FAIL_OVER:
        record.arg1 = va_arg(args, PVOID);
        record.arg2 = va_arg(args, PVOID);
        break;
    // Three arguments follow: a pointer, a second pointer that is read only to step over it, and
    // the address for the answer. Leaving out the middle read would take the wrong argument as the
    // answer's address.
    case DSM_NOTIFICATION_THROTTLE_IO:
    case DSM_NOTIFICATION_RESUME_IO:
        record.arg1 = va_arg(args, PVOID);
        (void)va_arg(args, PVOID);
        answer = va_arg(args, PLONG);
        break;
    // Other codes go on with no arguments read, since reading one the caller did not pass is
    // undefined.
    default:
        break;
    }
    va_end(args);
    // Without an Mpio object the answer is -1. The arguments are read before this point, so a
    // caller that gave an address gets its answer in that case as well.
    const LONG result = m ? m->Notify(record) : -1;
    if (answer != nullptr) *answer = result;
}

NTSTATUS MpioSrbStatusToNtStatus(UCHAR srbStatus) {
    // SRB_STATUS strips the flag bits, such as "autosense valid" (0x80), before the comparison. A
    // timeout with that flag, 0x89, becomes 0x09 and gives STATUS_IO_TIMEOUT.
    switch (SRB_STATUS(srbStatus)) {
    case SRB_STATUS_SUCCESS:
    // An overrun counts as success because it is also how a transfer shorter than the buffer is
    // reported; the caller must look at the transfer length to tell how much arrived.
    case SRB_STATUS_DATA_OVERRUN:
        return STATUS_SUCCESS;
    case SRB_STATUS_ABORTED:
    case SRB_STATUS_REQUEST_FLUSHED:
        return STATUS_CANCELLED;
    case SRB_STATUS_BUSY:
        return STATUS_DEVICE_BUSY;
    case SRB_STATUS_INVALID_REQUEST:
    case SRB_STATUS_BAD_FUNCTION:
    case SRB_STATUS_BAD_SRB_BLOCK_LENGTH:
        return STATUS_INVALID_DEVICE_REQUEST;
    // Here the addressed device or unit is missing, while the selection timeout group below
    // reports that it could not be reached; the two get different codes.
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
        return STATUS_NO_SUCH_DEVICE;
    case SRB_STATUS_SELECTION_TIMEOUT:
    case SRB_STATUS_INVALID_PATH_ID:
    case SRB_STATUS_NO_HBA:
        return STATUS_DEVICE_NOT_CONNECTED;
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    case SRB_STATUS_BUS_RESET:
        return STATUS_BUS_RESET;
    case SRB_STATUS_NOT_POWERED:
        return STATUS_DEVICE_NOT_READY;
    // This also takes the general SRB_STATUS_ERROR, whose cause stands in the SCSI status and
    // sense data that this routine does not see.
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}
