// The version-information calls: a file's version resource as the host
// carries it (HostWin32::SetHostFile). A bare file name ("brask.exe") is
// searched for in the folders of the host's program and driver files.
//
// The block GetFileVersionInfoW fills is opaque to callers; VerQueryValueW
// reads from it "\" (VS_FIXEDFILEINFO), "\VarFileInfo\Translation" (pairs
// of 16-bit language and code page) and
// "\StringFileInfo\<language><code page as 8 hexadecimal digits>\<name>"
// (a terminated text; the length returned counts its characters with the
// terminator).
#pragma once

#include "win32/winbase.h"

struct VS_FIXEDFILEINFO {
    DWORD dwSignature;  // 0xFEEF04BD
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

#define HIWORD(l) (static_cast<WORD>((static_cast<DWORD>(l) >> 16) & 0xFFFF))
#define LOWORD(l) (static_cast<WORD>(static_cast<DWORD>(l) & 0xFFFF))

// The size of the file's version block; 0 with ERROR_RESOURCE_TYPE_NOT_FOUND
// when the file has no version resource, ERROR_FILE_NOT_FOUND when there is
// no such file.
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// FALSE with ERROR_INSUFFICIENT_BUFFER when `length` is below the size.
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);
// FALSE when the block has no such value.
BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, LPVOID* buffer, UINT* length);
