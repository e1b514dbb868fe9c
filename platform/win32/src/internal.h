// Shared pieces of the program side of win32/.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "channel/channel.h"
#include "win32/winbase.h"

namespace win32::detail {

using Json = nlohmann::json;

// Sends one call to the host. On failure sets the thread's last error to
// the call's code (ERROR_GEN_FAILURE when it has none) and returns false.
bool CallHost(const std::string& name, const Json& args, Json* result);

struct Export {
    const char* name;
    FARPROC proc;
};
std::span<const Export> HbaApiExports();
std::span<const Export> QlsdmExports();
std::span<const Export> Kernel32Exports();
std::span<const Export> IscsiDscExports();

// The libraries the platform can offer, by lower-case file name.
std::span<const Export> KnownLibrary(std::string_view lowerName, bool* known);

std::string Lower(std::string_view s);
// "hbaapi.dll" from "C:\Windows\System32\HBAAPI.DLL".
std::string LibraryFileName(std::string_view path);

// Closes a process handle of CreateProcessW; false when it is none.
bool CloseProcessHandle(HANDLE handle);

// Copies text into a fixed narrow field, truncated, always terminated.
void CopyField(char* field, size_t size, std::string_view text);

// Objects a program holds by handle, the handle being the object's
// address: a handle can be checked, and what a program never frees is
// still released when the process ends.
template <typename Handle, typename Object>
struct HandleTable {
    std::mutex mu;
    std::map<Handle, std::unique_ptr<Object>> objects;

    Handle Add(std::unique_ptr<Object> object) {
        std::lock_guard lock(mu);
        Handle h = reinterpret_cast<Handle>(object.get());
        objects[h] = std::move(object);
        return h;
    }
    // FALSE with ERROR_INVALID_HANDLE for a handle the table does not hold.
    BOOL Close(Handle h) {
        std::lock_guard lock(mu);
        if (!objects.erase(h)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        return TRUE;
    }
};

// What a program holds by a HANDLE that CloseHandle closes, besides
// tokens: open devices and processes.
struct KernelObject {
    virtual ~KernelObject() = default;
};
HandleTable<HANDLE, KernelObject>& Objects();

// "\\.\PhysicalDrive1", "\\?\Volume{...}": a device, not a file.
bool IsDeviceName(LPCWSTR fileName);
// Opens a device of the host; INVALID_HANDLE_VALUE with the error.
HANDLE OpenDevice(LPCWSTR fileName);

// The object of a handle when it is one of type T, else null (the table's
// lock is not held afterwards: a program closes a handle only after its
// last use).
template <typename T>
T* ObjectAs(HANDLE h) {
    auto& table = Objects();
    std::lock_guard lock(table.mu);
    auto it = table.objects.find(h);
    return it == table.objects.end() ? nullptr : dynamic_cast<T*>(it->second.get());
}

// The mode bits a descriptor of ConvertStringSecurityDescriptorToSecurityDescriptorW
// gives a new file; false when `descriptor` is not one.
bool DescriptorMode(const void* descriptor, uint32_t* mode);

}  // namespace win32::detail
