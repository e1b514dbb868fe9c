// Path operations: the driver's methods of ZANTOR_LUNINFO on the LUN that
// holds a DSM ID, and whether a path is its LUN's last usable one.
#include "internal.h"

namespace quillon {

namespace {

struct InParam {
    const char16_t* name;
    ULONGLONG value;
};

// Puts one in-parameter typed by its name.
HRESULT PutParam(IWbemClassObject* in, const InParam& p) {
    Var v;
    if (std::u16string_view(p.name) == u"PathId") {
        const std::string text = std::to_string(p.value);
        v.v.vt = VT_BSTR;
        v.v.bstrVal = SysAllocStringLen(std::u16string(text.begin(), text.end()).c_str(), static_cast<UINT>(text.size()));
        return in->Put(p.name, 0, &v, CIM_UINT64);
    }
    // Both go in as VT_I4 with their 32 bits unchanged, so a Weight of 0xFFFFFFFF is put as -1.
    // The DsmID loses nothing by the narrowing: CallMethodforITL has by then matched it against a
    // 32-bit id.
    if (std::u16string_view(p.name) == u"DsmID" || std::u16string_view(p.name) == u"Weight") {
        v.v.vt = VT_I4;
        v.v.lVal = static_cast<LONG>(static_cast<ULONG>(p.value));
        return in->Put(p.name, 0, &v, 0);
    }
    // Any other name is put as a boolean from the low 16 bits, so true has to be given as 0xFFFF,
    // the bit pattern of VARIANT_TRUE.
    v.v.vt = VT_BOOL;
    v.v.boolVal = static_cast<VARIANT_BOOL>(p.value & 0xFFFF);
    return in->Put(p.name, 0, &v, 0);
}

// The paths of a LUN object, at most its NumberOfPaths.
HRESULT LunPaths(IWbemClassObject* lun, std::u16string_view whereCount, std::u16string_view wherePaths,
                 std::vector<ComPtr<IWbemClassObject>>* paths) {
    // The count is read first because it is the limit handed to ReadObjects. A failure here leaves
    // paths as the caller passed it.
    ULONG count = 0;
    HRESULT hr = ReadU32(lun, u"NumberOfPaths", whereCount, &count);
    if (FAILED(hr)) return hr;
    hr = ReadObjects(lun, u"Paths", wherePaths, count, paths);
    if (hr == WBEM_E_TYPE_MISMATCH) Log(wherePaths, hr);
    return hr;
}

// Finds the LUN with a path of the given DSM ID, then runs the method on that LUN's instance. The
// DsmID must be params[0], since its value is the search key, and n counts it too. Returns 0 or a
// DSM_ code; the driver's own status word reaches only the log.
ULONG CallMethodforITL(const char16_t* cls, const char16_t* method, const InParam* params, size_t n) {
    IWbemServices* s = Wmi(u"CallMethodforITL");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    const ULONGLONG dsmId = params[0].value;
    ComPtr<IEnumWbemClassObject> e;
    HRESULT hr = EnumClass(s, cls, &e);
    if (FAILED(hr)) {
        Log(u"CallMethodforITL::CreateInstanceEnum", hr);
        return DSM_PATH_NOT_FOUND;
    }
    std::u16string objectPath;
    ULONG policy = 0;
    bool found = false;
    ComPtr<IWbemClassObject> lun;
    // found is tested before NextOne, so the walk stops on the matching LUN and policy keeps that
    // LUN's value for the check further down.
    while (!found && (hr = NextOne(e.Get(), &lun)) == S_OK) {
        std::vector<ComPtr<IWbemClassObject>> paths;
        // A LUN that cannot be read ends the whole call, even when it is not the one sought.
        if (FAILED(LunPaths(lun.Get(), u"CallMethodforITL: NumberOfPaths", u"CallMethodforITL: Paths", &paths)) ||
            FAILED(ReadU32(lun.Get(), u"ZantorLoadBalancePolicy", u"CallMethodforITL: Paths", &policy)))
            return DSM_WMI_FAILURE;
        for (auto& p : paths) {
            ULONG id = 0;
            // A path whose DsmId cannot be read is passed over. The id is widened for the
            // comparison, so a dsmId of 0x100000005 does not match path 5.
            if (SUCCEEDED(ReadU32(p.Get(), u"DsmId", u"", &id)) && ULONGLONG{id} == dsmId) {
                found = true;
                break;
            }
        }
        if (found) {
            std::u16string quoted;
            if (FAILED(QuotedInstanceName(lun.Get(), u"CallMethodforITL::Get", &quoted))) return DSM_WMI_FAILURE;
            // A WMI object path names the class and its key, in the form
            // ZANTOR_LUNINFO.InstanceName="name". The name arrives already quoted.
            objectPath = std::u16string(cls) + u".InstanceName=" + quoted;
        }
    }
    if (!found) {
        // WBEM_S_FALSE is the normal end of an enumeration; any other result is logged as a failed
        // step before the not-found answer.
        if (hr != WBEM_S_FALSE) Log(u"CallMethodforITL: IEnumWbemClassObject::Next", hr);
        Log(u"CallMethodforITL", static_cast<ULONG>(DSM_PATH_NOT_FOUND));
        return DSM_PATH_NOT_FOUND;
    }
    e.Reset();
    const std::u16string_view m(method);
    // Under the least-weight policy a path cannot be made active or passive by hand. The request
    // is refused before the driver is called, while SetEnabled, SetDisabled and SetWeight go on.
    if (policy == DSM_LB_LEAST_WEIGHT_PATH && (m == u"SetActive" || m == u"SetPassive")) {
        Log(u"CallMethodforITL", static_cast<ULONG>(DSM_WEIGHTED_PATH_STATE));
        return DSM_WEIGHTED_PATH_STATE;
    }

    ComPtr<IWbemClassObject> definition, inDef, in, out;
    Bstr clsName(cls), methodName(method), pathText(objectPath);
    // GetMethod works only on a class definition, so the class is fetched by name instead of using
    // the LUN instance found above.
    if (FAILED(hr = s->GetObject(clsName.b, 0, nullptr, definition.Put(), nullptr))) {
        Log(u"CallMethodforITL::GetObject", hr);
        return DSM_ERROR;
    }
    // GetMethod can succeed with no in-signature when a method takes no parameters. That counts as
    // a failure here, as there would be nothing to put the DsmID into.
    if (FAILED(hr = definition->GetMethod(method, 0, inDef.Put(), nullptr)) || !inDef) {
        Log(u"CallMethodforITL::GetMethod", FAILED(hr) ? hr : WBEM_E_INVALID_METHOD_PARAMETERS);
        return DSM_ERROR;
    }
    // The signature is itself a class; the values go into an instance of it.
    if (FAILED(hr = inDef->SpawnInstance(0, in.Put()))) {
        Log(u"CallMethodforITL::SpawnInstance", hr);
        return DSM_ERROR;
    }
    for (size_t i = 0; i < n; ++i) {
        if (FAILED(hr = PutParam(in.Get(), params[i]))) {
            Log(u"CallMethodforITL::Put", hr);
            Log(u"CallMethodforITL::ExecMethod", hr);
            return DSM_WMI_FAILURE;
        }
    }
    if (FAILED(hr = s->ExecMethod(pathText.b, methodName.b, 0, nullptr, in.Get(), out.Put(), nullptr))) {
        Log(u"CallMethodforITL::ExecMethod", hr);
        return DSM_ERROR;
    }
    // The driver's methods all answer a ReturnCode; a call that brings none
    // back cannot be called a success.
    if (!out) {
        Log(u"CallMethodforITL::ExecMethod", WBEM_E_INVALID_METHOD_PARAMETERS);
        return DSM_ERROR;
    }
    BSTR text = nullptr;
    if (FAILED(hr = out->GetObjectText(0, &text))) {
        Log(u"CallMethodforITL::GetObjectText", hr);
        return DSM_ERROR;
    }
    SysFreeString(text);
    ULONG status = 0;
    if (FAILED(ReadU32(out.Get(), u"ReturnCode", u"CallMethodforITL::Get(ReturnCode)", &status))) return DSM_WMI_FAILURE;
    // Either of the top two bits marks a failure: 0xC0000001 and 0x80000005 both go on to the log,
    // while 0x00000103 is returned as plain 0.
    if (!(status & 0xC0000000u)) return 0;
    // The caller gets 1; the log keeps the driver's own status word.
    Log(u"CallMethodforITL::ExecMethod", status);
    return DSM_ERROR;
}

// Serves the methods whose sole parameter is the DsmID.
ULONG CallPathMethod(const char16_t* method, ULONGLONG dsmId) {
    const InParam p[] = {{u"DsmID", dsmId}};
    return CallMethodforITL(u"ZANTOR_LUNINFO", method, p, 1);
}

}  // namespace

}  // namespace quillon

