// Zantor: stand-ins for routines that the model calls and that later parts
// of the driver provide. Each is the least that keeps the model whole.
#include "dsm_model.h"

// Replaced by the load-balance core's DsmIsFailOverPolicy.
BOOLEAN DsmIsFailOverPolicy(ULONG policyCode) {
    return policyCode == DSM_LB_FAIL_OVER_ONLY || policyCode == DSM_LB_LEAST_WEIGHT_PATH ||
           policyCode == DSM_LB_STATIC;
}

// Replaced by the load-balance core's DsmValidatePolicy.
NTSTATUS DsmValidatePolicy(PDSM_CONTEXT, ULONG policyCode) {
    if (policyCode == DSM_LB_LEAST_BLOCKS) return STATUS_NOT_SUPPORTED;
    return (policyCode >= 1 && policyCode <= 5) || policyCode == DSM_LB_STATIC ? STATUS_SUCCESS
                                                                               : STATUS_INVALID_PARAMETER;
}

// Replaced by the load-balance core's DsmInstallPolicy.
NTSTATUS DsmInstallPolicy(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG policyCode) {
    NTSTATUS status = DsmValidatePolicy(context, policyCode);
    if (!NT_SUCCESS(status)) return status;
    group->Policy.PolicyCode = policyCode;
    group->Policy.Initialized = FALSE;
    return STATUS_SUCCESS;
}

// Replaced by the load-balance core's run of the LUN's select operation.
void DsmPolicyReselect(PDSM_CONTEXT, PDSM_LUN_GROUP) {}

// Replaced by the load-balance core's DsmFailOverRebalance.
void DsmFailOverRebalance(PDSM_CONTEXT, PDSM_NEXUS) {}

// Replaced by the load-balance core's DsmReselectAroundNexus.
void DsmReselectAroundNexus(PDSM_CONTEXT, PDSM_NEXUS) {}

// Replaced by the device claim's match over SupportedDeviceList.
BOOLEAN DsmIsSupportedDevice(PDSM_CONTEXT, const STORAGE_DEVICE_DESCRIPTOR*) { return TRUE; }

// Replaced by the reservation bookkeeping's ForgetPathReservation.
void ForgetPathReservation(PDSM_DEVICE path) {
    if (DsmIsPathReservationListed(path)) {
        RemoveEntryList(&path->ReservationLink);
        InitializeListHead(&path->ReservationLink);
    }
    path->PathFlags &= static_cast<USHORT>(~(DSM_PATH_REGISTERED | DSM_PATH_RESERVED));
}

// Replaced by the reservation bookkeeping's ChooseReservationPath: the
// first path in use on a normal nexus, preferring one without a failed
// reservation command.
PDSM_DEVICE ChooseReservationPath(PDSM_LUN_GROUP group) {
    PDSM_DEVICE choice = nullptr;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (path->PathState != PATH_IN_USE || !path->Nexus || path->Nexus->State != NEXUS_NORMAL) continue;
        if (!choice) choice = path;
        if (!(path->PathFlags & DSM_PATH_RESERVATION_FAILED)) return path;
    }
    return choice;
}

// Replaced by the target port groups' QueueGroupRefresh: queues a work item
// for the path's device whose routine (the group read) does nothing yet.
static void GroupRefreshStandIn(PDEVICE_OBJECT, PVOID value) {
    DsmFreeWorkItem(static_cast<PDSM_WORK_ITEM>(value));
}

void QueueGroupRefresh(PDSM_CONTEXT, PDSM_DEVICE path) {
    PDSM_WORK_ITEM item = DsmAllocWorkItem(path->PathDevice, nullptr);
    if (!item) return;
    IoQueueWorkItem(item->WorkItem, GroupRefreshStandIn, CriticalWorkQueue, item);
}
