// Device helpers: class walks, hardware-ID searches, driver installs for a
// hardware ID (creating the root device when there is none), INF paths of
// devices, the LUN disks' hardware-ID rewrites, the storage-stack rebuild,
// dead-device cleaning and the bus rescan.
#include <cstring>
#include <memory>

#include "selvane_internal.h"
#include "win32/newdev.h"
#include "win32/winioctl.h"

namespace selvane {

const GUID kDiskClass = {0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kVolumeClass = {0x71a27cdd, 0x812a, 0x11d0, {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};
const GUID kScsiAdapterClass = {0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
const GUID kDiskInterface = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

namespace {

const GUID kInterfaceRemoval[] = {
    kDiskInterface,
    {0x53f5630a, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}},  // partition
    {0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}},  // volume
    {0x2accfe60, 0xc130, 0x11d2, {0xb0, 0x82, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}},  // storage port
    {0x53f5630d, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}},  // volume
};

// 1024 characters of text and two terminators, the size to which InstallDriverForHardwareId cuts a
// one-entry list as well.
constexpr DWORD kIdChars = 1026;
// After SCSI\Disk come the vendor, padded to 8 characters, and the product, padded to 16: KORVEL__
// and LUN with 13 underscores.
constexpr std::u16string_view kKorvelLun = u"SCSI\\DiskKORVEL__LUN_____________";
constexpr std::u16string_view kPrefixTemplate = u"SCSI\\Disk________________________";

char16_t Fold(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

bool StartsNoCase(std::u16string_view s, std::u16string_view prefix) {
    return s.size() >= prefix.size() && EqualNoCase(s.substr(0, prefix.size()), prefix);
}

// The device's hardware IDs read into a fixed buffer (bounded: a list that
// does not fit fails with the system's error).
DWORD ReadIds(HDEVINFO set, PSP_DEVINFO_DATA device, std::vector<std::u16string>* ids, DWORD limitBytes = kIdChars * 2) {
    // limitBytes covers the first kIdChars characters, so with the default limit the last two stay
    // zero and end the list even if the stored data lacks its terminators.
    std::vector<char16_t> buffer(kIdChars + 2, 0);
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, &type, reinterpret_cast<PBYTE>(buffer.data()),
                                           limitBytes, nullptr))
        return GetLastError();
    ids->clear();
    // An empty string ends the list: A, NUL, B, NUL, NUL gives A and B. What follows it is not
    // looked at.
    for (size_t i = 0; i < buffer.size() && buffer[i];) {
        size_t end = i;
        while (end < buffer.size() && buffer[end]) ++end;
        ids->emplace_back(buffer.data() + i, end - i);
        i = end + 1;
    }
    return 0;
}

DWORD WriteIds(HDEVINFO set, PSP_DEVINFO_DATA device, const std::vector<std::u16string>& ids) {
    std::u16string multi;
    for (const auto& s : ids) multi += s + u'\0';
    multi += u'\0';
    // A longer list would be written but could not be read back by ReadIds.
    if (multi.size() > kIdChars) return ERROR_INSUFFICIENT_BUFFER;
    if (!SetupDiSetDeviceRegistryPropertyW(set, device, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(multi.data()),
                                           static_cast<DWORD>(multi.size() * 2)))
        return GetLastError();
    return 0;
}

DWORD AddReinstallFlag(HDEVINFO set, PSP_DEVINFO_DATA device) {
    DWORD flags = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_CONFIGFLAGS, nullptr, reinterpret_cast<PBYTE>(&flags),
                                           sizeof flags, nullptr))
        return GetLastError();
    // Added to the flags just read, so that the device's other flags survive. The bit asks Windows
    // to install the device's driver anew.
    flags |= CONFIGFLAG_REINSTALL;
    if (!SetupDiSetDeviceRegistryPropertyW(set, device, SPDRP_CONFIGFLAGS, reinterpret_cast<const BYTE*>(&flags),
                                           sizeof flags))
        return GetLastError();
    return 0;
}

// Whether one of the IDs begins with a supported entry's prefix.
bool Supported(const std::vector<std::u16string>& ids, const void* list) {
    const auto* entries = static_cast<const MultiSz*>(list);
    if (!entries) return false;
    for (const auto& id : ids)
        for (const auto& e : entries->Entries()) {
            // The entry's first 24 characters, vendor and product, go behind SCSI\Disk:
            // KORVEL__LUN_____________ gives the text of kKorvelLun. A shorter entry gives a
            // shorter prefix and so fits more disks.
            std::u16string prefix(kPrefixTemplate.substr(0, 9));
            prefix += e.substr(0, 24);
            if (StartsNoCase(id, prefix)) return true;
        }
    return false;
}

