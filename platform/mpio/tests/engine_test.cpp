// The request engine: routing, completion, retries, fail-over and failing
// upward, each request completed exactly once.
#include <thread>

#include "engine_fixture.h"

namespace engine_test {
namespace {

TEST_F(EngineTest, RoutesThroughTheDsmAndCompletesOnce) {
    AddPath("LUN-A", 1);
    AddPath("LUN-A", 2);
    dsm_.trace = true;

    Request write;
    write.ReadWrite(true, 8, 2);
    std::fill(write.data.begin(), write.data.end(), 0x5A);
    ASSERT_EQ(Send(write), STATUS_SUCCESS);
    EXPECT_EQ(write.completions.load(), 1);
    EXPECT_EQ(write.irp.IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(write.irp.IoStatus.Information, 2 * kBlock);
    EXPECT_EQ(dsm_.calls, (std::vector<std::string>{"categorize", "setcompletion", "completion"}));

    Request read;
    read.ReadWrite(false, 8, 2);
    ASSERT_EQ(Send(read), STATUS_SUCCESS);
    EXPECT_EQ(read.data, write.data);
    EXPECT_EQ(read.srb.SrbStatus, SRB_STATUS_SUCCESS);

    // Both went down the first path, which the DSM chose.
    auto paths = engine().Paths(0);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].counters.writes, 1u);
    EXPECT_EQ(paths[0].counters.reads, 1u);
    EXPECT_EQ(paths[0].counters.bytesRead, 2 * kBlock);
    EXPECT_EQ(paths[1].counters.sends, 0u);
    mpio::EngineCounters c = engine().Counters();
    EXPECT_EQ(c.submitted, 2u);
    EXPECT_EQ(c.completed, 2u);
    EXPECT_EQ(c.succeeded, 2u);
    EXPECT_EQ(c.inFlight, 0);
}

TEST_F(EngineTest, RoundRobinSpreadsOverThePaths) {
    for (UCHAR t = 1; t <= 3; ++t) AddPath("LUN-A", t);
    dsm_.roundRobin = true;
    for (int i = 0; i < 30; ++i) {
        Request r;
        r.ReadWrite(i % 2 == 0, static_cast<ULONG>(i), 1);
        ASSERT_EQ(Send(r), STATUS_SUCCESS);
    }
    for (const mpio::EnginePath& p : engine().Paths(0)) EXPECT_EQ(p.counters.sends, 10u);
}

// The DSM's answer to a failed send, and what the request then does.
TEST_F(EngineTest, ActsOnTheDsmsAnswer) {
    struct Case {
        const char* what;
        Verdict verdict;
        ULONG failures;        // sends that fail before the target answers again
        NTSTATUS expected;
        ULONG sends;
        LONGLONG waited;       // seconds on the host's clock
        uint64_t limitReached;
    };
    const Case cases[] = {
        {"retry after the interval, same path", {0, TRUE, 2}, 1, STATUS_SUCCESS, 2, 2, 0},
        {"counted retries end at the bound", {0, TRUE, 1}, 100, STATUS_IO_DEVICE_ERROR, 4, 3, 1},
        {"no-count retries end at the attempt bound", {DSM_RESULT_NO_COUNT, TRUE, 0}, 100, STATUS_IO_DEVICE_ERROR, 32, 0, 1},
        {"no-count retries then success", {DSM_RESULT_NO_COUNT, TRUE, 1}, 5, STATUS_SUCCESS, 6, 5, 0},
        {"given back untouched", {0, FALSE, 0}, 1, STATUS_IO_DEVICE_ERROR, 1, 0, 0},
    };
    AddPath("LUN-A", 1);
    AddPath("LUN-A", 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dsm_.interpret = [&c](const SCSI_REQUEST_BLOCK* srb, NTSTATUS status) {
            EXPECT_EQ(status, STATUS_IO_DEVICE_ERROR);
            EXPECT_EQ(srb->SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
            EXPECT_EQ(srb->SenseInfoBufferLength, sizeof(SENSE_DATA));
            return c.verdict;
        };
        targets_[0]->Fail(CheckCondition(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0), c.failures);
        const int before = targets_[0]->Commands();
        const int other = targets_[1]->Commands();
        const LONGLONG start = Clock();
        const mpio::EngineCounters was = engine().Counters();
        const int set = dsm_.completionsSet.load();
        const int ran = dsm_.completions.load();

        Request r;
        r.ReadWrite(false, 0, 1);
        EXPECT_EQ(Send(r), c.expected);
        EXPECT_EQ(r.completions.load(), 1);
        // One stay on one path: the DSM tracks the request once across its
        // retries, and its completion runs once, when the request leaves.
        EXPECT_EQ(dsm_.completionsSet.load() - set, 1);
        EXPECT_EQ(dsm_.completions.load() - ran, 1);
        EXPECT_EQ(r.irp.IoStatus.Status, c.expected);
        EXPECT_EQ(static_cast<ULONG>(targets_[0]->Commands() - before), c.sends);
        EXPECT_EQ(targets_[1]->Commands(), other) << "retries stay on their path";
        EXPECT_EQ(Clock() - start, c.waited * 10000000);
        EXPECT_EQ(engine().Counters().limitReached - was.limitReached, c.limitReached);
        targets_[0]->Clear();
    }
}

// MPIO judges the DSM's verification by the status's class, as Windows
// does: any success-class status verifies the path, an error fails it.
TEST_F(EngineTest, VerificationIsJudgedByTheStatusClass) {
    const struct {
        const char* what;
        NTSTATUS answer;
        mpio::PathStatus expected;
    } cases[] = {
        {"STATUS_SUCCESS", STATUS_SUCCESS, mpio::PathStatus::Active},
        {"a success-class status (STATUS_TIMEOUT)", NtStatus(0x00000102u), mpio::PathStatus::Active},
        {"an error", STATUS_IO_DEVICE_ERROR, mpio::PathStatus::Failed},
        {"back to success", STATUS_SUCCESS, mpio::PathStatus::Active},
    };
    AddPath("LUN-A", 1);
    AddPath("LUN-A", 2);
    for (const auto& c : cases) {
        dsm_.verifyAnswer = c.answer;
        EXPECT_EQ(mpio_->Disks().Verify(devices_[0]), c.answer) << c.what;
        EXPECT_EQ(mpio_->Disks().List()[0].paths[0].status, c.expected) << c.what;
    }
}

TEST_F(EngineTest, FailOverAsksForTheNewPathAndCategorizesAgain) {
    AddPath("LUN-A", 1);
    AddPath("LUN-A", 2);
    const ULONG firstId = engine().Paths(0)[0].pathId;
    const ULONG secondId = engine().Paths(0)[1].pathId;
    targets_[0]->Fail(LinkDown());
    dsm_.trace = true;

    Request r;
    r.ReadWrite(true, 3, 1);
    ASSERT_EQ(Send(r), STATUS_SUCCESS);
    EXPECT_EQ(r.completions.load(), 1);
    EXPECT_EQ(dsm_.calls, (std::vector<std::string>{"categorize", "setcompletion", "interpret", "completion",
                                                    "invalidate", "categorize", "setcompletion", "completion"}));
    ASSERT_EQ(dsm_.invalidations.size(), 1u);
    EXPECT_EQ(dsm_.invalidations[0], std::make_pair(0x80000007u, firstId));

    // MPIO's view follows: the path failed, the disk is on the new path.
    EXPECT_EQ(engine().CurrentPath(0), secondId);
    auto disks = mpio_->Disks().List();
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_EQ(disks[0].currentPathId, secondId);
    EXPECT_EQ(disks[0].paths[0].status, mpio::PathStatus::Failed);
    auto log = engine().FailOvers();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].failedPathId, firstId);
    EXPECT_EQ(log[0].newPathId, secondId);
    EXPECT_EQ(log[0].requestStatus, STATUS_DEVICE_NOT_CONNECTED);
    auto paths = engine().Paths(0);
    EXPECT_EQ(paths[0].counters.failOvers, 1u);
    EXPECT_EQ(paths[0].counters.errors, 1u);
    EXPECT_EQ(paths[1].counters.writes, 1u);
}

