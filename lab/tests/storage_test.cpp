// The storage systems as SCSI targets: their answers to each command, the
// data they keep, and the faults injected on a path.
#include <gtest/gtest.h>

#include <thread>

#include "lab/san/faults.h"
#include "lab/san/san.h"
#include "lab/san/storage.h"

namespace lab {
namespace {

using Bytes = std::vector<uint8_t>;

// Commands sent straight to a StorageSystem below carry this one port name, so those tests act as
// a single initiator.
const std::string kHost1 = "10:00:00:11:5e:20:10:01";  // an initiator port

// The group numbers must agree in two places: the groups list declares 1 and 3, and the ports
// place themselves in them. The INQUIRY test reads relative port 1 and group 1 back from port 0a,
// so changing either here breaks it.
StorageSystemConfig SystemA() {
    StorageSystemConfig c;
    c.name = "korvel-a";
    c.partner = "korvel-b";
    c.cfMode = 7;
    c.release = "7.3.1";
    c.iqn = "iqn.1992-08.com.korvel:sn.101";
    c.groups = {{1, kActiveOptimized}, {3, kActiveOptimized}};
    TargetPortConfig fc;
    fc.name = "0a";
    fc.relativeId = 1;
    fc.group = 1;
    fc.wwpn = 0x500A098100000001ull;
    TargetPortConfig is;
    is.name = "e0a";
    is.protocol = PortProtocol::Iscsi;
    is.relativeId = 3;
    is.group = 3;
    is.portalGroupTag = 1000;
    c.ports = {fc, is};
    return c;
}

// Group 2 starts non-optimized, which the port group report shows as state 1. Its group and
// relative port ids differ from those of korvel-a, because both systems appear together in one
// report.
StorageSystemConfig SystemB() {
    StorageSystemConfig c;
    c.name = "korvel-b";
    c.partner = "korvel-a";
    c.release = "7.3.1";
    c.groups = {{2, kActiveNonOptimized}};
    TargetPortConfig fc;
    fc.name = "0a";
    fc.relativeId = 0x101;
    fc.group = 2;
    c.ports = {fc};
    return c;
}

// gtest builds a new fixture for each test, so blocks written or states changed in one test don't
// reach the next. The LUN is declared after the systems because its initializer takes the address
// of a, and members are built in declaration order.
struct Target : ::testing::Test {
    StorageSystem a{SystemA()};
    StorageSystem b{SystemB()};
    // 1000 blocks of 512 bytes.
    LogicalUnit lun{LunConfig{"K1tPq0Zx9a2B", "/vol/vol1/lun0", 512000, 512}, &a};

