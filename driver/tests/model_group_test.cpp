// LUN groups and nexuses: grouping by serial number and by I_T nexus,
// group indexes, unlinking, and what outlives a removed path.
#include "model_fixture.h"

namespace model_test {
namespace {


using GroupTest = ModelTest;

// The serial is a counted string whose Length is in bytes, so it is divided by the character size
// and no terminator is relied on.
std::u16string Serial(PDSM_LUN_GROUP group) {
    PCUNICODE_STRING s = DsmLunSerial(group);
    return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// Two LUNs, each seen through ports 2 and 3, give four paths, two groups and two nexuses. Groups
// join paths by serial number across ports, while nexuses join paths by port, bus and target
// across LUNs.
TEST_F(GroupTest, TwoLunsBehindTwoNexusesShareTheNexusRecords) {
    PDSM_DEVICE a0 = AddPath("LUN-A", 2, 0, 1, 0);
    PDSM_DEVICE b0 = AddPath("LUN-B", 2, 0, 1, 1);
    PDSM_DEVICE a1 = AddPath("LUN-A", 3, 0, 1, 0);
    PDSM_DEVICE b1 = AddPath("LUN-B", 3, 0, 1, 1);
    ASSERT_TRUE(a0 && b0 && a1 && b1);

    EXPECT_EQ(ctx_->GroupCount, 2u);
    EXPECT_EQ(ctx_->PathCount, 4u);
    EXPECT_EQ(ctx_->NexusCount, 2u);
    EXPECT_EQ(a0->Group, a1->Group);
    EXPECT_EQ(b0->Group, b1->Group);
    EXPECT_NE(a0->Group, b0->Group);
    EXPECT_EQ(a0->Group->PathCount, 2u);
    // Indexes follow the order in which the serials first appeared: LUN-A takes 0 and LUN-B takes
    // 1.
    EXPECT_EQ(a0->Group->GroupIndex, 0u);
    EXPECT_EQ(b0->Group->GroupIndex, 1u);
    EXPECT_EQ(a0->LunInfo, a0->Group->LunInfo);
    EXPECT_EQ(a1->LunInfo, a0->Group->LunInfo);

    EXPECT_EQ(a0->Nexus, b0->Nexus);
    EXPECT_EQ(a1->Nexus, b1->Nexus);
    EXPECT_NE(a0->Nexus, a1->Nexus);
    EXPECT_EQ(a0->Nexus->PathCount, 2u);
    EXPECT_EQ(a0->Nexus->Chain[0], a0);
    EXPECT_EQ(a0->Nexus->Chain[1], b0);
    // PathId is the nexus ID: port 2, bus 0, target 1, then a class byte of 1 in place of the LUN
    // number. That is why a0 on LUN 0 and b0 on LUN 1 have the same value.
    EXPECT_EQ(a0->PathInfo.PathId, 0x02000101u);
    EXPECT_EQ(b0->PathInfo.PathId, 0x02000101u);

    // Held to the end of the test, so AddPath and RemovePath cannot be used below this point.
    Locked lock(ctx_);
    EXPECT_EQ(DsmFindNexus(ctx_, 0x03000101u), a1->Nexus);
    // Only the class byte differs from a1's nexus ID, and that is enough to make it another nexus.
    EXPECT_EQ(DsmFindNexus(ctx_, 0x03000102u), nullptr);
    // A DSM ID has the LUN number in its low byte. For b1 it equals the nexus ID only because its
    // LUN number and its class are both 1.
    EXPECT_EQ(DsmLunPathOnNexus(b0->Group, 0x03000101u), 0x03000101u);  // b1's DSM ID
    EXPECT_EQ(DsmLunPathOnNexus(b0->Group, 0x04000101u), DSM_NO_DSM_ID);
    EXPECT_EQ(DsmFindLunPath(a0->Group, 0x03000100u), a1);
    // This DSM ID exists, but it belongs to b1 in the other group, and the search stays within the
    // group it is given.
    EXPECT_EQ(DsmFindLunPath(a0->Group, 0x03000101u), nullptr);
    EXPECT_EQ(DsmFindLunGroupByIndex(ctx_, 1), b0->Group);
    EXPECT_EQ(DsmFindPathByDsmId(ctx_, 0x02000101u), b0);
    // The state is written directly to try the lookup's filter alone, without the other effects of
    // a state change. It is put back so that the teardown meets an ordinary assigned path.
    b0->PathState = PATH_PENDING_REMOVE;
    EXPECT_EQ(DsmFindPathByDsmId(ctx_, 0x02000101u), nullptr);
    b0->PathState = PATH_ASSIGNED;
}

// Each pair is attached as LUNs 0 and 1 of one target, so only the serial can decide whether the
// two share a group. Both paths are removed again, which lets every case start from zero groups.
TEST_F(GroupTest, SerialNumbersAreComparedExactly) {
    struct Case {
        const char* first;
        const char* second;
        ULONG groups;
    };
    // 68 equal characters plus two digits make 70, and the two strings differ only in the last
    // one.
    const std::string longA = std::string(68, 'S') + "01";
    const std::string longB = std::string(68, 'S') + "02";
    const Case cases[] = {
        {"abc", "ABC", 2},                   // case counts
        {"abc", "abc", 1},
        {"abc", "abc ", 2},
        {longA.c_str(), longB.c_str(), 2},   // differ only past the WMI field's 64 characters
        {longA.c_str(), longA.c_str(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " / " + c.second);
        PDSM_DEVICE p = AddPath(c.first, 1, 0, 1, 0);
        PDSM_DEVICE q = AddPath(c.second, 1, 0, 1, 1);
        ASSERT_TRUE(p && q);
        EXPECT_EQ(ctx_->GroupCount, c.groups);
        // When the serials match, p's group holds both paths; otherwise p is alone in it.
        EXPECT_EQ(p->Group->PathCount, c.groups == 1 ? 2u : 1u);
        RemovePath(p);
        RemovePath(q);
        EXPECT_EQ(ctx_->GroupCount, 0u);
    }
}

// The group keeps the full counted serial, while LunInfo holds a shortened, terminated copy for
// WMI.
TEST_F(GroupTest, LongSerialIsKeptWholeAndItsWmiCopyTerminated) {
    const std::string serial = std::string(60, 'x') + "0123456789";  // 70 characters
    PDSM_DEVICE path = AddPath(serial, 1, 0, 1, 0);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(Serial(path->Group), std::u16string(60, u'x') + u"0123456789");
    const WCHAR* copy = path->LunInfo->SerialNumber;
    // 60 x's and the digits 0123 make 64 characters; 6789 is cut off.
    EXPECT_EQ(std::u16string(copy), std::u16string(60, u'x') + u"0123");
    EXPECT_EQ(copy[MAX_SERIAL_NUMBER_LENGTH - 1], 0);
}

// With hasSerial false the descriptor has no serial at all, and with true it has one of length
// zero. Both must be refused before a group or a path is counted.
TEST_F(GroupTest, MissingOrEmptySerialNumberIsRefused) {
    for (bool hasSerial : {false, true}) {
        SCOPED_TRACE(hasSerial ? "empty" : "missing");
        PDSM_DEVICE path = NewPath(1, 0, 1, 0);
        auto descriptor = MakeDescriptor({"", hasSerial, BusTypeFibre});
        EXPECT_EQ(DsmAttachPathToLun(ctx_, path, reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data())),
                  STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ctx_->GroupCount, 0u);
        EXPECT_EQ(ctx_->PathCount, 0u);
        // The attach was refused, so the record still belongs to the test.
        ExFreePoolWithTag(path, DSM_TAG_DEVICE);
    }
    // A serial offset past the descriptor's end counts as missing: the device's descriptor is not trusted.
    PDSM_DEVICE path = NewPath(1, 0, 1, 0);
    auto descriptor = MakeDescriptor({"S1", true, BusTypeFibre});
    reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data())->SerialNumberOffset = 4000;
    EXPECT_EQ(DsmAttachPathToLun(ctx_, path, reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data())),
              STATUS_INVALID_PARAMETER);
    ExFreePoolWithTag(path, DSM_TAG_DEVICE);
}

// Whichever of the three allocations fails, the attach has to give back what it had already
// obtained. The first argument of FailAllocation picks the next allocation with that tag, so each
// round fails once.
TEST_F(GroupTest, AttachLeavesNothingBehindWhenMemoryIsShort) {
    for (ULONG tag : {DSM_TAG_LUNINFO, DSM_TAG_STRING, DSM_TAG_GROUP}) {
        SCOPED_TRACE(kernel::KernelState::TagName(tag));
        host_.kernel().FailAllocation(1, tag);
        NTSTATUS status = STATUS_SUCCESS;
        // AddPath frees the path record itself on this route, so the test has nothing to release.
        EXPECT_EQ(AddPath("LUN-1", 1, 0, 1, 0, PROT_FCP, &status), nullptr);
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(ctx_->GroupCount, 0u);
        EXPECT_EQ(ctx_->PathCount, 0u);
        EXPECT_TRUE(IsListEmpty(&ctx_->PathList));
        for (ULONG t : {DSM_TAG_LUNINFO, DSM_TAG_STRING, DSM_TAG_GROUP, DSM_TAG_NEXUS}) {
            EXPECT_EQ(host_.kernel().OutstandingByTag(t), 0u) << kernel::KernelState::TagName(t);
        }
    }
}

// Indexes 0, 1 and 2 are in use until G1 leaves and frees 1. G3 then takes 1, and G4 takes 3
// because 0 to 2 are occupied again.
TEST_F(GroupTest, FreedGroupIndexIsTakenAgainLowestFirst) {
    PDSM_DEVICE p0 = AddPath("G0", 1, 0, 1, 0);
    PDSM_DEVICE p1 = AddPath("G1", 1, 0, 1, 1);
    PDSM_DEVICE p2 = AddPath("G2", 1, 0, 1, 2);
    ASSERT_TRUE(p0 && p1 && p2);
    EXPECT_EQ(p2->Group->GroupIndex, 2u);
    RemovePath(p1);
    PDSM_DEVICE p3 = AddPath("G3", 1, 0, 1, 3);
    PDSM_DEVICE p4 = AddPath("G4", 1, 0, 1, 4);
    ASSERT_TRUE(p3 && p4);
    EXPECT_EQ(p3->Group->GroupIndex, 1u);
    EXPECT_EQ(p4->Group->GroupIndex, 3u);
}

TEST_F(GroupTest, PathsWithANonzeroAccessStateGoToTheTail) {
    PDSM_DEVICE proxy = NewPath(1, 0, 1, 0);
    // Proxy must be set before the attach, since the attach chooses the position in the lists.
    // AddPath leaves no room for that, so these paths are built by hand and have no nexus.
    proxy->PathInfo.Proxy = 1;
    auto descriptor = MakeDescriptor({"LUN-1", true, BusTypeFibre});
    auto d = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data());
    ASSERT_EQ(DsmAttachPathToLun(ctx_, proxy, d), STATUS_SUCCESS);
    PDSM_DEVICE optimized = NewPath(2, 0, 1, 0);
    ASSERT_EQ(DsmAttachPathToLun(ctx_, optimized, d), STATUS_SUCCESS);
    PDSM_DEVICE proxy2 = NewPath(3, 0, 1, 0);
    proxy2->PathInfo.Proxy = 1;
    ASSERT_EQ(DsmAttachPathToLun(ctx_, proxy2, d), STATUS_SUCCESS);

