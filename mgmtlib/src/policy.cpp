// Load-balance policies (the DSM-wide default, a LUN's policy and its
// supported list) and the persistent reservation key.
#include "internal.h"
#include "registry/winreg.h"

namespace quillon {

namespace {

// Buffer size, in UTF-16 units, for the quoted instance names that GetInstance_for_SerialNo fills
// in.
constexpr size_t kQuotedNameUnits = 260;
// Relative to HKEY_LOCAL_MACHINE; Reg_Set_PR and Reg_Get_PR both open it, so they work on the same
// value.
constexpr const char16_t* kParametersKey = u"SYSTEM\\CurrentControlSet\\Services\\zantor\\Parameters\\";

// Runs `method` of the instance of `cls` whose quoted instance name is
// `quoted`, with `value` as its in-parameter LoadBalancePolicy: the
// method's Status word, or 14 (in *failed).
ULONG CallMethodForInstance(IWbemServices* s, const char16_t* cls, const char16_t* method, IWbemClassObject* value,
                            const std::u16string& quoted, bool* failed) {
    *failed = true;
    // *failed is true from the start and is cleared only once Status has been read, so every early
    // return reports failure. The flag is needed because the returned number alone cannot tell
    // this function's own 14 from a driver status of 14.
    ComPtr<IEnumWbemClassObject> e;
    if (FAILED(EnumClass(s, cls, &e))) return DSM_WMI_FAILURE;
    ComPtr<IWbemClassObject> o;
    std::u16string objectPath;
    HRESULT hr;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        std::u16string q;
        if (FAILED(QuotedInstanceName(o.Get(), u"CallMethodForInstance::Get", &q))) return DSM_WMI_FAILURE;
        // Both sides are in quoted form, so the comparison is exact, quotes included.
        if (q == quoted) {
            objectPath = std::u16string(cls) + u".InstanceName=" + q;
            break;
        }
    }
    // An empty path covers both an enumeration that ended without a match and one that broke off
    // with an error.
    if (objectPath.empty()) return DSM_WMI_FAILURE;
    e.Reset();
    ComPtr<IWbemClassObject> definition, inDef, in, out;
    Bstr clsName(cls), methodName(method), pathText(objectPath);
    // The class definition is needed for GetMethod; the instance found above supplies only the
    // object path that ExecMethod runs on.
    if (FAILED(hr = s->GetObject(clsName.b, 0, nullptr, definition.Put(), nullptr))) {
        Log(u"CallMethodForInstance::GetObject", hr);
        return DSM_WMI_FAILURE;
    }
    // A missing in-signature is a failure even when GetMethod succeeds, because LoadBalancePolicy
    // could not be passed.
    if (FAILED(hr = definition->GetMethod(method, 0, inDef.Put(), nullptr)) || !inDef) {
        Log(u"CallMethodForInstance::GetMethod", FAILED(hr) ? hr : WBEM_E_INVALID_METHOD_PARAMETERS);
        return DSM_WMI_FAILURE;
    }
    if (FAILED(hr = inDef->SpawnInstance(0, in.Put()))) {
        Log(u"CallMethodForInstance:IWbemClassObject::SpawnInstance", hr);
        return DSM_WMI_FAILURE;
    }
    // The whole policy object is passed as an embedded object. A VT_UNKNOWN variant owns a
    // reference and releases it when cleared, so value gets an AddRef of its own; without it the
    // caller's object would be released once too often.
    Var v;
    v.v.vt = VT_UNKNOWN;
    v.v.punkVal = value;
    value->AddRef();
    if (FAILED(hr = in->Put(u"LoadBalancePolicy", 0, &v, 0))) {
        Log(u"CallMethodForInstance:IWbemServices::ExecMethod", hr);
        return DSM_WMI_FAILURE;
    }
    if (FAILED(hr = s->ExecMethod(pathText.b, methodName.b, 0, nullptr, in.Get(), out.Put(), nullptr))) {
        Log(u"CallMethodForInstance::ExecMethod", hr);
        return DSM_WMI_FAILURE;
    }
    // Without an out-object there is no Status to read, so success cannot be reported.
    if (!out) {
        Log(u"CallMethodForInstance:IWbemObject::gServices->ExecMethod", static_cast<ULONG>(0));
        return DSM_WMI_FAILURE;
    }
    BSTR text = nullptr;
    if (FAILED(hr = out->GetObjectText(0, &text))) {
        Log(u"CallMethodForInstance:IWbemObject::GetObjectText", hr);
        return DSM_WMI_FAILURE;
    }
    SysFreeString(text);
    ULONG status = 0;
    if (FAILED(ReadU32(out.Get(), u"Status", u"", &status))) return DSM_WMI_FAILURE;
    *failed = false;
    // The status goes back as it came, error bits included; the caller decides what it means.
    return status;
}

// Puts a 32-bit value into a property with the property's own type.
HRESULT PutU32(IWbemClassObject* o, const char16_t* name, ULONG value, CIMTYPE type) {
    // WMI carries 32-bit integers, unsigned ones too, as VT_I4. The bits are kept, so 0xFFFFFFFF
    // is stored as -1. Callers get type from a GetValue on the same property.
    Var v;
    v.v.vt = VT_I4;
    v.v.lVal = static_cast<LONG>(value);
    return o->Put(name, 0, &v, type);
}

// Sets the policy of one LUN in three steps: the serial number gives the quoted instance name, the
// DSM_QueryLBPolicy instance of that name gives the current policy object, and the edited object
// is sent through the DSM_LB_Operations instance of the same name. Only LoadBalancePolicy is taken
// from record; the paths come from the driver's current object.
ULONG ZantorCallSetDiskPolicyMethod(const WCHAR* serial, PDSM_LOAD_BALANCE_TYPE record) {
    IWbemServices* s = Wmi(u"ZantorSetDiskPolicy");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    // Zeroed first, so the name reads as empty if the lookup writes nothing. The loop below
    // refuses an empty name.
    WCHAR lunName[kQuotedNameUnits] = {};
    GetInstance_for_SerialNo(serial, lunName, kQuotedNameUnits);
    const std::u16string lunQuoted(TextOf(lunName, kQuotedNameUnits));

    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, u"DSM_QueryLBPolicy", &e);
    if (FAILED(hr)) {
        Log(u"ZantorCallSetDiskPolicyMethod:IWbemServices::CreateInstanceEnum", hr);
        return DSM_WMI_FAILURE;
    }
    ComPtr<IWbemClassObject> o, policy;
    bool matched = false;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        std::u16string q;
        if (FAILED(QuotedInstanceName(o.Get(), u"IWbemClassObject::Get", &q))) return DSM_WMI_FAILURE;
        // The emptiness test comes first so that a serial without an instance can never select
        // one, whatever names the driver reports.
        if (!lunQuoted.empty() && q == lunQuoted) {
            if (FAILED(ReadObject(o.Get(), u"LoadBalancePolicy", u"IWbemClassObject::Get", &policy)))
                return DSM_WMI_FAILURE;
            matched = true;
            break;
        }
    }
    if (!matched) {
        // WBEM_S_FALSE is a success code and would tell a reader of the log nothing, so a plain
        // end of the list is logged as WBEM_E_NOT_FOUND.
        Log(u"ZantorCallSetDiskPolicyMethod: IEnumWbemClassObject::Next", hr == WBEM_S_FALSE ? WBEM_E_NOT_FOUND : hr);
        return DSM_WMI_FAILURE;
    }
    std::fputs("ZantorCallSetDiskPolicyMethod: Found a match\n", stdout);
    e.Reset();

    // The edits are made in the library's copy of the policy object only:
    // a failure before the method call changes nothing in the driver.
    Var current;
    // The current value is read for its CIM type alone, which PutU32 hands back so that the
    // property keeps its declared type.
    CIMTYPE type = 0;
    if (FAILED(hr = GetValue(policy.Get(), u"LoadBalancePolicy", u"ZantorCallSetDiskPolicyMethod::Get(LoadBalancePolicy)",
                             &current, &type)))
        return DSM_WMI_FAILURE;
    if (FAILED(hr = PutU32(policy.Get(), u"LoadBalancePolicy", record->LoadBalancePolicy, type))) {
        Log(u"ZantorCallSetDiskPolicyMethod::Put(LoadBalancePolicy)", hr);
        return DSM_WMI_FAILURE;
    }
    // Fail-over-only needs one primary path, so the path entries are rewritten as well: the first
    // becomes primary and the others lose the flag. For other policies the path list is sent back
    // as it was read.
    if (record->LoadBalancePolicy == DSM_LB_FAIL_OVER_ONLY) {
        ULONG count = 0;
        Var paths;
        CIMTYPE pathsType = 0;
        if (FAILED(ReadU32(policy.Get(), u"DSMPathCount", u"ZantorCallSetDiskPolicyMethod::Get(DSMPathCount)", &count)) ||
            FAILED(GetValue(policy.Get(), u"DSM_Paths", u"ZantorCallSetDiskPolicyMethod::Get(DSM_Paths)", &paths,
                            &pathsType)))
            return DSM_WMI_FAILURE;
        // A null property or another kind of array is turned away here, before parray is used as
        // an array of objects.
        if (paths.v.vt != (VT_ARRAY | VT_UNKNOWN)) {
            Log(u"ZantorCallSetDiskPolicyMethod::Get(DSM_Paths)", WBEM_E_TYPE_MISMATCH);
            return DSM_WMI_FAILURE;
        }
        // These defaults describe an empty array: if the bounds cannot be read, the loop does not
        // run.
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(paths.v.parray, 1, &lo);
        SafeArrayGetUBound(paths.v.parray, 1, &hi);
        // Both the array's bounds and DSMPathCount limit the walk. With bounds 0 to 3 and a count
        // of 2, entries 0 and 1 are edited and entries 2 and 3 stay as they are.
        for (LONG i = lo; i <= hi && static_cast<ULONG>(i - lo) < count; ++i) {
            IUnknown* u = nullptr;
            // SafeArrayGetElement returns an interface with a reference added, which is why u is
            // released once the query is done.
            if (FAILED(hr = SafeArrayGetElement(paths.v.parray, &i, &u)) || !u) {
                Log(u"ZantorCallSetDiskPolicyMethod::Get(DSM_Paths)", FAILED(hr) ? hr : WBEM_E_INVALID_OBJECT);
                return DSM_WMI_FAILURE;
            }
            ComPtr<IWbemClassObject> entry;
            u->QueryInterface(IID_IWbemClassObject, entry.PutVoid());
            u->Release();
            Var primary;
            CIMTYPE primaryType = 0;
            // entry is empty when the element is not a WMI object. The old flag is read for its
            // type, which decides how the new one is written.
            if (!entry ||
                FAILED(hr = GetValue(entry.Get(), u"PrimaryPath", u"ZantorCallSetDiskPolicyMethod::Get(PrimaryPath)",
                                     &primary, &primaryType)))
                return DSM_WMI_FAILURE;
            // PrimaryPath is a boolean or a 32-bit flag, as the class says.
            Var flag;
            // The array bit is masked off so that only the base type is compared.
            if ((primaryType & ~CIM_FLAG_ARRAY) == CIM_BOOLEAN) {
                flag.v.vt = VT_BOOL;
                // The test is against lo, not 0, so the first entry is the primary one whatever
                // the array's lower bound.
                flag.v.boolVal = i == lo ? VARIANT_TRUE : VARIANT_FALSE;
            } else {
                flag.v.vt = VT_I4;
                flag.v.lVal = i == lo ? 1 : 0;
            }
            if (FAILED(hr = entry->Put(u"PrimaryPath", 0, &flag.v, primaryType))) {
                Log(u"ZantorCallSetDiskPolicyMethod::Put(PrimaryPath)", hr);
                return DSM_WMI_FAILURE;
            }
            // The array holds copies: the edited entry goes back into it.
            if (FAILED(hr = SafeArrayPutElement(paths.v.parray, &i, entry.Get()))) {
                Log(u"ZantorCallSetDiskPolicyMethod::Put(DSM_Paths)", hr);
                return DSM_WMI_FAILURE;
            }
        }
        // The array is a copy too, so it has to be put back into the policy object, or the edited
        // flags would not be sent.
        if (FAILED(hr = policy->Put(u"DSM_Paths", 0, &paths.v, pathsType))) {
            Log(u"ZantorCallSetDiskPolicyMethod::Put(DSM_Paths)", hr);
            return DSM_WMI_FAILURE;
        }
    }
    bool failed = false;
    const ULONG status = CallMethodForInstance(s, u"DSM_LB_Operations", u"DSMSetLoadBalancePolicy", policy.Get(),
                                               lunQuoted, &failed);
    // This must come before the status is examined: on failure the returned number is 14, which
    // has no error bits and would pass for success below.
    if (failed) return DSM_WMI_FAILURE;
    if (status & 0xC0000000u) Log(u"ZantorCallSetDiskPolicyMethod", status);  // the driver's own word
    // Tested before the general case, because 0xE0000008 also has the top bits set and would
    // otherwise come out as DSM_ERROR. A status of 0xC0000001 gives DSM_ERROR, and 0x00000001
    // gives 0.
    if (status == 0xE0000008u) return DSM_FILER_VERSION_INCOMPATIBLE;
    return (status & 0xC0000000u) ? ULONG{DSM_ERROR} : 0u;
}

