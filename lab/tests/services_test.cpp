// Services as processes of a lab host, through labd: start and stop, the
// shutdown control on restart and on lab stop, auto-start at boot, a
// service that dies, a stop while it starts, a start that never finishes,
// and the dispatcher in a process the manager did not start. The service
// is labsvc (test_service.cpp), mapped into the lab by programs.json.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "lab/tests/labd_fixture.h"
#include "lab/tools/process.h"
#include "win32/winsvc.h"

namespace lab {
namespace {

namespace fs = std::filesystem;

// Each test gets its own labd: the constructor maps the service image to the test binary, SetUp
// starts the daemon, points this process at host1 and opens the manager, and TearDown undoes that
// in reverse. Tests drive the service from two sides, the Win32 calls made in this process and the
// lab tool run through Lab(), and check that both report the same states and errors. What the
// service itself saw is read from the log it writes in the host's directory, where numbers such as
// 1, 4 and 5 are the control codes it received. State changes are asynchronous, so a test waits
// for a state before it relies on it.
constexpr const char16_t* kImage = u"\"C:\\Program Files\\Kaldo Lab\\labsvc.exe\"";

// Points this process's platform calls at the test's lab; restores the
// environment after.
class LabEnvironment {
public:
    LabEnvironment(const std::string& socket, const std::string& host) {
        // Both old values are saved before either is overwritten, since the destructor can only
        // put back what was read here.
        Save("LAB_SOCKET");
        Save("LAB_HOST");
        setenv("LAB_SOCKET", socket.c_str(), 1);
        setenv("LAB_HOST", host.c_str(), 1);
    }
    ~LabEnvironment() {
        for (auto& [name, value] : saved_) {
            // A variable that was unset before is removed again rather than left as an empty
            // string, which getenv would report as set.
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    void Save(const char* name) {
        const char* v = getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Services : public lab_test::LabdTest {
protected:
    Services() : LabdTest("kaldo-svc") {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // SetUp starts labd. The backslashes are escaped twice, once for C++ and once for JSON;
        // the key is the path in kImage without its quotes.
        std::ofstream(fs::path(dir_) / "programs.json")
            << "{\"C:\\\\Program Files\\\\Kaldo Lab\\\\labsvc.exe\": \"" << TEST_SERVICE_PATH << "\"}";
    }

    void SetUp() override {
        ProcessResult started = StartLabd();
        ASSERT_EQ(started.exitCode, 0) << started.err;
        // Must come before OpenSCManagerW, which finds its lab through these variables.
        env_ = std::make_unique<LabEnvironment>(dir_ + "/labd.sock", "host1");
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr) << GetLastError();
    }

    void TearDown() override {
        // A failed assertion in SetUp still leads here, so the manager may be null. Tests that
        // stop the lab themselves close it first and null it, which prevents a second close.
        if (manager_) CloseServiceHandle(manager_);
        env_.reset();
        // The result is ignored on purpose: a test may already have stopped the lab.
        Lab({"stop"});
        LabdTest::TearDown();
    }

    SC_HANDLE Create(const char16_t* name, DWORD start, const std::u16string& flags = u"") {
        // Flags go after the closing quote of the path, so they are arguments and not part of the
        // file name.
        const std::u16string image = kImage + (flags.empty() ? u"" : u" " + flags);
        SC_HANDLE s = CreateServiceW(manager_, name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                                     SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        // EXPECT, because ASSERT cannot be used in a function that returns a value; after a
        // failure the caller goes on with a null handle.
        EXPECT_NE(s, nullptr) << GetLastError();
        return s;
    }

    SERVICE_STATUS_PROCESS Status(SC_HANDLE s) {
        // If the query fails the zeroed struct is returned. State 0 is no valid service state, so
        // WaitFor then keeps polling until its deadline.
        SERVICE_STATUS_PROCESS p{};
        DWORD need = 0;
        EXPECT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&p), sizeof p, &need))
            << GetLastError();
        return p;
    }

    // Waits (bounded) for the service to reach the state.
    bool WaitFor(SC_HANDLE s, DWORD state) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (Status(s).dwCurrentState != state) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Reads the whole log anew on each call; a file that does not exist yet gives an empty string.
    // Entries pile up across restarts of the service, so a search may also match an earlier run.
    std::string Log() {
        std::ifstream in(fs::path(dir_) / "hosts" / "host1" / "labsvc.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Signal 0 only tests whether the process exists. Pid 0 is excluded because kill would take it
    // as the caller's own process group and succeed.
    static bool Alive(DWORD pid) { return pid && kill(static_cast<pid_t>(pid), 0) == 0; }

    std::unique_ptr<LabEnvironment> env_;
    SC_HANDLE manager_ = nullptr;
};

TEST_F(Services, StartedByTheManagerStoppedByTheTool) {
    SC_HANDLE s = Create(u"LabSvc", SERVICE_DEMAND_START);
    ProcessResult list = Lab({"services", "host1"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find("NAME"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("LabSvc  own process    demand  stopped"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("zantor  kernel driver  boot    running"), std::string::npos) << list.out;

    LPCWSTR args[] = {u"alpha", u"beta"};
    ASSERT_TRUE(StartServiceW(s, 2, args)) << GetLastError();
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    const SERVICE_STATUS_PROCESS running = Status(s);
    EXPECT_TRUE(Alive(running.dwProcessId));
    EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    // The service's main receives its own name first, then the two arguments of the start.
    EXPECT_NE(Log().find("main LabSvc alpha beta\n"), std::string::npos) << Log();

    EXPECT_FALSE(StartServiceW(s, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING));
    SERVICE_STATUS st{};
    ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(ControlService(s, 150, &st));  // the handler does not know it
    // Control 4 is the interrogate. Control 150 is logged too, so it reached the handler and was
    // refused there, not by the manager.
    EXPECT_NE(Log().find("control 4\ncontrol 150\n"), std::string::npos) << Log();

    list = Lab({"services", "host1"});
    EXPECT_NE(list.out.find("running  " + std::to_string(running.dwProcessId)), std::string::npos) << list.out;

    // The lower-case name finds LabSvc, since lookup ignores case; the tool's message repeats the
    // spelling it was given.
    ProcessResult stop = Lab({"service", "stop", "host1", "labsvc"});
    ASSERT_EQ(stop.exitCode, 0) << stop.err;
    EXPECT_NE(stop.out.find("Service labsvc of host host1 is stopped."), std::string::npos) << stop.out;
    EXPECT_NE(Log().find("control 1\nstopped\n"), std::string::npos) << Log();
    const SERVICE_STATUS_PROCESS stopped = Status(s);
    EXPECT_EQ(stopped.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
    EXPECT_EQ(stopped.dwProcessId, 0u);

    // Started again by the tool, which waits for it to run.
    ProcessResult start = Lab({"service", "start", "host1", "LabSvc"});
    ASSERT_EQ(start.exitCode, 0) << start.err;
    EXPECT_NE(start.out.find("Service LabSvc of host host1 is running (pid "), std::string::npos) << start.out;
    ProcessResult again = Lab({"service", "start", "host1", "LabSvc"});
    EXPECT_EQ(again.exitCode, 1);
    // 1056 is ERROR_SERVICE_ALREADY_RUNNING, the code StartServiceW gave above; 1060 below is
    // ERROR_SERVICE_DOES_NOT_EXIST.
    EXPECT_NE(again.err.find("error 1056"), std::string::npos) << again.err;
    ProcessResult unknown = Lab({"service", "stop", "host1", "NoSuch"});
    EXPECT_EQ(unknown.exitCode, 1);
    EXPECT_NE(unknown.err.find("error 1060"), std::string::npos) << unknown.err;
    CloseServiceHandle(s);
}

TEST_F(Services, AutoStartAtBootAndTheShutdownControlOnRestartAndLabStop) {
    SC_HANDLE s = Create(u"LabSvc", SERVICE_AUTO_START);
    CloseServiceHandle(s);
    // Creating an auto-start service does not start it; the boot does.
    ProcessResult restart = Lab({"restart", "host1"});
    ASSERT_EQ(restart.exitCode, 0) << restart.err;
    s = OpenServiceW(manager_, u"LabSvc", SERVICE_ALL_ACCESS);
    ASSERT_NE(s, nullptr);
    // Booted: the auto-start service runs without anyone starting it.
    EXPECT_EQ(Status(s).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    const DWORD first = Status(s).dwProcessId;
    EXPECT_TRUE(Alive(first));

    restart = Lab({"restart", "host1"});
    ASSERT_EQ(restart.exitCode, 0) << restart.err;
    EXPECT_NE(Log().find("control 5\nstopped\n"), std::string::npos) << Log();
    // The handle opened before this restart still works after it, and the new pid shows that a new
    // process was started.
    const DWORD second = Status(s).dwProcessId;
    EXPECT_NE(second, first);
    EXPECT_TRUE(Alive(second));
    CloseServiceHandle(s);
    CloseServiceHandle(manager_);
    manager_ = nullptr;

    // lab stop: the service hears the shutdown and ends before labd.
    ProcessResult stop = Lab({"stop"});
    ASSERT_EQ(stop.exitCode, 0) << stop.err;
    std::string log = Log();
    size_t shutdowns = 0;
    // Counts 2: the first restart found the service not yet running, the second sent one shutdown,
    // and lab stop sent the other.
    for (size_t at = log.find("control 5\nstopped\n"); at != std::string::npos; at = log.find("control 5\nstopped\n", at + 1))
        ++shutdowns;
    EXPECT_EQ(shutdowns, 2u) << log;
    EXPECT_FALSE(Alive(second));

    // The lab started again starts it at boot again.
    ProcessResult started = StartLabd();
    ASSERT_EQ(started.exitCode, 0) << started.err;
    ProcessResult list = Lab({"services", "host1"});
    EXPECT_NE(list.out.find("LabSvc  own process    auto   running"), std::string::npos) << list.out;
}

TEST_F(Services, AServiceThatDiesIsSeenStopped) {
    SC_HANDLE s = Create(u"LabSvc", SERVICE_DEMAND_START);
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    const DWORD pid = Status(s).dwProcessId;
    SERVICE_STATUS st{};
    // This control makes the service process die, yet the call itself succeeds; the stopped state
    // may show only later, hence the wait.
    ASSERT_TRUE(ControlService(s, 200, &st)) << GetLastError();
    ASSERT_TRUE(WaitFor(s, SERVICE_STOPPED));
    const SERVICE_STATUS_PROCESS stopped = Status(s);
    // The service never reported a stop of its own, so the manager supplies 1067 as the exit code.
    EXPECT_EQ(stopped.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
    EXPECT_EQ(stopped.dwProcessId, 0u);
    EXPECT_FALSE(Alive(pid));
    ProcessResult list = Lab({"services", "host1"});
    EXPECT_NE(list.out.find("stopped  -    1067 (process 3)"), std::string::npos) << list.out;
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE));
    // It starts again.
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitFor(s, SERVICE_RUNNING));
    CloseServiceHandle(s);
}

TEST_F(Services, AStopWhileTheServiceStartsWaitsForTheStart) {
    SC_HANDLE s = Create(u"LabSvc", SERVICE_DEMAND_START, u"--slow-start");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    // The service holds its start until the test lets it go.
    SERVICE_STATUS st{};
    EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL));
    // The status is filled in although the control was refused, so a caller can see why.
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));

    // The tool blocks until the service has stopped, so it needs its own thread; a deferred launch
    // would not run until get(), after the service was released. Use no ASSERT before the go file
    // is written: an early return would block in the future's destructor on a stop that is still
    // waiting.
    auto stop = std::async(std::launch::async, [this] { return Lab({"service", "stop", "host1", "LabSvc"}); });
    // The checkpoints keep moving, so the tool waits on.
    const DWORD seen = Status(s).dwCheckPoint;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Three steps of progress are required, so a checkpoint first seen at 2 must reach 5. If it
    // stalls, the loop ends at the deadline and the service is still released below.
    while (Status(s).dwCheckPoint < seen + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Status(s).dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
    // Creating this file lets the service finish its start.
    std::ofstream(fs::path(dir_) / "hosts" / "host1" / "labsvc.go") << "go";
    const ProcessResult r = stop.get();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The order is the point: the stop control arrives only after the service has reported
    // running.
    EXPECT_NE(Log().find("running\ncontrol 1\nstopped\n"), std::string::npos) << Log();
    EXPECT_EQ(Status(s).dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    CloseServiceHandle(s);
}

TEST_F(Services, AStartThatStopsMovingTimesOutAndLabStopEndsIt) {
    SC_HANDLE s = Create(u"LabSvc", SERVICE_DEMAND_START, u"--hang-start --no-shutdown");
    ProcessResult start = Lab({"service", "start", "host1", "LabSvc"});
    EXPECT_EQ(start.exitCode, 1);
    // 1053 is the tool giving up on the start; the service stays start pending and its process
    // lives on, as the next checks show.
    EXPECT_NE(start.err.find("error 1053 (start pending)"), std::string::npos) << start.err;
    const DWORD pid = Status(s).dwProcessId;
    EXPECT_TRUE(Alive(pid));
    CloseServiceHandle(s);
    CloseServiceHandle(manager_);
    manager_ = nullptr;
    ProcessResult stop = Lab({"stop"});
    ASSERT_EQ(stop.exitCode, 0) << stop.err;
    // The process is gone by the time lab stop returns, although its start never finished.
    EXPECT_FALSE(Alive(pid));
}

TEST_F(Services, TheDispatcherOutsideTheManagerFailsWith1063) {
    // Run directly with the lab's socket and host set, so the missing service token is what sets
    // this apart from a start by the manager.
    const ProcessResult r = RunProcess({TEST_SERVICE_PATH}, {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=host1"});
    EXPECT_EQ(r.exitCode, 63);
    EXPECT_NE(r.out.find("StartServiceCtrlDispatcher failed with 1063"), std::string::npos) << r.out;
    // A token the manager never gave is refused the same way.
    const ProcessResult forged = RunProcess(
        {TEST_SERVICE_PATH}, {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=host1", "LAB_SERVICE_TOKEN=00112233"});
    EXPECT_EQ(forged.exitCode, 63);
    EXPECT_NE(forged.out.find("failed with 1063"), std::string::npos) << forged.out;
}

}  // namespace
}  // namespace lab
