// Zantor: the device and path entry points: the claim of a new path device
// (with the supported-device match), LUN membership, the serial number and
// controller information MPIO asks for, path identifiers, fail-over of a
// nexus, MPIO's move of a LUN and the removal of paths and nexuses. Path
// verification lives in dsm_verify.cpp.
#include "dsm_entry.h"

#include <cstring>

#include "dsm_lb.h"

namespace {

// The candidate of the supported-device match: vendor then product, at
// most 48 bytes of wide characters in a 50-byte buffer.
constexpr ULONG SUPPORTED_CANDIDATE_BYTES = 50;
// Twenty-four wide characters fill 48 bytes, which leaves the last two of the 50 for the
// terminator, so the two limits have to change together.
constexpr ULONG SUPPORTED_CANDIDATE_CHARS = 24;

// The controller every path reports.
constexpr ULONG CONTROLLER_ID_TYPE = 1;
// Only the first four of these eight bytes carry a value, the context's time stamp; the rest stay
// zero.
constexpr ULONG CONTROLLER_ID_LENGTH = 8;

inline PDSM_CONTEXT ContextOf(PVOID dsmContext) { return static_cast<PDSM_CONTEXT>(dsmContext); }
// A DSM identifier is the address of the path's own structure, the pointer that DsmInquireDriver
// hands out, so these casts are all the lookup there is.
inline PDSM_DEVICE PathOf(PVOID dsmId) { return static_cast<PDSM_DEVICE>(dsmId); }
// A path identifier, unlike a DSM identifier, is a 32-bit nexus number carried in a pointer-sized
// value. It is never dereferenced here, only turned back into the number and looked up, and 0
// stands for no path.
inline ULONG PathIdOf(PVOID pathId) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pathId)); }
inline PVOID AsPathId(ULONG nexusId) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(nexusId)); }

// A NUL-terminated text of the descriptor at offset, within its Size; null
// for offset 0 or one outside the descriptor. *length is its length.
const char* DescriptorText(const STORAGE_DEVICE_DESCRIPTOR* descriptor, ULONG offset, ULONG* length) {
    *length = 0;
    // The descriptor's own Size bounds the scan. With Size 60 and offset 52, at most eight
    // characters are read, even if no NUL is among them.
    const ULONG size = descriptor->Size;
    if (offset == 0 || offset >= size) return nullptr;
    const char* text = reinterpret_cast<const char*>(descriptor) + offset;
    // Text that runs up to Size has no terminator, so callers have to go by the length and not by
    // a NUL.
    ULONG n = 0;
    while (offset + n < size && text[n] != 0) ++n;
    *length = n;
    return text;
}

// Appends narrow text to the wide candidate, byte by byte, while it fits.
void AppendCandidate(PWCHAR candidate, ULONG* used, const char* text, ULONG length) {
    // The count in *used carries over from one call to the next, which is how the product lands
    // directly behind the vendor. Text beyond 24 characters is dropped without an error.
    for (ULONG i = 0; i < length && *used < SUPPORTED_CANDIDATE_CHARS; ++i) {
        // Going through UCHAR keeps a byte above 0x7F from being sign-extended: 0xE9 becomes
        // 0x00E9, not 0xFFE9.
        candidate[(*used)++] = static_cast<UCHAR>(text[i]);
    }
    // At most this writes index 24, the twenty-fifth and last character of the buffer.
    candidate[*used] = 0;
}

// Folds only a to z and leaves other characters alone, so the result does not depend on a locale
// or on system case tables.
inline WCHAR UpcaseAscii(WCHAR c) { return c >= u'a' && c <= u'z' ? static_cast<WCHAR>(c - (u'a' - u'A')) : c; }

