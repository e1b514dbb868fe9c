// Soak: under every load-balance policy, several threads per LUN write
// tagged blocks and read them back through MPIO's request engine on LUNs
// with four paths, while a seeded random mix of faults hits reads and
// writes, whole I_T nexuses (a path of every LUN) fail and come back at
// random, and the partner storage systems trade optimized and
// non-optimized access now and then (a unit attention on every nexus). At
// the end: no request lost or completed twice, no block read back wrong,
// the engine's counters agree and the driver's are back at rest with its
// active lists consistent. The figures are printed when it ends.
//
// The bounded run is CI's; KMP_SOAK_REQUESTS (requests per thread and
// policy), KMP_SOAK_NEXUS_DOWNS (nexus failures per policy) and
// KMP_SOAK_SEED make it longer or different. The lab-sized soak runs the
// same on 256 LUNs (KMP_SOAK_LUNS; 64 under AddressSanitizer),
// KMP_SOAK_LAB_REQUESTS and KMP_SOAK_LAB_NEXUS_DOWNS per policy.
#include <algorithm>
#include <chrono>
#include <map>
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
    uint64_t requests = 0, failed = 0, injected = 0, failOvers = 0, retries = 0, nexusDowns = 0, nexusUps = 0;
    uint64_t lost = 0, doubled = 0, mismatches = 0, noPath = 0, limitReached = 0, recoveries = 0;
    uint64_t accessChanges = 0;
    double seconds = 0;
};

// What one policy's run does.
struct Plan {
    std::vector<std::string> luns;
    unsigned threadsPerLun = 3;
    uint64_t requestsPerThread = 1000;  // at least, on average
    uint64_t nexusDowns = 170;          // at least, each followed by its recovery
    // 0: one nexus at a time fails or comes back at random (several may be
    // down together); N: N nexuses fail together, then all come back.
    unsigned atOnce = 0;
    uint64_t spanBytes = 3 << 20;
};

class Soak : public FourPathLab {
protected:
    Soak() = default;
    explicit Soak(lab::LabDescription description) : FourPathLab(std::move(description)) {}

    static constexpr uint32_t kFaultsPerMillion = 10000;

    // One policy's run: the loads run until they have sent their requests
    // and the nexuses have failed often enough.
    Figures RunPolicy(uint32_t policy, const Plan& plan, uint64_t seed) {
        const auto started = std::chrono::steady_clock::now();
        SetPolicy(policy);
        // MPIO's periodic verification of failed paths, at the pace of the run.
        mpio::EngineOptions options = Engine().Options();
        options.recoveryPeriodMs = 2;
        options.noPathHoldMs = 2000;
        Engine().SetOptions(options);
        const std::vector<std::string>& luns = plan.luns;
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
            o.threads = plan.threadsPerLun;
            o.readPercent = 30;
            o.blockSizes = {512, 4096, 16384};
            o.spanBytes = plan.spanBytes;
            o.verify = true;
            o.seed = seed + l;
            loads.push_back(std::make_unique<lab::IoLoad>(*host_, o));
        }
        for (auto& load : loads) load->Start();

