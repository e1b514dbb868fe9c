// Brask's two listings against the library calls they make, on a lab host
// of 256 and 1024 LUNs with eight Fibre Channel paths each, in process:
//   BM_BraskLunList/luns      brask lun list, the whole run
//   BM_LibraryLunList/luns    DSMInitialize, DSMGetNumberMpioLUNs, DSMGetAllLunsEx
//   BM_BraskPathList/luns     brask path list (every LUN), the whole run
//   BM_LibraryPathList/luns   DSMInitialize, DSMGetNumberMpioLUNs, ZantorGetAllDiskInfoEx
//                             and ParseDiskInfoKaldo of every LUN
// Both sides join COM and set its security as the tool does. brask_run.sh
// prints the ratios and the cost per LUN x path.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "brask.h"
#include "com/com.h"
#include "com/objbase.h"
#include "eventlog/eventlog.h"
#include "lab/daemon/win32_calls.h"
#include "bench_lab.h"
#include "lab/hosts/lab.h"
#include "lab/tests/temp_dir.h"
#include "registry/registry.h"
#include "wmi/service.h"

namespace {

struct BenchLab {
    explicit BenchLab(int luns)
        : lab(lab::ParseDescription(bench::EightPathDescription(luns)), dir.path(), lab::HostOptions{false, true}) {
        registry::RegisterCalls();
        eventlog::RegisterCalls();
        wmi::RegisterCalls();
        lab::RegisterWin32Calls();
        lab.Boot();
    }
    lab_test::TempDir dir{"brask-bench"};
    lab::Lab lab;
};

BenchLab& LabOf(int luns) {
    static std::map<int, std::unique_ptr<BenchLab>> labs;
    auto& l = labs[luns];
    if (!l) l = std::make_unique<BenchLab>(luns);
    return *l;
}

class NullOutput : public brask::Output {
public:
    void Write(std::u16string_view text) override { bytes += text.size(); }
    size_t bytes = 0;
};

// One run of the tool as a process makes it, and what the end of the
// process undoes.
void RunBrask(benchmark::State& state, std::vector<std::u16string> args) {
    BenchLab& l = LabOf(static_cast<int>(state.range(0)));
    host::HostScope scope(&l.lab.hosts().front()->binding());
    args.insert(args.begin(), u"brask");
    std::vector<const WCHAR*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    for (auto _ : state) {
        NullOutput out;
        brask::Brask b(out);
        if (b.Run(static_cast<int>(args.size()), argv.data()) != 0) state.SkipWithError("brask failed");
        if (b.ComJoined()) {
            DSMUninitialize();
            CoUninitialize();
        }
        com::ResetProcessSecurityForTests();
        benchmark::DoNotOptimize(out.bytes);
    }
}

// The library's side: COM as the tool joins it, then the calls.
template <typename Calls>
void RunLibrary(benchmark::State& state, Calls calls) {
    BenchLab& l = LabOf(static_cast<int>(state.range(0)));
    host::HostScope scope(&l.lab.hosts().front()->binding());
    for (auto _ : state) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                             nullptr, 0, nullptr);
        ULONG count = 0;
        if (DSMInitialize(0) != 0 || DSMGetNumberMpioLUNs(&count) != 0 || !calls(count))
            state.SkipWithError("library failed");
        DSMUninitialize();
        CoUninitialize();
        com::ResetProcessSecurityForTests();
    }
}

void BM_BraskLunList(benchmark::State& state) { RunBrask(state, {u"lun", u"list"}); }

void BM_LibraryLunList(benchmark::State& state) {
    RunLibrary(state, [](ULONG count) {
        const size_t bytes = offsetof(_DSM_DISKS, Disks) + sizeof(_DSM_DISKINFO) * (count + 1);
        auto* disks = static_cast<PDSM_DISKS>(CoTaskMemAlloc(bytes));
        std::memset(disks, 0, bytes);
        bool ok = DSMGetAllLunsEx(disks) == 0;
        CoTaskMemFree(disks);
        return ok;
    });
}

void BM_BraskPathList(benchmark::State& state) { RunBrask(state, {u"path", u"list"}); }

void BM_LibraryPathList(benchmark::State& state) {
    RunLibrary(state, [](ULONG) {
        WmiObjectList objects;
        LONG n = 0;
        bool ok = ZantorGetAllDiskInfoEx(objects, n) == 0;
        for (IWbemClassObject* o : objects) {
            PZANTOR_DISKINFO disk = nullptr;
            if (ParseDiskInfoKaldo(o, &disk) != 0) ok = false;
            CoTaskMemFree(disk);
            o->Release();
        }
        return ok;
    });
}

BENCHMARK(BM_BraskLunList)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryLunList)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BraskPathList)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryPathList)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
