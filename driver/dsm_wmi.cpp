// Zantor: the WMI provider's callbacks: the query, set and method callbacks
// MPIO calls with a multipath disk's DSM IDs, and the blocks they build.
//
// Every walk of a LUN's path list runs under the spin lock, except the size
// pass of the LUN information query, which completes path details (SCSI
// commands and waits) without it and then finds the LUN again under the
// lock by the DSM ID it started from.
#include <cstring>

#include "dsm_wmi.h"

namespace {

// ---------------------------------------------------------------- little-endian fields

void PutU16(PUCHAR b, ULONG at, USHORT v) { DsmPutUshort(b, at, v); }
// The Put and Get helpers fix the byte order of each block at little-endian, whatever the
// alignment of the offset. The block writers below use them with literal offsets, so an offset is
// part of the layout that WMI clients see.
void PutU32(PUCHAR b, ULONG at, ULONG v) { DsmPutUlong(b, at, v); }
// The low half goes first: 0x0000000100000002 is stored as 2 at `at` and 1 at `at + 4`, which
// GetU64 puts together again.
void PutU64(PUCHAR b, ULONG at, ULONGLONG v) {
    DsmPutUlong(b, at, static_cast<ULONG>(v));
    DsmPutUlong(b, at + 4, static_cast<ULONG>(v >> 32));
}
ULONG GetU32(const UCHAR* b, ULONG at) { return DsmGetUlong(b, at); }
// Both halves are widened before the shift, because shifting a 32-bit value by 32 is undefined.
ULONGLONG GetU64(const UCHAR* b, ULONG at) { return ULONGLONG{DsmGetUlong(b, at)} | (ULONGLONG{DsmGetUlong(b, at + 4)} << 32); }

// A fixed string field: the count 2 x chars, the text up to its NUL, zeros
// to the end of the field.
void PutFixedString(PUCHAR b, ULONG at, const WCHAR* text, ULONG chars) {
    // The count is the capacity of the field and not the length of the text, so a reader finds the
    // end of the text by its first zero. The whole field takes 2 + 2 * chars bytes.
    PutU16(b, at, static_cast<USHORT>(chars * sizeof(WCHAR)));
    ULONG i = 0;
    // A null text leaves i at 0, and the next loop then zeroes the whole field. A text of `chars`
    // or more characters is cut there and has no terminating zero in the field.
    for (; text && i < chars && text[i] != 0; ++i) PutU16(b, at + 2 + 2 * i, static_cast<USHORT>(text[i]));
    for (; i < chars; ++i) PutU16(b, at + 2 + 2 * i, 0);
}

// Holds the context's spin lock for a scope, and lets QueryLunInfo drop and retake it midway.
// While it is held the processor runs at DISPATCH_LEVEL, so the code in that scope must not wait
// or touch pageable memory.
class Lock {
public:
    explicit Lock(PDSM_CONTEXT context) : context_(context) { Acquire(); }
    ~Lock() { Release(); }
    void Acquire() {
        // The lock is not recursive: acquiring it twice on one processor would spin forever. The
        // held_ test makes a repeated Acquire on the same object harmless, but not a second Lock
        // object in a nested scope.
        if (!held_) KeAcquireInStackQueuedSpinLock(&context_->SpinLock, &handle_);
        held_ = true;
    }
    void Release() {
        // After an explicit Release the destructor comes here again and finds held_ false, so the
        // lock is given back once.
        if (held_) KeReleaseInStackQueuedSpinLock(&handle_);
        held_ = false;
    }
    // A copy would carry held_ and release the same lock a second time. The handle is also an
    // entry in the lock's queue and must stay at its address while the lock is held.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    PDSM_CONTEXT context_;
    KLOCK_QUEUE_HANDLE handle_{};
    bool held_ = false;
};

// The block's size as the data length; the block written by `write` when
// the buffer holds it.
template <typename Write>
NTSTATUS GiveBlock(ULONG size, ULONG bufferAvail, PUCHAR buffer, PULONG lengths, PULONG dataLength, Write write) {
    *dataLength = size;
    // dataLength is already set here, so a caller with no buffer or a short one learns the size to
    // allocate and can ask again.
    if (buffer == nullptr || bufferAvail < size) return STATUS_BUFFER_TOO_SMALL;
    // The writer runs only when the buffer holds `size` bytes, so the lambdas passed in do no
    // bounds checks of their own. They must stay within the size computed by their caller.
    write(buffer);
    // One instance is reported per query; the other entries of lengths keep the zeros that
    // ClearQuery gave them.
    lengths[0] = size;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- settings and unique identifier

NTSTATUS QuerySettings(PDSM_CONTEXT c, ULONG avail, PUCHAR buffer, PULONG lengths, PULONG dataLength) {
    // The lock spans the whole write, so the block is one consistent set of values: SetSettings
    // stores all of its fields under a single hold of the same lock.
    Lock lock(c);
    return GiveBlock(DSM_WMI_SETTINGS_BLOCK_SIZE, avail, buffer, lengths, dataLength, [c](PUCHAR b) {
        // SetSettings reads the same offsets back, so a change to this layout has to be made in
        // both places.
        PutU32(b, 0, c->DefaultLoadBalanceType);
        PutU32(b, 4, c->InquiryRetryCount);
        PutU32(b, 8, c->InquiryTimeout);
        PutU32(b, 12, c->ReservationTimeout);
        PutU32(b, 16, c->ReservationRetryInterval);
        // The key is a byte string and is copied unchanged, without the little-endian conversion
        // the numbers get.
        std::memcpy(b + 20, c->PersistentReservationKey, 8);
        PutU32(b, 28, c->TestUnitReadyRetryCount);
        PutU32(b, 32, c->TestUnitReadyTimeOut);
        PutU32(b, 36, c->EventLogLevel);
        // SetSettings does not read this field, so whatever a client writes at offset 40 has no
        // effect.
        PutU32(b, 40, 0);
        PutU32(b, 44, c->RebalanceGuardTime);
    });
}

// A value unique to this loaded driver, not its address.
NTSTATUS QueryUniqueId(PDSM_CONTEXT c, ULONG avail, PUCHAR buffer, PULONG lengths, PULONG dataLength) {
    return GiveBlock(DSM_WMI_UNIQUE_ID_BLOCK_SIZE, avail, buffer, lengths, dataLength,
                     [c](PUCHAR b) { PutU64(b, 0, c->WmiUniqueId); });
}

// ---------------------------------------------------------------- LUN information

void WritePath(PUCHAR b, PDSM_DEVICE path, UCHAR pathState, BOOLEAN holder) {
    // The caller holds the lock and supplies the state and the reservation flag, since both are
    // worked out from more than PathInfo. Bytes 45 to 47 are not written and keep the zeros from
    // ClearQuery.
    const ZANTOR_PATHINFO& p = path->PathInfo;
    PutU32(b, 0, p.DsmId);
    PutU32(b, 4, p.PathId);
    const ZANTOR_PERFINFO& perf = p.PerformanceData;
    // The order of this array is the order in the block. The seven values fill offsets 8 to 35
    // (the last one starts at 8 + 4 * 6 = 32), right up to the SCSI address at 36.
    const ULONG counters[7] = {perf.NumberReads, perf.NumberWrites, perf.BytesRead, perf.BytesWritten,
                               perf.Errors,      perf.FailOvers,    perf.QueueDepth};
    for (ULONG i = 0; i < 7; ++i) PutU32(b, 8 + 4 * i, counters[i]);
    b[36] = p.ScsiAddress.PortNumber;
    b[37] = p.ScsiAddress.ScsiPathId;
    b[38] = p.ScsiAddress.TargetId;
    b[39] = p.ScsiAddress.Lun;
    // This is the state passed in, not p.PathState, so the record shows what DsmDisplayState gave
    // or the degraded state that QueryLunInfo put in its place.
    b[40] = pathState;
    b[41] = p.Protocol;
    b[42] = p.Proxy ? 1 : 0;
    b[43] = p.PrimaryPath ? 1 : 0;
    b[44] = holder ? 1 : 0;
    PutU32(b, 48, p.PathWeight);
    std::memcpy(b + 52, p.TargetFcpNodename, 8);
    std::memcpy(b + 60, p.TargetFcpPortname, 8);
    PutU32(b, 68, p.TargetPortalGroupId);
    PutU32(b, 72, p.TargetTCPPortNumber);
    PutU32(b, 76, p.TargetIPv4Address);
    std::memcpy(b + 80, p.TargetIPv6Address, 16);
    PutFixedString(b, 96, p.TargetAdapterName, MAX_TARGET_ADAPTER_NAME_LENGTH);
    PutFixedString(b, 116, p.TargetiSCSINodeName, MAX_TARGET_SCSI_NODE_NAME_LENGTH);
    PutFixedString(b, 376, p.TargetiSCSIAdapterName, MAX_TARGET_ISCSI_ADAPTER_NAME_LENGTH);
}

// Writes the fixed part of the LUN information block; the path records follow it. The caller holds
// the lock and has checked the size. The gaps at 1062 to 1063 and 1077 to 1079 stay zero from
// ClearQuery.
void WriteLun(PUCHAR b, PDSM_LUN_GROUP group) {
    // A LUN whose LunInfo is not there yet is written from this zeroed structure, so its strings
    // are empty and its numbers 0 while the group's own fields are still real. Being static, it
    // takes no room on the small kernel stack.
    static const ZANTOR_LUNINFO empty{};
    const ZANTOR_LUNINFO& info = group->LunInfo ? *group->LunInfo : empty;
    PutFixedString(b, 0, info.FilerName, MAX_FILER_NAME_LENGTH);
    PutFixedString(b, 132, info.PartnerName, MAX_PARTNER_NAME_LENGTH);
    PutFixedString(b, 264, info.KaldoVersionString, MAX_KALDO_VERSION_LENGTH);
    PutFixedString(b, 396, info.LunPath, MAX_LUN_PATH_LENGTH);
    PutFixedString(b, 912, info.SerialNumber, MAX_SERIAL_NUMBER_LENGTH);
    PutU64(b, 1048, info.LunSize);
    PutU32(b, 1056, 0);  // LunState: nothing in the system sets it
    b[1060] = info.CFMode;
    // The driver's own policy code goes out as it is, cut to one byte. The MPIO-defined classes
    // pass it through MpioPolicyCode instead, so the two can differ for one LUN: code 9 reads 9
    // here and 7 there.
    b[1061] = static_cast<UCHAR>(group->Policy.PolicyCode);
    PutU32(b, 1064, info.KaldoVersion);
    std::memcpy(b + 1068, group->ReservationKey, 8);
    b[1076] = (group->GroupFlags & DSM_GROUP_RESERVED) ? 1 : 0;
    // The same count sizes the block in QueryLunInfo, and the lock is held from there to here, so
    // the two agree.
    PutU32(b, 1080, group->PathCount);
}

// A path whose detail completion failed: its target identifiers are not
// to be trusted and it reads as degraded.
void MarkDetailsFailed(PDSM_DEVICE path) {
    // This changes the path's stored information and not just the block being built, so the caller
    // must hold the lock and call it before WritePath copies the fields.
    ZANTOR_PATHINFO& p = path->PathInfo;
    // The protocol decides which identifiers are cleared: the IPv6 address for iSCSI, the node and
    // port names otherwise. The adapter name is cleared for both.
    if (p.Protocol == PROT_ISCSI) {
        std::memset(p.TargetIPv6Address, 0, sizeof(p.TargetIPv6Address));
    } else {
        std::memset(p.TargetFcpNodename, 0, sizeof(p.TargetFcpNodename));
        std::memset(p.TargetFcpPortname, 0, sizeof(p.TargetFcpPortname));
    }
    std::memset(p.TargetAdapterName, 0, sizeof(p.TargetAdapterName));
    // WritePath does not read this field, so QueryLunInfo also sets its local state to
    // DEV_DEGRADED for the record it is writing.
    p.PathState = DEV_DEGRADED;
}

// With a count of 0 the list is not touched. QueryLunInfo relies on this: its list is null when no
// details were pending or the allocation failed, and failedCount is then 0.
BOOLEAN ListedIn(const ULONG* list, ULONG count, ULONG dsmId) {
    for (ULONG i = 0; i < count; ++i)
        if (list[i] == dsmId) return TRUE;
    return FALSE;
}

// Builds the LUN block in up to two holds of the lock, with the slow completion of path details
// between them. Nothing learned about the group in the first hold, its pointer included, may be
// used in the second without a new lookup.
NTSTATUS QueryLunInfo(PDSM_CONTEXT c, PDSM_IDS dsmIds, ULONG avail, PUCHAR buffer, PULONG lengths,
                      PULONG dataLength) {
    // 1. The LUN, and the paths whose details are still to be completed.
    Lock lock(c);
    PDSM_LUN_GROUP group = DsmGroupOfList(dsmIds);
    if (!group) return STATUS_WMI_INSTANCE_NOT_FOUND;
    // The DSM ID the LUN is found by again once the lock was let go.
    ULONG lunDsmId = DSM_NO_DSM_ID;
    // Stops at the first listed path that still belongs to this group and is not removed. Null
    // entries and paths of other groups are passed over, since their IDs could not lead back to
    // this LUN.
    for (ULONG i = 0; i < dsmIds->Count && lunDsmId == DSM_NO_DSM_ID; ++i) {
        auto listed = static_cast<PDSM_DEVICE>(dsmIds->IdList[i]);
        if (listed && listed->Group == group && listed->PathState != PATH_REMOVED) lunDsmId = listed->PathInfo.DsmId;
    }
    // Counted first because the list of IDs has to be allocated in one piece. The lock stays held
    // between this count and the fill below, so both walks see the same paths.
    ULONG pending = 0;
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink)
        if (!(CONTAINING_RECORD(e, DSM_DEVICE, GroupLink)->PathFlags & DSM_PATH_DETAILS_COMPLETE)) ++pending;
    // The paths are named by their DSM IDs: none of them is held across the
    // pass without the lock.
    ULONG* work = nullptr;
    ULONG failedCount = 0;
    if (pending != 0) {
        // Nonpaged pool is required, as the allocation is made at DISPATCH_LEVEL with the spin
        // lock held.
        work = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPool, pending * sizeof(ULONG), DSM_TAG_WMI));
        ULONG n = 0;
        // If the allocation failed the loop does not run and pending becomes 0. The query then
        // skips the completion pass and answers with the details the paths have at this moment.
        for (PLIST_ENTRY e = group->PathList.Flink; work && e != &group->PathList && n < pending; e = e->Flink) {
            PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
            if (!(path->PathFlags & DSM_PATH_DETAILS_COMPLETE)) work[n++] = path->PathInfo.DsmId;
        }
        pending = work ? n : 0;
    }

    // 2. The size pass without the lock: completing details sends commands
    // and waits. The LUN may lose paths meanwhile, or go, so it is found
    // again under the lock by its DSM ID.
    if (pending != 0) {
        lock.Release();
        // Failed IDs are gathered at the front of the same array. failedCount never exceeds i, so
        // no unread ID is overwritten: with 11, 12, 13 where 12 and 13 fail, the array ends as 12,
        // 13, 13 and failedCount is 2.
        for (ULONG i = 0; i < pending; ++i)
            if (!NT_SUCCESS(CompletePathDetails(c, work[i]))) work[failedCount++] = work[i];
        lock.Acquire();
        // The old group pointer is dropped and looked up afresh, because the group may have gone
        // while the lock was free. Without a usable DSM ID there is nothing to look up and the
        // query ends as not found.
        PDSM_DEVICE again = lunDsmId == DSM_NO_DSM_ID ? nullptr : DsmFindPathByDsmId(c, lunDsmId);
        group = again ? again->Group : nullptr;
        if (!group) {
            // The destructor finds the lock already released on this return and does nothing more.
            // The work list has to be freed here, as the free at the end of the function is not
            // reached.
            lock.Release();
            ExFreePoolWithTag(work, DSM_TAG_WMI);
            return STATUS_WMI_INSTANCE_NOT_FOUND;
        }
    }

    // 3. Too small a buffer: the size, as the LUN is now.
    const ULONG size = DSM_WMI_LUNINFO_SIZE(group->PathCount);
    // On this answer lengths[0] stays 0 and only dataLength tells the size. It was computed after
    // the completion pass, so paths that came or went during the pass are already counted.
    NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
    *dataLength = size;
    if (buffer != nullptr && avail >= size) {
        // 4. The write pass under the lock.
        WriteLun(buffer, group);
        ULONG at = ZANTOR_LUNINFO_BLOCK_HEADER;
        // The records follow the path list, never past the count the size was made for.
        for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList && at < size; e = e->Flink) {
            PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
            UCHAR state = DsmDisplayState(c, path);
            // Failures are matched by ID and not by position, because the path list may have
            // changed during the unlocked pass. A failed path that has since left the list is
            // simply never met.
            if (ListedIn(work, failedCount, path->PathInfo.DsmId)) {
                MarkDetailsFailed(path);
                state = DEV_DEGRADED;
            }
            const BOOLEAN holder = DsmIsPathReservationListed(path);
            WritePath(buffer + at, path, state, holder);
            at += ZANTOR_PATHINFO_BLOCK_SIZE;
        }
        lengths[0] = size;
        status = STATUS_SUCCESS;
    }
    lock.Release();
    if (work) ExFreePoolWithTag(work, DSM_TAG_WMI);
    return status;
}

