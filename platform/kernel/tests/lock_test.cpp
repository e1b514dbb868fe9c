/*
 * The tests check that the simulated spin lock raises the IRQL to DISPATCH_LEVEL and restores it,
 * and that misuse stops the host. Misuse is run in death tests, since a bug check ends the
 * process: the lock is taken through a macro, a forbidden call follows, and the expected stderr
 * text is matched. The lock is never released there because the body is not expected to return.
 */
#include <gtest/gtest.h>

#include "kernel/test_host.h"

namespace {

TEST(SpinLock, RaisesAndRestoresIrql) {
    kernel::TestHost host;
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(host.kernel().LiveSpinLocks(), 1u);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KLOCK_QUEUE_HANDLE h;
    KeAcquireInStackQueuedSpinLock(&lock, &h);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The handle carries both the lock and the earlier IRQL, so the release needs nothing else.
    KeReleaseInStackQueuedSpinLock(&h);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KeCheckPassiveLevel("test");  // fine again
    KeUninitializeSpinLock(&lock);
    EXPECT_EQ(lock.Private, nullptr);
    EXPECT_EQ(host.kernel().LiveSpinLocks(), 0u);
}

using SpinLockDeathTest = ::testing::Test;

// Runs body with the host's lock held.
#define UNDER_LOCK(body)                                   \
    {                                                      \
        kernel::TestHost host("locky");                    \
        KSPIN_LOCK lock;                                   \
        KeInitializeSpinLock(&lock);                       \
        KLOCK_QUEUE_HANDLE h;                              \
        KeAcquireInStackQueuedSpinLock(&lock, &h);         \
        body;                                              \
    }

TEST_F(SpinLockDeathTest, WaitingOrSendingWhileHeldBugChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(UNDER_LOCK({
                     KLOCK_QUEUE_HANDLE h2;
                     KeAcquireInStackQueuedSpinLock(&lock, &h2);
                 }),
                 "already holds this lock(.|\n)*\\*\\*\\* STOP 0x0000000F \\(.*\\) on host locky");
    EXPECT_DEATH(UNDER_LOCK({
                     LARGE_INTEGER wait;
                     wait.QuadPart = -10;
                     KeDelayExecutionThread(KernelMode, FALSE, &wait);
                 }),
                 "KeDelayExecutionThread called at IRQL 2(.|\n)*STOP 0x0000000A .* on host locky");
    EXPECT_DEATH(UNDER_LOCK({
                     PDEVICE_OBJECT device;
                     IoCreateDeviceSim(nullptr, nullptr, nullptr, &device);
                     IO_STATUS_BLOCK iosb;
                     IoCallDeviceControlSim(device, 1, TRUE, nullptr, 0, nullptr, 0, &iosb);
                 }),
                 "IoCallDeviceControlSim called at IRQL 2(.|\n)*STOP 0x0000000A");
    EXPECT_DEATH(UNDER_LOCK({
                     UNICODE_STRING name;
                     RtlInitUnicodeString(&name, u"\\DosDevices\\MPIOControl");
                     PFILE_OBJECT file;
                     PDEVICE_OBJECT device;
                     IoGetDeviceObjectPointer(&name, 0, &file, &device);
                 }),
                 "IoGetDeviceObjectPointer called at IRQL 2(.|\n)*STOP 0x0000000A");
    EXPECT_DEATH(UNDER_LOCK(KeCheckPassiveLevel("DsmSendDeviceIoControlSynchronous")),
                 "DsmSendDeviceIoControlSynchronous called at IRQL 2");
}

TEST_F(SpinLockDeathTest, ReleasingALockNotHeldBugChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kernel::TestHost host;
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KLOCK_QUEUE_HANDLE h;
            h.Lock = &lock;
            h.OldIrql = PASSIVE_LEVEL;
            KeReleaseInStackQueuedSpinLock(&h);
        },
        "STOP 0x00000010");
}

}  // namespace
