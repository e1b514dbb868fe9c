// Zantor: reservation requests from above for LUNs in persistent-reservation
// mode.
//
// RESERVE(6) and RELEASE(6), which MPIO hands over only in generation 0,
// are emulated with persistent reservations under the LUN's key; a
// REGISTER from above sets the LUN's key and registers it through every
// usable path; every other PERSISTENT RESERVE IN / OUT goes down one chosen
// path, the one that holds the reservation when there is one. Each handler
// leaves the carrying path in the request's stack location for MPIO,
// signals the event and returns the request's status.
#include <cstring>

#include "dsm_lb.h"
#include "dsm_scsi.h"

namespace {

constexpr UCHAR PR_OUT_REGISTER = 0x00;
constexpr UCHAR PR_OUT_RESERVE = 0x01;
constexpr UCHAR PR_OUT_RELEASE = 0x02;
constexpr UCHAR PR_OUT_CLEAR = 0x03;
constexpr UCHAR PR_OUT_PREEMPT = 0x04;
constexpr UCHAR PR_OUT_PREEMPT_AND_ABORT = 0x05;
constexpr UCHAR PR_OUT_REGISTER_IGNORE = 0x06;
// Size of the ID arrays on the stack. InUsePaths stops at this count, so further paths of a LUN
// would not be registered by its callers.
constexpr ULONG MAX_LUN_PATHS = 32;

inline void ClearPathFlag(PDSM_DEVICE path, USHORT flag) {
    path->PathFlags = static_cast<USHORT>(path->PathFlags & ~flag);
}

// Drops the LUN's own record of the reservation: the mark and the holder's ID. Marks on single
// paths stay; ForgetPathReservation and ForgetLunReservations are called for those. Needs the
// lock.
inline void ClearLunReservation(PDSM_LUN_GROUP group) {
    DsmSetGroupReserved(group, FALSE);
    group->ReservationHolderDsmId = DSM_NO_DSM_ID;
}

// An unlisted path is recognised by its link pointing to itself, so code that takes a path off the
// active list must re-initialise the link.
inline BOOLEAN IsActiveListed(const DSM_DEVICE* path) { return path->ActiveLink.Flink != &path->ActiveLink; }

// Unlike a scoped lock, nothing releases this one at the end of a block. Each continue, break,
// goto and return in the handlers must come after a matching Release.
void Acquire(PDSM_CONTEXT context, KLOCK_QUEUE_HANDLE* lock) { KeAcquireInStackQueuedSpinLock(&context->SpinLock, lock); }
void Release(KLOCK_QUEUE_HANDLE* lock) { KeReleaseInStackQueuedSpinLock(lock); }

// Either pointer may be null: ReservePersistent runs an inner release without a request, so that
// its outcome does not show in the caller's.
void SucceedSrb(PIRP irp, PSCSI_REQUEST_BLOCK srb) {
    if (srb) {
        srb->ScsiStatus = SCSISTAT_GOOD;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
    }
    if (irp) irp->IoStatus.Status = STATUS_SUCCESS;
}

// Starts the request as a success with no sense and no bytes transferred. The handlers therefore
// have to overwrite SrbStatus on each failure, or the failure would look like success to whoever
// reads only the SRB.
void Preset(PIRP irp, PSCSI_REQUEST_BLOCK srb) {
    SucceedSrb(irp, srb);
    DsmClearSrbSense(srb);
    irp->IoStatus.Information = 0;
}

// The request's parameter list when it holds at least `length` bytes.
const UCHAR* ParameterList(const SCSI_REQUEST_BLOCK* srb, ULONG length) {
    // Both a missing buffer and a short one give nullptr, so callers can read up to the length
    // they asked for.
    if (!srb || !srb->DataBuffer || srb->DataTransferLength < length) return nullptr;
    return static_cast<const UCHAR*>(srb->DataBuffer);
}

// Common end of the handlers. DSM_NO_DSM_ID, or a path that has gone since, leaves a null carrying
// path in the request.
NTSTATUS Finish(PDSM_CONTEXT context, PIRP irp, PKEVENT event, ULONG carryingDsmId, NTSTATUS result) {
    KLOCK_QUEUE_HANDLE lock;
    Acquire(context, &lock);
    PDSM_DEVICE path = carryingDsmId == DSM_NO_DSM_ID ? nullptr : DsmFindPathByDsmId(context, carryingDsmId);
    Release(&lock);
    DsmLeaveReservationPath(irp, path);
    // The status is stored before the event is set, because the waiter may read the request as
    // soon as it wakes. After that the function uses only its own copy.
    irp->IoStatus.Status = result;
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return result;
}

// Under the lock: the DSM IDs of the LUN's paths that are in use (and, with
// unregisteredOnly, lack the registered mark), in list order.
ULONG InUsePaths(PDSM_LUN_GROUP group, BOOLEAN unregisteredOnly, BOOLEAN normalNexusOnly, ULONG ids[MAX_LUN_PATHS]) {
    ULONG count = 0;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList && count < MAX_LUN_PATHS; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        // The state test applies in each case; the other two only when asked for. With paths 1 (in
        // use, registered), 2 (in use) and 3 (failed), unregisteredOnly gives 2 alone, and without
        // it the result is 1 and 2.
        if (path->PathState != PATH_IN_USE) continue;
        if (unregisteredOnly && (path->PathFlags & DSM_PATH_REGISTERED)) continue;
        if (normalNexusOnly && (!path->Nexus || path->Nexus->State != NEXUS_NORMAL)) continue;
        ids[count++] = path->PathInfo.DsmId;
    }
    return count;
}

