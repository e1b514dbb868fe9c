// The user-mode base calls of the simulated host that the programs use:
// the thread's last error, loading a library by name and finding its entry
// points, the host's operating-system version, files, private-profile (ini)
// files and the process token's privileges.
//
// Each call acts on the host of the calling thread (or the host named by
// LAB_HOST over labd's socket); see channel/channel.h.
//
// Files: a relative path (".\dornick.ini", "emulexhba.reg") names a file in
// the program's current directory, which for every program of a simulated
// host is the host's folder; "C:\dir\file" names <host folder>/C/dir/file.
// A path that climbs out with ".." is refused (ERROR_ACCESS_DENIED).
#pragma once

#include <cstdint>

#include "nt/ntdef.h"
#include "nt/winerror.h"

using HANDLE = PVOID;
using PHANDLE = HANDLE*;
using HMODULE = struct HMODULE__*;
using HINSTANCE = HMODULE;
using FARPROC = void (*)();
using UINT = uint32_t;
using INT = int32_t;
using LPCSTR = const char*;
using LPSTR = char*;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using PBYTE = BYTE*;

#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

// ---------------------------------------------------------------- last error

DWORD GetLastError();
void SetLastError(DWORD error);

// Suspends the calling thread for the time given (real time).
void Sleep(DWORD milliseconds);

// ---------------------------------------------------------------- libraries

// Loads a library of the host by file name (without regard to case; a
// folder part is ignored). NULL with ERROR_MOD_NOT_FOUND when the host does
// not have it. The entry points present are those the host's copy exports.
HMODULE LoadLibraryW(LPCWSTR fileName);
// NULL with ERROR_PROC_NOT_FOUND when the library lacks the entry point.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
BOOL FreeLibrary(HMODULE module);

// ---------------------------------------------------------------- version

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
using POSVERSIONINFOW = OSVERSIONINFOW*;
using LPOSVERSIONINFOW = OSVERSIONINFOW*;
static_assert(sizeof(OSVERSIONINFOW) == 276);

#define VER_PLATFORM_WIN32_NT 2

// The host's operating-system version. FALSE with ERROR_INVALID_PARAMETER
// when dwOSVersionInfoSize is not sizeof(OSVERSIONINFOW).
BOOL GetVersionExW(LPOSVERSIONINFOW info);

// The host's name, upper case, cut to 15 characters. `size` gives the
// buffer's room and receives the length copied; FALSE with
// ERROR_BUFFER_OVERFLOW (and the room needed) when it does not fit.
#define MAX_COMPUTERNAME_LENGTH 15
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);

// ---------------------------------------------------------------- files

#define MOVEFILE_REPLACE_EXISTING 0x00000001

BOOL DeleteFileW(LPCWSTR fileName);
// Without MOVEFILE_REPLACE_EXISTING an existing target gives
// ERROR_ALREADY_EXISTS.
BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags);
// INVALID_FILE_ATTRIBUTES (with ERROR_FILE_NOT_FOUND) when missing.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
DWORD GetFileAttributesW(LPCWSTR fileName);

// Program and driver files of the host (HostWin32::SetHostFile) open for
// reading and for their times though no copy lies in the host's folder.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_APPEND_DATA 0x00000004u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u

// 100 ns intervals since 1601-01-01 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
static_assert(sizeof(SYSTEMTIME) == 16);

#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

using PSECURITY_DESCRIPTOR = void*;
struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Opens (OPEN_EXISTING, OPEN_ALWAYS) or creates (CREATE_ALWAYS) a file.
// With FILE_APPEND_DATA every WriteFile goes to the end of the file.
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
//
// FILE_FLAG_OPEN_REPARSE_POINT: a symbolic link in the file's place is
// opened itself, not followed (nothing is created or written through it;
// GetFileInformationByHandle shows FILE_ATTRIBUTE_REPARSE_POINT, and a
// WriteFile to it fails), and every write of the handle refuses a link put
// there later. A security descriptor (sddl.h) gives a file this call
// creates its access: on the lab's disk, the owner's mode bits (0600 for a
// descriptor that lets in Administrators and the system only); an
// existing file keeps its own. A descriptor that is not one of sddl.h's
// gives ERROR_INVALID_SECURITY_DESCR.
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;
// What the handle opened: its attributes (FILE_ATTRIBUTE_REPARSE_POINT for
// a link opened with FILE_FLAG_OPEN_REPARSE_POINT, FILE_ATTRIBUTE_DIRECTORY,
// else FILE_ATTRIBUTE_NORMAL), size, last write time (in all three times)
// and number of links. A program or driver file of the host without a copy
// in its folder shows FILE_ATTRIBUTE_NORMAL and its time.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID overlapped);
// Any of the three may be null.
BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime);
// FALSE with ERROR_ALREADY_EXISTS when the folder (or a file) is there, or
// ERROR_PATH_NOT_FOUND when its parent is missing.
BOOL CreateDirectoryW(LPCWSTR pathName, LPVOID securityAttributes);
// A program's current directory is its host's folder, named ".": a file
// name formed from it is relative and lies in that folder. Returns the
// length copied (without the terminator), or the size needed when the
// buffer is too small.
DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer);
// The program's own file (module NULL): "C:\Program Files\Korvel\MPIO\"
// followed by the process's executable name with ".exe" added when it has
// no extension; a library loaded into the process (win32/inproc.h): the
// path it was loaded from (ERROR_MOD_NOT_FOUND for a handle naming none).
// Returns the length copied; a short buffer gets the text cut (terminated)
// and ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// The host's environment for its programs. 0 with ERROR_ENVVAR_NOT_FOUND
// when unset; the size needed (with the terminator) when the buffer is
// too small.
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);

