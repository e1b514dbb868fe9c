// The console with the snap-in as a program of a lab host (labd, the
// Tarnwell service and lomarin-walk as real processes): an administrator's
// walk on the local host, the same from another host with and without the
// right, and the service stopped in the middle of a session. The walk ends
// with COM and the window system holding nothing, or it fails.
#include <fstream>

#include "lab/san/description.h"
#include "lab/tests/labd_fixture.h"
#include "lab/tools/process.h"

namespace {

const std::string kTop = "Computer Management (Local)/Data Kaldo(R) DSM Management";
const std::string kDisks = kTop + "/Virtual Disks";
const std::string kDisk = kDisks + "/Disk (E:\\)";

class WalkE2e : public lab_test::LabdTest {
protected:
    WalkE2e() : LabdTest("lomarin-e2e") {}

    // The default lab with a second host that reaches no storage, and the
    // service registered on host1.
    void StartLab() {
        nlohmann::json d = lab::DefaultDescriptionJson();
        d["hosts"].push_back({{"name", "host2"}, {"os", d["hosts"][0]["os"]}, {"drivers", nlohmann::json::array()},
                              {"hbas", nlohmann::json::array()}});
        const std::string config = dir_ + "/two-hosts.json";
        std::ofstream(config) << d.dump();
        ASSERT_EQ(lab::RunProcess({LABD_PATH, "--dir", dir_, "--config", config}).exitCode, 0);
        const auto r = lab::RunProcess({TARNWELL_PATH, "-Service"},
                                       {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=host1"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    lab::ProcessResult Walk(const std::string& host, std::vector<std::string> steps, const std::string& user = "") {
        steps.insert(steps.begin(), WALK_PATH);
        std::vector<std::string> env = {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=" + host};
        if (!user.empty()) env.push_back("LAB_USER=" + user);
        return lab::RunProcess(steps, env);
    }
    static bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
};

TEST_F(WalkE2e, AdministratorsPathOnTheLocalHost) {
    StartLab();
    const auto r = Walk("host1", {"expand=Computer Management (Local)", "expand=" + kTop, "select=" + kTop, "show",
                                  "select=" + kDisks, "show", "row=Disk (E:\\)",
                                  "menu=Set Load Balance Policy/Least Weighted Paths", "select=" + kDisk, "show",
                                  "row=#1", "type=260:5", "press=1", "menu=Set Path Weight", "show", "row=#0", "look",
                                  "press=1", "menu=Display IQN...", "select=" + kDisks, "row=Disk (E:\\)", "look",
                                  "press=1", "menu=Display Persistent Reservation Key", "select=" + kDisk, "help"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The top node lists "Virtual Disks" with the driver's default policy.
    EXPECT_TRUE(Has(r.out, "  Virtual Disks | MPIO Disk Management | ")) << r.out;
    // The lab's three LUNs with their live values.
    EXPECT_TRUE(Has(r.out, "  Disk (E:\\) | korvel-a | /vol/vol1/lun0 | 0 | Kd7Rz0aQ3mXb | 1.00GB | "
                           "Dynamic Least Queue Depth | Single System Image\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "Disk 2 (G:\\) | korvel-a | /vol/vol1/lun2 | 2 | Kd7Rz0aQ3mXd | 512.00MB"));
    // The paths under Least Weighted Paths, then the second one's weight as the service reads it back.
    EXPECT_TRUE(Has(r.out, "Columns: | State | DSM ID | Nexus ID | Initiator HBA Name | Initiator HBA Address | "
                           "Target Adapter/Portal IP | Preferred Path | Path Weight\n"));
    EXPECT_TRUE(Has(r.out, "  Active * | 03000000 | 03000001 | QLogic-QX2460-1 | 21:00:00:11:6a:30:20:01 | "
                           "50:0a:0b:00:65:00:00:02 Slot:0b | No | 5\n"))
        << r.out;
    EXPECT_TRUE(Has(r.out, "[263] EDIT \"iqn.1991-05.com.microsoft:host1\""));
    EXPECT_TRUE(Has(r.out, "[215] EDIT \"Disk (E:\\): "));
    EXPECT_TRUE(Has(r.out, "help topic GUID-4A47F60D-2D72-4CC3-AABE-61CC69C6F784.html: <h1>Virtual Disks</h1>"));
    EXPECT_FALSE(Has(r.out, "message box")) << r.out;
    // The driver took the policy.
    const auto disks = Lab({"disks", "host1"});
    const size_t at = disks.out.find("serial Kd7Rz0aQ3mXb");
    ASSERT_NE(at, std::string::npos) << disks.out;
    EXPECT_TRUE(Has(disks.out.substr(at, disks.out.find('\n', at) - at), "policy Weighted Paths (5)")) << disks.out;
}

TEST_F(WalkE2e, AnotherHostWithAndWithoutTheRight) {
    StartLab();
    const std::string top = "Computer Management (host1)/Data Kaldo(R) DSM Management";
    const std::vector<std::string> steps = {"--other", "host1", "expand=Computer Management (host1)",
                                            "expand=" + top, "select=" + top, "show", "menu?"};
    auto r = Walk("host2", steps);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "  Virtual Disks | MPIO Disk Management | ")) << r.out;
    EXPECT_TRUE(Has(r.out, "  Set Default Load Balance Policy\n")) << r.out;

    r = Walk("host2", steps, "guest");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(Has(r.out, "Virtual Disks")) << r.out;
    EXPECT_TRUE(Has(r.out, "  Set Default Load Balance Policy (grayed)\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "  About Data Kaldo(R) DSM Management... (grayed)\n")) << r.out;
}

TEST_F(WalkE2e, ServiceStoppedMidSession) {
    StartLab();
    const auto r = Walk("host1", {"expand=Computer Management (Local)", "expand=" + kTop, "select=" + kTop,
                                  "select=" + kDisks, "select=" + kDisk, "stop-service=Tarnwell", "select=" + kDisks,
                                  "refresh", "show"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "> refresh\n  message box \"Virtual Disks\": Unable to retrieve the list of the MPIO disks "
                           "and their paths.\n"))
        << r.out;
    // The list is left empty.
    EXPECT_TRUE(Has(r.out, "Cluster Mode\nToolbar: [32776]\n")) << r.out;
}

}  // namespace
