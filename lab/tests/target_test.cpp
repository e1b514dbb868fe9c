// The storage systems as targets of two hosts: access state changes with
// their unit attention on every I_T nexus, the access states' refusals,
// reservations that hold across hosts, and resets from a host's port.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "lab/san/san.h"

namespace lab {
namespace {

using Bytes = std::vector<uint8_t>;

// The default lab and a second host that reaches the first LUN over iSCSI.
LabDescription TwoHostsDescription() {
    nlohmann::json j = DefaultDescriptionJson();
    j["hosts"].push_back({{"name", "host2"}, {"iscsi", {{"iqn", "iqn.1991-05.com.microsoft:host2"}, {"scsiPort", 4}}}});
    j["wiring"].push_back({{"host", "host2"},
                           {"initiator", "iscsi"},
                           {"storageSystem", "korvel-a"},
                           {"targetPort", "e0a"},
                           {"lun", j["luns"][0]["serial"]},
                           {"address", {{"port", 4}, {"bus", 0}, {"target", 0}, {"lun", 0}}}});
    return ParseDescription(j);
}

const Bytes kTur = {0x00, 0, 0, 0, 0, 0};
const Bytes kInquiry = {0x12, 0, 0, 0, 96, 0};
const Bytes kRtpg = {0xA3, 0x0A, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0};
const Bytes kRead = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
const Bytes kReserve = {0x16, 0, 0, 0, 0, 0};

struct TwoHosts : ::testing::Test {
    San san{TwoHostsDescription()};
    std::vector<SanPath*> lun0;  // every path to the first LUN, both hosts
    SanPath* host2 = nullptr;

