// The kernel's registry routines (wdmreg.h) over the host's Registry.

#include <cstring>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "registry/wdmreg.h"

using registry::HandleKind;
using registry::Registry;
using registry::Value;

namespace {

// Tag of the string buffers StoreDirect allocates for a caller's empty UNICODE_STRING. They are
// left in the caller's structure and nothing here frees them, so they belong to the caller.
constexpr ULONG kTagRtlString = POOL_TAG('R', 'q', 'r', 'v');
// Taken from the offset of Data rather than sizeof, because the structure's size also counts the
// placeholder array and its padding. With three ULONG fields in front, it is 12 bytes.
constexpr ULONG kPartialHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

// The cast goes through uintptr_t so that a handle and its id convert back and forth unchanged. A
// null handle becomes id 0, which TargetOf reads as no root directory.
uint64_t IdOf(HANDLE h) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)); }
HANDLE HandleOf(uint64_t id) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id)); }

// The name a UNICODE_STRING holds, or the status for a malformed one.
NTSTATUS NameOf(PCUNICODE_STRING s, std::u16string_view* out) {
    // A missing name counts as the empty one, which is how the value routines address a key's
    // default value.
    if (s == nullptr) {
        *out = {};
        return STATUS_SUCCESS;
    }
    // Length is in bytes, so an odd one would split a character: "Count" has Length 10 and gives a
    // view of 5 units. The view borrows the caller's buffer and need not end in a NUL, so it must
    // not outlive that buffer.
    if ((s->Length & 1) || s->Length > s->MaximumLength || (s->Length > 0 && s->Buffer == nullptr))
        return STATUS_INVALID_PARAMETER;
    *out = std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Where the key of an OBJECT_ATTRIBUTES is: an absolute kernel path, or a
// path relative to RootDirectory.
NTSTATUS TargetOf(POBJECT_ATTRIBUTES a, uint64_t* parent, std::u16string_view* path) {
    if (a == nullptr) return STATUS_INVALID_PARAMETER;
    NTSTATUS s = NameOf(a->ObjectName, path);
    if (!NT_SUCCESS(s)) return s;
    *parent = IdOf(a->RootDirectory);
    // Only a path without a root directory has to be absolute. With a root, an empty path is let
    // through and is left for the registry to resolve against the parent.
    if (*parent == 0) {
        if (path->empty()) return STATUS_OBJECT_NAME_INVALID;
        if ((*path)[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Opens an existing key. The out handle is cleared before the attributes are looked at, so a
// caller that gets an error finds null there and not a stale handle. The new handle is of the
// Kernel kind and has to be closed through ZwClose.
NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    KeCheckPassiveLevel("ZwOpenKey");
    Registry& reg = registry::CurrentRegistry("ZwOpenKey");
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    uint64_t parent;
    std::u16string_view path;
    NTSTATUS s = TargetOf(attributes, &parent, &path);
    if (!NT_SUCCESS(s)) return s;
    uint64_t id;
    s = reg.OpenKey(parent, path, access, HandleKind::Kernel, &id);
    if (NT_SUCCESS(s)) *key = HandleOf(id);
    return s;
}

// Opens the key or makes it, sharing the path rules of ZwOpenKey through TargetOf. The disposition
// is optional and is written on success only, so after a failure it still holds whatever the
// caller had in it.
NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG /*titleIndex*/,
                     PUNICODE_STRING /*cls*/, ULONG /*createOptions*/, PULONG disposition) {
    KeCheckPassiveLevel("ZwCreateKey");
    Registry& reg = registry::CurrentRegistry("ZwCreateKey");
    if (key == nullptr) return STATUS_INVALID_PARAMETER;
    *key = nullptr;
    uint64_t parent;
    std::u16string_view path;
    NTSTATUS s = TargetOf(attributes, &parent, &path);
    if (!NT_SUCCESS(s)) return s;
    uint64_t id;
    bool created = false;
    s = reg.CreateKey(parent, path, access, HandleKind::Kernel, false, &created, &id);
    if (NT_SUCCESS(s)) {
        *key = HandleOf(id);
        if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return s;
}

// Closes handles of the Kernel kind only. One opened as a User handle is answered with
// STATUS_INVALID_HANDLE and stays open.
NTSTATUS ZwClose(HANDLE handle) {
    KeCheckPassiveLevel("ZwClose");
    return registry::CurrentRegistry("ZwClose").Close(IdOf(handle), HandleKind::Kernel);
}

// Copies a value into the caller's buffer behind a fixed header. The usual pattern is two calls:
// the first with a short buffer to learn the size from resultLength, the second with a buffer of
// that size. resultLength is left untouched when the value can't be read, so it means something
// only after success or one of the two buffer statuses.
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS cls,
                         PVOID information, ULONG length, PULONG resultLength) {
    KeCheckPassiveLevel("ZwQueryValueKey");
    Registry& reg = registry::CurrentRegistry("ZwQueryValueKey");
    if (resultLength == nullptr) return STATUS_INVALID_PARAMETER;
    if (cls != KeyValuePartialInformation) return STATUS_INVALID_INFO_CLASS;
    std::u16string_view name;
    NTSTATUS s = NameOf(valueName, &name);
    if (!NT_SUCCESS(s)) return s;
    Value v;
    s = reg.QueryValue(IdOf(key), HandleKind::Kernel, name, &v);
    if (!NT_SUCCESS(s)) return s;
    // A REG_DWORD needs 12 + 4 = 16 bytes. A length of 11 gets STATUS_BUFFER_TOO_SMALL, 12 to 15
    // get the header with STATUS_BUFFER_OVERFLOW, and 16 gets everything.
    const ULONG need = kPartialHeader + static_cast<ULONG>(v.data.size());
    *resultLength = need;
    // Too short for the fixed part: nothing is written. Long enough for it
    // but not for the data: the fixed part is written and the caller learns
    // the whole size, as Windows does.
    if (length < kPartialHeader || information == nullptr) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(information);
    info->TitleIndex = 0;
    info->Type = v.type;
    info->DataLength = static_cast<ULONG>(v.data.size());
    if (length < need) return STATUS_BUFFER_OVERFLOW;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.data.empty()) std::memcpy(info->Data, v.data.data(), v.data.size());
    return STATUS_SUCCESS;
}

// Creates or replaces a value. The bytes are passed on as they are: neither their length nor a
// closing NUL is checked against the type here.
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG /*titleIndex*/, ULONG type, PVOID data,
                       ULONG dataSize) {
    KeCheckPassiveLevel("ZwSetValueKey");
    Registry& reg = registry::CurrentRegistry("ZwSetValueKey");
    // Null data is accepted together with size 0 and stores a value with no bytes.
    if (data == nullptr && dataSize > 0) return STATUS_INVALID_PARAMETER;
    std::u16string_view name;
    NTSTATUS s = NameOf(valueName, &name);
    if (!NT_SUCCESS(s)) return s;
    const auto* bytes = static_cast<const uint8_t*>(data);
    return reg.SetValue(IdOf(key), HandleKind::Kernel, name, type, std::span<const uint8_t>(bytes, dataSize));
}

// Deletes the key but not the handle: the caller still has to pass it to ZwClose afterwards.
NTSTATUS ZwDeleteKey(HANDLE key) {
    KeCheckPassiveLevel("ZwDeleteKey");
    return registry::CurrentRegistry("ZwDeleteKey").DeleteKey(IdOf(key), HandleKind::Kernel);
}

NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING valueName) {
    KeCheckPassiveLevel("ZwDeleteValueKey");
    Registry& reg = registry::CurrentRegistry("ZwDeleteValueKey");
    std::u16string_view name;
    NTSTATUS s = NameOf(valueName, &name);
    if (!NT_SUCCESS(s)) return s;
    return reg.DeleteValue(IdOf(key), HandleKind::Kernel, name);
}