// Fills the list with one allocated code per supported policy, to be freed with LBPDescFree. A
// return before the copying loop leaves the list untouched, so its count is then still the
// caller's own.
ULONG ZantorCallGetDiskPoliciesforLUN(const WCHAR* serial, PLBP_DESCRIPTOR_LIST list) {
    IWbemServices* s = Wmi(u"ZantorGetDiskPolicies");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    WCHAR lunName[kQuotedNameUnits] = {};
    ULONG r = GetInstance_for_SerialNo(serial, lunName, kQuotedNameUnits);
    if (r != 0) return r;
    const std::u16string lunQuoted(TextOf(lunName, kQuotedNameUnits));
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, u"DSM_QuerySupportedLBPolicies", &e);
    if (FAILED(hr)) {
        Log(u"ZantorCallGetDiskPoliciesforLUN:IWbemServices::CreateInstanceEnum", hr);
        return DSM_WMI_FAILURE;
    }
    ComPtr<IWbemClassObject> o;
    bool matched = false;
    // After the break, o still holds the matching instance, and the reads below depend on that.
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        std::u16string q;
        if (FAILED(QuotedInstanceName(o.Get(), u"IWbemClassObject::Get", &q))) return DSM_WMI_FAILURE;
        if (q == lunQuoted) {
            matched = true;
            break;
        }
    }
    if (!matched) {
        Log(u"ZantorCallGetDiskPoliciesforLUN: IEnumWbemClassObject::Next", hr == WBEM_S_FALSE ? WBEM_E_NOT_FOUND : hr);
        return DSM_WMI_FAILURE;
    }
    ULONG count = 0;
    if (FAILED(ReadU32(o.Get(), u"SupportedLBPoliciesCount",
                       u"ZantorCallGetDiskPoliciesforLUN: IEnumWbemClassObject::Get SupportedLBPoliciesCount", &count)))
        return DSM_WMI_FAILURE;
    std::vector<ComPtr<IWbemClassObject>> entries;
    // The limit keeps the copying loop inside LBPDescriptors: a driver count of 55 asks for 40
    // entries at most.
    hr = ReadObjects(o.Get(), u"Supported_LB_Policies",
                     u"ZantorCallGetDiskPoliciesforLUN: IEnumWbemClassObject::Get Support_LB_Policies",
                     std::min<ULONG>(count, LBP_MAX_DESCRIPTORS), &entries);
    if (FAILED(hr)) return DSM_WMI_FAILURE;
    // The list holds only the entries copied: no more than its 40, no
    // more than the array brought, and its count says how many it holds.
    ULONG held = 0;
    r = 0;
    for (auto& entry : entries) {
        ULONG code = 0;
        // An unreadable entry is dropped without failing the call, and held does not move, so the
        // list has no gaps. If the second of three entries is unreadable, slots 0 and 1 are filled
        // and the count is 2.
        if (FAILED(ReadU32(entry.Get(), u"LoadBalancePolicy",
                           u"ZantorCallGetDiskPoliciesforLUN: IEnumWbemClassObject::Get LoadBalancePolicy", &code)))
            continue;
        // Each code has its own block from the COM task allocator, the one LBPDescFree releases
        // to; the two must stay paired.
        auto* p = static_cast<PULONG>(CoTaskMemAlloc(sizeof(ULONG)));
        if (!p) {
            Log(u"ZantorCallGetDiskPoliciesforLUN: Memory allocation error LBalancePolicy", static_cast<ULONG>(0));
            // The error is remembered while the remaining entries are still tried, so a later
            // success does not hide it.
            r = DSM_MEMORY_ALLOCATION_FAILED;
            continue;
        }
        *p = code;
        list->LBPDescriptors[held++] = p;
    }
    // Set even when r reports a lack of memory, so the caller can and must still free the blocks
    // that were stored.
    list->ulNumberDescriptors = held;
    return r;
}

}  // namespace

}  // namespace quillon

