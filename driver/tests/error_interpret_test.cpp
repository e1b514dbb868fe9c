// DsmInterpretError as a table of cases: what a failed request gives back
// to MPIO, the events it writes and what it does to the path.
#include "error_fixture.h"

namespace error_test {
namespace {

// Safe as a marker because S() sets bit 24 in every value it makes, so even a sense of 0/0/0 packs
// to 0x1000000 and stays distinct from this 0.
constexpr ULONG kNone = 0;  // no sense data
constexpr UCHAR kSrbError = SRB_STATUS_ERROR;
constexpr UCHAR kCheck = SCSISTAT_CHECK_CONDITION;
// A fail-over result is DSM_RESULT_FAILOVER with the group index ORed in, so this constant holds
// only while the fixture's LUN gets index 0.
constexpr ULONG kFailOverWord = DSM_RESULT_FAILOVER;  // the LUN's group index is 0

// One failed request and everything it must cause. The first seven fields build the input; the
// rest are compared after a single call of the entry point, so a new row needs both halves filled
// in.
struct Case {
    const char* name;
    NTSTATUS status;
    // When false the entry point gets a null SRB, and the SRB status, SCSI status and sense fields
    // of the row have no effect.
    bool hasRequest;
    UCHAR srbStatus;
    UCHAR scsiStatus;
    ULONG sense;        // 0xKKAAQQ + 0x1000000 (kNone: no sense)
    // Becomes SenseInfoBufferLength. The sense data is built the same way whatever this says, so a
    // short length tests what the driver is willing to read, not what the buffer holds.
    UCHAR senseLength;
    // expected
    ULONG result;
    BOOLEAN retry;
    // Interpret presets the interval to 0xEEEEEEEE and the retry flag to 0xEE, so a 0 expected
    // here proves that the driver wrote it and did not just leave the output alone.
    ULONG interval;
    // Ids from the IO Path area, in the order written: a fail-over row lists the event for the
    // cause first and the fail-over event second.
    std::vector<uint32_t> events;
    ULONG errors;       // change of the path's Errors counter
    ULONG failOvers;
    // The state after the call, not a change: the fixture puts the path in use first, so
    // PATH_IN_USE means that the error left it there.
    LONG pathState;
};

// Packs key, ASC and ASCQ into one word under the marker bit: S(6, 0x29, 0) gives 0x1062900. The
// test takes the bytes back by shifting and narrowing to UCHAR, which drops the marker: 0x1062900
// >> 16 is 0x106, narrowed to 6.
constexpr ULONG S(UCHAR key, UCHAR asc, UCHAR ascq) {
    return 0x1000000u | (ULONG(key) << 16) | (ULONG(asc) << 8) | ascq;
}

// Rows per decision, then the boundaries of the tables.
const Case kCases[] = {
    // By NTSTATUS alone.
    {"buffer overflow", STATUS_BUFFER_OVERFLOW, true, kSrbError, kCheck, S(6, 0x29, 0), 18,
     0, FALSE, 0, {}, 0, 0, PATH_IN_USE},
    {"data overrun", STATUS_DATA_OVERRUN, true, SRB_STATUS_DATA_OVERRUN, 0, kNone, 0,
     0, FALSE, 0, {}, 0, 0, PATH_IN_USE},
    {"no such device", STATUS_NO_SUCH_DEVICE, true, SRB_STATUS_SUCCESS, 0, kNone, 0,
     kFailOverWord, FALSE, kRetryInterval, {0xC100EEB6, 0x8100EE95}, 1, 1, PATH_FAILED},
    {"device not connected", STATUS_DEVICE_NOT_CONNECTED, false, 0, 0, kNone, 0,
     kFailOverWord, FALSE, kRetryInterval, {0xC100EEB6, 0x8100EE95}, 1, 1, PATH_FAILED},
    {"device does not exist", STATUS_DEVICE_DOES_NOT_EXIST, true, SRB_STATUS_SUCCESS, 0, kNone, 0,
     kFailOverWord, FALSE, kRetryInterval, {0xC100EEB6, 0x8100EE95}, 1, 1, PATH_FAILED},
    {"delete pending", STATUS_DELETE_PENDING, true, SRB_STATUS_SUCCESS, 0, kNone, 0,
     kFailOverWord, FALSE, kRetryInterval, {0x8100EEB8, 0x8100EE95}, 1, 1, PATH_PENDING_REMOVE},
    {"invalid request, sense row", STATUS_INVALID_DEVICE_REQUEST, true, SRB_STATUS_SUCCESS, kCheck,
     S(5, 0x24, 0), 18, 0, FALSE, 0, {0xC100EE9C}, 0, 0, PATH_IN_USE},
    {"invalid request, no sense", STATUS_INVALID_DEVICE_REQUEST, true, kSrbError, kCheck, kNone, 0,
     0, FALSE, 0, {0x8100EEB9}, 0, 0, PATH_IN_USE},
    {"invalid request, good", STATUS_INVALID_DEVICE_REQUEST, true, SRB_STATUS_SUCCESS, 0, kNone, 0,
     0, FALSE, 0, {}, 0, 0, PATH_IN_USE},
    {"invalid request, no request", STATUS_INVALID_DEVICE_REQUEST, false, 0, 0, kNone, 0,
     0, FALSE, 0, {0x8100EEB9}, 0, 0, PATH_IN_USE},
    {"other status, no request", STATUS_IO_TIMEOUT, false, 0, 0, kNone, 0,
     0, TRUE, kRetryInterval, {0xC100EE94}, 1, 0, PATH_IN_USE},

    // Sense table: one row per action, and the keys with rules of their own.
    {"unit attention reset", STATUS_IO_DEVICE_ERROR, true, kSrbError, kCheck, S(6, 0x29, 0), 18,
     DSM_RESULT_NO_COUNT, TRUE, kRetryInterval, {0x4100EEA9}, 1, 0, PATH_IN_USE},
    {"aborted command", STATUS_IO_DEVICE_ERROR, true, kSrbError, kCheck, S(0xB, 0x2F, 0), 18,
     DSM_RESULT_NO_COUNT, TRUE, kRetryInterval, {0x8100EEB5}, 1, 0, PATH_IN_USE},
    {"becoming ready", STATUS_DEVICE_NOT_READY, true, kSrbError, kCheck, S(2, 4, 1), 18,
     DSM_RESULT_NO_COUNT, TRUE, kRetryInterval, {}, 1, 0, PATH_IN_USE},
    {"ALUA transition", STATUS_DEVICE_NOT_READY, true, kSrbError, kCheck, S(2, 4, 0x0A), 18,
     0, TRUE, kTransitionRetryInterval, {}, 1, 0, PATH_IN_USE},
    {"target port unavailable", STATUS_IO_DEVICE_ERROR, true, kSrbError, kCheck, S(2, 4, 0x0C), 18,
     kFailOverWord, FALSE, kRetryInterval, {0xC100EEA6, 0x8100EE95}, 1, 1, PATH_FAILED},
    {"medium write error", STATUS_IO_DEVICE_ERROR, true, kSrbError, kCheck, S(3, 0x0C, 0), 18,
     0, TRUE, kRetryInterval, {0xC100EEB1}, 1, 0, PATH_IN_USE},
    {"invalid operation code", STATUS_IO_DEVICE_ERROR, true, kSrbError, kCheck, S(5, 0x20, 0), 18,
     0, FALSE, 0, {0xC100EE9A}, 0, 0, PATH_IN_USE},
    {"transition failed", STATUS_IO_DEVICE_ERROR, true, kSrbError, kCheck, S(6, 0x2A, 7), 18,
     DSM_RESULT_NO_COUNT, TRUE, kRetryInterval, {0x8100EF1E}, 1, 0, PATH_IN_USE},
    {"busy", STATUS_DEVICE_BUSY, true, kSrbError, SCSISTAT_BUSY, kNone, 0,
     0, TRUE, kRetryInterval, {0x8100EED4}, 1, 0, PATH_IN_USE},
    {"task set full", STATUS_DEVICE_BUSY, true, kSrbError, SCSISTAT_QUEUE_FULL, kNone, 0,
     0, TRUE, kRetryInterval, {0x8100EED5}, 1, 0, PATH_IN_USE},
    {"command terminated", STATUS_IO_DEVICE_ERROR, true, kSrbError, SCSISTAT_COMMAND_TERMINATED, kNone, 0,
     0, FALSE, 0, {}, 0, 0, PATH_IN_USE},
    {"sense without a row", STATUS_IO_DEVICE_ERROR, true, kSrbError, kCheck, S(6, 0x3F, 3), 18,
     0, TRUE, kRetryInterval, {0xC100EE94}, 1, 0, PATH_IN_USE},
    // 13 sense bytes miss the qualifier: no key, the fallback decides; 14 are enough.
    {"13 sense bytes", STATUS_IO_DEVICE_ERROR, true, kSrbError, kCheck, S(6, 0x29, 0), 13,
     0, TRUE, kRetryInterval, {0xC100EE94}, 1, 0, PATH_IN_USE},
    {"14 sense bytes", STATUS_IO_DEVICE_ERROR, true, kSrbError, kCheck, S(6, 0x29, 0), 14,
     DSM_RESULT_NO_COUNT, TRUE, kRetryInterval, {0x4100EEA9}, 1, 0, PATH_IN_USE},

    // SRB-status table: flag bits masked, one row per action, its ends.
    {"bus reset, flags set", STATUS_IO_DEVICE_ERROR, true,
     SRB_STATUS_BUS_RESET | SRB_STATUS_QUEUE_FROZEN | SRB_STATUS_AUTOSENSE_VALID, 0, kNone, 0,
     0, TRUE, 2, {0x8100EEC7}, 1, 0, PATH_IN_USE},
    {"pending", STATUS_IO_DEVICE_ERROR, true, SRB_STATUS_PENDING, 0, kNone, 0,
     0, FALSE, 0, {0xC100EEBC}, 0, 0, PATH_IN_USE},
    {"success", STATUS_IO_DEVICE_ERROR, true, SRB_STATUS_SUCCESS, 0, kNone, 0,
     0, FALSE, 0, {}, 0, 0, PATH_IN_USE},
    {"selection timeout", STATUS_IO_TIMEOUT, true, SRB_STATUS_SELECTION_TIMEOUT, 0, kNone, 0,
     kFailOverWord, FALSE, kRetryInterval, {0xC100EEC4, 0x8100EE95}, 1, 1, PATH_FAILED},
    {"aborted", STATUS_CANCELLED, true, SRB_STATUS_ABORTED, 0, kNone, 0,
     0, TRUE, kRetryInterval, {0x4100EEBD}, 1, 0, PATH_IN_USE},
    {"timeout", STATUS_IO_TIMEOUT, true, SRB_STATUS_TIMEOUT, 0, kNone, 0,
     0, FALSE, 0, {0x8100EEC3}, 0, 0, PATH_IN_USE},
    {"unassigned 0x0C", STATUS_IO_DEVICE_ERROR, true, 0x0C, 0, kNone, 0,
     0, TRUE, kRetryInterval, {0xC100EE94}, 1, 0, PATH_IN_USE},
    {"unassigned 0x1F", STATUS_IO_DEVICE_ERROR, true, 0x1F | SRB_STATUS_AUTOSENSE_VALID, 0, kNone, 0,
     0, TRUE, kRetryInterval, {0xC100EE94}, 1, 0, PATH_IN_USE},
    {"invalid LUN", STATUS_IO_DEVICE_ERROR, true, SRB_STATUS_INVALID_LUN, 0, kNone, 0,
     kFailOverWord, FALSE, kRetryInterval, {0x8100EECF, 0x8100EE95}, 1, 1, PATH_FAILED},
    {"error recovery: event, then fallback", STATUS_IO_DEVICE_ERROR, true, SRB_STATUS_ERROR_RECOVERY, 0, kNone,
     0, 0, TRUE, kRetryInterval, {0x8100EED2, 0xC100EE94}, 1, 0, PATH_IN_USE},
    {"not powered, last row", STATUS_IO_DEVICE_ERROR, true, SRB_STATUS_NOT_POWERED, 0, kNone, 0,
     0, FALSE, 0, {0xC100EED3}, 0, 0, PATH_IN_USE},
    {"past the table", STATUS_IO_DEVICE_ERROR, true, 0x25, 0, kNone, 0,
     0, TRUE, kRetryInterval, {0xC100EE94}, 1, 0, PATH_IN_USE},

    // Fallbacks of the two statuses with their own.
    {"not ready, queue not frozen", STATUS_DEVICE_NOT_READY, true, 0x0C, 0, kNone, 0,
     0, TRUE, kRetryInterval, {}, 1, 0, PATH_IN_USE},
    {"not supported, clean request", STATUS_NOT_SUPPORTED, false, 0, 0, kNone, 0,
     0, TRUE, kRetryInterval, {}, 1, 0, PATH_IN_USE},
};

// Each case gets a fixture of its own, so a path that one row fails or marks for removal cannot
// influence the next row.
class InterpretTable : public ErrorTest, public testing::WithParamInterface<Case> {};

TEST_P(InterpretTable, GivesTheVerdict) {
    const Case& c = GetParam();
    Request r;
    // Has to come before Sense: Status assigns SrbStatus outright and would wipe the
    // autosense-valid bit that Sense ORs in.
    r.Status(c.srbStatus, c.scsiStatus);
    if (c.sense != kNone) {
        r.Sense(static_cast<UCHAR>(c.sense >> 16), static_cast<UCHAR>(c.sense >> 8), static_cast<UCHAR>(c.sense),
                c.senseLength, true);
        // Keep the SRB status the case names (Sense adds the autosense bit).
        r.srb.SrbStatus |= c.srbStatus;
    }

    // The counters are compared as differences, so the expected values count this call alone,
    // whatever path set-up left in them.
    ULONG errors = a_->PathInfo.PerformanceData.Errors;
    ULONG failOvers = a_->PathInfo.PerformanceData.FailOvers;
    // For a row with a request, Interpret also puts a tracking node on the LUN for the length of
    // the call; with a null SRB there is nothing to track.
    Outcome o = Interpret(a_, c.status, c.hasRequest ? &r.srb : nullptr);

    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.retry, c.retry);
    EXPECT_EQ(o.interval, c.interval);
    EXPECT_EQ(o.events, c.events);
    EXPECT_EQ(a_->PathInfo.PerformanceData.Errors - errors, c.errors);
    EXPECT_EQ(a_->PathInfo.PerformanceData.FailOvers - failOvers, c.failOvers);
    EXPECT_EQ(a_->PathState, c.pathState);
    EXPECT_EQ(b_->PathState, PATH_IN_USE) << "the other path is not touched";
    // Compared with 0 directly, not as a difference, so this also relies on set-up leaving the
    // second path's error counter at zero.
    EXPECT_EQ(b_->PathInfo.PerformanceData.Errors, 0u);
    // The fixture's constructor clears raw_ after bringing the paths into use, so the entries here
    // come from the call above.
    for (const RawEntry& e : raw_) {
        if (e.area != DSM_AREA_IO_PATH) continue;  // the path's and nexus's state events
        // ASSERT, not EXPECT, because the next line indexes the first string and must not run when
        // there is none.
        ASSERT_EQ(e.strings.size(), 1u);
        EXPECT_EQ(e.strings[0], std::u16string(a_->DsmIdText));
    }
}

// The names become part of the test names, where gtest accepts only letters, digits and
// underscores and needs each one unique. "other status, no request" turns into
// "other_status__no_request", so two rows must not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Cases, InterpretTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can have.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// The event filter: a row's event is written only from its level on; the
// decision does not depend on it.
TEST_F(ErrorTest, EventLevelFiltersOnlyTheEvent) {
    // Lowered from the fixture's 3, so the unit attention's level 3 event is held back while its
    // uncounted retry must stay the same.
    ctx_->EventLogLevel = 1;
    Request r = Request::Check(6, 0x29, 0);  // level 3 event
    Outcome o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_EQ(o.result, DSM_RESULT_NO_COUNT);
    EXPECT_TRUE(o.events.empty());

    // Level 0 silences level 1 events too. A missing device would otherwise write two, its own and
    // the fail-over's.
    ctx_->EventLogLevel = 0;
    Request f;
    f.Status(SRB_STATUS_NO_DEVICE, 0);
    o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &f.srb);
    EXPECT_EQ(o.result, kFailOverWord);
    EXPECT_TRUE(o.events.empty());
    // An absolute 1 is right although this is the second call on the path: the first ended in a
    // retry, which counts an error but no fail-over.
    EXPECT_EQ(a_->PathInfo.PerformanceData.FailOvers, 1u);
}

