// The two-node cluster lab in process: each node's disk arbiter drives
// reservations through its own MPIO and driver, as a failover cluster's
// validation does, and the storage system's reservation holder is checked
// against what the nodes believe at every step, while the owner's paths
// fail and return and both nodes send I/O.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include <chrono>
#include <thread>

#include "registry/registry.h"
#include "wmi/service.h"
#include "lab/daemon/cluster_calls.h"
#include "lab/hosts/arbiter.h"
#include "lab/hosts/ioload.h"
#include "lab/hosts/lab.h"
#include "lab/tests/labd_fixture.h"
#include "lab/tests/temp_dir.h"
#include "registry/registry.h"

namespace lab {
namespace {

// Sets one DiskArbiter per node against the other over a single LUN and compares three views: what
// each arbiter believes, which nexus the storage names as holder, and whether I/O is accepted or
// refused. Tests that need registry values Start doesn't write build the lab themselves, in the
// same order: create the Lab, write the registry, Boot, then make the arbiters. The service tests
// leave arbitration to a ClusterService, and the one that watches ownership change polls with
// Eventually. The last tests drive the command-line tool and check the cluster description as
// plain data.
const HostOptions kTestHost{false, true};
constexpr const char* kLun = "Kd7Rz0aQ3mXb";
constexpr uint64_t kKeyA = 0xA1A1A1A1A1A1A1A1ull;
constexpr uint64_t kKeyB = 0xB2B2B2B2B2B2B2B2ull;

// Gives every host of the cluster description the same OS and MPIO build. Builds below 6000 also
// get version 5.2, so 3790 becomes 5.2.3790, while 6001 and 7601 keep the major and minor numbers
// of the description.
LabDescription ClusterOf(uint32_t osBuild) {
    LabDescription d = ClusterDescription();
    for (HostDescription& h : d.hosts) {
        h.os.build = osBuild;
        h.mpio.build = osBuild;
        if (osBuild < 6000) h.os.major = 5, h.os.minor = 2;
    }
    return d;
}

// Holds the lab and the two arbiters a test works with. lab_ stays null until a test creates it,
// and a_ and b_ point into lab_ and are set only by Start, so tests that build their own lab look
// the hosts up again.
class ClusterTest : public ::testing::Test {
protected:
    void Start(ArbitrationMode mode, uint32_t osBuild = 7601, bool forceScsi2 = false) {
        // The hosts' drivers are read through WMI, as a program would.
        registry::RegisterCalls();
        wmi::RegisterCalls();
        lab_ = std::make_unique<Lab>(ClusterOf(osBuild), dir_.path(), kTestHost);
        // The setting is written after the Lab exists, since the hosts own the registries, and
        // before Boot, so it is already there when the drivers start.
        if (forceScsi2) {
            for (const auto& h : lab_->hosts()) {
                const std::string parameters = std::string(kZantorServiceKey) + "\\Parameters";
                h->registry().CreateKey(parameters);
                h->registry().SetDword(parameters, "ForceSCSI2Reservations", 1);
            }
        }
        lab_->Boot();
        a_ = lab_->FindHost("node1");
        b_ = lab_->FindHost("node2");
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        ArbiterOptions o;
        o.lun = kLun;
        o.mode = mode;
        o.defenceWindowMs = 0;
        o.key = kKeyA;
        arbiterA_ = std::make_unique<DiskArbiter>(*a_, o);
        // Only the key differs between the two arbiters. Persistent reservations tell registrants
        // apart by key, and a preempt names its victim by key, so the nodes must not share one.
        o.key = kKeyB;
        arbiterB_ = std::make_unique<DiskArbiter>(*b_, o);
    }
    // The arbiters were built on the hosts and go first. The leak reports are read after Shutdown
    // but while the Host objects still exist; an empty report means nothing was left over. A test
    // that never made a lab skips all of this.
    void TearDown() override {
        arbiterA_.reset();
        arbiterB_.reset();
        if (lab_) {
            lab_->Shutdown();
            for (const auto& h : lab_->hosts()) EXPECT_EQ(h->LeakReport(), "") << h->name();
        }
    }

