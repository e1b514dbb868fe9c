// The Emulex back end: the driver's parameter text in the registry, after
// a backup of the driver's whole parameter key.
#include <cstring>
#include <new>

#include "dornick.h"
#include "dornick_internal.h"
#include "registry/winreg.h"

namespace dornick {

namespace {

// Builds a text from the recommended link and node values and stores it as DriverParameter under
// the Device subkey of emulexKey. The key, both values and the backup privilege must be in place
// first. Old device subkeys are deleted only once the key has been saved to a file, so a failed
// backup leaves the registry unchanged.
constexpr size_t kTextChars = 260;
constexpr const char16_t* kBackupFile = u"emulexhba.reg";
// The new backup is saved here first, so that a failed save leaves the
// previous backup as it was.
constexpr const char16_t* kBackupTemp = u"emulexhba.reg.new";

// Matches on the first six characters in any case, so "device0" counts as well as "Device";
// shorter names never match.
bool IsOldDeviceKey(const WCHAR* name, size_t length) {
    if (length < 6) return false;
    std::u16string_view first(name, 6);
    return EqualNoCase(first, u"100000") || EqualNoCase(first, u"Device");
}

}  // namespace

BOOL Dornick::SetTokenPrivilege(const char16_t* name, bool enable) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return FALSE;
    TOKEN_PRIVILEGES privileges{};
    BOOL answer = FALSE;
    if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid)) {
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
        AdjustTokenPrivileges(token, FALSE, &privileges, sizeof privileges, nullptr, nullptr);
        // AdjustTokenPrivileges can return success without granting the privilege, and only the
        // last error tells, so that is what decides the answer.
        answer = GetLastError() == 0 ? TRUE : FALSE;
    }
    CloseHandle(token);
    return answer;
}

DWORD Dornick::WriteEmulexDriverParameter() {
    std::unique_ptr<WCHAR[]> text(new (std::nothrow) WCHAR[kTextChars]());
    if (!text) return ERROR_NOT_ENOUGH_MEMORY;
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    // A failed version query counts as not 5.0 and selects the EmulexOption text.
    bool windows50 = GetVersionExW(&version) && version.dwMajorVersion == 5 && version.dwMinorVersion == 0;
    char narrow[kTextChars];
    std::snprintf(narrow, sizeof narrow,
                  windows50 ? "LinkTimeOut=%d;NodeTimeOut=%d;SimulateDevice=1;"
                            : "LinkTimeOut=%d;NodeTimeOut=%d;EmulexOption=00000000;",
                  recommendedLink, recommendedNode);
    std::u16string wide = nt::Widen(narrow);
    std::memcpy(text.get(), wide.data(), wide.size() * sizeof(WCHAR));
    // Counts characters without the terminator, which the zero-filled buffer already supplies.
    size_t length = wide.size();

    // RegSaveKeyW needs this privilege. The answer is not checked here, because a missing
    // privilege shows up as a failed save.
    SetTokenPrivilege(SE_BACKUP_NAME, true);
    DWORD result = 0;
    HKEY key = nullptr;
    LONG r = RegOpenKeyExW(HKEY_LOCAL_MACHINE, emulexKey.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (r != ERROR_SUCCESS) {
        result = static_cast<DWORD>(r);
    } else {
        // RegSaveKeyW refuses to overwrite an existing file, so a leftover from an earlier run has
        // to go first.
        DeleteFileW(kBackupTemp);
        r = RegSaveKeyW(key, kBackupTemp, nullptr);
        if (r == ERROR_SUCCESS && !MoveFileExW(kBackupTemp, kBackupFile, MOVEFILE_REPLACE_EXISTING)) {
            r = static_cast<LONG>(GetLastError());
            DeleteFileW(kBackupTemp);
        }
        if (r != ERROR_SUCCESS) {
            Print("! Failed to create Emulex registry backup: emulexhba.reg\n");
            result = static_cast<DWORD>(r);
        } else {
            Print("* A backup of your previous Emulex registry settings has been made.\n");
            Print("  emulexhba.reg\n");

            for (DWORD index = 0;;) {
                WCHAR name[256];
                // Reset on every pass, since the call replaces it with the length of the name it
                // found.
                DWORD nameLength = 256;
                LONG e = RegEnumKeyExW(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
                if (e == ERROR_NO_MORE_ITEMS) break;
                if (e != ERROR_SUCCESS && e != ERROR_MORE_DATA) break;  // the key itself cannot be read
                if (e == ERROR_SUCCESS && IsOldDeviceKey(name, nameLength) && RegDeleteKeyW(key, name) == ERROR_SUCCESS)
                    continue;  // the next subkey has moved to this index
                // Reached for subkeys that are kept, have overlong names or could not be deleted;
                // advancing past them lets the loop end.
                ++index;
            }

            HKEY device = nullptr;
            r = RegCreateKeyExW(key, u"Device", 0, nullptr, 0, KEY_WRITE, nullptr, &device, nullptr);
            if (r == ERROR_SUCCESS) {
                // The size is in bytes with the terminator: values 30 and 30 in the EmulexOption
                // form give 52 characters, so 106 bytes.
                r = RegSetValueExW(device, u"DriverParameter", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.get()),
                                   static_cast<DWORD>(2 * length + 2));
                RegCloseKey(device);
            }
            result = static_cast<DWORD>(r);
        }
    }
    SetTokenPrivilege(SE_BACKUP_NAME, false);
    if (key) RegCloseKey(key);
    return result;
}

}  // namespace dornick
