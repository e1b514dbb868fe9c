// The side actions of DsmInterpretError (reservations, target port group
// refresh, frozen queues), its counters and retry bound, the result word
// and the dump record of its events.
#include "error_fixture.h"

#include <cstring>

#include "dsm_lb.h"
#include "kernel/kernel_state.h"

namespace error_test {
namespace {


PVOID AsPathId(ULONG nexusId) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(nexusId)); }

Request Conflict() {
    Request r;
    r.Status(SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT);
    return r;
}

// ---------------------------------------------------------------- reservation conflict

TEST_F(ErrorTest, ConflictOnScsi2LunMovesTheLunToTheHolder) {
    group_->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_PR_EMULATION);
    MakeReservationHolder(b_);
    Request r = Conflict();

    Outcome o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);

    EXPECT_EQ(o.result, DSM_RESULT_NO_COUNT);
    EXPECT_TRUE(o.retry);
    EXPECT_EQ(o.interval, kReservationRetryInterval);
    EXPECT_EQ(o.events, std::vector<uint32_t>{EVT_RESERVATION_MOVE_RETRY});
    const RawEntry* e = LastRaw(EVT_RESERVATION_MOVE_RETRY);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->strings, std::vector<std::u16string>{std::u16string(b_->DsmIdText)}) << "names the chosen path";

    auto notes = mpio_->Notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].code, ULONG{DSM_NOTIFICATION_FAIL_OVER});
    EXPECT_EQ(notes[0].mpioContext, reinterpret_cast<PVOID>(kMpioContext));
    EXPECT_EQ(notes[0].arg1, AsPathId(b_->PathInfo.PathId));
    EXPECT_EQ(notes[0].arg2, static_cast<PVOID>(a_));

    EXPECT_EQ(a_->PathState, PATH_IN_USE);
    EXPECT_EQ(a_->PathInfo.PerformanceData.Errors, 1u);
    EXPECT_TRUE(group_->GroupFlags & DSM_GROUP_RESERVED) << "the holder keeps the reservation";
}

TEST_F(ErrorTest, ConflictOnScsi2LunWithoutAnotherHolderIsGivenBack) {
    group_->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_PR_EMULATION);
    Request r = Conflict();

    // Not reserved by this host: another host holds the LUN.
    Outcome o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_EQ(o.result, 0u);
    EXPECT_FALSE(o.retry);
    EXPECT_EQ(o.interval, 0u);

    // Reserved, but the failing path is the only one that could carry the
    // reservation: nothing to move.
    MakeReservationHolder(b_);
    {
        Locked lock(ctx_);
        DsmSetPathState(ctx_, b_, PATH_FAILED);
    }
    o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_EQ(o.result, 0u);
    EXPECT_FALSE(o.retry);
    EXPECT_TRUE(mpio_->Notifications().empty());
    EXPECT_EQ(a_->PathInfo.PerformanceData.Errors, 0u);
}

TEST_F(ErrorTest, ConflictInPersistentModeRetriesWhileTheLunIsReserved) {
    ASSERT_TRUE(group_->GroupFlags & DSM_GROUP_PR_EMULATION);
    Request r = Conflict();

    Outcome o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_EQ(o.result, 0u);
    EXPECT_FALSE(o.retry) << "not reserved: the conflict is another host's";
    EXPECT_EQ(o.interval, 0u);

    group_->GroupFlags |= DSM_GROUP_RESERVE_IN_PROGRESS;
    o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_EQ(o.result, 0u);
    EXPECT_TRUE(o.retry);
    EXPECT_EQ(o.interval, 2 * kReservationRetryInterval);

    group_->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVE_IN_PROGRESS);
    MakeReservationHolder(b_);
    o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_TRUE(o.retry);
    EXPECT_EQ(o.interval, 2 * kReservationRetryInterval);
    EXPECT_TRUE(o.events.empty());
    EXPECT_TRUE(mpio_->Notifications().empty()) << "persistent reservations are not moved";
    EXPECT_EQ(a_->PathInfo.PerformanceData.Errors, 2u);
}

