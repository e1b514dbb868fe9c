// Zantor: target port groups. At claim a path learns whether its LUN
// supports ALUA (standard INQUIRY, TPGS bits) and to which target port group
// its target port belongs (the identifier list MPIO hands over); the
// groups' access states come from REPORT TARGET PORT GROUPS. Each group has
// one DSM_TPG in the context's list, and every path in use copies its
// group's state (its Proxy), which ranking uses. When a storage system
// announces changed access states (UNIT ATTENTION 2A/06) the groups are
// read again from a work item, every path in use takes its group's new
// state, and each LUN whose paths changed chooses its active paths again.
#include <cstring>
#include <new>

#include "dsm_scsi.h"
#include "mpio/irp.h"

namespace {

constexpr ULONG GROUP_COMMAND_TRIES = 6;
constexpr ULONG GROUP_COMMAND_TIMEOUT = 10;  // seconds
constexpr UCHAR GROUP_SENSE_LENGTH = 32;
constexpr UCHAR INQUIRY_TPGS_MASK = 0x30;
constexpr UCHAR IDENTIFIER_TYPE_TARGET_PORT_GROUP = 5;

// INQUIRY: header, 32 bytes of sense at 44, the data at 76, in one
// 588-byte buffer.
constexpr ULONG INQUIRY_BUFFER_LENGTH = 588;
constexpr ULONG INQUIRY_SENSE_OFFSET = 44;
constexpr ULONG INQUIRY_DATA_OFFSET = 76;
static_assert(INQUIRY_DATA_OFFSET + DSM_STANDARD_INQUIRY_LENGTH <= INQUIRY_BUFFER_LENGTH, "the answer fits");

// REPORT TARGET PORT GROUPS, direct form: the 76-byte request (header and
// sense) and a 260-byte data buffer. At most 256 bytes of descriptors follow
// the 4-byte return data length.
constexpr ULONG RTPG_REQUEST_LENGTH = 76;
constexpr ULONG RTPG_MAX_DESCRIPTORS = DSM_RTPG_DATA_LENGTH - 4;

// The context of one queued refresh: the path is named by DSM ID, never by
// pointer, because it may be removed before the work item runs.
struct GROUP_REFRESH {
    PDSM_CONTEXT Context;
    ULONG DsmId;
};

inline void ClearFlag(PDSM_DEVICE path, USHORT flag) { path->PathFlags = static_cast<USHORT>(path->PathFlags & ~flag); }

// After the group records were read: the LUN's paths in use take their
// groups' states, and when a path's state changed the LUN chooses its
// active paths again, once, from all its paths' new states, so that the
// I/O follows the storage system. Under the lock.
void FollowAccessStates(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    BOOLEAN changed = FALSE;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (path->PathState != PATH_IN_USE || !path->Tpg) continue;
        if (path->PathInfo.Proxy != path->Tpg->AccessState) {
            DsmRefreshAccessState(path);
            changed = TRUE;
        }
    }
    if (changed) DsmReselectForAccessStates(context, group);
}

// Sends one pass-through to a device the caller holds a reference on.
NTSTATUS SendControl(PDEVICE_OBJECT device, ULONG code, PVOID buffer, ULONG length, PIO_STATUS_BLOCK io) {
    io->Status = STATUS_NO_SUCH_DEVICE;
    io->Information = 0;
    if (!device) return STATUS_NO_SUCH_DEVICE;
    return DsmSendDeviceIoControlSynchronous(code, device, buffer, buffer, length, length, FALSE, io);
}

// The path a group read works for: the one the claim owns, or the one
// with the DSM ID when it is still there. Under the lock.
PDSM_DEVICE Resolve(PDSM_CONTEXT context, PDSM_DEVICE owned, ULONG dsmId) {
    return owned ? owned : DsmFindPathByDsmId(context, dsmId);
}

