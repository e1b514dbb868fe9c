// lab wmi: queries and method calls through IWbemLocator and IWbemServices.

#include "lab/tools/wmi_tool.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "nt/ntdef.h"
#include "lab/tools/wmi_values.h"
#include "wmi/wbemcli.h"

namespace lab {

namespace {

using com::ComPtr;

// Carries a failed COM call from Check up to WmiCommand, which prints it and returns 1. The
// std::invalid_argument thrown for bad usage is a separate type and goes on to the caller.
struct Failure {
    HRESULT hr;
    std::string what;
};

// Only negative codes throw. Success codes other than S_OK pass, which Query relies on when Next
// returns WBEM_S_FALSE at the end.
void Check(HRESULT hr, const std::string& what) {
    if (FAILED(hr)) throw Failure{hr, what};
}

std::string Hex(uint32_t x) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", x);
    return b;
}

// Texts as they are, between quotes, so that an instance name can be
// copied into --instance.
std::string Quoted(BSTR s) {
    return "\"" + nt::Narrow(std::u16string_view(s ? s : u"", s ? SysStringLen(s) : 0)) + "\"";
}

void PrintObject(IWbemClassObject* o, int depth, std::ostream& out);

// One element of a property, as text; objects are printed below instead.
std::string ElementText(VARTYPE vt, const void* p, CIMTYPE cim) {
    const CIMTYPE base = cim & ~CIM_FLAG_ARRAY;
    switch (vt) {
    case VT_UI1: return std::to_string(*static_cast<const BYTE*>(p));
    case VT_I2: return std::to_string(*static_cast<const SHORT*>(p));
    case VT_I4: {
        const LONG x = *static_cast<const LONG*>(p);
        // A uint32 arrives in a signed VT_I4, so the cast restores it: -1 prints as 4294967295
        // (0xFFFFFFFF).
        if (base == CIM_UINT32) return std::to_string(static_cast<uint32_t>(x)) + " (" + Hex(static_cast<uint32_t>(x)) + ")";
        return std::to_string(x);
    }
    case VT_R4: return std::to_string(*static_cast<const FLOAT*>(p));
    case VT_R8: return std::to_string(*static_cast<const DOUBLE*>(p));
    case VT_BOOL: return *static_cast<const VARIANT_BOOL*>(p) ? "TRUE" : "FALSE";
    case VT_BSTR: {
        BSTR s = *static_cast<const BSTR*>(p);
        if (base == CIM_UINT64 || base == CIM_SINT64) return nt::Narrow(std::u16string_view(s, SysStringLen(s)));
        return Quoted(s);
    }
    default: return "?";
    }
}

// Nested objects go back through PrintObject at a greater depth, so the two functions recurse
// until ElementText can print plain values.
void PrintProperty(const std::string& name, VARIANT& v, CIMTYPE cim, int depth, std::ostream& out) {
    const std::string pad(static_cast<size_t>(depth) * 2, ' ');
    if (v.vt == VT_NULL || v.vt == VT_EMPTY) {
        out << pad << name << " = NULL\n";
        return;
    }
    if (v.vt == VT_UNKNOWN) {
        ComPtr<IWbemClassObject> o;
        if (v.punkVal) v.punkVal->QueryInterface(IID_IWbemClassObject, o.PutVoid());
        out << pad << name << " =\n";
        if (o) PrintObject(o.Get(), depth + 1, out);
        return;
    }
    if (v.vt & VT_ARRAY) {
        const VARTYPE vt = static_cast<VARTYPE>(v.vt & VT_TYPEMASK);
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(v.parray, 1, &lo);
        SafeArrayGetUBound(v.parray, 1, &hi);
        if (vt == VT_UNKNOWN) {
            out << pad << name << " = [" << (hi - lo + 1) << "]\n";
            for (LONG i = lo; i <= hi; ++i) {
                void* slot = nullptr;
                SafeArrayPtrOfIndex(v.parray, &i, &slot);
                ComPtr<IWbemClassObject> o;
                // The slot is the array's own storage and no reference was added, so u must not be
                // released here; o gets its own reference through QueryInterface.
                IUnknown* u = *static_cast<IUnknown**>(slot);
                if (u) u->QueryInterface(IID_IWbemClassObject, o.PutVoid());
                out << pad << "  [" << (i - lo) << "]\n";
                if (o) PrintObject(o.Get(), depth + 2, out);
            }
            return;
        }
        out << pad << name << " = {";
        for (LONG i = lo; i <= hi; ++i) {
            void* slot = nullptr;
            SafeArrayPtrOfIndex(v.parray, &i, &slot);
            out << (i > lo ? ", " : "") << ElementText(vt, slot, cim);
        }
        out << "}\n";
        return;
    }
    out << pad << name << " = " << ElementText(v.vt, &v.bVal, cim) << "\n";
}

// The heading is left out when the class name cannot be read. Any result of Next but
// WBEM_S_NO_ERROR ends the loop, an error just like the end of the data.
void PrintObject(IWbemClassObject* o, int depth, std::ostream& out) {
    const std::string pad(static_cast<size_t>(depth) * 2, ' ');
    Variant cls;
    if (SUCCEEDED(o->Get(u"__CLASS", 0, &cls.v, nullptr, nullptr)) && cls.v.vt == VT_BSTR)
        out << pad << "instance of " << nt::Narrow(cls.v.bstrVal) << "\n";
    o->BeginEnumeration(0);
    for (;;) {
        BSTR name = nullptr;
        Variant v;
        CIMTYPE cim = 0;
        if (o->Next(0, &name, &v.v, &cim, nullptr) != WBEM_S_NO_ERROR) break;
        const std::string n = nt::Narrow(name);
        SysFreeString(name);
        PrintProperty(n, v.v, cim, depth + 1, out);
    }
    o->EndEnumeration();
}

// Needs COM to be started already, which WmiCommand does. The locator serves only to get the
// services pointer and is let go on return.
ComPtr<IWbemServices> Connect(const std::string& ns) {
    ComPtr<IWbemLocator> locator;
    Check(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.PutVoid()),
          "CoCreateInstance(WbemLocator)");
    ComPtr<IWbemServices> services;
    Bstr name(ns);
    Check(locator->ConnectServer(name.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Put()),
          "ConnectServer(" + ns + ")");
    return services;
}

