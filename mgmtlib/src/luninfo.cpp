// LUN information: the driver's ZANTOR_LUNINFO objects with their paths
// into the library's records, all LUNs once each, a LUN's addresses and
// path count, and the quoted instance name that method calls address.
#include <limits>

#include "internal.h"

namespace quillon {

namespace {

// Turns ZANTOR_LUNINFO objects from WMI into the library's C records. The exported functions take
// a service pointer from Wmi, run a WQL query and walk the enumerator; the helpers in the unnamed
// namespace then copy properties into zeroed blocks that are released with CoTaskMemFree. Helpers
// hand a block over before filling it, so after a failure the caller may hold a half-filled one
// and must free it. Searches by serial compare the text again after the query. ZantorGetAllLunsEx
// also leans on the global state: its LUN count sets the room and its serial set filters
// duplicates.
constexpr size_t kQuotedNameUnits = 260;

// Where an enumeration stopped: the code for the caller, and the log of
// the ending result (the normal end is never logged).
ULONG EndCode(HRESULT hr, std::u16string_view where, ULONG otherwise) {
    // The normal end yields the caller's own code, so one search can report an unknown serial
    // while DSMGetNoPaths reports DSM_ERROR for the same ending.
    if (hr == WBEM_S_FALSE || hr == S_OK) return otherwise;
    Log(where, hr);
    if (hr == WBEM_E_INVALID_CLASS) return DSM_WMI_NOT_SUPPORTED;
    // WBEM_S_TIMEDOUT is a success code, so a FAILED test would not catch it; it has to be
    // compared by value.
    if (hr == WBEM_S_TIMEDOUT) return DSM_LUN_INFO_TIMEOUT;
    return otherwise;
}

// Follows the embedded ScsiAddress object and reads its four numbers into locals. The result is
// written in one go after the last read, so a failure leaves *a as it was. The five labels come
// from the caller so that the log names the record being parsed.
HRESULT ReadScsiAddress(IWbemClassObject* path, KALDO_SCSI_ADDR* a, std::u16string_view whereAddress,
                        std::u16string_view wherePort, std::u16string_view whereBus, std::u16string_view whereTarget,
                        std::u16string_view whereLun) {
    ComPtr<IWbemClassObject> address;
    HRESULT hr = ReadObject(path, u"ScsiAddress", whereAddress, &address);
    if (FAILED(hr)) return hr;
    ULONG port = 0, bus = 0, target = 0, lun = 0;
    if (FAILED(hr = ReadU32(address.Get(), u"PortNumber", wherePort, &port)) ||
        FAILED(hr = ReadU32(address.Get(), u"ScsiPathId", whereBus, &bus)) ||
        FAILED(hr = ReadU32(address.Get(), u"TargetId", whereTarget, &target)) ||
        FAILED(hr = ReadU32(address.Get(), u"Lun", whereLun, &lun)))
        return hr;
    *a = KALDO_SCSI_ADDR{static_cast<UCHAR>(port), static_cast<UCHAR>(bus), static_cast<UCHAR>(target),
                         static_cast<UCHAR>(lun)};
    return S_OK;
}

// Fills one path record: address first, then the common fields, then those the protocol bits call
// for. It returns at the first failed read and leaves the record partly filled; ParseDiskInfoKaldo
// counts a record only after a return of 0. Fields of a protocol that does not apply keep the
// zeroes of the allocation.
ULONG ParsePathInfoKaldo(IWbemClassObject* path, ZANTOR_PATHINFO* p) {
    if (FAILED(ReadScsiAddress(path, &p->ScsiAddress, u"ParsePathInfoKaldo::Get(ScsiAddress)",
                               u"ParsePathInfoKaldo::Get(PortNumber)", u"ParsePathInfoKaldo::Get(ScsiPathId)",
                               u"ParsePathInfoKaldo::Get(TargetId)", u"ParsePathInfoKaldo::Get(Lun)")))
        return DSM_WMI_NO_DATA;
    // PathState and Protocol are single bytes in the record but are read as 32-bit numbers, hence
    // the locals. The bit tests below use the full value, not the stored byte.
    ULONG state = 0, protocol = 0;
    if (FAILED(ReadU32(path, u"PathState", u"ParsePathInfoKaldo::Get(PathState)", &state)) ||
        FAILED(ReadU32(path, u"PathWeight", u"ParsePathInfoKaldo::Get(PathWeight)", &p->PathWeight)) ||
        FAILED(ReadU32(path, u"DsmId", u"ParsePathInfoKaldo::Get(DsmId)", &p->DsmId)) ||
        FAILED(ReadU32(path, u"Protocol", u"ParsePathInfoKaldo::Get(Protocol)", &protocol)))
        return DSM_WMI_NO_DATA;
    p->PathState = static_cast<UCHAR>(state);
    p->Protocol = static_cast<UCHAR>(protocol);
    // Bit 1 is tested first and its branch returns, so a protocol value of 3 gets the Fcp fields
    // and never reaches the portal and IP fields. A value of 4 matches neither test and succeeds
    // with the common fields alone.
    if (protocol & 1) {
        bool proxy = false, primary = false;
        if (FAILED(ReadText(path, u"TargetAdapterName", u"ParsePathInfoKaldo::Get(TargetAdapterName)",
                            p->TargetAdapterName, MAX_TARGET_ADAPTER_NAME_LENGTH)) ||
            FAILED(ReadBytes(path, u"TargetFcpNodename", u"ParsePathInfoKaldo::Get(TargetFcpNodename)",
                             p->TargetFcpNodename, 8)) ||
            FAILED(ReadBytes(path, u"TargetFcpPortname", u"ParsePathInfoKaldo::Get(TargetFcpPortname)",
                             p->TargetFcpPortname, 8)) ||
            FAILED(ReadBool(path, u"Proxy", u"ParsePathInfoKaldo::Get(ProxyPathInfo)", &proxy)) ||
            FAILED(ReadBool(path, u"PrimaryPath", u"ParsePathInfoKaldo::Get(PrimaryPathInfo)", &primary)))
            return DSM_WMI_NO_DATA;
        p->Proxy = proxy ? 1 : 0;
        p->PrimaryPath = primary ? 1 : 0;
        return 0;
    }
    if (protocol & 2) {
        if (FAILED(ReadU32(path, u"TargetPortalGroupId", u"ParsePathInfoKaldo::Get(TargetPortalGroupId)",
                           &p->TargetPortalGroupId)) ||
            FAILED(ReadU32(path, u"TargetTCPPortNumber", u"ParsePathInfoKaldo::Get(TargetTCPPortNumber)",
                           &p->TargetTCPPortNumber)))
            return DSM_WMI_NO_DATA;
        // Either address is enough. The two reads are judged together, and the path is refused
        // here when both fail.
        ULONG v4 = 0;
        const HRESULT v4hr = ReadU32(path, u"TargetIPv4Address", u"", &v4);
        Var v6;
        const HRESULT v6hr = GetValue(path, u"TargetIPv6Address", u"", &v6);
        if (FAILED(v4hr) && FAILED(v6hr)) {
            Log(u"ParsePathInfoKaldo::Get(TargetIPAddress)", v6hr);
            return DSM_WMI_NO_DATA;
        }
        // A non-zero IPv4 address wins and the IPv6 value is then not looked at. Zero counts as no
        // IPv4 address.
        if (SUCCEEDED(v4hr) && v4 != 0) {
            p->TargetIPv4Address = v4;
        } else {
            // Reached when IPv4 is zero or could not be read, so IPv6 must now be usable: a byte
            // array and nothing else. For example, an IPv4 value of 0 with a null IPv6 value ends
            // in DSM_WMI_FAILURE, not DSM_WMI_NO_DATA.
            if (FAILED(v6hr) || v6.v.vt != (VT_ARRAY | VT_UI1)) {
                Log(u"ParsePathInfoKaldo::targetIPv6Address type is invalid", static_cast<ULONG>(DSM_WMI_FAILURE));
                return DSM_WMI_FAILURE;
            }
            SafeArrayToBytes(v6.v.parray, p->TargetIPv6Address, 16);
        }
        if (FAILED(ReadText(path, u"TargetiSCSINodeName", u"ParsePathInfoKaldo::Get(TargetiSCSINodeName)",
                            p->TargetiSCSINodeName, MAX_TARGET_SCSI_NODE_NAME_LENGTH)) ||
            FAILED(ReadText(path, u"TargetiSCSIAdapterName", u"ParsePathInfoKaldo::Get(TargetiSCSIAdapterName)",
                            p->TargetiSCSIAdapterName, MAX_TARGET_ISCSI_ADAPTER_NAME_LENGTH)))
            return DSM_WMI_NO_DATA;
    }
    return 0;
}

// Gives the instance name with its backslashes doubled, the form in which a WMI object path quotes
// them. On false, *out is untouched; ParseDiskInfoKaldo treats that as a missing extra and not as
// an error.
bool GetEscapedInstanceName(IWbemClassObject* lun, std::u16string* out) {
    std::u16string name;
    if (FAILED(ReadString(lun, u"InstanceName", u"GetEscapedInstanceName::Get(InstanceName)", &name))) return false;
    *out = DoubleBackslashes(name);
    return true;
}

// The path addresses of a LUN into a new descriptor (and the detail
// record's entries when one is given).
ULONG ReadPathAddress(IWbemClassObject* path, _MPIO_PDO_INFO* entry, _DSM_PATH_DETAIL* detail) {
    // PathId is a 32-bit property here, while the descriptor's PathIdentifier is wider (mpio.cpp
    // reads it with ReadU64), so the value goes through a local and is widened.
    ULONG pathId = 0;
    if (FAILED(ReadU32(path, u"PathId", u"IWbemClassObject::Get(PathId)", &pathId))) return DSM_WMI_NO_DATA;
    entry->PathIdentifier = pathId;
    if (FAILED(ReadScsiAddress(path, &entry->ScsiAddress, u"IWbemClassObject::Get(ScsiAddress)",
                               u"IWbemClassObject::Get(PortNumber)", u"IWbemClassObject::Get(ScsiPathId)",
                               u"IWbemClassObject::Get(TargetId)", u"IWbemClassObject::Get(Lun)")))
        return DSM_WMI_NO_DATA;
    // Callers that want addresses alone, such as get_scsi_addresses, pass no detail record, and
    // the properties below are then not required of the driver.
    if (!detail) return 0;
    bool primary = false, proxy = false;
    if (FAILED(ReadU32(path, u"PathState", u"IWbemClassObject::Get(Lun)", &detail->PathState)) ||
        FAILED(ReadBool(path, u"PrimaryPath", u"IWbemClassObject::Get(Lun)", &primary)) ||
        FAILED(ReadU32(path, u"Protocol", u"IWbemClassObject::Get(Lun)", &detail->Protocol)))
        return DSM_WMI_NO_DATA;
    detail->PrimaryPath = primary ? 1 : 0;
    // The same order of protocol bits as in ParsePathInfoKaldo: with both set, the Fcp fields are
    // read. The second branch differs, because it requires the IPv4 property and does not accept
    // IPv6 in its place.
    if (detail->Protocol & 1) {
        if (FAILED(ReadBytes(path, u"TargetFcpNodename", u"ParsePathInfoKaldo::Get(TargetFcpNodename)",
                             detail->TargetFcpNodename, 8)) ||
            FAILED(ReadBytes(path, u"TargetFcpPortname", u"ParsePathInfoKaldo::Get(TargetFcpPortname)",
                             detail->TargetFcpPortname, 8)) ||
            FAILED(ReadBool(path, u"Proxy", u"ParsePathInfoKaldo::Get(ProxyPathInfo)", &proxy)))
            return DSM_WMI_NO_DATA;
        detail->Proxy = proxy ? 1 : 0;
    } else if (detail->Protocol & 2) {
        if (FAILED(ReadU32(path, u"TargetIPv4Address", u"ParsePathInfoKaldo::Get(TargetIPv4Address)",
                           &detail->TargetIPv4Address)))
            return DSM_WMI_NO_DATA;
    }
    return 0;
}

// Builds a descriptor from the LUN's Paths array and, if asked, fills the matching entries of the
// detail record. *out is set before the paths are read, so when this fails later the caller still
// owns the block; Kaldo_GetInstance_for_Serial frees it.
ULONG FillDescriptorFromLun(IWbemClassObject* lun, PMPIO_GET_DESCRIPTOR* out, PDSM_LUN_DETAIL detail) {
    ULONG count = 0;
    if (FAILED(ReadU32(lun, u"NumberOfPaths", u"IWbemClassObject::Get(NumberPdos)", &count))) return DSM_WMI_NO_DATA;
    // One entry more than announced is allocated, so a LUN with 0 paths still gets a complete
    // first entry. The count is widened to 64 bits before the addition; in 32 bits, 0xFFFFFFFF + 1
    // would wrap to 0.
    auto* d = static_cast<PMPIO_GET_DESCRIPTOR>(
        TaskAllocZero(offsetof(_MPIO_GET_DESCRIPTOR, PdoInformation), uint64_t{count} + 1, sizeof(_MPIO_PDO_INFO)));
    if (!d) return DSM_MEMORY_ALLOCATION_FAILED;
    d->NumberPdos = count;
    *out = d;
    std::vector<ComPtr<IWbemClassObject>> paths;
    // The announced count is passed as the limit because the descriptor was sized from it.
    HRESULT hr = ReadObjects(lun, u"Paths", u"IWbemClassObject::Get(PdoInformation)", count, &paths);
    if (hr == WBEM_E_TYPE_MISMATCH) return DSM_WMI_FAILURE;
    if (FAILED(hr)) return DSM_WMI_NO_DATA;
    // This start value is what an empty path list returns: the loop does not run, and a LUN
    // without path objects counts as no data.
    ULONG result = DSM_WMI_NO_DATA;
    for (size_t i = 0; i < paths.size(); ++i) {
        result = ReadPathAddress(paths[i].Get(), &d->PdoInformation[i], detail ? &detail->Paths[i] : nullptr);
        // The first bad path ends the work, and NumberPdos then keeps the announced count. That
        // does not reach the caller, since a failed descriptor is freed.
        if (result != 0) break;
    }
    // The descriptor's count says how many entries were filled.
    if (result == 0) d->NumberPdos = static_cast<ULONG>(paths.size());
    // The policy is an extra: if it cannot be read, the result of the path loop stands. It is read
    // even when that loop failed.
    if (detail) {
        ULONG policy = 0;
        if (SUCCEEDED(ReadU32(lun, u"ZantorLoadBalancePolicy", u"IWbemClassObject::Get(NumberPdos)", &policy)))
            detail->LoadBalancePolicy = policy;
    }
    return result;
}

}  // namespace

// Returns 0 with the matching object in *lun, or a code with *lun untouched. The label is expected
// in the form "Function: call". EndCode does not log the normal end, so that case is logged here
// under the part before the colon, for example "GetInstance_for_SerialNo".
ULONG FindLunBySerial(IWbemServices* s, const WCHAR* serial, std::u16string_view where, ComPtr<IWbemClassObject>* lun) {
    ComPtr<IEnumWbemClassObject> e;
    // A query that cannot be run is reported like an unknown serial, so the caller cannot tell the
    // two apart by the code.
    if (FAILED(ExecWql(s, SerialQuery(serial), &e))) return DSM_SERIAL_NOT_FOUND;
    ComPtr<IWbemClassObject> o;
    HRESULT hr;
    // The query's comparison is WMI's; the serial number must match exactly,
    // case included, or another LUN's data would come back.
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        // An object whose serial cannot be read is passed over and the search goes on.
        // DSMGetNoPaths is stricter and gives up at that point.
        std::u16string got;
        if (SUCCEEDED(ReadString(o.Get(), u"SerialNumber", u"", &got)) && got == serial) {
            *lun = std::move(o);
            return 0;
        }
    }
    // The normal end without a match: no LUN has the serial.
    if (hr == WBEM_S_FALSE) Log(where.substr(0, where.find(u':')), static_cast<ULONG>(DSM_SERIAL_NOT_FOUND));
    return EndCode(hr, where, DSM_SERIAL_NOT_FOUND);
}

