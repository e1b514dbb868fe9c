// The command line, the recommended pair, the ini file and the exits of
// the runner.
#include "fixture.h"

namespace dornick::testing {
namespace {

// Checks the argument parser, the recommended values and the exits of whole runs. The grammar and
// pair tests call plain functions with tables of cases, while the DornickExit tests build a host,
// run the tool and compare output and exit code. The latter also fix the order of the checks:
// syntax, then cfmode, then loading the HBA API, then adapters and vendor, then the range of the
// ini values.
const std::string kBanner = "\nFibre Channel HBA Configuration Tool - dornick 3.4.35468.1335\n\n\n";
const std::string kUsage =
    "Use the following command syntax:\n\n"
    "\tdornick Command [-c <cfmode>] [-m] [-o]\n\n"
    "\tCommands:\n"
    "\t\t-g\tGets the recommended settings for your HBA\n"
    "\t\t-s\tSets the recommended settings for your HBA\n"
    "\t\t-?\tHelp\n\n"
    "\tcfmodes:\n"
    "\t\t(dual_fabric|mixed|partner|single_image|standby)\n\n"
    "\tOptions:\n"
    "\t\t-m\tForces MPIO values to be used\n\n"
    "\t\t-o\tForces ZANTOR MPIO values to be used\n\n";

// A token list with the parser state after the last token and the options gathered on the way.
// Options accepted before a syntax error keep their values, and the expectations include them.
struct GrammarCase {
    std::vector<std::u16string> tokens;
    int state;
    int command;
    std::u16string cfmode;
    bool mpioForced;
    bool moduleValues;
};

// A command leads to state 1, -c to 2, its value to 3, -m to 4 and -o to 5. So -s -c mixed ends in
// 3, while -s -o is an error because -o is accepted only after -m.
TEST(DornickGrammar, FinalStateAndOptions) {
    const GrammarCase cases[] = {
        {{u"-g"}, 1, kGet, u"single_image", false, false},
        {{u"-S"}, 1, kSet, u"single_image", false, false},
        {{u"-s", u"-c", u"mixed"}, 3, kSet, u"mixed", false, false},
        {{u"-G", u"-C", u"STANDBY", u"-M"}, 4, kGet, u"STANDBY", true, false},
        {{u"-s", u"-m", u"-o"}, 5, kSet, u"single_image", true, true},
        {{u"-g", u"-c", u"partner", u"-m", u"-O"}, 5, kGet, u"partner", true, true},
        {{u"-g", u"-m", u""}, 5, kGet, u"single_image", true, false},
        {{u"-?"}, 5, kHelp, u"single_image", false, false},
        {{u"/?"}, 5, kHelp, u"single_image", false, false},
        {{u"-s", u"-o"}, kSyntaxError, kSet, u"single_image", false, false},
        {{u"-?", u"-c", u"mixed"}, kSyntaxError, kHelp, u"single_image", false, false},
        {{u"-g", u"-c"}, 2, kGet, u"single_image", false, false},
        {{u"-g", u"-c", u"mixed", u"-o"}, kSyntaxError, kGet, u"mixed", false, false},
        {{u"-g", u"-m", u"-m"}, kSyntaxError, kGet, u"single_image", true, false},
        {{u"-x"}, kSyntaxError, kNoCommand, u"single_image", false, false},
        {{u"-g", u"extra"}, kSyntaxError, kGet, u"single_image", false, false},
    };
    for (const auto& c : cases) {
        Options o;
        int state = 0;
        // Tokens are fed in even after an error, so the error state must hold: in -? -c mixed the
        // second token fails and the third may not undo it.
        for (const auto& t : c.tokens) state = ParseArgument(state, t, o);
        std::string where = "tokens:";
        for (const auto& t : c.tokens) where += " '" + nt::Narrow(t) + "'";
        EXPECT_EQ(state, c.state) << where;
        EXPECT_EQ(o.command, c.command) << where;
        // The mode is kept as typed, STANDBY in capitals included; ignoring case is left to the
        // code that compares it.
        EXPECT_EQ(o.cfmode, c.cfmode) << where;
        EXPECT_EQ(o.mpioForced, c.mpioForced) << where;
        EXPECT_EQ(o.moduleValues, c.moduleValues) << where;
    }
    // A cfmode is cut to the 259 characters its buffer holds.
    Options o;
    // Starting in state 2 makes the parser take the token as the value of -c without the tokens
    // before it.
    ParseArgument(2, std::u16string(300, u'x'), o);
    EXPECT_EQ(o.cfmode.size(), 259u);
}

// The mode none is accepted although the usage text does not list it. Case is ignored, but a
// trailing blank or a mere beginning of a name is refused.
TEST(DornickGrammar, CfModes) {
    for (const char16_t* m : {u"dual_fabric", u"MIXED", u"partner", u"Single_Image", u"standby", u"none"})
        EXPECT_TRUE(IsValidCfMode(m)) << nt::Narrow(m);
    for (const char16_t* m : {u"", u"bogus", u"standby ", u"single"}) EXPECT_FALSE(IsValidCfMode(m)) << nt::Narrow(m);
}

// The expected result is the index of the pair's first value in the six defaults; the second value
// follows it.
struct PairCase {
    bool mpio;
    std::u16string cfmode;
    int first;
};

TEST(DornickRecommendedPair, ByMpioAndCfMode) {
    const PairCase cases[] = {
        {false, u"single_image", 0}, {false, u"standby", 0},     {true, u"single_image", 2},
        {true, u"standby", 4},       {true, u"STANDBY", 4},      {true, u"mixed", 2},
        {true, u"none", 2},          {true, u"standbyx", 2},
    };
    // Index 0 gives 30 and 120, 2 gives 1 and 10, 4 gives 5 and 120. Without MPIO the mode has no
    // effect, and standbyx does not count as standby.
    for (const auto& c : cases) EXPECT_EQ(RecommendedPair(c.mpio, c.cfmode), c.first) << nt::Narrow(c.cfmode);
    // The pairs the defaults give.
    EXPECT_EQ(kEmulexKeys.defaults, (std::array<int, 6>{30, 120, 1, 10, 5, 120}));
    EXPECT_EQ(kQLogicKeys.defaults, kEmulexKeys.defaults);
    // With -m -o the second value of the MPIO pair is 2 instead of 10.
    EXPECT_EQ(kEmulexKeys.moduleDefaults[3], 2);
    EXPECT_EQ(kQLogicKeys.moduleDefaults[3], 2);
}

// ---------------------------------------------------------------- program exits

using DornickExit = DornickHost;

// A command line the tool refuses is no success: scripts must see that nothing was done.
TEST_F(DornickExit, NoArgumentIsASyntaxError) {
    Build({});
    auto r = Run({});
    EXPECT_EQ(r.out, kBanner + "Incorrect command syntax.\n\n" + kUsage);
    EXPECT_EQ(r.exit, kExitSyntaxError);
    r = Run({u"-s", u"-o"});
    EXPECT_EQ(r.out, kBanner + "Incorrect command syntax.\n\n" + kUsage);
    EXPECT_NE(r.exit, 0);
}

// Asking for help is a success: the usage appears without the syntax message and the exit code is
// 0.
TEST_F(DornickExit, HelpShowsUsageWithoutSyntaxLine) {
    Build({});
    auto r = Run({u"-?"});
    EXPECT_EQ(r.out, kBanner + kUsage);
    EXPECT_EQ(r.exit, 0);
}

TEST_F(DornickExit, BadCfModeExits87BeforeTheHbaApiIsLoaded) {
    Build({EmulexHba("e0")});
    // The HBA library is made absent on purpose. If the tool tried to load it before checking the
    // mode, the exit would be 126 with a message on the error output.
    w_->SetLibrary("hbaapi.dll", {false, {}});
    for (auto args : {std::vector<std::u16string>{u"-g", u"-c", u"bogus"},
                      std::vector<std::u16string>{u"-s", u"-c", u"bogus", u"-m", u"-o"}}) {
        auto r = Run(args);
        EXPECT_EQ(r.exit, 87);
        EXPECT_EQ(r.out, kBanner + "! CFMODE 'bogus' is not a valid Cluster Failover mode\n\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(DornickExit, HbaApiLoadFailures) {
    Build({EmulexHba("e0")});
    // A state of the HBA library, the status its load function returns and the exit code that must
    // follow. The names listed in an image are the entry points it lacks.
    struct Case {
        lab::LibraryImage image;
        uint32_t loadStatus;
        int exit;
    } cases[] = {
        {{false, {}}, 0, 126},                       // no hbaapi.dll
        {{true, {"HBA_GetAdapterName"}}, 0, 127},    // a required entry point missing
        {{true, {"HBA_CloseAdapter"}}, 0, 127},
        {{true, {}}, 1, 1},                          // HBA_LoadLibrary fails
    };
    for (const auto& c : cases) {
        w_->SetLibrary("hbaapi.dll", c.image);
        w_->SetHbaLoadStatus(c.loadStatus);
        auto r = Run({u"-g"});
        // The failing code is passed through unchanged: 126 for no module, 127 for no entry point,
        // and the library's own status 1 in the last case.
        EXPECT_EQ(r.exit, c.exit);
        char line[80];
        std::snprintf(line, sizeof line, "ERROR %d (0x%x): Failed to load hbaapi.dll.\n\n", c.exit, c.exit);
        // The message goes to the error output, so the normal output holds just the banner.
        EXPECT_EQ(r.err, line);
        EXPECT_EQ(r.out, kBanner);
    }
    // HBA_FreeLibrary is not required.
    w_->SetLibrary("hbaapi.dll", {true, {"HBA_FreeLibrary"}});
    // The loop ended with a load status of 1, which would make this run fail for a different
    // reason.
    w_->SetHbaLoadStatus(0);
    EXPECT_EQ(Run({u"-g"}).exit, 0);
}

TEST_F(DornickExit, NoAdapterAndNoKnownVendor) {
    Build({});
    auto r = Run({u"-g"});
    // 1168 is the Windows code for an element not found, and the MPIO line is printed before the
    // adapters are counted. An unknown vendor gives 50, not supported, instead.
    EXPECT_EQ(r.exit, 1168);
    EXPECT_EQ(r.out, kBanner + "Windows Multipathing (MPIO)..............[INSTALLED]\n* No Host Bus Adapters found.\n\n");

    lab::Hba other = EmulexHba("x0");
    other.manufacturer = "Acme Storage Networks";
    Build({other});
    r = Run({u"-s"});
    EXPECT_EQ(r.exit, 50);
    EXPECT_EQ(r.out, kBanner +
                         "Windows Multipathing (MPIO)..............[INSTALLED]\n"
                         "Host Bus Adapter (HBA) Vendor............[Acme Storage Networks]\n");

    // An adapter whose attributes cannot be read leaves the text empty.
    Build({other});
    // The adapter is still counted when its attributes fail, so the run ends as an unknown vendor
    // with empty text rather than as a host without adapters.
    w_->SetHbaFault("x0", {.attributesStatus = HBA_STATUS_ERROR});
    r = Run({u"-g"});
    EXPECT_EQ(r.exit, 50);
    EXPECT_NE(r.out.find("Host Bus Adapter (HBA) Vendor............[]\n"), std::string::npos);
}

TEST_F(DornickExit, ForcedMpioOnAHostWithoutIt) {
    Build({EmulexHba("e0")}, /*mpio=*/false);
    auto r = Run({u"-g"});
    // The vendor line directly after the MPIO line shows that no forcing message was printed in
    // between.
    EXPECT_NE(r.out.find("[NOT INSTALLED]\nHost Bus Adapter (HBA) Vendor"), std::string::npos);
    EXPECT_NE(r.out.find("Recommended LinkTimeOut value............[ 30]\n"), std::string::npos);
    EXPECT_NE(r.out.find("Recommended NodeTimeOut value............[120]\n"), std::string::npos);
    // Forcing moves the choice from the pair 30 and 120 to 1 and 10, while the MPIO line goes on
    // reporting the real state of the host.
    r = Run({u"-g", u"-m"});
    EXPECT_NE(r.out.find("Windows Multipathing (MPIO)..............[NOT INSTALLED]\nForcing MPIO Timeout Values\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("Recommended LinkTimeOut value............[  1]\n"), std::string::npos);
    EXPECT_NE(r.out.find("Recommended NodeTimeOut value............[ 10]\n"), std::string::npos);
}

// ---------------------------------------------------------------- ini file

TEST_F(DornickExit, IniSectionsAndDefaults) {
    // An ini text, the arguments and the two recommended values, padded to three characters as the
    // report prints them.
    struct Case {
        std::string ini;
        std::vector<std::u16string> args;
        std::string link, node;  // as the report prints them
    } cases[] = {
        {"", {u"-g"}, "[  1]", "[ 10]"},
        {"", {u"-g", u"-c", u"STANDBY"}, "[  5]", "[120]"},
        {"", {u"-g", u"-m", u"-o"}, "[  1]", "[  2]"},
        {"[Emulex]\nMpioLinkTimeOut=7\nMpioNodeTimeOut = 44\n", {u"-g"}, "[  7]", "[ 44]"},
        {"[emulex]\nmpiolinktimeout=7\n", {u"-g", u"-m", u"-o"}, "[  1]", "[  2]"},
        {"[EmulexZantor]\nMpioNodeTimeOut=3\n", {u"-g", u"-m", u"-o"}, "[  1]", "[  3]"},
        {"[Emulex]\nMpioLinkTimeOutStandby=9\n", {u"-g", u"-c", u"standby"}, "[  9]", "[120]"},
        {"[Emulex]\nMpioLinkTimeOut=255\n", {u"-g"}, "[255]", "[ 10]"},
    };
    Build({EmulexHba("e0")});
    // Section and key names ignore case and blanks around the equals sign are allowed. With -m -o
    // the values come from [EmulexZantor], so the 7 in [emulex] is ignored there, and 255 is still
    // accepted.
    for (const auto& c : cases) {
        WriteIni(c.ini);
        auto r = Run(c.args);
        EXPECT_EQ(r.exit, 0) << c.ini;
        EXPECT_NE(r.out.find("Recommended LinkTimeOut value............" + c.link + "\n"), std::string::npos) << c.ini;
        EXPECT_NE(r.out.find("Recommended NodeTimeOut value............" + c.node + "\n"), std::string::npos) << c.ini;
    }
}

// Values outside 0 to 255 never reach an adapter: the vendor's step is
// refused with a message, the other vendor's step still runs.
// An adapter's NVRAM and its driver's parameter cannot hold such values.
// The exit code keeps the first failure: a run that set only some adapters is no success.
TEST_F(DornickExit, OutOfRangeIniValuesAreRefused) {
    Build({EmulexHba("e0"), QLogicHba("q0", 2432)});
    // Each bad value is just outside the range and belongs to a different mode, so the first run
    // trips over the Emulex value and the second over the QLogic one.
    WriteIni("[Emulex]\nMpioLinkTimeOut=256\n[QLogic]\nMpioPortDownRetryCountStandby=-1\n");

    auto r = Run({u"-s"});
    EXPECT_EQ(r.exit, ERROR_INVALID_DATA);
    EXPECT_NE(r.out.find("! dornick.ini: MpioLinkTimeOut in section [Emulex] is 256, outside 0 to 255\n"
                         "! Emulex values not set\n\n"),
              std::string::npos);
    // The refusal comes before the backup, so the output does not mention the backup file.
    EXPECT_EQ(r.out.find("emulexhba.reg"), std::string::npos);
    EXPECT_EQ(DriverParameter("emxport"), "LinkTimeOut=30;NodeTimeOut=30;EmulexOption=00000000;");
    EXPECT_NE(r.out.find("* QLogic values set successfully\n"), std::string::npos);
    EXPECT_EQ(Nvram(1, lab::nvram::kLinkDownTimeOut), 1u);

    // In standby mode the Emulex value 256 is not used; the standby defaults 5 and 120 apply, and
    // that step now succeeds.
    r = Run({u"-s", u"-c", u"standby"});
    EXPECT_EQ(r.exit, ERROR_INVALID_DATA);
    EXPECT_NE(r.out.find("! dornick.ini: MpioPortDownRetryCountStandby in section [QLogic] is -1, outside 0 to 255\n"
                         "! QLogic values not set\n\n"),
              std::string::npos);
    // The single write is the one from the first run; the refused QLogic step added none.
    EXPECT_EQ(w_->NvramWrites(), 1u);
    EXPECT_EQ(DriverParameter("emxport"), "LinkTimeOut=5;NodeTimeOut=120;EmulexOption=00000000;");
}

}  // namespace
}  // namespace dornick::testing
