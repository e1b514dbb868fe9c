// Zantor: the persistent-reservation commands sent down one path.
//
// The LUN's key is registered through every path that carries its I/O and
// the reservation (type 6, exclusive access for registrants) is held
// through one of them. These commands are the steps the request handlers
// (dsm_pr_requests.cpp), path activation and the reset and break controls
// are made of. Each runs without the spin lock, takes it to read or change
// reservation state, and finds its path again by DSM ID after every
// command. Reservation keys are never written to any log.
#include <cstring>

#include "dsm_lb.h"
#include "dsm_scsi.h"

namespace {

constexpr UCHAR PR_IN_READ_RESERVATION = 0x01;
constexpr UCHAR PR_OUT_CLEAR = 0x03;
constexpr UCHAR PR_OUT_PREEMPT = 0x04;
constexpr UCHAR PR_OUT_REGISTER_IGNORE = 0x06;
// This is the 8-byte header plus one 16-byte descriptor, the largest answer
// DsmParseReadReservation accepts: 8 + 16 = 24.
constexpr ULONG READ_RESERVATION_LENGTH = 24;
constexpr ULONG REGISTRATION_TIMEOUT = 2;  // seconds

constexpr UCHAR ASC_LUN_NOT_READY = 0x04;
constexpr UCHAR ASCQ_MANUAL_INTERVENTION = 0x03;
constexpr UCHAR ASC_NOTIFY_OF_POWER = 0x0B;
constexpr UCHAR ASC_POWER_ON_RESET = 0x29;

inline void ClearPathFlag(PDSM_DEVICE path, USHORT flag) {
    // The complement is computed as int, so the result is cast back to the 16 bits of the flag
    // field. Callers hold the spin lock, since other flags of the same field change under it.
    path->PathFlags = static_cast<USHORT>(path->PathFlags & ~flag);
}

// Reads a big-endian 32-bit value, the byte order of SCSI data: bytes 00 00 00 10 give 16. The
// caller must have checked that four bytes are there.
inline ULONG Be32(const UCHAR* p) {
    return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) | (static_cast<ULONG>(p[2]) << 8) |
           p[3];
}

// Scoped hold of the context's spin lock that can be dropped and retaken in mid-scope. The command
// loops release it around each send and retake it to judge the answer. The destructor releases
// only what is still held, so break, continue and return are correct in either state. Do not
// create one while the same lock is held: the lock is not recursive and the processor would spin
// on itself.
class SpinLock {
public:
    explicit SpinLock(PDSM_CONTEXT context) : context_(context) { Acquire(); }
    ~SpinLock() {
        if (held_) Release();
    }
    // The queue handle is linked into the lock while it is held, so the object must stay at one
    // address and cannot be copied.
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
    void Acquire() {
        KeAcquireInStackQueuedSpinLock(&context_->SpinLock, &handle_);
        held_ = TRUE;
    }
    void Release() {
        KeReleaseInStackQueuedSpinLock(&handle_);
        held_ = FALSE;
    }

private:
    PDSM_CONTEXT context_;
    KLOCK_QUEUE_HANDLE handle_{};
    BOOLEAN held_ = FALSE;
};

}  // namespace

