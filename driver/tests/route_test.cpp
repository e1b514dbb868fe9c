// Request routing and completion: which requests go to the reservation
// handling by MPIO generation and command, the completion routine each
// request gets, the counters a round trip leaves, the block size learnt
// from READ CAPACITY, completions after their path was removed, and a
// lookaside list that runs dry. Which handler a reservation request
// reaches is route_dispatch_test.cpp.
#include "route_fixture.h"

namespace lb_test {
namespace {

constexpr ULONG IOCTL_OTHER = 0x002D1400u;  // a storage control the driver does not handle

// ---------------------------------------------------------------- categorize

enum class Kind { Reserve6, Release6, PrIn, PrOut, Read10, Tur, ResetBus, Break, OtherControl };

struct CategorizeCase {
    ULONG generation;
    Kind kind;
    ULONG answer;
};

// Each kind becomes a request as MPIO would hold it: SCSI kinds get an SRB with the CDB, the three
// controls get only an I/O control code. The opcode or code alone decides the expected answer, so
// the other CDB bytes stay mostly 0.
void Build(Request& r, Kind kind) {
    switch (kind) {
        case Kind::Reserve6: r.Scsi({0x16, 0, 0, 0, 0, 0}); break;
        case Kind::Release6: r.Scsi({0x17, 0, 0, 0, 0, 0}); break;
        // Byte 1, the service action, is 0, which is READ KEYS here and REGISTER in the 0x5F
        // command below. The 24 is the length of the parameter data.
        case Kind::PrIn: r.Scsi({0x5E, 0, 0, 0, 0, 0, 0, 0, 24, 0}); break;
        case Kind::PrOut: r.Scsi({0x5F, 0, 0, 0, 0, 0, 0, 0, 24, 0}); break;
        case Kind::Read10: Read10(r, 8); break;
        case Kind::Tur: r.Scsi({0x00, 0, 0, 0, 0, 0}); break;
        case Kind::ResetBus: r.Control(IOCTL_STORAGE_RESET_BUS); break;
        case Kind::Break: r.Control(IOCTL_STORAGE_BREAK_RESERVATION); break;
        case Kind::OtherControl: r.Control(IOCTL_OTHER); break;
    }
}

std::vector<CategorizeCase> CategorizeCases() {
    std::vector<CategorizeCase> cases;
    // Three generations times nine kinds give 27 cases. Only the two SCSI-2 commands change their
    // answer with the generation.
    for (ULONG g : {0u, 1u, 2u}) {
        ULONG scsi2 = g == 0 ? DSM_WILL_HANDLE : DSM_PATH_SET;  // RESERVE(6)/RELEASE(6) only in generation 0
        cases.push_back({g, Kind::Reserve6, scsi2});
        cases.push_back({g, Kind::Release6, scsi2});
        cases.push_back({g, Kind::PrIn, DSM_WILL_HANDLE});
        cases.push_back({g, Kind::PrOut, DSM_WILL_HANDLE});
        cases.push_back({g, Kind::Read10, DSM_PATH_SET});
        cases.push_back({g, Kind::Tur, DSM_PATH_SET});
        cases.push_back({g, Kind::ResetBus, DSM_WILL_HANDLE});
        cases.push_back({g, Kind::Break, DSM_WILL_HANDLE});
        cases.push_back({g, Kind::OtherControl, DSM_PATH_SET});
    }
    return cases;
}

class CategorizeTable : public RouteTest, public ::testing::WithParamInterface<CategorizeCase> {};

TEST_P(CategorizeTable, Answers) {
    const CategorizeCase& c = GetParam();
    // The generation must be in place before the call below, which is where its effect on the
    // answer is checked.
    globals_.MpioGeneration = c.generation;
    auto paths = MakeLun("LUN-CAT", DSM_LB_ROUND_ROBIN, {PathSpec{}, PathSpec{}});
    Request r;
    Build(r, c.kind);
    IdList list(paths);
    // Both outputs start with values the call must overwrite: a non-null path ID, so that the null
    // expected for handled requests has to be written, and a status of -1, so that success has to
    // be written too.
    PVOID pathId = reinterpret_cast<PVOID>(1);
    NTSTATUS status = -1;
    EXPECT_EQ(DsmCategorizeRequest(ctx_, list.ids(), &r.irp, r.Srb(), nullptr, &pathId, &status), c.answer);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Round robin may pick either of the two paths, so the check is that the ID belongs to one of
    // them and not which one.
    if (c.answer == DSM_PATH_SET) {
        EXPECT_GE(IndexOfNexus(paths, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pathId))), 0);
    } else {
        EXPECT_EQ(pathId, nullptr);
    }
}

