// In-process modules: libraries that a program loads into its own process
// as the DLLs of a Windows program (a console snap-in, say). The module's
// code is linked into the program; what the loader would know of its image
// is kept here, per process: the path it was loaded from (for
// GetModuleFileNameW with the module's handle) and its version resource
// (found by GetFileVersionInfoSizeW/GetFileVersionInfoW under its bare file
// name before the host's files, as the system's library search finds a
// loaded module first).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32/winbase.h"

namespace win32 {

// A version resource as a module carries it: the fixed part and one
// string block in one language and code page ("040904b0" is U.S. English,
// Unicode).
struct VersionResource {
    WORD fileVersion[4] = {};
    WORD productVersion[4] = {};
    WORD language = 0x0409;
    WORD codePage = 0x04B0;
    std::vector<std::pair<std::u16string, std::u16string>> strings;
};

// The opaque block GetFileVersionInfoW gives for a resource (the layout
// VerQueryValueW reads).
std::vector<uint8_t> MakeVersionBlock(const VersionResource& resource);

// Records a module loaded from `path` ("C:\...\Lomarin.dll") and gives its
// handle. Safe from any thread.
HMODULE AttachInprocModule(std::u16string_view path);
// Forgets the module (its handle no longer names it).
void DetachInprocModule(HMODULE module);
// The module's version resource (replaces any before).
void SetInprocModuleVersion(HMODULE module, const VersionResource& resource);
// The module's path; false for a handle that names no in-process module.
bool InprocModulePath(HMODULE module, std::u16string* path);
// The version block of the loaded module whose file name (compared without
// case, folder ignored) is that of `fileName`; false when no loaded module
// has that name or it has no version resource.
bool InprocModuleVersionBlock(std::u16string_view fileName, std::vector<uint8_t>* block);

}  // namespace win32