// MPIO's own fail-over of a path whose link the port reports lost counts
// with the requests' fail-overs: on the path, in the totals, in the log.
TEST_F(EngineTest, ALostLinkFailOverIsCountedAndLogged) {
    AddPath("LUN-A", 1);
    AddPath("LUN-A", 2);
    const ULONG firstId = engine().Paths(0)[0].pathId;
    const ULONG secondId = engine().Paths(0)[1].pathId;
    targets_[0]->Fail(LinkDown());
    EXPECT_EQ(mpio_->Disks().LinkDown(devices_[0]), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(dsm_.invalidated.load(), 1);

    EXPECT_EQ(engine().Counters().failOvers, 1u);
    auto paths = engine().Paths(0);
    EXPECT_EQ(paths[0].counters.failOvers, 1u);
    EXPECT_EQ(paths[0].counters.sends, 0u) << "no request of the engine went down";
    EXPECT_EQ(paths[1].counters.failOvers, 0u);
    auto log = engine().FailOvers();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].disk, 0u);
    EXPECT_EQ(log[0].failedPathId, firstId);
    EXPECT_EQ(log[0].newPathId, secondId);
    EXPECT_EQ(log[0].requestStatus, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(engine().CurrentPath(0), secondId);

    // A second report of the same loss fails nothing over again.
    mpio_->Disks().LinkDown(devices_[0]);
    EXPECT_EQ(engine().Counters().failOvers, 1u);
    EXPECT_EQ(engine().FailOvers().size(), 1u);
}