void BuildGroupsRequest(PUCHAR request, ULONG dataHandle) {
    std::memset(request, 0, RTPG_REQUEST_LENGTH);
    auto header = reinterpret_cast<PSCSI_PASS_THROUGH_DIRECT>(request);
    header->Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    header->CdbLength = 12;
    header->SenseInfoLength = GROUP_SENSE_LENGTH;
    header->DataIn = SCSI_IOCTL_DATA_IN;
    header->DataTransferLength = DSM_RTPG_DATA_LENGTH;
    header->TimeOutValue = GROUP_COMMAND_TIMEOUT;
    header->DataBuffer = dataHandle;
    header->SenseInfoOffset = sizeof(SCSI_PASS_THROUGH_DIRECT);
    header->Cdb[0] = SCSIOP_MAINTENANCE_IN;
    header->Cdb[1] = SERVICE_ACTION_REPORT_TARGET_PORT_GROUPS;
    CdbPutBe32(&header->Cdb[6], DSM_RTPG_DATA_LENGTH);
}

// REPORT TARGET PORT GROUPS for a path, up to six tries. The path is the
// one the claim owns (owned) or the one with the DSM ID; its "read
// running" mark is set for the read and cleared on every way out.
void ReadGroups(PDSM_CONTEXT context, PDSM_DEVICE owned, ULONG dsmId) {
    auto request = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, RTPG_REQUEST_LENGTH, DSM_TAG_TPG));
    auto data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, DSM_RTPG_DATA_LENGTH, DSM_TAG_TPG));
    const ULONG handle = data ? MpioPointerToHandle32(data) : 0;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_DEVICE path = Resolve(context, owned, dsmId);
    PDEVICE_OBJECT device = path ? path->PathDevice : nullptr;
    if (!request || !data || !handle || !device) {
        KeReleaseInStackQueuedSpinLock(&lock);
        if (handle) MpioCloseHandle32(handle);
        if (data) ExFreePoolWithTag(data, DSM_TAG_TPG);
        if (request) ExFreePoolWithTag(request, DSM_TAG_TPG);
        return;
    }
    dsmId = path->PathInfo.DsmId;
    path->PathFlags |= DSM_PATH_TPG_READ_RUNNING;
    ObReferenceObject(device);

    for (ULONG attempt = 0; attempt < GROUP_COMMAND_TRIES; ++attempt) {
        std::memset(data, 0, DSM_RTPG_DATA_LENGTH);
        BuildGroupsRequest(request, handle);
        KeReleaseInStackQueuedSpinLock(&lock);
        IO_STATUS_BLOCK io{};
        SendControl(device, IOCTL_SCSI_PASS_THROUGH_DIRECT, request, RTPG_REQUEST_LENGTH, &io);
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);

        path = Resolve(context, owned, dsmId);
        if (!path) break;  // gone meanwhile: there is no path to update
        NTSTATUS status = io.Status == STATUS_BUFFER_OVERFLOW ? STATUS_SUCCESS : io.Status;
        auto header = reinterpret_cast<PSCSI_PASS_THROUGH_DIRECT>(request);
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(
            path, header->ScsiStatus, &status, DsmPassThroughSense(request, RTPG_REQUEST_LENGTH));
        if (outcome == DsmPtSuccess && NT_SUCCESS(status)) {
            ULONG received = header->DataTransferLength;
            if (received > DSM_RTPG_DATA_LENGTH) received = DSM_RTPG_DATA_LENGTH;
            // A group whose state changed may serve any LUN: all follow.
            // Otherwise only the path's own LUN can have fallen behind;
            // the reads the other paths' unit attentions queue find
            // nothing changed and cost no more than their LUN.
            if (ParseTargetPortGroups(context, DsmGroupDescriptorBytes(data, received), data + 4)) {
                for (PLIST_ENTRY g = context->GroupList.Flink; g != &context->GroupList; g = g->Flink) {
                    FollowAccessStates(context, CONTAINING_RECORD(g, DSM_LUN_GROUP, GroupLink));
                }
            } else if (path->Group) {
                FollowAccessStates(context, path->Group);
            }
            break;
        }
        if (outcome != DsmPtRetry) break;
    }
    if (path) ClearFlag(path, DSM_PATH_TPG_READ_RUNNING);
    KeReleaseInStackQueuedSpinLock(&lock);

    ObDereferenceObject(device);
    MpioCloseHandle32(handle);
    ExFreePoolWithTag(data, DSM_TAG_TPG);
    ExFreePoolWithTag(request, DSM_TAG_TPG);
}

