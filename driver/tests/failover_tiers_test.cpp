// The driver under MPIO's request engine on a lab LUN with two optimized,
// one non-optimized and one iSCSI path: I/O spreads or stays by policy, and
// as the paths go one by one and come back it follows the tiers: the
// optimized paths first, then the non-optimized one, the iSCSI path last.
#include "lab/tests/four_paths.h"

namespace four_paths {
namespace {

using Sent = std::map<uint32_t, uint64_t>;

// The paths that took requests.
std::vector<uint32_t> Used(const Sent& sent) {
    std::vector<uint32_t> out;
    for (auto [id, n] : sent)
        if (n) out.push_back(id);
    return out;
}

class FailOverTiers : public FourPathLab {
protected:
    // The LUN's paths: optimized A and B, non-optimized N, iSCSI I.
    void Name(const std::string& lun) {
        for (const LunPath& p : PathsOf(lun)) {
            if (p.tier == Tier::Optimized) (a_ ? b_ : a_) = p.dsmId();
            if (p.tier == Tier::NonOptimized) n_ = p.dsmId();
            if (p.tier == Tier::Iscsi) i_ = p.dsmId();
        }
        ASSERT_TRUE(a_ && b_ && n_ && i_);
    }
    void Down(uint32_t id) { ASSERT_TRUE(host_->SetPathLink(id, false)); }
    void Up(uint32_t id) { ASSERT_TRUE(host_->SetPathLink(id, true)); }

    uint32_t a_ = 0, b_ = 0, n_ = 0, i_ = 0;
};

TEST_F(FailOverTiers, SpreadingPoliciesUseBothOptimizedPathsFailOverOnlyOne) {
    const std::string lun = Luns()[0];
    Name(lun);
    struct Case {
        uint32_t policy;
        bool spreads;
    };
    for (Case c : {Case{2, true}, Case{4, true}, Case{1, false}}) {
        SCOPED_TRACE("policy " + std::to_string(c.policy));
        SetPolicy(c.policy);
        const Sent sent = Run(lun, 200, 8);
        const std::vector<uint32_t> used = Used(sent);
        if (c.spreads) {
            EXPECT_EQ(used, (std::vector<uint32_t>{std::min(a_, b_), std::max(a_, b_)}));
        } else {
            ASSERT_EQ(used.size(), 1u);
            EXPECT_TRUE(used[0] == a_ || used[0] == b_) << std::hex << used[0];
        }
    }
}

TEST_F(FailOverTiers, PathsGoOneByOneAndComeBack) {
    const std::string lun = Luns()[0];
    Name(lun);
    for (uint32_t policy : {2u, 4u, 1u, 3u, 5u, 8u}) {
        SCOPED_TRACE("policy " + std::to_string(policy));
        SetPolicy(policy);
        const bool spreads = policy == 2 || policy == 3 || policy == 4;
        auto optimizedOnly = [&](const Sent& sent) {
            const std::vector<uint32_t> used = Used(sent);
            if (spreads) {
                EXPECT_EQ(used, (std::vector<uint32_t>{std::min(a_, b_), std::max(a_, b_)}));
            } else {
                ASSERT_EQ(used.size(), 1u);
                EXPECT_TRUE(used[0] == a_ || used[0] == b_) << std::hex << used[0];
            }
        };
        optimizedOnly(Run(lun, 200, 8));

        Down(a_);
        EXPECT_EQ(Used(Run(lun, 100)), std::vector<uint32_t>{b_});
        Down(b_);
        EXPECT_EQ(Used(Run(lun, 100)), std::vector<uint32_t>{n_});
        Down(n_);
        EXPECT_EQ(Used(Run(lun, 100)), std::vector<uint32_t>{i_});

        Up(n_);
        EXPECT_EQ(Used(Run(lun, 100)), std::vector<uint32_t>{n_});
        Up(b_);
        EXPECT_EQ(Used(Run(lun, 100)), std::vector<uint32_t>{b_});
        Up(a_);
        optimizedOnly(Run(lun, 200, 8));
        EXPECT_EQ(Engine().Counters().inFlight, 0);
    }
}

}  // namespace
}  // namespace four_paths