BOOLEAN DsmIsZeroKey(const UCHAR key[8]) {
    for (int i = 0; i < 8; ++i) {
        if (key[i]) return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------- REGISTER AND IGNORE EXISTING KEY

NTSTATUS RegisterKey(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId) {
    // One request serves all tries and is freed once after the loop. For that reason the exits
    // inside the loop are breaks and not returns.
    DSM_PASS_THROUGH_REQUEST request{};
    NTSTATUS result = STATUS_IO_DEVICE_ERROR;
    for (ULONG tries = 0; tries < DSM_PR_TRIES; ++tries) {
        SpinLock lock(context);
        PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        UCHAR key[8];
        // The key is copied under the lock because EmulateRegister may replace the LUN's key while
        // the command is out. After the answer, the registered mark is set by the copy that was
        // sent and not by whatever the LUN holds by then.
        std::memcpy(key, group->ReservationKey, sizeof(key));
        const BOOLEAN removal = (group->GroupFlags & DSM_GROUP_KEY_REMOVAL) != 0;
        // A zero key goes out only during a key removal, when it means unregister. Without that
        // flag, a LUN that has no key yet would have its registrations taken away by a call meant
        // to add one.
        if (DsmIsZeroKey(key) && !removal) {
            // No key was set: there is nothing to register.
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        NTSTATUS built = BuildReservationRequestDirect(path, SCSIOP_PERSISTENT_RESERVE_OUT, PR_OUT_REGISTER_IGNORE,
                                                       &request, 0);
        if (!NT_SUCCESS(built)) {
            result = built;
            break;
        }
        ReservationHeader(&request)->TimeOutValue = REGISTRATION_TIMEOUT;
        // Bytes 0-7 zero (ignored), 8-15 the key; zero unregisters.
        std::memcpy(request.Data + 8, key, sizeof(key));
        lock.Release();

        DSM_PT_ANSWER answer{};
        // The lock is dropped for the send because it raises the processor to DISPATCH_LEVEL,
        // where a thread may not wait for I/O. The path may disappear meanwhile, so its pointer is
        // looked up again before use.
        DsmSendReservationRequest(context, dsmId, &request, &answer);

        lock.Acquire();
        path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        NTSTATUS status = answer.Status;
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, answer.ScsiStatus, &status, answer.Sense);
        if (outcome == DsmPtSuccess) {
            // Success has two meanings here: a zero key has just unregistered the path, any other
            // key has registered it.
            if (DsmIsZeroKey(key)) {
                ClearPathFlag(path, DSM_PATH_REGISTERED);
            } else {
                path->PathFlags |= DSM_PATH_REGISTERED;
            }
            ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
            result = STATUS_SUCCESS;
            break;
        }
        if (outcome == DsmPtFailure) {
            DsmMarkReservationFailed(path);
            result = DsmFailureStatusOf(status);
            break;
        }
        if (outcome == DsmPtConflict) {
            // A conflict is an answer from the storage system, so the path itself works and loses
            // its failed mark, although the registration did not succeed.
            ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
            result = STATUS_IO_DEVICE_ERROR;
            break;
        }
        // Retry and parameter error: another try.
        result = DsmFailureStatusOf(status);
    }
    FreeReservationRequest(&request);
    return result;
}

// ---------------------------------------------------------------- READ RESERVATION and the owner check

NTSTATUS DsmParseReadReservation(const UCHAR* data, ULONG received, BOOLEAN* present, UCHAR key[8]) {
    *present = FALSE;
    // The outputs are reset first, so each error return and the "no reservation" return leave
    // present FALSE and the key zero.
    std::memset(key, 0, 8);
    // The first 8 bytes are the header, and the length at bytes 4-7 cannot be read from a shorter
    // answer.
    if (!data || received < 8) return STATUS_IO_DEVICE_ERROR;
    const ULONG additional = Be32(data + 4);
    // A length of 0 means that nobody holds a reservation, which is a successful read. With one
    // reservation the length is 16, and at least 16 bytes must have arrived because the key ends
    // at byte 15. An answer of 12 bytes with length 16 is therefore an error.
    if (additional == 0) return STATUS_SUCCESS;
    // One reservation: its key at bytes 8-15.
    if (additional != 16 || received < 16) return STATUS_IO_DEVICE_ERROR;
    *present = TRUE;
    std::memcpy(key, data + 8, 8);
    return STATUS_SUCCESS;
}

// Asks the storage system who holds the reservation and returns the holder's key. STATUS_SUCCESS
// with present FALSE means that there is none; on failure present is FALSE too, so the status must
// be checked first.
NTSTATUS ReadReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, BOOLEAN* present, UCHAR key[8]) {
    (void)group;
    *present = FALSE;
    std::memset(key, 0, 8);
    DSM_PASS_THROUGH_REQUEST request{};
    NTSTATUS result = STATUS_IO_DEVICE_ERROR;
    for (ULONG tries = 0; tries < DSM_PR_TRIES; ++tries) {
        SpinLock lock(context);
        PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        NTSTATUS built = BuildReservationRequest(path, SCSIOP_PERSISTENT_RESERVE_IN, PR_IN_READ_RESERVATION,
                                                 &request, READ_RESERVATION_LENGTH);
        if (!NT_SUCCESS(built)) {
            result = built;
            break;
        }
        lock.Release();

        DSM_PT_ANSWER answer{};
        DsmSendReservationRequest(context, dsmId, &request, &answer);

        lock.Acquire();
        path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        NTSTATUS status = answer.Status;
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, answer.ScsiStatus, &status, answer.Sense);
        if (outcome == DsmPtSuccess) {
            ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
            // Only the bytes that came back are read.
            ULONG received = ReservationHeader(&request)->DataTransferLength;
            // The reported length is capped at the buffer's size, so the parser cannot be led past
            // its end.
            if (received > request.DataLength) received = request.DataLength;
            result = DsmParseReadReservation(request.Data, received, present, key);
            break;
        }
        if (outcome == DsmPtConflict) {
            ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
            // This path has just been refused, so whatever reservation state was noted on it no
            // longer holds.
            ForgetPathReservation(path);
            result = STATUS_IO_DEVICE_ERROR;
            break;
        }
        if (outcome == DsmPtFailure) {
            result = DsmFailureStatusOf(status);
            break;
        }
        // If the last try ends in a retry outcome, the caller gets STATUS_DEVICE_BUSY, which tells
        // a busy LUN from a broken one.
        result = outcome == DsmPtRetry ? STATUS_DEVICE_BUSY : DsmFailureStatusOf(status);
    }
    FreeReservationRequest(&request);
    return result;
}

