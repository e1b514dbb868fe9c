// The client interfaces against two hosts' services in process: VARIANT
// typing, the errors a client meets, methods, sets, remote connections and
// COM's leak counts back to zero.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>

#include "com/com.h"
#include "kernel/test_host.h"
#include "registry/registry.h"
#include "service_fixture.h"
#include "wmi/wbemcli.h"

namespace {

using com::ComPtr;

// mkdtemp overwrites the X's in place and creates the folder, so it needs a writable string of its
// own.
std::filesystem::path TempFolder() {
    std::string t = (std::filesystem::temp_directory_path() / "wmiclient-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return t;
}

// Every CIM type, with the values the typing table reads.
constexpr const char* kTypesMof = R"(
class Typed_Part { [key] string Name; uint8 Small; };
class Typed {
    [key] string Name;
    uint8 U8; sint8 S8; uint16 U16; sint16 S16; uint32 U32; sint32 S32;
    uint64 U64; sint64 S64; boolean B; string S; datetime D; char16 C; real32 R4; real64 R8;
    uint8 Bytes[]; uint32 Words[]; string Texts[]; Typed_Part Part; Typed_Part Parts[];
    [MaxLen(4)] string Short; uint32 Empty;
};
)";

// Returns one object for whichever class is asked, but fills in values only for Typed. It looks up
// Typed_Part through resolve, so that must be set before Typed is enumerated.
class TypedProvider : public wmi::Provider {
public:
    HRESULT Enumerate(const wmi::ClassPtr& cls, std::vector<wmi::ObjectPtr>* out) override {
        if (fail) return E_FAIL;
        auto o = wmi::Object::NewInstance(cls);
        if (cls->name == "Typed") {
            using wmi::Value;
            o->Set("Name", Value::Str(u"one"));
            o->Set("U8", Value::Int(200));
            // Signed values are stored as their 64-bit two's complement. The cast turns -5 into
            // 0xFFFFFFFFFFFFFFFB, and the typing test expects -5 back at the client.
            o->Set("S8", Value::Int(static_cast<uint64_t>(-5)));
            o->Set("U16", Value::Int(65535));
            o->Set("S16", Value::Int(static_cast<uint64_t>(-300)));
            o->Set("U32", Value::Int(0x80000001u));
            o->Set("S32", Value::Int(static_cast<uint64_t>(-70000)));
            o->Set("U64", Value::Int(18446744073709551615ull));
            o->Set("S64", Value::Int(static_cast<uint64_t>(-9000000000ll)));
            o->Set("B", Value::Bool(true));
            o->Set("S", Value::Str(u"text"));
            o->Set("D", Value::Str(u"20261218002500.000000+000"));
            o->Set("C", Value::Int(u'Z'));
            o->Set("R4", Value{1.5});
            o->Set("R8", Value{2.25});
            o->Set("Bytes", Value::Arr({Value::Int(1), Value::Int(255)}));
            o->Set("Words", Value::Arr({Value::Int(0xFFFFFFFFu)}));
            o->Set("Texts", Value::Arr({Value::Str(u"a"), Value::Str(u"b")}));
            wmi::ClassPtr part = resolve("Typed_Part");
            auto p = wmi::Object::NewInstance(part);
            p->Set("Small", Value::Int(7));
            o->Set("Part", Value::Obj(p));
            // The same object serves Part and both elements of Parts, so all three carry Small =
            // 7. Short and Empty are never set, and the typing table expects Empty as VT_NULL.
            o->Set("Parts", Value::Arr({Value::Obj(p), Value::Obj(p)}));
        }
        out->push_back(o);
        return S_OK;
    }
    bool fail = false;
    wmi::ClassResolver resolve;
};

// Sets up the calling host HOSTA with its registry and its WMI service, so tests can go through
// COM as a client program would. The tests' interface pointers are locals, gone before the
// destructor counts leaks.
class Client : public wmitest::WmiHosts {
protected:
    Client() : folder(TempFolder()), reg(folder) {
        // The binding takes plain pointers to the fixture's own members and does not own them.
        host.binding().registry = &reg;
        host.binding().wmi = &a.service;
        host.binding().wmiBlocks = &a.blocks;
        host.binding().name = "HOSTA";
        registry::RegisterCalls();  // COM finds the locator's module through the host's HKCR
        // These keys must exist before the first CoCreateInstance for either class, which looks up
        // the module there.
        com::WriteInprocServerKeys(reg, CLSID_WbemLocator, u"%SystemRoot%\\System32\\wbem\\wbemprox.dll");
        com::WriteInprocServerKeys(reg, CLSID_MofCompiler, u"%SystemRoot%\\System32\\wbem\\mofd.dll");
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        typed = std::make_shared<TypedProvider>();
        wmi::MofError e;
        EXPECT_TRUE(a.service.AddProvider("root\\cimv2", kTypesMof, typed, &e)) << e.Text();
        // Set after AddProvider, since the lookup asks the service for a class that call has just
        // added. An unknown name leaves c null.
        typed->resolve = [this](std::string_view n) {
            wmi::ClassPtr c;
            a.service.GetClass("root\\cimv2", n, &c);
            return c;
        };
    }
    ~Client() override {
        // COM is shut down before the leak report, so what it still holds is not counted against
        // the test. The folder goes last, through the overload with an error code, because a
        // destructor must not throw.
        CoUninitialize();
        EXPECT_EQ(com::LeakReport(), "");
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // The namespace may begin with a host, as in \\HOSTB\root\wmi; without one it is the local
    // host. The locator is released on return, and the services pointer must work without it.
    HRESULT Connect(const char16_t* ns, ComPtr<IWbemServices>* out) {
        ComPtr<IWbemLocator> locator;
        HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                      locator.PutVoid());
        if (FAILED(hr)) return hr;
        BSTR name = SysAllocString(ns);
        hr = locator->ConnectServer(name, nullptr, nullptr, nullptr, 0, nullptr, nullptr, out->Put());
        SysFreeString(name);
        return hr;
    }
    static HRESULT Query(IWbemServices* s, const char16_t* wql, ComPtr<IEnumWbemClassObject>* e,
                         LONG flags = WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY) {
        BSTR lang = SysAllocString(u"WQL"), q = SysAllocString(wql);
        HRESULT hr = s->ExecQuery(lang, q, flags, nullptr, e->Put());
        SysFreeString(lang);
        SysFreeString(q);
        return hr;
    }
    // Reads until Next returns something other than WBEM_S_NO_ERROR. The caller must look at last:
    // WBEM_S_FALSE is the normal end, anything else a failure or a time-out.
    static std::vector<ComPtr<IWbemClassObject>> All(IEnumWbemClassObject* e, HRESULT* last, ULONG batch = 1) {
        std::vector<ComPtr<IWbemClassObject>> all;
        for (;;) {
            std::vector<IWbemClassObject*> got(batch, nullptr);
            ULONG n = 0;
            *last = e->Next(static_cast<LONG>(WBEM_INFINITE), batch, got.data(), &n);
            // Taken before the result is examined, because the last batch may come with
            // WBEM_S_FALSE and still hold objects: three objects in batches of two arrive as two,
            // then one.
            for (ULONG i = 0; i < n; ++i) {
                ComPtr<IWbemClassObject> p;
                // Next hands over a reference with each object. Attach adopts it without adding
                // another, so each is released exactly once.
                p.Attach(got[i]);
                all.push_back(std::move(p));
            }
            if (*last != WBEM_S_NO_ERROR) return all;
        }
    }

