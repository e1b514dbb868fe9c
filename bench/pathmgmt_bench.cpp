// IPathMgmt's enumerations through the marshalling against the same calls
// made in the service's own process, in the same run:
//   BM_InProcess/EnumVirtualDisks/luns   the canned service's records, made and freed
//   BM_Remote/EnumVirtualDisks/luns      the same through a proxy on host2: the call
//                                        over the channel's Unix socket to a relay
//                                        (as labd relays it) and on to the service's
//                                        apartment thread on host1, the records
//                                        encoded, sent back and decoded
//   .../EnumeratePaths/luns              EnumeratePaths for every LUN (8 paths each)
// The service runs in this process behind the relay, so the remote figure
// has one socket hop where two processes would have two. Each call is one
// round trip whatever the number of records.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "channel/server.h"
#include "com/remoting.h"
#include "host/binding.h"
#include "tarnwell/tests/canned_pathmgmt.h"
#include "win32/winuser.h"

namespace {

constexpr ULONG kPaths = 8;

// Two hosts behind a relay on a Unix socket; host1 serves CPathMgmt with
// `luns` LUNs from an apartment thread.
class Relay {
public:
    explicit Relay(ULONG luns) : folder_(MakeFolder()) {
        host1_.name = "host1";
        host1_.com = &classes1_;
        host2_.name = "host2";
        host2_.com = &classes2_;
        tarnwell::RegisterPathMgmtMarshaller();
        com::RegisterCalls([this](const std::string& name) -> host::HostBinding* {
            return name == "host1" ? &host1_ : name == "host2" ? &host2_ : nullptr;
        });
        server_ = std::make_unique<channel::Server>((folder_ / "labd.sock").string(), [this](const std::string& name) {
            return name == "host1" ? &host1_ : &host2_;
        });
        setenv("LAB_SOCKET", server_->SocketPath().c_str(), 1);
        setenv("LAB_HOST", "host2", 1);
        service_ = std::thread([this, luns] {
            host::HostScope scope(&host1_);
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            auto object = com::MakeObject<tarnwelltest::CannedPathMgmt>(luns, kPaths);
            auto factory = com::MakeObject<com::ClassFactory>([object]() -> IUnknown* {
                object->AddRef();
                return object->Unknown();
            });
            DWORD cookie = 0;
            CoRegisterClassObject(CLSID_CPathMgmt, factory->Unknown(), CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie);
            factory.Reset();
            {
                std::lock_guard g(mu_);
                thread_ = GetCurrentThreadId();
            }
            ready_.notify_all();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            CoRevokeClassObject(cookie);
            object.Reset();
            CoUninitialize();
        });
        std::unique_lock g(mu_);
        ready_.wait(g, [&] { return thread_ != 0; });
    }
    ~Relay() {
        PostThreadMessageW(thread_, WM_QUIT, 0, 0);
        service_.join();
        server_.reset();
        unsetenv("LAB_SOCKET");
        unsetenv("LAB_HOST");
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

private:
    static std::filesystem::path MakeFolder() {
        std::string t = (std::filesystem::temp_directory_path() / "pathmgmtbench-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return t;
    }

    std::filesystem::path folder_;
    host::HostBinding host1_, host2_;
    com::HostClasses classes1_, classes2_;
    std::unique_ptr<channel::Server> server_;
    std::thread service_;
    std::mutex mu_;
    std::condition_variable ready_;
    DWORD thread_ = 0;
};

com::ComPtr<IPathMgmt> Connect() {
    std::u16string name = u"host1";
    COSERVERINFO info{0, name.data(), nullptr, 0};
    MULTI_QI qi{&IID_IPathMgmt, nullptr, S_OK};
    com::ComPtr<IPathMgmt> p;
    if (SUCCEEDED(CoCreateInstanceEx(CLSID_CPathMgmt, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi)) && SUCCEEDED(qi.hr))
        p.Attach(static_cast<IPathMgmt*>(qi.pItf));
    return p;
}

void EnumVirtualDisks(IPathMgmt* p, benchmark::State& state) {
    _VD_INFO_BUFFER b{};
    if (p->EnumVirtualDisks(&b) != S_OK || b.ulNumEntries != static_cast<ULONG>(state.range(0)))
        state.SkipWithError("EnumVirtualDisks failed");
    tarnwell::FreeVirtualDisks(&b);
}

void EnumerateAllPaths(IPathMgmt* p, benchmark::State& state) {
    for (ULONG lun = 0; lun < static_cast<ULONG>(state.range(0)); ++lun) {
        _VD_PATH_INFO_ARRAY a{};
        if (p->EnumeratePaths(tarnwelltest::Serial(lun).c_str(), &a) != S_OK || a.size != kPaths)
            state.SkipWithError("EnumeratePaths failed");
        tarnwell::FreePaths(&a);
    }
}

template <void (*Call)(IPathMgmt*, benchmark::State&)>
void BM_InProcess(benchmark::State& state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        auto p = com::MakeObject<tarnwelltest::CannedPathMgmt>(static_cast<ULONG>(state.range(0)), kPaths);
        for (auto _ : state) Call(p.Get(), state);
    }
    state.counters["records"] = static_cast<double>(state.range(0));
    CoUninitialize();
}

template <void (*Call)(IPathMgmt*, benchmark::State&)>
void BM_Remote(benchmark::State& state) {
    Relay relay(static_cast<ULONG>(state.range(0)));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        com::ComPtr<IPathMgmt> p = Connect();
        if (!p) {
            state.SkipWithError("no connection to the service");
        } else {
            for (auto _ : state) Call(p.Get(), state);
        }
    }
    state.counters["records"] = static_cast<double>(state.range(0));
    CoUninitialize();
}

BENCHMARK(BM_InProcess<EnumVirtualDisks>)->Name("BM_InProcess/EnumVirtualDisks")->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Remote<EnumVirtualDisks>)->Name("BM_Remote/EnumVirtualDisks")->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InProcess<EnumerateAllPaths>)->Name("BM_InProcess/EnumeratePaths")->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Remote<EnumerateAllPaths>)->Name("BM_Remote/EnumeratePaths")->Arg(64)->Arg(256)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
