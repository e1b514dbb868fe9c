// WMI from program processes of a running lab: the lab tool's queries and
// methods on a host, on another host by name, and a host that refuses
// another's programs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "lab/san/description.h"
#include "lab/tests/labd_fixture.h"
#include "lab/tools/process.h"

namespace {

class WmiE2e : public lab_test::LabdTest {
protected:
    WmiE2e() : LabdTest("kaldo-wmi-e2e") {}

    // The default lab with two more hosts and no paths of their own:
    // host2 may use host1's WMI, host3 allows only host1.
    void StartTwoHosts() {
        nlohmann::json d = lab::DefaultDescriptionJson();
        nlohmann::json h2 = {{"name", "host2"}, {"os", {{"major", 6}, {"minor", 1}}}};
        nlohmann::json h3 = h2;
        h3["name"] = "host3";
        h3["wmiRemoteHosts"] = {"host1"};
        d["hosts"].push_back(h2);
        d["hosts"].push_back(h3);
        const std::string config = dir_ + "/two.json";
        std::ofstream(config) << d.dump();
        auto r = lab::RunProcess({LABD_PATH, "--dir", dir_, "--config", config});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }
};

TEST_F(WmiE2e, QueriesAndMethodsFromProgramsOfTheHosts) {
    StartTwoHosts();
    auto r = Lab({"wmi", "host1", "SELECT * FROM ZANTOR_LUNINFO"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("(3 objects)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      instance of ZANTOR_PATHINFO\n"), std::string::npos);
    EXPECT_NE(r.out.find("          instance of KALDO_SCSI_ADDR\n"), std::string::npos);

    r = Lab({"wmi", "host2", "--namespace", "\\\\host1\\root\\wmi", "SELECT * FROM MPIO_DISK_INFO"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("NumberDrives = 3 (0x00000003)"), std::string::npos) << r.out;

    r = Lab({"wmi", "host1", "--namespace", "\\\\host3\\root\\cimv2", "SELECT * FROM Win32_DiskDrive"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("(0 objects)"), std::string::npos) << r.out;
    r = Lab({"wmi", "host2", "--namespace", "\\\\host3\\root\\cimv2", "SELECT * FROM Win32_DiskDrive"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("0x80041003 WBEM_E_ACCESS_DENIED"), std::string::npos) << r.err;

    r = Lab({"wmi", "host1", "SELECT * FROM NoSuchClass"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("WBEM_E_INVALID_CLASS"), std::string::npos) << r.err;
    r = Lab({"wmi", "host1", "SELECT Name FROM ZANTOR"});
    EXPECT_NE(r.err.find("WBEM_E_INVALID_QUERY"), std::string::npos) << r.err;
    r = Lab({"wmi", "host1", "--method", "ZANTOR_LUNINFO.ClearCounters", "--instance", "no such LUN"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("WBEM_E_NOT_FOUND"), std::string::npos) << r.err;
    r = Lab({"wmi", "host1", "--method", "ZANTOR_LUNINFO"});
    EXPECT_EQ(r.exitCode, 2);

    // A method on the first LUN, by the instance name the query printed.
    r = Lab({"wmi", "host1", "SELECT * FROM ZANTOR_LUNINFO"});
    const size_t at = r.out.find("InstanceName = \"");
    ASSERT_NE(at, std::string::npos);
    const size_t start = at + 16, end = r.out.find('"', start);
    const std::string instance = r.out.substr(start, end - start);
    r = Lab({"wmi", "host1", "--method", "ZANTOR_LUNINFO.ClearCounters", "--instance", instance});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("ZANTOR_LUNINFO.ClearCounters on \"" + instance + "\": done"), std::string::npos) << r.out;

    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
}

// Each path's reads and writes so far by DSM ID, as the driver counts them:
// the ZANTOR_PATHINFO objects of a 'lab wmi' text.
std::map<uint32_t, uint64_t> PathCounters(const std::string& text) {
    std::map<uint32_t, uint64_t> counted;
    std::istringstream in(text);
    uint32_t dsmId = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string name, eq;
        uint64_t value = 0;
        if (!(words >> name >> eq >> value) || eq != "=") continue;
        if (name == "DsmId") dsmId = static_cast<uint32_t>(value), counted[dsmId] = 0;
        if (name == "NumberReads" || name == "NumberWrites") counted[dsmId] += value;
    }
    return counted;
}

// A LUN's policy set from programs through the driver's WMI method, on the
// host and from another host by name, moves a running load (the driver's
// per-path counters show it), and the driver has it back after a restart
// once the paths' details are read again.
TEST_F(WmiE2e, APolicySetThroughWmiMovesALoadAndIsBackAfterARestart) {
    StartTwoHosts();
    const std::string serial = "Kd7Rz0aQ3mXb";  // the default lab's first LUN, on korvel-a
    const std::string wql = "SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = \"" + serial + "\"";
    auto r = Lab({"wmi", "host1", wql});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  FilerName = \"korvel-a\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  PartnerName = \"korvel-b\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  LunPath = \"/vol/vol1/lun0\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  LunSize = 1073741824\n"), std::string::npos) << r.out;

    r = Lab({"io", "start", "host1", serial, "--threads", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // How many paths took requests between two reads of the counters, from
    // host2 by name; the first reads after a change may still see the
    // requests sent before it.
    auto pathsUsed = [&](size_t expected) {
        size_t used = 0;
        for (int round = 0; round < 200 && used != expected; ++round) {
            const auto q = [&] {
                return Lab({"wmi", "host2", "--namespace", "\\\\host1\\root\\wmi", wql});
            };
            const auto before = PathCounters(q().out);
            const auto after = PathCounters(q().out);
            EXPECT_EQ(before.size(), 5u);
            used = 0;
            for (const auto& [id, n] : after) used += before.count(id) && n > before.at(id);
        }
        return used;
    };
    r = Lab({"policy", "host1", serial, "1", "--from", "host2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "LUN " + serial + " of host host1: load-balance policy Fail Over Only (1) (was Dynamic Least Queue "
                     "Depth (4)), set from host host2.\n");
    EXPECT_EQ(pathsUsed(1), 1u) << "Fail Over Only: one path";

    // An operator calls the method itself from host2: the LUN's policy
    // object as DSM_QueryLBPolicy has it, with another code.
    r = Lab({"wmi", "host1", wql});
    const size_t at = r.out.find("InstanceName = \"");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string instance = r.out.substr(at + 16, r.out.find('"', at + 16) - at - 16);
    auto method = [&](const std::string& code) {
        return Lab({"wmi", "host2", "--namespace", "\\\\host1\\root\\wmi", "--method",
                    "DSM_LB_Operations.DSMSetLoadBalancePolicy", "--instance", instance, "--in",
                    "LoadBalancePolicy=@DSM_QueryLBPolicy", "--in", "LoadBalancePolicy.LoadBalancePolicy=" + code});
    };
    r = method("8");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Status = 0 (0x00000000)\n"), std::string::npos) << r.out;
    EXPECT_NE(Lab({"wmi", "host1", wql}).out.find("  ZantorLoadBalancePolicy = 8\n"), std::string::npos);
    r = method("7");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  Status = 3758096392 (0xE0000008)\n"), std::string::npos) << "not a policy code: " << r.out;
    r = Lab({"wmi", "host2", "--namespace", "\\\\host1\\root\\wmi", "--method",
             "DSM_LB_Operations.DSMSetLoadBalancePolicy", "--instance", instance, "--in",
             "LoadBalancePolicy=@DSM_QueryLBPolicy", "--in", "LoadBalancePolicy.DSM_Paths[5].PrimaryPath=1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("DSM_Paths has no element 5"), std::string::npos) << r.err;
    r = Lab({"policy", "host1", serial, "2"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("(was Auto Assigned (8))"), std::string::npos) << r.out;
    EXPECT_EQ(pathsUsed(2), 2u) << "Round Robin: the two optimized paths";
    ASSERT_EQ(Lab({"io", "stop", "host1"}).exitCode, 0);

    // The driver refuses, the tool says why, nothing changes.
    r = Lab({"policy", "host1", "NO-SUCH-LUN", "2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the driver of host \"host1\" has no LUN \"NO-SUCH-LUN\""), std::string::npos) << r.err;
    r = Lab({"policy", "host1", serial, "6"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("a load-balance policy code the driver runs: 1 Fail Over Only"), std::string::npos) << r.err;
    r = Lab({"policy", "host3", serial, "2", "--from", "host2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("WBEM_E_ACCESS_DENIED"), std::string::npos) << r.err;

    ASSERT_EQ(Lab({"restart", "host1"}).exitCode, 0);
    r = Lab({"disks", "host1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("serial " + serial + "  current path "), std::string::npos) << r.out;
    const size_t disk = r.out.find("serial " + serial);
    EXPECT_EQ(r.out.substr(r.out.find("  policy ", disk), 25), "  policy Round Robin (2)\n") << r.out;
    EXPECT_NE(r.out.find("DEV_ACTIVE"), std::string::npos) << r.out;
    r = Lab({"wmi", "host1", wql});
    EXPECT_NE(r.out.find("  ZantorLoadBalancePolicy = 2\n"), std::string::npos) << r.out;
    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
}

// One frame of the lab's socket: a 4-byte little-endian length, then CBOR.
bool SendFrame(int fd, const nlohmann::json& message) {
    const std::vector<uint8_t> body = nlohmann::json::to_cbor(message);
    const uint32_t n = static_cast<uint32_t>(body.size());
    uint8_t head[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    return ::write(fd, head, 4) == 4 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
}

nlohmann::json ReadFrame(int fd) {
    uint8_t head[4];
    if (::recv(fd, head, 4, MSG_WAITALL) != 4) return nullptr;
    std::vector<uint8_t> body(head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24);
    if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size())) return nullptr;
    return nlohmann::json::from_cbor(body);
}

TEST_F(WmiE2e, AProgramThatGoesAwayMidEnumerationLeavesLabdServing) {
    ASSERT_EQ(StartLabd().exitCode, 0);
    // A program starts an enumeration, takes one object, and is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = dir_ + "/labd.sock";
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(SendFrame(fd, {{"host", "host1"}, {"call", "wmi.query"},
                               {"args", {{"ns", "root\\wmi"}, {"wql", "SELECT * FROM ZANTOR_LUNINFO"}, {"defer", true}}}}));
    nlohmann::json r = ReadFrame(fd);
    ASSERT_TRUE(r.is_object() && r.value("ok", false)) << r.dump();
    ASSERT_TRUE(SendFrame(fd, {{"host", "host1"}, {"call", "wmi.next"},
                               {"args", {{"ns", "root\\wmi"}, {"id", r["result"]["id"]}, {"count", 1}, {"timeout", 5000}}}}));
    r = ReadFrame(fd);
    ASSERT_TRUE(r.is_object() && r.value("ok", false)) << r.dump();
    EXPECT_EQ(r["result"]["objects"].size(), 1u);
    ::close(fd);

    auto out = Lab({"wmi", "host1", "SELECT * FROM ZANTOR_LUNINFO"});
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_NE(out.out.find("(3 objects)"), std::string::npos);
    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
}

}  // namespace
