// A lab whose LUNs have four paths each: two optimized Fibre Channel paths
// (korvel-a through both HBA ports), one non-optimized one (korvel-b
// through the first port) and one iSCSI path; the default lab less its
// second non-optimized path per LUN. Runs in process on a virtual clock,
// with helpers to set the load-balance policy, run I/O load on a LUN and
// read the engine's per-path counters and the driver's context.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dsm.h"
#include "lab/hosts/ioload.h"
#include "lab/hosts/lab.h"
#include "lab/tests/temp_dir.h"
#include "mpio/engine.h"
#include "mpio/mpio.h"
#include "registry/registry.h"

namespace four_paths {

inline lab::LabDescription FourPathDescription() {
    nlohmann::json d = lab::DefaultDescriptionJson();
    nlohmann::json wiring = nlohmann::json::array();
    std::map<std::string, int> partnerPaths;  // per LUN
    for (const auto& w : d["wiring"]) {
        if (w["storageSystem"] == "korvel-b" && ++partnerPaths[w["lun"].get<std::string>()] > 1) continue;
        wiring.push_back(w);
    }
    d["wiring"] = wiring;
    return lab::ParseDescription(d);
}

// The tiers of a path as the description wires it.
enum class Tier { Optimized, NonOptimized, Iscsi };

struct LunPath {
    lab::SanPath* san = nullptr;
    Tier tier = Tier::Optimized;
    uint32_t dsmId() const { return san->DsmId(); }
};

class FourPathLab : public ::testing::Test {
protected:
    FourPathLab() : FourPathLab(FourPathDescription()) {}
    // Another lab of the same shape (host1, LUNs with four paths each).
    explicit FourPathLab(lab::LabDescription description)
        : lab_(std::move(description), dir_.path(), lab::HostOptions{true, true}) {
        lab_.Boot();
        host_ = lab_.FindHost("host1");
    }
    ~FourPathLab() override {
        lab_.Shutdown();
        EXPECT_EQ(host_->LeakReport(), "");
    }

    std::vector<std::string> Luns() const {
        std::vector<std::string> out;
        for (const auto& l : lab_.description().luns) out.push_back(l.config.serial);
        return out;
    }
    // The LUN's paths in wiring order with their tiers.
    std::vector<LunPath> PathsOf(const std::string& serial) const {
        std::vector<LunPath> out;
        for (lab::SanPath* p : host_->paths()) {
            if (p->lun().serial() != serial) continue;
            Tier tier = p->description().IsIscsi()           ? Tier::Iscsi
                        : p->system().name() == "korvel-a" ? Tier::Optimized
                                                           : Tier::NonOptimized;
            out.push_back(LunPath{p, tier});
        }
        return out;
    }

    // The driver's default policy for every LUN, taken by a restart.
    void SetPolicy(uint32_t policy) {
        const std::string key = std::string(lab::kZantorServiceKey) + "\\Parameters";
        host_->registry().CreateKey(key);
        host_->registry().SetDword(key, "DefaultLoadBalanceType", policy);
        host_->Restart();
        ASSERT_TRUE(host_->DriverLoaded());
    }

    mpio::RequestEngine& Engine() { return host_->mpio()->Engine(); }
    // The driver's context as MPIO holds it from the registration; null
    // when the driver is not registered.
    PDSM_CONTEXT Driver() {
        const std::vector<mpio::DsmRegistration> r = host_->mpio()->Registrations();
        return r.empty() ? nullptr : static_cast<PDSM_CONTEXT>(r[0].table.DsmContext);
    }

    // Requests sent down each path so far, by DSM ID.
    std::map<uint32_t, uint64_t> Sends() {
        std::map<uint32_t, uint64_t> out;
        for (lab::SanPath* p : host_->paths())
            out[p->DsmId()] = Engine().CountersOf(host_->DeviceOf(p->DsmId())).sends;
        return out;
    }

    // Runs `requests` requests per thread on the LUN and returns the sends
    // each of its paths took meanwhile.
    std::map<uint32_t, uint64_t> Run(const std::string& lun, uint64_t requests, unsigned threads = 2) {
        const std::map<uint32_t, uint64_t> before = Sends();
        lab::IoLoadOptions o;
        o.lun = lun;
        o.threads = threads;
        o.requestsPerThread = requests;
        o.blockSizes = {4096};
        o.spanBytes = 1 << 20;
        lab::IoLoad load(*host_, o);
        load.Start();
        load.Wait();
        const lab::IoLoadCounters c = load.Counters();
        EXPECT_EQ(c.lost + c.doubled, 0u);
        EXPECT_EQ(c.failed, 0u);
        std::map<uint32_t, uint64_t> delta;
        for (const LunPath& p : PathsOf(lun)) delta[p.dsmId()] = Sends()[p.dsmId()] - before.at(p.dsmId());
        return delta;
    }

    lab_test::TempDir dir_{"kaldo-four-paths"};
    lab::Lab lab_;
    lab::Host* host_ = nullptr;
};

}  // namespace four_paths