    PDSM_LUN_GROUP group = proxy->Group;
    // The optimized path came second but went ahead of the first proxy, and the second proxy went
    // behind both. The order is optimized, proxy, proxy2, in the group's list and in the context's
    // list alike.
    EXPECT_EQ(CONTAINING_RECORD(group->PathList.Flink, DSM_DEVICE, GroupLink), optimized);
    EXPECT_EQ(CONTAINING_RECORD(group->PathList.Blink, DSM_DEVICE, GroupLink), proxy2);
    EXPECT_EQ(CONTAINING_RECORD(ctx_->PathList.Flink, DSM_DEVICE, GlobalLink), optimized);
    EXPECT_EQ(CONTAINING_RECORD(ctx_->PathList.Blink, DSM_DEVICE, GlobalLink), proxy2);
    // Proxied paths get Nexus ID class 2, iSCSI paths class 3.
    Locked lock(ctx_);
    // Port 1, bus 0, target 1 and class 2 give 0x01000102.
    EXPECT_EQ(DsmNexusId(ctx_, proxy), 0x01000102u);
    EXPECT_EQ(DsmNexusId(ctx_, optimized), 0x02000101u);
    // The ID is worked out from the path's present fields at each call, so changing the protocol
    // alone moves it from class 1 to class 3.
    optimized->PathInfo.Protocol = PROT_ISCSI;
    EXPECT_EQ(DsmNexusId(ctx_, optimized), 0x02000103u);
    // Without this setting an iSCSI path counts as an ordinary one and falls back to class 1.
    ctx_->SettingFlags &= ~DSM_FLAG_ISCSI_LEAST_PREFERRED;
    EXPECT_EQ(DsmNexusId(ctx_, optimized), 0x02000101u);
}

