/*
 * Work items sit in a queue that moves when the test calls DrainWorkItems, so the tests can look
 * at the state before and after a routine runs. Routines are captureless lambdas, and those with
 * something to report write it to a Log passed as their context pointer. The death tests check
 * that queuing an item twice, freeing a queued one or returning from a routine with a spin lock
 * held stops the kernel.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kernel/test_host.h"

namespace {

struct Log {
    std::vector<int> ran;
    host::HostBinding* boundTo = nullptr;
    // 0xFF is no IRQL a routine would run at, so the value shows whether the routine stored one.
    KIRQL irql = 0xFF;
    PIO_WORKITEM requeue = nullptr;
};

TEST(WorkItems, ManualQueueRunsOnlyWhenDrained) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDeviceSim(nullptr, nullptr, nullptr, &device), STATUS_SUCCESS);
    Log log;
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(k.OutstandingByTag(kernel::kTagWorkItem), 1u);

    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT, PVOID ctx) {
            auto* l = static_cast<Log*>(ctx);
            l->ran.push_back(1);
            l->boundTo = host::Current();
            l->irql = KeGetCurrentIrql();
        },
        DelayedWorkQueue, &log);
    EXPECT_TRUE(log.ran.empty());
    EXPECT_EQ(k.PendingWorkItems(), 1u);
    EXPECT_EQ(k.ReferenceCount(device), 2);  // the queued item holds the device

    EXPECT_EQ(k.DrainWorkItems(), 1u);
    EXPECT_EQ(log.ran, std::vector<int>{1});
    EXPECT_EQ(log.boundTo, &host.binding());
    EXPECT_EQ(log.irql, PASSIVE_LEVEL);
    EXPECT_EQ(k.ReferenceCount(device), 1);
    EXPECT_EQ(k.DrainWorkItems(), 0u);

    IoFreeWorkItem(item);
    IoDeleteDevice(device);
}

TEST(WorkItems, RoutinesMayRequeueAndFreeTheirItems) {
    kernel::TestHost host;
    Log log;
    log.requeue = IoAllocateWorkItem(nullptr);
    // Static, so that the captureless lambda below can use it without a capture.
    static PIO_WORKITEM_ROUTINE second = [](PDEVICE_OBJECT, PVOID ctx) {
        auto* l = static_cast<Log*>(ctx);
        l->ran.push_back(2);
        // The item is off the queue by the time its routine runs, so the routine may free it;
        // freeing a queued item bug checks.
        IoFreeWorkItem(l->requeue);
    };
    IoQueueWorkItem(
        log.requeue,
        [](PDEVICE_OBJECT, PVOID ctx) {
            auto* l = static_cast<Log*>(ctx);
            l->ran.push_back(1);
            IoQueueWorkItem(l->requeue, second, DelayedWorkQueue, l);
        },
        DelayedWorkQueue, &log);
    // The drain also runs what is queued while it works: routine 1 queues routine 2, giving 2 in
    // one call.
    EXPECT_EQ(host.kernel().DrainWorkItems(), 2u);
    EXPECT_EQ(log.ran, (std::vector<int>{1, 2}));
}

TEST(WorkItems, AllocationCanFail) {
    kernel::TestHost host;
    host.kernel().FailAllocation(1, kernel::kTagWorkItem);
    EXPECT_EQ(IoAllocateWorkItem(nullptr), nullptr);
}

using WorkItemsDeathTest = ::testing::Test;

TEST_F(WorkItemsDeathTest, MisuseBugChecks) {
    // The threadsafe style runs each death test in a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kernel::TestHost host;
            PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
            IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
            IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
        },
        "already queued(.|\n)*STOP 0x000000E4");
    EXPECT_DEATH(
        {
            kernel::TestHost host;
            PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
            IoQueueWorkItem(item, [](PDEVICE_OBJECT, PVOID) {}, DelayedWorkQueue, nullptr);
            IoFreeWorkItem(item);
        },
        "still queued(.|\n)*STOP 0x000000E4");
    EXPECT_DEATH(
        {
            kernel::TestHost host;
            static KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            PIO_WORKITEM item = IoAllocateWorkItem(nullptr);
            IoQueueWorkItem(
                item,
                [](PDEVICE_OBJECT, PVOID) {
                    // The handle is static because it must outlive the routine, which returns with
                    // the lock still held through it.
                    static KLOCK_QUEUE_HANDLE h;
                    KeAcquireInStackQueuedSpinLock(&lock, &h);  // returns still holding it
                },
                DelayedWorkQueue, nullptr);
            host.kernel().DrainWorkItems();
        },
        "STOP 0x000000E1");
}

}  // namespace