        // The paths of every LUN (with a load or not) at one place in the
        // wiring share a nexus; one nexus always stays up.
        const size_t nexuses = PathsOf(luns[0]).size();
        std::vector<std::vector<uint32_t>> nexusPaths(nexuses);
        for (const std::string& lun : Luns()) {
            const std::vector<LunPath> paths = PathsOf(lun);
            for (size_t n = 0; n < nexuses && n < paths.size(); ++n) nexusPaths[n].push_back(paths[n].dsmId());
        }
        std::vector<bool> down(nexuses, false);
        Figures f;
        auto setNexus = [&](size_t n, bool up) {
            for (uint32_t dsmId : nexusPaths[n]) ASSERT_TRUE(host_->SetPathLink(dsmId, up));
            down[n] = !up;
            ++(up ? f.nexusUps : f.nexusDowns);
        };
        const uint64_t wanted = plan.requestsPerThread * plan.threadsPerLun * luns.size();
        auto sent = [&] {
            uint64_t n = 0;
            for (auto& load : loads) n += load->Counters().requests;
            return n;
        };
        std::mt19937_64 random(seed);
        // Now and then the partner systems trade optimized and
        // non-optimized access (a unit attention on every nexus).
        lab::StorageSystem& owner = *lab_.san().FindSystem("korvel-a");
        lab::StorageSystem& partner = *lab_.san().FindSystem("korvel-b");
        bool traded = false;
        auto trade = [&](bool toPartner) {
            owner.SetGroupState(1, toPartner ? lab::kActiveNonOptimized : lab::kActiveOptimized);
            partner.SetGroupState(2, toPartner ? lab::kActiveOptimized : lab::kActiveNonOptimized);
            traded = toPartner;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        const auto anyDown = [&] { return std::count(down.begin(), down.end(), true) != 0; };
        while (sent() < wanted || f.nexusDowns < plan.nexusDowns || anyDown()) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the run made no progress: " << sent() << " requests, " << f.nexusDowns << " nexus downs";
                break;
            }
            if (random() % 8 == 0) {
                trade(!traded);
                ++f.accessChanges;
            }
            const size_t up = std::count(down.begin(), down.end(), false);
            if (plan.atOnce == 0) {
                const size_t n = random() % nexuses;
                if (down[n]) {
                    setNexus(n, true);
                } else if (up > 1) {
                    setNexus(n, false);
                }
            } else if (up < nexuses) {
                for (size_t n = 0; n < nexuses; ++n)
                    if (down[n]) setNexus(n, true);
            } else {
                std::vector<size_t> order(nexuses);
                for (size_t n = 0; n < nexuses; ++n) order[n] = n;
                std::shuffle(order.begin(), order.end(), random);
                for (size_t i = 0; i < std::min<size_t>(plan.atOnce, nexuses - 1); ++i) setNexus(order[i], false);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
        }
        for (auto& load : loads) load->RequestStop();
        for (auto& load : loads) load->Stop();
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
        f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return f;
    }

    // Every policy in turn; prints each one's figures and the totals.
    Figures RunEveryPolicy(const char* name, const Plan& plan, uint64_t seed) {
        Figures total;
        for (uint32_t policy : {1u, 2u, 3u, 4u, 5u, 8u}) {
            SCOPED_TRACE("policy " + std::to_string(policy));
            const Figures f = RunPolicy(policy, plan, seed + policy);
            std::printf("%s: policy %u: %llu requests, %llu failed upward, %llu faults injected, %llu nexus downs and "
                        "%llu recoveries, %llu access state trades, %llu fail-overs, %llu retries (%llu without a "
                        "path, %llu out of retries), %llu paths recovered, %.1f s\n",
                        name, policy, U(f.requests), U(f.failed), U(f.injected), U(f.nexusDowns), U(f.nexusUps),
                        U(f.accessChanges), U(f.failOvers), U(f.retries), U(f.noPath), U(f.limitReached),
                        U(f.recoveries), f.seconds);
            total.requests += f.requests;
            total.failed += f.failed;
            total.injected += f.injected;
            total.failOvers += f.failOvers;
            total.retries += f.retries;
            total.nexusDowns += f.nexusDowns;
            total.nexusUps += f.nexusUps;
            total.accessChanges += f.accessChanges;
            total.lost += f.lost;
            total.doubled += f.doubled;
            total.mismatches += f.mismatches;
            total.seconds += f.seconds;
            EXPECT_GT(f.injected, 0u);
        }
        std::printf("%s: total: %zu LUNs (%zu with a load), %llu requests, %llu failed upward, %llu faults injected, "
                    "%llu nexus downs and %llu recoveries, %llu access state trades, %llu fail-overs, %llu retries; "
                    "%llu lost, %llu completed twice, %llu data mismatches; %.1f s (seed %llu)\n",
                    name, Luns().size(), plan.luns.size(), U(total.requests), U(total.failed), U(total.injected),
                    U(total.nexusDowns), U(total.nexusUps), U(total.accessChanges), U(total.failOvers),
                    U(total.retries), U(total.lost), U(total.doubled), U(total.mismatches), total.seconds, U(seed));
        EXPECT_GT(total.failOvers, 0u);
        EXPECT_GE(total.nexusDowns, plan.nexusDowns * 6);
        EXPECT_EQ(total.nexusUps, total.nexusDowns);
        return total;
    }

    static unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }
};