    // Each system needs the other's address, so they are linked only once both exist. Without the
    // link korvel-a could not report group 2, which is configured on korvel-b alone.
    void SetUp() override {
        a.SetPartner(&b);
        b.SetPartner(&a);
    }
    // Sends one command through port 0a of korvel-a. The room is how many bytes the initiator can
    // take back; the default of 4096 holds 8 blocks. A write passes its data as out and can give a
    // room of 0.
    ScsiReply Run(Bytes cdb, uint32_t room = 4096, Bytes out = {}) {
        return a.Execute(kHost1, *a.FindPort("0a"), lun, ScsiRequest{std::move(cdb), std::move(out), room});
    }
};

Bytes Sense(uint8_t key, uint8_t asc) { return scsi::FixedSense(key, asc, 0); }

TEST_F(Target, AnswersEachCommandAsATargetDoes) {
    const Bytes none;
    const Bytes illegalOpcode = Sense(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND);
    const Bytes invalidField = Sense(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB);
    const Bytes outOfRange = Sense(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_BLOCK);
    // A row checks the status, the exact sense bytes and only the length of the data; the tests
    // that follow look at the contents.
    struct Case {
        const char* what;
        Bytes cdb;
        uint8_t status;
        Bytes sense;
        size_t dataLength;
    };
    // The LUN's last block is 999, or 0x03E7, so READ(10) there succeeds with a count of 1 and
    // fails with 2. READ(6) of 256 blocks needs 131072 bytes against a room of 4096. The READ(16)
    // address is 2^32: cut to 32 bits it would become block 0 and wrongly succeed. The serial
    // number page is a 4-byte header plus 12 characters. The port group report is a 4-byte header
    // plus three groups, each 8 bytes and 4 for its one port.
    const Case cases[] = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, SCSISTAT_GOOD, none, 0},
        {"standard INQUIRY, 96 bytes", {0x12, 0, 0, 0, 96, 0}, SCSISTAT_GOOD, none, 96},
        {"standard INQUIRY cut to 36", {0x12, 0, 0, 0, 36, 0}, SCSISTAT_GOOD, none, 36},
        {"INQUIRY page code without EVPD", {0x12, 0, 0x80, 0, 96, 0}, SCSISTAT_CHECK_CONDITION, invalidField, 0},
        {"VPD page list", {0x12, 1, 0x00, 0, 255, 0}, SCSISTAT_GOOD, none, 7},
        {"VPD unit serial number", {0x12, 1, 0x80, 0, 255, 0}, SCSISTAT_GOOD, none, 16},
        {"VPD page not supported", {0x12, 1, 0xB0, 0, 255, 0}, SCSISTAT_CHECK_CONDITION, invalidField, 0},
        {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSISTAT_GOOD, none, 8},
        {"READ CAPACITY(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, SCSISTAT_GOOD, none, 32},
        {"SERVICE ACTION IN, other action", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0},
         SCSISTAT_CHECK_CONDITION, invalidField, 0},
        {"READ(10) last block", {0x28, 0, 0, 0, 0x03, 0xE7, 0, 0, 1, 0}, SCSISTAT_GOOD, none, 512},
        {"READ(10) past the end", {0x28, 0, 0, 0, 0x03, 0xE7, 0, 0, 2, 0}, SCSISTAT_CHECK_CONDITION, outOfRange, 0},
        {"READ(6) of 0 is 256 blocks, more than the room", {0x08, 0, 0, 0, 0, 0}, SCSISTAT_CHECK_CONDITION, invalidField, 0},
        {"READ(12) two blocks", {0xA8, 0, 0, 0, 0, 5, 0, 0, 0, 2, 0, 0}, SCSISTAT_GOOD, none, 1024},
        {"READ(16) LBA beyond 32 bits", {0x88, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0},
         SCSISTAT_CHECK_CONDITION, outOfRange, 0},
        {"WRITE(10) without data", {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SCSISTAT_CHECK_CONDITION,
         Sense(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_PARAMETER_LIST_LENGTH), 0},
        {"unknown operation code", {0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSISTAT_CHECK_CONDITION, illegalOpcode, 0},
        {"empty CDB", {}, SCSISTAT_CHECK_CONDITION, illegalOpcode, 0},
        {"CDB shorter than its group", {0x28, 0, 0}, SCSISTAT_CHECK_CONDITION, invalidField, 0},
        {"REPORT TARGET PORT GROUPS", {0xA3, 0x0A, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0}, SCSISTAT_GOOD, none, 4 + 12 + 12 + 12},
    };
    for (const auto& c : cases) {
        // Names the failing row in gtest's output, since the expectations are the same lines for
        // every row.
        SCOPED_TRACE(c.what);
        ScsiReply r = Run(c.cdb);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.sense, c.sense);
        EXPECT_EQ(r.data.size(), c.dataLength);
    }
}

TEST_F(Target, InquiryNamesTheProductAndTheLun) {
    // A variable named std doesn't hide the namespace in std::string below: a name in front of ::
    // is looked up only among namespaces, types and templates.
    ScsiReply std = Run({0x12, 0, 0, 0, 96, 0});
    ASSERT_EQ(std.data.size(), 96u);
    EXPECT_EQ(std.data[0], 0x00);                        // direct-access block device
    EXPECT_EQ(std.data[5] & 0x30, 0x10);                 // implicit ALUA
    // The text fields have fixed widths and are padded with spaces, without a terminating zero, so
    // the padding is part of the expected value.
    EXPECT_EQ(std::string(std.data.begin() + 8, std.data.begin() + 16), "KORVEL  ");
    EXPECT_EQ(std::string(std.data.begin() + 16, std.data.begin() + 32), "LUN             ");
    // The release "7.3.1" loses its dots to fit the four-byte revision field, and one space fills
    // the rest.
    EXPECT_EQ(std::string(std.data.begin() + 32, std.data.begin() + 36), "731 ");

    ScsiReply serial = Run({0x12, 1, 0x80, 0, 255, 0});
    EXPECT_EQ(std::string(serial.data.begin() + 4, serial.data.end()), "K1tPq0Zx9a2B");

    // Device identifiers: walk the designators and find the relative target
    // port (type 4) and the target port group (type 5) of the port asked.
    ScsiReply ids = Run({0x12, 1, 0x83, 0, 255, 0});
    ASSERT_GE(ids.data.size(), 4u);
    // Bytes 2 and 3 hold the page length, which doesn't count the 4-byte header. The check also
    // confirms that the page was not cut, so the walk below sees whole designators.
    ASSERT_EQ(ids.data.size(), 4u + (ids.data[2] << 8 | ids.data[3]));
    // No designator can yield -1, so a missing one fails the comparison below instead of passing
    // as id 0.
    int relative = -1, group = -1;
    bool t10 = false;
    // A designator is a 4-byte header, whose last byte gives the length of the identifier,
    // followed by that identifier. The condition makes sure a header is complete before its length
    // is read.
    for (size_t at = 4; at + 4 <= ids.data.size(); at += 4 + ids.data[at + 3]) {
        const uint8_t type = ids.data[at + 1] & 0x0F;
        const uint8_t* id = &ids.data[at + 4];
        if (type == 1) t10 = std::string(id, id + ids.data[at + 3]) == "KORVEL  K1tPq0Zx9a2B";
        // Types 4 and 5 have four-byte identifiers with the number in the last two bytes, high
        // byte first.
        if (type == 4) relative = id[2] << 8 | id[3];
        if (type == 5) group = id[2] << 8 | id[3];
    }
    EXPECT_TRUE(t10);
    EXPECT_EQ(relative, 1);
    EXPECT_EQ(group, 1);

    // An allocation length shorter than the page cuts it.
    EXPECT_EQ(Run({0x12, 1, 0x83, 0, 6, 0}).data.size(), 6u);
    // So does the initiator's room.
    EXPECT_EQ(Run({0x12, 0, 0, 0, 96, 0}, 20).data.size(), 20u);
}

TEST_F(Target, ReportsCapacityInBothForms) {
    Bytes c10 = Run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}).data;
    // READ CAPACITY gives the address of the last block, not the number of blocks: 1000 blocks
    // give 999.
    EXPECT_EQ(c10, (Bytes{0, 0, 0x03, 0xE7, 0, 0, 0x02, 0x00}));  // last LBA 999, 512-byte blocks
    Bytes c16 = Run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}).data;
    // Only the 8-byte address and the 4-byte block length are compared, out of the 32 bytes
    // returned.
    EXPECT_EQ(Bytes(c16.begin(), c16.begin() + 12), (Bytes{0, 0, 0, 0, 0, 0, 0x03, 0xE7, 0, 0, 0x02, 0x00}));

    // A LUN past 2 TiB reports 0xFFFFFFFF in the 10-byte form and the real
    // last block in the 16-byte form.
    LogicalUnit big{LunConfig{"big", "/vol/v/big", (5ull << 40), 512}, &a};
    ScsiRequest r10{{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 8};
    EXPECT_EQ(a.Execute(kHost1, *a.FindPort("0a"), big, r10).data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0x02, 0x00}));
    ScsiRequest r16{{0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, {}, 32};
    // 5 TiB in 512-byte blocks is 5 * 2^31 blocks, so the last one is 0x27FFFFFFF. The allocation
    // length of 12 in the CDB cuts the reply to 12 bytes although the room is 32.
    EXPECT_EQ(a.Execute(kHost1, *a.FindPort("0a"), big, r16).data,
              (Bytes{0, 0, 0x00, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0x02, 0x00}));
}

