// Zantor: SCSI-2 reservations (RESERVE(6), RELEASE(6)) across paths, and
// the bus-reset and break-reservation controls of both reservation modes.
//
// A cluster reserves a LUN through whichever path MPIO hands the request
// to; the storage system, however, holds a SCSI-2 reservation for one
// I_T nexus. The reserve therefore goes down the path that carries the
// LUN's I/O (ChooseReservationPath makes it the only active one), and a
// reservation this host holds through another path is released first, or
// broken when the release fails. A release goes to the holder.
//
// Every handler runs at PASSIVE_LEVEL, holds the spin lock only to read or
// change the reservation state, finds its path again by DSM ID after every
// command, leaves the carrying path in the request's stack location,
// signals the event on every exit and returns the request's status.
#include "dsm_error.h"
#include "dsm_lb.h"
#include "dsm_scsi.h"

namespace {

// The steps of Scsi2Reserve's loop; one round runs one step. Reserving turns to ReleasingHolder
// when another path of this host holds the LUN, ReleasingHolder to ForcingRelease when there is no
// usable holder to send the release to, and a finished release or break leads back to Reserving.
// Waiting sleeps once and also leads back to Reserving.
enum SCSI2_STATE {
    Scsi2Reserving,
    Scsi2ReleasingHolder,
    Scsi2ForcingRelease,
    Scsi2Waiting,
};

// The complement and the AND are computed as int, hence the cast back to the width of PathFlags.
inline void ClearPathFlag(PDSM_DEVICE path, USHORT flag) {
    path->PathFlags = static_cast<USHORT>(path->PathFlags & ~flag);
}

// Under the lock. Drops the LUN's mark and the holder's ID together so that the two agree. Callers
// pair it with ForgetPathReservation or ForgetLunReservations where the paths' own records must go
// as well.
inline void ClearLunReservation(PDSM_LUN_GROUP group) {
    DsmSetGroupReserved(group, FALSE);
    group->ReservationHolderDsmId = DSM_NO_DSM_ID;
}

// What a break needs of its path, copied under the lock.
struct BREAK_TARGET {
    // May be null. Otherwise it carries one reference from PrepareBreak to SendBreak, so each
    // prepared target must be sent exactly once.
    PDEVICE_OBJECT Port;
    SCSI_ADDRESS Address;
    // Lets the caller name the path to MPIO after the lock is dropped, when the path record itself
    // may no longer be used.
    ULONG DsmId;
};

// Under the lock: writes the forced-release event for the path and takes
// what the break needs (the port device is referenced).
void PrepareBreak(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE path, BREAK_TARGET* target) {
    // Written before the control is sent, so the event records that a break was attempted and not
    // that it worked. The three texts belong to the path and the LUN and are read while the lock
    // is held.
    DsmWriteEvent(context, 1, EVT_FORCED_RELEASE, DSM_AREA_CLUSTERING, 0, nullptr, 3, path->DsmIdText,
                  DsmLunPathText(group), DsmSystemNameText(group));
    target->Port = path->PortObject;
    target->Address = path->ScsiAddress;
    target->DsmId = path->PathInfo.DsmId;
    // Without the reference the port device could be deleted between the release of the lock and
    // the end of the control.
    if (target->Port) ObReferenceObject(target->Port);
}

// Without the lock: IOCTL_STORAGE_BREAK_RESERVATION through the path's port.
NTSTATUS SendBreak(BREAK_TARGET* target) {
    NTSTATUS status = BreakReservation(target->Port, &target->Address);
    if (target->Port) ObDereferenceObject(target->Port);
    // The reference is spent; clearing the pointer keeps it from being dropped a second time.
    target->Port = nullptr;
    return status;
}

// Signals the end of a request: the path for MPIO, the status, the event.
NTSTATUS Finish(PDSM_CONTEXT context, PIRP irp, PKEVENT event, ULONG lastDsmId, NTSTATUS result) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_DEVICE last = lastDsmId == DSM_NO_DSM_ID ? nullptr : DsmFindPathByDsmId(context, lastDsmId);
    KeReleaseInStackQueuedSpinLock(&lock);
    DsmLeaveReservationPath(irp, last);
    if (irp) irp->IoStatus.Status = result;
    // Signalled last: a waiter may go on as soon as the event is set, so the path and the status
    // must already be in the request.
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return result;
}

}  // namespace