// ---------------------------------------------------------------- MPIO-defined policy classes

// The code MPIO's classes know: the driver's own codes 8 and above read as 7.
ULONG MpioPolicyCode(ULONG code) { return code >= DSM_LB_STATIC ? 7 : code; }

// A path without a nexus has no identifier and gives 0. QueryLbPolicy leaves such paths out, while
// QuerySupportedPolicies lists them with this 0.
ULONG PathIdentifierOf(const DSM_DEVICE* path) { return path->Nexus ? DsmNexusIdOf(path->Nexus) : 0; }

// One entry of a policy block at b; version-2 entries carry the path's
// group and state as well.
void WriteEntry(PDSM_CONTEXT c, PUCHAR b, PDSM_DEVICE path, BOOLEAN v2) {
    // Read once, so that the active flag at 20 and the failed flag at 32 of one entry come from
    // the same state and cannot both be 1.
    const UCHAR display = DsmDisplayState(c, path);
    PutU64(b, 0, PathIdentifierOf(path));
    PutU64(b, 8, 0);
    PutU32(b, 16, path->PathInfo.PathWeight);
    PutU32(b, 20, display == DEV_ACTIVE ? 1 : 0);
    // A version-1 entry ends here after 24 bytes of fields. Version 2 keeps these at the same
    // offsets and adds its own behind them, which is why one function serves both.
    if (!v2) return;
    // The sense is inverted: a path that is not a proxy path reads 1.
    PutU32(b, 24, path->PathInfo.Proxy ? 0 : 1);
    PutU32(b, 28, path->PathInfo.PrimaryPath ? 1 : 0);
    PutU32(b, 32, display == DEV_FAILED ? 1 : 0);
    // When the path has no target port group, its Proxy value takes the place of the access state.
    PutU32(b, 36, path->Tpg ? path->Tpg->AccessState : path->PathInfo.Proxy);
    PutU32(b, 40, 0);
    b[44] = 0;
    b[45] = 0;
    PutU16(b, 46, path->TpgId);
    PutU32(b, 48, 0);
    PutU32(b, 52, 0);
    PutU64(b, 56, 0);
}

