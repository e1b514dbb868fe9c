// WMI from program processes of a running lab: the lab tool's queries and
// methods on a host, on another host by name, and a host that refuses
// another's programs.
#include <gtest/gtest.h>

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

}  // namespace
