// Zantor: LUN groups, paths and nexuses: creating, finding, linking,
// unlinking and freeing them, and the per-path I/O counters.
#include "dsm_model.h"

#include <cstring>

namespace {

// Doubles as the mark for "no index found" in DsmCreateLunGroup, so the indexes given out run from
// 0 to 0xFFFE.
constexpr ULONG MAX_GROUP_INDEX = 0xFFFFu;
static_assert(DSM_GROUP_INDEX_WORDS * 32 >= MAX_GROUP_INDEX, "the index map covers every index");

// Longest serial number kept: the counted string's limit, with room for
// the terminating 0.
constexpr ULONG MAX_SERIAL_CHARS = 0x7FFEu;

// An entry that points at itself is off every list. A zeroed entry that was never initialised
// would pass as linked, so the callers test Flink for null first.
inline BOOLEAN IsLinked(const LIST_ENTRY* entry) { return entry->Flink != entry; }

// Pointing the entry at itself again is what makes IsLinked report it as unlinked from now on.
inline void UnlinkSelf(PLIST_ENTRY entry) {
    RemoveEntryList(entry);
    InitializeListHead(entry);
}

// The path's place on its LUN's active list counts in its nexus's active
// count: a path that joins or leaves a nexus takes the count along, so the
// count stays exact without a recount.
BOOLEAN CountsOnNexus(const DSM_DEVICE* path) { return DsmIsPathActiveListed(path) && DsmIsFailOverLun(path->Group); }

void Uncount(PDSM_DEVICE path) {
    // Both the nexus pointer and the place on the active list are read here, so this has to run
    // before either is cleared. The test for zero keeps the count from wrapping.
    if (path->Nexus && CountsOnNexus(path) && path->Nexus->ActiveCount) --path->Nexus->ActiveCount;
}

void Count(PDSM_DEVICE path) {
    // The counterpart of Uncount: the path's Nexus must already point at the nexus it has joined.
    if (path->Nexus && CountsOnNexus(path)) ++path->Nexus->ActiveCount;
}

// The nexus's other counts follow a path that joins or leaves its chain.
void JoinChain(PDSM_NEXUS nexus, PDSM_DEVICE path) {
    // The number grows with each join and is not handed out again after a path leaves, so it gives
    // the order in which paths joined this nexus.
    path->ChainSeq = nexus->NextChainSeq++;
    // The path stays in this count until DsmLinkPathToLunGroup gives it a group or LeaveChain
    // takes it off the chain.
    if (!path->Group) ++nexus->UngroupedPaths;
    // The mark is only raised here; LeaveChain does not lower it when the failed path goes.
    if (path->PathFlags & DSM_PATH_RESERVATION_FAILED) nexus->ReservationFailures = TRUE;
    DsmUnsettlePath(path);
}

// Room for at least one more path on the chain; FALSE when there is none.
BOOLEAN GrowChain(PDSM_NEXUS nexus) {
    if (nexus->PathCount < nexus->ChainCapacity) return TRUE;
    // The capacity starts at 8 and doubles to 16, 32 and so on. When memory runs out, the old
    // chain and its capacity remain in force.
    PVOID chain = DsmGrowPointerArray(nexus->Chain, nexus->PathCount, &nexus->ChainCapacity, 8, DSM_TAG_NEXUS);
    if (!chain) return FALSE;
    nexus->Chain = static_cast<PDSM_DEVICE*>(chain);
    return TRUE;
}

// Adjusts the counts only; DsmUnlinkPathFromNexus has already taken the path out of the array.
void LeaveChain(PDSM_NEXUS nexus, PDSM_DEVICE path) {
    if (!path->Group && nexus->UngroupedPaths) --nexus->UngroupedPaths;
    DsmUnsettlePath(path);
}

// Widens a counted narrow text byte by byte into a new counted wide string.
NTSTATUS WidenSerial(const char* text, ULONG length, PUNICODE_STRING serial) {
    NTSTATUS status = DsmAllocString(NonPagedPool, serial, (length + 1) * sizeof(WCHAR));
    // A length the string cannot hold is passed on as such; other failures are reported as lack of
    // memory.
    if (!NT_SUCCESS(status)) return status == STATUS_INVALID_PARAMETER ? status : STATUS_INSUFFICIENT_RESOURCES;
    // The cast to UCHAR stops sign extension where char is signed: byte 0xE9 becomes 0x00E9 and
    // not 0xFFE9.
    for (ULONG i = 0; i < length; ++i) serial->Buffer[i] = static_cast<UCHAR>(text[i]);
    serial->Buffer[length] = 0;
    serial->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// A byte comparison, so serials that differ only in case or in trailing blanks belong to different
// LUNs.
BOOLEAN SerialEquals(PCUNICODE_STRING a, PCUNICODE_STRING b) {
    if (a->Length != b->Length) return FALSE;
    return std::memcmp(a->Buffer, b->Buffer, a->Length) == 0 ? TRUE : FALSE;
}

// Returns the address of the bucket's head, so that callers can insert and remove through it. The
// bucket follows from the serial's bytes, which therefore must not change while the group is on
// the chain.
PDSM_LUN_GROUP* SerialBucket(PDSM_CONTEXT context, PCUNICODE_STRING serial) {
    // FNV-1a over the serial's bytes.
    ULONG hash = 2166136261u;
    auto bytes = reinterpret_cast<const UCHAR*>(serial->Buffer);
    for (USHORT i = 0; i < serial->Length; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return &context->SerialHash[hash % DSM_SERIAL_HASH_BUCKETS];
}

// Runs when the last path has left, from DsmUnlinkPath. The group, its serial and its LUN record
// are gone afterwards.
void FreeGroup(PDSM_CONTEXT context, PDSM_LUN_GROUP group) {
    PZANTOR_LUNINFO info = group->LunInfo;
    DsmWriteEvent(context, 1, EVT_LUN_GROUP_FREED, DSM_AREA_PNP, 0, nullptr, 2,
                  info ? info->LunPath : u"", info ? info->FilerName : u"");
    RemoveEntryList(&group->GroupLink);
    DsmForgetUnsettled(group);
    // The walk holds a pointer to the link rather than to the group, so removing the head needs no
    // case of its own. It must come before the serial is freed, because the bucket is computed
    // from it.
    for (PDSM_LUN_GROUP* link = SerialBucket(context, &group->Serial); *link; link = &(*link)->SerialNext) {
        if (*link == group) {
            *link = group->SerialNext;
            break;
        }
    }
    if (group->GroupIndex < MAX_GROUP_INDEX) {
        // Gives the index back for reuse: index 70 is bit 6 of word 2.
        context->GroupIndexMap[group->GroupIndex / 32] &= ~(1u << (group->GroupIndex % 32));
    }
    // Requests still in flight complete later; they find their nodes here.
    while (!IsListEmpty(&group->OutstandingList)) {
        InsertTailList(&context->OrphanedRequests, RemoveHeadList(&group->OutstandingList));
    }
    if (info) ExFreePoolWithTag(info, DSM_TAG_LUNINFO);
    DsmFreeString(&group->Serial);
    std::memset(group, 0, sizeof(*group));
    ExFreePoolWithTag(group, DSM_TAG_GROUP);
    if (context->GroupCount) --context->GroupCount;
}

// Starts the statistics afresh. The queue depth is a gauge of requests in
// flight, not a statistic: clearing it would make the completions of those
// requests drive it below zero.
void ClearCounters(PDSM_DEVICE path) {
    ZANTOR_PERFINFO& perf = path->PathInfo.PerformanceData;
    const ULONG inFlight = perf.QueueDepth;
    std::memset(&perf, 0, sizeof(perf));
    perf.QueueDepth = inFlight;
}

}  // namespace

// Returns the larger array with the old entries copied, the new slots null and the old array
// freed, so the caller must replace its pointer at once. On null, the old array and *capacity are
// untouched. The array must have been allocated with the same tag, and used may not exceed
// *capacity.
PVOID DsmGrowPointerArray(PVOID array, ULONG used, PULONG capacity, ULONG first, ULONG tag) {
    const ULONG grown = *capacity ? *capacity * 2 : first;
    // Catches the doubling that wraps: 0x80000000 * 2 is 0 in 32 bits.
    if (grown <= *capacity) return nullptr;
    const SIZE_T bytes = static_cast<SIZE_T>(grown) * sizeof(PVOID);
    auto bigger = static_cast<PVOID*>(ExAllocatePoolWithTag(NonPagedPool, bytes, tag));
    if (!bigger) return nullptr;
    std::memset(bigger, 0, bytes);
    if (used) std::memcpy(bigger, array, used * sizeof(PVOID));
    if (array) ExFreePoolWithTag(array, tag);
    *capacity = grown;
    return bigger;
}

// ---------------------------------------------------------------- LUN groups

const char* DsmDescriptorSerial(const STORAGE_DEVICE_DESCRIPTOR* descriptor, ULONG* length) {
    *length = 0;
    if (!descriptor) return nullptr;
    // Both fields come from the descriptor: an offset of 0 means that the device gave no serial
    // number, and Size bounds the scan. With offset 52 and Size 60, at most 8 bytes are read.
    ULONG offset = descriptor->SerialNumberOffset;
    ULONG size = descriptor->Size;
    if (offset == 0 || offset >= size) return nullptr;
    // The text stays inside the descriptor and may lack a terminator when it runs up to the end,
    // so callers must go by *length.
    const char* text = reinterpret_cast<const char*>(descriptor) + offset;
    ULONG n = 0;
    while (offset + n < size && text[n] != 0) ++n;
    if (n == 0) return nullptr;
    *length = n;
    return text;
}

// Takes the spin lock itself, so the caller must not hold it. Memory for a possible new group's
// record and serial is obtained beforehand, which keeps the locked part short.
NTSTATUS DsmAttachPathToLun(PDSM_CONTEXT context, PDSM_DEVICE path, const STORAGE_DEVICE_DESCRIPTOR* descriptor) {
    if (!context || !path || !descriptor) return STATUS_INVALID_PARAMETER;
    if (!DsmIsSupportedDevice(context, descriptor)) return STATUS_NOT_SUPPORTED;

    ULONG serialLength = 0;
    const char* serialText = DsmDescriptorSerial(descriptor, &serialLength);
    if (!serialText || serialLength > MAX_SERIAL_CHARS) return STATUS_INVALID_PARAMETER;

    auto info = static_cast<PZANTOR_LUNINFO>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ZANTOR_LUNINFO),
                                                                   DSM_TAG_LUNINFO));
    if (!info) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(info, 0, sizeof(*info));

    UNICODE_STRING serial{};
    NTSTATUS status = WidenSerial(serialText, serialLength, &serial);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(info, DSM_TAG_LUNINFO);
        return status;
    }
    // The WMI copy: as much as the field holds, always terminated.
    ULONG copy = serialLength < MAX_SERIAL_NUMBER_LENGTH - 1 ? serialLength : MAX_SERIAL_NUMBER_LENGTH - 1;
    std::memcpy(info->SerialNumber, serial.Buffer, copy * sizeof(WCHAR));
    info->SerialNumber[copy] = 0;
    path->LunInfo = info;

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    // Search and creation happen under one hold of the lock. Otherwise two paths of the same LUN
    // arriving together could both find nothing and create two groups.
    PDSM_LUN_GROUP group = DsmFindLunGroupBySerial(context, &serial);
    if (group) {
        DsmLinkPathToLunGroup(context, group, path);
    } else {
        group = DsmCreateLunGroup(context, path, info, &serial);
    }
    KeReleaseInStackQueuedSpinLock(&lock);

    if (!group) {
        // Creation failed before the group took anything over, so the record and the serial still
        // belong to this routine, and the path must not keep a pointer to the freed record.
        path->LunInfo = nullptr;
        DsmFreeString(&serial);
        ExFreePoolWithTag(info, DSM_TAG_LUNINFO);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (group->LunInfo != info) {
        // Joined an existing group: its record serves the path.
        DsmFreeString(&serial);
        ExFreePoolWithTag(info, DSM_TAG_LUNINFO);
    }
    return STATUS_SUCCESS;
}

