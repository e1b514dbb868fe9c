// The frame of the tool: the option scanner's results and diagnostics, the
// count of running copies and the exit statuses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frame.h"
#include "host/binding.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"

namespace brask {
namespace {

// One command line and what the scanner must make of it. The verb is word 0, so options start at
// word 1 and the diagnostics name that verb.
struct ScanCase {
    const char* name;
    std::vector<std::u16string> argv;  // from the verb
    const char* options;
    std::string steps;   // each result: the letter and its argument in brackets, '?' or '.' for -1
    std::string output;  // the diagnostics
};

std::string Scan(const ScanCase& c, std::string* output) {
    std::vector<const WCHAR*> argv;
    for (const auto& a : c.argv) argv.push_back(a.c_str());
    // GetOpt gets the words and a closing null, but the count passed below leaves the null out.
    argv.push_back(nullptr);
    BufferOutput out;
    GetOptState s;
    InitGetOptState(&s);
    std::string steps;
    // The longest case here needs four calls, so ten is enough, and a scanner that never returned
    // -1 would fail the comparison instead of hanging.
    for (int i = 0; i < 10; ++i) {
        int r = GetOpt(static_cast<int>(c.argv.size()), argv.data(), c.options, &s, out);
        if (r == -1) {
            steps += '.';
            break;
        }
        steps += static_cast<char>(r);
        if (r == '?') break;  // as every verb does
        // The argument is read from the state, so GetOpt must leave it null for a letter that
        // takes none: "-vs X" gives v without brackets, then s[X].
        if (s.argument) steps += "[" + nt::Narrow(s.argument) + "]";
    }
    *output = out.Text();
    return steps;
}

TEST(GetOpt, ResultsAndDiagnostics) {
    // A colon after a letter in the options string means it takes an argument, either the rest of
    // its word or the next word. A bad letter and a missing argument both give '?' and differ only
    // in the diagnostic.
    const ScanCase cases[] = {
        {"-l as the last word", {u"setlbp", u"-s", u"X1", u"-l"}, "s:S:l:L:D:d:?", "s[X1]?",
         "brask setlbp: option requires an argument -- l\n"},
        {"an unknown option", {u"enable", u"-x"}, "p:P:?", "?", "brask enable: Invalid option - x\n"},
        {"-? is a letter without a diagnostic", {u"enable", u"-?"}, "p:P:?", "?", ""},
        {"-- is a bad option", {u"enable", u"--", u"-p", u"1"}, "p:P:?", "?", ""},
        {"--p too", {u"enable", u"--p"}, "p:P:?", "?", ""},
        {"the DSM ID straight after -p", {u"enable", u"-p3000c05"}, "p:P:?", "p[3000c05].", ""},
        {"a lone dash", {u"enable", u"-"}, "p:P:?", "?", ""},
        {"letters together", {u"list", u"-vs", u"X"}, "s:S:d:D:vV?", "vs[X].", ""},
        {"a word that is no option ends the scan", {u"list", u"X", u"-v"}, "s:S:d:D:vV?", ".", ""},
        {"the name part of the verb", {u"a/b/enable", u"-q"}, "p:P:?", "?", "brask enable: Invalid option - q\n"},
        {"':' is never an option", {u"enable", u"-:"}, "p:P:?", "?", "brask enable: Invalid option - :\n"},
        {"case matters", {u"weight", u"-P", u"1", u"-W", u"2", u"-s", u"X"}, "p:P:w:W:S:s:?", "P[1]W[2]s[X].", ""},
        {"a missing argument", {u"weight", u"-p"}, "p:P:w:W:S:s:?", "?", "brask weight: option requires an argument -- p\n"},
        {"only a verb", {u"list"}, "s:S:d:D:vV?", ".", ""},
    };
    for (const ScanCase& c : cases) {
        std::string output;
        std::string steps = Scan(c, &output);
        EXPECT_EQ(steps, c.steps) << c.name;
        EXPECT_EQ(output, c.output) << c.name;
    }
}

TEST(GetOpt, AnUninitialisedStateIsInitialisedFirst) {
    GetOptState s;
    s.check = 0;
    // Index 7 lies past the three words, so 'p' can only be found if GetOpt resets the index
    // first.
    s.index = 7;
    const WCHAR* argv[] = {u"enable", u"-p", u"1", nullptr};
    BufferOutput out;
    EXPECT_EQ(GetOpt(3, argv, "p:P:?", &s, out), 'p');
    EXPECT_EQ(s.check, kGetOptReady);
    EXPECT_EQ(std::u16string_view(s.argument), u"1");
}

// An exit status holds one byte: -4 is 0xFFFFFFFC, whose low byte 0xFC is 252.
TEST(ExitStatus, NegativeCodesKeepTheirLowByte) {
    EXPECT_EQ(ExitStatus(0), 0);
    EXPECT_EQ(ExitStatus(-1), 255);
    EXPECT_EQ(ExitStatus(-3), 253);
    EXPECT_EQ(ExitStatus(-4), 252);
    EXPECT_EQ(ExitStatus(7), 7);
}

class ProcessHost : public ::testing::Test {
protected:
    ProcessHost() : w_(std::filesystem::path(), {}) {
        lab::RegisterWin32Calls();
        owner_.win32 = &w_;
        binding_.name = "brask-frame";
        binding_.owner = &owner_;
        // The scope opens once the binding has its owner. It is declared last and so destroyed
        // first, while the binding, owner and host it depends on still exist.
        scope_.emplace(&binding_);
    }
    lab::HostWin32 w_;
    lab::HostOwner owner_;
    host::HostBinding binding_;
    std::optional<host::HostScope> scope_;
};

// Processes 10 and 11 count, as letter case is ignored. 12 and 14 have other names and 13 cannot
// be opened. The argument is added to the count, so 3 gives 3 + 2 = 5.
TEST_F(ProcessHost, CountsOnlyTheToolsCopiesThatCanBeOpened) {
    w_.SetProcessSource([] {
        return std::vector<lab::HostProcess>{{10, "brask.exe", true},  {11, "BRASK.EXE", true},
                                             {12, "dornick.exe", true}, {13, "brask.exe", false},
                                             {14, "brask.exe.exe", true}};
    });
    EXPECT_EQ(CountRunningInstances(0), 2);
    EXPECT_EQ(CountRunningInstances(3), 5);
}

TEST_F(ProcessHost, NoProcessListCountsNothing) { EXPECT_EQ(CountRunningInstances(0), 0); }

}  // namespace
}  // namespace brask
