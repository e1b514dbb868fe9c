// The install flow: MPIO (the feature on 6.x, the INF package on 5.x), the
// device-specific module and, on 5.x, the multi-path disk driver.
#include "selvane_internal.h"
#include "win32/newdev.h"
#include "win32/winver.h"

namespace selvane {

namespace {

// Runs the installation as a chain in which a failed step makes the later ones be skipped.
// InstallW cleans out dead devices, looks for MPIO and its file version, adds MPIO when it is
// absent and then installs the device-specific module. Where Six() is false it goes on to
// InstallMpdev, which also records the disk INF's name in the registry. The steps share one
// restart flag and one InfPath, while a ProgressThread runs beside them.
constexpr char16_t kMpdevKey[] = u"SOFTWARE\\Kaldo\\Multipathing\\2.1.0000";

// Stores the multi-path disk INF's name; with none given, the INF of the
// first LUN disk that has one.
DWORD StoreMpdevInfPath(const std::u16string* name) {
    std::u16string found;
    if (!name) {
        HDEVINFO set = SetupDiGetClassDevsW(&kDiskInterface, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
        if (set != INVALID_HANDLE_VALUE) {
            SP_DEVINFO_DATA d{};
            d.cbSize = sizeof d;
            // Stops at the first disk that yields an INF path; a matching disk without one leaves
            // found empty and the search goes on.
            for (DWORD i = 0; found.empty() && SetupDiEnumDeviceInfo(set, i, &d); ++i) {
                WCHAR ids[1026] = {};
                DWORD type = 0;
                // The buffer starts zeroed and the call is offered 4 bytes less, so two null
                // characters remain at its end whatever the data holds.
                if (!SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type, reinterpret_cast<PBYTE>(ids),
                                                       sizeof ids - 4, nullptr) ||
                    type != REG_MULTI_SZ)
                    continue;
                // The view ends at the first null, so only the first hardware ID of the list is
                // searched.
                if (std::u16string_view(ids).find(u"SCSI\\DiskKORVEL__LUN_____________") == std::u16string_view::npos)
                    continue;
                found = GetDeviceInfPath(set, &d);
            }
            SetupDiDestroyDeviceInfoList(set);
        }
        if (found.empty()) {
            SpinnerOff();
            Print("DONE\n");
            return ERROR_INVALID_PARAMETER;
        }
        name = &found;
    }
    PrintWide(u"Storing MPDEV path (" + *name + u") in registry...");
    SpinnerOn();
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMpdevKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (st == ERROR_SUCCESS) {
        // With its terminating null.
        st = RegSetValueExW(key, u"mpdevINFname", 0, REG_SZ, reinterpret_cast<const BYTE*>(name->c_str()),
                            static_cast<DWORD>((name->size() + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
    }
    SpinnerOff();
    Print("DONE\n");
    return static_cast<DWORD>(st);
}

DWORD InstallMpdev(LPCWSTR mpdevInf, INT* restart) {
    WCHAR stored[MAX_PATH];
    if (!SetupCopyOEMInfW(mpdevInf, nullptr, SPOST_PATH, 0, stored, MAX_PATH, nullptr, nullptr)) {
        const DWORD e = GetLastError();
        Print("Failed to copy OEM INF file, rc=0x%x...\n", e);
        return e;
    }
    const std::u16string storedName(stored);
    // This name stands if a later step fails. After the driver update the name is looked up again
    // from the disks, and when none has an INF the one stored here stays.
    StoreMpdevInfPath(&storedName);
    MultiSz list;
    if (DWORD e = ReadMultiSzValue(kSupportedDevices, &list)) return e;
    // Changes the copy in memory only; the registry value keeps its blanks.
    UnderscoreBlanks(&list);
    Print("Updating Disk Hardware ID...");
    SpinnerOn();
    DWORD result = ForEachClassDevice(kDiskClass, ApplyMpioDiskHardwareId, &list, nullptr);
    SpinnerOff();
    Print("DONE, rc=0x%x\n", result);
    BOOL reboot = FALSE;
    if (result == 0) {
        Print("Please wait, updating driver for Plug and Play devices...");
        SpinnerOn();
        // With flags of 0 the driver isn't forced, so a device keeps its present driver unless
        // this INF is a better match.
        if (UpdateDriverForPlugAndPlayDevicesW(nullptr, u"MPIODisk", stored, 0, &reboot)) {
            SpinnerOff();
            Print("DONE, rc=0x0\n");
            StoreMpdevInfPath(nullptr);
        } else {
            result = GetLastError();
            SpinnerOff();
            Print("DONE, rc=0x%x\n", result);
            // These codes mean that no matching device was found or that none needed a better
            // driver. The INF is already copied, so the step counts as done.
            if (result == ERROR_NO_SUCH_DEVINST || result == ERROR_NO_MORE_ITEMS) {
                StoreMpdevInfPath(nullptr);
                result = 0;
            }
        }
    }
    // A restart asked for by an earlier step is kept even when this update needs none.
    if (result == 0 && *restart == 0) *restart = reboot ? 1 : 0;
    return result;
}

// "FOUND [a.b.c.d]" and whether that version counts as MPIO; the printed
// branch of a file without a usable version makes MPIO absent.
bool CheckMpioVersion(bool present) {
    Print("Checking for Microsoft MPIO driver...");
    WCHAR system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // GetSystemDirectoryW gives 0 on failure and the needed size when the buffer is too small.
    // Both lead to an empty name, and so to the branch without version info.
    std::u16string file = n && n < MAX_PATH ? std::u16string(system, n) + u"\\drivers\\mpio.sys" : u"";
    DWORD handle = 0;
    const DWORD size = file.empty() ? 0 : GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (!size) {
        Print("No version info available");
        present = false;
    } else {
        std::vector<BYTE> block;
        try {
            block.resize(size);
        } catch (const std::bad_alloc&) {
            Print("Out of Memory");
            // Running out of memory says nothing about the driver, so the device test's answer is
            // returned unchanged.
            return present;
        }
        VS_FIXEDFILEINFO* info = nullptr;
        UINT length = 0;
        if (!GetFileVersionInfoW(file.c_str(), handle, size, block.data())) {
            Print("Unable to retrieve version");
            present = false;
        } else if (!VerQueryValueW(block.data(), u"\\", reinterpret_cast<LPVOID*>(&info), &length) || !info) {
            Print("Version info unavailable");
            present = false;
        } else {
            // Each 32-bit value packs two numbers: 0x00010016 gives major 1 and minor 22, which
            // counts as absent, while 1.23 or 2.0 leaves the answer alone. A false answer is never
            // raised to true.
            const DWORD major = info->dwFileVersionMS >> 16, minor = info->dwFileVersionMS & 0xFFFF;
            Print("FOUND [");
            Print("%u.%u.%u.%u", major, minor, info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF);
            Print("]\n");
            if (major == 1 && minor < 23) present = false;
        }
    }
    if (!present) Print("MPIO not installed\n");
    return present;
}

}  // namespace

}  // namespace selvane

using namespace selvane;

extern "C" INT InstallW(HWND owner, LPCWSTR infDirectory, INT* restartNeeded) {
    ReadOsVersion();
    // Its destructor calls Stop, so the early returns below also end and join the thread.
    ProgressThread progress;
    INT restart = 0;
    Print("\n\nCleaning dead devices...");
    SpinnerOn();
    CleanDeadDevices();
    SpinnerOff();
    Print("DONE\n");

    InfPath path;
    if (!path.SetDirectory(infDirectory)) return static_cast<INT>(kPathTooLong);
    const std::u16string bus = Lib().BusHardwareId();

    INT present = 0;
    // An error here skips every install step below, though the version check still runs and
    // prints.
    DWORD result = ForEachClassDevice(kScsiAdapterClass, MatchHardwareIdCallback, bus.c_str(), &present);
    const bool mpio = CheckMpioVersion(present != 0);

    if (result == 0 && Lib().Six() && !mpio) {
        Print("Installing the Multipath I/O Feature, please wait...");
        SpinnerOn();
        result = RunFeatureCommand(true, &restart);
        if (result) {
            Print("ERROR");
            PrintErrorText(result);
            SpinnerOff();
        } else {
            Print("DONE %s\n", restart ? "(reboot required)" : "");
            SpinnerOff();
        }
    }
    if (result == 0 && !Lib().Six()) {
        if (mpio) {
            Print("Installing the Multi-Path Adapter Filter...SKIPPED\n");
            Print("Installing the Multi-Path Bus Driver...SKIPPED\n");
        } else {
            // Append builds on the folder set above, so the INF is looked for there. A path that
            // is too long ends the installation.
            if (!path.Append(u"mpio.inf")) return static_cast<INT>(kPathTooLong);
            Print("Installing the Multi-Path Adapter Filter...");
            SpinnerOn();
            result = InstallMpioSection(owner, path.c_str());
            SpinnerOff();
            Print("DONE, rc=0x%x\n", result);
            // Without the adapter filter the bus driver would claim nothing.
            if (result == 0) {
                Print("Installing the Multi-Path Bus Driver...");
                SpinnerOn();
                result = InstallDriverForHardwareId(path.c_str(), bus.c_str(), &restart);
                SpinnerOff();
                Print("DONE, rc=0x%x\n", result);
            }
            path.CutBack();
        }
    }
    if (result == 0) {
        if (!path.Append(u"zantor.inf")) return static_cast<INT>(kPathTooLong);
        Print("Installing the Data Kaldo(R) Device Specific Module...");
        SpinnerOn();
        result = InstallDriverForHardwareId(path.c_str(), u"ROOT\\ZANTOR", &restart);
        SpinnerOff();
        Print("DONE, rc=0x%x\n", result);
        path.CutBack();
    }
    if (result == 0 && !Lib().Six()) {
        if (!path.Append(u"mpdev.inf")) return static_cast<INT>(kPathTooLong);
        Print("Installing the Multi-Path Device Driver...\n");
        // On 5.x without MPIO the order is thus mpio.inf for filter and bus driver, zantor.inf,
        // then mpdev.inf; on 6.x it is the feature, if absent, and zantor.inf.
        result = InstallMpdev(path.c_str(), &restart);
        path.CutBack();
    }
    // The caller's flag is written only on success, and a non-zero value already there is kept.
    if (result == 0 && restartNeeded && *restartNeeded == 0) *restartNeeded = restart;
    progress.Stop();
    return static_cast<INT>(result);
}
