// The lab's own calls: what they answer, how they refuse bad arguments, and
// a host restarting while programs keep calling it over the socket.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "channel/server.h"
#include "kernel/scoped_env.h"
#include "eventlog/eventlog.h"
#include "lab/daemon/calls.h"
#include "lab/tests/temp_dir.h"
#include "registry/registry.h"

namespace lab {
namespace {

namespace fs = std::filesystem;
using channel::CallError;
using channel::Json;

// Boots an in-process lab for each test and sends it named calls. One test uses channel::Dispatch
// with host1's binding, so no socket takes part; the other puts a channel::Server in front of the
// same lab and calls it from several threads while host1 restarts. SetUp has to boot the lab and
// register the calls before either route can answer. Both tests count the same two driver event
// ids to see how often the driver started and unloaded.
class LabCalls : public ::testing::Test {
protected:
    void SetUp() override {
        // Hosts as labd runs them: work items on a worker thread, the real clock.
        lab_ = std::make_unique<Lab>(DefaultDescription(), dir_);
        lab_->Boot();
        eventlog::RegisterCalls();
        registry::RegisterCalls();
        // The stop callback only adds to stops_, which lets a test check that lab.stop ran it
        // exactly once.
        RegisterLabCalls(*lab_, [this] { ++stops_; });
    }
    void TearDown() override { lab_.reset(); }
    Json Call(const std::string& name, const Json& args) {
        return channel::Dispatch(lab_->FindHost("host1")->binding(), name, args);
    }
    // Gives the code of the CallError a call throws, or 0 when it succeeds, so a call that wrongly
    // succeeds fails a comparison with an expected error code. Other exception types pass through
    // to the test.
    uint32_t ErrorCode(const std::string& name, const Json& args) {
        try {
            Call(name, args);
        } catch (const CallError& e) {
            return e.code();
        }
        return 0;
    }

    // Declaration order matters: dir_ is initialised from folder_, and as members are destroyed in
    // reverse, the folder object outlives the lab that works in it.
    lab_test::TempDir folder_{"kaldo-calls"};
    const fs::path dir_ = folder_.path();
    std::unique_ptr<Lab> lab_;
    std::atomic<int> stops_{0};
};

TEST_F(LabCalls, AnswerAndRefuseAsDocumented) {
    Json status = Call("lab.status", Json::object());
    EXPECT_EQ(status["hosts"], 1);
    EXPECT_EQ(status["dir"], dir_.string());

    Json hosts = Call("lab.hosts", Json::object());
    ASSERT_EQ(hosts["hosts"].size(), 1u);
    EXPECT_EQ(hosts["hosts"][0]["name"], "host1");
    EXPECT_EQ(hosts["hosts"][0]["os"], "6.1.7601");
    EXPECT_EQ(hosts["hosts"][0]["driverLoaded"], true);
    EXPECT_EQ(hosts["hosts"][0]["paths"], 15);

    // A path by DSM ID, as a number or as hexadecimal text.
    SanPath* path = lab_->san().PathsOf("host1")[2];
    Json down = Call("lab.path", {{"dsmId", path->DsmId()}, {"state", "down"}});
    EXPECT_EQ(down["linkDown"], true);
    EXPECT_TRUE(path->faults().LinkDown());
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", path->DsmId());
    Call("lab.path", {{"host", "host1"}, {"dsmId", hex}, {"state", "up"}});
    EXPECT_FALSE(path->faults().LinkDown());

    // A well-formed id that no path has is "not found", while unreadable text, an unknown state or
    // a host of the wrong type is "invalid parameter".
    EXPECT_EQ(ErrorCode("lab.path", {{"dsmId", 0x7F000000}, {"state", "down"}}), channel::kErrorNotFound);
    EXPECT_EQ(ErrorCode("lab.path", {{"dsmId", "zz"}, {"state", "down"}}), channel::kErrorInvalidParameter);
    EXPECT_EQ(ErrorCode("lab.path", {{"dsmId", path->DsmId()}, {"state", "sideways"}}), channel::kErrorInvalidParameter);
    EXPECT_EQ(ErrorCode("lab.restart", {{"host", "host9"}}), channel::kErrorNotFound);
    EXPECT_EQ(ErrorCode("lab.restart", {{"host", 7}}), channel::kErrorInvalidParameter);

    Json restarted = Call("lab.restart", {{"host", "host1"}});
    EXPECT_EQ(restarted["running"], true);
    // The driver's starts and unloads; the claim of the paths adds its own events.
    size_t startsAndUnloads = 0;
    const Json log = Call("eventlog.read", Json::object());
    for (const Json& e : log["entries"])
        startsAndUnloads += e.value("id", 0u) == 0x4100EE4Au || e.value("id", 0u) == 0x4100EE4Fu;
    // One start from Boot in SetUp, then an unload and a start from the restart: 1 + 2 = 3.
    EXPECT_EQ(startsAndUnloads, 3u);

    Call("lab.stop", Json::object());
    EXPECT_EQ(stops_, 1);
}

TEST_F(LabCalls, ProgramsKeepCallingWhileTheHostRestarts) {
    const std::string socket = (dir_ / "labd.sock").string();
    Lab* lab = lab_.get();
    channel::Server server(socket, [lab](const std::string& name) {
        Host* h = lab->FindHost(name);
        return h ? &h->binding() : nullptr;
    });
    // channel::Call below is given neither a socket nor a host, so both are named here, before the
    // threads that use them exist.
    kernel_testing::EnvVar socketVar("LAB_SOCKET", socket);
    kernel_testing::EnvVar hostVar("LAB_HOST", std::string("host1"));

    std::atomic<bool> done{false};
    std::atomic<int> calls{0}, failures{0};
    std::vector<std::thread> programs;
    const uint32_t dsmId = lab_->san().PathsOf("host1")[0]->DsmId();
    // Threads 0 to 2 call through the socket; thread 3 writes to the host's registry directly. t
    // is captured by value because the loop changes it, the rest by reference, which holds because
    // the threads are joined within this scope.
    for (int t = 0; t < 4; ++t)
        programs.emplace_back([&, t] {
            const char* key = "HKLM\\SOFTWARE\\LabCalls";
            while (!done) {
                try {
                    switch (t) {
                        case 0: channel::Call("eventlog.read", Json::object()); break;
                        case 1: channel::Call("lab.hosts", Json::object()); break;
                        case 2: channel::Call("lab.path", {{"dsmId", dsmId}, {"state", calls % 2 ? "up" : "down"}}); break;
                        default: lab->FindHost("host1")->registry().SetDword(key, "Count", static_cast<uint32_t>(calls.load())); break;
                    }
                    ++calls;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    for (int i = 0; i < 10; ++i) channel::Call("lab.restart", {{"host", "host1"}});
    done = true;
    // Join comes before Stop, or a caller still in its loop would meet a stopped server and count
    // a failure.
    for (auto& p : programs) p.join();
    server.Stop();

    EXPECT_EQ(failures, 0);
    EXPECT_GT(calls, 0);
    Host& host = *lab_->FindHost("host1");
    EXPECT_TRUE(host.DriverLoaded());
    EXPECT_EQ(host.LeakReport(), "");
    size_t startsAndUnloads = 0;
    for (const auto& e : host.eventlog().Read()) startsAndUnloads += e.eventId == 0x4100EE4Au || e.eventId == 0x4100EE4Fu;
    EXPECT_EQ(startsAndUnloads, 21u);  // a start, then an unload and a start per restart
}

}  // namespace
}  // namespace lab
