// Zantor: the device and path entry points MPIO calls to offer path
// devices, group them into LUNs, give them path identifiers, verify them,
// fail them over and take them away.
//
// Every entry point takes the spin lock itself. DsmInquireDriver,
// DsmPathVerify and DsmIsPathActive release it around the commands they
// send; after taking it again they work only on the path record MPIO
// handed in (and its group), which MPIO keeps alive until DsmRemoveDevice.
#pragma once

#include "dsm_model.h"

// ---------------------------------------------------------------- entry points

NTSTATUS DsmInquireDriver(PVOID dsmContext, PDEVICE_OBJECT targetDevice, PDEVICE_OBJECT portObject,
                          PSTORAGE_DEVICE_DESCRIPTOR descriptor, PSTORAGE_DEVICE_ID_DESCRIPTOR deviceIdList,
                          PVOID* dsmIdentifier);
BOOLEAN DsmCompareDevices(PVOID dsmContext, PVOID dsmId1, PVOID dsmId2);
// A new narrow text (paged pool, KSNO) that MPIO frees; null when memory is short.
PCHAR DsmQuerySerialNumber(PVOID dsmContext, PVOID dsmId);
NTSTATUS DsmGetControllerInfo(PVOID dsmContext, PVOID dsmId, ULONG flags, PCONTROLLER_INFO* controllerInfo);
NTSTATUS DsmSetDeviceInfo(PVOID dsmContext, PDEVICE_OBJECT targetObject, PVOID dsmId, PVOID* pathId);
BOOLEAN DsmIsPathActive(PVOID dsmContext, PVOID pathId, PVOID dsmId);
NTSTATUS DsmPathVerify(PVOID dsmContext, PVOID dsmId, ULONG flags);
// What DsmPathVerify answers for the last status of its TEST UNIT READY
// loop: STATUS_SUCCESS only when the path was verified, a failure status
// whenever it was not, even when the loop ended in a success-class status
// (STATUS_TIMEOUT becomes STATUS_IO_TIMEOUT).
NTSTATUS DsmVerifyAnswer(NTSTATUS loopStatus);
NTSTATUS DsmInvalidatePath(PVOID dsmContext, ULONG errorMask, PVOID pathId, PVOID* newPathId);
NTSTATUS DsmMoveToPath(PVOID dsmContext, PDSM_IDS dsmList, PVOID mapPath, ULONG flags);
NTSTATUS DsmRemovePending(PVOID dsmContext, PVOID dsmId);
NTSTATUS DsmRemoveDevice(PVOID dsmContext, PVOID dsmId, PVOID pathId);
NTSTATUS DsmRemovePath(PVOID dsmContext, PVOID pathId);
NTSTATUS DsmBroadcastSrb(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event);

// Pool tags of the records handed to MPIO.
#define DSM_TAG_SERIAL_NUMBER   POOL_TAG('K', 'S', 'N', 'O')
#define DSM_TAG_CONTROLLER_INFO POOL_TAG('K', 'C', 'O', 'I')
#define DSM_TAG_SUPPORTED       POOL_TAG('K', 'S', 'U', 'P')

// Longest serial number DsmQuerySerialNumber hands out, in characters.
#define DSM_QUERY_SERIAL_CHARS 65

// Flag of DsmMoveToPath: the move was asked for administratively and is
// announced and saved.
#define DSM_MOVE_ADMINISTRATIVE 0x80000000u

// ---------------------------------------------------------------- routines of other files

// Target port groups: binds a new path to its DSM_TPG (ALUA detection).
// Without the lock; sends commands to the path.
NTSTATUS BindPathToGroup(PDSM_CONTEXT context, PDSM_DEVICE path, PSTORAGE_DEVICE_ID_DESCRIPTOR deviceIdList);
// Persistent reservations. Without the lock; they send commands.
NTSTATUS RegisterKey(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId);
NTSTATUS ClearReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE path);
// Reservation bookkeeping, under the lock: the path becomes the holder.
void MarkPathReserved(PDSM_CONTEXT context, PDSM_DEVICE path);