    void SetUp() override {
        for (const auto& p : san.paths())
            if (p->lun().serial() == "Kd7Rz0aQ3mXb") lun0.push_back(p.get());
        ASSERT_EQ(lun0.size(), 6u);
        host2 = san.PathsOf("host2").at(0);
    }
    PathReply Send(SanPath* p, const Bytes& cdb, Bytes out = {}) { return p->Execute({cdb, std::move(out), 4096}); }
    static uint32_t Sense(const PathReply& r) {
        return r.sense.size() < 14 ? 0 : static_cast<uint32_t>(r.sense[2] << 16 | r.sense[12] << 8 | r.sense[13]);
    }
    // Takes the nexus's pending unit attentions.
    void Drain(SanPath* p) {
        for (int i = 0; i < 8 && !p->lun().PendingAttentions(p->Nexus()).empty(); ++i) Send(p, kTur);
    }
};

// Sense key, ASC, ASCQ in one number for comparisons.
constexpr uint32_t Key(uint8_t key, uint8_t asc, uint8_t ascq) { return uint32_t(key) << 16 | asc << 8 | ascq; }

TEST_F(TwoHosts, AStateChangeIsAnnouncedOnceOnEveryNexusAndReported) {
    // Every nexus of the first LUN, of both hosts and both systems, is known
    // before it sends anything.
    std::set<ItNexus> nexuses;
    for (SanPath* p : lun0) nexuses.insert(p->Nexus());
    const auto known = lun0[0]->lun().Nexuses();
    EXPECT_EQ(std::set<ItNexus>(known.begin(), known.end()), nexuses);

    ASSERT_EQ(san.FindSystem("korvel-a")->SetGroupState(1, kActiveNonOptimized), kActiveOptimized);
    ASSERT_EQ(san.FindSystem("korvel-b")->SetGroupState(2, kActiveOptimized), kActiveNonOptimized);
    for (SanPath* p : lun0) {
        SCOPED_TRACE(p->Nexus().Text());
        // INQUIRY does not take the unit attention; the next command does, once,
        // though two groups changed.
        EXPECT_EQ(Send(p, kInquiry).scsiStatus, SCSISTAT_GOOD);
        const PathReply first = Send(p, kTur);
        EXPECT_EQ(first.scsiStatus, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(first.srbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
        EXPECT_EQ(Sense(first), Key(SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06));
        EXPECT_EQ(Send(p, kTur).scsiStatus, SCSISTAT_GOOD);
    }
    // The other LUNs have no nexus of host2 but hear of it on host1's.
    SanPath* other = san.PathsOf("host1").back();
    ASSERT_NE(&other->lun(), &lun0[0]->lun());
    EXPECT_EQ(Sense(Send(other, kRead)), Key(SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06));

    // REPORT TARGET PORT GROUPS gives the new states, marked as changed by an
    // implicit transition, the untouched group as it was.
    const Bytes d = Send(lun0[0], kRtpg).data;
    EXPECT_EQ(d, (Bytes{0, 0, 0, 44,                                                        // return data length
                        0x01, 0x0F, 0, 1, 0, 0x02, 0, 2, 0, 0, 0x01, 0x01, 0, 0, 0x01, 0x02,  // group 1: 0a 0b
                        0x00, 0x0F, 0, 3, 0, 0x00, 0, 1, 0, 0, 0x03, 0x01,                    // group 3: e0a
                        0x00, 0x0F, 0, 2, 0, 0x02, 0, 2, 0, 0, 0x02, 0x01, 0, 0, 0x02, 0x02}));  // korvel-b's group 2

    // Setting the state a group has is no transition: nothing to announce.
    ASSERT_TRUE(san.FindSystem("korvel-a")->SetGroupState(1, kActiveNonOptimized));
    EXPECT_EQ(Send(lun0[0], kTur).scsiStatus, SCSISTAT_GOOD);
    EXPECT_FALSE(san.FindSystem("korvel-a")->SetGroupState(9, kStandby));
}

TEST_F(TwoHosts, APortRefusesWhatItsAccessStateDoesNotAllow) {
    SanPath* viaA = lun0[0];  // korvel-a:0a, group 1
    ASSERT_EQ(viaA->port().group, 1);
    struct Row {
        uint8_t state;
        Bytes cdb;
        uint32_t expected;  // 0: GOOD
    };
    const Bytes prIn = {0x5E, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    const Row rows[] = {
        {kStandby, kTur, Key(SCSI_SENSE_NOT_READY, 0x04, 0x0B)},
        {kStandby, kRead, Key(SCSI_SENSE_NOT_READY, 0x04, 0x0B)},
        {kStandby, kInquiry, 0},
        {kStandby, kRtpg, 0},
        {kStandby, prIn, 0},
        {kUnavailable, prIn, Key(SCSI_SENSE_NOT_READY, 0x04, 0x0C)},
        {kUnavailable, kRtpg, 0},
        {kTransitioning, kRead, Key(SCSI_SENSE_NOT_READY, 0x04, 0x0A)},
        {kOffline, kTur, Key(SCSI_SENSE_NOT_READY, 0x04, 0x12)},
        {kActiveNonOptimized, kRead, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(AccessStateName(r.state) + " " + std::to_string(r.cdb[0]));
        san.FindSystem("korvel-a")->SetGroupState(1, r.state);
        for (SanPath* p : lun0) Drain(p);  // the unit attention of the change
        const PathReply reply = Send(viaA, r.cdb);
        EXPECT_EQ(reply.scsiStatus, r.expected ? SCSISTAT_CHECK_CONDITION : SCSISTAT_GOOD);
        EXPECT_EQ(Sense(reply), r.expected);
        // The partner's port is not touched.
        EXPECT_EQ(Send(lun0[1], kRead).scsiStatus, SCSISTAT_GOOD);
    }
}

TEST_F(TwoHosts, AReservationHoldsAcrossHostsUntilAResetBreaksIt) {
    SanPath* host1 = lun0[0];
    ASSERT_EQ(Send(host1, kReserve).scsiStatus, SCSISTAT_GOOD);
    // host2 is refused everything but what describes the LUN.
    EXPECT_EQ(Send(host2, kRead).scsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(Send(host2, kRead).srbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(Send(host2, kTur).scsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(Send(host2, kInquiry).scsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(Send(host2, kRtpg).scsiStatus, SCSISTAT_GOOD);
    // So is host1 through its other paths: each is its own nexus.
    EXPECT_EQ(Send(lun0[1], kRead).scsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(Send(host1, kRead).scsiStatus, SCSISTAT_GOOD);

    // A bus reset from host2's port breaks the reservation; every nexus of
    // the LUN hears of it once.
    ASSERT_TRUE(host2->Reset(ResetScope::Bus));
    EXPECT_FALSE(host1->lun().Reservations().reserved);
    for (SanPath* p : lun0) {
        EXPECT_EQ(Sense(Send(p, kRead)), Key(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x02));
        EXPECT_EQ(Send(p, kRead).scsiStatus, SCSISTAT_GOOD);
    }
    // host1's other LUNs are not behind host2's bus.
    EXPECT_EQ(Send(san.PathsOf("host1").back(), kRead).scsiStatus, SCSISTAT_GOOD);

    // A LUN reset and a target reset clear it too (29/03); a reset cannot
    // cross a dead link.
    ASSERT_EQ(Send(host2, kReserve).scsiStatus, SCSISTAT_GOOD);
    host1->faults().SetLinkDown(true);
    EXPECT_FALSE(host1->Reset(ResetScope::LogicalUnit));
    host1->faults().SetLinkDown(false);
    ASSERT_TRUE(host1->Reset(ResetScope::LogicalUnit));
    EXPECT_EQ(Sense(Send(host2, kTur)), Key(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x03));
    ASSERT_EQ(Send(host2, kReserve).scsiStatus, SCSISTAT_GOOD);
    ASSERT_TRUE(host2->Reset(ResetScope::Target));
    EXPECT_FALSE(host1->lun().Reservations().reserved);

    // Persistent reservations survive resets.
    Bytes registerA(24, 0);
    registerA[15] = 0x11;
    Drain(host1);
    ASSERT_EQ(Send(host1, {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0}, registerA).scsiStatus, SCSISTAT_GOOD);
    Bytes reserveA(24, 0);
    reserveA[7] = 0x11;
    ASSERT_EQ(Send(host1, {0x5F, 0x01, 0x06, 0, 0, 0, 0, 0, 24, 0}, reserveA).scsiStatus, SCSISTAT_GOOD);
    ASSERT_TRUE(host1->Reset(ResetScope::Bus));
    const ReservationState after = host1->lun().Reservations();
    ASSERT_TRUE(after.persistent);
    EXPECT_EQ(after.persistent->holder, host1->Nexus());
    EXPECT_EQ(host2->lun().PendingAttentions(host2->Nexus()), (std::vector<uint16_t>{0x2903, 0x2902}));
    Drain(host2);
    EXPECT_EQ(Send(host2, kRead).scsiStatus, SCSISTAT_RESERVATION_CONFLICT);
}

TEST_F(TwoHosts, StateChangesRacingCommandsAnnounceEachChangeAtMostOncePerNexus) {
    // Readers on every path of the LUN while the partners trade their groups:
    // each reply is data or the unit attention; a nexus sees no more unit
    // attentions than there were changes, and after the last one every nexus
    // has heard of it.
    constexpr int kChanges = 40;
    std::atomic<bool> done{false};
    std::vector<std::atomic<int>> attentions(lun0.size());
    std::atomic<int> other{0}, reads{0};
    std::vector<std::thread> readers;
    for (size_t i = 0; i < lun0.size(); ++i)
        readers.emplace_back([&, i] {
            while (!done) {
                const PathReply r = Send(lun0[i], kRead);
                ++reads;
                if (r.scsiStatus == SCSISTAT_GOOD) continue;
                if (Sense(r) == Key(SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06)) ++attentions[i];
                else ++other;
            }
        });
    StorageSystem* a = san.FindSystem("korvel-a");
    // The readers are under way before the first change (bounded wait).
    for (int spin = 0; spin < 1000000 && reads < 100; ++spin) std::this_thread::yield();
    for (int n = 0; n < kChanges; ++n) {
        a->SetGroupState(1, n % 2 ? kActiveOptimized : kActiveNonOptimized);
        for (int before = reads, spin = 0; spin < 100000 && reads < before + 6; ++spin) std::this_thread::yield();
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(other.load(), 0);
    for (size_t i = 0; i < lun0.size(); ++i) {
        const int pending = static_cast<int>(lun0[i]->lun().PendingAttentions(lun0[i]->Nexus()).size());
        EXPECT_LE(pending, 1);
        EXPECT_LE(attentions[i].load() + pending, kChanges);
        EXPECT_GE(attentions[i].load() + pending, 1);
    }
}

}  // namespace
}  // namespace lab
