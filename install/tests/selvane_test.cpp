// Selvane's flows on an in-process lab host: what each leaves installed,
// its messages, its result and the restart it reports; failures injected at
// the steps.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "host_fixture.h"
#include "selvane_internal.h"
#include "eventlog/eventlog.h"
#include "win32/winsvc.h"

namespace {

using install_test::HostSpec;
using install_test::Capture;
using install_test::LabHost;

// Calls the library's exports and some of its inner functions, then compares the return code, the
// restart flag and the captured text with what the host holds: devices, services, registry values
// and files. Each test builds its own LabHost, whose HostSpec picks the Windows version, whether
// MPIO is there and which drivers are already in place, so nothing carries over through the host.
// Installing and loading are separate matters: where MPIO is not yet running, the driver loads
// only after Restart, and an uninstalled driver stays loaded until then. Several tests therefore
// check DriverLoaded on both sides of a restart.
constexpr const char* kZantorService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor";
constexpr const char* kMpdev = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\MPDEV";

// Asks the service manager and not the registry. A manager or a service that cannot be opened
// gives false. After the handle is closed its value is only compared with null, not used.
bool ServiceInstalled(const char* name) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!scm) return false;
    SC_HANDLE s = OpenServiceW(scm, nt::Widen(name).c_str(), SERVICE_QUERY_STATUS);
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return s != nullptr;
}

TEST(SelvaneInstall, BareHostGetsTheFeatureAndTheModuleAndLoadsThemAfterTheRestart) {
    // No MPIO and no drivers, with the default version 6.1, so the install has to turn on the
    // system's own feature first.
    LabHost h(HostSpec{false, {}});
    ASSERT_FALSE(h.host().DriverLoaded());
    Capture out;
    INT restart = 0;
    EXPECT_EQ(InstallW(nullptr, u"pkg", &restart), 0);
    EXPECT_EQ(restart, 1);
    // The whole text is compared, which also fixes the order of the steps: dead devices, the MPIO
    // check, the feature, the module, and last the end of the progress thread.
    EXPECT_EQ(out.Text(),
              "\n\nCleaning dead devices...DONE\n"
              "Checking for Microsoft MPIO driver...No version info availableMPIO not installed\n"
              "Installing the Multipath I/O Feature, please wait...DONE (reboot required)\n"
              "Installing the Data Kaldo(R) Device Specific Module...DONE, rc=0x0\n"
              "Waiting for the thread to finish...DONE\n");
    // One root device "MPIO" of the INF's class with the one hardware ID,
    // bound to the service the INF added; the INF is in the store.
    auto zantor = h.WithId("ROOT\\ZANTOR");
    ASSERT_EQ(zantor.size(), 1u);
    // rfind from position 0 can only match at the start, so this is a prefix test; the rest of the
    // instance ID is left open.
    EXPECT_EQ(zantor[0].instanceId.rfind("ROOT\\MPIO\\", 0), 0u);
    EXPECT_EQ(zantor[0].service, "zantor");
    EXPECT_TRUE(std::filesystem::exists(h.Folder() / "C/Windows/inf" / zantor[0].infName));
    EXPECT_TRUE(ServiceInstalled("zantor"));
    // 0 is boot start: the system loader brings the driver in at the next start of the machine.
    EXPECT_EQ(h.reg().GetDword(kZantorService, "Start"), 0u);
    EXPECT_EQ(h.reg().GetString(kZantorService, "ImagePath"), "\\SystemRoot\\System32\\drivers\\zantor.sys");
    EXPECT_TRUE(std::filesystem::exists(h.Folder() / "C/Windows/System32/drivers/zantor.sys"));
    EXPECT_EQ(h.reg().GetMultiString(kMpdev, "MPIOSupportedDeviceList"),
              (std::vector<std::string>{"KORVEL  LUN             "}));
    // These exports answer whether the drivers are removed, so 0 means that they are installed,
    // even though nothing is loaded yet.
    EXPECT_EQ(NewDriversRemoved(), 0);
    EXPECT_EQ(MpioDriversRemoved(), 0);

    // MPIO starts with the restart, and the module with it.
    EXPECT_FALSE(h.host().DriverLoaded());
    h.Restart();
    EXPECT_TRUE(h.host().DriverLoaded());
}

