// lab.tpg.set under load, on a lab in process: while a load runs on a LUN
// the storage systems' controllers trade optimized and non-optimized access
// (korvel-a's Fibre Channel group 1 and korvel-b's group 2), every nexus of
// the LUN gets UNIT ATTENTION 2A/06, and under every load-balance policy
// the driver moves the LUN's I/O to the newly optimized path, and back
// when they trade back, with no request failed or lost. Round Robin with
// Subset keeps to the subset it was set with, the paths optimized then.
#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "driver/tests/dsm_invariants.h"
#include "dsm_wmi_layout.h"
#include "lab/daemon/calls.h"
#include "lab/daemon/san_calls.h"
#include "lab/tests/four_paths.h"
#include "lab/tools/driver_view.h"
#include "wmi/service.h"
#include "wmi/wbemcli.h"

namespace four_paths {
namespace {

using Json = nlohmann::json;

// Far beyond what the driver needs: a request meets the unit attention,
// the driver reads the groups on a work item and chooses again.
constexpr auto kBound = std::chrono::seconds(20);

class AccessStateCalls : public FourPathLab {
protected:
    AccessStateCalls() {
        lab::RegisterLabCalls(lab_, [] {});
        lab::RegisterSanCalls(lab_.san());
        registry::RegisterCalls();
        wmi::RegisterCalls();
    }

    // The driver's LUNs as a program of the host reads them (ZANTOR_LUNINFO).
    std::vector<lab::DriverLunView> DriverLuns() {
        std::vector<lab::DriverLunView> luns;
        host::HostScope scope(&host_->binding());
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        EXPECT_EQ(lab::ReadDriverLuns("root\\wmi", &luns), WBEM_S_NO_ERROR);
        CoUninitialize();
        return luns;
    }
    // The LUN's policy through the driver's WMI method, as `lab policy` sets it.
    uint32_t SetPolicy(const std::string& serial, uint32_t code) {
        uint32_t status = 0xFFFFFFFFu;
        for (const lab::DriverLunView& l : DriverLuns()) {
            if (l.serial != serial) continue;
            host::HostScope scope(&host_->binding());
            EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
            EXPECT_EQ(lab::SetDriverLunPolicy("root\\wmi", l, code, &status), WBEM_S_NO_ERROR);
            CoUninitialize();
        }
        return status;
    }

    // `lab tpg set SYSTEM GROUP STATE`.
    void TpgSet(const std::string& system, int group, const std::string& state) {
        const Json r = channel::Dispatch(host_->binding(), "lab.tpg.set",
                                         {{"system", system}, {"group", group}, {"state", state}});
        EXPECT_EQ(r["name"], state);
    }
    // The controllers trade: korvel-b's group optimized, korvel-a's not; or back.
    void Trade(bool toPartner) {
        TpgSet("korvel-a", 1, toPartner ? "non-optimized" : "optimized");
        TpgSet("korvel-b", 2, toPartner ? "optimized" : "non-optimized");
    }

