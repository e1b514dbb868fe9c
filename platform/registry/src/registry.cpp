// The tree of keys, its handles and its file.

#include "registry/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/binding.h"
#include "nt/hex.h"
#include "registry/regtypes.h"
#include "file_util.h"

namespace registry {

using Json = nlohmann::json;

// One node of the tree. A parent owns its subkeys while the link upwards is weak, so no cycle
// keeps a removed branch alive; only an open handle's own pointer does that. Once a node is
// reachable from root_ or from a handle, its fields are used with mu_ held.
struct Registry::Key {
    // The spelling given when the key was made, used for listings, paths and files. Lookups go by
    // the upper-cased key of the parent's map instead.
    std::u16string name;
    std::weak_ptr<Key> parent;
    std::map<std::u16string, KeyPtr> subkeys;  // by upper-cased name, so sorted without case
    // A vector, not a map, because the order in which values were first set is part of what
    // callers see. EnumValue's index is a position in it.
    std::vector<std::pair<std::u16string, Value>> values;
    // Set when the key leaves the tree. A handle may still hold the node, so this flag is what
    // tells Resolve and HandleFor that the key is gone.
    bool deleted = false;

    // Linear search, folding case on both sides. The result is values.end() when nothing matches,
    // and it is invalidated by the next insertion or erasure in values.
    std::vector<std::pair<std::u16string, Value>>::iterator FindValue(std::u16string_view n) {
        const std::u16string want = UpcaseName(n);
        for (auto it = values.begin(); it != values.end(); ++it)
            if (UpcaseName(it->first) == want) return it;
        return values.end();
    }
};

namespace {

// Counted in UTF-16 code units for one path component, not for the whole path. Parse and FromJson
// both apply it, so a loaded file cannot hold a key name that the calls would refuse as too long.
constexpr size_t kMaxKeyNameChars = 255;
// Written by Serialize and SaveKey and compared for equality by Load. Changing the text or the
// version makes files saved earlier unreadable.
constexpr char kFormat[] = "kaldo-registry";
constexpr int kVersion = 1;

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Upcase(a[i]) != Upcase(b[i])) return false;
    return true;
}

// Replaces generic rights by the specific ones, because HandleFor tests only specific bits.
// GENERIC_READ alone (0x80000000) becomes 0x20019, which holds KEY_QUERY_VALUE and
// KEY_ENUMERATE_SUB_KEYS but not KEY_SET_VALUE.
ULONG MapAccess(ULONG access) {
    ULONG out = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
    if (access & GENERIC_READ) out |= KEY_READ;
    if (access & GENERIC_WRITE) out |= KEY_WRITE;
    if (access & GENERIC_EXECUTE) out |= KEY_READ;
    // KEY_ALL_ACCESS (0xF003F) includes the DELETE bit 0x10000 and KEY_WRITE (0x20006) does not,
    // so a handle opened with GENERIC_WRITE alone can set values but is refused by DeleteKey.
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) out |= KEY_ALL_ACCESS;
    return out;
}

// Lays the text out low byte first, whatever the byte order of the machine. "A" with a terminator
// gives 41 00 00 00.
std::vector<uint8_t> Utf16Bytes(const std::u16string& s, bool terminate) {
    std::vector<uint8_t> out;
    out.reserve((s.size() + 1) * 2);
    for (char16_t c : s) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    if (terminate) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

// The inverse of Utf16Bytes. An odd last byte is dropped, so 5 bytes give 2 units. NULs are kept;
// the callers decide where a string ends.
std::u16string Utf16FromBytes(const std::vector<uint8_t>& data) {
    std::u16string out;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        out.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    return out;
}

}  // namespace

char16_t Upcase(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    // The Latin-1 lower-case letters lie 0x20 above their capitals. 0xF7 is the division sign, and
    // 0x20 below it is the multiplication sign, so it must stay as it is. 0xFF is left out because
    // its capital lies outside Latin-1.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
    return c;
}

// Gives the form used as the key of every subkeys map. An insertion or lookup that skipped it
// would miss existing keys or create a second one differing only in case.
std::u16string UpcaseName(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = Upcase(c);
    return out;
}

Registry& CurrentRegistry(const char* routine) {
    host::HostBinding* h = host::Current();
    if (h == nullptr || h->registry == nullptr) {
        std::fprintf(stderr, "%s: the calling thread is bound to no host with a registry\n", routine);
        std::abort();
    }
    return *h->registry;
}

// ---------------------------------------------------------------- construction

Registry::Registry(std::filesystem::path folder) : folder_(std::move(folder)), root_(std::make_shared<Key>()) {
    // A new registry starts with the two keys that the rest relies on: the root, and Machine,
    // under which the user-form names HKLM and HKCR resolve.
    root_->name = u"Registry";
    auto machine = std::make_shared<Key>();
    machine->name = u"Machine";
    machine->parent = root_;
    // The map key must be the upper-cased form; under "Machine" the entry would never be found by
    // Walk.
    root_->subkeys[u"MACHINE"] = machine;
}

Registry::~Registry() = default;

// With an empty folder this is a bare "registry.json", relative to the current directory.
// SetAutoSave refuses that case.
std::filesystem::path Registry::DefaultFile() const { return folder_ / "registry.json"; }

// ---------------------------------------------------------------- paths

