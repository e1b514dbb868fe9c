// The MPIO framework's classes: presence, the driver's association, the
// multipath disks, controllers, pseudo-LUN descriptors and the timers.
#include <cstdio>

#include "internal.h"

namespace quillon {

namespace {

// Reads the MPIO classes in WMI and writes the timer class. An exported function takes the service
// pointer from Wmi, a parser enumerates one class, and the embedded objects are copied one by one
// into C records whose count is raised after each success. Embedded data may arrive as a single
// object or as an array, and the controller and disk parsers take both. The disk and descriptor
// lists rely on the caller having made room for the global mpioLunCount + 1 entries. The timer
// functions share a fixed order of five names, used as indexes.
constexpr std::u16string_view kDsmDisplayName = u"Data Kaldo DSM";

// A record of zeroes for the controllers.
PMPIO_CONTROLLER_CONFIGURATION NewControllerConfig() {
    // The controller array is part of the structure, so its plain size is enough and 0 trailing
    // entries are asked for, unlike the descriptors that are sized by path count. The block is
    // released with CoTaskMemFree.
    return static_cast<PMPIO_CONTROLLER_CONFIGURATION>(TaskAllocZero(sizeof(_MPIO_CONTROLLER_CONFIGURATION), 0, 1));
}

// Fills one controller record. On failure the record may be partly written, so the caller raises
// its count only after a return of 0.
ULONG ParseControllerInfo(IWbemClassObject* o, _MPIO_CONTROLLER_INFO* c) {
    std::u16string dsm;
    if (FAILED(ReadString(o, u"AssociatedDsm", u"ParseControllerInfo::Get(AssociatedDsm)", &dsm)) ||
        FAILED(ReadU32(o, u"ControllerState", u"ParseControllerInfo::Get(ControllerState)", &c->ControllerState)) ||
        FAILED(ReadU32(o, u"IdentifierType", u"ParseControllerInfo::Get(IdentifierType)", &c->IdentifierType)))
        return DSM_WMI_NO_DATA;
    CopyText(c->AssociatedDsm, 64, dsm);
    return 0;
}

// Takes the first configuration object that has both properties and ignores those after it.
// Success can mean zero controllers, so callers must look at NumberControllers too. An enumeration
// without a usable object gives DSM_WMI_NO_DATA.
ULONG ParseMPIOControllerConfig(IWbemServices* s, PMPIO_CONTROLLER_CONFIGURATION config) {
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, u"MPIO_CONTROLLER_CONFIGURATION", &e);
    if (FAILED(hr)) {
        Log(u"ParseMPIOControllerConfig::CreateInstanceEnum", hr);
        return DSM_WMI_NO_DATA;
    }
    ComPtr<IWbemClassObject> o;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        // Read as a test that the property exists; the number itself is not used, because the
        // count comes from the records parsed.
        ULONG announced = 0;
        Var info;
        if (FAILED(ReadU32(o.Get(), u"NumberControllers", u"ParseMPIOControllerConfig::Get(NumberControllers)",
                           &announced)) ||
            FAILED(GetValue(o.Get(), u"ControllerInfo", u"ParseMPIOControllerConfig::Get(ControllerInfo)", &info)))
            continue;
        // NumberControllers says how many records were filled.
        config->NumberControllers = 0;
        // A single embedded object. The function returns 0 even if that controller cannot be read;
        // NumberControllers then stays 0.
        if (info.v.vt == VT_UNKNOWN && info.v.punkVal) {
            ComPtr<IWbemClassObject> c;
            info.v.punkVal->QueryInterface(IID_IWbemClassObject, c.PutVoid());
            if (c && ParseControllerInfo(c.Get(), &config->ControllerInfo[0]) == 0) config->NumberControllers = 1;
            return 0;
        }
        if (info.v.vt == (VT_ARRAY | VT_UNKNOWN)) {
            // The list starts at the size of the fixed array and shrinks to the number of elements
            // copied, so the loop cannot write past ControllerInfo.
            std::vector<ComPtr<IWbemClassObject>> list(MPIO_MAX_CONTROLLERS);
            list.resize(SafeArrayToArray(info.v.parray, list.data(), list.size()));
            // An empty array is a success here; ParseDisksInfo starts from DSM_WMI_NO_DATA and
            // treats it as missing data.
            ULONG result = 0;
            for (auto& c : list) {
                result = c ? ParseControllerInfo(c.Get(), &config->ControllerInfo[config->NumberControllers])
                           : DSM_WMI_NO_DATA;
                // Stops at the first bad record but keeps the good ones before it. If the second
                // of three fails, NumberControllers is 1 and the return value is an error.
                if (result != 0) break;
                ++config->NumberControllers;
            }
            return result;
        }
        return 0;  // no controller
    }
    if (hr != WBEM_S_FALSE) Log(u"ParseMPIOControllerConfig::MPIO_CONTROLLER_CONFIGURATION::Next", hr);
    return DSM_WMI_NO_DATA;
}