using namespace quillon;

extern "C" {

// Reads DefaultLoadBalancePolicy from each ZANTOR instance, and the last one read wins. *policy is
// written as the walk goes on, so it may have changed even when a later instance fails; use it
// only when 0 is returned.
ULONG ZantorGetDefaultLBP(LONG* policy) try {
    if (!policy) return InvalidArgument(u"ZantorGetDefaultLBP");
    IWbemServices* s = Wmi(u"ZantorGetDefaultLBP");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, u"ZANTOR", &e);
    if (FAILED(hr)) {
        Log(u"ZantorGetDefaultLBP:: Unable to create ZANTOR instance", hr);
        return DSM_GET_DEFAULT_LBP_FAILED;
    }
    ComPtr<IWbemClassObject> o;
    bool read = false;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        ULONG value = 0;
        if (FAILED(ReadU32(o.Get(), u"DefaultLoadBalancePolicy", u"ZantorGetDefaultLBP::Get(DefaultLBP)", &value)))
            return DSM_GET_DEFAULT_LBP_FAILED;
        *policy = static_cast<LONG>(value);
        read = true;
    }
    if (hr != WBEM_S_FALSE) {
        Log(u"ZantorGetDefaultLBP: IEnumWbemClassObject::Next", hr);
        return DSM_GET_DEFAULT_LBP_FAILED;
    }
    // An enumeration without instances ends normally but yields no value, so it is reported as a
    // failure.
    return read ? 0u : ULONG{DSM_GET_DEFAULT_LBP_FAILED};
} catch (...) {
    return ExportFailure(u"ZantorGetDefaultLBP");
}

