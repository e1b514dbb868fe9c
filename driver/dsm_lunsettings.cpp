// Zantor: the per-LUN settings in the registry.
//
// Under the service key, Parameters\LUNS\<serial number> holds the LUN's
// load-balance Policy and, under Paths, one key per path with PrimaryPath,
// PathEnabled and Weight. Changes are copied into a snapshot under the spin
// lock and written after it is released; loading fills a snapshot that is
// applied under the lock again.
#include "dsm_model.h"

#include <cstring>

namespace {

// These defaults, together with DSM_DEFAULT_PATH_WEIGHT, apply to a path whose key lacks the
// values, for instance one whose key was only just created.
constexpr ULONG DEFAULT_PRIMARY_PATH = 0;
constexpr ULONG DEFAULT_PATH_ENABLED = 1;

// Longest path key name: the FCP form is 26 characters, IPv6 the longest.
constexpr ULONG PATH_KEY_NAME_CHARS = 64;

// A counted key path that grows by appending; always terminated.
struct KeyPath {
    // Owned by this object: the destructor frees the buffer on every way out, early returns
    // included. A copy of the object would free it a second time.
    UNICODE_STRING s{};

    NTSTATUS Allocate(ULONG chars) {
        // The byte counts of a UNICODE_STRING have 16 bits: 0x7FFE characters and the terminator
        // take 0xFFFE bytes, while one character more would need 0x10000.
        if (chars >= 0x7FFF) return STATUS_OBJECT_NAME_INVALID;
        return DsmAllocString(PagedPool, &s, (chars + 1) * sizeof(WCHAR));
    }
    ~KeyPath() { DsmFreeString(&s); }
    // Text beyond the remaining room is cut off without a report, so callers must allocate for the
    // longest path they build. Allocate must have succeeded first, because the room is worked out
    // from MaximumLength.
    void Append(PCWSTR text, ULONG chars) {
        ULONG have = s.Length / sizeof(WCHAR);
        // One character is held back for the terminator: with a MaximumLength of 20 bytes and 4
        // characters present, 10 - 1 - 4 leaves room for 5.
        ULONG room = s.MaximumLength / sizeof(WCHAR) - 1 - have;
        if (chars > room) chars = room;
        std::memcpy(s.Buffer + have, text, chars * sizeof(WCHAR));
        s.Buffer[have + chars] = 0;
        s.Length = static_cast<USHORT>((have + chars) * sizeof(WCHAR));
    }
    void Append(PCWSTR text) { Append(text, static_cast<ULONG>(WcsLen(text))); }
    void Append(PCUNICODE_STRING text) { Append(text->Buffer, text->Length / sizeof(WCHAR)); }
    PCWSTR Text() const { return s.Buffer; }
};

// Opens the key, or creates it (its parent must exist) when create is set.
NTSTATUS EnsureKey(PCWSTR path, BOOLEAN create) {
    // The key is opened only to establish that it exists, and its handle is closed at once; values
    // are read and written by path afterwards. The Zw registry calls need PASSIVE_LEVEL, so the
    // spin lock must not be held here.
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status;
    if (create) {
        ULONG disposition = 0;
        // ZwCreateKey also opens a key that exists already, and it creates just the last component
        // of a path. That is why the callers descend one level at a time.
        status = ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
    } else {
        status = ZwOpenKey(&key, KEY_READ, &attributes);
    }
    if (NT_SUCCESS(status)) ZwClose(key);
    return status;
}

// A serial number names a registry key only when it cannot reach outside
// the LUNS key: no separator, no embedded terminator, not empty.
BOOLEAN UsableAsKeyName(PCUNICODE_STRING serial) {
    ULONG chars = serial->Length / sizeof(WCHAR);
    if (!serial->Buffer || chars == 0) return FALSE;
    for (ULONG i = 0; i < chars; ++i) {
        if (serial->Buffer[i] == u'\\' || serial->Buffer[i] == 0) return FALSE;
    }
    return TRUE;
}

// Copies at most chars - 1 characters and then terminates, so chars must be at least 1. With chars
// 4, "abcdef" becomes "abc". The rest of dest is left as it was.
void CopyTerminated(PWCHAR dest, PCWSTR source, ULONG chars) {
    ULONG i = 0;
    for (; i + 1 < chars && source[i]; ++i) dest[i] = source[i];
    dest[i] = 0;
}

// On failure *value keeps what the caller put there, which is how DsmPathSettings gets its
// defaults.
BOOLEAN ReadDword(PCWSTR key, PCWSTR name, ULONG* value) {
    ULONG v = 0;
    if (!DsmQueryValue(key, name, REG_DWORD, &v, sizeof(v))) return FALSE;
    *value = v;
    return TRUE;
}

BOOLEAN WriteDword(PCWSTR key, PCWSTR name, ULONG value) {
    return DsmWriteValue(key, name, REG_DWORD, &value, sizeof(value));
}

}  // namespace

