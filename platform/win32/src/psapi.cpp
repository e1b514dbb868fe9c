// Program side of the process list of the host.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "win32/psapi.h"

using win32::detail::CallHost;
using win32::detail::Json;

namespace {

// Deriving from KernelObject lets the shared handle table own it, and lets ObjectAs tell a process
// handle from that of an open device. The image name is the one read at opening.
struct Process : win32::detail::KernelObject {
    DWORD pid = 0;
    std::u16string image;
};

// The one module a process shows: its executable.
HMODULE const kExecutableModule = reinterpret_cast<HMODULE>(static_cast<uintptr_t>(0x400000));

}  // namespace

// Fills as many whole ids as fit: cb 10 has room for two. A list cut short is no error, so a
// caller that gets a full buffer back should retry with a larger one.
BOOL EnumProcesses(DWORD* processIds, DWORD cb, LPDWORD bytesReturned) {
    if (!bytesReturned || (cb && !processIds)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Json r;
    if (!CallHost("win32.EnumProcesses", Json::object(), &r)) return FALSE;
    const Json& list = r.at("processes");
    size_t n = std::min<size_t>(list.size(), cb / sizeof(DWORD));
    for (size_t i = 0; i < n; ++i) processIds[i] = list[i].at("pid").get<DWORD>();
    *bytesReturned = static_cast<DWORD>(n * sizeof(DWORD));
    return TRUE;
}

// The access rights and the inherit flag are ignored. The host decides whether the pid can be
// opened; on failure the last error is the one CallHost set.
HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
    Json r;
    if (!CallHost("win32.OpenProcess", {{"pid", processId}}, &r)) return nullptr;
    auto p = std::make_unique<Process>();
    p->pid = processId;
    p->image = nt::Widen(r.at("image").get<std::string>());
    return win32::detail::Objects().Add(std::move(p));
}

// Succeeds even when cb is too small for one module: the array is then left alone and only the
// needed size is reported.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD bytesNeeded) {
    if (!win32::detail::ObjectAs<Process>(process)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!bytesNeeded || (cb && !modules)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (cb >= sizeof(HMODULE)) modules[0] = kExecutableModule;
    *bytesNeeded = sizeof(HMODULE);
    return TRUE;
}

// A null module means the executable. The name is cut to fit and the count leaves out the
// terminator: size 4 turns "abcdef" into "abc" and returns 3.
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size) {
    Process* p = win32::detail::ObjectAs<Process>(process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!baseName || size == 0 || (module && module != kExecutableModule)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = std::min<size_t>(p->image.size(), size - 1);
    std::memcpy(baseName, p->image.data(), n * sizeof(WCHAR));
    baseName[n] = 0;
    return static_cast<DWORD>(n);
}
