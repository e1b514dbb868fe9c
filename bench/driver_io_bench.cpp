// The driver's per-request path, measured against the lock floor (one
// uncontended acquire and release of the driver's spin lock) in the same run:
//   BM_LockFloor                       the floor
//   BM_LBGetPath/policy/paths          DsmLBGetPath alone, 1 to 32 paths
//   BM_RoundTrip/policy/outstanding/o  categorize, set completion, completion,
//                                      with 1 to 1024 requests in flight,
//                                      completed in order (o=0) or not (o=1)
//   BM_RoundTripPaths/policy/paths     the round trip of one request at a time
//                                      on a LUN of 2, 4 or 8 paths
//   BM_Threads/lunPerThread            the round trip on 1 to 16 threads, all on
//                                      one LUN (0) or each on its own LUN (1)
// driver_scale_bench.cpp adds what grows with the number of LUNs.
// The tracking nodes come from the simulated kernel's lookaside list, which
// caches freed entries as the kernel does.
// Counters: pool_allocs_per_io counts pool allocations other than the
// tracking lookaside's, per request (the target is 0).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench_host.h"

namespace {

using bench::BenchHost;

BenchHost* g_host = nullptr;

// MPIO's list of a LUN's DSM identifiers.
struct IdList {
    explicit IdList(const std::vector<PDSM_DEVICE>& paths) : words(paths.size() + 1, nullptr) {
        ids()->Count = static_cast<ULONG>(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) ids()->IdList[i] = paths[i];
    }
    PDSM_IDS ids() { return reinterpret_cast<PDSM_IDS>(words.data()); }
    std::vector<PVOID> words;
};

// One request as MPIO holds it, with the path identifier → path map of its LUN.
struct Request {
    IRP irp{};
    SCSI_REQUEST_BLOCK srb{};
    DSM_COMPLETION_INFO completion{};
    PDSM_DEVICE path = nullptr;

    Request() {
        IoInitializeIrpSim(&irp);
        srb.Length = sizeof(srb);
        srb.CdbLength = 10;
        srb.Cdb[0] = 0x28;  // READ(10), 8 blocks
        srb.Cdb[8] = 8;
        srb.SrbStatus = SRB_STATUS_SUCCESS;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(&irp);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb;
    }
};

// The path whose nexus has this identifier (MPIO keeps such a map).
PDSM_DEVICE PathOf(const std::vector<PDSM_DEVICE>& paths, PVOID pathId) {
    ULONG id = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pathId));
    for (PDSM_DEVICE p : paths) {
        if (p->PathInfo.PathId == id) return p;
    }
    return nullptr;
}

inline void Send(PDSM_CONTEXT ctx, const std::vector<PDSM_DEVICE>& paths, IdList& list, Request& r) {
    PVOID pathId = nullptr;
    NTSTATUS status = 0;
    if (DsmCategorizeRequest(ctx, list.ids(), &r.irp, &r.srb, nullptr, &pathId, &status) != DSM_PATH_SET) {
        r.path = nullptr;
        return;
    }
    r.path = PathOf(paths, pathId);
    DsmSetCompletion(ctx, r.path, &r.irp, &r.srb, &r.completion);
}

inline void Complete(Request& r) {
    if (!r.path) return;
    r.completion.DsmCompletionRoutine(r.path, &r.irp, &r.srb, r.completion.DsmContext);
    r.path = nullptr;
}

uint64_t NonLookasideAllocations(kernel::KernelState& k) {
    return k.AllocationAttempts() - k.Usage(DSM_TAG_TRACKING).allocations;
}

const std::vector<int64_t> kPolicies = {DSM_LB_FAIL_OVER_ONLY, DSM_LB_ROUND_ROBIN,       DSM_LB_ROUND_ROBIN_SUBSET,
                                        DSM_LB_DYN_LEAST_QUEUE_DEPTH, DSM_LB_LEAST_WEIGHT_PATH, DSM_LB_STATIC};

// ---------------------------------------------------------------- benchmarks

void BM_LockFloor(benchmark::State& state) {
    host::HostScope scope(g_host->binding());
    PDSM_CONTEXT ctx = g_host->context();
    for (auto _ : state) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&ctx->SpinLock, &lock);
        benchmark::ClobberMemory();
        KeReleaseInStackQueuedSpinLock(&lock);
    }
}
BENCHMARK(BM_LockFloor);

