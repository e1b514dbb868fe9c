// Zantor: the driver's own SCSI commands and what it keeps from them.
//
//   - reservation state (dsm_reserve_state.cpp): which path holds a LUN's
//     reservation, kept under the spin lock;
//   - pass-through requests (dsm_passthrough.cpp): RESERVE(6), RELEASE(6),
//     PERSISTENT RESERVE IN / OUT and the break-reservation control, and
//     the classification of every pass-through answer;
//   - target port groups (dsm_tpg.cpp): ALUA detection at claim, REPORT
//     TARGET PORT GROUPS, the group records and their refresh work item;
//   - the vendor-unique inquiry (dsm_inquiry.cpp): the storage system's
//     details of a path, the path's connection event and its saved settings.
//
// Commands are sent at PASSIVE_LEVEL without the spin lock. Whatever is
// sent after the claim names its path by DSM ID and finds it again under
// the lock after every command: the path may have gone meanwhile. Every
// storage answer is untrusted: lengths, counts and offsets are checked
// against the bytes that came back before anything is read or written.
#pragma once

#include "dsm_model.h"
#include "mpio/irp.h"

#define DSM_TAG_SCSI_PASSTHROUGH POOL_TAG('K', 'S', 'P', 'T')

// ---------------------------------------------------------------- reservation state (dsm_reserve_state.cpp)

// All under the lock. The reservation list's first path, when it is in
// use and not marked failed, holds the LUN's reservation.
void MarkPathReserved(PDSM_CONTEXT context, PDSM_DEVICE path);
void ForgetPathReservation(PDSM_DEVICE path);
PDSM_DEVICE GetReservationHolder(PDSM_LUN_GROUP group);
// The path that is to carry the reservation; in SCSI-2 mode it becomes the
// LUN's only active path. Null when no path can.
PDSM_DEVICE ChooseReservationPath(PDSM_LUN_GROUP group);
void ForgetLunReservations(PDSM_LUN_GROUP group);
// After a bus reset on the nexus's adapter port and bus.
void ForgetReservationsOnBus(PDSM_CONTEXT context, PDSM_NEXUS nexus);

// ---------------------------------------------------------------- pass-through (dsm_passthrough.cpp)

// The 32-bit pass-through layout the reservation commands use: the 44-byte
// header, 18 bytes of sense at 44, the data at 62.
#define DSM_PT_SENSE_OFFSET     44
#define DSM_PT_SENSE_LENGTH     18
#define DSM_PT_DATA_OFFSET      62
#define DSM_PR_OUT_LIST_LENGTH  24

// A reservation request: one non-paged buffer (KSPT) with the header, the
// sense and, in the buffered form, the data. The direct form keeps its data
// in a second buffer (KSPT) named at offset 20 by a 32-bit handle.
struct DSM_PASS_THROUGH_REQUEST {
    PUCHAR Buffer;
    ULONG BufferLength;
    PUCHAR Data;             // the parameter list (OUT) or the answer (IN)
    ULONG DataLength;
    ULONG ControlCode;       // IOCTL_SCSI_PASS_THROUGH or IOCTL_SCSI_PASS_THROUGH_DIRECT
    ULONG DataHandle;        // direct form only
};
using PDSM_PASS_THROUGH_REQUEST = DSM_PASS_THROUGH_REQUEST*;

// Under the lock. Builds the request for the path (operation code
// SCSIOP_RESERVE_UNIT, SCSIOP_RELEASE_UNIT, SCSIOP_PERSISTENT_RESERVE_IN or
// _OUT). A request that already holds a buffer of the same shape is
// cleared and reused; any other is freed and allocated anew. The time-out
// is ReservationTimeout; the caller may change it before sending.
NTSTATUS BuildReservationRequest(PDSM_DEVICE path, UCHAR operationCode, UCHAR serviceAction,
                                 PDSM_PASS_THROUGH_REQUEST request, ULONG allocationLength);
NTSTATUS BuildReservationRequestDirect(PDSM_DEVICE path, UCHAR operationCode, UCHAR serviceAction,
                                       PDSM_PASS_THROUGH_REQUEST request, ULONG allocationLength);
void FreeReservationRequest(PDSM_PASS_THROUGH_REQUEST request);
inline PSCSI_PASS_THROUGH ReservationHeader(PDSM_PASS_THROUGH_REQUEST request) {
    return reinterpret_cast<PSCSI_PASS_THROUGH>(request->Buffer);
}