NTSTATUS Registry::Parse(std::u16string_view path, bool absolute, std::vector<std::u16string>* parts) {
    // Cleared first, so that a failed parse does not leave the names of an earlier path in the
    // caller's list.
    parts->clear();
    std::vector<std::u16string> raw;
    size_t start = 0;
    const bool leadingSlash = !path.empty() && path[0] == u'\\';
    if (leadingSlash) start = 1;
    // A leading backslash marks a path from the root, which contradicts being relative to a
    // handle.
    if (!absolute && leadingSlash) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    while (start < path.size()) {
        size_t end = path.find(u'\\', start);
        if (end == std::u16string_view::npos) end = path.size();
        std::u16string_view part = path.substr(start, end - start);
        if (part.empty()) return STATUS_OBJECT_NAME_INVALID;  // "a\\b"
        if (part.size() > kMaxKeyNameChars) return STATUS_OBJECT_NAME_INVALID;
        raw.emplace_back(part);
        start = end + 1;  // a single trailing backslash ends the loop here
    }
    // An empty relative path is accepted and yields no parts. OpenKey and CreateKey then end on
    // the parent key itself and return a second handle to it.
    if (!absolute) {
        *parts = std::move(raw);
        return STATUS_SUCCESS;
    }
    if (raw.empty()) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    // The first component names the root or stands for a prefix, so it is not copied.
    // "\Registry\Machine\Software" drops "Registry", and "HKLM\Software" swaps "HKLM" for
    // "Machine"; both end as {Machine, Software}. "HKCR\x" becomes {Machine, Software, Classes,
    // x}.
    size_t skip = 1;
    if (leadingSlash) {
        if (!EqualsNoCase(raw[0], u"Registry")) return STATUS_OBJECT_PATH_NOT_FOUND;
    } else if (EqualsNoCase(raw[0], u"HKEY_LOCAL_MACHINE") || EqualsNoCase(raw[0], u"HKLM")) {
        parts->push_back(u"Machine");
    } else if (EqualsNoCase(raw[0], u"HKEY_CLASSES_ROOT") || EqualsNoCase(raw[0], u"HKCR")) {
        *parts = {u"Machine", u"Software", u"Classes"};
    } else {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    for (size_t i = skip; i < raw.size(); ++i) parts->push_back(std::move(raw[i]));
    return STATUS_SUCCESS;
}

// Climbs the parent links and then writes the names from the top down, so the result has the
// stored spelling rather than the one the caller typed. Opening "HKLM\SOFTWARE" on a key made as
// "Software" gives "\Registry\Machine\Software".
std::string Registry::PathOf(const Key& key) {
    std::vector<const Key*> chain;
    std::vector<KeyPtr> keep;  // holds the parents alive while the path is built
    chain.push_back(&key);
    for (KeyPtr p = key.parent.lock(); p; p = p->parent.lock()) {
        keep.push_back(p);
        chain.push_back(p.get());
    }
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out += '\\';
        out += nt::Narrow((*it)->name);
    }
    return out;
}

// Finds the starting key and the names to follow from it, but does not walk them: OpenKey treats a
// missing name as an error while CreateKey may add it. The caller holds mu_.
NTSTATUS Registry::Resolve(uint64_t parent, HandleKind kind, std::u16string_view path,
                           std::vector<std::u16string>* parts, KeyPtr* base, std::string* basePath) const {
    if (parent == 0) {
        NTSTATUS s = Parse(path, true, parts);
        if (!NT_SUCCESS(s)) return s;
        *base = root_;
        *basePath = "\\Registry";
        return STATUS_SUCCESS;
    }
    auto it = handles_.find(parent);
    // A handle of the other kind is answered like an unknown one, so a program cannot use a kernel
    // handle by its number, nor the reverse.
    if (it == handles_.end() || it->second.kind != kind) return STATUS_INVALID_HANDLE;
    // Without this check a new key could be hung under a detached branch, where no absolute path
    // would reach it and no save would include it.
    if (it->second.key->deleted) return STATUS_KEY_DELETED;
    NTSTATUS s = Parse(path, false, parts);
    if (!NT_SUCCESS(s)) return s;
    *base = it->second.key;
    *basePath = it->second.path;
    return STATUS_SUCCESS;
}

// Follows the first count names from base and returns null at the first one that is missing. With
// count 0 it returns base itself.
Registry::KeyPtr Registry::Walk(const KeyPtr& base, const std::vector<std::u16string>& parts, size_t count) const {
    KeyPtr k = base;
    for (size_t i = 0; i < count && k; ++i) {
        auto it = k->subkeys.find(UpcaseName(parts[i]));
        k = it == k->subkeys.end() ? nullptr : it->second;
    }
    return k;
}

// Needs mu_ held. A malformed path and a missing key both give null, so callers that only look
// things up answer both in the same way.
Registry::KeyPtr Registry::FindLocked(std::string_view path) const {
    std::vector<std::u16string> parts;
    if (!NT_SUCCESS(Parse(nt::Widen(path), true, &parts))) return nullptr;
    return Walk(root_, parts, parts.size());
}

// Needs mu_ held. Returns the key at path, adding every missing key on the way, and null only when
// the path does not parse. The whole path is parsed before the first insertion, so a bad path
// leaves the tree unchanged.
Registry::KeyPtr Registry::CreateLocked(std::string_view path, NTSTATUS* status) {
    std::vector<std::u16string> parts;
    *status = Parse(nt::Widen(path), true, &parts);
    if (!NT_SUCCESS(*status)) return nullptr;
    KeyPtr k = root_;
    for (const auto& part : parts) {
        // operator[] inserts an empty pointer when the name is new, and the block below fills it
        // before anything else can look. The parent link has to be set while k is still the upper
        // key, before k moves down.
        auto& slot = k->subkeys[UpcaseName(part)];
        if (!slot) {
            slot = std::make_shared<Key>();
            slot->name = part;
            slot->parent = k;
        }
        k = slot;
    }
    *status = STATUS_SUCCESS;
    return k;
}