// Decides by key whether the reservation is this host's, and also brings the LUN's reserved mark
// into line with the answer. Callers that only want to ask change that mark as well. When the read
// fails, the mark keeps its value. The paths share one key, so TRUE does not say which of them
// holds the reservation.
NTSTATUS CheckReservationOwner(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, BOOLEAN* own) {
    *own = FALSE;
    BOOLEAN present = FALSE;
    UCHAR key[8];
    NTSTATUS status = ReadReservation(context, group, dsmId, &present, key);
    if (!NT_SUCCESS(status)) return status;
    SpinLock lock(context);
    // No reservation is nobody's, and a zero key is no one's key: the LUN
    // is this host's only when the reservation carries the LUN's own key.
    *own = present && !DsmIsZeroKey(group->ReservationKey) &&
           std::memcmp(key, group->ReservationKey, sizeof(key)) == 0;
    if (*own) {
        DsmSetGroupReserved(group, TRUE);
    } else {
        DsmSetGroupReserved(group, FALSE);
    }
    // The stack copy of the key is wiped, so that no key stays behind in memory after the check.
    std::memset(key, 0, sizeof(key));
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- PREEMPT

ULONG IsRetryableSense(const UCHAR* sense, ULONG length) {
    // Byte 13 is the last one read, so 14 bytes are the minimum. The result steers the loop in
    // PreemptReservation: 0 ends it, 1 allows another counted try, 2 allows another uncounted one.
    // Sense key NOT READY with 04/03 gives 1, NOT READY with 04/01 gives 0, and UNIT ATTENTION
    // with 29 gives 2 whatever the qualifier.
    if (!sense || length < 14) return 0;
    // The low four bits are the sense key; the upper bits of the byte are separate flags and would
    // spoil the comparison.
    const UCHAR senseKey = sense[2] & 0x0F;
    const UCHAR asc = sense[12];
    const UCHAR ascq = sense[13];
    if (senseKey == SCSI_SENSE_NOT_READY &&
        ((asc == ASC_LUN_NOT_READY && ascq == ASCQ_MANUAL_INTERVENTION) || asc == ASC_NOTIFY_OF_POWER)) {
        return 1;
    }
    if (senseKey == SCSI_SENSE_UNIT_ATTENTION && asc == ASC_POWER_ON_RESET) return 2;
    return 0;
}

// Sends PREEMPT with the LUN's own key as both the registrant and the victim, which moves a
// reservation held under that key to this path. It fails at once without a key. Call it without
// the lock.
NTSTATUS PreemptReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId) {
    DSM_PASS_THROUGH_REQUEST request{};
    NTSTATUS result = STATUS_IO_DEVICE_ERROR;
    ULONG tries = 0;
    ULONG uncounted = 0;
    // Each further round raises one of the two counters, so at most DSM_PR_TRIES +
    // DSM_UNCOUNTED_TRIES commands are sent.
    while (tries < DSM_PR_TRIES && uncounted <= DSM_UNCOUNTED_TRIES) {
        SpinLock lock(context);
        PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
        if (!path || DsmIsZeroKey(group->ReservationKey)) {
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        NTSTATUS built = BuildReservationRequest(path, SCSIOP_PERSISTENT_RESERVE_OUT, PR_OUT_PREEMPT, &request, 0);
        if (!NT_SUCCESS(built)) {
            result = built;
            break;
        }
        std::memcpy(request.Data, group->ReservationKey, 8);
        std::memcpy(request.Data + 8, group->ReservationKey, 8);
        lock.Release();

        DSM_PT_ANSWER answer{};
        DsmSendReservationRequest(context, dsmId, &request, &answer);

        lock.Acquire();
        path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        NTSTATUS status = answer.Status;
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, answer.ScsiStatus, &status, answer.Sense);
        if (answer.ScsiStatus == SCSISTAT_GOOD && outcome == DsmPtSuccess) {
            // The old reservation marks are dropped and no new one is set here. A caller that goes
            // on to reserve marks the path and the LUN itself, as ReservePersistent and
            // EmulateReserve do.
            ForgetLunReservations(group);
            DsmSetGroupReserved(group, FALSE);
            result = STATUS_SUCCESS;
            break;
        }
        result = DsmFailureStatusOf(status);
        if (answer.ScsiStatus == SCSISTAT_GOOD) break;  // the control itself failed
        const ULONG retry = IsRetryableSense(reinterpret_cast<const UCHAR*>(answer.Sense),
                                             answer.Sense ? static_cast<ULONG>(sizeof(SENSE_DATA)) : 0);
        // Without retryable sense the same command would get the same answer, so the loop ends
        // with the status mapped above.
        if (retry == 0) break;
        lock.Release();
        if (retry == 1) {
            ++tries;
        } else {
            ++uncounted;
        }
    }
    FreeReservationRequest(&request);
    return result;
}

