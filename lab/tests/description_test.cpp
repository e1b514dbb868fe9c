// The lab description: the built-in lab, and the errors that name what is
// wrong in a description a person wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "lab/san/description.h"

namespace lab {
namespace {

using nlohmann::json;

// Only the typed result is read here. Sizes are checked with ASSERT before an element is indexed,
// because a failed ASSERT ends the test where an EXPECT would go on and read past the end.
TEST(Description, DefaultLabHasOneHostTwoPartnersAndThreeLunsOnEveryKindOfPath) {
    const LabDescription d = DefaultDescription();
    ASSERT_EQ(d.hosts.size(), 1u);
    const HostDescription& h = d.hosts[0];
    EXPECT_EQ(h.name, "host1");
    EXPECT_EQ(h.os.major, 6u);
    EXPECT_EQ(h.os.minor, 1u);
    size_t fcPorts = 0;
    // Summed over the HBAs, so the count of two holds whether the ports sit on one HBA or on two.
    for (const auto& hba : h.hbas) fcPorts += hba.ports.size();
    EXPECT_EQ(fcPorts, 2u);
    // ASSERT again, because the next lines dereference iscsi.
    ASSERT_TRUE(h.iscsi);
    EXPECT_FALSE(h.iscsi->iqn.empty());
    EXPECT_EQ(h.drivers, std::vector<std::string>{"zantor"});
    // Volumes: C: on the system disk, two on one LUN each, one spanning two.
    ASSERT_EQ(h.volumes.size(), 4u);
    // An empty LUN list is how a volume on the host's own system disk is described.
    EXPECT_TRUE(h.volumes[0].luns.empty());
    // The vectors are compared in order, so this also fixes the drive letter before the folder
    // mount.
    EXPECT_EQ(h.volumes[2].mountPaths, (std::vector<std::string>{"F:\\", "C:\\mnt\\logs\\"}));
    EXPECT_EQ(h.volumes[3].luns.size(), 2u);
    ASSERT_EQ(h.iscsi->sessions.size(), 1u);
    // Two connections in one session; the wiring check below still counts a single iSCSI path for
    // each LUN.
    EXPECT_EQ(h.iscsi->sessions[0].connections.size(), 2u);

    ASSERT_EQ(d.storageSystems.size(), 2u);
    const StorageSystemConfig* a = d.FindStorageSystem("korvel-a");
    const StorageSystemConfig* b = d.FindStorageSystem("korvel-b");
    // Both pointers are dereferenced below, so a name that is not found must end the test here.
    ASSERT_TRUE(a && b);
    // The partnership is checked from both sides, since the parser refuses a pair where only one
    // system names the other (the case "partner one-sided" below).
    EXPECT_EQ(a->partner, "korvel-b");
    EXPECT_EQ(b->partner, "korvel-a");
    // korvel-a gives its own cfMode; the test of the defaults removes it and then expects 255.
    EXPECT_EQ(a->cfMode, 7);

    ASSERT_EQ(d.luns.size(), 3u);
    // Per LUN: optimized and non-optimized FC paths, and an iSCSI path.
    for (const auto& lun : d.luns) {
        EXPECT_EQ(lun.config.blockSize, 512u);
        // A fresh map for each LUN, so the counts of one LUN do not run into the next.
        std::map<std::string, int> kinds;
        for (const auto& p : d.wiring) {
            if (p.lun != lun.config.serial) continue;
            // The wiring holds names only. The access state of a path is found in three hops:
            // storage system by name, target port by name, then the port's group by id.
            const auto* sys = d.FindStorageSystem(p.storageSystem);
            uint16_t group = 0;
            for (const auto& tp : sys->ports)
                if (tp.name == p.targetPort) group = tp.group;
            // 0xFF remains when no group of the system has the port's group id.
            uint8_t state = 0xFF;
            for (const auto& g : sys->groups)
                if (g.id == group) state = g.state;
            // The protocol is asked first, so an iSCSI path counts as "iscsi" whatever the state
            // of its group. Among the FC paths, a state other than kActiveOptimized counts as
            // non-optimized.
            const std::string kind = p.IsIscsi() ? "iscsi" : state == kActiveOptimized ? "fc-optimized" : "fc-non-optimized";
            ++kinds[kind];
        }
        // The whole map is compared, so a missing kind, an extra kind or a wrong count fails. The
        // numbers make 2 + 2 + 1 = 5 wired paths for each LUN.
        EXPECT_EQ(kinds, (std::map<std::string, int>{{"fc-optimized", 2}, {"fc-non-optimized", 2}, {"iscsi", 1}}))
            << lun.config.serial;
    }
}

// Applies one change to the default description and returns the error.
std::string ErrorOf(const std::function<void(json&)>& change) {
    // Each call starts from its own copy of the built-in lab, so a change made by one case cannot
    // reach another.
    json j = DefaultDescriptionJson();
    change(j);
    try {
        // The parsed result is dropped; only whether it throws matters. An exception of another
        // type is not caught here and fails the calling test.
        ParseDescription(j);
    } catch (const DescriptionError& e) {
        return e.what();
    }
    // No expected error is part of this text, so a change the parser accepts fails its case and
    // shows as "got (accepted)".
    return "(accepted)";
}

// Each case breaks one rule of a description that is otherwise valid, so the error found belongs
// to that change.
TEST(Description, ErrorsNameThePlaceAndTheFault) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        // A part of the message is enough, which lets a case leave out a long or variable rest,
        // such as the repeated serial after "luns[1]: LUN serial".
        const char* error;
    };
    // The indices rely on the order of the built-in lab: wiring[0] is an FC path on fabricA,
    // wiring[4] an iSCSI path, and targetPorts[2] of korvel-a an iSCSI portal. Reordering that lab
    // means changing these cases. The length cases go one past the limit: 65 for 64, "port-0a-x"
    // has 9 characters for 8, and "/vol/" with 252 letters makes 257 for 256.
    const Case cases[] = {
        {"misspelt field", [](json& j) { j["hosts"][0]["nmae"] = "x"; }, "hosts[0]: unknown field \"nmae\""},
        {"volume on a LUN the host does not reach", [](json& j) { j["hosts"][0]["volumes"][1]["luns"] = {"nope"}; },
         "hosts[0].volumes[1].luns[0]: host \"host1\" has no path to LUN \"nope\""},
        {"volume without mount paths", [](json& j) { j["hosts"][0]["volumes"][0].erase("mountPaths"); },
         "hosts[0].volumes[0]: missing field \"mountPaths\""},
        {"session with a Fibre Channel port", [](json& j) { j["hosts"][0]["iscsi"]["sessions"][0]["targetPort"] = "0a"; },
         "hosts[0].iscsi.sessions[0].targetPort: storage system \"korvel-a\" has no iSCSI portal \"0a\""},
        {"connection socket out of range",
         [](json& j) { j["hosts"][0]["iscsi"]["sessions"][0]["connections"][0]["initiatorSocket"] = 70000; },
         "hosts[0].iscsi.sessions[0].connections[0].initiatorSocket: 70000 is larger than 65535"},
        {"unknown top-level field", [](json& j) { j["disks"] = json::array(); }, "description: unknown field \"disks\""},
        {"missing name", [](json& j) { j["hosts"][0].erase("name"); }, "hosts[0]: missing field \"name\""},
        {"host name that leaves its folder", [](json& j) { j["hosts"][0]["name"] = "../etc"; },
         "hosts[0].name: \"../etc\" is not a host name"},
        {"no hosts", [](json& j) { j["hosts"] = json::array(); }, "hosts: a lab needs at least one host"},
        {"wrong kind", [](json& j) { j["luns"][0]["size"] = "big"; }, "luns[0].size: expected an integer, found a string"},
        {"negative number", [](json& j) { j["wiring"][0]["address"]["lun"] = -1; }, "wiring[0].address.lun: must not be negative"},
        {"number out of range", [](json& j) { j["wiring"][0]["address"]["target"] = 256; },
         "wiring[0].address.target: 256 is larger than 255"},
        {"unknown driver", [](json& j) { j["hosts"][0]["drivers"] = {"zantor", "other"}; },
         "hosts[0].drivers[1]: unknown driver \"other\""},
        {"administrator not a user name", [](json& j) { j["hosts"][0]["administrators"] = {"ops", 7}; },
         "hosts[0].administrators[1]: expected a user name, found an integer"},
        {"HBA error", [](json& j) { j["hosts"][0]["hbas"] = "none"; }, "hosts[0].hbas: expected an array, found a string"},
        {"storage system not described", [](json& j) { j["wiring"][2]["storageSystem"] = "korvel-c"; },
         "wiring[2].storageSystem: storage system \"korvel-c\" is not described"},
        {"target port not described", [](json& j) { j["wiring"][0]["targetPort"] = "9z"; },
         "wiring[0].targetPort: storage system \"korvel-a\" has no target port \"9z\""},
        {"LUN not described", [](json& j) { j["wiring"][0]["lun"] = "nope"; }, "wiring[0].lun: LUN \"nope\" is not described"},
        {"initiator not on the host", [](json& j) { j["wiring"][0]["initiator"] = "10:00:00:00:00:00:00:99"; },
         "wiring[0].initiator: host \"host1\" has no HBA port \"10:00:00:00:00:00:00:99\""},
        {"host not described", [](json& j) { j["wiring"][0]["host"] = "host9"; }, "wiring[0].host: host \"host9\" is not described"},
        {"partner not described", [](json& j) { j["storageSystems"][0]["partner"] = "korvel-z"; },
         "storageSystems[0].partner: storage system \"korvel-z\" is not described"},
        {"partner one-sided", [](json& j) { j["storageSystems"][1]["partner"] = ""; },
         "storageSystems[0].partner: \"korvel-b\" does not name \"korvel-a\" as its partner"},
        {"group not described", [](json& j) { j["storageSystems"][0]["targetPorts"][0]["group"] = 42; },
         "storageSystems[0].targetPorts[0].group: target port group 42 is not described"},
        {"bad access state", [](json& j) { j["storageSystems"][0]["targetPortGroups"][0]["state"] = 5; },
         "storageSystems[0].targetPortGroups[0].state: 5 is not an access state"},
        {"bad WWN", [](json& j) { j["storageSystems"][0]["targetPorts"][0]["wwpn"] = "50:0a"; },
         "storageSystems[0].targetPorts[0].wwpn: \"50:0a\" is not a WWN"},
        {"bad protocol", [](json& j) { j["fabrics"][0]["protocol"] = "sas"; }, "fabrics[0].protocol: \"sas\" is not a protocol"},
        {"fabric not described", [](json& j) { j["storageSystems"][0]["targetPorts"][0]["fabric"] = "fabricZ"; },
         "storageSystems[0].targetPorts[0]: fabric \"fabricZ\" is not described"},
        {"size not whole blocks", [](json& j) { j["luns"][0]["size"] = 1000; },
         "luns[0].size: 1000 is not a positive multiple of the block size 512"},
        {"duplicate serial", [](json& j) { j["luns"][1]["serial"] = j["luns"][0]["serial"]; }, "luns[1]: LUN serial"},
        {"duplicate address", [](json& j) { j["wiring"][1]["address"] = j["wiring"][0]["address"]; },
         "wiring[1].address: the host already has a path at this SCSI address (wiring[0])"},
        {"address port not the initiator's", [](json& j) { j["wiring"][0]["address"]["port"] = 7; },
         "wiring[0].address.port: the initiator is SCSI port 2, not 7"},
        {"iSCSI initiator to an FC port", [](json& j) { j["wiring"][4]["targetPort"] = "0a"; },
         "wiring[4].targetPort: the iSCSI initiator cannot reach Fibre Channel port \"0a\""},
        {"FC port on the other fabric", [](json& j) { j["wiring"][0]["targetPort"] = "0b"; },
         "on fabric \"fabricA\" cannot reach target port \"0b\" on fabric \"fabricB\""},
        // What the storage systems report must fit the vendor-unique inquiry's pages.
        {"system name past 64", [](json& j) { j["storageSystems"][0]["name"] = std::string(65, 'k'); },
         "storageSystems[0].name: \"kkk"},
        {"port name past 8", [](json& j) { j["storageSystems"][0]["targetPorts"][0]["name"] = "port-0a-x"; },
         "storageSystems[0].targetPorts[0].name: \"port-0a-x\" is longer than 8 characters"},
        {"LUN path past 256", [](json& j) { j["luns"][0]["path"] = "/vol/" + std::string(252, 'v'); },
         "luns[0].path: \"/vol/vvv"},
        {"portal address", [](json& j) { j["storageSystems"][0]["targetPorts"][2]["address"] = "192.0.2"; },
         "storageSystems[0].targetPorts[2].address: \"192.0.2\" is not an IPv4 or IPv6 address"},
        {"IPv6 portal of an old release",
         [](json& j) {
             // The rule joins two fields: the address set next is well-formed in itself and is
             // refused only because of this release.
             j["storageSystems"][0]["release"] = "7.2.4";
             j["storageSystems"][0]["targetPorts"][2]["address"] = "2001:db8::10";
         },
         "storageSystems[0].targetPorts[2].address: release 7.2.4 reports IPv4 portals only"},
        {"an initiator name of two hosts",
         [](json& j) {
             // Each inner pair begins with a string, so the JSON library makes the list an object.
             // The new host takes a copy of host1's iscsi part with the same IQN, and the error
             // names the later host, hosts[1].
             j["hosts"].push_back({{"name", "host2"}, {"iscsi", j["hosts"][0]["iscsi"]}});
         },
         "hosts[1].iscsi.iqn: iSCSI initiator name iqn.1991-05.com.microsoft:host1 is used twice"},
        {"an HBA port of two hosts",
         [](json& j) { j["hosts"].push_back({{"name", "host2"}, {"hbas", j["hosts"][0]["hbas"]}}); },
         "hosts[1].hbas[0].ports[0]: port WWN 10:00:00:11:5e:20:10:01 is used twice"},
    };
    for (const auto& c : cases) {
        const std::string error = ErrorOf(c.change);
        // EXPECT lets the loop go on after a failure, so one run reports all the failing cases,
        // each by its description.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": got " << error;
    }
}