// The names are indexed by the numeric value of Kind, so their order must follow the enum: a kind
// inserted in one place must be inserted in the other. Generation 0 with PrIn becomes Gen0_PrIn.
std::string CategorizeName(const ::testing::TestParamInfo<CategorizeCase>& info) {
    static const char* kinds[] = {"Reserve6", "Release6", "PrIn", "PrOut", "Read10", "Tur", "ResetBus", "Break",
                                  "OtherControl"};
    return "Gen" + std::to_string(info.param.generation) + "_" + kinds[static_cast<int>(info.param.kind)];
}

INSTANTIATE_TEST_SUITE_P(Routing, CategorizeTable, ::testing::ValuesIn(CategorizeCases()), CategorizeName);

TEST_F(RouteTest, NoPathIsAnError) {
    // The LUN has a path, but it is not in use, so the selection has nothing to choose from.
    auto paths = MakeLun("LUN-NP", DSM_LB_FAIL_OVER_ONLY, {PathSpec{.inUse = false}});
    Request r;
    Read10(r, 1);
    IdList list(paths);
    PVOID pathId = reinterpret_cast<PVOID>(1);
    // Starts as success, the reverse of the table test, so the failure checked below has to come
    // from the call. NTSTATUS is signed and its error codes have the top bit set, hence the
    // comparison with 0.
    NTSTATUS status = 0;
    EXPECT_EQ(DsmCategorizeRequest(ctx_, list.ids(), &r.irp, r.Srb(), nullptr, &pathId, &status), ULONG{DSM_ERROR});
    EXPECT_EQ(pathId, nullptr);
    EXPECT_LT(status, 0);
}

// ---------------------------------------------------------------- completion routines

TEST_F(RouteTest, CompletionRoutineByRequest) {
    auto paths = MakeLun("LUN-SC", DSM_LB_ROUND_ROBIN, {PathSpec{}});
    struct Row {
        const char* what;
        PDSM_COMPLETION_ROUTINE routine;
        ULONG_PTR value;  // for the ignore routine
    };
    Request r;
    // Runs one row: asks the driver for a completion routine, compares it, then runs it. It goes
    // straight to DsmSetCompletion, because Send would stop at a bus reset or break reservation,
    // for which DsmCategorizeRequest answers DSM_WILL_HANDLE.
    auto expect = [&](const Row& row) {
        // Cleared so that the routine left by the row before cannot satisfy this one.
        r.completion = DSM_COMPLETION_INFO{};
        DsmSetCompletion(ctx_, paths[0], &r.irp, r.Srb(), &r.completion);
        EXPECT_EQ(r.completion.DsmCompletionRoutine, row.routine) << row.what;
        if (row.routine == DsmIgnoreCompletion) {
            EXPECT_EQ(reinterpret_cast<ULONG_PTR>(r.completion.DsmContext), row.value) << row.what;
        }
        if (row.routine == DsmResetCompletion) {
            // A tracking node rather than the context: the completion must know
            // its path without trusting the address MPIO hands back.
            EXPECT_NE(r.completion.DsmContext, nullptr);
            EXPECT_NE(r.completion.DsmContext, ctx_);
        }
        // Whatever the row set up is settled here, before the next row reuses the same request and
        // before the idle check at the end.
        Finish(paths[0], r);
    };
    r.Control(IOCTL_STORAGE_RESET_BUS);
    expect({"reset bus", DsmResetCompletion, 0});
    r.Control(IOCTL_STORAGE_BREAK_RESERVATION);
    expect({"break reservation", DsmResetCompletion, 0});
    r.Control(IOCTL_OTHER);
    expect({"another control", DsmIgnoreCompletion, DSM_IGNORE_OTHER});
    r.Control(0);
    // Control() has marked the IRP as a device control, so the major function is replaced
    // afterwards.
    IoGetCurrentIrpStackLocation(&r.irp)->MajorFunction = 0x03;  // a read, neither control nor SCSI
    expect({"not a control", DsmIgnoreCompletion, DSM_IGNORE_OTHER});
    r.Scsi({0x00, 0, 0, 0, 0, 0});
    // The IRP still says SCSI but carries no SRB. The driver must notice this and report a reason
    // different from DSM_IGNORE_OTHER.
    IoGetCurrentIrpStackLocation(&r.irp)->Parameters.Scsi.Srb = nullptr;
    expect({"SCSI without SRB", DsmIgnoreCompletion, DSM_IGNORE_NO_SRB});
    r.Scsi({0x00, 0, 0, 0, 0, 0});
    expect({"SCSI", DsmIoCompletion, 0});
    ExpectIdle();
}