// ---------------------------------------------------------------- RESERVE(6)

NTSTATUS Scsi2Reserve(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    // The SRB starts out as failed, so an exit that sets no SRB status of its own still reports an
    // error. The IRP status set here is provisional, since Finish overwrites it with the result.
    srb->ScsiStatus = SCSISTAT_GOOD;
    srb->SrbStatus = SRB_STATUS_ERROR;
    DsmClearSrbSense(srb);
    irp->IoStatus.Status = STATUS_SUCCESS;

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    if (group->GroupFlags & DSM_GROUP_RESERVE_IN_PROGRESS) {
        // Another RESERVE of the LUN runs its state machine: this one is
        // answered busy and leaves the reservation state as it is, so that
        // the cluster asks again rather than believing it holds the LUN.
        KeReleaseInStackQueuedSpinLock(&lock);
        srb->SrbStatus = SRB_STATUS_BUSY;
        return Finish(context, irp, event, DSM_NO_DSM_ID, STATUS_DEVICE_BUSY);
    }
    // Set under the same hold of the lock as the test above, so two RESERVE requests can't both
    // pass it. Every later exit runs through the clean-up after the loop, which clears it.
    group->GroupFlags |= DSM_GROUP_RESERVE_IN_PROGRESS;
    KeReleaseInStackQueuedSpinLock(&lock);

    // One request serves all rounds: BuildReservationRequest clears and reuses its buffer when the
    // shape matches, and it is freed once after the loop.
    DSM_PASS_THROUGH_REQUEST request{};
    SCSI2_STATE state = Scsi2Reserving;
    LONG budget = DSM_SCSI2_TRIES;
    ULONG uncounted = 0;
    ULONG lastDsmId = DSM_NO_DSM_ID;
    // What the caller gets when the tries run out before any step has set a more exact status.
    NTSTATUS result = STATUS_IO_DEVICE_ERROR;
    BOOLEAN done = FALSE;

    // Two limits end the loop. The budget pays for failures, waits and vanished paths; retry
    // answers count separately. A storage system that only ever answers "retry" is asked 21 times:
    // the 21st answer raises uncounted to 21, which is above 20.
    while (!done && budget > 0 && uncounted <= DSM_UNCOUNTED_TRIES) {
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        group->GroupFlags |= DSM_GROUP_RESERVE_IN_PROGRESS;
        // Both are looked up anew each round because paths may come, go or fail while the lock is
        // dropped. The choice is not a mere query: in SCSI-2 mode it also makes the chosen path
        // the LUN's only active one.
        PDSM_DEVICE target = ChooseReservationPath(group);
        PDSM_DEVICE holder = GetReservationHolder(group);
        PDSM_DEVICE sendPath = nullptr;
        UCHAR operation = SCSIOP_RESERVE_UNIT;

        switch (state) {
            case Scsi2Reserving:
                if (!target) {
                    KeReleaseInStackQueuedSpinLock(&lock);
                    result = STATUS_NO_SUCH_DEVICE;
                    srb->SrbStatus = SRB_STATUS_NO_DEVICE;
                    done = TRUE;
                    continue;
                }
                // The storage system ties the reservation to one nexus, so a reserve through
                // another path would conflict with this host's own. When the target is itself the
                // holder, the reserve is simply sent again through it.
                if (target != holder && (group->GroupFlags & DSM_GROUP_RESERVED) && holder) {
                    KeReleaseInStackQueuedSpinLock(&lock);
                    state = Scsi2ReleasingHolder;
                    continue;
                }
                // Marked before the check below, so the mark can outlive a round that sends
                // nothing; the clean-up after the loop removes it from the last path.
                target->PathFlags |= DSM_PATH_RESERVE_TARGET;
                lastDsmId = target->PathInfo.DsmId;
                // Nothing is sent down an unusable path. Such a round costs two tries, one here
                // and one in the waiting step: a target that never recovers takes the budget 6, 5,
                // 4, 3, 2, 1, 0, which makes three waits before the request fails.
                if (target->PathState != PATH_IN_USE || (target->PathFlags & DSM_PATH_RESERVATION_FAILED)) {
                    KeReleaseInStackQueuedSpinLock(&lock);
                    state = Scsi2Waiting;
                    --budget;
                    continue;
                }
                sendPath = target;
                break;

            case Scsi2ReleasingHolder:
                // GetReservationHolder gives null when the holder is out of use or marked failed,
                // although the LUN may still be marked reserved. No release can be sent then, so
                // the reservation has to be broken.
                if (!holder) {
                    KeReleaseInStackQueuedSpinLock(&lock);
                    state = Scsi2ForcingRelease;
                    --budget;
                    continue;
                }
                sendPath = holder;
                operation = SCSIOP_RELEASE_UNIT;
                break;

            case Scsi2ForcingRelease:
                // The break goes through the path chosen for the reserve, not through the lost
                // holder. The lock is dropped around the control, which is why the target was
                // copied first.
                if (target) {
                    BREAK_TARGET brk{};
                    PrepareBreak(context, group, target, &brk);
                    lastDsmId = brk.DsmId;
                    KeReleaseInStackQueuedSpinLock(&lock);
                    NTSTATUS status = SendBreak(&brk);
                    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
                    // With the LUN's mark gone, a conflict answer to the next reserve is taken as
                    // another host's reservation and ends the request, instead of starting a
                    // further release.
                    if (NT_SUCCESS(status)) ClearLunReservation(group);
                    KeReleaseInStackQueuedSpinLock(&lock);
                    // A break that failed is spent: the next round of the
                    // reserve pays for it when it meets the holder again.
                    if (!NT_SUCCESS(status)) --budget;
                    state = Scsi2Reserving;
                } else {
                    KeReleaseInStackQueuedSpinLock(&lock);
                    // After the wait the reserving step looks for a path again, and fails the
                    // request with STATUS_NO_SUCH_DEVICE if there is still none.
                    state = Scsi2Waiting;
                }
                continue;

            case Scsi2Waiting:
                KeReleaseInStackQueuedSpinLock(&lock);
                DsmWaitReservationRetry(context);
                state = Scsi2Reserving;
                --budget;
                continue;
        }

        // Copied while the lock is held: sendPath must not be touched once it is released.
        const ULONG sendId = sendPath->PathInfo.DsmId;
        NTSTATUS built = BuildReservationRequest(sendPath, operation, 0, &request, 0);
        KeReleaseInStackQueuedSpinLock(&lock);
        // This stands outside the switch, so the break leaves the loop and the clean-up below
        // still runs.
        if (!NT_SUCCESS(built)) {
            result = built;
            break;
        }
        if (state == Scsi2Reserving) lastDsmId = sendId;

        DSM_PT_ANSWER answer{};
        DsmSendReservationRequest(context, sendId, &request, &answer);

        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        PDSM_DEVICE path = DsmFindPathByDsmId(context, sendId);
        // The answer is dropped with the path. The state stays as it is, so the next round repeats
        // the same step with whatever path or holder it then finds.
        if (!path) {
            KeReleaseInStackQueuedSpinLock(&lock);
            --budget;
            continue;
        }
        // Only answers to the reserve itself reach the requester. The release of an old holder is
        // the driver's own command, and its status or sense would be misleading here.
        if (state == Scsi2Reserving) {
            srb->ScsiStatus = answer.ScsiStatus;
            // Cleared first, so that a shorter or absent sense record leaves nothing of an earlier
            // try behind.
            DsmClearSrbSense(srb);
            DsmCopySenseToSrb(srb, answer.Sense);
            irp->IoStatus.Status = answer.Status;
            irp->IoStatus.Information = answer.Information;
        }
        ClearPathFlag(path, DSM_PATH_RESERVE_TARGET);
        // A copy, because the classification may change it.
        NTSTATUS status = answer.Status;
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, answer.ScsiStatus, &status, answer.Sense);
        switch (outcome) {
            case DsmPtRetry:
                // The state is kept, so the same command goes out again after the wait. The lock
                // is released before sleeping, and continue skips the shared release at the end of
                // the round.
                ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
                KeReleaseInStackQueuedSpinLock(&lock);
                DsmWaitReservationRetry(context);
                ++uncounted;
                continue;

            case DsmPtSuccess:
                if (state == Scsi2Reserving) {
                    MarkPathReserved(context, path);
                    ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
                    srb->ScsiStatus = SCSISTAT_GOOD;
                    srb->SrbStatus = SRB_STATUS_SUCCESS;
                    DsmClearSrbSense(srb);
                    irp->IoStatus.Status = STATUS_SUCCESS;
                    result = STATUS_SUCCESS;
                    done = TRUE;
                } else {
                    // The old holder has let go. Both the path's and the LUN's records are dropped
                    // before the loop turns back to the reserve.
                    ForgetPathReservation(path);
                    ClearLunReservation(group);
                    state = Scsi2Reserving;
                }
                break;

            case DsmPtConflict:
                ForgetPathReservation(path);
                ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
                if (state == Scsi2Reserving) {
                    // A LUN marked reserved means that this host holds it through some path, so
                    // that reservation is released or broken and the reserve tried again. Without
                    // the mark the holder is another host, and the conflict is passed up at once.
                    if (group->GroupFlags & DSM_GROUP_RESERVED) {
                        state = Scsi2ReleasingHolder;
                    } else {
                        srb->ScsiStatus = SCSISTAT_RESERVATION_CONFLICT;
                        // Keeps the bit that says the sense buffer is valid and drops the rest of
                        // the old status: with the bit set, 0x80 and 0x04 give 0x84.
                        srb->SrbStatus = static_cast<UCHAR>((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) |
                                                            SRB_STATUS_ERROR);
                        irp->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
                        result = STATUS_IO_DEVICE_ERROR;
                        done = TRUE;
                    }
                } else {
                    state = Scsi2Waiting;
                }
                break;

            case DsmPtFailure:
                // For a failed release this steers the next rounds: the marked path no longer
                // counts as holder, so the reserve is sent to the target. If that conflicts while
                // the LUN is still marked reserved, the releasing step finds no holder and goes on
                // to the break.
                DsmMarkReservationFailed(path);
                result = DsmFailureStatusOf(status);
                if (state == Scsi2Reserving) {
                    LogIoError(context, 1, EVT_RESERVE_FAILED, path, srb, status);
                    --budget;
                    // A failure on the holder itself waits before the next try, which costs a
                    // second one. On another path the next round chooses again at once. holder
                    // dates from before the command was sent and is only compared here.
                    if (path == holder) state = Scsi2Waiting;
                } else {
                    DsmWriteEvent(context, 1, EVT_RELEASE_FAILED, DSM_AREA_CLUSTERING, 0, nullptr, 1,
                                  path->DsmIdText);
                    state = Scsi2Waiting;
                }
                break;

            case DsmPtParameterError:
                // The storage refused the request's form: another try costs one.
                result = DsmFailureStatusOf(status);
                --budget;
                break;
        }
        // Reached only by the cases that left the switch with break and still hold the lock.
        KeReleaseInStackQueuedSpinLock(&lock);
    }

    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    // Cleared before Finish signals the event, so a RESERVE sent in response to this answer is not
    // turned away as busy.
    group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVE_IN_PROGRESS);
    if (PDSM_DEVICE last = lastDsmId == DSM_NO_DSM_ID ? nullptr : DsmFindPathByDsmId(context, lastDsmId)) {
        ClearPathFlag(last, DSM_PATH_RESERVE_TARGET);
    }
    if (!NT_SUCCESS(result)) {
        // Tested before the mark is cleared below: the event is written only when this host
        // believed it held the LUN.
        if (group->GroupFlags & DSM_GROUP_RESERVED) {
            DsmWriteEvent(context, 1, EVT_RESERVATION_LOST, DSM_AREA_CLUSTERING, 0, nullptr, 2,
                          DsmLunPathText(group), DsmSystemNameText(group));
        }
        ClearLunReservation(group);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    // Sense pointers of the answers lead into this buffer, so it must outlive the loop; what the
    // SRB needs has been copied by now.
    FreeReservationRequest(&request);
    return Finish(context, irp, event, lastDsmId, result);
}

