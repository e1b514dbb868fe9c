// The iSCSI session lookup through the discovery library of a host in
// process: the default lab's session of two connections, and mappings and
// sessions set for one case each.
#include <gtest/gtest.h>

#include "hostlookup/iscsi_lookup.h"
#include "lookup_host.h"

namespace hostlookup {
namespace {

using testing::LookupHost;

// The session has two connections and the lookup overwrites the first with the second, so the
// address and socket expected here are the second's.
TEST(IscsiLookup, DefaultLabPathHasTheLastConnection) {
    LookupHost host;
    IscsiDiscovery library;
    IscsiPathInfo info;
    ASSERT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kBrask, &info), IscsiLookup::kFound);
    EXPECT_EQ(info.initiatorName, u"MS-iSCSI");
    EXPECT_EQ(info.initiatorNodeName, u"iqn.1991-05.com.microsoft:host1");
    EXPECT_EQ(info.connectionAddress, u"192.0.2.101");
    EXPECT_EQ(info.connectionSocket, 49153);

    // A fresh result, so the name can only come from this call.
    IscsiPathInfo service;
    ASSERT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kService, &service), IscsiLookup::kFound);
    EXPECT_EQ(service.initiatorName, u"MS-iSCSI-Initiator-0000_0");

    // Shared by both calls, since a lookup that finds no mapping returns before it writes
    // anything. Target 9 and port 2 each break one part of the match.
    IscsiPathInfo none;
    EXPECT_EQ(LookupIscsiPath(library, 4, 0, 9, InitiatorNames::kBrask, &none), IscsiLookup::kNoMapping);
    EXPECT_EQ(LookupIscsiPath(library, 2, 0, 0, InitiatorNames::kBrask, &none), IscsiLookup::kNoMapping);
    EXPECT_TRUE(none.initiatorName.empty());
}

// Bus and target keep their defaults, which the lookups below match as 0 and 0. The session number
// goes into the first byte of the id.
lab::IscsiTargetMapping Mapping(std::string initiator, std::string device, uint8_t session) {
    lab::IscsiTargetMapping m;
    m.initiatorName = std::move(initiator);
    m.osDeviceName = std::move(device);
    m.sessionId[0] = session;
    m.luns = {0};
    return m;
}

// Belongs to a Mapping made with the same number: the lookup compares the whole id, and the
// remaining bytes are defaults on both sides.
lab::IscsiSession Session(uint8_t id, std::vector<lab::IscsiConnection> connections) {
    lab::IscsiSession s;
    s.sessionId[0] = id;
    s.initiatorName = "iqn.test";
    s.connections = std::move(connections);
    return s;
}

// The device prefix matches in any case and with one or two leading backslashes, but not when it
// is absent. Scsi14 must not pass for port 4, which a match on the last digit would allow.
TEST(IscsiLookup, InitiatorNamesAndDeviceNames) {
    struct Case {
        std::string initiator, device;
        IscsiLookup result;
        std::u16string brask, service;
    } cases[] = {
        {"Root\\ISCSIPRT\\0000_0", "\\\\.\\Scsi4:", IscsiLookup::kFound, u"MS-iSCSI", u"MS-iSCSI-Initiator-0000_0"},
        {"Root\\SCSIADAPTER\\0000_0", "\\\\.\\SCSI4:", IscsiLookup::kFound, u"MS-iSCSI", u"MS-iSCSI-Initiator-0000_0"},
        {"PCI\\VEN_1077&DEV_4050\\3", "\\.\\Scsi4:", IscsiLookup::kFound, u"Qlogic HBA Adapter",
         u"PCI\\VEN_1077&DEV_4050\\3"},
        {"PCI\\VEN_8086&DEV_10D3\\1", "\\\\.\\scsi4:", IscsiLookup::kFound, u"PCI\\VEN_8086&DEV_10D3\\1",
         u"PCI\\VEN_8086&DEV_10D3\\1"},
        {"Root\\ISCSIPRT\\0000_0", "\\\\.\\Scsi14:", IscsiLookup::kNoMapping, u"", u""},
        {"Root\\ISCSIPRT\\0000_0", "Scsi4:", IscsiLookup::kNoMapping, u"", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.initiator + " " + c.device);
        LookupHost host;
        host.win32().SetIscsi({Mapping(c.initiator, c.device, 1)}, {Session(1, {{"10.0.0.1", "", 1, 3260}})});
        IscsiDiscovery library;
        // Both name sets are asked of one host, so a difference between the results comes from the
        // names argument alone.
        IscsiPathInfo b, s;
        EXPECT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kBrask, &b), c.result);
        EXPECT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kService, &s), c.result);
        // Where no mapping is found both names must still be empty, hence the empty texts in the
        // last two cases.
        EXPECT_EQ(b.initiatorName, c.brask);
        EXPECT_EQ(s.initiatorName, c.service);
    }
}