int Query(const std::string& ns, const std::string& wql, std::ostream& out) {
    ComPtr<IWbemServices> s = Connect(ns);
    ComPtr<IEnumWbemClassObject> e;
    Bstr lang("WQL"), q(wql);
    // With WBEM_FLAG_RETURN_IMMEDIATELY the call may return before the query has run, so a failure
    // can first show up in Next and is checked there too.
    Check(s->ExecQuery(lang.get(), q.get(), WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, e.Put()),
          "ExecQuery");
    size_t count = 0;
    for (;;) {
        IWbemClassObject* batch[64];
        ULONG n = 0;
        // Next returns WBEM_S_NO_ERROR only when it filled all 64 places. For 70 objects the first
        // call gives 64 and the second 6 with WBEM_S_FALSE, which passes Check and ends the loop.
        // The n objects are printed before hr is looked at, so a short last batch is not lost, and
        // each is released here because batch holds raw pointers.
        HRESULT hr = e->Next(static_cast<LONG>(WBEM_INFINITE), 64, batch, &n);
        for (ULONG i = 0; i < n; ++i) {
            if (count++) out << "\n";
            PrintObject(batch[i], 0, out);
            batch[i]->Release();
        }
        if (hr == WBEM_S_NO_ERROR) continue;
        Check(hr, "IEnumWbemClassObject::Next");
        break;
    }
    out << "(" << count << (count == 1 ? " object)\n" : " objects)\n");
    return 0;
}

