// Zantor: the administrative operations on paths and LUNs that arrive
// through WMI: make a path active or passive, enable or disable it, set its
// weight, set the LUN's policy.
//
// Each works under the spin lock through the LUN's policy table, takes a
// snapshot of the LUN's settings when the change succeeded, and writes the
// snapshot to the registry (and its event to the log) after the lock is
// released. A change that took effect but could not be saved answers
// STATUS_UNSUCCESSFUL, so that the caller knows it will not survive a
// restart.
#include "dsm_lb.h"

namespace {

class Lock {
public:
    explicit Lock(PDSM_CONTEXT context) { KeAcquireInStackQueuedSpinLock(&context->SpinLock, &handle_); }
    ~Lock() { Release(); }
    void Release() {
        if (held_) KeReleaseInStackQueuedSpinLock(&handle_);
        held_ = false;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle_{};
    bool held_ = true;
};

// A snapshot that could not be taken (no memory) leaves the change in
// effect, unsaved.
PDSM_LUN_SETTINGS TakeSnapshot(PDSM_LUN_GROUP group, NTSTATUS* saved) {
    PDSM_LUN_SETTINGS snapshot = nullptr;
    *saved = DsmSnapshotLunSettings(group, &snapshot);
    return NT_SUCCESS(*saved) ? snapshot : nullptr;
}

// Without the lock. The outcome of the save; success when there was
// nothing to save.
NTSTATUS SaveSnapshot(PDSM_CONTEXT context, PDSM_LUN_SETTINGS snapshot, NTSTATUS taken) {
    if (!snapshot) return taken;
    const NTSTATUS status = DsmLunSettings(context, snapshot, TRUE);
    DsmFreeLunSettings(snapshot);
    return status;
}

// The change's status, unless it took effect and was not saved.
NTSTATUS Outcome(NTSTATUS change, NTSTATUS saved) {
    return NT_SUCCESS(change) && !NT_SUCCESS(saved) ? STATUS_UNSUCCESSFUL : change;
}

// The outcome of a change to a path: its success event at level 2, or its
// failure event at level 1.
void WritePathEvent(PDSM_CONTEXT context, NTSTATUS status, ULONG succeeded, ULONG failed, PCWSTR dsmIdText) {
    if (NT_SUCCESS(status)) {
        DsmWriteEvent(context, 2, succeeded, DSM_AREA_ADMINISTRATIVE, 0, nullptr, 1, dsmIdText);
    } else {
        DsmWriteEvent(context, 1, failed, DSM_AREA_ADMINISTRATIVE, 0, nullptr, 1, dsmIdText);
    }
}

}  // namespace

NTSTATUS DsmAdminSetActive(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, BOOLEAN active) {
    WCHAR text[9];
    DsmFormatHex32(text, dsmId);
    NTSTATUS status;
    NTSTATUS taken = STATUS_SUCCESS;
    PDSM_LUN_SETTINGS snapshot = nullptr;
    {
        Lock lock(context);
        PDSM_DEVICE path = group ? DsmFindLunPath(group, dsmId) : nullptr;
        const DSM_POLICY_TABLE* table = group ? group->Policy.Table : nullptr;
        if (!path) {
            status = STATUS_INVALID_HANDLE;
        } else if (!table || !table->SetActive) {
            status = STATUS_INVALID_DEVICE_STATE;
        } else if (!NT_SUCCESS(table->SetActive(context, path, group, active))) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            status = STATUS_SUCCESS;
            DsmDisplayState(context, path);
            snapshot = TakeSnapshot(group, &taken);
        }
    }
    const NTSTATUS saved = SaveSnapshot(context, snapshot, taken);
    WritePathEvent(context, status, active ? EVT_SET_ACTIVE : EVT_SET_PASSIVE,
                   active ? EVT_SET_ACTIVE_FAILED : EVT_SET_PASSIVE_FAILED, text);
    return Outcome(status, saved);
}