// ---------------------------------------------------------------- RELEASE(6)

NTSTATUS Scsi2Release(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    srb->ScsiStatus = SCSISTAT_GOOD;
    srb->SrbStatus = SRB_STATUS_ERROR;
    irp->IoStatus.Status = STATUS_SUCCESS;

    DSM_PASS_THROUGH_REQUEST request{};
    // Once set it stays set: the next round tries one break and leaves the loop whatever the
    // outcome, which is what bounds the loop.
    BOOLEAN forced = FALSE;
    // True until a release is built. It limits the "nothing reserved" shortcut to the start, so
    // that a release already sent once is repeated even if the marks have vanished meanwhile.
    BOOLEAN first = TRUE;
    LONG budget = DSM_SCSI2_TRIES;
    ULONG uncounted = 0;
    ULONG lastDsmId = DSM_NO_DSM_ID;
    NTSTATUS result = STATUS_IO_DEVICE_ERROR;
    KLOCK_QUEUE_HANDLE lock;

    for (;;) {
        // Six vanished paths or refused requests, or the 21st retry answer, end the polite
        // attempts.
        if (!forced && (budget <= 0 || uncounted > DSM_UNCOUNTED_TRIES)) {
            // The holder kept answering without an outcome: break it.
            forced = TRUE;
        }
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        if (forced) {
            // Any path that can carry the reservation will do for the break; it need not be the
            // holder.
            PDSM_DEVICE path = ChooseReservationPath(group);
            srb->ScsiStatus = SCSISTAT_GOOD;
            if (!path) {
                KeReleaseInStackQueuedSpinLock(&lock);
                srb->SrbStatus = SRB_STATUS_NO_DEVICE;
                result = STATUS_NO_SUCH_DEVICE;
                break;
            }
            BREAK_TARGET brk{};
            PrepareBreak(context, group, path, &brk);
            lastDsmId = brk.DsmId;
            KeReleaseInStackQueuedSpinLock(&lock);
            result = SendBreak(&brk);
            if (NT_SUCCESS(result)) {
                KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
                ClearLunReservation(group);
                KeReleaseInStackQueuedSpinLock(&lock);
                srb->SrbStatus = SRB_STATUS_SUCCESS;
            } else {
                // The reservation is still where the storage system has it:
                // the marks stay and the request fails with the break's status.
                srb->SrbStatus = SRB_STATUS_TIMEOUT;
            }
            break;
        }

        // While anything is recorded as reserved, only the holder will do: a storage system
        // accepts a RELEASE from another nexus with good status but releases nothing. A null
        // holder therefore leads to the break. With nothing recorded, the chosen path serves only
        // to name a path for the test below.
        PDSM_DEVICE path = (group->GroupFlags & DSM_GROUP_RESERVED) || !IsListEmpty(&group->ReservationList)
                               ? GetReservationHolder(group)
                               : ChooseReservationPath(group);
        if (!path) {
            KeReleaseInStackQueuedSpinLock(&lock);
            forced = TRUE;
            first = FALSE;
            continue;
        }
        if (first && !(group->GroupFlags & DSM_GROUP_RESERVED) && !(path->PathFlags & DSM_PATH_RESERVED)) {
            // Nothing of this host's is reserved: nothing to send.
            KeReleaseInStackQueuedSpinLock(&lock);
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            result = STATUS_SUCCESS;
            break;
        }
        first = FALSE;
        const ULONG sendId = path->PathInfo.DsmId;
        // Unlike in the reserve, the path reported to MPIO is the one the release went through,
        // normally the holder.
        lastDsmId = sendId;
        NTSTATUS built = BuildReservationRequest(path, SCSIOP_RELEASE_UNIT, 0, &request, 0);
        KeReleaseInStackQueuedSpinLock(&lock);
        if (!NT_SUCCESS(built)) {
            result = built;
            break;
        }

        DSM_PT_ANSWER answer{};
        DsmSendReservationRequest(context, sendId, &request, &answer);

        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        path = DsmFindPathByDsmId(context, sendId);
        if (!path) {
            KeReleaseInStackQueuedSpinLock(&lock);
            // If the vanished path was the holder, the next round will find none and turn to the
            // break.
            --budget;
            continue;
        }
        NTSTATUS status = answer.Status;
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, answer.ScsiStatus, &status, answer.Sense);
        BOOLEAN end = FALSE;
        switch (outcome) {
            case DsmPtRetry:
                ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
                KeReleaseInStackQueuedSpinLock(&lock);
                DsmWaitReservationRetry(context);
                ++uncounted;
                continue;
            case DsmPtSuccess:
                ForgetPathReservation(path);
                ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
                ClearLunReservation(group);
                srb->SrbStatus = SRB_STATUS_SUCCESS;
                srb->ScsiStatus = SCSISTAT_GOOD;
                result = STATUS_SUCCESS;
                end = TRUE;
                break;
            case DsmPtConflict:
                // The conflict says that this path does not hold the reservation, so its record is
                // dropped. It is an answer and not a fault of the path: the request ends without a
                // retry or a break.
                ForgetPathReservation(path);
                ClearPathFlag(path, DSM_PATH_RESERVATION_FAILED);
                srb->SrbStatus = SRB_STATUS_ERROR;
                srb->ScsiStatus = SCSISTAT_RESERVATION_CONFLICT;
                result = STATUS_IO_DEVICE_ERROR;
                end = TRUE;
                break;
            case DsmPtFailure:
                // One failed release is enough; the next round breaks the reservation instead of
                // spending the remaining tries.
                DsmMarkReservationFailed(path);
                DsmWriteEvent(context, 1, EVT_RELEASE_FAILED, DSM_AREA_CLUSTERING, 0, nullptr, 1, path->DsmIdText);
                forced = TRUE;
                break;
            case DsmPtParameterError:
                --budget;
                break;
        }
        KeReleaseInStackQueuedSpinLock(&lock);
        // A break inside the switch leaves only the switch, so the finished cases set end and the
        // loop is left here, after the lock is released.
        if (end) break;
    }

    // Covers every successful exit, including the one that sent nothing; clearing again what the
    // loop has already cleared changes nothing.
    if (NT_SUCCESS(result)) {
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        ClearLunReservation(group);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    FreeReservationRequest(&request);
    return Finish(context, irp, event, lastDsmId, result);
}