// Writes the default to each ZANTOR instance in turn. Nothing is rolled back: if the second
// instance fails, the first keeps the new value although the call reports failure.
ULONG ZantorSetDefaultLBP(LONG policy) try {
    IWbemServices* s = Wmi(u"ZantorSetDefaultLBP");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    if (FAILED(EnumClass(s, u"ZANTOR", &e))) return DSM_SET_DEFAULT_LBP_FAILED;
    ComPtr<IWbemClassObject> o;
    HRESULT hr;
    ULONG result = DSM_SET_DEFAULT_LBP_FAILED;
    while ((hr = NextOne(e.Get(), &o)) == S_OK) {
        Var v;
        CIMTYPE type = 0;
        // Read for the property's type, which PutU32 needs.
        if (FAILED(GetValue(o.Get(), u"DefaultLoadBalancePolicy", u"ZantorSetDefaultLBP::Get(DefaultLBP)", &v, &type)))
            return DSM_SET_DEFAULT_LBP_FAILED;
        if (FAILED(hr = PutU32(o.Get(), u"DefaultLoadBalancePolicy", static_cast<ULONG>(policy), type))) {
            Log(u"ZantorSetDefaultLBP::Put(DefaultLBP)", hr);
            return DSM_SET_DEFAULT_LBP_FAILED;
        }
        // Put changed only the local object; PutInstance is what sends it to the provider.
        if (FAILED(hr = s->PutInstance(o.Get(), 0, nullptr, nullptr))) {
            Log(u"ZantorSetDefaultLBP::PutInstance(DefaultLBP)", hr);
            return DSM_SET_DEFAULT_LBP_FAILED;
        }
        result = 0;
    }
    // Put and PutInstance also store into hr, but the loop condition overwrites it, so here it is
    // the result of the last NextOne.
    if (hr != WBEM_S_FALSE) {
        Log(u"ZantorSetDefaultLBP: IEnumWbemClassObject::Next", hr);
        return DSM_SET_DEFAULT_LBP_FAILED;
    }
    return result;
} catch (...) {
    return ExportFailure(u"ZantorSetDefaultLBP");
}

