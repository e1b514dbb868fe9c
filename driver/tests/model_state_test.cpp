// The path state machine, the nexus states and the display state.
#include "model_fixture.h"

namespace model_test {
namespace {


using StateTest = ModelTest;

// A starting state, the state asked for and the state the path must end in. Where the result
// equals the start, the request was refused or asked for no change.
struct Transition {
    LONG from;
    LONG to;
    LONG result;
};

TEST_F(StateTest, PathStateTransitionsFollowTheGuards) {
    // A path moves up from new to assigned, verified and in use, and cannot skip verification. A
    // failed path can be verified, set pending for removal or removed; one pending removal can
    // only become removed, and removed is the end.
    const Transition cases[] = {
        {PATH_NEW, PATH_ASSIGNED, PATH_ASSIGNED},
        {PATH_NEW, PATH_IN_USE, PATH_NEW},              // in use only after verification
        {PATH_ASSIGNED, PATH_IN_USE, PATH_ASSIGNED},
        {PATH_ASSIGNED, PATH_VERIFIED, PATH_VERIFIED},
        {PATH_VERIFIED, PATH_IN_USE, PATH_IN_USE},
        {PATH_VERIFIED, PATH_NEW, PATH_NEW},
        {PATH_IN_USE, PATH_IN_USE, PATH_IN_USE},        // same state
        {PATH_IN_USE, PATH_FAILED, PATH_FAILED},
        {PATH_IN_USE, PATH_PENDING_REMOVE, PATH_PENDING_REMOVE},
        {PATH_FAILED, PATH_IN_USE, PATH_FAILED},        // a failed path is verified first
        {PATH_FAILED, PATH_ASSIGNED, PATH_FAILED},
        {PATH_FAILED, PATH_NEW, PATH_FAILED},
        {PATH_FAILED, PATH_VERIFIED, PATH_VERIFIED},
        {PATH_FAILED, PATH_PENDING_REMOVE, PATH_PENDING_REMOVE},
        {PATH_FAILED, PATH_REMOVED, PATH_REMOVED},
        {PATH_PENDING_REMOVE, PATH_VERIFIED, PATH_PENDING_REMOVE},
        {PATH_PENDING_REMOVE, PATH_IN_USE, PATH_PENDING_REMOVE},
        {PATH_PENDING_REMOVE, PATH_REMOVED, PATH_REMOVED},
        {PATH_REMOVED, PATH_NEW, PATH_REMOVED},         // final
        {PATH_REMOVED, PATH_VERIFIED, PATH_REMOVED},
        {PATH_REMOVED, PATH_PENDING_REMOVE, PATH_REMOVED},
    };
    PDSM_DEVICE path = AddPath("LUN-1", 1, 0, 2, 0);
    ASSERT_NE(path, nullptr);
    for (const Transition& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        Locked lock(ctx_);
        // Written directly, because the guards under test would refuse many of these starting
        // points, such as going back from removed to new.
        path->PathState = c.from;
        // A row that fails the path can take the nexus down with it, so each row starts again from
        // a normal nexus.
        path->Nexus->State = NEXUS_NORMAL;
        size_t before = events_.size();
        // The function returns the state the path is in afterwards, not whether the request was
        // taken. Callers compare it with what they asked for.
        EXPECT_EQ(DsmSetPathState(ctx_, path, c.to), c.result);
        EXPECT_EQ(path->PathState, c.result);
        if (c.result == c.from) {
            EXPECT_EQ(events_.size(), before) << "an ignored request changes nothing";
        }
    }
    Locked lock(ctx_);
    path->PathState = PATH_IN_USE;  // leave it where the teardown expects a live path
}

TEST_F(StateTest, AssignmentAnnouncesDsmIdAndNexusId) {
    PDSM_DEVICE path = AddPath("LUN-1", 0x02, 0x00, 0x05, 0x03);
    ASSERT_NE(path, nullptr);
    const LoggedEvent* e = LastEvent(EVT_PATH_ASSIGNED);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->strings.size(), 2u);
    // The DSM ID is the four bytes given to AddPath. The nexus ID below keeps the first three and
    // puts the class in the last, so 0x03 becomes 0x01.
    EXPECT_EQ(e->strings[0], u"02000503");
    EXPECT_EQ(e->strings[1], u"02000501");  // class 1: FCP, optimized
    // The path record carries the nexus ID, not the DSM ID.
    EXPECT_EQ(path->PathInfo.PathId, 0x02000501u);
}

TEST_F(StateTest, LeavingTheActiveListCountsOnlyForFailOverPolicies) {
    struct Case {
        ULONG policy;
        ULONG activeCountAfter;
    };
    // With fail-over only, a path leaving the active list lowers its nexus's count from 1 to 0.
    // With round robin the count stays at 1, though the path leaves the list all the same.
    for (Case c : {Case{DSM_LB_FAIL_OVER_ONLY, 0}, Case{DSM_LB_ROUND_ROBIN, 1}}) {
        SCOPED_TRACE(c.policy);
        // The policy number goes into the serial number and the third id byte, giving each case
        // its own LUN and its own nexus.
        PDSM_DEVICE path = AddPath("LUN-" + std::to_string(c.policy), 1, 0, static_cast<UCHAR>(c.policy), 0);
        ASSERT_NE(path, nullptr);
        PutInUse(path);
        Locked lock(ctx_);
        ASSERT_EQ(DsmInstallPolicy(ctx_, path->Group, c.policy), STATUS_SUCCESS);
        // The path is the LUN's one active path, counted on its nexus.
        if (!DsmIsPathActiveListed(path)) InsertTailList(&path->Group->ActiveList, &path->ActiveLink);
        // Set outright, so the expected values do not depend on what bringing the path into use
        // did to the count.
        path->Nexus->ActiveCount = 1;
        // With this mark the nexus stays normal when the path fails, which keeps a nexus failure
        // out of what is measured here.
        path->PathFlags |= DSM_PATH_NEXUS_USABLE;
        EXPECT_EQ(DsmSetPathState(ctx_, path, PATH_FAILED), PATH_FAILED);
        EXPECT_FALSE(DsmIsPathActiveListed(path));
        EXPECT_TRUE(IsListEmpty(&path->Group->ActiveList));
        EXPECT_EQ(path->Nexus->ActiveCount, c.activeCountAfter);
    }
}

TEST_F(StateTest, FailedPathKeepsItsNexusFromNormal) {
    // Two LUNs behind one I_T nexus: the paths share the nexus record.
    PDSM_DEVICE a = AddPath("LUN-A", 3, 0, 1, 0);
    // Same first three id bytes as the first path and a different last one: another LUN, but the
    // same nexus.
    PDSM_DEVICE b = AddPath("LUN-B", 3, 0, 1, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(a->Nexus, b->Nexus);
    PDSM_NEXUS nexus = a->Nexus;
    // A nexus stays in its created state until one of its paths comes into use.
    EXPECT_EQ(nexus->State, ULONG{NEXUS_CREATED});
    PutInUse(a);
    EXPECT_EQ(nexus->State, ULONG{NEXUS_NORMAL});
    EXPECT_EQ(CountEvents(EVT_NEXUS_NORMAL), 1u);
    // The nexus is normal already, so this must not log a second event. The count of 1 checked
    // further down covers it.
    PutInUse(b);

    Locked lock(ctx_);
    // This path lacks the nexus-usable mark, so its failure takes the shared nexus down as well.
    EXPECT_EQ(DsmSetPathState(ctx_, a, PATH_FAILED), PATH_FAILED);
    EXPECT_EQ(nexus->State, ULONG{NEXUS_FAILED});
    EXPECT_EQ(CountEvents(EVT_NEXUS_FAILED), 1u);
    EXPECT_EQ(b->PathInfo.PathState, DEV_FAILED) << "the other path of a failed nexus shows failed";

    // Another path asks for normal: the failed one holds the nexus back.
    a->PathFlags |= DSM_PATH_RESERVATION_FAILED;
    // Both paths carry the mark so that the test can see how far the nexus's walk over its paths
    // gets: going back to normal clears it path by path.
    b->PathFlags |= DSM_PATH_RESERVATION_FAILED;
    EXPECT_EQ(DsmSetPathState(ctx_, b, PATH_VERIFIED), PATH_VERIFIED);
    // The refusal is reported as FALSE, with the state and the event count left as they were.
    EXPECT_FALSE(DsmSetNexusState(ctx_, nexus, NEXUS_NORMAL));
    EXPECT_EQ(nexus->State, ULONG{NEXUS_FAILED});
    EXPECT_EQ(CountEvents(EVT_NEXUS_NORMAL), 1u);
    EXPECT_TRUE(a->PathFlags & DSM_PATH_RESERVATION_FAILED) << "the walk stops at the failed path";

    // The failed path recovers: now the nexus does too.
    EXPECT_EQ(DsmSetPathState(ctx_, a, PATH_VERIFIED), PATH_VERIFIED);
    // Nothing asked for this directly: verifying the last failed path brings the nexus back, logs
    // the second event and clears the marks on both paths.
    EXPECT_EQ(nexus->State, ULONG{NEXUS_NORMAL});
    EXPECT_EQ(CountEvents(EVT_NEXUS_NORMAL), 2u);
    EXPECT_FALSE(a->PathFlags & DSM_PATH_RESERVATION_FAILED);
    EXPECT_FALSE(b->PathFlags & DSM_PATH_RESERVATION_FAILED);
    // The event names the nexus: bytes 03, 00, 01 of the paths, then class 1.
    EXPECT_EQ(LastEvent(EVT_NEXUS_NORMAL)->strings.at(0), u"03000101");
}

TEST_F(StateTest, PathFailingWithNexusUsableMarkLeavesTheNexusNormal) {
    PDSM_DEVICE path = AddPath("LUN-1", 1, 0, 2, 0);
    ASSERT_NE(path, nullptr);
    PutInUse(path);
    Locked lock(ctx_);
    // The counterpart of the test above: the same failure with the mark set neither changes the
    // nexus nor logs an event for it.
    path->PathFlags |= DSM_PATH_NEXUS_USABLE;
    EXPECT_EQ(DsmSetPathState(ctx_, path, PATH_FAILED), PATH_FAILED);
    EXPECT_EQ(path->Nexus->State, ULONG{NEXUS_NORMAL});
    EXPECT_EQ(CountEvents(EVT_NEXUS_FAILED), 0u);
}

TEST_F(StateTest, NexusStateChangesReportWhetherTheyChangedAnything) {
    PDSM_DEVICE path = AddPath("LUN-1", 1, 0, 2, 0);
    ASSERT_NE(path, nullptr);
    Locked lock(ctx_);
    PDSM_NEXUS nexus = path->Nexus;
    // TRUE means the state really changed. Asking for the current state gives FALSE, both for a
    // normal nexus and for a removed one.
    EXPECT_TRUE(DsmSetNexusState(ctx_, nexus, NEXUS_NORMAL));
    EXPECT_FALSE(DsmSetNexusState(ctx_, nexus, NEXUS_NORMAL));
    EXPECT_TRUE(DsmSetNexusState(ctx_, nexus, NEXUS_REMOVED));
    EXPECT_EQ(CountEvents(EVT_NEXUS_REMOVED), 1u);
    EXPECT_FALSE(DsmSetNexusState(ctx_, nexus, NEXUS_REMOVED));
}

// One row of the display-state table.
struct DisplayCase {
    const char* what;
    LONG pathState;
    bool enabled;
    // Not a plain flag. The value 2 does not count as preferred for a new path, but does for a
    // path in use whose nexus is only created.
    UCHAR preferred;
    ULONG nexusState;
    bool holder;      // on the LUN's reservation list
    bool active;      // on the LUN's active list
    // Holder, active and reserved form the index in the row names, with weights 1, 2 and 4. Index
    // 5 is a holder on a reserved LUN that is not active.
    bool reserved;    // the LUN's reserved flag
    bool persistent;  // the LUN emulates with persistent reservations
    UCHAR display;
    uint32_t event;
};

TEST_F(StateTest, DisplayStateFollowsTheTable) {
    // The event ids are spelled out instead of using the driver's names, so a renumbered event
    // fails the test.
    constexpr uint32_t ACTIVE = 0x4100EF11u, PASSIVE = 0x4100EF12u, FAILED = 0xC100EF13u,
                       PENDING_REMOVE = 0x8100EF14u, REMOVED = 0x8100EF15u, DISABLED = 0x8100EF16u,
                       PENDING_ACTIVE = 0x4100EF17u, PENDING_PASSIVE = 0x4100EF18u;
    // The rows also fix which condition wins. Removal states come before disabled, as in the
    // pending-remove row with the path disabled. Disabled comes before a failed nexus. A verified
    // path ignores the nexus failure that an assigned one shows, and a created nexus hides that
    // the path in use is active.
    const DisplayCase cases[] = {
        {"new, preferred", PATH_NEW, true, 1, NEXUS_NORMAL, false, false, false, false, DEV_PENDING_ACTIVE, PENDING_ACTIVE},
        {"new, preferred byte 2", PATH_NEW, true, 2, NEXUS_NORMAL, false, false, false, false, DEV_PENDING_PASSIVE, PENDING_PASSIVE},
        {"verified, disabled", PATH_VERIFIED, false, 1, NEXUS_NORMAL, false, false, false, false, DEV_DISABLED, DISABLED},
        {"verified", PATH_VERIFIED, true, 0, NEXUS_FAILED, false, false, false, false, DEV_PENDING_PASSIVE, PENDING_PASSIVE},
        {"assigned, nexus failed", PATH_ASSIGNED, true, 1, NEXUS_FAILED, false, false, false, false, DEV_FAILED, FAILED},
        {"assigned, disabled", PATH_ASSIGNED, false, 0, NEXUS_FAILED, false, false, false, false, DEV_DISABLED, DISABLED},
        {"assigned", PATH_ASSIGNED, true, 1, NEXUS_CREATED, false, false, false, false, DEV_PENDING_ACTIVE, PENDING_ACTIVE},
        {"in use, nexus created, byte 2", PATH_IN_USE, true, 2, NEXUS_CREATED, false, false, false, false, DEV_PENDING_ACTIVE, PENDING_ACTIVE},
        {"in use, nexus created", PATH_IN_USE, true, 0, NEXUS_CREATED, false, true, false, false, DEV_PENDING_PASSIVE, PENDING_PASSIVE},
        {"in use, disabled", PATH_IN_USE, false, 0, NEXUS_NORMAL, false, true, false, false, DEV_DISABLED, DISABLED},
        {"in use, nexus failed", PATH_IN_USE, true, 0, NEXUS_FAILED, false, true, false, false, DEV_FAILED, FAILED},
        {"in use, nexus removed", PATH_IN_USE, true, 0, NEXUS_REMOVED, false, true, false, false, DEV_FAILED, FAILED},
        // The eight rows of holder / active / reserved, SCSI-2 mode.
        {"index 0", PATH_IN_USE, true, 0, NEXUS_NORMAL, false, false, false, false, DEV_PASSIVE, PASSIVE},
        {"index 1", PATH_IN_USE, true, 0, NEXUS_NORMAL, true, false, false, false, DEV_PASSIVE, PASSIVE},
        {"index 2", PATH_IN_USE, true, 0, NEXUS_NORMAL, false, true, false, false, DEV_ACTIVE, ACTIVE},
        {"index 3", PATH_IN_USE, true, 0, NEXUS_NORMAL, true, true, false, false, DEV_ACTIVE, ACTIVE},
        {"index 4", PATH_IN_USE, true, 0, NEXUS_NORMAL, false, false, true, false, DEV_PASSIVE, PASSIVE},
        {"index 5", PATH_IN_USE, true, 0, NEXUS_NORMAL, true, false, true, false, DEV_PENDING_PASSIVE, PENDING_PASSIVE},
        {"index 6", PATH_IN_USE, true, 0, NEXUS_NORMAL, false, true, true, false, DEV_PENDING_ACTIVE, PENDING_ACTIVE},
        {"index 7", PATH_IN_USE, true, 0, NEXUS_NORMAL, true, true, true, false, DEV_ACTIVE, ACTIVE},
        // Persistent-reservation emulation: holder and reserved do not count.
        {"index 5, persistent", PATH_IN_USE, true, 0, NEXUS_NORMAL, true, false, true, true, DEV_PASSIVE, PASSIVE},
        {"index 6, persistent", PATH_IN_USE, true, 0, NEXUS_NORMAL, false, true, true, true, DEV_ACTIVE, ACTIVE},
        {"failed", PATH_FAILED, true, 0, NEXUS_NORMAL, false, false, false, false, DEV_FAILED, FAILED},
        {"failed, disabled", PATH_FAILED, false, 0, NEXUS_NORMAL, false, false, false, false, DEV_DISABLED, DISABLED},
        {"pending remove", PATH_PENDING_REMOVE, false, 0, NEXUS_FAILED, false, false, false, false, DEV_PENDING_REMOVE, PENDING_REMOVE},
        {"removed", PATH_REMOVED, true, 1, NEXUS_NORMAL, false, false, false, false, DEV_REMOVED, REMOVED},
    };
    PDSM_DEVICE path = AddPath("LUN-1", 1, 0, 2, 0);
    ASSERT_NE(path, nullptr);
    PDSM_LUN_GROUP group = path->Group;
    for (const DisplayCase& c : cases) {
        SCOPED_TRACE(c.what);
        Locked lock(ctx_);
        path->PathState = c.pathState;
        // The whole flag word is replaced, so no mark from an earlier row can affect this one.
        path->PathFlags = c.enabled ? DSM_PATH_ENABLED : 0;
        path->PathInfo.PrimaryPath = c.preferred;
        path->Nexus->State = c.nexusState;
        // Linking an entry that is already on a list would corrupt both lists, so the row stops
        // here if the previous one left something behind.
        ASSERT_FALSE(DsmIsPathActiveListed(path));
        ASSERT_FALSE(DsmIsPathReservationListed(path));
        if (c.holder) InsertHeadList(&group->ReservationList, &path->ReservationLink);
        // The group's flag mirrors the reservation list and must be changed together with it.
        group->ReservationListed = c.holder;
        if (c.active) InsertHeadList(&group->ActiveList, &path->ActiveLink);
        group->GroupFlags = static_cast<UCHAR>((c.reserved ? DSM_GROUP_RESERVED : 0) |
                                               (c.persistent ? DSM_GROUP_PR_EMULATION : 0));
        // No row expects 0, so the first call below has to see a change and log it, even when the
        // row before ended in the same display state.
        path->PathInfo.PathState = 0;
        size_t before = events_.size();

        EXPECT_EQ(DsmDisplayState(ctx_, path), c.display);
        EXPECT_EQ(path->PathInfo.PathState, c.display);
        // Exactly one event per change. A path logged twice or not at all fails here, before
        // back() is read.
        ASSERT_EQ(events_.size(), before + 1);
        EXPECT_EQ(events_.back().id, c.event);
        // The text is the path's DSM ID, 01000200. The nexus ID would end in 01.
        EXPECT_EQ(events_.back().strings, std::vector<std::u16string>{u"01000200"});
        // Unchanged: no second event.
        EXPECT_EQ(DsmDisplayState(ctx_, path), c.display);
        EXPECT_EQ(events_.size(), before + 1);

        if (c.holder) {
            RemoveEntryList(&path->ReservationLink);
            // RemoveEntryList leaves the entry pointing at its old neighbours. Making it point to
            // itself is what marks it as unlisted for the check at the start of the next row.
            InitializeListHead(&path->ReservationLink);
            group->ReservationListed = FALSE;
        }
        if (c.active) {
            RemoveEntryList(&path->ActiveLink);
            InitializeListHead(&path->ActiveLink);
        }
    }
    Locked lock(ctx_);
    // The last row left the path removed. Teardown needs a live path and a group without leftover
    // flags.
    path->PathState = PATH_IN_USE;
    group->GroupFlags = 0;
}

TEST_F(StateTest, DisplayStateOfAnUnknownPathStateChangesNothing) {
    PDSM_DEVICE path = AddPath("LUN-1", 1, 0, 2, 0);
    ASSERT_NE(path, nullptr);
    Locked lock(ctx_);
    // The display state from AddPath is kept for comparison, as the call must return it untouched.
    UCHAR shown = path->PathInfo.PathState;
    size_t before = events_.size();
    // No path state has this number. The function must neither guess a display state nor log an
    // event.
    path->PathState = 7;
    EXPECT_EQ(DsmDisplayState(ctx_, path), shown);
    EXPECT_EQ(events_.size(), before);
    // Back to a known state before teardown works with the path.
    path->PathState = PATH_ASSIGNED;
}

TEST_F(StateTest, AccessStateCopyComesFromTheTargetPortGroupWhenThereIsOne) {
    PDSM_DEVICE path = AddPath("LUN-1", 1, 0, 2, 0);
    ASSERT_NE(path, nullptr);
    DSM_TPG group{};
    group.AccessState = 1;
    group.GroupId = 0x0102;
    Locked lock(ctx_);
    // The group is a local variable of this test, so the pointer is set back to null further down,
    // before teardown could follow it.
    path->Tpg = &group;
    DsmDisplayState(ctx_, path);
    EXPECT_EQ(path->PathInfo.Proxy, 1);
    // The path holds a copy, and the new access state reaches it with the next display call.
    group.AccessState = 0;
    DsmDisplayState(ctx_, path);
    EXPECT_EQ(path->PathInfo.Proxy, 0);
    // Without a group the path keeps what it has.
    path->Tpg = nullptr;
    // The last copied value was 0, so a 1 shows whether the call leaves the field alone or resets
    // it.
    path->PathInfo.Proxy = 1;
    DsmDisplayState(ctx_, path);
    EXPECT_EQ(path->PathInfo.Proxy, 1);
}

TEST(StateNames, DisplayAndNexusNames) {
    const char* display[] = {"DEV_ACTIVE",  "DEV_PASSIVE",        "DEV_FAILED",          "DEV_PENDING_REMOVE",
                             "DEV_REMOVED", "DEV_DISABLED",       "DEV_PENDING_ACTIVE", "DEV_PENDING_PASSIVE",
                             "DEV_DEGRADED"};
    // Codes start at 1 and the array at 0, hence the offset. The order of the names fixes the
    // numeric value of each code.
    for (ULONG code = 1; code <= 9; ++code) EXPECT_STREQ(DsmDisplayStateName(code), display[code - 1]);
    const char* nexus[] = {"NEXUS_CREATED", "NEXUS_NORMAL", "NEXUS_FAILED", "NEXUS_REMOVED"};
    for (ULONG state = 1; state <= 4; ++state) EXPECT_STREQ(DsmNexusStateName(state), nexus[state - 1]);
    const char* invalid = "* * * * * * I N V A L I D  S T A T E * * * * * *";
    // 0 and the first number past the end are the two edges of the valid range. Both give a text,
    // not a null pointer, so the result can go straight into a log line.
    EXPECT_STREQ(DsmDisplayStateName(0), invalid);
    EXPECT_STREQ(DsmDisplayStateName(10), invalid);
    EXPECT_STREQ(DsmNexusStateName(0), invalid);
    EXPECT_STREQ(DsmNexusStateName(5), invalid);
}

}  // namespace
}  // namespace model_test
