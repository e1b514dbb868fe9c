// Zantor: the model's part of the teardown: every path, LUN group, nexus
// and target port group goes.
#include "dsm_model.h"

void DsmTeardownModel(PDSM_CONTEXT context) {
    // One path at a time, each under the lock, as MPIO would remove them:
    // pending remove, then removed and unlinked. The unlink takes the path
    // off the context's list itself (it must not be taken off before) and
    // frees its LUN group with the group's last path, moving the group's
    // outstanding tracking nodes to the orphaned list.
    for (;;) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        if (IsListEmpty(&context->PathList)) {
            KeReleaseInStackQueuedSpinLock(&lock);
            break;
        }
        PDSM_DEVICE path = CONTAINING_RECORD(context->PathList.Flink, DSM_DEVICE, GlobalLink);
        DsmSetPathState(context, path, PATH_PENDING_REMOVE);
        DsmSetPathState(context, path, PATH_REMOVED);
        if (path->Nexus) DsmUnlinkPathFromNexus(context, path->Nexus, path);
        DsmUnlinkPath(context, path->Group, path);
        KeReleaseInStackQueuedSpinLock(&lock);
    }

    // No path is left, so every nexus chain is empty and each one goes.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    for (PLIST_ENTRY e = context->NexusList.Flink; e != &context->NexusList;) {
        PLIST_ENTRY next = e->Flink;
        DsmFreeNexus(context, CONTAINING_RECORD(e, DSM_NEXUS, Link));
        e = next;
    }
    while (!IsListEmpty(&context->TpgList)) {
        PDSM_TPG tpg = CONTAINING_RECORD(RemoveHeadList(&context->TpgList), DSM_TPG, Link);
        ExFreePoolWithTag(tpg, DSM_TAG_TPG);
    }
    // No group is left either.
    DsmFreeUnsettledSlots(context);
    KeReleaseInStackQueuedSpinLock(&lock);
}