void GroupRefreshRoutine(PDEVICE_OBJECT, PVOID value) {
    auto item = static_cast<PDSM_WORK_ITEM>(value);
    auto refresh = static_cast<GROUP_REFRESH*>(item->Value);
    PDSM_CONTEXT context = refresh->Context;
    RefreshTargetPortGroups(context, refresh->DsmId);
    ExFreePoolWithTag(refresh, DSM_TAG_TPG);
    DsmFreeWorkItem(item);

    // Last: the teardown may free the context once the count is 0 and the
    // lock was released.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    if (--context->GroupRefreshes == 0 && context->GroupRefreshIdle) {
        KeSetEvent(context->GroupRefreshIdle, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
}

}  // namespace

// ---------------------------------------------------------------- lookups

ULONG DsmGroupDescriptorBytes(const UCHAR* data, ULONG received) {
    // Only what came back is read: the return data length is bounded by
    // the bytes returned and by the buffer.
    if (!data || received < 4) return 0;
    ULONG length = CdbGetBe32(data);
    if (length > received - 4) length = received - 4;
    if (length > RTPG_MAX_DESCRIPTORS) length = RTPG_MAX_DESCRIPTORS;
    return length;
}

BOOLEAN DsmTargetPortGroupOfList(const STORAGE_DEVICE_ID_DESCRIPTOR* list, USHORT* groupId) {
    constexpr ULONG first = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
    constexpr ULONG fixed = offsetof(STORAGE_IDENTIFIER, Identifier);
    if (!list || list->Size < first) return FALSE;
    const ULONG end = list->Size;
    const auto base = reinterpret_cast<const UCHAR*>(list);
    ULONG at = first;
    for (ULONG n = 0; n < list->NumberOfIdentifiers; ++n) {
        // Each identifier, with its bytes, lies inside the list before it is read.
        if (end - at < fixed) return FALSE;
        // An offset from the device may be odd: the fixed part is copied out.
        STORAGE_IDENTIFIER id;
        std::memcpy(&id, base + at, fixed);
        if (end - at - fixed < id.IdentifierSize) return FALSE;
        if (id.Type == IDENTIFIER_TYPE_TARGET_PORT_GROUP && id.IdentifierSize >= 4) {
            *groupId = static_cast<USHORT>(CdbGetBe16(base + at + fixed + 2));
            return TRUE;
        }
        // A zero offset would read the same identifier again; the list ends.
        if (id.NextOffset == 0 || id.NextOffset > end - at) return FALSE;
        at += id.NextOffset;
    }
    return FALSE;
}

PDSM_TPG DsmFindTpg(PDSM_CONTEXT context, USHORT groupId) {
    for (PLIST_ENTRY e = context->TpgList.Flink; e != &context->TpgList; e = e->Flink) {
        PDSM_TPG tpg = CONTAINING_RECORD(e, DSM_TPG, Link);
        if (tpg->GroupId == groupId) return tpg;
    }
    return nullptr;
}

// ---------------------------------------------------------------- claim

