// The walk around a nexus passes over the LUNs known to be settled. These
// tests run the same random history of claims, failures, recoveries,
// removals, nexuses given up, policy, weight and administrative changes,
// access-state changes, reservations, replacements and requests on two
// contexts of one host, one walking every chain whole and one taking the
// shortcut, and require the same outcome after every step: the same
// answers, events, active lists (in order), display states and nexus
// counts. After every step they also check the rule the shortcut rests
// on: a group off the unsettled list is settled.
#include <algorithm>
#include <random>

#include "dsm_entry.h"
#include "dsm_lb.h"
#include "dsm_scsi.h"
#include "model_fixture.h"

namespace model_test {
namespace {

constexpr ULONG kPolicies[] = {DSM_LB_FAIL_OVER_ONLY,        DSM_LB_ROUND_ROBIN,       DSM_LB_ROUND_ROBIN_SUBSET,
                               DSM_LB_DYN_LEAST_QUEUE_DEPTH, DSM_LB_LEAST_WEIGHT_PATH, DSM_LB_STATIC};
constexpr USHORT kTpgIds[] = {0x0101, 0x0202};

// One planned path of the topology: its LUN, its nexus and what it is.
struct PlannedPath {
    int lun;
    UCHAR port;
    UCHAR target;
    UCHAR protocol;
    int tpg;  // index into kTpgIds, -1 for none
};

class WalkTest : public ModelTest {
protected:
    static constexpr int kFull = 0;  // walks every chain whole
    static constexpr int kFast = 1;  // passes over settled LUNs

    WalkTest() { StopContext(); }  // each history starts two of its own
    ~WalkTest() override {
        for (int side : {kFull, kFast}) {
            ctx_ = ctxs_[side];
            StopContext();
        }
    }

    void Start(ULONG defaultPolicy, BOOLEAN scsi2 = FALSE) {
        for (int side : {kFull, kFast}) {
            StartContext();
            ctx_->DefaultLoadBalanceType = defaultPolicy;
            if (scsi2) ctx_->SettingFlags |= DSM_FLAG_FORCE_SCSI2_RESERVATIONS;
            ctx_->WalkWholeChains = side == kFull;
            ctxs_[side] = ctx_;
            // Two target port groups, both optimized.
            UCHAR descriptors[16] = {};
            for (int i = 0; i < 2; ++i) {
                descriptors[8 * i + 2] = static_cast<UCHAR>(kTpgIds[i] >> 8);
                descriptors[8 * i + 3] = static_cast<UCHAR>(kTpgIds[i]);
            }
            Locked lock(ctx_);
            ParseTargetPortGroups(ctx_, sizeof(descriptors), descriptors);
        }
    }

    // Runs one step on both contexts (full first), each with ctx_ set.
    template <typename Step>
    void OnBoth(Step step) {
        for (int side : {kFull, kFast}) {
            ctx_ = ctxs_[side];
            step(side);
        }
    }

    PDSM_DEVICE& Path(int side, size_t i) { return paths_[side][i]; }

    // The path's number in the plan, or -1.
    int SlotOf(int side, const DSM_DEVICE* path) const {
        for (size_t i = 0; i < paths_[side].size(); ++i) {
            if (paths_[side][i] == path) return static_cast<int>(i);
        }
        return -1;
    }

    // Claims the planned path up to `stage`: 0 attached and assigned, 1
    // verified, 2 in use.
    void Claim(int side, size_t i, int stage) {
        const PlannedPath& p = plan_[i];
        PDSM_DEVICE& path = Path(side, i);
        if (!path) {
            path = NewPath(p.port, 0, p.target, static_cast<UCHAR>(p.lun), p.protocol);
            // A bound path shows non-optimized until its group's state is copied.
            path->PathInfo.Proxy = p.tpg >= 0 ? 1 : static_cast<BOOLEAN>((p.lun + p.port) % 2);
            if (p.tpg >= 0) {
                path->Tpg = DsmFindTpg(ctx_, kTpgIds[p.tpg]);
                path->TpgId = kTpgIds[p.tpg];
            }
            auto descriptor = MakeDescriptor({"WALK-" + std::to_string(p.lun), true,
                                              p.protocol == PROT_ISCSI ? ULONG{BusTypeiScsi} : ULONG{BusTypeFibre}});
            ASSERT_EQ(DsmAttachPathToLun(ctx_, path, reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data())),
                      STATUS_SUCCESS);
            Assign(path);
        }
        Locked lock(ctx_);
        if (stage >= 1) DsmSetPathState(ctx_, path, PATH_VERIFIED);
        if (stage >= 2) DsmSetPathState(ctx_, path, PATH_IN_USE);
    }