// Without the lock: sends a request to the target device of the path with
// this DSM ID and waits. STATUS_NO_SUCH_DEVICE when the path is gone or on
// its way out; otherwise the control's status (also in *ioStatus).
NTSTATUS DsmSendPassThrough(PDSM_CONTEXT context, ULONG dsmId, PDSM_PASS_THROUGH_REQUEST request,
                            PIO_STATUS_BLOCK ioStatus);
// The same for any pass-through buffer.
NTSTATUS DsmSendToPath(PDSM_CONTEXT context, ULONG dsmId, ULONG controlCode, PVOID buffer, ULONG length,
                       PIO_STATUS_BLOCK ioStatus);

// The sense data of an answer, only when the port returned a whole
// fixed-format record (autosense valid): null otherwise. length is the
// size of the buffer that holds the header.
const SENSE_DATA* DsmPassThroughSense(const VOID* buffer, ULONG length);

// IOCTL_STORAGE_BREAK_RESERVATION to the port device of a path.
NTSTATUS BreakReservation(PDEVICE_OBJECT portDevice, const SCSI_ADDRESS* address);

// What a pass-through answer means for its sender.
enum DSM_PT_OUTCOME {
    DsmPtRetry,
    DsmPtSuccess,
    DsmPtConflict,
    DsmPtFailure,
    DsmPtParameterError,
};
// Under the lock. *status is the control's status and may be changed
// (ILLEGAL REQUEST). sense is null unless the answer carried valid sense.
DSM_PT_OUTCOME ClassifyPassThroughResult(PDSM_DEVICE path, UCHAR scsiStatus, NTSTATUS* status,
                                         const SENSE_DATA* sense);

// ---------------------------------------------------------------- reservation commands' common steps

// Tries of one reservation command: the SCSI-2 handlers count failures,
// waits and vanished paths against 6, the persistent-reservation commands
// every counted try against 20. Answers that ask to be tried again without
// counting (retry answers, bus resets, power-on unit attentions) are
// bounded by DSM_UNCOUNTED_TRIES more, so that every command ends.
#define DSM_SCSI2_TRIES     6
#define DSM_PR_TRIES        20
#define DSM_UNCOUNTED_TRIES 20

// One answer to a reservation pass-through request, as the handlers read it.
struct DSM_PT_ANSWER {
    NTSTATUS Status;           // the control's status; ClassifyPassThroughResult may change it
    ULONG_PTR Information;
    UCHAR ScsiStatus;
    const SENSE_DATA* Sense;   // into the request's buffer; null without a whole record
};
using PDSM_PT_ANSWER = DSM_PT_ANSWER*;

// Without the lock: sends the request to the path with this DSM ID and
// reads the answer out of the request's buffer.
void DsmSendReservationRequest(PDSM_CONTEXT context, ULONG dsmId, PDSM_PASS_THROUGH_REQUEST request,
                               PDSM_PT_ANSWER answer);
// Without the lock: waits ReservationRetryInterval seconds.
void DsmWaitReservationRetry(PDSM_CONTEXT context);
// The path that carried (or was chosen for) a reservation request, for
// MPIO: the third argument word of the request's current stack location.
void DsmLeaveReservationPath(PIRP irp, PDSM_DEVICE path);
// Copies as much of the answer's sense data as fits the SRB's sense buffer.
void DsmCopySenseToSrb(PSCSI_REQUEST_BLOCK srb, const SENSE_DATA* sense);
// Clears the SRB's sense buffer.
void DsmClearSrbSense(PSCSI_REQUEST_BLOCK srb);
// A failure status for an answer that was not success: the control's own
// when it failed, else STATUS_IO_DEVICE_ERROR.
NTSTATUS DsmFailureStatusOf(NTSTATUS status);
// Under the lock: the clustering events' LUN path and storage system name.
PCWSTR DsmLunPathText(PDSM_LUN_GROUP group);
PCWSTR DsmSystemNameText(PDSM_LUN_GROUP group);

// ---------------------------------------------------------------- SCSI-2 reservations (dsm_scsi2.cpp)

// The router's handlers (dsm_lb.h) Scsi2Reserve, Scsi2Release and
// HandleResetOrBreak.

// ---------------------------------------------------------------- persistent reservations (dsm_pr_commands.cpp)

