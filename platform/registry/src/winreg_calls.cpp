// The host side of the programs' registry calls ("reg.*").

#include <string>

#include "channel/channel.h"
#include "registry/registry.h"
#include "registry/winreg.h"

using channel::Json;
using registry::HandleKind;
using registry::Registry;

namespace {

// Answers the programs' "reg.*" channel calls by running them against the registry of the calling
// host. RegisterCalls installs one handler per call; each finds the registry through RegistryOf,
// turns the program's key and names into registry terms, and replies with a Win32 "status". Result
// fields are added only when that status is a success. Calls that name a subkey resolve it through
// Target, while those that work on a key itself go through WithKey, which supplies a temporary
// handle for a predefined key. Handles from "reg.open" and "reg.create" stay open until
// "reg.close".
constexpr uint64_t kClassesRoot = 0x80000000u;
constexpr uint64_t kLocalMachine = 0x80000002u;
constexpr const char* kBackupPrivilege = "SeBackupPrivilege";

// The range holds 16 ids, though Target maps only two of them to a path. The others still count as
// predefined, so Target refuses them instead of passing them to the registry as ordinary handles.
bool IsPredefined(uint64_t key) { return key >= 0x80000000u && key <= 0x8000000Fu; }

// Throws instead of returning a status, so a handler stops before it reads any argument. The
// reference is borrowed from the binding.
Registry& RegistryOf(host::HostBinding& h) {
    if (h.registry == nullptr) throw channel::CallError(ERROR_INVALID_HANDLE, "host " + h.name + " has no registry");
    return *h.registry;
}

// The registry reports NTSTATUS while programs expect Win32 codes, and the conversion happens
// here. Handlers keep the NTSTATUS itself for their NT_SUCCESS tests.
Json Status(NTSTATUS s) { return {{"status", registry::Win32ErrorFromStatus(s)}}; }

// Where a (key, subkey) pair points: a predefined key becomes an absolute
// path, any other key stays the parent of a relative one.
NTSTATUS Target(uint64_t key, const std::string& sub, uint64_t* parent, std::u16string* path) {
    const std::u16string wsub = nt::Widen(sub);
    // A subkey of an ordinary handle is passed on unchecked; the leading backslash test below
    // covers predefined keys only.
    if (!IsPredefined(key)) {
        *parent = key;
        *path = wsub;
        return STATUS_SUCCESS;
    }
    *parent = 0;
    // For example, kLocalMachine with "Software\Foo" gives \Registry\Machine\Software\Foo, and
    // kClassesRoot with ".txt" gives \Registry\Machine\Software\Classes\.txt. Parent 0 goes with
    // these absolute paths.
    if (key == kLocalMachine)
        *path = u"\\Registry\\Machine";
    else if (key == kClassesRoot)
        *path = u"\\Registry\\Machine\\Software\\Classes";
    else
        return STATUS_INVALID_HANDLE;  // the other predefined keys are not simulated
    // An empty subkey means the root itself and adds no trailing backslash; WithKey relies on
    // this. A leading backslash is refused because the join would otherwise put two in a row. The
    // outputs are meaningful only on success.
    if (!wsub.empty()) {
        if (wsub[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
        *path += u'\\';
        *path += wsub;
    }
    return STATUS_SUCCESS;
}

// Runs `f` on a handle for `key`; a predefined key is opened for the call
// and closed after it.
template <typename F>
NTSTATUS WithKey(Registry& reg, uint64_t key, F&& f) {
    // The program's own handle is used as it is and stays open afterwards.
    if (!IsPredefined(key)) return f(key);
    uint64_t parent;
    std::u16string path;
    NTSTATUS s = Target(key, "", &parent, &path);
    if (!NT_SUCCESS(s)) return s;
    // WithKey isn't told what f will do, which may be reading, writing, enumerating or saving, so
    // the temporary handle gets KEY_ALL_ACCESS.
    uint64_t h;
    // Opening the root of a predefined key is not a call the program made,
    // so it must not take an injected Open failure meant for one.
    s = reg.OpenKey(parent, path, KEY_ALL_ACCESS, HandleKind::User, &h, false);
    if (!NT_SUCCESS(s)) return s;
    // The status of f is what the caller gets; the result of Close is dropped so that it can't
    // hide a failure of f.
    s = f(h);
    reg.Close(h, HandleKind::User);
    return s;
}

// A file name for RegSaveKeyW: relative to the host's folder and never
// outside it.
NTSTATUS SavePath(const Registry& reg, const std::string& file, std::filesystem::path* out) {
    // A registry without a folder has nowhere to save, so every name fails.
    if (reg.Folder().empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
    std::string rel = file;
    // Separators are unified first, so the tests below need to look for '/' only, and "a\..\b"
    // splits into parts even where a backslash is an ordinary file name character.
    for (char& c : rel)
        if (c == '\\') c = '/';
    // Joining an absolute path with operator/ would discard the folder, so rooted names must be
    // refused before the join. The colon test catches both "C:\x" and "C:x".
    if (rel.empty() || rel[0] == '/' || (rel.size() >= 2 && rel[1] == ':')) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::filesystem::path p(rel);
    // Whole parts are compared, so "a..b" is accepted, while "a/../b" is refused even though it
    // would end up inside the folder.
    for (const auto& part : p)
        if (part == "..") return STATUS_OBJECT_PATH_SYNTAX_BAD;
    *out = reg.Folder() / p;
    return STATUS_SUCCESS;
}

}  // namespace

namespace registry {

// The handlers capture nothing and take the host from their binding argument, so one registration
// serves whichever host a call comes from.
void RegisterCalls() {
    channel::RegisterHandler("reg.open", [](host::HostBinding& h, const Json& a) {
        Registry& reg = RegistryOf(h);
        uint64_t parent, id = 0;
        std::u16string path;
        // "sub" may be missing here, which means the key itself; "reg.create" and "reg.delete_key"
        // require it.
        NTSTATUS s = Target(a.at("key").get<uint64_t>(), a.value("sub", ""), &parent, &path);
        // Unlike in WithKey, a predefined key is opened with the access mask the program asked
        // for, because the program keeps this handle.
        if (NT_SUCCESS(s)) s = reg.OpenKey(parent, path, a.at("sam").get<ULONG>(), HandleKind::User, &id);
        Json r = Status(s);
        if (NT_SUCCESS(s)) r["key"] = id;
        return r;
    });
    channel::RegisterHandler("reg.create", [](host::HostBinding& h, const Json& a) {
        Registry& reg = RegistryOf(h);
        uint64_t parent, id = 0;
        std::u16string path;
        bool created = false;
        NTSTATUS s = Target(a.at("key").get<uint64_t>(), a.at("sub").get<std::string>(), &parent, &path);
        if (NT_SUCCESS(s))
            s = reg.CreateKey(parent, path, a.at("sam").get<ULONG>(), HandleKind::User, true, &created, &id);
        Json r = Status(s);
        if (NT_SUCCESS(s)) {
            r["key"] = id;
            // The created flag is the only thing that tells a new key from one that already
            // existed, as both cases succeed.
            r["disposition"] = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
        return r;
    });
    channel::RegisterHandler("reg.query", [](host::HostBinding& h, const Json& a) {
        Registry& reg = RegistryOf(h);
        Value v;
        NTSTATUS s = WithKey(reg, a.at("key").get<uint64_t>(), [&](uint64_t k) {
            return reg.QueryValue(k, HandleKind::User, nt::Widen(a.at("name").get<std::string>()), &v);
        });
        Json r = Status(s);
        if (NT_SUCCESS(s)) {
            r["type"] = v.type;
            // The bytes travel as a JSON binary value, so they need no text encoding and may
            // contain zeros; the move avoids a copy.
            r["data"] = Json::binary(std::move(v.data));
        }
        return r;
    });
    channel::RegisterHandler("reg.set", [](host::HostBinding& h, const Json& a) {
        Registry& reg = RegistryOf(h);
        // Refers to the bytes inside the request, which outlives the call, so the span below needs
        // no copy.
        const auto& data = a.at("data").get_binary();
        return Status(WithKey(reg, a.at("key").get<uint64_t>(), [&](uint64_t k) {
            return reg.SetValue(k, HandleKind::User, nt::Widen(a.at("name").get<std::string>()),
                                a.at("type").get<uint32_t>(), std::span<const uint8_t>(data.data(), data.size()));
        }));
    });
    channel::RegisterHandler("reg.delete_value", [](host::HostBinding& h, const Json& a) {
        Registry& reg = RegistryOf(h);
        return Status(WithKey(reg, a.at("key").get<uint64_t>(), [&](uint64_t k) {
            return reg.DeleteValue(k, HandleKind::User, nt::Widen(a.at("name").get<std::string>()));
        }));
    });
    channel::RegisterHandler("reg.delete_key", [](host::HostBinding& h, const Json& a) {
        Registry& reg = RegistryOf(h);
        uint64_t parent, id;
        std::u16string path;
        NTSTATUS s = Target(a.at("key").get<uint64_t>(), a.at("sub").get<std::string>(), &parent, &path);
        // The registry deletes through a handle, so the target is first opened with just the
        // DELETE right.
        if (NT_SUCCESS(s)) s = reg.OpenKey(parent, path, DELETE, HandleKind::User, &id);
        if (NT_SUCCESS(s)) {
            s = reg.DeleteKey(id, HandleKind::User);
            // The temporary handle is closed whether or not the delete worked, and s still holds
            // the result of DeleteKey.
            reg.Close(id, HandleKind::User);
        }
        return Status(s);
    });
    // No position is kept between calls: the program supplies the index each time, and a
    // predefined key is opened and closed again for every step.
    channel::RegisterHandler("reg.enum_key", [](host::HostBinding& h, const Json& a) {
        Registry& reg = RegistryOf(h);
        std::u16string name;
        NTSTATUS s = WithKey(reg, a.at("key").get<uint64_t>(), [&](uint64_t k) {
            return reg.EnumKey(k, HandleKind::User, a.at("index").get<uint32_t>(), &name);
        });
        Json r = Status(s);
        if (NT_SUCCESS(s)) r["name"] = nt::Narrow(name);
        return r;
    });
    channel::RegisterHandler("reg.enum_value", [](host::HostBinding& h, const Json& a) {
        Registry& reg = RegistryOf(h);
        std::u16string name;
        Value v;
        NTSTATUS s = WithKey(reg, a.at("key").get<uint64_t>(), [&](uint64_t k) {
            return reg.EnumValue(k, HandleKind::User, a.at("index").get<uint32_t>(), &name, &v);
        });
        Json r = Status(s);
        if (NT_SUCCESS(s)) {
            r["name"] = nt::Narrow(name);
            r["type"] = v.type;
            r["data"] = Json::binary(std::move(v.data));
        }
        return r;
    });
    channel::RegisterHandler("reg.close", [](host::HostBinding& h, const Json& a) {
        // The id isn't tested for being predefined. The client answers for the two mapped roots
        // itself, but closing another predefined key does reach this point.
        return Status(RegistryOf(h).Close(a.at("key").get<uint64_t>(), HandleKind::User));
    });
    channel::RegisterHandler("reg.save", [](host::HostBinding& h, const Json& a) {
        Registry& reg = RegistryOf(h);
        // Saving a key is a backup: the caller's token must have the
        // backup privilege enabled, whatever the key and the file.
        if (h.privileges == nullptr || !h.privileges->PrivilegeEnabled(kBackupPrivilege))
            return Status(STATUS_PRIVILEGE_NOT_HELD);
        std::filesystem::path file;
        // The file name is settled before the key is touched, so a bad name fails without opening
        // a predefined key.
        NTSTATUS s = SavePath(reg, a.at("file").get<std::string>(), &file);
        if (NT_SUCCESS(s))
            s = WithKey(reg, a.at("key").get<uint64_t>(), [&](uint64_t k) { return reg.SaveKey(k, HandleKind::User, file); });
        return Status(s);
    });
}

}  // namespace registry
