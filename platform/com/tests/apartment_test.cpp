// Apartments per thread, process security and proxy blankets.

#include <thread>

#include "fixture.h"

namespace {

using comtest::ComTest;

// {0C2A4D6E-0002-4F00-9000-000000000002}
constexpr CLSID kSomeClass = {0x0C2A4D6E, 0x0002, 0x4F00, {0x90, 0, 0, 0, 0, 0, 0, 0x02}};

// The HRESULT is ignored because APTTYPE_CURRENT serves as the mark for a thread outside COM: it
// is the starting value and stays the answer when no apartment is reported. The tests compare
// against it before the first and after the last initialisation.
APTTYPE Apartment() {
    APTTYPE type = APTTYPE_CURRENT;
    APTTYPEQUALIFIER q;
    CoGetApartmentType(&type, &q);
    return type;
}

class Apartments : public ComTest {};

// Runs each row on a fresh thread, makes its three CoInitializeEx calls, then leaves one count at
// a time and checks the apartment before each step. A thread's model is fixed by its first
// successful call until the count is back at zero.
TEST_F(Apartments, ModelPerThreadWithBalancedCounts) {
    struct Step {
        DWORD model;
        HRESULT hr;
    };
    const struct {
        const char* name;
        Step steps[3];
        // S_FALSE counts as a success and needs its own CoUninitialize, while RPC_E_CHANGED_MODE
        // adds nothing. So each row has three steps but a balance of 2.
        int balanced;  // CoUninitialize calls that the successful steps need
        APTTYPE type;
    } sequences[] = {
        {"STA twice", {{COINIT_APARTMENTTHREADED, S_OK}, {COINIT_APARTMENTTHREADED, S_FALSE}, {COINIT_MULTITHREADED, RPC_E_CHANGED_MODE}}, 2, APTTYPE_STA},
        {"MTA twice", {{COINIT_MULTITHREADED, S_OK}, {COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE, S_FALSE}, {COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE}}, 2, APTTYPE_MTA},
        {"MTA, then STA refused", {{COINIT_MULTITHREADED, S_OK}, {COINIT_APARTMENTTHREADED, RPC_E_CHANGED_MODE}, {COINIT_MULTITHREADED, S_FALSE}}, 2, APTTYPE_MTA},
    };
    // Joining inside the loop keeps the rows from overlapping and keeps the captured references
    // valid while the thread runs.
    for (const auto& seq : sequences) {
        // Each sequence on a thread of its own.
        std::thread([&] {
            EXPECT_EQ(Apartment(), APTTYPE_CURRENT);
            // In the second row the repeated call adds COINIT_DISABLE_OLE1DDE and still gets
            // S_FALSE: only the threading model is compared, not the other flags.
            for (const Step& s : seq.steps) EXPECT_EQ(CoInitializeEx(nullptr, s.model), s.hr) << seq.name;
            EXPECT_EQ(Apartment(), seq.type) << seq.name;
            for (int k = 0; k < seq.balanced; ++k) {
                // With a balance of 2 this runs for k = 0 and k = 1. The second pass shows that
                // one CoUninitialize took the count from 2 to 1 without leaving the apartment.
                EXPECT_EQ(Apartment(), seq.type) << seq.name << " still in after " << k;
                CoUninitialize();
            }
            EXPECT_EQ(Apartment(), APTTYPE_CURRENT) << seq.name;
            CoUninitialize();  // one too many does no harm
            // Out of COM, the model may change.
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            CoUninitialize();
        }).join();
    }
    // The first parameter is reserved and must be null. The refused call counts nothing, so no
    // CoUninitialize follows.
    EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_MULTITHREADED), E_INVALIDARG);
}

TEST_F(Apartments, ThreadsAreIndependent) {
    // The main thread enters its STA before the other thread starts, so that any leak of state
    // between threads would show up there.
    Init(COINIT_APARTMENTTHREADED);
    std::thread([] {
        // This thread never initialised: COM refuses, whatever the other thread did.
        void* p = reinterpret_cast<void*>(1);
        // The output pointer is cleared even though the call is refused for the thread's state.
        EXPECT_EQ(CoCreateInstance(kSomeClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(CoGetClassObject(kSomeClass, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, &p),
                  CO_E_NOTINITIALIZED);
        MULTI_QI qi{&IID_IUnknown, nullptr, S_OK};
        EXPECT_EQ(CoCreateInstanceEx(kSomeClass, nullptr, CLSCTX_ALL, nullptr, 1, &qi), CO_E_NOTINITIALIZED);
        // The settings belong to the process, but the calling thread must still have entered COM
        // itself.
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
                  CO_E_NOTINITIALIZED);
        // Its own model is its own choice.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(Apartment(), APTTYPE_MTA);
        CoUninitialize();
    }).join();
    // The other thread entered and left an MTA in between, and this thread's model is untouched.
    EXPECT_EQ(Apartment(), APTTYPE_STA);
}

// Security settings belong to the process and would outlive a test. Resetting them on both sides
// makes each test independent of what ran before it and leaves nothing for the next.
class Security : public ComTest {
protected:
    Security() { com::ResetProcessSecurityForTests(); }
    ~Security() override { com::ResetProcessSecurityForTests(); }
};

TEST_F(Security, OncePerProcess) {
    Init();
    EXPECT_FALSE(com::GetProcessSecurity().initialized);
    // 9 lies beyond the highest impersonation level, RPC_C_IMP_LEVEL_DELEGATE, which is 4. The
    // refusal does not use up the one allowed call, as the next one succeeds.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, 9, nullptr,
                                   EOAC_NONE, nullptr),
              E_INVALIDARG);
    ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                   RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
              S_OK);
    com::ProcessSecurity s = com::GetProcessSecurity();
    EXPECT_TRUE(s.explicitlySet);
    // RPC_C_AUTHN_LEVEL_DEFAULT is not stored as given but resolved to a real level, CONNECT.
    EXPECT_EQ(s.authnLevel, static_cast<DWORD>(RPC_C_AUTHN_LEVEL_CONNECT));
    EXPECT_EQ(s.impLevel, static_cast<DWORD>(RPC_C_IMP_LEVEL_IMPERSONATE));
    // Again, from any thread: too late.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                   RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
    // The new thread has to enter COM first, or it would get CO_E_NOTINITIALIZED and say nothing
    // about the process-wide rule.
    std::thread([] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, EOAC_NONE, nullptr),
                  RPC_E_TOO_LATE);
        CoUninitialize();
    }).join();
    // The later calls asked for IDENTIFY and for 0; neither changed the stored level.
    EXPECT_EQ(com::GetProcessSecurity().impLevel, static_cast<DWORD>(RPC_C_IMP_LEVEL_IMPERSONATE));

    // Once a cross-process call fixed the defaults, it is too late as well.
    com::ResetProcessSecurityForTests();
    // Filling in the defaults sets initialized but not explicitlySet. The first flag alone is
    // enough to make an explicit call too late.
    EXPECT_TRUE(com::EnsureProcessSecurity().initialized);
    EXPECT_FALSE(com::GetProcessSecurity().explicitlySet);
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 0, 0, nullptr, EOAC_NONE, nullptr),
              RPC_E_TOO_LATE);
}