void BM_LBGetPath(benchmark::State& state) {
    host::HostScope scope(g_host->binding());
    PDSM_CONTEXT ctx = g_host->context();
    const auto& paths = g_host->Lun(static_cast<ULONG>(state.range(0)), static_cast<int>(state.range(1)));
    IdList list(paths);
    SCSI_REQUEST_BLOCK srb{};
    srb.Cdb[0] = 0x28;
    srb.CdbLength = 10;
    NTSTATUS status = 0;
    DsmLBGetPath(ctx, &srb, list.ids(), nullptr, &status);  // the first request selects
    for (auto _ : state) {
        benchmark::DoNotOptimize(DsmLBGetPath(ctx, &srb, list.ids(), nullptr, &status));
    }
    state.counters["paths"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_LBGetPath)->ArgsProduct({kPolicies, {1, 2, 4, 8, 16, 32}});

void BM_RoundTrip(benchmark::State& state) {
    host::HostScope scope(g_host->binding());
    PDSM_CONTEXT ctx = g_host->context();
    const size_t outstanding = static_cast<size_t>(state.range(1));
    const bool outOfOrder = state.range(2) != 0;
    const auto& paths = g_host->Lun(static_cast<ULONG>(state.range(0)), 4);
    IdList list(paths);
    std::vector<Request> window(outstanding);
    // outstanding - 1 requests stay in flight; each iteration sends one and
    // completes one (the oldest, or one at random).
    for (size_t i = 0; i + 1 < outstanding; ++i) Send(ctx, paths, list, window[i]);
    std::vector<uint32_t> order(1 << 16);
    std::mt19937 random(1);
    for (auto& o : order) o = static_cast<uint32_t>(random() % outstanding);
    size_t next = outstanding - 1;  // the free slot
    size_t tick = 0;
    const uint64_t allocationsBefore = NonLookasideAllocations(g_host->kernel());
    for (auto _ : state) {
        Send(ctx, paths, list, window[next]);
        size_t done = outOfOrder ? order[tick++ & 0xFFFF] : (next + 1) % outstanding;
        if (done == next && outstanding > 1) done = (next + 1) % outstanding;
        Complete(window[done]);
        next = done;
    }
    const uint64_t allocations = NonLookasideAllocations(g_host->kernel()) - allocationsBefore;
    for (Request& r : window) Complete(r);
    state.counters["pool_allocs_per_io"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->ArgsProduct({kPolicies, {1, 1024}, {0, 1}});
BENCHMARK(BM_RoundTrip)->ArgsProduct({{DSM_LB_DYN_LEAST_QUEUE_DEPTH}, {8, 64}, {0, 1}});

// The round trip of one request at a time on a LUN of 2, 4 or 8 paths.
void BM_RoundTripPaths(benchmark::State& state) {
    host::HostScope scope(g_host->binding());
    PDSM_CONTEXT ctx = g_host->context();
    const auto& paths = g_host->Lun(static_cast<ULONG>(state.range(0)), static_cast<int>(state.range(1)));
    IdList list(paths);
    Request r;
    for (auto _ : state) {
        Send(ctx, paths, list, r);
        Complete(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTripPaths)->ArgsProduct({kPolicies, {2, 4, 8}});

std::vector<PDSM_DEVICE> g_shared;
std::vector<std::vector<PDSM_DEVICE>> g_perThread;

void BM_Threads(benchmark::State& state) {
    host::HostScope scope(g_host->binding());
    PDSM_CONTEXT ctx = g_host->context();
    const auto& paths = state.range(0) ? g_perThread[state.thread_index()] : g_shared;
    IdList list(paths);
    std::vector<Request> window(8);
    size_t slot = 0;
    for (auto _ : state) {
        Complete(window[slot]);
        Send(ctx, paths, list, window[slot]);
        slot = (slot + 1) % window.size();
    }
    for (Request& r : window) Complete(r);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Threads)->Arg(0)->Arg(1)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    auto host = std::make_unique<BenchHost>();
    g_host = host.get();
    g_shared = host->MakeLun(DSM_LB_DYN_LEAST_QUEUE_DEPTH, 4);
    for (int t = 0; t < 16; ++t) g_perThread.push_back(host->MakeLun(DSM_LB_DYN_LEAST_QUEUE_DEPTH, 4));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_shared.clear();
    g_perThread.clear();
    host.reset();
    return 0;
}
