// Tarnwell's enumerations on a lab host of 1024 LUNs with eight Fibre
// Channel paths each, in the same run:
//   BM_InService/EnumVirtualDisks/luns    CPathMgmt called in the service's process
//   BM_Remote/EnumVirtualDisks/luns       the same object through a proxy on host2: the
//                                         call over the channel's Unix socket to the relay
//                                         (as labd relays it) and on to the service's
//                                         apartment thread on host1, and back
//   .../EnumeratePaths/luns               EnumeratePaths of every LUN
// The service runs in this process behind the relay, so the remote figure
// has one socket hop where two processes would have two.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "channel/server.h"
#include "com/com.h"
#include "com/objbase.h"
#include "com/remoting.h"
#include "errors.h"
#include "eventlog/eventlog.h"
#include "lab/daemon/win32_calls.h"
#include "bench_lab.h"
#include "lab/hosts/lab.h"
#include "lab/tests/temp_dir.h"
#include "pathmgmt_impl.h"
#include "quillon/quillon.h"
#include "registry/registry.h"
#include "wmi/service.h"
#include "win32/winuser.h"

namespace {

// A booted lab in its own temporary folder. `dir` is declared before `lab` because the lab's
// constructor takes the folder's path, and so it also outlives the lab.
struct BenchLab {
    explicit BenchLab(int luns)
        : lab(lab::ParseDescription(bench::EightPathDescription(luns)), dir.path(), lab::HostOptions{false, true}) {
        // The call handlers are registered before Boot, so they are in place when the hosts start.
        registry::RegisterCalls();
        eventlog::RegisterCalls();
        wmi::RegisterCalls();
        lab::RegisterWin32Calls();
        lab.Boot();
    }
    // The first host of the description; the benchmarks use it as the service's machine.
    host::HostBinding& host1() { return lab.hosts().front()->binding(); }
    lab_test::TempDir dir{"tarnwell-bench"};
    lab::Lab lab;
};

// Keeps one lab for each LUN count, so the in-service and remote runs at 1024 LUNs measure the
// same booted lab and the boot is paid for once. The references stay valid as the map grows, since
// each lab sits behind its own pointer.
BenchLab& LabOf(int luns) {
    static std::map<int, std::unique_ptr<BenchLab>> labs;
    auto& l = labs[luns];
    // operator[] leaves an empty pointer for a new count. If building the lab throws, the pointer
    // stays empty and the next call tries again.
    if (!l) l = std::make_unique<BenchLab>(luns);
    return *l;
}

// Adding 10000 keeps the number at five digits: LUN 7 gives BenchLun10007 and LUN 1023 gives
// BenchLun11023.
std::u16string SerialOf(int lun) { return nt::Widen("BenchLun" + std::to_string(10000 + lun)); }

// One call fetches the whole list. The check and the freeing are part of the timed work in both
// the in-service and the remote figure.
void EnumVirtualDisks(IPathMgmt* p, benchmark::State& state) {
    // Starts zeroed, so a call that fails before filling it leaves no stray pointers for
    // FreeVirtualDisks.
    _VD_INFO_BUFFER b{};
    if (p->EnumVirtualDisks(&b) != S_OK || b.ulNumEntries != static_cast<ULONG>(state.range(0)))
        state.SkipWithError("EnumVirtualDisks failed");
    tarnwell::FreeVirtualDisks(&b);
}

// Makes one call per LUN, so an iteration at 1024 LUNs is 1024 calls, and in the remote case as
// many round trips.
void EnumerateAllPaths(IPathMgmt* p, benchmark::State& state) {
    for (int lun = 0; lun < state.range(0); ++lun) {
        _VD_PATH_INFO_ARRAY a{};
        if (p->EnumeratePaths(SerialOf(lun).c_str(), &a) != S_OK || a.size != 8) state.SkipWithError("EnumeratePaths failed");
        tarnwell::FreePaths(&a);
    }
}

// The service's side: its apartment, the library, the class object.
class Service {
public:
    // Starts the apartment thread and returns once the class object is registered, so a client
    // created afterwards can activate it at once.
    explicit Service(host::HostBinding& host) {
        thread_ = std::thread([this, &host] {
            host::HostScope scope(&host);
            // A single-threaded apartment receives its calls through the message loop below, so
            // that loop has to run for the service to answer.
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            tarnwell::MakeErrStrMap();
            DSMInitialize(1);
            auto factory = com::MakeObject<tarnwell::CPathMgmtFactory>(nullptr);
            DWORD cookie = 0;
            CoRegisterClassObject(CLSID_CPathMgmt, factory->Unknown(), CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie);
            // The registration holds its own reference, so the factory lives on until the class
            // object is revoked.
            factory.Reset();
            {
                // Published only after registration, since a nonzero id is what the constructor
                // waits for.
                std::lock_guard g(mu_);
                id_ = GetCurrentThreadId();
            }
            ready_.notify_all();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // Undone in reverse order: no new activations first, then the library, then COM, all
            // on the thread that set them up.
            CoRevokeClassObject(cookie);
            DSMUninitialize();
            CoUninitialize();
        });
        std::unique_lock g(mu_);
        // The predicate covers both a spurious wake-up and a notify that came before the wait
        // began.
        ready_.wait(g, [&] { return id_ != 0; });
    }
    // WM_QUIT makes GetMessageW return 0, which ends the loop and lets the thread clean up. The
    // join must finish before the members the thread uses are destroyed.
    ~Service() {
        PostThreadMessageW(id_, WM_QUIT, 0, 0);
        thread_.join();
    }

private:
    // Assigned in the constructor's body and not in an initialiser, so the mutex and condition
    // below exist before the thread runs.
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable ready_;
    DWORD id_ = 0;
};

template <void (*Call)(IPathMgmt*, benchmark::State&)>
void BM_InService(benchmark::State& state) {
    BenchLab& l = LabOf(static_cast<int>(state.range(0)));
    // Makes this thread act as host1 until the function returns, so it comes before the COM and
    // library calls.
    host::HostScope scope(&l.host1());
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    tarnwell::MakeErrStrMap();
    DSMInitialize(1);
    {
        auto factory = com::MakeObject<tarnwell::CPathMgmtFactory>(nullptr);
        com::ComPtr<IPathMgmt> p;
        // Goes straight to the factory, with no class registration and no proxy, so the figure
        // holds only the method's own work.
        factory->CreateInstance(nullptr, IID_IPathMgmt, reinterpret_cast<void**>(p.Put()));
        Call(p.Get(), state);  // the first call's warm-up (WMI's and the library's) is not measured
        for (auto _ : state) Call(p.Get(), state);
    }
    DSMUninitialize();
    CoUninitialize();
    state.counters["lun_paths"] = static_cast<double>(state.range(0) * 8);
}

template <void (*Call)(IPathMgmt*, benchmark::State&)>
void BM_Remote(benchmark::State& state) {
    // The set-up runs from the outside in: host2, the relay, the service on host1, then the
    // client's apartment and proxy. The teardown follows the reverse order.
    BenchLab& l = LabOf(static_cast<int>(state.range(0)));
    host::HostBinding host2;
    com::HostClasses classes2;
    host2.name = "host2";
    host2.com = &classes2;
    tarnwell::RegisterPathMgmtMarshaller();
    // Any name but host2 resolves to host1. The relay's lookup below must answer the same way.
    com::RegisterCalls([&](const std::string& name) -> host::HostBinding* {
        return name == "host2" ? &host2 : &l.host1();
    });
    auto server = std::make_unique<channel::Server>((l.dir.path() / "relay.sock").string(),
                                                    [&](const std::string& name) {
                                                        return name == "host2" ? &host2 : &l.host1();
                                                    });
    setenv("LAB_SOCKET", server->SocketPath().c_str(), 1);
    setenv("LAB_HOST", "host2", 1);
    {
        Service service(l.host1());
        // The client's thread joins the multithreaded apartment while the object lives in the
        // service thread's own, so each call has to cross over.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        {
            // COSERVERINFO takes a non-const name pointer, hence a named string that outlives the
            // call.
            std::u16string name = u"host1";
            COSERVERINFO info{0, name.data(), nullptr, 0};
            MULTI_QI qi{&IID_IPathMgmt, nullptr, S_OK};
            com::ComPtr<IPathMgmt> p;
            // Both the call's result and the interface's own must succeed. The pointer returned
            // already carries a reference, which Attach takes over without adding another.
            if (SUCCEEDED(CoCreateInstanceEx(CLSID_CPathMgmt, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi)) &&
                SUCCEEDED(qi.hr))
                p.Attach(static_cast<IPathMgmt*>(qi.pItf));
            if (!p) {
                state.SkipWithError("no connection to the service");
            } else {
                // An untimed first call, as in the in-service run, so that both figures start
                // warm.
                Call(p.Get(), state);
                for (auto _ : state) Call(p.Get(), state);
            }
        }
        CoUninitialize();
    }
    // The relay stops while host2 is still alive, since its lookup returns that local.
    server.reset();
    // An in-service benchmark runs after this one in the same process and must not find the
    // address of a closed socket.
    unsetenv("LAB_SOCKET");
    unsetenv("LAB_HOST");
    // 1024 LUNs give 8192 here, the number of paths behind one iteration.
    state.counters["lun_paths"] = static_cast<double>(state.range(0) * 8);
}

// Name replaces the template's spelling in the output, so the in-service and remote rows pair up
// by their last part.
BENCHMARK(BM_InService<EnumVirtualDisks>)->Name("BM_InService/EnumVirtualDisks")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Remote<EnumVirtualDisks>)->Name("BM_Remote/EnumVirtualDisks")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InService<EnumerateAllPaths>)->Name("BM_InService/EnumeratePaths")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Remote<EnumerateAllPaths>)->Name("BM_Remote/EnumeratePaths")->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
