// Zantor: request routing and completion.
//
// MPIO asks for every request how to treat it (DsmCategorizeRequest):
// reservation commands and the bus-reset and break-reservation controls go
// to the reservation handling through DsmSrbDeviceControl, everything else
// gets a path from the LUN's policy. Before a request goes down a path MPIO
// asks for its completion routine (DsmSetCompletion), which tracks the
// request in a node from the lookaside list; the node travels as the
// completion's context, so the completion finds it at once, whatever the
// number of requests in flight.
//
// A path may be removed while requests on it are in flight: its removal
// clears the path pointer of their nodes (DsmForgetPathRequests), and their
// completions then settle nothing on paths or nexuses. A completion knows
// its path only from its node: the path identifier MPIO hands back is the
// address of a record that, once freed, may already hold another path.
// Bus resets and reservation breaks are tracked by a node for the same
// reason.
#include "dsm_lb.h"

namespace {

constexpr ULONG MAX_LIST_COUNT = 32;

// The node's size is checked against the lookaside entry the start-up sets up.
static_assert(sizeof(DSM_TRACKING_NODE) <= DSM_TRACKING_NODE_SIZE, "the tracking node outgrew its lookaside entry");

ULONG MpioGeneration(PDSM_CONTEXT context) { return context->Globals ? context->Globals->MpioGeneration : 0; }

BOOLEAN IsResetOrBreak(const IO_STACK_LOCATION* stack) {
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return FALSE;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    return code == IOCTL_STORAGE_RESET_BUS || code == IOCTL_STORAGE_BREAK_RESERVATION;
}

// The SRB of a SCSI request: the one MPIO handed over, else the request's own.
PSCSI_REQUEST_BLOCK ScsiSrbOf(PIRP irp, PSCSI_REQUEST_BLOCK srb) {
    if (!irp || IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_SCSI) return nullptr;
    return srb ? srb : IoIrpSrb(irp);
}

// Ends a request the router itself refuses: the SRB and the request carry
// the status and the waiter is woken, on every such exit.
NTSTATUS FailRequest(PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event, NTSTATUS status) {
    if (srb && srb->SrbStatus == SRB_STATUS_PENDING) srb->SrbStatus = SRB_STATUS_ERROR;
    if (irp) {
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
    }
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return status;
}

ULONG Be32(const UCHAR* p) {
    return (static_cast<ULONG>(p[0]) << 24) | (static_cast<ULONG>(p[1]) << 16) | (static_cast<ULONG>(p[2]) << 8) |
           p[3];
}

// A successful READ CAPACITY tells the LUN's block size.
void LearnBlockSize(PDSM_LUN_GROUP group, const SCSI_REQUEST_BLOCK* srb) {
    if (!group || !srb->DataBuffer || SRB_STATUS(srb->SrbStatus) != SRB_STATUS_SUCCESS) return;
    auto reply = static_cast<const UCHAR*>(srb->DataBuffer);
    if (srb->Cdb[0] == SCSIOP_READ_CAPACITY && srb->DataTransferLength > 7) {
        group->BlockSize = Be32(reply + 4);
    } else if (srb->Cdb[0] == SCSIOP_SERVICE_ACTION_IN16 && (srb->Cdb[1] & 0x1F) == SERVICE_ACTION_READ_CAPACITY16 &&
               srb->DataTransferLength > 11) {
        // Only READ CAPACITY(16): the other service actions of 0x9E reply otherwise.
        group->BlockSize = Be32(reply + 8);
    }
}

}  // namespace

// ---------------------------------------------------------------- categorize

ULONG DsmCategorizeRequest(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID currentPath,
                           PVOID* pathId, NTSTATUS* status) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    *status = STATUS_SUCCESS;
    *pathId = nullptr;

    PSCSI_REQUEST_BLOCK scsi = ScsiSrbOf(irp, srb);
    if (scsi) {
        UCHAR op = scsi->Cdb[0];
        if (((op == SCSIOP_RESERVE_UNIT || op == SCSIOP_RELEASE_UNIT) && MpioGeneration(context) == 0) ||
            op == SCSIOP_PERSISTENT_RESERVE_IN || op == SCSIOP_PERSISTENT_RESERVE_OUT) {
            return DSM_WILL_HANDLE;
        }
    }
    if (irp && IsResetOrBreak(IoGetCurrentIrpStackLocation(irp))) return DSM_WILL_HANDLE;

    NTSTATUS result = STATUS_SUCCESS;
    PVOID path = DsmLBGetPath(context, srb, dsmIds, currentPath, &result);
    *status = result;
    if (!NT_SUCCESS(result)) {
        *pathId = nullptr;
        return DSM_ERROR;
    }
    *pathId = path;
    return DSM_PATH_SET;
}