PDSM_LUN_GROUP DsmFindLunGroupBySerial(PDSM_CONTEXT context, PCUNICODE_STRING serial) {
    for (PDSM_LUN_GROUP group = *SerialBucket(context, serial); group; group = group->SerialNext) {
        if (SerialEquals(&group->Serial, serial)) return group;
    }
    return nullptr;
}

// On success the group owns lunInfo and the serial's buffer, and *serial is left empty. On null
// both remain the caller's. The caller has to make sure that no group with this serial exists.
PDSM_LUN_GROUP DsmCreateLunGroup(PDSM_CONTEXT context, PDSM_DEVICE path, PZANTOR_LUNINFO lunInfo,
                                 PUNICODE_STRING serial) {
    // The lowest index no group holds.
    ULONG index = MAX_GROUP_INDEX;
    for (ULONG word = 0; word < DSM_GROUP_INDEX_WORDS && index == MAX_GROUP_INDEX; ++word) {
        const ULONG used = context->GroupIndexMap[word];
        // Skipping full words also guarantees that the bit search below ends. If word 0 is full
        // and word 1 holds 0x7, the free bit is 3 and the index is 32 + 3 = 35.
        if (used == 0xFFFFFFFFu) continue;
        ULONG bit = 0;
        while (used & (1u << bit)) ++bit;
        index = word * 32 + bit;
    }
    if (index >= MAX_GROUP_INDEX || !DsmReserveUnsettledSlot(context)) return nullptr;
    auto group = static_cast<PDSM_LUN_GROUP>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, sizeof(DSM_LUN_GROUP), DSM_TAG_GROUP));
    if (!group) return nullptr;
    std::memset(group, 0, sizeof(*group));
    group->GroupIndex = index;
    // The index is claimed only now, when nothing further can fail, so the early returns have no
    // bit to give back.
    context->GroupIndexMap[index / 32] |= 1u << (index % 32);
    group->LunInfo = lunInfo;
    InitializeListHead(&group->ActiveList);
    InitializeListHead(&group->PathList);
    InitializeListHead(&group->ReservationList);
    InitializeListHead(&group->OutstandingList);
    group->ReservationHolderDsmId = DSM_NO_DSM_ID;
    group->LastChosenDsmId = DSM_NO_DSM_ID;
    group->BlockSize = 0;
    group->Context = context;
    // DsmUnlinkPath looks at this flag to decide whether a reservation outlives the path that held
    // it.
    if (!(context->SettingFlags & DSM_FLAG_FORCE_SCSI2_RESERVATIONS)) group->GroupFlags |= DSM_GROUP_PR_EMULATION;
    group->Serial = *serial;
    // The buffer has moved to the group; emptying the source leaves it with one owner.
    serial->Buffer = nullptr;
    serial->Length = serial->MaximumLength = 0;

    InsertTailList(&context->GroupList, &group->GroupLink);
    PDSM_LUN_GROUP* bucket = SerialBucket(context, &group->Serial);
    group->SerialNext = *bucket;
    *bucket = group;
    ++context->GroupCount;
    // The path is linked before the policy is installed, so the policy finds it in the LUN's path
    // list.
    DsmLinkPathToLunGroup(context, group, path);
    DsmInstallPolicy(context, group, context->DefaultLoadBalanceType);
    if (context->Globals && context->Globals->MpioGeneration == 0) {
        std::memcpy(group->ReservationKey, context->PersistentReservationKey, sizeof(group->ReservationKey));
    }
    return group;
}

