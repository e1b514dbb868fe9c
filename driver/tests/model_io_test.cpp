// Per-path read and write counters and the request-tracking counts.
#include "model_fixture.h"

namespace model_test {
namespace {

using IoTest = ModelTest;

// One CDB with the block size in force and the counters it must leave. The expected values are
// absolute, not increments, because the counters are cleared before each case.
struct CdbCase {
    const char* what;
    std::vector<UCHAR> cdb;
    ULONG blockSize;
    ULONG reads;
    ULONG writes;
    ULONG bytesRead;
    ULONG bytesWritten;
};

// Builds a zero-filled CDB and sets just the listed bytes, so a case names only its opcode and
// length bytes. Positions are not range-checked: each must be below length.
std::vector<UCHAR> Cdb(size_t length, std::initializer_list<std::pair<size_t, UCHAR>> bytes) {
    std::vector<UCHAR> cdb(length, 0);
    for (auto [at, value] : bytes) cdb[at] = value;
    return cdb;
}

TEST_F(IoTest, ReadsAndWritesAreCountedFromTheirCdbs) {
    // Lengths are big-endian block counts times the block size. Bytes 7 and 8 of READ(10) holding
    // 0x01, 0x02 give 258 blocks, and 0x01 in byte 12 of READ(16) gives 0x100 blocks, 131072 bytes
    // at 512. With block size 0 the request still counts, but with no bytes.
    const CdbCase cases[] = {
        {"READ(6) of 0 blocks means 256", Cdb(6, {{0, 0x08}, {4, 0}}), 512, 1, 0, 131072, 0},
        {"READ(6) of 8", Cdb(6, {{0, 0x08}, {4, 8}}), 512, 1, 0, 4096, 0},
        {"WRITE(6) of 1", Cdb(6, {{0, 0x0A}, {4, 1}}), 4096, 0, 1, 0, 4096},
        {"READ(10) of 0x0102", Cdb(10, {{0, 0x28}, {7, 0x01}, {8, 0x02}}), 512, 1, 0, 258 * 512, 0},
        {"WRITE(10) of 2", Cdb(10, {{0, 0x2A}, {8, 2}}), 512, 0, 1, 0, 1024},
        {"WRITE AND VERIFY(10) of 3", Cdb(10, {{0, 0x2E}, {8, 3}}), 512, 0, 1, 0, 1536},
        {"READ(16) of 0x100", Cdb(16, {{0, 0x88}, {12, 0x01}}), 512, 1, 0, 131072, 0},
        {"READ(16) length in bytes 10-13", Cdb(16, {{0, 0x88}, {10, 0x00}, {11, 0x01}, {13, 0x01}}), 1, 1, 0,
         0x00010001, 0},
        {"WRITE(16) of 4", Cdb(16, {{0, 0x8A}, {13, 4}}), 512, 0, 1, 0, 2048},
        {"WRITE AND VERIFY(16) of 1", Cdb(16, {{0, 0x8E}, {13, 1}}), 512, 0, 1, 0, 512},
        {"block size not learnt yet", Cdb(10, {{0, 0x28}, {8, 8}}), 0, 1, 0, 0, 0},
        {"READ CAPACITY is not counted", Cdb(10, {{0, 0x25}}), 512, 0, 0, 0, 0},
        {"TEST UNIT READY is not counted", Cdb(6, {}), 512, 0, 0, 0, 0},
        {"VERIFY(10) is not counted", Cdb(10, {{0, 0x2F}, {8, 8}}), 512, 0, 0, 0, 0},
        {"a READ(16) CDB cut short is not counted", Cdb(10, {{0, 0x88}, {8, 8}}), 512, 0, 0, 0, 0},
    };
    PDSM_DEVICE path = AddPath("LUN-1", 1, 0, 1, 0);
    ASSERT_NE(path, nullptr);
    for (const CdbCase& c : cases) {
        SCOPED_TRACE(c.what);
        Locked lock(ctx_);
        // One path serves all the cases, so without this the counts of earlier cases would add up.
        DsmAdminClearCounters(path->Group);
        path->Group->BlockSize = c.blockSize;
        // The CDB's real size goes along with it: the last case has the READ(16) opcode in a
        // 10-byte CDB and must be turned down by its length.
        DsmRecordIoStatistics(ctx_, path, c.cdb.data(), static_cast<ULONG>(c.cdb.size()));
        const ZANTOR_PERFINFO& perf = path->PathInfo.PerformanceData;
        EXPECT_EQ(perf.NumberReads, c.reads);
        EXPECT_EQ(perf.NumberWrites, c.writes);
        EXPECT_EQ(perf.BytesRead, c.bytesRead);
        EXPECT_EQ(perf.BytesWritten, c.bytesWritten);
    }
}

TEST_F(IoTest, CountersThatWouldWrapStartTheWholeLunAfresh) {
    PDSM_DEVICE a = AddPath("LUN-1", 1, 0, 1, 0);
    PDSM_DEVICE b = AddPath("LUN-1", 2, 0, 1, 0);
    PDSM_DEVICE other = AddPath("LUN-2", 2, 0, 1, 1);
    ASSERT_TRUE(a && b && other);
    // Both CDBs move one block, which adds 512 bytes. 0xFFFFFDFF + 0x200 is 0xFFFFFFFF and still
    // fits, while 0xFFFFFE00 + 0x200 is 2^32 and would wrap.
    const std::vector<UCHAR> read1 = Cdb(10, {{0, 0x28}, {8, 1}});
    const std::vector<UCHAR> write1 = Cdb(10, {{0, 0x2A}, {8, 1}});
    // Nonzero values in all seven fields make a cleared field stand out. The 9 is the error count
    // later looked for on the other LUN.
    auto fill = [](PDSM_DEVICE p) {
        p->PathInfo.PerformanceData = ZANTOR_PERFINFO{5, 6, 7, 8, 9, 10, 11};
    };
    struct Case {
        const char* what;
        ULONG reads;
        ULONG bytesRead;
        const std::vector<UCHAR>* cdb;
        bool cleared;
    };
    const Case cases[] = {
        {"bytes reach the top exactly", 1, 0xFFFFFDFFu, &read1, false},
        {"bytes would wrap", 1, 0xFFFFFE00u, &read1, true},
        {"read count at its top", 0xFFFFFFFFu, 0, &read1, true},
        {"a write is judged by the write counters", 0xFFFFFFFFu, 0xFFFFFFFFu, &write1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Locked lock(ctx_);
        a->Group->BlockSize = 512;
        fill(a);
        fill(b);
        fill(other);
        a->PathInfo.PerformanceData.NumberReads = c.reads;
        a->PathInfo.PerformanceData.BytesRead = c.bytesRead;
        // The write counters stay low in each case, so in the last one only the full read counters
        // could trigger a clear, and a write must not look at them.
        a->PathInfo.PerformanceData.NumberWrites = 6;
        a->PathInfo.PerformanceData.BytesWritten = 8;
        DsmRecordIoStatistics(ctx_, a, c.cdb->data(), static_cast<ULONG>(c.cdb->size()));
        const ZANTOR_PERFINFO zero{};
        // The queue depth counts requests in flight: cleared, their completions would drive it below zero.
        const ZANTOR_PERFINFO cleared{0, 0, 0, 0, 0, 0, 11};
        if (c.cleared) {
            // The request that caused the clear is not counted itself: the read count is 0 here,
            // not 1.
            EXPECT_EQ(std::memcmp(&a->PathInfo.PerformanceData, &cleared, sizeof(cleared)), 0);
            EXPECT_EQ(std::memcmp(&b->PathInfo.PerformanceData, &cleared, sizeof(cleared)), 0) << "every path of the LUN";
        } else {
            EXPECT_NE(std::memcmp(&b->PathInfo.PerformanceData, &zero, sizeof(zero)), 0);
        }
        EXPECT_EQ(other->PathInfo.PerformanceData.Errors, 9u) << "another LUN keeps its counters";
    }
    Locked lock(ctx_);
    // These values come from the last case, the write that cleared nothing: 6 + 1 requests and 8 +
    // 512 bytes.
    EXPECT_EQ(a->PathInfo.PerformanceData.NumberWrites, 7u);
    EXPECT_EQ(a->PathInfo.PerformanceData.BytesWritten, 520u);
}

TEST_F(IoTest, RetriesAndFailOversAreCountedOnTheRequestsNode) {
    PDSM_DEVICE path = AddPath("LUN-1", 1, 0, 1, 0);
    ASSERT_NE(path, nullptr);
    SCSI_REQUEST_BLOCK srb{}, unknown{};
    Locked lock(ctx_);
    // The node is queued by hand on the LUN's outstanding list, where the count functions find it
    // by its SRB. It comes from the context's own lookaside list because it goes back there at the
    // end.
    auto node = static_cast<PDSM_TRACKING_NODE>(ExAllocateFromNPagedLookasideList(&ctx_->TrackingLookaside));
    ASSERT_NE(node, nullptr);
    // Lookaside memory is not zeroed, and the counts below must start from 0.
    std::memset(node, 0, sizeof(*node));
    node->Srb = &srb;
    InsertTailList(&path->Group->OutstandingList, &node->Link);

    // The clock moves before each call, so a fresh time stamp on the node can be told from 0 and
    // from the earlier stamp.
    host_.kernel().Advance(1000);
    EXPECT_EQ(DsmCountRetry(path, &srb), 1u);
    ULONGLONG first = node->TickCount;
    EXPECT_NE(first, 0u);
    host_.kernel().Advance(1000);
    // The result covers both kinds: one retry plus one fail-over makes 2, while the node keeps
    // them apart.
    EXPECT_EQ(DsmCountFailOver(path, &srb), 2u);
    EXPECT_GT(node->TickCount, first);
    node->RetryCount = 0xFFFFFFFFu;
    DsmCountRetry(path, &srb);
    EXPECT_EQ(node->RetryCount, 0xFFFFFFFFu) << "a full count stays full";
    EXPECT_EQ(node->FailOverCount, 1u);
    // An SRB without a node on the list yields 0 and is not an error.
    EXPECT_EQ(DsmCountRetry(path, &unknown), 0u);

    // Unlink before freeing, or the LUN's list would still point at the freed node.
    RemoveEntryList(&node->Link);
    ExFreeToNPagedLookasideList(&ctx_->TrackingLookaside, node);
}

}  // namespace
}  // namespace model_test
