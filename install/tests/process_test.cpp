// pellix as a real process on a bare lab host run by labd: install, the
// restart that loads the driver and claims the LUNs, the checks, uninstall
// and the restart after which nothing of the package is loaded.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lab/san/description.h"
#include "registry/registry.h"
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
    void StartBare() { Start(lab::DefaultDescriptionJson()); }
    void Start(nlohmann::json j, bool bare = true) {
        if (bare) {
            j["hosts"][0]["drivers"] = nlohmann::json::array();
            j["hosts"][0]["mpioInstalled"] = false;
        }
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

// The host's saved registry and device tree, as the lab keeps them.
struct Saved {
    std::vector<std::string> supported, filters;  // a value that is not there: empty
    std::vector<std::string> mpioDiskNodes;
    size_t diskInterfaces = 0;
};

Saved ReadSaved(const std::string& dir) {
    const auto folder = std::filesystem::path(dir) / "hosts" / "host1";
    Saved s;
    registry::Registry reg(folder);
    reg.Load();
    s.supported = reg.GetMultiString("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MPDEV",
                                     "MPIOSupportedDeviceList")
                      .value_or(std::vector<std::string>{});
    s.filters = reg.GetMultiString(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}",
        "UpperFilters")
                    .value_or(std::vector<std::string>{});
    std::ifstream in(folder / "devices.json");
    for (const auto& d : nlohmann::json::parse(in)) {
        const std::string id = d.at("instanceId").get<std::string>();
        if (id.rfind("MPIO\\Disk", 0) == 0) s.mpioDiskNodes.push_back(id);
        s.diskInterfaces += d.value("interfaces", nlohmann::json::array()).size() *
                            (d.at("classGuid") == nlohmann::json::array({0x4d36e967, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08,
                                                                          0x00, 0x2b, 0xe1, 0x03, 0x18}));
    }
    return s;
}

// Whether the output has the line, the indicator's turns (a face and a
// backspace) taken out.
bool Has(const std::string& out, const std::string& line) {
    std::string plain;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i + 1 < out.size() && out[i + 1] == '\b') {
            ++i;
            continue;
        }
        plain += out[i];
    }
    return plain.find(line) != std::string::npos;
}

TEST_F(PellixProcess, InstallRestartClaimUninstallRestart) {
    StartBare();
    auto hosts = Lab({"hosts"});
    EXPECT_NE(hosts.out.find("host1"), std::string::npos);
    EXPECT_EQ(Pellix({"-o", "-q"}).exitCode, 0);
    EXPECT_EQ(Pellix({"-p", "-q"}).exitCode, 0);

    auto install = Pellix({"-i", "-d", "pkg"});
    EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
    // The indicator turns while the feature tool runs, as long as a loaded
    // machine makes it take.
    EXPECT_TRUE(Has(install.out, "Installing the Multipath I/O Feature, please wait...DONE (reboot required)\n"))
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
    // A node for each of MPIO's disks, with its disk interface.
    const Saved claimed = ReadSaved(dir_);
    EXPECT_EQ(claimed.mpioDiskNodes.size(), 3u);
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
    const Saved removed = ReadSaved(dir_);
    EXPECT_TRUE(removed.mpioDiskNodes.empty());
    EXPECT_EQ(removed.diskInterfaces, claimed.diskInterfaces - claimed.mpioDiskNodes.size());
    auto after = Lab({"hosts"});
    EXPECT_EQ(after.out.find("(loaded)"), std::string::npos) << after.out;
}