// "Microsoft iSCSI DSM" serial numbers: hexadecimal pairs after 7 characters.
int HexDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    // Other characters count as 0, so a bad digit changes the decoded text but is not reported.
    return 0;
}

// Fills one disk record. The DSM name is optional, but it decides how the serial number is stored;
// the serial number and the path count are required.
ULONG ParseLunInfo(IWbemClassObject* drive, _DSM_DISKINFO* d) {
    std::u16string dsm;
    Var name;
    // The result is not tested: a name that is missing or has no text form becomes an empty
    // string, which leads to the undecoded branch below.
    GetValue(drive, u"DsmName", u"", &name);
    dsm = VariantToText(name.v, true).value_or(u"");
    CopyText(d->DsmName, 64, dsm);
    std::u16string serial;
    if (FAILED(ReadString(drive, u"SerialNumber", u"ParseLunInfo::Get(SerialNumber)", &serial))) return DSM_WMI_NO_DATA;
    // For this DSM the serial holds hexadecimal character codes. After seven skipped characters,
    // 4142 followed by a quotation mark decodes to AB: 4 and 1 give 16 * 4 + 1 = 65, 4 and 2 give
    // 66, and the mark ends the loop. The result is put in quotation marks again.
    if (dsm == u"Microsoft iSCSI DSM") {
        std::u16string decoded = u"\"";
        for (size_t i = 7; i < serial.size(); i += 2) {
            if (serial[i] == u'"') break;
            const int hi = HexDigitValue(serial[i]);
            // An odd last digit is taken as the high half with 0 as the low one, so a final 5
            // becomes 0x50. The test also keeps the index inside the string.
            const int lo = i + 1 < serial.size() ? HexDigitValue(serial[i + 1]) : 0;
            decoded += static_cast<char16_t>(16 * hi + lo);
        }
        decoded += u"\"";
        CopyText(d->SerialNumber, 128, decoded);
    } else {
        CopyText(d->SerialNumber, 128, serial);
    }
    if (FAILED(ReadU32(drive, u"NumberPaths", u"ParseLunInfo::Get(NumberPaths)", &d->NumberPaths))) return DSM_WMI_NO_DATA;
    return 0;
}

// Fills the caller's list from the first MPIO_DISK_INFO object that has both properties. Unlike
// the controller parser, it reports an error when a single embedded drive cannot be read or when
// DriveInfo is neither an object nor an array.
ULONG ParseDisksInfo(IWbemServices* s, PDSM_DISKS disks) {
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, u"MPIO_DISK_INFO", &e);
    if (FAILED(hr)) {
        Log(u"ParseDisksInfo:CreateInstanceEnum(DSM_DISKS)", hr);
        return DSM_WMI_FAILURE;
    }
    ComPtr<IWbemClassObject> o;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        // Required to be present but otherwise unused, as with the controllers: NumberDrives is
        // counted from the parsed records.
        ULONG announced = 0;
        Var info;
        if (FAILED(ReadU32(o.Get(), u"NumberDrives", u"ParseDisksInfo::Get(NumberDisks)", &announced)) ||
            FAILED(GetValue(o.Get(), u"DriveInfo", u"ParseDisksInfo::Get(LunInfo)", &info)))
            continue;
        // NumberDrives says how many records were filled, never more than
        // the caller's room (the MPIO LUN count + 1).
        disks->NumberDrives = 0;
        if (info.v.vt == VT_UNKNOWN && info.v.punkVal) {
            ComPtr<IWbemClassObject> d;
            info.v.punkVal->QueryInterface(IID_IWbemClassObject, d.PutVoid());
            const ULONG r = d ? ParseLunInfo(d.Get(), &disks->Disks[0]) : DSM_WMI_NO_DATA;
            if (r == 0) disks->NumberDrives = 1;
            return r;
        }
        if (info.v.vt == (VT_ARRAY | VT_UNKNOWN)) {
            const size_t room = size_t{G().mpioLunCount} + 1;
            // The room comes from a global count, so the temporary list is capped at 1048576
            // pointers to bound this allocation whatever that count says.
            std::vector<ComPtr<IWbemClassObject>> list(std::min<size_t>(room, 1u << 20));
            list.resize(SafeArrayToArray(info.v.parray, list.data(), list.size()));
            ULONG result = DSM_WMI_NO_DATA;
            for (auto& d : list) {
                result = d ? ParseLunInfo(d.Get(), &disks->Disks[disks->NumberDrives]) : DSM_WMI_NO_DATA;
                // The drives before the bad one stay in the list and in NumberDrives, though the
                // function returns an error.
                if (result != 0) break;
                ++disks->NumberDrives;
            }
            return result;
        }
        return DSM_WMI_NO_DATA;
    }
    if (hr != WBEM_S_FALSE) Log(u"ParseDisksInfo: IEnumWbemClassObject::Next", hr);
    return DSM_WMI_NO_DATA;
}

