// WMI from program processes of a running lab: the lab tool's queries and
// methods on a host, on another host by name, and a host that refuses
// another's programs.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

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