TEST_F(RouteTest, RoundTripCountsAndSettles) {
    auto paths = MakeLun("LUN-RT", DSM_LB_DYN_LEAST_QUEUE_DEPTH, {PathSpec{}, PathSpec{}});
    // READ CAPACITY first: the LUN learns its block size.
    Request cap;
    cap.Scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // Scsi() sets the length to the whole 64-byte buffer; the reply of READ CAPACITY(10) is 8
    // bytes.
    cap.srb.DataTransferLength = 8;
    // Big-endian: the last block address 0x00000FFF, then the block length 0x00000200, which is
    // 512.
    const UCHAR reply[8] = {0, 0, 0x0F, 0xFF, 0x00, 0x00, 0x02, 0x00};
    std::memcpy(cap.data, reply, 8);
    PDSM_DEVICE capPath = Send(paths, cap);
    ASSERT_NE(capPath, nullptr);
    cap.Complete(SRB_STATUS_SUCCESS);
    Finish(capPath, cap);
    // Either path may have carried the command. The block size belongs to the group both share, so
    // reading it through the first path is enough.
    EXPECT_EQ(paths[0]->Group->BlockSize, 512u);

    Request w;
    w.Scsi({0x2A, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0});  // WRITE(10), 8 blocks
    PDSM_DEVICE path = Send(paths, w);
    ASSERT_NE(path, nullptr);
    {
        Locked lock(ctx_);
        EXPECT_EQ(path->PathInfo.PerformanceData.QueueDepth, 1u);
        // 8 blocks at 0x10000 each make 0x80000. The same rate gives 1 << 32 for the 65536 blocks
        // of LongTransferWeighsExactly.
        EXPECT_EQ(path->Nexus->OutstandingWeight, 0x80000u);
    }
    // The next request goes to the idle nexus.
    Request r2;
    // Sent while the write is still outstanding; had the write been finished first, both paths
    // would be idle and the choice would prove nothing.
    Read10(r2, 1);
    PDSM_DEVICE second = Send(paths, r2);
    EXPECT_NE(second, path);
    w.Complete(SRB_STATUS_SUCCESS);
    Finish(path, w);
    r2.Complete(SRB_STATUS_SUCCESS);
    Finish(second, r2);
    EXPECT_EQ(path->PathInfo.PerformanceData.NumberWrites, 1u);
    // 8 blocks of 512 bytes, which is why the block size had to be learnt before the write.
    EXPECT_EQ(path->PathInfo.PerformanceData.BytesWritten, 4096u);
    EXPECT_EQ(second->PathInfo.PerformanceData.NumberReads, 1u);
    ExpectIdle();
}