using namespace quillon;

extern "C" {

// The catch-all on this and the other exports keeps C++ exceptions, such as a failed string
// allocation, from crossing the C boundary; the caller gets ExportFailure's code instead.
ULONG ZantorMakeActivePath(ULONGLONG dsmId) try { return CallPathMethod(u"SetActive", dsmId); } catch (...) {
    return ExportFailure(u"ZantorMakeActivePath");
}
ULONG ZantorMakePassivePath(ULONGLONG dsmId) try { return CallPathMethod(u"SetPassive", dsmId); } catch (...) {
    return ExportFailure(u"ZantorMakePassivePath");
}
ULONG ZantorEnablePath(ULONGLONG dsmId) try { return CallPathMethod(u"SetEnabled", dsmId); } catch (...) {
    return ExportFailure(u"ZantorEnablePath");
}
ULONG ZantorDisablePath(ULONGLONG dsmId) try { return CallPathMethod(u"SetDisabled", dsmId); } catch (...) {
    return ExportFailure(u"ZantorDisablePath");
}

ULONG ZantorSetPathWeight(ULONGLONG dsmId, ULONG weight) try {
    // The order matters: with Weight first, CallMethodforITL would search for a path whose id
    // equals the weight.
    const InParam p[] = {{u"DsmID", dsmId}, {u"Weight", weight}};
    return CallMethodforITL(u"ZANTOR_LUNINFO", u"SetWeight", p, 2);
} catch (...) {
    return ExportFailure(u"ZantorSetPathWeight");
}

// Sets *last to 1 when no other path of the same LUN is active or passive, else to 0. The state of
// the path asked about is not looked at. With path 5 active and path 6 in neither state, asking
// for 5 gives 1 and asking for 6 gives 0. Use *last only when 0 is returned, because a read
// failure can leave it at 1.
ULONG IsLastAvlblPath(ULONGLONG dsmId, LONG* last) try {
    if (!last) return InvalidArgument(u"IsLastAvlblPath");
    IWbemServices* s = Wmi(u"IsLastAvlblPath");
    if (!s) return DSM_WMI_CONNECT_FAILED;
    ComPtr<IEnumWbemClassObject> e;
    if (FAILED(EnumClass(s, u"ZANTOR_LUNINFO", &e))) return DSM_ERROR;
    ComPtr<IWbemClassObject> lun;
    HRESULT hr;
    while ((hr = NextOne(e.Get(), &lun)) == S_OK) {
        std::vector<ComPtr<IWbemClassObject>> paths;
        if (FAILED(LunPaths(lun.Get(), u"IsLastPath: NumberOfPaths", u"IsLastPath: Paths", &paths)))
            return DSM_WMI_FAILURE;
        *last = 1;
        // The size serves as "no match", being one past the last valid index.
        size_t match = paths.size();
        for (size_t i = 0; i < paths.size(); ++i) {
            ULONG id = 0;
            // Unlike in CallMethodforITL, an unreadable DsmId ends the call.
            if (FAILED(ReadU32(paths[i].Get(), u"DsmId", u"IsLastPath: NumberOfPaths", &id))) return DSM_WMI_FAILURE;
            if (ULONGLONG{id} == dsmId) {
                match = i;
                break;
            }
        }
        // The ID is not on this LUN; the next one is tried.
        if (match == paths.size()) continue;
        for (size_t i = 0; i < paths.size(); ++i) {
            // The path itself must not count, or an active path could never be its LUN's last.
            if (i == match) continue;
            ULONG state = 0;
            if (FAILED(ReadU32(paths[i].Get(), u"PathState", u"IsLastPath: NumberOfPaths", &state)))
                return DSM_WMI_FAILURE;
            if (state == DEV_ACTIVE || state == DEV_PASSIVE) {
                *last = 0;
                break;
            }
        }
        // The first LUN holding the ID settles the answer; later ones are not read.
        return 0;
    }
    if (hr != WBEM_S_FALSE) Log(u"IsLastPath: IEnumWbemClassObject::Next", hr);
    Log(u"IsLastAvlblPath", static_cast<ULONG>(DSM_PATH_NOT_FOUND));
    *last = 0;
    return DSM_PATH_NOT_FOUND;
} catch (...) {
    return ExportFailure(u"IsLastAvlblPath");
}

}  // extern "C"