// ---------------------------------------------------------------- CLEAR

namespace {

// Under the lock: the first path of the LUN that is in use, enabled,
// registered and on a normal nexus.
PDSM_DEVICE RegisteredPathOf(PDSM_LUN_GROUP group) {
    // The list is circular with its head in the group, so the walk ends when it returns to the
    // head; an empty list gives nullptr at once.
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (path->PathState == PATH_IN_USE && (path->PathFlags & DSM_PATH_ENABLED) &&
            (path->PathFlags & DSM_PATH_REGISTERED) && path->Nexus && path->Nexus->State == NEXUS_NORMAL) {
            return path;
        }
    }
    return nullptr;
}

PDSM_DEVICE FirstActivePathOf(PDSM_LUN_GROUP group) {
    // An empty list's Flink points back to its head, and CONTAINING_RECORD on it would yield a
    // path that does not exist.
    if (IsListEmpty(&group->ActiveList)) return nullptr;
    return CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink);
}

// Without the lock: the path a CLEAR goes through when none was given.
NTSTATUS ChooseClearPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG* dsmId) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_DEVICE path = RegisteredPathOf(group);
    if (path) {
        *dsmId = path->PathInfo.DsmId;
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_SUCCESS;
    }
    // No registered path is usable, so the first active one is taken and registered below, since
    // CLEAR is accepted only from a registrant.
    path = FirstActivePathOf(group);
    if (!path) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_UNSUCCESSFUL;
    }
    *dsmId = path->PathInfo.DsmId;
    KeReleaseInStackQueuedSpinLock(&lock);
    // RegisterKey takes the spin lock itself, so the lock has to be released before this call. The
    // path is carried over as a DSM ID.
    return NT_SUCCESS(RegisterKey(context, group, *dsmId)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace

// Clears through the given path, or through one picked by ChooseClearPath when given is null.
NTSTATUS ClearReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE given) {
    ULONG dsmId = DSM_NO_DSM_ID;
    if (given) {
        // The caller keeps the path alive for the call.
        SpinLock lock(context);
        dsmId = given->PathInfo.DsmId;
    }
    return DsmClearReservationThrough(context, group, dsmId);
}