// Weights are summed exactly: a sum stuck at its ceiling could never be taken back down by the completions.
TEST_F(RouteTest, LongTransferWeighsExactly) {
    auto paths = MakeLun("LUN-BIG", DSM_LB_DYN_LEAST_QUEUE_DEPTH, {PathSpec{}});
    // Sized once and never grown: after Scsi() the IRP and the SRB point into their own Request,
    // so moving an element would leave those pointers behind.
    std::vector<Request> requests(3);
    for (Request& r : requests) {
        r.Scsi({0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 0, 0});  // WRITE(16), 65536 blocks
        ASSERT_EQ(Send(paths, r), paths[0]);
    }
    {
        Locked lock(ctx_);
        // One request weighs 65536 * 0x10000 = 1 << 32, already one more than 32 bits hold. A
        // 32-bit sum would show 0 after wrapping or 0xFFFFFFFF if it stopped at its ceiling.
        EXPECT_EQ(paths[0]->Nexus->OutstandingWeight, 3ull << 32) << "no wrap, no saturation";
    }
    // No outcome is set, so SrbStatus is still 0 from Scsi(); the weight must come off all the
    // same.
    for (Request& r : requests) Finish(paths[0], r);
    ExpectIdle();
}

TEST_F(RouteTest, ManyOutstandingCompleteInAnyOrder) {
    auto paths = MakeLun("LUN-MANY", DSM_LB_ROUND_ROBIN, {PathSpec{}, PathSpec{}, PathSpec{}});
    std::vector<Request> requests(300);
    // The path each request went out on, at the same index, because Finish needs the pair.
    std::vector<PDSM_DEVICE> sent;
    for (Request& r : requests) {
        Read10(r, 4);
        sent.push_back(Send(paths, r));
        ASSERT_NE(sent.back(), nullptr);
    }
    // Odd ones in reverse, then even ones in order.
    for (size_t i = requests.size(); i-- > 0;) {
        if (i % 2) Finish(sent[i], requests[i]);
    }
    for (size_t i = 0; i < requests.size(); i += 2) Finish(sent[i], requests[i]);
    ULONG reads = 0;
    // The spread over the three paths is not checked, only that the 150 odd and 150 even
    // completions add up to 300 with none lost or counted twice.
    for (auto p : paths) reads += p->PathInfo.PerformanceData.NumberReads;
    EXPECT_EQ(reads, 300u);
    ExpectIdle();
}

// ---------------------------------------------------------------- block size