void DsmLinkPathToLunGroup(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE path) {
    ++group->PathCount;
    // Must come before Group is set below, since a null Group is what shows that the nexus still
    // counts this path as ungrouped.
    if (path->Nexus && !path->Group && path->Nexus->UngroupedPaths) --path->Nexus->UngroupedPaths;
    DsmUnsettle(group);
    // Proxy paths go to the tail and others to the head, so walks of either list meet the others
    // first. Linking proxy path P, then direct paths A and B, gives B, A, P.
    if (path->PathInfo.Proxy) {
        InsertTailList(&group->PathList, &path->GroupLink);
        InsertTailList(&context->PathList, &path->GlobalLink);
    } else {
        InsertHeadList(&group->PathList, &path->GroupLink);
        InsertHeadList(&context->PathList, &path->GlobalLink);
    }
    ++context->PathCount;
    path->Group = group;
    path->LunInfo = group->LunInfo;
}

// Removes the path from every list and frees it, and frees the group too when this was its last
// path. The caller must use neither afterwards unless it knows that other paths remain.
void DsmUnlinkPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE path) {
    DsmUnsettle(group);
    if (DsmIsPathReservationListed(path)) {
        ForgetPathReservation(path);
        if (group->GroupFlags & DSM_GROUP_PR_EMULATION) {
            // The record is about to be freed, so the holder is remembered by its DSM ID, and the
            // group stays marked as reserved.
            group->ReservationHolderDsmId = path->PathInfo.DsmId;
            DsmSetGroupReserved(group, TRUE);
        }
        // Whatever the reservation handling did, a freed path must not stay listed.
        if (DsmIsPathReservationListed(path)) UnlinkSelf(&path->ReservationLink);
        group->ReservationListed = !IsListEmpty(&group->ReservationList);
    }
    // Nothing may keep pointing at the freed record.
    DsmForgetPathRequests(group, path);
    if (DsmIsPathActiveListed(path)) {
        // Uncounting needs the path still on the active list, so it comes before the unlink.
        // DsmUnlinkPathFromNexus, called next, uncounts as well, but by then finds the path off
        // the list and does not subtract twice.
        Uncount(path);
        UnlinkSelf(&path->ActiveLink);
    }
    if (path->Nexus) DsmUnlinkPathFromNexus(context, path->Nexus, path);

    RemoveEntryList(&path->GroupLink);
    if (group->PathCount) --group->PathCount;
    RemoveEntryList(&path->GlobalLink);
    if (context->PathCount) --context->PathCount;

    std::memset(path, 0, sizeof(*path));
    ExFreePoolWithTag(path, DSM_TAG_DEVICE);

    if (IsListEmpty(&group->PathList)) FreeGroup(context, group);
}