// ---------------------------------------------------------------- RtlQueryRegistryValues

namespace {

// The walk asks for KEY_SET_VALUE even when it only reads, because an entry with the DELETE flag
// removes values through the same handle.
constexpr ULONG kOpenAccess = KEY_READ | KEY_SET_VALUE;

bool IsString(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A key handle the walk opened itself and closes when done.
class OwnedKey {
public:
    explicit OwnedKey(Registry& reg) : reg_(reg) {}
    ~OwnedKey() { Reset(); }
    OwnedKey(const OwnedKey&) = delete;
    OwnedKey& operator=(const OwnedKey&) = delete;
    // Closes the held handle before taking the new one, so it must not be given the id it already
    // holds. Without an argument it just lets go.
    void Reset(uint64_t id = 0) {
        if (id_) reg_.Close(id_, HandleKind::Kernel);
        id_ = id;
    }
    uint64_t get() const { return id_; }

private:
    Registry& reg_;
    uint64_t id_ = 0;
};

// Stores a value into a DIRECT entry's place.
NTSTATUS StoreDirect(PRTL_QUERY_REGISTRY_TABLE e, ULONG type, const uint8_t* data, ULONG length) {
    if (e->EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
    // DefaultType carries two types when this flag is set: the expected one above the shift,
    // tested here, and that of the default below it, which DeliverDefault picks out. A default
    // passes this test too, so its own type must equal the expected one.
    if (e->Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
        const ULONG expected = e->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
        if (type != expected) return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (IsString(type)) {
        auto* dest = static_cast<PUNICODE_STRING>(e->EntryContext);
        // An odd last byte is dropped, as it is no whole character. "AB" stored with its NUL is 6
        // bytes and becomes 4 here, since Length doesn't count the NUL.
        ULONG bytes = length & ~1u;
        if (bytes >= 2 && data[bytes - 2] == 0 && data[bytes - 1] == 0) bytes -= 2;  // the closing NUL
        // Both lengths of a UNICODE_STRING are 16 bits wide. The check keeps room for the NUL as
        // well, so the casts to USHORT below can't cut anything off.
        if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
        // A null Buffer asks for one to be allocated. For "AB" that is 4 + 2 = 6 bytes, with
        // MaximumLength 6 and Length 4. A buffer the caller brought is never replaced, only filled
        // if the text fits.
        if (dest->Buffer == nullptr) {
            const USHORT size = static_cast<USHORT>(bytes + sizeof(WCHAR));
            dest->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, size, kTagRtlString));
            if (dest->Buffer == nullptr) return STATUS_NO_MEMORY;
            dest->MaximumLength = size;
        } else if (bytes > dest->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(dest->Buffer, data, bytes);
        dest->Length = static_cast<USHORT>(bytes);
        // A caller's buffer that holds the text exactly is accepted but gets no NUL, so readers
        // have to go by Length.
        if (bytes + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[bytes / sizeof(WCHAR)] = 0;
        return STATUS_SUCCESS;
    }
    auto* place = static_cast<uint8_t*>(e->EntryContext);
    // Data shorter than 4 bytes leaves the remaining bytes of the place as they were.
    if (length <= sizeof(ULONG)) {
        std::memcpy(place, data, length);
        return STATUS_SUCCESS;
    }
    // The size has to be read before anything is copied, because the data or its header overwrites
    // it.
    LONG header;
    std::memcpy(&header, place, sizeof header);
    // A negative size means a buffer for the data alone: -8 takes up to 8 bytes. The comparison is
    // made in 64 bits so that negating the lowest LONG can't overflow.
    if (header < 0) {
        if (static_cast<int64_t>(length) > -static_cast<int64_t>(header)) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(place, data, length);
        return STATUS_SUCCESS;
    }
    // A size of zero or more is the whole buffer, including two ULONGs for length and type in
    // front of the data. An 8-byte value needs 16 here, and an unset size of 0 is refused.
    if (static_cast<int64_t>(length) + 2 * static_cast<int64_t>(sizeof(ULONG)) > header) return STATUS_BUFFER_TOO_SMALL;
    const ULONG fields[2] = {length, type};
    std::memcpy(place, fields, sizeof fields);
    std::memcpy(place + sizeof fields, data, length);
    return STATUS_SUCCESS;
}

// Hands one value (found or default) to the entry: its routine or its place.
// `data` has two zero bytes beyond `length`, so strings are always ended.
NTSTATUS Deliver(PRTL_QUERY_REGISTRY_TABLE e, PWSTR name, ULONG type, uint8_t* data, ULONG length, PVOID context) {
    // DIRECT is tested before any splitting, so a multi-string reaches StoreDirect whole while a
    // routine gets it piece by piece.
    if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) return StoreDirect(e, type, data, length);
    const bool noExpand = (e->Flags & RTL_QUERY_REGISTRY_NOEXPAND) != 0;
    if (type == REG_MULTI_SZ && !noExpand) {
        // One call per string of the list, each as REG_SZ with its NUL.
        auto* s = reinterpret_cast<WCHAR*>(data);
        const size_t units = length / sizeof(WCHAR);
        // The walk ends at the first empty string or at the end of the data, so a list without its
        // closing NULs is handled too. "one", "two" takes 9 units: i goes 0, 4, 8 and stops at the
        // closing NUL. An empty list makes no call and still succeeds.
        size_t i = 0;
        while (i < units && s[i] != 0) {
            size_t end = i;
            while (end < units && s[end] != 0) ++end;
            std::vector<WCHAR> one(s + i, s + end);
            one.push_back(0);
            NTSTATUS st = e->QueryRoutine(name, REG_SZ, one.data(), static_cast<ULONG>(one.size() * sizeof(WCHAR)),
                                          context, e->EntryContext);
            if (!NT_SUCCESS(st)) return st;
            i = end + 1;
        }
        return STATUS_SUCCESS;
    }
    if (type == REG_EXPAND_SZ && !noExpand) type = REG_SZ;  // nothing to expand here
    return e->QueryRoutine(name, type, data, length, context, e->EntryContext);
}

// Two spare zero bytes make one WCHAR NUL behind the data, and they also keep the pointer non-null
// for an empty value. They aren't counted in the length handed on.
std::vector<uint8_t> Padded(const uint8_t* data, size_t length) {
    std::vector<uint8_t> out(length + 2, 0);
    if (length) std::memcpy(out.data(), data, length);
    return out;
}

// The default of an entry, as the value it stands for.
NTSTATUS DeliverDefault(PRTL_QUERY_REGISTRY_TABLE e, PVOID context) {
    const ULONG type = (e->Flags & RTL_QUERY_REGISTRY_TYPECHECK)
                           ? (e->DefaultType & ((1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1))
                           : e->DefaultType;
    // REG_NONE means the entry has no default: the missing value is passed over, the routine isn't
    // called and a DIRECT place keeps its contents.
    if (type == REG_NONE) return STATUS_SUCCESS;
    ULONG length = e->DefaultLength;
    const auto* src = static_cast<const uint8_t*>(e->DefaultData);
    // A string default may leave its length 0 and have it measured, closing NULs included: "AB"
    // gives 3 units, so 6 bytes. A multi-string is searched for two NULs in a row, so "a", "b"
    // gives 5 units, or 10 bytes.
    if (length == 0 && src != nullptr && IsString(type)) {
        const auto* w = static_cast<const WCHAR*>(e->DefaultData);
        size_t n = 0;
        if (type == REG_MULTI_SZ) {
            while (w[n] != 0 || w[n + 1] != 0) ++n;
            n += 2;
        } else {
            while (w[n] != 0) ++n;
            n += 1;
        }
        length = static_cast<ULONG>(n * sizeof(WCHAR));
    }
    // Without data a stated length means nothing, and Padded would read from null if it were kept.
    if (src == nullptr) length = 0;
    std::vector<uint8_t> copy = Padded(src, length);
    return Deliver(e, e->Name, type, copy.data(), length, context);
}

// Every value of the key, for an entry without a name (or a SUBKEY entry with a routine).
NTSTATUS DeliverAll(Registry& reg, uint64_t key, PRTL_QUERY_REGISTRY_TABLE e, PVOID context) {
    uint32_t index = 0;
    uint32_t delivered = 0;
    for (;;) {
        std::u16string name;
        Value v;
        NTSTATUS s = key ? reg.EnumValue(key, HandleKind::Kernel, index, &name, &v) : STATUS_NO_MORE_ENTRIES;
        if (s == STATUS_NO_MORE_ENTRIES) break;
        if (!NT_SUCCESS(s)) return s;
        // The routine gets a writable name, so it is given a copy: the delete below still needs
        // the name as it was enumerated.
        std::u16string nameCopy = name;
        std::vector<uint8_t> data = Padded(v.data.data(), v.data.size());
        s = Deliver(e, nameCopy.data(), v.type, data.data(), static_cast<ULONG>(v.data.size()), context);
        if (!NT_SUCCESS(s)) return s;
        // Values are counted, not calls, so an empty multi-string keeps the NOVALUE call below
        // from being made.
        ++delivered;
        if (e->Flags & RTL_QUERY_REGISTRY_DELETE)
            reg.DeleteValue(key, HandleKind::Kernel, name);  // the next value moves to this index
        else
            ++index;
    }
    if (delivered == 0 && (e->Flags & RTL_QUERY_REGISTRY_NOVALUE) && e->QueryRoutine)
        return e->QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, e->EntryContext);
    return STATUS_SUCCESS;
}

}  // namespace

// Walks the caller's table in order, keeping a current key that SUBKEY entries move and TOPKEY
// entries put back. Named entries get the value or their default, nameless ones get every value.
// The first failure ends the walk, and what earlier entries stored or deleted stays done.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context,
                                PVOID /*environment*/) {
    KeCheckPassiveLevel("RtlQueryRegistryValues");
    Registry& reg = registry::CurrentRegistry("RtlQueryRegistryValues");
    if (table == nullptr) return STATUS_INVALID_PARAMETER;
    const bool optional = (relativeTo & RTL_REGISTRY_OPTIONAL) != 0;
    const ULONG relative = relativeTo & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL);

