// dornick as a real process against the default lab, run by labd in a
// temporary folder; the lab tool shows what it changed.
#include <gtest/gtest.h>

#include "lab/tools/process.h"
#include "lab/tests/labd_fixture.h"

namespace {

// Each run is a separate process that finds the lab through its environment, so nothing but the
// lab itself carries state from one command to the next.
class DornickProcess : public lab_test::LabdTest {
protected:
    DornickProcess() : LabdTest("dornick-e2e") {}
    lab::ProcessResult Dornick(std::vector<std::string> args) {
        args.insert(args.begin(), DORNICK_PATH);
        // The socket lies in this test's own folder, which ties the process to the daemon this
        // test started.
        return lab::RunProcess(args, {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST="});
    }
};

// Goes through reading, setting and reading again after a restart, with the later steps relying on
// what the earlier ones left in the lab.
TEST_F(DornickProcess, GetSetAndTheLabShowsTheChange) {
    auto started = StartLabd();
    ASSERT_EQ(started.exitCode, 0) << started.err;

    auto get = Dornick({"-g"});
    EXPECT_EQ(get.exitCode, 0) << get.out << get.err;
    // The whole output is compared, so spacing and order count too. Numbers are padded to three
    // places, as in [  1] and [ 30].
    EXPECT_EQ(get.out,
              "\nFibre Channel HBA Configuration Tool - dornick 3.4.35468.1335\n\n\n"
              "Windows Multipathing (MPIO)..............[INSTALLED]\n"
              "Host Bus Adapter (HBA) Vendor............[Emulex]\n"
              "Number of Host Bus Adapters..............[1]\n"
              "Selected Cluster Failover Mode (CFMODE)..[single_image]\n"
              "Current LinkTimeOut value................[N/A]\n"
              "Recommended LinkTimeOut value............[  1]\n"
              "Current NodeTimeOut value................[N/A]\n"
              "Recommended NodeTimeOut value............[ 10]\n\n"
              "Host Bus Adapter (HBA) Vendor............[QLogic]\n"
              "Number of Host Bus Adapters..............[1]\n"
              "Selected Cluster Failover Mode (CFMODE)..[single_image]\n\n"
              "Settings for Adapter 0:\n"
              "Current LinkDownTimeOut value............[ 30]\n"
              "Recommended LinkDownTimeOut value........[  1]\n"
              "Current PortDownRetryCount value.........[ 30]\n"
              "Recommended PortDownRetryCount value.....[ 10]\n");

    // Standby asks for other values than the single_image mode above: 5 and 120 in place of 1 and
    // 10.
    auto set = Dornick({"-s", "-c", "standby"});
    EXPECT_EQ(set.exitCode, 0) << set.out << set.err;
    EXPECT_NE(set.out.find("* A backup of your previous Emulex registry settings has been made.\n  emulexhba.reg\n"
                           "* Emulex values set successfully\n"),
              std::string::npos)
        << set.out;
    EXPECT_NE(set.out.find("* Updating NVRAM for Device Number 0...DONE, rc=0x0\n* QLogic values set successfully\n"),
              std::string::npos)
        << set.out;

    // The lab is asked directly, so the check does not rest on dornick's own account of what it
    // wrote.
    auto shown = Lab({"hbas"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("NVRAM LinkDownTimeOut=5 PortDownRetryCount=120"), std::string::npos) << shown.out;
    // The full list is matched, so EmulexOption must still stand beside the two new timeouts.
    EXPECT_NE(shown.out.find("DriverParameter=\"LinkTimeOut=5;NodeTimeOut=120;EmulexOption=00000000;\""),
              std::string::npos)
        << shown.out;

    // The lab keeps both across a stop and a new start.
    ASSERT_EQ(Lab({"stop"}).exitCode, 0);
    started = StartLabd();
    ASSERT_EQ(started.exitCode, 0) << started.err;
    // Only the QLogic values are matched in this output; the Emulex ones are checked in the lab's
    // listing below.
    get = Dornick({"-g", "-c", "STANDBY"});
    EXPECT_NE(get.out.find("Current LinkDownTimeOut value............[  5]\n"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("Current PortDownRetryCount value.........[120]\n"), std::string::npos) << get.out;
    shown = Lab({"hbas"});
    EXPECT_NE(shown.out.find("DriverParameter=\"LinkTimeOut=5;NodeTimeOut=120;EmulexOption=00000000;\""),
              std::string::npos)
        << shown.out;
    Lab({"stop"});
}

// No daemon is started and the socket path names none.sock, so the connection has to fail. Both
// the tool's own message and the channel's are expected.
TEST_F(DornickProcess, WithoutALabTheHbaApiCannotLoad) {
    auto r = lab::RunProcess({DORNICK_PATH, "-g"}, {"LAB_SOCKET=" + dir_ + "/none.sock", "LAB_HOST="});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("Failed to load hbaapi.dll.\n"), std::string::npos) << r.err;
    // The channel says once which lab it could not reach.
    const std::string line = "dornick: cannot reach the lab at " + dir_ + "/none.sock (is it running? start it with 'lab start')\n";
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    // The first and last places found are the same only when the line occurs once. The check
    // before it is needed, since a missing line would make both npos and pass here.
    EXPECT_EQ(r.err.find(line), r.err.rfind(line)) << r.err;
}

// Here the lab runs but lacks the host asked for, which must give a different message from an
// unreachable lab.
TEST_F(DornickProcess, AHostTheLabDoesNotHaveIsNamed) {
    ASSERT_EQ(StartLabd().exitCode, 0);
    // The lab is given by its folder this time, and the expected message shows the socket as
    // labd.sock inside it.
    auto r = lab::RunProcess({DORNICK_PATH, "-g"}, {"LAB_SOCKET=", "LAB_DIR=" + dir_, "LAB_HOST=host9"});
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(r.err.find("dornick: the lab has no host named 'host9' (the lab at " + dir_ + "/labd.sock; LAB_HOST names the host)\n"),
              std::string::npos)
        << r.err;
    Lab({"stop"});
}

}  // namespace