// An --in value in the form the parameter's CIM type takes.
void InValue(const std::string& text, CIMTYPE cim, VARIANT* v) {
    const CIMTYPE base = cim & ~CIM_FLAG_ARRAY;
    auto scalar = [&](const std::string& t, VARIANT* out) {
        VariantInit(out);
        // These types travel as a BSTR in WMI. A 64-bit number is parsed and written again in
        // decimal: base 0 accepts hex and octal, so 0x10 is sent as 16 and 010 as 8.
        if (base == CIM_STRING || base == CIM_DATETIME || base == CIM_UINT64 || base == CIM_SINT64) {
            std::string s = t;
            if (base == CIM_UINT64 || base == CIM_SINT64) {
                char* end = nullptr;
                s = base == CIM_UINT64 ? std::to_string(std::strtoull(t.c_str(), &end, 0))
                                       : std::to_string(std::strtoll(t.c_str(), &end, 0));
                // *end is not the terminating null when something is left over, as in 12x. Empty
                // text stops at its null as well, hence the separate test.
                if (t.empty() || *end) throw std::invalid_argument("'" + t + "' is not a number");
            }
            const std::u16string w = nt::Widen(s);
            out->vt = VT_BSTR;
            out->bstrVal = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
        } else if (base == CIM_BOOLEAN) {
            if (t != "true" && t != "false") throw std::invalid_argument("'" + t + "' is not true or false");
            out->vt = VT_BOOL;
            out->boolVal = t == "true" ? VARIANT_TRUE : VARIANT_FALSE;
        } else {
            char* end = nullptr;
            const long long x = std::strtoll(t.c_str(), &end, 0);
            if (t.empty() || *end) throw std::invalid_argument("'" + t + "' is not a number");
            out->vt = VT_I8;
            out->llVal = x;
        }
    };
    if (!(cim & CIM_FLAG_ARRAY)) return scalar(text, v);
    std::vector<std::string> items;
    for (size_t b = 0; b <= text.size();) {
        size_t e = text.find(',', b);
        if (e == std::string::npos) e = text.size();
        // Empty items are dropped: 1,,2 gives two elements. Moving b past the end, to size + 1, is
        // what stops the loop after the last item.
        if (e > b) items.push_back(text.substr(b, e - b));
        b = e + 1;
    }
    VARIANT first;
    // Converts the first item just to learn the VARTYPE the array must be created with. base is
    // the same for all items, so the later ones get the same type.
    scalar(items.empty() ? "0" : items[0], &first);
    const VARTYPE vt = first.vt;
    VariantClear(&first);
    SAFEARRAY* sa = SafeArrayCreateVector(vt, 0, static_cast<ULONG>(items.size()));
    for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
        VARIANT e;
        scalar(items[static_cast<size_t>(i)], &e);
        // SafeArrayPutElement wants the BSTR itself for strings but a pointer to the value for
        // other types. It stores a copy, so e is cleared each time round.
        SafeArrayPutElement(sa, &i, vt == VT_BSTR ? static_cast<void*>(e.bstrVal) : static_cast<void*>(&e.llVal));
        VariantClear(&e);
    }
    VariantInit(v);
    v->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    v->parray = sa;
}

// The instance's object path, its name quoted as WMI paths quote it.
std::string InstancePath(const std::string& cls, const std::string& instance) {
    std::string escaped;
    for (char c : instance) {
        // The escape goes in front of the character: an instance PCI\X is written as "PCI\\X" in
        // the path.
        if (c == '\\' || c == '"') escaped += '\\';
        escaped += c;
    }
    return cls + ".InstanceName=\"" + escaped + "\"";
}

// Returns the object with a reference the caller owns, or null when u is null or not a class
// object. Edit hands it to child.Attach, which takes that reference over without adding another.
IWbemClassObject* ObjectIn(IUnknown* u) {
    IWbemClassObject* o = nullptr;
    if (u) u->QueryInterface(IID_IWbemClassObject, reinterpret_cast<void**>(&o));
    return o;
}

// Sets the member that path[at...] names below `o` to the text, and puts
// each object on the way back into its parent.
void Edit(IWbemClassObject* o, const std::vector<InStep>& path, size_t at, const std::string& text) {
    // For P.A[1].M=5 the calls go down from P to element 1 of A and set M there; on the way up the
    // whole array A is put back into P, and P into the in-parameters. Without those Puts the
    // change could stay in a copy that Get returned.
    const InStep& step = path[at];
    const std::u16string name = nt::Widen(step.name);
    if (at + 1 == path.size()) {
        CIMTYPE cim = 0;
        Check(o->Get(name.c_str(), 0, nullptr, &cim, nullptr), "member " + step.name);
        Variant v;
        InValue(text, cim, &v.v);
        Check(o->Put(name.c_str(), 0, &v.v, 0), "member " + step.name);
        return;
    }
    Variant v;
    Check(o->Get(name.c_str(), 0, &v.v, nullptr, nullptr), "member " + step.name);
    ComPtr<IWbemClassObject> child;
    if (step.index) {
        if (v.v.vt != (VT_ARRAY | VT_UNKNOWN)) throw std::invalid_argument(step.name + " is not an array of objects");
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(v.v.parray, 1, &lo);
        SafeArrayGetUBound(v.v.parray, 1, &hi);
        // With bounds 0 to 2, index 2 passes and 3 does not. For an empty array the count minus
        // one wraps round to the largest size_t, so only hi < lo catches it.
        if (*step.index > static_cast<size_t>(hi - lo + 1) - 1 || hi < lo)
            throw std::invalid_argument(step.name + " has no element " + std::to_string(*step.index));
        LONG i = lo + static_cast<LONG>(*step.index);
        IUnknown* u = nullptr;
        // SafeArrayGetElement adds a reference to u, and ObjectIn adds one more for child, so u is
        // released right after.
        Check(SafeArrayGetElement(v.v.parray, &i, &u), "element of " + step.name);
        child.Attach(ObjectIn(u));
        if (u) u->Release();
    } else {
        if (v.v.vt != VT_UNKNOWN) throw std::invalid_argument(step.name + " is not an object (give it with @CLASS first)");
        child.Attach(ObjectIn(v.v.punkVal));
    }
    if (!child) throw std::invalid_argument(step.name + " holds no object");
    Edit(child.Get(), path, at + 1, text);
    // v still refers to the object that child edited, so putting v back stores the change, for an
    // array together with its other elements.
    Check(o->Put(name.c_str(), 0, &v.v, 0), "member " + step.name);
}

