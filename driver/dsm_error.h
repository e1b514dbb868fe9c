// Zantor: interpretation of failed requests (DsmInterpretError) and its
// two constant tables.
//
// MPIO hands every request that failed on one of our paths to
// DsmInterpretError, which decides from the request's NTSTATUS, SRB status
// and sense data what MPIO does next and says so in three outputs:
//
//   result word   bit 31 set (DSM_RESULT_FAILOVER): fail the path over; the
//                 low 16 bits are the LUN group's index, which MPIO hands
//                 back to DsmInvalidatePath in its error mask. Retry is
//                 FALSE.
//                 otherwise bit 15 (DSM_RESULT_NO_COUNT): the retry is not
//                 to be counted against MPIO's own retry budget.
//                 otherwise 0.
//   Retry         TRUE: send the request again on the same path after the
//                 retry interval. FALSE without the fail-over bit: complete
//                 the request upward with its status.
//   interval      seconds to wait before the retry.
//
// The fail-over word carries a group index whose bit 15 may be set, so the
// no-count flag means something only in a word without the fail-over bit;
// read the word with DsmResultIsFailOver / DsmResultIsNoCount, never by
// testing bit 15 alone.
#pragma once

#include "dsm.h"

struct DSM_DEVICE;

// ---------------------------------------------------------------- actions

// The verdicts of the tables and rules.
enum DSM_ERROR_ACTION : ULONG {
    Unhandled = 0,                  // no table or rule gave an answer yet
    FailOver = 1,
    RetryIt = 2,
    UnconditionalRetry = 3,         // retry that MPIO does not count
    DoNothing = 4,                  // give the error back untouched
    DsmRetryForReservationMove = 5, // retry once the LUN moved to the holder
};

// ---------------------------------------------------------------- result word

// DSM_RESULT_FAILOVER and DSM_RESULT_NO_COUNT are MPIO's (mpio/dsm_interface.h);
// the low 16 bits carry the LUN group's index.
#define DSM_RESULT_GROUP_MASK    0x0000FFFFu

inline bool DsmResultIsFailOver(ULONG result) { return (result & DSM_RESULT_FAILOVER) != 0; }
inline bool DsmResultIsNoCount(ULONG result) {
    return (result & DSM_RESULT_FAILOVER) == 0 && (result & DSM_RESULT_NO_COUNT) != 0;
}
inline ULONG DsmResultGroupIndex(ULONG result) { return result & DSM_RESULT_GROUP_MASK; }

// A request may be retried without counting at most this many times;
// past it every retry is counted, so a LUN that keeps answering "becoming
// ready" or unit attentions cannot hold a request forever. The count is the
// retry count of the request's tracking node, which lives from the
// request's dispatch to its final completion, across MPIO's retries.
// Requests without a tracking node get the no-count flag as the tables
// say; MPIO's own limit of sends per request bounds them.
#define DSM_UNCOUNTED_RETRY_LIMIT 32u

// ---------------------------------------------------------------- error key

// SCSI status in bits 31-24; for CHECK CONDITION with valid autosense of
// at least 14 bytes also sense key, ASC and ASCQ in bits 23-0.
#define DSM_KEY_BECOMING_READY       0x02020401u
#define DSM_KEY_ALUA_TRANSITION      0x0202040Au
#define DSM_KEY_RESERVATIONS_PREEMPTED  0x02062A03u
#define DSM_KEY_RESERVATIONS_RELEASED   0x02062A04u
#define DSM_KEY_REGISTRATIONS_PREEMPTED 0x02062A05u
#define DSM_KEY_ALUA_STATE_CHANGED   0x02062A06u
#define DSM_KEY_RESERVATION_CONFLICT 0x18000000u

ULONG DsmBuildErrorKey(const SCSI_REQUEST_BLOCK* srb);

// ---------------------------------------------------------------- tables

struct DSM_SENSE_ROW {
    ULONG Key;
    ULONG Level;    // EventLogLevel threshold of the event
    ULONG EventId;  // 0: no event
    ULONG Action;   // DSM_ERROR_ACTION
};
static_assert(sizeof(DSM_SENSE_ROW) == 16, "four 32-bit words");

struct DSM_SRB_STATUS_ROW {
    ULONG Action;   // DSM_ERROR_ACTION
    ULONG EventId;  // 0: no event
    ULONG Level;
};
static_assert(sizeof(DSM_SRB_STATUS_ROW) == 12, "three 32-bit words");

#define DSM_SENSE_ROWS      38
#define DSM_SRB_STATUS_ROWS 37   // SRB status 0x00 .. 0x24, flag bits masked off

extern const DSM_SENSE_ROW DsmSenseTable[DSM_SENSE_ROWS];
extern const DSM_SRB_STATUS_ROW DsmSrbStatusTable[DSM_SRB_STATUS_ROWS];

// ---------------------------------------------------------------- error dump record

// The data section of every event error interpretation writes; the event
// carries the record from DsmId on (ten words with a request, four without).
struct DSM_ERROR_DUMP {
    ULONG Size;            // 44 with a request, 16 without
    ULONG DsmId;           // 0xFFFFFFFF when there is no path
    ULONG NexusId;         // 0 when the path has no nexus
    NTSTATUS Status;
    ULONG SrbFlags;
    USHORT Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR SenseKey;        // sense bytes: only with valid autosense of >= 15 bytes
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR Reserved;
    UCHAR Cdb[16];         // CdbLength bytes, zero-filled
};
static_assert(sizeof(DSM_ERROR_DUMP) == DSM_ERROR_DUMP_SIZE, "the dump record is 44 bytes");
static_assert(offsetof(DSM_ERROR_DUMP, Function) == 20 && offsetof(DSM_ERROR_DUMP, SrbStatus) == 22 &&
                  offsetof(DSM_ERROR_DUMP, SenseKey) == 24 && offsetof(DSM_ERROR_DUMP, Cdb) == 28,
              "dump record layout");

#define DSM_DUMP_SIZE_WITH_REQUEST    44u
#define DSM_DUMP_SIZE_WITHOUT_REQUEST 16u

// ---------------------------------------------------------------- routines

// The entry point MPIO calls (registered in the DSM record). Takes the spin lock.
ULONG DsmInterpretError(PVOID dsmContext, PVOID dsmId, PSCSI_REQUEST_BLOCK srb, NTSTATUS* status,
                        PBOOLEAN retry, PULONG retryInterval);

// The rest expect the spin lock held.
void LogIoError(PDSM_CONTEXT context, ULONG level, ULONG eventId, DSM_DEVICE* path,
                const SCSI_REQUEST_BLOCK* srb, NTSTATUS status);
ULONG ReleaseFrozenQueue(PDSM_CONTEXT context, DSM_DEVICE* path, const SCSI_REQUEST_BLOCK* srb);
ULONG InterpretNotSupported(PDSM_CONTEXT context, DSM_DEVICE* path, const SCSI_REQUEST_BLOCK* srb);