// Reads one path entry of a pseudo-LUN descriptor. The four address numbers go through locals, so
// ScsiAddress is written as a whole or not at all.
ULONG PdoEntry(IWbemClassObject* o, _MPIO_PDO_INFO* entry) {
    if (FAILED(ReadU64(o, u"PathIdentifier", u"ParsePdoInfo::Get(PathIdentifier)", &entry->PathIdentifier)))
        return DSM_WMI_NO_DATA;
    ComPtr<IWbemClassObject> a;
    ULONG port = 0, bus = 0, target = 0, lun = 0;
    // The order matters: the embedded object is fetched first, and the chain stops if that fails,
    // so a is not used while it is null.
    if (FAILED(ReadObject(o, u"ScsiAddress", u"ParsePdoInfo::Get(ScsiAddress)", &a)) ||
        FAILED(ReadU32(a.Get(), u"PortNumber", u"ParsePdoInfo::Get(PortNumber)", &port)) ||
        FAILED(ReadU32(a.Get(), u"ScsiPathId", u"ParsePdoInfo::Get(ScsiPathId)", &bus)) ||
        FAILED(ReadU32(a.Get(), u"TargetId", u"ParsePdoInfo::Get(TargetId)", &target)) ||
        FAILED(ReadU32(a.Get(), u"Lun", u"ParsePdoInfo::Get(Lun)", &lun)))
        return DSM_WMI_NO_DATA;
    entry->ScsiAddress = KALDO_SCSI_ADDR{static_cast<UCHAR>(port), static_cast<UCHAR>(bus), static_cast<UCHAR>(target),
                                         static_cast<UCHAR>(lun)};
    return 0;
}

// Fills a descriptor that the caller has allocated; room is the number of entries in it and limits
// how many path objects are taken. The block remains the caller's, on failure too.
ULONG ParseMpioDescr(IWbemClassObject* o, PMPIO_GET_DESCRIPTOR d, ULONG room) {
    ULONG announced = 0;
    if (FAILED(ReadU32(o, u"NumberPdos", u"ParseMpioDescr::Get(NumberPdos)", &announced))) return DSM_WMI_NO_DATA;
    Var name;
    // The property must be readable, but a value without a text form is accepted and gives an
    // empty device name.
    if (FAILED(GetValue(o, u"DeviceName", u"ParseMpioDescr::Get(DeviceName)", &name))) return DSM_WMI_NO_DATA;
    CopyText(d->DeviceName, 66, VariantToText(name.v, false).value_or(u""));
    std::vector<ComPtr<IWbemClassObject>> list;
    HRESULT hr = ReadObjects(o, u"PdoInformation", u"ParseMpioDescr::Get(PdoInformation)", room, &list);
    if (hr == WBEM_E_TYPE_MISMATCH) return DSM_WMI_FAILURE;
    if (FAILED(hr)) return DSM_WMI_NO_DATA;
    // A descriptor without paths is an error here, which makes DSMGetMpioDescr discard its whole
    // list.
    if (list.empty()) return DSM_WMI_NO_DATA;
    // Also serves as the write index below, so it always equals the number of complete entries,
    // even when the loop breaks off.
    d->NumberPdos = 0;
    ULONG result = 0;
    for (auto& p : list) {
        result = p ? PdoEntry(p.Get(), &d->PdoInformation[d->NumberPdos]) : DSM_WMI_NO_DATA;
        if (result != 0) break;
        ++d->NumberPdos;
    }
    return result;
}