// Allocates a disk record with room for the announced paths and fills its LunInfo part; the paths
// are left to ParseDiskInfoKaldo. A failure before the allocation leaves *disk unwritten, so
// callers set it to null first. A failure after it leaves a partly filled block that the caller
// must free.
ULONG ParseLunInfoKaldo(IWbemClassObject* lun, PZANTOR_DISKINFO* disk, ULONG* room) {
    ULONG paths = 0;
    // WMI property names ignore case, so this spelling and the NumberOfPaths used elsewhere read
    // the same property.
    if (FAILED(ReadU32(lun, u"NumberofPaths", u"ParseLunInfoKaldo::Get(NumberofPaths)", &paths))) return DSM_WMI_NO_DATA;
    // The size is the fixed part up to Paths plus one record more than announced: 2 paths give
    // space for 3. The caller learns the count without the extra one through *room.
    auto* d = static_cast<PZANTOR_DISKINFO>(
        TaskAllocZero(offsetof(_ZANTOR_DISKINFO, Paths), uint64_t{paths} + 1, sizeof(ZANTOR_PATHINFO)));
    if (!d) {
        Log(u"ParseLunInfoKaldo", static_cast<ULONG>(DSM_MEMORY_ALLOCATION_FAILED));
        return DSM_MEMORY_ALLOCATION_FAILED;
    }
    *disk = d;
    *room = paths;
    ZANTOR_LUNINFO& l = d->LunInfo;
    // These two are bytes in the record, so they are read into 32-bit locals and narrowed once
    // every read has succeeded.
    ULONG cf = 0, policy = 0;
    // Each property is required. The chain stops at the first failure, and what was read before it
    // stays in the block.
    if (FAILED(ReadText(lun, u"FilerName", u"ParseLunInfoKaldo::Get(FilerName)", l.FilerName, MAX_FILER_NAME_LENGTH)) ||
        FAILED(ReadText(lun, u"LunPath", u"ParseLunInfoKaldo::Get(LunPath)", l.LunPath, MAX_LUN_PATH_LENGTH)) ||
        FAILED(ReadU32(lun, u"LunState", u"ParseLunInfoKaldo::Get(LunState)", &l.LunState)) ||
        FAILED(ReadU32(lun, u"CFMode", u"ParseLunInfoKaldo::Get(CFMode)", &cf)) ||
        FAILED(ReadU32(lun, u"KaldoVersion", u"ParseLunInfoKaldo::Get(KaldoVersion)", &l.KaldoVersion)) ||
        FAILED(ReadU32(lun, u"ZantorLoadBalancePolicy", u"ParseLunInfoKaldo::Get(ZantorLoadBalancePolicy)", &policy)) ||
        FAILED(ReadU64(lun, u"LunSize", u"ParseLunInfoKaldo::Get(LunSize)", &l.LunSize)) ||
        FAILED(ReadText(lun, u"SerialNumber", u"ParseLunInfoKaldo::Get(SerialNumber)", l.SerialNumber,
                        MAX_SERIAL_NUMBER_LENGTH)) ||
        FAILED(ReadBytes(lun, u"ReservationKey", u"ParseLunInfoKaldo::Get(ReservationKey)", l.ReservationKey, 8)))
        return DSM_WMI_NO_DATA;
    l.CFMode = static_cast<UCHAR>(cf);
    l.ZantorLoadBalancePolicy = static_cast<UCHAR>(policy);
    return 0;
}