    // The host whose I_T nexus holds the LUN's reservation, or "".
    std::string Holder() {
        LogicalUnit* lun = lab_->san().FindLun(kLun);
        const ReservationState r = lun->Reservations();
        // A LUN can be held in either of two ways: the SCSI-2 reservation is taken first, and a
        // persistent holder replaces it if there is one.
        std::optional<ItNexus> nexus = r.reserved;
        if (r.persistent && r.persistent->holder) nexus = r.persistent->holder;
        if (!nexus) return "";
        // The serial is compared as well as the nexus, because one nexus can lead to several LUNs.
        for (const auto& p : lab_->san().paths())
            if (p->Nexus() == *nexus && p->lun().serial() == kLun) return p->description().host;
        // The LUN is held, but by a nexus that belongs to none of the lab's paths. No node is
        // called "?", so ExpectAgreement fails on it.
        return "?";
    }
    // Asks the arbiters only, never the storage, so that the result can be set against Holder.
    std::set<std::string> Believers() {
        std::set<std::string> s;
        if (arbiterA_->Owns()) s.insert("node1");
        if (arbiterB_->Owns()) s.insert("node2");
        return s;
    }
    // At most one node believes it owns the LUN, and it is the holder.
    void ExpectAgreement(const std::string& step) {
        SCOPED_TRACE(step);
        const std::string holder = Holder();
        const std::set<std::string> believers = Believers();
        EXPECT_LE(believers.size(), 1u);
        if (holder.empty()) {
            EXPECT_TRUE(believers.empty());
        } else {
            // Comparing whole sets also demands that the holder knows it owns the LUN: with node1
            // as holder, {node1} passes, while an empty set, {node2} or both nodes fail.
            EXPECT_EQ(believers, std::set<std::string>{holder});
        }
    }
    // Collects the DSM IDs of a host's paths to the test LUN alone; SetPathLink takes such an id
    // to cut or restore one path.
    std::vector<uint32_t> PathsOf(Host* host) {
        std::vector<uint32_t> ids;
        for (SanPath* p : host->paths())
            if (p->lun().serial() == kLun) ids.push_back(p->DsmId());
        return ids;
    }