// Single-path commands. Without the lock: each finds its path again by DSM
// ID before every try and answers STATUS_UNSUCCESSFUL when it is gone; each
// reports success only for a success answer.
//
// A LUN reservation key of eight zero bytes is no key: nothing is
// registered, reserved, preempted or cleared with it (STATUS_UNSUCCESSFUL,
// nothing sent) until a key is set from above or by the setting, except
// that a zero key registered from above removes the LUN's registrations.
BOOLEAN DsmIsZeroKey(const UCHAR key[8]);
NTSTATUS RegisterKey(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId);
// *present: a reservation exists; key: its holder's key (zero without one).
NTSTATUS ReadReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, BOOLEAN* present, UCHAR key[8]);
// A READ RESERVATION answer of `received` bytes: additional length 0 is no
// reservation, 16 one whose key is bytes 8-15; anything else, or too few
// bytes, STATUS_IO_DEVICE_ERROR.
NTSTATUS DsmParseReadReservation(const UCHAR* data, ULONG received, BOOLEAN* present, UCHAR key[8]);
// *own: a reservation is present and carries the LUN's (non-zero) key.
NTSTATUS CheckReservationOwner(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, BOOLEAN* own);
NTSTATUS PreemptReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId);
// 0: no retry; 1: retry, counted; 2: retry, not counted. sense holds
// length returned bytes.
ULONG IsRetryableSense(const UCHAR* sense, ULONG length);
// path may be null: the command chooses its own.
NTSTATUS ClearReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE path);
// The same through the path with this DSM ID (DSM_NO_DSM_ID: its own choice).
NTSTATUS DsmClearReservationThrough(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId);

// The release forms of ReleasePersistent.
enum DSM_RELEASE_FORM { DsmReleaseByClear, DsmReleaseByRelease };
// irp and srb may be null (the release a reserve makes of a holder).
// *lastDsmId: the path used last, DSM_NO_DSM_ID for none.
NTSTATUS ReleasePersistent(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                           DSM_RELEASE_FORM form, ULONG* lastDsmId);

// ---------------------------------------------------------------- target port groups (dsm_tpg.cpp)

#define DSM_STANDARD_INQUIRY_LENGTH 96
#define DSM_RTPG_DATA_LENGTH        260

// At claim, without the lock, for a path the claim still owns alone.
NTSTATUS BindPathToGroup(PDSM_CONTEXT context, PDSM_DEVICE path, PSTORAGE_DEVICE_ID_DESCRIPTOR deviceIdList);
BOOLEAN IsAluaLun(PDSM_CONTEXT context, PDSM_DEVICE path);
NTSTATUS InquireStandard(PDSM_CONTEXT context, PDSM_DEVICE path, UCHAR result[DSM_STANDARD_INQUIRY_LENGTH]);
void ReadTargetPortGroups(PDSM_CONTEXT context, PDSM_DEVICE path);
// Without the lock: the group read for a path known by DSM ID (the refresh).
// Does nothing when the path is gone. After a good read every path in use
// takes its group's state and the LUNs whose paths changed choose their
// active paths again.
void RefreshTargetPortGroups(PDSM_CONTEXT context, ULONG dsmId);
// How many descriptor bytes follow the 4-byte return data length of a
// REPORT TARGET PORT GROUPS answer of received bytes (at most 256).
ULONG DsmGroupDescriptorBytes(const UCHAR* data, ULONG received);
// Under the lock: descriptors holds length bytes. Writes the change event.
// TRUE when the access state of a group already known changed.
BOOLEAN ParseTargetPortGroups(PDSM_CONTEXT context, ULONG length, const UCHAR* descriptors);
// Under the lock; allowed at DISPATCH_LEVEL.
void QueueGroupRefresh(PDSM_CONTEXT context, PDSM_DEVICE path);
// The target port group id of the first target-port-group identifier of
// MPIO's identifier list, walked within its Size; FALSE without one.
BOOLEAN DsmTargetPortGroupOfList(const STORAGE_DEVICE_ID_DESCRIPTOR* list, USHORT* groupId);
PDSM_TPG DsmFindTpg(PDSM_CONTEXT context, USHORT groupId);
// Start-up and teardown: the refreshes queued and not yet finished.
NTSTATUS DsmInitializeGroupRefresh(PDSM_CONTEXT context);
// Refuses further refreshes and waits until the queued ones have run.
void DsmWaitForGroupRefreshes(PDSM_CONTEXT context);

