// One LUN's path table from LUN records made here: the column sets, the
// verbose states and weights, the portal texts, the lookups' failures,
// and the supported-policy list.
#include <gtest/gtest.h>

#include <cstring>

#include "brask_host.h"
#include "commands.h"

namespace brask::testing {
namespace {

// A LUN record with room for its paths, as the library allocates it.
class Lun {
public:
    // The vector zero-fills the record, so a field that a test leaves alone reads as 0. One path
    // more than NumberPaths is allocated, so the storage holds a first path record even for a LUN
    // with none.
    Lun(UCHAR policy, size_t paths)
        : bytes_(offsetof(ZANTOR_DISKINFO, Paths) + (paths + 1) * sizeof(ZANTOR_PATHINFO)) {
        disk()->LunInfo.ZantorLoadBalancePolicy = policy;
        disk()->NumberPaths = static_cast<ULONG>(paths);
    }
    // The pointer leads into bytes_, which is not resized after construction, so it stays good for
    // as long as the Lun lives.
    ZANTOR_DISKINFO* disk() { return reinterpret_cast<ZANTOR_DISKINFO*>(bytes_.data()); }
    ZANTOR_PATHINFO& path(size_t i) { return disk()->Paths[i]; }

    // Fills path i as a Fibre Channel path on bus 0. The port name ends in target + 1, so target 0
    // prints as 50:0a:0b:00:65:00:00:01 and target 9 ends in 0a. The weight stays 0 unless the
    // caller sets it through the returned reference.
    ZANTOR_PATHINFO& Fc(size_t i, UCHAR port, UCHAR target, UCHAR lun, UCHAR state, bool proxy, const char16_t* adapter) {
        ZANTOR_PATHINFO& p = path(i);
        p.ScsiAddress = {port, 0, target, lun};
        p.Protocol = PROT_FCP;
        p.PathState = state;
        p.Proxy = proxy;
        const UCHAR wwn[8] = {0x50, 0x0a, 0x0b, 0x00, 0x65, 0x00, 0x00, static_cast<UCHAR>(target + 1)};
        std::memcpy(p.TargetFcpPortname, wwn, 8);
        // The length plus one takes the terminator along, and the factor 2 turns UTF-16 units into
        // bytes. The text must fit the field with its terminator.
        std::memcpy(p.TargetAdapterName, adapter, (std::char_traits<char16_t>::length(adapter) + 1) * 2);
        return p;
    }
    // Fills path i as an iSCSI path on port 4. The first octet of the address is the top byte, so
    // 0xC000020A is 192.0.2.10. An address of 0 makes it an IPv6 path, whose address the caller
    // fills in.
    ZANTOR_PATHINFO& Iscsi(size_t i, UCHAR target, UCHAR lun, UCHAR state, ULONG ipv4) {
        ZANTOR_PATHINFO& p = path(i);
        p.ScsiAddress = {4, 0, target, lun};
        p.Protocol = PROT_ISCSI;
        p.PathState = state;
        p.TargetIPv4Address = ipv4;
        return p;
    }

private:
    std::vector<uint8_t> bytes_;
};

class PathTable : public BraskHost {
protected:
    std::string Print(Lun& lun, bool verbose) {
        host::HostScope scope(&host_->binding());
        BufferOutput out;
        Brask b(out);
        // The mapping must exist before the table is printed, because the LUN record holds no
        // initiator names or addresses and the rows have to look them up. It is cleared afterwards
        // so that nothing carries over to another call.
        Commands::BuildFcpMapping(b);
        Commands::PrintLunPaths(b, *lun.disk(), verbose);
        Commands::ClearFcpMapping(b);
        return out.Text();
    }
};

// A row of the short table. The two IDs are eight digits and fill their columns unpadded, and
// unlike the heading lines a row has no space before its newline.
std::string Row4(const char* a, const char* b, const std::string& c, const std::string& d, size_t w1, size_t w2) {
    return std::string(a) + " " + b + " " + Pad(c, w1) + " " + Pad(d, w2) + "\n";
}

// A DSM ID is port, bus, target and LUN, one hex byte each: port 4, target 7, LUN 1 gives
// 04000701. The nexus ID has the same first three bytes, but its last is 01 for a direct FCP path,
// 02 for a proxied one and 03 for iSCSI, hence 04000703.
TEST_F(PathTable, OnlyIpv4IscsiPathsTakeTheNarrowColumnsAndRowsKeepTheirOwnInitiator) {
    Lun lun(4, 2);
    lun.Iscsi(0, 0, 1, 1, 0xC000020A);  // 192.0.2.10
    lun.Iscsi(1, 7, 1, 2, 0x0A000001);  // target 7: no session maps it
    const std::string expected =
        "Number of Paths: 2\n" + Pad("DSM ID", 8) + " " + Pad("NexusID", 8) + " " + Pad("Initiator Address", 18) + " " +
        Pad("Target Portal", 18) + " \n" + Pad("======", 8) + " " + Pad("=======", 8) + " " +
        Pad("=================", 18) + " " + Pad("=============", 18) + " \n" +
        Row4("04000001", "04000003", "192.0.2.101", "192.0.2.10", 18, 18) +
        "************Invalid iSCSI Path info****************\n" +
        // Not the first path's initiator: its own, which the lookup did not find.
        Row4("04000701", "04000703", "", "10.0.0.1", 18, 18);
    EXPECT_EQ(Print(lun, false), expected);
}

// Under policy 2 a usable path is named by its proxy flag and not by its stored state: the passive
// direct path shows Active/Optimized, the active proxied one Active/Unoptimized. Failed and
// disabled paths keep words of their own, and the weight column reads N/A.
TEST_F(PathTable, VerboseStatesUnderASpreadingPolicy) {
    Lun lun(2, 4);
    lun.Fc(0, 2, 0, 3, DEV_PASSIVE, false, u"0a");
    lun.Fc(1, 2, 1, 3, DEV_ACTIVE, true, u"0b");
    lun.Fc(2, 3, 0, 3, DEV_FAILED, false, u"");  // a failed path: its adapter name is cleared
    // One IPv6 path widens the address columns for the whole table: eight groups of four digits
    // and seven colons make the 39 of the portal column. With LUN 3 the DSM ID also ends in 03, so
    // it equals the nexus ID here.
    ZANTOR_PATHINFO& v6 = lun.Iscsi(3, 5, 3, DEV_DISABLED, 0);
    const UCHAR address[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    std::memcpy(v6.TargetIPv6Address, address, 16);
    auto row = [](const char* state, const char* dsm, const char* nexus, const char* name, const char* addr,
                  const char* portal) {
        return Pad(state, 13) + "\t" + dsm + " " + nexus + " " + Pad(name, 28) + " " + Pad(addr, 41) + " " +
               Pad(portal, 39) + " " + Pad("N/A", 4) + "\n";
    };
    const std::string header = Pad("State", 13) + "\t" + Pad("DSM ID", 8) + " " + Pad("NexusID", 8) + " " +
                               Pad("Initiator Name", 28) + " " + Pad("Initiator Address", 41) + " " +
                               Pad("Target Portal", 39) + " " + "Path Wt." + "\n" + Pad("=====", 13) + "\t" +
                               Pad("======", 8) + " " + Pad("=======", 8) + " " + Pad("==============", 28) + " " +
                               Pad("=================", 41) + " " + Pad("=============", 39) + " " + "========\n";
    // The warning about a failed lookup comes just before the row it concerns, and that row is
    // still printed, with empty initiator columns.
    EXPECT_EQ(Print(lun, true),
              "Load Balance Policy:  ROUND ROBIN\nNumber of Paths: 4\n" + header +
                  row("Active/Optimized", "02000003", "02000001", "Emulex-XE1102-0", "10:00:00:11:5e:20:10:01",
                      "50:0a:0b:00:65:00:00:01 Slot:0a") +
                  row("Active/Unoptimized", "02000103", "02000102", "Emulex-XE1102-0", "10:00:00:11:5e:20:10:01",
                      "50:0a:0b:00:65:00:00:02 Slot:0b") +
                  row("Unavailable", "03000003", "03000001", "QLogic-QX2460-1", "21:00:00:11:6a:30:20:01",
                      "50:0a:0b:00:65:00:00:01 Slot:") +
                  "************Invalid iSCSI Path info****************\n" +
                  row("DISABLED", "04000503", "04000503", "", "", "2001:0db8:0000:0000:0000:0000:0000:0001"));
}

// Policy 5 prints the name of the stored state whatever the proxy flag says, and the real weight.
// States 0 and 10 have no name and show UNKNOWN. With FCP paths alone the address columns shrink
// to 24 and 34.
TEST_F(PathTable, FailOverPoliciesShowStateNamesAndWeightedPathsItsWeights) {
    Lun lun(5, 4);
    lun.Fc(0, 2, 0, 0, DEV_PASSIVE, false, u"0a").PathWeight = 7;
    // This weight is above 2147483647, the largest signed 32-bit value, so it comes out right only
    // when printed as unsigned.
    lun.Fc(1, 2, 1, 0, 0, false, u"0a").PathWeight = 4000000000u;
    // The portal text comes from the path record itself, so it is still complete (ending in 0a for
    // target 9) when the initiator is not found.
    lun.Fc(2, 3, 9, 0, 10, false, u"0b").PathWeight = 0;  // no adapter maps target 9
    lun.Fc(3, 3, 1, 0, DEV_FAILED, true, u"0b").PathWeight = 1;
    auto row = [](const char* state, const char* dsm, const char* nexus, const char* name, const char* addr,
                  const char* portal, const char* weight) {
        return Pad(state, 13) + "\t" + dsm + " " + nexus + " " + Pad(name, 28) + " " + Pad(addr, 24) + " " +
               Pad(portal, 34) + " " + Pad(weight, 4) + "\n";
    };
    const std::string out = Print(lun, true);
    EXPECT_EQ(out.substr(0, out.find("Number")), "Load Balance Policy:  WEIGHTED PATHS\n");
    // Only the last heading rule is followed directly by a newline, the others by padding or a
    // space, so this finds the end of the heading. The 9 skips eight equals signs and the newline.
    const size_t rows = out.find("========\n") + 9;
    EXPECT_EQ(out.substr(rows),
              row("PASSIVE", "02000000", "02000001", "Emulex-XE1102-0", "10:00:00:11:5e:20:10:01",
                  "50:0a:0b:00:65:00:00:01 Slot:0a", "7") +
                  row("UNKNOWN", "02000100", "02000101", "Emulex-XE1102-0", "10:00:00:11:5e:20:10:01",
                      "50:0a:0b:00:65:00:00:02 Slot:0a", "4000000000") +
                  "************Invalid FCP Path info****************\n" +
                  row("UNKNOWN", "03000900", "03000901", "", "", "50:0a:0b:00:65:00:00:0a Slot:0b", "0") +
                  row("FAILED", "03000100", "03000102", "QLogic-QX2460-1", "21:00:00:11:6a:30:20:01",
                      "50:0a:0b:00:65:00:00:02 Slot:0b", "1"));
}

// Verbose output replaces everything, the policy line included, with one message. The short form
// still prints the count and the heading, in the wide 41 and 39 columns, since a LUN without paths
// does not count as IPv4 only.
TEST_F(PathTable, NoPaths) {
    Lun lun(9, 0);
    EXPECT_EQ(Print(lun, true), "No path information to display\n\n");
    EXPECT_EQ(Print(lun, false), "Number of Paths: 0\n" + Pad("DSM ID", 8) + " " + Pad("NexusID", 8) + " " +
                                     Pad("Initiator Address", 41) + " " + Pad("Target Portal", 39) + " \n" +
                                     Pad("======", 8) + " " + Pad("=======", 8) + " " + Pad("=================", 41) +
                                     " " + Pad("=============", 39) + " \n");
}

TEST_F(PathTable, SupportedPolicyListsOfAnyShape) {
    host::HostScope scope(&host_->binding());
    BufferOutput out;
    Brask b(out);
    ULONG codes[LBP_MAX_DESCRIPTORS];
    _LBP_DESCRIPTOR_LIST list{};
    for (ULONG i = 0; i < LBP_MAX_DESCRIPTORS; ++i) {
        codes[i] = i % 10;  // 0 and 9 print nothing
        // Every third pointer is null and must be skipped without ending the list: entry 2 is
        // null, yet entry 3 still prints ROUND ROBIN WITH SUBSET. The others point into codes,
        // which must outlive the list.
        list.LBPDescriptors[i] = i % 3 == 2 ? nullptr : &codes[i];
    }
    list.ulNumberDescriptors = 45;  // more than the record holds: only its 40 are read
    Commands::PrintSupportedPolicies(b, list);
    std::string expected;
    // Indexed by policy code. Codes 7 and 8 share one text, and code 6 has an underscore here
    // where PolicyName gives a space, so the two sets of names are not interchangeable.
    const char* names[] = {"", " FAILOVER\n", " ROUND ROBIN\n", " ROUND ROBIN WITH SUBSET\n", " LEAST QUEUE DEPTH\n",
                           " WEIGHTED PATHS\n", " LEAST_BLOCKS\n", " AUTO ASSIGNED\n", " AUTO ASSIGNED\n", ""};
    for (ULONG i = 0; i < LBP_MAX_DESCRIPTORS; ++i)
        if (i % 3 != 2) expected += names[i % 10];
    EXPECT_EQ(out.Text(), expected);
}

TEST(PolicyWords, AndDsmIds) {
    // Policy words match in either letter case, and an unknown word such as "lb" gives 0, which is
    // no policy's code.
    EXPECT_EQ(PolicyCode(u"RS"), 3u);
    EXPECT_EQ(PolicyCode(u"Lqd"), 4u);
    EXPECT_EQ(PolicyCode(u"aa"), 8u);
    EXPECT_EQ(PolicyCode(u"lb"), 0u);
    ULONGLONG id = 0;
    EXPECT_TRUE(ParseDsmId(u"3000c05", &id));
    EXPECT_EQ(id, 0x3000c05u);
    EXPECT_TRUE(ParseDsmId(u"0X3000C05", &id));
    EXPECT_EQ(id, 0x3000c05u);
    // The whole text must be hex digits after an optional 0x: a bare prefix, a space at either end
    // or a sign is refused. The last one has 17 digits, 68 bits, too many for the 64-bit result.
    for (const char16_t* bad : {u"", u"0x", u"3000c05 ", u" 3000c05", u"-1", u"g", u"12345678901234567"})
        EXPECT_FALSE(ParseDsmId(bad, &id)) << nt::Narrow(bad);
    EXPECT_STREQ(nt::Narrow(PolicyName(6)).c_str(), " LEAST BLOCKS");
    EXPECT_STREQ(nt::Narrow(PathStateName(4)).c_str(), "PEND REMOVAL");
    EXPECT_STREQ(nt::Narrow(PathStateName(0)).c_str(), "UNKNOWN");
}

}  // namespace
}  // namespace brask::testing

namespace brask::testing {
namespace {

struct Adapter {
    std::u16string name;
    std::vector<std::u16string> portals;
};

// Builds the adapter list in the library's own records, lets MatchIscsiAdapterName rewrite a name
// that starts as "MS-iSCSI", and returns the result. Getting "MS-iSCSI" back therefore means that
// no adapter matched.
std::string Rename(const std::u16string& address, ULONG ipv4, const std::vector<Adapter>& adapters) {
    // Sized once and never grown, because the list keeps pointers to these records.
    std::vector<_ZANTOR_ISCSI_HBAINFO> records(adapters.size());
    std::vector<std::vector<_ISCSI_PORTALINFO>> portals(adapters.size());
    IscsiHbaList list;
    for (size_t i = 0; i < adapters.size(); ++i) {
        std::memset(&records[i], 0, sizeof records[i]);
        std::memcpy(records[i].AdapterName, adapters[i].name.c_str(), (adapters[i].name.size() + 1) * 2);
        for (const auto& p : adapters[i].portals) {
            _ISCSI_PORTALINFO info{};
            std::memcpy(info.Address, p.c_str(), (p.size() + 1) * 2);
            portals[i].push_back(info);
        }
        records[i].PortalInfoCount = static_cast<ULONG>(portals[i].size());
        // Taken after the last push_back for this adapter, since growing the vector would move the
        // portals and leave the pointer dangling.
        records[i].Portals = portals[i].empty() ? nullptr : portals[i].data();
        list.push_back(&records[i]);
    }
    ZANTOR_PATHINFO path{};
    // Nonzero marks an IPv4 path and 0 an IPv6 one, which decides how the addresses are compared.
    path.TargetIPv4Address = ipv4;
    WCHAR name[256] = u"MS-iSCSI";
    MatchIscsiAdapterName(address.c_str(), name, list, path);
    return nt::Narrow(name);
}

TEST(IscsiAdapterName, FromThePortalWithTheInitiatorAddress) {
    const std::u16string thirty = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234";  // 30 characters
    // No portal has the address: the name stays.
    EXPECT_EQ(Rename(u"10.0.0.9", 1, {{u"Adapter A", {u"10.0.0.1"}}}), "MS-iSCSI");
    // The suffix is the zero-based position of the matching portal within its adapter: the second
    // portal gives "-1".
    EXPECT_EQ(Rename(u"10.0.0.2", 1, {{u"Adapter A", {u"10.0.0.1", u"10.0.0.2"}}}), "Adapter A-1");
    // Longer than 26: the first 19 and the last 6.
    EXPECT_EQ(Rename(u"10.0.0.1", 1, {{thirty, {u"10.0.0.1"}}}), "ABCDEFGHIJKLMNOPQRSYZ1234-0");
    // Of two matching adapters the last decides.
    EXPECT_EQ(Rename(u"10.0.0.1", 1, {{u"First", {u"10.0.0.1"}}, {u"Second", {u"10.0.0.1"}}}), "Second-0");
    // An IPv6 path: the address is compared without its scope.
    EXPECT_EQ(Rename(u"fe80::1%11", 0, {{u"Six", {u"fe80::1"}}}), "Six-0");
    // With a nonzero IPv4 address the "%11" is not cut off, so the same two texts no longer match.
    EXPECT_EQ(Rename(u"fe80::1%11", 5, {{u"Six", {u"fe80::1"}}}), "MS-iSCSI");
    // An adapter without portals is passed over.
    EXPECT_EQ(Rename(u"10.0.0.1", 1, {{u"None", {}}, {u"Some", {u"10.0.0.1"}}}), "Some-0");
}

}  // namespace
}  // namespace brask::testing
