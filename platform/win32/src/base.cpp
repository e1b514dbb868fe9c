// Program side of the base calls: last error, libraries, version, files,
// ini files and token privileges.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal.h"

using win32::detail::CallHost;
using win32::detail::Json;

// ---------------------------------------------------------------- last error

namespace {
thread_local DWORD t_lastError = 0;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// ---------------------------------------------------------------- libraries

namespace {

struct Module {
    std::string name;
    std::map<std::string, FARPROC> exports;
};

// Loaded modules.
using ModuleTable = win32::detail::HandleTable<HMODULE, Module>;

ModuleTable& Modules() {
    static ModuleTable table;
    return table;
}

}  // namespace

namespace win32::detail {

std::span<const Export> KnownLibrary(std::string_view lowerName, bool* known) {
    *known = true;
    if (lowerName == "hbaapi.dll") return HbaApiExports();
    if (lowerName == "qlsdm.dll") return QlsdmExports();
    if (lowerName == "kernel32.dll") return Kernel32Exports();
    if (lowerName == "iscsidsc.dll") return IscsiDscExports();
    *known = false;
    return {};
}

}  // namespace win32::detail

HMODULE LoadLibraryW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string name = win32::detail::LibraryFileName(nt::Narrow(fileName));
    bool known = false;
    auto exports = win32::detail::KnownLibrary(name, &known);
    if (!known) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Json r;
    if (!CallHost("win32.LoadLibrary", {{"name", name}}, &r)) return nullptr;
    std::set<std::string> missing;
    for (const auto& m : r.value("missing", Json::array())) missing.insert(m.get<std::string>());
    auto module = std::make_unique<Module>();
    module->name = name;
    for (const auto& e : exports)
        if (!missing.count(e.name)) module->exports[e.name] = e.proc;
    return Modules().Add(std::move(module));
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
    auto& table = Modules();
    std::lock_guard lock(table.mu);
    auto it = table.objects.find(module);
    if (it == table.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto e = procName ? it->second->exports.find(procName) : it->second->exports.end();
    if (e == it->second->exports.end()) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return e->second;
}

BOOL FreeLibrary(HMODULE module) { return Modules().Close(module); }

// ---------------------------------------------------------------- version

BOOL GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Json r;
    if (!CallHost("win32.GetVersion", Json::object(), &r)) return FALSE;
    info->dwMajorVersion = r.at("major").get<DWORD>();
    info->dwMinorVersion = r.at("minor").get<DWORD>();
    info->dwBuildNumber = r.at("build").get<DWORD>();
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::u16string csd = nt::Widen(r.value("csd", std::string()));
    size_t n = std::min<size_t>(csd.size(), 127);
    std::memcpy(info->szCSDVersion, csd.data(), n * sizeof(WCHAR));
    info->szCSDVersion[n] = 0;
    return TRUE;
}

BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Json r;
    if (!CallHost("win32.GetComputerName", Json::object(), &r)) return FALSE;
    std::u16string name = nt::Widen(r.value("name", std::string()));
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    for (auto& c : name)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (!buffer || *size <= name.size()) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, name.data(), name.size() * sizeof(WCHAR));
    buffer[name.size()] = 0;
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

// ---------------------------------------------------------------- files

BOOL DeleteFileW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CallHost("win32.DeleteFile", {{"path", nt::Narrow(fileName)}}, nullptr) ? TRUE : FALSE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (!existingFileName || !newFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CallHost("win32.MoveFile",
                    {{"from", nt::Narrow(existingFileName)},
                     {"to", nt::Narrow(newFileName)},
                     {"replace", (flags & MOVEFILE_REPLACE_EXISTING) != 0}},
                    nullptr)
               ? TRUE
               : FALSE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    Json r;
    if (!CallHost("win32.GetFileAttributes", {{"path", nt::Narrow(fileName)}}, &r)) return INVALID_FILE_ATTRIBUTES;
    return r.at("attributes").get<DWORD>();
}

// ---------------------------------------------------------------- ini files

namespace {

// The value of the key, or nothing when the file, section or key is
// missing (or the host cannot be asked).
std::optional<std::string> ProfileValue(const std::string& file, const std::string& section, const std::string& key) {
    Json r;
    DWORD saved = GetLastError();
    if (!CallHost("win32.GetProfileString", {{"file", file}, {"section", section}, {"key", key}}, &r)) {
        SetLastError(saved);
        return std::nullopt;
    }
    if (!r.value("found", false)) return std::nullopt;
    return r.at("value").get<std::string>();
}

UINT ParseProfileInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    return negative ? 0u - value : value;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR appName, LPCSTR keyName, LPCSTR defaultText, LPSTR returned, DWORD size,
                               LPCSTR fileName) {
    if (!returned || !size) return 0;
    std::string text = defaultText ? defaultText : "";
    if (appName && keyName && fileName) {
        if (auto v = ProfileValue(fileName, appName, keyName)) text = *v;
    }
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(returned, text.data(), n);
    returned[n] = 0;
    return static_cast<DWORD>(n);
}

DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultText, LPWSTR returned, DWORD size,
                               LPCWSTR fileName) {
    if (!returned || !size) return 0;
    std::u16string text = defaultText ? std::u16string(defaultText) : std::u16string();
    if (appName && keyName && fileName) {
        if (auto v = ProfileValue(nt::Narrow(fileName), nt::Narrow(appName), nt::Narrow(keyName))) text = nt::Widen(*v);
    }
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(returned, text.data(), n * sizeof(WCHAR));
    returned[n] = 0;
    return static_cast<DWORD>(n);
}

UINT GetPrivateProfileIntA(LPCSTR appName, LPCSTR keyName, INT defaultValue, LPCSTR fileName) {
    if (!appName || !keyName || !fileName) return static_cast<UINT>(defaultValue);
    auto v = ProfileValue(fileName, appName, keyName);
    return v ? ParseProfileInt(*v) : static_cast<UINT>(defaultValue);
}

UINT GetPrivateProfileIntW(LPCWSTR appName, LPCWSTR keyName, INT defaultValue, LPCWSTR fileName) {
    if (!appName || !keyName || !fileName) return static_cast<UINT>(defaultValue);
    auto v = ProfileValue(nt::Narrow(fileName), nt::Narrow(appName), nt::Narrow(keyName));
    return v ? ParseProfileInt(*v) : static_cast<UINT>(defaultValue);
}

// ---------------------------------------------------------------- token privileges

namespace {

struct Privilege {
    const char16_t* name;
    DWORD luid;
};
constexpr Privilege kPrivileges[] = {
    {u"SeCreateTokenPrivilege", 2},   {u"SeLoadDriverPrivilege", 10}, {u"SeSystemtimePrivilege", 12},
    {u"SeBackupPrivilege", 17},       {u"SeRestorePrivilege", 18},    {u"SeShutdownPrivilege", 19},
    {u"SeDebugPrivilege", 20},        {u"SeRemoteShutdownPrivilege", 24},
};

const Privilege* PrivilegeByLuid(const LUID& luid) {
    if (luid.HighPart) return nullptr;
    for (const auto& p : kPrivileges)
        if (p.luid == luid.LowPart) return &p;
    return nullptr;
}

struct TokenTable {
    std::mutex mu;
    std::set<HANDLE> tokens;
    uintptr_t next = 0x7000;
};

TokenTable& Tokens() {
    static TokenTable table;
    return table;
}

bool IsToken(HANDLE h) {
    auto& t = Tokens();
    std::lock_guard lock(t.mu);
    return t.tokens.count(h) != 0;
}

}  // namespace

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
    (void)desiredAccess;
    if (!token || process != GetCurrentProcess()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto& t = Tokens();
    std::lock_guard lock(t.mu);
    t.next += 4;
    HANDLE h = reinterpret_cast<HANDLE>(t.next);
    t.tokens.insert(h);
    *token = h;
    return TRUE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
    if ((systemName && *systemName) || !name || !luid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (const auto& p : kPrivileges)
        if (WcsICmp(p.name, name) == 0) {
            luid->LowPart = p.luid;
            luid->HighPart = 0;
            return TRUE;
        }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, LPDWORD returnLength) {
    (void)bufferLength;
    (void)previousState;
    if (returnLength) *returnLength = 0;
    if (!IsToken(token)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Json changes = Json::array();
    if (!disableAll) {
        if (!newState) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
            const Privilege* p = PrivilegeByLuid(newState->Privileges[i].Luid);
            if (!p) {
                SetLastError(ERROR_NO_SUCH_PRIVILEGE);
                return FALSE;
            }
            changes.push_back({{"name", nt::Narrow(p->name)},
                               {"enable", (newState->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0}});
        }
    }
    Json r;
    if (!CallHost("win32.AdjustPrivileges", {{"disableAll", disableAll != 0}, {"changes", changes}}, &r)) return FALSE;
    SetLastError(r.value("notAllAssigned", false) ? static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED) : 0);
    return TRUE;
}

namespace win32::detail {
bool CloseFileHandle(HANDLE h);
}

BOOL CloseHandle(HANDLE handle) {
    if (win32::detail::CloseFileHandle(handle)) return TRUE;
    {
        auto& t = Tokens();
        std::lock_guard lock(t.mu);
        if (t.tokens.erase(handle)) return TRUE;
    }
    if (win32::detail::CloseProcessHandle(handle)) return TRUE;
    return win32::detail::Objects().Close(handle);
}

namespace win32 {

bool IsPrivilegeEnabled(const char16_t* name) {
    Json r;
    DWORD saved = GetLastError();
    bool ok = detail::CallHost("win32.PrivilegeEnabled", {{"name", nt::Narrow(name)}}, &r);
    SetLastError(saved);
    return ok && r.value("enabled", false);
}

}  // namespace win32