TEST_F(GroupTest, LastPathTakesItsGroupAlongAndOrphansItsRequests) {
    PDSM_DEVICE keep = AddPath("LUN-KEEP", 1, 0, 1, 0);
    PDSM_DEVICE gone = AddPath("LUN-GONE", 1, 0, 1, 1);
    ASSERT_TRUE(keep && gone);
    // sizeof includes the terminator. These two strings are what the group-freed event is expected
    // to carry.
    std::memcpy(gone->LunInfo->LunPath, u"/vol/v1/lun1", sizeof(u"/vol/v1/lun1"));
    std::memcpy(gone->LunInfo->FilerName, u"filer-a", sizeof(u"filer-a"));
    // The request is never sent; its address merely serves as the key for DsmFindRequest.
    SCSI_REQUEST_BLOCK srb{};
    {
        Locked lock(ctx_);
        // The node comes from the context's own lookaside list because StopContext will return it
        // there.
        auto node = static_cast<PDSM_TRACKING_NODE>(ExAllocateFromNPagedLookasideList(&ctx_->TrackingLookaside));
        ASSERT_NE(node, nullptr);
        std::memset(node, 0, sizeof(*node));
        node->Srb = &srb;
        node->DsmId = gone->PathInfo.DsmId;
        InsertTailList(&gone->Group->OutstandingList, &node->Link);
        // While LUN-GONE still exists, its outstanding request is invisible to a search through
        // the other group.
        EXPECT_EQ(DsmFindRequest(keep->Group, &srb), nullptr);
    }
    RemovePath(gone);

    EXPECT_EQ(ctx_->GroupCount, 1u);
    EXPECT_EQ(ctx_->PathCount, 1u);
    const LoggedEvent* e = LastEvent(EVT_LUN_GROUP_FREED);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->strings, (std::vector<std::u16string>{u"/vol/v1/lun1", u"filer-a"}));
    Locked lock(ctx_);
    // The request's own group no longer exists, so the search goes through the surviving one. It
    // finds the node because DsmFindRequest also looks at the context's orphans.
    PDSM_TRACKING_NODE node = DsmFindRequest(keep->Group, &srb);
    ASSERT_NE(node, nullptr) << "the request in flight is found among the orphans";
    // Port 1, bus 0, target 1, LUN 1: the node keeps the DSM ID of a path that is already gone.
    EXPECT_EQ(node->DsmId, 0x01000101u);
    EXPECT_EQ(ctx_->OrphanedRequests.Flink, &node->Link);
}