// ---------------------------------------------------------------- reservation requests

NTSTATUS DsmSrbDeviceControl(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!dsmIds || dsmIds->Count == 0 || dsmIds->Count > MAX_LIST_COUNT || !irp) {
        return FailRequest(irp, srb, event, STATUS_INVALID_DEVICE_REQUEST);
    }

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_LUN_GROUP group = DsmGroupOfList(dsmIds);
    BOOLEAN emulated = group && (group->GroupFlags & DSM_GROUP_PR_EMULATION);
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!group) return FailRequest(irp, srb, event, STATUS_INVALID_DEVICE_REQUEST);

    if (IsResetOrBreak(IoGetCurrentIrpStackLocation(irp))) return HandleResetOrBreak(context, group, irp, srb, event);

    PSCSI_REQUEST_BLOCK scsi = ScsiSrbOf(irp, srb);
    if (!scsi) return FailRequest(irp, srb, event, STATUS_INVALID_DEVICE_REQUEST);

    UCHAR op = scsi->Cdb[0];
    if (emulated) {
        if (op == SCSIOP_RESERVE_UNIT) return EmulateReserve(context, group, irp, scsi, event);
        if (op == SCSIOP_RELEASE_UNIT) return EmulateRelease(context, group, irp, scsi, event);
        if (op == SCSIOP_PERSISTENT_RESERVE_IN || op == SCSIOP_PERSISTENT_RESERVE_OUT) return DispatchPersistentReservation(context, group, irp, scsi, event);
    } else {
        if (op == SCSIOP_RESERVE_UNIT) return Scsi2Reserve(context, group, irp, scsi, event);
        if (op == SCSIOP_RELEASE_UNIT) return Scsi2Release(context, group, irp, scsi, event);
    }
    return FailRequest(irp, scsi, event, STATUS_INVALID_DEVICE_REQUEST);
}

// ---------------------------------------------------------------- completion routine choice

void DsmSetCompletion(PVOID dsmContext, PVOID dsmId, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                      PDSM_COMPLETION_INFO completion) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    auto ignore = [completion](ULONG_PTR value) {
        completion->DsmCompletionRoutine = DsmIgnoreCompletion;
        completion->DsmContext = reinterpret_cast<PVOID>(value);
    };

    PIO_STACK_LOCATION stack = irp ? IoGetCurrentIrpStackLocation(irp) : nullptr;
    if (stack && IsResetOrBreak(stack)) {
        // The node remembers the path, so that a completion after the
        // path's removal finds no path rather than whatever took its place.
        auto path = static_cast<PDSM_DEVICE>(dsmId);
        auto node = path ? static_cast<PDSM_TRACKING_NODE>(ExAllocateFromNPagedLookasideList(&context->TrackingLookaside))
                         : nullptr;
        if (!node) {
            ignore(path ? DSM_IGNORE_NO_NODE : DSM_IGNORE_OTHER);
            return;
        }
        *node = DSM_TRACKING_NODE{};
        node->TickCount = KeQueryInterruptTime();
        node->Context = context;
        node->Path = path;
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        PDSM_LUN_GROUP group = path->Group;
        if (group) {
            node->DsmId = path->PathInfo.DsmId;
            InsertTailList(&group->OutstandingList, &node->Link);
        }
        KeReleaseInStackQueuedSpinLock(&lock);
        if (!group) {
            ExFreeToNPagedLookasideList(&context->TrackingLookaside, node);
            ignore(DSM_IGNORE_OTHER);
            return;
        }
        completion->DsmCompletionRoutine = DsmResetCompletion;
        completion->DsmContext = node;
        return;
    }
    if (!stack || stack->MajorFunction != IRP_MJ_SCSI) {
        ignore(DSM_IGNORE_OTHER);
        return;
    }
    PSCSI_REQUEST_BLOCK scsi = srb ? srb : stack->Parameters.Scsi.Srb;
    if (!scsi) {
        ignore(DSM_IGNORE_NO_SRB);
        return;
    }
    auto path = static_cast<PDSM_DEVICE>(dsmId);
    if (!path) {
        ignore(DSM_IGNORE_OTHER);
        return;
    }

    // Everything that needs no lock is done before taking it.
    auto node = static_cast<PDSM_TRACKING_NODE>(ExAllocateFromNPagedLookasideList(&context->TrackingLookaside));
    if (!node) {
        ignore(DSM_IGNORE_NO_NODE);
        return;
    }
    *node = DSM_TRACKING_NODE{};
    node->TickCount = KeQueryInterruptTime();
    node->Srb = scsi;
    node->SizeClass = DsmIoSizeClass(scsi->Cdb, scsi->CdbLength);
    node->Context = context;
    node->Path = path;

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_LUN_GROUP group = path->Group;
    if (!group) {
        KeReleaseInStackQueuedSpinLock(&lock);
        ExFreeToNPagedLookasideList(&context->TrackingLookaside, node);
        ignore(DSM_IGNORE_OTHER);
        return;
    }
    node->DsmId = path->PathInfo.DsmId;
    InsertTailList(&group->OutstandingList, &node->Link);
    ULONG& depth = path->PathInfo.PerformanceData.QueueDepth;
    if (depth != 0xFFFFFFFFu) ++depth;
    if (path->Nexus) path->Nexus->OutstandingWeight += node->SizeClass;
    KeReleaseInStackQueuedSpinLock(&lock);

    completion->DsmCompletionRoutine = DsmIoCompletion;
    completion->DsmContext = node;
}