// ---------------------------------------------------------------- snapshot

NTSTATUS DsmSnapshotLunSettings(PDSM_LUN_GROUP group, PDSM_LUN_SETTINGS* snapshot) {
    *snapshot = nullptr;
    // The snapshot is one block: the fixed part, the path entries, then the serial's characters
    // with a terminator. Room for at least one entry is kept even when the LUN has no path.
    ULONG paths = group->PathCount ? group->PathCount : 1;
    SIZE_T serialOffset = offsetof(DSM_LUN_SETTINGS, Paths) + paths * sizeof(DSM_PATH_SETTINGS);
    SIZE_T size = serialOffset + group->Serial.Length + sizeof(WCHAR);
    // Nonpaged memory, since the snapshot is filled while the spin lock is held and paged memory
    // may not be touched then.
    auto snap = static_cast<PDSM_LUN_SETTINGS>(ExAllocatePoolWithTag(NonPagedPool, size, DSM_TAG_SNAPSHOT));
    if (!snap) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(snap, 0, size);

    if (PZANTOR_LUNINFO info = group->LunInfo) {
        CopyTerminated(snap->FilerName, info->FilerName, MAX_FILER_NAME_LENGTH);
        CopyTerminated(snap->PartnerName, info->PartnerName, MAX_PARTNER_NAME_LENGTH);
        CopyTerminated(snap->KaldoVersionString, info->KaldoVersionString, MAX_KALDO_VERSION_LENGTH);
    }
    snap->Serial.Buffer = reinterpret_cast<PWSTR>(reinterpret_cast<PUCHAR>(snap) + serialOffset);
    if (group->Serial.Length) std::memcpy(snap->Serial.Buffer, group->Serial.Buffer, group->Serial.Length);
    snap->Serial.Length = group->Serial.Length;
    snap->Serial.MaximumLength = static_cast<USHORT>(group->Serial.Length + sizeof(WCHAR));
    snap->Policy = group->Policy.PolicyCode;

    ULONG n = 0;
    // The bound on n keeps the walk inside the entries allocated above, even if the list were
    // longer than PathCount says. PathCount of the snapshot is then the number really copied.
    for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList && n < group->PathCount; e = e->Flink, ++n) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
        DSM_PATH_SETTINGS& entry = snap->Paths[n];
        const ZANTOR_PATHINFO& info = path->PathInfo;
        entry.DsmId = info.DsmId;
        entry.PortNumber = info.ScsiAddress.PortNumber;
        entry.Protocol = info.Protocol;
        std::memcpy(entry.TargetPortName, info.TargetFcpPortname, sizeof(entry.TargetPortName));
        entry.IPv4Address = info.TargetIPv4Address;
        std::memcpy(entry.IPv6Address, info.TargetIPv6Address, sizeof(entry.IPv6Address));
        entry.PrimaryPath = info.PrimaryPath;
        entry.PathEnabled = (path->PathFlags & DSM_PATH_ENABLED) ? 1 : 0;
        entry.Weight = info.PathWeight;
    }
    snap->PathCount = n;
    *snapshot = snap;
    return STATUS_SUCCESS;
}