// Looks up the quoted instance name by serial. A return of 0 means that the LUN was found, not
// that the name was written: an unreadable or too long name leaves the buffer as it was, so the
// caller should prepare it beforehand.
ULONG GetInstance_for_SerialNo(const WCHAR* serial, WCHAR* quoted, size_t capacity) {
    IWbemServices* s = Wmi(u"GetInstance_for_SerialNo");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IWbemClassObject> lun;
    const ULONG r = FindLunBySerial(s, serial, u"GetInstance_for_SerialNo: IEnumWbemClassObject::Next", &lun);
    // Timeouts and an unsupported class are folded into the not-found code as well;
    // FindLunBySerial has already logged the cause of those endings.
    if (r != 0) return DSM_SERIAL_NOT_FOUND;
    std::u16string name;
    // The strict comparison keeps one unit for the terminating zero: with a capacity of 260, a
    // name of 259 units fits and one of 260 is left out.
    if (SUCCEEDED(QuotedInstanceName(lun.Get(), u"", &name)) && name.size() < capacity) CopyText(quoted, capacity, name);
    return 0;
}

}  // namespace quillon

using namespace quillon;

extern "C" {

// Builds the complete disk record in two stages, LunInfo by ParseLunInfoKaldo and then the paths.
// On failure *disk may still point to a partly filled block, which the caller must free.
ULONG ParseDiskInfoKaldo(IWbemClassObject* lun, PZANTOR_DISKINFO* disk) try {
    if (!lun || !disk) return InvalidArgument(u"ParseDiskInfoKaldo");
    *disk = nullptr;
    // Receives the number of paths the block was sized for. NumberOfPaths is read again below, and
    // the smaller of the two limits the copy.
    ULONG room = 0;
    ULONG r = ParseLunInfoKaldo(lun, disk, &room);
    if (r != 0) return r;
    PZANTOR_DISKINFO d = *disk;
    ULONG count = 0;
    if (FAILED(ReadU32(lun, u"NumberOfPaths", u"ParseDiskInfoKaldo::Get(NumberPaths)", &count))) return DSM_WMI_NO_DATA;
    std::vector<ComPtr<IWbemClassObject>> paths;
    // No more path records than the record was allocated for.
    HRESULT hr = ReadObjects(lun, u"Paths", u"ParseDiskInfoKaldo::Get(PathInfo)", std::min(count, room), &paths);
    if (hr == WBEM_E_TYPE_MISMATCH) return DSM_WMI_FAILURE;
    if (FAILED(hr)) return DSM_WMI_NO_DATA;
    // NumberPaths counts the records filled, never the driver's count of
    // objects that did not come.
    d->NumberPaths = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        // Records are parsed in place, so Paths[i] may be half written when this fails;
        // NumberPaths then still covers just the i complete ones before it.
        r = ParsePathInfoKaldo(paths[i].Get(), &d->Paths[i]);
        if (r != 0) return r;
        d->NumberPaths = static_cast<ULONG>(i + 1);
    }
    // The name is optional. Without it InstanceName keeps the zeroes of the allocation and the
    // record is still returned as good.
    std::u16string escaped;
    if (GetEscapedInstanceName(lun, &escaped)) CopyText(d->InstanceName, 256, escaped);
    return 0;
} catch (...) {
    // The exported functions use function try blocks so that no C++ exception crosses the C
    // interface. Locals are already destroyed when the handler runs, so smart pointers have
    // released their objects by then.
    return ExportFailure(u"ParseDiskInfoKaldo");
}

