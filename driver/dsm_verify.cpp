// Zantor: path verification (DsmPathVerify) and its TEST UNIT READY loop.
#include "dsm_entry.h"

namespace {

constexpr ULONG UNLIMITED_ATTEMPTS = 0xFFFFFFFFu;
constexpr LONGLONG HUNDRED_NS_PER_SECOND = 10000000;

// What one TEST UNIT READY answer means for the loop.
enum TUR_CLASS {
    TurDone,       // success, or a status that ends the loop at once
    TurAgain,      // the attempt is used up; the next follows at once
    TurWaitAgain,  // the attempt is used up; the next follows after the wait
    TurDeleting,   // the device is going away
};

TUR_CLASS ClassifyTur(NTSTATUS status) {
    switch (status) {
        case STATUS_TIMEOUT:
        case STATUS_IO_TIMEOUT:
        case STATUS_BUS_RESET:
        case STATUS_IO_DEVICE_ERROR:
            return TurAgain;
        case STATUS_DEVICE_BUSY:
        case STATUS_DEVICE_NOT_READY:
            return TurWaitAgain;
        case STATUS_DELETE_PENDING:
            return TurDeleting;
        default:
            return TurDone;  // STATUS_SUCCESS and every other status
    }
}

void WaitSeconds(ULONG seconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(seconds) * HUNDRED_NS_PER_SECOND;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Sends TEST UNIT READY until it succeeds, gives a final answer or the
// attempts are used up. Called without the lock.
NTSTATUS TestUnitReadyLoop(PDSM_CONTEXT context, PDSM_DEVICE path, PDEVICE_OBJECT device) {
    const ULONG retries = context->TestUnitReadyRetryCount;
    const ULONG attempts = retries == UNLIMITED_ATTEMPTS ? UNLIMITED_ATTEMPTS : retries + 1;
    const ULONG wait = context->RetryInterval;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < attempts; ++attempt) {
        status = DsmSendTUR(device);
        switch (ClassifyTur(status)) {
            case TurDone:
                return status;
            case TurDeleting: {
                KLOCK_QUEUE_HANDLE lock;
                KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
                if (path->PathState != PATH_REMOVED) DsmSetPathState(context, path, PATH_PENDING_REMOVE);
                KeReleaseInStackQueuedSpinLock(&lock);
                return status;
            }
            case TurWaitAgain:
                // No wait after the last attempt: its answer is final.
                if (attempt + 1 < attempts) WaitSeconds(wait);
                break;
            case TurAgain:
                break;
        }
    }
    return status;
}

}  // namespace

NTSTATUS DsmPathVerify(PVOID dsmContext, PVOID dsmId, ULONG flags) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    (void)flags;
    if (!context || !dsmId) return STATUS_INVALID_PARAMETER;
    auto path = static_cast<PDSM_DEVICE>(dsmId);

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    DsmRefreshAccessState(path);
    const LONG before = path->PathState;
    if (before == PATH_NEW || before == PATH_PENDING_REMOVE || before == PATH_REMOVED) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (before != PATH_ASSIGNED) {
        // A freshly assigned path counts as verified without a command.
        PDEVICE_OBJECT device = path->PathDevice;
        KeReleaseInStackQueuedSpinLock(&lock);
        status = TestUnitReadyLoop(context, path, device);
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    }

    PDSM_NEXUS nexus = path->Nexus;
    // Only STATUS_SUCCESS verifies: a loop that ended in STATUS_TIMEOUT
    // (a success-class code) failed every attempt.
    if (status == STATUS_SUCCESS) {
        if (nexus) nexus->VerifyFailed = 0;
        path->PathFlags &= static_cast<USHORT>(~DSM_PATH_RESERVATION_FAILED);
        switch (path->PathState) {
            case PATH_ASSIGNED:
                DsmSetPathState(context, path, PATH_VERIFIED);
                break;
            case PATH_FAILED:
                if (path->PathFlags & DSM_PATH_NEXUS_USABLE) {
                    // It failed only its verification while in use: back in use directly.
                    path->PathFlags &= static_cast<USHORT>(~DSM_PATH_NEXUS_USABLE);
                    DsmUnsettlePath(path);
                    path->PathState = PATH_VERIFIED;
                    DsmSetPathState(context, path, PATH_IN_USE);
                } else {
                    DsmWriteEvent(context, 1, EVT_PATH_RECOVERING, DSM_AREA_DEBUG, 0, nullptr, 1, path->DsmIdText);
                    DsmSetPathState(context, path, PATH_VERIFIED);
                }
                break;
            default:
                break;  // verified and in use stay as they are
        }
        if (path->Nexus) DsmSetNexusState(context, path->Nexus, NEXUS_NORMAL);
    } else {
        switch (path->PathState) {
            case PATH_ASSIGNED:
                DsmWriteEvent(context, 1, EVT_PATH_DEGRADED, DSM_AREA_DEBUG, 0, nullptr, 1, path->DsmIdText);
                DsmSetPathState(context, path, PATH_FAILED);
                break;
            case PATH_VERIFIED:
                DsmWriteEvent(context, 1, EVT_PATH_DEGRADED, DSM_AREA_DEBUG, 0, nullptr, 1, path->DsmIdText);
                break;
            case PATH_IN_USE:
                // The path fails, but its nexus stays usable for the LUN's other paths.
                path->PathFlags |= DSM_PATH_NEXUS_USABLE;
                if (nexus) nexus->VerifyFailed = 1;
                DsmSetPathState(context, path, PATH_FAILED);
                DsmWriteEvent(context, 3, EVT_PATH_DEGRADED, DSM_AREA_DEBUG, 0, nullptr, 1, path->DsmIdText);
                break;
            case PATH_FAILED:
                DsmWriteEvent(context, 3, EVT_PATH_DEGRADED, DSM_AREA_DEBUG, 0, nullptr, 1, path->DsmIdText);
                break;
            default:
                break;
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return DsmVerifyAnswer(status);
}

NTSTATUS DsmVerifyAnswer(NTSTATUS loopStatus) {
    // A loop that ended in a success-class status other than STATUS_SUCCESS
    // (STATUS_TIMEOUT: every attempt timed out) verified nothing, and its
    // answer must say so to callers that judge it with NT_SUCCESS.
    if (loopStatus == STATUS_SUCCESS || !NT_SUCCESS(loopStatus)) return loopStatus;
    return loopStatus == STATUS_TIMEOUT ? STATUS_IO_TIMEOUT : STATUS_UNSUCCESSFUL;
}