// The serial lies inside the same block, so a single free releases everything. Null is accepted.
void DsmFreeLunSettings(PDSM_LUN_SETTINGS snapshot) {
    if (snapshot) ExFreePoolWithTag(snapshot, DSM_TAG_SNAPSHOT);
}

// ---------------------------------------------------------------- key names

NTSTATUS DsmFormatPathKeyName(const DSM_PATH_SETTINGS* e, PWCHAR name, ULONG size) {
    // The key name is what ties saved values to a path, so a changed format would leave existing
    // settings unfound. This form uses the port number and the target's port name but not the DSM
    // ID.
    if (e->Protocol != PROT_ISCSI) {
        const UCHAR* n = e->TargetPortName;
        return RtlStringCbPrintfW(name, size, u"%02x-%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", e->PortNumber, n[0],
                                  n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
    }
    // An IPv4 address of 0 means that the path is named by its IPv6 address below. Both iSCSI
    // forms begin with the DSM ID.
    if (e->IPv4Address != 0) {
        return RtlStringCbPrintfW(name, size, u"%08x-%08x", e->DsmId, e->IPv4Address);
    }
    // The longest form takes 8 digits, a dash and 39 characters of address, 48 in all, which fits
    // PATH_KEY_NAME_CHARS.
    const UCHAR* a = e->IPv6Address;
    return RtlStringCbPrintfW(name, size,
                              u"%2x-%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x",
                              e->DsmId, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11],
                              a[12], a[13], a[14], a[15]);
}

// ---------------------------------------------------------------- save and load