// Parses each candidate completely and compares its serial afterwards. On DSM_ERROR a partly
// filled block can remain in *disk; DSMGetDiskInfoKaldo wraps this call and frees it.
ULONG CallGetDiskInfoKaldo(const WCHAR* serial, PZANTOR_DISKINFO* disk) try {
    if (!serial || !disk) return InvalidArgument(u"CallGetDiskInfoKaldo");
    IWbemServices* s = Wmi(u"CallGetDiskInfoKaldo");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    *disk = nullptr;
    ComPtr<IEnumWbemClassObject> e;
    if (FAILED(ExecWql(s, SerialQuery(serial), &e))) return DSM_SERIAL_NOT_FOUND;
    ComPtr<IWbemClassObject> o;
    HRESULT hr;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        // One candidate that cannot be parsed ends the search, even if a later one would match.
        if (ParseDiskInfoKaldo(o.Get(), disk) != 0) return DSM_ERROR;
        if (TextOf((*disk)->LunInfo.SerialNumber, MAX_SERIAL_NUMBER_LENGTH) == std::u16string_view(serial)) return 0;
        // The next round overwrites *disk, so a record with another serial has to be freed here or
        // it would leak.
        CoTaskMemFree(*disk);
        *disk = nullptr;
    }
    const ULONG r = EndCode(hr, u"CallGetDiskInfoKaldo: IEnumWbemClassObject::Next", DSM_SERIAL_NOT_FOUND);
    // EndCode stays silent on the normal end, so the unknown serial is logged here.
    if (hr == WBEM_S_FALSE) Log(u"CallGetDiskInfoKaldo", static_cast<ULONG>(DSM_SERIAL_NOT_FOUND));
    // A missing class becomes the not-found code, while a timeout keeps its own code.
    return r == DSM_WMI_NOT_SUPPORTED ? DSM_SERIAL_NOT_FOUND : r;
} catch (...) {
    return ExportFailure(u"CallGetDiskInfoKaldo");
}