int Method(const std::string& ns, const std::string& target, const std::string& instance,
           const std::vector<std::string>& ins, std::ostream& out) {
    const size_t dot = target.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == target.size())
        throw std::invalid_argument("--method needs CLASS.METHOD");
    const std::string cls = target.substr(0, dot), method = target.substr(dot + 1);
    ComPtr<IWbemServices> s = Connect(ns);
    ComPtr<IWbemClassObject> classObject, inSignature, in, outParams;
    Bstr className(cls);
    Check(s->GetObject(className.get(), 0, nullptr, classObject.Put(), nullptr), "GetObject(" + cls + ")");
    Check(classObject->GetMethod(nt::Widen(method).c_str(), 0, inSignature.Put(), nullptr), "GetMethod(" + method + ")");
    // A method without in-parameters has no signature object; in then stays null, any --in is
    // refused and ExecMethod gets null.
    if (inSignature) Check(inSignature->SpawnInstance(0, in.Put()), "SpawnInstance");
    for (const std::string& a : ins) {
        const InArgument arg = ParseInArgument(a);
        if (!in) throw std::invalid_argument(method + " takes no in-parameters");
        const std::u16string name = nt::Widen(arg.path[0].name);
        // Only a whole parameter can be copied this way; in A.B=@C the @C is plain text. The
        // source property must have the parameter's name. Arguments apply in the order given, so
        // later ones can edit members of the object copied here.
        if (arg.path.size() == 1 && !arg.value.empty() && arg.value[0] == '@') {
            // The parameter as the instance of that name of another class has it.
            const std::string from = arg.value.substr(1);
            ComPtr<IWbemClassObject> source;
            Bstr sourcePath(InstancePath(from, instance));
            Check(s->GetObject(sourcePath.get(), 0, nullptr, source.Put(), nullptr), "GetObject(" + from + ")");
            Variant v;
            Check(source->Get(name.c_str(), 0, &v.v, nullptr, nullptr), from + "." + arg.path[0].name);
            Check(in->Put(name.c_str(), 0, &v.v, 0), "in-parameter " + arg.path[0].name);
            continue;
        }
        Edit(in.Get(), arg.path, 0, arg.value);
    }
    Bstr path(InstancePath(cls, instance)), name(method);
    Check(s->ExecMethod(path.get(), name.get(), 0, nullptr, in.Get(), outParams.Put(), nullptr), "ExecMethod(" + method + ")");
    out << cls << "." << method << " on \"" << instance << "\": done\n";
    if (outParams) PrintObject(outParams.Get(), 0, out);
    return 0;
}

}  // namespace

// Splits at the first =, so the value may hold further ones or be empty. Cfg.Items[2].Size=0x10
// gives the steps Cfg, Items with index 2 and Size, and the value 0x10. Each round of the loop
// reads one step, which must be followed by a dot or the end of the names.
InArgument ParseInArgument(const std::string& text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) throw std::invalid_argument("--in needs NAME=VALUE");
    InArgument arg;
    arg.value = text.substr(eq + 1);
    const std::string names = text.substr(0, eq);
    auto bad = [&] { return std::invalid_argument("'" + names + "' is not a parameter or member name (NAME, NAME.MEMBER, NAME.ARRAY[i].MEMBER)"); };
    size_t at = 0;
    for (;;) {
        InStep step;
        const size_t start = at;
        while (at < names.size() && (std::isalnum(static_cast<unsigned char>(names[at])) || names[at] == '_')) ++at;
        if (at == start || std::isdigit(static_cast<unsigned char>(names[start]))) throw bad();
        step.name = names.substr(start, at - start);
        if (at < names.size() && names[at] == '[') {
            const size_t close = names.find(']', at);
            const std::string digits = close == std::string::npos ? "" : names.substr(at + 1, close - at - 1);
            // A missing ] leaves digits empty and throws here, before close + 1 is used. Six
            // digits at most keep stoul from overflowing.
            if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
                throw bad();
            step.index = std::stoul(digits);
            at = close + 1;
        }
        arg.path.push_back(step);
        if (at == names.size()) break;
        if (names[at] != '.') throw bad();
        ++at;
    }
    // An index picks an object of an array that a member follows.
    if (arg.path.back().index) throw bad();
    return arg;
}

