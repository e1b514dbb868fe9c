// The load-balance core and the six policies: which paths a LUN's policy
// makes active (or takes in turn) for a set of paths in given states, the
// codes, the rank, the fallback, rebalancing across LUNs, and the
// consistency of the active lists and counts whatever happens.
#include "lb_fixture.h"

namespace lb_test {
namespace {


const PathSpec OPT{};                                         // FCP, optimized, usable
const PathSpec NONOPT{.proxy = 1};                            // FCP, non-optimized
const PathSpec ISCSI{.proxy = 0, .protocol = PROT_ISCSI};     // iSCSI, optimized
const PathSpec DISABLED{.enabled = false};
const PathSpec NOT_IN_USE{.inUse = false};
const PathSpec FAILED_NEXUS{.nexusFailed = true};
// A LUN's path list holds its optimized paths first, newest at the head,
// then the others in arrival order: the answers below follow that order.
PathSpec Preferred(PathSpec s) { s.preferred = 1; return s; }
PathSpec Weight(PathSpec s, ULONG w) { s.weight = w; return s; }

// A LUN's paths and the paths successive requests get (indexes; -1 none).
struct PolicyCase {
    const char* name;
    ULONG policy;
    std::vector<PathSpec> paths;
    std::vector<int> answers;
};

class PolicyTable : public LbTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTable, ChoosesThePaths) {
    const PolicyCase& c = GetParam();
    auto paths = MakeLun("LUN-T", c.policy, c.paths);
    std::vector<int> got;
    for (size_t i = 0; i < c.answers.size(); ++i) {
        NTSTATUS status = 0;
        got.push_back(GetPath(paths, &status));
        if (got.back() >= 0) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        } else {
            EXPECT_LT(status, 0) << "no path is never a success";
        }
    }
    EXPECT_EQ(got, c.answers);
    if (DsmIsFailOverPolicy(c.policy) && c.answers[0] >= 0) {
        EXPECT_EQ(ActiveSet(paths), std::vector<int>{c.answers[0]});
    }
    ExpectConsistent();
}

const PolicyCase kPolicyCases[] = {
    // Fail Over Only: the usable preferred path, whatever the ranks.
    {"FoPreferredBeatsRank", DSM_LB_FAIL_OVER_ONLY, {OPT, Preferred(NONOPT)}, {1, 1, 1}},
    {"FoFirstPreferredOnly", DSM_LB_FAIL_OVER_ONLY, {Preferred(OPT), Preferred(OPT)}, {1, 1}},
    {"FoUnusablePreferredGivesRank", DSM_LB_FAIL_OVER_ONLY, {Preferred(DISABLED), NONOPT, OPT}, {2, 2}},
    {"FoPreferredOnFailedNexus", DSM_LB_FAIL_OVER_ONLY, {Preferred(FAILED_NEXUS), NONOPT}, {1}},
    {"FoFcpBeforeLeastPreferredIscsi", DSM_LB_FAIL_OVER_ONLY, {ISCSI, OPT}, {1, 1}},
    {"FoAllDisabledUsesFallback", DSM_LB_FAIL_OVER_ONLY, {DISABLED, DISABLED}, {0, 0}},
    {"FoNothingInUse", DSM_LB_FAIL_OVER_ONLY, {NOT_IN_USE, NOT_IN_USE}, {-1, -1}},
    // Auto Assigned: rank alone; preferred marks do not count.
    {"AaRankIgnoresPreference", DSM_LB_STATIC, {Preferred(NONOPT), OPT}, {1, 1}},
    {"AaFcpBeforeIscsi", DSM_LB_STATIC, {ISCSI, NONOPT}, {1}},
    {"AaOnlyIscsi", DSM_LB_STATIC, {NOT_IN_USE, ISCSI}, {1}},
    // Weighted Paths: the lowest weight, then the rank.
    {"WpLowestWeight", DSM_LB_LEAST_WEIGHT_PATH, {Weight(OPT, 20), Weight(NONOPT, 10)}, {1, 1}},
    {"WpEqualWeightsByRank", DSM_LB_LEAST_WEIGHT_PATH, {Weight(NONOPT, 10), Weight(OPT, 10)}, {1}},
    {"WpLightestUnusable", DSM_LB_LEAST_WEIGHT_PATH, {Weight(DISABLED, 1), Weight(OPT, 50), Weight(OPT, 40)}, {2}},
    // Round Robin: optimized FCP in turn; others only when those are missing.
    {"RrThreeOptimizedInTurn", DSM_LB_ROUND_ROBIN, {OPT, OPT, OPT}, {2, 1, 0, 2, 1}},
    {"RrNonOptimizedLeftOut", DSM_LB_ROUND_ROBIN, {NONOPT, OPT, OPT}, {2, 1, 2}},
    {"RrNonOptimizedWithoutOptimized", DSM_LB_ROUND_ROBIN, {NONOPT, FAILED_NEXUS, NONOPT, ISCSI}, {0, 2, 0}},
    {"RrIscsiOnlyWithoutFcp", DSM_LB_ROUND_ROBIN, {ISCSI, DISABLED, ISCSI}, {2, 0, 2}},
    {"RrFallbackWhenAllDisabled", DSM_LB_ROUND_ROBIN, {DISABLED, DISABLED}, {0, 0}},
    {"RrNothingInUse", DSM_LB_ROUND_ROBIN, {NOT_IN_USE}, {-1}},
    // Round Robin with Subset: the usable preferred paths, else Round Robin.
    {"RrsSubsetInTurn", DSM_LB_ROUND_ROBIN_SUBSET, {Preferred(OPT), OPT, Preferred(NONOPT)}, {0, 2, 0}},
    {"RrsNoSubsetIsRoundRobin", DSM_LB_ROUND_ROBIN_SUBSET, {OPT, NONOPT, OPT}, {2, 0, 2}},
    {"RrsSubsetUnusable", DSM_LB_ROUND_ROBIN_SUBSET, {Preferred(DISABLED), OPT, NONOPT}, {1, 1}},
    // Dynamic Least Queue Depth: the active set of Round Robin, no rotation while idle.
    {"LqdIdleStaysOnFirst", DSM_LB_DYN_LEAST_QUEUE_DEPTH, {NONOPT, OPT, OPT}, {2, 2, 2}},
    {"LqdNothingInUse", DSM_LB_DYN_LEAST_QUEUE_DEPTH, {NOT_IN_USE, NOT_IN_USE}, {-1}},
};

