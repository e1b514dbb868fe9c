// Zantor: interpretation of failed requests.
//
// MPIO calls DsmInterpretError for every request that failed on one of our
// paths. The decision is made from the NTSTATUS first, then from the SRB
// status (a direct index into the SRB-status table) and, for CHECK
// CONDITION and the other SCSI statuses, from the error key (a linear
// search of the sense table) with a few keys that carry side actions:
// forgetting a lost reservation, refreshing the target port groups after
// an asymmetric access change, and moving a SCSI-2 reservation to the path
// that must hold it. Everything runs under the driver's spin lock, event
// writes and the two MPIO calls included; nothing here waits.
#include <cstring>

#include "dsm_error.h"
#include "dsm_model.h"

namespace {

// SRB status with the queue-frozen and autosense-valid bits masked off.
inline UCHAR SrbStatusCode(const SCSI_REQUEST_BLOCK* srb) { return srb->SrbStatus & 0x3F; }

// Sense bytes of a request that carries valid autosense data of at least
// minimumLength bytes, else null.
const UCHAR* ValidSense(const SCSI_REQUEST_BLOCK* srb, ULONG minimumLength) {
    if (!srb || !(srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) || !srb->SenseInfoBuffer) return nullptr;
    if (srb->SenseInfoBufferLength < minimumLength) return nullptr;
    return static_cast<const UCHAR*>(srb->SenseInfoBuffer);
}

// One request's interpretation: the verdict so far and the outputs that
// the rules adjust on the way.
struct DSM_ERROR_CASE {
    PDSM_CONTEXT Context;
    PDSM_DEVICE Path;
    PSCSI_REQUEST_BLOCK Srb;   // null when MPIO gave none
    NTSTATUS Status;
    PULONG RetryInterval;
};

// The event of a table row, written when the row names one.
void LogRowEvent(const DSM_ERROR_CASE& c, ULONG level, ULONG eventId) {
    if (eventId != 0) LogIoError(c.Context, level, eventId, c.Path, c.Srb, c.Status);
}

ULONG InterpretReservationConflict(DSM_ERROR_CASE& c) {
    PDSM_LUN_GROUP group = c.Path->Group;
    // Whatever else happens, this path no longer holds the reservation.
    ForgetPathReservation(c.Path);
    if (!group) return DoNothing;

    if (group->GroupFlags & DSM_GROUP_PR_EMULATION) {
        // Another host holds it, or our own RESERVE is still being carried
        // out: give the holder time and try again.
        if (group->GroupFlags & (DSM_GROUP_RESERVED | DSM_GROUP_RESERVE_IN_PROGRESS)) {
            *c.RetryInterval = 2 * c.Context->ReservationRetryInterval;
            return RetryIt;
        }
        return DoNothing;
    }

    // SCSI-2: the LUN is reserved through another of our paths; move the
    // LUN's I/O there and retry once MPIO has done so.
    PDSM_DEVICE chosen = ChooseReservationPath(group);
    if (!(group->GroupFlags & DSM_GROUP_RESERVED) || !chosen || chosen == c.Path) return DoNothing;

    *c.RetryInterval = c.Context->ReservationRetryInterval;
    ULONG nexusId = chosen->PathInfo.PathId;
    DsmNotification(c.Context->MpioContext, DSM_NOTIFICATION_FAIL_OVER,
                    reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(nexusId)), static_cast<PVOID>(c.Path));
    LogIoError(c.Context, 1, EVT_RESERVATION_MOVE_RETRY, chosen, c.Srb, c.Status);
    return DsmRetryForReservationMove;
}