TEST_F(ErrorTest, LostReservationIsForgottenAndRetried) {
    MakeReservationHolder(a_);
    Request r = Request::Check(6, 0x2A, 3);  // reservations preempted
    Outcome o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_EQ(o.result, DSM_RESULT_NO_COUNT);
    EXPECT_TRUE(o.retry);
    EXPECT_EQ(o.events, std::vector<uint32_t>{EVT_SENSE_RESERVATIONS_PREEMPTED});
    EXPECT_FALSE(DsmIsPathReservationListed(a_));
    EXPECT_FALSE(a_->PathFlags & DSM_PATH_RESERVED);
}

// ---------------------------------------------------------------- target port groups

TEST_F(ErrorTest, AccessStateChangeQueuesGroupRefreshAsWorkItem) {
    ctx_->EventLogLevel = 2;
    Request r = Request::Check(6, 0x2A, 6);
    Outcome o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);

    EXPECT_EQ(o.result, DSM_RESULT_NO_COUNT);
    EXPECT_TRUE(o.retry);
    EXPECT_EQ(o.events, std::vector<uint32_t>{EVT_SENSE_ALUA_STATE_CHANGED});
    // Queued, not run: the group read sends commands, which cannot be
    // done under the spin lock held here.
    EXPECT_EQ(host_.kernel().PendingWorkItems(), 1u);
    EXPECT_EQ(host_.kernel().OutstandingByTag(DSM_TAG_WORKITEM), 1u);
    EXPECT_EQ(host_.kernel().DrainWorkItems(), 1u);
    EXPECT_EQ(host_.kernel().OutstandingByTag(DSM_TAG_WORKITEM), 0u);

    ctx_->EventLogLevel = 1;
    o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_TRUE(o.events.empty()) << "the event is of level 2";
    EXPECT_EQ(host_.kernel().PendingWorkItems(), 1u) << "every announcement queues a refresh";
}

// ---------------------------------------------------------------- fallbacks

class NullTransport : public mpio::PathTransport {
public:
    mpio::ScsiResult Execute(const mpio::ScsiCommand&) override { return {}; }
    mpio::ScsiIdentity Identity() const override { return {1, 0, 1, 0}; }
};

// A frozen queue is released through MPIO; the event says whether that
// worked, with MPIO's answer, and the request is retried either way.
TEST_F(ErrorTest, NotReadyReleasesAFrozenQueue) {
    PDEVICE_OBJECT device = mpio_->AddPathDevice(std::make_shared<NullTransport>());
    struct Case {
        const char* what;
        bool withDevice;
        NTSTATUS injected;   // MPIO's failure to release, if any
        uint32_t event;
        NTSTATUS status;     // given with the event
        uint64_t releases;   // queue releases so far
    };
    const Case cases[] = {
        {"released", true, STATUS_SUCCESS, EVT_QUEUE_RELEASED, STATUS_SUCCESS, 1},
        {"MPIO cannot release it", true, STATUS_DEVICE_BUSY, EVT_QUEUE_NOT_RELEASED, STATUS_DEVICE_BUSY, 1},
        {"a path without its device", false, STATUS_SUCCESS, EVT_QUEUE_NOT_RELEASED, STATUS_INVALID_PARAMETER, 1},
        {"released again", true, STATUS_SUCCESS, EVT_QUEUE_RELEASED, STATUS_SUCCESS, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a_->PathDevice = c.withDevice ? device : nullptr;
        mpio_->FailReleaseQueue(c.injected);
        Request r;
        r.Status(0x0C | SRB_STATUS_QUEUE_FROZEN, 0);  // no verdict of its own

        Outcome o = Interpret(a_, STATUS_DEVICE_NOT_READY, &r.srb);
        EXPECT_EQ(o.result, 0u);
        EXPECT_TRUE(o.retry);
        EXPECT_EQ(o.events, std::vector<uint32_t>{c.event});
        EXPECT_EQ(mpio_->QueueReleases(device), c.releases);
        const RawEntry* e = LastRaw(c.event);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->dump.size(), 16u) << "no request data";
        uint32_t status = 0;
        std::memcpy(&status, e->dump.data() + 8, 4);  // DSM ID, Nexus ID, status, SRB flags
        EXPECT_EQ(status, static_cast<uint32_t>(c.status));
    }
    mpio_->FailReleaseQueue(STATUS_SUCCESS);
    a_->PathDevice = nullptr;
    mpio_->RemovePathDevice(device);
}