// Without the lock: registers the LUN's key through every path in use that
// lacks it.
void RegisterUnregisteredPaths(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    // IDs are collected instead of pointers because the lock is not held between the
    // registrations, and RegisterKey takes it for itself.
    ULONG ids[MAX_LUN_PATHS];
    KLOCK_QUEUE_HANDLE lock;
    Acquire(context, &lock);
    const ULONG count = InUsePaths(group, TRUE, FALSE, ids);
    Release(&lock);
    // Results are ignored: one path that cannot register must not stop the others, and it keeps
    // lacking the mark, so a later call picks it up again.
    for (ULONG i = 0; i < count; ++i) RegisterKey(context, group, ids[i]);
}

// Without the lock: the path is registered, or is registered now.
NTSTATUS EnsureRegistered(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId) {
    KLOCK_QUEUE_HANDLE lock;
    Acquire(context, &lock);
    PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
    // The mark is read while the lock still protects the path. After the release the pointer is
    // only compared with null.
    const BOOLEAN registered = path && (path->PathFlags & DSM_PATH_REGISTERED);
    Release(&lock);
    if (!path) return STATUS_UNSUCCESSFUL;
    return registered ? STATUS_SUCCESS : RegisterKey(context, group, dsmId);
}

// A path choice: the reservation's target and its holder, by DSM ID.
struct CHOICE {
    // The choice is kept as IDs and flags, because it is used after the lock is released and a
    // pointer could be stale by then. DSM_NO_DSM_ID stands for none.
    ULONG TargetId;
    ULONG HolderId;
    BOOLEAN HolderActive;   // on the active list
    BOOLEAN HolderInUse;
};

// Target and holder are taken in one hold of the lock, so they describe the same moment.
void Choose(PDSM_CONTEXT context, PDSM_LUN_GROUP group, CHOICE* choice) {
    KLOCK_QUEUE_HANDLE lock;
    Acquire(context, &lock);
    PDSM_DEVICE target = ChooseReservationPath(group);
    PDSM_DEVICE holder = GetReservationHolder(group);
    choice->TargetId = target ? target->PathInfo.DsmId : DSM_NO_DSM_ID;
    choice->HolderId = holder ? holder->PathInfo.DsmId : DSM_NO_DSM_ID;
    choice->HolderActive = holder && IsActiveListed(holder);
    choice->HolderInUse = holder && holder->PathState == PATH_IN_USE;
    Release(&lock);
}

}  // namespace

// ---------------------------------------------------------------- release