// Does one list entry (entryLength characters, not terminated) match the candidate?
BOOLEAN EntryMatches(PCWSTR entry, ULONG entryLength, PCWSTR candidate, ULONG candidateLength) {
    // Without a '*' in the entry, star ends up equal to entryLength and the wildcard branch is
    // skipped.
    ULONG star = 0;
    while (star < entryLength && entry[star] != u'*') ++star;
    if (star < entryLength) {
        // A leading '*' claims everything; a later one claims every
        // candidate that is longer than the part before it and begins with it.
        if (star == 0) return TRUE;
        // For the entry "ABC*" star is 3: the candidate "ABCD" matches, while "ABC" does not,
        // because at least one character has to follow the prefix.
        if (candidateLength > star && std::memcmp(entry, candidate, star * sizeof(WCHAR)) == 0) return TRUE;
    }
    // An entry whose wildcard did not match comes here too, and its '*' then counts as an ordinary
    // character. "ABC*" against "ABC" fails on the lengths, 4 and 3.
    if (entryLength != candidateLength) return FALSE;
    for (ULONG i = 0; i < entryLength; ++i) {
        if (UpcaseAscii(entry[i]) != UpcaseAscii(candidate[i])) return FALSE;
    }
    return TRUE;
}

// The LUN group of the first DSM identifier of MPIO's list; under the lock.
PDSM_LUN_GROUP FirstGroupOf(PDSM_IDS list) {
    // Only the first identifier is looked at, so the list is taken to name paths of one LUN. A
    // missing list, an empty one or a null first entry gives null, as does a path that has no
    // group.
    if (!list || list->Count == 0 || !list->IdList[0]) return nullptr;
    return PathOf(list->IdList[0])->Group;
}