// ---------------------------------------------------------------- vendor-unique inquiry (dsm_inquiry.cpp)

#define DSM_VENDOR_INQUIRY_OPCODE 0xC0
// The three bytes sent in the command that the storage systems must echo
// at reply bytes 4-6: "KRV".
#define DSM_VENDOR_SIGNATURE_0 0x4B
#define DSM_VENDOR_SIGNATURE_1 0x52
#define DSM_VENDOR_SIGNATURE_2 0x56
// Reply bytes before the page.
#define DSM_VENDOR_REPLY_HEADER 8

#define DSM_PAGE_SYSTEM_NAME     0x00
#define DSM_PAGE_LUN_PATH        0x10
#define DSM_PAGE_14              0x14
#define DSM_PAGE_LUN_SIZE        0x15
#define DSM_PAGE_FCP_TARGET      0x20
#define DSM_PAGE_ADAPTER_NAME    0x21
#define DSM_PAGE_RELEASE         0x22
#define DSM_PAGE_PROXY           0x23
#define DSM_PAGE_PARTNER         0x27
#define DSM_PAGE_32              0x32
#define DSM_PAGE_ISCSI_PORTAL    0x40
#define DSM_PAGE_ISCSI_ADAPTER   0x41

// Bytes asked for a page.
ULONG DsmVendorPageAllocation(UCHAR pageCode);

// A reply: the buffer (KSPT, the caller frees it with DsmFreeVendorReply),
// where the reply starts in it and how many bytes came back.
struct DSM_VENDOR_REPLY {
    PUCHAR Buffer;
    const UCHAR* Reply;
    ULONG Received;
};
using PDSM_VENDOR_REPLY = DSM_VENDOR_REPLY*;
// Without the lock.
NTSTATUS SendVendorInquiry(PDSM_CONTEXT context, ULONG dsmId, UCHAR pageCode, PDSM_VENDOR_REPLY reply);
void DsmFreeVendorReply(PDSM_VENDOR_REPLY reply);

// Does the reply carry the signature and a nonzero byte 7?
BOOLEAN DsmVendorReplyValid(const UCHAR* reply, ULONG received);
// Stores what one page says into the path's and the LUN's records. page
// holds available bytes (the page starts at reply byte 8). A page whose
// length is wrong, or that is shorter than the bytes its reader needs,
// changes nothing and fails; a string longer than its field fails with the
// field holding its first characters.
NTSTATUS DsmParseVendorPage(UCHAR pageCode, const UCHAR* page, ULONG available, PZANTOR_PATHINFO pathInfo,
                            PZANTOR_LUNINFO lunInfo);

// Without the lock: one reader per page; each sends its page and stores
// what it says into the path's and its LUN's records.
NTSTATUS ReadSystemName(PDSM_CONTEXT context, ULONG dsmId);
NTSTATUS ReadLunPath(PDSM_CONTEXT context, ULONG dsmId);
NTSTATUS ReadRelease(PDSM_CONTEXT context, ULONG dsmId);
NTSTATUS ReadProxyFlag(PDSM_CONTEXT context, ULONG dsmId);
NTSTATUS ReadLunSize(PDSM_CONTEXT context, ULONG dsmId);
NTSTATUS ReadFcpTarget(PDSM_CONTEXT context, ULONG dsmId);
NTSTATUS ReadAdapterName(PDSM_CONTEXT context, ULONG dsmId);
NTSTATUS ReadIscsiAdapterName(PDSM_CONTEXT context, ULONG dsmId);
NTSTATUS ReadIscsiPortal(PDSM_CONTEXT context, ULONG dsmId);
NTSTATUS ReadPartner(PDSM_CONTEXT context, ULONG dsmId);
// Without the lock: the readers in their fixed order for the path.
NTSTATUS ReadPathDetails(PDSM_CONTEXT context, ULONG dsmId);
// Without the lock: completes the details of the path with this DSM ID:
// the storage system's pages, the connection event, the LUN's and the
// path's saved settings applied and the LUN's policy installed. A path
// that is gone or on its way out is left alone (STATUS_SUCCESS). The WMI
// provider's LUN information query calls it for every path without the
// details-complete mark.
NTSTATUS CompletePathDetails(PDSM_CONTEXT context, ULONG dsmId);