// Sends CLEAR through one path and changes to another when the path disappears or fails. With
// DSM_NO_DSM_ID the path is chosen here. The caller must not hold the lock.
NTSTATUS DsmClearReservationThrough(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId) {
    DSM_PASS_THROUGH_REQUEST request{};
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    BOOLEAN choose = dsmId == DSM_NO_DSM_ID;
    BOOLEAN used = FALSE;
    {
        SpinLock lock(context);
        // A CLEAR has to name a registered key. Returning here is fine because no request has been
        // built yet.
        if (DsmIsZeroKey(group->ReservationKey)) return STATUS_UNSUCCESSFUL;
    }
    ULONG tries = 0;
    ULONG uncounted = 0;
    while (tries < DSM_PR_TRIES && uncounted <= DSM_UNCOUNTED_TRIES) {
        if (choose) {
            result = ChooseClearPath(context, group, &dsmId);
            if (!NT_SUCCESS(result)) break;
            choose = FALSE;
        }
        SpinLock lock(context);
        PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            result = STATUS_UNSUCCESSFUL;
            ++tries;
            // The path was removed since it was chosen. The try is counted, so a LUN that keeps
            // losing paths still ends the loop.
            choose = TRUE;
            continue;
        }
        NTSTATUS built = BuildReservationRequest(path, SCSIOP_PERSISTENT_RESERVE_OUT, PR_OUT_CLEAR, &request, 0);
        if (!NT_SUCCESS(built)) {
            result = built;
            break;
        }
        std::memcpy(request.Data, group->ReservationKey, 8);
        lock.Release();

        DSM_PT_ANSWER answer{};
        DsmSendReservationRequest(context, dsmId, &request, &answer);
        used = TRUE;

        lock.Acquire();
        path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            result = STATUS_UNSUCCESSFUL;
            ++tries;
            choose = TRUE;
            continue;
        }
        NTSTATUS status = answer.Status;
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, answer.ScsiStatus, &status, answer.Sense);
        if (outcome == DsmPtSuccess) {
            // An answered CLEAR shows that the path works, so a path in another state is put in
            // use. A path marked failed is left so, because its recovery is not decided here.
            if (path->PathState != PATH_FAILED && path->PathState != PATH_IN_USE) {
                DsmSetPathState(context, path, PATH_IN_USE);
            }
            if (path->Nexus && path->Nexus->State != NEXUS_NORMAL) DsmSetNexusState(context, path->Nexus, NEXUS_NORMAL);
            group->GroupFlags |= DSM_GROUP_STALE_CLEARED;
            ForgetLunReservations(group);
            result = STATUS_SUCCESS;
            break;
        }
        result = DsmFailureStatusOf(status);
        if (outcome == DsmPtRetry) {
            // Busy-type answers go to the second counter and stay on the same path, leaving the
            // real tries for real failures.
            ++uncounted;
            continue;
        }
        ++tries;
        if (outcome == DsmPtConflict) {
            // After a conflict the same path is tried again; only a path failure sets choose, and
            // ChooseClearPath may then still return the same path.
            ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
            ForgetPathReservation(path);
        } else if (outcome == DsmPtFailure) {
            choose = TRUE;
        }
    }
    // The event is written only if a command really went out, so a missing path or key leaves no
    // entry. It names the path chosen last.
    if (used) {
        SpinLock lock(context);
        // Eight hexadecimal digits and the terminator.
        WCHAR idText[9];
        DsmFormatHex32(idText, dsmId);
        DsmWriteEvent(context, 1, NT_SUCCESS(result) ? EVT_RESERVATION_CLEARED : EVT_RESERVATION_CLEAR_FAILED,
                      DSM_AREA_CLUSTERING, 0, nullptr, 2, idText, DsmLunPathText(group));
    }
    FreeReservationRequest(&request);
    return result;
}
