// Pellix: its option grammar (command line -> export called, exit code,
// output), the pending-restart mark and refusal, and the service's value.
#include <gtest/gtest.h>

#include <optional>

#include "host/binding.h"
#include "lab/hosts/host.h"
#include "lab/hosts/lab.h"
#include "lab/san/description.h"
#include "lab/tests/temp_dir.h"
#include "pellix.h"
#include "registry/registry.h"
#include "registry/regtypes.h"

namespace {

// Drives pellix::Pellix with argument lists and checks which export it calls, its exit code and
// its exact text. Recorder answers for the library and Text collects the output, so no driver is
// installed. The registry belongs to a lab host that the fixture boots and binds, and both the
// pending-restart mark and Tarnwell's value are kept there. Run clears the text and the recorded
// call before each command but leaves the registry alone, so a mark set by one run is seen by the
// next.
constexpr const char* kBanner = "\nData Kaldo(R) DSM for Windows(R) MPIO Installation Utility 3.4.35468.1335\n\n";
// Compared character for character, tabs and line ends included. It is the whole answer to -? and
// also follows the line about incorrect syntax.
constexpr const char* kUsage =
    "\nUse the following command syntax:\n\n"
    "\tpellix -i [ -d <directory> ] \tInstalls Data Kaldo(R) DSM and MPIO device drivers\n\n"
    "\tpellix -u \tUninstalls Data Kaldo(R) DSM device drivers\n\n"
    "\tpellix -u -l \tUninstalls Legacy VREXDSM device driver\n\n"
    "\tpellix -c\tChecks if Legacy VREXDSM device driver is installed\n\n"
    "\tpellix -o\tChecks if the ZANTOR device driver is installed\n\n"
    "\tpellix -p\tChecks if the MPIO device drivers are installed\n\n"
    "\tpellix -?\tHelp\n";
// Native key paths: \Registry\Machine is what Win32 calls HKEY_LOCAL_MACHINE.
constexpr const char* kRunOnce = "\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr const char* kTarnwell = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tarnwell";

class Text : public pellix::Output {
public:
    void Write(std::string_view t) override { text += t; }
    std::string text;
};

// Records the export called; answers as told.
class Recorder : public pellix::Library {
public:
    // A null directory is recorded as "null", which tells a run without -d from one that names a
    // folder. The restart answer is written on failure too, so the caller has to pass a valid
    // pointer.
    INT Install(LPCWSTR directory, INT* restart) override {
        call = "InstallW(" + (directory ? nt::Narrow(directory) : std::string("null")) + ")";
        *restart = restartAsked;
        return result;
    }
    // The digits are recorded in the order legacy, all, force, so -u -mf reads UninstallW(0,1,1)
    // and -u -l reads UninstallW(1,0,0).
    INT Uninstall(INT legacy, INT all, INT force, INT* restart) override {
        call = "UninstallW(" + std::to_string(legacy) + "," + std::to_string(all) + "," + std::to_string(force) + ")";
        *restart = restartAsked;
        return result;
    }
    INT LegacyRemoved() override { return Check("LegacyDriversRemoved"); }
    INT ModuleRemoved() override { return Check("NewDriversRemoved"); }
    INT MpioRemoved() override { return Check("MpioDriversRemoved"); }
    // The three checks share one answer. 1 says the component is gone, which Pellix turns into
    // exit code 0; 0 says it is still there, which becomes exit code 1.
    INT Check(const char* name) {
        call = name;
        return removed;
    }
    // Keeps the last call only; empty after a run means that the library was not reached.
    std::string call;
    INT result = 0;
    INT restartAsked = 0;
    INT removed = 1;
};

class PellixTest : public ::testing::Test {
protected:
    // The host is looked up after the boot, and the scope is opened last because it needs the
    // host's binding. The tests' registry calls are made within that scope.
    PellixTest() : dir_("pellix") {
        registry::RegisterCalls();
        lab_ = std::make_unique<lab::Lab>(lab::DefaultDescription(), dir_.path(), lab::HostOptions{false, true});
        lab_->Boot();
        host_ = lab_->FindHost("host1");
        scope_.emplace(&host_->binding());
    }
    // The binding ends before the lab that owns the host is destroyed.
    ~PellixTest() override { scope_.reset(); }
    // Each command gets a new Pellix, as a new process would. What carries over between runs is
    // the registry and the answers set in lib_.
    int Run(std::vector<std::string> args) {
        out_.text.clear();
        lib_.call.clear();
        pellix::Pellix p(out_, lib_);
        return p.Run(args);
    }
    registry::Registry& reg() { return host_->registry(); }