// One value per timer, in the order of kTimerNames.
struct Timers {
    ULONG values[5] = {};
};
// The position in this table is the index used throughout: by Timers::values, by the two label
// tables below and by the numbers given to QUILLON_TIMER. A change of order has to be made in all
// of them.
constexpr const char16_t* kTimerNames[5] = {u"PathVerifyEnabled", u"PathVerificationPeriod", u"PDORemovePeriod",
                                            u"RetryCount", u"RetryInterval"};
constexpr const char16_t* kTimerGetWhere[5] = {
    u"GetMpioTimersCounters::Get(PathVerifyEnabled)", u"GetMpioTimersCounters::Get(PathVerificationPeriod)",
    u"GetMpioTimersCounters::Get(PDORemovePeriod)", u"GetMpioTimersCounters::Get(RetryCount)",
    u"GetMpioTimersCounters::Get(RetryInterval)"};
constexpr const char16_t* kTimerPutWhere[5] = {
    u"SetMpioTimersCounters::Put(PathVerifyEnabled)", u"SetMpioTimersCounters::Put(PathVerificationPeriod)",
    u"SetMpioTimersCounters::Put(PDORemovePeriod)", u"SetMpioTimersCounters::Put(RetryCount)",
    u"SetMpioTimersCounters::Put(RetryInterval)"};

// Reads the five timers from the first instance of the class. exportName is passed to Wmi so that
// the exported function is named there and not this helper.
ULONG GetMpioTimersCounters(const char16_t* exportName, Timers* t) {
    IWbemServices* s = Wmi(exportName);
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, u"MPIO_TIMERS_COUNTERS", &e);
    if (FAILED(hr)) {
        Log(u"GetMpioTimersCounters::CreateInstanceEnum", hr);
        return DSM_WMI_NO_DATA;
    }
    ComPtr<IWbemClassObject> o;
    if ((hr = NextOne(e.Get(), &o)) != S_OK) {
        // WBEM_S_FALSE is a success code and would look harmless in the log, so an empty class is
        // logged as not found.
        Log(u"GetMpioTimersCounters: IEnumWbemClassObject::Next", hr == WBEM_S_FALSE ? WBEM_E_NOT_FOUND : hr);
        return DSM_WMI_NO_DATA;
    }
    // All five must be readable, even when the caller wants one of them.
    for (int i = 0; i < 5; ++i)
        if (FAILED(ReadU32(o.Get(), kTimerNames[i], kTimerGetWhere[i], &t->values[i]))) return DSM_WMI_NO_DATA;
    return 0;
}

// Changes one timer by reading the existing instance, altering one property and writing the
// instance back. The other properties go back as they were read, so a change made by someone else
// in between can be overwritten.
ULONG SetMpioTimersCounters(const char16_t* exportName, int index, ULONG value) {
    IWbemServices* s = Wmi(exportName);
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, u"MPIO_TIMERS_COUNTERS", &e);
    if (FAILED(hr)) {
        Log(u"SetMpioTimersCounters:CreateInstanceEnum", hr);
        return DSM_WMI_NO_DATA;
    }
    ComPtr<IWbemClassObject> o;
    if ((hr = NextOne(e.Get(), &o)) != S_OK) {
        Log(u"SetMpioTimersCounters::IEnumWbemClassObject::Next", hr == WBEM_S_FALSE ? WBEM_E_NOT_FOUND : hr);
        return DSM_WMI_NO_DATA;
    }
    // The present value is not used. The read is made for the property's CIM type, which Put needs
    // below, and it also shows that the property exists.
    Var current;
    CIMTYPE type = 0;
    Var v;
    // WMI carries 32-bit unsigned integers in a VT_I4 variant. The cast keeps the bits, so
    // 0xFFFFFFFF travels as -1.
    v.v.vt = VT_I4;
    v.v.lVal = static_cast<LONG>(value);
    if (FAILED(hr = GetValue(o.Get(), kTimerNames[index], u"", &current, &type)) ||
        FAILED(hr = o->Put(kTimerNames[index], 0, &v.v, type))) {
        Log(kTimerPutWhere[index], hr);
        return DSM_WMI_NO_DATA;
    }
    // Put has changed just the local copy of the object; this call stores it. With flags 0 it is
    // synchronous, so hr is the final outcome.
    if (FAILED(hr = s->PutInstance(o.Get(), 0, nullptr, nullptr))) {
        Log(u"SetMpioTimersCounters:PutInstance() failed: %s\n", hr);
        return DSM_WMI_NO_DATA;
    }
    return 0;
}

}  // namespace

}  // namespace quillon

