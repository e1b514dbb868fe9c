// COM from several threads at once: apartments, activation, arrays and the
// leak counters stay consistent.

#include <atomic>
#include <thread>
#include <vector>

#include "../../registry/tests/fixture.h"
#include "com/comutil.h"
#include "fixture.h"
#include "registry/winreg.h"

namespace {

// {0C2A4D6E-0004-4F00-9000-000000000004}
constexpr CLSID kCounterClass = {0x0C2A4D6E, 0x0004, 0x4F00, {0x90, 0, 0, 0, 0, 0, 0, 0x04}};

// Puts a host with its own registry under the test. The constructor registers an in-process server
// that makes Counter objects and writes its class keys into reg, which the host binding points at,
// so that CoCreateInstance can find the class. The destructor takes the server away and expects
// that no registry handle is left open.
class ComConcurrency : public comtest::ComTest {
protected:
    ComConcurrency() {
        registry::RegisterCalls();
        host.binding().registry = &reg;
        com::RegisterInprocServer(u"kmpcounter2.dll", [](REFCLSID clsid, REFIID iid, void** object) -> HRESULT {
            if (clsid != kCounterClass) return CLASS_E_CLASSNOTAVAILABLE;
            return com::MakeFactory<comtest::Counter>()->QueryInterface(iid, object);
        });
        EXPECT_EQ(com::WriteInprocServerKeys(reg, kCounterClass, u"kmpcounter2.dll"), STATUS_SUCCESS);
    }
    ~ComConcurrency() override {
        com::UnregisterInprocServer(u"kmpcounter2.dll");
        EXPECT_TRUE(reg.OpenHandles().empty());
        // host is declared before reg and so outlives it; the binding must not keep a pointer to a
        // destroyed registry.
        host.binding().registry = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    kernel::TestHost host;
    std::filesystem::path folder = regtest::MakeTempFolder();
    // Initialized from folder, which must therefore stay declared above it.
    registry::Registry reg{folder};
};

TEST_F(ComConcurrency, ThreadsCreateConvertAndShareAnArray) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    SAFEARRAY* shared = SafeArrayCreateVector(VT_BSTR, 0, kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it. The rest is captured by reference,
        // which holds because the threads are joined before those locals go.
        threads.emplace_back([&, t] {
            host::HostScope bound(&host.binding());
            if (CoInitializeEx(nullptr, t % 2 ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED) != S_OK) ++failures;
            for (int r = 0; r < kRounds; ++r) {
                com::ComPtr<comtest::ICounter> counter;
                if (CoCreateInstance(kCounterClass, nullptr, CLSCTX_INPROC_SERVER, comtest::IID_ICounter,
                                     counter.PutVoid()) != S_OK) {
                    ++failures;
                    continue;
                }
                LONG n = 0;
                counter->Next(&n);
                com::Variant v;
                v->vt = VT_I4;
                // Rounds stay below 1000, so a value names its thread and round: thread 3 in round
                // 199 writes 3199.
                v->lVal = t * 1000 + r;
                if (VariantChangeType(v.Get(), v.Get(), 0, VT_BSTR) != S_OK) ++failures;
                LONG at = t;
                void* data = nullptr;
                if (SafeArrayAccessData(shared, &data) != S_OK) ++failures;
                // The array takes a copy and frees the one from the round before; v still owns its
                // own string.
                if (SafeArrayPutElement(shared, &at, v->bstrVal) != S_OK) ++failures;
                if (SafeArrayUnaccessData(shared) != S_OK) ++failures;
                // Re-registering the module while others create from it.
                if (r % 50 == 0)
                    com::RegisterInprocServer(u"kmpcounter2.dll", [](REFCLSID clsid, REFIID iid, void** object) {
                        if (clsid != kCounterClass) return CLASS_E_CLASSNOTAVAILABLE;
                        return com::MakeFactory<comtest::Counter>()->QueryInterface(iid, object);
                    });
            }
            CoUninitialize();
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shared->cLocks, 0u);
    // One string per slot: replaced copies were freed, and the Variants of the threads are gone.
    EXPECT_EQ(com::LiveBstrs(), kThreads);
    for (LONG t = 0; t < kThreads; ++t) {
        com::Bstr last;
        ASSERT_EQ(SafeArrayGetElement(shared, &t, last.Put()), S_OK);
        EXPECT_EQ(last.View(), nt::Widen(std::to_string(t * 1000 + kRounds - 1)));
    }
    EXPECT_EQ(SafeArrayDestroy(shared), S_OK);
}

}  // namespace
