// Program side of SetupAPI's device-information sets and of the
// Configuration Manager's node status: a set is a snapshot of the host's
// devices taken when it is built; changes go to the host at once.
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal.h"
#include "win32/cfgmgr32.h"
#include "win32/setupapi.h"

using win32::detail::CallHost;
using win32::detail::Json;

namespace {

// One device of a set, either read from the host by EntryFromJson or made by
// SetupDiCreateDeviceInfoW. Its position in the vector is its identity: callers hold index + 1 in
// Reserved and interfaces hold the index. That is why removal sets a flag and does not erase the
// entry.
struct DeviceEntry {
    std::string instanceId;
    GUID classGuid{};
    // Absent and empty differ here. With no value the property read and DIF_REGISTERDEVICE fail
    // with ERROR_INVALID_DATA, while an empty list passes both checks.
    std::optional<std::vector<std::string>> hardwareIds;
    DWORD devInst = 0;  // 0: created here, not registered yet
    DWORD configFlags = 0;
    std::string service;
    std::string driverKey;
    std::string createName;              // the name SetupDiCreateDeviceInfoW was given
    std::vector<BYTE> classInstallParams;
    DWORD installFlags = 0;              // DI_NEEDRESTART / DI_NEEDREBOOT from the requests
    bool removed = false;
};

// One registered interface of a set's device.
struct InterfaceEntry {
    // Stays valid because entries are appended to the devices vector and not erased from it.
    size_t device;  // index in the set's devices
    GUID classGuid{};
    std::string path;  // the device path programs open
    DWORD flags = 0;   // SPINT_*
};

// The class GUID is set when the set was built for one setup class; SetupDiCreateDeviceInfoW then
// refuses a device of another class. Pointers into the two vectors hold only until the next
// push_back, so functions use them under the table's lock and give callers indexes instead.
struct DeviceSet {
    std::optional<GUID> classGuid;
    std::vector<DeviceEntry> devices;
    std::vector<InterfaceEntry> interfaces;  // a set built with DIGCF_DEVICEINTERFACE
};

using SetTable = win32::detail::HandleTable<HDEVINFO, DeviceSet>;

// The table is built on first use and shared by the functions below. They take its mutex before
// they look up a set and keep it while they use what they found.
SetTable& Sets() {
    static SetTable table;
    return table;
}

// Eleven numbers: Data1, Data2, Data3 and then the eight bytes of Data4. GuidFromJson checks for
// exactly this length, so the two must change together.
Json GuidToJson(const GUID& g) {
    Json a = Json::array({g.Data1, g.Data2, g.Data3});
    for (auto b : g.Data4) a.push_back(b);
    return a;
}

GUID GuidFromJson(const Json& a) {
    GUID g{};
    // An absent or misshapen value yields the all-zero GUID, not an error. EntryFromJson relies on
    // this when it passes a null Json for a missing classGuid.
    if (!a.is_array() || a.size() != 11) return g;
    g.Data1 = a[0].get<ULONG>();
    g.Data2 = a[1].get<USHORT>();
    g.Data3 = a[2].get<USHORT>();
    for (int i = 0; i < 8; ++i) g.Data4[i] = a[3 + i].get<UCHAR>();
    return g;
}

// Used for the devices of a new set and for the host's reply to a registration. The instance ID is
// required, and at() throws without it; the other fields fall back to zero, an empty string or no
// list. The fields that only this side knows, such as createName and installFlags, start out
// fresh.
DeviceEntry EntryFromJson(const Json& d) {
    DeviceEntry e;
    e.instanceId = d.at("instanceId").get<std::string>();
    e.classGuid = GuidFromJson(d.value("classGuid", Json()));
    if (d.contains("hardwareIds") && d["hardwareIds"].is_array())
        e.hardwareIds = d["hardwareIds"].get<std::vector<std::string>>();
    e.devInst = d.value("devInst", 0u);
    e.configFlags = d.value("configFlags", 0u);
    e.service = d.value("service", std::string());
    e.driverKey = d.value("driverKey", std::string());
    return e;
}

// The caller must hold table.mu and go on holding it while it uses the result: the table owns the
// set, and a close on another thread could destroy it.
DeviceSet* SetOf(HDEVINFO set, SetTable& table) {
    auto it = table.objects.find(set);
    if (it == table.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second.get();
}

// The set's device the caller names (by its index in Reserved), or null
// with the last error set.
DeviceEntry* Member(HDEVINFO set, PSP_DEVINFO_DATA data, SetTable& table) {
    DeviceSet* s = SetOf(set, table);
    if (!s) return nullptr;
    // Reserved is the index plus one, so a zeroed structure names no device: with three devices, 1
    // to 3 are accepted and 0 and 4 are refused. The range test has to come before the removed
    // test, which indexes the vector. The caller holds the lock, as for SetOf.
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->Reserved == 0 ||
        data->Reserved > s->devices.size() || s->devices[data->Reserved - 1].removed) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &s->devices[data->Reserved - 1];
}

// Writes index + 1 to Reserved, the form Member reads back. It leaves cbSize alone, so callers
// check that first.
void Fill(const DeviceEntry& e, size_t index, PSP_DEVINFO_DATA data) {
    data->ClassGuid = e.classGuid;
    data->DevInst = e.devInst;
    data->Reserved = index + 1;
}

// Each string gets its own null and one more ends the list: "a" and "bc" become a, 0, b, c, 0, 0,
// which is 6 characters or 12 bytes. An empty list is a single null.
std::u16string MultiSz(const std::vector<std::string>& list) {
    std::u16string multi;
    for (const auto& id : list) {
        multi += nt::Widen(id);
        multi += u'\0';
    }
    multi += u'\0';
    return multi;
}

BOOL GiveBytes(const void* bytes, DWORD size, DWORD type, PDWORD typeOut, PBYTE buffer, DWORD bufferSize,
               PDWORD required) {
    // Size and type are written before the buffer is looked at, so a call with a null buffer
    // learns the size to allocate even though it returns FALSE with ERROR_INSUFFICIENT_BUFFER.
    // Sizes here are in bytes.
    if (required) *required = size;
    if (typeOut) *typeOut = type;
    if (!buffer || bufferSize < size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, bytes, size);
    return TRUE;
}

// The host's answer to a request that changes a device; false with the
// last error set.
bool HostChange(const char* call, Json args, Json* result = nullptr) { return CallHost(call, args, result); }

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags) {
    (void)parent;
    // Without DIGCF_ALLCLASSES the GUID is the filter, so a call that has neither is refused
    // before the host is asked.
    if (!(flags & DIGCF_ALLCLASSES) && !classGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto set = std::make_unique<DeviceSet>();
    const bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
    Json args = {{"allClasses", (flags & DIGCF_ALLCLASSES) != 0}, {"present", (flags & DIGCF_PRESENT) != 0}};
    if (enumerator) args["enumerator"] = nt::Narrow(enumerator);
    // The same parameter means two things: with DIGCF_DEVICEINTERFACE it is an interface class,
    // otherwise a setup class. The host tells them apart by the name it is sent under.
    if (classGuid) args[interfaces ? "interfaceClass" : "classGuid"] = GuidToJson(*classGuid);
    if (interfaces) args["interfaces"] = true;
    Json r;
    if (!CallHost("setupapi.GetDevices", args, &r)) return INVALID_HANDLE_VALUE;
    // The set is tied to a class only when the GUID was a setup class used as the filter. An
    // interface class must not be stored here, because SetupDiCreateDeviceInfoW compares this
    // field with a device's setup class.
    if (classGuid && !(flags & DIGCF_ALLCLASSES) && !interfaces) set->classGuid = *classGuid;
    for (const auto& d : r.at("devices")) {
        // The device goes in before its interfaces, so that size() - 1 below is the index of their
        // owner.
        set->devices.push_back(EntryFromJson(d));
        if (!interfaces) continue;
        for (const auto& i : d.value("interfaces", Json::array()))
            set->interfaces.push_back({set->devices.size() - 1, GuidFromJson(i.at("classGuid")),
                                       i.at("path").get<std::string>(), i.value("active", false) ? SPINT_ACTIVE : 0u});
    }
    return Sets().Add(std::move(set));
}

HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent) {
    (void)parent;
    auto set = std::make_unique<DeviceSet>();
    // Without a GUID the set accepts new devices of different classes.
    if (classGuid) set->classGuid = *classGuid;
    return Sets().Add(std::move(set));
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA data) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    DeviceSet* s = SetOf(set, table);
    if (!s) return FALSE;
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Removed members no longer count.
    DWORD seen = 0;
    // The index counts the members still in the set, while Reserved keeps the real position. With
    // A, B and C where B is removed, member 1 is C and its Reserved is 3. A caller that removes
    // devices while it enumerates therefore sees the later ones move down by one.
    for (size_t i = 0; i < s->devices.size(); ++i) {
        if (s->devices[i].removed) continue;
        if (seen++ == memberIndex) {
            Fill(s->devices[i], i, data);
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    DeviceSet* s = SetOf(set, table);
    if (!s) return FALSE;
    if (!interfaceClassGuid || !data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Holds the owner's index when the caller limits the search to one device. Without a value the
    // interfaces of the whole set are searched.
    std::optional<size_t> only;
    if (device) {
        if (!Member(set, device, table)) return FALSE;
        only = device->Reserved - 1;
    }
    DWORD seen = 0;
    for (size_t i = 0; i < s->interfaces.size(); ++i) {
        const InterfaceEntry& e = s->interfaces[i];
        // Entries that do not match are skipped before seen is raised, so memberIndex counts
        // matches and not positions. If interfaces 0, 2 and 5 match, memberIndex 1 gives entry 2
        // and a Reserved of 3.
        if ((only && e.device != *only) || std::memcmp(&e.classGuid, interfaceClassGuid, sizeof(GUID)) != 0) continue;
        if (seen++ != memberIndex) continue;
        data->InterfaceClassGuid = e.classGuid;
        data->Flags = e.flags;
        data->Reserved = i + 1;
        return TRUE;
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

namespace {

// The set's interface the caller names (by its index in Reserved), or null
// with the last error set.
InterfaceEntry* InterfaceOf(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data, SetTable& table) {
    DeviceSet* s = SetOf(set, table);
    if (!s) return nullptr;
    // The same scheme as Member, with Reserved being index + 1 into the interfaces. An interface
    // already removed is still returned, and callers that care must test SPINT_REMOVED themselves.
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > s->interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &s->interfaces[data->Reserved - 1];
}

}  // namespace

BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA devInfoData) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    const InterfaceEntry* e = InterfaceOf(set, data, table);
    if (!e) return FALSE;
    const std::u16string path = nt::Widen(e->path);
    // In bytes, from the start of the structure up to and including the path's null. With
    // DevicePath at offset 4, a path of 10 characters needs 4 + 11 * 2 = 26 bytes.
    const DWORD need = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                          (path.size() + 1) * sizeof(WCHAR));
    // Stored before the checks on the detail buffer, so the usual first call with a null detail
    // gets its size along with ERROR_INSUFFICIENT_BUFFER.
    if (requiredSize) *requiredSize = need;
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (!detail || detailSize < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (devInfoData) {
        if (devInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // SetOf cannot return null here: InterfaceOf has just found the same set, and the lock has
        // been held since.
        Fill(SetOf(set, table)->devices[e->device], e->device, devInfoData);
    }
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL SetupDiRemoveDeviceInterface(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    InterfaceEntry* e = InterfaceOf(set, data, table);
    if (!e) return FALSE;
    // The entry stays in the set after removal so that the other indexes hold; the flag is what
    // makes a second removal fail.
    if (e->flags & SPINT_REMOVED) {
        SetLastError(ERROR_NO_SUCH_INTERFACE_DEVICE);
        return FALSE;
    }
    const DeviceEntry& device = SetOf(set, table)->devices[e->device];
    Json r;
    if (!CallHost("setupapi.RemoveInterface", {{"devInst", device.devInst}, {"path", e->path}}, &r)) {
        // If the host no longer knows the device, its interface is gone as well, so the caller
        // gets the error that speaks of the interface it asked about.
        if (GetLastError() == ERROR_NO_SUCH_DEVINST) SetLastError(ERROR_NO_SUCH_INTERFACE_DEVICE);
        return FALSE;
    }
    // Reached only after the host has agreed, so a failed request leaves the entry as it was. The
    // caller's structure is a copy and needs the new flags too.
    e->flags = (e->flags & ~static_cast<DWORD>(SPINT_ACTIVE)) | SPINT_REMOVED;
    data->Flags = e->flags;
    return TRUE;
}

BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, LPCWSTR deviceName, const GUID* classGuid, LPCWSTR description,
                              HWND parent, DWORD flags, PSP_DEVINFO_DATA data) {
    (void)description, (void)parent;
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    DeviceSet* s = SetOf(set, table);
    if (!s) return FALSE;
    // Device IDs are made here from the given name, so DICD_GENERATE_ID is required. If the set is
    // tied to a class, the new device must belong to it.
    if (!deviceName || !*deviceName || !classGuid || !(flags & DICD_GENERATE_ID) ||
        (s->classGuid && std::memcmp(&*s->classGuid, classGuid, sizeof(GUID)) != 0)) {
        SetLastError(!classGuid || !s->classGuid ? ERROR_INVALID_PARAMETER : ERROR_INVALID_CLASS);
        return FALSE;
    }
    // The entry exists on this side alone: devInst stays 0 until DIF_REGISTERDEVICE, and property
    // changes are kept here until then. The instance ID made from the name is provisional, since
    // registration replaces it with the one in the host's reply.
    DeviceEntry e;
    e.createName = nt::Narrow(deviceName);
    e.instanceId = "ROOT\\" + e.createName;
    e.classGuid = *classGuid;
    s->devices.push_back(std::move(e));
    if (data) {
        if (data->cbSize != sizeof(SP_DEVINFO_DATA)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        Fill(s->devices.back(), s->devices.size() - 1, data);
    }
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD propertyRegDataType,
                                       PBYTE propertyBuffer, DWORD propertyBufferSize, PDWORD requiredSize) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    const DeviceEntry* device = Member(set, data, table);
    if (!device) return FALSE;
    switch (property) {
        case SPDRP_HARDWAREID: {
            // No list at all leaves the switch and ends in ERROR_INVALID_DATA, which tells the
            // caller that the device lacks this property.
            if (!device->hardwareIds) break;
            const std::u16string multi = MultiSz(*device->hardwareIds);
            return GiveBytes(multi.data(), static_cast<DWORD>(multi.size() * sizeof(WCHAR)), REG_MULTI_SZ,
                             propertyRegDataType, propertyBuffer, propertyBufferSize, requiredSize);
        }
        case SPDRP_CONFIGFLAGS:
            return GiveBytes(&device->configFlags, sizeof(DWORD), REG_DWORD, propertyRegDataType, propertyBuffer,
                             propertyBufferSize, requiredSize);
        case SPDRP_ENUMERATOR_NAME:
        case SPDRP_SERVICE: {
            std::string text = device->service;
            // The enumerator is the part before the first backslash: "ROOT\abc" gives "ROOT". An
            // ID without a backslash is returned whole, since substr takes npos as the rest of the
            // string.
            if (property == SPDRP_ENUMERATOR_NAME) text = device->instanceId.substr(0, device->instanceId.find('\\'));
            if (text.empty()) break;
            const std::u16string w = nt::Widen(text);
            return GiveBytes(w.c_str(), static_cast<DWORD>((w.size() + 1) * sizeof(WCHAR)), REG_SZ,
                             propertyRegDataType, propertyBuffer, propertyBufferSize, requiredSize);
        }
        default:
            break;
    }
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
}

BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, const BYTE* buffer,
                                       DWORD size) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    DeviceEntry* device = Member(set, data, table);
    if (!device) return FALSE;
    if (property == SPDRP_CONFIGFLAGS) {
        if (!buffer || size != sizeof(DWORD)) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        DWORD flags;
        // Copied byte by byte because the caller's BYTE buffer need not be aligned for a DWORD.
        std::memcpy(&flags, buffer, sizeof flags);
        // The host goes first and the local copy follows only if it succeeds, so a refused change
        // does not show up in later reads. A device not yet registered has no devInst to send, and
        // the value is just kept here.
        if (device->devInst && !HostChange("setupapi.SetConfigFlags", {{"devInst", device->devInst}, {"flags", flags}}))
            return FALSE;
        device->configFlags = flags;
        return TRUE;
    }
    if (property != SPDRP_HARDWAREID) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    // A multi-string: whole characters, ending in an empty string.
    if (!buffer || size < 4 || size % 2) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::u16string text(size / 2, u'\0');
    std::memcpy(text.data(), buffer, size);
    if (text[text.size() - 1] != 0 || text[text.size() - 2] != 0) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::vector<std::string> ids;
    // Splits at the nulls and stops at the first empty string: a, 0, b, c, 0, 0 gives "a" at 0 and
    // "bc" at 2, then ends at 5. The closing nulls checked above guarantee that find succeeds.
    // Whatever follows an earlier empty string is dropped.
    for (size_t i = 0; i < text.size() && text[i];) {
        size_t end = text.find(u'\0', i);
        ids.push_back(nt::Narrow(text.substr(i, end - i)));
        i = end + 1;
    }
    if (device->devInst && !HostChange("setupapi.SetHardwareIds", {{"devInst", device->devInst}, {"hardwareIds", ids}}))
        return FALSE;
    // An empty list still counts as set. For a device not yet registered, DIF_REGISTERDEVICE sends
    // this list to the host later.
    device->hardwareIds = std::move(ids);
    return TRUE;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA data, LPWSTR id, DWORD size, PDWORD requiredSize) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    const DeviceEntry* device = Member(set, data, table);
    if (!device) return FALSE;
    const std::u16string w = nt::Widen(device->instanceId);
    // Counted in characters with the null, unlike the byte counts of the registry properties:
    // "ROOT\abc" needs 9.
    if (requiredSize) *requiredSize = static_cast<DWORD>(w.size() + 1);
    if (!id || size < w.size() + 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(id, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA data, const SP_CLASSINSTALL_HEADER* params,
                                   DWORD size) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    DeviceEntry* device = Member(set, data, table);
    if (!device) return FALSE;
    // A null params is accepted and clears what was stored, because the range copied below is then
    // empty. Otherwise cbSize must be the size of the header alone, while size covers the whole
    // block.
    if (params && (size < sizeof(SP_CLASSINSTALL_HEADER) || params->cbSize != sizeof(SP_CLASSINSTALL_HEADER))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    device->classInstallParams.assign(reinterpret_cast<const BYTE*>(params),
                                      reinterpret_cast<const BYTE*>(params) + (params ? size : 0));
    return TRUE;
}

// The lock is held across the host call, so the entry cannot move or be removed by another thread
// while its request is under way. State on this side changes only after the host has succeeded.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA data) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    DeviceEntry* device = Member(set, data, table);
    if (!device) return FALSE;
    Json r;
    switch (function) {
        case DIF_REGISTERDEVICE: {
            // Registration needs a device that has no devInst yet and a hardware ID list that was
            // set before.
            if (device->devInst || !device->hardwareIds) {
                SetLastError(device->devInst ? ERROR_INVALID_PARAMETER : ERROR_INVALID_DATA);
                return FALSE;
            }
            if (!CallHost("setupapi.RegisterDevice",
                          {{"name", device->createName}, {"classGuid", GuidToJson(device->classGuid)},
                           {"hardwareIds", *device->hardwareIds}},
                          &r))
                return FALSE;
            // The reply replaces the whole entry, so the real instance ID and devInst take over
            // from the provisional ones. Fill then puts the new DevInst in the caller's structure,
            // which still held 0.
            const size_t index = static_cast<size_t>(device - &SetOf(set, table)->devices[0]);
            *device = EntryFromJson(r);
            Fill(*device, index, data);
            return TRUE;
        }
        case DIF_REMOVE:
            // A device never registered leaves the set only.
            if (device->devInst) {
                if (!CallHost("setupapi.RemoveDevice", {{"devInst", device->devInst}}, &r)) return FALSE;
                // Added with |= so that the flags of earlier requests survive.
                // SetupDiGetDeviceInstallParamsW reports them, and it still does so once the
                // device is removed.
                if (r.value("needsRestart", false)) device->installFlags |= DI_NEEDREBOOT;
            }
            device->removed = true;
            return TRUE;
        case DIF_PROPERTYCHANGE:
            if (!device->devInst) {
                // A property change acts on the host's device, so unlike a removal it has no
                // purely local form.
                SetLastError(ERROR_DEVINFO_NOT_REGISTERED);
                return FALSE;
            }
            if (!CallHost("setupapi.PropertyChange", {{"devInst", device->devInst}}, &r)) return FALSE;
            if (r.value("needsRestart", false)) device->installFlags |= DI_NEEDRESTART;
            return TRUE;
        default:
            SetLastError(ERROR_DI_DO_DEFAULT);
            return FALSE;
    }
}

BOOL SetupDiRemoveDevice(HDEVINFO set, PSP_DEVINFO_DATA data) { return SetupDiCallClassInstaller(DIF_REMOVE, set, data); }

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA data, SP_DEVINSTALL_PARAMS_W* params) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    DeviceSet* s = SetOf(set, table);
    if (!s) return FALSE;
    // Repeats the checks of Member without the removed test, because Member would turn away a
    // device that has just been removed.
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W) || !data || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
        data->Reserved == 0 || data->Reserved > s->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Also for a member just removed: its request's outcome is asked for after.
    const DWORD cb = params->cbSize;
    std::memset(params, 0, sizeof *params);
    params->cbSize = cb;
    params->Flags = s->devices[data->Reserved - 1].installFlags;
    return TRUE;
}