TEST_F(RouteTest, BlockSizeFromReadCapacity) {
    struct Row {
        const char* what;
        std::initializer_list<UCHAR> cdb;
        ULONG length;
        UCHAR srbStatus;
        ULONG blockSize;  // expected afterwards, from 4096
    };
    // The short rows stop one byte before the end of the block length: it ends at byte 7 in the
    // 10-byte command's reply, so 7 bytes are too few, and at byte 11 in the 16-byte command's
    // reply, so 11 are too few.
    const Row rows[] = {
        {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_STATUS_SUCCESS, 512},
        {"READ CAPACITY(10) failed", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, SRB_STATUS_ERROR, 4096},
        {"READ CAPACITY(10) short", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 7, SRB_STATUS_SUCCESS, 4096},
        {"READ CAPACITY(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, SRB_STATUS_SUCCESS, 520},
        {"READ CAPACITY(16) short", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 11, SRB_STATUS_SUCCESS,
         4096},
        // The other service actions of 0x9E reply with other data: only READ CAPACITY(16) sets the block size.
        {"another service action", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32, SRB_STATUS_SUCCESS,
         4096},
        {"autosense flag over success", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8,
         SRB_STATUS_SUCCESS | SRB_STATUS_AUTOSENSE_VALID, 512},
    };
    auto paths = MakeLun("LUN-BS", DSM_LB_ROUND_ROBIN, {PathSpec{}});
    for (const Row& row : rows) {
        // Set back for each row, so that 4096 afterwards means the completion left it alone.
        paths[0]->Group->BlockSize = 4096;
        Request r;
        r.Scsi(row.cdb);
        // One reply serves both commands. Reading the block length at the other command's offset
        // would give the other number, so a mixed-up offset shows.
        const UCHAR reply[12] = {0, 0, 0, 0, 0, 0, 0x02, 0x00, 0, 0, 0x02, 0x08};  // 512 at 4, 520 at 8
        std::memcpy(r.data, reply, sizeof(reply));
        // Must follow Scsi(), which sets the length to 64.
        r.srb.DataTransferLength = row.length;
        ASSERT_EQ(Send(paths, r), paths[0]);
        r.Complete(row.srbStatus);
        Finish(paths[0], r);
        EXPECT_EQ(paths[0]->Group->BlockSize, row.blockSize) << row.what;
    }
    ExpectIdle();
}

// ---------------------------------------------------------------- removal and exhaustion

TEST_F(RouteTest, CompletionAfterItsPathWasRemoved) {
    auto paths = MakeLun("LUN-RM", DSM_LB_ROUND_ROBIN, {PathSpec{}, PathSpec{}});
    Request a, b;
    Read10(a, 1);
    Read10(b, 1);
    PDSM_DEVICE pa = Send(paths, a);
    PDSM_DEVICE pb = Send(paths, b);
    // The test needs one request on each path, so that removing one path leaves the other with a
    // request of its own.
    ASSERT_NE(pa, pb);
    PDSM_NEXUS sharedNexus = pb->Nexus;
    RemovePath(pa);  // freed: its request must not touch it
    a.Complete(SRB_STATUS_SUCCESS);
    // pa is only an address by now. The completion has to work from the tracking node in
    // DsmContext and must not read through the pointer.
    Finish(pa, a);
    EXPECT_EQ(pb->PathInfo.PerformanceData.NumberReads, 0u);
    EXPECT_EQ(pb->PathInfo.PerformanceData.QueueDepth, 1u) << "the other path's request is still in flight";
    // The LUN's last path goes too: the group is freed and the request is orphaned.
    RemovePath(pb);
    // With no path left to hold it, the request still in flight is kept on the context's list
    // until its completion arrives.
    EXPECT_FALSE(IsListEmpty(&ctx_->OrphanedRequests));
    b.Complete(SRB_STATUS_SUCCESS, SCSISTAT_RESERVATION_CONFLICT);
    Finish(pb, b);
    (void)sharedNexus;
    ExpectIdle();
}

// A removed path's record is freed and its address may go to the next
// path made. Completions of the removed path's requests, handed back with
// that address, must settle nothing on the path that now has it.
TEST_F(RouteTest, CompletionsOfARemovedPathSettleNothingOnItsAddressSuccessor) {
    // Two LUNs with one path each. The assertion below confirms that they share a nexus, so the
    // nexus alone cannot tell their paths apart.
    auto gone = MakeLun("LUN-GONE", DSM_LB_ROUND_ROBIN, {PathSpec{}}, 1);
    auto heir = MakeLun("LUN-HEIR", DSM_LB_ROUND_ROBIN, {PathSpec{}}, 2);
    PDSM_DEVICE successor = heir[0];
    ASSERT_EQ(successor->Nexus, gone[0]->Nexus);
    {
        // The successor's LUN is reserved (SCSI-2) through it.
        Locked lock(ctx_);
        PDSM_LUN_GROUP group = successor->Group;
        group->GroupFlags = static_cast<UCHAR>((group->GroupFlags & ~DSM_GROUP_PR_EMULATION) | DSM_GROUP_RESERVED);
        InsertTailList(&group->ReservationList, &successor->ReservationLink);
        group->ReservationListed = TRUE;
        group->BlockSize = 4096;
    }
    Request capacity, conflict, reset;
    // Three requests for three kinds of damage: a block size taken from the wrong LUN, a
    // reservation dropped by a conflict, and a reservation dropped by a bus reset.
    capacity.Scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    capacity.srb.DataTransferLength = 8;
    const UCHAR reply[8] = {0, 0, 0x0F, 0xFF, 0x00, 0x00, 0x02, 0x00};
    std::memcpy(capacity.data, reply, sizeof(reply));
    Read10(conflict, 8);
    ASSERT_EQ(Send(gone, capacity), gone[0]);
    ASSERT_EQ(Send(gone, conflict), gone[0]);
    reset.Control(IOCTL_STORAGE_RESET_BUS);
    // Set directly, because Send returns null for a request the driver handles itself. A device
    // control has no SRB, so null is passed.
    DsmSetCompletion(ctx_, gone[0], &reset.irp, nullptr, &reset.completion);
    ASSERT_EQ(reset.completion.DsmCompletionRoutine, DsmResetCompletion);

    RemovePath(gone[0]);
    capacity.Complete(SRB_STATUS_SUCCESS);
    conflict.Complete(SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT);
    // Passing the successor stands for the reused address, so the test does not depend on the
    // allocator really handing it out again.
    Finish(successor, capacity);
    Finish(successor, conflict);
    Finish(successor, reset);

    const ZANTOR_PERFINFO& perf = successor->PathInfo.PerformanceData;
    // The conflicting request was a READ(10), so crediting it by address could show up here.
    EXPECT_EQ(perf.NumberReads, 0u);
    EXPECT_EQ(successor->Group->BlockSize, 4096u) << "another LUN's reply";
    EXPECT_TRUE(DsmIsPathReservationListed(successor)) << "another path's conflict or bus reset";
    {
        Locked lock(ctx_);
        // The reservation was linked in by hand, so it is taken out by hand, under the lock,
        // before the idle check.
        ForgetPathReservation(successor);
    }
    ExpectIdle();
}

TEST_F(RouteTest, LookasideExhausted) {
    auto paths = MakeLun("LUN-LA", DSM_LB_ROUND_ROBIN, {PathSpec{}});
    host_.kernel().FailAllocation(1, DSM_TAG_TRACKING);
    Request r;
    Read10(r, 8);
    // The request still gets its path: running out of tracking nodes costs the accounting, not the
    // I/O.
    ASSERT_EQ(Send(paths, r), paths[0]);
    host_.kernel().ClearAllocationFailures();
    EXPECT_EQ(r.completion.DsmCompletionRoutine, DsmIgnoreCompletion);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(r.completion.DsmContext), ULONG_PTR{DSM_IGNORE_NO_NODE});
    // Nothing may be added without a node, since the ignore routine would not take it off again.
    EXPECT_EQ(paths[0]->PathInfo.PerformanceData.QueueDepth, 0u);
    EXPECT_EQ(paths[0]->Nexus->OutstandingWeight, 0u);
    r.Complete(SRB_STATUS_SUCCESS);
    Finish(paths[0], r);
    EXPECT_EQ(paths[0]->PathInfo.PerformanceData.NumberReads, 0u) << "an untracked request is not counted";
    ExpectIdle();
}

