// The driver's per-request path, measured against the lock floor (one
// uncontended acquire and release of the driver's spin lock) in the same run:
//   BM_LockFloor                       the floor
//   BM_LBGetPath/policy/paths          DsmLBGetPath alone, 1 to 32 paths
//   BM_RoundTrip/policy/outstanding/o  categorize, set completion, completion,
//                                      with 1 to 1024 requests in flight,
//                                      completed in order (o=0) or not (o=1)
//   BM_Threads/lunPerThread            the round trip on 1 to 16 threads, all on
//                                      one LUN (0) or each on its own LUN (1)
// The tracking nodes come from the simulated kernel's lookaside list, which
// caches freed entries as the kernel does.
// Counters: pool_allocs_per_io counts pool allocations other than the
// tracking lookaside's, per request (the target is 0).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsm_lb.h"
#include "tests/reports.h"
#include "host/binding.h"
#include "kernel/kernel_state.h"
#include "registry/registry.h"

namespace {

// A simulated host with a driver context and LUNs, without MPIO.
class BenchHost {
public:
    BenchHost() : kernel_("bench") {
        binding_.name = "bench";
        binding_.kernel = &kernel_;
        binding_.registry = &registry_;
        host::HostScope scope(&binding_);
        kernel_.UseVirtualClock(true);
        ctx_ = static_cast<PDSM_CONTEXT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_CONTEXT), DSM_TAG_CONTEXT));
        std::memset(ctx_, 0, sizeof(*ctx_));
        KeInitializeSpinLock(&ctx_->SpinLock);
        InitializeListHead(&ctx_->PathList);
        InitializeListHead(&ctx_->GroupList);
        InitializeListHead(&ctx_->NexusList);
        InitializeListHead(&ctx_->TpgList);
        InitializeListHead(&ctx_->OrphanedRequests);
        ExInitializeNPagedLookasideList(&ctx_->TrackingLookaside, nullptr, nullptr, 0, DSM_TRACKING_NODE_SIZE,
                                        DSM_TAG_TRACKING, 0);
        ctx_->SettingFlags = DSM_FLAG_ISCSI_LEAST_PREFERRED;
        ctx_->DefaultLoadBalanceType = DSM_LB_ROUND_ROBIN;
        ctx_->EventLogLevel = 0;
        std::memset(&globals_, 0, sizeof(globals_));
        static const char16_t kSupported[] = u"KORVEL  LUN             \0";
        globals_.SupportedDeviceList.Buffer = const_cast<char16_t*>(kSupported);
        globals_.SupportedDeviceList.Length = sizeof(kSupported) - sizeof(char16_t);
        globals_.SupportedDeviceList.MaximumLength = sizeof(kSupported);
        globals_.MpioGeneration = 2;
        globals_.Context = ctx_;
        ctx_->Globals = &globals_;
    }
    ~BenchHost() {
        host::HostScope scope(&binding_);
        DsmTeardownModel(ctx_);
        while (!IsListEmpty(&ctx_->OrphanedRequests)) {
            ExFreeToNPagedLookasideList(&ctx_->TrackingLookaside, RemoveHeadList(&ctx_->OrphanedRequests));
        }
        ExDeleteNPagedLookasideList(&ctx_->TrackingLookaside);
        KeUninitializeSpinLock(&ctx_->SpinLock);
        ExFreePoolWithTag(ctx_, DSM_TAG_CONTEXT);
    }

    host::HostBinding* binding() { return &binding_; }
    PDSM_CONTEXT context() { return ctx_; }
    kernel::KernelState& kernel() { return kernel_; }

    // The LUN of a benchmark's arguments, made once: `count` optimized FCP
    // paths, in use, each on its own nexus.
    const std::vector<PDSM_DEVICE>& Lun(ULONG policy, int count) {
        auto key = std::make_pair(policy, count);
        auto it = luns_.find(key);
        if (it == luns_.end()) it = luns_.emplace(key, MakeLun(policy, count)).first;
        return it->second;
    }

    // A new LUN of `count` optimized FCP paths, in use, each on its own nexus.
    std::vector<PDSM_DEVICE> MakeLun(ULONG policy, int count) {
        host::HostScope scope(&binding_);
        int number = nextLun_++;
        UCHAR lun = static_cast<UCHAR>(number);
        std::string serial = "BENCH-" + std::to_string(number);
        std::vector<uint8_t> descriptor = dsm_test::MakeDescriptor({serial});
        std::vector<PDSM_DEVICE> paths;
        for (int i = 0; i < count; ++i) {
            auto path = static_cast<PDSM_DEVICE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_DEVICE), DSM_TAG_DEVICE));
            std::memset(path, 0, sizeof(*path));
            path->PathInfo.Protocol = PROT_FCP;
            UCHAR at = static_cast<UCHAR>(i + 1);
            SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), at, 0, at, lun};
            DsmSetPathAddress(path, &address);
            InitializeListHead(&path->ActiveLink);
            InitializeListHead(&path->ReservationLink);
            path->PathFlags = DSM_PATH_ENABLED;
            path->TpgId = DSM_TPG_ID_NONE;
            path->PathInfo.PathWeight = DSM_DEFAULT_PATH_WEIGHT;
            if (!NT_SUCCESS(DsmAttachPathToLun(ctx_, path, reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data())))) {
                ExFreePoolWithTag(path, DSM_TAG_DEVICE);
                continue;
            }
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&ctx_->SpinLock, &lock);
            ULONG id = DsmNexusId(ctx_, path);
            PDSM_NEXUS nexus = DsmFindNexus(ctx_, id);
            if (nexus) {
                DsmLinkPathToNexus(ctx_, path, nexus);
            } else {
                DsmCreateNexus(ctx_, path, id);
            }
            DsmSetPathState(ctx_, path, PATH_ASSIGNED);
            DsmSetPathState(ctx_, path, PATH_VERIFIED);
            DsmSetPathState(ctx_, path, PATH_IN_USE);
            KeReleaseInStackQueuedSpinLock(&lock);
            paths.push_back(path);
        }
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&ctx_->SpinLock, &lock);
        DsmInstallPolicy(ctx_, paths[0]->Group, policy);
        KeReleaseInStackQueuedSpinLock(&lock);
        return paths;
    }

private:
    kernel::KernelState kernel_;
    registry::Registry registry_;
    host::HostBinding binding_;
    PDSM_CONTEXT ctx_ = nullptr;
    DSM_GLOBALS globals_{};
    int nextLun_ = 0;
    std::map<std::pair<ULONG, int>, std::vector<PDSM_DEVICE>> luns_;
};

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
