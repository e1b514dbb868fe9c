// Program side of the SetupAPI device list: a set is a snapshot of the
// host's devices taken when it is built.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal.h"
#include "win32/setupapi.h"

using win32::detail::CallHost;
using win32::detail::Json;

namespace {

struct DeviceEntry {
    std::string instanceId;
    GUID classGuid{};
    std::optional<std::vector<std::string>> hardwareIds;
};

struct DeviceSet {
    std::vector<DeviceEntry> devices;
};

using SetTable = win32::detail::HandleTable<HDEVINFO, DeviceSet>;

SetTable& Sets() {
    static SetTable table;
    return table;
}

Json GuidToJson(const GUID& g) {
    Json a = Json::array({g.Data1, g.Data2, g.Data3});
    for (auto b : g.Data4) a.push_back(b);
    return a;
}

GUID GuidFromJson(const Json& a) {
    GUID g{};
    if (!a.is_array() || a.size() != 11) return g;
    g.Data1 = a[0].get<ULONG>();
    g.Data2 = a[1].get<USHORT>();
    g.Data3 = a[2].get<USHORT>();
    for (int i = 0; i < 8; ++i) g.Data4[i] = a[3 + i].get<UCHAR>();
    return g;
}

// The set and the device the caller names, or null with the last error set.
const DeviceEntry* Member(HDEVINFO set, PSP_DEVINFO_DATA data, SetTable& table) {
    auto it = table.objects.find(set);
    if (it == table.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA) || data->DevInst >= it->second->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &it->second->devices[data->DevInst];
}

}  // namespace

HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags) {
    (void)parent;
    if (!(flags & DIGCF_ALLCLASSES) && !classGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    Json args = {{"allClasses", (flags & DIGCF_ALLCLASSES) != 0}};
    if (enumerator) args["enumerator"] = nt::Narrow(enumerator);
    if (classGuid) args["classGuid"] = GuidToJson(*classGuid);
    Json r;
    if (!CallHost("setupapi.GetDevices", args, &r)) return INVALID_HANDLE_VALUE;
    auto set = std::make_unique<DeviceSet>();
    for (const auto& d : r.at("devices")) {
        DeviceEntry e;
        e.instanceId = d.at("instanceId").get<std::string>();
        e.classGuid = GuidFromJson(d.value("classGuid", Json()));
        if (d.contains("hardwareIds") && d["hardwareIds"].is_array())
            e.hardwareIds = d["hardwareIds"].get<std::vector<std::string>>();
        set->devices.push_back(std::move(e));
    }
    return Sets().Add(std::move(set));
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA data) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    auto it = table.objects.find(set);
    if (it == table.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (memberIndex >= it->second->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->ClassGuid = it->second->devices[memberIndex].classGuid;
    data->DevInst = memberIndex;
    data->Reserved = 0;
    return TRUE;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD propertyRegDataType,
                                       PBYTE propertyBuffer, DWORD propertyBufferSize, PDWORD requiredSize) {
    auto& table = Sets();
    std::lock_guard lock(table.mu);
    const DeviceEntry* device = Member(set, data, table);
    if (!device) return FALSE;
    if (property != SPDRP_HARDWAREID) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (!device->hardwareIds) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    std::u16string multi;
    for (const auto& id : *device->hardwareIds) {
        multi += nt::Widen(id);
        multi += u'\0';
    }
    multi += u'\0';
    DWORD bytes = static_cast<DWORD>(multi.size() * sizeof(WCHAR));
    if (requiredSize) *requiredSize = bytes;
    if (propertyRegDataType) *propertyRegDataType = 7;  // REG_MULTI_SZ
    if (!propertyBuffer || propertyBufferSize < bytes) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(propertyBuffer, multi.data(), bytes);
    return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) { return Sets().Close(set); }