INSTANTIATE_TEST_SUITE_P(Policies, PolicyTable, ::testing::ValuesIn(kPolicyCases),
                         [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- codes

TEST_F(LbTest, PolicyCodesAndClasses) {
    struct Row {
        ULONG code;
        NTSTATUS valid;
        BOOLEAN failOver;
        NTSTATUS allowedForced;  // with ForceSCSI2Reservations on
    };
    const Row rows[] = {
        {0, STATUS_INVALID_PARAMETER, FALSE, STATUS_INVALID_PARAMETER},
        {1, STATUS_SUCCESS, TRUE, STATUS_SUCCESS},
        {2, STATUS_SUCCESS, FALSE, STATUS_INVALID_PARAMETER},
        {3, STATUS_SUCCESS, FALSE, STATUS_INVALID_PARAMETER},
        {4, STATUS_SUCCESS, FALSE, STATUS_INVALID_PARAMETER},
        {5, STATUS_SUCCESS, TRUE, STATUS_SUCCESS},
        {6, STATUS_NOT_SUPPORTED, FALSE, STATUS_INVALID_PARAMETER},
        {7, STATUS_INVALID_PARAMETER, FALSE, STATUS_INVALID_PARAMETER},
        {8, STATUS_SUCCESS, TRUE, STATUS_SUCCESS},
        {9, STATUS_INVALID_PARAMETER, FALSE, STATUS_INVALID_PARAMETER},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(DsmValidatePolicy(ctx_, r.code), r.valid) << r.code;
        EXPECT_EQ(DsmIsFailOverPolicy(r.code), r.failOver) << r.code;
        ctx_->SettingFlags |= DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
        EXPECT_EQ(DsmCheckPolicyAllowed(ctx_, nullptr, r.code), r.allowedForced) << r.code;
        ctx_->SettingFlags &= ~DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
        if (r.valid == STATUS_SUCCESS) {
            EXPECT_EQ(DsmCheckPolicyAllowed(ctx_, nullptr, r.code), STATUS_SUCCESS);
        }
    }
    auto paths = MakeLun("LUN-C", DSM_LB_ROUND_ROBIN, {OPT});
    Locked lock(ctx_);
    PDSM_LUN_GROUP group = paths[0]->Group;
    EXPECT_EQ(DsmInstallPolicy(ctx_, group, DSM_LB_LEAST_BLOCKS), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(group->Policy.PolicyCode, ULONG{DSM_LB_ROUND_ROBIN}) << "a refused code changes nothing";
    EXPECT_EQ(group->Policy.Table, &DsmRoundRobinPolicy);
}

TEST_F(LbTest, PreferenceRank) {
    auto fcp = MakeLun("LUN-R", DSM_LB_STATIC, {OPT, ISCSI});
    Locked lock(ctx_);
    fcp[0]->Nexus->ActiveCount = 0;
    fcp[1]->Nexus->ActiveCount = 0;
    EXPECT_GE(DsmPreferenceRank(ctx_, fcp[0], fcp[1]), 0x2210u);
    EXPECT_LE(DsmPreferenceRank(ctx_, fcp[1], fcp[0]), 0x1232u);
    // Without the iSCSI penalty both rank alike on that bit.
    ctx_->SettingFlags &= ~DSM_FLAG_ISCSI_LEAST_PREFERRED;
    EXPECT_EQ(DsmPreferenceRank(ctx_, fcp[1], fcp[0]) & 0x3000u, 0x2000u);
    ctx_->SettingFlags |= DSM_FLAG_ISCSI_LEAST_PREFERRED;
    // The busier nexus ranks lower.
    fcp[0]->Nexus->ActiveCount = 2;
    fcp[1]->Nexus->ActiveCount = 1;
    EXPECT_EQ(DsmPreferenceRank(ctx_, fcp[0], fcp[1]) & 0x13u, 0x1u);
    EXPECT_EQ(DsmPreferenceRank(ctx_, fcp[1], fcp[0]) & 0x13u, 0x2u);
    DsmRecountNexus(fcp[0]->Nexus);
    DsmRecountNexus(fcp[1]->Nexus);
}

// A size class is kept whole: cut to 32 bits, a transfer of 65536 blocks or more would weigh nothing.
TEST_F(LbTest, IoSizeClass) {
    const UCHAR write10[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0};
    const UCHAR tur[6] = {0x00};
    const UCHAR read6zero[6] = {0x08, 0, 0, 0, 0, 0};
    const UCHAR write16big[16] = {0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 0, 0};
    const UCHAR read16max[16] = {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0};
    EXPECT_EQ(DsmIoSizeClass(write10, 10), 0x80000u);
    EXPECT_EQ(DsmIoSizeClass(tur, 6), 1u);
    EXPECT_EQ(DsmIoSizeClass(read6zero, 6), 0x10000u) << "a length of 0 counts as 1";
    EXPECT_EQ(DsmIoSizeClass(write16big, 16), 0x100000000ull) << "65536 blocks must not weigh 0";
    EXPECT_EQ(DsmIoSizeClass(read16max, 16), 0xFFFFFFFFull << 16);
    EXPECT_EQ(DsmIoSizeClass(write10, 6), 1u) << "a CDB shorter than its command is not read past";
    // READ(12) and WRITE(12) carry a 32-bit transfer length in bytes 6-9.
    const UCHAR read12[12] = {0xA8, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x10, 0, 0};
    const UCHAR write12[12] = {0xAA, 0, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00, 0, 0};
    EXPECT_EQ(DsmIoSizeClass(read12, 12), 0x100000u);
    EXPECT_EQ(DsmIoSizeClass(write12, 12), 0x100000000ull);
    EXPECT_EQ(DsmIoSizeClass(read12, 10), 1u);
}

// ---------------------------------------------------------------- fallback and events

TEST_F(LbTest, FallbackPrefersEnabledPathWithoutReservationFailure) {
    // Non-optimized paths keep their arrival order in the path list.
    PathSpec disabled = NONOPT;
    disabled.enabled = false;
    auto paths = MakeLun("LUN-F", DSM_LB_FAIL_OVER_ONLY, {disabled, NONOPT, NONOPT});
    const size_t before = CountEvents(EVT_FALLBACK_DISABLED);
    Locked lock(ctx_);
    paths[1]->PathFlags |= DSM_PATH_RESERVATION_FAILED;
    EXPECT_EQ(DsmFallbackPath(ctx_, paths[0]->Group), paths[2]);
    paths[2]->PathFlags |= DSM_PATH_RESERVATION_FAILED;
    EXPECT_EQ(DsmFallbackPath(ctx_, paths[0]->Group), paths[1]) << "an enabled marked path before a disabled one";
    EXPECT_EQ(CountEvents(EVT_FALLBACK_DISABLED), before);
    paths[1]->PathFlags &= static_cast<USHORT>(~DSM_PATH_ENABLED);
    paths[2]->PathFlags &= static_cast<USHORT>(~DSM_PATH_ENABLED);
    EXPECT_EQ(DsmFallbackPath(ctx_, paths[0]->Group), paths[0]);
    EXPECT_EQ(CountEvents(EVT_FALLBACK_DISABLED), before + 1);
    ASSERT_NE(LastEvent(EVT_FALLBACK_DISABLED), nullptr);
    EXPECT_EQ(LastEvent(EVT_FALLBACK_DISABLED)->strings.at(0), u"01000100");
}

TEST_F(LbTest, NoPathWritesEventsAndFails) {
    auto paths = MakeLun("LUN-N", DSM_LB_FAIL_OVER_ONLY, {NOT_IN_USE});
    NTSTATUS status = 0;
    EXPECT_EQ(GetPath(paths, &status), -1);
    EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_GE(CountEvents(EVT_NO_FALLBACK), 1u);
    ASSERT_EQ(CountEvents(EVT_NO_PATH_FOR_LUN), 1u);
    EXPECT_EQ(LastEvent(EVT_NO_PATH_FOR_LUN)->area, ULONG{DSM_AREA_IO_PATH});
    Locked lock(ctx_);
    EXPECT_EQ(paths[0]->Group->LastChosenDsmId, DSM_NO_DSM_ID);
}

TEST_F(LbTest, MissingOrUnusableListEntries) {
    auto paths = MakeLun("LUN-M", DSM_LB_ROUND_ROBIN, {OPT, OPT});
    NTSTATUS status = 0;
    IdList empty({});
    EXPECT_EQ(DsmLBGetPath(ctx_, nullptr, empty.ids(), nullptr, &status), nullptr);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(DsmLBGetPath(ctx_, nullptr, nullptr, nullptr, &status), nullptr);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    // A missing first entry: the LUN is reached through the next one.
    IdList holes({nullptr, paths[1]});
    EXPECT_NE(DsmLBGetPath(ctx_, nullptr, holes.ids(), nullptr, &status), nullptr);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // A first path without a nexus: the rebalance runs around the next one.
    {
        Locked lock(ctx_);
        DsmUnlinkPathFromNexus(ctx_, paths[0]->Nexus, paths[0]);
        DsmSetPathState(ctx_, paths[0], PATH_FAILED);
    }
    EXPECT_EQ(GetPath(paths, &status), 1);
    EXPECT_EQ(GetPath(paths, &status), 1);
    ExpectConsistent();
}

// ---------------------------------------------------------------- active list

// Whatever the policy and wherever the path stood, it ends as the one
// member of the active list, and the counts stay exact.
TEST_F(LbTest, MakeActivePathLeavesOneMember) {
    const ULONG policies[] = {1, 2, 3, 4, 5, 8};
    UCHAR lun = 0;
    for (ULONG policy : policies) {
        for (int target = 0; target < 3; ++target) {
            SCOPED_TRACE(testing::Message() << "policy " << policy << " path " << target);
            auto paths = MakeLun("LUN-A" + std::to_string(lun), policy, {OPT, OPT, OPT}, lun);
            ++lun;
            GetPath(paths);
            {
                Locked lock(ctx_);
                PDSM_LUN_GROUP group = paths[0]->Group;
                // Put every path on the list for the spreading policies (they are), and for
                // the fail-over ones leave the target in the middle or off the list.
                if (!DsmIsFailOverPolicy(policy)) {
                    ASSERT_EQ(DsmIsPathActiveListed(paths[target]), TRUE);
                }
                group->Policy.Initialized = static_cast<BOOLEAN>(target != 1);  // both ways
                EXPECT_EQ(DsmMakeActivePath(ctx_, paths[target]), DEV_ACTIVE);
                DsmMakeActivePath(ctx_, paths[target]);  // again: still one member
            }
            EXPECT_EQ(ActiveSet(paths), std::vector<int>{target});
            ExpectConsistent();
        }
    }
}

// Auto Assigned spreads LUNs over the nexuses by their active counts, and a
// nexus failure moves only what it must; counts stay exact throughout.
TEST_F(LbTest, RebalanceSpreadsAndRecounts) {
    auto a = MakeLun("LUN-AA1", DSM_LB_STATIC, {OPT, OPT}, 1);
    auto b = MakeLun("LUN-AA2", DSM_LB_STATIC, {OPT, OPT}, 2);
    ASSERT_EQ(a[0]->Nexus, b[0]->Nexus);
    int first = GetPath(a);
    int second = GetPath(b);
    ASSERT_GE(first, 0);
    EXPECT_NE(first, second) << "the second LUN goes to the idle nexus";
    ExpectConsistent();

    // The first LUN's nexus fails: both LUNs end on the other one.
    {
        Locked lock(ctx_);
        DsmSetNexusState(ctx_, a[first]->Nexus, NEXUS_FAILED);
    }
    EXPECT_EQ(GetPath(a), 1 - first);
    EXPECT_EQ(GetPath(b), 1 - first);
    ExpectConsistent();
    {
        Locked lock(ctx_);
        EXPECT_EQ(a[1 - first]->Nexus->ActiveCount, 2u);
        EXPECT_EQ(a[first]->Nexus->ActiveCount, 0u);
        // Back to normal: the LUNs spread again.
        DsmSetNexusState(ctx_, a[first]->Nexus, NEXUS_NORMAL);
    }
    EXPECT_NE(GetPath(a), GetPath(b));
    ExpectConsistent();

    // A policy change away from and back to a fail-over class keeps the counts exact.
    {
        Locked lock(ctx_);
        ASSERT_EQ(DsmInstallPolicy(ctx_, a[0]->Group, DSM_LB_ROUND_ROBIN), STATUS_SUCCESS);
    }
    ExpectConsistent();
    GetPath(a);
    {
        Locked lock(ctx_);
        ASSERT_EQ(DsmInstallPolicy(ctx_, a[0]->Group, DSM_LB_FAIL_OVER_ONLY), STATUS_SUCCESS);
    }
    ExpectConsistent();
    GetPath(a);
    ExpectConsistent();
}

TEST_F(LbTest, WeightChangeMovesTheLun) {
    auto paths = MakeLun("LUN-W", DSM_LB_LEAST_WEIGHT_PATH, {Weight(OPT, 10), Weight(OPT, 20)});
    EXPECT_EQ(GetPath(paths), 0);
    {
        Locked lock(ctx_);
        EXPECT_EQ(DsmWeightedPathsPolicy.SetWeight(ctx_, paths[0], paths[0]->Group, 30), STATUS_SUCCESS);
    }
    EXPECT_EQ(GetPath(paths), 1);
    ExpectConsistent();
}

TEST_F(LbTest, LeastQueueDepthFollowsOutstandingWeight) {
    auto paths = MakeLun("LUN-Q", DSM_LB_DYN_LEAST_QUEUE_DEPTH, {OPT, OPT, OPT});
    EXPECT_EQ(GetPath(paths), 2) << "idle: the head of the active list";
    {
        Locked lock(ctx_);
        paths[2]->Nexus->OutstandingWeight = 0x80000;
        paths[1]->Nexus->OutstandingWeight = 0x10000;
        paths[0]->Nexus->OutstandingWeight = 0x10000;
        paths[1]->Nexus->ActiveCount = 1;  // more active paths: loses the tie
    }
    EXPECT_EQ(GetPath(paths), 0);
    {
        Locked lock(ctx_);
        paths[1]->Nexus->ActiveCount = 0;
        paths[0]->Nexus->OutstandingWeight = 0x100000000ull;  // heavier than any 32-bit sum
    }
    EXPECT_EQ(GetPath(paths), 1);
    {
        Locked lock(ctx_);
        DsmSetNexusState(ctx_, paths[1]->Nexus, NEXUS_FAILED);  // leaves the set
    }
    EXPECT_EQ(GetPath(paths), 2);
    Locked lock(ctx_);
    for (auto p : paths) p->Nexus->OutstandingWeight = 0;
}

// The first active path gets the nexus check the others get: a path whose
// nexus failed before the set was chosen again is never the answer.
TEST_F(LbTest, LeastLoadedPathSkipsAFailedNexusAtTheHead) {
    auto paths = MakeLun("LUN-QH", DSM_LB_DYN_LEAST_QUEUE_DEPTH, {OPT, OPT});
    GetPath(paths);
    ASSERT_EQ(ActiveSet(paths).size(), 2u);
    Locked lock(ctx_);
    PDSM_LUN_GROUP group = paths[0]->Group;
    PDSM_DEVICE head = CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink);
    PDSM_DEVICE other = head == paths[0] ? paths[1] : paths[0];
    other->Nexus->OutstandingWeight = 0x10000;
    for (ULONG state : {ULONG{NEXUS_FAILED}, ULONG{NEXUS_REMOVED}}) {
        head->Nexus->State = state;  // the set still lists the path
        EXPECT_EQ(DsmLeastLoadedPath(group), other) << DsmNexusStateName(state);
    }
    other->Nexus->State = NEXUS_FAILED;
    EXPECT_EQ(DsmLeastLoadedPath(group), nullptr) << "no usable nexus: the fallback decides";
    head->Nexus->State = NEXUS_NORMAL;
    other->Nexus->State = NEXUS_NORMAL;
    other->Nexus->OutstandingWeight = 0;
}

// A nexus that comes back chooses once for each fail-over LUN on it: with
// every path disabled each selection ends at the fallback and says so with
// one event, so the events count the selections.
TEST_F(LbTest, NexusRecoveryChoosesOncePerLun) {
    constexpr size_t kLuns = 8;
    std::vector<std::vector<PDSM_DEVICE>> luns;
    for (size_t i = 0; i < kLuns; ++i) {
        ULONG policy = i % 2 ? DSM_LB_LEAST_WEIGHT_PATH : DSM_LB_FAIL_OVER_ONLY;
        luns.push_back(MakeLun("LUN-NR" + std::to_string(i), policy, {DISABLED, DISABLED}, static_cast<UCHAR>(i + 1)));
        GetPath(luns.back());
    }
    PDSM_NEXUS nexus = luns[0][0]->Nexus;
    ASSERT_EQ(nexus->PathCount, kLuns);
    {
        Locked lock(ctx_);
        DsmSetPathState(ctx_, luns[0][0], PATH_FAILED);
        ASSERT_EQ(nexus->State, ULONG{NEXUS_FAILED});
    }
    ExpectConsistent();
    events_.clear();
    {
        Locked lock(ctx_);
        DsmSetPathState(ctx_, luns[0][0], PATH_VERIFIED);
        ASSERT_EQ(nexus->State, ULONG{NEXUS_NORMAL});
    }
    EXPECT_EQ(CountEvents(EVT_FALLBACK_DISABLED), kLuns);
    ExpectConsistent();
}

TEST_F(LbTest, FailOverOnlyMove) {
    auto paths = MakeLun("LUN-MV", DSM_LB_FAIL_OVER_ONLY, {OPT, OPT, DISABLED});
    EXPECT_EQ(GetPath(paths), 1) << "the first usable path in list order ranks best";
    Locked lock(ctx_);
    PDSM_LUN_GROUP group = paths[0]->Group;
    EXPECT_EQ(DsmFailOverOnlyPolicy.Move(ctx_, group, paths[0]->Nexus, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(DsmFailOverOnlyPolicy.Move(ctx_, group, paths[2]->Nexus, 0x80000001u), STATUS_UNSUCCESSFUL)
        << "the target must be usable";
    EXPECT_EQ(DsmFailOverOnlyPolicy.Move(ctx_, group, paths[0]->Nexus, 0x80000001u), STATUS_SUCCESS);
    EXPECT_EQ(paths[0]->PathInfo.PrimaryPath, 1);
    EXPECT_EQ(paths[1]->PathInfo.PrimaryPath, 0);
    EXPECT_EQ(CONTAINING_RECORD(group->ActiveList.Flink, DSM_DEVICE, ActiveLink), paths[0]);
    EXPECT_EQ(DsmFoInvalidate(ctx_, paths[1]->Nexus, group), paths[0]);
}

TEST_F(LbTest, InvalidateAfterNexusFailure) {
    for (ULONG policy : {1u, 2u, 3u, 4u, 5u, 8u}) {
        SCOPED_TRACE(policy);
        auto paths = MakeLun("LUN-I" + std::to_string(policy), policy, {OPT, OPT}, static_cast<UCHAR>(policy));
        int first = GetPath(paths);
        ASSERT_GE(first, 0);
        Locked lock(ctx_);
        PDSM_LUN_GROUP group = paths[0]->Group;
        DsmSetNexusState(ctx_, paths[first]->Nexus, NEXUS_FAILED);
        PDSM_DEVICE replacement = group->Policy.Table->Invalidate(ctx_, paths[first]->Nexus, group);
        EXPECT_EQ(replacement, paths[1 - first]);
        DsmSetNexusState(ctx_, paths[first]->Nexus, NEXUS_NORMAL);
    }
    ExpectConsistent();
}

}  // namespace
}  // namespace lb_test
