// libquillon in a program process of a running lab host (labd and the
// probe program as real processes): every LUN with its paths, a path's
// state, a weight and a policy changed and seen in the lab's I/O
// counters, the default policy, the reservation key, MPIO's timers, the
// host's disks and versions, and the failures written to "MPIOlog.dat".
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "lab/tests/labd_fixture.h"
#include "lab/tools/process.h"

namespace {

class QuillonE2e : public lab_test::LabdTest {
protected:
    QuillonE2e() : LabdTest("kaldo-quillon-e2e") {}

    lab::ProcessResult Probe(std::vector<std::string> args) {
        args.insert(args.begin(), PROBE_PATH);
        return lab::RunProcess(args, {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=host1"});
    }
    // The sends of a path of disk 0 in "lab io show".
    long Sends(const std::string& dsmId) {
        auto r = Lab({"io", "show", "host1"});
        std::istringstream in(r.out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("  " + dsmId + "  ", 0) != 0) continue;
            std::istringstream f(line);
            std::string id, pathId, state, link;
            long sends = -1;
            f >> id >> pathId >> state >> link >> sends;
            return sends;
        }
        return -1;
    }
    // Waits (bounded) until the path has sent `more` requests more than
    // `from`; then no other path may have sent anything meanwhile.
    void ExpectOnlyPathMoves(const std::string& path, const std::vector<std::string>& others) {
        std::map<std::string, long> before;
        for (const auto& o : others) before[o] = Sends(o);
        const long start = Sends(path);
        long now = start;
        for (int i = 0; i < 200 && now < start + 500; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = Sends(path);
        }
        EXPECT_GE(now, start + 500) << path << " carries no I/O";
        for (const auto& o : others) EXPECT_EQ(Sends(o), before[o]) << o;
    }
    std::string Log() {
        std::ifstream in(dir_ + "/hosts/host1/MPIOlog.dat", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(QuillonE2e, AProgramOfTheHostManagesItsLunsThroughTheLibrary) {
    ASSERT_EQ(StartLabd().exitCode, 0);
    const std::string lun = "Kd7Rz0aQ3mXb";

    auto r = Probe({"regkey", "0102030405060708", "report"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const char* text : {"  luns 3\n", "  lun Kd7Rz0aQ3mXb policy 4 paths 5", "  lun Kd7Rz0aQ3mXd policy 4 paths 5",
                             "    path 03000000 state 1 weight 255 port 3\n", "    supported 1 5 7 2 3 4\n",
                             "  objects 3\n", "  default 4\n", "  disk Kd7Rz0aQ3mXc dsm \"Data Kaldo DSM\" paths 5\n",
                             "  controllers 1\n", "  descriptors 3\n", "  timers 1 1 5 3 0\n", "  drives 3 media 3\n",
                             "  adapter MS-Microsoft-iSCSI-Initiator-0000_0 portals 1\n", "    portal 192.0.2.10:3260\n",
                             "  zantor.sys 3.4.35384.2230 ", "  mpio.sys 6.1.7601.17514 ", " \t\"Data Kaldo DSM\"\n"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(r.out.find("0102030405060708"), std::string::npos);

    // A policy and a path's state, seen in the I/O counters.
    ASSERT_EQ(Lab({"io", "start", "host1", lun, "--threads", "2"}).exitCode, 0);
    r = Probe({"policy", lun, "1", "active", "03000000"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ExpectOnlyPathMoves("03000000", {"02000000", "02000100", "03000100", "04000000"});
    auto disks = Lab({"disks", "host1"});
    EXPECT_NE(disks.out.find("policy Fail Over Only (1)"), std::string::npos) << disks.out;
    // Weighted Paths: the lightest path carries the load.
    r = Probe({"policy", lun, "5", "weight", "03000100", "1", "weight", "03000000", "60"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    ExpectOnlyPathMoves("03000100", {"02000000", "03000000", "04000000"});
    // Active or Passive on a Weighted Paths LUN is refused before the driver.
    r = Probe({"active", "02000000"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("active: 50 If the Load Balance Policy is Weighted Path"), std::string::npos) << r.out;
    // A path disabled and enabled again.
    r = Probe({"disable", "02000100"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(Lab({"disks", "host1"}).out.find("  02000100  02000102  active  DEV_DISABLED"), std::string::npos);
    EXPECT_EQ(Probe({"enable", "02000100"}).exitCode, 0);
    EXPECT_EQ(Lab({"io", "stop", "host1"}).exitCode, 0);

    // The default policy, the reservation key and MPIO's timers.
    r = Probe({"default", "2", "wmikey", "1122334455667788", "timer", "RetryCount", "7", "timer", "PathVerifyEnabled",
               "0", "report"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("  default 2\n"), std::string::npos);
    EXPECT_NE(r.out.find("  timers 0 1 5 7 0\n"), std::string::npos) << r.out;

    // Failures: the code, and a line in the host's "MPIOlog.dat".
    r = Probe({"passive", "0A0A0A0A", "policy", "NO-SUCH-LUN", "1", "default", "99"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("passive: 12 A matching Path could not be found\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ZantorSetDiskPolicy: 14 Failure in WMI processing\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ZantorSetDefaultLBP: 37 "), std::string::npos) << r.out;
    const std::string log = Log();
    for (const char* line : {" Error 0000000C in CallMethodforITL: The access code is invalid.\r\r\n",
                             " Error 0000001B in GetInstance_for_SerialNo: The drive cannot find the sector requested.",
                             " in ZantorSetDefaultLBP::PutInstance(DefaultLBP): ", " 0000002D in DSM_INITIALIZED: DSM_INIT_DONE\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("1122334455667788"), std::string::npos);
    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
}

}  // namespace
