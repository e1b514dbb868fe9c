// The programs' registry calls: each one a channel call to the host.

#include <cstring>
#include <string>

#include "channel/channel.h"
#include "registry/winreg.h"

using channel::Json;

namespace {

// Implements the Win32 registry functions by sending each request to the host over the channel and
// unpacking the reply into the caller's buffers. Pointer arguments are checked first, so a bad one
// costs no call; the rest runs inside Guard, which turns exceptions into error codes. The host's
// status must be read before any other field, because results are present only on success.
// GiveData and GiveName then apply the buffer size rules. Keys are host ids carried in an HKEY,
// and no state is kept here between calls.
uint64_t KeyId(HKEY key) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)); }
// The reverse of KeyId. The result is only a number in pointer form and must not be dereferenced.
HKEY KeyOf(uint64_t id) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(id)); }

// Null becomes an empty string, which stands for the key itself as a subkey and for the unnamed
// value as a value name. Functions that must tell null apart test for it first.
std::string Utf8(LPCWSTR s) { return s ? nt::Narrow(s) : std::string(); }

// These are the roots the host opens afresh for a call, so the program holds no handle to close.
bool Predefined(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT; }

// Runs one call; the channel's failures become the error code it carries.
template <typename F>
LSTATUS Guard(F&& f) {
    try {
        return f();
    } catch (const channel::CallError& e) {
        // A carried code of 0 would read as ERROR_SUCCESS, so it is replaced by a general failure.
        return e.code() ? static_cast<LSTATUS>(e.code()) : ERROR_GEN_FAILURE;
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler has to stand before the general
        // one.
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (const std::exception&) {
        // Also covers a reply with a missing field or one of the wrong type, as the JSON accessors
        // throw.
        return ERROR_GEN_FAILURE;
    }
}

// Throws when the reply has no numeric status, so it must be called inside Guard.
LSTATUS StatusOf(const Json& r) { return r.at("status").get<LSTATUS>(); }

// Copies a value's bytes as RegQueryValueExW and RegEnumValueW do.
LSTATUS GiveData(const Json& r, LPDWORD type, LPBYTE data, LPDWORD cbData) {
    const auto& bytes = r.at("data").get_binary();
    // Set before the size test, so the caller learns the type even when the data doesn't fit.
    if (type) *type = r.at("type").get<DWORD>();
    const auto size = static_cast<DWORD>(bytes.size());
    // Null data is a size query: it succeeds and only reports the size. Otherwise *cbData is the
    // buffer size in bytes, and callers must already have refused a null cbData. For a 10-byte
    // value, a 4-byte buffer gets ERROR_MORE_DATA, no bytes and *cbData = 10; a 16-byte buffer
    // gets the 10 bytes and *cbData = 10.
    if (data != nullptr) {
        if (*cbData < size) {
            *cbData = size;
            return ERROR_MORE_DATA;
        }
        if (size) std::memcpy(data, bytes.data(), size);
    }
    if (cbData) *cbData = size;
    return ERROR_SUCCESS;
}

// Copies a name into a caller's buffer of *cch characters.
LSTATUS GiveName(const std::string& utf8, LPWSTR out, LPDWORD cch) {
    const std::u16string name = nt::Widen(utf8);
    // The terminator needs room on the way in but isn't counted on the way out: "abc" needs *cch
    // of at least 4 and sets it to 3. When the name doesn't fit, *cch is left unchanged, unlike
    // the size in GiveData.
    if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
    std::memcpy(out, name.data(), name.size() * sizeof(WCHAR));
    out[name.size()] = 0;
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM sam, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guard([&] {
        Json r = channel::Call("reg.open", {{"key", KeyId(key)}, {"sub", Utf8(subKey)}, {"sam", sam}});
        LSTATUS s = StatusOf(r);
        // The result was cleared before the call, so every failure leaves the caller a null key.
        if (s == ERROR_SUCCESS) *result = KeyOf(r.at("key").get<uint64_t>());
        return s;
    });
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*cls*/, DWORD options, REGSAM sam,
                        const SECURITY_ATTRIBUTES* /*security*/, PHKEY result, LPDWORD disposition) {
    if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    return Guard([&] {
        Json r = channel::Call("reg.create",
                               {{"key", KeyId(key)}, {"sub", Utf8(subKey)}, {"sam", sam}, {"options", options}});
        LSTATUS s = StatusOf(r);
        if (s == ERROR_SUCCESS) {
            *result = KeyOf(r.at("key").get<uint64_t>());
            // The disposition is optional and is written only on success.
            if (disposition) *disposition = r.at("disposition").get<DWORD>();
        }
        return s;
    });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD /*reserved*/, LPDWORD type, LPBYTE data,
                         LPDWORD cbData) {
    if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;
    return Guard([&] {
        // The host sends the whole value even for a size query. Asking for the size and then for
        // the data takes two calls, and the value may change between them.
        Json r = channel::Call("reg.query", {{"key", KeyId(key)}, {"name", Utf8(valueName)}});
        LSTATUS s = StatusOf(r);
        return s == ERROR_SUCCESS ? GiveData(r, type, data, cbData) : s;
    });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data, DWORD cbData) {
    if (data == nullptr && cbData > 0) return ERROR_INVALID_PARAMETER;
    return Guard([&] {
        // Null data gets this far only with cbData 0 and gives an empty value. The count is in
        // bytes, so a string's terminator is stored only if the caller counted it.
        std::vector<uint8_t> bytes(data, data + (data ? cbData : 0));
        return StatusOf(channel::Call("reg.set", {{"key", KeyId(key)},
                                                  {"name", Utf8(valueName)},
                                                  {"type", type},
                                                  {"data", Json::binary(std::move(bytes))}}));
    });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    return Guard([&] {
        return StatusOf(channel::Call("reg.delete_value", {{"key", KeyId(key)}, {"name", Utf8(valueName)}}));
    });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    // Utf8 would turn null into an empty subkey, and the request would then name the key itself.
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    return Guard([&] {
        return StatusOf(channel::Call("reg.delete_key", {{"key", KeyId(key)}, {"sub", Utf8(subKey)}}));
    });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD /*reserved*/, LPWSTR cls,
                      LPDWORD cchClass, FILETIME* lastWriteTime) {
    if (name == nullptr || cchName == nullptr) return ERROR_INVALID_PARAMETER;
    return Guard([&] {
        Json r = channel::Call("reg.enum_key", {{"key", KeyId(key)}, {"index", index}});
        LSTATUS s = StatusOf(r);
        if (s != ERROR_SUCCESS) return s;
        // Comes before the other outputs, so a name that doesn't fit leaves them untouched and the
        // same index can be tried again with a larger buffer.
        s = GiveName(r.at("name").get<std::string>(), name, cchName);
        if (s != ERROR_SUCCESS) return s;
        // The reply carries no class, so an empty one is reported, with a terminator only if the
        // buffer has room for it.
        if (cls != nullptr && cchClass != nullptr && *cchClass > 0) cls[0] = 0;
        if (cchClass) *cchClass = 0;
        // The reply has no write time either, so both DWORD halves are set to zero.
        if (lastWriteTime) std::memset(static_cast<void*>(lastWriteTime), 0, 2 * sizeof(DWORD));
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD /*reserved*/,
                      LPDWORD type, LPBYTE data, LPDWORD cbData) {
    if (valueName == nullptr || cchValueName == nullptr || (data != nullptr && cbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    return Guard([&] {
        Json r = channel::Call("reg.enum_value", {{"key", KeyId(key)}, {"index", index}});
        LSTATUS s = StatusOf(r);
        if (s != ERROR_SUCCESS) return s;
        // The name is delivered before the data, so ERROR_MORE_DATA from GiveData arrives with the
        // name length already overwritten. After "abc", *cchValueName is 3, too small for the 4
        // needed on a retry, so callers must reset it before each call.
        s = GiveName(r.at("name").get<std::string>(), valueName, cchValueName);
        if (s != ERROR_SUCCESS) return s;
        return GiveData(r, type, data, cbData);
    });
}

LSTATUS RegCloseKey(HKEY key) {
    // Succeeds without a call, and the root stays usable afterwards.
    if (Predefined(key)) return ERROR_SUCCESS;
    return Guard([&] { return StatusOf(channel::Call("reg.close", {{"key", KeyId(key)}})); });
}

LSTATUS RegSaveKeyW(HKEY key, LPCWSTR file, const SECURITY_ATTRIBUTES* /*security*/) {
    // An empty name is refused here; the host's SavePath judges the rest of the name.
    if (file == nullptr || *file == 0) return ERROR_INVALID_PARAMETER;
    return Guard([&] { return StatusOf(channel::Call("reg.save", {{"key", KeyId(key)}, {"file", Utf8(file)}})); });
}