NTSTATUS DsmLunSettings(PDSM_CONTEXT context, PDSM_LUN_SETTINGS snapshot, BOOLEAN save) {
    if (!context || !snapshot || !context->Globals || !context->Globals->RegistryPath.Buffer) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!UsableAsKeyName(&snapshot->Serial)) return STATUS_OBJECT_NAME_INVALID;
    PCUNICODE_STRING service = &context->Globals->RegistryPath;

    KeyPath key;
    // The 32 extra characters cover the fixed parts appended below: 11 for \Parameters, 5 for
    // \LUNS, 1 for the separator and 6 for \Paths make 23. A longer component needs this number
    // checked, as Append would cut the path short.
    NTSTATUS status = key.Allocate(service->Length / sizeof(WCHAR) + 32 + snapshot->Serial.Length / sizeof(WCHAR));
    if (!NT_SUCCESS(status)) return status;

    key.Append(service);
    key.Append(u"\\Parameters");
    status = EnsureKey(key.Text(), TRUE);
    if (!NT_SUCCESS(status)) return status;

    key.Append(u"\\LUNS");
    // From here to the serial key, loading only opens. A LUN that was never saved therefore ends
    // the load with the open's error, before anything in the snapshot has changed.
    status = EnsureKey(key.Text(), save);
    if (!NT_SUCCESS(status)) return status;

    key.Append(u"\\");
    key.Append(&snapshot->Serial);
    status = EnsureKey(key.Text(), save);
    if (!NT_SUCCESS(status)) return status;

    if (save) {
        if (!WriteDword(key.Text(), u"Policy", snapshot->Policy)) return STATUS_UNSUCCESSFUL;
    } else {
        // The default goes in first, so a missing policy value, or one that DsmValidatePolicy
        // turns down, leaves the LUN with the driver's default.
        snapshot->Policy = context->DefaultLoadBalanceType;
        ULONG policy = 0;
        if (ReadDword(key.Text(), u"Policy", &policy) && NT_SUCCESS(DsmValidatePolicy(context, policy))) {
            snapshot->Policy = policy;
        }
    }

    key.Append(u"\\Paths");
    status = EnsureKey(key.Text(), TRUE);
    if (!NT_SUCCESS(status)) return status;

    for (ULONG i = 0; i < snapshot->PathCount; ++i) {
        // The first failure ends the loop; entries handled before it stay written or loaded. The
        // call takes the spin lock itself, so this routine must be entered without it.
        status = DsmPathSettings(context, key.Text(), &snapshot->Paths[i], save);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS DsmPathSettings(PDSM_CONTEXT context, PCWSTR pathsKey, PDSM_PATH_SETTINGS entry, BOOLEAN save) {
    // Only a path that is still there and not on its way out is read or written.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    // The lock covers this look-up alone and is dropped before the registry is touched. Afterwards
    // only the snapshot entry is used, so the path may disappear meanwhile without harm here. A
    // path already gone counts as success.
    BOOLEAN present = DsmFindPathByDsmId(context, entry->DsmId) != nullptr;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!present) return STATUS_SUCCESS;

    WCHAR name[PATH_KEY_NAME_CHARS];
    NTSTATUS status = DsmFormatPathKeyName(entry, name, sizeof(name));
    if (!NT_SUCCESS(status)) return STATUS_UNSUCCESSFUL;

    KeyPath key;
    status = key.Allocate(static_cast<ULONG>(WcsLen(pathsKey)) + 1 + PATH_KEY_NAME_CHARS);
    if (!NT_SUCCESS(status)) return status;
    key.Append(pathsKey);
    key.Append(u"\\");
    key.Append(name);
    status = EnsureKey(key.Text(), TRUE);
    if (!NT_SUCCESS(status)) return status;

    if (save) {
        BOOLEAN ok = WriteDword(key.Text(), u"PrimaryPath", entry->PrimaryPath);
        // The write stands before "&& ok" so that it is carried out even when an earlier one
        // failed; the other order would skip it.
        ok = WriteDword(key.Text(), u"PathEnabled", entry->PathEnabled) && ok;
        ok = WriteDword(key.Text(), u"Weight", entry->Weight) && ok;
        return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }

    ULONG primary = DEFAULT_PRIMARY_PATH;
    ULONG enabled = DEFAULT_PATH_ENABLED;
    ULONG weight = DSM_DEFAULT_PATH_WEIGHT;
    ReadDword(key.Text(), u"PrimaryPath", &primary);
    ReadDword(key.Text(), u"PathEnabled", &enabled);
    ReadDword(key.Text(), u"Weight", &weight);
    // Whatever nonzero number the registry holds becomes 1, while the weight is taken as it
    // stands.
    entry->PrimaryPath = primary ? 1 : 0;
    entry->PathEnabled = enabled ? 1 : 0;
    entry->Weight = weight;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- applying loaded values

NTSTATUS DsmApplyLunSettings(PDSM_CONTEXT context, PDSM_LUN_GROUP group, const DSM_LUN_SETTINGS* snapshot) {
    DsmUnsettle(group);
    for (ULONG i = 0; i < snapshot->PathCount; ++i) {
        const DSM_PATH_SETTINGS& entry = snapshot->Paths[i];
        PDSM_DEVICE path = DsmFindLunPath(group, entry.DsmId);
        // The lock was free while the registry was read, so a path in the snapshot may have left
        // the LUN since.
        if (!path) continue;
        path->PathInfo.PrimaryPath = entry.PrimaryPath;
        path->PathInfo.PathWeight = entry.Weight;
        if (entry.PathEnabled) {
            path->PathFlags |= DSM_PATH_ENABLED;
        } else {
            path->PathFlags &= static_cast<USHORT>(~DSM_PATH_ENABLED);
        }
    }
    // The policy is installed last, when the paths already carry their loaded marks, weights and
    // enabled flags. Its status is the result, and the path values stay applied even if it fails.
    return DsmInstallPolicy(context, group, snapshot->Policy);
}