// Removes the device from all hardware profiles. The parameters have to be set before the class
// installer runs, as it takes the scope from them. The restart flag may be null; it is set to 1
// when Windows asks for a restart and otherwise left alone. Install parameters that can't be read
// don't turn the removal into a failure.
DWORD RemoveWithClassInstaller(HDEVINFO set, PSP_DEVINFO_DATA device, INT* restart) {
    SP_REMOVEDEVICE_PARAMS p{};
    p.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    p.ClassInstallHeader.InstallFunction = DIF_REMOVE;
    p.Scope = DI_REMOVEDEVICE_GLOBAL;
    p.HwProfile = 0;
    if (!SetupDiSetClassInstallParamsW(set, device, &p.ClassInstallHeader, sizeof p) ||
        !SetupDiCallClassInstaller(DIF_REMOVE, set, device))
        return GetLastError();
    SP_DEVINSTALL_PARAMS_W ip{};
    ip.cbSize = sizeof ip;
    if (restart && SetupDiGetDeviceInstallParamsW(set, device, &ip) && (ip.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT)))
        *restart = 1;
    return 0;
}

// Owns a device set and destroys it on leaving the scope; copying is off because two owners would
// destroy it twice. A return of GetLastError() is evaluated before the destructor runs, so the
// cleanup can't replace the error.
struct DeviceSetHandle {
    HDEVINFO h;
    explicit DeviceSetHandle(HDEVINFO x) : h(x) {}
    ~DeviceSetHandle() {
        if (h != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(h);
    }
    DeviceSetHandle(const DeviceSetHandle&) = delete;
    DeviceSetHandle& operator=(const DeviceSetHandle&) = delete;
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// Whether the set holds a device with the ID (exact, with case); the
// search's error otherwise.
DWORD SearchSet(HDEVINFO set, std::u16string_view hardwareId, bool* found) {
    *found = false;
    // Shared by the devices and grown when one needs more, so it may hold the rest of an earlier,
    // longer list. The empty string that ends the current list keeps the scan out of it.
    std::vector<BYTE> buffer;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &d); ++i) {
        DWORD type = 0, need = 0;
        // The first call has no room and fails with ERROR_INSUFFICIENT_BUFFER, which tells the
        // size for the next try. ERROR_INVALID_DATA means that the device has no hardware IDs; it
        // is passed over, not reported.
        while (!SetupDiGetDeviceRegistryPropertyW(set, &d, SPDRP_HARDWAREID, &type, buffer.data(),
                                                  static_cast<DWORD>(buffer.size()), &need)) {
            const DWORD e = GetLastError();
            if (e == ERROR_INVALID_DATA) break;
            if (e != ERROR_INSUFFICIENT_BUFFER) return e;
            try {
                buffer.assign(need, 0);
            } catch (const std::bad_alloc&) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
        }
        if (type != REG_MULTI_SZ || buffer.empty()) continue;
        const auto* chars = reinterpret_cast<const char16_t*>(buffer.data());
        const size_t n = buffer.size() / 2;
        for (size_t k = 0; k < n && chars[k];) {
            size_t end = k;
            while (end < n && chars[end]) ++end;
            if (std::u16string_view(chars + k, end - k) == hardwareId) {
                *found = true;
                return 0;
            }
            k = end + 1;
        }
    }
    // Also 0 when nothing matched: found alone tells the difference.
    return 0;
}

}  // namespace

DWORD ForEachClassDevice(const GUID& setupClass, const DeviceCallback& callback, const void* text, INT* report) {
    // With no flags the set takes in devices that are not present too.
    DeviceSetHandle set(SetupDiGetClassDevsW(&setupClass, nullptr, nullptr, 0));
    if (!set.ok()) return GetLastError();
    DWORD result = 0;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    for (DWORD i = 0; result == 0 && SetupDiEnumDeviceInfo(set.h, i, &d); ++i) {
        INT local = 0;
        // A callback's error ends the walk and becomes its result, so a callback has to return 0
        // for a device it merely passes over.
        result = callback(set.h, &d, text, &local);
        // Keeps the first non-zero report: reports of 0, 1 and 0 leave 1. A value the caller had
        // already set stays.
        if (result == 0 && report && *report == 0) *report = local;
    }
    return result;
}

