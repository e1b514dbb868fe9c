// CoCreateInstance of classes that the host's HKCR names and this process
// provides, and the hook for other processes.

#include "../../registry/tests/fixture.h"
#include "fixture.h"
#include "registry/winreg.h"

namespace {

// {0C2A4D6E-0001-4F00-9000-000000000001}
constexpr CLSID kCounterClass = {0x0C2A4D6E, 0x0001, 0x4F00, {0x90, 0, 0, 0, 0, 0, 0, 0x01}};
// {0C2A4D6E-0002-4F00-9000-000000000002}
constexpr CLSID kOtherClass = {0x0C2A4D6E, 0x0002, 0x4F00, {0x90, 0, 0, 0, 0, 0, 0, 0x02}};
// {0C2A4D6E-0003-4F00-9000-000000000003}
constexpr IID kNoSuchInterface = {0x0C2A4D6E, 0x0003, 0x4F00, {0x90, 0, 0, 0, 0, 0, 0, 0x03}};

// Registry path that HKCR lookups of kCounterClass end at. The braces hold the text form of that
// constant, so the two must change together: the tests write keys through the CLSID and read them
// back through this path.
const char kClassKey[] = "\\Registry\\Machine\\Software\\Classes\\CLSID\\{0C2A4D6E-0001-4F00-9000-000000000001}";

// The registry host goes before the leak check (members die first).
class Activation : public comtest::ComTest {
protected:
    // Runs after the host member is built, so the registry is already bound when COM is
    // initialised. The callback captures this, which ties its registration to the fixture's
    // lifetime.
    Activation() {
        registry::RegisterCalls();
        // Plays the part of a DLL's DllGetClassObject. It is registered under a bare lower-case
        // file name, while the tests write keys with directories and other letter case, so the
        // match rests on the file name alone and ignores case.
        com::RegisterInprocServer(u"kmpcounter.dll", [this](REFCLSID clsid, REFIID iid, void** object) -> HRESULT {
            // Counted before the class is checked, so a request that is then refused counts too.
            ++classObjectCalls;
            if (clsid != kCounterClass) return CLASS_E_CLASSNOTAVAILABLE;
            // The factory's first reference belongs to a temporary and goes at the end of the
            // statement. What keeps the factory alive afterwards is the reference QueryInterface
            // gave the caller.
            return com::MakeFactory<comtest::Counter>()->QueryInterface(iid, object);
        });
        Init();
    }
    // The callback has to go while the fixture still exists, because it writes to classObjectCalls
    // through this. Clearing the activator keeps the next test from reaching one that was a local
    // of the finished test body.
    ~Activation() override {
        com::UnregisterInprocServer(u"kmpcounter.dll");
        com::SetActivator(nullptr);
    }