ULONG DSMGetDiskInfoKaldo(const WCHAR* serial, PZANTOR_DISKINFO* disk) try {
    if (!serial || !disk) return InvalidArgument(u"DSMGetDiskInfoKaldo");
    // The local starts as null because the inner call can return before it touches its output.
    // Freeing null is harmless, so the error path needs no test.
    PZANTOR_DISKINFO d = nullptr;
    const ULONG r = CallGetDiskInfoKaldo(serial, &d);
    if (r != 0) {
        CoTaskMemFree(d);
        *disk = nullptr;
        return r;
    }
    *disk = d;
    return 0;
} catch (...) {
    return ExportFailure(u"DSMGetDiskInfoKaldo");
}

// Copies the LunInfo part of each distinct LUN into the caller's array, which must have
// mpioLunCount + 1 entries. The serial set in the global state is cleared at the start and holds
// the copied serials afterwards.
ULONG ZantorGetAllLunsEx(PZANTOR_DISKS disks) try {
    if (!disks) return InvalidArgument(u"ZantorGetAllLunsEx");
    IWbemServices* s = Wmi(u"ZantorGetAllLunsEx");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    State& g = G();
    g.serials.clear();
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = ExecWql(s, u"SELECT * FROM ZANTOR_LUNINFO", &e);
    if (FAILED(hr)) {
        Log(u"CreateInstanceEnum(ZANTOR_DISKS)", hr);
        disks->NumberDisks = 0;
        return DSM_WMI_FAILURE;
    }
    // Computed in 64 bits so that the addition cannot wrap. LUNs beyond this room are still read
    // and freed, but not copied.
    const uint64_t room = uint64_t{g.mpioLunCount} + 1;
    ULONG written = 0;
    // Separates an empty enumeration, which is reported as DSM_WMI_NO_DATA, from one whose objects
    // were merely duplicates.
    bool any = false;
    ComPtr<IWbemClassObject> o;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        any = true;
        // The parser allocates a whole disk record, though just LunInfo is wanted. The block lives
        // for one round and is freed on both ways out of it.
        PZANTOR_DISKINFO scratch = nullptr;
        ULONG ignored = 0;
        const ULONG r = ParseLunInfoKaldo(o.Get(), &scratch, &ignored);
        if (r != 0) {
            CoTaskMemFree(scratch);
            return r;
        }
        const std::u16string serial(TextOf(scratch->LunInfo.SerialNumber, MAX_SERIAL_NUMBER_LENGTH));
        // "Invalid Entry" is exempt from the duplicate test, since it does not identify a LUN. The
        // serials A, A, Invalid Entry, Invalid Entry therefore give three records.
        const bool seen = g.serials.count(serial) && serial != u"Invalid Entry";
        if (!seen && written < room) {
            std::memcpy(&disks->Disks[written], &scratch->LunInfo, sizeof(ZANTOR_LUNINFO));
            g.serials.insert(serial);
            ++written;
        }
        CoTaskMemFree(scratch);
    }
    ULONG result = 0;
    if (hr != WBEM_S_FALSE) {
        // A failure is never reported as success, whatever came before it.
        result = EndCode(hr, u"ParseDisksInfoKaldo: IEnumWbemClassObject::Next", DSM_WMI_FAILURE);
    } else if (!any) {
        Log(u"ZantorGetAllLunsEx", static_cast<ULONG>(DSM_WMI_NO_DATA));
        result = DSM_WMI_NO_DATA;
    }
    // Set after a failed ending too, so the caller can use the records copied before it while the
    // return value tells of the failure.
    disks->NumberDisks = written;
    return result;
} catch (...) {
    return ExportFailure(u"ZantorGetAllLunsEx");
}