// A proxy's stand-in: an object with IClientSecurity keeping a blanket.
class FakeProxy : public com::Object<comtest::ICounter, IClientSecurity> {
public:
    // Present only because ICounter demands it; the blanket tests never use the value.
    HRESULT Next(LONG* value) override {
        *value = 0;
        return S_OK;
    }
    HRESULT QueryBlanket(IUnknown*, DWORD* svc, DWORD* authz, OLECHAR** principal, DWORD* level, DWORD* imp,
                         void** info, DWORD* caps) override {
        // The interface pointer is ignored, so one blanket serves all interfaces of the object.
        return blanket.Query(svc, authz, principal, level, imp, info, caps);
    }
    HRESULT SetBlanket(IUnknown*, DWORD svc, DWORD authz, OLECHAR* principal, DWORD level, DWORD imp, void* info,
                       DWORD caps) override {
        return blanket.Set(svc, authz, principal, level, imp, info, caps);
    }
    HRESULT CopyProxy(IUnknown*, IUnknown**) override { return E_NOTIMPL; }

    com::Blanket blanket = com::Blanket::Default();
};

TEST_F(Security, ProxyBlanketIsRecordedOnProxiesOnly) {
    Init();
    auto proxy = com::MakeObject<FakeProxy>();
    // CoSetProxyBlanket reaches the blanket by asking the object for IClientSecurity. That is why
    // this object passes and the plain Counter further down gets E_NOINTERFACE.
    ASSERT_EQ(CoSetProxyBlanket(proxy->Unknown(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              S_OK);
    EXPECT_EQ(proxy->blanket.authnLevel, static_cast<DWORD>(RPC_C_AUTHN_LEVEL_CALL));
    EXPECT_EQ(proxy->blanket.impLevel, static_cast<DWORD>(RPC_C_IMP_LEVEL_IMPERSONATE));
    // Defaults keep what is set.
    ASSERT_EQ(CoSetProxyBlanket(proxy->Unknown(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                                RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_DEFAULT, COLE_DEFAULT_AUTHINFO,
                                EOAC_DEFAULT),
              S_OK);
    // The level is still CALL from the first call: a default value here means leave as it is, not
    // go back to the process's level.
    EXPECT_EQ(proxy->blanket.authnLevel, static_cast<DWORD>(RPC_C_AUTHN_LEVEL_CALL));
    // 42 is above the highest authentication level, PKT_PRIVACY, which is 6.
    EXPECT_EQ(CoSetProxyBlanket(proxy->Unknown(), RPC_C_AUTHN_WINNT, 0, nullptr, 42, 0, nullptr, 0), E_INVALIDARG);

    // Written straight into the blanket, so the query below is tested apart from the setter.
    proxy->blanket.serverPrincName = u"host/lab2";
    OLECHAR* principal = nullptr;
    DWORD level = 0;
    // Values the caller does not want are passed as null and skipped.
    ASSERT_EQ(CoQueryProxyBlanket(proxy->Unknown(), nullptr, nullptr, &principal, &level, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(std::u16string(principal), u"host/lab2");
    EXPECT_EQ(level, static_cast<DWORD>(RPC_C_AUTHN_LEVEL_CALL));
    // The principal's name comes back as a copy in task memory, which the caller has to free.
    CoTaskMemFree(principal);

    // An object of this process is no proxy.
    auto local = com::MakeObject<comtest::Counter>();
    EXPECT_EQ(CoSetProxyBlanket(local->Unknown(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr,
                                RPC_C_AUTHN_LEVEL_CALL, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              E_NOINTERFACE);
    EXPECT_EQ(CoSetProxyBlanket(nullptr, 0, 0, nullptr, 0, 0, nullptr, 0), E_INVALIDARG);
}

}  // namespace