// Sense interpretation: the sense table, then the keys with rules of their own.
ULONG InterpretSense(DSM_ERROR_CASE& c) {
    ULONG key = DsmBuildErrorKey(c.Srb);
    ULONG action = Unhandled;
    for (ULONG i = 0; i < DSM_SENSE_ROWS; ++i) {
        const DSM_SENSE_ROW& row = DsmSenseTable[i];
        if (row.Key == key) {
            action = row.Action;
            LogRowEvent(c, row.Level, row.EventId);
            break;
        }
    }

    switch (key) {
        case DSM_KEY_BECOMING_READY:
            action = UnconditionalRetry;
            break;
        case DSM_KEY_ALUA_TRANSITION:
            *c.RetryInterval = c.Context->TransitionRetryInterval;
            action = RetryIt;
            break;
        case DSM_KEY_RESERVATIONS_PREEMPTED:
        case DSM_KEY_RESERVATIONS_RELEASED:
        case DSM_KEY_REGISTRATIONS_PREEMPTED:
            ForgetPathReservation(c.Path);
            action = UnconditionalRetry;
            break;
        case DSM_KEY_ALUA_STATE_CHANGED:
            // The groups are read with commands, which cannot be sent
            // under the lock: a work item does it.
            QueueGroupRefresh(c.Context, c.Path);
            action = UnconditionalRetry;
            break;
        case DSM_KEY_RESERVATION_CONFLICT:
            action = InterpretReservationConflict(c);
            break;
        default:
            break;
    }
    return action;
}

// Request interpretation: by SRB function and SRB status.
ULONG InterpretRequest(DSM_ERROR_CASE& c) {
    if (!c.Srb) return Unhandled;
    if (c.Srb->Function == SRB_FUNCTION_SHUTDOWN) return DoNothing;
    UCHAR code = SrbStatusCode(c.Srb);
    if (code == SRB_STATUS_ERROR) return InterpretSense(c);
    if (code >= DSM_SRB_STATUS_ROWS) return Unhandled;

    const DSM_SRB_STATUS_ROW& row = DsmSrbStatusTable[code];
    LogRowEvent(c, row.Level, row.EventId);
    *c.RetryInterval = code == SRB_STATUS_BUS_RESET ? 2 : c.Context->RetryInterval;
    return row.Action;
}

// The decision by NTSTATUS, with the request's own verdict where it has one.
ULONG ChooseAction(DSM_ERROR_CASE& c) {
    ULONG action;
    switch (static_cast<ULONG>(c.Status)) {
        case static_cast<ULONG>(STATUS_BUFFER_OVERFLOW):
        case static_cast<ULONG>(STATUS_DATA_OVERRUN):
            return DoNothing;

        case static_cast<ULONG>(STATUS_NO_SUCH_DEVICE):
        case static_cast<ULONG>(STATUS_DEVICE_NOT_CONNECTED):
        case static_cast<ULONG>(STATUS_DEVICE_DOES_NOT_EXIST):
            LogIoError(c.Context, 1, EVT_IO_NO_DEVICE, c.Path, c.Srb, c.Status);
            return FailOver;

        case static_cast<ULONG>(STATUS_DELETE_PENDING):
            if (c.Path->PathState != PATH_REMOVED) DsmSetPathState(c.Context, c.Path, PATH_PENDING_REMOVE);
            LogIoError(c.Context, 1, EVT_IO_DELETE_PENDING, c.Path, c.Srb, STATUS_DELETE_PENDING);
            return FailOver;

        case static_cast<ULONG>(STATUS_INVALID_DEVICE_REQUEST):
            action = c.Srb ? InterpretSense(c) : Unhandled;
            if (action == Unhandled) {
                LogIoError(c.Context, 3, EVT_IO_INVALID_DEVICE_REQUEST, c.Path, nullptr, STATUS_INVALID_DEVICE_REQUEST);
                action = DoNothing;
            }
            return action;

        default:
            action = InterpretRequest(c);
            if (action != Unhandled) return action;
            if (c.Status == STATUS_DEVICE_NOT_READY) return ReleaseFrozenQueue(c.Context, c.Path, c.Srb);
            if (c.Status == STATUS_NOT_SUPPORTED) return InterpretNotSupported(c.Context, c.Path, c.Srb);
            LogIoError(c.Context, 1, EVT_IO_ERROR_RETRIED, c.Path, nullptr, c.Status);
            return RetryIt;
    }
}