ULONG ZantorSetDiskPolicy(const WCHAR* serial, PDSM_LOAD_BALANCE_TYPE policy) try {
    // The helper dereferences the record without a check of its own, so null has to stop here.
    if (!serial || !policy) return InvalidArgument(u"ZantorSetDiskPolicy");
    return ZantorCallSetDiskPolicyMethod(serial, policy);
} catch (...) {
    return ExportFailure(u"ZantorSetDiskPolicy");
}

ULONG ZantorGetDiskPolicies(const WCHAR* serial, PLBP_DESCRIPTOR_LIST list) try {
    if (!serial || !list) return InvalidArgument(u"ZantorGetDiskPolicies");
    return ZantorCallGetDiskPoliciesforLUN(serial, list);
} catch (...) {
    return ExportFailure(u"ZantorGetDiskPolicies");
}

// Frees the codes but not the list structure, whose pointers and count stay as they were. The
// count is capped at the array's size, so a larger number does not lead past its end.
// CoTaskMemFree accepts null entries.
void LBPDescFree(PLBP_DESCRIPTOR_LIST list) {
    if (!list) return;
    const ULONG n = std::min<ULONG>(list->ulNumberDescriptors, LBP_MAX_DESCRIPTORS);
    for (ULONG i = 0; i < n; ++i) CoTaskMemFree(list->LBPDescriptors[i]);
}