TEST_F(ErrorTest, NotSupportedFailsOverWhenTheReservationIsElsewhere) {
    {
        Locked lock(ctx_);
        ASSERT_EQ(DsmInstallPolicy(ctx_, group_, DSM_LB_FAIL_OVER_ONLY), STATUS_SUCCESS);
        DsmMakeActivePath(ctx_, b_);
    }
    MakeReservationHolder(b_);
    // The holder is the active path: nothing wrong with the routing.
    Outcome o = Interpret(a_, STATUS_NOT_SUPPORTED, nullptr);
    EXPECT_EQ(o.result, 0u);
    EXPECT_TRUE(o.retry);

    {
        Locked lock(ctx_);
        DsmMakeActivePath(ctx_, a_);
    }
    o = Interpret(a_, STATUS_NOT_SUPPORTED, nullptr);
    EXPECT_EQ(o.result, DSM_RESULT_FAILOVER);
    EXPECT_FALSE(o.retry);
    EXPECT_EQ(a_->PathState, PATH_FAILED);
}

TEST_F(ErrorTest, NotSupportedConflictDependsOnTheReservationList) {
    Request r;
    r.Status(0x17, SCSISTAT_RESERVATION_CONFLICT);  // an SRB status without a row
    Outcome o = Interpret(a_, STATUS_NOT_SUPPORTED, &r.srb);
    EXPECT_EQ(o.result, 0u);
    EXPECT_FALSE(o.retry) << "not a holder: given back";

    MakeReservationHolder(a_);
    o = Interpret(a_, STATUS_NOT_SUPPORTED, &r.srb);
    EXPECT_EQ(o.result, DSM_RESULT_FAILOVER);

    Request other;
    other.Status(0x17, SCSISTAT_BUSY);
    o = Interpret(b_, STATUS_NOT_SUPPORTED, &other.srb);
    EXPECT_EQ(o.result, 0u);
    EXPECT_TRUE(o.retry);
}

// ---------------------------------------------------------------- counters and bounds

// The queue depth counts requests still in flight: clearing it would let their completions drive it below zero.
TEST_F(ErrorTest, CounterWrapClearsTheLunsTotalsButNotQueueDepth) {
    for (PDSM_DEVICE p : {a_, b_}) {
        ZANTOR_PERFINFO& perf = p->PathInfo.PerformanceData;
        perf = {10, 20, 4096, 8192, 3, 1, 5};
    }
    a_->PathInfo.PerformanceData.Errors = 0xFFFFFFFFu;

    Request r = Request::Check(3, 0x0C, 0);  // RetryIt
    Outcome o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_TRUE(o.retry);
    for (PDSM_DEVICE p : {a_, b_}) {
        const ZANTOR_PERFINFO& perf = p->PathInfo.PerformanceData;
        EXPECT_EQ(perf.NumberReads, 0u);
        EXPECT_EQ(perf.NumberWrites, 0u);
        EXPECT_EQ(perf.BytesRead, 0u);
        EXPECT_EQ(perf.BytesWritten, 0u);
        EXPECT_EQ(perf.Errors, 0u) << "the increment is dropped";
        EXPECT_EQ(perf.FailOvers, 0u);
        EXPECT_EQ(perf.QueueDepth, 5u) << "requests in flight are still in flight";
    }

    // A fail-over count at its top: the error is counted first, then the
    // wrap clears both.
    a_->PathInfo.PerformanceData.FailOvers = 0xFFFFFFFFu;
    Request f;
    f.Status(SRB_STATUS_NO_HBA, 0);
    o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &f.srb);
    EXPECT_TRUE(DsmResultIsFailOver(o.result));
    EXPECT_EQ(a_->PathInfo.PerformanceData.Errors, 0u);
    EXPECT_EQ(a_->PathInfo.PerformanceData.FailOvers, 0u);
    EXPECT_EQ(b_->PathInfo.PerformanceData.QueueDepth, 5u);
}