// Clears the counters of every path of the LUN, as an increment that would
// wrap does. The queue depth is a gauge of requests in flight, not a
// running total: it is left alone, or the completions of the requests now
// in flight would leave it reading low from then on.
void ResetLunCounters(PDSM_DEVICE path) {
    PDSM_LUN_GROUP group = path->Group;
    auto clear = [](PDSM_DEVICE p) {
        ZANTOR_PERFINFO& perf = p->PathInfo.PerformanceData;
        perf.NumberReads = 0;
        perf.NumberWrites = 0;
        perf.BytesRead = 0;
        perf.BytesWritten = 0;
        perf.Errors = 0;
        perf.FailOvers = 0;
    };
    if (!group) {
        clear(path);
        return;
    }
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        clear(CONTAINING_RECORD(e, DSM_DEVICE, GroupLink));
    }
}

void CountOnPath(PDSM_DEVICE path, ULONG ZANTOR_PERFINFO::*counter) {
    ULONG& value = path->PathInfo.PerformanceData.*counter;
    if (value == 0xFFFFFFFFu) {
        ResetLunCounters(path);
    } else {
        ++value;
    }
}

// Counts a retry on the request and tells whether MPIO may leave it out of
// its own count: while the request's retries stay within the bound. A
// request without a node has nothing to count on here: its retry goes
// uncounted as the table says, and MPIO's own limit of sends per request
// ends it.
BOOLEAN RetryMayGoUncounted(PDSM_DEVICE path, PSCSI_REQUEST_BLOCK srb) {
    DsmCountRetry(path, srb);
    PDSM_TRACKING_NODE node = DsmFindRequest(path->Group, srb);
    return node == nullptr || node->RetryCount <= DSM_UNCOUNTED_RETRY_LIMIT;
}

}  // namespace

// ---------------------------------------------------------------- error key

ULONG DsmBuildErrorKey(const SCSI_REQUEST_BLOCK* srb) {
    if (!srb) return 0;
    ULONG key = static_cast<ULONG>(srb->ScsiStatus) << 24;
    if (srb->ScsiStatus == SCSISTAT_CHECK_CONDITION) {
        // Sense key, ASC and ASCQ need bytes 2, 12 and 13 of the sense data.
        const UCHAR* sense = ValidSense(srb, 14);
        if (sense) {
            key |= static_cast<ULONG>(sense[2] & 0x0F) << 16;
            key |= static_cast<ULONG>(sense[12]) << 8;
            key |= sense[13];
        }
    }
    return key;
}

// ---------------------------------------------------------------- event with dump record

void LogIoError(PDSM_CONTEXT context, ULONG level, ULONG eventId, PDSM_DEVICE path, const SCSI_REQUEST_BLOCK* srb,
                NTSTATUS status) {
    if (!context) return;
    // A filtered event needs no record.
    if (context->EventLogLevel == 0 || context->EventLogLevel < level) return;

    auto* dump = static_cast<DSM_ERROR_DUMP*>(ExAllocateFromNPagedLookasideList(&context->ErrorDumpLookaside));
    if (!dump) return;
    std::memset(dump, 0, sizeof(*dump));

    dump->Size = srb ? DSM_DUMP_SIZE_WITH_REQUEST : DSM_DUMP_SIZE_WITHOUT_REQUEST;
    dump->DsmId = path ? path->PathInfo.DsmId : DSM_NO_DSM_ID;
    dump->NexusId = path && path->Nexus ? path->PathInfo.PathId : 0;
    dump->Status = status;
    if (srb) {
        dump->SrbFlags = srb->SrbFlags;
        dump->Function = srb->Function;
        dump->SrbStatus = srb->SrbStatus;
        dump->ScsiStatus = srb->ScsiStatus;
        if (const UCHAR* sense = ValidSense(srb, 15)) {
            dump->SenseKey = sense[2] & 0x0F;
            dump->AdditionalSenseCode = sense[12];
            dump->AdditionalSenseCodeQualifier = sense[13];
        }
        ULONG cdbLength = srb->CdbLength < sizeof(dump->Cdb) ? srb->CdbLength : sizeof(dump->Cdb);
        std::memcpy(dump->Cdb, srb->Cdb, cdbLength);
    }

    WCHAR noPath[9];
    PCWSTR dsmIdText = path ? path->DsmIdText : noPath;
    if (!path) DsmFormatHex32(noPath, DSM_NO_DSM_ID);

    // The event carries the record from its DSM ID on.
    ULONG words = srb ? 10 : 4;
    DsmWriteEvent(context, level, eventId, DSM_AREA_IO_PATH, words, &dump->DsmId, 1, dsmIdText);
    ExFreeToNPagedLookasideList(&context->ErrorDumpLookaside, dump);
}