PDSM_LUN_GROUP DsmFindLunGroupByIndex(PDSM_CONTEXT context, ULONG index) {
    for (PLIST_ENTRY e = context->GroupList.Flink; e != &context->GroupList; e = e->Flink) {
        PDSM_LUN_GROUP group = CONTAINING_RECORD(e, DSM_LUN_GROUP, GroupLink);
        if (group->GroupIndex == index) return group;
    }
    return nullptr;
}

// The string lives inside the group record and lasts only as long as the group does.
PCUNICODE_STRING DsmLunSerial(PDSM_LUN_GROUP group) { return &group->Serial; }

// ---------------------------------------------------------------- paths

PDSM_DEVICE DsmFindPathByDsmId(PDSM_CONTEXT context, ULONG dsmId) {
    for (PLIST_ENTRY e = context->PathList.Flink; e != &context->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GlobalLink);
        // Paths on their way out remain on the list until DsmUnlinkPath runs, but count as absent
        // here.
        if (path->PathInfo.DsmId == dsmId && path->PathState != PATH_PENDING_REMOVE &&
            path->PathState != PATH_REMOVED) {
            return path;
        }
    }
    return nullptr;
}

// Unlike DsmFindPathByDsmId, this looks at one LUN only and returns the path whatever its state.
PDSM_DEVICE DsmFindLunPath(PDSM_LUN_GROUP group, ULONG dsmId) {
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (path->PathInfo.DsmId == dsmId) return path;
    }
    return nullptr;
}