NTSTATUS InquireStandard(PDSM_CONTEXT context, PDSM_DEVICE path, UCHAR result[DSM_STANDARD_INQUIRY_LENGTH]) {
    auto buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, INQUIRY_BUFFER_LENGTH, DSM_TAG_TPG));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < GROUP_COMMAND_TRIES; ++attempt) {
        std::memset(buffer, 0, INQUIRY_BUFFER_LENGTH);
        auto header = reinterpret_cast<PSCSI_PASS_THROUGH>(buffer);
        header->Length = sizeof(SCSI_PASS_THROUGH);
        header->CdbLength = 6;
        header->SenseInfoLength = GROUP_SENSE_LENGTH;
        header->DataIn = SCSI_IOCTL_DATA_IN;
        header->DataTransferLength = DSM_STANDARD_INQUIRY_LENGTH;
        header->TimeOutValue = GROUP_COMMAND_TIMEOUT;
        header->DataBufferOffset = INQUIRY_DATA_OFFSET;
        header->SenseInfoOffset = INQUIRY_SENSE_OFFSET;
        header->Cdb[0] = SCSIOP_INQUIRY;
        header->Cdb[4] = DSM_STANDARD_INQUIRY_LENGTH;
        IO_STATUS_BLOCK io{};
        SendControl(path->PathDevice, IOCTL_SCSI_PASS_THROUGH, buffer, INQUIRY_BUFFER_LENGTH, &io);

        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        status = io.Status;
        const DSM_PT_OUTCOME outcome = ClassifyPassThroughResult(path, header->ScsiStatus, &status,
                                                                 DsmPassThroughSense(buffer, INQUIRY_BUFFER_LENGTH));
        KeReleaseInStackQueuedSpinLock(&lock);
        if (outcome == DsmPtSuccess && NT_SUCCESS(status)) {
            // The buffer was cleared: bytes not returned read as 0.
            std::memcpy(result, buffer + INQUIRY_DATA_OFFSET, DSM_STANDARD_INQUIRY_LENGTH);
            break;
        }
        // An answer that is no success never reads as one, whatever the
        // control's own status was.
        if (NT_SUCCESS(status)) status = STATUS_IO_DEVICE_ERROR;
        if (outcome != DsmPtRetry) break;
    }
    ExFreePoolWithTag(buffer, DSM_TAG_TPG);
    return status;
}

BOOLEAN IsAluaLun(PDSM_CONTEXT context, PDSM_DEVICE path) {
    auto data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, DSM_STANDARD_INQUIRY_LENGTH, DSM_TAG_TPG));
    if (!data) return FALSE;
    std::memset(data, 0, DSM_STANDARD_INQUIRY_LENGTH);
    InquireStandard(context, path, data);
    const BOOLEAN alua = (data[5] & INQUIRY_TPGS_MASK) != 0;
    ExFreePoolWithTag(data, DSM_TAG_TPG);
    return alua;
}

void ReadTargetPortGroups(PDSM_CONTEXT context, PDSM_DEVICE path) {
    if (path) ReadGroups(context, path, path->PathInfo.DsmId);
}