// ---------------------------------------------------------------- helpers of the fallback

ULONG ReleaseFrozenQueue(PDSM_CONTEXT context, PDSM_DEVICE path, const SCSI_REQUEST_BLOCK* srb) {
    if (srb && (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN)) {
        // The event carries MPIO's answer; the request is retried either way.
        NTSTATUS released = DsmReleaseQueue(path->PathDevice);
        const ULONG event = NT_SUCCESS(released) ? EVT_QUEUE_RELEASED : EVT_QUEUE_NOT_RELEASED;
        LogIoError(context, 3, event, path, nullptr, released);
    }
    return RetryIt;
}

ULONG InterpretNotSupported(PDSM_CONTEXT, PDSM_DEVICE path, const SCSI_REQUEST_BLOCK* srb) {
    PDSM_LUN_GROUP group = path->Group;
    if (group && DsmIsFailOverPolicy(group->Policy.PolicyCode) && !IsListEmpty(&group->ReservationList)) {
        // The reservation is held through a path other than the active
        // one: this request went the wrong way.
        PDSM_DEVICE holder = CONTAINING_RECORD(group->ReservationList.Flink, DSM_DEVICE, ReservationLink);
        if (IsListEmpty(&group->ActiveList) ||
            holder != CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink)) {
            return FailOver;
        }
    }
    if (!srb) return RetryIt;
    if (srb->Function == 0 && srb->ScsiStatus == 0 && (srb->SrbStatus & 0x3F) == 0) return RetryIt;
    if (srb->ScsiStatus == SCSISTAT_RESERVATION_CONFLICT) {
        return DsmIsPathReservationListed(path) ? FailOver : DoNothing;
    }
    return RetryIt;
}

// ---------------------------------------------------------------- entry point

ULONG DsmInterpretError(PVOID dsmContext, PVOID dsmId, PSCSI_REQUEST_BLOCK srb, NTSTATUS* status, PBOOLEAN retry,
                        PULONG retryInterval) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!context) {
        *retry = TRUE;
        *retryInterval = 2;
        return 0;
    }
    *retry = FALSE;
    *retryInterval = context->RetryInterval;
    auto path = static_cast<PDSM_DEVICE>(dsmId);
    if (!path) {
        *retry = TRUE;
        return 0;
    }

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);

    DSM_ERROR_CASE c{context, path, srb, *status, retryInterval};
    ULONG action = ChooseAction(c);

    ULONG result = 0;
    switch (action) {
        case FailOver: {
            // The nexus fails with the path.
            path->PathFlags &= static_cast<USHORT>(~DSM_PATH_NEXUS_USABLE);
            DsmSetPathState(context, path, PATH_FAILED);
            ULONG index = path->Group ? path->Group->GroupIndex : 0;
            result = DSM_RESULT_FAILOVER | (index & DSM_RESULT_GROUP_MASK);
            LogIoError(context, 1, EVT_FAIL_OVER_STARTED, path, srb, c.Status);
            DsmCountFailOver(path, srb);
            break;
        }
        case UnconditionalRetry:
        case DsmRetryForReservationMove:
            *retry = TRUE;
            result = RetryMayGoUncounted(path, srb) ? DSM_RESULT_NO_COUNT : 0;
            break;
        case DoNothing:
            *retry = FALSE;
            *retryInterval = 0;
            break;
        case RetryIt:
        default:
            *retry = TRUE;
            DsmCountRetry(path, srb);
            break;
    }

    if (action != DoNothing) {
        CountOnPath(path, &ZANTOR_PERFINFO::Errors);
        if (action == FailOver) CountOnPath(path, &ZANTOR_PERFINFO::FailOvers);
    }

    KeReleaseInStackQueuedSpinLock(&lock);
    return result;
}
