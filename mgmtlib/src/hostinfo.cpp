// Host information: disk drives and physical media (root\cimv2), the
// iSCSI initiator's adapters and portals, and the component versions.
#include <cstdio>
#include <limits>

#include "internal.h"
#include "win32/winbase.h"
#include "win32/winver.h"

namespace quillon {

namespace {

// One row between parsing and Store. The parsers fill it and Store copies it into task memory. The
// defaults matter: a media row without a usable drive number keeps index -1, and one without a
// text serial number keeps an empty key.
struct DiskScratch {
    std::u16string key;
    LONG index = -1;
    LONGLONG size = 0;
};

// Fills d only after all three properties have passed, so a refused drive leaves it untouched. The
// key is the PNPDeviceID text, and CollectDisks skips any object for which this is not 0.
ULONG ParseWin32_DiskDrive(IWbemClassObject* o, DiskScratch* d) {
    Var id;
    ULONG index = 0;
    ULONGLONG size = 0;
    if (FAILED(GetValue(o, u"PNPDeviceID", u"ParseWin32_DiskDrive::Get(PNPDeviceID)", &id)) ||
        FAILED(ReadU32(o, u"Index", u"ParseWin32_DiskDrive::Get(Index)", &index)))
        return DSM_WMI_NO_DATA;
    // Size is fetched raw first to tell a null value from a failed read. A drive whose Size is
    // null is kept with size 0, while a Size that is present but cannot be read as a number drops
    // the drive.
    Var sizeValue;
    if (FAILED(GetValue(o, u"Size", u"ParseWin32_DiskDrive::Get(Size)", &sizeValue))) return DSM_WMI_NO_DATA;
    // The index is read unsigned but stored as a LONG, so values from 0x80000000 up would turn
    // negative and are refused here.
    if (id.v.vt != VT_BSTR || static_cast<LONG>(index) < 0) return DSM_WMI_NO_DATA;
    if (sizeValue.v.vt != VT_NULL && FAILED(ReadU64(o, u"Size", u"ParseWin32_DiskDrive::Get(Size)", &size)))
        return DSM_WMI_NO_DATA;
    d->key = VariantToText(id.v, true).value_or(u"");
    d->index = static_cast<LONG>(index);
    // Saturates instead of wrapping: a size above 0x7FFFFFFFFFFFFFFF is stored as that maximum, so
    // the signed field never goes negative.
    d->size = size > static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max())
                  ? std::numeric_limits<LONGLONG>::max()
                  : static_cast<LONGLONG>(size);
    return 0;
}

// More lenient than the drive parser: only a failed read refuses the object. A serial number or
// tag of another type leaves the matching default in d, and the row is still stored.
ULONG ParseWin32_PhysicalMedia(IWbemClassObject* o, DiskScratch* d) {
    Var serial, tag;
    if (FAILED(GetValue(o, u"SerialNumber", u"ParseWin32_PhysicalMedia::Get(SerialNumber)", &serial)) ||
        FAILED(GetValue(o, u"Tag", u"ParseWin32_DiskDrive::Get(Tag)", &tag)))
        return DSM_WMI_NO_DATA;
    if (serial.v.vt == VT_BSTR) d->key = VariantToText(serial.v, true).value_or(u"");
    if (tag.v.vt == VT_BSTR && tag.v.bstrVal) {
        const std::u16string t(tag.v.bstrVal);
        const size_t at = t.find(u"PHYSICALDRIVE");
        if (at != std::u16string::npos) {
            LONGLONG n = 0;
            bool digits = false;
            // Reads the decimal digits after the 13 letters of PHYSICALDRIVE, so a tag ending in
            // PHYSICALDRIVE12 gives 12. The bound on n is tested before each digit, which stops
            // the loop once the value no longer fits a LONG and keeps the LONGLONG from
            // overflowing on a long run of digits.
            for (size_t i = at + 13; i < t.size() && t[i] >= u'0' && t[i] <= u'9' && n <= 0x7FFFFFFF; ++i) {
                n = n * 10 + (t[i] - u'0');
                digits = true;
            }
            // With no digit after the word, or a number above 0x7FFFFFFF, the index stays -1
            // rather than becoming 0, which would name a real drive.
            if (digits && n <= 0x7FFFFFFF) d->index = static_cast<LONG>(n);
        }
    }
    return 0;
}

// Stores a record in the caller's map; an old record of the same key is freed.
bool Store(WmiDiskDriveMap* map, const DiskScratch& d, bool withSize) {
    auto* r = static_cast<_WMIDISKDRIVEDATA*>(TaskAllocZero(sizeof(_WMIDISKDRIVEDATA), 0, 1));
    if (!r) return false;
    r->Index = d.index;
    r->Size = withSize ? d.size : 0;
    try {
        // try_emplace leaves an existing entry alone, so the old pointer is still there to be
        // freed before the new one takes its place. Two media rows with an empty key therefore end
        // as one entry, holding the later row.
        auto [it, inserted] = map->try_emplace(d.key, r);
        if (!inserted) {
            CoTaskMemFree(it->second);
            it->second = r;
        }
    } catch (const std::bad_alloc&) {
        CoTaskMemFree(r);
        return false;
    }
    return true;
}

// Shared body of both disk exports; drives selects the query, the parser, the wait and whether
// Size is kept. Records stored before a failure stay in the map and in count, so a non-zero answer
// can come with partial data.
ULONG CollectDisks(WmiDiskDriveMap* map, LONG& count, bool drives) {
    const char16_t* exportName = drives ? u"ZantorGetAllWin32_DiskDrive" : u"ZantorGetAllWin32_PhysicalMedia";
    count = 0;
    if (!map) return InvalidArgument(exportName);
    IWbemServices* s = Cimv2(exportName);
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = ExecWql(s, drives ? u"SELECT * FROM Win32_DiskDrive" : u"SELECT * FROM Win32_PhysicalMedia", &e);
    if (FAILED(hr)) {
        Log(drives ? u"ZantorGetAllWin32_DiskDrive : ExecQuery(SELECT * FROM Win32_DiskDrive)"
                   : u"ZantorGetAllWin32_PhysicalMedia : ExecQuery(SELECT * FROM Win32_PhysicalMedia)",
            hr);
        return DSM_WMI_FAILURE;
    }
    ULONG result = 0;
    for (;;) {
        IWbemClassObject* batch[20] = {};
        ULONG got = 0;
        // Drives wait at most 3000 ms for each batch of up to 20, media wait without limit. Only
        // an empty batch ends the loop: a short last batch that arrives with WBEM_S_FALSE is
        // processed first, and the next call then reports the end.
        hr = e->Next(drives ? 3000 : static_cast<LONG>(WBEM_INFINITE), 20, batch, &got);
        if (got == 0 && hr != S_OK) {
            if (hr != WBEM_S_FALSE) {
                Log(drives ? u"ZantorGetAllWin32_DiskDrive: IEnumWbemClassObject::Next"
                           : u"ZantorGetAllWin32_PhysicalMedia: IEnumWbemClassObject::Next",
                    hr);
                // A time-out or a failure is the call's answer, not success.
                result = hr == WBEM_E_INVALID_CLASS ? DSM_WMI_NOT_SUPPORTED
                         : hr == WBEM_S_TIMEDOUT    ? DSM_LUN_INFO_TIMEOUT
                                                    : DSM_WMI_FAILURE;
            }
            break;
        }
        for (ULONG i = 0; i < got; ++i) {
            ComPtr<IWbemClassObject> o;
            // Attach takes over the reference that Next handed out, so the object is released at
            // the end of each pass, including those that leave through continue.
            o.Attach(batch[i]);
            DiskScratch d;
            const ULONG parsed = drives ? ParseWin32_DiskDrive(o.Get(), &d) : ParseWin32_PhysicalMedia(o.Get(), &d);
            if (parsed != 0) continue;
            if (!Store(map, d, drives)) {
                Log(drives ? u"ZantorGetAllWin32_DiskDrive: pIWbemClassObject"
                           : u"ZantorGetAllWin32_PhysicalMedia: pIWbemClassObject",
                    static_cast<ULONG>(DSM_MEMORY_ALLOCATION_FAILED));
                continue;
            }
            // Counts successful stores, so a row that replaces an earlier one of the same key is
            // counted again and count can exceed the size of the map.
            ++count;
        }
        // Reached with nothing fetched only when Next answered S_OK; without this exit such an
        // answer would loop forever.
        if (got == 0) break;
    }
    return result;
}

// Texts of one portal's address.
std::optional<std::u16string> PortalAddressText(IWbemClassObject* address, ULONG type) {
    if (type == 0) {
        Var v;
        if (FAILED(GetValue(address, u"TextAddress", u"", &v))) return std::nullopt;
        return VariantToText(v.v, false);
    }
    if (type == 1) {
        ULONG ip = 0;
        if (FAILED(ReadU32(address, u"IpV4Address", u"", &ip))) return std::nullopt;
        char t[32];
        // The first octet sits in the lowest byte, so 0x0100A8C0 prints as 192.168.0.1.
        std::snprintf(t, sizeof t, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF, ip >> 24);
        return std::u16string(t, t + std::strlen(t));
    }
    if (type == 2) {
        UCHAR b[16] = {};
        Var v;
        // An address that is not 16 bytes gives no text, never bytes that
        // were not read.
        if (FAILED(GetValue(address, u"IpV6Address", u"", &v)) || v.v.vt != (VT_ARRAY | VT_UI1) ||
            SafeArrayToBytes(v.v.parray, b, 16) != 16)
            return std::nullopt;
        char t[48];
        // Writes eight full groups without shortening zeros, so ::1 comes out as 0000: seven times
        // and then 0001. That is 39 characters plus the terminator, within the 48 of t.
        std::snprintf(t, sizeof t, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0],
                      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        return std::u16string(t, t + std::strlen(t));
    }
    return std::nullopt;
}

// The portals of one adapter; 0, or 51 for a portal that could not be read.
ULONG ParsePortalList(std::vector<ComPtr<IWbemClassObject>>& portals, _ISCSI_PORTALINFO* out) {
    ULONG result = 0;
    for (size_t i = 0; i < portals.size(); ++i) {
        result = 0;
        ULONG port = 0, type = 0;
        ComPtr<IWbemClassObject> address;
        if (!portals[i] || FAILED(ReadU32(portals[i].Get(), u"Port", u"", &port)) ||
            FAILED(ReadObject(portals[i].Get(), u"IPAddr", u"", &address)) ||
            FAILED(ReadU32(address.Get(), u"Type", u"", &type))) {
            result = DSM_ISCSI_READ_FAILED;
            continue;
        }
        // Address and port are written together or not at all; a portal without address text keeps
        // a zero port as well.
        if (auto text = PortalAddressText(address.Get(), type)) {
            CopyText(out[i].Address, 1024, *text);
            out[i].Port = port;
        }
    }
    return result;
}

// Builds the display name from the model, with spaces turned to dashes, and the last six
// characters of the instance name. Driver msiscsi.sys, model "My Model" and an instance ending in
// 0000_0 give MS-My-Model-0000_0. An instance shorter than six characters adds nothing, so the
// name ends in a dash.
std::u16string AdapterName(const std::u16string& driver, const std::u16string& model, const std::u16string& instance) {
    std::u16string name = driver == u"msiscsi.sys" ? u"MS-" : u"";
    for (char16_t c : model) name += c == u' ' ? u'-' : c;
    name += u"-";
    if (instance.size() >= 6) name += instance.substr(instance.size() - 6);
    return name;
}

// One file's version entry; false leaves it as the caller set it.
bool FillVersion(const std::u16string& file, _DRIVER_VERSION* entry) {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
    if (size == 0) return false;
    std::vector<uint8_t> block(size);
    void* p = nullptr;
    UINT n = 0;
    if (!GetFileVersionInfoW(file.c_str(), handle, size, block.data()) ||
        !VerQueryValueW(block.data(), u"\\", &p, &n) || n < sizeof(VS_FIXEDFILEINFO))
        return false;
    VS_FIXEDFILEINFO info;
    // Copied out because p points into a plain byte buffer; the check on n above ensures a whole
    // structure is there.
    std::memcpy(&info, p, sizeof info);
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    FILETIME written{}, local{};
    SYSTEMTIME t{};
    const bool timed = GetFileTime(h, nullptr, nullptr, &written) && FileTimeToLocalFileTime(&written, &local) &&
                       FileTimeToSystemTime(&local, &t);
    // Closed before timed is tested, so the handle is released on both outcomes.
    CloseHandle(h);
    if (!timed) return false;
    // Each DWORD packs two 16-bit parts, high part first: 0x00060001 in dwFileVersionMS gives
    // Major 6 and Minor 1.
    entry->Major = HIWORD(info.dwFileVersionMS);
    entry->Minor = LOWORD(info.dwFileVersionMS);
    entry->ProductBuild = HIWORD(info.dwFileVersionLS);
    entry->BuildVersion = LOWORD(info.dwFileVersionLS);
    // The date is the file's last write time in local time, not a value from the version block.
    // %02d is a minimum width, so the year prints with all four digits, as in 03/05/2024 14:07:09.
    std::snprintf(entry->BuildDate, sizeof entry->BuildDate, "%02d/%02d/%02d %02d:%02d:%02d", t.wMonth, t.wDay,
                  t.wYear, t.wHour, t.wMinute, t.wSecond);
    return true;
}

}  // namespace

}  // namespace quillon