void GetLocalTime(LPSYSTEMTIME time);
BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime);
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);

// ---------------------------------------------------------------- messages

using HLOCAL = void*;
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((static_cast<WORD>(s) << 10) | static_cast<WORD>(p))

// The system's message table: the text of a Win32 error code (or of its
// HRESULT_FROM_WIN32 form) the table holds, ending in "\r\n". Only
// FORMAT_MESSAGE_FROM_SYSTEM is read; with FORMAT_MESSAGE_ALLOCATE_BUFFER
// `buffer` is an LPWSTR* that receives a LocalAlloc'd text. 0 with
// ERROR_MR_MID_NOT_FOUND for a code the table does not hold.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);
HLOCAL LocalFree(HLOCAL memory);

// ---------------------------------------------------------------- ini files

// As Windows reads them: "[section]" and "key=value" lines, names compared
// without regard to case, blanks around names and values dropped, a value
// in matching quotes unquoted, lines beginning with ';' ignored. The text
// is copied truncated to fit (the return is the number of characters
// copied, without the terminator); a missing file, section or key gives
// the default.
DWORD GetPrivateProfileStringW(LPCWSTR appName, LPCWSTR keyName, LPCWSTR defaultText, LPWSTR returned,
                               DWORD size, LPCWSTR fileName);
DWORD GetPrivateProfileStringA(LPCSTR appName, LPCSTR keyName, LPCSTR defaultText, LPSTR returned, DWORD size,
                               LPCSTR fileName);
// The value read as a decimal integer (leading blanks, an optional sign,
// then digits up to the first other character; no digits gives 0); the
// default when the file, section or key is missing.
UINT GetPrivateProfileIntW(LPCWSTR appName, LPCWSTR keyName, INT defaultValue, LPCWSTR fileName);
UINT GetPrivateProfileIntA(LPCSTR appName, LPCSTR keyName, INT defaultValue, LPCSTR fileName);

// ---------------------------------------------------------------- token privileges

struct LUID {
    DWORD LowPart;
    LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
};

struct TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;
static_assert(sizeof(TOKEN_PRIVILEGES) == 16);

#define SE_PRIVILEGE_ENABLED 0x00000002
#define TOKEN_ADJUST_PRIVILEGES 0x0020
#define TOKEN_QUERY 0x0008

#define SE_BACKUP_NAME u"SeBackupPrivilege"
#define SE_RESTORE_NAME u"SeRestorePrivilege"
#define SE_SHUTDOWN_NAME u"SeShutdownPrivilege"

HANDLE GetCurrentProcess();
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// systemName must be NULL (the local host). ERROR_NO_SUCH_PRIVILEGE for an
// unknown name.
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// Succeeds when the arguments are good; the last error is then 0, or
// ERROR_NOT_ALL_ASSIGNED when the token does not hold a privilege that was
// to be enabled (that one stays disabled).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, LPDWORD returnLength);
BOOL CloseHandle(HANDLE handle);

// ---------------------------------------------------------------- system folders

// "C:\Windows" and "C:\Windows\System32" (files under them lie in the
// host's folder, as every "C:\" path does). The result is the length
// without the null; a buffer too small gives the size needed with it.
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);
BOOL CopyFileW(LPCWSTR existingFileName, LPCWSTR newFileName, BOOL failIfExists);

// ---------------------------------------------------------------- processes

struct STARTUPINFOW {
    DWORD cb;
    DWORD reserved[16];
};
struct PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0u
#define WAIT_TIMEOUT 258u
#define WAIT_FAILED 0xFFFFFFFFu
#define ERROR_SUCCESS_REBOOT_REQUIRED 3010
// Starts a program of the host by its full path; no search path and no
// command interpreter are involved. The host's system tools
// (System32\Dism.exe, System32\pkgmgr.exe) run inside the host: the
// process has ended, with its exit code, when the call returns.
// ERROR_FILE_NOT_FOUND for a program the host does not have.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, PVOID processAttributes, PVOID threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, PVOID environment, LPCWSTR currentDirectory,
                    STARTUPINFOW* startupInfo, PROCESS_INFORMATION* processInformation);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);

// ---------------------------------------------------------------- restart

#define EWX_REBOOT 0x00000002
#define EWX_FORCE 0x00000004
#define SHTDN_REASON_MAJOR_HARDWARE 0x00010000
#define SHTDN_REASON_MINOR_INSTALLATION 0x00000002
#define SHTDN_REASON_FLAG_PLANNED 0x80000000
// Restart the host (a restart of the lab host: the driver unloads, the
// host boots again) once the call has returned. ERROR_PRIVILEGE_NOT_HELD
// unless the caller's token has SeShutdownPrivilege enabled.
BOOL ExitWindowsEx(UINT flags, DWORD reason);
// machineName must be null (the local host); with rebootAfterShutdown
// false the host is not restarted and the call fails with
// ERROR_NOT_SUPPORTED.
BOOL InitiateSystemShutdownExW(LPWSTR machineName, LPWSTR message, DWORD timeout, BOOL forceAppsClosed,
                               BOOL rebootAfterShutdown, DWORD reason);

namespace win32 {
// Whether the programs' token has the privilege enabled now (the registry's
// save and restore calls ask this).
bool IsPrivilegeEnabled(const char16_t* name);
}  // namespace win32