// With several paths of the LUN on the nexus, the first in path-list order is reported.
ULONG DsmLunPathOnNexus(PDSM_LUN_GROUP group, ULONG nexusId) {
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        if (path->Nexus && DsmNexusIdOf(path->Nexus) == nexusId) return path->PathInfo.DsmId;
    }
    return DSM_NO_DSM_ID;
}

ULONG DsmDsmId(const SCSI_ADDRESS* a) {
    // One byte for each part: port 2, bus 0, target 1, LUN 3 give 0x02000103. The casts come
    // before the shifts because a port of 0x80 or more would overflow a signed int.
    return (static_cast<ULONG>(a->PortNumber) << 24) | (static_cast<ULONG>(a->PathId) << 16) |
           (static_cast<ULONG>(a->TargetId) << 8) | a->Lun;
}

// The address is held twice, and the DSM ID and its text are derived from it. Going through this
// routine keeps all four in step.
void DsmSetPathAddress(PDSM_DEVICE path, const SCSI_ADDRESS* address) {
    path->ScsiAddress = *address;
    path->PathInfo.ScsiAddress.PortNumber = address->PortNumber;
    path->PathInfo.ScsiAddress.ScsiPathId = address->PathId;
    path->PathInfo.ScsiAddress.TargetId = address->TargetId;
    path->PathInfo.ScsiAddress.Lun = address->Lun;
    path->PathInfo.DsmId = DsmDsmId(address);
    DsmFormatHex32(path->DsmIdText, path->PathInfo.DsmId);
}