TEST(Description, DefaultsFillWhatTheStorageSystemsReport) {
    json j = DefaultDescriptionJson();
    // A reference into j, so the edits made through it are in the document when it is parsed.
    auto& a = j["storageSystems"][0];
    a.erase("iqn");
    a.erase("cfMode");
    a["targetPorts"][0].erase("wwnn");  // 50:0a:0b:00:65:00:00:01
    a["targetPorts"][1].erase("wwnn");
    // The ending ff:ff:ff tells the two sources apart: a node name made from the first port's name
    // would end in 00:00:00.
    a["wwnn"] = "50:0a:0b:00:65:ff:ff:ff";
    // This test gives korvel-b no node name, so the port falls back on its own name:
    // 50:0a:0b:00:66:00:00:01 with the last byte cleared is 0x500A0B0066000000.
    j["storageSystems"][1]["targetPorts"][0].erase("wwnn");  // 50:0a:0b:00:66:00:00:01
    const LabDescription d = ParseDescription(j);
    const StorageSystemConfig& sa = *d.FindStorageSystem("korvel-a");
    EXPECT_EQ(sa.iqn, "iqn.1992-08.com.korvel:korvel-a");
    // 255 stands for an absent cfMode; the built-in value 7 here would mean the erase had no
    // effect.
    EXPECT_EQ(sa.cfMode, 255);
    EXPECT_EQ(sa.ports[0].wwnn, 0x500A0B0065FFFFFFull);  // the system's node name
    EXPECT_EQ(sa.ports[1].wwnn, 0x500A0B0065FFFFFFull);
    EXPECT_EQ(d.FindStorageSystem("korvel-b")->ports[0].wwnn, 0x500A0B0066000000ull);  // its port name, last byte 0
}