// Answers with the LUN's current policy and its paths, in the version-1 or version-2 entry layout.
// The lock covers the sizing and the writing, so PathCount cannot change between the two.
NTSTATUS QueryLbPolicy(PDSM_CONTEXT c, PDSM_IDS dsmIds, BOOLEAN v2, ULONG avail, PUCHAR buffer, PULONG lengths,
                       PULONG dataLength) {
    Lock lock(c);
    PDSM_LUN_GROUP group = DsmGroupOfList(dsmIds);
    if (!group) return STATUS_WMI_INSTANCE_NOT_FOUND;
    const ULONG entry = v2 ? DSM_WMI_POLICY_ENTRY_V2_SIZE : DSM_WMI_POLICY_ENTRY_V1_SIZE;
    // The size allows for every path, though paths without a nexus are skipped. With three paths
    // of which one has no nexus, the block is sized for three entries, the header says 2, and the
    // third entry stays zero.
    return GiveBlock(DSM_WMI_POLICY_HEADER_SIZE + entry * group->PathCount, avail, buffer, lengths, dataLength,
                     [&](PUCHAR b) {
                         ULONG written = 0;
                         for (PLIST_ENTRY e = group->PathList.Flink;
                              e != &group->PathList && written < group->PathCount; e = e->Flink) {
                             PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
                             // Skipping does not advance `written`, so the entries stay contiguous
                             // and the first `written` of them are the valid ones.
                             if (!path->Nexus) continue;
                             WriteEntry(c, b + DSM_WMI_POLICY_HEADER_SIZE + entry * written, path, v2);
                             ++written;
                         }
                         // The header is filled after the entries because the number of entries is
                         // known only now.
                         PutU32(b, 0, DSM_WMI_POLICY_VERSION);
                         PutU32(b, 4, MpioPolicyCode(group->Policy.PolicyCode));
                         PutU32(b, 8, written);
                         PutU32(b, 12, 0);
                     });
}