    // Everything the walks may change, in a form the two sides share.
    std::string Outcome(int side) {
        std::string out;
        for (size_t i = 0; i < plan_.size(); ++i) {
            const DSM_DEVICE* path = paths_[side][i];
            if (!path) continue;
            PDSM_LUN_GROUP group = path->Group;
            out += "path " + std::to_string(i) + " state " + std::to_string(path->PathState) + " display " +
                   std::to_string(path->PathInfo.PathState) + " access " + std::to_string(path->PathInfo.Proxy) +
                   " preferred " + std::to_string(path->PathInfo.PrimaryPath) + " flags " +
                   std::to_string(path->PathFlags) + " active " + std::to_string(DsmIsPathActiveListed(path)) +
                   " group flags " + std::to_string(group->GroupFlags) + " chosen " +
                   std::to_string(group->Policy.Initialized) + "/" + std::to_string(group->LastChosenDsmId);
            if (path->Nexus) {
                out += " nexus " + std::to_string(path->Nexus->State) + "/" + std::to_string(path->Nexus->ActiveCount);
            }
            out += " list";
            for (PLIST_ENTRY e = group->ActiveList.Flink; e != &group->ActiveList; e = e->Flink) {
                out += " " + std::to_string(SlotOf(side, CONTAINING_RECORD(e, DSM_DEVICE, ActiveLink)));
            }
            out += "\n";
        }
        return out;
    }

    // The rule the shortcut rests on, on the side that takes it.
    void ExpectOffListGroupsSettled() {
        PDSM_CONTEXT context = ctxs_[kFast];
        for (PLIST_ENTRY g = context->GroupList.Flink; g != &context->GroupList; g = g->Flink) {
            PDSM_LUN_GROUP group = CONTAINING_RECORD(g, DSM_LUN_GROUP, GroupLink);
            if (group->Unsettled) continue;
            for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
                const DSM_DEVICE* path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
                EXPECT_TRUE(DsmDisplaySettled(path)) << "path " << SlotOf(kFast, path) << " of a group off the list";
            }
            const DSM_POLICY_TABLE* table = group->Policy.Table;
            if (table && !(table->Flags & DSM_POLICY_FAIL_OVER)) {
                EXPECT_TRUE(table->Settled(group)) << "spreading group off the list";
            }
        }
        ULONG listed = 0;
        for (PLIST_ENTRY g = context->GroupList.Flink; g != &context->GroupList; g = g->Flink) {
            PDSM_LUN_GROUP group = CONTAINING_RECORD(g, DSM_LUN_GROUP, GroupLink);
            if (!group->Unsettled) continue;
            ++listed;
            ASSERT_LT(group->UnsettledSlot, context->UnsettledCount);
            EXPECT_EQ(context->UnsettledGroups[group->UnsettledSlot], group);
        }
        EXPECT_EQ(listed, context->UnsettledCount);
    }