NTSTATUS ReleasePersistent(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                           DSM_RELEASE_FORM form, ULONG* lastDsmId) {
    *lastDsmId = DSM_NO_DSM_ID;
    const ULONG generation = DsmMpioGeneration(context);
    DSM_PASS_THROUGH_REQUEST request{};
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    // Set after a conflict or failure on the first choice; from then on the target is preferred to
    // the holder.
    BOOLEAN takeTarget = FALSE;
    ULONG tries = 0;
    ULONG uncounted = 0;
    KLOCK_QUEUE_HANDLE lock;

    while (tries < DSM_PR_TRIES && uncounted <= DSM_UNCOUNTED_TRIES) {
        CHOICE choice;
        Choose(context, group, &choice);
        ULONG dsmId = choice.HolderId != DSM_NO_DSM_ID ? choice.HolderId : choice.TargetId;
        // A plain RELEASE has an effect only from the path that holds the reservation, so the
        // holder comes first, while CLEAR works from any registered path. With holder 7 and target
        // 3, a release uses 7, and a clear or a later try uses 3. With no target, 7 is used in
        // both cases.
        if ((form == DsmReleaseByClear || takeTarget) && choice.TargetId != DSM_NO_DSM_ID) dsmId = choice.TargetId;
        if (dsmId == DSM_NO_DSM_ID) {
            result = STATUS_UNSUCCESSFUL;
            break;
        }
        *lastDsmId = dsmId;
        // The result is not checked, because the command that follows gives the verdict on this
        // path.
        EnsureRegistered(context, group, dsmId);

        if (form == DsmReleaseByClear) {
            // This call has its own retry loop, so each round here may already stand for several
            // commands.
            NTSTATUS status = DsmClearReservationThrough(context, group, dsmId);
            result = status;
            if (NT_SUCCESS(status)) {
                SucceedSrb(irp, srb);
                Acquire(context, &lock);
                ClearLunReservation(group);
                Release(&lock);
                break;
            }
            if (irp) irp->IoStatus.Status = status;
            ++tries;
            continue;
        }

        Acquire(context, &lock);
        PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            Release(&lock);
            ++tries;
            continue;
        }
        // Nothing is marked reserved on the LUN or on this path, so there is nothing to release
        // and the request succeeds without a command.
        if (generation == DSM_MPIO_GENERATION_0 && !(group->GroupFlags & DSM_GROUP_RESERVED) &&
            !(path->PathFlags & DSM_PATH_RESERVED)) {
            Release(&lock);
            result = STATUS_SUCCESS;
            break;
        }
        // The key the reservation was taken with: the LUN's, or in the later
        // generations the key the request itself names.
        const UCHAR* key = group->ReservationKey;
        if (generation != DSM_MPIO_GENERATION_0) {
            // Bytes 0-7 of the parameter list are the key the sender reserved with. If the list is
            // missing or shorter than 8 bytes, the LUN's key stays in use.
            if (const UCHAR* list = ParameterList(srb, 8)) key = list;
        }
        NTSTATUS built = BuildReservationRequest(path, SCSIOP_PERSISTENT_RESERVE_OUT, PR_OUT_RELEASE, &request, 0);
        if (!NT_SUCCESS(built)) {
            Release(&lock);
            result = built;
            break;
        }
        // The copy is made under the lock, since the pointer may lead into the group, whose key
        // can be replaced.
        std::memcpy(request.Data, key, 8);
        Release(&lock);

        DSM_PT_ANSWER answer{};
        DsmSendReservationRequest(context, dsmId, &request, &answer);

        Acquire(context, &lock);
        path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            Release(&lock);
            ++tries;
            continue;
        }
        // The answer of each try is passed up, so when the tries run out the caller sees the last
        // one.
        if (srb) {
            srb->ScsiStatus = answer.ScsiStatus;
            DsmCopySenseToSrb(srb, answer.Sense);
        }
        if (irp) irp->IoStatus.Status = answer.Status;
        NTSTATUS status = answer.Status;
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, answer.ScsiStatus, &status, answer.Sense);
        result = outcome == DsmPtSuccess ? STATUS_SUCCESS : DsmFailureStatusOf(status);
        BOOLEAN end = FALSE;
        switch (outcome) {
            case DsmPtSuccess:
                ForgetLunReservations(group);
                ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
                ClearLunReservation(group);
                SucceedSrb(irp, srb);
                end = TRUE;
                break;
            case DsmPtRetry:
                // The wait must happen without the lock. The continue leaves the switch and starts
                // a new round with a fresh path choice, counted only in uncounted.
                Release(&lock);
                DsmWaitReservationRetry(context);
                ++uncounted;
                continue;
            case DsmPtConflict:
                ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
                // If the LUN is not marked reserved, or this very path was the marked one, another
                // path is worth a try. If the LUN is marked reserved but this path is not, the
                // reservation sits on a different path under the same key, and a preempt takes it
                // away from there.
                if (!(group->GroupFlags & DSM_GROUP_RESERVED) || (path->PathFlags & DSM_PATH_RESERVED)) {
                    takeTarget = TRUE;
                    ++tries;
                } else {
                    Release(&lock);
                    result = PreemptReservation(context, group, dsmId);
                    if (NT_SUCCESS(result)) {
                        SucceedSrb(irp, srb);
                        DsmClearSrbSense(srb);
                    }
                    // The lock is already released here, so the jump must skip the Release below
                    // the switch.
                    goto done;
                }
                break;
            case DsmPtFailure:
                DsmMarkReservationFailed(path);
                takeTarget = TRUE;
                ++tries;
                break;
            case DsmPtParameterError:
                // The later generations also give up the LUN's record, so it does not go on
                // claiming a reservation after the storage system refused the release.
                if (generation != DSM_MPIO_GENERATION_0) ClearLunReservation(group);
                end = TRUE;
                break;
        }
        // Reached with the lock held from the cases that end in break; those that released it have
        // left by continue or goto.
        Release(&lock);
        if (end) break;
    }
done:
    FreeReservationRequest(&request);
    return result;
}

// ---------------------------------------------------------------- reserve