    // A host with a registry, bound to the test's thread.
    struct Host {
        Host() { kernelHost.binding().registry = &reg; }
        // The body runs before the members die, so reg can still be asked for its open handles.
        // The binding is cleared before reg goes, or the kernel host would keep a pointer to a
        // dead registry.
        ~Host() {
            for (const auto& h : reg.OpenHandles()) ADD_FAILURE() << "registry handle left open: " << h.path;
            kernelHost.binding().registry = nullptr;
            // With an error code, remove_all reports failure without throwing, which matters
            // inside a destructor.
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
        // Declaration order counts here: reg is constructed from folder, so folder must come
        // first, and kernelHost outlives both on the way down.
        kernel::TestHost kernelHost;
        std::filesystem::path folder = regtest::MakeTempFolder();
        registry::Registry reg{folder};
    } host;
    int classObjectCalls = 0;
};

TEST_F(Activation, RegisteredClassIsCreated) {
    // The path is stored unexpanded and in mixed case on purpose. The creation below succeeds only
    // if it is reduced to kmpcounter.dll.
    ASSERT_EQ(com::WriteInprocServerKeys(host.reg, kCounterClass, u"%SystemRoot%\\System32\\KmpCounter.DLL", u"Both",
                                         u"Counter"),
              STATUS_SUCCESS);
    EXPECT_EQ(host.reg.GetString(std::string(kClassKey) + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(host.reg.GetString(kClassKey, ""), "Counter");

    com::ComPtr<comtest::ICounter> counter;
    ASSERT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, comtest::IID_ICounter,
                               counter.PutVoid()),
              S_OK);
    LONG n = 0;
    EXPECT_EQ(counter->Next(&n), S_OK);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(com::LiveObjects(), 1);  // the factory is gone, the object stays

    // An interface the class lacks.
    void* p = reinterpret_cast<void*>(1);
    // p starts as 1, so the null check that follows proves that the failing call cleared it.
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_ALL, kNoSuchInterface, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr), E_POINTER);
    // Aggregation is refused.
    EXPECT_EQ(CoCreateInstance(kCounterClass, counter.Get(), CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              CLASS_E_NOAGGREGATION);

    // Several interfaces at once.
    MULTI_QI qi[3] = {{&comtest::IID_ICounter, nullptr, S_OK}, {&kNoSuchInterface, nullptr, S_OK},
                      {&IID_IUnknown, nullptr, S_OK}};
    // A partial result is still a success code, so callers must look at each entry's hr. Here
    // entries 0 and 2 succeed and entry 1 fails with a null pointer.
    EXPECT_EQ(CoCreateInstanceEx(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, nullptr, 3, qi), CO_S_NOTALLINTERFACES);
    EXPECT_EQ(qi[0].hr, S_OK);
    EXPECT_EQ(qi[1].hr, E_NOINTERFACE);
    EXPECT_EQ(qi[1].pItf, nullptr);
    EXPECT_EQ(qi[2].hr, S_OK);
    // MULTI_QI carries raw pointers, and each successful entry owns a reference that the caller
    // must release.
    qi[0].pItf->Release();
    qi[2].pItf->Release();

    // The class object itself.
    com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(kCounterClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.PutVoid()),
              S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
}

// The steps build on each other: each rewrites keys left by the one before, and the call counter
// runs through them all.
TEST_F(Activation, WhatTheHostOrTheProcessLacks) {
    void* p = nullptr;
    // No keys in the host: not registered, even though the process has the module.
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    // Still zero, so the host's keys are consulted before the process's module is asked.
    EXPECT_EQ(classObjectCalls, 0);

    // Keys naming a module that this process does not provide.
    ASSERT_EQ(com::WriteInprocServerKeys(host.reg, kOtherClass, u"C:\\Windows\\System32\\absent.dll"), STATUS_SUCCESS);
    EXPECT_EQ(CoCreateInstance(kOtherClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    // The module is there but does not know the class.
    ASSERT_EQ(com::WriteInprocServerKeys(host.reg, kOtherClass, u"kmpcounter.dll"), STATUS_SUCCESS);
    // This error is the callback's own answer, passed on unchanged.
    EXPECT_EQ(CoCreateInstance(kOtherClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
              CLASS_E_CLASSNOTAVAILABLE);
    // Of the three requests so far, the unregistered class and the absent module stopped before
    // the callback; only the third reached it.
    EXPECT_EQ(classObjectCalls, 1);
    // A class key without its server's path.
    ASSERT_EQ(host.reg.SetString(std::string(kClassKey) + "\\InprocServer32", "", ""), STATUS_SUCCESS);
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    // Only out-of-process servers asked for, and nothing to reach them with.
    ASSERT_EQ(com::WriteInprocServerKeys(host.reg, kCounterClass, u"kmpcounter.dll"), STATUS_SUCCESS);
    // The in-process keys are valid at this point, yet they are not used as a fallback when the
    // context leaves out CLSCTX_INPROC_SERVER.
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
    OLECHAR name[] = u"lab2";
    COSERVERINFO server{0, name, nullptr, 0};
    MULTI_QI qi{&IID_IUnknown, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(kCounterClass, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi),
              HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    EXPECT_EQ(p, nullptr);
}

// No registry is passed to the calls under test; they find host.reg through the binding of the
// thread's kernel host.
TEST_F(Activation, ProgramRegistersThroughItsHostsRegistry) {
    ASSERT_EQ(com::RegisterInprocServerKeys(kCounterClass, u"C:\\Program Files\\Kaldo\\kmpcounter.dll",
                                            u"Apartment"),
              S_OK);
    EXPECT_EQ(host.reg.GetString(std::string(kClassKey) + "\\InprocServer32", ""),
              "C:\\Program Files\\Kaldo\\kmpcounter.dll");
    com::ComPtr<IUnknown> made;
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, made.PutVoid()), S_OK);
    made.Reset();
    ASSERT_EQ(com::UnregisterInprocServerKeys(kCounterClass), S_OK);
    EXPECT_FALSE(host.reg.KeyExists(kClassKey));
    EXPECT_EQ(CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, made.PutVoid()),
              REGDB_E_CLASSNOTREG);
    // Removing the keys leaves the process's own table of modules alone, and the upper-case name
    // still matches.
    EXPECT_TRUE(com::InprocServerRegistered(u"KMPCOUNTER.DLL"));
}

// Records what reaches the out-of-process hook.
class RecordingActivator : public com::Activator {
public:
    // Fails with a code that differs from the answers given when no activator is set, so a test
    // can tell that the hook was reached.
    HRESULT CreateInstance(REFCLSID clsid, DWORD clsContext, const COSERVERINFO* server, DWORD count,
                           MULTI_QI* results) override {
        lastClass = clsid;
        lastContext = clsContext;
        // Both the structure and its name may be null. The text is copied because the pointer
        // belongs to the caller.
        lastServer = server && server->pwszName ? server->pwszName : u"";
        for (DWORD k = 0; k < count; ++k) results[k].hr = E_NOINTERFACE;
        return E_NOINTERFACE;
    }
    HRESULT GetClassObject(REFCLSID, DWORD, const COSERVERINFO*, REFIID, void**) override { return E_NOTIMPL; }

    CLSID lastClass{};
    DWORD lastContext = 0;
    std::u16string lastServer;
};

TEST_F(Activation, OtherProcessesGoThroughTheActivator) {
    RecordingActivator activator;
    com::SetActivator(&activator);
    void* p = nullptr;
    // Not in process: handed on without the in-process bit.
    EXPECT_EQ(CoCreateInstance(kOtherClass, nullptr, CLSCTX_ALL, IID_IUnknown, &p), E_NOINTERFACE);
    EXPECT_TRUE(activator.lastClass == kOtherClass);
    // CLSCTX_ALL is 0x17; without CLSCTX_INPROC_SERVER, 0x1, the activator sees 0x16. The handler
    // bit stays in.
    EXPECT_EQ(activator.lastContext, static_cast<DWORD>(CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER));
    OLECHAR name[] = u"lab2";
    COSERVERINFO server{0, name, nullptr, 0};
    MULTI_QI qi{&IID_IUnknown, nullptr, S_OK};
    EXPECT_EQ(CoCreateInstanceEx(kCounterClass, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi), E_NOINTERFACE);
    EXPECT_EQ(activator.lastServer, u"lab2");
    // E_NOTIMPL comes from the activator's GetClassObject, which shows that class object requests
    // take the hook as well.
    EXPECT_EQ(CoGetClassObject(kCounterClass, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &p), E_NOTIMPL);
    // A remote class is never aggregated.
    auto outer = com::MakeObject<comtest::Counter>();
    // The activator would have answered E_NOINTERFACE, so this code shows that the outer object is
    // refused before the hook is called.
    EXPECT_EQ(CoCreateInstanceEx(kCounterClass, outer->Unknown(), CLSCTX_REMOTE_SERVER, &server, 1, &qi),
              CLASS_E_NOAGGREGATION);
}

}  // namespace