// ---------------------------------------------------------------- completion routines

void DsmIoCompletion(PVOID, PIRP, PSCSI_REQUEST_BLOCK srb, PVOID dsmContext) {
    auto node = static_cast<PDSM_TRACKING_NODE>(dsmContext);
    if (!node) return;
    PDSM_CONTEXT context = node->Context;
    PSCSI_REQUEST_BLOCK request = srb ? srb : static_cast<PSCSI_REQUEST_BLOCK>(node->Srb);

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    // The path the request was sent on, unless it was removed meanwhile:
    // then nothing is settled.
    PDSM_DEVICE path = node->Path;
    if (path) {
        ULONG& depth = path->PathInfo.PerformanceData.QueueDepth;
        if (depth) --depth;
        PDSM_NEXUS nexus = path->Nexus;
        if (nexus) {
            nexus->OutstandingWeight =
                nexus->OutstandingWeight > node->SizeClass ? nexus->OutstandingWeight - node->SizeClass : 0;
        }
        if (request) {
            DsmRecordIoStatistics(context, path, request->Cdb, request->CdbLength);
            LearnBlockSize(path->Group, request);
            if (request->ScsiStatus == SCSISTAT_RESERVATION_CONFLICT) ForgetPathReservation(path);
        }
    }
    RemoveEntryList(&node->Link);
    KeReleaseInStackQueuedSpinLock(&lock);
    ExFreeToNPagedLookasideList(&context->TrackingLookaside, node);
}

void DsmResetCompletion(PVOID, PIRP, PSCSI_REQUEST_BLOCK, PVOID dsmContext) {
    auto node = static_cast<PDSM_TRACKING_NODE>(dsmContext);
    if (!node) return;
    PDSM_CONTEXT context = node->Context;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_DEVICE path = node->Path;
    if (path && path->Nexus) ForgetReservationsOnBus(context, path->Nexus);
    RemoveEntryList(&node->Link);
    KeReleaseInStackQueuedSpinLock(&lock);
    ExFreeToNPagedLookasideList(&context->TrackingLookaside, node);
}

void DsmIgnoreCompletion(PVOID, PIRP, PSCSI_REQUEST_BLOCK, PVOID) {}

NTSTATUS DsmSyncIrpCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto sync = static_cast<PDSM_SYNC_CONTEXT>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (sync && sync->Event) KeSetEvent(sync->Event, IO_NO_INCREMENT, FALSE);
    // The sender keeps the request.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------- path removal

// The nexus no longer carries the path's requests: their weight leaves it
// now (and their nodes weigh nothing from here on), so that no weight stays
// behind on a nexus the path left.
void DsmReleasePathWeight(PDSM_DEVICE path) {
    PDSM_LUN_GROUP group = path->Group;
    if (!group) return;
    for (PLIST_ENTRY e = group->OutstandingList.Flink; e != &group->OutstandingList; e = e->Flink) {
        PDSM_TRACKING_NODE node = CONTAINING_RECORD(e, DSM_TRACKING_NODE, Link);
        if (node->Path != path) continue;
        if (path->Nexus) {
            ULONGLONG& weight = path->Nexus->OutstandingWeight;
            weight = weight > node->SizeClass ? weight - node->SizeClass : 0;
        }
        node->SizeClass = 0;
    }
}

void DsmForgetPathRequests(PDSM_LUN_GROUP group, PDSM_DEVICE path) {
    if (!group) return;
    DsmReleasePathWeight(path);
    for (PLIST_ENTRY e = group->OutstandingList.Flink; e != &group->OutstandingList; e = e->Flink) {
        PDSM_TRACKING_NODE node = CONTAINING_RECORD(e, DSM_TRACKING_NODE, Link);
        if (node->Path == path) node->Path = nullptr;
    }
}