// Flags the whole branch, so that handles opened on keys deep inside it also answer
// STATUS_KEY_DELETED. It frees nothing: a node goes when the last pointer to it is dropped.
void Registry::MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& [_, sub] : key.subkeys) MarkDeleted(*sub);
}

// ---------------------------------------------------------------- path-based calls

NTSTATUS Registry::CreateKey(std::string_view path) {
    std::unique_lock lock(mu_);
    // An existing key is not a change. Returning here avoids counting one and, with auto-save on,
    // writing the file for nothing.
    if (FindLocked(path)) return STATUS_SUCCESS;
    NTSTATUS s;
    // FindLocked hides why a path failed, so the parse status for a malformed path comes from this
    // second pass.
    CreateLocked(path, &s);
    return NT_SUCCESS(s) ? Changed(lock) : s;
}

bool Registry::KeyExists(std::string_view path) const {
    std::lock_guard lock(mu_);
    return FindLocked(path) != nullptr;
}

NTSTATUS Registry::DeleteKey(std::string_view path) {
    std::unique_lock lock(mu_);
    KeyPtr k = FindLocked(path);
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
    KeyPtr parent = k->parent.lock();
    // The root has no parent, and the keys directly below it, such as Machine, are fixed. Deleting
    // "HKLM" is therefore refused, while deleting "HKLM\Software" passes this check.
    if (!parent || parent == root_) return STATUS_ACCESS_DENIED;
    if (!k->subkeys.empty()) return STATUS_CANNOT_DELETE;
    // k holds the node alive past the erase; without that pointer the map entry could be its last
    // owner and MarkDeleted would touch freed memory.
    parent->subkeys.erase(UpcaseName(k->name));
    MarkDeleted(*k);
    return Changed(lock);
}

NTSTATUS Registry::DeleteTree(std::string_view path) {
    std::unique_lock lock(mu_);
    KeyPtr k = FindLocked(path);
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
    KeyPtr parent = k->parent.lock();
    if (!parent || parent == root_) return STATUS_ACCESS_DENIED;
    // Erasing this one entry detaches the whole branch at once. The flags set next are for handles
    // that still point into it.
    parent->subkeys.erase(UpcaseName(k->name));
    MarkDeleted(*k);
    return Changed(lock);
}

NTSTATUS Registry::SetValue(std::string_view path, std::string_view name, uint32_t type,
                            std::span<const uint8_t> data) {
    std::unique_lock lock(mu_);
    NTSTATUS s;
    // Creating the key and setting its value happen under one lock and count as one change, so no
    // other thread or save sees the key without the value.
    KeyPtr k = CreateLocked(path, &s);
    if (!k) return s;
    std::u16string wname = nt::Widen(name);
    Value v{type, std::vector<uint8_t>(data.begin(), data.end())};
    // Overwriting keeps the value's position and the spelling of its name from the first set; only
    // type and data are replaced. A new name goes to the end.
    auto it = k->FindValue(wname);
    if (it != k->values.end())
        it->second = std::move(v);
    else
        k->values.emplace_back(std::move(wname), std::move(v));
    return Changed(lock);
}

std::optional<Value> Registry::GetValue(std::string_view path, std::string_view name) const {
    std::lock_guard lock(mu_);
    KeyPtr k = FindLocked(path);
    if (!k) return std::nullopt;
    auto it = k->FindValue(nt::Widen(name));
    if (it == k->values.end()) return std::nullopt;
    return it->second;
}

NTSTATUS Registry::DeleteValue(std::string_view path, std::string_view name) {
    std::unique_lock lock(mu_);
    KeyPtr k = FindLocked(path);
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto it = k->FindValue(nt::Widen(name));
    if (it == k->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Later values move down one place, so an index that a caller is using with EnumValue now
    // names the following value.
    k->values.erase(it);
    return Changed(lock);
}

std::vector<std::string> Registry::SubKeys(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    if (KeyPtr k = FindLocked(path))
        for (const auto& [_, sub] : k->subkeys) out.push_back(nt::Narrow(sub->name));
    return out;
}

std::vector<std::pair<std::string, Value>> Registry::Values(std::string_view path) const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, Value>> out;
    // A missing key gives an empty list, just like a key without values; KeyExists tells them
    // apart.
    if (KeyPtr k = FindLocked(path))
        for (const auto& [n, v] : k->values) out.emplace_back(nt::Narrow(n), v);
    return out;
}

NTSTATUS Registry::SetDword(std::string_view path, std::string_view name, uint32_t v) {
    // REG_DWORD data is stored low byte first: 0x12345678 becomes 78 56 34 12. GetDword reads it
    // back in the same order.
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 24)};
    return SetValue(path, name, REG_DWORD, b);
}

NTSTATUS Registry::SetString(std::string_view path, std::string_view name, std::string_view text, uint32_t type) {
    return SetValue(path, name, type, Utf16Bytes(nt::Widen(text), true));
}