using namespace quillon;

extern "C" {

// MPIO counts as present when its controller configuration can be read, even with zero controllers
// in it. The record is needed for the parser alone and is dropped at once. If the connection or
// the allocation fails, *present is not written.
ULONG DSMIsMPIOPresent(BOOLEAN* present) try {
    if (!present) return InvalidArgument(u"DSMIsMPIOPresent");
    IWbemServices* s = Wmi(u"DSMIsMPIOPresent");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    PMPIO_CONTROLLER_CONFIGURATION c = NewControllerConfig();
    if (!c) return DSM_MEMORY_ALLOCATION_FAILED;
    const ULONG r = ParseMPIOControllerConfig(s, c);
    CoTaskMemFree(c);
    *present = r == 0 ? 1 : 0;
    return r;
} catch (...) {
    return ExportFailure(u"DSMIsMPIOPresent");
}

// Tells whether a controller is associated with the driver's DSM name. The BOOLEAN has no place
// for an error, so a failed connection, allocation or parse looks the same as not loaded.
BOOLEAN DSMIsLoaded() try {
    IWbemServices* s = Wmi(u"DSMIsLoaded");
    if (!s) return 0;
    PMPIO_CONTROLLER_CONFIGURATION c = NewControllerConfig();
    if (!c) return 0;
    BOOLEAN loaded = 0;
    // The name is searched for as a part of AssociatedDsm, so text around it does not matter. If
    // any controller record failed to parse, the loop is not entered.
    if (ParseMPIOControllerConfig(s, c) == 0)
        for (ULONG i = 0; i < c->NumberControllers && i < MPIO_MAX_CONTROLLERS; ++i)
            if (TextOf(c->ControllerInfo[i].AssociatedDsm, 64).find(kDsmDisplayName) != std::u16string_view::npos)
                loaded = 1;
    CoTaskMemFree(c);
    return loaded;
} catch (...) {
    ExportFailure(u"DSMIsLoaded");
    return 0;
}

// Makes the same test as DSMIsLoaded, but also prints the DSM name of each controller to standard
// output. Callers get that output as a side effect.
BOOLEAN ZantorIsLoaded() try {
    PMPIO_CONTROLLER_CONFIGURATION c = nullptr;
    if (DSMGetControllerConfig(&c) != 0) return 0;
    BOOLEAN loaded = 0;
    for (ULONG i = 0; i < c->NumberControllers && i < MPIO_MAX_CONTROLLERS; ++i) {
        const std::u16string_view dsm = TextOf(c->ControllerInfo[i].AssociatedDsm, 64);
        std::string narrow;
        // printf gets a narrow string, so characters outside ASCII are replaced by a question
        // mark. The comparison below uses the original text.
        for (char16_t ch : dsm) narrow += ch < 0x80 ? static_cast<char>(ch) : '?';
        std::printf(" \t\"%s\"\n", narrow.c_str());
        if (dsm.find(kDsmDisplayName) != std::u16string_view::npos) loaded = 1;
    }
    std::fflush(stdout);
    CoTaskMemFree(c);
    return loaded;
} catch (...) {
    ExportFailure(u"ZantorIsLoaded");
    return 0;
}

// Combines two answers: the return value says whether the MPIO configuration could be read, and
// *installed whether the driver is associated as well. A return of 0 with *installed 0 means MPIO
// without this driver.
ULONG ZantorIsInstalled(BOOLEAN* installed) try {
    if (!installed) return InvalidArgument(u"ZantorIsInstalled");
    IWbemServices* s = Wmi(u"ZantorIsInstalled");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    PMPIO_CONTROLLER_CONFIGURATION c = NewControllerConfig();
    if (!c) return DSM_MEMORY_ALLOCATION_FAILED;
    const ULONG r = ParseMPIOControllerConfig(s, c);
    CoTaskMemFree(c);
    // Called whatever r is, so the configuration is read a second time and the names are printed
    // even if the first read failed.
    const BOOLEAN associated = ZantorIsLoaded();
    *installed = r == 0 && associated ? 1 : 0;
    return r;
} catch (...) {
    return ExportFailure(u"ZantorIsInstalled");
}

// Returns NumberDrives of the first object that has it, without parsing the drives. The number
// goes to the caller only; the global mpioLunCount that sizes the lists is not set here.
ULONG DSMGetNumberMpioLUNs(ULONG* count) try {
    if (!count) return InvalidArgument(u"DSMGetNumberMpioLUNs");
    IWbemServices* s = Wmi(u"DSMGetNumberMpioLUNs");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, u"MPIO_DISK_INFO", &e);
    if (FAILED(hr)) {
        Log(u"DSMGetNumberMpioLUNs:CreateInstanceEnum(DSM_DISKS)", hr);
        return DSM_WMI_FAILURE;
    }
    ComPtr<IWbemClassObject> o;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        ULONG n = 0;
        if (FAILED(ReadU32(o.Get(), u"NumberDrives", u"DSMGetNumberMpioLUNs::Get(NumberDisks)", &n))) continue;
        *count = n;
        return 0;
    }
    if (hr != WBEM_S_FALSE) Log(u"ParseDisksInfo: IEnumWbemClassObject::Next", hr);
    // A timeout has its own code, so the caller can tell it from a class without usable objects.
    return hr == WBEM_S_TIMEDOUT ? DSM_LUN_INFO_TIMEOUT : DSM_WMI_NO_DATA;
} catch (...) {
    return ExportFailure(u"DSMGetNumberMpioLUNs");
}

