// pellix as a real process on a bare lab host run by labd: install, the
// restart that loads the driver and claims the LUNs, the checks, uninstall
// and the restart after which nothing of the package is loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lab/san/description.h"
#include "lab/tests/labd_fixture.h"
#include "lab/tools/process.h"

namespace {

class PellixProcess : public lab_test::LabdTest {
protected:
    PellixProcess() : LabdTest("pellix-e2e") {}
    lab::ProcessResult Pellix(std::vector<std::string> args) {
        args.insert(args.begin(), PELLIX_PATH);
        return lab::RunProcess(args, {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=host1"});
    }
    // A bare host: no MPIO, no module; the package in its folder.
    void StartBare() {
        auto j = lab::DefaultDescriptionJson();
        j["hosts"][0]["drivers"] = nlohmann::json::array();
        j["hosts"][0]["mpioInstalled"] = false;
        const std::string config = dir_ + "/bare.json";
        std::ofstream(config) << j.dump();
        auto started = lab::RunProcess({LABD_PATH, "--dir", dir_, "--config", config});
        ASSERT_EQ(started.exitCode, 0) << started.err;
        const auto pkg = std::filesystem::path(dir_) / "hosts" / "host1" / "pkg";
        std::filesystem::create_directories(pkg);
        for (const auto& f : std::filesystem::directory_iterator(SELVANE_PACKAGE))
            std::filesystem::copy_file(f.path(), pkg / f.path().filename());
    }
};

TEST_F(PellixProcess, InstallRestartClaimUninstallRestart) {
    StartBare();
    auto hosts = Lab({"hosts"});
    EXPECT_NE(hosts.out.find("host1"), std::string::npos);
    EXPECT_EQ(Pellix({"-o", "-q"}).exitCode, 0);
    EXPECT_EQ(Pellix({"-p", "-q"}).exitCode, 0);

    auto install = Pellix({"-i", "-d", "pkg"});
    EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
    EXPECT_NE(install.out.find("Installing the Multipath I/O Feature, please wait...DONE (reboot required)\n"),
              std::string::npos)
        << install.out;
    EXPECT_NE(install.out.find("finished.\n\nYou should reboot your machine now.\n"), std::string::npos);
    // A second run waits for the restart.
    auto again = Pellix({"-i", "-d", "pkg", "-q"});
    EXPECT_EQ(again.exitCode, 75);

    ASSERT_EQ(Lab({"restart", "host1"}).exitCode, 0);
    auto events = Lab({"events", "host1"});
    EXPECT_NE(events.out.find("successfully initialized."), std::string::npos) << events.out;
    auto disks = Lab({"disks", "host1"});
    EXPECT_NE(disks.out.find("DEV_ACTIVE"), std::string::npos) << disks.out;
    auto check = Pellix({"-o", "-q"});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_EQ(check.out, "Checking for installed ZANTOR drivers, please wait ... DONE\n\nFound installed ZANTOR Driver.\n");
    EXPECT_EQ(Pellix({"-p", "-q"}).exitCode, 1);

    auto uninstall = Pellix({"-u", "-q"});
    EXPECT_EQ(uninstall.exitCode, 0) << uninstall.out << uninstall.err;
    ASSERT_EQ(Lab({"restart", "host1"}).exitCode, 0);
    EXPECT_NE(Lab({"events", "host1"}).out.find("Kaldo DSM unloaded."), std::string::npos);
    EXPECT_EQ(Pellix({"-o", "-q"}).exitCode, 0);
    EXPECT_EQ(Pellix({"-p", "-q"}).exitCode, 0);
    auto after = Lab({"hosts"});
    EXPECT_EQ(after.out.find("(loaded)"), std::string::npos) << after.out;
}

}  // namespace
