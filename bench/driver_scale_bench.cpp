// What grows with the number of LUNs, on LUNs of eight paths each that
// share their eight nexuses, the policies of the LUNs taking the six in
// turn:
//   BM_Claim/luns            MPIO's claim of every path, as the driver
//                            sees it: attaching the path to its LUN, its
//                            path identifier, its verification and whether
//                            it may carry I/O; one nexus after the other
//   BM_NexusFailure/luns     the lock hold of a path failure that fails
//                            its nexus
//   BM_NexusRecovery/luns    the lock holds of that path's verification,
//                            which brings the nexus back, and of its return
//                            to use
// The times are the driver's own (manual timing): building and tearing
// down the hosts is left out. Counters: ns_per_path (claim) and ns_per_lun
// (failure, recovery), whose growth from 64 to 1024 LUNs run.sh checks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "bench_host.h"

namespace {

using bench::BenchHost;
using Clock = std::chrono::steady_clock;

constexpr int kPathsPerLun = 8;
constexpr ULONG kPolicies[] = {DSM_LB_FAIL_OVER_ONLY, DSM_LB_ROUND_ROBIN,       DSM_LB_ROUND_ROBIN_SUBSET,
                               DSM_LB_DYN_LEAST_QUEUE_DEPTH, DSM_LB_LEAST_WEIGHT_PATH, DSM_LB_STATIC};

// A host whose LUNs were claimed one nexus after the other: paths[lun][i]
// is path i of the LUN. Returns the claim's time.
double ClaimLuns(BenchHost& host, int luns, std::vector<std::vector<PDSM_DEVICE>>* paths) {
    host::HostScope scope(host.binding());
    PDSM_CONTEXT ctx = host.context();
    paths->assign(static_cast<size_t>(luns), {});
    std::vector<int> numbers;
    for (int lun = 0; lun < luns; ++lun) numbers.push_back(host.NextLunNumber());
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kPathsPerLun; ++i) {
        for (int lun = 0; lun < luns; ++lun) {
            PDSM_DEVICE path = host.NewPath(numbers[static_cast<size_t>(lun)], i);
            if (!path) continue;
            host.ClaimPath(path);
            (*paths)[static_cast<size_t>(lun)].push_back(path);
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The policies, and one request for each LUN, so that every LUN has
    // chosen its paths.
    std::vector<PVOID> words(kPathsPerLun + 1);
    auto ids = reinterpret_cast<PDSM_IDS>(words.data());
    SCSI_REQUEST_BLOCK srb{};
    srb.CdbLength = 10;
    srb.Cdb[0] = 0x28;
    for (int lun = 0; lun < luns; ++lun) {
        const std::vector<PDSM_DEVICE>& lunPaths = (*paths)[static_cast<size_t>(lun)];
        {
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&ctx->SpinLock, &lock);
            DsmInstallPolicy(ctx, lunPaths[0]->Group, kPolicies[lun % 6]);
            KeReleaseInStackQueuedSpinLock(&lock);
        }
        ids->Count = static_cast<ULONG>(lunPaths.size());
        for (size_t i = 0; i < lunPaths.size(); ++i) ids->IdList[i] = lunPaths[i];
        NTSTATUS status = 0;
        DsmLBGetPath(ctx, &srb, ids, nullptr, &status);
    }
    return seconds;
}

void BM_Claim(benchmark::State& state) {
    const int luns = static_cast<int>(state.range(0));
    double total = 0;
    for (auto _ : state) {
        auto host = std::make_unique<BenchHost>("claim");
        std::vector<std::vector<PDSM_DEVICE>> paths;
        const double seconds = ClaimLuns(*host, luns, &paths);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["ns_per_path"] =
        total * 1e9 / (static_cast<double>(state.iterations()) * luns * kPathsPerLun);
}
BENCHMARK(BM_Claim)->Arg(64)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One host per number of LUNs, claimed once for both nexus benchmarks.
struct ScaleHost {
    std::unique_ptr<BenchHost> host;
    std::vector<std::vector<PDSM_DEVICE>> paths;
};

ScaleHost& HostWith(int luns) {
    static std::map<int, ScaleHost> hosts;
    ScaleHost& h = hosts[luns];
    if (!h.host) {
        h.host = std::make_unique<BenchHost>("scale");
        ClaimLuns(*h.host, luns, &h.paths);
    }
    return h;
}

// The lock hold of one transition of the path, in seconds.
double Hold(PDSM_CONTEXT ctx, PDSM_DEVICE path, LONG state) {
    const Clock::time_point start = Clock::now();
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&ctx->SpinLock, &lock);
    DsmSetPathState(ctx, path, state);
    KeReleaseInStackQueuedSpinLock(&lock);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fails path 0 of the first LUN, with it the nexus every LUN's path 0 runs
// through, and brings it back; times the failure (recovery FALSE) or the
// recovery.
void NexusFailureAndRecovery(benchmark::State& state, bool recovery) {
    const int luns = static_cast<int>(state.range(0));
    ScaleHost& h = HostWith(luns);
    host::HostScope scope(h.host->binding());
    PDSM_CONTEXT ctx = h.host->context();
    PDSM_DEVICE victim = h.paths[0][0];
    double total = 0;
    for (auto _ : state) {
        const double failure = Hold(ctx, victim, PATH_FAILED);
        const double back = Hold(ctx, victim, PATH_VERIFIED) + Hold(ctx, victim, PATH_IN_USE);
        const double seconds = recovery ? back : failure;
        state.SetIterationTime(seconds);
        total += seconds;
    }
    if (victim->Nexus->State != NEXUS_NORMAL || victim->PathState != PATH_IN_USE) {
        state.SkipWithError("the nexus did not come back");
    }
    state.counters["ns_per_lun"] = total * 1e9 / (static_cast<double>(state.iterations()) * luns);
}

void BM_NexusFailure(benchmark::State& state) { NexusFailureAndRecovery(state, false); }
void BM_NexusRecovery(benchmark::State& state) { NexusFailureAndRecovery(state, true); }
BENCHMARK(BM_NexusFailure)->Arg(64)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NexusRecovery)->Arg(64)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
