// The processes of the host, as a program that limits its own copies
// counts them: the process identifiers, opening one, its first module and
// that module's base name.
//
// A lab host's processes are the programs run against it: those whose
// LAB_SOCKET (or its default) names the caller's lab and whose LAB_HOST
// (or the lab's first host) names the caller's host. A program's module
// name is its executable's file name with ".exe" ("brask.exe"). A process
// that the caller may not read (another user's) is listed but cannot be
// opened (ERROR_ACCESS_DENIED). Each call acts on the host of the calling
// thread and never throws.
#pragma once

#include "win32/winbase.h"

#define PROCESS_QUERY_INFORMATION 0x0400u
#define PROCESS_VM_READ 0x0010u

// Fills up to cb / 4 identifiers; *bytesReturned is the bytes filled.
BOOL EnumProcesses(DWORD* processIds, DWORD cb, LPDWORD bytesReturned);
// A handle for a listed process, closed with CloseHandle; NULL with
// ERROR_INVALID_PARAMETER for one that is gone or not of this host.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
// The process's modules, the executable first; *bytesNeeded is the bytes
// all of them need.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD bytesNeeded);
// The module's file name, truncated to size characters with the
// terminator; the characters copied without it (0 on failure).
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size);