namespace {

// Takes the reservation for the LUN. Each round picks a path, checks whether the reservation is
// already this host's, makes sure that the path is registered and sends RESERVE. Unlike
// ReleasePersistent, it needs a real irp and srb. EmulateReserve must have set the in-progress
// flag.
NTSTATUS ReservePersistent(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                           ULONG* carryingDsmId) {
    DSM_PASS_THROUGH_REQUEST request{};
    NTSTATUS result = STATUS_UNSUCCESSFUL;
    // When TRUE, the next round keeps dsmId and skips both the choice and the owner check. It is
    // valid for one round only and is reset before each command.
    BOOLEAN same = FALSE;
    BOOLEAN firstTry = TRUE;
    ULONG conflicts = 0;
    ULONG dsmId = DSM_NO_DSM_ID;
    ULONG tries = 0;
    ULONG uncounted = 0;
    KLOCK_QUEUE_HANDLE lock;

    while (tries < DSM_PR_TRIES && uncounted <= DSM_UNCOUNTED_TRIES) {
        if (!same) {
            CHOICE choice;
            Choose(context, group, &choice);
            if (choice.TargetId != DSM_NO_DSM_ID) {
                BOOLEAN own = FALSE;
                // The owner is read from the storage system and not taken from the marks, which
                // may be out of date. If the read fails, the round is counted and the choice is
                // made again.
                if (!NT_SUCCESS(CheckReservationOwner(context, group, choice.TargetId, &own))) {
                    ++tries;
                    continue;
                }
                if (own) {
                    SucceedSrb(irp, srb);
                    dsmId = choice.TargetId;
                    result = STATUS_SUCCESS;
                    break;
                }
            }
            if (choice.HolderId != DSM_NO_DSM_ID) {
                // The recorded holder is neither active nor in use, so the reservation is released
                // there and taken again on the target. This is tried in the first round only, and
                // its result is not needed: if it fails, the RESERVE meets a conflict that is
                // handled below.
                if (!choice.HolderActive && !choice.HolderInUse && choice.TargetId != DSM_NO_DSM_ID && firstTry) {
                    ULONG released;
                    ReleasePersistent(context, group, nullptr, nullptr, DsmReleaseByRelease, &released);
                    dsmId = choice.TargetId;
                } else {
                    dsmId = choice.HolderId;
                }
            } else {
                if (choice.TargetId == DSM_NO_DSM_ID) {
                    // With neither a holder nor a target there is no path to send through, and
                    // more rounds would not change that.
                    result = STATUS_UNSUCCESSFUL;
                    break;
                }
                Acquire(context, &lock);
                const BOOLEAN reserved = (group->GroupFlags & DSM_GROUP_RESERVED) != 0;
                Release(&lock);
                if (reserved) PreemptReservation(context, group, choice.TargetId);
                dsmId = choice.TargetId;
            }
        }
        firstTry = FALSE;
        same = FALSE;

        // A RESERVE from an unregistered path is refused, so registration comes first. A failure
        // here leads to a new path choice in the next round.
        if (!NT_SUCCESS(EnsureRegistered(context, group, dsmId))) {
            ++tries;
            continue;
        }

        Acquire(context, &lock);
        PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            Release(&lock);
            ++tries;
            continue;
        }
        NTSTATUS built = BuildReservationRequest(path, SCSIOP_PERSISTENT_RESERVE_OUT, PR_OUT_RESERVE, &request, 0);
        if (!NT_SUCCESS(built)) {
            Release(&lock);
            result = built;
            break;
        }
        std::memcpy(request.Data, group->ReservationKey, 8);
        // The mark stands while the command is out. The code after done takes it off the last path
        // used.
        path->PathFlags |= DSM_PATH_RESERVE_TARGET;
        Release(&lock);

        DSM_PT_ANSWER answer{};
        DsmSendReservationRequest(context, dsmId, &request, &answer);

        Acquire(context, &lock);
        path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            Release(&lock);
            ++tries;
            continue;
        }
        srb->ScsiStatus = answer.ScsiStatus;
        irp->IoStatus.Status = answer.Status;
        irp->IoStatus.Information = answer.Information;
        NTSTATUS status = answer.Status;
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, answer.ScsiStatus, &status, answer.Sense);
        if (outcome == DsmPtSuccess) {
            ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
            MarkPathReserved(context, path);
            Release(&lock);
            SucceedSrb(irp, srb);
            result = STATUS_SUCCESS;
            break;
        }
        DsmCopySenseToSrb(srb, answer.Sense);
        result = DsmFailureStatusOf(status);
        switch (outcome) {
            case DsmPtRetry:
                // The same path is used again after the pause, because a busy LUN is no reason to
                // change paths.
                Release(&lock);
                DsmWaitReservationRetry(context);
                same = TRUE;
                ++uncounted;
                continue;
            case DsmPtConflict: {
                ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
                result = STATUS_IO_DEVICE_ERROR;
                irp->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
                srb->ScsiStatus = SCSISTAT_RESERVATION_CONFLICT;
                // The error status replaces the success left by Preset, but the autosense bit is
                // kept so that copied sense stays readable: 0x81 becomes 0x84.
                srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) | SRB_STATUS_ERROR);
                same = TRUE;
                const BOOLEAN reserved = (group->GroupFlags & DSM_GROUP_RESERVED) != 0;
                Release(&lock);
                ++tries;
                // This host has no record of holding the LUN, so the reservation is someone
                // else's. It is not broken, and the conflict is reported upwards.
                if (!reserved) goto done;
                ++conflicts;
                // The LUN is marked as this host's, so the conflict is fought in steps: the first
                // leads to a preempt, the second to a clear, and the third gives up. RESERVE is
                // sent again after each of the first two, if tries are left.
                if (conflicts == 1) {
                    PreemptReservation(context, group, dsmId);
                    // Gives a try back, so that a preempt on the last round is still followed by a
                    // RESERVE. If the limit were 4, a conflict on the fourth try would raise tries
                    // to 4 and end the loop; going back to 3 leaves one more round.
                    if (tries >= DSM_PR_TRIES - 1) --tries;
                } else if (conflicts == 2) {
                    DsmClearReservationThrough(context, group, dsmId);
                } else {
                    goto done;
                }
                continue;
            }
            case DsmPtFailure:
                // The next round may choose another path, so the mark is taken off this one now;
                // the code after done sees only the last path.
                ClearPathFlag(path, DSM_PATH_RESERVE_TARGET);
                DsmMarkReservationFailed(path);
                break;
            case DsmPtParameterError:
            case DsmPtSuccess:
                break;
        }
        Release(&lock);
        ++tries;
    }
