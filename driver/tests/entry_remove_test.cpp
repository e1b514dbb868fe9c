// Removal of paths and nexuses in MPIO's order, with requests still in
// flight and nexuses still shared.
#include "entry_fixture.h"

namespace entry_test {
namespace {


using RemoveTest = EntryTest;

bool OnList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink)
        if (e == entry) return true;
    return false;
}

// Every path of a LUN goes; the last one writes its event and frees the
// group, and a request still in flight completes from the orphaned list.
TEST_F(RemoveTest, RemovingEveryPathOfALun) {
    Path a1 = Claim({"LUN-A", 2, 0, 0, 0});
    Path a2 = Claim({"LUN-A", 3, 0, 0, 0});
    Path a3 = Claim({"LUN-A", 2, 0, 1, 0, BusTypeFibre, 2});
    Path b = Claim({"LUN-B", 2, 0, 0, 1});  // shares a1's nexus
    ASSERT_TRUE(a1.dsm && a2.dsm && a3.dsm && b.dsm);
    ASSERT_EQ(ctx_->GroupCount, 2u);
    ASSERT_EQ(ctx_->NexusCount, 3u);

    // A read in flight on a2.
    IRP irp;
    IoInitializeIrpSim(&irp);
    SCSI_REQUEST_BLOCK srb{};
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 10;
    srb.Cdb[0] = SCSIOP_READ;
    srb.Cdb[8] = 8;
    IoGetCurrentIrpStackLocation(&irp)->MajorFunction = IRP_MJ_SCSI;
    IoGetCurrentIrpStackLocation(&irp)->Parameters.Scsi.Srb = &srb;
    DSM_COMPLETION_INFO completion{};
    DsmSetCompletion(ctx_, a2.dsm, &irp, &srb, &completion);
    ASSERT_EQ(completion.DsmCompletionRoutine, DsmIoCompletion);
    auto node = static_cast<PDSM_TRACKING_NODE>(completion.DsmContext);

    mpio::MultipathDisks& disks = dsm_.mpio().Disks();
    const ULONG sharedNexus = a1.pathId;
    dsm_.ClearEvents();
    disks.Depart(a1.device);
    EXPECT_EQ(Count(EVT_DEV_PENDING_REMOVE), 1u);
    EXPECT_EQ(Count(EVT_DEV_REMOVED), 1u);
    EXPECT_EQ(Count(EVT_NEXUS_REMOVED), 0u);  // b still uses the nexus
    EXPECT_EQ(b.dsm->Nexus, DsmFindNexus(ctx_, sharedNexus));

    dsm_.ClearEvents();
    disks.Depart(a3.device);
    ASSERT_NE(Last(EVT_NEXUS_REMOVED), nullptr);
    EXPECT_EQ(Last(EVT_NEXUS_REMOVED)->strings, std::vector<std::u16string>{Hex(a3.pathId)});
    EXPECT_EQ(ctx_->NexusCount, 2u);
    EXPECT_EQ(Count(EVT_LUN_GROUP_FREED), 0u);

    dsm_.ClearEvents();
    disks.Depart(a2.device);
    ASSERT_NE(Last(EVT_LUN_GROUP_FREED), nullptr);
    EXPECT_EQ(Last(EVT_LUN_GROUP_FREED)->strings.size(), 2u);
    EXPECT_EQ(ctx_->GroupCount, 1u);
    EXPECT_EQ(ctx_->PathCount, 1u);
    EXPECT_EQ(ctx_->NexusCount, 1u);
    EXPECT_TRUE(OnList(&ctx_->OrphanedRequests, &node->Link));
    EXPECT_EQ(node->Path, nullptr);

    // The request completes after its path and LUN went.
    srb.SrbStatus = SRB_STATUS_SUCCESS;
    completion.DsmCompletionRoutine(a2.dsm, &irp, &srb, completion.DsmContext);
    EXPECT_TRUE(IsListEmpty(&ctx_->OrphanedRequests));

    auto left = disks.List();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].serial, "LUN-B");
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_GROUP), 1u);
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_DEVICE), 1u);
}

// MPIO giving up a path identifier that paths still use marks the nexus
// removed without freeing it; it goes with the last of its paths.
// Freed at once, it would leave those paths pointing at freed memory.
TEST_F(RemoveTest, ANexusStillInUseOutlivesItsRemoval) {
    Path p = Claim({"LUN-N", 2, 0, 0, 0});
    Path q = Claim({"LUN-M", 2, 0, 0, 1});
    ASSERT_TRUE(p.dsm && q.dsm);
    PDSM_NEXUS nexus = p.dsm->Nexus;
    dsm_.ClearEvents();
    EXPECT_EQ(DsmRemovePath(ctx_, PathIdArg(p.pathId)), STATUS_SUCCESS);
    EXPECT_EQ(Count(EVT_NEXUS_REMOVED), 1u);
    EXPECT_EQ(ctx_->NexusCount, 1u);
    EXPECT_EQ(p.dsm->Nexus, nexus);
    EXPECT_EQ(nexus->State, ULONG{NEXUS_REMOVED});
    EXPECT_EQ(nexus->PathCount, 2u);

    dsm_.mpio().Disks().Depart(p.device);
    EXPECT_EQ(ctx_->NexusCount, 1u);
    EXPECT_EQ(q.dsm->Nexus, nexus);
    dsm_.mpio().Disks().Depart(q.device);
    EXPECT_EQ(ctx_->NexusCount, 0u);
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_NEXUS), 0u);
    // An identifier nobody knows is fine as well.
    EXPECT_EQ(DsmRemovePath(ctx_, PathIdArg(0x07000001)), STATUS_SUCCESS);
}

}  // namespace
}  // namespace entry_test
