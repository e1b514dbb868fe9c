// Soak: under every load-balance policy, several threads per LUN write
// tagged blocks and read them back through MPIO's request engine on LUNs
// with four paths, while a seeded random mix of faults hits reads and
// writes, whole I_T nexuses (a path of every LUN) fail and come back at
// random, and the partner storage systems trade optimized and
// non-optimized access now and then (a unit attention on every nexus). At the end: no request lost or completed twice, no block read
// back wrong, the engine's counters agree and the driver's are back at
// rest with its active lists consistent. The figures are printed when it ends.
//
// The bounded run is CI's; KMP_SOAK_REQUESTS (requests per thread and
// policy) and KMP_SOAK_SEED make it longer or different.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "driver/tests/dsm_invariants.h"
#include "lab/daemon/io_calls.h"
#include "lab/tests/four_paths.h"

namespace four_paths {
namespace {

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    return end && *end == 0 && v > 0 ? v : fallback;
}

// The soak's fault mix for reads and writes only, so that MPIO's path
// verification sees the paths as they are.
std::vector<lab::FaultAnswer> ReadWriteMix() {
    std::vector<lab::FaultAnswer> mix;
    for (lab::FaultAnswer a : lab::SoakFaultMix())
        for (uint8_t op : {SCSIOP_READ, SCSIOP_WRITE}) {
            a.opcode = op;
            mix.push_back(a);
        }
    return mix;
}

struct Figures {
    uint64_t requests = 0, failed = 0, injected = 0, failOvers = 0, retries = 0, nexusDowns = 0;
    uint64_t lost = 0, doubled = 0, mismatches = 0, noPath = 0, limitReached = 0, recoveries = 0;
    uint64_t accessChanges = 0;
};

class Soak : public FourPathLab {
protected:
    static constexpr unsigned kThreadsPerLun = 3;
    static constexpr uint32_t kFaultsPerMillion = 10000;

    // One policy's run.
    Figures RunPolicy(uint32_t policy, uint64_t requests, uint64_t seed) {
        SetPolicy(policy);
        // MPIO's periodic verification of failed paths, at the pace of the run.
        mpio::EngineOptions options = Engine().Options();
        options.recoveryPeriodMs = 2;
        options.noPathHoldMs = 2000;
        Engine().SetOptions(options);
        const std::vector<std::string> luns = {Luns()[0], Luns()[1]};
        uint64_t injectedBefore = 0;
        for (lab::SanPath* p : host_->paths()) {
            injectedBefore += p->faults().Injected();
            p->faults().SetMix(seed ^ p->DsmId(), kFaultsPerMillion, ReadWriteMix());
        }
        const mpio::EngineCounters engineBefore = Engine().Counters();

        std::vector<std::unique_ptr<lab::IoLoad>> loads;
        for (size_t l = 0; l < luns.size(); ++l) {
            lab::IoLoadOptions o;
            o.lun = luns[l];
            o.threads = kThreadsPerLun;
            o.readPercent = 30;
            o.blockSizes = {512, 4096, 16384};
            o.spanBytes = 3 << 20;
            o.verify = true;
            o.seed = seed + l;
            o.requestsPerThread = requests;
            loads.push_back(std::make_unique<lab::IoLoad>(*host_, o));
        }
        for (auto& load : loads) load->Start();

        // Nexuses fail and come back at random; one always stays up. The
        // paths of every LUN at one place in the wiring share a nexus.
        const size_t nexuses = PathsOf(luns[0]).size();
        std::vector<bool> down(nexuses, false);
        auto setNexus = [&](size_t n, bool up) {
            for (const std::string& lun : luns) ASSERT_TRUE(host_->SetPathLink(PathsOf(lun)[n].dsmId(), up));
            down[n] = !up;
        };
        Figures f;
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            for (auto& load : loads) load->Wait();
            done = true;
        });
        std::mt19937_64 random(seed);
        lab::StorageSystem& owner = *lab_.san().FindSystem("korvel-a");
        lab::StorageSystem& partner = *lab_.san().FindSystem("korvel-b");
        bool traded = false;
        auto trade = [&](bool toPartner) {
            owner.SetGroupState(1, toPartner ? lab::kActiveNonOptimized : lab::kActiveOptimized);
            partner.SetGroupState(2, toPartner ? lab::kActiveOptimized : lab::kActiveNonOptimized);
            traded = toPartner;
        };
        while (!done) {
            if (random() % 8 == 0) {
                trade(!traded);
                ++f.accessChanges;
            }
            const size_t n = random() % nexuses;
            const size_t up = std::count(down.begin(), down.end(), false);
            if (down[n]) {
                setNexus(n, true);
            } else if (up > 1) {
                setNexus(n, false);
                ++f.nexusDowns;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
        }
        waiter.join();
        for (size_t n = 0; n < nexuses; ++n)
            if (down[n]) setNexus(n, true);
        trade(false);

        for (lab::SanPath* p : host_->paths()) {
            f.injected += p->faults().Injected();
            p->faults().ClearMix();
        }
        f.injected -= injectedBefore;

        // Nothing lost, doubled or read back wrong; the counters agree.
        uint64_t loadReads = 0, loadWrites = 0;
        for (auto& load : loads) {
            const lab::IoLoadCounters c = load->Counters();
            EXPECT_EQ(c.lost, 0u) << load->options().lun;
            EXPECT_EQ(c.doubled, 0u) << load->options().lun;
            EXPECT_EQ(c.mismatches, 0u) << load->options().lun;
            EXPECT_EQ(c.requests, c.reads + c.writes + c.failed);
            f.requests += c.requests;
            f.lost += c.lost;
            f.doubled += c.doubled;
            f.mismatches += c.mismatches;
            f.failed += c.failed;
            loadReads += c.reads;
            loadWrites += c.writes;
        }
        const mpio::EngineCounters e = Engine().Counters();
        EXPECT_EQ(e.submitted - engineBefore.submitted, f.requests);
        EXPECT_EQ(e.completed - engineBefore.completed, f.requests);
        EXPECT_EQ(e.failed - engineBefore.failed, f.failed);
        EXPECT_EQ(e.inFlight, 0);
        uint64_t pathReads = 0, pathWrites = 0, pathSends = 0;
        for (const std::string& lun : luns)
            for (const LunPath& p : PathsOf(lun)) {
                const mpio::PathIoCounters c = Engine().CountersOf(host_->DeviceOf(p.dsmId()));
                EXPECT_EQ(c.inFlight, 0);
                pathReads += c.reads;
                pathWrites += c.writes;
                pathSends += c.sends;
            }
        // The engine is new with each boot, so its counters are this run's.
        EXPECT_EQ(pathReads, loadReads);
        EXPECT_EQ(pathWrites, loadWrites);
        EXPECT_EQ(pathSends, e.sends);
        // The driver's own counters are back at rest: no queue depth, no
        // nexus weight, no tracking node left; active lists and counts agree.
        {
            PDSM_CONTEXT driver = Driver();
            EXPECT_NE(driver, nullptr);
            if (driver) {
                host::HostScope scope(&host_->binding());
                dsm_check::ExpectIdle(driver);
                dsm_check::ExpectConsistent(driver);
            }
        }
        // Failures upward are the rare requests whose retries ran out.
        EXPECT_LT(f.failed * 100, f.requests + 100) << "at most about 1% of the requests fail";
        f.failOvers = e.failOvers - engineBefore.failOvers;
        f.retries = e.retries - engineBefore.retries;
        f.noPath = e.noPath - engineBefore.noPath;
        f.limitReached = e.limitReached - engineBefore.limitReached;
        f.recoveries = e.recoveries - engineBefore.recoveries;
        return f;
    }
};

