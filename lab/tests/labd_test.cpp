// labd under misuse: a host restarted under starting loads, and its socket
// given hostile frames and more connections than it takes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lab/tests/labd_fixture.h"

namespace lab {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class Labd : public lab_test::LabdTest {
protected:
    Labd() : LabdTest("kaldo-labd") {}

    pid_t Pid() {
        std::ifstream in(fs::path(dir_) / "labd.pid");
        pid_t pid = 0;
        in >> pid;
        return pid;
    }

    // A value of /proc/PID/status in kB ("VmRSS") or a count ("Threads").
    static long Status(pid_t pid, const std::string& field) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
        return -1;
    }

    int Connect() {
        const std::string path = (fs::path(dir_) / "labd.sock").string();
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        return fd;
    }

    static void Send(int fd, const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // One reply frame (null when the connection closed first).
    static Json Reply(int fd) {
        uint8_t head[4];
        if (::recv(fd, head, 4, MSG_WAITALL) != 4) return nullptr;
        const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24;
        std::vector<uint8_t> body(n);
        if (n != 0 && ::recv(fd, body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return nullptr;
        return Json::from_cbor(body);
    }

    static std::vector<uint8_t> Frame(const std::vector<uint8_t>& body) {
        const auto n = static_cast<uint32_t>(body.size());
        std::vector<uint8_t> frame(4 + body.size());
        for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * i));
        std::copy(body.begin(), body.end(), frame.begin() + 4);
        return frame;
    }

    // The lab still answers, and stops cleanly.
    void ExpectAnswersAndStops() {
        ProcessResult hosts = Lab({"hosts"});
        EXPECT_EQ(hosts.exitCode, 0) << hosts.err;
        EXPECT_NE(hosts.out.find("running"), std::string::npos) << hosts.out;
        ProcessResult stopped = Lab({"stop"});
        EXPECT_EQ(stopped.exitCode, 0) << stopped.out << stopped.err;
    }
};

// A restart stops the host's loads and waits for them while new loads try
// to start: no deadlock, no teardown under a sending load.
TEST_F(Labd, RestartRacingLoadStartsNeitherHangsNorCrashes) {
    ASSERT_EQ(StartLabd().exitCode, 0);
    const pid_t pid = Pid();
    constexpr int kRounds = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> restarts{0}, failedRestarts{0}, starts{0};
    std::string restartError;
    std::thread restarter([&] {
        while (!stop) {
            ProcessResult r = Lab({"restart", "host1"});
            if (r.exitCode == 0) {
                ++restarts;
            } else {
                if (failedRestarts++ == 0) restartError = r.err;
            }
        }
    });
    auto starting = [&](const char* lun, bool verify) {
        while (!stop) {
            std::vector<std::string> args = {"io", "start", "host1", lun, "--threads", "4"};
            if (verify) args.push_back("--verify");
            if (Lab(args).exitCode == 0) ++starts;
            Lab({"io", "stop", "host1", lun});
        }
    };
    std::thread starter(starting, "Kd7Rz0aQ3mXb", true);
    std::thread starter2(starting, "Kd7Rz0aQ3mXc", false);
    // Four seconds and enough rounds of racing; a labd that hangs is killed
    // so that the tools return.
    const auto enough = Clock::now() + std::chrono::seconds(4);
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((restarts < kRounds || starts < kRounds || Clock::now() < enough) && Clock::now() < deadline &&
           kill(pid, 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    const bool hung = restarts < kRounds || starts < kRounds;
    if (hung) kill(pid, SIGKILL);
    restarter.join();
    starter.join();
    starter2.join();
    ASSERT_FALSE(hung) << restarts << " restarts and " << starts << " load starts before labd hung or died";
    EXPECT_EQ(failedRestarts, 0) << restartError;
    ExpectAnswersAndStops();
}

// Frames that nest deeply, announce much and send little, or come on more
// connections than labd takes.
TEST_F(Labd, HostileFramesAndConnectionsAreRefusedAndCostLittle) {
    ASSERT_EQ(StartLabd().exitCode, 0);
    const pid_t pid = Pid();
    // labd's threads before any connection: each connection adds one.
    const long threadsBefore = Status(pid, "Threads");

    // 100,000 nested arrays: refused, not recursed into.
    {
        std::vector<uint8_t> body(100000, 0x81);  // an array of one element, 100,000 deep
        body.push_back(0xF6);                      // null
        const int fd = Connect();
        Send(fd, Frame(body));
        const Json reply = Reply(fd);
        ::close(fd);
        ASSERT_TRUE(reply.is_object()) << "labd died";
        EXPECT_EQ(reply["ok"], false);
        EXPECT_NE(reply["error"].get<std::string>().find("deeper than"), std::string::npos) << reply.dump();
    }

    // Twenty connections announce 64 MiB each and send a few bytes: labd
    // holds what came, not what was announced.
    const long rssBefore = Status(pid, "VmRSS");
    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i) {
        stalled.push_back(Connect());
        Send(stalled.back(), {0x00, 0x00, 0x00, 0x04, 0xA1, 0x64});
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Status(pid, "Threads") < threadsBefore + 20 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(Status(pid, "Threads"), threadsBefore + 20);
    long rssPeak = 0;
    for (int i = 0; i < 20; ++i) {
        rssPeak = std::max(rssPeak, Status(pid, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(rssPeak - rssBefore, 100 * 1024) << "kB more for 20 stalled frames";

    // Up to the limit (64 connections), then refused with a reason.
    std::vector<int> more;
    while (stalled.size() + more.size() < 64) more.push_back(Connect());
    const auto acceptDeadline = Clock::now() + std::chrono::seconds(10);
    while (Status(pid, "Threads") < threadsBefore + 64 && Clock::now() < acceptDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int extra = Connect();
    const Json refused = Reply(extra);
    ::close(extra);
    ASSERT_TRUE(refused.is_object()) << "the connection over the limit closed without a word";
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["code"], 71) << refused.dump();
    ProcessResult busy = Lab({"hosts"});
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_NE(busy.err.find("connections open, its limit"), std::string::npos) << busy.err;
    const ProcessResult status = Lab({"status"});
    EXPECT_EQ(status.exitCode, 1) << "a lab that refuses a connection is running: " << status.out;
    for (int fd : more) ::close(fd);
    for (int fd : stalled) ::close(fd);
    // The slots come back as the connections close.
    const auto freeDeadline = Clock::now() + std::chrono::seconds(10);
    while (Lab({"hosts"}).exitCode != 0 && Clock::now() < freeDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ExpectAnswersAndStops();
}

// labd.pid left naming a process that is not a labd does not block a start.
TEST_F(Labd, APidFileNamingAnotherProcessIsReplacedWithAWord) {
    // A live process that is not a labd, ended with the test.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    std::ofstream(fs::path(dir_) / "labd.pid") << other << "\n";
    const ProcessResult started = StartLabd();
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    ASSERT_EQ(started.exitCode, 0) << started.err;
    EXPECT_NE(started.err.find("names pid " + std::to_string(other) + ", which is not a labd"), std::string::npos)
        << started.err;
    EXPECT_NE(Pid(), other);
    // A live labd there still refuses a second one.
    EXPECT_NE(StartLabd().exitCode, 0);
    ExpectAnswersAndStops();
}

// The newest events by default, with a word on how many are not shown.
TEST_F(Labd, EventsShowTheNewestAndSayHowManyAreNotShown) {
    ASSERT_EQ(StartLabd().exitCode, 0);
    const int fd = Connect();
    for (int i = 0; i < 1200; ++i) {
        const Json request = {{"host", "host1"},
                              {"call", "eventlog.report"},
                              {"args",
                               {{"source", "soaktest"},
                                {"type", 4},
                                {"category", 0},
                                {"id", 1},
                                {"strings", {"marker " + std::to_string(i) + "."}},
                                {"data", Json::binary({})}}}};
        Send(fd, Frame(Json::to_cbor(request)));
        ASSERT_EQ(Reply(fd).value("ok", false), true);
    }
    ::close(fd);
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    const ProcessResult newest = Lab({"events", "host1"});
    ASSERT_EQ(newest.exitCode, 0) << newest.err;
    EXPECT_NE(newest.out.find("marker 1199."), std::string::npos);
    EXPECT_EQ(newest.out.find("marker 0."), std::string::npos);
    EXPECT_EQ(count(newest.out, "marker "), 1000u) << "the newest 1000 are all markers";
    EXPECT_EQ(newest.out.rfind("(", 0), 0u) << newest.out.substr(0, 200);
    EXPECT_NE(newest.out.find(" older events are not shown; --last N shows the newest N, --all every one)\n"),
              std::string::npos);

    const ProcessResult five = Lab({"events", "host1", "--last", "5"});
    ASSERT_EQ(five.exitCode, 0) << five.err;
    EXPECT_EQ(count(five.out, "marker "), 5u) << five.out;
    EXPECT_NE(five.out.find("marker 1195."), std::string::npos) << five.out;

    const ProcessResult all = Lab({"events", "--all"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(count(all.out, "marker "), 1200u);
    EXPECT_EQ(all.out.find("not shown"), std::string::npos);

    EXPECT_EQ(Lab({"events", "--last", "0"}).exitCode, 2);
    ExpectAnswersAndStops();
}

}  // namespace
}  // namespace lab