// Walks through the results short of success, first by status and then by missing data.
TEST(IscsiLookup, StatusesAndMissingData) {
    {
        LookupHost host;
        IscsiDiscovery library;
        IscsiPathInfo info;
        // Nonzero, yet accepted for mappings: the list is used as with status 0. The second
        // argument sets the status of the session list.
        for (uint32_t status : {4u, 16u, 20u}) {
            host.win32().SetIscsiStatus(status, 0);
            EXPECT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kBrask, &info), IscsiLookup::kFound) << status;
        }
        // Not an accepted status. Getting kQueryFailed and not kNoMappingData shows that the
        // sizing call still reported a size, so the failure was found on the filling call.
        host.win32().SetIscsiStatus(5, 0);
        EXPECT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kBrask, &info), IscsiLookup::kQueryFailed);
        // A failing session list leaves the initiator named, the connection untouched.
        host.win32().SetIscsiStatus(0, 0xEFFF0003u);
        std::vector<std::string> log;
        // A new result is needed, because info already holds an address from the lookups that
        // succeeded.
        IscsiPathInfo failed;
        EXPECT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kBrask, &failed,
                                  [&](std::string_view l) { log.emplace_back(l); }),
                  IscsiLookup::kSessionFailed);
        EXPECT_EQ(failed.initiatorName, u"MS-iSCSI");
        EXPECT_TRUE(failed.connectionAddress.empty());
        // One line, because GetSessionList returns after its own sizing call and does not go on to
        // Fetch. The status qualifies for the log since 0xEFFF masked with 0xFFF is 0xFFF.
        EXPECT_EQ(log.size(), 1u);
    }
    {
        LookupHost host;
        host.win32().SetIscsi({}, {});
        // The same library object serves all three setups, so each lookup has to query afresh and
        // keep nothing from the last.
        IscsiDiscovery library;
        IscsiPathInfo info;
        EXPECT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kBrask, &info), IscsiLookup::kNoMappingData);
        host.win32().SetIscsi({Mapping("Root\\ISCSIPRT\\0000_0", "\\\\.\\Scsi4:", 1)}, {});
        EXPECT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kBrask, &info), IscsiLookup::kNoSessionData);
        // The mapping names session 1 and the host has session 2 alone, so the list is there but
        // nothing in it matches.
        host.win32().SetIscsi({Mapping("Root\\ISCSIPRT\\0000_0", "\\\\.\\Scsi4:", 1)}, {Session(2, {})});
        EXPECT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kBrask, &info), IscsiLookup::kNoSession);
    }
}

TEST(IscsiLookup, AHostWithoutTheInitiatorFailsTheLookup) {
    lab::LabDescription d = lab::DefaultDescription();
    d.hosts[0].iscsi.reset();
    // The iSCSI paths go together with the initiator, so that no wiring refers to what the host no
    // longer has.
    std::erase_if(d.wiring, [](const lab::PathDescription& p) { return p.IsIscsi(); });
    LookupHost host(d);
    IscsiDiscovery library;
    IscsiPathInfo info;
    // A library that cannot be loaded leaves the size at zero, which Fetch reports as empty; hence
    // kNoMappingData and not kQueryFailed.
    EXPECT_EQ(LookupIscsiPath(library, 4, 0, 0, InitiatorNames::kBrask, &info), IscsiLookup::kNoMappingData);
    ULONG size = 0, count = 0;
    // Asked directly, the library object does give the load error that the lookup result hides.
    EXPECT_EQ(library.GetIScsiSessionList(&size, &count, nullptr), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

// Pins down what Fetch builds on: a call without a buffer reports the size and count needed, along
// with ERROR_INSUFFICIENT_BUFFER.
TEST(IscsiLookup, QueriesFollowTheSizeProtocol) {
    LookupHost host;
    IscsiDiscovery library;
    ULONG size = 0, count = 0;
    EXPECT_EQ(library.GetIScsiSessionList(&size, &count, nullptr), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(count, 1u);
    // More than the fixed records of one session and two connections, since the texts they point
    // to lie in the same buffer.
    EXPECT_GT(size, sizeof(ISCSI_SESSION_INFOW) + 2 * sizeof(ISCSI_CONNECTION_INFOW));
    // One byte short is the tightest case that must be refused.
    std::vector<uint8_t> small(size - 1);
    ULONG smaller = size - 1;
    EXPECT_EQ(library.GetIScsiSessionList(&smaller, &count, reinterpret_cast<PISCSI_SESSION_INFOW>(small.data())),
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The call writes the needed size over its argument, which is why Fetch hands over a copy of
    // its buffer length.
    EXPECT_EQ(smaller, size);
}

}  // namespace
}  // namespace hostlookup
