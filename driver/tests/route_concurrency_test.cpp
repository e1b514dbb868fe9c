// I/O on several threads against administrative operations, policy changes
// and path failures. At quiescence every request was counted exactly once,
// no counter or weight is left over, no tracking node is left, and the
// active lists and counts are consistent.
#include <atomic>
#include <random>
#include <thread>

#include "route_fixture.h"

namespace lb_test {
namespace {

class RouteConcurrency : public RouteTest {
protected:
    void SetUp() override { ctx_->EventLogLevel = 0; }  // the test's event capture is single-threaded
};

// Four threads send and complete a fixed number of requests while one thread changes settings and
// another fails and restores paths, both until the I/O is done. The totals are read after the
// joins, when nothing changes them any more.
TEST_F(RouteConcurrency, IoAgainstAdministrationAndFailures) {
    const std::vector<PathSpec> three{PathSpec{}, PathSpec{}, PathSpec{.proxy = 1}};
    std::vector<std::vector<PDSM_DEVICE>> luns;
    const ULONG policies[] = {DSM_LB_ROUND_ROBIN, DSM_LB_FAIL_OVER_ONLY, DSM_LB_DYN_LEAST_QUEUE_DEPTH,
                              DSM_LB_LEAST_WEIGHT_PATH, DSM_LB_STATIC, DSM_LB_ROUND_ROBIN_SUBSET};
    UCHAR lun = 0;
    for (ULONG policy : policies) {
        luns.push_back(MakeLun("LUN-CC" + std::to_string(lun), policy, three, lun));
        ++lun;
    }

    constexpr int kIoThreads = 4;
    constexpr int kRequestsPerThread = 4000;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> tracked{0};
    std::atomic<uint64_t> refused{0};

    auto io = [&](int seed) {
        host::HostScope scope(&host_.binding());
        std::mt19937 random(seed);
        std::vector<Request> window(16);
        // Null marks a free slot. Each thread has its own window and sentOn, so neither needs a
        // lock, and at most 16 of its requests are outstanding at once.
        std::vector<PDSM_DEVICE> sentOn(window.size(), nullptr);
        auto finish = [&](size_t slot) {
            Request& r = window[slot];
            r.Complete(SRB_STATUS_SUCCESS);
            // Counts only requests that carry the driver's own completion routine, since these are
            // the ones expected to show up in NumberReads.
            if (r.completion.DsmCompletionRoutine == DsmIoCompletion) tracked.fetch_add(1);
            Finish(sentOn[slot], r);
            sentOn[slot] = nullptr;
        };
        for (int i = 0; i < kRequestsPerThread; ++i) {
            size_t slot = random() % window.size();
            if (sentOn[slot]) finish(slot);  // out of order: a random request of the window completes
            Request& r = window[slot];
            Read10(r, static_cast<USHORT>(1 + random() % 64));
            // A null path means the request was not sent. Its slot stays free, so finish never
            // runs for it.
            PDSM_DEVICE path = Send(luns[random() % luns.size()], r);
            if (path) {
                sentOn[slot] = path;
            } else {
                refused.fetch_add(1);
            }
        }
        // Drains the window; a request left open would still be outstanding when ExpectIdle runs.
        for (size_t slot = 0; slot < window.size(); ++slot) {
            if (sentOn[slot]) finish(slot);
        }
    };

    auto admin = [&] {
        host::HostScope scope(&host_.binding());
        std::mt19937 random(99);
        while (!stop.load()) {
            auto& paths = luns[random() % luns.size()];
            PDSM_DEVICE path = paths[random() % paths.size()];
            PDSM_LUN_GROUP group = path->Group;
            ULONG dsmId = path->PathInfo.DsmId;
            switch (random() % 5) {
                case 0: DsmAdminSetEnabled(ctx_, group, dsmId, FALSE); break;
                case 1: DsmAdminSetEnabled(ctx_, group, dsmId, TRUE); break;
                case 2: DsmAdminSetActive(ctx_, group, dsmId, random() % 2); break;
                case 3: DsmAdminSetWeight(ctx_, group, dsmId, 1 + random() % 100); break;
                case 4: {
                    // Rounds the block up to whole 8-byte words: 100 bytes would take 13 words, or
                    // 104 bytes. The uint64_t storage keeps it aligned and zeroed.
                    std::vector<uint64_t> words((DSM_POLICY_BLOCK_SIZE(paths.size()) + 7) / 8, 0);
                    auto block = reinterpret_cast<DSM_Load_Balance_Policy*>(words.data());
                    // The 6 must match the length of policies.
                    block->LoadBalancePolicy = policies[random() % 6];
                    block->DSMPathCount = static_cast<ULONG>(paths.size());
                    for (size_t i = 0; i < paths.size(); ++i) {
                        block->DSM_Paths[i].DsmPathId = DsmNexusIdOf(paths[i]->Nexus);
                        block->DSM_Paths[i].PathWeight = static_cast<ULONG>(10 * (i + 1));
                        block->DSM_Paths[i].PrimaryPath = i == 0;
                    }
                    DsmAdminSetPolicy(ctx_, group, block, static_cast<ULONG>(words.size() * 8));
                    break;
                }
            }
        }
    };

    auto failures = [&] {
        host::HostScope scope(&host_.binding());
        std::mt19937 random(7);
        while (!stop.load()) {
            auto& paths = luns[random() % luns.size()];
            PDSM_DEVICE path = paths[random() % paths.size()];
            {
                // The lock ends with this block, so I/O and administration can meet the failed
                // path before it is restored.
                Locked lock(ctx_);
                DsmSetPathState(ctx_, path, PATH_FAILED);
            }
            std::this_thread::yield();
            {
                // Both steps happen under one lock, so no other holder of it finds the path at
                // PATH_VERIFIED in between. As stop is tested only at the top of the loop, a path
                // failed here is also restored before the thread ends.
                Locked lock(ctx_);
                DsmSetPathState(ctx_, path, PATH_VERIFIED);
                DsmSetPathState(ctx_, path, PATH_IN_USE);
            }
        }
    };

    std::vector<std::thread> workers;
    for (int t = 0; t < kIoThreads; ++t) workers.emplace_back(io, t + 1);
    std::thread adminThread(admin);
    std::thread failureThread(failures);
    // I/O is joined first and stop is set after it, so the disturbance lasts as long as the
    // requests do. Setting stop earlier would let the last ones run unopposed.
    for (auto& w : workers) w.join();
    stop.store(true);
    adminThread.join();
    failureThread.join();

    // Every tracked request was counted once, in some path's reads.
    uint64_t reads = 0;
    for (auto& paths : luns) {
        for (auto p : paths) reads += p->PathInfo.PerformanceData.NumberReads;
    }
    EXPECT_EQ(reads, tracked.load());
    // Half of 4 x 4000 is 8000. Without this floor the equality above would also hold if nearly
    // every request had been refused.
    EXPECT_GT(tracked.load(), uint64_t{kIoThreads} * kRequestsPerThread / 2);
    ExpectIdle();
    ExpectConsistent();
    // Every LUN still gets a path once its paths are back.
    for (auto& paths : luns) EXPECT_GE(GetPath(paths), 0);
    ExpectConsistent();
}

}  // namespace
}  // namespace lb_test
