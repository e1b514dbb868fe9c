// The service as a process of a lab host (labd, tarnwell, the lab tool and
// a COM client as real processes): registered as a service, started by a
// COM activation from another host and by the manager, calls from the
// other host through the marshalling (the I/O counters show a path
// change), a caller without the right refused, the stop and the shutdown
// of a host restart with their events and the debug log; a shutdown that
// reaches the service during its start-up; the program registered as a
// local server only, started by an activation from the other host.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "lab/san/description.h"
#include "lab/tests/labd_fixture.h"
#include "lab/tools/process.h"
#include "win32/winsvc.h"

namespace {

class ServiceE2e : public lab_test::LabdTest {
protected:
    ServiceE2e() : LabdTest("tarnwell-e2e") {}

    // The default lab with a second host that reaches no storage.
    lab::ProcessResult StartTwoHostLab() {
        nlohmann::json d = lab::DefaultDescriptionJson();
        nlohmann::json h2 = {{"name", "host2"}, {"os", d["hosts"][0]["os"]}, {"drivers", nlohmann::json::array()},
                             {"hbas", nlohmann::json::array()}};
        d["hosts"].push_back(h2);
        const std::string config = dir_ + "/two-hosts.json";
        std::ofstream(config) << d.dump();
        return lab::RunProcess({LABD_PATH, "--dir", dir_, "--config", config});
    }
    lab::ProcessResult Tarnwell(const std::string& host, std::vector<std::string> args) {
        args.insert(args.begin(), TARNWELL_PATH);
        return lab::RunProcess(args, {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=" + host});
    }
    lab::ProcessResult Client(std::vector<std::string> args, const std::string& user = "") {
        args.insert(args.begin(), {CLIENT_PATH, "host1"});
        std::vector<std::string> env = {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=host2"};
        if (!user.empty()) env.push_back("LAB_USER=" + user);
        return lab::RunProcess(args, env);
    }
    std::vector<std::string> ServiceEvents() {
        std::vector<std::string> out;
        std::istringstream in(Lab({"events", "host1", "--all"}).out);
        std::string line;
        while (std::getline(in, line)) {
            const size_t at = line.find("Data Kaldo(R) DSM Management Service 0x");
            if (at != std::string::npos) out.push_back(line.substr(at + 37));
        }
        return out;
    }
    // The service's events, waited for (bounded) until there are `count`.
    std::vector<std::string> ServiceEventIds(size_t count) {
        std::vector<std::string> ids;
        for (int tries = 0; tries < 200; ++tries) {
            if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ids.clear();
            for (const auto& e : ServiceEvents()) ids.push_back(e.substr(0, 10));
            if (ids.size() >= count) break;
        }
        return ids;
    }
    bool LabdLogHas(const std::string& text) {
        std::ifstream in(dir_ + "/labd.log");
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return log.find(text) != std::string::npos;
    }
    std::string DebugLog() {
        std::ifstream in(dir_ + "/hosts/host1/C/Program Files/Korvel/MPIO/Tarnwell.dat", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
};

TEST_F(ServiceE2e, ServedToAnotherHostStoppedAndShutDownThroughTheManager) {
    ASSERT_EQ(StartTwoHostLab().exitCode, 0);
    auto r = Tarnwell("host1", {"-Service"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Lab({"services", "host1"});
    EXPECT_NE(r.out.find("Tarnwell  own process    auto   stopped"), std::string::npos) << r.out;

    // The first call from host2 starts the service.
    r = Client({"disks"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("disks 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  Kd7Rz0aQ3mXc filer "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mounts \"C:\\mnt\\logs\\, F:\\\" policies 1 5 7 2 3 4\n"), std::string::npos) << r.out;
    r = Lab({"services", "host1"});
    EXPECT_NE(r.out.find("Tarnwell  own process    auto   running"), std::string::npos) << r.out;

    r = Client({"paths", "Kd7Rz0aQ3mXb"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("paths 5\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  04000000 state 2 weight 255 iscsi initiator MS-iSCSI-Initiator-0000_0 address "
                         "192.0.2.101 iqn iqn.1991-05.com.microsoft:host1\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  03000000 state "), std::string::npos) << r.out;

    // A path and a policy changed from host2: the I/O follows.
    ASSERT_EQ(Client({"policy", "Kd7Rz0aQ3mXb", "1"}).exitCode, 0);
    ASSERT_EQ(Client({"activate", "03000100"}).exitCode, 0);
    r = Lab({"disks", "host1"});
    EXPECT_NE(r.out.find("policy Fail Over Only (1)"), std::string::npos) << r.out;
    r = Client({"paths", "Kd7Rz0aQ3mXb"});
    EXPECT_NE(r.out.find("  03000100 state 1 "), std::string::npos) << r.out;

    r = Client({"paths", "NoSuchLun"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("EnumeratePaths: 0x2000006C"), std::string::npos) << r.out;
    r = Client({"version"});
    EXPECT_NE(r.out.find("tarnwell 3.4.35384.2230\ndriver present 1 3.4.35384.2230\n"), std::string::npos) << r.out;
    r = Client({"prkey", "Kd7Rz0aQ3mXb"});
    EXPECT_EQ(r.exitCode, 0) << r.out;

    // Who is not an administrator of host1 is refused.
    r = Client({"disks"}, "guest");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("0x80070005"), std::string::npos) << r.out;

    // A stop, then a restart that starts it at boot and a second one that
    // sends it the shutdown control.
    r = Lab({"service", "stop", "host1", "Tarnwell"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_EQ(Lab({"restart", "host1"}).exitCode, 0);
    ASSERT_EQ(Lab({"restart", "host1"}).exitCode, 0);
    const std::vector<std::string> expected = {"0x20000064", "0x20000067", "0x20000066", "0x20000064",
                                               "0x20000067", "0x20000066", "0x20000064"};
    std::vector<std::string> got;
    for (const auto& e : ServiceEvents()) got.push_back(e.substr(0, 10));
    EXPECT_EQ(got, expected);
    const auto events = ServiceEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].find(": Data Kaldo(R) DSM Management Service (version 3.4.35384.2230 on Server 4.0 SP1 and "
                             "Data Kaldo(R) DSM driver 3.4.35384.2230 version) started."),
              std::string::npos)
        << events[0];
    ASSERT_GE(events.size(), 3u);
    EXPECT_NE(events[1].find(": Data Kaldo(R) DSM Management Service is stopping."), std::string::npos);
    EXPECT_NE(events[2].find(": Data Kaldo(R) DSM Management Service stopped."), std::string::npos);

    const std::string log = DebugLog();
    EXPECT_NE(log.find("----debuglog.cpp@"), std::string::npos) << log;
    EXPECT_NE(log.find("\tBegin Log at MPIO Service Start: \r\r\n\r\n"), std::string::npos);
    EXPECT_NE(log.find("\tCPathMgmt::EnumeratePathsInternal GetDiskPathInfo failed for LUN Serial Number: "
                       "NoSuchLun\n\r\r\n\r\n"),
              std::string::npos)
        << log;
    ASSERT_EQ(Lab({"stop"}).exitCode, 0);
}

// The program's calls to host1's service manager, from this process.
class HostServices {
public:
    explicit HostServices(const std::string& socket) {
        setenv("LAB_SOCKET", socket.c_str(), 1);
        setenv("LAB_HOST", "host1", 1);
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (manager_ != nullptr) service_ = OpenServiceW(manager_, u"Tarnwell", SERVICE_ALL_ACCESS);
    }
    ~HostServices() {
        if (service_ != nullptr) CloseServiceHandle(service_);
        if (manager_ != nullptr) CloseServiceHandle(manager_);
        unsetenv("LAB_SOCKET");
        unsetenv("LAB_HOST");
    }
    bool Open() const { return service_ != nullptr; }
    bool Start() { return StartServiceW(service_, 0, nullptr) != FALSE; }
    SERVICE_STATUS_PROCESS Status() {
        SERVICE_STATUS_PROCESS s{};
        DWORD needed = 0;
        QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&s), sizeof s, &needed);
        return s;
    }

private:
    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

TEST_F(ServiceE2e, AShutdownDuringStartUpStopsTheServiceCleanly) {
    ASSERT_EQ(StartTwoHostLab().exitCode, 0);
    ASSERT_EQ(Tarnwell("host1", {"-Service"}).exitCode, 0);
    HostServices services(dir_ + "/labd.sock");
    ASSERT_TRUE(services.Open());

    // The service held still in its start-up: stopped (SIGSTOP) once it has
    // reported a start-up checkpoint, and seen still starting after that.
    pid_t pid = 0;
    for (int attempt = 0; attempt < 5 && pid == 0; ++attempt) {
        ASSERT_TRUE(services.Start());
        SERVICE_STATUS_PROCESS s{};
        for (int polls = 0; polls < 100000; ++polls) {
            s = services.Status();
            if (s.dwCurrentState != SERVICE_START_PENDING || s.dwCheckPoint >= 1) break;
        }
        if (s.dwCurrentState == SERVICE_START_PENDING && s.dwCheckPoint >= 1 && s.dwCheckPoint <= 4) {
            kill(static_cast<pid_t>(s.dwProcessId), SIGSTOP);
            if (services.Status().dwCurrentState == SERVICE_START_PENDING) {
                pid = static_cast<pid_t>(s.dwProcessId);
                break;
            }
            kill(static_cast<pid_t>(s.dwProcessId), SIGCONT);
        }
        // Too late this time: once it runs, stop it and try again.
        for (int polls = 0; polls < 100000 && services.Status().dwCurrentState == SERVICE_START_PENDING; ++polls) {
        }
        ASSERT_EQ(Lab({"service", "stop", "host1", "Tarnwell"}).exitCode, 0);
    }
    ASSERT_NE(pid, 0) << "the service was never caught in its start-up";

    // The host shuts down: the manager queues the shutdown control for the
    // starting service, which then goes on with its start-up.
    auto restart = std::async(std::launch::async, [&] { return Lab({"restart", "host1"}); });
    bool queued = false;
    for (int tries = 0; tries < 400 && !queued; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        queued = LabdLogHas("labd: host host1: shutdown control queued for Tarnwell");
    }
    kill(pid, SIGCONT);
    ASSERT_TRUE(queued);
    // Never reported running; once stopping, stopping until it has stopped.
    bool stopping = false;
    for (int polls = 0; polls < 100000; ++polls) {
        const SERVICE_STATUS_PROCESS s = services.Status();
        if (s.dwProcessId != static_cast<DWORD>(pid) || s.dwCurrentState == SERVICE_STOPPED) break;
        ASSERT_NE(s.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
        if (stopping) {
            ASSERT_EQ(s.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
        }
        stopping = s.dwCurrentState == SERVICE_STOP_PENDING;
    }
    const lab::ProcessResult r = restart.get();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    // Stopping (the control), the start-up's end, stopped; then the start at
    // the host's boot. Killed at the shutdown's end it would have no "stopped".
    const std::vector<std::string> expected = {"0x20000067", "0x20000064", "0x20000066", "0x20000064"};
    EXPECT_EQ(ServiceEventIds(expected.size()), expected);
    ASSERT_EQ(Lab({"stop"}).exitCode, 0);
}

TEST_F(ServiceE2e, ALocalServerRegisteredByItsWindowsPathIsStartedByAnActivation) {
    ASSERT_EQ(StartTwoHostLab().exitCode, 0);
    auto r = Tarnwell("host1", {"-RegServer"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Lab({"services", "host1"}).out.find("Tarnwell"), std::string::npos);

    // labd maps "C:\Program Files\Korvel\MPIO\tarnwell.exe" to the build's
    // program and starts it for the call from host2.
    r = Client({"disks"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("disks 3\n"), std::string::npos) << r.out;
    // Its client gone, the local server ends: started, then stopped.
    const std::vector<std::string> expected = {"0x20000064", "0x20000066"};
    EXPECT_EQ(ServiceEventIds(expected.size()), expected);
    ASSERT_EQ(Lab({"stop"}).exitCode, 0);
}

}  // namespace