NTSTATUS Registry::SetMultiString(std::string_view path, std::string_view name, const std::vector<std::string>& list) {
    std::u16string all;
    for (const auto& s : list) {
        all += nt::Widen(s);
        all.push_back(0);
    }
    // The final Utf16Bytes adds the closing NUL. {"a", "bc"} gives a, NUL, b, c, NUL, NUL: 6
    // units, 12 bytes. An empty list has no string to bring a first NUL, so one is added here and
    // the data is two NULs, 4 bytes.
    if (list.empty()) all.push_back(0);
    return SetValue(path, name, REG_MULTI_SZ, Utf16Bytes(all, true));
}

NTSTATUS Registry::SetBinary(std::string_view path, std::string_view name, std::span<const uint8_t> data) {
    return SetValue(path, name, REG_BINARY, data);
}

std::optional<uint32_t> Registry::GetDword(std::string_view path, std::string_view name) const {
    auto v = GetValue(path, name);
    if (!v || v->type != REG_DWORD || v->data.size() != 4) return std::nullopt;
    // The top byte is widened to unsigned before the shift, because a byte of 0x80 or more moved
    // up by 24 would run into the sign bit of an int.
    return static_cast<uint32_t>(v->data[0] | (v->data[1] << 8) | (v->data[2] << 16) |
                                 (static_cast<uint32_t>(v->data[3]) << 24));
}

std::optional<std::string> Registry::GetString(std::string_view path, std::string_view name) const {
    auto v = GetValue(path, name);
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    std::u16string s = Utf16FromBytes(v->data);
    // Data set through SetBinary-like raw calls may lack a terminator or hold more after it: the
    // text ends at the first NUL, or at the end of the data when there is none.
    if (auto nul = s.find(u'\0'); nul != std::u16string::npos) s.resize(nul);
    return nt::Narrow(s);
}