// Writes one policy block per supported code, each with the same list of the LUN's paths, behind
// an 8-byte prefix that holds the number of policies.
NTSTATUS QuerySupportedPolicies(PDSM_CONTEXT c, PDSM_IDS dsmIds, BOOLEAN v2, ULONG avail, PUCHAR buffer,
                                PULONG lengths, PULONG dataLength) {
    // The blocks appear in this order. The values are written as they stand, without
    // MpioPolicyCode, so they must already be codes that MPIO's classes know.
    static const ULONG codes[DSM_WMI_SUPPORTED_POLICY_COUNT] = {1, 5, 7, 2, 3, 4};
    Lock lock(c);
    PDSM_LUN_GROUP group = DsmGroupOfList(dsmIds);
    if (!group) return STATUS_WMI_INSTANCE_NOT_FOUND;
    const ULONG entry = v2 ? DSM_WMI_POLICY_ENTRY_V2_SIZE : DSM_WMI_POLICY_ENTRY_V1_SIZE;
    const ULONG policySize = DSM_WMI_POLICY_HEADER_SIZE + entry * group->PathCount;
    return GiveBlock(8 + DSM_WMI_SUPPORTED_POLICY_COUNT * policySize, avail, buffer, lengths, dataLength,
                     [&](PUCHAR b) {
                         PutU32(b, 0, DSM_WMI_SUPPORTED_POLICY_COUNT);
                         PutU32(b, 4, 0);
                         for (ULONG k = 0; k < DSM_WMI_SUPPORTED_POLICY_COUNT; ++k) {
                             // The policies have equal size and lie one behind another: the third,
                             // k = 2, starts at 8 + 2 * policySize. A reader needs the path count
                             // of the first block to find the second.
                             PUCHAR policy = b + 8 + k * policySize;
                             PutU32(policy, 0, DSM_WMI_POLICY_VERSION);
                             PutU32(policy, 4, codes[k]);
                             // Every path gets an entry here, with or without a nexus, so the
                             // count is the group's own and can be written before the entries.
                             PutU32(policy, 8, group->PathCount);
                             PutU32(policy, 12, 0);
                             ULONG i = 0;
                             for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList && i < group->PathCount;
                                  e = e->Flink, ++i)
                                 WriteEntry(c, policy + DSM_WMI_POLICY_HEADER_SIZE + entry * i,
                                            CONTAINING_RECORD(e, DSM_DEVICE, GroupLink), v2);
                         }
                     });
}

// ---------------------------------------------------------------- queries

// What every query does first: nothing reported, nothing left in the buffer.
void ClearQuery(ULONG instanceCount, PULONG lengths, ULONG avail, PUCHAR buffer, PULONG dataLength) {
    *dataLength = 0;
    // A query that fails later, or finds the buffer too small, thus reports no data for any
    // instance.
    for (ULONG i = 0; lengths && i < instanceCount; ++i) lengths[i] = 0;
    // The block writers rely on this: they leave alignment gaps and unused entries unwritten, and
    // without the clearing those bytes would hand old buffer contents to the client.
    if (buffer && avail) std::memset(buffer, 0, avail);
}

