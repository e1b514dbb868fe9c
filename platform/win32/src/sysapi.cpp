// Program side of the system folders, file copies, processes of the host's
// system tools and the restart.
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

// The return value means two things, as in the real calls: the length without the NUL on success,
// or the size needed with the NUL when the buffer is null or too small. For "C:\Windows" (10
// characters) a size of 10 copies nothing and returns 11, while a size of 11 copies the text and
// returns 10.
UINT GiveFolder(const std::u16string& text, LPWSTR buffer, UINT size) {
    if (!buffer || size < text.size() + 1) return static_cast<UINT>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return static_cast<UINT>(text.size());
}

// Exit codes of the processes started here, keyed by the handle given to the caller. The mutex
// guards both the map and the counter, and an entry lives until CloseProcessHandle erases it.
struct Processes {
    std::mutex mu;
    std::map<HANDLE, DWORD> exitCodes;
    uintptr_t next = 0x7000;
};

// A local static is built on first use, so callers do not depend on the order in which source
// files initialise their globals.
Processes& Procs() {
    static Processes p;
    return p;
}

// Words of a command line, split at blanks outside double quotes.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    // any records that a word has begun, even if it holds no characters yet. Without it a quoted
    // empty argument would be lost: a "" b gives three words, the middle one empty, while a run of
    // blanks gives none.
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
    // The last word has no blank after it to push it out.
    if (any) out.push_back(cur);
    return out;
}

}  // namespace

namespace win32::detail {

// Returns false for a handle that is not in the process table, so a caller can tell that nothing
// was closed. Once erased, the handle also fails in WaitForSingleObject and GetExitCodeProcess.
bool CloseProcessHandle(HANDLE handle) {
    auto& p = Procs();
    std::lock_guard lock(p.mu);
    return p.exitCodes.erase(handle) != 0;
}

}  // namespace win32::detail

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) { return GiveFolder(u"C:\\Windows", buffer, size); }
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size) { return GiveFolder(u"C:\\Windows\\System32", buffer, size); }

BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists) {
    if (!existingFileName || !newFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The flag goes through != 0 so that the host receives a JSON boolean and not an integer.
    return CallHost("win32.CopyFile",
                    {{"from", nt::Narrow(existingFileName)}, {"to", nt::Narrow(newFileName)}, {"failIfExists", failIfExists != 0}},
                    nullptr)
               ? TRUE
               : FALSE;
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
    // The program travels separately as "application", so the first word would repeat it. For
    // "C:\my app\x.exe" /a "b c", with the quotes as shown, the host gets the args /a and b c. A
    // null command line gives no words and nothing to erase.
    if (!words.empty()) words.erase(words.begin());  // argv[0]
    Json r;
    // The reply already carries the exit code, so the program has ended by the time this returns.
    // The table lock is taken only afterwards, so a long run does not hold up calls on other
    // handles.
    if (!CallHost("win32.CreateProcess", {{"application", nt::Narrow(applicationName)}, {"args", words}}, &r))
        return FALSE;
    auto& p = Procs();
    std::lock_guard lock(p.mu);
    // The counter steps by 4 before use, so the first handle is 0x7004 and the next 0x7008; values
    // are not reused after a close. The same number serves as the process id, and no thread handle
    // is given.
    HANDLE h = reinterpret_cast<HANDLE>(p.next += 4);
    p.exitCodes[h] = r.at("exitCode").get<DWORD>();
    *processInformation = {h, nullptr, static_cast<DWORD>(reinterpret_cast<uintptr_t>(h)), 0};
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    (void)milliseconds;
    auto& p = Procs();
    std::lock_guard lock(p.mu);
    // A known handle belongs to a finished process, so there is nothing to wait for and the
    // timeout plays no part.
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
    // Only a restart can be passed on; a plain log-off or power-off is refused before the host is
    // called.
    if (!(flags & EWX_REBOOT)) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return CallHost("win32.Restart", Json::object(), nullptr) ? TRUE : FALSE;
}

BOOL InitiateSystemShutdownExW(LPWSTR machineName, LPWSTR message, DWORD timeout, BOOL forceAppsClosed,
                               BOOL rebootAfterShutdown, DWORD reason) {
    (void)message, (void)timeout, (void)forceAppsClosed, (void)reason;
    // A null or empty name means this machine; any other name would address a remote one.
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