ULONG DSMGetAllLunsEx(PDSM_DISKS disks) try {
    if (!disks) return InvalidArgument(u"DSMGetAllLunsEx");
    IWbemServices* s = Wmi(u"DSMGetAllLunsEx");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    const ULONG r = ParseDisksInfo(s, disks);
    // The log entry carries DSM_WMI_NO_DATA for any failure; the exact code is in the return
    // value.
    if (r != 0) Log(u"DSMGetAllLuns", static_cast<ULONG>(DSM_WMI_NO_DATA));
    return r;
} catch (...) {
    return ExportFailure(u"DSMGetAllLunsEx");
}

// Hands a new record to the caller, who frees it with CoTaskMemFree as ZantorIsLoaded does. On an
// error the block is freed here and *config is not written.
ULONG DSMGetControllerConfig(PMPIO_CONTROLLER_CONFIGURATION* config) try {
    if (!config) return InvalidArgument(u"DSMGetControllerConfig");
    IWbemServices* s = Wmi(u"DSMGetControllerConfig");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    PMPIO_CONTROLLER_CONFIGURATION c = NewControllerConfig();
    if (!c) return DSM_MEMORY_ALLOCATION_FAILED;
    const ULONG r = ParseMPIOControllerConfig(s, c);
    if (r != 0) {
        CoTaskMemFree(c);
        return r;
    }
    *config = c;
    return 0;
} catch (...) {
    return ExportFailure(u"DSMGetControllerConfig");
}