BOOLEAN DsmIsPathActiveListed(const DSM_DEVICE* path) {
    // The null test covers a zeroed record whose link was never initialised.
    return path->ActiveLink.Flink && IsLinked(&path->ActiveLink) ? TRUE : FALSE;
}

BOOLEAN DsmIsPathReservationListed(const DSM_DEVICE* path) {
    return path->ReservationLink.Flink && IsLinked(&path->ReservationLink) ? TRUE : FALSE;
}

// ---------------------------------------------------------------- nexuses

ULONG DsmNexusId(PDSM_CONTEXT context, PDSM_DEVICE path) {
    // The class takes the low byte, where a DSM ID has the LUN, so paths of different LUNs through
    // one port, bus and target share a nexus. Direct and proxy paths there get separate ones: port
    // 2, bus 0, target 1 give 0x02000101 and 0x02000102. The iSCSI test comes first, so class 3
    // wins over the proxy class.
    ULONG cls;
    if (path->PathInfo.Protocol == PROT_ISCSI && (context->SettingFlags & DSM_FLAG_ISCSI_LEAST_PREFERRED)) {
        cls = 3;
    } else if (path->PathInfo.Proxy == 1) {
        cls = 2;
    } else {
        cls = 1;
    }
    const KALDO_SCSI_ADDR& a = path->PathInfo.ScsiAddress;
    return (static_cast<ULONG>(a.PortNumber) << 24) | (static_cast<ULONG>(a.ScsiPathId) << 16) |
           (static_cast<ULONG>(a.TargetId) << 8) | cls;
}

// Puts together what DsmCreateNexus took apart, so the result equals the identifier the nexus was
// created with.
ULONG DsmNexusIdOf(const DSM_NEXUS* nexus) {
    return (static_cast<ULONG>(nexus->Port) << 24) | (static_cast<ULONG>(nexus->Bus) << 16) |
           (static_cast<ULONG>(nexus->Target) << 8) | (nexus->Class & 0xFF);
}

PDSM_NEXUS DsmFindNexus(PDSM_CONTEXT context, ULONG nexusId) {
    for (PLIST_ENTRY e = context->NexusList.Flink; e != &context->NexusList; e = e->Flink) {
        PDSM_NEXUS nexus = CONTAINING_RECORD(e, DSM_NEXUS, Link);
        if (DsmNexusIdOf(nexus) == nexusId) return nexus;
    }
    return nullptr;
}

// Does not check whether the identifier is in use; a second nexus with it would sit at the head of
// the list and hide the first from DsmFindNexus.
PDSM_NEXUS DsmCreateNexus(PDSM_CONTEXT context, PDSM_DEVICE path, ULONG nexusId) {
    auto nexus = static_cast<PDSM_NEXUS>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_NEXUS), DSM_TAG_NEXUS));
    if (!nexus) return nullptr;
    std::memset(nexus, 0, sizeof(*nexus));
    // Both allocations are made before the path is taken from its former nexus, so a failure
    // leaves the path where it was.
    if (!GrowChain(nexus)) {
        ExFreePoolWithTag(nexus, DSM_TAG_NEXUS);
        return nullptr;
    }
    // A path belongs to one chain only.
    if (path->Nexus) DsmUnlinkPathFromNexus(context, path->Nexus, path);
    nexus->State = NEXUS_CREATED;
    // The casts keep the low 8 bits of each shift: 0x02000101 splits into port 2, bus 0, target 1
    // and class 1.
    nexus->Port = static_cast<UCHAR>(nexusId >> 24);
    nexus->Bus = static_cast<UCHAR>(nexusId >> 16);
    nexus->Target = static_cast<UCHAR>(nexusId >> 8);
    nexus->Class = nexusId & 0xFF;
    nexus->Chain[nexus->PathCount++] = path;
    JoinChain(nexus, path);
    // The target port group is taken from the first path; DsmLinkPathToNexus does not change it
    // for later ones.
    nexus->TpgId = path->TpgId;
    DsmFormatHex32(nexus->IdText, nexusId);
    InsertHeadList(&context->NexusList, &nexus->Link);
    ++context->NexusCount;
    path->Nexus = nexus;
    // Has to follow the assignment of Nexus, through which Count reaches the counter.
    Count(path);
    path->PathInfo.PathId = nexusId;
    if (path->Group) path->Group->Policy.Initialized = FALSE;
    return nexus;
}