done:
    // All ways to this point have released the lock, which is why it can be taken here.
    Acquire(context, &lock);
    if (PDSM_DEVICE path = dsmId == DSM_NO_DSM_ID ? nullptr : DsmFindPathByDsmId(context, dsmId)) {
        ClearPathFlag(path, DSM_PATH_RESERVE_TARGET);
    }
    Release(&lock);
    *carryingDsmId = dsmId;
    FreeReservationRequest(&request);
    return result;
}

}  // namespace

// Carries out RESERVE(6) with persistent reservations. The in-progress flag admits one such
// request per LUN at a time, because ReservePersistent drops the lock between its steps and two
// runs would undo each other's.
NTSTATUS EmulateReserve(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                        PKEVENT event) {
    Preset(irp, srb);
    KLOCK_QUEUE_HANDLE lock;
    Acquire(context, &lock);
    if (group->GroupFlags & DSM_GROUP_RESERVE_IN_PROGRESS) {
        // Another RESERVE of the LUN is running: busy, the state untouched.
        Release(&lock);
        // A busy status lets the sender try again. The function returns without clearing the flag,
        // which belongs to the request that is running.
        srb->SrbStatus = SRB_STATUS_BUSY;
        return Finish(context, irp, event, DSM_NO_DSM_ID, STATUS_DEVICE_BUSY);
    }
    if (DsmIsZeroKey(group->ReservationKey)) {
        // Without a key no reservation can be this host's.
        Release(&lock);
        srb->SrbStatus = SRB_STATUS_ERROR;
        return Finish(context, irp, event, DSM_NO_DSM_ID, STATUS_INVALID_DEVICE_STATE);
    }
    // From here on there must be no early return: the flag is cleared near the end, and if it
    // stayed set, later RESERVEs of this LUN would get busy.
    group->GroupFlags |= DSM_GROUP_RESERVE_IN_PROGRESS;
    ChooseReservationPath(group);
    Release(&lock);

    ULONG carrying = DSM_NO_DSM_ID;
    NTSTATUS result = ReservePersistent(context, group, irp, srb, &carrying);
    if (NT_SUCCESS(result)) {
        Acquire(context, &lock);
        DsmSetGroupReserved(group, TRUE);
        Release(&lock);
        // The reservation type admits only registrants, so paths that are not registered yet would
        // meet conflicts on their I/O. This comes after the mark is set and without the lock,
        // which RegisterKey takes.
        RegisterUnregisteredPaths(context, group);
    } else if (SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS) {
        // The SRB may still carry the success from Preset if no command was sent or none changed
        // it, so it must be corrected to match the result.
        srb->SrbStatus = SRB_STATUS_ERROR;
    }
    Acquire(context, &lock);
    group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVE_IN_PROGRESS);
    Release(&lock);
    return Finish(context, irp, event, carrying, result);
}

// Generation 0 releases with CLEAR, which removes the registrations along with the reservation,
// while the others use RELEASE and keep the registrations. On failure no carrying path is
// reported.
NTSTATUS EmulateRelease(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                        PKEVENT event) {
    Preset(irp, srb);
    const DSM_RELEASE_FORM form =
        DsmMpioGeneration(context) == DSM_MPIO_GENERATION_0 ? DsmReleaseByClear : DsmReleaseByRelease;
    ULONG carrying = DSM_NO_DSM_ID;
    NTSTATUS result = ReleasePersistent(context, group, irp, srb, form, &carrying);
    if (!NT_SUCCESS(result)) {
        if (SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS) srb->SrbStatus = SRB_STATUS_ERROR;
        carrying = DSM_NO_DSM_ID;
    }
    return Finish(context, irp, event, carrying, result);
}

// ---------------------------------------------------------------- REGISTER from above

