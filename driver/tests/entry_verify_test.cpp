// Path verification: the TEST UNIT READY loop with its status classes and
// waits on the virtual clock, and what a verification does to the path
// and its nexus in each state.
#include "entry_fixture.h"

namespace entry_test {
namespace {

constexpr LONGLONG SECOND = 10000000;

using VerifyTest = EntryTest;

TEST_F(VerifyTest, AnAssignedPathIsVerifiedWithoutACommand) {
    PathSpec shape{"SER-V"};
    Path p = Device(shape);
    ASSERT_EQ(Inquire(p, shape), STATUS_SUCCESS);
    PVOID pathId = nullptr;
    ASSERT_EQ(DsmSetDeviceInfo(ctx_, p.device, p.dsm, &pathId), STATUS_SUCCESS);
    EXPECT_EQ(State(p), PATH_ASSIGNED);
    const int before = p.target->Commands();
    EXPECT_EQ(DsmPathVerify(ctx_, p.dsm, 0), STATUS_SUCCESS);
    EXPECT_EQ(p.target->Commands(), before);
    EXPECT_EQ(State(p), PATH_VERIFIED);
    EXPECT_TRUE(DsmIsPathActive(ctx_, pathId, p.dsm));
    EXPECT_EQ(State(p), PATH_IN_USE);
    DsmRemovePending(ctx_, p.dsm);
    DsmRemoveDevice(ctx_, p.dsm, pathId);
    DsmRemovePath(ctx_, pathId);
}

// Attempts, waits and the answer, for scripted TEST UNIT READY answers.
TEST_F(VerifyTest, TestUnitReadyRetriesByStatusClass) {
    struct Case {
        const char* name;
        ULONG retryCount;
        std::vector<mpio::ScsiResult> script;
        bool forever;
        NTSTATUS status;
        int attempts;
        int waits;
    };
    const Case cases[] = {
        {"busy every time", 6, {Busy()}, true, STATUS_DEVICE_BUSY, 7, 6},
        {"not ready twice, then ready", 6, {NotReady(), NotReady()}, false, STATUS_SUCCESS, 3, 2},
        {"device errors go on at once", 6, {Check(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0), Check(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0)},
         false, STATUS_SUCCESS, 3, 0},
        {"time-outs and resets use up every attempt", 2,
         {Link(STATUS_IO_TIMEOUT), Link(STATUS_BUS_RESET), Link(STATUS_IO_TIMEOUT)}, false, STATUS_IO_TIMEOUT, 3, 0},
        {"a dead link answers at once", 6, {Link(STATUS_DEVICE_NOT_CONNECTED)}, true, STATUS_DEVICE_NOT_CONNECTED, 1, 0},
        {"no retries", 0, {Busy()}, true, STATUS_DEVICE_BUSY, 1, 0},
    };
    ctx_->RetryInterval = 3;
    UCHAR target = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Path p = Claim({"SER-TUR", 2, 0, target++, 0});
        ASSERT_NE(p.dsm, nullptr);
        ctx_->TestUnitReadyRetryCount = c.retryCount;
        p.target->ScriptTur(c.script, c.forever);
        const int before = p.target->Turs();
        const LONGLONG start = dsm_.kernel().Now();
        EXPECT_EQ(DsmPathVerify(ctx_, p.dsm, 0), c.status);
        EXPECT_EQ(p.target->Turs() - before, c.attempts);
        EXPECT_EQ(dsm_.kernel().Now() - start, c.waits * 3 * SECOND);
    }
}

TEST_F(VerifyTest, DeletePendingMovesThePathToPendingRemove) {
    Path p = Claim({"SER-DP"});
    ASSERT_NE(p.dsm, nullptr);
    p.target->ScriptTur({Link(STATUS_DELETE_PENDING)});
    EXPECT_EQ(DsmPathVerify(ctx_, p.dsm, 0), STATUS_DELETE_PENDING);
    EXPECT_EQ(State(p), PATH_PENDING_REMOVE);
    // A path on its way out is not verified again, and no command is sent.
    const int before = p.target->Commands();
    EXPECT_EQ(DsmPathVerify(ctx_, p.dsm, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(p.target->Commands(), before);
}

// An in-use path that fails its verification fails alone: the nexus stays
// usable for the LUN's other paths, and the next good verification puts
// the path straight back in use.
TEST_F(VerifyTest, InUsePathFailsWithoutItsNexusAndReturnsDirectly) {
    Path p = Claim({"SER-IU", 2, 0, 0, 0});
    Path other = Claim({"SER-IU2", 2, 0, 0, 1});  // same nexus, another LUN
    ASSERT_TRUE(p.dsm && other.dsm);
    dsm_.ClearEvents();
    p.target->ScriptTur({Link(STATUS_DEVICE_NOT_CONNECTED)});
    EXPECT_EQ(DsmPathVerify(ctx_, p.dsm, 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(State(p), PATH_FAILED);
    EXPECT_TRUE(p.dsm->PathFlags & DSM_PATH_NEXUS_USABLE);
    EXPECT_EQ(p.dsm->Nexus->State, ULONG{NEXUS_NORMAL});
    EXPECT_EQ(p.dsm->Nexus->VerifyFailed, 1);
    EXPECT_EQ(Count(EVT_PATH_DEGRADED), 1u);
    EXPECT_EQ(Count(EVT_NEXUS_FAILED), 0u);

    dsm_.ClearEvents();
    EXPECT_EQ(DsmPathVerify(ctx_, p.dsm, 0), STATUS_SUCCESS);
    EXPECT_EQ(State(p), PATH_IN_USE);
    EXPECT_FALSE(p.dsm->PathFlags & DSM_PATH_NEXUS_USABLE);
    EXPECT_EQ(p.dsm->Nexus->VerifyFailed, 0);
    EXPECT_EQ(Count(EVT_PATH_RECOVERING), 0u);
}

// A path that failed with its nexus recovers through verification: the
// recovery event, verified, the nexus normal again, then in use.
TEST_F(VerifyTest, FailedPathRecoversThroughVerification) {
    Path p = Claim({"SER-F"});
    ASSERT_NE(p.dsm, nullptr);
    Locked([&] { return DsmSetPathState(ctx_, p.dsm, PATH_FAILED); });
    EXPECT_EQ(p.dsm->Nexus->State, ULONG{NEXUS_FAILED});
    ASSERT_EQ(Count(EVT_NEXUS_FAILED), 1u);
    p.dsm->PathFlags |= DSM_PATH_RESERVATION_FAILED;

    dsm_.ClearEvents();
    EXPECT_EQ(DsmPathVerify(ctx_, p.dsm, 0), STATUS_SUCCESS);
    EXPECT_EQ(State(p), PATH_VERIFIED);
    EXPECT_EQ(p.dsm->Nexus->State, ULONG{NEXUS_NORMAL});
    EXPECT_FALSE(p.dsm->PathFlags & DSM_PATH_RESERVATION_FAILED);
    ASSERT_NE(Last(EVT_PATH_RECOVERING), nullptr);
    EXPECT_EQ(Last(EVT_PATH_RECOVERING)->strings, std::vector<std::u16string>{Hex(p.dsm->PathInfo.DsmId)});
    EXPECT_EQ(Count(EVT_NEXUS_NORMAL), 1u);
    EXPECT_TRUE(DsmIsPathActive(ctx_, PathIdArg(p.pathId), p.dsm));
    EXPECT_EQ(State(p), PATH_IN_USE);
}

// The loop's status classes include STATUS_TIMEOUT, a success-class
// status: a verification that ended in it failed the path, and its answer
// must read as a failure under NT_SUCCESS, or MPIO takes the path as good.
TEST(VerifyAnswer, OnlyAVerifiedPathAnswersASuccess) {
    struct Row {
        NTSTATUS loop;
        NTSTATUS answer;
    };
    const Row rows[] = {
        {STATUS_SUCCESS, STATUS_SUCCESS},
        {STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {STATUS_PENDING, STATUS_UNSUCCESSFUL},
        {STATUS_IO_TIMEOUT, STATUS_IO_TIMEOUT},
        {STATUS_DEVICE_BUSY, STATUS_DEVICE_BUSY},
        {STATUS_DELETE_PENDING, STATUS_DELETE_PENDING},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(DsmVerifyAnswer(r.loop), r.answer) << std::hex << r.loop;
        EXPECT_EQ(NT_SUCCESS(DsmVerifyAnswer(r.loop)), r.loop == STATUS_SUCCESS) << std::hex << r.loop;
    }
}

// A verified path that fails is reported but keeps its state; a failed
// one stays failed.
TEST_F(VerifyTest, FailuresOfVerifiedAndFailedPathsOnlyReport) {
    PathSpec shape{"SER-VF"};
    Path p = Device(shape);
    ASSERT_EQ(Inquire(p, shape), STATUS_SUCCESS);
    PVOID pathId = nullptr;
    ASSERT_EQ(DsmSetDeviceInfo(ctx_, p.device, p.dsm, &pathId), STATUS_SUCCESS);
    ASSERT_EQ(DsmPathVerify(ctx_, p.dsm, 0), STATUS_SUCCESS);
    ctx_->TestUnitReadyRetryCount = 0;
    p.target->ScriptTur({Link(STATUS_DEVICE_NOT_CONNECTED)}, true);
    dsm_.ClearEvents();
    EXPECT_EQ(DsmPathVerify(ctx_, p.dsm, 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(State(p), PATH_VERIFIED);
    EXPECT_EQ(Count(EVT_PATH_DEGRADED), 1u);

    Locked([&] { return DsmSetPathState(ctx_, p.dsm, PATH_FAILED); });
    ctx_->EventLogLevel = 2;  // the failed path's report is a level-3 event
    dsm_.ClearEvents();
    EXPECT_EQ(DsmPathVerify(ctx_, p.dsm, 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(State(p), PATH_FAILED);
    EXPECT_EQ(Count(EVT_PATH_DEGRADED), 0u);
    DsmRemovePending(ctx_, p.dsm);
    DsmRemoveDevice(ctx_, p.dsm, pathId);
    DsmRemovePath(ctx_, pathId);
}

}  // namespace
}  // namespace entry_test
