#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "kernel/test_host.h"

namespace {

TEST(SpinLockThreads, ExcludesOtherThreadsAndKeepsIrqlPerThread) {
    kernel::TestHost host;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // guarded by the lock only
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false}, badIrql{false};
    auto work = [&] {
        host::HostScope scope(&host.binding());
        for (int i = 0; i < 20000; ++i) {
            KLOCK_QUEUE_HANDLE h;
            KeAcquireInStackQueuedSpinLock(&lock, &h);
            if (inside.fetch_add(1) != 0) overlap = true;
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

TEST(WorkItemThread, RunsItemsOnAWorkerBoundToTheHost) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    k.SetWorkItemMode(kernel::WorkItemMode::Thread);
    struct Seen {
        std::promise<void> done;
        host::HostBinding* boundTo = nullptr;
        std::thread::id thread;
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
            s->done.set_value();
        },
        DelayedWorkQueue, &seen);
    seen.done.get_future().wait();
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
    for (int i = 0; i < 10; ++i) items.push_back(IoAllocateWorkItem(nullptr));
    for (PIO_WORKITEM item : items)
        IoQueueWorkItem(
            item, [](PDEVICE_OBJECT, PVOID ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); },
            DelayedWorkQueue, &ran);
    k.SetWorkItemMode(kernel::WorkItemMode::Thread);  // picks up what was queued before
    k.Shutdown();
    EXPECT_EQ(ran.load(), 10);
    EXPECT_EQ(k.PendingWorkItems(), 0u);
    for (PIO_WORKITEM item : items) IoFreeWorkItem(item);
}

}  // namespace