TEST_F(ErrorTest, ShutdownIsGivenBack) {
    Request r = Request::Check(6, 0x29, 0);
    // Only the function differs from the unit attention that is retried elsewhere with the same
    // sense, so the refusal to retry below can come from nothing else.
    r.srb.Function = SRB_FUNCTION_SHUTDOWN;
    Outcome o = Interpret(a_, STATUS_IO_DEVICE_ERROR, &r.srb);
    EXPECT_EQ(o.result, 0u);
    EXPECT_FALSE(o.retry);
    EXPECT_EQ(o.interval, 0u);
    EXPECT_TRUE(o.events.empty());
    EXPECT_EQ(a_->PathInfo.PerformanceData.Errors, 0u);
}

TEST_F(ErrorTest, WithoutContextOrPathRetries) {
    // With a context and a path this sense is given back without a retry, so a retry here shows
    // that the missing argument decided before the sense did.
    Request r = Request::Check(5, 0x20, 0);
    NTSTATUS status = STATUS_IO_DEVICE_ERROR;
    BOOLEAN retry = FALSE;
    ULONG interval = 99;
    // Called directly because Interpret reads the path's group to track the request and always
    // passes the fixture's context. The start values FALSE and 99 differ from those expected, so
    // the outputs must have been written.
    EXPECT_EQ(DsmInterpretError(nullptr, a_, &r.srb, &status, &retry, &interval), 0u);
    EXPECT_TRUE(retry);
    // Without a context there is no RetryInterval to read, so a fixed 2 seconds is expected; with
    // only the path missing, the context's 7 applies below.
    EXPECT_EQ(interval, 2u);

    retry = FALSE;
    interval = 99;
    EXPECT_EQ(DsmInterpretError(ctx_, nullptr, &r.srb, &status, &retry, &interval), 0u);
    EXPECT_TRUE(retry);
    EXPECT_EQ(interval, kRetryInterval);
    EXPECT_TRUE(raw_.empty());
    EXPECT_EQ(a_->PathInfo.PerformanceData.Errors, 0u);
}

