// End to end: labd in a temporary folder, driven by the lab tool as a
// person would, each program a real process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lab/tools/process.h"
#include "lab/san/description.h"
#include "lab/tests/labd_fixture.h"

namespace lab {
namespace {

namespace fs = std::filesystem;

// Checks the programs from outside, by exit code, printed text and the files they leave in dir_.
// The first test is one long sequence in which each step relies on the state the earlier ones
// left: running, stopped, started again, then ended by a signal. The other two tests cover refused
// input and a round trip of the built-in description through a file. kInitialized is searched for
// and counted in the printed events, so it must match the driver's message to the letter.
const std::string kInitialized = "Kaldo DSM version 3.4.35384.2230 successfully initialized.";

class LabProcesses : public lab_test::LabdTest {
protected:
    LabProcesses() : LabdTest("kaldo-e2e") {}
};

TEST_F(LabProcesses, LabdServesTheToolAndSavesItsHostsOnStop) {
    // labd in the background returns once the lab is up.
    ProcessResult started = StartLabd();
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ASSERT_TRUE(fs::exists(fs::path(dir_) / "labd.pid"));
    ASSERT_TRUE(fs::exists(fs::path(dir_) / "labd.sock"));

    ProcessResult hosts = Lab({"hosts"});
    ASSERT_EQ(hosts.exitCode, 0) << hosts.err;
    EXPECT_NE(hosts.out.find("host1"), std::string::npos) << hosts.out;
    EXPECT_NE(hosts.out.find("running"), std::string::npos) << hosts.out;
    EXPECT_NE(hosts.out.find("zantor (loaded)"), std::string::npos) << hosts.out;

    ProcessResult events = Lab({"events", "host1"});
    ASSERT_EQ(events.exitCode, 0) << events.err;
    EXPECT_NE(events.out.find(kInitialized), std::string::npos) << events.out;

    ProcessResult unknown = Lab({"events", "host9"});
    // Exit codes are told apart here: 1 for a request that cannot be met, 2 for a wrong command
    // line, 3 for status without a lab.
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("host9"), std::string::npos) << unknown.err;

    // A second labd on the same folder is refused; the first keeps running.
    ProcessResult second = StartLabd();
    EXPECT_NE(second.exitCode, 0);
    EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;

    ProcessResult stopped = Lab({"stop"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("Lab stopped."), std::string::npos);
    // Checked without waiting, so stop may return only after labd has removed both files.
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "labd.pid"));
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "labd.sock"));
    EXPECT_TRUE(fs::exists(fs::path(dir_) / "hosts" / "host1" / "registry.json"));
    EXPECT_TRUE(fs::exists(fs::path(dir_) / "hosts" / "host1" / "eventlog.jsonl"));

    // The tool against the stopped lab says so plainly.
    ProcessResult down = Lab({"hosts"});
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_NE(down.err.find("lab: no lab is running in " + dir_), std::string::npos) << down.err;
    ProcessResult status = Lab({"status"});
    EXPECT_EQ(status.exitCode, 3);
    EXPECT_NE(status.out.find("No lab is running in " + dir_), std::string::npos) << status.out;

    // Started again with the tool, the host keeps its event log.
    ProcessResult again = Lab({"start"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("Lab started in " + dir_), std::string::npos) << again.out;
    ProcessResult later = Lab({"events"});
    ASSERT_EQ(later.exitCode, 0) << later.err;
    size_t starts = 0;
    // Each search resumes one character past the last hit; resuming at the hit itself would find
    // it forever.
    for (size_t at = later.out.find(kInitialized); at != std::string::npos; at = later.out.find(kInitialized, at + 1))
        ++starts;
    // One line from the first StartLabd() and one from the tool's start: 1 would mean the log was
    // lost, 3 that the refused second labd had logged a start too.
    EXPECT_EQ(starts, 2u) << later.out;
    EXPECT_NE(later.out.find("Kaldo DSM unloaded."), std::string::npos) << later.out;

    // SIGTERM stops it as cleanly as the tool does.
    std::ifstream in(fs::path(dir_) / "labd.pid");
    pid_t pid = 0;
    // Must be an ASSERT: with pid left at 0, kill would signal the test's own process group.
    ASSERT_TRUE(in >> pid);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // kill returns once the signal is sent, not when labd has ended, so the file is polled every
    // 20 ms for up to 30 seconds. The loop also ends on timeout, hence the check after it.
    while (fs::exists(fs::path(dir_) / "labd.pid") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "labd.pid"));
}

TEST_F(LabProcesses, BadInputIsRefusedWithAClearError) {
    ProcessResult usage = Lab({"frobnicate"});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_NE(usage.err.find("unknown command 'frobnicate'"), std::string::npos) << usage.err;

    const std::string config = dir_ + "/bad.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(config) << R"({"hosts": [{"name": "h", "drivers": ["zantor"], "colour": "blue"}]})";
    ProcessResult bad = Lab({"start", "--config", config});
    EXPECT_NE(bad.exitCode, 0);
    EXPECT_NE(bad.err.find("hosts[0]: unknown field \"colour\""), std::string::npos) << bad.err;
    EXPECT_FALSE(fs::exists(fs::path(dir_) / "labd.pid"));

    ProcessResult restart = Lab({"restart"});
    EXPECT_EQ(restart.exitCode, 2);
    EXPECT_NE(restart.err.find("needs the host's name"), std::string::npos) << restart.err;
}

TEST_F(LabProcesses, TheBuiltInDescriptionIsPrintedAndStartsALab) {
    const ProcessResult printed = Lab({"config", "--default"});
    ASSERT_EQ(printed.exitCode, 0) << printed.err;
    // Compared as parsed JSON, so whitespace and the order of keys do not matter.
    EXPECT_EQ(nlohmann::json::parse(printed.out), DefaultDescriptionJson());
    const std::string file = dir_ + "/lab.json";
    std::ofstream(file) << printed.out;
    ProcessResult started = Lab({"start", "--config", file});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
    // Without --default, config is refused as a usage error.
    EXPECT_EQ(Lab({"config"}).exitCode, 2);
}

}  // namespace
}  // namespace lab