// The key's bytes are never written to the log.
ULONG Reg_Set_PR(const UCHAR* key) try {
    // The key must point to at least 8 readable bytes, as its length is not passed and cannot be
    // checked.
    if (!key) return InvalidArgument(u"Reg_Set_PR");
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) {
        Log(u"Reg_Set_PR", static_cast<ULONG>(DSM_SET_DEFAULT_LBP_FAILED));
        return DSM_SET_DEFAULT_LBP_FAILED;
    }
    // The result is kept until the handle is closed, so both outcomes release it.
    const LSTATUS s = RegSetValueExW(k, u"PersistentReservationKey", 0, REG_BINARY, key, 8);
    RegCloseKey(k);
    if (s != ERROR_SUCCESS) {
        Log(u"Reg_Set_PR", static_cast<ULONG>(DSM_PR_KEY_WRITE_FAILED));
        return DSM_PR_KEY_WRITE_FAILED;
    }
    return 0;
} catch (...) {
    return ExportFailure(u"Reg_Set_PR");
}

// Copies the stored key to the caller, who must provide room for 8 bytes. The buffer is written
// only on success.
ULONG Reg_Get_PR(UCHAR* key) try {
    if (!key) return InvalidArgument(u"Reg_Get_PR");
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) {
        Log(u"Reg_Get_PR", static_cast<ULONG>(DSM_GET_PR_KEY_FAILED));
        return DSM_GET_PR_KEY_FAILED;
    }
    // The value is read into a local buffer so that a short or wrongly typed one never reaches the
    // caller. A 12-byte value fails with ERROR_MORE_DATA, and a 4-byte one succeeds but leaves
    // size at 4, which the test below rejects.
    UCHAR buffer[8] = {};
    DWORD type = 0, size = sizeof buffer;
    const LSTATUS s = RegQueryValueExW(k, u"PersistentReservationKey", nullptr, &type, buffer, &size);
    RegCloseKey(k);
    // Only a binary value of exactly 8 bytes is a key; anything else would
    // hand the caller bytes that were never a key.
    if (s != ERROR_SUCCESS || type != REG_BINARY || size != sizeof buffer) {
        Log(u"Reg_Get_PR", static_cast<ULONG>(DSM_GET_PR_KEY_FAILED));
        return DSM_GET_PR_KEY_FAILED;
    }
    std::memcpy(key, buffer, sizeof buffer);
    return 0;
} catch (...) {
    return ExportFailure(u"Reg_Get_PR");
}