std::optional<std::vector<std::string>> Registry::GetMultiString(std::string_view path, std::string_view name) const {
    auto v = GetValue(path, name);
    if (!v || v->type != REG_MULTI_SZ) return std::nullopt;
    std::u16string s = Utf16FromBytes(v->data);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find(u'\0', start);
        // A last string without its NUL is still returned, ending at the end of the data.
        if (end == std::u16string::npos) end = s.size();
        // For a, NUL, b, c, NUL, NUL the strings start at 0 and 2, and at 5 the NUL is met at
        // once. It follows that an empty string cannot be an element: reading stops there.
        if (end == start) break;  // the empty string closes the list
        out.push_back(nt::Narrow(std::u16string_view(s).substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// ---------------------------------------------------------------- failures and handles

void Registry::FailNext(Operation op, NTSTATUS status, unsigned count) {
    std::lock_guard lock(mu_);
    // The enum's value is the index of the queue. failures_ has one queue for each of the five
    // operations, so a new Operation needs a longer array.
    for (unsigned i = 0; i < count; ++i) failures_[static_cast<size_t>(op)].push_back(status);
}

void Registry::ClearFailures() {
    std::lock_guard lock(mu_);
    for (auto& q : failures_) q.clear();
}

// Takes one queued status, with mu_ held; STATUS_SUCCESS means that the call goes ahead. A success
// status can be queued too and lets one call pass: two of them followed by an error make the third
// call fail. Callers ask before they check the handle, so a call that would have failed anyway
// still uses up an entry.
NTSTATUS Registry::TakeFailure(Operation op) {
    auto& q = failures_[static_cast<size_t>(op)];
    if (q.empty()) return STATUS_SUCCESS;
    NTSTATUS s = q.front();
    q.pop_front();
    return s;
}

std::vector<OpenHandle> Registry::OpenHandles() const {
    std::lock_guard lock(mu_);
    std::vector<OpenHandle> out;
    for (const auto& [id, h] : handles_) out.push_back({id, h.kind, h.path});
    return out;
}

// Needs mu_ held. Numbers run 0x104, 0x108, 0x10C and are not reused after Close, so a stale
// handle is not mistaken for a newer one. 0 is never handed out at the start of the range, as it
// means "no parent" to Resolve.
uint64_t Registry::NewHandle(KeyPtr key, ULONG access, HandleKind kind, std::string path) {
    uint64_t id = nextHandle_;
    nextHandle_ += 4;
    // The rights are mapped once, here, and are fixed for the life of the handle.
    handles_.emplace(id, Handle{std::move(key), MapAccess(access), kind, std::move(path)});
    return id;
}

// The common check of the handle-level calls; need lists the rights that must all be present.
// Rights are tested before deletion, so a handle lacking them answers STATUS_ACCESS_DENIED even on
// a deleted key. *out points into handles_ and may be used only while mu_ is held and the entry
// exists.
NTSTATUS Registry::HandleFor(uint64_t handle, HandleKind kind, ULONG need, Handle** out) {
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.kind != kind) return STATUS_INVALID_HANDLE;
    if ((it->second.access & need) != need) return STATUS_ACCESS_DENIED;
    if (it->second.key->deleted) return STATUS_KEY_DELETED;
    *out = &it->second;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- handle-level calls

NTSTATUS Registry::OpenKey(uint64_t parent, std::u16string_view path, ULONG access, HandleKind kind,
                           uint64_t* handle, bool injectable) {
    std::lock_guard lock(mu_);
    if (injectable) {
        if (NTSTATUS f = TakeFailure(Operation::Open); !NT_SUCCESS(f)) return f;
    }
    std::vector<std::u16string> parts;
    KeyPtr base;
    std::string basePath;
    NTSTATUS s = Resolve(parent, kind, path, &parts, &base, &basePath);
    if (!NT_SUCCESS(s)) return s;
    // Any missing name on the way, not just the last one, gives the same not-found status.
    KeyPtr k = Walk(base, parts, parts.size());
    if (!k) return STATUS_OBJECT_NAME_NOT_FOUND;
    *handle = NewHandle(k, access, kind, PathOf(*k));
    return STATUS_SUCCESS;
}

NTSTATUS Registry::CreateKey(uint64_t parent, std::u16string_view path, ULONG access, HandleKind kind,
                             bool createParents, bool* created, uint64_t* handle) {
    std::unique_lock lock(mu_);
    if (NTSTATUS f = TakeFailure(Operation::Create); !NT_SUCCESS(f)) return f;
    std::vector<std::u16string> parts;
    KeyPtr base;
    std::string basePath;
    NTSTATUS s = Resolve(parent, kind, path, &parts, &base, &basePath);
    if (!NT_SUCCESS(s)) return s;
    KeyPtr k = base;
    // Stays false when every name already exists. The caller then learns that the key was opened,
    // not created, and no change is counted or saved.
    bool made = false;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto found = k->subkeys.find(UpcaseName(parts[i]));
        if (found != k->subkeys.end()) {
            k = found->second;
            continue;
        }
        // A missing name can only be followed by more missing ones, so this test fails before
        // anything is inserted. With only A present, A\B\C stops at i = 1 because 2 < 3, while A\B
        // passes and creates B.
        if (!createParents && i + 1 < parts.size()) return STATUS_OBJECT_NAME_NOT_FOUND;
        auto sub = std::make_shared<Key>();
        sub->name = parts[i];
        sub->parent = k;
        k->subkeys.emplace(UpcaseName(parts[i]), sub);
        k = sub;
        made = true;
    }
    if (created) *created = made;
    *handle = NewHandle(k, access, kind, PathOf(*k));
    // The key exists in the tree (and the handle is open) whatever the save says.
    return made ? Changed(lock) : STATUS_SUCCESS;
}

NTSTATUS Registry::QueryValue(uint64_t handle, HandleKind kind, std::u16string_view name, Value* value) {
    std::lock_guard lock(mu_);
    if (NTSTATUS f = TakeFailure(Operation::Query); !NT_SUCCESS(f)) return f;
    Handle* h;
    if (NTSTATUS s = HandleFor(handle, kind, KEY_QUERY_VALUE, &h); !NT_SUCCESS(s)) return s;
    auto it = h->key->FindValue(name);
    if (it == h->key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    *value = it->second;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::SetValue(uint64_t handle, HandleKind kind, std::u16string_view name, uint32_t type,
                            std::span<const uint8_t> data) {
    std::unique_lock lock(mu_);
    if (NTSTATUS f = TakeFailure(Operation::Set); !NT_SUCCESS(f)) return f;
    Handle* h;
    if (NTSTATUS s = HandleFor(handle, kind, KEY_SET_VALUE, &h); !NT_SUCCESS(s)) return s;
    Value v{type, std::vector<uint8_t>(data.begin(), data.end())};
    // Setting the same data again is not detected: it counts as a change and, with auto-save on,
    // is saved like any other.
    auto it = h->key->FindValue(name);
    if (it != h->key->values.end())
        it->second = std::move(v);
    else
        h->key->values.emplace_back(std::u16string(name), std::move(v));
    return Changed(lock);
}

NTSTATUS Registry::DeleteValue(uint64_t handle, HandleKind kind, std::u16string_view name) {
    std::unique_lock lock(mu_);
    if (NTSTATUS f = TakeFailure(Operation::Delete); !NT_SUCCESS(f)) return f;
    Handle* h;
    // Removing a value changes the key's content, so it needs KEY_SET_VALUE; the DELETE right is
    // for removing the key itself.
    if (NTSTATUS s = HandleFor(handle, kind, KEY_SET_VALUE, &h); !NT_SUCCESS(s)) return s;
    auto it = h->key->FindValue(name);
    if (it == h->key->values.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    h->key->values.erase(it);
    return Changed(lock);
}

NTSTATUS Registry::DeleteKey(uint64_t handle, HandleKind kind) {
    std::unique_lock lock(mu_);
    if (NTSTATUS f = TakeFailure(Operation::Delete); !NT_SUCCESS(f)) return f;
    Handle* h;
    if (NTSTATUS s = HandleFor(handle, kind, DELETE, &h); !NT_SUCCESS(s)) return s;
    KeyPtr k = h->key;
    KeyPtr parent = k->parent.lock();
    if (!parent || parent == root_) return STATUS_ACCESS_DENIED;
    if (!k->subkeys.empty()) return STATUS_CANNOT_DELETE;
    parent->subkeys.erase(UpcaseName(k->name));
    // Flagging this one node is enough, since the check above has shown that it has no subkeys.
    // The entry in handles_ stays, so the caller still has to close the handle.
    k->deleted = true;
    return Changed(lock);
}

NTSTATUS Registry::EnumKey(uint64_t handle, HandleKind kind, uint32_t index, std::u16string* name) {
    std::lock_guard lock(mu_);
    Handle* h;
    if (NTSTATUS s = HandleFor(handle, kind, KEY_ENUMERATE_SUB_KEYS, &h); !NT_SUCCESS(s)) return s;
    // Unlike EnumValue, this call takes no injected failure.
    if (index >= h->key->subkeys.size()) return STATUS_NO_MORE_ENTRIES;
    auto it = h->key->subkeys.begin();
    // A map has no direct index, so this steps from the start to the wanted place in the sorted
    // order. Keys added or removed between calls shift the positions: after deleting the key at
    // index 0, the next one is at 0, not 1.
    std::advance(it, index);
    *name = it->second->name;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::EnumValue(uint64_t handle, HandleKind kind, uint32_t index, std::u16string* name, Value* value) {
    std::lock_guard lock(mu_);
    if (NTSTATUS f = TakeFailure(Operation::Query); !NT_SUCCESS(f)) return f;
    Handle* h;
    if (NTSTATUS s = HandleFor(handle, kind, KEY_QUERY_VALUE, &h); !NT_SUCCESS(s)) return s;
    if (index >= h->key->values.size()) return STATUS_NO_MORE_ENTRIES;
    *name = h->key->values[index].first;
    *value = h->key->values[index].second;
    return STATUS_SUCCESS;
}

NTSTATUS Registry::Close(uint64_t handle, HandleKind kind) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(handle);
    // Deletion is not checked here, so a handle to a deleted key can still be closed. Erasing the
    // entry drops its pointer, which frees a detached node that nothing else holds.
    if (it == handles_.end() || it->second.kind != kind) return STATUS_INVALID_HANDLE;
    handles_.erase(it);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- files

namespace {

// A template because Registry::Key is private: code outside the class cannot name the type but can
// have it deduced. To calls itself for each subkey, and the caller must hold mu_ for the whole
// walk.
struct KeyJson {
    template <typename KeyT>
    static Json To(const KeyT& key) {
        Json values = Json::array();
        for (const auto& [n, v] : key.values)
            values.push_back({{"name", nt::Narrow(n)}, {"type", v.type}, {"data", nt::ToHex(v.data)}});
        Json keys = Json::array();
        for (const auto& [_, sub] : key.subkeys) keys.push_back(To(*sub));
        return {{"name", nt::Narrow(key.name)}, {"values", std::move(values)}, {"keys", std::move(keys)}};
    }
};

}  // namespace

// Builds a key from its JSON; throws std::runtime_error naming where the fault is.
namespace {

// key and self are the same node: key is filled in, and self is what its subkeys store as their
// parent. where grows with the depth, as in "key.keys[0].values[2]", so an error points at the
// exact place. A throw leaves the node half filled, and Load then discards the whole new tree.
template <typename KeyT, typename Ptr>
void FromJson(const Json& j, const std::string& where, KeyT& key, const Ptr& self) {
    if (!j.is_object()) throw std::runtime_error(where + " is not an object");
    auto name = j.find("name");
    if (name == j.end() || !name->is_string()) throw std::runtime_error(where + " has no \"name\" text");
    key.name = nt::Widen(name->get<std::string>());
    // "values" and "keys" may be absent, which reads as none; if present, they must be arrays.
    auto values = j.find("values");
    if (values != j.end()) {
        if (!values->is_array()) throw std::runtime_error(where + ".values is not an array");
        for (size_t i = 0; i < values->size(); ++i) {
            const Json& v = (*values)[i];
            const std::string at = where + ".values[" + std::to_string(i) + "]";
            // Each contains() comes before the matching v["..."], because indexing a const JSON
            // object with an absent name is undefined. The unsigned test also turns away negative
            // and fractional types.
            if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
                !v["type"].is_number_unsigned() || !v.contains("data") || !v["data"].is_string())
                throw std::runtime_error(at + " needs \"name\" (text), \"type\" (number) and \"data\" (hex text)");
            Value val;
            uint64_t type = v["type"].get<uint64_t>();
            if (type > 0xFFFFFFFFull) throw std::runtime_error(at + ".type is out of range");
            val.type = static_cast<uint32_t>(type);
            if (!nt::FromHex(v["data"].get<std::string>(), &val.data)) throw std::runtime_error(at + ".data is not hex");
            std::u16string vn = nt::Widen(v["name"].get<std::string>());
            // Names that differ only in case count as repeats. If both were kept, FindValue would
            // only ever reach the first.
            if (key.FindValue(vn) != key.values.end())
                throw std::runtime_error(at + " repeats the value name \"" + v["name"].get<std::string>() + "\"");
            key.values.emplace_back(std::move(vn), std::move(val));
        }
    }
    auto keys = j.find("keys");
    if (keys != j.end()) {
        if (!keys->is_array()) throw std::runtime_error(where + ".keys is not an array");
        for (size_t i = 0; i < keys->size(); ++i) {
            auto sub = std::make_shared<KeyT>();
            sub->parent = self;
            const std::string at = where + ".keys[" + std::to_string(i) + "]";
            // The subkey is read before its name is checked, since the name is only known
            // afterwards and is needed as the map key below. Calls nest as deep as the keys do.
            FromJson((*keys)[i], at, *sub, sub);
            // Parse splits at backslashes and refuses empty parts, so a key with such a name could
            // not be reached by any path.
            if (sub->name.empty() || sub->name.find(u'\\') != std::u16string::npos ||
                sub->name.size() > kMaxKeyNameChars)
                throw std::runtime_error(at + " has an invalid key name");
            // emplace leaves an existing entry alone and reports false, which is how a repeated
            // name is noticed.
            if (!key.subkeys.emplace(UpcaseName(sub->name), sub).second)
                throw std::runtime_error(at + " repeats the key name \"" + nt::Narrow(sub->name) + "\"");
        }
    }
}

}  // namespace

std::string Registry::Serialize() const {
    // Load insists on this "path", which tells a whole registry from a branch: SaveKey writes the
    // path of its own key there.
    Json doc = {{"format", kFormat}, {"version", kVersion}, {"path", "\\Registry"}, {"key", KeyJson::To(*root_)}};
    std::string text = doc.dump(1);
    text.push_back('\n');
    return text;
}

void Registry::Save(const std::filesystem::path& file) const {
    // In line with the auto-saves, so that an older tree never lands over a newer one.
    std::lock_guard save(saveMu_);
    std::string text;
    uint64_t upTo = 0;
    {
        // mu_ is held only while the text is made, so a slow disk does not hold up other calls.
        // The change count is read under the same lock and so matches exactly what the text
        // contains.
        std::lock_guard lock(mu_);
        text = Serialize();
        upTo = changes_;
    }
    std::string error;
    if (!WriteFileDurably(file, text, false, &error))
        throw RegistryFileError("cannot save the registry to '" + file.string() + "': " + error);
    // Only a save to the default file spares a waiting auto-save its work; a copy written
    // elsewhere does not. Paths are compared as spelled.
    if (file == DefaultFile()) savedChanges_ = std::max(savedChanges_, upTo);
}

void Registry::Load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw RegistryFileError("cannot read the registry file '" + file.string() + "': " + std::strerror(errno));
    std::stringstream buf;
    buf << in.rdbuf();
    // The new tree is built aside and without the lock. Every error up to the swap at the end
    // therefore leaves the current tree and its handles untouched.
    auto fresh = std::make_shared<Key>();
    try {
        Json doc = Json::parse(buf.str());
        if (!doc.is_object() || doc.value("format", "") != kFormat)
            throw std::runtime_error("it is not a registry file (no \"format\": \"kaldo-registry\")");
        if (!doc.contains("version") || doc["version"] != kVersion)
            throw std::runtime_error("unknown version (this program reads version 1)");
        if (doc.value("path", "") != "\\Registry" || !doc.contains("key"))
            throw std::runtime_error("it holds a saved key, not a whole registry");
        FromJson(doc["key"], "key", *fresh, fresh);
        if (!EqualsNoCase(fresh->name, u"Registry")) throw std::runtime_error("its root key is not \"Registry\"");
    } catch (const std::exception& e) {
        // Parser errors, type errors and the faults found by FromJson all arrive here and leave as
        // the one exception type that callers expect.
        throw RegistryFileError("the registry file '" + file.string() + "' is corrupt: " + e.what());
    }
    // The root's name was compared without case, so the standard spelling is put back for paths
    // built from it.
    fresh->name = u"Registry";
    // A file without a Machine key is accepted, and the key is added as in the constructor.
    if (!fresh->subkeys.count(u"MACHINE")) {
        auto machine = std::make_shared<Key>();
        machine->name = u"Machine";
        machine->parent = fresh;
        fresh->subkeys[u"MACHINE"] = machine;
    }
    std::lock_guard lock(mu_);
    // The old tree is flagged before it is let go, because handles keep parts of it alive and
    // would otherwise go on working on keys that are no longer in the registry.
    MarkDeleted(*root_);
    root_ = std::move(fresh);
}

// ---------------------------------------------------------------- auto-save

NTSTATUS Registry::Changed(std::unique_lock<std::mutex>& lock) {
    // The number identifies this change for SaveThrough. Changes are counted with auto-save off as
    // well.
    const uint64_t change = ++changes_;
    const bool autoSave = autoSave_;
    // SaveThrough takes saveMu_ and then mu_. Calling it with mu_ still held would reverse that
    // order and lock mu_ twice, a deadlock.
    lock.unlock();
    return autoSave ? SaveThrough(change) : STATUS_SUCCESS;
}

// Returns once the file holds the given change. If changes 5, 6 and 7 are made while an earlier
// save runs, the first of their threads to get saveMu_ writes all three and sets savedChanges_ to
// 7; the other two find their number covered and return without writing.
NTSTATUS Registry::SaveThrough(uint64_t change) {
    std::lock_guard save(saveMu_);
    // A save that began after this change took it along.
    if (savedChanges_ >= change) return STATUS_SUCCESS;
    std::string text;
    uint64_t upTo = 0;
    {
        std::lock_guard lock(mu_);
        // Asked again because auto-save may have been turned off while this thread waited for
        // saveMu_.
        if (!autoSave_) return STATUS_SUCCESS;
        text = Serialize();
        upTo = changes_;
    }
    std::string error;
    // savedChanges_ is left as it was, so a thread waiting behind this one, or the next change,
    // writes the whole tree again.
    if (!WriteFileDurably(DefaultFile(), text, false, &error)) return STATUS_REGISTRY_IO_FAILED;
    savedChanges_ = upTo;
    ++autoSaves_;
    return STATUS_SUCCESS;
}

void Registry::SetAutoSave(bool on) {
    if (on && folder_.empty()) throw std::invalid_argument("a registry without a folder cannot save itself");
    std::lock_guard save(saveMu_);
    std::string text;
    uint64_t upTo = 0;
    {
        std::lock_guard lock(mu_);
        // On before the first save: a change made meanwhile waits for that
        // save and is saved after it.
        autoSave_ = on;
        // Turning it off writes nothing. Threads already waiting for saveMu_ then see the flag and
        // return without a save.
        if (!on) return;
        text = Serialize();
        upTo = changes_;
    }
    std::string error;
    // saveMu_ is held from the top of the method through this write, so no auto-save can run
    // between setting the flag and knowing whether the first save worked. On failure the flag is
    // taken back before the exception leaves.
    if (!WriteFileDurably(DefaultFile(), text, false, &error)) {
        std::lock_guard lock(mu_);
        autoSave_ = false;
        throw RegistryFileError("cannot save the registry to '" + DefaultFile().string() + "': " + error);
    }
    // Changes up to this point need no save of their own. This first save is not counted in
    // autoSaves_.
    savedChanges_ = upTo;
}

bool Registry::AutoSave() const {
    std::lock_guard lock(mu_);
    return autoSave_;
}

uint64_t Registry::AutoSaves() const {
    // Waits for a save under way, so the count includes it if it succeeds.
    std::lock_guard save(saveMu_);
    return autoSaves_;
}

// The text is made under mu_ and written after the lock is released, as in Save. saveMu_ is not
// needed: the exclusive write never replaces a file, so it cannot put an older tree over a newer
// one.
NTSTATUS Registry::SaveKey(uint64_t handle, HandleKind kind, const std::filesystem::path& file) {
    std::string text;
    {
        std::lock_guard lock(mu_);
        Handle* h;
        // The right to query values is enough for the whole branch; the subkeys are not checked
        // one by one.
        if (NTSTATUS s = HandleFor(handle, kind, KEY_QUERY_VALUE, &h); !NT_SUCCESS(s)) return s;
        Json doc = {{"format", kFormat}, {"version", kVersion}, {"path", PathOf(*h->key)}, {"key", KeyJson::To(*h->key)}};
        text = doc.dump(1);
    }
    text.push_back('\n');
    std::string error;
    int err = 0;
    if (!WriteFileDurably(file, text, true, &error, &err)) {
        // The errno value, not the text, picks the status, so that the caller can tell an existing
        // file, a missing folder and a refused write apart.
        if (err == EEXIST) return STATUS_OBJECT_NAME_COLLISION;
        if (err == ENOENT || err == ENOTDIR) return STATUS_OBJECT_PATH_NOT_FOUND;
        if (err == EACCES || err == EPERM || err == EROFS) return STATUS_ACCESS_DENIED;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- error codes

uint32_t Win32ErrorFromStatus(NTSTATUS status) {
    // The cast lets the status match the unsigned labels, which have the top bit set for errors
    // and warnings.
    switch (static_cast<uint32_t>(status)) {
    case 0x00000000u: return 0;      // ERROR_SUCCESS
    case 0xC0000034u:                // STATUS_OBJECT_NAME_NOT_FOUND
        return 2;                    // ERROR_FILE_NOT_FOUND
    case 0xC000003Au: return 3;      // STATUS_OBJECT_PATH_NOT_FOUND: ERROR_PATH_NOT_FOUND
    case 0xC0000022u:                // STATUS_ACCESS_DENIED
    case 0xC0000121u: return 5;      // STATUS_CANNOT_DELETE: ERROR_ACCESS_DENIED
    case 0xC0000008u: return 6;      // ERROR_INVALID_HANDLE
    case 0xC0000017u: return 8;      // STATUS_NO_MEMORY: ERROR_NOT_ENOUGH_MEMORY
    case 0xC000009Au: return 1450;   // STATUS_INSUFFICIENT_RESOURCES: ERROR_NO_SYSTEM_RESOURCES
    case 0xC000000Du: return 87;     // ERROR_INVALID_PARAMETER
    case 0xC0000023u: return 122;    // STATUS_BUFFER_TOO_SMALL: ERROR_INSUFFICIENT_BUFFER
    case 0x80000005u: return 234;    // STATUS_BUFFER_OVERFLOW: ERROR_MORE_DATA
    case 0x8000001Au: return 259;    // STATUS_NO_MORE_ENTRIES: ERROR_NO_MORE_ITEMS
    case 0xC0000033u: return 123;    // STATUS_OBJECT_NAME_INVALID: ERROR_INVALID_NAME
    case 0xC000003Bu: return 161;    // STATUS_OBJECT_PATH_SYNTAX_BAD: ERROR_BAD_PATHNAME
    case 0xC0000035u: return 183;    // STATUS_OBJECT_NAME_COLLISION: ERROR_ALREADY_EXISTS
    case 0xC000017Cu: return 1018;   // ERROR_KEY_DELETED
    case 0xC0000024u: return 1629;   // STATUS_OBJECT_TYPE_MISMATCH: ERROR_DATATYPE_MISMATCH
    case 0xC00000BBu: return 50;     // STATUS_NOT_SUPPORTED: ERROR_NOT_SUPPORTED
    case 0xC0000185u: return 1117;   // STATUS_IO_DEVICE_ERROR: ERROR_IO_DEVICE
    case 0xC0000061u: return 1314;   // STATUS_PRIVILEGE_NOT_HELD: ERROR_PRIVILEGE_NOT_HELD
    // Statuses without an entry end here, among them STATUS_REGISTRY_IO_FAILED (0xC000014D), which
    // a failed auto-save gives.
    default: return 31;              // ERROR_GEN_FAILURE
    }
}

}  // namespace registry