// ---------------------------------------------------------------- reset and break

NTSTATUS HandleResetOrBreak(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                            PKEVENT event) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    // This control may come without an SRB. The SRB starts as successful here, so the failure
    // branches below must correct it.
    if (srb) {
        srb->ScsiStatus = SCSISTAT_GOOD;
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        DsmClearSrbSense(srb);
    }
    NTSTATUS result;
    ULONG lastDsmId = DSM_NO_DSM_ID;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    // Read under the lock and kept in a local, as the lock must be dropped before ClearReservation
    // sends its commands.
    const BOOLEAN persistent = (group->GroupFlags & DSM_GROUP_PR_EMULATION) != 0;
    if (persistent) {
        KeReleaseInStackQueuedSpinLock(&lock);
        // No bus reset is sent: the stale reservation is cleared instead.
        result = ClearReservation(context, group, nullptr);
    } else {
        PDSM_DEVICE path = ChooseReservationPath(group);
        if (path) {
            BREAK_TARGET brk{};
            PrepareBreak(context, group, path, &brk);
            lastDsmId = brk.DsmId;
            KeReleaseInStackQueuedSpinLock(&lock);
            result = SendBreak(&brk);
        } else {
            KeReleaseInStackQueuedSpinLock(&lock);
            // Set here so that the more exact status survives: the check at the end replaces only
            // a status that still says success.
            if (srb) srb->SrbStatus = SRB_STATUS_NO_DEVICE;
            result = STATUS_NO_SUCH_DEVICE;
        }
    }
    if (NT_SUCCESS(result)) {
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        // A reset or break ends the reservation whichever path held it, so the records of all the
        // LUN's paths go, not just those of the path used.
        ForgetLunReservations(group);
        ClearLunReservation(group);
        KeReleaseInStackQueuedSpinLock(&lock);
        // NT_SUCCESS also accepts other success and informational codes; the requester gets plain
        // STATUS_SUCCESS for each.
        result = STATUS_SUCCESS;
    } else if (srb && SRB_STATUS(srb->SrbStatus) == SRB_STATUS_SUCCESS) {
        // A failed reset or break is never reported as done.
        srb->SrbStatus = SRB_STATUS_ERROR;
    }
    // In persistent mode no path was noted, so lastDsmId is still DSM_NO_DSM_ID and a null path is
    // left for MPIO.
    return Finish(context, irp, event, lastDsmId, result);
}
