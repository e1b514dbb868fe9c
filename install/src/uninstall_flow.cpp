// The uninstall flow: the device-specific module (or the legacy one), the
// LUN disks back to the generic disk driver when no supported device is
// left, and by the flags the MPIO components.
#include "selvane_internal.h"
#include "win32/newdev.h"

namespace selvane {

namespace {

// The component's INF: found through its device, else the file in the
// directory. Prints "FOUND\n" or "NOT FOUND\n" as the flow does.
bool LocateInf(InfPath* path, LPCWSTR hardwareId, std::u16string_view file) {
    Print("Locating INF file...");
    SpinnerOn();
    // The device's own INF wins over the file in the directory, so a component installed from
    // elsewhere is removed with the INF it was installed by.
    const std::u16string found = FindInfPathByHardwareId(hardwareId);
    if (!found.empty()) {
        SpinnerOff();
        Print("FOUND\n");
        return path->Replace(found);
    }
    // False means only that the path does not fit. A missing file still returns true with the path
    // set to it, and the caller's uninstall step then reports the missing INF.
    if (!path->Append(file)) return false;
    const bool exists = FileExists(path->str());
    SpinnerOff();
    Print(exists ? "FOUND\n" : "NOT FOUND\n");
    return true;
}

// Removes the devices carrying the hardware ID, then runs the INF's DefaultUninstall section. The
// result is a Win32 code, and *restart is touched only on success.
DWORD UninstallByInf(LPCWSTR infPath, LPCWSTR hardwareId, int listType, INT* restart) {
    GUID classGuid{};
    WCHAR className[32];
    // The class to walk comes from the INF itself, so an INF that can't be read ends the call
    // before any device is touched.
    if (!SetupDiGetINFClassW(infPath, &classGuid, className, 32, nullptr)) return GetLastError();
    INT local = 0;
    DWORD result = ForEachClassDevice(classGuid, RemoveDeviceCallback, hardwareId, &local);
    // 0xE0000231 from the walk is accepted like 0: the section still runs, and its result replaces
    // this code.
    if (result == 0 || result == 0xE0000231) {
        MultiSz list;
        // Only on 5.0 is the multi-string edited by hand. It is read before the section runs,
        // because the write below puts back this copy, edited, whatever the section did to the
        // value. If the read fails, the section's work stands alone.
        const bool emulate =
            Lib().osMajor == 5 && Lib().osMinor == 0 && ReadMultiSzValue(listType, &list) == 0;
        result = InstallInfSection(infPath, u"DefaultUninstall");
        if (result == 0 && emulate) {
            std::u16string section;
            result = ReadDelRegLine(infPath, &section);
            // An empty section name becomes an error here, so the list is neither edited nor
            // written back.
            if (result == 0 && section.empty()) result = ERROR_INVALID_DATA;
            if (result == 0) result = RemoveDelRegStrings(infPath, section.c_str(), listType, &list);
            if (result == 0) result = WriteMultiSzValue(listType, list);
        }
    }
    if (result) return result;
    // A restart already asked for is never cleared: with 1 coming in and local at 0, it stays 1.
    if (*restart == 0) *restart = local;
    return 0;
}

// Null stands for a value that does not exist, and counts the same as an empty list.
bool NoSupportedDevice(const MultiSz* list) { return !list || list->Empty(); }

// Rebuilds the disks' stacks before the driver's section runs. In a forced call with supported
// devices left, only the rebuild happens and the section is skipped, still with 0 as the result.
DWORD UninstallMpdev(LPCWSTR infPath, const MultiSz* list, INT* restart) {
    INT local = 0;
    if (DWORD e = ForEachClassDevice(kDiskClass, RebuildStackCallback, list, &local)) return e;
    if (NoSupportedDevice(list))
        if (DWORD e = InstallInfSection(infPath, u"DefaultUninstall")) return e;
    if (*restart == 0) *restart = local;
    return 0;
}

// Expects the caller to have printed its heading and started the indicator. Only the stack
// rebuild's code is returned; the other steps' outcomes don't reach the caller.
DWORD RestoreGenericDisks(HWND owner, const MultiSz* list) {
    HDEVINFO set = SetupDiGetClassDevsW(&kDiskClass, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD last = 0;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        // The buffer is 512 bytes and zeroed, and the read may fill 508, so two nulls remain at
        // the end even if the value has none. The view below stops at the first null, so only the
        // first hardware ID is searched.
        WCHAR ids[256] = {};
        if (SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, nullptr, reinterpret_cast<PBYTE>(ids),
                                              sizeof ids - 4, nullptr) &&
            std::u16string_view(ids).find(u"SCSI\\DiskKORVEL__LUN_____________") != std::u16string_view::npos)
            last = RestoreGenDiskHardwareId(set, &d);
    }
    SpinnerOff();
    Print("DONE, rc=0x%x\n", last);
    Print("Destroying MPIO device nodes...");
    SpinnerOn();
    DestroyMpioDiskNodes();
    SpinnerOff();
    Print("DONE\n");
    Print("Rebuilding the storage stack...");
    SpinnerOn();
    INT ignored = 0;
    const DWORD result = ForEachClassDevice(kDiskClass, RebuildStackCallback, list, &ignored);
    SpinnerOff();
    Print("DONE, rc=0x%x\n", result);
    Print("Please wait, updating driver for Plug and Play devices...");
    SpinnerOn();
    WCHAR windows[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    // The call gives 0 on failure and the needed size when the buffer is too small; in both cases
    // the text is unusable and the driver update is skipped.
    if (n && n < MAX_PATH) {
        const std::u16string disk = std::u16string(windows, n) + u"\\inf\\disk.inf";
        // The update picks devices by the ID GenDisk, so it has to follow the step that restores
        // the disks' hardware IDs.
        UpdateDriverForPlugAndPlayDevicesW(owner, u"GenDisk", disk.c_str(), 0, nullptr);
    }
    SpinnerOff();
    Print("DONE\n");
    SetupDiDestroyDeviceInfoList(set);
    return result;
}

// "(reboot required)" or an empty text.
const char* RebootText(INT restart) { return restart ? "(reboot required)" : ""; }

}  // namespace

}  // namespace selvane