// Stores the 8-byte key in the first ZANTOR instance; unlike ZantorSetDefaultLBP it does not go on
// to others. It works through WMI and leaves the registry value of Reg_Set_PR alone.
ULONG ZantorSetPRKey(const UCHAR* key) try {
    if (!key) return InvalidArgument(u"ZantorSetPRKey");
    IWbemServices* s = Wmi(u"ZantorSetPRKey");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    if (FAILED(EnumClass(s, u"ZANTOR", &e))) return DSM_ERROR;
    ComPtr<IWbemClassObject> o;
    HRESULT hr = NextOne(e.Get(), &o);
    // An empty enumeration is an error too, since there is no instance to hold the key.
    if (hr != S_OK) {
        Log(u"ZantorSetPRKey: IEnumWbemClassObject::Next returned 0x%x", hr);
        return DSM_ERROR;
    }
    Var v;
    CIMTYPE type = 0;
    // The old value is of no interest, but its type is needed for the Put below.
    if (FAILED(GetValue(o.Get(), u"ReservationKey", u"ZantorSetPRKey::Get(ReservationKey)", &v, &type)))
        return DSM_ERROR;
    // A fresh array of the 8 bytes (the property may have read as null).
    VariantClear(&v.v);
    // Until v takes it over, the array belongs to this function, so a failure while filling it has
    // to destroy it by hand.
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, 8);
    if (!a) return DSM_MEMORY_ALLOCATION_FAILED;
    for (LONG i = 0; i < 8; ++i) {
        UCHAR b = key[i];
        if (FAILED(SafeArrayPutElement(a, &i, &b))) {
            SafeArrayDestroy(a);
            Log(u"ZantorSetPRKey::Put(ReservationKey)", WBEM_E_FAILED);
            return DSM_ERROR;
        }
    }
    // Ownership passes to v only once all 8 bytes are in. Handing it over earlier would let both
    // the failure path above and the clearing of v free the same array.
    v.v.vt = VT_ARRAY | VT_UI1;
    v.v.parray = a;
    if (FAILED(hr = o->Put(u"ReservationKey", 0, &v.v, type))) {
        Log(u"ZantorSetPRKey::Put(ReservationKey)", hr);
        return DSM_ERROR;
    }
    // Without this the key would change only in the local copy of the instance.
    if (FAILED(hr = s->PutInstance(o.Get(), 0, nullptr, nullptr))) {
        Log(u"ZantorSetPRKey::PutInstance(ReservationKey)", hr);
        return DSM_ERROR;
    }
    return 0;
} catch (...) {
    return ExportFailure(u"ZantorSetPRKey");
}

// Reads the key from the LUN with the given serial number, not from the ZANTOR instance that
// ZantorSetPRKey writes. The key buffer must hold 8 bytes.
ULONG ZantorGetPRKey(UCHAR* key, const WCHAR* serial) try {
    if (!key || !serial) return InvalidArgument(u"ZantorGetPRKey");
    IWbemServices* s = Wmi(u"ZantorGetPRKey");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IWbemClassObject> lun;
    // The reason for a failed search is not passed on; the caller sees DSM_ERROR.
    if (FindLunBySerial(s, serial, u"ZantorGetPRKey: IEnumWbemClassObject::Next", &lun) != 0) return DSM_ERROR;
    Var v;
    if (FAILED(GetValue(lun.Get(), u"ReservationKey", u"ZantorGetPRKey::Get(ReservationKey)", &v))) return DSM_ERROR;
    UCHAR bytes[8] = {};
    // The type is tested first, so parray is used only when it really is a byte array; a null
    // property stops here. Fewer than 8 bytes is not accepted as a key.
    if (v.v.vt != (VT_ARRAY | VT_UI1) || SafeArrayToBytes(v.v.parray, bytes, 8) != 8) {
        Log(u"ZantorSetPRKey::Get(ReservationKey)", WBEM_E_TYPE_MISMATCH);
        return DSM_ERROR;
    }
    // Copied last, so a failed call leaves the caller's buffer as it was.
    std::memcpy(key, bytes, 8);
    return 0;
} catch (...) {
    return ExportFailure(u"ZantorGetPRKey");
}

}  // extern "C"