    lab_test::TempDir dir_{"kaldo-cluster"};
    std::unique_ptr<Lab> lab_;
    Host* a_ = nullptr;
    Host* b_ = nullptr;
    std::unique_ptr<DiskArbiter> arbiterA_;
    std::unique_ptr<DiskArbiter> arbiterB_;
};

// ---------------------------------------------------------------- the validation's scenarios

TEST_F(ClusterTest, PersistentReservationScenarios) {
    Start(ArbitrationMode::Persistent);
    DiskArbiter& a = *arbiterA_;
    DiskArbiter& b = *arbiterB_;

    // Register and reserve from node A.
    EXPECT_TRUE(a.Arbitrate());
    EXPECT_EQ(Holder(), "node1");
    ExpectAgreement("A reserved");
    EXPECT_TRUE(NT_SUCCESS(a.Io(true, 8).status));

    // Node B's reserve is refused with a conflict, and so is its I/O.
    EXPECT_FALSE(b.Arbitrate());
    ArbiterAnswer refused = b.Reserve();
    EXPECT_TRUE(refused.Conflict());
    EXPECT_FALSE(NT_SUCCESS(refused.status));
    // B withdraws its registration first, so the I/O that follows comes from a node with no key on
    // the LUN.
    b.Unregister();
    EXPECT_TRUE(b.Io(true, 8).Conflict());
    ExpectAgreement("B refused");

    // Node B preempts and takes the disk; A's I/O is refused from then on.
    EXPECT_TRUE(b.Challenge());
    EXPECT_EQ(Holder(), "node2");
    EXPECT_TRUE(a.Io(true, 8).Conflict());
    // A's defence runs before the agreement check, because A may go on believing in its ownership
    // until a command of its own is refused.
    EXPECT_FALSE(a.Defend());
    ExpectAgreement("B preempted");
    EXPECT_TRUE(NT_SUCCESS(b.Io(true, 8).status));

    // Release and reserve again.
    EXPECT_TRUE(NT_SUCCESS(b.Release().status));
    EXPECT_EQ(Holder(), "");
    ExpectAgreement("B released");
    EXPECT_TRUE(a.Arbitrate());
    ExpectAgreement("A reserved again");

    // A bus reset and a break: no bus reset is sent, the stale reservation
    // is cleared, nobody holds the LUN.
    EXPECT_TRUE(NT_SUCCESS(b.Register().status));
    EXPECT_TRUE(NT_SUCCESS(b.ResetBus().status));
    EXPECT_EQ(Holder(), "");
    EXPECT_FALSE(a.Defend());
    ExpectAgreement("bus reset");
    EXPECT_TRUE(a.Arbitrate());
    EXPECT_TRUE(NT_SUCCESS(b.Break().status));
    EXPECT_EQ(Holder(), "");
    // In persistent mode a defence does not win back a reservation that has been cleared; A has to
    // arbitrate again. The SCSI-2 test below expects the opposite after a break.
    EXPECT_FALSE(a.Defend());
    ExpectAgreement("break");
}

TEST_F(ClusterTest, Scsi2ReservationScenarios) {
    // The forced setting keeps RESERVE(6) as a plain SCSI-2 reservation on this build. With a
    // reservation key set and nothing forced, the driver puts a persistent one in its place, as
    // the tests further down show.
    Start(ArbitrationMode::Scsi2, 3790, true);
    DiskArbiter& a = *arbiterA_;
    DiskArbiter& b = *arbiterB_;

    EXPECT_TRUE(a.Arbitrate());
    EXPECT_EQ(Holder(), "node1");
    ExpectAgreement("A reserved");
    EXPECT_TRUE(NT_SUCCESS(a.Io(true, 8).status));

    ArbiterAnswer refused = b.Reserve();
    EXPECT_TRUE(refused.Conflict());
    EXPECT_TRUE(b.Io(true, 8).Conflict());
    ExpectAgreement("B refused");

    // A live defender reserves again within the window and keeps the disk.
    EXPECT_TRUE(NT_SUCCESS(b.Break().status));
    EXPECT_EQ(Holder(), "");
    EXPECT_TRUE(a.Defend());
    // B's refusal shows that A's defence really put a reservation back on the LUN and did not just
    // report success.
    EXPECT_TRUE(b.Reserve().Conflict());
    ExpectAgreement("defended");

    // Release, and the other node reserves.
    EXPECT_TRUE(NT_SUCCESS(a.Release().status));
    EXPECT_TRUE(b.Arbitrate());
    EXPECT_TRUE(a.Io(true, 8).Conflict());
    ExpectAgreement("moved");

    // The holder's path fails: the reservation stays on its dead I_T nexus
    // until the owner's next defence, which moves it to the path now
    // carrying the I/O (the stranded one is broken first).
    std::string holderPath;
    {
        // The path to cut is found from the nexus the storage reports, not from anything the
        // arbiter says. Only node2's paths are searched, since B holds the LUN here. The id is
        // kept as text outside this block, where empty means no path matched, and is needed again
        // to restore the link.
        const ReservationState r = lab_->san().FindLun(kLun)->Reservations();
        ASSERT_TRUE(r.reserved.has_value());
        for (SanPath* p : b_->paths())
            if (p->lun().serial() == kLun && p->Nexus() == *r.reserved) holderPath = std::to_string(p->DsmId());
        ASSERT_FALSE(holderPath.empty());
        ASSERT_TRUE(b_->SetPathLink(static_cast<uint32_t>(std::stoul(holderPath)), false));
    }
    EXPECT_TRUE(b.Defend());
    EXPECT_EQ(Holder(), "node2");
    EXPECT_TRUE(NT_SUCCESS(b.Io(true, 8).status));
    EXPECT_TRUE(a.Io(true, 8).Conflict());
    ExpectAgreement("SCSI-2 holder path lost and re-reserved");
    ASSERT_TRUE(b_->SetPathLink(static_cast<uint32_t>(std::stoul(holderPath)), true));

    // A bus reset through the driver is a break: the reservation is gone.
    EXPECT_TRUE(NT_SUCCESS(a.ResetBus().status));
    EXPECT_EQ(Holder(), "");
    // Both outcomes of the defence are accepted. && evaluates Defend first and reads Holder only
    // if it succeeded, so the check fails only when B claims the LUN and the storage does not name
    // node2.
    EXPECT_FALSE(b.Defend() && Holder() != "node2");
}

TEST_F(ClusterTest, GenerationZeroEmulatesReserveWithTheHostsKey) {
    // The lab is built here and not through Start because the reservation key must be in each
    // registry before Boot.
    lab_ = std::make_unique<Lab>(ClusterOf(3790), dir_.path(), kTestHost);
    uint8_t key = 0x11;
    for (const auto& h : lab_->hosts()) {
        const std::string parameters = std::string(kZantorServiceKey) + "\\Parameters";
        h->registry().CreateKey(parameters);
        // Eight equal bytes make the key: 0x11 repeated for the first host and 0x22 for the
        // second, so the nodes stay distinct.
        const uint8_t bytes[8] = {key, key, key, key, key, key, key, key};
        h->registry().SetBinary(parameters, "PersistentReservationKey", bytes);
        key = 0x22;
    }
    lab_->Boot();
    ArbiterOptions o;
    o.lun = kLun;
    o.mode = ArbitrationMode::Scsi2;  // RESERVE(6) from above, persistent reservations below
    o.defenceWindowMs = 0;
    arbiterA_ = std::make_unique<DiskArbiter>(*lab_->FindHost("node1"), o);
    arbiterB_ = std::make_unique<DiskArbiter>(*lab_->FindHost("node2"), o);
    EXPECT_TRUE(arbiterA_->Arbitrate());
    const ReservationState r = lab_->san().FindLun(kLun)->Reservations();
    ASSERT_TRUE(r.persistent.has_value()) << "a persistent reservation stands for the RESERVE(6)";
    EXPECT_EQ(r.persistent->type, 6);
    // The storage must hold the persistent form and nothing else; a plain reservation beside it
    // would mean the RESERVE(6) had also gone through unchanged.
    EXPECT_FALSE(r.reserved.has_value());
    EXPECT_EQ(Holder(), "node1");
    EXPECT_TRUE(arbiterB_->Reserve().Conflict());
    // Release is issued in SCSI-2 mode too, so it must be translated in the same way to clear the
    // persistent reservation.
    EXPECT_TRUE(NT_SUCCESS(arbiterA_->Release().status));
    EXPECT_EQ(Holder(), "");
    EXPECT_TRUE(arbiterB_->Arbitrate());
    EXPECT_EQ(Holder(), "node2");
}

TEST_F(ClusterTest, Reserve6ReachesTheStorageAsEachGenerationRoutesIt) {
    struct Case {
        uint32_t build;
        bool persistentBelow;  // the driver stands a persistent reservation in for it
    };
    const Case cases[] = {{3790, true}, {6001, false}, {7601, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        // The arbiters of the previous build go before the hosts they were built on. On the first
        // pass all three pointers are null and there is nothing to shut down.
        arbiterA_.reset();
        arbiterB_.reset();
        if (lab_) lab_->Shutdown();
        // Each build works in a subfolder named after it, such as 3790, so the labs do not share
        // their files.
        lab_ = std::make_unique<Lab>(ClusterOf(c.build), dir_.path() / std::to_string(c.build), kTestHost);
        for (const auto& h : lab_->hosts()) {
            const std::string parameters = std::string(kZantorServiceKey) + "\\Parameters";
            h->registry().CreateKey(parameters);
            // The last byte is the final character of the host name, '1' (0x31) for node1 and '2'
            // (0x32) for node2, which is enough to make the keys differ.
            const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(h->name().back())};
            h->registry().SetBinary(parameters, "PersistentReservationKey", bytes);
        }
        lab_->Boot();
        ArbiterOptions o;
        o.lun = kLun;
        o.mode = ArbitrationMode::Scsi2;
        arbiterA_ = std::make_unique<DiskArbiter>(*lab_->FindHost("node1"), o);
        arbiterB_ = std::make_unique<DiskArbiter>(*lab_->FindHost("node2"), o);
        ASSERT_TRUE(arbiterA_->Arbitrate());
        const ReservationState r = lab_->san().FindLun(kLun)->Reservations();
        EXPECT_EQ(r.persistent.has_value(), c.persistentBelow);
        // Exactly one form may be present: for 3790 a persistent reservation and no plain one, for
        // 6001 and 7601 the reverse.
        EXPECT_EQ(r.reserved.has_value(), !c.persistentBelow);
        EXPECT_EQ(Holder(), "node1");
        EXPECT_TRUE(arbiterB_->Reserve().Conflict());
        EXPECT_TRUE(NT_SUCCESS(arbiterA_->Release().status));
        EXPECT_EQ(Holder(), "");
    }
}

// ---------------------------------------------------------------- the invariant under path faults

TEST_F(ClusterTest, OwnershipHoldsWhileTheOwnersPathsFailAndMovesBackAndForth) {
    Start(ArbitrationMode::Persistent);
    ASSERT_TRUE(arbiterA_->Arbitrate());
    ExpectAgreement("start");

    IoLoadOptions io;
    io.lun = kLun;
    io.threads = 2;
    io.verify = true;
    io.readPercent = 30;
    io.spanBytes = 4ull << 20;
    io.requestsPerThread = 16;

    for (int round = 0; round < 2; ++round) {
        // Ownership changes hands at the end of each round, so the roles follow the parity: A owns
        // in round 0, B in round 1, and the last challenge gives the LUN back to A.
        DiskArbiter& owner = round % 2 == 0 ? *arbiterA_ : *arbiterB_;
        DiskArbiter& other = round % 2 == 0 ? *arbiterB_ : *arbiterA_;
        Host* ownerHost = round % 2 == 0 ? a_ : b_;
        Host* otherHost = round % 2 == 0 ? b_ : a_;
        // Each path is restored before the next one is cut, so this loop never has more than one
        // of the owner's paths down at a time.
        for (uint32_t dsmId : PathsOf(ownerHost)) {
            const std::string step = "round " + std::to_string(round) + ", path " + std::to_string(dsmId);
            ASSERT_TRUE(ownerHost->SetPathLink(dsmId, false));
            {
                // Both nodes run verified I/O at once, each in a span of its own.
                IoLoadOptions otherIo = io;
                otherIo.spanBytes = 8ull << 20;  // the owner's load stays in the first 4m
                IoLoad load(*ownerHost, io);
                IoLoad refused(*otherHost, otherIo);
                // Both loads are started before either is waited for, so the two nodes' requests
                // can overlap while the path is down.
                load.Start();
                refused.Start();
                load.Wait();
                refused.Wait();
                const IoLoadCounters c = load.Counters();
                EXPECT_EQ(c.failed, 0u) << step << ": the owner's I/O never fails for a path loss";
                EXPECT_EQ(c.mismatches, 0u) << step;
                EXPECT_EQ(c.lost + c.doubled, 0u) << step;
                const IoLoadCounters r = refused.Counters();
                EXPECT_EQ(r.failed, r.requests) << step << ": every request of the other node is refused";
                // A refused request must leave no trace either: the other node sees no mismatched,
                // lost or doubled data.
                EXPECT_EQ(r.mismatches + r.lost + r.doubled, 0u) << step;
            }
            EXPECT_TRUE(other.Io(true, 16).Conflict()) << step;
            EXPECT_TRUE(owner.Defend()) << step;
            // The node that does not own the LUN must not gain it by defending, even while the
            // owner is short of a path.
            EXPECT_FALSE(other.Defend()) << step;
            ExpectAgreement(step + " down");
            ASSERT_TRUE(ownerHost->SetPathLink(dsmId, true));
            // The owner defends once more after the link returns, since the reservation must also
            // hold when the set of usable paths grows again.
            EXPECT_TRUE(owner.Defend()) << step;
            ExpectAgreement(step + " back");
        }
        // The other node takes the disk; the old owner's I/O is refused.
        ASSERT_TRUE(other.Challenge());
        EXPECT_FALSE(owner.Defend());
        ExpectAgreement("moved in round " + std::to_string(round));
        // Writes only, and no verification, because nothing is expected to reach the disk. With
        // two threads and four requests each, all eight must fail.
        IoLoadOptions refused = io;
        refused.verify = false;
        refused.readPercent = 0;
        refused.requestsPerThread = 4;
        IoLoad load(*ownerHost, refused);
        load.Start();
        load.Wait();
        EXPECT_EQ(load.Counters().failed, load.Counters().requests);
    }
}

// ---------------------------------------------------------------- labd's cluster service

// Waits (bounded) until the condition holds.
template <typename F>
bool Eventually(F condition) {
    // The steady clock does not jump when the system time is changed. The condition is tested
    // before the deadline on each pass, so it runs at least once, and a result that turns true
    // during the last sleep still counts.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST_F(ClusterTest, ServiceShowsMovesAndHandsAStoppedNodesLunsOver) {
    registry::RegisterCalls();
    wmi::RegisterCalls();
    lab_ = std::make_unique<Lab>(ClusterDescription(), dir_.path(), kTestHost);
    lab_->Boot();
    // A local of the test body, so the service is gone before TearDown shuts down the lab it works
    // on. The fixture's own arbiters stay null in this test.
    ClusterService cluster(*lab_, ClusterOptions{10, 30});
    // Finds one node's entry under one LUN. If either is absent the result is a null Json, which
    // equals neither true nor false, so a missing node fails every comparison below.
    auto nodeOf = [&](const channel::Json& shown, const std::string& serial, const std::string& host) {
        for (const auto& l : shown["luns"])
            if (l["serial"] == serial)
                for (const auto& n : l["nodes"])
                    if (n["host"] == host) return n;
        return channel::Json();
    };
    // Asks the service afresh on each call, which is what lets Eventually watch the holder change.
    auto holderOf = [&](const std::string& serial) {
        const channel::Json now = cluster.Show();
        for (const auto& l : now["luns"])
            if (l["serial"] == serial) return l["holder"].get<std::string>();
        return std::string("?");
    };

    const channel::Json shown = cluster.Show();
    ASSERT_EQ(shown["luns"].size(), 3u) << "every LUN is shared by both nodes";
    for (const auto& l : shown["luns"]) {
        EXPECT_EQ(l["holder"], "node1");
        EXPECT_EQ(nodeOf(shown, l["serial"], "node1")["believesOwner"], true);
        EXPECT_EQ(nodeOf(shown, l["serial"], "node1")["driverReserved"], true);
        EXPECT_EQ(nodeOf(shown, l["serial"], "node2")["believesOwner"], false);
    }

    // A move: node2 takes the LUN and node1's defence learns it.
    const channel::Json moved = cluster.Move("node2", kLun);
    EXPECT_EQ(moved["luns"][0]["owner"], "node2");
    EXPECT_TRUE(Eventually([&] { return nodeOf(cluster.Show(), kLun, "node1")["believesOwner"] == false; }));
    EXPECT_TRUE(Eventually([&] { return nodeOf(cluster.Show(), kLun, "node1")["driverReserved"] == false; }))
        << "the preempted node's driver forgets the reservation at its next command";

    // node1 stops: node2 challenges for the LUNs node1 held and takes them.
    const channel::Json stopped = cluster.StopNode("node1");
    // Of the three LUNs node1 held at the start, one was moved to node2 above, which leaves two to
    // challenge for.
    EXPECT_EQ(stopped["challenged"].size(), 2u);
    for (const auto& l : lab_->san().luns()) {
        const std::string serial = l->serial();
        EXPECT_TRUE(Eventually([&] { return holderOf(serial) == "node2"; })) << serial;
        EXPECT_TRUE(Eventually([&] { return nodeOf(cluster.Show(), serial, "node2")["believesOwner"] == true; }));
    }
    EXPECT_THROW(cluster.Move("node1", ""), channel::CallError) << "a stopped node takes nothing";
    EXPECT_THROW(cluster.Move("node9", kLun), channel::CallError);
    EXPECT_THROW(cluster.StopNode("node9"), channel::CallError);
}

TEST_F(ClusterTest, ArbitrationGoesOnAcrossARestartOfANode) {
    lab_ = std::make_unique<Lab>(ClusterDescription(), dir_.path(), kTestHost);
    lab_->Boot();
    ClusterService cluster(*lab_, ClusterOptions{10, 30});
    Host* node2 = lab_->FindHost("node2");
    node2->Restart();  // its arbiters' requests fail while it is down
    // Restart has brought the host up again by the time it returns, and the same Host object
    // serves the new boot, so the pointer is still good.
    ASSERT_TRUE(node2->Running());
    const channel::Json moved = cluster.Move("node2", kLun);
    EXPECT_EQ(moved["luns"][0]["owner"], "node2") << "node2's arbiter works through the MPIO of its new boot";
}

// ---------------------------------------------------------------- labd and the lab tool

class ClusterLabdTest : public lab_test::LabdTest {
protected:
    // The base fixture supplies Lab({...}), which runs the command-line tool and returns its exit
    // code, output and error text. Within this class that name means the method, not the Lab class
    // used above.
    ClusterLabdTest() : LabdTest("kaldo-cluster-e2e") {}
    // 'lab cluster show' until the LUN's line says it, within a bound.
    bool ShownEventually(const std::string& text) {
        // Each poll runs the tool again, so the text is always looked for in fresh output.
        return Eventually([&] { return Lab({"cluster", "show"}).out.find(text) != std::string::npos; });
    }
};

TEST_F(ClusterLabdTest, StartShowMoveAndStopANode) {
    // Exit code 2 marks a command line the tool does not accept. A well-formed request that is
    // refused, such as the unknown node below, gives 1.
    EXPECT_EQ(Lab({"start", "--cluster", "--config", "x.json"}).exitCode, 2) << "one lab or the other";
    EXPECT_EQ(Lab({"cluster", "show", "--cluster"}).exitCode, 2);
    const lab::ProcessResult started = Lab({"start", "--cluster"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    EXPECT_NE(started.out.find("2 hosts"), std::string::npos) << started.out;

    lab::ProcessResult shown = Lab({"cluster", "show"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find(std::string("LUN ") + kLun + "  reserved by node1"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("  NODE   STATE    MODE        BELIEVES OWNER  DRIVER HOLDS  THROUGH"), std::string::npos)
        << shown.out;

    const lab::ProcessResult moved = Lab({"cluster", "move", "node2", kLun});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    EXPECT_EQ(moved.out, std::string("LUN ") + kLun + " is reserved by node2.\n");
    const lab::ProcessResult luns = Lab({"luns"});
    EXPECT_NE(luns.out.find("  HOST   DRIVER HOLDS  THROUGH"), std::string::npos) << luns.out;

    const lab::ProcessResult stopped = Lab({"cluster", "stop-node", "node1"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("Node node1 stopped.\n"), std::string::npos);
    EXPECT_NE(stopped.out.find("Node node2 challenges for LUN Kd7Rz0aQ3mXc.\n"), std::string::npos) << stopped.out;
    // stop-node reports that node2 challenges, not that it has won, so the new holder is waited
    // for.
    EXPECT_TRUE(ShownEventually("LUN Kd7Rz0aQ3mXc  reserved by node2"));
    EXPECT_TRUE(ShownEventually("LUN Kd7Rz0aQ3mXd  reserved by node2"));

    const lab::ProcessResult unknown = Lab({"cluster", "stop-node", "node9"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("host \"node9\" is not a node of the cluster"), std::string::npos) << unknown.err;
    EXPECT_EQ(Lab({"cluster", "move"}).exitCode, 2);
    EXPECT_EQ(Lab({"cluster"}).exitCode, 2);
    // Stops the labd that this test started, and checks that this succeeds too.
    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
}

TEST(ClusterDescriptionTest, BothNodesReachEveryLunThroughPortsOfTheirOwn) {
    const LabDescription d = ClusterDescription();
    ASSERT_EQ(d.hosts.size(), 2u);
    std::map<std::string, std::set<std::string>> lunsOf;
    std::map<std::string, std::string> hostOfInitiator;
    for (const PathDescription& p : d.wiring) {
        lunsOf[p.host].insert(p.lun);
        // The initiator name "iscsi" is not unique to one host, so it is prefixed with the host,
        // giving node1:iscsi and node2:iscsi. Without that, the two nodes would look as if they
        // shared an initiator.
        const std::string initiator = p.initiator == "iscsi" ? p.host + ":iscsi" : p.initiator;
        // emplace keeps an entry that already exists, so it->second is the first host seen with
        // this initiator, and a second host using it fails the comparison.
        auto [it, fresh] = hostOfInitiator.emplace(initiator, p.host);
        EXPECT_EQ(it->second, p.host) << initiator << " belongs to one host";
    }
    EXPECT_EQ(lunsOf["node1"], lunsOf["node2"]);
    // The sets are equal by the line before, so counting one of them against the described LUNs
    // covers both nodes.
    EXPECT_EQ(lunsOf["node1"].size(), d.luns.size());
    EXPECT_EQ(DefaultDescription().hosts.size(), 1u) << "the single-host default stays";
}

}  // namespace
}  // namespace lab