// Finds a LUN by serial and returns its quoted name, policy and path addresses. quotedInstance
// must hold 260 units; detail may be null. After a return of 0 the caller owns *descriptor and
// releases it with CoTaskMemFree, as get_scsi_addresses does.
ULONG Kaldo_GetInstance_for_Serial(const WCHAR* serial, WCHAR* quotedInstance, PMPIO_GET_DESCRIPTOR* descriptor,
                                   PDSM_LOAD_BALANCE_TYPE policy, PDSM_LUN_DETAIL detail) try {
    if (!serial || !quotedInstance || !descriptor || !policy) return InvalidArgument(u"Kaldo_GetInstance_for_Serial");
    IWbemServices* s = Wmi(u"Kaldo_GetInstance_for_Serial");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    *descriptor = nullptr;
    ComPtr<IWbemClassObject> lun;
    ULONG r = FindLunBySerial(s, serial, u"Kaldo_GetInstance_for_Serial: IEnumWbemClassObject::Next", &lun);
    if (r != 0) return r == DSM_WMI_NOT_SUPPORTED ? DSM_SERIAL_NOT_FOUND : r;
    ULONG lbp = 0;
    // The result is deliberately not tested: an unreadable policy does not stop the lookup.
    ReadU32(lun.Get(), u"ZantorLoadBalancePolicy", u"", &lbp);
    policy->LoadBalancePolicy = lbp;
    std::u16string name;
    // A quoted name that does not fit the caller's 260 units is left out
    // rather than cut: a cut name would address another instance.
    if (SUCCEEDED(QuotedInstanceName(lun.Get(), u"", &name)) && name.size() < kQuotedNameUnits)
        CopyText(quotedInstance, kQuotedNameUnits, name);
    r = FillDescriptorFromLun(lun.Get(), descriptor, detail);
    if (r != 0) {
        // The addresses could not be read: the caller learns it.
        CoTaskMemFree(*descriptor);
        *descriptor = nullptr;
        Log(u"Kaldo_GetInstance_for_Serial", r);
    }
    return r;
} catch (...) {
    return ExportFailure(u"Kaldo_GetInstance_for_Serial");
}