// Fills the caller's list with separately allocated descriptors. It is all or nothing: an error on
// any object or in the enumeration frees those already stored and sets the count to 0. On success
// the caller owns each descriptor.
ULONG DSMGetMpioDescr(PMPIO_DESCRIPTOR_LIST list) try {
    if (!list) return InvalidArgument(u"DSMGetMpioDescr");
    IWbemServices* s = Wmi(u"DSMGetMpioDescr");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    // This value is also the answer when the enumeration brings no object at all.
    ULONG result = DSM_WMI_FAILURE;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, u"MPIO_GET_DESCRIPTOR", &e);
    if (FAILED(hr)) {
        Log(u"DSMGetMpioDescr:CreateInstanceEnum", hr);
        list->NumberDescriptors = 0;
        return result;
    }
    // The list has room for the MPIO LUN count + 1 descriptors.
    const ULONG room = G().mpioLunCount + 1;
    ULONG n = 0;
    ComPtr<IWbemClassObject> o;
    // Resets n as well, so the assignment at the end writes a count of 0 after a failure, and a
    // second call does nothing.
    auto freeAll = [&] {
        for (ULONG i = 0; i < n; ++i) {
            CoTaskMemFree(list->Descriptors[i]);
            list->Descriptors[i] = nullptr;
        }
        n = 0;
    };
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        ULONG pdos = 0;
        if (FAILED(ReadU32(o.Get(), u"NumberPdos", u"", &pdos))) {
            Log(u"DSMGetMpioDescr", static_cast<ULONG>(DSM_NO_MPIO_PATHS));
            freeAll();
            list->NumberDescriptors = 0;
            return DSM_WMI_FAILURE;
        }
        // Objects beyond the room are skipped, but the loop runs on so that a failure later in the
        // enumeration is still noticed.
        if (n >= room) continue;
        auto* d = static_cast<PMPIO_GET_DESCRIPTOR>(
            TaskAllocZero(offsetof(_MPIO_GET_DESCRIPTOR, PdoInformation), uint64_t{pdos} + 1, sizeof(_MPIO_PDO_INFO)));
        if (!d) {
            Log(u"DSMGetMpioDescr", static_cast<ULONG>(DSM_NULL_MPIO_DESCRIPTOR));
            freeAll();
            list->NumberDescriptors = 0;
            return DSM_NULL_MPIO_DESCRIPTOR;
        }
        // Stored before it is parsed, so that freeAll releases this descriptor too if parsing
        // fails.
        list->Descriptors[n++] = d;
        result = ParseMpioDescr(o.Get(), d, pdos + 1);
        if (result != 0) {
            Log(u"DSMGetMpioDescr", static_cast<ULONG>(DSM_MEMORY_ALLOCATION_FAILED));
            freeAll();
            break;
        }
    }
    // S_OK is excluded because a parse failure leaves the loop by break with hr still S_OK; its
    // result must not be replaced here.
    if (hr != WBEM_S_FALSE && hr != S_OK) {
        Log(u"DSMGetMpioDescr: IEnumWbemClassObject::Next", hr);
        if (hr == WBEM_E_INVALID_CLASS) {
            Log(u"DSMGetMpioDescr", hr);
            result = DSM_WMI_NOT_SUPPORTED;
        } else if (hr == WBEM_S_TIMEDOUT) {
            result = DSM_LUN_INFO_TIMEOUT;
        } else {
            result = DSM_WMI_FAILURE;
        }
        freeAll();
    }
    list->NumberDescriptors = n;
    return result;
} catch (...) {
    return ExportFailure(u"DSMGetMpioDescr");
}

// Written by hand, since this timer is a single byte in the interface while the macro below makes
// ULONG functions. The output is written on success alone.
ULONG DSMGetPathVerifyEnabled(UCHAR* value) try {
    if (!value) return InvalidArgument(u"DSMGetPathVerifyEnabled");
    Timers t;
    const ULONG r = GetMpioTimersCounters(u"DSMGetPathVerifyEnabled", &t);
    if (r == 0) *value = static_cast<UCHAR>(t.values[0]);
    return r;
} catch (...) {
    return ExportFailure(u"DSMGetPathVerifyEnabled");
}

// Makes a DSMGet and a DSMSet function for one timer; Index must be its position in kTimerNames.
// The name is turned into a string and joined to the prefix, so RetryCount logs as
// DSMGetRetryCount and DSMSetRetryCount.
#define QUILLON_TIMER(Name, Index)                                                 \
    ULONG DSMGet##Name(ULONG* value) try {                                         \
        if (!value) return InvalidArgument(u"DSMGet" #Name);                       \
        Timers t;                                                                  \
        const ULONG r = GetMpioTimersCounters(u"DSMGet" #Name, &t);                \
        if (r == 0) *value = t.values[Index];                                      \
        return r;                                                                  \
    } catch (...) {                                                                \
        return ExportFailure(u"DSMGet" #Name);                                     \
    }                                                                              \
    ULONG DSMSet##Name(ULONG value) try {                                          \
        return SetMpioTimersCounters(u"DSMSet" #Name, Index, value);               \
    } catch (...) {                                                                \
        return ExportFailure(u"DSMSet" #Name);                                     \
    }

ULONG DSMSetPathVerifyEnabled(UCHAR value) try { return SetMpioTimersCounters(u"DSMSetPathVerifyEnabled", 0, value); } catch (...) {
    return ExportFailure(u"DSMSetPathVerifyEnabled");
}
// Starts at 1, because index 0 belongs to the two PathVerifyEnabled functions above.
QUILLON_TIMER(PathVerificationPeriod, 1)
QUILLON_TIMER(PDORemovePeriod, 2)
QUILLON_TIMER(RetryCount, 3)
QUILLON_TIMER(RetryInterval, 4)

}  // extern "C"