TEST_F(Soak, EveryPolicyWhileNexusesFailAndFaultsHit) {
    Plan plan;
    plan.luns = {Luns()[0], Luns()[1]};
    plan.requestsPerThread = EnvNumber("KMP_SOAK_REQUESTS", 1000);
    plan.nexusDowns = EnvNumber("KMP_SOAK_NEXUS_DOWNS", 170);
    RunEveryPolicy("soak", plan, EnvNumber("KMP_SOAK_SEED", 20261217));
}

// A lab the size of a real one: 256 LUNs of four paths each (1024 paths),
// two nexuses (512 paths) failing together under verified loads on every
// fourth LUN. Loads on every LUN would only make the 256 threads wait for
// the driver's one lock, the nexus failures among them.
lab::LabDescription LabSized(size_t lunCount) {
    nlohmann::json d = lab::DefaultDescriptionJson();
    const nlohmann::json lun0 = d["luns"][0];
    const std::string serial0 = lun0["serial"].get<std::string>();
    std::vector<nlohmann::json> wiring0;
    std::map<std::string, int> partnerPaths;
    for (const auto& w : d["wiring"])
        if (w["lun"] == serial0 && (w["storageSystem"] != "korvel-b" || ++partnerPaths[serial0] == 1)) wiring0.push_back(w);
    nlohmann::json luns = nlohmann::json::array(), wiring = nlohmann::json::array();
    for (size_t l = 0; l < lunCount; ++l) {
        char serial[32];
        std::snprintf(serial, sizeof serial, "Kd7Rz0aQ%04x", static_cast<unsigned>(l & 0xFFFF));
        nlohmann::json lun = lun0;
        lun["serial"] = serial;
        lun["path"] = "/vol/vol1/lun" + std::to_string(l);
        lun["size"] = 64ull << 20;
        luns.push_back(lun);
        for (nlohmann::json w : wiring0) {
            w["lun"] = serial;
            w["address"]["lun"] = l;
            wiring.push_back(w);
        }
    }
    d["luns"] = luns;
    d["wiring"] = wiring;
    // The default host's volumes sit on the default LUNs, which are gone.
    for (auto& h : d["hosts"]) h.erase("volumes");
    return lab::ParseDescription(d);
}

// Under AddressSanitizer every request costs several times more, so the
// test command's sanitizer run soaks a quarter of the LUNs.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kLabSizedLuns = 64;
#else
constexpr size_t kLabSizedLuns = 256;
#endif

class LabSizedSoak : public Soak {
protected:
    LabSizedSoak() : Soak(LabSized(EnvNumber("KMP_SOAK_LUNS", kLabSizedLuns))) {}
};

TEST_F(LabSizedSoak, EveryPolicyOnEveryLunWhileSeveralNexusesFailTogether) {
    ASSERT_EQ(host_->paths().size(), Luns().size() * 4);
    ASSERT_EQ(host_->Disks().size(), Luns().size()) << "every LUN is a multipath disk";
    Plan plan;
    for (size_t l = 0; l < Luns().size(); l += 4) plan.luns.push_back(Luns()[l]);
    plan.threadsPerLun = 1;
    plan.requestsPerThread = EnvNumber("KMP_SOAK_LAB_REQUESTS", 40);
    plan.nexusDowns = EnvNumber("KMP_SOAK_LAB_NEXUS_DOWNS", 4);
    plan.atOnce = 2;
    plan.spanBytes = 1 << 20;
    RunEveryPolicy("lab-sized soak", plan, EnvNumber("KMP_SOAK_SEED", 20261217));
}

}  // namespace
}  // namespace four_paths