// A LUN that keeps answering "becoming ready" must not hold a request for ever, so uncounted retries are bounded.
TEST_F(ErrorTest, UncountedRetriesAreBoundedPerRequest) {
    Request r = Request::Check(2, 4, 1);  // becoming ready, forever
    PDSM_TRACKING_NODE node = Track(a_, &r.srb);
    for (ULONG i = 1; i <= DSM_UNCOUNTED_RETRY_LIMIT; ++i) {
        Outcome o = Interpret(a_, STATUS_DEVICE_NOT_READY, &r.srb);
        ASSERT_EQ(o.result, DSM_RESULT_NO_COUNT) << "retry " << i;
        ASSERT_TRUE(o.retry);
    }
    // From here MPIO counts the retries, and its own limit ends them.
    Outcome o = Interpret(a_, STATUS_DEVICE_NOT_READY, &r.srb);
    EXPECT_EQ(o.result, 0u);
    EXPECT_TRUE(o.retry);
    // The same request, now answered with unit attentions.
    BuildFixedSense(reinterpret_cast<SENSE_DATA*>(r.sense.data()), SCSI_SENSE_UNIT_ATTENTION, 0x29, 0);
    o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(node->RetryCount, DSM_UNCOUNTED_RETRY_LIMIT + 2);

    // Another request starts with its own allowance.
    Request fresh = Request::Check(6, 0x29, 0);
    PDSM_TRACKING_NODE other = Track(a_, &fresh.srb);
    EXPECT_EQ(Interpret(a_, STATUS_IO_DEVICE_ERROR, &fresh.srb).result, DSM_RESULT_NO_COUNT);
    Untrack(other);
    Untrack(node);

    // A request the driver does not track is answered as the table says,
    // uncounted: MPIO's own per-request bound ends it.
    Outcome untracked = Interpret(a_, STATUS_IO_DEVICE_ERROR, &fresh.srb, false);
    EXPECT_EQ(untracked.result, DSM_RESULT_NO_COUNT);
    EXPECT_TRUE(untracked.retry);
}

TEST_F(ErrorTest, FailOverWordCarriesHighGroupIndexWithoutNoCountMeaning) {
    group_->GroupIndex = 0x8001;
    Request r;
    r.Status(SRB_STATUS_SELECTION_TIMEOUT, 0);
    Outcome o = Interpret(a_, STATUS_IO_TIMEOUT, &r.srb);
    EXPECT_EQ(o.result, 0x80008001u);
    EXPECT_TRUE(DsmResultIsFailOver(o.result));
    EXPECT_FALSE(DsmResultIsNoCount(o.result)) << "bit 15 is the group index's here";
    EXPECT_EQ(DsmResultGroupIndex(o.result), 0x8001u);

    EXPECT_TRUE(DsmResultIsNoCount(DSM_RESULT_NO_COUNT));
    EXPECT_FALSE(DsmResultIsFailOver(DSM_RESULT_NO_COUNT));
    EXPECT_FALSE(DsmResultIsNoCount(0));
    group_->GroupIndex = 0;
}

// ---------------------------------------------------------------- dump record