    kernel::TestHost host{"HOSTA"};
    // Must stay ahead of reg, which is opened on this folder: members are initialised in the order
    // they are declared.
    std::filesystem::path folder;
    registry::Registry reg;
    std::shared_ptr<TypedProvider> typed;
};

TEST_F(Client, CimValuesBecomeVariantsAsWindowsGivesThem) {
    ComPtr<IWbemServices> s;
    ASSERT_EQ(Connect(u"root\\cimv2", &s), S_OK);
    ComPtr<IEnumWbemClassObject> e;
    ASSERT_EQ(Query(s.Get(), u"SELECT * FROM Typed", &e), S_OK);
    HRESULT last;
    auto objects = All(e.Get(), &last, 10);
    ASSERT_EQ(last, WBEM_S_FALSE);
    ASSERT_EQ(objects.size(), 1u);
    IWbemClassObject* o = objects[0].Get();

    // The expected variant type and CIM type for each property. The loop reads i4 or text only
    // where vt calls for it, so a 0 or nullptr elsewhere is not an expected value.
    struct Case {
        const char16_t* name;
        VARTYPE vt;
        CIMTYPE cim;
        LONG i4;               // VT_I4 / VT_UI1 / VT_I2 / VT_BOOL value
        const char16_t* text;  // VT_BSTR value
    } cases[] = {
        {u"U8", VT_UI1, CIM_UINT8, 200, nullptr},
        {u"S8", VT_I4, CIM_SINT8, -5, nullptr},
        {u"U16", VT_I4, CIM_UINT16, 65535, nullptr},
        {u"S16", VT_I4, CIM_SINT16, -300, nullptr},
        {u"U32", VT_I4, CIM_UINT32, static_cast<LONG>(0x80000001u), nullptr},  // bit 31 set: negative
        {u"S32", VT_I4, CIM_SINT32, -70000, nullptr},
        {u"U64", VT_BSTR, CIM_UINT64, 0, u"18446744073709551615"},
        {u"S64", VT_BSTR, CIM_SINT64, 0, u"-9000000000"},
        {u"B", VT_BOOL, CIM_BOOLEAN, VARIANT_TRUE, nullptr},
        {u"S", VT_BSTR, CIM_STRING, 0, u"text"},
        {u"D", VT_BSTR, CIM_DATETIME, 0, u"20261218002500.000000+000"},
        {u"C", VT_I2, CIM_CHAR16, 'Z', nullptr},
        {u"R4", VT_R4, CIM_REAL32, 0, nullptr},
        {u"R8", VT_R8, CIM_REAL64, 0, nullptr},
        {u"Bytes", VT_ARRAY | VT_UI1, CIM_UINT8 | CIM_FLAG_ARRAY, 0, nullptr},
        {u"Words", VT_ARRAY | VT_I4, CIM_UINT32 | CIM_FLAG_ARRAY, 0, nullptr},
        {u"Texts", VT_ARRAY | VT_BSTR, CIM_STRING | CIM_FLAG_ARRAY, 0, nullptr},
        {u"Part", VT_UNKNOWN, CIM_OBJECT, 0, nullptr},
        {u"Parts", VT_ARRAY | VT_UNKNOWN, CIM_OBJECT | CIM_FLAG_ARRAY, 0, nullptr},
        {u"Empty", VT_NULL, CIM_UINT32, 0, nullptr},
    };
    // One pass serves all rows, with vt choosing which member of the VARIANT may be read.
    for (const auto& c : cases) {
        VARIANT v;
        CIMTYPE t = 0;
        ASSERT_EQ(o->Get(c.name, 0, &v, &t, nullptr), S_OK) << nt::Narrow(c.name);
        EXPECT_EQ(v.vt, c.vt) << nt::Narrow(c.name);
        EXPECT_EQ(t, c.cim) << nt::Narrow(c.name);
        if (c.vt == VT_I4) {
            EXPECT_EQ(v.lVal, c.i4) << nt::Narrow(c.name);
        }
        if (c.vt == VT_UI1) {
            EXPECT_EQ(v.bVal, c.i4);
        }
        if (c.vt == VT_I2) {
            EXPECT_EQ(v.iVal, c.i4);
        }
        if (c.vt == VT_BOOL) {
            EXPECT_EQ(v.boolVal, c.i4);
        }
        if (c.vt == VT_BSTR) {
            EXPECT_EQ(std::u16string(v.bstrVal), c.text);
        }
        if (c.vt == VT_R4) {
            // 1.5 and 2.25 are exact in binary, so comparing for equality is sound.
            EXPECT_EQ(v.fltVal, 1.5f);
        }
        if (c.vt == VT_R8) {
            EXPECT_EQ(v.dblVal, 2.25);
        }
        if (c.vt == (VT_ARRAY | VT_I4)) {
            LONG i = 0, x = 0;
            SafeArrayGetElement(v.parray, &i, &x);
            // The array holds 0xFFFFFFFF, which in a signed LONG is -1, as with the single U32.
            EXPECT_EQ(x, -1);
        }
        if (c.vt == VT_UNKNOWN) {
            ComPtr<IWbemClassObject> part;
            // The variant carries a plain IUnknown, so the object's interface has to be queried
            // for. The variant keeps its own reference, which VariantClear drops below.
            ASSERT_EQ(v.punkVal->QueryInterface(IID_IWbemClassObject, part.PutVoid()), S_OK);
            VARIANT small;
            ASSERT_EQ(part->Get(u"Small", 0, &small, nullptr, nullptr), S_OK);
            EXPECT_EQ(small.vt, VT_UI1);
            EXPECT_EQ(small.bVal, 7);
        }
        if (c.vt == (VT_ARRAY | VT_UNKNOWN)) {
            LONG hi = -1;
            SafeArrayGetUBound(v.parray, 1, &hi);
            // The upper bound is the last index, so 1 means two elements.
            EXPECT_EQ(hi, 1);
        }
        // Frees the string, array or interface that Get placed in v. Skipping it would keep the
        // embedded objects alive past the leak count.
        VariantClear(&v);
    }
}

TEST_F(Client, PutTakesTheWindowsFormsAndRefusesOthers) {
    ComPtr<IWbemServices> s;
    ASSERT_EQ(Connect(u"root\\cimv2", &s), S_OK);
    ComPtr<IWbemClassObject> cls, o;
    BSTR path = SysAllocString(u"Typed");
    ASSERT_EQ(s->GetObject(path, 0, nullptr, cls.Put(), nullptr), S_OK);
    SysFreeString(path);
    // An instance spawned from the class starts without values, and the calls below all work on
    // this one object.
    ASSERT_EQ(cls->SpawnInstance(0, o.Put()), S_OK);

    auto i4 = [](LONG x) { VARIANT v; VariantInit(&v); v.vt = VT_I4; v.lVal = x; return v; };
    auto ui1 = [](BYTE x) { VARIANT v; VariantInit(&v); v.vt = VT_UI1; v.bVal = x; return v; };
    auto boolean = [](bool x) { VARIANT v; VariantInit(&v); v.vt = VT_BOOL; v.boolVal = x ? VARIANT_TRUE : VARIANT_FALSE; return v; };
    // Rows run in order against the same object, so a value that was accepted stays for the checks
    // further down. The pairs 255 and 256, and -128 and 128, mark the ends of uint8 and sint8.
    // Only uint32 takes -1, since a VT_I4 has no other way to carry 0xFFFFFFFF.
    struct Case {
        const char16_t* name;
        VARIANT v;
        HRESULT hr;
    } cases[] = {
        {u"U8", ui1(9), S_OK},
        {u"U8", i4(255), S_OK},
        {u"U8", i4(256), WBEM_E_TYPE_MISMATCH},
        {u"S8", i4(-128), S_OK},
        {u"S8", i4(128), WBEM_E_TYPE_MISMATCH},
        {u"U32", i4(-1), S_OK},  // as it arrives for 0xFFFFFFFF
        {u"U16", i4(-1), WBEM_E_TYPE_MISMATCH},
        {u"B", boolean(true), S_OK},
        {u"B", i4(1), WBEM_E_TYPE_MISMATCH},
        {u"S", i4(1), WBEM_E_TYPE_MISMATCH},
        {u"U64", i4(5), S_OK},
        {u"Part", i4(5), WBEM_E_TYPE_MISMATCH},
        {u"Bytes", ui1(1), WBEM_E_TYPE_MISMATCH},
        {u"Nope", i4(1), WBEM_E_NOT_FOUND},
    };
    for (auto& c : cases) EXPECT_EQ(o->Put(c.name, 0, &c.v, 0), c.hr) << nt::Narrow(c.name);

    VARIANT text;
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"12345");
    // Five characters in a property of at most four. The type is right, so the error is about the
    // parameter and not a type mismatch.
    EXPECT_EQ(o->Put(u"Short", 0, &text, 0), WBEM_E_INVALID_PARAMETER);  // MaxLen(4)
    // 64-bit numbers travel as decimal text, so a string suits U64 and not U32, which has VT_I4.
    EXPECT_EQ(o->Put(u"U64", 0, &text, 0), S_OK);
    EXPECT_EQ(o->Put(u"U32", 0, &text, 0), WBEM_E_TYPE_MISMATCH);
    VariantClear(&text);
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(u"12x");
    // The whole text must be a number. The refusal must also leave the earlier 12345 in place,
    // which is read back below.
    EXPECT_EQ(o->Put(u"U64", 0, &text, 0), WBEM_E_TYPE_MISMATCH);
    VariantClear(&text);