// Reduces the descriptor of a LUN to its SCSI addresses, in a separate block that the caller
// frees. *addresses is written on success alone.
ULONG get_scsi_addresses(const WCHAR* serial, PPDO_SCSI_ADDRESS* addresses) try {
    if (!serial || !addresses) return InvalidArgument(u"get_scsi_addresses");
    // The name and the policy are not used here, but the call below rejects null for them.
    WCHAR quoted[kQuotedNameUnits] = {};
    PMPIO_GET_DESCRIPTOR d = nullptr;
    _DSM_LOAD_BALANCE_TYPE policy{};
    ULONG r = Kaldo_GetInstance_for_Serial(serial, quoted, &d, &policy, nullptr);
    if (r != 0) return r;
    if (!d) {
        Log(u"get_iscsi_addresses", static_cast<ULONG>(DSM_NULL_MPIO_DESCRIPTOR));
        return DSM_NULL_MPIO_DESCRIPTOR;
    }
    // NumberPdos was set to the number of entries filled, so the copy loop does not pick up
    // unfilled ones. The extra entry stays zero.
    auto* a = static_cast<PPDO_SCSI_ADDRESS>(
        TaskAllocZero(offsetof(PDO_SCSI_ADDRESS, ScsiAddress), uint64_t{d->NumberPdos} + 1, sizeof(KALDO_SCSI_ADDR)));
    if (!a) {
        CoTaskMemFree(d);
        Log(u"get_scsi_addresses", static_cast<ULONG>(DSM_MEMORY_ALLOCATION_FAILED));
        return DSM_MEMORY_ALLOCATION_FAILED;
    }
    a->NumberAddresses = d->NumberPdos;
    for (ULONG i = 0; i < d->NumberPdos; ++i) a->ScsiAddress[i] = d->PdoInformation[i].ScsiAddress;
    CoTaskMemFree(d);
    *addresses = a;
    return 0;
} catch (...) {
    return ExportFailure(u"get_scsi_addresses");
}