TEST_F(Target, KeepsWrittenDataAcrossPortsAndSystems) {
    Bytes block(1024);
    // The values step through all 256 bytes before repeating, so data shifted by a few bytes would
    // not compare equal.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 1);

    // WRITE(10) two blocks at LBA 10 through korvel-a.
    ASSERT_EQ(Run({0x2A, 0, 0, 0, 0, 10, 0, 0, 2, 0}, 0, block).status, SCSISTAT_GOOD);
    EXPECT_EQ(lun.WrittenBlocks(), 2u);

    // Read them back with each READ size, through the partner's port too.
    ScsiRequest r6{{0x08, 0, 0, 10, 2, 0}, {}, 1024};
    EXPECT_EQ(a.Execute(kHost1, *a.FindPort("0a"), lun, r6).data, block);
    ScsiRequest r16{{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 2, 0, 0}, {}, 1024};
    // The LUN was built with korvel-a, yet korvel-b returns the same data: the blocks belong to
    // the LogicalUnit, not to the system that runs the command.
    EXPECT_EQ(b.Execute(kHost1, *b.FindPort("0a"), lun, r16).data, block);

    // Unwritten blocks read as zeros; a read that spans both sees both.
    ScsiRequest span{{0xA8, 0, 0, 0, 0, 9, 0, 0, 0, 3, 0, 0}, {}, 1536};
    // The read covers blocks 9 to 11. Block 9 was not written; 10 and 11 hold the pattern.
    Bytes got = a.Execute(kHost1, *a.FindPort("0a"), lun, span).data;
    ASSERT_EQ(got.size(), 1536u);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 512), Bytes(512, 0));
    EXPECT_EQ(Bytes(got.begin() + 512, got.end()), block);

    // WRITE(16) overwrites one of them; WRITE(6) and WRITE(12) land too.
    Bytes other(512, 0xAB);
    ASSERT_EQ(Run({0x8A, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0}, 0, other).status, SCSISTAT_GOOD);
    ASSERT_EQ(Run({0x0A, 0, 0, 20, 1, 0}, 0, other).status, SCSISTAT_GOOD);
    ASSERT_EQ(Run({0xAA, 0, 0, 0, 0, 21, 0, 0, 0, 1, 0, 0}, 0, other).status, SCSISTAT_GOOD);
    EXPECT_EQ(Run({0x28, 0, 0, 0, 0, 11, 0, 0, 1, 0}).data, other);
    EXPECT_EQ(Run({0x28, 0, 0, 0, 0, 20, 0, 0, 2, 0}).data.size(), 1024u);
    // Block 10 is next to the overwritten block 11 and must still hold its first contents.
    EXPECT_EQ(Run({0x28, 0, 0, 0, 0, 10, 0, 0, 1, 0}).data, Bytes(block.begin(), block.begin() + 512));

    // A write that would pass the end is refused whole: nothing of it lands.
    const size_t before = lun.WrittenBlocks();
    // Block 999 exists and block 1000 does not. The 1024 bytes sent match the count of 2, so the
    // range is the only ground for refusal.
    EXPECT_EQ(Run({0x2A, 0, 0, 0, 0x03, 0xE7, 0, 0, 2, 0}, 0, block).status, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(lun.WrittenBlocks(), before);
}