// The path of the group on the nexus, or null; under the lock.
PDSM_DEVICE GroupPathOnNexus(PDSM_NEXUS nexus, PDSM_LUN_GROUP group) {
    // Walks the first PathCount entries of the chain and returns the first path of the group. The
    // chain may change once the lock is released, so the caller holds it for as long as it relies
    // on the answer.
    for (ULONG i = 0; i < nexus->PathCount; ++i) {
        PDSM_DEVICE path = nexus->Chain[i];
        if (path->Group == group) return path;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------- supported devices

BOOLEAN DsmIsSupportedDevice(PDSM_CONTEXT context, const STORAGE_DEVICE_DESCRIPTOR* descriptor) {
    // Builds one candidate string from the descriptor and tries it against the configured entries
    // until one matches. Anything that prevents the comparison, such as no globals, an empty list
    // or no pool memory, counts as not supported.
    if (!context || !descriptor || !context->Globals) return FALSE;
    PCUNICODE_STRING list = &context->Globals->SupportedDeviceList;
    if (!list->Buffer || list->Length < sizeof(WCHAR) || list->Buffer[0] == 0) return FALSE;

    auto candidate = static_cast<PWCHAR>(ExAllocatePoolWithTag(NonPagedPool, SUPPORTED_CANDIDATE_BYTES,
                                                               DSM_TAG_SUPPORTED));
    if (!candidate) return FALSE;
    std::memset(candidate, 0, SUPPORTED_CANDIDATE_BYTES);
    ULONG used = 0;
    ULONG length = 0;
    // Padding inside the texts is kept and no separator is added: vendor "ACME    " and product
    // "DISK" give "ACME    DISK", 12 characters. List entries have to be written with the same
    // spacing. A missing text adds nothing.
    const char* vendor = DescriptorText(descriptor, descriptor->VendorIdOffset, &length);
    if (vendor) AppendCandidate(candidate, &used, vendor, length);
    const char* product = DescriptorText(descriptor, descriptor->ProductIdOffset, &length);
    if (product) AppendCandidate(candidate, &used, product, length);

    BOOLEAN supported = FALSE;
    // UNICODE_STRING lengths are in bytes, hence the division. The total also stops the scan of a
    // list that lacks its closing empty entry.
    const ULONG total = list->Length / sizeof(WCHAR);
    // The list is a run of NUL-terminated entries. For "AB", NUL, "C*", NUL, NUL the total is 7:
    // the first entry spans 0 to 2, the second 3 to 5, and at 6 end equals at, which ends the
    // loop.
    for (ULONG at = 0; at < total && !supported;) {
        ULONG end = at;
        while (end < total && list->Buffer[end] != 0) ++end;
        if (end == at) break;  // the empty entry ends the list
        supported = EntryMatches(list->Buffer + at, end - at, candidate, used);
        at = end + 1;
    }
    ExFreePoolWithTag(candidate, DSM_TAG_SUPPORTED);
    return supported;
}

// ---------------------------------------------------------------- claim

NTSTATUS DsmInquireDriver(PVOID dsmContext, PDEVICE_OBJECT targetDevice, PDEVICE_OBJECT portObject,
                          PSTORAGE_DEVICE_DESCRIPTOR descriptor, PSTORAGE_DEVICE_ID_DESCRIPTOR deviceIdList,
                          PVOID* dsmIdentifier) {
    // Claims a device by building its path structure in stages: serial check, support check,
    // allocation, address, target port group, then LUN membership. The identifier is cleared early
    // and set only at the very end, so a refused claim leaves the caller with null.
    PDSM_CONTEXT context = ContextOf(dsmContext);
    if (!context || !targetDevice || !dsmIdentifier) return STATUS_INVALID_PARAMETER;
    *dsmIdentifier = nullptr;

    // A missing serial number and an empty one are refused alike: the LUN
    // could not be told apart from any other.
    ULONG serialLength = 0;
    if (!DsmDescriptorSerial(descriptor, &serialLength)) {
        DsmWriteEvent(context, 1, EVT_NO_SERIAL_NUMBER, DSM_AREA_PNP, 0, nullptr, 0);
        return STATUS_INVALID_PARAMETER;
    }

    const ULONG alignment = targetDevice->AlignmentRequirement;
    PCWSTR driverName = u"";
    WCHAR nameText[64];
    if (targetDevice->DriverObject && targetDevice->DriverObject->DriverName.Buffer) {
        const UNICODE_STRING& name = targetDevice->DriverObject->DriverName;
        // The driver name is counted in bytes and need not be terminated, so it is copied and cut
        // to 63 characters plus a NUL before it is used as event text.
        ULONG chars = name.Length / sizeof(WCHAR);
        if (chars > 63) chars = 63;
        std::memcpy(nameText, name.Buffer, chars * sizeof(WCHAR));
        nameText[chars] = 0;
        driverName = nameText;
    }
    // Written before the support check, so the alignment mask of a device that is then refused is
    // logged as well.
    DsmWriteEvent(context, 3, EVT_ALIGNMENT_MASK, DSM_AREA_PNP, 1, &alignment, 1, driverName);

    // Nothing, not even the address query or the ALUA inquiry, goes to a
    // device this driver does not support.
    if (!DsmIsSupportedDevice(context, descriptor)) return STATUS_NOT_SUPPORTED;

    // Nonpaged because the structure is read and changed under the spin lock, where a page fault
    // cannot be served.
    auto path = static_cast<PDSM_DEVICE>(
        ExAllocatePoolWithTag(NonPagedPoolCacheAligned, sizeof(DSM_DEVICE), DSM_TAG_DEVICE));
    if (!path) return STATUS_INSUFFICIENT_RESOURCES;
    // The zero fill also gives the fields not set below their starting values, among them a null
    // Nexus and a Protocol that is neither PROT_FCP nor PROT_ISCSI for other bus types.
    std::memset(path, 0, sizeof(*path));
    if (descriptor->BusType == BusTypeFibre) {
        path->PathInfo.Protocol = PROT_FCP;
    } else if (descriptor->BusType == BusTypeiScsi) {
        path->PathInfo.Protocol = PROT_ISCSI;
    }
    // The proxy mark needs both an iSCSI path and the context's setting, so this test has to
    // follow the choice of protocol.
    if (path->PathInfo.Protocol == PROT_ISCSI && (context->SettingFlags & DSM_FLAG_ISCSI_PROXIED)) {
        path->PathInfo.Proxy = 1;
    }
    path->PathInfo.PathWeight = DSM_DEFAULT_PATH_WEIGHT;

    PSCSI_ADDRESS address = nullptr;
    NTSTATUS status = DsmGetScsiAddress(targetDevice, &address);
    // A call that succeeds without giving an address is a failure too. It is turned into
    // STATUS_UNSUCCESSFUL, since passing its success on would report a claim without an
    // identifier.
    if (!NT_SUCCESS(status) || !address) {
        if (address) ExFreePool(address);
        ExFreePoolWithTag(path, DSM_TAG_DEVICE);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    DsmSetPathAddress(path, address);
    ExFreePool(address);
    path->PathDevice = targetDevice;
    path->PortObject = portObject;

    // An initialized entry points at itself, so unlinking it before it has joined a list does no
    // harm; zeroed links would be followed as null pointers.
    InitializeListHead(&path->ActiveLink);
    InitializeListHead(&path->ReservationLink);
    path->PathFlags = DSM_PATH_ENABLED;
    path->TpgId = DSM_TPG_ID_NONE;
    path->Tpg = nullptr;

    // Which target port group the path belongs to, and so its access
    // state; a failure leaves the path outside any group.
    BindPathToGroup(context, path, deviceIdList);

    status = DsmAttachPathToLun(context, path, descriptor);
    if (!NT_SUCCESS(status)) {
        // The path joined no group: nothing else points at it.
        ExFreePoolWithTag(path, DSM_TAG_DEVICE);
        return status;
    }

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    // Reached only after the path has joined its LUN, because the event takes the serial number
    // from path->Group. An iSCSI path without ALUA is not reported.
    if (!(path->PathFlags & DSM_PATH_ALUA) && path->PathInfo.Protocol != PROT_ISCSI) {
        DsmWriteEvent(context, 1, EVT_NO_ALUA, DSM_AREA_PNP, 0, nullptr, 2, path->DsmIdText,
                      DsmLunSerial(path->Group)->Buffer);
    }
    DsmRefreshAccessState(path);
    KeReleaseInStackQueuedSpinLock(&lock);

    *dsmIdentifier = path;
    return STATUS_SUCCESS;
}

// Two paths lead to the same device when their LUN groups carry equal serial numbers. A path
// without a group equals nothing, not even itself.
BOOLEAN DsmCompareDevices(PVOID dsmContext, PVOID dsmId1, PVOID dsmId2) {
    PDSM_CONTEXT context = ContextOf(dsmContext);
    if (!context || !dsmId1 || !dsmId2) return FALSE;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    BOOLEAN same = FALSE;
    PDSM_LUN_GROUP a = PathOf(dsmId1)->Group;
    PDSM_LUN_GROUP b = PathOf(dsmId2)->Group;
    if (a && b) {
        // The whole serial numbers, code unit by code unit.
        PCUNICODE_STRING sa = DsmLunSerial(a);
        PCUNICODE_STRING sb = DsmLunSerial(b);
        // Length is in bytes, as memcmp expects. The test for zero keeps memcmp away from the
        // buffers of empty strings, which may be null.
        same = sa->Length == sb->Length && (sa->Length == 0 || std::memcmp(sa->Buffer, sb->Buffer, sa->Length) == 0)
                   ? TRUE
                   : FALSE;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return same;
}

// Returns a narrow copy of the LUN's serial number in a block of its own, or null when there is no
// memory. A path without a group yields an empty string, not null.
PCHAR DsmQuerySerialNumber(PVOID dsmContext, PVOID dsmId) {
    PDSM_CONTEXT context = ContextOf(dsmContext);
    if (!context || !dsmId) return nullptr;
    // Paged pool cannot be had under the lock: allocate first.
    auto text = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, DSM_QUERY_SERIAL_CHARS + 1,
                                                         DSM_TAG_SERIAL_NUMBER));
    if (!text) return nullptr;
    // The copy below writes no terminator: the zero fill supplies it, and the one extra byte keeps
    // it there when the serial number fills all DSM_QUERY_SERIAL_CHARS places.
    std::memset(text, 0, DSM_QUERY_SERIAL_CHARS + 1);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_LUN_GROUP group = PathOf(dsmId)->Group;
    if (group) {
        PCUNICODE_STRING serial = DsmLunSerial(group);
        const ULONG chars = serial->Length / sizeof(WCHAR);
        for (ULONG i = 0; i < chars && i < DSM_QUERY_SERIAL_CHARS && serial->Buffer[i] != 0; ++i) {
            text[i] = static_cast<CHAR>(serial->Buffer[i] & 0xFF);
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return text;
}

// The answer does not depend on the path. Without the allocate flag *controllerInfo is an input,
// either null or a block of the caller's to update, so it has to be initialized before the call
// when the check-state flag is given.
NTSTATUS DsmGetControllerInfo(PVOID dsmContext, PVOID dsmId, ULONG flags, PCONTROLLER_INFO* controllerInfo) {
    PDSM_CONTEXT context = ContextOf(dsmContext);
    (void)dsmId;
    if (!context || !controllerInfo) return STATUS_INVALID_PARAMETER;

    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    // The low 32 bits of the time of the first call become the controller identifier, with zero
    // meaning not yet chosen. Testing and setting it under the lock keeps two first calls from
    // reporting different identifiers.
    if (context->ControllerTimeStamp == 0) context->ControllerTimeStamp = static_cast<ULONG>(now.QuadPart);
    const ULONG stamp = context->ControllerTimeStamp;
    KeReleaseInStackQueuedSpinLock(&lock);

    if (flags & DSM_CNTRL_FLAGS_ALLOCATE) {
        auto info = static_cast<PCONTROLLER_INFO>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CONTROLLER_INFO),
                                                                        DSM_TAG_CONTROLLER_INFO));
        if (!info) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(info, 0, sizeof(*info));
        info->IdentifierType = CONTROLLER_ID_TYPE;
        info->IdentifierLength = CONTROLLER_ID_LENGTH;
        std::memcpy(info->Identifier, &stamp, sizeof(stamp));  // then four zero bytes
        info->State = DSM_CONTROLLER_NO_CNTRL;
        *controllerInfo = info;
    }
    if ((flags & DSM_CNTRL_FLAGS_CHECK_STATE) && *controllerInfo) {
        (*controllerInfo)->State = DSM_CONTROLLER_NO_CNTRL;
    }
    return STATUS_SUCCESS;
}

// Ties a claimed path to the nexus its identifier names, creating the nexus for the first path and
// linking later ones to it. The number handed back is what MPIO later passes as the path
// identifier to the fail-over, move and removal calls.
NTSTATUS DsmSetDeviceInfo(PVOID dsmContext, PDEVICE_OBJECT targetObject, PVOID dsmId, PVOID* pathId) {
    PDSM_CONTEXT context = ContextOf(dsmContext);
    (void)targetObject;
    if (!context || !dsmId || !pathId) return STATUS_INVALID_PARAMETER;
    PDSM_DEVICE path = PathOf(dsmId);

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    // Lookup and creation stay under one hold of the lock; otherwise two paths arriving together
    // could each create a nexus with the same identifier.
    const ULONG nexusId = DsmNexusId(context, path);
    PDSM_NEXUS nexus = DsmFindNexus(context, nexusId);
    if (!nexus) {
        nexus = DsmCreateNexus(context, path, nexusId);
    } else if (!DsmLinkPathToNexus(context, path, nexus)) {
        nexus = nullptr;
    }
    // A failed creation and a failed link both end here with nexus null, before the path's
    // identifier or state has been changed.
    if (!nexus) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    path->PathInfo.PathId = nexusId;
    DsmSetPathState(context, path, PATH_ASSIGNED);
    KeReleaseInStackQueuedSpinLock(&lock);

    *pathId = AsPathId(nexusId);
    return STATUS_SUCCESS;
}

// More than a query: it takes a verified path into use, makes the LUN's policy choose again and
// brings the path in line with the LUN's reservation. The outcome of the reservation work does not
// alter the TRUE returned.
BOOLEAN DsmIsPathActive(PVOID dsmContext, PVOID pathId, PVOID dsmId) {
    PDSM_CONTEXT context = ContextOf(dsmContext);
    (void)pathId;
    if (!context || !dsmId) return FALSE;
    PDSM_DEVICE path = PathOf(dsmId);

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    if (path->PathState == PATH_VERIFIED) DsmSetPathState(context, path, PATH_IN_USE);
    // A path that was already in use passes as well and goes through the same steps again; in any
    // other state it is reported inactive and its group is left alone.
    if (path->PathState != PATH_IN_USE) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return FALSE;
    }
    DsmRefreshAccessState(path);
    PDSM_LUN_GROUP group = path->Group;
    const ULONG dsmIdValue = path->PathInfo.DsmId;
    BOOLEAN registerAndMark = FALSE;
    BOOLEAN registerAndClear = FALSE;
    if (group) {
        DsmUnsettle(group);
        group->Policy.Initialized = FALSE;  // the policy chooses again at the next request
        // What to do about the reservation is decided under the lock and done after its release. A
        // reserved LUN needs this path registered and perhaps marked; an unreserved one is cleared
        // only on MPIO generation 0 and while DSM_GROUP_STALE_CLEARED is not set.
        if (group->GroupFlags & DSM_GROUP_PR_EMULATION) {
            if (group->GroupFlags & DSM_GROUP_RESERVED) {
                registerAndMark = TRUE;
            } else if (DsmMpioGeneration(context) == DSM_MPIO_GENERATION_0 &&
                       !(group->GroupFlags & DSM_GROUP_STALE_CLEARED)) {
                registerAndClear = TRUE;
            }
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);

    if (registerAndMark) {
        NTSTATUS status = RegisterKey(context, group, dsmIdValue);
        if (NT_SUCCESS(status)) {
            KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
            // The lock was released during the registration, so the holder is compared now and not
            // earlier: the path is marked only if it is the holder at this moment.
            if (group->ReservationHolderDsmId == dsmIdValue) MarkPathReserved(context, path);
            KeReleaseInStackQueuedSpinLock(&lock);
        }
    } else if (registerAndClear) {
        RegisterKey(context, group, dsmIdValue);
        ClearReservation(context, group, path);
    }
    return TRUE;
}

// ---------------------------------------------------------------- fail-over and moves

NTSTATUS DsmInvalidatePath(PVOID dsmContext, ULONG errorMask, PVOID pathId, PVOID* newPathId) {
    // Asks the policy of the affected LUN for a replacement path and answers with that path's
    // nexus. The LUN's group index travels in the bits of errorMask that DSM_NO_GROUP_INDEX
    // covers.
    PDSM_CONTEXT context = ContextOf(dsmContext);
    if (!context || !newPathId) return STATUS_INVALID_PARAMETER;
    const ULONG failedId = PathIdOf(pathId);
    ULONG newId = 0;

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_NEXUS nexus = DsmFindNexus(context, failedId);
    PDSM_LUN_GROUP group = DsmFindLunGroupByIndex(context, errorMask & DSM_NO_GROUP_INDEX);
    // With no such group, or a policy without an Invalidate routine, newId stays 0 and the call
    // ends as having no alternate.
    if (group && group->Policy.Table && group->Policy.Table->Invalidate) {
        PDSM_DEVICE replacement = group->Policy.Table->Invalidate(context, nexus, group);
        if (replacement && replacement->Nexus) newId = DsmNexusIdOf(replacement->Nexus);
        if (newId) {
            PZANTOR_LUNINFO info = group->LunInfo;
            // Written while the lock is still held because its texts belong to the group and the
            // replacement path. A LUN without LunInfo is logged with empty names.
            DsmWriteEvent(context, 1, EVT_FAIL_OVER_DONE, DSM_AREA_DEBUG, 0, nullptr, 3, info ? info->LunPath : u"",
                          info ? info->FilerName : u"", replacement->DsmIdText);
        }
    }
    KeReleaseInStackQueuedSpinLock(&lock);

    // Eight hexadecimal digits and the terminator.
    WCHAR failedText[9];
    WCHAR newText[9];
    DsmFormatHex32(failedText, failedId);
    DsmFormatHex32(newText, newId);
    *newPathId = AsPathId(newId);
    if (newId == 0) {
        DsmWriteEvent(context, 1, EVT_NEXUS_NO_ALTERNATE, DSM_AREA_DEBUG, 0, nullptr, 1, failedText);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    // The policy may settle on a path of the same nexus. That is a success with the old
    // identifier, logged as still usable and not as a replacement.
    if (newId == failedId) {
        DsmWriteEvent(context, 1, EVT_NEXUS_STILL_USABLE, DSM_AREA_DEBUG, 0, nullptr, 1, failedText);
    } else {
        DsmWriteEvent(context, 1, EVT_NEXUS_REPLACED, DSM_AREA_DEBUG, 0, nullptr, 2, failedText, newText);
    }
    return STATUS_SUCCESS;
}

// Moves a LUN to the nexus named by mapPath through its policy's Move routine. The refusals are
// told apart: no group in the list, a policy that cannot move, and a nexus that is unknown or
// carries no path of this LUN.
NTSTATUS DsmMoveToPath(PVOID dsmContext, PDSM_IDS dsmList, PVOID mapPath, ULONG flags) {
    PDSM_CONTEXT context = ContextOf(dsmContext);
    if (!context) return STATUS_INVALID_PARAMETER;
    const ULONG targetId = PathIdOf(mapPath);
    WCHAR targetText[9];
    DsmFormatHex32(targetText, targetId);

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_LUN_GROUP group = FirstGroupOf(dsmList);
    if (!group) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_INVALID_PARAMETER;
    }
    if (!group->Policy.Table || !group->Policy.Table->Move) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PDSM_NEXUS nexus = DsmFindNexus(context, targetId);
    if (!nexus || !GroupPathOnNexus(nexus, group)) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_NO_SUCH_DEVICE;
    }
    NTSTATUS status = group->Policy.Table->Move(context, group, nexus, flags);
    PDSM_LUN_SETTINGS snapshot = nullptr;
    // The snapshot is taken under the same hold of the lock as the move, so it shows the settings
    // the move left behind and can be logged after the release. Failing to get one costs only that
    // log entry, not the move.
    if (NT_SUCCESS(status) && !NT_SUCCESS(DsmSnapshotLunSettings(group, &snapshot))) snapshot = nullptr;
    KeReleaseInStackQueuedSpinLock(&lock);

    if (flags & DSM_MOVE_ADMINISTRATIVE) {
        const ULONG dump = static_cast<ULONG>(status);
        DsmWriteEvent(context, 1, NT_SUCCESS(status) ? EVT_MOVE_SUCCEEDED : EVT_MOVE_FAILED, DSM_AREA_ADMINISTRATIVE,
                      1, &dump, 1, targetText);
        if (NT_SUCCESS(status) && snapshot) DsmLunSettings(context, snapshot, TRUE);
    }
    // Freed here for every kind of move, since one that is not administrative takes a snapshot too
    // but logs nothing.
    if (snapshot) DsmFreeLunSettings(snapshot);
    return status;
}

