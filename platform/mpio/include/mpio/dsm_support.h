// The support routines MPIO offers a DSM, called as a DSM calls them.
// Each acts on the MPIO of the calling thread's host.
#pragma once

#include "mpio/dsm_interface.h"
#include "mpio/handle32.h"
#include "mpio/scsi.h"

// Statuses the port and MPIO give that the shared header does not name.
#ifndef STATUS_TIMEOUT
#define STATUS_TIMEOUT NtStatus(0x00000102u)
#endif
#ifndef STATUS_BUS_RESET
#define STATUS_BUS_RESET NtStatus(0x8000001Du)
#endif
#ifndef STATUS_DATA_OVERRUN
#define STATUS_DATA_OVERRUN NtStatus(0xC000003Cu)
#endif

// The framework's version: four unsigned 32-bit words, 16 bytes.
struct MPIO_VERSION_INFO {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG ProductBuild;
    ULONG QfeNumber;
};
using PMPIO_VERSION_INFO = MPIO_VERSION_INFO*;
static_assert(sizeof(MPIO_VERSION_INFO) == 16, "the version record is 16 bytes");

// Fills the record. STATUS_INVALID_PARAMETER for a null record; whatever
// failure the host's MPIO is set to give.
NTSTATUS DsmGetVersion(PMPIO_VERSION_INFO versionInfo);

// Sends a device control to the device and waits for it. The status block
// gets the status and the number of bytes returned; the same status is
// returned. Only at PASSIVE_LEVEL.
NTSTATUS DsmSendDeviceIoControlSynchronous(ULONG ioControlCode, PDEVICE_OBJECT targetDevice, PVOID inputBuffer,
                                           PVOID outputBuffer, ULONG inputBufferLength, ULONG outputBufferLength,
                                           BOOLEAN internalDeviceIoControl, PIO_STATUS_BLOCK ioStatus);

// The SCSI address of a path device in a record that MPIO allocates from
// non-paged pool (tag MPIO_TAG_SCSI_ADDRESS); the caller frees it with
// ExFreePool.
NTSTATUS DsmGetScsiAddress(PDEVICE_OBJECT device, PSCSI_ADDRESS* scsiAddress);
#define MPIO_TAG_SCSI_ADDRESS POOL_TAG('M', 'P', 's', 'a')

// One TEST UNIT READY to the device; its outcome as a status:
// STATUS_SUCCESS, STATUS_DEVICE_NOT_READY (sense key NOT READY),
// STATUS_DEVICE_BUSY (BUSY, QUEUE FULL or RESERVATION CONFLICT),
// STATUS_IO_DEVICE_ERROR (any other CHECK CONDITION), or the port's status
// for a request that did not reach the storage (see MpioSrbStatusToNtStatus).
// Only at PASSIVE_LEVEL.
NTSTATUS DsmSendTUR(PDEVICE_OBJECT targetDevice);

// Sends a request down the path's device on MPIO's behalf; the DSM's
// completion routine runs on success, error and cancel; STATUS_PENDING
// means wait for it.
NTSTATUS DsmSendRequest(PVOID mpioContext, PDEVICE_OBJECT targetDevice, PIRP irp, PVOID dsmId);

// Releases the device's frozen port queue. Allowed at DISPATCH_LEVEL.
// STATUS_SUCCESS once the queue runs again; STATUS_INVALID_PARAMETER for
// no device, STATUS_NO_SUCH_DEVICE for one that is not a path device of
// the host's MPIO, STATUS_DELETE_PENDING for a removed one; whatever
// failure the host's MPIO is set to give (the queue then stays frozen).
NTSTATUS DsmReleaseQueue(PDEVICE_OBJECT targetDevice);

// Notification codes and their arguments after the code:
//   DSM_NOTIFICATION_FAIL_OVER: PVOID path identifier that is to carry the
//     LUN, PVOID DSM identifier of the failing path.
//   DSM_NOTIFICATION_THROTTLE_IO, DSM_NOTIFICATION_RESUME_IO: PVOID DSM
//     identifier, PVOID (null), PLONG answer word (negative on failure),
//     ULONG 0.
// Allowed at DISPATCH_LEVEL.
#define DSM_NOTIFICATION_FAIL_OVER   5
#define DSM_NOTIFICATION_THROTTLE_IO 6
#define DSM_NOTIFICATION_RESUME_IO   7
void DsmNotification(PVOID mpioContext, ULONG notificationType, ...);

// How the port reports a request that did not complete at the storage:
// the NTSTATUS for an SRB status (success and data underrun give
// STATUS_SUCCESS).
NTSTATUS MpioSrbStatusToNtStatus(UCHAR srbStatus);