TEST_F(Target, ReportsTargetPortGroupsOfTheClusterPair) {
    // Sends the command anew on each call, so a state change made between two calls is visible.
    auto groups = [&] {
        Bytes d = Run({0xA3, 0x0A, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0}).data;
        std::map<int, int> states;  // group id -> state
        // A group descriptor has the state in the low half of byte 0, the group id in bytes 2 and
        // 3 and the number of ports in byte 7. Its size is 8 bytes plus 4 per port, which is the
        // step of the loop.
        for (size_t at = 4; at + 8 <= d.size(); at += 8 + 4 * d[at + 7]) states[d[at + 2] << 8 | d[at + 3]] = d[at] & 0x0F;
        return states;
    };
    // Comparing maps leaves the order of the groups in the report out of the check.
    EXPECT_EQ(groups(), (std::map<int, int>{{1, 0}, {3, 0}, {2, 1}}));
    // An access state change shows in the next report.
    ASSERT_TRUE(a.SetGroupState(1, kStandby));
    ASSERT_TRUE(b.SetGroupState(2, kActiveOptimized));
    // The report is answered although the asking port's own group 1 is now in standby.
    EXPECT_EQ(groups(), (std::map<int, int>{{1, 2}, {3, 0}, {2, 0}}));
    // A successful call yields the state the group had before, and even state 0 counts as true. An
    // id the system doesn't have, such as 9, yields nothing.
    EXPECT_FALSE(a.SetGroupState(9, kStandby));
}