    // The LUN's paths the driver shows active (DEV_ACTIVE).
    std::set<uint32_t> ActivePaths(const std::string& lun) {
        std::map<uint32_t, uint8_t> states;
        for (const lab::DriverLunView& l : DriverLuns())
            for (const lab::DriverPathView& p : l.paths) states[p.dsmId] = p.state;
        std::set<uint32_t> out;
        for (const LunPath& p : PathsOf(lun)) {
            auto it = states.find(p.dsmId());
            if (it != states.end() && it->second == DEV_ACTIVE) out.insert(p.dsmId());
        }
        return out;
    }
    // Waits, with a bound, until the check holds; false when it never did.
    template <typename F>
    bool WaitFor(F check) {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (!check()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // The paths a fresh load's requests took.
    std::set<uint32_t> Carriers(const std::string& lun) {
        std::set<uint32_t> out;
        for (auto [id, sends] : Run(lun, 300, 4))
            if (sends > 0) out.insert(id);
        return out;
    }

    // The controllers trade while a load runs on the LUN; returns once the
    // driver shows the LUN's active paths as `follows` wants them and each
    // of those paths has taken 100 more requests of the load. Nothing of
    // the load may fail, be lost or read back wrong.
    void TradeUnderLoad(const std::string& lun, bool toPartner, uint64_t seed,
                        const std::function<bool(const std::set<uint32_t>&)>& follows) {
        const mpio::EngineCounters engineBefore = Engine().Counters();
        lab::IoLoadOptions o;
        o.lun = lun;
        o.threads = 4;
        o.blockSizes = {4096};
        o.spanBytes = 1 << 20;
        o.verify = true;
        o.seed = seed;
        lab::IoLoad load(*host_, o);
        load.Start();
        EXPECT_TRUE(WaitFor([&] { return load.Counters().requests > 100; }));

        Trade(toPartner);
        EXPECT_TRUE(WaitFor([&] { return follows(ActivePaths(lun)); }));
        // The load goes on down the paths the driver now shows active.
        const std::set<uint32_t> active = ActivePaths(lun);
        const std::map<uint32_t, uint64_t> before = Sends();
        EXPECT_TRUE(WaitFor([&] {
            const std::map<uint32_t, uint64_t> now = Sends();
            for (uint32_t id : active)
                if (now.at(id) < before.at(id) + 100) return false;
            return true;
        }));
        load.Stop();

        const lab::IoLoadCounters c = load.Counters();
        EXPECT_EQ(c.failed, 0u);
        EXPECT_EQ(c.lost, 0u);
        EXPECT_EQ(c.doubled, 0u);
        EXPECT_EQ(c.mismatches, 0u);
        EXPECT_EQ(Engine().Counters().failed, engineBefore.failed) << "no request failed in MPIO";
    }
};

TEST_F(AccessStateCalls, TpgSetUnderLoadMovesTheIoToTheNewlyOptimizedPaths) {
    const std::string lun = Luns()[0];
    std::set<uint32_t> owner, partner, iscsi;  // Fibre Channel paths to korvel-a, to korvel-b; iSCSI
    for (const LunPath& p : PathsOf(lun))
        (p.tier == Tier::Optimized ? owner : p.tier == Tier::NonOptimized ? partner : iscsi).insert(p.dsmId());
    ASSERT_EQ(owner.size(), 2u);
    ASSERT_EQ(partner.size(), 1u);
    ASSERT_EQ(iscsi.size(), 1u);
    std::set<uint32_t> subset = owner;
    subset.insert(iscsi.begin(), iscsi.end());

    enum class Rule {
        Spread,  // every optimized Fibre Channel path carries I/O
        Within,  // optimized Fibre Channel paths only: Least Queue Depth sends
                 // to the least loaded, so a short load need not reach each
        One,     // one path does
        Subset,  // the subset the policy was set with: the paths optimized then, iSCSI among them
    };
    struct Case {
        uint32_t policy;
        Rule rule;
    };
    const Case cases[] = {{1, Rule::One},    {2, Rule::Spread}, {3, Rule::Subset},
                          {4, Rule::Within}, {5, Rule::One},    {8, Rule::One}};
    for (const Case& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.policy));
        ASSERT_EQ(SetPolicy(lun, c.policy), 0u);
        // Where the LUN's I/O goes with korvel-a's group optimized, and
        // with korvel-b's.
        auto onOwner = [&](const std::set<uint32_t>& paths) {
            switch (c.rule) {
                case Rule::Spread: return paths == owner;
                case Rule::Within:
                    return !paths.empty() && std::includes(owner.begin(), owner.end(), paths.begin(), paths.end());
                case Rule::One: return paths.size() == 1 && owner.count(*paths.begin()) == 1;
                case Rule::Subset: return paths == subset;
            }
            return false;
        };
        auto onPartner = [&](const std::set<uint32_t>& paths) {
            return c.rule == Rule::Subset ? paths == subset : paths == partner;
        };
        EXPECT_TRUE(onOwner(Carriers(lun)));

        TradeUnderLoad(lun, true, c.policy, onPartner);
        EXPECT_TRUE(onPartner(Carriers(lun)));

        TradeUnderLoad(lun, false, c.policy + 100, onOwner);
        EXPECT_TRUE(onOwner(Carriers(lun)));

        PDSM_CONTEXT driver = Driver();
        ASSERT_NE(driver, nullptr);
        host::HostScope scope(&host_->binding());
        dsm_check::ExpectIdle(driver);
        dsm_check::ExpectConsistent(driver);
    }
}

}  // namespace
}  // namespace four_paths