    VARIANT got;
    ASSERT_EQ(o->Get(u"U64", 0, &got, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(got.bstrVal), u"12345");
    VariantClear(&got);
    ASSERT_EQ(o->Get(u"U32", 0, &got, nullptr, nullptr), S_OK);
    // Still the -1 from the table: the refused text changed nothing. A VT_I4 owns no memory, so
    // got needs no clearing.
    EXPECT_EQ(got.lVal, -1);

    SAFEARRAY* names = nullptr;
    ASSERT_EQ(o->GetNames(nullptr, WBEM_FLAG_KEYS_ONLY, nullptr, &names), S_OK);
    LONG hi = -1;
    SafeArrayGetUBound(names, 1, &hi);
    // Name is the only key, so the last index is 0.
    EXPECT_EQ(hi, 0);
    SafeArrayDestroy(names);
}

TEST_F(Client, DriverLunsWithTheirPathsAndMethods) {
    ComPtr<IWbemServices> s;
    ASSERT_EQ(Connect(u"root\\wmi", &s), S_OK);
    ComPtr<IEnumWbemClassObject> e;
    ASSERT_EQ(Query(s.Get(), u"SELECT * FROM ZANTOR_LUNINFO", &e), S_OK);
    HRESULT last;
    // Three LUNs in batches of two: the first Next fills its batch, the second brings one object
    // together with WBEM_S_FALSE.
    auto luns = All(e.Get(), &last, 2);
    EXPECT_EQ(last, WBEM_S_FALSE);
    ASSERT_EQ(luns.size(), 3u);
    VARIANT v;
    ASSERT_EQ(luns[2]->Get(u"LunSize", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::u16string(v.bstrVal), u"10737418240");
    VariantClear(&v);
    // Written in lower case to show that property names are matched without regard to case.
    ASSERT_EQ(luns[2]->Get(u"numberofpaths", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.lVal, 3);
    ASSERT_EQ(luns[2]->Get(u"Paths", 0, &v, nullptr, nullptr), S_OK);
    ASSERT_EQ(v.vt, VT_ARRAY | VT_UNKNOWN);
    LONG i = 2;
    IUnknown* third = nullptr;
    // SafeArrayGetElement adds a reference to the interface it copies out, so third is released by
    // hand once path holds its own. Only then can the array be cleared without losing the object.
    ASSERT_EQ(SafeArrayGetElement(v.parray, &i, &third), S_OK);
    ComPtr<IWbemClassObject> path;
    third->QueryInterface(IID_IWbemClassObject, path.PutVoid());
    third->Release();
    VariantClear(&v);
    ASSERT_EQ(path->Get(u"DsmId", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.lVal, 0x02000002);
    BSTR text = nullptr;
    ASSERT_EQ(luns[0]->GetObjectText(0, &text), S_OK);
    const std::string t = nt::Narrow(text);
    SysFreeString(text);
    EXPECT_NE(t.find("instance of ZANTOR_LUNINFO"), std::string::npos);
    // An embedded path is written in place as a nested instance within the array's braces.
    EXPECT_NE(t.find("\tPaths = {instance of ZANTOR_PATHINFO\n"), std::string::npos) << t;
    EXPECT_NE(t.find("SerialNumber = \"SER0\";"), std::string::npos);

    // SetWeight through its in-parameters.
    ComPtr<IWbemClassObject> cls, inSig, in, out;
    BSTR className = SysAllocString(u"ZANTOR_LUNINFO");
    ASSERT_EQ(s->GetObject(className, 0, nullptr, cls.Put(), nullptr), S_OK);
    SysFreeString(className);
    ASSERT_EQ(cls->GetMethod(u"SetWeight", 0, inSig.Put(), nullptr), S_OK);
    // GetMethod gives the in-parameters as a class, so an instance is spawned from it to hold the
    // values.
    ASSERT_EQ(inSig->SpawnInstance(0, in.Put()), S_OK);
    VARIANT x;
    x.vt = VT_I4;
    x.lVal = 0x02000000;
    ASSERT_EQ(in->Put(u"DsmID", 0, &x, 0), S_OK);
    x.lVal = 4;
    ASSERT_EQ(in->Put(u"Weight", 0, &x, 0), S_OK);
    // Escaped twice: C++ turns the four backslashes into two, and the object path reads those two
    // as one, giving MPIO\Disk0_0.
    BSTR objectPath = SysAllocString(u"ZANTOR_LUNINFO.InstanceName=\"MPIO\\\\Disk0_0\"");
    BSTR method = SysAllocString(u"SetWeight");
    ASSERT_EQ(s->ExecMethod(objectPath, method, 0, nullptr, in.Get(), out.Put(), nullptr), S_OK);
    // What reached the driver: DsmID 0x02000000 and then Weight 4, each as four little-endian
    // bytes.
    EXPECT_EQ(a.blocks.lastIn, (std::vector<uint8_t>{0, 0, 0, 2, 4, 0, 0, 0}));
    ASSERT_EQ(out->Get(u"ReturnCode", 0, &v, nullptr, nullptr), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 0x20000000);
    SysFreeString(method);
    method = SysAllocString(u"NoSuchMethod");
    // Calling an unknown method and asking for its definition give different errors; GetMethod,
    // below, answers WBEM_E_NOT_FOUND.
    EXPECT_EQ(s->ExecMethod(objectPath, method, 0, nullptr, nullptr, out.Put(), nullptr), WBEM_E_INVALID_METHOD);
    SysFreeString(method);
    SysFreeString(objectPath);
    EXPECT_EQ(cls->GetMethod(u"NoSuchMethod", 0, inSig.Put(), nullptr), WBEM_E_NOT_FOUND);
}

TEST_F(Client, ErrorsEachClientCanMeet) {
    ComPtr<IWbemServices> s;
    EXPECT_EQ(Connect(u"root\\nothing", &s), WBEM_E_INVALID_NAMESPACE);
    EXPECT_EQ(Connect(u"\\\\NOHOST\\root\\wmi", &s), HResult(0x800706BAu));
    // A dot in place of the host name means the local machine.
    ASSERT_EQ(Connect(u"\\\\.\\root\\wmi", &s), S_OK);
    ComPtr<IEnumWbemClassObject> e;
    // A query that can't be parsed is refused by ExecQuery itself, even with the flags that defer
    // other errors.
    EXPECT_EQ(Query(s.Get(), u"SELECT Name FROM ZANTOR", &e), WBEM_E_INVALID_QUERY);
    // With flags of 0 the unknown class is reported here; the same query with the default flags,
    // further down, succeeds and fails at Next.
    EXPECT_EQ(Query(s.Get(), u"SELECT * FROM NOPE", &e, 0), WBEM_E_INVALID_CLASS);
    BSTR lang = SysAllocString(u"SQL"), q = SysAllocString(u"SELECT * FROM ZANTOR");
    EXPECT_EQ(s->ExecQuery(lang, q, 0, nullptr, e.Put()), WBEM_E_INVALID_QUERY_TYPE);
    SysFreeString(lang);
    SysFreeString(q);

    // Deferred: the class's error comes with the first Next.
    ASSERT_EQ(Query(s.Get(), u"SELECT * FROM NOPE", &e), S_OK);
    IWbemClassObject* obj = nullptr;
    // Starts at 7 so that the check for 0 proves Next writes the count on failure too.
    ULONG n = 7;
    EXPECT_EQ(e->Next(static_cast<LONG>(WBEM_INFINITE), 1, &obj, &n), WBEM_E_INVALID_CLASS);
    EXPECT_EQ(n, 0u);
    // WBEM_INFINITE is -1 as a LONG; any other negative time-out, such as -2, is refused.
    EXPECT_EQ(e->Next(-2, 1, &obj, &n), WBEM_E_INVALID_PARAMETER);

    ComPtr<IWbemClassObject> o;
    BSTR path = SysAllocString(u"ZANTOR_LUNINFO.InstanceName=\"nothing\"");
    EXPECT_EQ(s->GetObject(path, 0, nullptr, o.Put(), nullptr), WBEM_E_NOT_FOUND);
    SysFreeString(path);

    a.blocks.failQueries = true;
    ASSERT_EQ(Query(s.Get(), u"SELECT * FROM ZANTOR_LUNINFO", &e), S_OK);
    EXPECT_EQ(e->Next(static_cast<LONG>(WBEM_INFINITE), 1, &obj, &n), WBEM_E_PROVIDER_FAILURE);
    // Switched back so that the next failure comes from the damaged block alone.
    a.blocks.failQueries = false;

    // A block that does not fit its class reaches the client as the provider's failure.
    a.blocks.blocks[wmitest::kLunGuid][1].data.resize(100);
    // Only the second block was cut, to 100 bytes. Its damage stays for the rest of the test, and
    // the steps after this one query ZANTOR instead.
    ASSERT_EQ(Query(s.Get(), u"SELECT * FROM ZANTOR_LUNINFO", &e), S_OK);
    EXPECT_EQ(e->Next(static_cast<LONG>(WBEM_INFINITE), 3, &obj, &n), WBEM_E_PROVIDER_FAILURE);
    e.Reset();

    // Time-out while the provider is busy, then the objects.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    // Holds the provider inside its query until release is set. The hook refers to locals of this
    // test, so it is taken out again before they go.
    a.blocks.beforeQuery = [&] {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
    };
    ASSERT_EQ(Query(s.Get(), u"SELECT * FROM ZANTOR", &e), S_OK);
    // WBEM_S_TIMEDOUT is a success code, so SUCCEEDED alone would not tell it from objects
    // delivered. The enumerator stays usable and the next call gets the object.
    EXPECT_EQ(e->Next(10, 1, &obj, &n), WBEM_S_TIMEDOUT);
    EXPECT_EQ(n, 0u);
    {
        // Set under the lock, so the waiting thread can't test the flag, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    // Two are asked for and one exists, hence WBEM_S_FALSE with a count of 1.
    EXPECT_EQ(e->Next(static_cast<LONG>(WBEM_INFINITE), 2, &obj, &n), WBEM_S_FALSE);
    ASSERT_EQ(n, 1u);
    obj->Release();
    a.blocks.beforeQuery = nullptr;
}

TEST_F(Client, LettingGoMidEnumerationFreesTheCursor) {
    ComPtr<IWbemServices> s;
    ASSERT_EQ(Connect(u"root\\wmi", &s), S_OK);
    ComPtr<IEnumWbemClassObject> e;
    ASSERT_EQ(Query(s.Get(), u"SELECT * FROM ZANTOR_LUNINFO", &e), S_OK);
    IWbemClassObject* obj = nullptr;
    ULONG n = 0;
    ASSERT_EQ(e->Next(static_cast<LONG>(WBEM_INFINITE), 1, &obj, &n), S_OK);
    // Released first, so that the enumerator alone accounts for the cursor counted next. Two of
    // the three LUNs are still unread.
    obj->Release();
    EXPECT_EQ(a.service.OpenEnumerations(), 1u);
    // Dropping the last reference to the enumerator must close the service's cursor, although the
    // end was never reached.
    e.Reset();
    EXPECT_EQ(a.service.OpenEnumerations(), 0u);
}

TEST_F(Client, AnotherHostByNameNeedsTheRight) {
    ComPtr<IWbemServices> s;
    ASSERT_EQ(Connect(u"\\\\HOSTB\\root\\wmi", &s), S_OK);
    ComPtr<IEnumWbemClassObject> e;
    ASSERT_EQ(Query(s.Get(), u"SELECT * FROM ZANTOR_LUNINFO", &e), S_OK);
    HRESULT last;
    EXPECT_EQ(All(e.Get(), &last, 10).size(), 1u);  // HOSTB's one LUN
    // From here HOSTB admits only HOSTC, and this client calls from HOSTA.
    b.service.SetRemoteCallers(std::set<std::string>{"HOSTC"});
    // Refused from the next call on, also on a connection made before.
    EXPECT_EQ(Query(s.Get(), u"SELECT * FROM ZANTOR_LUNINFO", &e), WBEM_E_ACCESS_DENIED);
    ComPtr<IWbemServices> refused;
    EXPECT_EQ(Connect(u"\\\\HOSTB\\root\\wmi", &refused), WBEM_E_ACCESS_DENIED);
    // A refused connection must leave the out pointer null.
    EXPECT_FALSE(refused);
}

TEST_F(Client, PutInstanceSetsTheDriversBlock) {
    ComPtr<IWbemServices> s;
    ASSERT_EQ(Connect(u"root\\wmi", &s), S_OK);
    ComPtr<IEnumWbemClassObject> e;
    ASSERT_EQ(Query(s.Get(), u"SELECT * FROM ZANTOR", &e), S_OK);
    HRESULT last;
    auto all = All(e.Get(), &last);
    ASSERT_EQ(all.size(), 1u);
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = -1;  // 0xFFFFFFFF
    // Changes only the client's copy; the driver's block is written by PutInstance below.
    ASSERT_EQ(all[0]->Put(u"InquiryRetryCount", 0, &v, 0), S_OK);
    ASSERT_EQ(s->PutInstance(all[0].Get(), 0, nullptr, nullptr), S_OK);
    const auto& stored = a.blocks.blocks[wmitest::kZantorGuid][0].data;
    // InquiryRetryCount is the second 32-bit number of the block, bytes 4 to 7. The -1 must arrive
    // as all ones.
    EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 4, stored.begin() + 8), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(Client, MofCompilerCompilesIntoANamespace) {
    ComPtr<IMofCompiler> mof;
    ASSERT_EQ(CoCreateInstance(CLSID_MofCompiler, nullptr, CLSCTX_INPROC_SERVER, IID_IMofCompiler, mof.PutVoid()), S_OK);
    std::string good = "class Extra { [key] string Name; };";
    WBEM_COMPILE_STATUS_INFO info{};
    std::u16string ns = u"root\\default";
    EXPECT_EQ(mof->CompileBuffer(static_cast<LONG>(good.size()), reinterpret_cast<BYTE*>(good.data()), ns.data(),
                                 nullptr, nullptr, nullptr, 0, 0, 0, &info),
              S_OK);
    wmi::ClassPtr c;
    // Asked of the service directly, to show that the compiler put the class where other callers
    // find it.
    EXPECT_EQ(a.service.GetClass("root\\default", "Extra", &c), S_OK);
    std::string bad = "class Extra {\n  uint32 X\n};";
    EXPECT_EQ(mof->CompileBuffer(static_cast<LONG>(bad.size()), reinterpret_cast<BYTE*>(bad.data()), ns.data(),
                                 nullptr, nullptr, nullptr, 0, 0, 0, &info),
              WBEM_S_FALSE);
    EXPECT_EQ(info.lPhaseError, 1);
    EXPECT_EQ(info.FirstLine, 3);
    std::u16string missing = u"/nonexistent/pdo.mof";
    // A file that can't be read is reported the same way as a syntax error.
    EXPECT_EQ(mof->CompileFile(missing.data(), ns.data(), nullptr, nullptr, nullptr, 0, 0, 0, &info), WBEM_S_FALSE);
}

}  // namespace