BOOLEAN DsmLinkPathToNexus(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_NEXUS nexus) {
    // Room first, so that a path the chain cannot take stays where it was.
    if (path->Nexus != nexus && !GrowChain(nexus)) return FALSE;
    // This clears path->Nexus, so the tests below still see a path that has yet to join. It may
    // also free the former nexus. A path already on this nexus passes through with only Released
    // and PathId set again.
    if (path->Nexus && path->Nexus != nexus) DsmUnlinkPathFromNexus(context, path->Nexus, path);
    // A path points at the nexus exactly while it is on the nexus's chain.
    if (path->Nexus != nexus) {
        nexus->Chain[nexus->PathCount++] = path;
        JoinChain(nexus, path);
        if (path->Group) path->Group->Policy.Initialized = FALSE;
    }
    nexus->Released = FALSE;  // in use again
    if (path->Nexus != nexus) {
        path->Nexus = nexus;
        Count(path);
    }
    path->PathInfo.PathId = DsmNexusIdOf(nexus);
    return TRUE;
}

// May free the nexus when it was released and this was its last path, so the caller must not touch
// it afterwards.
void DsmUnlinkPathFromNexus(PDSM_CONTEXT context, PDSM_NEXUS nexus, PDSM_DEVICE path) {
    for (ULONG i = 0; i < nexus->PathCount; ++i) {
        if (nexus->Chain[i] == path) {
            // The later paths move up: the chain keeps its order.
            std::memmove(&nexus->Chain[i], &nexus->Chain[i + 1], (nexus->PathCount - i - 1) * sizeof(PDSM_DEVICE));
            // The count drops first, so the index names the slot left over at the end: removing
            // entry 1 of 4 moves two pointers up and clears slot 3.
            nexus->Chain[--nexus->PathCount] = nullptr;
            LeaveChain(nexus, path);
            break;
        }
    }
    if (path->Nexus == nexus) {
        // The weight is given back and the active count lowered while the path still points at the
        // nexus, since Uncount does nothing once Nexus is null.
        DsmReleasePathWeight(path);
        Uncount(path);
        path->Nexus = nullptr;
    }
    DsmUnsettlePath(path);
    if (path->Group) path->Group->Policy.Initialized = FALSE;
    // MPIO gave this nexus up while the path still used it: it goes now.
    if (nexus->Released && nexus->PathCount == 0) DsmFreeNexus(context, nexus);
}

// FALSE means that paths still use the nexus: it is only marked, and DsmUnlinkPathFromNexus frees
// it with the last of them. After TRUE the pointer is dead.
BOOLEAN DsmFreeNexus(PDSM_CONTEXT context, PDSM_NEXUS nexus) {
    if (nexus->PathCount) {
        nexus->Released = TRUE;
        return FALSE;
    }
    RemoveEntryList(&nexus->Link);
    if (nexus->Chain) ExFreePoolWithTag(nexus->Chain, DSM_TAG_NEXUS);
    std::memset(nexus, 0, sizeof(*nexus));
    ExFreePoolWithTag(nexus, DSM_TAG_NEXUS);
    if (context->NexusCount) --context->NexusCount;
    return TRUE;
}

// ---------------------------------------------------------------- I/O counters

namespace {

// Blocks moved by a read or write CDB; FALSE for any other command (or a
// CDB too short for its operation code).
BOOLEAN CdbBlocks(const UCHAR* cdb, ULONG cdbLength, BOOLEAN* isRead, ULONG* blocks) {
    // The length is checked against each command form before the transfer fields are read; a
    // 10-byte read in a 6-byte buffer gives FALSE. On FALSE the outputs are not written.
    if (!cdb || cdbLength == 0) return FALSE;
    switch (cdb[0]) {
        case SCSIOP_READ6:
        case SCSIOP_WRITE6:
            if (cdbLength < 6) return FALSE;
            break;
        case SCSIOP_READ:
        case SCSIOP_WRITE:
        case SCSIOP_WRITE_VERIFY:
            if (cdbLength < 10) return FALSE;
            break;
        case SCSIOP_READ16:
        case SCSIOP_WRITE16:
        case SCSIOP_WRITE_VERIFY16:
            if (cdbLength < 16) return FALSE;
            break;
        default:
            return FALSE;
    }
    *isRead = CdbIsRead(cdb[0]);
    *blocks = CdbTransferBlocks(cdb);  // the 6-byte form's 0 is 256
    return TRUE;
}

}  // namespace