std::string WbemCodeName(long hr) {
    static const std::pair<uint32_t, const char*> kNames[] = {
        {0x80041001u, "WBEM_E_FAILED"},           {0x80041002u, "WBEM_E_NOT_FOUND"},
        {0x80041003u, "WBEM_E_ACCESS_DENIED"},    {0x80041004u, "WBEM_E_PROVIDER_FAILURE"},
        {0x80041005u, "WBEM_E_TYPE_MISMATCH"},    {0x80041006u, "WBEM_E_OUT_OF_MEMORY"},
        {0x80041008u, "WBEM_E_INVALID_PARAMETER"}, {0x8004100Cu, "WBEM_E_NOT_SUPPORTED"},
        {0x8004100Eu, "WBEM_E_INVALID_NAMESPACE"}, {0x80041010u, "WBEM_E_INVALID_CLASS"},
        {0x80041015u, "WBEM_E_TRANSPORT_FAILURE"}, {0x80041016u, "WBEM_E_INVALID_OPERATION"},
        {0x80041017u, "WBEM_E_INVALID_QUERY"},     {0x80041018u, "WBEM_E_INVALID_QUERY_TYPE"},
        {0x80041021u, "WBEM_E_INVALID_SYNTAX"},    {0x8004102Eu, "WBEM_E_INVALID_METHOD"},
        {0x8004102Fu, "WBEM_E_INVALID_METHOD_PARAMETERS"}, {0x8004103Au, "WBEM_E_INVALID_OBJECT_PATH"},
        {0x800706BAu, "RPC_S_SERVER_UNAVAILABLE"},
    };
    // hr is signed; cut to 32 bits it matches the table, so -2147217406 is found as 0x80041002. An
    // unlisted code gives an empty name, and WmiCommand then prints the number alone.
    for (const auto& [code, name] : kNames)
        if (static_cast<uint32_t>(hr) == code) return name;
    return "";
}

// args[0] is the host's name, so options are read from index 1. Usage errors leave as
// std::invalid_argument, while failed COM calls are printed to err and give 1.
int WmiCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string ns = "root\\wmi", method, instance, wql;
    std::vector<std::string> ins;
    bool haveInstance = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Steps i onto the value, so the loop does not read it again as an option; whatever
        // follows is taken, even text starting with --.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
            return args[++i];
        };
        if (a == "--namespace") ns = value();
        else if (a == "--method") method = value();
        else if (a == "--instance") instance = value(), haveInstance = true;
        else if (a == "--in") ins.push_back(value());
        else if (a.rfind("--", 0) == 0) throw std::invalid_argument("unknown option " + a);
        else if (wql.empty()) wql = a;
        else throw std::invalid_argument("give the query as one argument (in quotes)");
    }
    if (args.empty()) throw std::invalid_argument("'lab wmi' needs the host's name");
    // Equal means both are empty or both were given; exactly one is needed.
    if (method.empty() == wql.empty()) throw std::invalid_argument("'lab wmi' needs a query or --method");
    if (!method.empty() && !haveInstance) throw std::invalid_argument("--method needs --instance");
    if (method.empty() && (haveInstance || !ins.empty())) throw std::invalid_argument("--instance and --in go with --method");

    // Comes after the argument checks, which throw, so none of them leaves COM started.
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
        err << "lab: COM did not start\n";
        return 1;
    }
    int rc = 0;
    // The ComPtr objects in Query and Method are gone before CoUninitialize runs, whether by
    // return or by a throw. Exceptions other than Failure are passed on only after CoUninitialize,
    // so each path balances CoInitializeEx.
    try {
        rc = method.empty() ? Query(ns, wql, out) : Method(ns, method, instance, ins, out);
    } catch (const Failure& f) {
        const std::string name = WbemCodeName(f.hr);
        err << "lab: " << f.what << " failed: " << Hex(static_cast<uint32_t>(f.hr)) << (name.empty() ? "" : " ")
            << name << "\n";
        rc = 1;
    } catch (...) {
        CoUninitialize();
        throw;
    }
    CoUninitialize();
    return rc;
}

}  // namespace lab