TEST(SelvaneInstall, WithMpioRunningTheModuleLoadsAtOnceAndASecondInstallMakesNoSecondDevice) {
    LabHost h(HostSpec{true, {}});
    Capture out;
    INT restart = 0;
    // The folder is given here with a backslash at its end and below without one; both have to
    // work.
    ASSERT_EQ(InstallW(nullptr, u"pkg\\", &restart), 0);
    EXPECT_EQ(restart, 0);
    EXPECT_NE(out.Text().find("Checking for Microsoft MPIO driver...FOUND [6.1.7601.17514]\n"), std::string::npos);
    // With MPIO found, the feature step is left out altogether, which is why no restart is asked
    // for.
    EXPECT_EQ(out.Text().find("Multipath I/O Feature"), std::string::npos);
    EXPECT_TRUE(h.host().DriverLoaded());
    ASSERT_EQ(InstallW(nullptr, u"pkg", &restart), 0);
    EXPECT_EQ(h.WithId("ROOT\\ZANTOR").size(), 1u);
}

TEST(SelvaneInstall, WindowsFiveGetsTheMpioPackageAndTheDisksGetTheMultiPathDiskDriver) {
    // Version 5.2 takes another path than 6.1: MPIO comes from the package's own INF files and not
    // from a system feature.
    LabHost h(HostSpec{false, {}, 5, 2});
    Capture out;
    INT restart = 0;
    ASSERT_EQ(InstallW(nullptr, u"pkg", &restart), 0) << out.Text();
    EXPECT_EQ(restart, 1);
    const std::string text = out.Text();
    // Each line is looked for on its own, so this checks that the steps took place but not their
    // order.
    for (const char* line : {"Installing the Multi-Path Adapter Filter...DONE, rc=0x0\n",
                             "Installing the Multi-Path Bus Driver...DONE, rc=0x0\n",
                             "Installing the Data Kaldo(R) Device Specific Module...DONE, rc=0x0\n",
                             "Installing the Multi-Path Device Driver...\n", "Updating Disk Hardware ID...DONE, rc=0x0\n",
                             "Please wait, updating driver for Plug and Play devices...DONE, rc=0x0\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // After the update the disk interfaces' walk finds the stored INF again
    // through a LUN disk's driver, and stores it.
    const std::string updated = "Please wait, updating driver for Plug and Play devices...DONE, rc=0x0\n";
    // Must hold before the position is used: npos plus a length would wrap round to a small, wrong
    // offset.
    ASSERT_NE(text.find(updated), std::string::npos);
    const std::string stored = "Storing MPDEV path (C:\\Windows\\inf\\oem";
    // Takes just as many characters as the expected start has, directly after the update's line.
    // The number in the stored oem name may then vary, but no other message may come between.
    EXPECT_EQ(text.substr(text.find(updated) + updated.size(), stored.size()), stored) << text;
    EXPECT_EQ(h.reg().GetMultiString(
                  "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318}",
                  "UpperFilters"),
              std::vector<std::string>{"mpspfltr"});
    ASSERT_EQ(h.WithId("Detected\\MPIO").size(), 1u);
    // Every LUN disk now has "MPIODisk" in place of "GenDisk" and the disk driver of mpdev.inf.
    const auto disks = h.WithId("MPIODisk");
    // One disk for each path and not for each LUN, since every path shows up as a disk of its own.
    EXPECT_EQ(disks.size(), h.host().paths().size());
    EXPECT_TRUE(h.WithId("GenDisk").empty());
    for (const auto& d : disks) EXPECT_EQ(d.service, "mpdev");
    h.Restart();
    EXPECT_TRUE(h.host().DriverLoaded());

    // Uninstalling all: the disks go back to the generic driver, MPIO's package leaves, and its files.
    std::filesystem::remove(h.Folder() / "pkg" / "zantor.inf");
    // The newer Capture takes over as the console, so out keeps the install's text and out2 gets
    // the uninstall's alone.
    Capture out2;
    restart = 0;
    // The three numbers are legacy, all and force. With all set, MPIO's package goes as well as
    // the module.
    EXPECT_EQ(UninstallW(nullptr, u"pkg", 0, 1, 0, &restart), 0) << out2.Text();
    EXPECT_NE(out2.Text().find("Deleting files...DONE, rc=0x0\n"), std::string::npos) << out2.Text();
    size_t generic = 0;  // the path disks (MPIO's own disks carry the ID too, until they go)
    for (const auto& d : h.WithId("GenDisk")) generic += d.instanceId.rfind("SCSI\\", 0) == 0;
    EXPECT_EQ(generic, h.host().paths().size());
    EXPECT_FALSE(std::filesystem::exists(h.Folder() / "C/Windows/System32/drivers/mpio.sys"));
    h.Restart();
    EXPECT_FALSE(h.host().DriverLoaded());
    EXPECT_TRUE(h.WithId("Detected\\MPIO").empty());
}

TEST(SelvaneInstall, WindowsFiveAdapterFilterFailureStopsTheFlow) {
    LabHost h(HostSpec{false, {}, 5, 2});
    // The INF stays but the file it copies is gone, so the first step fails with code 2.
    std::filesystem::remove(h.Folder() / "pkg" / "mpspfltr.sys");
    Capture out;
    INT restart = 0;
    EXPECT_EQ(InstallW(nullptr, u"pkg", &restart), static_cast<INT>(ERROR_FILE_NOT_FOUND));
    // DONE says only that the step ended; success or failure is in the rc value. The bus driver
    // and the module must not be tried after this.
    EXPECT_NE(out.Text().find("Installing the Multi-Path Adapter Filter...DONE, rc=0x2\n"), std::string::npos);
    EXPECT_EQ(out.Text().find("Bus Driver"), std::string::npos);
    EXPECT_TRUE(h.WithId("Detected\\MPIO").empty());
    EXPECT_TRUE(h.WithId("ROOT\\ZANTOR").empty());
}

TEST(SelvaneInstall, FeatureToolFailuresStopTheFlow) {
    struct Case {
        uint32_t exitCode;
        INT result;
        const char* text;
    } cases[] = {
        {87, 87, "Installing the Multipath I/O Feature, please wait...ERROR The parameter is incorrect.\n"},
        {0x4711, 0x4711, "Installing the Multipath I/O Feature, please wait...ERROR Error code (0x00004711)\n"},
    };
    // The first code has a system message, which is printed. 0x4711 has none, so it comes out as
    // eight hex digits. Both are returned unchanged.
    for (const auto& c : cases) {
        LabHost h(HostSpec{false, {}});
        Capture out;
        // Set before the install, because it applies to the next run of the feature tool. A new
        // host in each round keeps the cases apart.
        h.win32().FailNextToolRun(c.exitCode);
        INT restart = 0;
        EXPECT_EQ(InstallW(nullptr, u"pkg", &restart), c.result);
        EXPECT_EQ(restart, 0);
        EXPECT_NE(out.Text().find(c.text), std::string::npos) << out.Text();
        EXPECT_EQ(out.Text().find("Device Specific Module"), std::string::npos);
        EXPECT_TRUE(h.WithId("ROOT\\ZANTOR").empty());
    }
}

TEST(SelvaneInstall, MissingOrBrokenInfLeavesNoHalfMadeDevice) {
    LabHost h(HostSpec{true, {}});
    Capture out;
    INT restart = 0;
    EXPECT_EQ(InstallW(nullptr, u"nowhere", &restart), static_cast<INT>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(h.WithId("ROOT\\ZANTOR").empty());
    // An INF whose service section is missing: the device is created, the
    // driver update fails, and the device stays without a driver.
    std::ofstream(h.Folder() / "pkg" / "zantor.inf", std::ios::app) << "[zantor_install.Services]\n";
    // Reads the INF back, and the inner block closes the reader before the same file is opened
    // again with trunc.
    std::string inf;
    {
        std::ifstream in(h.Folder() / "pkg" / "zantor.inf");
        inf.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Replaces the 16 characters of the section's heading. AddService still names zantor_service,
    // so the lookup finds no such section and the update fails with ERROR_SECTION_NOT_FOUND.
    inf.replace(inf.find("[zantor_service]"), 16, "[other_section]");
    std::ofstream(h.Folder() / "pkg" / "zantor.inf", std::ios::trunc) << inf;
    EXPECT_EQ(InstallW(nullptr, u"pkg", &restart), static_cast<INT>(ERROR_SECTION_NOT_FOUND));
    EXPECT_FALSE(ServiceInstalled("zantor"));
    EXPECT_FALSE(h.host().DriverLoaded());
}

TEST(SelvaneInstall, DirectoryTooLongIsRefused) {
    LabHost h(HostSpec{true, {}});
    Capture out;
    // MAX_PATH counts the terminator, so a name of MAX_PATH characters is one too long.
    std::u16string dir(MAX_PATH, u'a');
    INT restart = 0;
    EXPECT_EQ(InstallW(nullptr, dir.c_str(), &restart), 206);
    // The progress thread is ended on this early way out too.
    EXPECT_NE(out.Text().find("Waiting for the thread to finish...DONE\n"), std::string::npos);
}

TEST(SelvaneUninstall, RemovesModuleServiceInfAndFeatureAndTheRestartUnloads) {
    LabHost h(HostSpec{true, {}});
    Capture out;
    INT restart = 0;
    ASSERT_EQ(InstallW(nullptr, u"pkg", &restart), 0);
    ASSERT_TRUE(h.host().DriverLoaded());
    // Noted while the device still exists; after the uninstall there is no device left to ask for
    // the name of its stored INF.
    const std::string inf = h.WithId("ROOT\\ZANTOR")[0].infName;
    // Set back so that the 1 checked below can only come from the uninstall.
    restart = 0;
    EXPECT_EQ(UninstallW(nullptr, u"pkg", 0, 0, 0, &restart), 0);
    EXPECT_EQ(restart, 1);
    const std::string text = out.Text();
    EXPECT_NE(text.find("Uninstalling the Data Kaldo(R) Device Specific Module...DONE, rc=0x0\n"), std::string::npos);
    EXPECT_NE(text.find("Uninstalling the Multipath I/O Feature, please wait...DONE (reboot required)\n"),
              std::string::npos)
        << text;
    // The value itself stays, as an empty list. A deleted value would not compare equal to an
    // empty vector.
    EXPECT_EQ(h.reg().GetMultiString(kMpdev, "MPIOSupportedDeviceList"), std::vector<std::string>{});
    // The driver runs until the restart; then nothing of the package is there.
    EXPECT_TRUE(h.host().DriverLoaded());
    h.Restart();
    EXPECT_FALSE(h.host().DriverLoaded());
    EXPECT_TRUE(h.WithId("ROOT\\ZANTOR").empty());
    EXPECT_TRUE(h.WithId("ROOT\\MPIO").empty());
    EXPECT_FALSE(ServiceInstalled("zantor"));
    EXPECT_FALSE(std::filesystem::exists(h.Folder() / "C/Windows/inf" / inf));
    EXPECT_EQ(NewDriversRemoved(), 1);
    EXPECT_EQ(MpioDriversRemoved(), 1);
}

TEST(SelvaneUninstall, NoInfWhileTheDeviceRemainsIsAFailure) {
    // The host starts with the driver in place, without an InstallW run before.
    LabHost h(HostSpec{true, {"zantor"}});
    ASSERT_TRUE(h.host().DriverLoaded());
    std::filesystem::remove(h.Folder() / "pkg" / "zantor.inf");
    Capture out;
    INT restart = 0;
    EXPECT_EQ(UninstallW(nullptr, u"pkg", 0, 0, 0, &restart), 1);
    EXPECT_EQ(restart, 0);
    EXPECT_NE(out.Text().find("NOT FOUND\n"), std::string::npos);
    EXPECT_EQ(h.WithId("ROOT\\ZANTOR").size(), 1u);
    // The flow ends at the failed module: MPIO's feature is not touched while a device may still
    // need it.
    EXPECT_EQ(out.Text().find("Multipath I/O Feature"), std::string::npos);
}

TEST(SelvaneUninstall, NothingInstalledCountsAsRemoved) {
    // The same missing INF as in the test above, but with no device left behind. The step still
    // reports rc=0x2, yet the result is 0, because what counts is whether the device is gone.
    LabHost h(HostSpec{true, {}});
    std::filesystem::remove(h.Folder() / "pkg" / "zantor.inf");
    Capture out;
    INT restart = 0;
    EXPECT_EQ(UninstallW(nullptr, u"pkg", 0, 0, 0, &restart), 0);
    EXPECT_NE(out.Text().find("NOT FOUND\nUninstalling the Data Kaldo(R) Device Specific Module...DONE, rc=0x2\n"),
              std::string::npos)
        << out.Text();
}

TEST(SelvaneUninstall, LegacyModuleOnly) {
    LabHost h(HostSpec{true, {"zantor", "vrexdsm"}});
    Capture out;
    EXPECT_EQ(LegacyDriversRemoved(), 0);
    INT restart = 0;
    // Legacy is given together with all and force, and legacy wins: after the restart the newer
    // module is still installed and loaded.
    EXPECT_EQ(UninstallW(nullptr, u"pkg", 1, 1, 1, &restart), 0);
    EXPECT_NE(out.Text().find("Uninstalling the Korvel Multi-Path Device Specific Module...DONE, rc=0x0\n"),
              std::string::npos);
    h.Restart();
    EXPECT_EQ(LegacyDriversRemoved(), 1);
    EXPECT_EQ(NewDriversRemoved(), 0);
    EXPECT_TRUE(h.host().DriverLoaded());
}

TEST(SelvanePresence, ExactHardwareIdAndItsMessages) {
    LabHost h(HostSpec{true, {"zantor"}});
    Capture out;
    EXPECT_EQ(NewDriversRemoved(), 0);
    EXPECT_EQ(LegacyDriversRemoved(), 1);
    // One line for each check: DONE for the module that was found, Not Found for the legacy one.
    EXPECT_EQ(out.Text(), "DONE\nNot Found\n");
    EXPECT_EQ(selvane::FindDeviceHardwareId(nullptr, u"Root\\MPIO", u"root\\zantor", DIGCF_ALLCLASSES), 20u);
}

TEST(SelvaneRegistry, DelRegEmulationRemovesOnlyTheNamedString) {
    LabHost h(HostSpec{true, {}});
    const auto inf = h.Folder() / "pkg" / "filters.inf";
    // Four DelReg lines for the same value, of which one may take effect on the list below:
    // mpspfltr is in it, absent is not, other has different flags (0x00010002), and the last line
    // names no string.
    std::ofstream(inf) << "[Version]\nSignature=\"$WINDOWS NT$\"\nClass=SCSIAdapter\n"
                          "[DefaultUninstall]\nDelReg=del\n"
                          "[del]\n"
                          "HKLM,SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318},"
                          "UpperFilters,0x00018002,mpspfltr\n"
                          "HKLM,SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318},"
                          "UpperFilters,0x00018002,absent\n"
                          "HKLM,SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318},"
                          "UpperFilters,0x00010002,other\n"
                          "HKLM,SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E97B-E325-11CE-BFC1-08002BE10318},"
                          "UpperFilters,0x00018002\n";
    std::u16string section;
    // Gives the name of the section that DelReg points to, which RemoveDelRegStrings then takes as
    // its second argument.
    ASSERT_EQ(selvane::ReadDelRegLine(u"pkg\\filters.inf", &section), 0u);
    EXPECT_EQ(section, u"del");
    auto list = selvane::MultiSz::From({u"first", u"MPSPFLTR", u"other"});
    // MPSPFLTR goes although the INF writes it in small letters, so the strings are compared
    // without regard to case. The remaining entries keep their order.
    ASSERT_EQ(selvane::RemoveDelRegStrings(u"pkg\\filters.inf", u"del", selvane::kUpperFilters, &list), 0u);
    EXPECT_EQ(list.Entries(), (std::vector<std::u16string>{u"first", u"other"}));
    // The only entry removed leaves an empty list with its terminators.
    auto one = selvane::MultiSz::From({u"mpspfltr"});
    ASSERT_EQ(selvane::RemoveDelRegStrings(u"pkg\\filters.inf", u"del", selvane::kUpperFilters, &one), 0u);
    EXPECT_TRUE(one.Empty());
    // Two UTF-16 terminators of two bytes each.
    EXPECT_EQ(one.bytes, 4u);
    // 3 is not one of the lists the function knows, so it is refused with 87, the code for a bad
    // parameter.
    EXPECT_EQ(selvane::RemoveDelRegStrings(u"pkg\\filters.inf", u"del", 3, &one), 87u);
    selvane::MultiSz missing;
    // No module was installed on this host, so the value does not exist and the read gives 2, file
    // not found.
    EXPECT_EQ(selvane::ReadMultiSzValue(selvane::kSupportedDevices, &missing), 2u);
}

// Windows 5.0's INF processing passes a one-string deletion over (the
// installer's emulation does it there), later systems carry it out.
TEST(SelvaneRegistry, OneStringDeletionIsTheSystemsFromFiveOne) {
    struct Case {
        uint32_t major, minor;
        std::vector<std::string> afterSection;
    };
    // The blanks count: each string is 8 characters of vendor and 16 of product, padded as in SCSI
    // inquiry data.
    const std::vector<std::string> both{"KORVEL  LUN             ", "OTHER   DISK            "};
    const std::vector<std::string> other{"OTHER   DISK            "};
    for (const Case& c : {Case{5, 0, both}, Case{5, 1, other}, Case{6, 1, other}}) {
        LabHost h(HostSpec{true, {}, c.major, c.minor});
        Capture out;
        h.reg().CreateKey(kMpdev);
        h.reg().SetMultiString(kMpdev, "MPIOSupportedDeviceList", both);
        // Runs the INF section alone, without the uninstall flow, so the list shows only what the
        // system's own INF processing did.
        ASSERT_EQ(selvane::InstallInfSection(u"pkg\\zantor.inf", u"DefaultUninstall"), 0u);
        EXPECT_EQ(h.reg().GetMultiString(kMpdev, "MPIOSupportedDeviceList"), c.afterSection) << c.major << "." << c.minor;
    }
}

TEST(SelvaneProgress, TheIndicatorTurnsInPlaceAndStopsAtOnce) {
    LabHost h(HostSpec{true, {}});
    // Keeps the backspaces that Capture takes out, since they are what is tested. The lock is
    // needed because the progress thread writes while this thread asks for the size.
    class Raw : public selvane::Console {
    public:
        void Write(std::string_view t) override {
            std::lock_guard lock(mu);
            text += t;
        }
        size_t Size() {
            std::lock_guard lock(mu);
            return text.size();
        }
        std::mutex mu;
        std::string text;
    } raw;
    selvane::SetConsole(&raw);
    // A short period makes the turns come quickly; 500 is set again below so that other tests in
    // the process are not affected.
    selvane::SetSpinnerPeriodForTesting(1);
    // A known starting position fixes which face comes first in the text compared below.
    selvane::Lib().spinnerPosition = 0;
    {
        selvane::ProgressThread progress;
        selvane::SpinnerOn();
        // Ends as soon as there are 10 characters, which is five turns of a face and a backspace
        // each. The limit of 5000 rounds keeps a stuck indicator from hanging the test.
        for (int i = 0; i < 5000 && raw.Size() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        selvane::SpinnerOff();
        progress.Stop();
    }
    selvane::SetSpinnerPeriodForTesting(500);
    // Detached before raw goes out of scope. With the progress thread ended, raw.text can be read
    // below without the lock.
    selvane::SetConsole(nullptr);
    ASSERT_GE(raw.text.size(), 10u);
    // Eight characters are the four faces in order, each followed by its backspace.
    EXPECT_EQ(raw.text.substr(0, 8), "/\b-\b\\\b|\b");
    EXPECT_NE(raw.text.find("Waiting for the thread to finish...DONE\n"), std::string::npos);
    EXPECT_EQ(raw.text.find("Thread terminated."), std::string::npos);
}

TEST(SelvaneReboot, RestartsTheHostWithTheShutdownPrivilege) {
    LabHost h(HostSpec{true, {"zantor"}});
    h.win32().SetPrivilegeHeld("SeShutdownPrivilege", false);
    // Reboot answers the other way round from InstallW: 0 is failure. Without the privilege no
    // request reaches the host.
    EXPECT_EQ(Reboot(), 0);
    EXPECT_EQ(h.win32().RestartRequests(), 0u);
    h.win32().SetPrivilegeHeld("SeShutdownPrivilege", true);
    EXPECT_NE(Reboot(), 0);
    EXPECT_EQ(h.win32().RestartRequests(), 1u);
    // The host restarts on a thread of its own: the driver's unload event.
    bool unloaded = false;
    // Polls for up to about ten seconds. The event is what to look for, because the driver stays
    // installed and loads again with the restart, so DriverLoaded could be true both before and
    // after.
    for (int i = 0; i < 5000 && !unloaded; ++i) {
        for (const auto& e : h.host().eventlog().Read())
            unloaded = unloaded || e.text.find("Kaldo DSM unloaded.") != std::string::npos;
        if (!unloaded) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(unloaded);
}

}  // namespace