    // Declared before lab_ and so destroyed after it, because the lab works in this folder.
    lab_test::TempDir dir_;
    std::unique_ptr<lab::Lab> lab_;
    lab::Host* host_ = nullptr;
    std::optional<host::HostScope> scope_;
    Text out_;
    Recorder lib_;
};

// The rows show that options ignore case (-I -D), that the last of two -d wins (a then b gives b),
// that a -d without a folder or with 260 characters is a syntax error, and that -d belongs to
// installing only. For each syntax error the expected call is empty: nothing runs before the whole
// line is accepted.
TEST_F(PellixTest, GrammarTable) {
    const std::string syntax = std::string("\nIncorrect command syntax.\n") + kUsage;
    struct Case {
        std::vector<std::string> args;
        const char* call;  // "" : none
        int exit;
        std::string output;  // after the banner (or whole, with -q)
        bool banner = true;
    } cases[] = {
        {{}, "", pellix::kExitSyntax, syntax},
        {{"-q"}, "", pellix::kExitSyntax, syntax, false},
        {{"-?"}, "", 0, kUsage},
        {{"-i"}, "InstallW(null)", 0, "Installing drivers ... finished.\n"},
        {{"-I", "-D", "C:\\pkg"}, "InstallW(C:\\pkg)", 0, "Installing drivers ... finished.\n"},
        {{"-i", "-d", "a", "-d", "b"}, "InstallW(b)", 0, "Installing drivers ... finished.\n"},
        {{"-i", "-d"}, "", pellix::kExitSyntax, syntax},
        {{"-i", "-d", std::string(260, 'x')}, "", pellix::kExitSyntax, syntax},
        {{"-u", "-d", "C:\\pkg"}, "", pellix::kExitSyntax, syntax},
        {{"-u"}, "UninstallW(0,0,0)", 0, "Uninstalling drivers, please wait ... finished.\n"},
        {{"-u", "-m"}, "UninstallW(0,1,0)", 0, "Uninstalling all drivers, please wait ... finished.\n"},
        {{"-u", "-mf", "-q"}, "UninstallW(0,1,1)", 0, "Uninstalling all drivers, please wait ... finished.\n", false},
        {{"-u", "-l"}, "UninstallW(1,0,0)", 0, "Uninstalling Legacy drivers, please wait ... finished.\n"},
        {{"-c", "-m"}, "", pellix::kExitSyntax, syntax},
        {{"-o", "-l"}, "", pellix::kExitSyntax, syntax},
        {{"-c"}, "LegacyDriversRemoved", 0,
         "Checking for installed Legacy drivers, please wait ... \nNo Legacy drivers were found.\n"},
        {{"-o"}, "NewDriversRemoved", 0,
         "Checking for installed ZANTOR drivers, please wait ... \nNo ZANTOR drivers were found.\n"},
        {{"-p"}, "MpioDriversRemoved", 0,
         "Checking for installed MPIO drivers, please wait ... \nNo MPIO drivers were found.\n"},
        {{"-x", "-q"}, "", 0, "\nClearing MPIO Pending Reboot flag.", false},
        {{"-x", "-c"}, "", pellix::kExitSyntax, syntax},
        {{"-z", "-q"}, "", pellix::kExitSyntax, syntax},
    };
    for (const auto& c : cases) {
        // Each row starts without the mark. One left behind would make the install and uninstall
        // rows exit with kExitRestartPending before any call.
        reg().DeleteValue(kRunOnce, "MPIOPendingReboot");
        SCOPED_TRACE(testing::PrintToString(c.args));
        EXPECT_EQ(Run(c.args), c.exit);
        EXPECT_EQ(lib_.call, c.call);
        // The whole text is compared. -q drops the banner only; progress and error lines are still
        // written.
        EXPECT_EQ(out_.text, (c.banner ? std::string(kBanner) : std::string()) + c.output);
    }
}

TEST_F(PellixTest, ChecksFindingTheComponentExitOne) {
    // 0 means not removed, so all three checks find their component and exit with 1, the reverse
    // of the rows in GrammarTable.
    lib_.removed = 0;
    EXPECT_EQ(Run({"-o", "-q"}), 1);
    EXPECT_EQ(out_.text, "Checking for installed ZANTOR drivers, please wait ... \nFound installed ZANTOR Driver.\n");
    EXPECT_EQ(Run({"-p", "-q"}), 1);
    EXPECT_EQ(out_.text, "Checking for installed MPIO drivers, please wait ... \nFound MPIO drivers.\n");
    EXPECT_EQ(Run({"-c", "-q"}), 1);
    EXPECT_EQ(out_.text, "Checking for installed Legacy drivers, please wait ... \nFound installed Legacy Driver.\n");
}

TEST_F(PellixTest, FailuresExitWithTheLibrarysCode) {
    // The code has its top bit set, so as a signed INT it is negative: 0xE000020B is printed as
    // -536870389. The exit code keeps the same bits.
    lib_.result = 0xE000020B;
    EXPECT_EQ(Run({"-i", "-q"}), static_cast<int>(0xE000020B));
    EXPECT_EQ(out_.text, "Installing drivers ... ERROR!\nInstallation has failed with error -536870389.\n");
    lib_.result = 1;
    EXPECT_EQ(Run({"-u", "-q"}), 1);
    EXPECT_EQ(out_.text, "Uninstalling drivers, please wait ... ERROR!\nUninstall has failed with error 1.\n");
    EXPECT_EQ(Run({"-u", "-l", "-q"}), 1);
    EXPECT_EQ(out_.text,
              "Uninstalling Legacy drivers, please wait ... ERROR!\nLegacy Uninstall has failed with error 1.\n");
    // The library asked for no restart in these failed runs, and none of them left a mark that
    // would block another try.
    EXPECT_FALSE(reg().GetValue(kRunOnce, "MPIOPendingReboot"));
}

TEST_F(PellixTest, PendingRestartRefusesUntilClearedAndLegacyIsExempt) {
    lib_.restartAsked = 1;
    // The key has to be there for DriverRequiredReboot to be looked up under it below.
    reg().CreateKey(kTarnwell);
    ASSERT_EQ(Run({"-i", "-q"}), 0);
    EXPECT_EQ(out_.text, "Installing drivers ... finished.\n\nYou should reboot your machine now.\n");
    // The mark: one blank with its terminator.
    auto mark = reg().GetValue(kRunOnce, "MPIOPendingReboot");
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->type, REG_SZ);
    EXPECT_EQ(mark->data, (std::vector<uint8_t>{' ', 0, 0, 0}));
    EXPECT_EQ(reg().GetDword(kTarnwell, "DriverRequiredReboot"), 1u);