// Windows 5.0 upgraded from the older package: its SetupAPI leaves the
// deletion of one string of a multi-string to the installer, which reads
// the INF's DelReg lines and does it itself on the two lists.
TEST_F(PellixProcess, WindowsFiveZeroUpgradeAndFullRemovalOnTheDelRegEmulation) {
    auto j = lab::DefaultDescriptionJson();
    j["hosts"][0]["os"] = {{"major", 5}, {"minor", 0}, {"build", 2195}};
    j["hosts"][0]["drivers"] = {"vrexdsm"};
    j["hosts"][0]["mpioInstalled"] = false;
    Start(j, false);
    // The uninstall looks for the INF files in the current folder (the host's).
    const auto host = std::filesystem::path(dir_) / "hosts" / "host1";
    for (const char* inf : {"vrexdsm.inf", "zantor.inf", "mpio.inf", "mpdev.inf"})
        std::filesystem::copy_file(host / "pkg" / inf, host / inf);
    EXPECT_EQ(Pellix({"-c", "-q"}).exitCode, 1);

    // The old module leaves; the LUN identity, which its DelReg does not name, stays.
    auto legacy = Pellix({"-u", "-l", "-q"});
    EXPECT_EQ(legacy.exitCode, 0) << legacy.out << legacy.err;
    EXPECT_TRUE(Has(legacy.out, "Uninstalling the Korvel Multi-Path Device Specific Module...DONE, rc=0x0\n")) << legacy.out;
    EXPECT_TRUE(Has(legacy.out, "Cleaning dead devices...DONE\n")) << legacy.out;
    EXPECT_EQ(ReadSaved(dir_).supported, std::vector<std::string>{"KORVEL  LUN             "});

    auto install = Pellix({"-i", "-d", "pkg", "-q"});
    EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
    for (const char* line : {"Checking for Microsoft MPIO driver...No version info availableMPIO not installed\n",
                             "Installing the Multi-Path Adapter Filter...DONE, rc=0x0\n",
                             "Installing the Multi-Path Bus Driver...DONE, rc=0x0\n",
                             "Installing the Data Kaldo(R) Device Specific Module...DONE, rc=0x0\n",
                             "Updating Disk Hardware ID...DONE, rc=0x0\n"})
        EXPECT_TRUE(Has(install.out, line)) << line << "\n" << install.out;
    EXPECT_EQ(ReadSaved(dir_).filters, std::vector<std::string>{"mpspfltr"});
    ASSERT_EQ(Lab({"restart", "host1"}).exitCode, 0);
    EXPECT_EQ(Pellix({"-o", "-q"}).exitCode, 1);
    EXPECT_EQ(Pellix({"-c", "-q"}).exitCode, 0);
    // The package's own mpio.sys now.
    EXPECT_TRUE(Has(Pellix({"-i", "-d", "pkg", "-q"}).out, "Checking for Microsoft MPIO driver...FOUND [1.23."));

    // Everything: the emulation takes the LUN identity off (the system left
    // it), so no supported device remains and MPIO's package goes too, its
    // filter taken off the adapters' list by the emulation as well.
    ASSERT_EQ(Lab({"restart", "host1"}).exitCode, 0);
    auto all = Pellix({"-u", "-m", "-q"});
    EXPECT_EQ(all.exitCode, 0) << all.out << all.err;
    for (const char* line : {"Uninstalling the Data Kaldo(R) Device Specific Module...DONE, rc=0x0\n",
                             "Installing the Generic Device Driver...", "Destroying MPIO device nodes...DONE\n",
                             "Uninstalling the Multi-Path Device Driver...DONE, rc=0x0\n",
                             "Uninstalling the Multi-Path Bus Driver...DONE, rc=0x0\n", "Deleting files...DONE, rc=0x0\n"})
        EXPECT_TRUE(Has(all.out, line)) << line << "\n" << all.out;
    const Saved removed = ReadSaved(dir_);
    EXPECT_TRUE(removed.supported.empty());
    EXPECT_TRUE(removed.filters.empty());

    ASSERT_EQ(Lab({"restart", "host1"}).exitCode, 0);
    EXPECT_EQ(Pellix({"-o", "-q"}).exitCode, 0);
    EXPECT_EQ(Pellix({"-p", "-q"}).exitCode, 0);
}

}  // namespace