// A nexus marked as removed cannot be freed while paths refer to it. It stays findable and counted
// until its last path is unlinked, and that unlink then frees it.
TEST_F(GroupTest, NexusGivenUpWhilePathsUseItGoesWithItsLastPath) {
    PDSM_DEVICE a = AddPath("LUN-A", 4, 0, 7, 0);
    PDSM_DEVICE b = AddPath("LUN-B", 4, 0, 7, 1);
    ASSERT_TRUE(a && b);
    PDSM_NEXUS nexus = a->Nexus;
    {
        Locked lock(ctx_);
        DsmSetNexusState(ctx_, nexus, NEXUS_REMOVED);
        EXPECT_FALSE(DsmFreeNexus(ctx_, nexus)) << "paths still point at it";
        EXPECT_EQ(ctx_->NexusCount, 1u);
        EXPECT_EQ(DsmFindNexus(ctx_, 0x04000701u), nexus);
        EXPECT_EQ(a->Nexus, nexus);
    }
    RemovePath(a);
    EXPECT_EQ(ctx_->NexusCount, 1u);
    // The path b moved from slot 1 to slot 0 when a left, so the chain has no gap.
    EXPECT_EQ(b->Nexus->PathCount, 1u);
    EXPECT_EQ(b->Nexus->Chain[0], b);
    RemovePath(b);
    EXPECT_EQ(ctx_->NexusCount, 0u);
    EXPECT_TRUE(IsListEmpty(&ctx_->NexusList));
}