    OwnedKey ownedTop(reg);
    uint64_t top = 0;
    if (relative & RTL_REGISTRY_HANDLE) {
        // With the HANDLE flag the path argument is really an open key handle. It remains the
        // caller's, so it isn't given to ownedTop and isn't closed here.
        top = IdOf(const_cast<PWSTR>(path));
    } else {
        std::u16string full;
        switch (relative) {
        case RTL_REGISTRY_ABSOLUTE: break;
        case RTL_REGISTRY_SERVICES: full = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\"; break;
        case RTL_REGISTRY_CONTROL: full = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\"; break;
        default: return STATUS_INVALID_PARAMETER;
        }
        if (path == nullptr) return STATUS_INVALID_PARAMETER;
        full += std::u16string_view(path, WcsLen(path));
        if (full.empty() || full[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        NTSTATUS s = reg.OpenKey(0, full, kOpenAccess, HandleKind::Kernel, &top);
        // OPTIONAL forgives only a missing key. The table isn't walked then, so no defaults are
        // delivered and the caller's places stay as they were.
        if (!NT_SUCCESS(s)) return (optional && s == STATUS_OBJECT_NAME_NOT_FOUND) ? STATUS_SUCCESS : s;
        ownedTop.Reset(top);
    }

    OwnedKey ownedSub(reg);
    uint64_t current = top;  // 0 while a SUBKEY entry named a missing key
    // The table ends at the first entry with neither a routine nor a name, so a DIRECT entry
    // without a routine doesn't end it.
    for (PRTL_QUERY_REGISTRY_TABLE e = table; e->QueryRoutine != nullptr || e->Name != nullptr; ++e) {
        if (e->Flags & RTL_QUERY_REGISTRY_TOPKEY) {
            ownedSub.Reset();
            current = top;
        }
        if (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (e->Name == nullptr) return STATUS_INVALID_PARAMETER;
            ownedSub.Reset();
            uint64_t sub = 0;
            // The name is opened below the top key, not the current one, so two SUBKEY entries in
            // a row name siblings and do not nest.
            NTSTATUS s = reg.OpenKey(top, std::u16string_view(e->Name, WcsLen(e->Name)), kOpenAccess,
                                     HandleKind::Kernel, &sub);
            if (s == STATUS_OBJECT_NAME_NOT_FOUND) {
                if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) return s;
                // The walk goes on without a key: named entries that follow get their defaults and
                // nameless ones find no values, until another SUBKEY or a TOPKEY entry sets the
                // current key again.
                current = 0;
            } else if (!NT_SUCCESS(s)) {
                return s;
            } else {
                ownedSub.Reset(sub);
                current = sub;
            }
            if (e->QueryRoutine != nullptr) {
                NTSTATUS st = DeliverAll(reg, current, e, context);
                if (!NT_SUCCESS(st)) return st;
            }
            continue;
        }
        if (e->QueryRoutine == nullptr && !(e->Flags & RTL_QUERY_REGISTRY_DIRECT)) return STATUS_INVALID_PARAMETER;
        if (e->Name == nullptr) {
            // A nameless entry may deliver many values, and a DIRECT place can hold just one.
            if (e->Flags & RTL_QUERY_REGISTRY_DIRECT) return STATUS_INVALID_PARAMETER;
            NTSTATUS st = DeliverAll(reg, current, e, context);
            if (!NT_SUCCESS(st)) return st;
            continue;
        }
        const std::u16string_view name(e->Name, WcsLen(e->Name));
        Value v;
        NTSTATUS s = current ? reg.QueryValue(current, HandleKind::Kernel, name, &v) : STATUS_OBJECT_NAME_NOT_FOUND;
        if (s == STATUS_OBJECT_NAME_NOT_FOUND) {
            if (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) return s;
            s = DeliverDefault(e, context);
            if (!NT_SUCCESS(s)) return s;
            continue;
        }
        if (!NT_SUCCESS(s)) return s;
        std::vector<uint8_t> data = Padded(v.data.data(), v.data.size());
        s = Deliver(e, e->Name, v.type, data.data(), static_cast<ULONG>(v.data.size()), context);
        if (!NT_SUCCESS(s)) return s;
        // Reached only once the value has been delivered. A failed delivery returns earlier and
        // leaves it in the registry, and a default has nothing to delete.
        if (e->Flags & RTL_QUERY_REGISTRY_DELETE) reg.DeleteValue(current, HandleKind::Kernel, name);
    }
    return STATUS_SUCCESS;
}