// ---------------------------------------------------------------- settings set

// Stores the settings block. Every value changes in memory; a failed
// registry write is reported (STATUS_UNSUCCESSFUL) once all are stored.
NTSTATUS SetSettings(PDSM_CONTEXT c, ULONG size, const UCHAR* b) {
    // All fields are read at fixed offsets below, so the size is checked once for the whole block.
    // Extra bytes behind the block are ignored.
    if (b == nullptr || size < DSM_WMI_SETTINGS_BLOCK_SIZE) return STATUS_WMI_SET_FAILURE;
    const ULONG policy = GetU32(b, 0);
    // The accepted codes are one unbroken range plus DSM_LB_STATIC. The test comes before anything
    // is stored, so a refused block changes neither memory nor registry.
    if (!((policy >= DSM_LB_FAIL_OVER_ONLY && policy <= DSM_LB_LEAST_WEIGHT_PATH) || policy == DSM_LB_STATIC))
        return STATUS_WMI_SET_FAILURE;
    PUNICODE_STRING path = c->Globals ? &c->Globals->RegistryPath : nullptr;
    NTSTATUS saved = STATUS_SUCCESS;
    // Keeps the first failure and lets the remaining saves go on. The final answer only tells
    // whether there was one, not which.
    auto note = [&saved](NTSTATUS s) {
        if (!NT_SUCCESS(s) && NT_SUCCESS(saved)) saved = s;
    };
    // Clears bit 31 and keeps the rest: a client's 0x8000001E is stored as 0x1E, that is 30.
    constexpr ULONG LOW31 = 0x7FFFFFFFu;
    // The values as stored (bit 31 cleared where the registry read clears it).
    const ULONG inquiryRetryCount = GetU32(b, 4);
    const ULONG inquiryTimeout = GetU32(b, 8) & LOW31;
    const ULONG reservationTimeout = GetU32(b, 12) & LOW31;
    const ULONG reservationRetryInterval = GetU32(b, 16) & LOW31;  // as the registry read does
    UCHAR key[8];
    // The local copy lets the registry save below use exactly the bytes that went into the
    // context, without holding the lock or reading the context again.
    std::memcpy(key, b + 20, sizeof(key));
    // Not masked, because all 32 bits count: TestUnitReadyLoop takes 0xFFFFFFFF as unlimited
    // attempts, and clearing bit 31 would turn that into a large but finite number.
    const ULONG turRetryCount = GetU32(b, 28);
    const ULONG turTimeOut = GetU32(b, 32) & LOW31;
    const ULONG eventLogLevel = GetU32(b, 36) & LOW31;
    const ULONG rebalanceGuardTime = GetU32(b, 44) & LOW31;
    {
        // One hold for all assignments keeps QuerySettings from seeing a mixture of old and new
        // values. The scope ends before the registry calls, which need PASSIVE_LEVEL.
        Lock lock(c);
        c->DefaultLoadBalanceType = policy;
        c->InquiryRetryCount = inquiryRetryCount;
        c->InquiryTimeout = inquiryTimeout;
        c->ReservationTimeout = reservationTimeout;
        c->ReservationRetryInterval = reservationRetryInterval;
        std::memcpy(c->PersistentReservationKey, key, sizeof(key));
        c->TestUnitReadyRetryCount = turRetryCount;
        c->TestUnitReadyTimeOut = turTimeOut;
        c->EventLogLevel = eventLogLevel;
        c->RebalanceGuardTime = rebalanceGuardTime;
    }

    // The registry without the lock, every value whatever became of the others.
    note(DsmSaveDefaultLoadBalanceType(path, policy));
    note(DsmSaveInquiryRetryCount(path, inquiryRetryCount));
    note(DsmSaveInquiryTimeout(path, inquiryTimeout));
    note(DsmSaveReservationTimeout(path, reservationTimeout));
    note(DsmSaveReservationRetryInterval(path, reservationRetryInterval));
    note(DsmSavePersistentReservationKey(path, key));
    note(DsmSaveTestUnitReadyRetryCount(path, turRetryCount));
    note(DsmSaveTestUnitReadyTimeOut(path, turTimeOut));
    note(DsmSaveEventLogLevel(path, eventLogLevel));
    note(DsmSaveRebalanceGuardTime(path, rebalanceGuardTime));
    // A failure here does not undo anything: the new values are already in effect in memory, and
    // those whose save succeeded are in the registry too.
    return NT_SUCCESS(saved) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------- methods

// The LUN of the list, found under the lock; its operations take the lock again.
PDSM_LUN_GROUP LunOf(PDSM_CONTEXT c, PDSM_IDS dsmIds) {
    Lock lock(c);
    return DsmGroupOfList(dsmIds);
}

// Turns the outcome of a path operation into the word a LUN information method returns to its
// client. Statuses without a case of their own fall together as DSM_WMI_STATUS_FAILED.
ULONG PathWord(NTSTATUS status, BOOLEAN weight) {
    if (NT_SUCCESS(status)) return DSM_WMI_STATUS_SUCCESS;
    switch (status) {
    case STATUS_UNSUCCESSFUL: return DSM_WMI_STATUS_UNSUCCESSFUL;
    case STATUS_INVALID_HANDLE: return DSM_WMI_STATUS_INVALID_HANDLE;
    case STATUS_NO_SUCH_DEVICE: return DSM_WMI_STATUS_NO_SUCH_DEVICE;
    case STATUS_INVALID_DEVICE_STATE: return DSM_WMI_STATUS_INVALID_STATE;
    // The one status whose meaning depends on the method: setting a weight reports it as an
    // invalid state, the enable and activate methods as a plain failure.
    case STATUS_INVALID_DEVICE_REQUEST: return weight ? DSM_WMI_STATUS_INVALID_STATE : DSM_WMI_STATUS_FAILED;
    default: return DSM_WMI_STATUS_FAILED;
    }
}

// The counterpart of PathWord for the load-balance operations class, which has its own success
// word and its own words for a failed policy change.
ULONG LbOperationsWord(NTSTATUS status) {
    if (NT_SUCCESS(status)) return DSM_WMI_STATUS_LB_SUCCESS;
    switch (status) {
    case STATUS_UNSUCCESSFUL: return DSM_WMI_STATUS_POLICY_UNSUCCESSFUL;
    case STATUS_INVALID_PARAMETER:
    case STATUS_BUFFER_TOO_SMALL: return DSM_WMI_STATUS_INVALID_PARAMETER;  // a block that does not hold its entries
    default: return DSM_WMI_STATUS_POLICY_FAILED;
    }
}

// The policy method of the LUN information class knows just two failures. STATUS_UNSUCCESSFUL
// reads as unsupported and everything else as unknown, including a block too short for its
// entries.
ULONG ZantorPolicyWord(NTSTATUS status) {
    if (NT_SUCCESS(status)) return DSM_WMI_STATUS_SUCCESS;
    return status == STATUS_UNSUCCESSFUL ? DSM_WMI_STATUS_POLICY_UNSUPPORTED : DSM_WMI_STATUS_POLICY_UNKNOWN;
}

// Changes the LUN's policy from a version-1 block of `length` bytes and
// writes the failure event when it fails.
NTSTATUS ChangePolicy(PDSM_CONTEXT c, PDSM_LUN_GROUP group, const DSM_Load_Balance_Policy* block, ULONG length) {
    // The requested code is kept for the event text. The policy field ends at byte 8, so it is
    // read only from a block at least that long.
    const ULONG code = length >= 8 ? block->LoadBalancePolicy : 0;
    const NTSTATUS status = DsmAdminSetPolicy(c, group, block, length);
    if (!NT_SUCCESS(status)) {
        WCHAR serial[MAX_SERIAL_NUMBER_LENGTH] = {};
        // Twelve characters hold the longest text %d can give: the 11 characters of -2147483648
        // and the terminating zero.
        WCHAR text[12] = {};
        BOOLEAN formatted = FALSE;
        {
            // The lock covers only the copying of the serial number. Formatting and the event come
            // after it, since RtlStringCbPrintfW may be called only at PASSIVE_LEVEL.
            Lock lock(c);
            PCUNICODE_STRING s = DsmLunSerial(group);
            if (s && s->Buffer) {
                // Length counts bytes and the string need not end in a zero, so it is halved: 24
                // bytes give 12 characters. Capping at one less than the array keeps the last
                // element zero as the terminator.
                const ULONG chars = s->Length / sizeof(WCHAR) < MAX_SERIAL_NUMBER_LENGTH - 1
                                        ? s->Length / sizeof(WCHAR)
                                        : MAX_SERIAL_NUMBER_LENGTH - 1;
                std::memcpy(serial, s->Buffer, chars * sizeof(WCHAR));
                formatted = TRUE;
            }
        }
        // Without a serial number no event is written; the status returned is that of the policy
        // change either way.
        if (formatted && NT_SUCCESS(RtlStringCbPrintfW(text, sizeof(text), u"%d", static_cast<int>(code))))
            DsmWriteEvent(c, 1, EVT_SET_POLICY_FAILED, DSM_AREA_ADMINISTRATIVE, 0, nullptr, 2,
                          static_cast<PCWSTR>(serial), static_cast<PCWSTR>(text));
    }
    return status;
}

// The version-2 block, copied into a version-1 one (count already checked).
NTSTATUS ChangePolicyV2(PDSM_CONTEXT c, PDSM_LUN_GROUP group, const UCHAR* in, ULONG count, ULONG* word) {
    // The count was checked against the size of the input block before the call, which bounds this
    // allocation.
    const ULONG size = DSM_POLICY_BLOCK_SIZE(count);
    auto* block = static_cast<DSM_Load_Balance_Policy*>(ExAllocatePoolWithTag(NonPagedPool, size, DSM_TAG_DEVICE));
    if (!block) {
        *word = DSM_WMI_STATUS_POLICY_FAILED;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Version-1 fields that the loop below does not fill are thus zero and not old pool contents.
    std::memset(block, 0, size);
    block->Version = GetU32(in, 0);
    block->LoadBalancePolicy = GetU32(in, 4);
    block->DSMPathCount = count;
    for (ULONG i = 0; i < count; ++i) {
        // The input advances by the version-2 entry size while block->DSM_Paths advances by the
        // version-1 one, so the entries have to be moved one at a time and not as a whole.
        const UCHAR* e = in + DSM_WMI_POLICY_HEADER_SIZE + DSM_WMI_POLICY_ENTRY_V2_SIZE * i;
        // Offsets 0, 16 and 20 are those WriteEntry uses for the identifier, the weight and the
        // active flag. The further version-2 fields of the input are not taken over.
        block->DSM_Paths[i].DsmPathId = GetU64(e, 0);
        block->DSM_Paths[i].PathWeight = GetU32(e, 16);
        block->DSM_Paths[i].PrimaryPath = GetU32(e, 20);
    }
    // The length passed is that of the new version-1 block, not of the client's input, since it
    // must match the layout being handed on.
    const NTSTATUS status = ChangePolicy(c, group, block, size);
    ExFreePoolWithTag(block, DSM_TAG_DEVICE);
    *word = LbOperationsWord(status);
    return status;
}

// Whether a policy block of `inSize` bytes holds its header and the entries
// its path count announces (the count is never derived from the size).
BOOLEAN PolicyBlockFits(const UCHAR* in, ULONG inSize, ULONG entrySize, ULONG* count) {
    // The count is left unset on this return, so callers start it at 0 and use it only after TRUE.
    if (inSize < DSM_WMI_POLICY_HEADER_SIZE) return FALSE;
    *count = GetU32(in, 8);
    // Computed in 64 bits because the count comes from the caller: 0x04000000 entries of 64 bytes
    // make 2^32, which would wrap to 0 in 32 bits and pass the test.
    return ULONGLONG{DSM_WMI_POLICY_HEADER_SIZE} + ULONGLONG{entrySize} * *count <= inSize;
}

// Runs one method of the LUN information class. Input and reply share one buffer, so every branch
// reads its parameters first and leaves the result in `word`, which is written at the end.
NTSTATUS LunInfoMethod(PDSM_CONTEXT c, PDSM_IDS dsmIds, ULONG methodId, ULONG inSize, PULONG outSize,
                       PUCHAR buffer) {
    if (methodId < DSM_WMI_SET_ENABLED || methodId > DSM_WMI_SET_WEIGHT) {
        *outSize = 0;
        return STATUS_WMI_ITEMID_NOT_FOUND;
    }
    // Handled before the reply checks because this method returns no word and needs no buffer. It
    // succeeds even when the DSM IDs lead to no LUN; nothing is cleared then.
    if (methodId == DSM_WMI_CLEAR_COUNTERS) {
        {
            Lock lock(c);
            if (PDSM_LUN_GROUP group = DsmGroupOfList(dsmIds)) DsmAdminClearCounters(group);
        }
        *outSize = 0;
        return STATUS_SUCCESS;
    }
    // Checked before the operation runs, so a method whose reply would not fit changes nothing and
    // the caller can repeat it with the size given in outSize.
    if (*outSize < sizeof(ULONG) || buffer == nullptr) {
        *outSize = sizeof(ULONG);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The in-parameters are checked whole before any is read.
    const ULONG need = methodId == DSM_WMI_SET_WEIGHT ? 8 : methodId == DSM_WMI_SET_LB_POLICY ? 0 : 4;
    // A weight call needs 8 bytes (DSM ID and weight), the other path methods 4 for the DSM ID.
    // The policy method needs 0 here because PolicyBlockFits checks its block below.
    if (inSize < need) {
        *outSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG word;
    if (methodId == DSM_WMI_SET_LB_POLICY) {
        PDSM_LUN_GROUP group = LunOf(c, dsmIds);
        ULONG count = 0;
        if (!group) {
            word = DSM_WMI_STATUS_NO_LUN;
        } else if (!PolicyBlockFits(buffer, inSize, DSM_WMI_POLICY_ENTRY_V1_SIZE, &count)) {
            word = ZantorPolicyWord(STATUS_BUFFER_TOO_SMALL);
        } else {
            word = ZantorPolicyWord(
                ChangePolicy(c, group, reinterpret_cast<const DSM_Load_Balance_Policy*>(buffer), inSize));
        }
    } else if (methodId == DSM_WMI_THROTTLE_IO || methodId == DSM_WMI_RESUME_IO) {
        const ULONG dsmId = GetU32(buffer, 0);
        // Held from the lookup through the notification, so the path passed on is still the one
        // found in the group's list.
        Lock lock(c);
        PDSM_LUN_GROUP group = DsmGroupOfList(dsmIds);
        PDSM_DEVICE path = group ? DsmFindLunPath(group, dsmId) : nullptr;
        if (!path) {
            word = DSM_WMI_STATUS_INVALID_HANDLE;
        } else {
            LONG answer = 0;
            DsmNotification(c->MpioContext,
                            methodId == DSM_WMI_THROTTLE_IO ? DSM_NOTIFICATION_THROTTLE_IO : DSM_NOTIFICATION_RESUME_IO,
                            static_cast<PVOID>(path), nullptr, &answer, ULONG{0});
            // DsmNotification reports through `answer`; a negative value is a failure, as with an
            // NTSTATUS.
            word = answer < 0 ? DSM_WMI_STATUS_UNSUCCESSFUL : DSM_WMI_STATUS_SUCCESS;
        }
    } else {
        const ULONG dsmId = GetU32(buffer, 0);
        PDSM_LUN_GROUP group = LunOf(c, dsmIds);
        // This stands when no LUN is found, and PathWord turns it into the invalid handle word.
        // The policy branch answers the same case with DSM_WMI_STATUS_NO_LUN.
        NTSTATUS status = STATUS_INVALID_HANDLE;
        if (group) {
            switch (methodId) {
            case DSM_WMI_SET_ENABLED: status = DsmAdminSetEnabled(c, group, dsmId, TRUE); break;
            case DSM_WMI_SET_DISABLED: status = DsmAdminSetEnabled(c, group, dsmId, FALSE); break;
            case DSM_WMI_SET_ACTIVE: status = DsmAdminSetActive(c, group, dsmId, TRUE); break;
            case DSM_WMI_SET_PASSIVE: status = DsmAdminSetActive(c, group, dsmId, FALSE); break;
            // Only the weight method is meant to arrive here, thanks to the range check at the top
            // and the branches before. A new method ID inside that range needs its own case, or it
            // would set a weight.
            default: status = DsmAdminSetWeight(c, group, dsmId, GetU32(buffer, 4)); break;
            }
        }
        word = PathWord(status, methodId == DSM_WMI_SET_WEIGHT);
    }
    // This overwrites the first input bytes, so nothing may read the parameters after it.
    PutU32(buffer, 0, word);
    *outSize = sizeof(ULONG);
    // The call succeeds as a WMI method even when the operation failed; the client has to look at
    // the word for the outcome.
    return STATUS_SUCCESS;
}

// Runs the two policy-setting methods of the load-balance operations class. They differ in entry
// size and minimum input, and version 2 is converted so that both end in ChangePolicy.
NTSTATUS LbOperationsMethod(PDSM_CONTEXT c, PDSM_IDS dsmIds, ULONG methodId, ULONG inSize, PULONG outSize,
                            PUCHAR buffer) {
    if (methodId != DSM_WMI_LB_SET_POLICY && methodId != DSM_WMI_LB_SET_POLICY_V2) {
        *outSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (*outSize < sizeof(ULONG) || buffer == nullptr) {
        *outSize = sizeof(ULONG);
        return STATUS_BUFFER_TOO_SMALL;
    }
    const BOOLEAN v2 = methodId == DSM_WMI_LB_SET_POLICY_V2;
    const ULONG least = v2 ? DSM_WMI_LB_SET_POLICY_V2_MIN_IN : DSM_WMI_LB_SET_POLICY_MIN_IN;
    const ULONG entry = v2 ? DSM_WMI_POLICY_ENTRY_V2_SIZE : DSM_WMI_POLICY_ENTRY_V1_SIZE;
    ULONG word;
    ULONG count = 0;
    // The minimum size comes first, then the entries announced by the block's own count. A block
    // that fails either test is answered by a word, and the LUN is not looked up at all.
    if (inSize < least || !PolicyBlockFits(buffer, inSize, entry, &count)) {
        word = DSM_WMI_STATUS_INVALID_PARAMETER;
    } else if (PDSM_LUN_GROUP group = LunOf(c, dsmIds); !group) {
        word = DSM_WMI_STATUS_NO_LUN;
    } else if (v2) {
        // The returned status is not needed: ChangePolicyV2 sets the word on each of its paths,
        // including a failed allocation.
        ChangePolicyV2(c, group, buffer, count, &word);
    } else {
        word = LbOperationsWord(
            ChangePolicy(c, group, reinterpret_cast<const DSM_Load_Balance_Policy*>(buffer), inSize));
    }
    PutU32(buffer, 0, word);
    *outSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------- callbacks

NTSTATUS DsmQueryWmiDataBlock(PVOID dsmContext, PDSM_IDS dsmIds, PIRP, ULONG guidIndex, ULONG,
                              ULONG instanceCount, PULONG lengths, ULONG bufferAvail, PUCHAR buffer,
                              PULONG dataLength) {
    auto c = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!c || !dataLength || !lengths) return STATUS_INVALID_PARAMETER;
    // Done before the class is chosen, so each answer below, errors included, starts from zero
    // lengths and an empty buffer.
    ClearQuery(instanceCount, lengths, bufferAvail, buffer, dataLength);
    // Needed only by the classes that describe a LUN. Settings and the unique identifier belong to
    // the driver as a whole and are answered without any DSM ID.
    const BOOLEAN anyId = dsmIds != nullptr && dsmIds->Count != 0;
    switch (guidIndex) {
    case DSM_WMI_INDEX_SETTINGS: return QuerySettings(c, bufferAvail, buffer, lengths, dataLength);
    case DSM_WMI_INDEX_UNIQUE_ID: return QueryUniqueId(c, bufferAvail, buffer, lengths, dataLength);
    case DSM_WMI_INDEX_LUNINFO:
        return anyId ? QueryLunInfo(c, dsmIds, bufferAvail, buffer, lengths, dataLength) : STATUS_WMI_INSTANCE_NOT_FOUND;
    // Succeeds with the lengths and dataLength still 0, as the class has no data to give.
    case DSM_WMI_INDEX_LB_OPERATIONS: return STATUS_SUCCESS;  // a class of methods only
    case DSM_WMI_INDEX_QUERY_LB_POLICY:
    case DSM_WMI_INDEX_QUERY_LB_POLICY_V2:
        if (!anyId) return STATUS_WMI_INSTANCE_NOT_FOUND;
        return QueryLbPolicy(c, dsmIds, guidIndex == DSM_WMI_INDEX_QUERY_LB_POLICY_V2, bufferAvail, buffer, lengths,
                             dataLength);
    case DSM_WMI_INDEX_SUPPORTED_POLICIES:
    case DSM_WMI_INDEX_SUPPORTED_POLICIES_V2:
        if (!anyId) return STATUS_WMI_INSTANCE_NOT_FOUND;
        return QuerySupportedPolicies(c, dsmIds, guidIndex == DSM_WMI_INDEX_SUPPORTED_POLICIES_V2, bufferAvail,
                                      buffer, lengths, dataLength);
    default: return STATUS_WMI_GUID_NOT_FOUND;
    }
}

// Answers the driver-wide classes for queries that concern no particular disk. The DSM IDs are
// ignored, and classes that need a LUN are refused as unknown here.
NTSTATUS DsmGlobalQueryWmiDataBlock(PVOID dsmContext, PDSM_IDS, PIRP, ULONG guidIndex, ULONG, ULONG instanceCount,
                                    PULONG lengths, ULONG bufferAvail, PUCHAR buffer, PULONG dataLength) {
    auto c = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!c || !dataLength || !lengths) return STATUS_INVALID_PARAMETER;
    ClearQuery(instanceCount, lengths, bufferAvail, buffer, dataLength);
    switch (guidIndex) {
    case DSM_WMI_INDEX_SETTINGS: return QuerySettings(c, bufferAvail, buffer, lengths, dataLength);
    case DSM_WMI_INDEX_UNIQUE_ID: return QueryUniqueId(c, bufferAvail, buffer, lengths, dataLength);
    default: return STATUS_WMI_GUID_NOT_FOUND;
    }
}

// Only the settings block can be set, and it has the single instance 0. SetSettings checks the
// buffer and its size.
NTSTATUS DsmSetWmiDataBlock(PVOID dsmContext, PDSM_IDS, PIRP, ULONG guidIndex, ULONG instanceIndex,
                            ULONG bufferSize, PUCHAR buffer) {
    auto c = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!c) return STATUS_INVALID_PARAMETER;
    if (guidIndex != DSM_WMI_INDEX_SETTINGS) return STATUS_WMI_GUID_NOT_FOUND;
    if (instanceIndex != 0) return STATUS_WMI_INSTANCE_NOT_FOUND;
    return SetSettings(c, bufferSize, buffer);
}

NTSTATUS DsmExecuteWmiMethod(PVOID dsmContext, PDSM_IDS dsmIds, PIRP, ULONG guidIndex, ULONG, ULONG methodId,
                             ULONG inBufferSize, PULONG outBufferSize, PUCHAR buffer) {
    auto c = static_cast<PDSM_CONTEXT>(dsmContext);
    if (!c || !outBufferSize) return STATUS_INVALID_PARAMETER;
    // The buffer is as long as the larger of the two sizes.
    if (buffer == nullptr && inBufferSize != 0) return STATUS_INVALID_PARAMETER;
    // A null buffer gets this far when there is no input. Methods that return a word then answer
    // STATUS_BUFFER_TOO_SMALL with the needed size, and clearing the counters works without one.
    switch (guidIndex) {
    case DSM_WMI_INDEX_LUNINFO: return LunInfoMethod(c, dsmIds, methodId, inBufferSize, outBufferSize, buffer);
    case DSM_WMI_INDEX_LB_OPERATIONS: return LbOperationsMethod(c, dsmIds, methodId, inBufferSize, outBufferSize, buffer);
    default:
        *outBufferSize = 0;
        return STATUS_WMI_ITEMID_NOT_FOUND;
    }
}
