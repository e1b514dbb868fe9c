// The request engine driven from many threads while links fail and come
// back and a path leaves and arrives again: every request completes
// exactly once, none is lost, the DSM never hears of a path it let go.
#include <random>
#include <thread>

#include "engine_fixture.h"

namespace engine_test {
namespace {

TEST_F(EngineTest, ManyThreadsWhilePathsFailLeaveAndReturn) {
    for (UCHAR t = 1; t <= 4; ++t) AddPath("LUN-A", t);
    dsm_.roundRobin = true;
    // Busy answers are retried, lost links fail over.
    dsm_.interpret = [](const SCSI_REQUEST_BLOCK*, NTSTATUS status) {
        if (status == STATUS_DEVICE_NOT_CONNECTED) return Verdict{DSM_RESULT_FAILOVER | 7, FALSE, 0};
        if (status == STATUS_DEVICE_BUSY) return Verdict{0, TRUE, 0};
        return Verdict{};
    };

    constexpr int kThreads = 8;
    constexpr int kPerThread = 1500;
    std::atomic<bool> done{false};
    std::atomic<int> wrongCompletions{0};
    std::atomic<int> failed{0};
    std::atomic<uint64_t> sent{0};
    // The workers go on past their share until the chaos has made at least
    // one fail-over (bounded), so a fast run cannot end before any link fell.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto keepGoing = [&](int i) {
        if (i < kPerThread) return true;
        return engine().Counters().failOvers == 0 && std::chrono::steady_clock::now() < deadline;
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            host::HostScope scope(&host_.binding());
            Request r;
            for (int i = 0; keepGoing(i); ++i) {
                ++sent;
                r.ReadWrite(i % 3 == 0, static_cast<ULONG>(w * 100 + i % 100), 1);
                NTSTATUS status = Send(r);
                if (r.completions.load() != 1 || r.irp.IoStatus.Status != status) ++wrongCompletions;
                if (!NT_SUCCESS(status)) ++failed;
            }
        });
    }
    // Links of the last three paths flap; the first keeps the LUN reachable
    // except while it leaves and comes back.
    std::thread chaos([&] {
        host::HostScope scope(&host_.binding());
        std::mt19937 random(7);
        int round = 0;
        while (!done) {
            const size_t victim = 1 + random() % 3;
            targets_[victim]->Fail(random() % 2 ? LinkDown() : SrbOnly(SRB_STATUS_BUSY), 5);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            targets_[victim]->Clear();
            mpio_->Disks().LinkUp(devices_[victim]);
            if (++round % 20 == 0) {
                // The first path leaves while requests run and arrives again.
                mpio_->Disks().Depart(devices_[0]);
                EXPECT_EQ(mpio_->Disks().Arrive(SerialReport(devices_[0], "LUN-A")), STATUS_SUCCESS);
            }
        }
    });
    for (auto& t : workers) t.join();
    done = true;
    chaos.join();

    EXPECT_EQ(wrongCompletions.load(), 0);
    mpio::EngineCounters c = engine().Counters();
    EXPECT_EQ(c.submitted, sent.load());
    EXPECT_GE(c.submitted, uint64_t{kThreads} * kPerThread);
    EXPECT_EQ(c.completed, c.submitted);
    EXPECT_EQ(c.succeeded + c.failed, c.completed);
    EXPECT_EQ(c.failed, static_cast<uint64_t>(failed.load()));
    EXPECT_EQ(c.inFlight, 0);
    uint64_t sends = 0;
    for (const mpio::EnginePath& p : engine().Paths(0)) EXPECT_EQ(p.counters.inFlight, 0);
    for (PDEVICE_OBJECT d : devices_) sends += engine().CountersOf(d).sends;
    EXPECT_EQ(sends, c.sends);
    EXPECT_GT(c.failOvers, 0u);
    EXPECT_EQ(dsm_.completions.load(), dsm_.completionsSet.load());
}

// The DSM throttles a path: a request routed to it is held, sending
// nothing, until the DSM resumes the path; a path that leaves its disk lets
// its held requests go. Unknown paths and an injected failure answer a
// negative word and throttle nothing.
TEST_F(EngineTest, ThrottledPathHoldsItsSendsUntilResumed) {
    AddPath("LUN-A", 1);
    AddPath("LUN-A", 2);
    PVOID context = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(mpio_->Registrations().at(0).mpioContext));
    const auto paths = engine().Paths(0);
    auto notify = [&](ULONG code, PVOID path) {
        LONG answer = 99;
        DsmNotification(context, code, path, nullptr, &answer, 0);
        return answer;
    };
    auto sendInBackground = [&](Request& r, std::atomic<NTSTATUS>& status) {
        return std::thread([&] {
            host::HostScope scope(&host_.binding());
            status = Send(r);
        });
    };
    // Waits, with a bound, until the engine holds `count` sends.
    auto waitHeld = [&](int64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (engine().Counters().held != count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };

    const int was = targets_[0]->Commands();  // the claim's verification
    ASSERT_EQ(notify(DSM_NOTIFICATION_THROTTLE_IO, paths[0].dsmId), 0);
    EXPECT_TRUE(engine().Throttled(paths[0].device));
    Request r;
    r.ReadWrite(true, 4, 1);
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::thread sender = sendInBackground(r, status);
    EXPECT_TRUE(waitHeld(1)) << "the request never reached the throttled path";
    EXPECT_EQ(r.completions.load(), 0);
    EXPECT_EQ(targets_[0]->Commands(), was) << "nothing was sent down the throttled path";
    ASSERT_EQ(notify(DSM_NOTIFICATION_RESUME_IO, paths[0].dsmId), 0);
    sender.join();
    EXPECT_EQ(engine().Counters().held, 0);
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
    EXPECT_EQ(r.completions.load(), 1);
    EXPECT_EQ(targets_[0]->Commands(), was + 1);
    EXPECT_FALSE(engine().Throttled(paths[0].device));

    // Failures: a path the DSM does not have, an injected refusal.
    int stranger = 0;
    EXPECT_LT(notify(DSM_NOTIFICATION_THROTTLE_IO, &stranger), 0);
    mpio_->SetNotificationAnswer(-5);
    EXPECT_EQ(notify(DSM_NOTIFICATION_THROTTLE_IO, paths[0].dsmId), -5);
    EXPECT_FALSE(engine().Throttled(paths[0].device));
    mpio_->SetNotificationAnswer(0);

    // A held request on a path that leaves goes on.
    ASSERT_EQ(notify(DSM_NOTIFICATION_THROTTLE_IO, paths[0].dsmId), 0);
    status = STATUS_PENDING;
    r.ReadWrite(false, 4, 1);
    sender = sendInBackground(r, status);
    EXPECT_TRUE(waitHeld(1)) << "the request was never held";
    Depart(0);
    sender.join();
    EXPECT_EQ(engine().Counters().held, 0);
    EXPECT_EQ(r.completions.load(), 1);
    EXPECT_EQ(status.load(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace engine_test