TEST(Description, FileErrorsNameTheFile) {
    const std::string dir = ::testing::TempDir();
    // Two checks in one: the inner handler looks at the text, the macro at the exception's type.
    EXPECT_THROW(
        {
            try {
                LoadDescriptionFile(dir + "/no-such-lab.json");
            } catch (const DescriptionError& e) {
                EXPECT_NE(std::string(e.what()).find("no-such-lab.json: cannot be read"), std::string::npos);
                // Without the rethrow the macro would see no exception and fail.
                throw;
            }
        },
        DescriptionError);

    const std::string bad = dir + "/lab-bad.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded. The text stops inside an open array, so the file can be read but
    // not parsed.
    std::ofstream(bad) << "{\"hosts\": [";
    try {
        LoadDescriptionFile(bad);
        // Reached only when the load returns without throwing.
        ADD_FAILURE() << "accepted";
    } catch (const DescriptionError& e) {
        EXPECT_NE(std::string(e.what()).find("lab-bad.json: not JSON"), std::string::npos) << e.what();
    }

    const std::string good = dir + "/lab-good.json";
    json j = DefaultDescriptionJson();
    j["hosts"][0]["name"] = "alpha";
    // The wiring names its host, so it has to follow the new name; otherwise the parser would
    // report that "host1" is not described.
    for (auto& p : j["wiring"]) p["host"] = "alpha";
    std::ofstream(good) << j.dump(2);
    // "alpha" differs from the built-in "host1", which shows that the name came from the file.
    EXPECT_EQ(LoadDescriptionFile(good).hosts[0].name, "alpha");
    // The failed EXPECTs above do not end the test, so the files are removed after a failed check
    // too.
    std::remove(bad.c_str());
    std::remove(good.c_str());
}

}  // namespace
}  // namespace lab
