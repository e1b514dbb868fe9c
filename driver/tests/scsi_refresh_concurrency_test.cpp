// A target-port-group refresh that is sending its command while the path
// is removed, and a driver unload that must wait for a refresh in flight.
#include <chrono>
#include <condition_variable>
#include <thread>

#include "dsm_scsi.h"
#include "entry_fixture.h"

namespace entry_test {
namespace {

// Holds REPORT TARGET PORT GROUPS at the target until released.
class Gate {
public:
    // The handler answers nothing itself: a null result hands the command back to the target's
    // default reply, so the gate changes when the reply comes and not what it says. It captures
    // this, so the gate must outlive the commands; both tests join the worker before the gate goes
    // out of scope.
    FakeTarget::Handler Handler() {
        return [this](const mpio::ScsiCommand& c) -> std::optional<mpio::ScsiResult> {
            if (c.cdb[0] != SCSIOP_MAINTENANCE_IN) return std::nullopt;
            std::unique_lock lock(mu_);
            entered_ = true;
            cv_.notify_all();
            // Waiting gives up mu_, which lets WaitEntered and Open take it from the test's
            // thread. Once open_ is set, a later command passes without waiting.
            if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return open_; })) {
                ADD_FAILURE() << "the gate was never opened";
            }
            return std::nullopt;  // the groups' current states
        };
    }
    bool WaitEntered() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
    }
    void Open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

using RefreshTest = EntryTest;

TEST_F(RefreshTest, PathRemovedWhileItsRefreshWaitsForTheTarget) {
    Path p = Claim({"SER-RACE", 2, 0, 0, 0, BusTypeFibre, 1});
    ASSERT_NE(p.dsm, nullptr);
    Gate gate;
    p.target->SetHandler(gate.Handler());
    {
        std::lock_guard lock(groups_->mu);
        // The target now reports state 1 while the driver's record still holds 0 from the claim,
        // so a 0 at the end shows that the reply was not applied.
        groups_->states[1] = 1;
    }
    Locked([&] {
        QueueGroupRefresh(ctx_, p.dsm);
        return 0;
    });
    dsm_.ClearEvents();
    std::thread worker([&] {
        host::HostScope scope(&dsm_.host().binding());
        dsm_.kernel().DrainWorkItems();
    });
    // The removal below must fall between sending the command and handling its answer; without
    // this wait it could run before the refresh had started.
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_TRUE(Locked([&] { return (p.dsm->PathFlags & DSM_PATH_TPG_READ_RUNNING) != 0; }));

    dsm_.mpio().Disks().Depart(p.device);  // the record the refresh started for is freed
    gate.Open();
    worker.join();

    EXPECT_EQ(Count(EVT_SENSE_ALUA_STATE_CHANGED), 0u) << "nothing is parsed for a path that went away";
    // p.dsm is dangling by now, so these checks go through the context and the group record. The
    // count must return to 0 although the path is gone, because an unload waits for it.
    EXPECT_EQ(Locked([&] { return ctx_->GroupRefreshes; }), 0);
    EXPECT_EQ(Locked([&] { return DsmFindTpg(ctx_, 1)->AccessState; }), 0);
}

TEST_F(RefreshTest, UnloadWaitsForTheRefreshInFlight) {
    Path p = Claim({"SER-UNLOAD", 2, 0, 0, 0, BusTypeFibre, 1});
    ASSERT_NE(p.dsm, nullptr);
    Gate gate;
    p.target->SetHandler(gate.Handler());
    Locked([&] {
        QueueGroupRefresh(ctx_, p.dsm);
        return 0;
    });
    std::thread worker([&] {
        host::HostScope scope(&dsm_.host().binding());
        dsm_.kernel().DrainWorkItems();
    });
    ASSERT_TRUE(gate.WaitEntered());

    PDSM_CONTEXT context = ctx_;
    std::atomic<bool> unloaded{false};
    std::thread unloader([&] {
        host::HostScope scope(&dsm_.host().binding());
        dsm_.Unload();
        unloaded = true;
    });
    // The unload closes the refresh queue and then waits.
    bool closed = false;
    for (int i = 0; i < 10000 && !closed; ++i) {
        KLOCK_QUEUE_HANDLE lock;
        // The worker is blocked inside the target at this moment, so taking the spin lock here
        // also shows that the refresh does not hold it while its command is out.
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        // Flag and count are read under one hold of the lock, so they describe the same moment.
        // The context can still be read because the closed gate keeps the refresh pending.
        closed = context->GroupRefreshClosed;
        const LONG pending = context->GroupRefreshes;
        KeReleaseInStackQueuedSpinLock(&lock);
        if (closed) {
            EXPECT_EQ(pending, 1);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_TRUE(closed);
    EXPECT_FALSE(unloaded.load()) << "the context is not freed under a refresh in flight";

    gate.Open();
    worker.join();
    unloader.join();
    EXPECT_TRUE(unloaded.load());
    EXPECT_EQ(dsm_.Context(), nullptr);
    EXPECT_EQ(dsm_.DriverPool(), 0u);
    // ctx_ still holds the address of the context that the unload released; it is cleared so that
    // nothing later reaches through it.
    ctx_ = nullptr;
}

}  // namespace
}  // namespace entry_test