using namespace quillon;

ULONG ZantorGetAllWin32_DiskDrive(WmiDiskDriveMap* disks, LONG& count) try { return CollectDisks(disks, count, true); } catch (...) {
    return ExportFailure(u"ZantorGetAllWin32_DiskDrive");
}

ULONG ZantorGetAllWin32_PhysicalMedia(WmiDiskDriveMap* media, LONG& count) try { return CollectDisks(media, count, false); } catch (...) {
    return ExportFailure(u"ZantorGetAllWin32_PhysicalMedia");
}

// Finds the portal record whose InstanceName equals the adapter's exactly, including case. The
// out-values are filled from each object before it is compared, so they belong to the adapter only
// when the answer is 0; otherwise they may hold another instance's values.
extern "C" ULONG ZantorGetMsPortalInfoClass(VARIANT* adapterInstance, VARIANT* instanceName, VARIANT* portalCount,
                                            VARIANT* portals) try {
    if (!adapterInstance || !instanceName || !portalCount || !portals || adapterInstance->vt != VT_BSTR)
        return InvalidArgument(u"ZantorGetMsPortalInfoClass");
    IWbemServices* s = Wmi(u"ZantorGetMsPortalInfoClass");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    if (FAILED(ExecWql(s, u"SELECT * FROM MSiSCSI_PortalInfoClass", &e))) return DSM_ISCSI_NO_PORTAL_INFO;
    const std::u16string want = adapterInstance->bstrVal ? std::u16string(adapterInstance->bstrVal) : u"";
    ComPtr<IWbemClassObject> o;
    HRESULT hr;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        // A failed read ends the search even if the object is not the wanted one. The type test on
        // portals lets the caller use its parray after a 0 answer.
        if (FAILED(GetValue(o.Get(), u"InstanceName", u"", instanceName)) ||
            FAILED(GetValue(o.Get(), u"PortalInfoCount", u"", portalCount)) ||
            FAILED(GetValue(o.Get(), u"PortalInformation", u"", portals)) || portals->vt != (VT_ARRAY | VT_UNKNOWN))
            return DSM_ISCSI_READ_FAILED;
        if (instanceName->vt == VT_BSTR && instanceName->bstrVal && want == instanceName->bstrVal) return 0;
    }
    if (hr == WBEM_S_TIMEDOUT) return DSM_LUN_INFO_TIMEOUT;
    if (hr != WBEM_S_FALSE) return DSM_ISCSI_READ_FAILED;
    return DSM_ISCSI_NO_PORTAL_INFO;
} catch (...) {
    return ExportFailure(u"ZantorGetMsPortalInfoClass");
}