NTSTATUS BindPathToGroup(PDSM_CONTEXT context, PDSM_DEVICE path, PSTORAGE_DEVICE_ID_DESCRIPTOR deviceIdList) {
    USHORT groupId = path->PathInfo.Protocol == PROT_ISCSI ? DSM_PSEUDO_TPG_ISCSI : DSM_PSEUDO_TPG_FCP;
    if (deviceIdList && IsAluaLun(context, path)) {
        path->PathFlags |= DSM_PATH_ALUA;
        USHORT listed = 0;
        if (DsmTargetPortGroupOfList(deviceIdList, &listed)) {
            groupId = listed;
            ReadTargetPortGroups(context, path);
        } else {
            // ALUA without a target port group identifier: the groups
            // cannot be matched, the path stays in the pseudo group.
            groupId = DSM_PSEUDO_TPG_FCP;
        }
    } else {
        path->PathFlags = static_cast<USHORT>(path->PathFlags & ~DSM_PATH_ALUA);
    }

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_TPG tpg = DsmFindTpg(context, groupId);
    if (!tpg) {
        groupId = DSM_PSEUDO_TPG_FCP;
        tpg = DsmFindTpg(context, groupId);
    }
    if (tpg) {
        DsmUnsettlePath(path);
        path->TpgId = groupId;
        path->Tpg = tpg;
        path->PathInfo.Proxy = tpg->AccessState;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return tpg ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------- group records

BOOLEAN ParseTargetPortGroups(PDSM_CONTEXT context, ULONG length, const UCHAR* descriptors) {
    BOOLEAN changed = FALSE;
    for (ULONG at = 0; descriptors && length - at >= 8;) {
        const UCHAR* d = descriptors + at;
        const USHORT id = static_cast<USHORT>(CdbGetBe16(d + 2));
        PDSM_TPG tpg = DsmFindTpg(context, id);
        if (tpg) {
            if (tpg->AccessState != (d[0] & 0x0F)) changed = TRUE;
            tpg->AccessState = d[0] & 0x0F;
        } else {
            tpg = static_cast<PDSM_TPG>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_TPG), DSM_TAG_TPG));
            if (!tpg) break;
            std::memset(tpg, 0, sizeof(*tpg));
            tpg->AccessState = d[0] & 0x0F;
            tpg->Flags = d[1];
            tpg->GroupId = id;
            tpg->PortCount = d[7];
            InsertHeadList(&context->TpgList, &tpg->Link);
        }
        // Its target port identifiers follow; a count that claims more
        // than was returned ends the walk with the next test.
        const ULONG size = 8 + 4 * static_cast<ULONG>(d[7]);
        if (size > length - at) break;
        at += size;
    }
    // Every path bound to a group that changed now shows a stale access
    // state until it is refreshed.
    if (changed) DsmUnsettleAll(context);
    DsmWriteEvent(context, 2, EVT_SENSE_ALUA_STATE_CHANGED, DSM_AREA_IO_PATH, 0, nullptr, 0);
    return changed;
}

// ---------------------------------------------------------------- refresh

void RefreshTargetPortGroups(PDSM_CONTEXT context, ULONG dsmId) { ReadGroups(context, nullptr, dsmId); }

void QueueGroupRefresh(PDSM_CONTEXT context, PDSM_DEVICE path) {
    if (!context || !path || context->GroupRefreshClosed) return;
    auto refresh = static_cast<GROUP_REFRESH*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(GROUP_REFRESH),
                                                                     DSM_TAG_TPG));
    if (!refresh) return;
    refresh->Context = context;
    refresh->DsmId = path->PathInfo.DsmId;
    PDSM_WORK_ITEM item = DsmAllocWorkItem(path->PathDevice, refresh);
    if (!item) {
        ExFreePoolWithTag(refresh, DSM_TAG_TPG);
        return;
    }
    if (context->GroupRefreshes++ == 0 && context->GroupRefreshIdle) KeClearEvent(context->GroupRefreshIdle);
    IoQueueWorkItem(item->WorkItem, GroupRefreshRoutine, CriticalWorkQueue, item);
}

NTSTATUS DsmInitializeGroupRefresh(PDSM_CONTEXT context) {
    context->GroupRefreshes = 0;
    context->GroupRefreshClosed = FALSE;
    auto event = static_cast<PKEVENT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KEVENT), DSM_TAG_WORKITEM));
    if (!event) return STATUS_INSUFFICIENT_RESOURCES;
    new (event) KEVENT;
    KeInitializeEvent(event, NotificationEvent, TRUE);
    context->GroupRefreshIdle = event;
    return STATUS_SUCCESS;
}

void DsmWaitForGroupRefreshes(PDSM_CONTEXT context) {
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    context->GroupRefreshClosed = TRUE;
    KeReleaseInStackQueuedSpinLock(&lock);
    PKEVENT event = context->GroupRefreshIdle;
    if (!event) return;
    for (;;) {
        KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr);
        // The routine that set the event did so under the lock: once the
        // lock is had here, it no longer touches the context.
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        const BOOLEAN idle = context->GroupRefreshes == 0;
        KeReleaseInStackQueuedSpinLock(&lock);
        if (idle) break;
    }
    context->GroupRefreshIdle = nullptr;
    event->~KEVENT();
    ExFreePoolWithTag(event, DSM_TAG_WORKITEM);
}