// Builds its own system because the configuration is passed at construction and the fixture's
// systems have ALUA on.
TEST(TargetWithoutAlua, ReportsNoGroupsAndRefusesNothingByState) {
    StorageSystemConfig config = SystemA();
    config.alua = false;
    config.groups[0].state = kStandby;  // has no meaning without ALUA
    StorageSystem s(config);
    LogicalUnit lun{LunConfig{"K1tPq0Zx9a2B", "/vol/vol1/lun0", 512000, 512}, &s};
    auto run = [&](Bytes cdb) { return s.Execute(kHost1, *s.FindPort("0a"), lun, ScsiRequest{std::move(cdb), {}, 4096}); };

    EXPECT_EQ(run({0x12, 0, 0, 0, 96, 0}).data[5] & 0x30, 0);  // no TPGS bits
    const Bytes ids = run({0x12, 1, 0x83, 0, 255, 0}).data;
    std::vector<int> types;
    for (size_t at = 4; at + 4 <= ids.size(); at += 4 + ids[at + 3]) types.push_back(ids[at + 1] & 0x0F);
    EXPECT_EQ(types, (std::vector<int>{1, 3, 3, 4}));  // vendor, NAA, port name, relative port: no group
    // The refusal names a bad CDB field, not an unknown command: the operation code is shared by
    // several service actions, and only this action is refused.
    const ScsiReply rtpg = run({0xA3, 0x0A, 0, 0, 0, 0, 0, 0, 1, 4, 0, 0});
    EXPECT_EQ(rtpg.status, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(rtpg.sense, Sense(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_INVALID_CDB));
    // Port 0a is in group 1, which was configured as standby. With ALUA on, that state refuses
    // TEST UNIT READY, so GOOD shows that the state is ignored.
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}).status, SCSISTAT_GOOD);
}

// Eight threads write 50 blocks each, 400 writes in all. The addresses 0 to 399 are cut to one
// byte, so 256 to 399 land on blocks 0 to 143 again and 256 distinct blocks remain. Only the count
// is checked, since either of two writers may come last on a shared block.
TEST_F(Target, ConcurrentWritersKeepEveryBlock) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const uint8_t lba = static_cast<uint8_t>(t * 50 + i);
                Bytes data(512, static_cast<uint8_t>(t + 1));
                ScsiRequest w{{0x2A, 0, 0, 0, 0, lba, 0, 0, 1, 0}, data, 0};
                a.Execute(kHost1, *a.FindPort("0a"), lun, w);
            }
        });
    // The threads use the fixture by reference, so they must end before the count is read and
    // before the fixture goes away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(lun.WrittenBlocks(), 256u);  // LBAs wrap at 256 in one byte
}

// ---------------------------------------------------------------- faults

TEST(PathFaults, LinkDownAnswersEveryCommandUntilItComesBack) {
    PathFaults f;
    // An empty result means that no fault applies and the command may go on to the target.
    EXPECT_FALSE(f.Take());
    f.SetLinkDown(true);
    // Taking the answer repeatedly shows that a dead link is a lasting state, not an entry that
    // gets used up.
    for (int i = 0; i < 3; ++i) {
        auto a = f.Take();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->srbStatus, SRB_STATUS_SELECTION_TIMEOUT);
        EXPECT_EQ(a->linkStatus, kStatusDeviceNotConnected);
    }
    f.SetLinkDown(false);
    EXPECT_FALSE(f.Take());
}

