// The administrative operations: policy x operation x path state to the
// status, the event and what is saved in the LUN's registry key; and the
// checks and effects of a policy change by block.
#include "lb_fixture.h"

namespace lb_test {
namespace {

// Name() uses the enumerators' values as indexes into its string tables, so a new operation or
// state must go in at the same position in both places, and the switches of AdminTable need a
// branch for it.
enum class Op { Disable, Enable, Activate, Deactivate, Weight40 };
enum class State {
    // For Enable the test starts this state with the path itself disabled, so the operation has
    // something to change.
    TwoUsable,       // the path and one other usable path
    LastUsable,      // the path is the LUN's only usable path
    AlreadyDone,     // the path already is as asked (disabled for Disable, weight 40 for Weight40)
    FailedOthersUp,  // the path's nexus failed, two other paths usable
    UnknownPath,     // the DSM ID names no path of the LUN
};

struct AdminCase {
    ULONG policy;
    Op op;
    State state;
    NTSTATUS status;
    // With 0 the test requires that no event of the administrative area was logged; otherwise
    // exactly one of this kind.
    uint32_t event;              // 0: none
    const char* savedName;       // value expected in the path's key, null: the key holds nothing
    uint32_t savedValue;
};

// Builds the test's name from policy, operation and state: {5, Weight40, TwoUsable} gives
// P5_Weight40_TwoUsable. GoogleTest accepts only letters, digits and underscores here and rejects
// duplicates, so a combination of the three may appear in just one row.
std::string Name(const AdminCase& c) {
    static const char* ops[] = {"Disable", "Enable", "Activate", "Deactivate", "Weight40"};
    static const char* states[] = {"TwoUsable", "LastUsable", "AlreadyDone", "FailedOthersUp", "UnknownPath"};
    // Appended piece by piece: GCC 12 at -O3 misreads "literal" + string as an overlapping copy.
    std::string name = "P";
    name += std::to_string(c.policy);
    name += '_';
    name += ops[static_cast<int>(c.op)];
    name += '_';
    name += states[static_cast<int>(c.state)];
    return name;
}

// The first loop holds what is the same under the six policies; the rows after it hold what
// depends on the policy. A null savedName means that the LUN's key must not exist at all after the
// operation, not merely that one value is missing.
std::vector<AdminCase> Cases() {
    std::vector<AdminCase> cases;
    for (ULONG p : {1u, 2u, 3u, 4u, 5u, 8u}) {
        // Disabling the last usable path is refused under every policy.
        cases.push_back({p, Op::Disable, State::LastUsable, STATUS_UNSUCCESSFUL, EVT_SET_DISABLED_FAILED, nullptr, 0});
        cases.push_back({p, Op::Disable, State::TwoUsable, STATUS_SUCCESS, EVT_SET_DISABLED, "PathEnabled", 0});
        // A path on a failed nexus may be disabled, because the two others still carry the LUN.
        cases.push_back({p, Op::Disable, State::FailedOthersUp, STATUS_SUCCESS, EVT_SET_DISABLED, "PathEnabled", 0});
        // Asking for the state the path already has succeeds and logs the usual event, but writes
        // nothing to the registry.
        cases.push_back({p, Op::Disable, State::AlreadyDone, STATUS_SUCCESS, EVT_SET_DISABLED, nullptr, 0});
        cases.push_back({p, Op::Enable, State::AlreadyDone, STATUS_SUCCESS, EVT_SET_ENABLED, nullptr, 0});
        cases.push_back({p, Op::Disable, State::UnknownPath, STATUS_INVALID_HANDLE,
                         EVT_SET_DISABLED_FAILED, nullptr, 0});
        cases.push_back({p, Op::Enable, State::UnknownPath, STATUS_INVALID_HANDLE, EVT_SET_ENABLED_FAILED, nullptr, 0});
        cases.push_back({p, Op::Activate, State::UnknownPath, STATUS_INVALID_HANDLE,
                         EVT_SET_ACTIVE_FAILED, nullptr, 0});
        // An unknown ID gives the invalid-handle status even under the policies that refuse
        // weights, so it takes precedence over the policy's own refusal in the row below. Weight
        // operations log no administrative event, whatever their outcome.
        cases.push_back({p, Op::Weight40, State::UnknownPath, STATUS_INVALID_HANDLE, 0, nullptr, 0});
        if (p != DSM_LB_LEAST_WEIGHT_PATH) {
            cases.push_back({p, Op::Weight40, State::TwoUsable, STATUS_INVALID_DEVICE_REQUEST, 0, nullptr, 0});
        }
    }
    // Re-enabling a disabled path (the state machine of the test disables it first).
    for (ULONG p : {1u, 2u, 5u, 8u}) {
        cases.push_back({p, Op::Enable, State::TwoUsable, STATUS_SUCCESS, EVT_SET_ENABLED, "PathEnabled", 1});
    }
    // Active and passive.
    cases.push_back({1, Op::Activate, State::TwoUsable, STATUS_SUCCESS, EVT_SET_ACTIVE, "PrimaryPath", 1});
    // A path whose nexus failed cannot be made active, even though the same request on a usable
    // path succeeds under this policy.
    cases.push_back({1, Op::Activate, State::FailedOthersUp, STATUS_UNSUCCESSFUL, EVT_SET_ACTIVE_FAILED, nullptr, 0});
    cases.push_back({1, Op::Deactivate, State::TwoUsable, STATUS_UNSUCCESSFUL, EVT_SET_PASSIVE_FAILED, nullptr, 0});
    // Auto Assigned chooses by rank alone, so it refuses an explicit choice of path. Its status
    // differs from the one policies 2, 4 and 5 give below.
    cases.push_back({8, Op::Activate, State::TwoUsable, STATUS_UNSUCCESSFUL, EVT_SET_ACTIVE_FAILED, nullptr, 0});
    cases.push_back({3, Op::Activate, State::TwoUsable, STATUS_SUCCESS, EVT_SET_ACTIVE, "PrimaryPath", 1});
    // Unlike a repeated disable, this request saves its value although the path was passive
    // before.
    cases.push_back({3, Op::Deactivate, State::TwoUsable, STATUS_SUCCESS,
                     EVT_SET_PASSIVE, "PrimaryPath", 0});  // already passive
    for (ULONG p : {2u, 4u, 5u}) {
        cases.push_back({p, Op::Activate, State::TwoUsable, STATUS_INVALID_DEVICE_STATE,
                         EVT_SET_ACTIVE_FAILED, nullptr, 0});
        cases.push_back({p, Op::Deactivate, State::TwoUsable, STATUS_INVALID_DEVICE_STATE,
                         EVT_SET_PASSIVE_FAILED, nullptr, 0});
    }
    // Weights.
    cases.push_back({5, Op::Weight40, State::TwoUsable, STATUS_SUCCESS, 0, "Weight", 40});
    // The path starts at weight 40, so the request succeeds without a write.
    cases.push_back({5, Op::Weight40, State::AlreadyDone, STATUS_SUCCESS, 0, nullptr, 0});
    return cases;
}

class AdminTable : public LbTest, public ::testing::WithParamInterface<AdminCase> {};

// Builds a LUN in the row's state, lets it choose a path, runs one operation on path 0 and
// compares status, event and registry with the row. Path 0 is the target in every state; the other
// specs only decide what remains usable beside it.
TEST_P(AdminTable, StatusEventAndSavedSetting) {
    const AdminCase& c = GetParam();
    const std::string serial = "LUN-ADM";
    PathSpec target;
    PathSpec other;
    std::vector<PathSpec> specs;
    switch (c.state) {
        case State::TwoUsable:
        case State::AlreadyDone:
        case State::UnknownPath:
            specs = {target, other};
            break;
        case State::LastUsable:
            // With the only other path disabled, the target is the last usable one.
            other.enabled = false;
            specs = {target, other};
            break;
        case State::FailedOthersUp:
            target.nexusFailed = true;
            specs = {target, other, other};
            break;
    }
    // Enable needs no line of its own here, since a PathSpec is enabled by default.
    if (c.state == State::AlreadyDone && c.op == Op::Disable) specs[0].enabled = false;
    if (c.state == State::AlreadyDone && c.op == Op::Weight40) specs[0].weight = 40;
    if (c.op == Op::Enable && c.state == State::TwoUsable) specs[0].enabled = false;
    auto paths = MakeLun(serial, c.policy, specs);
    PDSM_LUN_GROUP group = paths[0]->Group;
    // MakeLun leaves the policy uninitialized, so this request makes the first choice; the
    // operation then meets a LUN that has already been serving requests.
    GetPath(paths);
    const ULONG dsmId = c.state == State::UnknownPath ? 0x7F7F7F7Fu : paths[0]->PathInfo.DsmId;
    const USHORT enabledBefore = paths[0]->PathFlags & DSM_PATH_ENABLED;
    // Drops what the setup logged, so that the counts below cover the operation alone.
    events_.clear();

    // No row expects this status, so an operation without a branch in the switch fails the test.
    NTSTATUS status = STATUS_INTERNAL_ERROR;
    switch (c.op) {
        case Op::Disable: status = DsmAdminSetEnabled(ctx_, group, dsmId, FALSE); break;
        case Op::Enable: status = DsmAdminSetEnabled(ctx_, group, dsmId, TRUE); break;
        case Op::Activate: status = DsmAdminSetActive(ctx_, group, dsmId, TRUE); break;
        case Op::Deactivate: status = DsmAdminSetActive(ctx_, group, dsmId, FALSE); break;
        case Op::Weight40: status = DsmAdminSetWeight(ctx_, group, dsmId, 40); break;
    }
    EXPECT_EQ(status, c.status);
    if (c.event) {
        // This must be an ASSERT: the event found next is dereferenced, and it exists only if the
        // count is not zero.
        ASSERT_EQ(CountEvents(c.event), 1u);
        const model_test::LoggedEvent* e = LastEvent(c.event);
        EXPECT_EQ(e->area, ULONG{DSM_AREA_ADMINISTRATIVE});
        // Eight hexadecimal digits and the terminator: the unknown ID gives "7F7F7F7F".
        WCHAR text[9];
        DsmFormatHex32(text, dsmId);
        EXPECT_EQ(e->strings.at(0), std::u16string(text));
    } else {
        for (const model_test::LoggedEvent& e : events_) EXPECT_NE(e.area, ULONG{DSM_AREA_ADMINISTRATIVE});
    }
    const std::string key = PathKey(serial, paths[0]);
    if (c.savedName) {
        EXPECT_EQ(registry_->GetDword(key, c.savedName), c.savedValue);
        // The LUN's policy is saved together with the path's value, even though the operation
        // touched only one path.
        EXPECT_EQ(registry_->GetDword(LunKey(serial), "Policy"), c.policy);
    } else {
        // The path's key lies below the LUN's key, so the absence of the LUN's key covers both.
        EXPECT_FALSE(registry_->KeyExists(LunKey(serial))) << "nothing is saved";
    }
    if (c.op == Op::Disable && !NT_SUCCESS(status)) {
        EXPECT_EQ(paths[0]->PathFlags & DSM_PATH_ENABLED, enabledBefore) << "a refused disable changes nothing";
    }
    // The LUN still gets a path and its lists stay whole.
    EXPECT_GE(GetPath(paths), 0);
    ExpectConsistent();
}

INSTANTIATE_TEST_SUITE_P(Admin, AdminTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<AdminCase>& info) { return Name(info.param); });

// ---------------------------------------------------------------- policy change by block

class SetPolicyTest : public LbTest {
protected:
    // A block naming the LUN's paths by their Nexus IDs.
    std::vector<uint64_t> Block(ULONG code, const std::vector<PDSM_DEVICE>& paths, std::vector<ULONG> weights = {},
                                std::vector<ULONG> primary = {}) {
        // Rounds the block's size up to whole 8-byte words, as 20 bytes would take (20 + 7) / 8 =
        // 3 words. The 64-bit elements give the block its alignment, and fields not set below stay
        // zero.
        std::vector<uint64_t> words((DSM_POLICY_BLOCK_SIZE(paths.size()) + 7) / 8, 0);
        auto block = reinterpret_cast<DSM_Load_Balance_Policy*>(words.data());
        block->Version = 1;
        block->LoadBalancePolicy = code;
        block->DSMPathCount = static_cast<ULONG>(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) {
            // A block names a path by its nexus ID, whereas the single-path operations take the
            // DSM ID. The path must therefore still have a nexus.
            block->DSM_Paths[i].DsmPathId = DsmNexusIdOf(paths[i]->Nexus);
            // The lists run parallel to the paths and may be shorter: a path without an entry gets
            // the default weight and no primary flag.
            block->DSM_Paths[i].PathWeight = i < weights.size() ? weights[i] : DSM_DEFAULT_PATH_WEIGHT;
            block->DSM_Paths[i].PrimaryPath = i < primary.size() ? primary[i] : 0;
        }
        return words;
    }
    // The pointer refers to the vector's own storage, so it holds only while the vector lives and
    // is not resized.
    static DSM_Load_Balance_Policy* Of(std::vector<uint64_t>& words) {
        return reinterpret_cast<DSM_Load_Balance_Policy*>(words.data());
    }
    // Passes the rounded size, which can exceed the block by up to 7 bytes. Tests of a short
    // buffer call DsmAdminSetPolicy directly with their own length.
    NTSTATUS Set(PDSM_LUN_GROUP group, std::vector<uint64_t>& words) {
        return DsmAdminSetPolicy(ctx_, group, Of(words), static_cast<ULONG>(words.size() * 8));
    }
};

TEST_F(SetPolicyTest, RefusedBlocksChangeNothing) {
    auto paths = MakeLun("LUN-SP", DSM_LB_ROUND_ROBIN, {PathSpec{}, PathSpec{}});
    PDSM_LUN_GROUP group = paths[0]->Group;
    struct Row {
        const char* what;
        std::vector<uint64_t> words;
        NTSTATUS status;
    };
    std::vector<Row> rows;
    rows.push_back({"code 6", Block(6, paths), STATUS_NOT_SUPPORTED});
    rows.push_back({"code 7", Block(7, paths), STATUS_INVALID_PARAMETER});
    // Fail Over Only takes at most one primary path; Round Robin with Subset accepts a block with
    // several flags set.
    rows.push_back({"two primaries", Block(1, paths, {}, {1, 1}), STATUS_INVALID_PARAMETER});
    rows.push_back({"too few paths", Block(5, {paths[0]}), STATUS_INVALID_PARAMETER});
    // The count of 2 matches the LUN here, so only a check for duplicates can refuse the block.
    rows.push_back({"a path twice", Block(5, {paths[0], paths[0]}), STATUS_INVALID_PARAMETER});
    auto unknown = Block(8, paths);
    Of(unknown)->DSM_Paths[1].DsmPathId = 0x7F000000u;
    rows.push_back({"unknown path", unknown, STATUS_INVALID_PARAMETER});
    auto high = Block(8, paths);
    // The low 32 bits still name a real path, so a comparison cut to 32 bits would wrongly accept
    // this block.
    Of(high)->DSM_Paths[1].DsmPathId |= 1ull << 32;
    rows.push_back({"identifier above 32 bits", high, STATUS_INVALID_PARAMETER});
    for (Row& r : rows) {
        EXPECT_EQ(Set(group, r.words), r.status) << r.what;
        EXPECT_EQ(group->Policy.PolicyCode, ULONG{DSM_LB_ROUND_ROBIN}) << r.what;
    }
    auto shortBlock = Block(1, paths);
    // The block announces two paths, but the length given covers only one.
    EXPECT_EQ(DsmAdminSetPolicy(ctx_, group, Of(shortBlock), DSM_POLICY_BLOCK_SIZE(1)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(DsmAdminSetPolicy(ctx_, group, Of(shortBlock), 8), STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(registry_->KeyExists(LunKey("LUN-SP")));

    ctx_->SettingFlags |= DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
    auto rr = Block(DSM_LB_ROUND_ROBIN, paths);
    // Refused although Round Robin is the policy already in effect: the setting is checked against
    // the requested code, not against a change of code.
    EXPECT_EQ(Set(group, rr), STATUS_INVALID_PARAMETER);
    auto wp = Block(DSM_LB_LEAST_WEIGHT_PATH, paths);
    EXPECT_EQ(Set(group, wp), STATUS_SUCCESS) << "Weighted Paths follows a SCSI-2 reservation";
    ctx_->SettingFlags &= ~DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
    ExpectConsistent();
}

TEST_F(SetPolicyTest, FailOverBlockSetsWeightsPrimaryAndSaves) {
    auto paths = MakeLun("LUN-FO", DSM_LB_DYN_LEAST_QUEUE_DEPTH, {PathSpec{}, PathSpec{}, PathSpec{}});
    PDSM_LUN_GROUP group = paths[0]->Group;
    // Path 1 is the primary but not the lightest, so the active set below shows that the flag
    // decides and not the weight.
    auto block = Block(DSM_LB_FAIL_OVER_ONLY, paths, {10, 20, 30}, {0, 1, 0});
    ASSERT_EQ(Set(group, block), STATUS_SUCCESS);
    EXPECT_EQ(group->Policy.Table, &DsmFailOverOnlyPolicy);
    EXPECT_EQ(ActiveSet(paths), std::vector<int>{1}) << "the primary path carries the LUN at once";
    EXPECT_EQ(registry_->GetDword(LunKey("LUN-FO"), "Policy"), 1u);
    EXPECT_EQ(registry_->GetDword(PathKey("LUN-FO", paths[1]), "PrimaryPath"), 1u);
    // Weights are saved even under a policy that does not choose by them.
    EXPECT_EQ(registry_->GetDword(PathKey("LUN-FO", paths[2]), "Weight"), 30u);
    EXPECT_EQ(registry_->GetDword(PathKey("LUN-FO", paths[0]), "PathEnabled"), 1u);
    EXPECT_EQ(GetPath(paths), 1);
    ExpectConsistent();
}

TEST_F(SetPolicyTest, SubsetIsMadeOfOptimizedPaths) {
    PathSpec nonOptimized;
    nonOptimized.proxy = 1;
    auto paths = MakeLun("LUN-SUB", DSM_LB_ROUND_ROBIN, {nonOptimized, PathSpec{}, nonOptimized});
    // The block flags all three paths, yet only the optimized path 1 ends up with the flag; the
    // flags come from the access state instead.
    auto block = Block(DSM_LB_ROUND_ROBIN_SUBSET, paths, {}, {1, 1, 1});
    ASSERT_EQ(Set(paths[0]->Group, block), STATUS_SUCCESS);
    EXPECT_EQ(paths[1]->PathInfo.PrimaryPath, 1);
    EXPECT_EQ(paths[0]->PathInfo.PrimaryPath, 0) << "a spreading policy takes no primary flag from the block";
    EXPECT_EQ(paths[2]->PathInfo.PrimaryPath, 0);
    EXPECT_EQ(ActiveSet(paths), std::vector<int>{1});
    EXPECT_EQ(registry_->GetDword(LunKey("LUN-SUB"), "Policy"), 3u);
    // Making a non-optimized path active adds it to the subset.
    ASSERT_EQ(DsmAdminSetActive(ctx_, paths[0]->Group, paths[2]->PathInfo.DsmId, TRUE), STATUS_SUCCESS);
    // The subset grows from path 1 to paths 1 and 2, as activation here adds a member and does not
    // replace the current one.
    EXPECT_EQ(ActiveSet(paths).size(), 2u);
    ExpectConsistent();
}

// The change stays in effect; the caller learns that it was not saved.
TEST_F(SetPolicyTest, SnapshotWithoutMemoryKeepsTheChangeAndSaysItIsUnsaved) {
    auto paths = MakeLun("LUN-NM", DSM_LB_ROUND_ROBIN, {PathSpec{}, PathSpec{}});
    // Makes the allocation of the settings snapshot fail, which is needed for saving but not for
    // the change itself.
    host_.kernel().FailAllocation(1, DSM_TAG_SNAPSHOT);
    EXPECT_EQ(DsmAdminSetEnabled(ctx_, paths[0]->Group, paths[0]->PathInfo.DsmId, FALSE), STATUS_UNSUCCESSFUL);
    host_.kernel().ClearAllocationFailures();
    // A refused disable returns the same status but leaves this flag set; here it is cleared, so
    // the flag tells the two outcomes apart.
    EXPECT_EQ(paths[0]->PathFlags & DSM_PATH_ENABLED, 0);
    EXPECT_FALSE(registry_->KeyExists(LunKey("LUN-NM")));
}

}  // namespace
}  // namespace lb_test
