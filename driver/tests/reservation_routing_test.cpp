// Routing around a reservation this host holds: the holder replacing the
// path a policy chose, the reservation's place in the preference rank,
// Round Robin with Subset keeping its subset to the holders, a holder's
// path leaving the LUN, a RESERVATION CONFLICT completion, and the
// reservation mode and key a new LUN starts with.
#include <algorithm>

#include "dsm_entry.h"
#include "route_fixture.h"

namespace lb_test {
namespace {

const PathSpec OPT{};
const PathSpec NONOPT{.proxy = 1};
PathSpec Preferred(PathSpec s) {
    s.preferred = 1;
    return s;
}

enum class Mode { Scsi2, Persistent };

class ReservationTest : public RouteTest {
protected:
    // A LUN created in the reservation mode asked: SCSI-2 when
    // ForceSCSI2Reservations is on at its creation, else emulated with
    // persistent reservations.
    std::vector<PDSM_DEVICE> MakeLunIn(Mode mode, const std::string& serial, ULONG policy,
                                       const std::vector<PathSpec>& specs, UCHAR lun) {
        if (mode == Mode::Scsi2) ctx_->SettingFlags |= DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
        auto paths = MakeLun(serial, policy, specs, lun);
        ctx_->SettingFlags &= ~DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
        const bool emulated = paths[0]->Group->GroupFlags & DSM_GROUP_PR_EMULATION;
        EXPECT_EQ(emulated, mode == Mode::Persistent);
        return paths;
    }

    // The path takes the LUN's reservation, as a successful RESERVE leaves it.
    void Reserve(PDSM_DEVICE path) {
        Locked lock(ctx_);
        MarkPathReserved(ctx_, path);
    }

    // The answers of `count` requests (indexes of the paths; -1 none).
    std::vector<int> Answers(const std::vector<PDSM_DEVICE>& paths, int count) {
        std::vector<int> got;
        for (int i = 0; i < count; ++i) got.push_back(GetPath(paths));
        return got;
    }

