// The registry calls of programs, acting on the registry of their host.
//
// Each call travels as a channel call "reg.*" (in process when the thread
// is bound to a host, otherwise to labd), so a program sees the same keys
// as its host's kernel. The calls never throw: a lab that cannot be reached
// gives RPC_S_SERVER_UNAVAILABLE (1722).
#pragma once

#include "nt/ntdef.h"
#include "nt/winerror.h"
#include "registry/regtypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using LSTATUS = LONG;
using REGSAM = ULONG;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
// Only passed on (always null here); their layout is not needed.
struct SECURITY_ATTRIBUTES;
struct FILETIME;

// The predefined keys: HKEY_LOCAL_MACHINE is "\Registry\Machine",
// HKEY_CLASSES_ROOT its "Software\Classes".
#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

#ifndef REG_OPTION_VOLATILE
#define REG_OPTION_VOLATILE 1
#endif

// Opens an existing key. *result is null on failure.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result);
// Opens the key, creating it and any missing key above it.
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR cls, DWORD options, REGSAM sam,
                        const SECURITY_ATTRIBUTES* security, PHKEY result, LPDWORD disposition);
// With data null: the size in *cbData. With *cbData too small:
// ERROR_MORE_DATA and the size needed in *cbData.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD cbData);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
// The subkey must have no subkeys of its own (ERROR_ACCESS_DENIED otherwise).
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// *cchName: in, the buffer's size in characters; out, the name's length
// without its NUL. ERROR_NO_MORE_ITEMS past the last subkey. The class is
// always empty and the last-write time 0.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD cchName, LPDWORD reserved, LPWSTR cls,
                      LPDWORD cchClass, FILETIME* lastWriteTime);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD cchValueName, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD cbData);
LSTATUS RegCloseKey(HKEY key);
// Saves the key and everything under it to `file`, a path relative to the
// host's folder (no "..", not absolute). ERROR_PRIVILEGE_NOT_HELD unless the
// token of the host's programs has the backup privilege enabled (nothing is
// written then); ERROR_ALREADY_EXISTS when the file exists.
LSTATUS RegSaveKeyW(HKEY key, LPCWSTR file, const SECURITY_ATTRIBUTES* security);