TEST(PathFaults, ScriptIsConsumedInOrderOnceNTimesOrUntilCleared) {
    PathFaults f;
    f.Script(FaultAnswer::CheckCondition(SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06));   // once
    f.Script(FaultAnswer::Srb(SRB_STATUS_BUSY), 2);                                 // twice
    f.Script(FaultAnswer::CheckCondition(SCSI_SENSE_NOT_READY, 0x04, 0x01), PathFaults::kUntilCleared);

    auto first = f.Take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->scsiStatus, SCSISTAT_CHECK_CONDITION);
    // The autosense flag tells the reader of the reply that the sense bytes are filled in.
    EXPECT_EQ(first->srbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(first->sense, scsi::FixedSense(SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06));
    EXPECT_EQ(f.Take()->srbStatus, SRB_STATUS_BUSY);
    EXPECT_EQ(f.Take()->srbStatus, SRB_STATUS_BUSY);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(f.Take()->sense[2], SCSI_SENSE_NOT_READY);
    // The entry that lasts until cleared still counts as one after five takes, while the two
    // finite entries are gone.
    EXPECT_EQ(f.ScriptedAnswers(), 1u);

    // A dead link takes precedence and uses up nothing of the script.
    f.SetLinkDown(true);
    EXPECT_EQ(f.Take()->srbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    // Clear both restores the link and drops the script, so even the entry that would have lasted
    // gives no more answers.
    f.Clear();
    EXPECT_FALSE(f.LinkDown());
    EXPECT_FALSE(f.Take());
}

// The threads make 1600 attempts for 1000 answers, so the script must run dry. An answer handed
// out twice or lost would move the total away from 1000.
TEST(PathFaults, ConcurrentTakersConsumeEachAnswerOnce) {
    PathFaults f;
    f.Script(FaultAnswer::Srb(SRB_STATUS_BUSY), 1000);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (f.Take()) ++taken;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(taken.load(), 1000);
}

// ---------------------------------------------------------------- the SAN's paths

TEST(San, PathsOfTheDefaultLabShareTheLunsDataAndFailAlone) {
    // The paths belong to the San and the tests hold plain pointers to them, so it must outlive
    // their use.
    San san(DefaultDescription());
    const auto paths = san.PathsOf("host1");
    ASSERT_EQ(paths.size(), 15u);
    EXPECT_TRUE(san.PathsOf("host9").empty());

    // The first LUN's paths: write through one, read through every other.
    std::vector<SanPath*> lun0;
    for (SanPath* p : paths)
        if (p->lun().serial() == paths[0]->lun().serial()) lun0.push_back(p);
    ASSERT_EQ(lun0.size(), 5u);
    Bytes data(512, 0x5A);
    PathReply w = lun0[0]->Execute({{0x2A, 0, 0, 0, 0, 7, 0, 0, 1, 0}, data, 0});
    EXPECT_EQ(w.linkStatus, kStatusSuccess);
    EXPECT_EQ(w.srbStatus, SRB_STATUS_SUCCESS);
    // The loop includes the path that wrote, so all five must return the same block.
    for (SanPath* p : lun0) EXPECT_EQ(p->Execute({{0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0}, {}, 512}).data, data);

    // The path is found by its DSM ID; taking its link down fails it alone.
    SanPath* victim = san.FindPath("host1", lun0[1]->DsmId());
    ASSERT_EQ(victim, lun0[1]);
    victim->faults().SetLinkDown(true);
    PathReply dead = victim->Execute({{0x00, 0, 0, 0, 0, 0}, {}, 0});
    EXPECT_EQ(dead.linkStatus, kStatusDeviceNotConnected);
    EXPECT_EQ(dead.srbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    // This path leads to the same LUN, so its success shows that the fault belongs to the path and
    // not to the LUN.
    EXPECT_EQ(lun0[2]->Execute({{0x00, 0, 0, 0, 0, 0}, {}, 0}).srbStatus, SRB_STATUS_SUCCESS);

    // A write on the dead path reaches nothing.
    const size_t written = lun0[0]->lun().WrittenBlocks();
    // Block 9 has not been written before, so a write that got through would raise the count.
    // Rewriting block 7 would leave it unchanged and prove nothing.
    victim->Execute({{0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0}, data, 0});
    EXPECT_EQ(lun0[0]->lun().WrittenBlocks(), written);
    victim->faults().Clear();

    // The target's own errors come back as the port reports them.
    PathReply bad = victim->Execute({{0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0});
    // The link status tells only whether the command could be delivered. An error from the target
    // shows in the SRB status, the SCSI status and the sense data instead.
    EXPECT_EQ(bad.linkStatus, kStatusSuccess);
    EXPECT_EQ(bad.srbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(bad.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(bad.sense, Sense(SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ADSENSE_ILLEGAL_COMMAND));

    // A scripted answer is given once, then the target answers again.
    victim->faults().Script(FaultAnswer::CheckCondition(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00));
    EXPECT_EQ(victim->Execute({{0x00, 0, 0, 0, 0, 0}, {}, 0}).sense, scsi::FixedSense(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0));
    EXPECT_EQ(victim->Execute({{0x00, 0, 0, 0, 0, 0}, {}, 0}).srbStatus, SRB_STATUS_SUCCESS);
}

}  // namespace
}  // namespace lab