TEST_F(Soak, EveryPolicyWhileNexusesFailAndFaultsHit) {
    const uint64_t requests = EnvNumber("KMP_SOAK_REQUESTS", 1000);
    const uint64_t seed = EnvNumber("KMP_SOAK_SEED", 20261217);
    Figures total;
    for (uint32_t policy : {1u, 2u, 3u, 4u, 5u, 8u}) {
        SCOPED_TRACE("policy " + std::to_string(policy));
        const Figures f = RunPolicy(policy, requests, seed + policy);
        std::printf("soak: policy %u: %llu requests, %llu failed upward, %llu faults injected, %llu nexus downs, "
                    "%llu access state trades, "
                    "%llu fail-overs, %llu retries (%llu without a path, %llu out of retries), %llu paths recovered\n",
                    policy, static_cast<unsigned long long>(f.requests), static_cast<unsigned long long>(f.failed),
                    static_cast<unsigned long long>(f.injected), static_cast<unsigned long long>(f.nexusDowns),
                    static_cast<unsigned long long>(f.accessChanges),
                    static_cast<unsigned long long>(f.failOvers), static_cast<unsigned long long>(f.retries),
                    static_cast<unsigned long long>(f.noPath), static_cast<unsigned long long>(f.limitReached),
                    static_cast<unsigned long long>(f.recoveries));
        total.requests += f.requests;
        total.failed += f.failed;
        total.injected += f.injected;
        total.failOvers += f.failOvers;
        total.retries += f.retries;
        total.nexusDowns += f.nexusDowns;
        total.lost += f.lost;
        total.doubled += f.doubled;
        total.mismatches += f.mismatches;
        EXPECT_GT(f.injected, 0u);
    }
    std::printf("soak: total: %llu requests, %llu failed upward, %llu faults injected, %llu nexus downs, "
                "%llu fail-overs, %llu retries; %llu lost, %llu completed twice, %llu data mismatches (seed %llu)\n",
                static_cast<unsigned long long>(total.requests), static_cast<unsigned long long>(total.failed),
                static_cast<unsigned long long>(total.injected), static_cast<unsigned long long>(total.nexusDowns),
                static_cast<unsigned long long>(total.failOvers), static_cast<unsigned long long>(total.retries),
                static_cast<unsigned long long>(total.lost), static_cast<unsigned long long>(total.doubled),
                static_cast<unsigned long long>(total.mismatches), static_cast<unsigned long long>(seed));
    EXPECT_GT(total.failOvers, 0u);
}

}  // namespace
}  // namespace four_paths
