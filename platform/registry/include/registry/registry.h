// The registry of one simulated host.
//
// One tree of keys per host (host::Current()->registry), shared by the
// host's kernel (the Zw and Rtl routines of wdmreg.h) and its programs (the
// Reg* calls of winreg.h, carried over the channel). Key and value names
// are UTF-16 and compare without regard to case; values are a type and
// bytes. The tree is saved to and loaded from a JSON file in the host's
// folder so that it survives a restart of the host.
//
// Paths are accepted in the kernel's form ("\Registry\Machine\System\...")
// and, by the path-based calls, in the user form with a root key name
// ("HKEY_LOCAL_MACHINE\SYSTEM\...", "HKLM\..."); both name the same keys.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nt/ntdef.h"

namespace registry {

struct Value {
    uint32_t type = 0;  // REG_*
    std::vector<uint8_t> data;
    bool operator==(const Value&) const = default;
};

// The operations a test can make fail with FailNext. Only the handle-level
// calls (the kernel routines and the programs' Reg* calls) consume them;
// the path-based calls that the lab and tests use to set up a host do not.
enum class Operation {
    Open,    // ZwOpenKey, RegOpenKeyExW, the key opened by RtlQueryRegistryValues
    Create,  // ZwCreateKey, RegCreateKeyExW
    Query,   // ZwQueryValueKey, RegQueryValueExW, RegEnumValueW, each value RtlQueryRegistryValues reads
    Set,     // ZwSetValueKey, RegSetValueExW
    Delete,  // ZwDeleteKey, ZwDeleteValueKey, RegDeleteKeyW, RegDeleteValueW
};

enum class HandleKind { Kernel, User };

struct OpenHandle {
    uint64_t handle;
    HandleKind kind;
    std::string path;  // the key's path when it was opened
};

// Thrown by Save and Load.
class RegistryFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Registry {
public:
    // folder: the host's folder; the default file for Save()/Load() and the
    // base of relative paths given to RegSaveKeyW. May be empty.
    explicit Registry(std::filesystem::path folder = {});
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }
    // folder / "registry.json"
    std::filesystem::path DefaultFile() const;

    // ------------------------------------------------------------ path-based (lab, tests)
    // Creates the key and any missing parents.
    NTSTATUS CreateKey(std::string_view path);
    bool KeyExists(std::string_view path) const;
    // The key must have no subkeys (STATUS_CANNOT_DELETE otherwise).
    NTSTATUS DeleteKey(std::string_view path);
    // The key and everything under it.
    NTSTATUS DeleteTree(std::string_view path);
    // Creates the key when missing.
    NTSTATUS SetValue(std::string_view path, std::string_view name, uint32_t type, std::span<const uint8_t> data);
    std::optional<Value> GetValue(std::string_view path, std::string_view name) const;
    NTSTATUS DeleteValue(std::string_view path, std::string_view name);
    // Subkey names in the registry's order (sorted without regard to case).
    std::vector<std::string> SubKeys(std::string_view path) const;
    // Values in the order they were first set.
    std::vector<std::pair<std::string, Value>> Values(std::string_view path) const;

    NTSTATUS SetDword(std::string_view path, std::string_view name, uint32_t v);
    // REG_SZ (or REG_EXPAND_SZ) with its terminating NUL.
    NTSTATUS SetString(std::string_view path, std::string_view name, std::string_view text, uint32_t type = 1);
    // REG_MULTI_SZ: each string with its NUL, then the closing NUL.
    NTSTATUS SetMultiString(std::string_view path, std::string_view name, const std::vector<std::string>& list);
    NTSTATUS SetBinary(std::string_view path, std::string_view name, std::span<const uint8_t> data);
    // Empty when the value is missing or of another type or length.
    std::optional<uint32_t> GetDword(std::string_view path, std::string_view name) const;
    std::optional<std::string> GetString(std::string_view path, std::string_view name) const;
    std::optional<std::vector<std::string>> GetMultiString(std::string_view path, std::string_view name) const;

    // ------------------------------------------------------------ failure injection
    // The next `count` handle-level calls of the operation fail with `status`
    // (queued behind failures already set for it).
    void FailNext(Operation op, NTSTATUS status, unsigned count = 1);
    void ClearFailures();

    // Handles opened and not closed yet (a leak check for tests).
    std::vector<OpenHandle> OpenHandles() const;

    // ------------------------------------------------------------ persistence
    // Writes the whole tree (to a temporary file, then renamed over the
    // target, so a crash leaves the old or the new file, never half of one).
    void Save(const std::filesystem::path& file) const;
    void Save() const { Save(DefaultFile()); }
    // Replaces the tree with the file's. A missing, unreadable or corrupt
    // file throws RegistryFileError naming the file and the fault, and
    // leaves the tree as it was. Handles open on the old tree then answer
    // STATUS_KEY_DELETED.
    void Load(const std::filesystem::path& file);
    void Load() { Load(DefaultFile()); }
    // Write-through: with auto-save on, every call that changes the tree
    // has it saved to DefaultFile() before it returns, so that a process
    // killed at any point loses no change a caller was told of. Changes
    // made while a save is under way are saved together by the next one.
    // A change whose save fails stays in the tree and the call answers
    // STATUS_REGISTRY_IO_FAILED (the next change tries the save again).
    // Turning it on needs a folder (std::invalid_argument otherwise) and
    // saves the tree at once (RegistryFileError when that fails).
    void SetAutoSave(bool on);
    bool AutoSave() const;
    // Saves the auto-save made (tests).
    uint64_t AutoSaves() const;