DWORD FindDeviceHardwareId(const GUID* setupClass, LPCWSTR enumerator, LPCWSTR hardwareId, DWORD flags) {
    DeviceSetHandle set(SetupDiGetClassDevsW(setupClass, enumerator, nullptr, flags));
    bool found = false;
    // A set that can't be made or searched ends as Not Found here, unlike in
    // AnyDeviceHasHardwareId. The comparison is exact, case included.
    if (set.ok() && SearchSet(set.h, hardwareId, &found) == 0 && found) {
        SpinnerOff();
        Print("DONE\n");
        return 0;
    }
    Print("Not Found\n");
    return 20;
}

bool AnyDeviceHasHardwareId(std::u16string_view hardwareId) {
    DeviceSetHandle set(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES));
    bool found = false;
    // A search that can't be made does not prove the device gone.
    if (!set.ok() || SearchSet(set.h, hardwareId, &found) != 0) return true;
    return found;
}

DWORD MatchHardwareIdCallback(HDEVINFO set, PSP_DEVINFO_DATA device, const void* hardwareId, INT* found) {
    std::vector<std::u16string> ids;
    if (DWORD e = ReadIds(set, device, &ids)) return e;
    for (const auto& id : ids)
        if (EqualNoCase(id, static_cast<const char16_t*>(hardwareId))) {
            // The walk goes on after a match, so with two matching devices the later one's node
            // stays here.
            Lib().matchedDevInst = device->DevInst;
            *found = 1;
            break;
        }
    return 0;
}

DWORD RemoveDeviceCallback(HDEVINFO set, PSP_DEVINFO_DATA device, const void* hardwareId, INT* restart) {
    std::vector<std::u16string> ids;
    if (DWORD e = ReadIds(set, device, &ids)) return e;
    // Returns at the first matching ID, so a device with two matching entries is removed once; the
    // walk then goes on to further devices.
    for (const auto& id : ids)
        if (EqualNoCase(id, static_cast<const char16_t*>(hardwareId))) return RemoveWithClassInstaller(set, device, restart);
    return 0;
}

DWORD InstallDriverForHardwareId(LPCWSTR infPath, LPCWSTR hardwareId, INT* restart) {
    BOOL reboot = FALSE;
    // Updates the devices that carry the ID. INSTALLFLAG_FORCE installs the INF's driver even over
    // one that Windows ranks better.
    if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId, infPath, INSTALLFLAG_FORCE, &reboot)) {
        const DWORD e = GetLastError();
        if (e != ERROR_NO_SUCH_DEVINST) return e;
        // No device carries the ID: a root device of the INF's class.
        GUID classGuid{};
        WCHAR className[32];
        if (!SetupDiGetINFClassW(infPath, &classGuid, className, 32, nullptr)) return GetLastError();
        DeviceSetHandle set(SetupDiCreateDeviceInfoList(&classGuid, nullptr));
        if (!set.ok()) return GetLastError();
        SP_DEVINFO_DATA d{};
        d.cbSize = sizeof d;
        if (!SetupDiCreateDeviceInfoW(set.h, u"MPIO", &classGuid, nullptr, nullptr, DICD_GENERATE_ID, &d))
            return GetLastError();
        std::u16string id(hardwareId);
        if (id.size() > 1024) id.resize(1024);
        std::u16string multi = id + u'\0' + u'\0';
        // The ID must be there before the driver update further down, which finds the new device
        // by it.
        if (!SetupDiSetDeviceRegistryPropertyW(set.h, &d, SPDRP_HARDWAREID, reinterpret_cast<const BYTE*>(multi.data()),
                                               static_cast<DWORD>(multi.size() * 2)) ||
            !SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set.h, &d)) {
            // Saved first, because the removal of the half-made device can change the last error.
            const DWORD failed = GetLastError();
            SetupDiCallClassInstaller(DIF_REMOVE, set.h, &d);
            return failed;
        }
        if (!UpdateDriverForPlugAndPlayDevicesW(nullptr, hardwareId, infPath, INSTALLFLAG_FORCE, &reboot))
            return GetLastError();
    }
    if (restart && *restart == 0) *restart = reboot ? 1 : 0;
    return 0;
}

