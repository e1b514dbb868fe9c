/*
 * The tests cover the simulated pool: accounting per tag, cache-aligned blocks, injected
 * allocation failures, lookaside lists, leak reports and the bug checks for bad frees. Most create
 * a host, allocate through the ordinary kernel calls and compare the host's counters or its leak
 * report with hand-computed totals. The host is found through the thread's binding, so whichever
 * was bound last receives the calls. Lookaside entries go through the same counters and failure
 * rules as direct allocations, but a cached entry is not counted as outstanding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/test_host.h"

namespace {

// The four characters appear in leak reports in the order written here, so the expected texts
// below can be read straight off the tags.
constexpr ULONG kTagA = POOL_TAG('K', 'D', 'C', 'O');
constexpr ULONG kTagB = POOL_TAG('K', 'T', 'P', 'G');

TEST(Pool, AccountsPerTagAndPoolType) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    void* a1 = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
    void* a2 = ExAllocatePoolWithTag(PagedPool, 20, kTagA);
    void* b = ExAllocatePoolWithTag(NonPagedPoolNx, 16, kTagB);
    ASSERT_TRUE(a1 && a2 && b);

    // This is a snapshot taken by value; later checks query the host again to see the effect of
    // the frees. The first tag holds 100 + 20 = 120 bytes, and the other block's 16 bring the host
    // total to 136.
    kernel::TagUsage u = k.Usage(kTagA);
    EXPECT_EQ(u.count, 2u);
    EXPECT_EQ(u.bytes, 120u);
    EXPECT_EQ(u.pagedCount, 1u);
    EXPECT_EQ(u.pagedBytes, 20u);
    EXPECT_EQ(u.nonPagedCount, 1u);
    EXPECT_EQ(u.nonPagedBytes, 100u);
    EXPECT_EQ(k.Outstanding(), 3u);
    EXPECT_EQ(k.OutstandingBytes(), 136u);
    EXPECT_EQ(k.OutstandingByTag(kTagB), 1u);

    std::string report = host.Leaks();
    EXPECT_NE(report.find("testhost"), std::string::npos) << report;
    EXPECT_NE(report.find("KDCO: 2 allocation(s), 120 bytes (1 non-paged, 1 paged)"), std::string::npos) << report;
    EXPECT_NE(report.find("KTPG: 1 allocation(s), 16 bytes"), std::string::npos) << report;

    ExFreePoolWithTag(a1, kTagA);
    ExFreePool(a2);  // no tag check
    ExFreePoolWithTag(b, kTagB);
    EXPECT_EQ(k.Outstanding(), 0u);
    // The allocation total is cumulative and does not fall when blocks are freed, unlike the count
    // of live blocks.
    EXPECT_EQ(k.Usage(kTagA).allocations, 2u);
    EXPECT_EQ(host.Leaks(), "");
}

TEST(Pool, CacheAlignedBlocksStartOnALineAndAreNonPaged) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    void* blocks[4];
    const SIZE_T sizes[4] = {1, 64, 100, 1000};
    for (int i = 0; i < 4; ++i) {
        blocks[i] = ExAllocatePoolWithTag(NonPagedPoolCacheAligned, sizes[i], kTagA);
        ASSERT_NE(blocks[i], nullptr);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(blocks[i]) % 64, 0u) << sizes[i];
    }
    kernel::TagUsage u = k.Usage(kTagA);
    EXPECT_EQ(u.nonPagedCount, 4u);
    // The sum is 1 + 64 + 100 + 1000, so the accounting uses the requested sizes and not sizes
    // rounded up to a cache line.
    EXPECT_EQ(u.nonPagedBytes, 1165u);
    EXPECT_EQ(u.pagedCount, 0u);
    for (void* b : blocks) ExFreePoolWithTag(b, kTagA);
    EXPECT_EQ(host.Leaks(), "");
}

// Cache-aligned blocks come from regions of their own and are reused by
// size once freed: no two live blocks may share a byte, across regions and
// after reuse, and a reused block is refilled like a fresh one.
TEST(Pool, CacheAlignedBlocksNeverOverlapAcrossRegionsAndReuse) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    struct Live {
        unsigned char* p;
        SIZE_T size;
        unsigned char mark;
    };
    std::vector<Live> live;
    // A failed assertion leaves only this lambda, not the test, which is also why the lambda must
    // return nothing.
    auto take = [&](SIZE_T size, unsigned char mark) {
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, size, kTagA));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % 64, 0u);
        std::memset(p, mark, size);
        live.push_back({p, size, mark});
    };
    // Each block was filled with its own mark, so a write that strayed from one block into another
    // with a different mark shows up as a wrong byte.
    auto intact = [&] {
        for (const Live& l : live) {
            for (SIZE_T i = 0; i < l.size; ++i) {
                if (l.p[i] != l.mark) return false;
            }
        }
        return true;
    };
    // More than one region's worth (2 MiB), with sizes around the line
    // size, and one block too large for the regions.
    const SIZE_T sizes[] = {1, 63, 64, 65, 200, 1000, 4096};
    // Marks run from 1 to 251 and then start again, so none is zero and consecutive blocks differ.
    for (int i = 0; i < 1200; ++i) take(sizes[i % 7], static_cast<unsigned char>(i % 251 + 1));
    take(200 * 1024, 0xEE);
    ASSERT_TRUE(intact());
    // Free every other block, then take the same sizes again: the new
    // blocks are the freed ones, refilled, and still overlap nothing.
    std::vector<Live> kept;
    std::vector<SIZE_T> freedSizes;
    for (size_t i = 0; i < live.size(); ++i) {
        // The 1201 blocks have indices 0 to 1200, so 601 are freed and 600 kept. The large block
        // has index 1200 and is among those freed.
        if (i % 2 == 0) {
            freedSizes.push_back(live[i].size);
            ExFreePoolWithTag(live[i].p, kTagA);
        } else {
            kept.push_back(live[i]);
        }
    }
    // The freed blocks must leave the list before the next check, which reads every byte of every
    // block in it.
    live = kept;
    for (SIZE_T size : freedSizes) {
        // The helper above is not used here because it overwrites the block at once, and the
        // initial contents have to be read first.
        auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolCacheAligned, size, kTagA));
        ASSERT_NE(p, nullptr);
        bool allZero = true;
        for (SIZE_T i = 0; i < size; ++i) allZero = allZero && p[i] == 0;
        EXPECT_FALSE(allZero) << size;
        std::memset(p, 0x5A, size);
        live.push_back({p, size, 0x5A});
    }
    EXPECT_TRUE(intact());
    EXPECT_EQ(k.Outstanding(), live.size());
    for (const Live& l : live) ExFreePoolWithTag(l.p, kTagA);
    EXPECT_EQ(host.Leaks(), "");
}

TEST(Pool, FreshMemoryIsNotZeroed) {
    kernel::TestHost host;
    auto* p = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPool, 8, kTagA));
    bool allZero = true;
    for (int i = 0; i < 8; ++i) allZero = allZero && p[i] == 0;
    EXPECT_FALSE(allZero);  // code that forgets to zero its records shows up
    ExFreePoolWithTag(p, kTagA);
}

TEST(Pool, FailNthAllocation) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    auto attempt = [](ULONG tag) {
        void* p = ExAllocatePoolWithTag(NonPagedPool, 4, tag);
        // Each successful attempt is freed at once, so the test leaks nothing and only the order
        // of the attempts matters.
        if (p) ExFreePoolWithTag(p, tag);
        return p != nullptr;
    };

    // Counting starts when the rule is armed: the first two attempts pass whatever their tag, the
    // third fails, and the rule is then spent.
    k.FailAllocation(3);
    EXPECT_TRUE(attempt(kTagA));
    EXPECT_TRUE(attempt(kTagB));
    EXPECT_FALSE(attempt(kTagA));
    EXPECT_TRUE(attempt(kTagA));  // only the one
    EXPECT_EQ(k.Usage(kTagA).failures, 1u);

    k.FailAllocation(2, kTagB);  // counts allocations of KTPG only
    EXPECT_TRUE(attempt(kTagA));
    EXPECT_TRUE(attempt(kTagB));
    EXPECT_TRUE(attempt(kTagA));
    EXPECT_FALSE(attempt(kTagB));
    EXPECT_TRUE(attempt(kTagB));

    // Unlike the rules above, this one keeps failing from the second attempt onwards, for either
    // tag, until it is cleared.
    k.FailAllocationsFrom(2);
    EXPECT_TRUE(attempt(kTagA));
    EXPECT_FALSE(attempt(kTagA));
    EXPECT_FALSE(attempt(kTagB));
    EXPECT_FALSE(attempt(kTagA));
    k.ClearAllocationFailures();
    EXPECT_TRUE(attempt(kTagA));

    uint64_t before = k.AllocationAttempts();
    attempt(kTagA);
    EXPECT_EQ(k.AllocationAttempts(), before + 1);
}

TEST(Pool, LookasideEntriesAreAccountedUnderTheListTag) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    constexpr ULONG kTag = POOL_TAG('K', 'C', 'C', 'O');
    NPAGED_LOOKASIDE_LIST list;
    // The null routines select the list's default allocation and free. Entries are 40 bytes each,
    // so two of them account for 80.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, kTag, 0);
    void* e1 = ExAllocateFromNPagedLookasideList(&list);
    void* e2 = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(k.Usage(kTag).count, 2u);
    EXPECT_EQ(k.Usage(kTag).nonPagedBytes, 80u);

    k.FailAllocation(1, kTag);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);

    ExFreeToNPagedLookasideList(&list, e1);
    ExFreeToNPagedLookasideList(&list, e2);
    // Both entries go back before the list is deleted; one still out would be counted as a leak of
    // the tag.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(k.OutstandingByTag(kTag), 0u);
}

TEST(Pool, LookasideUsesTheListsOwnRoutines) {
    kernel::TestHost host;
    static int allocs, frees;
    // The routines are passed as plain function pointers, so their lambdas cannot capture and the
    // counters have to be static. They are reset here because statics keep their values if the
    // test runs again in the same process.
    allocs = frees = 0;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(
        &list,
        [](POOL_TYPE t, SIZE_T n, ULONG tag) { ++allocs; return ExAllocatePoolWithTag(t, n, tag); },
        [](PVOID p) { ++frees; ExFreePool(p); }, 0, 44, POOL_TAG('K', 'I', 'E', 'L'), 0);
    ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(allocs, 1);
    EXPECT_EQ(frees, 1);
}

TEST(Lookaside, FreedEntriesAreServedAgainAndCountOnlyWhileHandedOut) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    constexpr ULONG kTag = POOL_TAG('K', 'C', 'C', 'O');
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, kTag, 0);
    // The baseline is taken after the list is set up, so the later differences count only the
    // requests made to it.
    const uint64_t attempts = k.AllocationAttempts();

    auto* e1 = static_cast<unsigned char*>(ExAllocateFromNPagedLookasideList(&list));
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(e1[0], 0xCD);  // fresh memory is not zeroed
    EXPECT_EQ(e1[39], 0xCD);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(e1) % 16, 0u);
    ExFreeToNPagedLookasideList(&list, e1);
    // Cached in the list: not outstanding, not a leak.
    EXPECT_EQ(k.OutstandingByTag(kTag), 0u);
    EXPECT_EQ(host.Leaks(), "");

    void* e2 = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(e2, e1) << "the cached entry comes back";
    kernel::TagUsage u = k.Usage(kTag);
    EXPECT_EQ(u.count, 1u);
    EXPECT_EQ(u.nonPagedBytes, 40u);
    // The same block was handed out twice, and each time counts as an allocation.
    EXPECT_EQ(u.allocations, 2u);
    EXPECT_EQ(k.AllocationAttempts(), attempts + 2);
    ExFreeToNPagedLookasideList(&list, e2);

    // An armed rule meets the allocation even when an entry is cached.
    k.FailAllocation(2, kTag);
    // The cached entry satisfies this request, which still counts as the rule's first. The next is
    // the second and fails.
    void* e3 = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    EXPECT_EQ(k.Usage(kTag).failures, 1u);
    EXPECT_EQ(k.AllocationAttempts(), attempts + 4);
    void* e4 = ExAllocateFromNPagedLookasideList(&list);  // the rule fired once
    ASSERT_TRUE(e3 && e4);
    EXPECT_EQ(k.Usage(kTag).count, 2u);
    ExFreeToNPagedLookasideList(&list, e3);
    ExFreeToNPagedLookasideList(&list, e4);
    EXPECT_EQ(list.Depth, 256);
    ExDeleteNPagedLookasideList(&list);
    // Four requests succeeded and one failed: the failure is included in the five attempts but not
    // in the four allocations.
    EXPECT_EQ(k.Usage(kTag).allocations, 4u) << "the list's totals outlive it";
    EXPECT_EQ(k.AllocationAttempts(), attempts + 5);
}

TEST(Lookaside, EntriesStillOutAreLeaksOfTheListTag) {
    kernel::TestHost host;
    constexpr ULONG kTag = POOL_TAG('K', 'C', 'C', 'O');
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, kTag, 0);
    void* kept = ExAllocateFromNPagedLookasideList(&list);
    // This second entry is cached when freed and goes away with the list, so the report below
    // names only the one kept back.
    ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
    ExDeleteNPagedLookasideList(&list);
    std::string report = host.Leaks();
    EXPECT_NE(report.find("Pool leaks on host testhost: 1 allocation(s), 40 bytes"), std::string::npos) << report;
    EXPECT_NE(report.find("tag KCCO: 1 allocation(s), 40 bytes (1 non-paged, 0 paged)"), std::string::npos) << report;
    // Given back late, the entry finds its list through its header.
    ExFreeToNPagedLookasideList(&list, kept);
    EXPECT_EQ(host.Leaks(), "");

    // The host frees what a list never got back, and says so.
    testing::internal::CaptureStderr();
    {
        kernel::KernelState gone("gone");
        host::HostBinding b;
        b.kernel = &gone;
        // The binding switches the thread to the inner host for this block. Locals are destroyed
        // in reverse order, so the outer host is bound again before the inner one is destroyed and
        // prints its report.
        host::HostScope scope(&b);
        NPAGED_LOOKASIDE_LIST leaky;
        ExInitializeNPagedLookasideList(&leaky, nullptr, nullptr, 0, 24, kTag, 0);
        ExAllocateFromNPagedLookasideList(&leaky);
        // The entry ends up in the cache, so of the two 24-byte entries only the one above is
        // reported.
        ExFreeToNPagedLookasideList(&leaky, ExAllocateFromNPagedLookasideList(&leaky));
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tag KCCO: 1 allocation(s), 24 bytes"), std::string::npos);
}

TEST(Lookaside, ListsWithTheirOwnRoutinesCacheTheirBlocks) {
    kernel::TestHost host;
    static int allocs, frees;
    allocs = frees = 0;
    constexpr ULONG kTag = POOL_TAG('K', 'S', 'R', 'B');
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(
        &list, [](POOL_TYPE t, SIZE_T n, ULONG tag) { ++allocs; return ExAllocatePoolWithTag(t, n, tag); },
        [](PVOID p) { ++frees; ExFreePool(p); }, 0, 62, kTag, 0);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, a);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), a);
    EXPECT_EQ(allocs, 1);
    host.kernel().FailAllocation(1, kTag);  // an armed rule reaches the routine
    // The only block is in use, so nothing is cached and the list must call its routine. The call
    // is counted before the pool returns null, which is why the counter reaches 2 although no
    // block was gained.
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    EXPECT_EQ(allocs, 2);
    ExFreeToNPagedLookasideList(&list, a);
    // Freeing put the block in the cache without calling the list's free routine.
    EXPECT_EQ(frees, 0);
    ExDeleteNPagedLookasideList(&list);  // the cached block goes back through the routine
    EXPECT_EQ(frees, 1);
}

using PoolDeathTest = ::testing::Test;

TEST_F(PoolDeathTest, BadFreesBugCheck) {
    // In this style the child process starts the test binary afresh and runs up to the death
    // statement, instead of carrying on from a fork of the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kernel::TestHost host("pooly");
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
            ExFreePoolWithTag(p, kTagB);
        },
        "tagged KDCO freed with tag KTPG(.|\n)*\\*\\*\\* STOP 0x000000C2 \\(0x000000000000000A.* on host pooly");
    // The block belongs to the first host, but the second was created later and is now bound. The
    // free is looked up in the bound host's pool, where the block is unknown even though its tag
    // matches.
    EXPECT_DEATH(
        {
            kernel::TestHost other("other");
            void* p = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
            kernel::TestHost host("pooly");  // now bound to this one
            ExFreePoolWithTag(p, kTagA);
        },
        "not an allocation of this host's pool(.|\n)*STOP 0x000000C2 .* on host pooly");
    EXPECT_DEATH(
        {
            kernel::TestHost host("pooly");
            int local = 0;
            ExFreePool(&local);
        },
        "STOP 0x000000C2");
}

TEST_F(PoolDeathTest, BadLookasideFreesBugCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr ULONG kTag = POOL_TAG('K', 'C', 'C', 'O');
    EXPECT_DEATH(
        {
            kernel::TestHost host("pooly");
            NPAGED_LOOKASIDE_LIST list;
            ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, kTag, 0);
            void* e = ExAllocateFromNPagedLookasideList(&list);
            ExFreeToNPagedLookasideList(&list, e);
            ExFreeToNPagedLookasideList(&list, e);
        },
        "the entry is freed twice(.|\n)*STOP 0x000000C2 .* on host pooly");
    EXPECT_DEATH(
        {
            kernel::TestHost host("pooly");
            NPAGED_LOOKASIDE_LIST a;
            NPAGED_LOOKASIDE_LIST b;
            ExInitializeNPagedLookasideList(&a, nullptr, nullptr, 0, 40, kTag, 0);
            ExInitializeNPagedLookasideList(&b, nullptr, nullptr, 0, 40, kTag, 0);
            ExFreeToNPagedLookasideList(&b, ExAllocateFromNPagedLookasideList(&a));
        },
        "the entry is not one of this list's(.|\n)*STOP 0x000000C2");
}

TEST_F(PoolDeathTest, PagedPoolUnderTheSpinLockBugChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kernel::TestHost host;
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KLOCK_QUEUE_HANDLE h;
            KeAcquireInStackQueuedSpinLock(&lock, &h);
            ExAllocatePoolWithTag(PagedPool, 8, kTagA);
        },
        "paged pool requested above APC_LEVEL(.|\n)*STOP 0x000000C2");
}

TEST_F(PoolDeathTest, CallWithoutAHostAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No host is created in this test, so the thread has no pool to serve the call, and the
    // message names the function that was called.
    EXPECT_DEATH(ExAllocatePoolWithTag(NonPagedPool, 8, kTagA),
                 "ExAllocatePoolWithTag called on a thread bound to no host");
}

TEST(KernelState, DestructorReportsAndFreesLeftovers) {
    kernel::KernelState k("leaky");
    host::HostBinding b;
    b.kernel = &k;
    host::HostScope scope(&b);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_NE(k.LeakReport().find("Spin locks never uninitialised on host leaky: 1"), std::string::npos);
    testing::internal::CaptureStderr();
    {
        kernel::KernelState gone("gone");
        // The scope holds a pointer to the binding, so changing this field redirects later calls
        // without a new scope. It is set back before the block ends so that it never points at a
        // destroyed host.
        b.kernel = &gone;
        ExAllocatePoolWithTag(NonPagedPool, 8, kTagB);
        b.kernel = &k;
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("tag KTPG: 1 allocation(s)"), std::string::npos);
    // The lock was registered with the outer host, so that host has to be bound again when it is
    // uninitialised. Only then does its report become empty.
    KeUninitializeSpinLock(&lock);
    EXPECT_EQ(k.LiveSpinLocks(), 0u);
    EXPECT_EQ(k.LeakReport(), "");
}

}  // namespace
