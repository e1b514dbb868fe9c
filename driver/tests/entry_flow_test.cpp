// MPIO's claim, fail-over and recovery with the driver: a lost link fails
// the path's nexus and moves the disk to another path; its return is
// verified and puts the path back in use.
#include "entry_fixture.h"

namespace entry_test {
namespace {


using FlowTest = EntryTest;

mpio::DiskPath PathOf(mpio::MultipathDisks& disks, const Path& p, mpio::MultipathDisk* disk = nullptr) {
    mpio::DiskPath found;
    EXPECT_TRUE(disks.FindDevice(p.device, disk, &found));
    return found;
}

TEST_F(FlowTest, ALostLinkFailsTheNexusAndItsReturnRestoresThePath) {
    Path p1 = Claim({"LUN-L", 2, 0, 0, 0});
    Path p2 = Claim({"LUN-L", 3, 0, 0, 0});
    ASSERT_TRUE(p1.dsm && p2.dsm);
    mpio::MultipathDisks& disks = dsm_.mpio().Disks();
    ASSERT_EQ(disks.List().size(), 1u);
    EXPECT_EQ(PathOf(disks, p1).status, mpio::PathStatus::Active);
    EXPECT_EQ(PathOf(disks, p2).status, mpio::PathStatus::Active);

    p1.target->SetLinkDown(true);
    dsm_.ClearEvents();
    EXPECT_EQ(disks.LinkDown(p1.device), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(State(p1), PATH_FAILED);
    EXPECT_EQ(p1.dsm->Nexus->State, ULONG{NEXUS_FAILED});
    ASSERT_NE(Last(EVT_NEXUS_FAILED), nullptr);
    EXPECT_EQ(Last(EVT_NEXUS_FAILED)->strings, std::vector<std::u16string>{Hex(p1.pathId)});
    EXPECT_EQ(Count(EVT_FAIL_OVER_DONE), 1u);
    ASSERT_NE(Last(EVT_NEXUS_REPLACED), nullptr);
    EXPECT_EQ(Last(EVT_NEXUS_REPLACED)->strings, (std::vector<std::u16string>{Hex(p1.pathId), Hex(p2.pathId)}));
    mpio::MultipathDisk disk;
    EXPECT_EQ(PathOf(disks, p1, &disk).status, mpio::PathStatus::Failed);
    EXPECT_EQ(disk.currentPathId, p2.pathId);

    p1.target->SetLinkDown(false);
    dsm_.ClearEvents();
    EXPECT_EQ(disks.LinkUp(p1.device), STATUS_SUCCESS);
    EXPECT_EQ(State(p1), PATH_IN_USE);
    EXPECT_EQ(p1.dsm->Nexus->State, ULONG{NEXUS_NORMAL});
    EXPECT_EQ(Count(EVT_PATH_RECOVERING), 1u);
    EXPECT_EQ(Count(EVT_NEXUS_NORMAL), 1u);
    EXPECT_EQ(PathOf(disks, p1).status, mpio::PathStatus::Active);
}

// Verification on demand: a path whose link is gone fails its verification
// alone (its nexus stays usable) and is back in use after the next good one.
TEST_F(FlowTest, VerificationOnDemandFailsAndRestoresAPath) {
    Path p = Claim({"LUN-V", 2, 0, 0, 0});
    ASSERT_NE(p.dsm, nullptr);
    mpio::MultipathDisks& disks = dsm_.mpio().Disks();
    p.target->SetLinkDown(true);
    EXPECT_EQ(disks.Verify(p.device), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(State(p), PATH_FAILED);
    EXPECT_EQ(p.dsm->Nexus->State, ULONG{NEXUS_NORMAL});
    EXPECT_EQ(PathOf(disks, p).status, mpio::PathStatus::Failed);

    p.target->SetLinkDown(false);
    EXPECT_EQ(disks.Verify(p.device), STATUS_SUCCESS);
    EXPECT_EQ(State(p), PATH_IN_USE);
    EXPECT_EQ(PathOf(disks, p).status, mpio::PathStatus::Active);

    Path unknown = Device({"LUN-X"});
    EXPECT_EQ(disks.Verify(unknown.device), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(disks.LinkDown(unknown.device), STATUS_NO_SUCH_DEVICE);
}

// The driver's unload drops MPIO's disks with it; a claimed device that
// then leaves calls nothing.
TEST_F(FlowTest, UnloadDropsTheDisks) {
    Path p = Claim({"LUN-U"});
    ASSERT_NE(p.dsm, nullptr);
    dsm_.Unload();
    EXPECT_TRUE(dsm_.mpio().Disks().List().empty());
    dsm_.mpio().Disks().Depart(p.device);
    EXPECT_EQ(dsm_.mpio().Disks().Arrive({p.device, nullptr, Descriptor({"LUN-U"}), {}}), STATUS_NOT_SUPPORTED);
}

}  // namespace
}  // namespace entry_test