TEST_F(EngineTest, FailsUpwardWhenNoPathIsLeft) {
    AddPath("LUN-A", 1);
    AddPath("LUN-A", 2);
    targets_[0]->Fail(LinkDown());
    targets_[1]->Fail(LinkDown());

    Request r;
    r.ReadWrite(false, 0, 1);
    EXPECT_EQ(Send(r), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r.completions.load(), 1);
    EXPECT_EQ(dsm_.invalidated.load(), 2);
    EXPECT_EQ(engine().CurrentPath(0), 0u);
    mpio::EngineCounters c = engine().Counters();
    EXPECT_EQ(c.failOvers, 2u);
    EXPECT_EQ(c.noPath, 1u);
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(r.irp.IoStatus.Information, 0u);

    // The link back and the path verified: requests go through again.
    targets_[0]->Clear();
    EXPECT_EQ(mpio_->Disks().LinkUp(devices_[0]), STATUS_SUCCESS);
    r.ReadWrite(false, 0, 1);
    EXPECT_EQ(Send(r), STATUS_SUCCESS);
    EXPECT_EQ(r.completions.load(), 1);
}

// With a hold period a request without a path waits for MPIO's
// verification to bring a failed path back, then goes down it.
TEST_F(EngineTest, ARequestWithoutAPathWaitsForOneToComeBack) {
    AddPath("LUN-A", 1);
    AddPath("LUN-A", 2);
    mpio::EngineOptions options = engine().Options();
    options.noPathHoldMs = 10000;
    options.recoveryPeriodMs = 60000;  // only the waiting request's own asks run a verification
    engine().SetOptions(options);
    targets_[0]->Fail(LinkDown());
    targets_[1]->Fail(LinkDown());
    std::thread repair([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        targets_[1]->Clear();
    });
    Request r;
    r.ReadWrite(true, 1, 1);
    EXPECT_EQ(Send(r), STATUS_SUCCESS);
    repair.join();
    EXPECT_EQ(r.completions.load(), 1);
    mpio::EngineCounters c = engine().Counters();
    EXPECT_EQ(c.noPath, 0u);
    EXPECT_GE(c.recoveries, 1u);
    EXPECT_EQ(engine().Paths(0)[1].counters.writes, 1u);
    EXPECT_EQ(mpio_->Disks().List()[0].paths[1].status, mpio::PathStatus::Active);
}

