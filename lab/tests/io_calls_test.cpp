// Fault answers from their JSON form, the seeded fault mix, and the I/O
// load and fault calls on a lab in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>

#include "lab/daemon/io_calls.h"
#include "lab/hosts/multipath.h"
#include "lab/tools/io_tool.h"
#include "lab/tests/four_paths.h"

namespace four_paths {
namespace {

using Json = nlohmann::json;

// Both tables pass through FaultFromJson. The good faults are then compared as DescribeFault text,
// so one string covers the status, the SRB status and the operation limit together, while each bad
// fault must end in a CallError.
TEST(FaultFromJson, BuildsEachKindAndRefusesBadInput) {
    struct Case {
        Json fault;
        std::string described;
    };
    // Names and numbers meet in the same result: "busy" gives SRB status 0x05, the preset gives
    // the triple 02/04/0A, and "op" set to "write" limits the answer to opcode 0x2A. A link-down
    // fault needs no status of its own.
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

    // A fault must be an error, so success is refused by name and by number: SRB status 1,
    // NTSTATUS 0 and SCSI status 0 all mean success. The others lack a field, name an unknown kind
    // or preset, or overflow: a sense key has four bits, so 16 is too large, and 0x1FF does not
    // fit an opcode byte.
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
    // Returns the rounds in which a write drew a fault. Comparing these positions, not just their
    // number, is what shows that a seed repeats the same sequence.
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
        // Reads draw nothing from this mix, so the injected count must equal the write hits alone.
        // A count of attempts would be 4000 here.
        EXPECT_EQ(f.Injected(), hits.size());
        return hits;
    };
    const std::vector<int> first = run(42);
    EXPECT_EQ(first, run(42)) << "the same seed, the same faults";
    EXPECT_NE(first, run(43));
    // At one in ten, 2000 writes should give about 200 faults with a standard deviation near 13,
    // so the bounds of 50 and 450 catch a wrong rate without depending on the exact generator.
    EXPECT_GT(first.size(), 50u);
    EXPECT_LT(first.size(), 450u);