void DsmRecordIoStatistics(PDSM_CONTEXT, PDSM_DEVICE path, const UCHAR* cdb, ULONG cdbLength) {
    BOOLEAN isRead = FALSE;
    ULONG blocks = 0;
    if (!path || !CdbBlocks(cdb, cdbLength, &isRead, &blocks)) return;
    PDSM_LUN_GROUP group = path->Group;
    // Multiplied in 64 bits. Without a group or a known block size the request counts with 0
    // bytes.
    ULONGLONG bytes = static_cast<ULONGLONG>(blocks) * (group ? group->BlockSize : 0);
    ZANTOR_PERFINFO& perf = path->PathInfo.PerformanceData;
    ULONG& count = isRead ? perf.NumberReads : perf.NumberWrites;
    ULONG& sum = isRead ? perf.BytesRead : perf.BytesWritten;
    // The sum is formed in 64 bits and compared with the 32-bit limit: 0xFFFFF000 plus 8 blocks of
    // 512 bytes gives 0x100000000, which no longer fits. The request that triggers the restart is
    // itself not counted.
    if (count == 0xFFFFFFFFu || sum + bytes > 0xFFFFFFFFull) {
        // The counters would wrap: start the LUN's counters afresh.
        if (group) {
            DsmAdminClearCounters(group);
        } else {
            ClearCounters(path);
        }
        return;
    }
    ++count;
    sum = static_cast<ULONG>(sum + bytes);
}

// Reads, writes and byte counts of all the LUN's paths restart together; each path's queue depth
// survives.
void DsmAdminClearCounters(PDSM_LUN_GROUP group) {
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
        ClearCounters(CONTAINING_RECORD(e, DSM_DEVICE, GroupLink));
    }
}

// ---------------------------------------------------------------- request tracking

PDSM_TRACKING_NODE DsmFindRequest(PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK srb) {
    // Nodes without an SRB track bus resets, never a request.
    if (!group || !srb) return nullptr;
    // The LUN's own list comes first, then the context's orphans, where FreeGroup puts the
    // requests of a group that went away.
    for (PLIST_ENTRY e = group->OutstandingList.Flink; e != &group->OutstandingList; e = e->Flink) {
        PDSM_TRACKING_NODE node = CONTAINING_RECORD(e, DSM_TRACKING_NODE, Link);
        if (node->Srb == srb) return node;
    }
    PDSM_CONTEXT context = group->Context;
    if (!context) return nullptr;
    for (PLIST_ENTRY e = context->OrphanedRequests.Flink; e != &context->OrphanedRequests; e = e->Flink) {
        PDSM_TRACKING_NODE node = CONTAINING_RECORD(e, DSM_TRACKING_NODE, Link);
        if (node->Srb == srb) return node;
    }
    return nullptr;
}

namespace {

// Returns retries and fail-overs together, this one included: after two retries, the first
// fail-over returns 3. A request that is not tracked returns 0 and changes nothing.
ULONG CountOn(PDSM_DEVICE path, PSCSI_REQUEST_BLOCK srb, BOOLEAN failOver) {
    PDSM_TRACKING_NODE node = path ? DsmFindRequest(path->Group, srb) : nullptr;
    if (!node) return 0;
    ULONG& count = failOver ? node->FailOverCount : node->RetryCount;
    // The counter stops at its highest value instead of wrapping to 0.
    if (count != 0xFFFFFFFFu) ++count;
    // Interrupt time runs in units of 100 nanoseconds, so despite its name the field does not hold
    // clock ticks.
    node->TickCount = KeQueryInterruptTime();
    return node->RetryCount + node->FailOverCount;
}

}  // namespace

ULONG DsmCountRetry(PDSM_DEVICE path, PSCSI_REQUEST_BLOCK srb) { return CountOn(path, srb, FALSE); }

// Raises a separate counter from DsmCountRetry's but returns the same combined total.
ULONG DsmCountFailOver(PDSM_DEVICE path, PSCSI_REQUEST_BLOCK srb) { return CountOn(path, srb, TRUE); }
