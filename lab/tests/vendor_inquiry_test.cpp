// The vendor-unique inquiry C0: each page's allocation length and what it
// carries, the signature it echoes and the CDBs it refuses.
#include <gtest/gtest.h>

#include <cstring>

#include "lab/san/storage.h"
#include "lab/san/vendor_inquiry.h"

namespace lab {
namespace {

using Bytes = std::vector<uint8_t>;

StorageSystemConfig System(const std::string& name, const std::string& partner, uint16_t group) {
    StorageSystemConfig c;
    c.name = name;
    c.partner = partner;
    c.cfMode = 7;
    c.release = "7.3.1";
    c.iqn = "iqn.1992-08.com.korvel:sn.101";
    c.groups = {{group, kActiveOptimized}};
    TargetPortConfig fc;
    fc.name = "0a";
    fc.relativeId = 1;
    fc.group = group;
    fc.wwnn = 0x500A0B0065000000ull;
    fc.wwpn = 0x500A0B0065000001ull;
    TargetPortConfig is;
    is.name = "e0a";
    is.protocol = PortProtocol::Iscsi;
    is.relativeId = 2;
    is.group = group;
    is.address = "192.0.2.10";
    is.tcpPort = 3260;
    is.portalGroupTag = 1000;
    c.ports = {fc, is};
    return c;
}

struct VendorPages : ::testing::Test {
    StorageSystem a{System("korvel-a", "korvel-b", 1)};
    StorageSystem b{System("korvel-b", "korvel-a", 2)};
    LogicalUnit lun{LunConfig{"Kd7Rz0aQ3mXb", "/vol/vol1/lun0", 1ull << 30, 512}, &a};

    ScsiReply Ask(StorageSystem& s, const std::string& port, uint8_t page, uint16_t allocation, uint32_t room = 2048) {
        const Bytes cdb = {0xC0, 0x00, 0x01, 0x4B, 0x52, 0x56, page, uint8_t(allocation >> 8), uint8_t(allocation), 0x00};
        return s.Execute("10:00:00:11:5e:20:10:01", *s.FindPort(port), lun, ScsiRequest{cdb, {}, room});
    }
};

void Put(Bytes& page, size_t at, const Bytes& bytes) { std::memcpy(page.data() + at, bytes.data(), bytes.size()); }
void Put(Bytes& page, size_t at, const char* text) { std::memcpy(page.data() + at, text, std::strlen(text)); }

TEST_F(VendorPages, EachPageHasItsAllocationLengthAndCarriesItsFields) {
    struct Row {
        uint8_t page;
        uint16_t allocation;
        const char* port;
        void (*fill)(Bytes&);  // the page's fields, at their page offsets
    };
    const Row rows[] = {
        {0x00, 77, "0a", [](Bytes& p) { Put(p, 4, "korvel-a"); }},
        {0x10, 269, "0a", [](Bytes& p) { Put(p, 4, "/vol/vol1/lun0"); }},
        {0x14, 16, "0a", [](Bytes&) {}},
        {0x15, 36, "0a", [](Bytes& p) { Put(p, 4, Bytes{0, 0, 0, 0, 0x40, 0, 0, 0}); }},
        {0x20, 32, "0a",
         [](Bytes& p) {
             p[7] = 7;  // cluster failover mode
             Put(p, 8, Bytes{0x50, 0x0A, 0x0B, 0x00, 0x65, 0x00, 0x00, 0x00});
             Put(p, 16, Bytes{0x50, 0x0A, 0x0B, 0x00, 0x65, 0x00, 0x00, 0x01});
         }},
        {0x21, 21, "0a", [](Bytes& p) { Put(p, 4, "0a"); }},
        {0x22, 84, "0a", [](Bytes& p) { Put(p, 4, "7.3.1"); }},
        {0x23, 84, "0a", [](Bytes&) {}},  // the owner's port: no proxy bit
        {0x27, 85, "0a",
         [](Bytes& p) {
             p[4] = 1;
             Put(p, 12, "korvel-b");
         }},
        {0x32, 59, "0a", [](Bytes&) {}},
        {0x40, 164, "e0a",
         [](Bytes& p) {
             Put(p, 4, Bytes{0x00, 0x00, 0x03, 0xE8, 0x0C, 0xBC, 0x00, 192, 0, 2, 10});  // tag, port, IPv4
             Put(p, 15, "iqn.1992-08.com.korvel:sn.101");
         }},
        {0x41, 31, "e0a", [](Bytes& p) { Put(p, 4, "e0a"); }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.page);
        const ScsiReply reply = Ask(a, r.port, r.page, r.allocation);
        ASSERT_EQ(reply.status, SCSISTAT_GOOD);
        ASSERT_EQ(reply.data.size(), r.allocation);
        const uint16_t rest = static_cast<uint16_t>(r.allocation - 4);
        EXPECT_EQ(Bytes(reply.data.begin(), reply.data.begin() + 8),
                  (Bytes{0x00, r.page, uint8_t(rest >> 8), uint8_t(rest), 0x4B, 0x52, 0x56, 0x01}));
        const uint16_t length = static_cast<uint16_t>(r.allocation - 8);
        Bytes page(length, 0);
        page[0] = r.page;
        page[2] = static_cast<uint8_t>(length >> 8);
        page[3] = static_cast<uint8_t>(length);
        r.fill(page);
        EXPECT_EQ(Bytes(reply.data.begin() + 8, reply.data.end()), page);
    }
}

TEST_F(VendorPages, ProxyPathsPortKindsAndAllocationLengths) {
    // Through the partner's port the path is a proxy path: bit 1 of the word at page byte 48.
    const ScsiReply proxy = Ask(b, "0a", 0x23, 84);
    ASSERT_EQ(proxy.data.size(), 84u);
    EXPECT_EQ(Bytes(proxy.data.begin() + 8 + 48, proxy.data.begin() + 8 + 52), (Bytes{0, 0, 0, 2}));

    // The partner answers for the LUN in its owner's name: the storage
    // system's name and its partner are the owner's (the proxy flag above
    // and the port's own pages say which way the path goes).
    const ScsiReply name = Ask(b, "0a", 0x00, 77);
    ASSERT_EQ(name.data.size(), 77u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&name.data[8 + 4])), "korvel-a");
    const ScsiReply partner = Ask(b, "0a", 0x27, 85);
    ASSERT_EQ(partner.data.size(), 85u);
    EXPECT_EQ(partner.data[8 + 4], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&partner.data[8 + 12])), "korvel-b");

    // Fibre Channel pages through an iSCSI portal and iSCSI pages through an
    // FC port are empty: L = 4.
    for (auto [port, page] : {std::pair{"e0a", 0x20}, {"e0a", 0x21}, {"0a", 0x40}, {"0a", 0x41}}) {
        const ScsiReply r = Ask(a, port, static_cast<uint8_t>(page), 200);
        EXPECT_EQ(r.data, (Bytes{0x00, uint8_t(page), 0x00, 0x08, 0x4B, 0x52, 0x56, 0x01, uint8_t(page), 0, 0, 4}));
    }

    // A shorter allocation length, or less room, cuts the reply; a longer
    // one does not lengthen the page.
    EXPECT_EQ(Ask(a, "0a", 0x10, 20).data.size(), 20u);
    EXPECT_EQ(Ask(a, "0a", 0x10, 269, 100).data.size(), 100u);
    EXPECT_EQ(Ask(a, "0a", 0x00, 1032).data.size(), 77u);
}