namespace {

// Takes a new key for the LUN in a fixed order: settle the reservation under the old key, store
// the new key, then register it path by path. A zero key runs the same way and unregisters the
// paths.
NTSTATUS EmulateRegister(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                         PKEVENT event) {
    Preset(irp, srb);
    const UCHAR* list = ParameterList(srb, DSM_PR_OUT_LIST_LENGTH);
    if (!list) {
        // A list shorter than the 24 bytes of the command is not read.
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return Finish(context, irp, event, DSM_NO_DSM_ID, STATUS_INVALID_PARAMETER);
    }
    UCHAR newKey[8];
    // Bytes 8-15 hold the key to register. The old key in bytes 0-7 is not needed, since
    // RegisterKey uses the form that ignores the existing key.
    std::memcpy(newKey, list + 8, sizeof(newKey));

    KLOCK_QUEUE_HANDLE lock;
    Acquire(context, &lock);
    if (DsmIsZeroKey(newKey)) {
        // Without this flag RegisterKey would refuse the zero key that is stored below, and the
        // paths would stay registered.
        group->GroupFlags |= DSM_GROUP_KEY_REMOVAL;
        Release(&lock);
    } else if (!(group->GroupFlags & DSM_GROUP_KEY_REMOVAL)) {
        // The chosen path and the key comparison are taken while the lock is held; the owner check
        // and the preempt run after it is released, since both take it themselves.
        PDSM_DEVICE chosen = ChooseReservationPath(group);
        const ULONG chosenId = chosen ? chosen->PathInfo.DsmId : DSM_NO_DSM_ID;
        const BOOLEAN keyChanges = std::memcmp(newKey, group->ReservationKey, sizeof(newKey)) != 0;
        Release(&lock);
        if (chosenId != DSM_NO_DSM_ID) {
            BOOLEAN own = FALSE;
            // The reservation moves to this path under the old key before the key changes.
            if (NT_SUCCESS(CheckReservationOwner(context, group, chosenId, &own)) && own && keyChanges) {
                PreemptReservation(context, group, chosenId);
            }
        }
        // The lock was free during the commands above, so it is taken again to change the flags.
        Acquire(context, &lock);
        group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_KEY_REMOVAL);
        Release(&lock);
    } else {
        // A key after a zero key: the registrations come back, nothing to move.
        group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_KEY_REMOVAL);
        Release(&lock);
    }

    ULONG ids[MAX_LUN_PATHS];
    Acquire(context, &lock);
    // From here the old key is gone from the LUN, so whatever needed it, such as the preempt
    // above, must be done by now.
    std::memcpy(group->ReservationKey, newKey, sizeof(newKey));
    // Registered paths are included, because they still carry the old key and must get the new
    // one. Paths without a normal nexus are left out.
    const ULONG count = InUsePaths(group, FALSE, TRUE, ids);
    Release(&lock);
    // Only the copy in the group is needed from here on, so the key does not stay on the stack.
    std::memset(newKey, 0, sizeof(newKey));

    ULONG carrying = DSM_NO_DSM_ID;
    for (ULONG i = 0; i < count; ++i) {
        // One registered path is enough for success, and the last that worked carries the request:
        // with paths 3, 5 and 7, if 7 fails, carrying is 5.
        if (!NT_SUCCESS(RegisterKey(context, group, ids[i]))) continue;
        Acquire(context, &lock);
        PDSM_DEVICE path = DsmFindPathByDsmId(context, ids[i]);
        // An unregistered path can no longer hold the reservation, so its mark goes when the key
        // is being removed.
        if (path && (group->GroupFlags & DSM_GROUP_KEY_REMOVAL)) ForgetPathReservation(path);
        Release(&lock);
        carrying = ids[i];
    }
    if (carrying == DSM_NO_DSM_ID) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        return Finish(context, irp, event, DSM_NO_DSM_ID, STATUS_IO_DEVICE_ERROR);
    }
    return Finish(context, irp, event, carrying, STATUS_SUCCESS);
}

// ---------------------------------------------------------------- every other PERSISTENT RESERVE IN / OUT

// The completion context of a forwarded request (KTPG): the completion
// routine signals its event.
struct FORWARD_CONTEXT {
    DSM_SYNC_CONTEXT Sync;  // first: the routine's view
    PDSM_CONTEXT Context;
    KEVENT Event;
};