    lab::PathFaults f;
    // A rate of a million per million leaves nothing to chance, so a single Take is enough to see
    // the mix working before Clear and silent after it.
    f.SetMix(1, 1000000, lab::SoakFaultMix());
    EXPECT_TRUE(f.Take(SCSIOP_READ));
    f.Clear();
    EXPECT_FALSE(f.Take(SCSIOP_READ)) << "Clear ends the mix";
    EXPECT_EQ(f.Snapshot().mixPerMillion, 0u);
}

TEST(BlockSizes, ParseAndRefuse) {
    // Suffixes count in powers of 1024 and either letter case is taken: 4k is 4096 and 1M is
    // 1048576. The sizes keep the order of the text.
    EXPECT_EQ(lab::ParseBlockSizes("512,4k,1M"), (std::vector<uint32_t>{512, 4096, 1u << 20}));
    for (const char* bad : {"", "4x", ",", "0", "17m", "4k,", "-1"})
        EXPECT_THROW(lab::ParseBlockSizes(bad), std::invalid_argument) << bad;
}

// The calls as labd serves them, on a lab in process.
class IoCalls : public FourPathLab {
protected:
    // The calls work on loads_, which refers to the inherited lab_. As a member of the derived
    // class it is built after the lab and destroyed before it.
    IoCalls() : loads_(lab_) { lab::RegisterIoCalls(lab_, loads_); }
    // Goes straight to the dispatcher with the host's binding, with no socket between, so a
    // refused call reaches the test as a CallError.
    Json Call(const std::string& name, const Json& args) {
        return channel::Dispatch(host_->binding(), name, args);
    }
    // The requests the host's one load has completed, as lab.io.show gives them.
    uint64_t LoadRequests() {
        // Reads the first entry only, so a test must have started a load before it asks, and must
        // have no second load on the host.
        return Call("lab.io.show", Json::object())["loads"][0]["counters"]["requests"].get<uint64_t>();
    }
    // Waits, with a bound, until the load has completed more than `count`
    // requests; false when the bound passed first.
    bool WaitForRequestsPast(uint64_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The comparison is strict: a count of 0 waits for the first completed request. The count
        // is read before the clock, so progress seen on the last poll still counts as success.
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
    // The thread count is given as text here and as a number further down; both forms are
    // accepted. This is the first start to succeed, as the refused ones above must leave no load
    // behind.
    Json started = Call("lab.io.start", {{"lun", lun}, {"threads", "2"}, {"blockSizes", "4k,8k"}, {"verify", true}});
    EXPECT_EQ(started["disk"], 0);
    EXPECT_THROW(Call("lab.io.start", {{"lun", lun}}), channel::CallError) << "one load per LUN";

    // A path's link goes while the load runs; the load carries on.
    const uint32_t first = PathsOf(lun)[0].dsmId();
    // Without this wait the link could go before the first request, and the test would not cover a
    // loss under a running load.
    ASSERT_TRUE(WaitForRequestsPast(0)) << "the load never started";
    ASSERT_TRUE(host_->SetPathLink(first, false));
    // The argument is read after the link has gone, so passing it takes at least one request
    // completed on the remaining paths.
    ASSERT_TRUE(WaitForRequestsPast(LoadRequests())) << "the load stopped when the link went";
    Json shown = Call("lab.io.show", Json::object());
    ASSERT_EQ(shown["loads"].size(), 1u);
    EXPECT_GT(shown["loads"][0]["counters"]["requests"].get<uint64_t>(), 0u);
    ASSERT_EQ(shown["disks"].size(), 3u);
    const Json& paths = shown["disks"][0]["paths"];
    ASSERT_EQ(paths.size(), 4u);
    char firstText[16];
    // The reply gives DSM IDs as eight lowercase hex digits, so the number is put in the same form
    // to find its path whatever the order of the list.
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
    // Only the sum over the other paths is checked, since which of them carries the I/O is left to
    // the path selection.
    EXPECT_GT(others, 0u);
    const std::string text = lab::FormatIoShow(shown);
    EXPECT_NE(text.find("Disk 0 (" + lun + "), current path "), std::string::npos) << text;
    const uint64_t before = shown["loads"][0]["counters"]["requests"].get<uint64_t>();
    EXPECT_TRUE(WaitForRequestsPast(before)) << "the load goes on over the other paths";

    ASSERT_TRUE(host_->SetPathLink(first, true));
    // Naming a LUN that never had a load is an error, while naming one whose load has already
    // ended, as further down, succeeds with a count of 0.
    EXPECT_THROW(Call("lab.io.stop", {{"lun", Luns()[1]}}), channel::CallError) << "no load on that LUN";
    const Json stopped = Call("lab.io.stop", {{"lun", lun}});
    EXPECT_EQ(stopped["stopped"], 1);
    ASSERT_EQ(stopped["loads"].size(), 1u);
    EXPECT_FALSE(stopped["loads"][0]["running"].get<bool>());
    // The ended load's counters stay readable until a new load replaces it.
    shown = Call("lab.io.show", Json::object());
    ASSERT_EQ(shown["loads"].size(), 1u);
    EXPECT_FALSE(shown["loads"][0]["running"].get<bool>());
    // The whole counter object must match the stop reply. A request completing after the stop had
    // answered would change it.
    EXPECT_EQ(shown["loads"][0]["counters"], stopped["loads"][0]["counters"]);
    EXPECT_EQ(shown["loads"][0]["counters"]["mismatches"], 0);
    EXPECT_EQ(shown["loads"][0]["counters"]["lost"], 0);
    EXPECT_EQ(shown["engine"]["inFlight"], 0);
    EXPECT_EQ(Call("lab.io.stop", {{"lun", lun}})["stopped"], 0) << "ended already";
    Call("lab.io.start", {{"lun", lun}, {"threads", 1}});
    EXPECT_TRUE(Call("lab.io.show", Json::object())["loads"][0]["running"].get<bool>());
    // With no LUN named, the stop covers the host's loads. The count is 1 because the new load
    // took the place of the ended one.
    EXPECT_EQ(Call("lab.io.stop", Json::object())["stopped"], 1);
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
    // This is the same port status that a link-down fault describes in the first test.
    EXPECT_EQ(f["status"], "0xC000009D") << "the probe's status";
    char dsmId[16];
    std::snprintf(dsmId, sizeof dsmId, "%08x", lost.dsmId());
    for (const Json& p : shown["disks"][0]["paths"]) {
        // A fail-over is charged to the path that was lost, not to the one that took over, so
        // exactly one path shows 1 and the others 0.
        EXPECT_EQ(p["failOvers"], p["dsmId"] == dsmId ? 1 : 0) << p.dump();
        if (p["dsmId"] == dsmId) {
            EXPECT_EQ(f["failedPathId"], p["pathId"]);
        }
    }
    const std::string text = lab::FormatIoShow(shown);
    // The text is matched only up to the arrow, as the test does not fix which path takes over.
    EXPECT_NE(text.find("Recent fail-overs:\n  #1 disk 0: path " + f["failedPathId"].get<std::string>() + " -> "),
              std::string::npos)
        << text;
    ASSERT_TRUE(host_->SetPathLink(lost.dsmId(), true));
}

// After the optimized paths come back the I/O returns to them, and the disk's
// current path is where it goes, not the path the fail-over chose.
TEST_F(IoCalls, TheCurrentPathIsWhereTheIoGoesAfterARecovery) {
    const std::string lun = Luns()[0];
    std::vector<uint32_t> optimized;
    for (const LunPath& p : PathsOf(lun))
        if (p.tier == Tier::Optimized) optimized.push_back(p.dsmId());
    ASSERT_EQ(optimized.size(), 2u);
    // With both optimized paths down the next run has to use the others. That makes the return of
    // the I/O afterwards a real change, not the starting state.
    for (uint32_t id : optimized) ASSERT_TRUE(host_->SetPathLink(id, false));
    Run(lun, 50);
    for (uint32_t id : optimized) ASSERT_TRUE(host_->SetPathLink(id, true));
    // The check for zero below needs the sends of this run alone, because the run before it went
    // over the non-optimized paths.
    const std::map<uint32_t, uint64_t> sends = Run(lun, 50);
    for (const auto& [id, n] : sends) {
        if (std::find(optimized.begin(), optimized.end(), id) == optimized.end()) {
            EXPECT_EQ(n, 0u) << id;
        }
    }

    const Json disks = lab::DisksReply(*host_);
    const Json& disk = disks["disks"][0];
    // The disk names its current path by path ID, while the send counts and the optimized list use
    // DSM IDs, so the path list serves to translate one into the other.
    std::string currentDsmId;
    for (const Json& p : disk["paths"])
        if (p["pathId"] == disk["currentPathId"]) currentDsmId = p.value("dsmId", "");
    ASSERT_FALSE(currentDsmId.empty()) << disk.dump();
    // The ID is hex text without a prefix, so the base must be given. The assertion above comes
    // first because stoul throws on an empty string.
    const uint32_t current = static_cast<uint32_t>(std::stoul(currentDsmId, nullptr, 16));
    EXPECT_NE(std::find(optimized.begin(), optimized.end(), current), optimized.end())
        << "current path " << currentDsmId << " took no I/O";
    EXPECT_GT(sends.at(current), 0u);
}

TEST_F(IoCalls, FaultsAreAddedShownAndCleared) {
    const uint32_t id = PathsOf(Luns()[0])[1].dsmId();
    char text[16];
    std::snprintf(text, sizeof text, "%08x", id);
    // The path is named here by hex text and in the next call by number; lab.fault.add takes
    // either.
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

    // The reply counts the paths cleared, not the faults removed: the two scripted entries stood
    // on one path, yet the number is that of the host's paths.
    EXPECT_EQ(Call("lab.fault.clear", Json::object())["cleared"], host_->paths().size());
    for (lab::SanPath* p : host_->paths()) EXPECT_EQ(p->faults().Snapshot().script.size(), 0u);
}

// The bad input of lab.io.start and lab.fault.add: ranges say the same
// thing, the span takes the suffixes of the block sizes, verification
// memory is bounded, and contradictory counts are refused.
TEST_F(IoCalls, BadLoadAndFaultArgumentsAreRefusedAlike) {
    const std::string lun = Luns()[0];  // 1 GiB of 512-byte blocks
    struct Case {
        Json args;
        const char* error;
    } cases[] = {
        {{{"threads", 0}}, "\"threads\" must be a number from 1 to 64"},
        {{{"threads", 65}}, "\"threads\" must be a number from 1 to 64"},
        {{{"readPercent", 101}}, "\"readPercent\" must be a number from 0 to 100"},
        {{{"spanBytes", "12q"}}, "the span must be a number of bytes, optionally with k, m, g or t: \"12q\""},
    };
    for (const Case& c : cases) {
        Json args = c.args;
        // The LUN is added to each case so that the argument under test is the only thing wrong
        // with the call.
        args["lun"] = lun;
        try {
            Call("lab.io.start", args);
            ADD_FAILURE() << args.dump();
            // If a bad start is accepted after all, its load must end here, or the
            // one-load-per-LUN rule would refuse the later starts and hide the real failure.
            Call("lab.io.stop", Json::object());
        } catch (const channel::CallError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
    // A span with a suffix is taken; the whole LUN (0) is too, verified, as
    // it fits in the bound.
    Call("lab.io.start", {{"lun", lun}, {"spanBytes", "2m"}, {"threads", 1}});
    EXPECT_EQ(Call("lab.io.stop", Json::object())["stopped"], 1);
    // A span of 0 means the whole LUN: 1 GiB is 2,097,152 blocks of 512 bytes, and at 16 bytes a
    // record that takes 32 MiB, well under the 512 MiB limit.
    Call("lab.io.start", {{"lun", lun}, {"spanBytes", 0}, {"threads", 1}, {"verify", true}});
    EXPECT_EQ(Call("lab.io.stop", Json::object())["stopped"], 1);

    const uint32_t id = PathsOf(lun)[0].dsmId();
    try {
        Call("lab.fault.add", {{"dsmId", id}, {"kind", "srb"}, {"status", "busy"}, {"times", 3}, {"untilCleared", true}});
        ADD_FAILURE() << "both counts taken";
    } catch (const channel::CallError& e) {
        EXPECT_NE(std::string(e.what()).find("not both"), std::string::npos) << e.what();
    }
    // A refused fault must leave the path's script untouched, so the contradiction has to be found
    // before anything is added.
    EXPECT_EQ(PathsOf(lun)[0].san->faults().Snapshot().script.size(), 0u);
}

// Two hosts that share their LUNs.
lab::LabDescription TwoHosts() {
    // The second host is a copy of the first with its name, IQN, serials and WWNs changed. The
    // LUNs are left alone, which is what makes them shared.
    Json d = lab::DefaultDescriptionJson();
    Json second = d["hosts"][0];
    second["name"] = "host2";
    second["iscsi"]["iqn"] = "iqn.1991-05.com.microsoft:host2";
    std::map<std::string, std::string> wwns;
    for (Json& hba : second["hbas"]) {
        std::string node = hba["nodeWwn"];
        // Only the last digit changes, so the default names must not end in 2 already, and ports
        // of one host must differ in an earlier digit to stay distinct.
        node.back() = '2';
        hba["nodeWwn"] = node;
        hba["serial"] = hba["serial"].get<std::string>() + "2";
        for (Json& port : hba["ports"]) {
            std::string wwn = port["portWwn"];
            wwn.back() = '2';
            // The old name is the key, so the pair has to be recorded before the port is renamed
            // on the next line. The wiring below is translated through this map.
            wwns[port["portWwn"]] = wwn;
            port["portWwn"] = wwn;
        }
    }
    d["hosts"].push_back(second);
    // New wires go into a copy because appending to the array being looped over would invalidate
    // the loop. Each wire is also taken by value, which keeps the first host's wires as they were.
    Json wiring = d["wiring"];
    for (Json w : d["wiring"]) {
        w["host"] = "host2";
        // An initiator that is not in the map, having no port WWN of the copied adapters, keeps
        // its name.
        if (wwns.count(w["initiator"])) w["initiator"] = wwns[w["initiator"]];
        wiring.push_back(w);
    }
    d["wiring"] = wiring;
    return lab::ParseDescription(d);
}

TEST(HugeLun, VerificationMemoryIsBounded) {
    Json d = lab::DefaultDescriptionJson();
    d["luns"][0]["size"] = 2ull << 40;
    lab_test::TempDir dir("kaldo-huge");
    lab::Lab lab(lab::ParseDescription(d), dir.path(), lab::HostOptions{true, true});
    lab.Boot();
    lab::Host& host = *lab.FindHost("host1");
    lab::IoLoadOptions o;
    o.lun = lab.description().luns[0].config.serial;
    o.verify = true;
    o.spanBytes = 0;  // the whole LUN: 2^32 - 1 blocks at 16 bytes each
    try {
        // The constructor itself must refuse, before any Start. Made directly and not through a
        // call, the load reports this as invalid_argument, not CallError.
        lab::IoLoad load(host, o);
        ADD_FAILURE() << "64 GiB of verification records";
    } catch (const std::invalid_argument& e) {
        // The suggested span follows from the limit: 512 MiB at 16 bytes a record is 2^25 records,
        // and that many 512-byte blocks make 16 GiB.
        EXPECT_NE(std::string(e.what()).find("over the limit of 512m; give a span of at most 16g"), std::string::npos)
            << e.what();
    }
    // 64 MiB is 131,072 blocks, so the records take only 2 MiB and the same options are now
    // accepted on the same LUN.
    o.spanBytes = 64ull << 20;
    o.threads = 1;
    // A fixed number of requests lets the load end by itself, so Wait returns without a Stop.
    o.requestsPerThread = 10;
    lab::IoLoad load(host, o);
    load.Start();
    load.Wait();
    EXPECT_EQ(load.Counters().mismatches, 0u);
    lab.Shutdown();
}

TEST(SharedLun, VerifiedLoadsOfTwoHostsOnOneLunAreRefused) {
    lab_test::TempDir dir("kaldo-shared");
    lab::Lab lab(TwoHosts(), dir.path(), lab::HostOptions{true, true});
    lab.Boot();
    lab::IoLoads loads(lab);
    lab::RegisterIoCalls(lab, loads);
    lab::Host& one = *lab.FindHost("host1");
    lab::Host& two = *lab.FindHost("host2");
    const std::string lun = lab.description().luns[0].config.serial;
    const std::string other = lab.description().luns[1].config.serial;
    // The binding decides which host the load belongs to. The arguments are taken by value, so
    // adding the LUN and the thread count leaves the caller's object alone.
    auto start = [&](lab::Host& h, const std::string& serial, Json more) {
        more["lun"] = serial;
        more["threads"] = 1;
        return channel::Dispatch(h.binding(), "lab.io.start", more);
    };
    start(one, lun, {{"verify", true}});
    try {
        // Half of these requests would be writes, and they would change blocks whose expected
        // content only host1's load keeps, so its verification would report false mismatches.
        start(two, lun, {{"readPercent", 50}});
        ADD_FAILURE() << "a writing load beside a verified one";
    } catch (const channel::CallError& e) {
        EXPECT_NE(std::string(e.what()).find("is shared with host \"host1\""), std::string::npos) << e.what();
    }
    // Reading only, or another LUN, is fine.
    start(two, lun, {{"readPercent", 100}});
    start(two, other, {{"verify", true}});
    // This ends only host1's load. Host2's reading load on the same LUN still runs, and the stop
    // that follows clears it so that host2 can start a verified one there.
    loads.Stop("host1");
    // Host1's load has ended: host2 may verify the LUN.
    channel::Dispatch(two.binding(), "lab.io.stop", Json::object());
    start(two, lun, {{"verify", true}});
    // The rule holds in both directions: a load that does not verify is refused too when the other
    // host is already verifying the LUN.
    EXPECT_THROW(start(one, lun, Json::object()), channel::CallError) << "writes beside host2's verified load";
    loads.Stop("host2");
    // Ended loads stay listed, so their counters can be read after the stop. A mismatch here would
    // mean that something else had written to a verified LUN.
    for (const auto& line : loads.Loads("host2")) EXPECT_EQ(line.counters.mismatches, 0u) << line.options.lun;
    lab.Shutdown();
}

}  // namespace
}  // namespace four_paths
