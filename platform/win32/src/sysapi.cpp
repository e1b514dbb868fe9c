// Program side of the system folders, file copies and versions, processes
// of the host's system tools, the restart and the system's message texts.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>

#include "internal.h"
#include "win32/winbase.h"

using win32::detail::CallHost;
using win32::detail::Json;

namespace {

UINT GiveFolder(const std::u16string& text, LPWSTR buffer, UINT size) {
    if (!buffer || size < text.size() + 1) return static_cast<UINT>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<UINT>(text.size());
}

struct Processes {
    std::mutex mu;
    std::map<HANDLE, DWORD> exitCodes;
    uintptr_t next = 0x7000;
};

Processes& Procs() {
    static Processes p;
    return p;
}

// Words of a command line, split at blanks outside double quotes.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (any) out.push_back(cur);
            cur.clear();
            any = false;
        } else {
            cur += c;
            any = true;
        }
    }
    if (any) out.push_back(cur);
    return out;
}

// The system's texts of the codes the installers report.
struct MessageText {
    DWORD code;
    const char16_t* text;
};
constexpr MessageText kMessages[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {5, u"Access is denied."},
    {8, u"Not enough memory resources are available to process this command."},
    {13, u"The data is invalid."},
    {31, u"A device attached to the system is not functioning."},
    {50, u"The request is not supported."},
    {87, u"The parameter is incorrect."},
    {122, u"The data area passed to a system call is too small."},
    {160, u"One or more arguments are not correct."},
    {259, u"No more data is available."},
    {1060, u"The specified service does not exist as an installed service."},
    {1072, u"The specified service has been marked for deletion."},
    {1314, u"A required privilege is not held by the client."},
    {1722, u"The RPC server is unavailable."},
    {3010, u"The requested operation is successful. Changes will not be effective until the system is rebooted."},
};

}  // namespace

namespace win32::detail {

bool CloseProcessHandle(HANDLE handle) {
    auto& p = Procs();
    std::lock_guard lock(p.mu);
    return p.exitCodes.erase(handle) != 0;
}

}  // namespace win32::detail

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return GiveFolder(u"C:\\Windows", buffer, size); }
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return GiveFolder(u"C:\\Windows\\System32", buffer, size); }

DWORD GetCurrentDirectoryW(DWORD size, LPWSTR buffer) { return GiveFolder(u".", buffer, size); }

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    if (!existingFileName || !newFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CallHost("win32.CopyFile",
                    {{"from", nt::Narrow(existingFileName)}, {"to", nt::Narrow(newFileName)}, {"failIfExists", failIfExists != 0}},
                    nullptr)
               ? TRUE
               : FALSE;
}

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle) *handle = 0;
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!CallHost("win32.GetFileVersion", {{"path", nt::Narrow(fileName)}}, nullptr)) return 0;
    return sizeof(VS_FIXEDFILEINFO);
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size, LPVOID data) {
    (void)handle;
    if (!fileName || !data || size < sizeof(VS_FIXEDFILEINFO)) {
        SetLastError(!data || !fileName ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Json r;
    if (!CallHost("win32.GetFileVersion", {{"path", nt::Narrow(fileName)}}, &r)) return FALSE;
    VS_FIXEDFILEINFO info{};
    info.dwSignature = 0xFEEF04BD;
    info.dwStrucVersion = 0x00010000;
    info.dwFileVersionMS = info.dwProductVersionMS = r.at("ms").get<DWORD>();
    info.dwFileVersionLS = info.dwProductVersionLS = r.at("ls").get<DWORD>();
    std::memcpy(data, &info, sizeof info);
    return TRUE;
}

BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (!block || !subBlock || !buffer || std::u16string_view(subBlock) != u"\\") {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    VS_FIXEDFILEINFO info;
    std::memcpy(&info, block, sizeof info);
    if (info.dwSignature != 0xFEEF04BD) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *buffer = const_cast<void*>(block);
    if (length) *length = sizeof(VS_FIXEDFILEINFO);
    return TRUE;
}

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, PVOID processAttributes, PVOID threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, PVOID environment, LPCWSTR currentDirectory,
                    STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation) {
    (void)processAttributes, (void)threadAttributes, (void)inheritHandles, (void)creationFlags, (void)environment,
        (void)currentDirectory, (void)startupInfo;
    // The program is named by its full path: no search.
    if (!applicationName || !processInformation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::string> words = Words(commandLine ? nt::Narrow(commandLine) : std::string());
    if (!words.empty()) words.erase(words.begin());  // argv[0]
    Json r;
    if (!CallHost("win32.CreateProcess", {{"application", nt::Narrow(applicationName)}, {"args", words}}, &r))
        return FALSE;
    auto& p = Procs();
    std::lock_guard lock(p.mu);
    HANDLE h = reinterpret_cast<HANDLE>(p.next += 4);
    p.exitCodes[h] = r.at("exitCode").get<DWORD>();
    *processInformation = {h, nullptr, static_cast<DWORD>(reinterpret_cast<uintptr_t>(h)), 0};
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    (void)milliseconds;
    auto& p = Procs();
    std::lock_guard lock(p.mu);
    if (!p.exitCodes.count(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return WAIT_OBJECT_0;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    auto& p = Procs();
    std::lock_guard lock(p.mu);
    auto it = p.exitCodes.find(process);
    if (it == p.exitCodes.end() || !exitCode) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *exitCode = it->second;
    return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD reason) {
    (void)reason;
    if (!(flags & EWX_REBOOT)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return CallHost("win32.Restart", Json::object(), nullptr) ? TRUE : FALSE;
}

BOOL InitiateSystemShutdownExW(LPWSTR machineName, LPWSTR message, DWORD timeout, BOOL forceAppsClosed,
                               BOOL rebootAfterShutdown, DWORD reason) {
    (void)message, (void)timeout, (void)forceAppsClosed, (void)reason;
    if (machineName && *machineName) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!rebootAfterShutdown) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return CallHost("win32.Restart", Json::object(), nullptr) ? TRUE : FALSE;
}

DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     void* arguments) {
    (void)source, (void)languageId, (void)arguments;
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const char16_t* text = nullptr;
    for (const auto& m : kMessages)
        if (m.code == messageId) text = m.text;
    if (!text) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::u16string t = text;
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* out = static_cast<WCHAR*>(std::malloc((t.size() + 1) * sizeof(WCHAR)));
        if (!out) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::memcpy(out, t.c_str(), (t.size() + 1) * sizeof(WCHAR));
        *reinterpret_cast<WCHAR**>(buffer) = out;
        return static_cast<DWORD>(t.size());
    }
    if (size < t.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, t.c_str(), (t.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(t.size());
}

void* LocalFree(void* memory) {
    std::free(memory);
    return nullptr;
}