    // ------------------------------------------------------------ handle level
    // The bodies of the kernel routines and of the programs' calls. parent
    // 0 means `path` is absolute; otherwise it is relative to that handle.
    // injectable: false for opens the platform makes on its own behalf
    // (not a call of the product), which injected Open failures skip.
    NTSTATUS OpenKey(uint64_t parent, std::u16string_view path, ULONG access, HandleKind kind,
                     uint64_t* handle, bool injectable = true);
    // createParents: RegCreateKeyExW creates every missing key of the path;
    // ZwCreateKey creates only the last one.
    NTSTATUS CreateKey(uint64_t parent, std::u16string_view path, ULONG access, HandleKind kind,
                       bool createParents, bool* created, uint64_t* handle);
    NTSTATUS QueryValue(uint64_t handle, HandleKind kind, std::u16string_view name, Value* value);
    NTSTATUS SetValue(uint64_t handle, HandleKind kind, std::u16string_view name, uint32_t type,
                      std::span<const uint8_t> data);
    NTSTATUS DeleteValue(uint64_t handle, HandleKind kind, std::u16string_view name);
    // Deletes the handle's key (which must have no subkeys); the handle
    // stays open until closed and then answers STATUS_KEY_DELETED.
    NTSTATUS DeleteKey(uint64_t handle, HandleKind kind);
    // STATUS_NO_MORE_ENTRIES past the end.
    NTSTATUS EnumKey(uint64_t handle, HandleKind kind, uint32_t index, std::u16string* name);
    NTSTATUS EnumValue(uint64_t handle, HandleKind kind, uint32_t index, std::u16string* name, Value* value);
    NTSTATUS Close(uint64_t handle, HandleKind kind);
    // Writes the handle's key and everything under it to `file` (same
    // format as Save). STATUS_OBJECT_NAME_COLLISION when the file exists.
    NTSTATUS SaveKey(uint64_t handle, HandleKind kind, const std::filesystem::path& file);

private:
    struct Key;
    using KeyPtr = std::shared_ptr<Key>;
    struct Handle {
        KeyPtr key;
        ULONG access;
        HandleKind kind;
        std::string path;
    };

    // Splits a path into its key names below the root "\Registry".
    static NTSTATUS Parse(std::u16string_view path, bool absolute, std::vector<std::u16string>* parts);
    NTSTATUS Resolve(uint64_t parent, HandleKind kind, std::u16string_view path, std::vector<std::u16string>* parts,
                     KeyPtr* base, std::string* basePath) const;
    KeyPtr Walk(const KeyPtr& base, const std::vector<std::u16string>& parts, size_t count) const;
    KeyPtr FindLocked(std::string_view path) const;
    KeyPtr CreateLocked(std::string_view path, NTSTATUS* status);
    NTSTATUS TakeFailure(Operation op);
    NTSTATUS HandleFor(uint64_t handle, HandleKind kind, ULONG need, Handle** out);
    uint64_t NewHandle(KeyPtr key, ULONG access, HandleKind kind, std::string path);
    static void MarkDeleted(Key& key);
    static std::string PathOf(const Key& key);
    // Counts a change of the tree (mu_ held by `lock`), lets the lock go
    // and, with auto-save on, saves before the call returns.
    NTSTATUS Changed(std::unique_lock<std::mutex>& lock);
    NTSTATUS SaveThrough(uint64_t change);
    std::string Serialize() const;  // mu_ held

    std::filesystem::path folder_;
    mutable std::mutex mu_;
    KeyPtr root_;
    std::map<uint64_t, Handle> handles_;
    uint64_t nextHandle_ = 0x104;
    std::array<std::deque<NTSTATUS>, 5> failures_;
    bool autoSave_ = false;  // guarded by mu_
    uint64_t changes_ = 0;   // changes of the tree so far; guarded by mu_
    mutable std::mutex saveMu_;  // one auto-save at a time; taken before mu_
    mutable uint64_t savedChanges_ = 0;  // changes the file holds; guarded by saveMu_
    uint64_t autoSaves_ = 0;     // guarded by saveMu_
};

// The registry of the host bound to the calling thread; aborts with a
// message naming the routine when there is none.
Registry& CurrentRegistry(const char* routine);

// Upper-cases one UTF-16 code unit for name comparison (ASCII and Latin-1).
char16_t Upcase(char16_t c);
std::u16string UpcaseName(std::u16string_view s);

// Registers the "reg.*" calls that carry winreg.h to the host.
void RegisterCalls();

// The Win32 error code for a registry status (ERROR_FILE_NOT_FOUND for
// STATUS_OBJECT_NAME_NOT_FOUND, ...).
uint32_t Win32ErrorFromStatus(NTSTATUS status);

}  // namespace registry
