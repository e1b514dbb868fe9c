/*
 * Reads the driver's LUNs and paths over WMI, changes a LUN's load-balance policy, and merges the
 * driver's view into a lab.disks reply. ReadDriverLuns turns each WMI object into a DriverLunView
 * through LunOf. SetDriverLunPolicy takes such a view back, using its instance name to address the
 * LUN and its paths for weights and preference. AddDriverView joins views and reply on the DSM ID.
 * Each WMI operation makes its own connection, so no session is shared between calls.
 */
#include "lab/tools/driver_view.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "lab/tools/wmi_values.h"
#include "wmi/wbemcli.h"

namespace lab {

namespace {

using com::ComPtr;

// A property as the number WMI gives it: VT_UI1, VT_I4 (a uint32 with
// bit 31 set arrives negative), VT_BOOL or 64-bit decimal text.
uint64_t Number(IWbemClassObject* o, const char16_t* name) {
    Variant v;
    // A property that is missing, NULL or of another type reads as 0, so callers cannot tell it
    // from a real zero.
    if (FAILED(o->Get(name, 0, &v.v, nullptr, nullptr))) return 0;
    switch (v.v.vt) {
        case VT_UI1: return v.v.bVal;
        // Going through uint32_t stops the sign from spreading into the upper half: 0x80000000
        // arrives as -2147483648 and becomes 2147483648, not 0xFFFFFFFF80000000.
        case VT_I4: return static_cast<uint32_t>(v.v.lVal);
        case VT_BOOL: return v.v.boolVal ? 1 : 0;
        case VT_BSTR: return std::strtoull(nt::Narrow(v.v.bstrVal).c_str(), nullptr, 10);
        default: return 0;
    }
}

std::string Text(IWbemClassObject* o, const char16_t* name) {
    Variant v;
    if (FAILED(o->Get(name, 0, &v.v, nullptr, nullptr)) || v.v.vt != VT_BSTR) return {};
    // The length comes from the BSTR itself, not from a search for a terminating zero.
    return nt::Narrow(std::u16string_view(v.v.bstrVal, SysStringLen(v.v.bstrVal)));
}

// The result is an empty pointer if the property is missing, NULL or not an object, so callers
// test it before use.
ComPtr<IWbemClassObject> Embedded(IWbemClassObject* o, const char16_t* name) {
    ComPtr<IWbemClassObject> e;
    Variant v;
    if (SUCCEEDED(o->Get(name, 0, &v.v, nullptr, nullptr)) && v.v.vt == VT_UNKNOWN && v.v.punkVal)
        v.v.punkVal->QueryInterface(IID_IWbemClassObject, e.PutVoid());
    return e;
}

// The objects of an array-of-objects property.
std::vector<ComPtr<IWbemClassObject>> Objects(IWbemClassObject* o, const char16_t* name) {
    std::vector<ComPtr<IWbemClassObject>> all;
    Variant v;
    if (FAILED(o->Get(name, 0, &v.v, nullptr, nullptr)) || v.v.vt != (VT_ARRAY | VT_UNKNOWN)) return all;
    // These starting bounds make the loop run zero times if the array's bounds cannot be read.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(v.v.parray, 1, &lo);
    SafeArrayGetUBound(v.v.parray, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        IUnknown* u = nullptr;
        ComPtr<IWbemClassObject> e;
        if (SUCCEEDED(SafeArrayGetElement(v.v.parray, &i, &u)) && u) {
            u->QueryInterface(IID_IWbemClassObject, e.PutVoid());
            // SafeArrayGetElement gives out a reference of its own; QueryInterface has taken
            // another for e, so this one is returned.
            u->Release();
        }
        // An element that could not be read is kept as an empty pointer, which is why LunOf checks
        // each one.
        all.push_back(e);
    }
    return all;
}

HRESULT PutLong(IWbemClassObject* o, const char16_t* name, uint32_t value) {
    Variant v;
    v.v.vt = VT_I4;
    // WMI carries a uint32 as VT_I4, so the bits are stored unchanged in a signed LONG; Number
    // undoes this when reading.
    v.v.lVal = static_cast<LONG>(value);
    return o->Put(name, 0, &v.v, 0);
}

HRESULT Connect(const std::string& ns, ComPtr<IWbemServices>* services) {
    ComPtr<IWbemLocator> locator;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.PutVoid());
    if (FAILED(hr)) return hr;
    Bstr name(ns);
    return locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services->Put());
}