    // One random history on a random topology.
    void RunHistory(unsigned seed) {
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        const int luns = 3 + pick(14);
        const int nexuses = 2 + pick(5);
        for (int lun = 0; lun < luns; ++lun) {
            for (int n = 0; n < nexuses; ++n) {
                if (n > 0 && pick(4) == 0) continue;  // not every LUN on every nexus
                const UCHAR protocol = pick(6) == 0 ? UCHAR{PROT_ISCSI} : UCHAR{PROT_FCP};
                plan_.push_back({lun, static_cast<UCHAR>(1 + n), static_cast<UCHAR>(1 + n), protocol, pick(3) - 1});
            }
        }
        std::shuffle(plan_.begin(), plan_.end(), rng);
        for (int side : {kFull, kFast}) paths_[side].assign(plan_.size(), nullptr);
        Start(kPolicies[pick(6)], seed % 2 ? TRUE : FALSE);

        for (int stepNo = 0; stepNo < 400 && !HasFatalFailure(); ++stepNo) {
            const size_t i = static_cast<size_t>(pick(static_cast<int>(plan_.size())));
            const int op = pick(16);
            const int arg = pick(1000);
            const size_t eventsBefore = events_.size();
            std::vector<size_t> eventEnds;
            std::vector<ULONG> answers;
            OnBoth([&](int side) {
                PDSM_DEVICE path = Path(side, i);
                const bool live = path && path->PathState != PATH_REMOVED;
                switch (op) {
                    case 0:
                    case 1:
                        if (!live) Claim(side, i, arg % 3);
                        break;
                    case 2:
                        if (live) Claim(side, i, 2);
                        break;
                    case 3:
                        if (live && path->PathState == PATH_IN_USE) {
                            Locked lock(ctx_);
                            if (arg % 3 == 0) path->PathFlags |= DSM_PATH_NEXUS_USABLE;
                            DsmSetPathState(ctx_, path, PATH_FAILED);
                        }
                        break;
                    case 4:
                        if (live) {
                            RemovePath(path);
                            Path(side, i) = nullptr;
                        }
                        break;
                    case 5:
                        if (live) {
                            Locked lock(ctx_);
                            DsmInstallPolicy(ctx_, path->Group, kPolicies[arg % 6]);
                        }
                        break;
                    case 6: {
                        if (!live) break;
                        // A request to the LUN, as MPIO sends it with the LUN's paths.
                        std::vector<PVOID> words(plan_.size() + 1);
                        auto ids = reinterpret_cast<PDSM_IDS>(words.data());
                        for (size_t k = 0; k < plan_.size(); ++k) {
                            PDSM_DEVICE other = Path(side, k);
                            if (other && other->Group == path->Group) ids->IdList[ids->Count++] = other;
                        }
                        SCSI_REQUEST_BLOCK srb{};
                        srb.CdbLength = 10;
                        srb.Cdb[0] = 0x28;
                        NTSTATUS status = 0;
                        answers.push_back(static_cast<ULONG>(
                            reinterpret_cast<ULONG_PTR>(DsmLBGetPath(ctx_, &srb, ids, nullptr, &status))));
                        break;
                    }
                    case 7:
                        if (live && path->Group->Policy.Table->SetEnabled) {
                            Locked lock(ctx_);
                            answers.push_back(static_cast<ULONG>(
                                path->Group->Policy.Table->SetEnabled(ctx_, path, path->Group, arg % 2)));
                        }
                        break;
                    case 8:
                        if (live && path->Group->Policy.Table->SetActive) {
                            Locked lock(ctx_);
                            answers.push_back(static_cast<ULONG>(
                                path->Group->Policy.Table->SetActive(ctx_, path, path->Group, arg % 3 != 0)));
                        }
                        break;
                    case 9: {
                        // A target port group changes its access state; the
                        // paths follow when something shows them.
                        UCHAR descriptor[8] = {static_cast<UCHAR>(arg % 3), 0, static_cast<UCHAR>(kTpgIds[arg % 2] >> 8),
                                               static_cast<UCHAR>(kTpgIds[arg % 2])};
                        Locked lock(ctx_);
                        ParseTargetPortGroups(ctx_, sizeof(descriptor), descriptor);
                        if (live && arg % 2) DsmReselectForAccessStates(ctx_, path->Group);
                        break;
                    }
                    case 10:
                        if (live) {
                            Locked lock(ctx_);
                            if (arg % 2) {
                                MarkPathReserved(ctx_, path);
                            } else {
                                ForgetPathReservation(path);
                            }
                        }
                        break;
                    case 11:
                        if (live) {
                            Locked lock(ctx_);
                            if (arg % 2) {
                                DsmMarkReservationFailed(path);
                            } else if (path->Nexus) {
                                DsmSetNexusState(ctx_, path->Nexus, NEXUS_NORMAL);
                            }
                        }
                        break;
                    case 12:
                        if (live && path->Group->Policy.Table->Move && path->Nexus) {
                            Locked lock(ctx_);
                            answers.push_back(static_cast<ULONG>(
                                path->Group->Policy.Table->Move(ctx_, path->Group, path->Nexus, 0x80000001u)));
                        }
                        break;
                    case 13:
                        // MPIO gives the nexus up; its paths go later, or recover.
                        if (live && path->Nexus && arg % 4 == 0) {
                            DsmRemovePath(ctx_, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(DsmNexusIdOf(path->Nexus))));
                        }
                        break;
                    case 14:
                        if (live && path->Group->Policy.Table->SetWeight) {
                            Locked lock(ctx_);
                            path->Group->Policy.Table->SetWeight(ctx_, path, path->Group, static_cast<ULONG>(arg % 4));
                        }
                        break;
                    case 15:
                        // MPIO asks for a replacement after a failure on the path's nexus.
                        if (live && path->Group->Policy.Table->Invalidate) {
                            Locked lock(ctx_);
                            PDSM_DEVICE replacement =
                                path->Group->Policy.Table->Invalidate(ctx_, path->Nexus, path->Group);
                            answers.push_back(static_cast<ULONG>(SlotOf(side, replacement) + 1));
                        }
                        break;
                }
                eventEnds.push_back(events_.size());
            });
            if (HasFatalFailure()) return;
            SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << stepNo << " op " << op << " path " << i);
            ASSERT_EQ(Outcome(kFull), Outcome(kFast));
            ASSERT_EQ(answers.size() % 2, 0u);
            for (size_t k = 0; k < answers.size() / 2; ++k) EXPECT_EQ(answers[k], answers[k + answers.size() / 2]);
            // The same events, in the same order.
            ASSERT_EQ(eventEnds[0] - eventsBefore, eventEnds[1] - eventEnds[0]);
            for (size_t k = 0; k < eventEnds[0] - eventsBefore; ++k) {
                const LoggedEvent& a = events_[eventsBefore + k];
                const LoggedEvent& b = events_[eventEnds[0] + k];
                EXPECT_EQ(a.id, b.id);
                EXPECT_EQ(a.strings, b.strings);
            }
            ExpectOffListGroupsSettled();
        }
    }

    PDSM_CONTEXT ctxs_[2] = {};
    std::vector<PlannedPath> plan_;
    std::vector<PDSM_DEVICE> paths_[2];
};