std::u16string GetDeviceInfPath(HDEVINFO set, PSP_DEVINFO_DATA device) {
    HKEY key = SetupDiOpenDevRegKey(set, device, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
    // This call reports failure with INVALID_HANDLE_VALUE, not null.
    if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) return {};
    std::u16string path;
    WCHAR windows[MAX_PATH];
    const UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    if (n && n < MAX_PATH) {
        path.assign(windows, n);
        path += u"\\inf\\";
        const DWORD room = static_cast<DWORD>((MAX_PATH - path.size()) * sizeof(WCHAR));
        // Larger than room and zeroed, so the name is terminated even if the registry's text
        // isn't.
        std::vector<char16_t> value(MAX_PATH + 1, 0);
        DWORD type = 0, size = room;
        if (RegQueryValueExW(key, u"InfPath", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            std::u16string name(value.data());
            // The system's own disk INF is never the package's.
            path = name.find(u"disk") == std::u16string::npos ? path + name : std::u16string();
        } else {
            path.clear();
        }
    }
    RegCloseKey(key);
    return path;
}

std::u16string FindInfPathByHardwareId(LPCWSTR hardwareId) {
    DeviceSetHandle set(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
    if (!set.ok()) return {};
    std::u16string result;
    SP_DEVINFO_DATA d{};
    d.cbSize = sizeof d;
    // Goes through to the end: of several matching devices the last one decides the path.
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set.h, i, &d); ++i) {
        std::vector<std::u16string> ids;
        if (ReadIds(set.h, &d, &ids)) continue;
        for (const auto& id : ids)
            if (id == hardwareId) result = GetDeviceInfPath(set.h, &d);
    }
    return result;
}

DWORD ApplyMpioDiskHardwareId(HDEVINFO set, PSP_DEVINFO_DATA device, const void* list, INT* unused) {
    (void)unused;
    std::vector<std::u16string> ids;
    if (DWORD e = ReadIds(set, device, &ids)) return e;
    if (ids.empty() || !Supported(ids, list)) return 0;
    bool changed = false;
    // The other IDs and their order stay: SCSI\DiskKORVEL__LUN_____________ and GenDisk become the
    // same first ID and MPIODisk. On a second run there is no GenDisk left and nothing is written.
    for (auto& id : ids)
        if (EqualNoCase(id, u"GenDisk")) {
            id = u"MPIODisk";
            changed = true;
        }
    if (!changed) return 0;
    // The reinstall flag comes after the IDs, so a failed write doesn't lead to a reinstall under
    // the old ones.
    if (DWORD e = WriteIds(set, device, ids)) return e;
    return AddReinstallFlag(set, device);
}

DWORD RestoreGenDiskHardwareId(HDEVINFO set, PSP_DEVINFO_DATA device) {
    std::vector<std::u16string> ids;
    if (DWORD e = ReadIds(set, device, &ids)) return e;
    for (const auto& id : ids) {
        // Takes the built-in kKorvelLun text instead of a list of supported disks, with case and
        // anywhere in the ID.
        if (id.find(kKorvelLun) == std::u16string::npos) continue;
        auto list = ids;
        for (auto& s : list)
            if (EqualNoCase(s, u"MPIODisk")) s = u"GenDisk";
        return WriteIds(set, device, list);
    }
    return 0;
}

// Leaves supported disks alone, removes devices that the MPIO enumerator made, and restarts
// others: where Six() holds all of them, elsewhere those with the ID MPIODisk. The first failing
// step ends the device's turn with its error. restart must not be null, as the last step writes it
// without a test; ForEachClassDevice passes its own variable.
DWORD RebuildStackCallback(HDEVINFO set, PSP_DEVINFO_DATA device, const void* list, INT* restart) {
    std::vector<std::u16string> ids;
    if (DWORD e = ReadIds(set, device, &ids)) return e;
    bool multipathDisk = false;
    if (!Lib().Six())
        for (const auto& id : ids) multipathDisk = multipathDisk || EqualNoCase(id, u"MPIODisk");
    if (!ids.empty() && Supported(ids, list)) return 0;
    WCHAR enumerator[260] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, device, SPDRP_ENUMERATOR_NAME, nullptr, reinterpret_cast<PBYTE>(enumerator),
                                           sizeof enumerator, nullptr))
        return GetLastError();
    if (EqualNoCase(enumerator, u"MPIO")) return RemoveWithClassInstaller(set, device, restart);
    if (!Lib().Six() && !multipathDisk) return 0;
    // Set before the property change, which stops and starts the device, so that the start finds
    // the flag.
    if (DWORD e = AddReinstallFlag(set, device)) return e;
    SP_PROPCHANGE_PARAMS p{};
    p.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
    p.ClassInstallHeader.InstallFunction = DIF_PROPERTYCHANGE;
    p.StateChange = DICS_PROPCHANGE;
    p.Scope = DICS_FLAG_CONFIGSPECIFIC;
    if (!SetupDiSetClassInstallParamsW(set, device, &p.ClassInstallHeader, sizeof p) ||
        !SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, set, device))
        return GetLastError();
    SP_DEVINSTALL_PARAMS_W ip{};
    ip.cbSize = sizeof ip;
    if (SetupDiGetDeviceInstallParamsW(set, device, &ip) && (ip.Flags & (DI_NEEDRESTART | DI_NEEDREBOOT))) *restart = 1;
    return 0;
}