// An instance's object path, its key quoted as WMI paths quote it.
std::string InstancePath(const std::string& cls, const std::string& instanceName) {
    // Backslashes and quotes in the key each get a backslash in front: the name A\B becomes
    // InstanceName="A\\B". Unescaped, a quote would end the key early.
    std::string escaped;
    for (char c : instanceName) {
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return cls + ".InstanceName=\"" + escaped + "\"";
}

DriverLunView LunOf(IWbemClassObject* o) {
    DriverLunView lun;
    lun.instanceName = Text(o, u"InstanceName");
    lun.serial = Text(o, u"SerialNumber");
    lun.filerName = Text(o, u"FilerName");
    lun.partnerName = Text(o, u"PartnerName");
    lun.lunPath = Text(o, u"LunPath");
    lun.size = Number(o, u"LunSize");
    lun.policy = static_cast<uint32_t>(Number(o, u"ZantorLoadBalancePolicy"));
    lun.reserved = Number(o, u"Reserved") != 0;
    for (const ComPtr<IWbemClassObject>& p : Objects(o, u"Paths")) {
        if (!p) continue;
        DriverPathView path;
        path.dsmId = static_cast<uint32_t>(Number(p.Get(), u"DsmId"));
        path.pathId = static_cast<uint32_t>(Number(p.Get(), u"PathId"));
        path.state = static_cast<uint8_t>(Number(p.Get(), u"PathState"));
        path.primary = Number(p.Get(), u"PrimaryPath") != 0;
        path.weight = static_cast<uint32_t>(Number(p.Get(), u"PathWeight"));
        path.reservationHolder = Number(p.Get(), u"ReservationHolder") != 0;
        // A path without performance data is still listed; its read and write counts are just not
        // set here.
        if (ComPtr<IWbemClassObject> perf = Embedded(p.Get(), u"PerformanceData")) {
            path.reads = static_cast<uint32_t>(Number(perf.Get(), u"NumberReads"));
            path.writes = static_cast<uint32_t>(Number(perf.Get(), u"NumberWrites"));
        }
        lun.paths.push_back(path);
    }
    return lun;
}

// Eight lower-case digits with leading zeros, for example 0x02000000 as "02000000". AddDriverView
// compares this text with the reply's dsmId, so the two forms must stay alike.
std::string Hex8(uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

}  // namespace

HRESULT ReadDriverLuns(const std::string& ns, std::vector<DriverLunView>* luns) {
    // Cleared first, so a failure never leaves an earlier answer behind. If the enumeration breaks
    // off midway, the LUNs read so far stay in the list beside the error code.
    luns->clear();
    ComPtr<IWbemServices> services;
    HRESULT hr = Connect(ns, &services);
    if (FAILED(hr)) return hr;
    ComPtr<IEnumWbemClassObject> e;
    Bstr lang("WQL"), query("SELECT * FROM ZANTOR_LUNINFO");
    hr = services->ExecQuery(lang.get(), query.get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
                             e.Put());
    if (FAILED(hr)) return hr;
    for (;;) {
        IWbemClassObject* batch[64];
        ULONG n = 0;
        hr = e->Next(static_cast<LONG>(WBEM_INFINITE), 64, batch, &n);
        // The batch is used before hr is checked, since the last objects come with WBEM_S_FALSE.
        // With 70 LUNs, the first call gives 64 and the second gives 6 and the end.
        for (ULONG i = 0; i < n; ++i) {
            luns->push_back(LunOf(batch[i]));
            batch[i]->Release();
        }
        if (hr != WBEM_S_NO_ERROR) break;
    }
    // WBEM_S_FALSE only marks the normal end, so callers see it as plain success.
    return hr == WBEM_S_FALSE ? WBEM_S_NO_ERROR : hr;
}

// Fetches the LUN's current policy object, edits it and passes it to the driver's set method. The
// HRESULT says whether the WMI calls worked and *status what the driver answered. *status means
// something only when the HRESULT is a success, because it starts at 0, which PolicyStatusText
// reads as done. The new policy is code; lun.policy is not used.
HRESULT SetDriverLunPolicy(const std::string& ns, const DriverLunView& lun, uint32_t code, uint32_t* status) {
    *status = 0;
    ComPtr<IWbemServices> services;
    HRESULT hr = Connect(ns, &services);
    if (FAILED(hr)) return hr;

    // The LUN's policy object as the DSM reports it, with the new code and
    // each path's weight and preference.
    ComPtr<IWbemClassObject> query;
    Bstr queryPath(InstancePath("DSM_QueryLBPolicy", lun.instanceName));
    hr = services->GetObject(queryPath.get(), 0, nullptr, query.Put(), nullptr);
    if (FAILED(hr)) return hr;
    ComPtr<IWbemClassObject> policy = Embedded(query.Get(), u"LoadBalancePolicy");
    if (!policy) return WBEM_E_PROVIDER_FAILURE;
    hr = PutLong(policy.Get(), u"LoadBalancePolicy", code);
    if (FAILED(hr)) return hr;
    Variant entries;
    hr = policy->Get(u"DSM_Paths", 0, &entries.v, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    // If DSM_Paths is not an array of objects, this step is skipped and only the policy code
    // changes.
    if (entries.v.vt == (VT_ARRAY | VT_UNKNOWN)) {
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(entries.v.parray, 1, &lo);
        SafeArrayGetUBound(entries.v.parray, 1, &hi);
        for (LONG i = lo; i <= hi; ++i) {
            IUnknown* u = nullptr;
            ComPtr<IWbemClassObject> entry;
            if (SUCCEEDED(SafeArrayGetElement(entries.v.parray, &i, &u)) && u) {
                u->QueryInterface(IID_IWbemClassObject, entry.PutVoid());
                u->Release();
            }
            if (!entry) continue;
            // DsmPathId is matched with the view's pathId, not its dsmId. An entry that matches no
            // path of the view keeps the weight and preference the DSM reported.
            const uint64_t id = Number(entry.Get(), u"DsmPathId");
            for (const DriverPathView& p : lun.paths) {
                if (id != p.pathId) continue;
                if (FAILED(hr = PutLong(entry.Get(), u"PrimaryPath", p.primary ? 1 : 0))) return hr;
                if (FAILED(hr = PutLong(entry.Get(), u"PathWeight", p.weight))) return hr;
            }
        }
        // The edited entries back into the policy object.
        hr = policy->Put(u"DSM_Paths", 0, &entries.v, 0);
        if (FAILED(hr)) return hr;
    }

    // The method's in-parameters, as its definition gives them.
    ComPtr<IWbemClassObject> cls, signature, in, out;
    Bstr className("DSM_LB_Operations");
    // The method's signature belongs to the class, so the class object is fetched here; the call
    // itself goes to the LUN's instance.
    hr = services->GetObject(className.get(), 0, nullptr, cls.Put(), nullptr);
    if (FAILED(hr)) return hr;
    hr = cls->GetMethod(u"DSMSetLoadBalancePolicy", 0, signature.Put(), nullptr);
    if (FAILED(hr)) return hr;
    // GetMethod can succeed and still give no signature, namely for a method without
    // in-parameters.
    if (!signature) return WBEM_E_INVALID_METHOD_PARAMETERS;
    hr = signature->SpawnInstance(0, in.Put());
    if (FAILED(hr)) return hr;
    Variant value;
    value.v.vt = VT_UNKNOWN;
    value.v.punkVal = policy.Get();
    // The VARIANT owns a reference to the object it holds, separate from the one policy releases.
    value.v.punkVal->AddRef();
    hr = in->Put(u"LoadBalancePolicy", 0, &value.v, 0);
    if (FAILED(hr)) return hr;
    Bstr path(InstancePath("DSM_LB_Operations", lun.instanceName)), method("DSMSetLoadBalancePolicy");
    hr = services->ExecMethod(path.get(), method.get(), 0, nullptr, in.Get(), out.Put(), nullptr);
    if (FAILED(hr)) return hr;
    // Without an out-parameter object there is no status to read, so this is reported as a failure
    // rather than as status 0.
    if (!out) return WBEM_E_INVALID_METHOD_PARAMETERS;
    *status = static_cast<uint32_t>(Number(out.Get(), u"Status"));
    return WBEM_S_NO_ERROR;
}

// The state number is the index into the table, so the order of the names matters: 1 is
// DEV_ACTIVE, 3 is DEV_FAILED, 9 is DEV_DEGRADED. State 0 and anything from 10 up give an empty
// name.
std::string PathStateName(uint8_t state) {
    static const char* const kNames[] = {"",           "DEV_ACTIVE",         "DEV_PASSIVE",
                                         "DEV_FAILED", "DEV_PENDING_REMOVE", "DEV_REMOVED",
                                         "DEV_DISABLED", "DEV_PENDING_ACTIVE", "DEV_PENDING_PASSIVE",
                                         "DEV_DEGRADED"};
    return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "";
}

void AddDriverView(nlohmann::json& disksReply, const std::vector<DriverLunView>& luns) {
    // The entries point into luns and are used only during this call. If a DSM ID appears twice,
    // the later path wins.
    std::map<std::string, std::pair<const DriverLunView*, const DriverPathView*>> byDsmId;
    for (const DriverLunView& l : luns)
        for (const DriverPathView& p : l.paths) byDsmId[Hex8(p.dsmId)] = {&l, &p};
    if (!disksReply.is_object() || !disksReply.contains("disks")) return;
    for (nlohmann::json& disk : disksReply["disks"]) {
        const DriverLunView* lun = nullptr;
        for (nlohmann::json& path : disk["paths"]) {
            auto it = byDsmId.find(path.value("dsmId", ""));
            // A path the driver did not report keeps the reply's own values.
            if (it == byDsmId.end()) continue;
            lun = it->second.first;
            const std::string name = PathStateName(it->second.second->state);
            if (!name.empty()) path["dsmState"] = name;
        }
        // A disk finds its LUN through its paths. If none of them matched, no policy is added, and
        // FormatDisks then leaves it out of the heading.
        if (lun) disk["policy"] = lun->policy;
    }
}

std::string PolicyStatusText(uint32_t status) {
    switch (status) {
        case 0x00000000u: return "done";
        case 0xE0000001u: return "the driver does not run that policy";
        case 0xE0000005u: return "the policy change did not succeed";
        case 0xE0000007u: return "the driver has no such LUN";
        case 0xE0000008u: return "the driver found the policy or its path entries not valid";
        // Any other status is shown as its number, so 0xE0000002 reads "status word 0xE0000002".
        default: {
            char text[40];
            std::snprintf(text, sizeof text, "status word 0x%08X", status);
            return text;
        }
    }
}

}  // namespace lab
