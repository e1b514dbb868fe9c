// Every row of the two error tables, run through DsmInterpretError: the
// sense table (38 rows, by error key) and the SRB-status table (37 rows, by
// SRB status without its flag bits). The rows are written out here on
// their own, so that a row changed by mistake in the driver's tables shows
// as a failed case; the ids are the literal ids the administrator reads.
//
// Each row runs twice on a path of its own: at the row's EventLogLevel
// (its event is written) and one level below (the decision is the same,
// the event is not).
#include "error_fixture.h"

#include "kernel/kernel_state.h"

namespace error_test {
namespace {

constexpr ULONG kNoEvent = 0;
constexpr ULONG kFailOverEvent = 0x8100EE95u;  // "DSM ID %2 has initiated a fail-over."
constexpr ULONG kFallbackEvent = 0xC100EE94u;  // "An error was reported to Kaldo DSM on DSM ID %2. ..."

// What a row decides and what else it does.
enum class Side {
    None,
    ForgetsReservation,  // the path's reservation is forgotten
    RefreshesGroups,     // a refresh of the target port groups is queued
};

struct SenseRow {
    ULONG key;     // SCSI status, sense key, ASC, ASCQ
    ULONG level;   // EventLogLevel from which the event is written
    ULONG event;   // kNoEvent: none
    ULONG action;  // the decision, with the rules of the key applied
    const char* name;
    Side side;
};

// The sense table in search order, with the action each key ends with:
// row 18 (becoming ready) is retried uncounted by its own rule, and row 35
// (RESERVATION CONFLICT) is decided by the conflict rule, which gives the
// error back on a LUN this host does not hold.
const SenseRow kSenseRows[] = {
    {0x02062900u, 3, 0x4100EEA9u, UnconditionalRetry, "UnitAttention_29_00_Reset", Side::None},
    {0x020B2F00u, 1, 0x8100EEB5u, UnconditionalRetry, "AbortedCommand_2F_00", Side::None},
    {0x02062A03u, 2, 0x4100EEAAu, UnconditionalRetry, "UnitAttention_2A_03", Side::ForgetsReservation},
    {0x02062A04u, 2, 0x4100EEABu, UnconditionalRetry, "UnitAttention_2A_04", Side::ForgetsReservation},
    {0x02062A05u, 2, 0x4100EEACu, UnconditionalRetry, "UnitAttention_2A_05", Side::ForgetsReservation},
    {0x02062A06u, 2, 0x4100EF1Du, UnconditionalRetry, "UnitAttention_2A_06", Side::RefreshesGroups},
    {0x02062A07u, 2, 0x8100EF1Eu, UnconditionalRetry, "UnitAttention_2A_07", Side::None},
    {0x00000000u, 0, kNoEvent, DoNothing, "Good", Side::None},
    {0x02050CA0u, 1, 0xC100EE99u, RetryIt, "IllegalRequest_0C_A0", Side::None},
    {0x02052000u, 1, 0xC100EE9Au, DoNothing, "IllegalRequest_20_00", Side::None},
    {0x02052100u, 1, 0xC100EE9Bu, DoNothing, "IllegalRequest_21_00", Side::None},
    {0x02052400u, 1, 0xC100EE9Cu, DoNothing, "IllegalRequest_24_00", Side::None},
    {0x02052500u, 1, 0xC100EE9Du, DoNothing, "IllegalRequest_25_00", Side::None},
    {0x02052600u, 1, 0xC100EE9Eu, DoNothing, "IllegalRequest_26_00", Side::None},
    {0x02052604u, 1, 0xC100EE9Fu, DoNothing, "IllegalRequest_26_04", Side::None},
    {0x02051A00u, 1, 0xC100EEA0u, DoNothing, "IllegalRequest_1A_00", Side::None},
    {0x02054900u, 1, 0xC100EEA1u, DoNothing, "IllegalRequest_49_00", Side::None},
    {0x02056800u, 1, 0xC100EEA2u, RetryIt, "IllegalRequest_68_00", Side::None},
    {0x02020401u, 1, kNoEvent, UnconditionalRetry, "NotReady_04_01", Side::None},
    {0x02020402u, 1, 0x8100EEA4u, RetryIt, "NotReady_04_02", Side::None},
    {0x02020404u, 1, 0x8100EEA5u, RetryIt, "NotReady_04_04", Side::None},
    {0x0202040Cu, 1, 0xC100EEA6u, FailOver, "NotReady_04_0C", Side::None},
    {0x02060401u, 1, 0x8100EEA7u, RetryIt, "UnitAttention_04_01", Side::None},
    {0x02060403u, 1, 0xC100EEA8u, RetryIt, "UnitAttention_04_03", Side::None},
    {0x02063F0Au, 2, 0x4100EEAEu, DoNothing, "UnitAttention_3F_0A", Side::None},
    {0x02063F0Eu, 2, 0x4100EEAFu, DoNothing, "UnitAttention_3F_0E", Side::None},
    {0x02032700u, 1, 0xC100EEB0u, DoNothing, "MediumError_27_00", Side::None},
    {0x02030C00u, 1, 0xC100EEB1u, RetryIt, "MediumError_0C_00", Side::None},
    {0x02030C02u, 1, 0xC100EEB2u, RetryIt, "MediumError_0C_02", Side::None},
    {0x02033000u, 1, 0xC100EEB3u, DoNothing, "MediumError_30_00", Side::None},
    {0x02045D12u, 1, 0xC100EEB4u, RetryIt, "HardwareError_5D_12", Side::None},
    {0x04000000u, 0, kNoEvent, DoNothing, "ConditionMet", Side::None},
    {0x08000000u, 1, 0x8100EED4u, RetryIt, "Busy", Side::None},
    {0x10000000u, 0, kNoEvent, DoNothing, "Intermediate", Side::None},
    {0x14000000u, 0, kNoEvent, RetryIt, "IntermediateConditionMet", Side::None},
    {0x18000000u, 0, kNoEvent, DoNothing, "ReservationConflict", Side::None},
    {0x22000000u, 0, kNoEvent, DoNothing, "CommandTerminated", Side::None},
    {0x28000000u, 1, 0x8100EED5u, RetryIt, "TaskSetFull", Side::None},
};
static_assert(sizeof(kSenseRows) / sizeof(kSenseRows[0]) == 38, "every row of the sense table");

void PrintTo(const SenseRow& row, std::ostream* os) { *os << row.name; }

struct SrbRow {
    UCHAR status;  // SRB status without its flag bits
    ULONG action;  // Unhandled: the NTSTATUS fallback decides
    ULONG level;
    ULONG event;
    const char* name;
};

// The SRB-status table, indexed by status. SRB_STATUS_ERROR is never
// looked up: its request goes to sense interpretation, and with SCSI status
// GOOD that is the GOOD row of the sense table.
const SrbRow kSrbRows[] = {
    {0x00, DoNothing, 1, 0xC100EEBCu, "Pending"},
    {0x01, DoNothing, 0, kNoEvent, "Success"},
    {0x02, RetryIt, 1, 0x4100EEBDu, "Aborted"},
    {0x03, RetryIt, 1, 0x8100EEBEu, "AbortFailed"},
    {0x04, DoNothing, 0, kNoEvent, "Error"},
    {0x05, RetryIt, 1, 0x8100EEBFu, "Busy"},
    {0x06, DoNothing, 2, 0x8100EEC0u, "InvalidRequest"},
    {0x07, FailOver, 1, 0xC100EEC1u, "InvalidPathId"},
    {0x08, FailOver, 1, 0xC100EEC2u, "NoDevice"},
    {0x09, DoNothing, 1, 0x8100EEC3u, "Timeout"},
    {0x0A, FailOver, 1, 0xC100EEC4u, "SelectionTimeout"},
    {0x0B, DoNothing, 1, 0x8100EEC5u, "CommandTimeout"},
    {0x0C, Unhandled, 0, kNoEvent, "Unassigned_0C"},
    {0x0D, DoNothing, 1, 0xC100EEC6u, "MessageRejected"},
    {0x0E, RetryIt, 2, 0x8100EEC7u, "BusReset"},
    {0x0F, RetryIt, 1, 0xC100EEC8u, "ParityError"},
    {0x10, RetryIt, 1, 0xC100EEC9u, "RequestSenseFailed"},
    {0x11, FailOver, 1, 0xC100EECAu, "NoHba"},
    {0x12, DoNothing, 0, kNoEvent, "DataOverrun"},
    {0x13, FailOver, 1, 0xC100EECBu, "UnexpectedBusFree"},
    {0x14, FailOver, 1, 0xC100EECCu, "PhaseSequenceFailure"},
    {0x15, DoNothing, 1, 0xC100EECDu, "BadSrbBlockLength"},
    {0x16, DoNothing, 1, 0x4100EECEu, "RequestFlushed"},
    {0x17, Unhandled, 0, kNoEvent, "Unassigned_17"},
    {0x18, Unhandled, 0, kNoEvent, "Unassigned_18"},
    {0x19, Unhandled, 0, kNoEvent, "Unassigned_19"},
    {0x1A, Unhandled, 0, kNoEvent, "Unassigned_1A"},
    {0x1B, Unhandled, 0, kNoEvent, "Unassigned_1B"},
    {0x1C, Unhandled, 0, kNoEvent, "Unassigned_1C"},
    {0x1D, Unhandled, 0, kNoEvent, "Unassigned_1D"},
    {0x1E, Unhandled, 0, kNoEvent, "Unassigned_1E"},
    {0x1F, Unhandled, 0, kNoEvent, "Unassigned_1F"},
    {0x20, FailOver, 1, 0x8100EECFu, "InvalidLun"},
    {0x21, DoNothing, 1, 0xC100EED0u, "InvalidTargetId"},
    {0x22, DoNothing, 1, 0x8100EED1u, "BadFunction"},
    {0x23, Unhandled, 1, 0x8100EED2u, "ErrorRecovery"},
    {0x24, DoNothing, 1, 0xC100EED3u, "NotPowered"},
};
static_assert(sizeof(kSrbRows) / sizeof(kSrbRows[0]) == 37, "every row of the SRB-status table");

// A failed READ(10) whose error key is `key`: SRB_STATUS_ERROR with the
// key's SCSI status, and for CHECK CONDITION 18 bytes of valid sense.
Request ForKey(ULONG key) {
    const UCHAR scsiStatus = static_cast<UCHAR>(key >> 24);
    if (scsiStatus == SCSISTAT_CHECK_CONDITION) {
        return Request::Check(static_cast<UCHAR>((key >> 16) & 0x0F), static_cast<UCHAR>(key >> 8),
                              static_cast<UCHAR>(key));
    }
    Request r;
    r.Status(SRB_STATUS_ERROR, scsiStatus);
    return r;
}

// What one decision gives back to MPIO and does to the path's counters.
struct Expected {
    ULONG result;
    BOOLEAN retry;
    ULONG interval;
    ULONG errors;
    ULONG failOvers;
    LONG pathState;
};

Expected Decision(ULONG action, ULONG groupIndex, ULONG interval) {
    switch (action) {
        case FailOver: return {DSM_RESULT_FAILOVER | groupIndex, FALSE, interval, 1, 1, PATH_FAILED};
        case UnconditionalRetry: return {DSM_RESULT_NO_COUNT, TRUE, interval, 1, 0, PATH_IN_USE};
        case DoNothing: return {0, FALSE, 0, 0, 0, PATH_IN_USE};
        case RetryIt:
        case Unhandled:  // an ordinary NTSTATUS without a verdict is retried
        default: return {0, TRUE, interval, 1, 0, PATH_IN_USE};
    }
}

// The events of a decision at an EventLogLevel: the row's, then the
// fallback's or the fail-over's.
std::vector<uint32_t> EventsAt(ULONG logLevel, ULONG rowLevel, ULONG rowEvent, ULONG action) {
    std::vector<uint32_t> events;
    auto written = [logLevel](ULONG level) { return logLevel != 0 && logLevel >= level; };
    if (rowEvent != kNoEvent && written(rowLevel)) events.push_back(rowEvent);
    if (action == Unhandled && written(1)) events.push_back(kFallbackEvent);
    if (action == FailOver && written(1)) events.push_back(kFailOverEvent);
    return events;
}

class TableRows : public ErrorTest {
protected:
    // One run of a request on a path at an EventLogLevel, checked against
    // the row's decision and events.
    void Run(PDSM_DEVICE path, Request& r, ULONG logLevel, const Expected& want, const std::vector<uint32_t>& events) {
        SCOPED_TRACE(testing::Message() << "EventLogLevel " << logLevel << ", DSM ID " << std::hex
                                        << path->PathInfo.DsmId);
        ctx_->EventLogLevel = logLevel;
        const ZANTOR_PERFINFO before = path->PathInfo.PerformanceData;
        const size_t firstEvent = raw_.size();
        Outcome o = Interpret(path, STATUS_IO_DEVICE_ERROR, &r.srb);

        EXPECT_EQ(o.result, want.result);
        EXPECT_EQ(o.retry, want.retry);
        EXPECT_EQ(o.interval, want.interval);
        EXPECT_EQ(o.events, events);
        EXPECT_EQ(path->PathInfo.PerformanceData.Errors - before.Errors, want.errors);
        EXPECT_EQ(path->PathInfo.PerformanceData.FailOvers - before.FailOvers, want.failOvers);
        EXPECT_EQ(path->PathState, want.pathState);
        // Every event names the path; a row's event and the fail-over's carry
        // the request (ten words), the fallback's only the NTSTATUS (four).
        for (size_t i = firstEvent; i < raw_.size(); ++i) {
            const RawEntry& e = raw_[i];
            if (e.area != DSM_AREA_IO_PATH) continue;
            EXPECT_EQ(e.strings, std::vector<std::u16string>{std::u16string(path->DsmIdText)}) << std::hex << e.id;
            EXPECT_EQ(e.dump.size(), e.id == kFallbackEvent ? 16u : 40u) << std::hex << e.id;
        }
    }
};

// ---------------------------------------------------------------- sense table

class SenseTable : public TableRows, public testing::WithParamInterface<SenseRow> {};

TEST_P(SenseTable, RowDecides) {
    const SenseRow& row = GetParam();
    const Expected want = Decision(row.action, group_->GroupIndex, kRetryInterval);
    const ULONG below = row.level == 0 ? 0 : row.level - 1;
    const ULONG levels[2] = {row.level == 0 ? 3 : row.level, below};
    const PDSM_DEVICE paths[2] = {a_, b_};
    for (int i = 0; i < 2; ++i) {
        PDSM_DEVICE path = paths[i];
        Request r = ForKey(row.key);
        ASSERT_EQ(DsmBuildErrorKey(&r.srb), row.key);
        if (row.side == Side::ForgetsReservation) MakeReservationHolder(path);
        const size_t workItems = host_.kernel().PendingWorkItems();

        Run(path, r, levels[i], want, EventsAt(levels[i], row.level, row.event, row.action));

        if (row.side == Side::ForgetsReservation) {
            EXPECT_FALSE(DsmIsPathReservationListed(path)) << "the path's reservation is forgotten";
            EXPECT_FALSE(path->PathFlags & DSM_PATH_RESERVED);
        }
        EXPECT_EQ(host_.kernel().PendingWorkItems() - workItems, row.side == Side::RefreshesGroups ? 1u : 0u)
            << "a refresh of the target port groups is queued only for an access state change";
    }
    EXPECT_TRUE(mpio_->Notifications().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, SenseTable, testing::ValuesIn(kSenseRows),
                         [](const testing::TestParamInfo<SenseRow>& info) {
                             return std::to_string(info.index) + "_" + info.param.name;
                         });

// ---------------------------------------------------------------- SRB-status table

struct SrbCase {
    SrbRow row;
    UCHAR flags;  // queue-frozen and autosense-valid bits given with the status
};

void PrintTo(const SrbCase& c, std::ostream* os) { *os << c.row.name << (c.flags ? " with flag bits" : ""); }

class SrbStatusTable : public TableRows, public testing::WithParamInterface<SrbCase> {};

TEST_P(SrbStatusTable, RowDecides) {
    const SrbRow& row = GetParam().row;
    // The bus reset is retried after 2 seconds whatever RetryInterval says.
    const ULONG interval = row.status == 0x0E ? 2 : kRetryInterval;
    const Expected want = Decision(row.action, group_->GroupIndex, interval);
    const ULONG levels[2] = {row.level == 0 ? 3 : row.level, row.level == 0 ? 0 : row.level - 1};
    const PDSM_DEVICE paths[2] = {a_, b_};
    for (int i = 0; i < 2; ++i) {
        Request r;
        r.Status(static_cast<UCHAR>(row.status | GetParam().flags), SCSISTAT_GOOD);
        Run(paths[i], r, levels[i], want, EventsAt(levels[i], row.level, row.event, row.action));
    }
    EXPECT_EQ(host_.kernel().PendingWorkItems(), 0u);
}

std::vector<SrbCase> SrbCases() {
    std::vector<SrbCase> cases;
    for (const SrbRow& row : kSrbRows) {
        cases.push_back({row, 0});
        cases.push_back({row, SRB_STATUS_QUEUE_FROZEN | SRB_STATUS_AUTOSENSE_VALID});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rows, SrbStatusTable, testing::ValuesIn(SrbCases()),
                         [](const testing::TestParamInfo<SrbCase>& info) {
                             char index[8];
                             std::snprintf(index, sizeof(index), "%02X_", info.param.row.status);
                             return std::string(index) + info.param.row.name + (info.param.flags ? "_Flagged" : "");
                         });

// Past the table's last row (0x24) a status has no row at all: the
// NTSTATUS fallback decides, as for an unassigned row.
TEST_F(TableRows, StatusPastTheTableFallsBack) {
    for (UCHAR status : {UCHAR{0x25}, UCHAR{0x3F}}) {
        SCOPED_TRACE(int{status});
        Request r;
        r.Status(status, SCSISTAT_GOOD);
        Run(a_, r, 1, Decision(Unhandled, 0, kRetryInterval), {kFallbackEvent});
    }
}

}  // namespace
}  // namespace error_test