    std::vector<int> SortedActiveSet(const std::vector<PDSM_DEVICE>& paths) {
        std::vector<int> set = ActiveSet(paths);
        std::sort(set.begin(), set.end());
        return set;
    }
};

// ---------------------------------------------------------------- the holder takes the request

enum class Holder { Usable, NotMarkedReserved, NexusFailed, ReservationFailed, PathFailed };

struct HolderCase {
    const char* name;
    Mode mode;
    ULONG policy;
    std::vector<PathSpec> paths;
    int holder;                // index of the path that holds the reservation
    Holder state;
    std::vector<int> answers;  // of successive requests
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class HolderTable : public ReservationTest, public ::testing::WithParamInterface<HolderCase> {};

// In each case the policy on its own would choose another path than the
// holder: the holder is non-optimized beside optimized paths.
TEST_P(HolderTable, AnswersTheRequests) {
    const HolderCase& c = GetParam();
    auto paths = MakeLunIn(c.mode, "LUN-HOLD", c.policy, c.paths, 0);
    PDSM_DEVICE holder = paths[c.holder];
    Reserve(holder);
    {
        Locked lock(ctx_);
        PDSM_LUN_GROUP group = holder->Group;
        switch (c.state) {
            case Holder::Usable: break;
            case Holder::NotMarkedReserved: group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVED); break;
            case Holder::NexusFailed: DsmSetNexusState(ctx_, holder->Nexus, NEXUS_FAILED); break;
            case Holder::ReservationFailed: holder->PathFlags |= DSM_PATH_RESERVATION_FAILED; break;
            case Holder::PathFailed: DsmSetPathState(ctx_, holder, PATH_FAILED); break;
        }
        group->Policy.Initialized = FALSE;
    }
    EXPECT_EQ(Answers(paths, static_cast<int>(c.answers.size())), c.answers);
    Locked lock(ctx_);
    const int last = c.answers.back();
    ASSERT_GE(last, 0);
    EXPECT_EQ(holder->Group->LastChosenDsmId, paths[last]->PathInfo.DsmId) << "the group records the path answered";
}

const HolderCase kHolderCases[] = {
    {"Scsi2HolderReplacesFailOverOnlyChoice", Mode::Scsi2, DSM_LB_FAIL_OVER_ONLY, {OPT, NONOPT}, 1, Holder::Usable,
     {1, 1, 1}},
    {"Scsi2HolderReplacesRoundRobinTurns", Mode::Scsi2, DSM_LB_ROUND_ROBIN, {OPT, OPT, NONOPT}, 2, Holder::Usable,
     {2, 2, 2, 2}},
    {"Scsi2HolderReplacesLeastQueueDepthChoice", Mode::Scsi2, DSM_LB_DYN_LEAST_QUEUE_DEPTH, {OPT, NONOPT}, 1,
     Holder::Usable, {1, 1}},
    {"PersistentHolderLeavesTheChoice", Mode::Persistent, DSM_LB_FAIL_OVER_ONLY, {OPT, NONOPT}, 1, Holder::Usable,
     {0, 0}},
    {"PersistentHolderLeavesRoundRobinTurns", Mode::Persistent, DSM_LB_ROUND_ROBIN, {OPT, OPT, NONOPT}, 2,
     Holder::Usable, {1, 0, 1}},
    {"Scsi2ListedButNotReserved", Mode::Scsi2, DSM_LB_FAIL_OVER_ONLY, {OPT, NONOPT}, 1, Holder::NotMarkedReserved,
     {0, 0}},
    {"Scsi2HolderOnFailedNexus", Mode::Scsi2, DSM_LB_FAIL_OVER_ONLY, {OPT, NONOPT}, 1, Holder::NexusFailed, {0, 0}},
    {"Scsi2HolderMarkedReservationFailed", Mode::Scsi2, DSM_LB_FAIL_OVER_ONLY, {OPT, NONOPT}, 1,
     Holder::ReservationFailed, {0, 0}},
    {"Scsi2HolderPathFailed", Mode::Scsi2, DSM_LB_ROUND_ROBIN, {OPT, NONOPT}, 1, Holder::PathFailed, {0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Reservations, HolderTable, ::testing::ValuesIn(kHolderCases),
                         [](const ::testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the rank

// Holding the reservation, or being the path a RESERVE is being carried
// out on, counts in the rank of a SCSI-2 LUN only.
TEST_F(ReservationTest, RankCountsTheReservationOfScsi2Luns) {
    UCHAR lun = 0;
    for (Mode mode : {Mode::Scsi2, Mode::Persistent}) {
        SCOPED_TRACE(mode == Mode::Scsi2 ? "SCSI-2" : "persistent");
        const ULONG bit = mode == Mode::Scsi2 ? 0x20u : 0u;
        auto paths = MakeLunIn(mode, "LUN-RANK" + std::to_string(lun), DSM_LB_FAIL_OVER_ONLY, {OPT, OPT}, lun);
        ++lun;
        {
            Locked lock(ctx_);
            EXPECT_EQ(DsmPreferenceRank(ctx_, paths[0], paths[1]) & 0x20u, 0u);
            EXPECT_EQ(DsmPreferenceRank(ctx_, paths[1], paths[0]) & 0x20u, 0u);
        }
        Reserve(paths[1]);
        Locked lock(ctx_);
        EXPECT_EQ(DsmPreferenceRank(ctx_, paths[1], paths[0]) & 0x20u, bit) << "the holder";
        EXPECT_EQ(DsmPreferenceRank(ctx_, paths[0], paths[1]) & 0x20u, 0u);
        // Listed counts, whether or not the LUN is still marked reserved.
        paths[0]->Group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVED);
        EXPECT_EQ(DsmPreferenceRank(ctx_, paths[1], paths[0]) & 0x20u, bit);
        paths[0]->PathFlags |= DSM_PATH_RESERVE_TARGET;
        EXPECT_EQ(DsmPreferenceRank(ctx_, paths[0], paths[1]) & 0x20u, bit) << "the RESERVE's target";
        paths[0]->PathFlags &= static_cast<USHORT>(~DSM_PATH_RESERVE_TARGET);
    }
}

// Two equal optimized paths: Fail Over Only takes the first in list order,
// unless the other one is listed as holding a SCSI-2 LUN's reservation.
// The LUN is not marked reserved, so the rank alone decides.
TEST_F(ReservationTest, FailOverOnlyPrefersTheListedPathByRank) {
    UCHAR lun = 0;
    for (Mode mode : {Mode::Scsi2, Mode::Persistent}) {
        SCOPED_TRACE(mode == Mode::Scsi2 ? "SCSI-2" : "persistent");
        auto paths = MakeLunIn(mode, "LUN-FO" + std::to_string(lun), DSM_LB_FAIL_OVER_ONLY, {OPT, OPT}, lun);
        ++lun;
        // Optimized paths join at the head of the list: path 1 comes first.
        Reserve(paths[0]);
        {
            Locked lock(ctx_);
            paths[0]->Group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVED);
            paths[0]->Group->Policy.Initialized = FALSE;
        }
        const int expected = mode == Mode::Scsi2 ? 0 : 1;
        EXPECT_EQ(GetPath(paths), expected);
        EXPECT_EQ(ActiveSet(paths), std::vector<int>{expected});
        ExpectConsistent();
    }
}

// ---------------------------------------------------------------- Round Robin with Subset

struct SubsetCase {
    const char* name;
    Mode mode;
    int holder;
    bool reservedMark;
    std::vector<int> activeSet;  // sorted
    int everyAnswer;             // the path every request gets; -1: any of the active set
};

void PrintTo(const SubsetCase& c, std::ostream* os) { *os << c.name; }

class SubsetTable : public ReservationTest, public ::testing::WithParamInterface<SubsetCase> {};

// Paths 0 and 1 are the subset; path 2 is optimized too but outside it.
TEST_P(SubsetTable, KeepsTheSubsetToTheHolders) {
    const SubsetCase& c = GetParam();
    auto paths = MakeLunIn(c.mode, "LUN-RRS", DSM_LB_ROUND_ROBIN_SUBSET, {Preferred(OPT), Preferred(OPT), OPT}, 0);
    Reserve(paths[c.holder]);
    {
        Locked lock(ctx_);
        if (!c.reservedMark) paths[0]->Group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVED);
        paths[0]->Group->Policy.Initialized = FALSE;
    }
    for (int answer : Answers(paths, 4)) {
        if (c.everyAnswer >= 0) {
            EXPECT_EQ(answer, c.everyAnswer);
        } else {
            EXPECT_TRUE(std::binary_search(c.activeSet.begin(), c.activeSet.end(), answer)) << answer;
        }
    }
    EXPECT_EQ(SortedActiveSet(paths), c.activeSet);
    {
        Locked lock(ctx_);
        EXPECT_EQ(paths[0]->PathInfo.PrimaryPath, 1) << "the subset is kept for when the reservation goes";
        EXPECT_EQ(paths[1]->PathInfo.PrimaryPath, 1);
    }
    ExpectConsistent();
}

const SubsetCase kSubsetCases[] = {
    // A SCSI-2 reservation leaves the members that do not hold it out.
    {"Scsi2HolderInTheSubset", Mode::Scsi2, 1, true, {1}, 1},
    // No member holds it: the subset does not apply, Round Robin's rule
    // does (every optimized path), and the holder takes the requests.
    {"Scsi2HolderOutsideTheSubset", Mode::Scsi2, 2, true, {0, 1, 2}, 2},
    {"Scsi2NotMarkedReserved", Mode::Scsi2, 1, false, {0, 1}, -1},
    {"PersistentReservation", Mode::Persistent, 1, true, {0, 1}, -1},
};

INSTANTIATE_TEST_SUITE_P(Reservations, SubsetTable, ::testing::ValuesIn(kSubsetCases),
                         [](const ::testing::TestParamInfo<SubsetCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the holder's path leaves

// With persistent reservations the reservation outlives the path it was
// taken through: the LUN stays marked reserved and remembers the path's
// DSM ID, so that the path that takes its place can take the reservation
// back when it returns.
TEST_F(ReservationTest, RemovingTheHoldersPathKeepsAPersistentReservation) {
    auto paths = MakeLunIn(Mode::Persistent, "LUN-RMP", DSM_LB_ROUND_ROBIN, {OPT, OPT}, 0);
    PDSM_LUN_GROUP group = paths[0]->Group;
    Reserve(paths[1]);
    const ULONG holderId = paths[1]->PathInfo.DsmId;
    {
        Locked lock(ctx_);
        // The mark and the DSM ID are what the removal restores.
        group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVED);
        group->ReservationHolderDsmId = DSM_NO_DSM_ID;
    }
    RemovePath(paths[1]);
    {
        Locked lock(ctx_);
        EXPECT_TRUE(group->GroupFlags & DSM_GROUP_RESERVED);
        EXPECT_EQ(group->ReservationHolderDsmId, holderId);
        EXPECT_TRUE(IsListEmpty(&group->ReservationList)) << "the freed path is not left on the list";
        EXPECT_EQ(GetReservationHolder(group), nullptr);
    }
    paths.pop_back();
    EXPECT_EQ(Answers(paths, 2), (std::vector<int>{0, 0}));
    ExpectConsistent();
}

TEST_F(ReservationTest, RemovingTheHoldersPathOfAScsi2Lun) {
    auto paths = MakeLunIn(Mode::Scsi2, "LUN-RMS", DSM_LB_FAIL_OVER_ONLY, {OPT, NONOPT}, 0);
    PDSM_LUN_GROUP group = paths[0]->Group;
    Reserve(paths[1]);
    {
        Locked lock(ctx_);
        group->ReservationHolderDsmId = DSM_NO_DSM_ID;
    }
    EXPECT_EQ(GetPath(paths), 1);
    RemovePath(paths[1]);
    {
        Locked lock(ctx_);
        EXPECT_TRUE(IsListEmpty(&group->ReservationList));
        EXPECT_EQ(group->ReservationHolderDsmId, DSM_NO_DSM_ID) << "a SCSI-2 reservation is not remembered by DSM ID";
        EXPECT_EQ(GetReservationHolder(group), nullptr);
    }
    paths.pop_back();
    EXPECT_EQ(GetPath(paths), 0) << "the remaining path carries the requests";
    ExpectConsistent();
}

// ---------------------------------------------------------------- a conflict at completion

// A request that completes with RESERVATION CONFLICT tells that its path
// no longer holds the reservation; other outcomes, and a conflict on
// another path, leave the holder as it is.
TEST_F(ReservationTest, ConflictAtCompletionForgetsThePathsReservation) {
    auto paths = MakeLunIn(Mode::Scsi2, "LUN-CC", DSM_LB_FAIL_OVER_ONLY, {OPT, NONOPT}, 0);
    PDSM_LUN_GROUP group = paths[0]->Group;
    Reserve(paths[1]);
    {
        Locked lock(ctx_);
        ASSERT_EQ(GetReservationHolder(group), paths[1]);
    }

    struct Step {
        const char* what;
        int path;           // the path the request completes on
        UCHAR scsiStatus;
        bool holderListed;  // afterwards
    };
    const Step steps[] = {
        {"GOOD on the holder", 1, SCSISTAT_GOOD, true},
        {"BUSY on the holder", 1, SCSISTAT_BUSY, true},
        {"RESERVATION CONFLICT on the other path", 0, SCSISTAT_RESERVATION_CONFLICT, true},
        {"RESERVATION CONFLICT on the holder", 1, SCSISTAT_RESERVATION_CONFLICT, false},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        Request r;
        Read10(r, 1);
        if (s.path == 1) {
            ASSERT_EQ(Send(paths, r), paths[1]) << "the holder carries the LUN's requests";
        } else {
            // Sent before the reservation was taken: MPIO names the path itself.
            DsmSetCompletion(ctx_, paths[s.path], &r.irp, r.Srb(), &r.completion);
        }
        r.Complete(s.scsiStatus == SCSISTAT_GOOD ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR, s.scsiStatus);
        Finish(paths[s.path], r);
        Locked lock(ctx_);
        EXPECT_EQ(bool(DsmIsPathReservationListed(paths[1])), s.holderListed);
        EXPECT_EQ(bool(paths[1]->PathFlags & DSM_PATH_RESERVED), s.holderListed);
        EXPECT_FALSE(DsmIsPathReservationListed(paths[0]));
    }
    ExpectIdle();
}

// ---------------------------------------------------------------- a new LUN

struct NewLunCase {
    const char* name;
    bool forceScsi2;
    ULONG generation;
    bool emulated;  // the LUN's reservations are emulated with persistent reservations
    bool keyCopied; // the LUN starts with PersistentReservationKey
};

void PrintTo(const NewLunCase& c, std::ostream* os) { *os << c.name; }

class NewLunTable : public ReservationTest, public ::testing::WithParamInterface<NewLunCase> {};

TEST_P(NewLunTable, StartsWithItsModeAndKey) {
    const NewLunCase& c = GetParam();
    const UCHAR key[8] = {0x4B, 0x41, 0x4C, 0x44, 0x01, 0x02, 0x03, 0x04};
    std::memcpy(ctx_->PersistentReservationKey, key, sizeof(key));
    globals_.MpioGeneration = c.generation;
    if (c.forceScsi2) ctx_->SettingFlags |= DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
    PDSM_DEVICE path = AddPath("LUN-NEW", 1, 0, 1, 0);
    ctx_->SettingFlags &= ~DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
    ASSERT_NE(path, nullptr);

    Locked lock(ctx_);
    PDSM_LUN_GROUP group = path->Group;
    EXPECT_EQ(bool(group->GroupFlags & DSM_GROUP_PR_EMULATION), c.emulated);
    EXPECT_FALSE(group->GroupFlags & DSM_GROUP_RESERVED);
    EXPECT_EQ(group->ReservationHolderDsmId, DSM_NO_DSM_ID);
    const UCHAR zero[8] = {};
    EXPECT_EQ(std::memcmp(group->ReservationKey, c.keyCopied ? key : zero, 8), 0);
}

const NewLunCase kNewLunCases[] = {
    {"Generation0", false, 0, true, true},
    {"Generation0ForcedScsi2", true, 0, false, true},
    {"Generation1", false, 1, true, false},
    {"Generation2", false, 2, true, false},
    {"Generation2ForcedScsi2", true, 2, false, false},
};

INSTANTIATE_TEST_SUITE_P(Reservations, NewLunTable, ::testing::ValuesIn(kNewLunCases),
                         [](const ::testing::TestParamInfo<NewLunCase>& info) { return std::string(info.param.name); });

// A LUN keeps the mode it was created in when the setting changes.
TEST_F(ReservationTest, ModeIsFixedForTheLifeOfTheLun) {
    PDSM_DEVICE first = AddPath("LUN-MODE", 1, 0, 1, 0);
    ASSERT_NE(first, nullptr);
    ctx_->SettingFlags |= DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
    PDSM_DEVICE second = AddPath("LUN-MODE", 2, 0, 2, 0);
    ctx_->SettingFlags &= ~DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
    ASSERT_NE(second, nullptr);
    Locked lock(ctx_);
    ASSERT_EQ(first->Group, second->Group);
    EXPECT_TRUE(first->Group->GroupFlags & DSM_GROUP_PR_EMULATION);
}

}  // namespace
}  // namespace lb_test