// Without the lock: sends the SRB down the path with DsmSendRequest and
// waits for its completion. The request's status.
NTSTATUS SendDown(PDSM_CONTEXT context, FORWARD_CONTEXT* forward, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                  PDEVICE_OBJECT device, PDSM_DEVICE path) {
    // The context is reused for each try and a notification event stays signalled, so without this
    // reset the next wait would end at once.
    KeInitializeEvent(&forward->Event, NotificationEvent, FALSE);
    forward->Sync.Path = path;
    forward->Sync.Event = &forward->Event;
    forward->Context = context;
    IoMarkIrpPending(irp);
    // The copy resets the control flags of the next stack location, so it must come before the
    // completion routine is set or the routine would not be called.
    IoCopyCurrentIrpStackLocationToNext(irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (!next) return STATUS_INVALID_PARAMETER;
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = srb;
    // The three TRUE values ask for the routine on success, error and cancel alike. If one were
    // missing, that kind of completion would leave the wait below without its signal.
    IoSetCompletionRoutine(irp, DsmSyncIrpCompletion, &forward->Sync, TRUE, TRUE, TRUE);
    NTSTATUS status = DsmSendRequest(context->MpioContext, device, irp, path);
    if (status == STATUS_PENDING) {
        // The wait has no timeout of its own. Only after it does the request hold its final
        // status; a status other than pending is returned as it came.
        KeWaitForSingleObject(&forward->Event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

const SENSE_DATA* SrbSense(const SCSI_REQUEST_BLOCK* srb) {
    // Sense counts only if the SRB marks it valid and the buffer holds the whole structure.
    // Otherwise nullptr keeps stale or partial bytes out of the classification.
    if (!(srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) || !srb->SenseInfoBuffer ||
        srb->SenseInfoBufferLength < sizeof(SENSE_DATA)) {
        return nullptr;
    }
    return static_cast<const SENSE_DATA*>(srb->SenseInfoBuffer);
}

// Sends the original SRB down one path and retries it there or elsewhere according to the outcome.
// The reservation marks follow what the storage system answered. It waits for completion, so it
// must be called without the lock.
NTSTATUS ForwardPersistentReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp,
                                      PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    const UCHAR op = srb->Cdb[0];
    // The low five bits of CDB byte 1 are the service action: 0x01 with PERSISTENT RESERVE OUT is
    // a reserve, the same value with IN is not, hence the test of out in each flag.
    const UCHAR action = srb->Cdb[1] & 0x1F;
    const BOOLEAN out = op == SCSIOP_PERSISTENT_RESERVE_OUT;
    const BOOLEAN reserve = out && action == PR_OUT_RESERVE;
    const BOOLEAN release = out && action == PR_OUT_RELEASE;
    const BOOLEAN clear = out && action == PR_OUT_CLEAR;
    const BOOLEAN preempt = out && (action == PR_OUT_PREEMPT || action == PR_OUT_PREEMPT_AND_ABORT);
    if (release && !ParameterList(srb, DSM_PR_OUT_LIST_LENGTH)) {
        // A list shorter than the 24 bytes of the command is not read.
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
        return Finish(context, irp, event, DSM_NO_DSM_ID, STATUS_INVALID_PARAMETER);
    }
    // Nonpaged memory is needed because a completion routine can run at DISPATCH_LEVEL, where a
    // page fault is not allowed.
    auto forward = static_cast<FORWARD_CONTEXT*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(FORWARD_CONTEXT),
                                                                       DSM_TAG_TPG));
    if (!forward) return Finish(context, irp, event, DSM_NO_DSM_ID, STATUS_INSUFFICIENT_RESOURCES);
    std::memset(static_cast<void*>(forward), 0, sizeof(*forward));
    srb->TimeOutValue = context->ReservationTimeout;
    // Drivers below write status and lengths into the SRB. The copy lets each try start from the
    // sender's request, and it already includes the timeout set above.
    const SCSI_REQUEST_BLOCK saved = *srb;

    NTSTATUS result = STATUS_UNSUCCESSFUL;
    BOOLEAN same = FALSE;
    BOOLEAN firstTry = TRUE;
    ULONG dsmId = DSM_NO_DSM_ID;
    ULONG tries = 0;
    ULONG uncounted = 0;
    KLOCK_QUEUE_HANDLE lock;

    while (tries < DSM_PR_TRIES && uncounted <= DSM_UNCOUNTED_TRIES) {
        if (!same) {
            CHOICE choice;
            Choose(context, group, &choice);
            // An active holder comes first, as the reservation lives there, and an inactive one is
            // used only when there is no target. Otherwise the target carries the request, after a
            // release through the old holder if this is the first try of a reserve.
            if (choice.HolderId != DSM_NO_DSM_ID &&
                (choice.HolderActive || choice.TargetId == DSM_NO_DSM_ID)) {
                dsmId = choice.HolderId;
            } else if (choice.HolderId != DSM_NO_DSM_ID) {
                if (firstTry && reserve) {
                    ULONG released;
                    ReleasePersistent(context, group, irp, srb, DsmReleaseByRelease, &released);
                    *srb = saved;
                }
                dsmId = choice.TargetId;
            } else {
                if (choice.TargetId == DSM_NO_DSM_ID) {
                    result = STATUS_UNSUCCESSFUL;
                    break;
                }
                dsmId = choice.TargetId;
                Acquire(context, &lock);
                const BOOLEAN reserved = (group->GroupFlags & DSM_GROUP_RESERVED) != 0;
                Release(&lock);
                // The LUN is marked reserved but no path is known as the holder. The preempt
                // brings the reservation to the chosen path; if it fails, the request is still
                // forwarded and the answer decides.
                if (reserved && (reserve || release) &&
                    NT_SUCCESS(PreemptReservation(context, group, dsmId))) {
                    RegisterUnregisteredPaths(context, group);
                    if (release) {
                        SucceedSrb(irp, srb);
                        Acquire(context, &lock);
                        DsmSetGroupReserved(group, FALSE);
                        Release(&lock);
                        result = STATUS_SUCCESS;
                        break;
                    }
                }
            }
        }
        firstTry = FALSE;
        same = FALSE;

        // Reads need no registration, so only OUT commands are prepared here. Preempts are left
        // out and go down as they are.
        if (out && !preempt) {
            Acquire(context, &lock);
            const BOOLEAN keyed = !DsmIsZeroKey(group->ReservationKey);
            Release(&lock);
            // Without a key of the LUN's the request goes as it is: the
            // storage system judges the registrations it knows.
            if (keyed && !NT_SUCCESS(EnsureRegistered(context, group, dsmId))) {
                ++tries;
                continue;
            }
        }

        Acquire(context, &lock);
        PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            Release(&lock);
            ++tries;
            continue;
        }
        path->PathFlags |= DSM_PATH_RESERVE_TARGET;
        PDEVICE_OBJECT device = path->PathDevice;
        // The reference keeps the device object alive while the request is out, since the path can
        // be removed once the lock is free. It is dropped right after the send.
        if (device) ObReferenceObject(device);
        Release(&lock);

        *srb = saved;
        srb->ScsiStatus = SCSISTAT_GOOD;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        // A path without a device takes the same way through the classification as a failed send,
        // so its marks and counters are handled in one place.
        NTSTATUS status = device ? SendDown(context, forward, irp, srb, device, path) : STATUS_NO_SUCH_DEVICE;
        if (device) ObDereferenceObject(device);

        Acquire(context, &lock);
        path = DsmFindPathByDsmId(context, dsmId);
        if (!path) {
            Release(&lock);
            result = DsmFailureStatusOf(status);
            ++tries;
            continue;
        }
        ClearPathFlag(path, DSM_PATH_RESERVE_TARGET);
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, srb->ScsiStatus, &status, SrbSense(srb));
        result = outcome == DsmPtSuccess ? STATUS_SUCCESS : DsmFailureStatusOf(status);
        if (outcome == DsmPtSuccess) {
            ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
            BOOLEAN registerAll = FALSE;
            if (reserve) MarkPathReserved(context, path);
            // CLEAR ends the reservation state of all the LUN's paths, while RELEASE concerns only
            // the path it went through. Both drop the LUN's record.
            if (release || clear) {
                if (clear) {
                    ForgetLunReservations(group);
                } else {
                    ForgetPathReservation(path);
                }
                ClearLunReservation(group);
            }
            // A successful read on a LUN marked reserved is used to register the paths that still
            // lack the mark. This is done after the release below, because RegisterKey takes the
            // lock.
            if (!out && (group->GroupFlags & DSM_GROUP_RESERVED)) registerAll = TRUE;
            Release(&lock);
            SucceedSrb(irp, srb);
            if (registerAll) RegisterUnregisteredPaths(context, group);
            if (preempt) {
                BOOLEAN own = FALSE;
                // A successful preempt does not tell whether it won the reservation or only
                // removed registrations, so the owner is read back. If the read fails, own stays
                // FALSE and the path is not marked.
                CheckReservationOwner(context, group, dsmId, &own);
                if (own) {
                    Acquire(context, &lock);
                    path = DsmFindPathByDsmId(context, dsmId);
                    if (path) MarkPathReserved(context, path);
                    Release(&lock);
                }
            }
            break;
        }
        if (outcome == DsmPtRetry) {
            Release(&lock);
            DsmWaitReservationRetry(context);
            same = TRUE;
            ++uncounted;
            continue;
        }
        if (outcome == DsmPtConflict) {
            ForgetPathReservation(path);
            ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
            // A refused OUT command suggests that the registration is lost. Without the mark,
            // EnsureRegistered registers the path again if a later round uses it.
            if (out) ClearPathFlag(path, DSM_PATH_REGISTERED);
            Release(&lock);
            if (reserve) {
                BOOLEAN own = FALSE;
                // The conflict may come from this host's own reservation, and then the reserve has
                // already reached its goal and is reported as success.
                if (NT_SUCCESS(CheckReservationOwner(context, group, dsmId, &own)) && own) {
                    SucceedSrb(irp, srb);
                    result = STATUS_SUCCESS;
                    break;
                }
                Acquire(context, &lock);
                DsmSetGroupReserved(group, FALSE);
                Release(&lock);
            }
            // A read is repeated on the same path, while an OUT command goes through the path
            // choice again, as the marks have just changed.
            if (!out) same = TRUE;
            ++tries;
            continue;
        }
        if (outcome == DsmPtFailure) {
            // The command was lost to a bus reset, which does not speak against the path. It is
            // sent again there, uncounted and without marking the path failed.
            if (srb->ScsiStatus == SCSISTAT_GOOD && SRB_STATUS(srb->SrbStatus) == SRB_STATUS_BUS_RESET) {
                Release(&lock);
                same = TRUE;
                ++uncounted;
                continue;
            }
            DsmMarkReservationFailed(path);
            Release(&lock);
            ++tries;
            continue;
        }
        // Parameter error: the storage system refused the request itself.
        DsmMarkReservationFailed(path);
        Release(&lock);
        break;
    }
    // SendDown waits for a pending request before it returns, so the completion routine has
    // finished with the context when it is freed.
    ExFreePoolWithTag(forward, DSM_TAG_TPG);
    return Finish(context, irp, event, dsmId, result);
}

}  // namespace

// Registrations change the key and concern all usable paths, so they are carried out here and not
// forwarded. Both register actions take the same way, because RegisterKey sends the form that
// ignores the existing key.
NTSTATUS DispatchPersistentReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp,
                                       PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    const UCHAR action = srb->Cdb[1] & 0x1F;
    if (srb->Cdb[0] == SCSIOP_PERSISTENT_RESERVE_OUT &&
        (action == PR_OUT_REGISTER || action == PR_OUT_REGISTER_IGNORE)) {
        return EmulateRegister(context, group, irp, srb, event);
    }
    return ForwardPersistentReservation(context, group, irp, srb, event);
}
