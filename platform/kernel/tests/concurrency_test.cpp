/*
 * Runs the kernel's locks, lookaside lists, clock and work items from several real threads at
 * once. A thread has to open its own HostScope before it calls kernel routines, since TestHost
 * binds only the thread that creates it. Threads mostly record trouble in atomic flags or
 * counters, and the test's own thread checks these after joining them or after Shutdown.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/test_host.h"

namespace {

TEST(SpinLockThreads, ExcludesOtherThreadsAndKeepsIrqlPerThread) {
    kernel::TestHost host;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Deliberately not atomic: if the lock let two threads in together, increments could be lost
    // and the sum would miss 40000.
    long counter = 0;  // guarded by the lock only
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false}, badIrql{false};
    auto work = [&] {
        host::HostScope scope(&host.binding());
        for (int i = 0; i < 20000; ++i) {
            KLOCK_QUEUE_HANDLE h;
            KeAcquireInStackQueuedSpinLock(&lock, &h);
            // fetch_add gives the value before the addition, so anything but 0 means another
            // thread is already between acquire and release.
            if (inside.fetch_add(1) != 0) overlap = true;
            // The level must be raised while this thread holds the lock and be back after release,
            // whatever the other thread is doing at that moment.
            if (KeGetCurrentIrql() != DISPATCH_LEVEL) badIrql = true;
            ++counter;
            inside.fetch_sub(1);
            KeReleaseInStackQueuedSpinLock(&h);
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) badIrql = true;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(badIrql);
    KeUninitializeSpinLock(&lock);
}

// More threads than processors, as a loaded test run has: a waiter whose
// holder lost its processor must still get the lock.
TEST(SpinLockThreads, OversubscribedThreadsAllGetThrough) {
    kernel::TestHost host;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Four processors give 12 threads and 3600 increments in all. hardware_concurrency may return
    // 0 when the number is unknown, and then 8 threads run.
    const int threads = static_cast<int>(std::max(8u, 3 * std::thread::hardware_concurrency()));
    constexpr int kRounds = 300;
    long counter = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            host::HostScope scope(&host.binding());
            for (int i = 0; i < kRounds; ++i) {
                KLOCK_QUEUE_HANDLE h;
                KeAcquireInStackQueuedSpinLock(&lock, &h);
                ++counter;
                KeReleaseInStackQueuedSpinLock(&h);
            }
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(counter, static_cast<long>(threads) * kRounds);
    KeUninitializeSpinLock(&lock);
}

// Entries go out on one thread and come back on another, through the
// threads' stacks and the shared one: no entry is ever handed to two
// callers at once, and the counts add up.
TEST(LookasideThreads, EntriesMoveBetweenThreadsAndAreCountedOnce) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    constexpr ULONG kTag = POOL_TAG('K', 'C', 'C', 'O');
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, kTag, 0);
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    constexpr int kBatch = 40;  // more than a thread's stack holds
    std::mutex handMu;
    std::vector<void*> handed;  // freed by whichever thread takes them
    std::atomic<bool> clash{false};
    auto work = [&](int id) {
        host::HostScope scope(&host.binding());
        std::vector<void*> mine;
        // 3000 / 40 gives 75 batches, so a thread makes 3000 allocations.
        for (int round = 0; round < kRounds / kBatch; ++round) {
            for (int i = 0; i < kBatch; ++i) {
                auto* e = static_cast<uint64_t*>(ExAllocateFromNPagedLookasideList(&list));
                ASSERT_NE(e, nullptr);
                // Fills all 64 bytes of the entry with the thread's number, so that a second owner
                // of the same entry would leave a visible trace.
                for (int w = 0; w < 8; ++w) e[w] = static_cast<uint64_t>(id);
                mine.push_back(e);
            }
            std::vector<void*> theirs;
            {
                std::lock_guard<std::mutex> g(handMu);
                for (size_t i = 0; i < mine.size(); i += 2) handed.push_back(mine[i]);
                theirs.swap(handed);
            }
            for (size_t i = 1; i < mine.size(); i += 2) {
                auto* e = static_cast<uint64_t*>(mine[i]);
                // Checked just before the entry is freed, while it still belongs to this thread.
                // Afterwards another thread may receive it and write its own number.
                for (int w = 0; w < 8; ++w)
                    if (e[w] != static_cast<uint64_t>(id)) clash = true;
                ExFreeToNPagedLookasideList(&list, e);
            }
            for (void* e : theirs) ExFreeToNPagedLookasideList(&list, e);
            mine.clear();
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) pool.emplace_back(work, t);
    for (auto& t : pool) t.join();
    for (void* e : handed) ExFreeToNPagedLookasideList(&list, e);
    EXPECT_FALSE(clash);
    EXPECT_EQ(k.OutstandingByTag(kTag), 0u);
    // 8 threads times 75 batches times 40 entries make 24000 allocations, counted whether an entry
    // was new or reused.
    EXPECT_EQ(k.Usage(kTag).allocations, static_cast<uint64_t>(kThreads) * (kRounds / kBatch) * kBatch);
    // The list is deleted before the leak check, as entries it still caches would otherwise count
    // as left behind.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(host.Leaks(), "");
}

// The clock is read without the host's lock while another thread moves it.
TEST(ClockThreads, ReadersSeeTheVirtualClockMoveForward) {
    kernel::TestHost host;
    std::atomic<bool> done{false}, backwards{false};
    std::thread mover([&] {
        host::HostScope scope(&host.binding());
        // 20000 steps of 10 units bring the interrupt time from 0 to the 200000 expected at the
        // end.
        for (int i = 0; i < 20000; ++i) host.kernel().Advance(10);
        done = true;
    });
    std::thread reader([&] {
        host::HostScope scope(&host.binding());
        ULONGLONG last = 0;
        while (!done) {
            ULONGLONG now = KeQueryInterruptTime();
            // Equal readings are fine, as the reader may look twice between two steps; only a
            // smaller one is an error.
            if (now < last) backwards = true;
            last = now;
        }
    });
    mover.join();
    reader.join();
    EXPECT_FALSE(backwards);
    EXPECT_EQ(KeQueryInterruptTime(), 200000u);
}

TEST(WorkItemThread, RunsItemsOnAWorkerBoundToTheHost) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    // TestHost starts in Manual mode, where items wait for the test to drain them; this hands them
    // to a worker thread.
    k.SetWorkItemMode(kernel::WorkItemMode::Thread);
    struct Seen {
        std::promise<void> done;
        host::HostBinding* boundTo = nullptr;
        std::thread::id thread;
        // Starts at a value other than PASSIVE_LEVEL, so the check below passes only if the
        // callback really stored the level.
        KIRQL irql = 0xFF;
        LONGLONG delayed = 0;
    } seen;
    PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
    ASSERT_NE(item, nullptr);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT, PVOID ctx) {
            auto* s = static_cast<Seen*>(ctx);
            s->boundTo = host::Current();
            s->thread = std::this_thread::get_id();
            s->irql = KeGetCurrentIrql();
            LARGE_INTEGER wait;
            wait.QuadPart = -50'000'000;  // virtual: returns at once
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
            // Set last, so that the fields written before it are complete and visible to the test
            // once its wait returns.
            s->done.set_value();
        },
        DelayedWorkQueue, &seen);
    seen.done.get_future().wait();
    // Stops the worker before the results are checked and the item is freed. Afterwards the kernel
    // is back in Manual mode, as checked below.
    k.Shutdown();
    EXPECT_EQ(seen.boundTo, &host.binding());
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(k.TotalDelayed(), 50'000'000);
    EXPECT_EQ(k.GetWorkItemMode(), kernel::WorkItemMode::Manual);
    IoFreeWorkItem(item);
}

TEST(WorkItemThread, ShutdownRunsWhatIsQueued) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    std::atomic<int> ran{0};
    std::vector<PIO_WORKITEM> items;
    // Ten separate items are queued while the mode is still Manual, so none of them runs before
    // the switch.
    for (int i = 0; i < 10; ++i) items.push_back(IoAllocateWorkItem(nullptr));
    for (PIO_WORKITEM item : items)
        IoQueueWorkItem(
            item, [](PDEVICE_OBJECT, PVOID ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); },
            DelayedWorkQueue, &ran);
    k.SetWorkItemMode(kernel::WorkItemMode::Thread);  // picks up what was queued before
    // Called right after the switch, when the worker may have run few of the items or none.
    // Shutdown must return only once the queue is empty, which makes the count of 10 certain
    // without any other wait.
    k.Shutdown();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(k.PendingWorkItems(), 0u);
    for (PIO_WORKITEM item : items) IoFreeWorkItem(item);
}

}  // namespace
