// Zantor: the diagnostic calls of zantor/diag.h. Each finds what it is
// asked about under the spin lock and answers with plain values.
#include "zantor/diag.h"

#include <cstring>

#include "dsm_lb.h"

namespace {

class Lock {
public:
    explicit Lock(PDSM_CONTEXT context) { KeAcquireInStackQueuedSpinLock(&context->SpinLock, &handle_); }
    ~Lock() { KeReleaseInStackQueuedSpinLock(&handle_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle_{};
};

// The policy block that sets a LUN's policy, with one entry per path of the
// LUN carrying its weight and preference as they are: a header of 16 bytes,
// then the entries. Pool memory of the tag of pass-through buffers; null
// when the pool has none.
DSM_Load_Balance_Policy* PolicyBlockOf(PDSM_LUN_GROUP group, ULONG code, PULONG length) {
    ULONG count = 0;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) ++count;
    *length = DSM_POLICY_BLOCK_SIZE(count);
    auto* block = static_cast<DSM_Load_Balance_Policy*>(
        ExAllocatePoolWithTag(NonPagedPool, *length, DSM_TAG_PASSTHROUGH));
    if (!block) return nullptr;
    std::memset(block, 0, *length);
    block->Version = 1;
    block->LoadBalancePolicy = code;
    block->DSMPathCount = count;
    ULONG i = 0;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink, ++i) {
        const DSM_DEVICE* path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        MPIO_DSM_Path& entry = block->DSM_Paths[i];
        entry.DsmPathId = path->Nexus ? DsmNexusIdOf(path->Nexus) : 0;
        entry.PathWeight = path->PathInfo.PathWeight;
        entry.PrimaryPath = path->PathInfo.PrimaryPath;
    }
    return block;
}

}  // namespace

NTSTATUS DsmDiagQueryLunPolicy(PVOID dsmContext, PCUNICODE_STRING serial, PULONG policyCode) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!context || !serial || !policyCode) return STATUS_INVALID_PARAMETER;
    Lock lock(context);
    PDSM_LUN_GROUP group = DsmFindLunGroupBySerial(context, serial);
    if (!group) return STATUS_NO_SUCH_DEVICE;
    *policyCode = group->Policy.PolicyCode;
    return STATUS_SUCCESS;
}

NTSTATUS DsmDiagQueryLunReservation(PVOID dsmContext, PCUNICODE_STRING serial, PBOOLEAN reserved,
                                    PULONG holderDsmId) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!context || !serial || !reserved || !holderDsmId) return STATUS_INVALID_PARAMETER;
    Lock lock(context);
    PDSM_LUN_GROUP group = DsmFindLunGroupBySerial(context, serial);
    if (!group) return STATUS_NO_SUCH_DEVICE;
    *reserved = (group->GroupFlags & DSM_GROUP_RESERVED) ? TRUE : FALSE;
    PDSM_DEVICE holder = GetReservationHolder(group);
    *holderDsmId = holder ? holder->PathInfo.DsmId : DSM_NO_DSM_ID;
    return STATUS_SUCCESS;
}

// The group stays in place after the lock is released because the caller
// keeps the LUN's paths from being removed for the call, as the
// administrative calls' callers do.
NTSTATUS DsmDiagSetLunPolicy(PVOID dsmContext, PCUNICODE_STRING serial, ULONG policyCode) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!context || !serial) return STATUS_INVALID_PARAMETER;
    PDSM_LUN_GROUP group = nullptr;
    DSM_Load_Balance_Policy* block = nullptr;
    ULONG length = 0;
    {
        Lock lock(context);
        group = DsmFindLunGroupBySerial(context, serial);
        if (!group) return STATUS_NO_SUCH_DEVICE;
        block = PolicyBlockOf(group, policyCode, &length);
    }
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = DsmAdminSetPolicy(context, group, block, length);
    ExFreePoolWithTag(block, DSM_TAG_PASSTHROUGH);
    return status;
}

NTSTATUS DsmDiagQueryPathStates(PVOID dsmContext, ULONG count, const ULONG* dsmIds, PUCHAR states) {
    auto context = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!context || (count && (!dsmIds || !states))) return STATUS_INVALID_PARAMETER;
    Lock lock(context);
    for (ULONG i = 0; i < count; ++i) {
        PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmIds[i]);
        states[i] = path ? DsmDisplayState(context, path) : 0;
    }
    return STATUS_SUCCESS;
}

const char* DsmDiagDisplayStateName(ULONG state) { return DsmDisplayStateName(state); }