// *count is written for each object before its serial is compared, so its value means something
// only together with a return of 0.
ULONG DSMGetNoPaths(const WCHAR* serial, LONG* count) try {
    if (!serial || !count) return InvalidArgument(u"DSMGetNoPaths");
    IWbemServices* s = Wmi(u"DSMGetNoPaths");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    if (FAILED(ExecWql(s, SerialQuery(serial), &e))) return DSM_ERROR;
    ComPtr<IWbemClassObject> o;
    HRESULT hr;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        std::u16string got;
        if (FAILED(ReadString(o.Get(), u"SerialNumber", u"ParseLunInfo::Get(SerialNumber)", &got))) return DSM_ERROR;
        ULONG n = 0;
        if (FAILED(ReadU32(o.Get(), u"NumberOfPaths", u"DSMGetNoPaths", &n))) return DSM_ERROR;
        *count = static_cast<LONG>(n);
        if (got == serial) return 0;
    }
    // A serial that matches nothing gives DSM_ERROR here, not the not-found code of the other
    // lookups, and the normal end is not logged.
    return EndCode(hr, u"DSMGetNoPaths: IEnumWbemClassObject::Next", DSM_ERROR);
} catch (...) {
    return ExportFailure(u"DSMGetNoPaths");
}

}  // extern "C"

// Appends the LUN objects to the caller's list, which is not cleared first; count covers those
// added by this call. The reference of each object passes to the list with push_back, so nothing
// is released here on success.
ULONG ZantorGetAllDiskInfoEx(WmiObjectList& objects, LONG& count) try {
    count = 0;
    IWbemServices* s = Wmi(u"ZantorGetAllDiskInfoEx");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = ExecWql(s, u"SELECT * FROM ZANTOR_LUNINFO", &e);
    if (FAILED(hr)) {
        Log(u"ZantorGetAllDiskInfoEx : ExecQuery(SELECT * FROM ZANTOR_LUNINFO)", hr);
        return DSM_WMI_FAILURE;
    }
    // The objects come in batches: one round trip to the WMI service per 64
    // LUNs instead of one per LUN; the caller sees the same list.
    constexpr ULONG kBatch = 64;
    for (;;) {
        IWbemClassObject* batch[kBatch] = {};
        ULONG n = 0;
        // The last batch comes together with WBEM_S_FALSE, so its objects must be taken before hr
        // is tested. With 150 LUNs the calls bring 64, 64 and 22 objects.
        hr = e->Next(static_cast<LONG>(WBEM_INFINITE), kBatch, batch, &n);
        for (ULONG i = 0; i < n && i < kBatch; ++i) {
            try {
                objects.push_back(batch[i]);
            } catch (const std::bad_alloc&) {
                // Starts at i, not 0: the earlier objects of the batch already belong to the list,
                // while this one and those after it would leak.
                for (ULONG k = i; k < n; ++k) batch[k]->Release();
                Log(u"ZantorGetAllDiskInfoEx", static_cast<ULONG>(DSM_MEMORY_ALLOCATION_FAILED));
                return DSM_MEMORY_ALLOCATION_FAILED;
            }
            // The count stops at the largest LONG and does not overflow into negative numbers.
            if (count < std::numeric_limits<LONG>::max()) ++count;
        }
        if (hr != S_OK) break;
    }
    // An enumeration that failed or timed out says so, even when the
    // caller's list took every object that came.
    if (hr == WBEM_S_FALSE) return 0;
    return EndCode(hr, u"ZantorGetAllDiskInfoEx: IEnumWbemClassObject::Next", DSM_WMI_FAILURE);
} catch (...) {
    return ExportFailure(u"ZantorGetAllDiskInfoEx");
}