// ---------------------------------------------------------------- removal

NTSTATUS DsmRemovePending(PVOID dsmContext, PVOID dsmId) {
    // Only marks the path. It stays linked to its group and nexus until DsmRemoveDevice takes it
    // out.
    PDSM_CONTEXT context = ContextOf(dsmContext);
    if (!context || !dsmId) return STATUS_SUCCESS;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    DsmSetPathState(context, PathOf(dsmId), PATH_PENDING_REMOVE);
    KeReleaseInStackQueuedSpinLock(&lock);
    return STATUS_SUCCESS;
}

NTSTATUS DsmRemoveDevice(PVOID dsmContext, PVOID dsmId, PVOID pathId) {
    PDSM_CONTEXT context = ContextOf(dsmContext);
    (void)pathId;
    if (!context || !dsmId) return STATUS_SUCCESS;
    PDSM_DEVICE path = PathOf(dsmId);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    DsmSetPathState(context, path, PATH_REMOVED);
    // The nexus is left first, while path is still certain to be valid: the next step either hands
    // the path to DsmUnlinkPath or frees it, and nothing may touch it afterwards.
    if (path->Nexus) DsmUnlinkPathFromNexus(context, path->Nexus, path);
    if (path->Group) {
        DsmUnlinkPath(context, path->Group, path);
    } else {
        ExFreePoolWithTag(path, DSM_TAG_DEVICE);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return STATUS_SUCCESS;
}

NTSTATUS DsmRemovePath(PVOID dsmContext, PVOID pathId) {
    PDSM_CONTEXT context = ContextOf(dsmContext);
    if (!context) return STATUS_SUCCESS;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    // An unknown identifier is no error: the nexus may already have gone, and the removal still
    // reports success.
    PDSM_NEXUS nexus = DsmFindNexus(context, PathIdOf(pathId));
    if (nexus) {
        DsmSetNexusState(context, nexus, NEXUS_REMOVED);
        // A nexus that paths still point at is only marked: it goes with
        // the last of them.
        DsmFreeNexus(context, nexus);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return STATUS_SUCCESS;
}

NTSTATUS DsmBroadcastSrb(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
    (void)dsmContext;
    (void)dsmIds;
    (void)irp;
    (void)srb;
    (void)event;
    // Nothing is sent and the event is not signalled; the request is simply answered with success.
    return STATUS_SUCCESS;
}