std::vector<uint8_t> Le32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TEST_F(ErrorTest, DumpRecordIsLaidOutByteForByte) {
    Request r = Request::Check(6, 0x29, 0);
    r.srb.SrbStatus |= SRB_STATUS_QUEUE_FROZEN;  // 0xC4
    // NO SUCH DEVICE decides without the sense, but the record carries it.
    Outcome o = Interpret(a_, STATUS_NO_SUCH_DEVICE, &r.srb);
    ASSERT_EQ(o.events, (std::vector<uint32_t>{EVT_IO_NO_DEVICE, EVT_FAIL_OVER_STARTED}));

    std::vector<uint8_t> expected;
    for (uint32_t w : {a_->PathInfo.DsmId, a_->PathInfo.PathId, 0xC000000Eu, 0x42u}) {
        auto b = Le32(w);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    const uint8_t tail[] = {
        0x00, 0x00,             // function, widened
        0xC4, 0x02,             // SRB status as given, SCSI status
        0x06, 0x29, 0x00, 0x00, // sense key, ASC, ASCQ, 0
        0x28, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x08, 0x00,  // READ(10)
        0, 0, 0, 0, 0, 0,       // zero-filled to 16
    };
    expected.insert(expected.end(), std::begin(tail), std::end(tail));
    ASSERT_EQ(expected.size(), 40u);

    const RawEntry* e = LastRaw(EVT_IO_NO_DEVICE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->dump, expected) << "ten words from the DSM ID on";
    EXPECT_EQ(e->area, ULONG{DSM_AREA_IO_PATH});
    EXPECT_EQ(e->strings, std::vector<std::u16string>{std::u16string(a_->DsmIdText)});
    EXPECT_NE(a_->PathInfo.PathId, 0u);
    EXPECT_EQ(host_.kernel().OutstandingByTag(DSM_TAG_ERROR_DUMP), 0u) << "the record went back";
}

TEST_F(ErrorTest, DumpRecordSenseBytesNeedFifteenAndRequestlessRecordIsShort) {
    // 14 bytes decide the key but do not fill the record's sense bytes.
    Request r = Request::Check(6, 0x29, 0, 14);
    Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    const RawEntry* e = LastRaw(EVT_SENSE_LUN_RESET);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->dump.size(), 40u);
    EXPECT_EQ(e->dump[20], 0);
    EXPECT_EQ(e->dump[21], 0);
    EXPECT_EQ(e->dump[22], 0);

    Request r15 = Request::Check(6, 0x29, 0, 15);
    Interpret(a_, STATUS_IO_DEVICE_ERROR, &r15.srb);
    e = LastRaw(EVT_SENSE_LUN_RESET);
    EXPECT_EQ(e->dump[20], 0x06);
    EXPECT_EQ(e->dump[21], 0x29);

    // Without request data: four words, the last of them 0.
    Interpret(a_, STATUS_IO_TIMEOUT, nullptr);
    e = LastRaw(EVT_IO_ERROR_RETRIED);
    ASSERT_NE(e, nullptr);
    std::vector<uint8_t> expected;
    for (uint32_t w : {a_->PathInfo.DsmId, a_->PathInfo.PathId, 0xC00000B5u, 0u}) {
        auto b = Le32(w);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    EXPECT_EQ(e->dump, expected);
}

TEST_F(ErrorTest, WithoutADumpRecordTheEventIsSkippedAndTheDecisionStands) {
    host_.kernel().FailAllocationsFrom(1, DSM_TAG_ERROR_DUMP);
    Request r;
    r.Status(SRB_STATUS_NO_DEVICE, 0);
    Outcome o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    host_.kernel().ClearAllocationFailures();
    EXPECT_EQ(o.result, DSM_RESULT_FAILOVER);
    EXPECT_TRUE(o.events.empty());
    EXPECT_EQ(a_->PathState, PATH_FAILED);
    EXPECT_EQ(a_->PathInfo.PerformanceData.FailOvers, 1u);
}

}  // namespace
}  // namespace error_test