// Unlike a nexus in state NEXUS_REMOVED, this one survives the loss of its last path. It remains
// with a count of 0 until DsmFreeNexus is called.
TEST_F(GroupTest, NexusWithoutPathsIsFreedAtOnce) {
    PDSM_DEVICE a = AddPath("LUN-A", 4, 0, 7, 0);
    ASSERT_NE(a, nullptr);
    Locked lock(ctx_);
    PDSM_NEXUS nexus = a->Nexus;
    DsmUnlinkPathFromNexus(ctx_, nexus, a);
    EXPECT_EQ(a->Nexus, nullptr);
    EXPECT_EQ(nexus->PathCount, 0u);
    // Losing the nexus also leaves the LUN's policy marked as not initialized.
    EXPECT_FALSE(a->Group->Policy.Initialized);
    EXPECT_TRUE(DsmFreeNexus(ctx_, nexus));
    EXPECT_EQ(ctx_->NexusCount, 0u);
}

TEST_F(GroupTest, PathMovedToAnotherNexusLeavesTheFirstChain) {
    PDSM_DEVICE a = AddPath("LUN-A", 4, 0, 7, 0);
    PDSM_DEVICE b = AddPath("LUN-B", 4, 0, 7, 1);
    ASSERT_TRUE(a && b);
    Locked lock(ctx_);
    PDSM_NEXUS first = a->Nexus;
    // Creating a nexus for a path that already has one moves the path: it leaves the first chain,
    // and its PathId takes the new nexus's ID.
    PDSM_NEXUS second = DsmCreateNexus(ctx_, a, 0x04000702u);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Chain[0], b);
    EXPECT_EQ(first->PathCount, 1u);
    EXPECT_EQ(a->Nexus, second);
    EXPECT_EQ(a->PathInfo.PathId, 0x04000702u);
    // Moving back empties the second nexus but does not free it, so it is freed explicitly at the
    // end.
    DsmLinkPathToNexus(ctx_, a, first);
    EXPECT_EQ(second->PathCount, 0u);
    EXPECT_EQ(first->PathCount, 2u);
    // Linking a path to the nexus it is already on must not enter it twice; the count stays at 2.
    DsmLinkPathToNexus(ctx_, a, first);  // already there
    EXPECT_EQ(first->PathCount, 2u);
    EXPECT_TRUE(DsmFreeNexus(ctx_, second));
}

// The chain grows as paths join; a path it has no room for stays on its
// own nexus, and the chain keeps its paths in the order they joined.
TEST_F(GroupTest, AChainThatCannotGrowLeavesThePathWhereItWas) {
    std::vector<PDSM_DEVICE> joined;
    // Eight LUNs behind one target share a nexus and fill its chain, so a ninth path needs a new
    // allocation.
    for (UCHAR lun = 0; lun < 8; ++lun) {
        joined.push_back(AddPath("LUN-" + std::to_string(lun), 4, 0, 7, lun));
        ASSERT_NE(joined.back(), nullptr);
    }
    // Port 5 gives this path a nexus of its own, which it can fall back on when the move fails.
    PDSM_DEVICE late = AddPath("LUN-LATE", 5, 0, 7, 9);
    ASSERT_NE(late, nullptr);
    Locked lock(ctx_);
    PDSM_NEXUS full = joined[0]->Nexus;
    PDSM_NEXUS own = late->Nexus;
    ASSERT_EQ(full->PathCount, 8u);

    // The larger chain is allocated under DSM_TAG_NEXUS. Failing it must leave both nexuses as
    // they were, so the path may not leave its own before the new slot is certain.
    host_.kernel().FailAllocation(1, DSM_TAG_NEXUS);
    EXPECT_FALSE(DsmLinkPathToNexus(ctx_, late, full));
    EXPECT_EQ(late->Nexus, own);
    EXPECT_EQ(own->PathCount, 1u);
    EXPECT_EQ(full->PathCount, 8u);

    // The injected failure is used up, so the same call now succeeds.
    EXPECT_TRUE(DsmLinkPathToNexus(ctx_, late, full));
    ASSERT_EQ(full->PathCount, 9u);
    for (size_t i = 0; i < joined.size(); ++i) EXPECT_EQ(full->Chain[i], joined[i]) << i;
    EXPECT_EQ(full->Chain[8], late);

    // Leaving from the middle moves the later paths up, in order.
    DsmUnlinkPathFromNexus(ctx_, full, joined[3]);
    ASSERT_EQ(full->PathCount, 8u);
    EXPECT_EQ(full->Chain[3], joined[4]);
    EXPECT_EQ(full->Chain[7], late);
    // A path that returns goes to the end of the chain, not to its former slot.
    DsmLinkPathToNexus(ctx_, joined[3], full);
    EXPECT_EQ(full->Chain[8], joined[3]);
}

}  // namespace
}  // namespace model_test