HKEY SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD scope, DWORD hwProfile, DWORD keyType,
                          REGSAM access) {
    (void)hwProfile;
    const HKEY invalid = reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE);
    // The driver key is copied out in its own block, so the lock is released before the registry
    // is called.
    std::string key;
    {
        auto& table = Sets();
        std::lock_guard lock(table.mu);
        const DeviceEntry* device = Member(set, data, table);
        if (!device) return invalid;
        if (scope != DICS_FLAG_GLOBAL || keyType != DIREG_DRV) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return invalid;
        }
        key = device->driverKey;
    }
    // Devices without a driver have no key, and neither have those created here but not
    // registered.
    if (key.empty()) {
        SetLastError(ERROR_KEY_DOES_NOT_EXIST);
        return invalid;
    }
    HKEY out = nullptr;
    const std::u16string path = u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + nt::Widen(key);
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &out);
    if (st != ERROR_SUCCESS) {
        // The absence of the key is reported in the same way whether the device names none or the
        // registry lacks it. Failure is INVALID_HANDLE_VALUE and not null, so callers must compare
        // against that.
        SetLastError(st == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DOES_NOT_EXIST : static_cast<DWORD>(st));
        return invalid;
    }
    return out;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) { return Sets().Close(set); }

CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problemNumber, DEVINST devInst, ULONG flags) {
    (void)flags;
    if (!status || !problemNumber) return CR_INVALID_POINTER;
    // Zero is the DevInst of a set member that is not registered, so it cannot name a node.
    if (!devInst) return CR_NO_SUCH_DEVNODE;
    Json r;
    if (!CallHost("cfgmgr.GetStatus", {{"devInst", devInst}}, &r)) return CR_NO_SUCH_DEVNODE;
    // A reply without "cr" counts as no such node. The two outputs are written on success alone,
    // so on a failure the caller's values stay as they were.
    const CONFIGRET cr = r.value("cr", CR_NO_SUCH_DEVNODE);
    if (cr != CR_SUCCESS) return cr;
    *status = r.value("status", 0u);
    *problemNumber = r.value("problem", 0u);
    return CR_SUCCESS;
}