TEST_F(RouteTest, QueueDepthZeroStaysZero) {
    auto paths = MakeLun("LUN-QD", DSM_LB_ROUND_ROBIN, {PathSpec{}});
    Request r;
    Read10(r, 1);
    ASSERT_EQ(Send(paths, r), paths[0]);
    // The counters are cleared under an outstanding request. Its completion would take 1 from 0,
    // which in unsigned arithmetic wraps to a huge depth, so it has to stop at 0.
    paths[0]->PathInfo.PerformanceData.QueueDepth = 0;
    paths[0]->Nexus->OutstandingWeight = 0;
    Finish(paths[0], r);
    EXPECT_EQ(paths[0]->PathInfo.PerformanceData.QueueDepth, 0u);
    EXPECT_EQ(paths[0]->Nexus->OutstandingWeight, 0u);
    ExpectIdle();
}

// ---------------------------------------------------------------- synchronous requests

TEST_F(RouteTest, SynchronousCompletionKeepsTheRequest) {
    Request r;
    r.Scsi({0x00, 0, 0, 0, 0, 0});
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    DSM_SYNC_CONTEXT sync{nullptr, &event};
    // With this set, the routine has to mark the IRP's stack location pending, which the last
    // check reads back.
    r.irp.PendingReturned = TRUE;
    // This status stops the I/O manager from completing the IRP any further, so it stays with the
    // sender that waits on the event.
    EXPECT_EQ(DsmSyncIrpCompletion(nullptr, &r.irp, &sync), STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_TRUE(IoGetCurrentIrpStackLocation(&r.irp)->Control & SL_PENDING_RETURNED);
}

}  // namespace
}  // namespace lb_test