TEST_F(WalkTest, ShortcutMatchesWholeChainWalksOnRandomHistories) {
    // Each seed is its own topology, default policy and history; the
    // contexts are rebuilt per seed.
    for (unsigned seed = 1; seed <= 40 && !HasFailure(); ++seed) {
        RunHistory(seed);
        for (int side : {kFull, kFast}) {
            ctx_ = ctxs_[side];
            StopContext();
            ctxs_[side] = nullptr;
        }
        plan_.clear();
        events_.clear();
    }
}

// A claim of many LUNs under a spreading policy: every new path's walk
// takes the shortcut, and the groups it passes over stay settled.
TEST_F(WalkTest, ClaimOfManyLunsKeepsTheUnsettledListShort) {
    for (int lun = 0; lun < 48; ++lun) {
        for (int n = 0; n < 4; ++n) plan_.push_back({lun, static_cast<UCHAR>(1 + n), static_cast<UCHAR>(1 + n), PROT_FCP, -1});
    }
    for (int side : {kFull, kFast}) paths_[side].assign(plan_.size(), nullptr);
    Start(DSM_LB_ROUND_ROBIN);
    for (int n = 0; n < 4; ++n) {
        for (int lun = 0; lun < 48; ++lun) {
            OnBoth([&](int side) { Claim(side, static_cast<size_t>(lun * 4 + n), 2); });
            EXPECT_LE(ctxs_[kFast]->UnsettledCount, 2u) << "lun " << lun << " nexus " << n;
        }
    }
    EXPECT_EQ(Outcome(kFull), Outcome(kFast));
    ExpectOffListGroupsSettled();
}

}  // namespace
}  // namespace model_test