using namespace selvane;

// Returns 0 on success, 1 when a step failed and 206 when a path is too long. restartNeeded may be
// null.
extern "C" INT UninstallW(HWND owner, LPCWSTR infDirectory, INT legacy, INT all, INT force, INT* restartNeeded) {
    // Must come first: the bus hardware ID and every Six() test below depend on the version read
    // here.
    ReadOsVersion();
    // The early returns for a path that is too long rely on this object's destructor to stop and
    // join the thread.
    ProgressThread progress;
    INT restart = 0;
    Print("\n\nIssuing SCSI Bus rescan...");
    SpinnerOn();
    RescanScsiBuses();
    SpinnerOff();
    Print("DONE\n");

    InfPath path;
    if (!path.SetDirectory(infDirectory)) return static_cast<INT>(kPathTooLong);
    const std::u16string bus = Lib().BusHardwareId();
    const char16_t* moduleId = legacy ? u"ROOT\\VREXDSM" : u"ROOT\\ZANTOR";

    Print("Locating INF file...");
    SpinnerOn();
    DWORD result = 0;
    if (legacy) {
        const std::u16string found = FindInfPathByHardwareId(moduleId);
        if (!found.empty()) {
            SpinnerOff();
            Print("FOUND\n");
            if (!path.Replace(found)) return static_cast<INT>(kPathTooLong);
        } else {
            if (!path.Append(u"vrexdsm.inf")) return static_cast<INT>(kPathTooLong);
            const bool exists = FileExists(path.str());
            SpinnerOff();
            Print(exists ? "FOUND\n" : "NOT FOUND\n");
        }
        Print("Uninstalling the Korvel Multi-Path Device Specific Module...");
        // The legacy module never takes the MPIO components along before 6.0; with all at 0, only
        // the dead devices are cleaned there.
        all = force = 0;
    } else {
        // The search order is the reverse of the legacy one: the directory's file first, the
        // device's INF only when that is missing.
        if (!path.Append(u"zantor.inf")) return static_cast<INT>(kPathTooLong);
        if (FileExists(path.str())) {
            SpinnerOff();
            Print("FOUND\n");
        } else {
            const std::u16string found = FindInfPathByHardwareId(moduleId);
            SpinnerOff();
            if (!found.empty()) {
                PrintWide(u"FOUND: " + found + u"\n");
                if (!path.Replace(found)) return static_cast<INT>(kPathTooLong);
            } else {
                Print("NOT FOUND\n");
            }
        }
        Print("Uninstalling the Data Kaldo(R) Device Specific Module...");
    }
    SpinnerOn();
    result = UninstallByInf(path.c_str(), moduleId, kSupportedDevices, &restart);
    SpinnerOff();
    // This shows the raw code, so the text can say rc=0x2 although the check below then lets the
    // flow go on as a success.
    Print("DONE, rc=0x%x\n", result);
    // No INF is "nothing to remove" only when no device carries the ID.
    if (result == ERROR_FILE_NOT_FOUND && !AnyDeviceHasHardwareId(moduleId)) result = 0;
    path.CutBack();

    MultiSz listStore;
    const MultiSz* list = nullptr;
    // Cleared when the INF of a driver to be removed is missing, so that the driver files are then
    // kept.
    bool deleteFiles = true;
    if (result == 0) {
        // Read only after the module's uninstall, so the list shows what is still supported
        // without it. A missing value leaves list null, which means none left.
        const DWORD read = ReadMultiSzValue(kSupportedDevices, &listStore);
        if (read == 0) {
            UnderscoreBlanks(&listStore);
            list = &listStore;
        } else if (read != ERROR_FILE_NOT_FOUND) {
            // A list that can't be read says nothing about what is left.
            result = read;
        }
    }
    // Also true when an earlier step failed and the list was never read, so each use below has to
    // test result as well.
    const bool noneLeft = NoSupportedDevice(list);
    if (result == 0 && noneLeft) {
        Print("Installing the Generic Device Driver...");
        SpinnerOn();
        RestoreGenericDisks(owner, list);
    }
    // Example: with all = 1, force = 0 and a device still listed, this is skipped; with force = 1
    // it runs.
    if (result == 0 && !Lib().Six() && all && (force || noneLeft)) {
        if (!LocateInf(&path, u"MPIODisk", u"mpdev.inf")) return static_cast<INT>(kPathTooLong);
        Print("Uninstalling the Multi-Path Device Driver...");
        SpinnerOn();
        result = UninstallMpdev(path.c_str(), list, &restart);
        SpinnerOff();
        Print("DONE, rc=0x%x\n", result);
        // A missing INF means nothing to uninstall here, not a failure, so the flow goes on to the
        // bus driver.
        if (result == ERROR_FILE_NOT_FOUND) {
            result = 0;
            deleteFiles = false;
        }
        path.CutBack();
    }
    if (result == 0 && !Lib().Six()) {
        // The exact opposite of the all and force test above, so the disk driver and the bus
        // driver are removed together or not at all.
        if (!all || (!force && !noneLeft)) {
            Print("Cleaning dead devices...");
            SpinnerOn();
            CleanDeadDevices();
            SpinnerOff();
            Print("DONE\n");
        } else {
            if (!LocateInf(&path, bus.c_str(), u"mpio.inf")) return static_cast<INT>(kPathTooLong);
            Print("Uninstalling the Multi-Path Bus Driver...");
            SpinnerOn();
            result = UninstallByInf(path.c_str(), bus.c_str(), kUpperFilters, &restart);
            SpinnerOff();
            Print("DONE, rc=0x%x\n", result);
            if (result == ERROR_FILE_NOT_FOUND) {
                result = 0;
                deleteFiles = false;
            }
            if (result == 0) {
                Print("Cleaning dead devices...");
                SpinnerOn();
                CleanDeadDevices();
                SpinnerOff();
                Print("DONE\n");
            }
            path.CutBack();
        }
    }
    // From 6.0 on, all and force play no part: the stack is rebuilt in any case, and the feature
    // goes when no supported device is left and the bus device exists.
    if (result == 0 && Lib().Six()) {
        Print("Rebuilding the storage stack...");
        SpinnerOn();
        INT local = 0;
        result = ForEachClassDevice(kDiskClass, RebuildStackCallback, list, &local);
        if (restart == 0) restart = local;
        SpinnerOff();
        Print("DONE %s\n", RebootText(restart));
        INT found = 0;
        if (result == 0 && noneLeft) {
            result = ForEachClassDevice(kScsiAdapterClass, MatchHardwareIdCallback, bus.c_str(), &found);
        }
        if (result == 0 && noneLeft && found) {
            Print("Uninstalling the Multipath I/O Feature, please wait...");
            SpinnerOn();
            result = RunFeatureCommand(false, &restart);
            if (result) {
                Print("ERROR");
                // A restart may also have been asked for by an earlier step. Either way the bus
                // device is not looked up again, since it may stay until then.
                PrintErrorText(result);
            } else if (restart) {
                Print("DONE %s\n", RebootText(restart));
            } else {
                INT still = 0;
                // With no restart due, the exit code alone is not relied on: the adapters are
                // walked again to see whether the bus device is really gone.
                const DWORD walk = ForEachClassDevice(kScsiAdapterClass, MatchHardwareIdCallback, bus.c_str(), &still);
                if (walk) {
                    restart = 1;
                    result = walk;
                    Print("ERROR");
                    PrintErrorText(result);
                } else if (!still) {
                    Print("DONE %s\n", "");
                } else {
                    ULONG status = 0, problem = 0;
                    // A bus device that is still there is fine if it is marked for removal, which
                    // the restart completes; otherwise the call fails.
                    if (CM_Get_DevNode_Status(&status, &problem, Lib().matchedDevInst, 0) == CR_SUCCESS &&
                        (status & DN_WILL_BE_REMOVED)) {
                        restart = 1;
                        Print("DONE %s\n", RebootText(restart));
                    } else {
                        result = ERROR_GEN_FAILURE;
                        Print("ERROR");
                        PrintErrorText(result);
                    }
                }
            }
            SpinnerOff();
        }
    }
    // Force is not enough here: with a supported device left, the driver files stay even though
    // the drivers were uninstalled.
    if (result == 0 && deleteFiles && !Lib().Six() && all && noneLeft) {
        Print("Deleting files...");
        SpinnerOn();
        WCHAR windows[MAX_PATH];
        const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
        DWORD failed = n && n < MAX_PATH ? 0 : ERROR_PATH_NOT_FOUND;
        for (const char16_t* file : {u"mpio.sys", u"mpspfltr.sys", u"mpdev.sys"}) {
            // The first failure ends the loop and leaves the remaining files. The code is only
            // printed and does not change the call's result.
            if (failed) break;
            const std::u16string p = std::u16string(windows, n) + u"\\System32\\drivers\\" + file;
            if (!DeleteFileW(p.c_str())) failed = GetLastError();
        }
        SpinnerOff();
        Print("DONE, rc=0x%x\n", failed);
    }
    path.CutBack();
    const INT out = result == 0 ? 0 : 1;
    // A failed call leaves the caller's value alone, and a nonzero value from an earlier call is
    // kept.
    if (out == 0 && restartNeeded && *restartNeeded == 0) *restartNeeded = restart;
    progress.Stop();
    return out;
}