NTSTATUS DsmAdminSetEnabled(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, BOOLEAN enable) {
    WCHAR text[9];
    DsmFormatHex32(text, dsmId);
    NTSTATUS status;
    NTSTATUS taken = STATUS_SUCCESS;
    PDSM_LUN_SETTINGS snapshot = nullptr;
    {
        Lock lock(context);
        PDSM_DEVICE path = group ? DsmFindLunPath(group, dsmId) : nullptr;
        const DSM_POLICY_TABLE* table = group ? group->Policy.Table : nullptr;
        if (!path) {
            status = STATUS_INVALID_HANDLE;
        } else if (((path->PathFlags & DSM_PATH_ENABLED) != 0) == (enable != 0)) {
            status = STATUS_SUCCESS;
        } else if (!table || !table->SetEnabled) {
            status = STATUS_INVALID_DEVICE_STATE;
        } else {
            // Each policy refuses to disable the LUN's last usable path.
            status = NT_SUCCESS(table->SetEnabled(context, path, group, enable)) ? STATUS_SUCCESS
                                                                                  : STATUS_UNSUCCESSFUL;
            if (NT_SUCCESS(status)) snapshot = TakeSnapshot(group, &taken);
            DsmDisplayState(context, path);
        }
    }
    const NTSTATUS saved = SaveSnapshot(context, snapshot, taken);
    WritePathEvent(context, status, enable ? EVT_SET_ENABLED : EVT_SET_DISABLED,
                   enable ? EVT_SET_ENABLED_FAILED : EVT_SET_DISABLED_FAILED, text);
    return Outcome(status, saved);
}

NTSTATUS DsmAdminSetWeight(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, ULONG weight) {
    NTSTATUS status;
    NTSTATUS taken = STATUS_SUCCESS;
    PDSM_LUN_SETTINGS snapshot = nullptr;
    {
        Lock lock(context);
        PDSM_DEVICE path = group ? DsmFindLunPath(group, dsmId) : nullptr;
        const DSM_POLICY_TABLE* table = group ? group->Policy.Table : nullptr;
        if (!path) {
            status = STATUS_INVALID_HANDLE;
        } else if (!table || !table->SetWeight) {
            status = STATUS_INVALID_DEVICE_REQUEST;
        } else if (weight == path->PathInfo.PathWeight) {
            status = STATUS_SUCCESS;
        } else if (!NT_SUCCESS(table->SetWeight(context, path, group, weight))) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            status = STATUS_SUCCESS;
            snapshot = TakeSnapshot(group, &taken);
        }
    }
    return Outcome(status, SaveSnapshot(context, snapshot, taken));
}

NTSTATUS DsmAdminSetPolicy(PDSM_CONTEXT context, PDSM_LUN_GROUP group, const DSM_Load_Balance_Policy* block,
                           ULONG blockLength) {
    if (!group) return STATUS_INVALID_HANDLE;
    if (!block || blockLength < DSM_POLICY_BLOCK_SIZE(0) ||
        ULONGLONG{blockLength} < 16ull + 24ull * block->DSMPathCount) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG code = block->LoadBalancePolicy;
    NTSTATUS status;
    NTSTATUS taken = STATUS_SUCCESS;
    PDSM_LUN_SETTINGS snapshot = nullptr;
    {
        Lock lock(context);
        status = DsmValidatePolicy(context, code);
        if (NT_SUCCESS(status)) status = DsmCheckPolicyAllowed(context, group, code);
        const DSM_POLICY_TABLE* table = DsmPolicyTableOf(code);
        if (NT_SUCCESS(status)) {
            status = table && table->CheckPathList ? table->CheckPathList(context, group, block)
                                                   : STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) status = DsmInstallPolicy(context, group, code);
        if (!NT_SUCCESS(status)) return status;

        PDSM_NEXUS lastNexus = nullptr;
        DsmUnsettle(group);
        for (ULONG i = 0; i < block->DSMPathCount; ++i) {
            const MPIO_DSM_Path& entry = block->DSM_Paths[i];
            PDSM_DEVICE path = DsmLunPathOfIdentifier(group, entry.DsmPathId);
            if (!path) continue;
            path->PathInfo.PathWeight = entry.PathWeight;
            if (table->Flags & DSM_POLICY_FAIL_OVER) path->PathInfo.PrimaryPath = entry.PrimaryPath ? 1 : 0;
            if (path->Nexus) lastNexus = path->Nexus;
        }
        if (lastNexus) DsmFailOverRebalance(context, lastNexus);
        snapshot = TakeSnapshot(group, &taken);
    }
    return Outcome(STATUS_SUCCESS, SaveSnapshot(context, snapshot, taken));
}