// The error key: SCSI status on top; the sense bytes only for CHECK
// CONDITION with valid autosense of at least 14 bytes.
TEST(ErrorKey, IsBuiltOnlyFromValidSense) {
    // A plain TEST is enough, as the key is built from the SRB alone. CHECK CONDITION (0x02), key
    // 6, ASC 0x2A and ASCQ 6 line up as 0x02062A06.
    Request r = Request::Check(6, 0x2A, 6);
    EXPECT_EQ(DsmBuildErrorKey(&r.srb), 0x02062A06u);
    // Byte 2 becomes 0xE6; only its low four bits are the sense key, so the result must still
    // carry 6.
    r.sense[2] |= 0xE0;  // filemark, EOM, ILI do not belong to the key
    EXPECT_EQ(DsmBuildErrorKey(&r.srb), 0x02062A06u);
    // The sense bytes stay in place; only the flag goes, and the key falls back to the SCSI status
    // alone. Each step restores what the one before took away, so one condition is tested at a
    // time.
    r.srb.SrbStatus &= static_cast<UCHAR>(~SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(DsmBuildErrorKey(&r.srb), 0x02000000u);
    r.srb.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    // In fixed format the ASC is byte 12 and the ASCQ byte 13, so 13 bytes end just before the
    // qualifier and 14 just include it.
    r.srb.SenseInfoBufferLength = 13;
    EXPECT_EQ(DsmBuildErrorKey(&r.srb), 0x02000000u);
    r.srb.SenseInfoBufferLength = 14;
    EXPECT_EQ(DsmBuildErrorKey(&r.srb), 0x02062A06u);
    // Length and valid bit still promise sense here, so the pointer itself has to be checked
    // before it is read.
    r.srb.SenseInfoBuffer = nullptr;
    EXPECT_EQ(DsmBuildErrorKey(&r.srb), 0x02000000u);

    Request conflict;
    // The sense is complete and marked valid, which leaves the SCSI status as the one reason to
    // ignore it: 0x18 on top and zeros below.
    conflict.Status(SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT).Sense(6, 0x29, 0);
    EXPECT_EQ(DsmBuildErrorKey(&conflict.srb), 0x18000000u) << "sense counts only with CHECK CONDITION";
}

}  // namespace
}  // namespace error_test