TEST_F(EngineTest, TheDsmsOwnRequestsWaitForItsEvent) {
    AddPath("LUN-A", 1);
    std::thread later;
    dsm_.handle = [&later](PIRP irp, PSCSI_REQUEST_BLOCK, PKEVENT event) {
        later = std::thread([irp, event] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        });
        return STATUS_PENDING;
    };
    Request r;
    r.ReadWrite(false, 0, 1);
    r.srb.Cdb[0] = 0x5F;  // PERSISTENT RESERVE OUT
    EXPECT_EQ(Send(r), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.completions.load(), 1);
    later.join();
    EXPECT_EQ(engine().Counters().dsmHandled, 1u);
    EXPECT_EQ(targets_[0]->Commands(), 1) << "only the claim's verification";
    dsm_.handle = nullptr;
}

TEST_F(EngineTest, BadRequestsCompleteWithAClearStatus) {
    AddPath("LUN-A", 1);
    Request noSrb;
    noSrb.ReadWrite(false, 0, 1);
    IoGetCurrentIrpStackLocation(&noSrb.irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    EXPECT_EQ(Send(noSrb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(noSrb.completions.load(), 1);

    Request unknown;
    unknown.ReadWrite(false, 0, 1);
    EXPECT_EQ(Send(unknown, 5), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Send(unknown, mpio::RequestEngine::kMaxDisks + 3), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(unknown.completions.load(), 2);
    EXPECT_EQ(engine().Dispatch(0, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(dsm_.categorized.load(), 0);
}

TEST_F(EngineTest, TwoLunsAreTwoDisksAndARemovedDiskIsGone) {
    AddPath("LUN-A", 1);
    AddPath("LUN-B", 2);
    Request r;
    r.ReadWrite(true, 0, 1);
    r.data[0] = 0xA1;
    ASSERT_EQ(Send(r, 0), STATUS_SUCCESS);
    r.ReadWrite(false, 0, 1);
    ASSERT_EQ(Send(r, 1), STATUS_SUCCESS);
    EXPECT_EQ(r.data[0], 0) << "disk 1 is the other LUN";

    Depart(1);
    r.ReadWrite(false, 0, 1);
    EXPECT_EQ(Send(r, 1), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(engine().Paths(1).empty());
    EXPECT_EQ(Send(r, 0), STATUS_SUCCESS);
}

// The DSM's fail-over notification moves the disk's I/O to the path it
// names: the next requests are categorized with it as the current path, and
// a request the DSM asked to retry meanwhile goes there too (the DSM's move
// to the path that holds the LUN's reservation).
TEST_F(EngineTest, FailOverNotificationMovesTheDisksIo) {
    AddPath("LUN-A", 1);
    AddPath("LUN-A", 2);
    AddPath("LUN-A", 3);
    dsm_.followCurrent = true;
    PVOID context = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(mpio_->Registrations().at(0).mpioContext));
    const auto paths = engine().Paths(0);
    PVOID first = paths[0].dsmId;
    const ULONG secondId = paths[1].pathId;
    const ULONG thirdId = paths[2].pathId;
    ASSERT_EQ(engine().CurrentPath(0), paths[0].pathId);
    // Commands each target has had so far (the claim's verification).
    const int was[3] = {targets_[0]->Commands(), targets_[1]->Commands(), targets_[2]->Commands()};
    auto sent = [&](size_t i) { return targets_[i]->Commands() - was[i]; };

    // A send down the first path meets a conflict; the DSM moves the LUN to
    // the third path and asks for a retry.
    targets_[0]->Fail(CheckCondition(0x06, 0x29, 0x00), 1);
    dsm_.interpret = [&](const SCSI_REQUEST_BLOCK*, NTSTATUS) {
        DsmNotification(context, DSM_NOTIFICATION_FAIL_OVER, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(thirdId)),
                        first);
        return Verdict{0, TRUE, 1};
    };
    Request r;
    r.ReadWrite(true, 9, 1);
    ASSERT_EQ(Send(r), STATUS_SUCCESS);
    EXPECT_EQ(r.completions.load(), 1);
    EXPECT_EQ(sent(0), 1) << "the retry left the first path";
    EXPECT_EQ(sent(2), 1);
    EXPECT_EQ(engine().CurrentPath(0), thirdId);
    EXPECT_EQ(mpio_->Disks().List()[0].currentPathId, thirdId);
    r.ReadWrite(false, 9, 1);
    ASSERT_EQ(Send(r), STATUS_SUCCESS);
    EXPECT_EQ(sent(2), 2) << "next requests follow";

    // Moved from outside a request: the second path; a failed or unknown
    // path, or a path of no disk of this DSM, moves nothing.
    DsmNotification(context, DSM_NOTIFICATION_FAIL_OVER, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(secondId)),
                    first);
    EXPECT_EQ(engine().CurrentPath(0), secondId);
    ASSERT_EQ(Send(r), STATUS_SUCCESS);
    EXPECT_EQ(sent(1), 1);
    int stranger = 0;
    DsmNotification(context, DSM_NOTIFICATION_FAIL_OVER, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(thirdId)),
                    &stranger);
    DsmNotification(context, DSM_NOTIFICATION_FAIL_OVER, reinterpret_cast<PVOID>(0x7777), first);
    DsmNotification(reinterpret_cast<PVOID>(0x1234), DSM_NOTIFICATION_FAIL_OVER,
                    reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(thirdId)), first);
    EXPECT_EQ(engine().CurrentPath(0), secondId);
    EXPECT_EQ(mpio_->Notifications().size(), 5u) << "every notification is kept";
}

// A path identifier names an I_T nexus that several disks share: when the
// DSM invalidates it (a request's fail-over, or MPIO's own on a lost link),
// every disk's path with it counts as failed, and the disks whose requests
// went there go on on another active path.
TEST_F(EngineTest, AnInvalidatedPathIdentifierFailsItOnEveryDisk) {
    dsm_.sharedPathIds = true;
    for (const char* lun : {"LUN-A", "LUN-B", "LUN-C"}) {
        AddPath(lun, 1);
        AddPath(lun, 2);
    }
    ASSERT_EQ(mpio_->Disks().List().size(), 3u);
    for (ULONG d = 0; d < 3; ++d) ASSERT_EQ(engine().CurrentPath(d), 0x201u);
    auto expectFailedOnEveryDisk = [&](ULONG failedId, ULONG otherId) {
        for (const mpio::MultipathDisk& disk : mpio_->Disks().List()) {
            SCOPED_TRACE(disk.serial);
            EXPECT_EQ(disk.currentPathId, otherId);
            EXPECT_EQ(engine().CurrentPath(disk.number), otherId);
            for (const mpio::DiskPath& p : disk.paths)
                EXPECT_EQ(p.status, p.pathId == failedId ? mpio::PathStatus::Failed : mpio::PathStatus::Active);
        }
    };

    // A request of LUN-A fails over from its first path.
    targets_[0]->Fail(LinkDown());
    Request r;
    r.ReadWrite(true, 1, 1);
    ASSERT_EQ(Send(r, 0), STATUS_SUCCESS);
    expectFailedOnEveryDisk(0x201, 0x202);
    // LUN-B's next request goes on the other path, with no invalidation of its own.
    const int sentOnSecond = targets_[3]->Commands();
    r.ReadWrite(false, 1, 1);
    ASSERT_EQ(Send(r, 1), STATUS_SUCCESS);
    EXPECT_EQ(targets_[3]->Commands(), sentOnSecond + 1);
    EXPECT_EQ(dsm_.invalidated.load(), 1);

    // The nexus comes back; then MPIO's own check of a lost link fails the
    // second identifier everywhere.
    targets_[0]->Clear();
    for (size_t i : {0, 2, 4}) ASSERT_EQ(mpio_->Disks().Verify(devices_[i]), STATUS_SUCCESS);
    targets_[3]->Fail(LinkDown());
    EXPECT_EQ(mpio_->Disks().LinkDown(devices_[3]), STATUS_DEVICE_NOT_CONNECTED);
    expectFailedOnEveryDisk(0x202, 0x201);
}

}  // namespace
}  // namespace engine_test