TEST_F(VendorPages, RefusesAnotherSignatureAnotherFormatAndUnknownPages) {
    const Bytes invalidField = scsi::FixedSense(SCSI_SENSE_ILLEGAL_REQUEST, 0x24, 0x00);
    const Bytes cdbs[] = {
        {0xC0, 0x00, 0x01, 0x4B, 0x52, 0x57, 0x00, 0x00, 77, 0x00},  // last signature byte wrong
        {0xC0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 77, 0x00},  // no signature
        {0xC0, 0x00, 0x02, 0x4B, 0x52, 0x56, 0x00, 0x00, 77, 0x00},  // another byte 2
        {0xC0, 0x00, 0x01, 0x4B, 0x52, 0x56, 0x99, 0x04, 0x08, 0x00},  // a page the systems lack
        {0xC0, 0x00, 0x01, 0x4B, 0x52, 0x56, 0x00},                    // a short CDB
    };
    for (const Bytes& cdb : cdbs) {
        const ScsiReply r = a.Execute("10:00:00:11:5e:20:10:01", *a.FindPort("0a"), lun, ScsiRequest{cdb, {}, 2048});
        EXPECT_EQ(r.status, SCSISTAT_CHECK_CONDITION);
        EXPECT_EQ(r.sense, invalidField);
        EXPECT_TRUE(r.data.empty());
    }
}

TEST(VendorPortal, LayoutFollowsTheRelease) {
    StorageSystemConfig system = System("korvel-a", "", 1);
    LunConfig lun{"s", "/vol/v/l", 1 << 20, 512};
    TargetPortConfig portal = system.ports[1];

    // Before 7.3.1: IPv4 at 10-13, the node name at 14.
    system.release = "7.3.0";
    Bytes old = VendorPage({system, portal, lun, false}, 0x40);
    ASSERT_EQ(old.size(), 156u);
    EXPECT_EQ(Bytes(old.begin() + 8, old.begin() + 15), (Bytes{0x0C, 0xBC, 192, 0, 2, 10, 'i'}));

    // From 7.3.1: an IPv6 portal, address type 1 at 10, the address at 11-26,
    // the node name at 27.
    system.release = "7.3.1";
    portal.address = "2001:db8::a";
    Bytes v6 = VendorPage({system, portal, lun, false}, 0x40);
    EXPECT_EQ(v6[10], 1);
    EXPECT_EQ(Bytes(v6.begin() + 11, v6.begin() + 27),
              (Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&v6[27])), "iqn.1992-08.com.korvel:sn.101");
    EXPECT_EQ(v6.back(), 0);
}

TEST(VendorPortal, ReleaseNumbers) {
    const std::pair<const char*, uint32_t> rows[] = {
        {"7.3.1", 0x07030100u}, {"7.3", 0x07030000u},  {"8.0.2", 0x08000200u}, {"7.3.1P2", 0x07030100u},
        {"x7.3", 0xFFFFFFFFu},  {"", 0xFFFFFFFFu},     {"0.0", 0xFFFFFFFFu},   {"7.3.0", 0x07030000u},
    };
    for (auto [text, number] : rows) EXPECT_EQ(ReleaseNumber(text), number) << text;
}

}  // namespace
}  // namespace lab
