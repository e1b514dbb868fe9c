// Fault answers from their JSON form, the seeded fault mix, and the I/O
// load and fault calls on a lab in process.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "lab/daemon/io_calls.h"
#include "lab/tools/io_tool.h"
#include "lab/tests/four_paths.h"

namespace four_paths {
namespace {

using Json = nlohmann::json;

TEST(FaultFromJson, BuildsEachKindAndRefusesBadInput) {
    struct Case {
        Json fault;
        std::string described;
    };
    const Case cases[] = {
        {{{"kind", "link-down"}}, "port status 0xC000009D (SRB 0x0A)"},
        {{{"kind", "srb"}, {"status", "busy"}}, "SRB status 0x05"},
        {{{"kind", "srb"}, {"status", "0x0E"}}, "SRB status 0x0E"},
        {{{"kind", "ntstatus"}, {"status", "0xC00000B5"}}, "port status 0xC00000B5 (SRB 0x08)"},
        {{{"kind", "scsi"}, {"status", "reservation-conflict"}}, "SCSI status 0x18"},
        {{{"kind", "sense"}, {"preset", "not-ready-transition"}}, "CHECK CONDITION 02/04/0A"},
        {{{"kind", "sense"}, {"key", "0x06"}, {"asc", "0x29"}, {"ascq", 0}, {"op", "write"}},
         "CHECK CONDITION 06/29/00 (operation 0x2A only)"},
    };
    for (const Case& c : cases) EXPECT_EQ(lab::DescribeFault(lab::FaultFromJson(c.fault)), c.described) << c.fault.dump();

    const Json bad[] = {
        Json::object(),
        {{"kind", "meteor"}},
        {{"kind", "srb"}},
        {{"kind", "srb"}, {"status", "success"}},
        {{"kind", "srb"}, {"status", 1}},
        {{"kind", "ntstatus"}, {"status", "0x00000000"}},
        {{"kind", "scsi"}, {"status", 0}},
        {{"kind", "sense"}, {"preset", "no-such"}},
        {{"kind", "sense"}, {"key", 16}, {"asc", 0}, {"ascq", 0}},
        {{"kind", "sense"}, {"key", 2}, {"asc", 4}},
        {{"kind", "link-down"}, {"op", "0x1FF"}},
    };
    for (const Json& fault : bad) EXPECT_THROW(lab::FaultFromJson(fault), channel::CallError) << fault.dump();
}

TEST(FaultMix, IsSeededRespectsItsRateAndOperationAndCounts) {
    auto run = [](uint64_t seed) {
        lab::PathFaults f;
        std::vector<lab::FaultAnswer> mix = {lab::FaultAnswer::Srb(0x05)};
        mix[0].opcode = SCSIOP_WRITE;
        f.SetMix(seed, 100000, mix);  // one in ten
        std::vector<int> hits;
        for (int i = 0; i < 2000; ++i) {
            if (f.Take(SCSIOP_READ)) ADD_FAILURE() << "a read took a write-only answer";
            if (f.Take(SCSIOP_WRITE)) hits.push_back(i);
        }
        EXPECT_EQ(f.Injected(), hits.size());
        return hits;
    };
    const std::vector<int> first = run(42);
    EXPECT_EQ(first, run(42)) << "the same seed, the same faults";
    EXPECT_NE(first, run(43));
    EXPECT_GT(first.size(), 50u);
    EXPECT_LT(first.size(), 450u);

    lab::PathFaults f;
    f.SetMix(1, 1000000, lab::SoakFaultMix());
    EXPECT_TRUE(f.Take(SCSIOP_READ));
    f.Clear();
    EXPECT_FALSE(f.Take(SCSIOP_READ)) << "Clear ends the mix";
    EXPECT_EQ(f.Snapshot().mixPerMillion, 0u);
}

TEST(BlockSizes, ParseAndRefuse) {
    EXPECT_EQ(lab::ParseBlockSizes("512,4k,1M"), (std::vector<uint32_t>{512, 4096, 1u << 20}));
    for (const char* bad : {"", "4x", ",", "0", "17m", "4k,", "-1"})
        EXPECT_THROW(lab::ParseBlockSizes(bad), std::invalid_argument) << bad;
}

// The calls as labd serves them, on a lab in process.
class IoCalls : public FourPathLab {
protected:
    IoCalls() : loads_(lab_) { lab::RegisterIoCalls(lab_, loads_); }
    Json Call(const std::string& name, const Json& args) {
        return channel::Dispatch(host_->binding(), name, args);
    }
    // The requests the host's one load has completed, as lab.io.show gives them.
    uint64_t LoadRequests() {
        return Call("lab.io.show", Json::object())["loads"][0]["counters"]["requests"].get<uint64_t>();
    }
    // Waits, with a bound, until the load has completed more than `count`
    // requests; false when the bound passed first.
    bool WaitForRequestsPast(uint64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (LoadRequests() <= count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    lab::IoLoads loads_;
};

TEST_F(IoCalls, LoadStartsShowsPerPathCountersAndStops) {
    const std::string lun = Luns()[0];
    EXPECT_THROW(Call("lab.io.start", {{"lun", "nope"}}), channel::CallError);
    EXPECT_THROW(Call("lab.io.start", {{"lun", lun}, {"threads", 0}}), channel::CallError);
    EXPECT_THROW(Call("lab.io.start", {{"lun", lun}, {"blockSizes", "100"}}), channel::CallError)
        << "not a multiple of the block size";
    Json started = Call("lab.io.start", {{"lun", lun}, {"threads", "2"}, {"blockSizes", "4k,8k"}, {"verify", true}});
    EXPECT_EQ(started["disk"], 0);
    EXPECT_THROW(Call("lab.io.start", {{"lun", lun}}), channel::CallError) << "one load per LUN";

    // A path's link goes while the load runs; the load carries on.
    const uint32_t first = PathsOf(lun)[0].dsmId();
    ASSERT_TRUE(WaitForRequestsPast(0)) << "the load never started";
    ASSERT_TRUE(host_->SetPathLink(first, false));
    ASSERT_TRUE(WaitForRequestsPast(LoadRequests())) << "the load stopped when the link went";
    Json shown = Call("lab.io.show", Json::object());
    ASSERT_EQ(shown["loads"].size(), 1u);
    EXPECT_GT(shown["loads"][0]["counters"]["requests"].get<uint64_t>(), 0u);
    ASSERT_EQ(shown["disks"].size(), 3u);
    const Json& paths = shown["disks"][0]["paths"];
    ASSERT_EQ(paths.size(), 4u);
    char firstText[16];
    std::snprintf(firstText, sizeof firstText, "%08x", first);
    uint64_t others = 0;
    for (const Json& p : paths) {
        if (p["dsmId"] == firstText) {
            EXPECT_EQ(p["state"], "failed");
            EXPECT_EQ(p["link"], "down");
            EXPECT_FALSE(p["current"].get<bool>());
        } else {
            others += p["sends"].get<uint64_t>();
        }
    }
    EXPECT_GT(others, 0u);
    const std::string text = lab::FormatIoShow(shown);
    EXPECT_NE(text.find("Disk 0 (" + lun + "), current path "), std::string::npos) << text;
    const uint64_t before = shown["loads"][0]["counters"]["requests"].get<uint64_t>();
    EXPECT_TRUE(WaitForRequestsPast(before)) << "the load goes on over the other paths";

    ASSERT_TRUE(host_->SetPathLink(first, true));
    EXPECT_EQ(Call("lab.io.stop", {{"lun", lun}})["stopped"], 1);
    shown = Call("lab.io.show", Json::object());
    EXPECT_TRUE(shown["loads"].empty());
    EXPECT_EQ(shown["engine"]["inFlight"], 0);
}

// A path lost without a request on it is failed over by MPIO itself; the
// view shows that fail-over as it shows those of requests.
TEST_F(IoCalls, ShowCountsTheFailOverOfALostLink) {
    const LunPath lost = PathsOf(Luns()[0])[0];
    ASSERT_TRUE(host_->SetPathLink(lost.dsmId(), false));
    const Json shown = Call("lab.io.show", Json::object());
    EXPECT_EQ(shown["engine"]["failOvers"], 1);
    ASSERT_EQ(shown["failOvers"].size(), 1u);
    const Json& f = shown["failOvers"][0];
    EXPECT_EQ(f["disk"], 0);
    EXPECT_EQ(f["status"], "0xC000009D") << "the probe's status";
    char dsmId[16];
    std::snprintf(dsmId, sizeof dsmId, "%08x", lost.dsmId());
    for (const Json& p : shown["disks"][0]["paths"]) {
        EXPECT_EQ(p["failOvers"], p["dsmId"] == dsmId ? 1 : 0) << p.dump();
        if (p["dsmId"] == dsmId) {
            EXPECT_EQ(f["failedPathId"], p["pathId"]);
        }
    }
    const std::string text = lab::FormatIoShow(shown);
    EXPECT_NE(text.find("Recent fail-overs:\n  #1 disk 0: path " + f["failedPathId"].get<std::string>() + " -> "),
              std::string::npos)
        << text;
    ASSERT_TRUE(host_->SetPathLink(lost.dsmId(), true));
}

TEST_F(IoCalls, FaultsAreAddedShownAndCleared) {
    const uint32_t id = PathsOf(Luns()[0])[1].dsmId();
    char text[16];
    std::snprintf(text, sizeof text, "%08x", id);
    Json r = Call("lab.fault.add", {{"dsmId", text}, {"kind", "sense"}, {"preset", "unit-attention"}, {"times", 3}});
    ASSERT_EQ(r["script"].size(), 1u);
    EXPECT_EQ(r["script"][0]["remaining"], 3);
    Call("lab.fault.add", {{"dsmId", id}, {"kind", "srb"}, {"status", "busy"}, {"untilCleared", true}, {"op", "read"}});
    EXPECT_THROW(Call("lab.fault.add", {{"dsmId", "12345678"}, {"kind", "link-down"}}), channel::CallError);
    EXPECT_THROW(Call("lab.fault.add", {{"dsmId", id}, {"kind", "link-down"}, {"times", 0}}), channel::CallError);
    Call("lab.fault.mix", {{"perMillion", 500}, {"seed", 9}});

    const Json shown = Call("lab.fault.show", Json::object());
    const std::string listing = lab::FormatFaults(shown);
    EXPECT_NE(listing.find("CHECK CONDITION 06/29/00, 3 left"), std::string::npos) << listing;
    EXPECT_NE(listing.find("SRB status 0x05 (operation 0x28 only), until cleared"), std::string::npos) << listing;
    EXPECT_NE(listing.find("mix 500 per million"), std::string::npos) << listing;

    EXPECT_EQ(Call("lab.fault.clear", Json::object())["cleared"], host_->paths().size());
    for (lab::SanPath* p : host_->paths()) EXPECT_EQ(p->faults().Snapshot().script.size(), 0u);
}

}  // namespace
}  // namespace four_paths