// Appends one record per readable adapter, then tries to add its portals. Adapters already in the
// list stay there when a later step fails, so the list can hold entries alongside a non-zero
// answer.
ULONG ZantorGetiSCSIAdapterIndexMap(IscsiHbaList*& adapters) try {
    IWbemServices* s = Wmi(u"ZantorGetiSCSIAdapterIndexMap");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = ExecWql(s, u"SELECT * FROM MSiSCSI_HBAInformation", &e);
    if (FAILED(hr)) {
        // The query that cannot run is a failure, never an empty success.
        Log(u"ZantorGetiSCSIAdapterIndexMap", hr);
        return DSM_ISCSI_READ_FAILED;
    }
    ULONG result = 0;
    ComPtr<IWbemClassObject> o;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        auto* hba = static_cast<_ZANTOR_ISCSI_HBAINFO*>(TaskAllocZero(sizeof(_ZANTOR_ISCSI_HBAINFO), 0, 1));
        if (!hba) {
            result = DSM_MEMORY_ALLOCATION_FAILED;
            break;
        }
        Var instance;
        std::u16string driver, model;
        ULONGLONG id = 0;
        if (FAILED(GetValue(o.Get(), u"InstanceName", u"", &instance)) || instance.v.vt != VT_BSTR ||
            FAILED(ReadString(o.Get(), u"DriverName", u"", &driver)) ||
            FAILED(ReadU64(o.Get(), u"UniqueAdapterId", u"", &id)) ||
            FAILED(ReadString(o.Get(), u"VendorModel", u"", &model))) {
            Log(u"ZantorGetiSCSIAdapterIndexMap", static_cast<ULONG>(DSM_ISCSI_READ_FAILED));
            result = DSM_ISCSI_READ_FAILED;
            // The record is not in the list yet, so it has to be freed here; the loop goes on with
            // the next adapter.
            CoTaskMemFree(hba);
            continue;
        }
        CopyText(hba->AdapterName, 1024, AdapterName(driver, model, instance.v.bstrVal ? instance.v.bstrVal : u""));
        try {
            // The list is created only when there is a first adapter to add, so a null pointer
            // passed in stays null if none is found. After push_back the list owns hba, and the
            // later exits must not free it.
            if (!adapters) adapters = new IscsiHbaList;
            adapters->push_back(hba);
        } catch (const std::bad_alloc&) {
            CoTaskMemFree(hba);
            result = DSM_MEMORY_ALLOCATION_FAILED;
            break;
        }
        Var name, count, portals;
        // An adapter without a portal record is still listed, with its zero-filled count and null
        // Portals; this alone does not change the result.
        if (ZantorGetMsPortalInfoClass(&instance.v, &name, &count, &portals) != 0) continue;
        ULONG announced = 0;
        VariantU32(count.v, &announced);
        // The announced count is capped at 65536 before it sizes the vector, so a huge value
        // cannot demand a huge allocation. The list is then set to the number of elements
        // obtained: 4 announced but 3 obtained fails the check below, and the adapter keeps no
        // portals.
        std::vector<ComPtr<IWbemClassObject>> list(std::min<ULONG>(announced, 1u << 16));
        list.resize(SafeArrayToArray(portals.v.parray, list.data(), list.size()));
        if (list.size() < announced) {
            result = DSM_MEMORY_ALLOCATION_FAILED;
            continue;
        }
        if (list.empty()) continue;
        hba->Portals = static_cast<_ISCSI_PORTALINFO*>(TaskAllocZero(0, list.size(), sizeof(_ISCSI_PORTALINFO)));
        if (!hba->Portals) {
            result = DSM_MEMORY_ALLOCATION_FAILED;
            continue;
        }
        // Set only once Portals is allocated, so a non-zero count never goes with a null pointer.
        hba->PortalInfoCount = static_cast<ULONG>(list.size());
        result = ParsePortalList(list, hba->Portals);
    }
    // The breaks on failed allocation leave hr at S_OK and keep their own result. An enumeration
    // that ended in a time-out or error replaces whatever result was set before.
    if (hr != S_OK && hr != WBEM_S_FALSE) {
        Log(u"ZantorGetiSCSIAdapterIndexMap: IEnumWbemClassObject::Next", hr);
        result = hr == WBEM_S_TIMEDOUT ? DSM_LUN_INFO_TIMEOUT : DSM_ISCSI_READ_FAILED;
    }
    return result;
} catch (...) {
    return ExportFailure(u"ZantorGetiSCSIAdapterIndexMap");
}

extern "C" ULONG DSMGetVersion(PDRIVER_VERSION versions) try {
    if (!versions) return DSM_INVALID_VERSION;
    WCHAR program[128] = {};
    const DWORD n = GetModuleFileNameW(nullptr, program, 128);
    if (n == 0) return DSM_INVALID_VERSION;
    FillVersion(program, &versions[0]);
    WCHAR root[64] = {};
    const DWORD r = GetEnvironmentVariableW(u"SYSTEMROOT", root, 64);
    // A value of 64 or more is the size the variable needs, meaning root was not filled with it.
    // Entry 0 may already be written when this returns.
    if (r == 0 || r >= 64) return DSM_ERROR;
    const std::u16string drivers = std::u16string(root) + u"\\system32\\drivers\\";
    FillVersion(drivers + u"mpio.sys", &versions[2]);
    FillVersion(drivers + u"zantor.sys", &versions[1]);
    if (!FillVersion(drivers + u"msiscdsm.sys", &versions[3])) FillVersion(drivers + u"msdsm.sys", &versions[3]);
    return 0;
} catch (...) {
    return ExportFailure(u"DSMGetVersion");
}