    // The library no longer asks for a restart, so the refusals that follow come from the mark
    // alone. The empty call shows that they come before the library is reached.
    lib_.restartAsked = 0;
    EXPECT_EQ(Run({"-i", "-q"}), pellix::kExitRestartPending);
    EXPECT_EQ(lib_.call, "");
    EXPECT_EQ(out_.text,
              "\nThis command cannot be run right now as there is already a pending reboot.\n\nPlease reboot and try "
              "the command later.\n");
    EXPECT_EQ(Run({"-u", "-m", "-q"}), pellix::kExitRestartPending);
    // A check and a refused run leave the service's value as the install set it.
    EXPECT_EQ(Run({"-o", "-q"}), 0);
    EXPECT_EQ(reg().GetDword(kTarnwell, "DriverRequiredReboot"), 1u);

    // The legacy uninstall goes ahead in spite of the mark. As this run asks for no restart, it
    // also turns the service's value from 1 to 0.
    EXPECT_EQ(Run({"-u", "-l", "-q"}), 0);
    EXPECT_EQ(lib_.call, "UninstallW(1,0,0)");
    EXPECT_EQ(reg().GetDword(kTarnwell, "DriverRequiredReboot"), 0u);

    // Clearing the mark is enough to let the next install through to the library.
    EXPECT_EQ(Run({"-x", "-q"}), 0);
    EXPECT_FALSE(reg().GetValue(kRunOnce, "MPIOPendingReboot"));
    EXPECT_EQ(Run({"-i", "-q"}), 0);
    EXPECT_EQ(lib_.call, "InstallW(null)");
}

TEST_F(PellixTest, ClearWithoutTheKeyExitsOne) {
    // It is the missing key that fails. With the key there and only the value gone, as in
    // GrammarTable, -x exits with 0.
    reg().DeleteTree(kRunOnce);
    EXPECT_EQ(Run({"-x", "-q"}), 1);
    EXPECT_EQ(out_.text, "\nClearing MPIO Pending Reboot flag.Unable to find key.\n");
}

}  // namespace
