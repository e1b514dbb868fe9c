/*
 * Checks the kernel's clock in both modes, through the Ke routines and the kernel object's own
 * counters. The virtual clock jumps by the length of a delay without waiting, and the real clock
 * follows the system time and truly waits. In both, the total of delays is counted apart from the
 * time itself.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "kernel/test_host.h"

namespace {

// System time runs in units of 100 ns, so a second has ten million of them.
constexpr LONGLONG kSecond = 10'000'000;

TEST(Clock, VirtualDelaysAdvanceAtOnce) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    LARGE_INTEGER t0;
    KeQuerySystemTime(&t0);
    EXPECT_EQ(t0.QuadPart, 132223104000000000LL);  // 2020-01-01 00:00 UTC
    EXPECT_EQ(KeQueryInterruptTime(), 0u);

    auto started = std::chrono::steady_clock::now();
    LARGE_INTEGER wait;
    wait.QuadPart = -3600 * kSecond;  // an hour, relative
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &wait), STATUS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    LARGE_INTEGER t1;
    KeQuerySystemTime(&t1);
    EXPECT_EQ(t1.QuadPart - t0.QuadPart, 3600 * kSecond);
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(3600 * kSecond));

    wait.QuadPart = t1.QuadPart + 5 * kSecond;  // absolute
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    EXPECT_EQ(k.Now(), t1.QuadPart + 5 * kSecond);
    // The absolute wait adds only the 5 seconds still ahead, so the total is 3600 + 5.
    EXPECT_EQ(k.TotalDelayed(), 3605 * kSecond);

    k.Advance(kSecond);  // time passing without a wait
    EXPECT_EQ(k.Now(), t1.QuadPart + 6 * kSecond);
    EXPECT_EQ(k.TotalDelayed(), 3605 * kSecond);
}

TEST(Clock, RealClockFollowsTheSystemTime) {
    // TestHost would switch to the virtual clock, so this test builds and binds a plain kernel
    // itself.
    kernel::KernelState k("real");
    host::HostBinding b;
    b.kernel = &k;
    host::HostScope scope(&b);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    auto unix100ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() / 100;
    // The subtraction moves the system time to the Unix epoch for the comparison. The wide
    // tolerance of a minute also absorbs the rounding of such large values to double.
    EXPECT_NEAR(static_cast<double>(now.QuadPart - 116444736000000000LL), static_cast<double>(unix100ns),
                60.0 * kSecond);

    ULONGLONG before = KeQueryInterruptTime();
    LARGE_INTEGER wait;
    wait.QuadPart = -20'000;  // 2 ms
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    // A real sleep may last longer than asked, hence "at least", while the total counts exactly
    // the time requested.
    EXPECT_GE(KeQueryInterruptTime() - before, 20'000u);
    EXPECT_EQ(k.TotalDelayed(), 20'000);
}

}  // namespace
