// Shared pieces of the program side of win32/.
#pragma once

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

// The libraries the platform can offer, by lower-case file name.
std::span<const Export> KnownLibrary(std::string_view lowerName, bool* known);

std::string Lower(std::string_view s);
// "hbaapi.dll" from "C:\Windows\System32\HBAAPI.DLL".
std::string LibraryFileName(std::string_view path);

// Copies text into a fixed narrow field, truncated, always terminated.
void CopyField(char* field, size_t size, std::string_view text);

}  // namespace win32::detail