namespace {

// Removes the chosen devices of the disk and volume classes with their interfaces.
void RemoveNodes(bool (*chosen)(HDEVINFO, PSP_DEVINFO_DATA, const std::u16string& instanceId)) {
    for (const GUID* cls : {&kDiskClass, &kVolumeClass}) {
        // No DIGCF_PRESENT: CleanDeadDevices looks for the very devices that are gone.
        DeviceSetHandle set(SetupDiGetClassDevsW(cls, nullptr, nullptr, 0));
        if (!set.ok()) continue;
        SP_DEVINFO_DATA d{};
        d.cbSize = sizeof d;
        // Chosen first and removed afterwards, so that removals don't disturb the enumeration by
        // index. The copies refer to this set and are valid while it is open.
        std::vector<SP_DEVINFO_DATA> victims;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set.h, i, &d); ++i) {
            WCHAR id[200];
            if (!SetupDiGetDeviceInstanceIdW(set.h, &d, id, 200, nullptr)) continue;
            if (chosen(set.h, &d, id)) victims.push_back(d);
        }
        for (auto& v : victims) {
            WCHAR id[200];
            if (!SetupDiGetDeviceInstanceIdW(set.h, &v, id, 200, nullptr)) continue;
            // The interfaces are found through the device's instance ID, so they go before the
            // device itself.
            for (const GUID& iface : kInterfaceRemoval) {
                DeviceSetHandle ifaces(SetupDiGetClassDevsW(&iface, id, nullptr, DIGCF_DEVICEINTERFACE));
                if (!ifaces.ok()) continue;
                SP_DEVICE_INTERFACE_DATA data{};
                data.cbSize = sizeof data;
                for (DWORD k = 0; SetupDiEnumDeviceInterfaces(ifaces.h, nullptr, &iface, k, &data); ++k)
                    SetupDiRemoveDeviceInterface(ifaces.h, &data);
            }
            SetupDiCallClassInstaller(DIF_REMOVE, set.h, &v);
        }
    }
}

}  // namespace

void CleanDeadDevices() {
    RemoveNodes([](HDEVINFO, PSP_DEVINFO_DATA d, const std::u16string&) {
        // Dead means that the device manager has no node for it. A present device with a problem
        // code returns CR_SUCCESS and is kept.
        ULONG status = 0, problem = 0;
        const CONFIGRET cr = CM_Get_DevNode_Status(&status, &problem, d->DevInst, 0);
        return cr == CR_NO_SUCH_DEVNODE || cr == CR_NO_SUCH_VALUE;
    });
}

void DestroyMpioDiskNodes() {
    RemoveNodes([](HDEVINFO, PSP_DEVINFO_DATA, const std::u16string& id) { return StartsNoCase(id, u"MPIO\\Disk"); });
}

void RescanScsiBuses() {
    // Every port from 0 up to the first number that does not open.
    for (int n = 0;; ++n) {
        WCHAR name[80];
        const std::u16string text = u"\\\\.\\Scsi" + nt::Widen(std::to_string(n)) + u":";
        if (text.size() >= 80) return;
        std::memcpy(name, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        HANDLE port = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE) break;
        DWORD bytes = 0;
        DeviceIoControl(port, IOCTL_SCSI_RESCAN_BUS, nullptr, 0, nullptr, 0, &bytes, nullptr);
        CloseHandle(port);
    }
    // The ports' new devices take their time to arrive.
    for (int i = 0; i < 10; ++i) Sleep(200);
    // Reached after ten waits of 200 ms, two seconds in all. The request goes through the first
    // disk and is left out when that can't be opened.
    HANDLE disk = CreateFileW(u"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk != INVALID_HANDLE_VALUE) {
        DWORD bytes = 0;
        DeviceIoControl(disk, IOCTL_STORAGE_FIND_NEW_DEVICES, nullptr, 0, nullptr, 0, &bytes, nullptr);
        CloseHandle(disk);
    }
}

}  // namespace selvane
