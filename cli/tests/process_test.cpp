// brask as a real process against labd: the listings, the exit statuses of
// the result codes, and the instance limit counting the copies run against
// the same lab host.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "lab/tests/labd_fixture.h"

extern char** environ;

namespace {

class BraskProcess : public lab_test::LabdTest {
protected:
    BraskProcess() : LabdTest("brask-process") {}
    // A fatal failure here makes the test framework skip the test body, so no test runs without
    // labd.
    void SetUp() override { ASSERT_EQ(StartLabd().exitCode, 0); }
    void TearDown() override {
        // The copies would otherwise sleep on for up to a minute. They are killed and reaped
        // before the base class takes down the lab they name in LAB_DIR.
        for (pid_t p : sleepers_) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        LabdTest::TearDown();
    }

    lab::ProcessResult Brask(std::vector<std::string> args, const std::string& host = "") {
        args.insert(args.begin(), BRASK_PATH);
        return lab::RunProcess(args, {"LAB_DIR=" + dir_, "LAB_SOCKET=", "LAB_HOST=" + host});
    }

    // A process that shows itself as brask to the host named.
    void StartCopy(const std::string& host) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            // Inherited LAB_ variables are dropped, so that the copy's lab and host come only from
            // the two lines below.
            if (v.rfind("LAB_", 0) != 0) env.push_back(v);
        }
        env.push_back("LAB_DIR=" + dir_);
        if (!host.empty()) env.push_back("LAB_HOST=" + host);
        std::vector<char*> envp;
        // These pointers lead into the strings of env, which must not change from here until the
        // spawn.
        for (auto& v : env) envp.push_back(v.data());
        envp.push_back(nullptr);
        // The program is sleep, but its argument 0 is "brask", the name it is to be counted under.
        char name[] = "brask", seconds[] = "60";
        char* argv[] = {name, seconds, nullptr};
        pid_t pid = 0;
        // posix_spawn returns an error number instead of setting errno, so 0 is success.
        ASSERT_EQ(posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, envp.data()), 0);
        sleepers_.push_back(pid);
    }

    std::vector<pid_t> sleepers_;
};

TEST_F(BraskProcess, ListingsAndExitStatuses) {
    auto r = Brask({"lun", "list"});
    EXPECT_EQ(r.out, "Luns managed by Data Kaldo(R) DSM\nKd7Rz0aQ3mXb\nKd7Rz0aQ3mXc\nKd7Rz0aQ3mXd\n");
    EXPECT_EQ(r.exitCode, 0);
    r = Brask({"path", "list", "-d", "F:\\"});
    EXPECT_EQ(r.out.rfind("\nPath Info for F:\\:\t\nNumber of Paths: 5\n", 0), 0u) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    r = Brask({"dsm", "version"});
    // Only the fixed words are compared, which leaves the version numbers free to change.
    EXPECT_EQ(r.out.rfind("Quillon Dll version ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nZANTOR Driver   version "), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, 0);
    // -3 exits 253, -4 exits 252.
    r = Brask({"frob"});
    EXPECT_EQ(r.out, "Usage: brask < dsm | lun | path > \n");
    EXPECT_EQ(r.exitCode, 253);
    r = Brask({"path", "enable", "-p", "9000000"});
    EXPECT_EQ(r.out, "brask:: A matching Path could not be found\n");
    EXPECT_EQ(r.exitCode, 252);
}

// The running tool counts itself: four copies and the tool make five, which is allowed. The copy
// on host1 makes six, and the tool refuses with -1, seen as 255. Copies without LAB_HOST belong to
// that same first host.
TEST_F(BraskProcess, AtMostFiveCopiesRunOnAHost) {
    for (int i = 0; i < 4; ++i) StartCopy("");
    // Copies run against another host do not count.
    StartCopy("elsewhere");
    StartCopy("elsewhere");
    auto r = Brask({"dsm", "getdefaultlbp"});
    EXPECT_EQ(r.out, "brask:The default load balance policy for the dsm is\tLEAST QUEUE DEPTH\n");
    EXPECT_EQ(r.exitCode, 0);
    StartCopy("host1");  // the first host, named
    r = Brask({"dsm", "getdefaultlbp"});
    EXPECT_EQ(r.out, "brask:There can be no more than 5 outstanding brask processes\n");
    EXPECT_EQ(r.exitCode, 255);
}

}  // namespace
