// labd: runs a lab in a folder and serves its hosts' platform calls.
//
//   labd --dir DIR [--config FILE | --cluster] [--foreground]
//
// --cluster runs the built-in two-node cluster lab. In a lab whose hosts
// share LUNs each host runs a cluster's disk arbitration for them
// (lab/daemon/cluster_calls.h).
//
// DIR/hosts/<name>/ holds each host's registry.json and eventlog.json,
// DIR/labd.sock is the channel, DIR/labd.pid names the running daemon and
// DIR/labd.log takes its output when it runs in the background. Without
// --foreground labd returns once the lab is up, or has failed to come up
// and said why. It stops, saving every host, on SIGTERM, SIGINT or the
// call "lab.stop".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include "channel/channel.h"
#include "channel/server.h"
#include "eventlog/eventlog.h"
#include "com/remoting.h"
#include "lab/daemon/calls.h"
#include "lab/daemon/cluster_calls.h"
#include "lab/daemon/com_launch.h"
#include "lab/daemon/io_calls.h"
#include "lab/daemon/scm_calls.h"
#include "lab/hosts/services.h"
#include "lab/tools/process.h"
#include "lab/daemon/san_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/lab.h"
#include "registry/registry.h"
#include "lab/daemon/win32_calls.h"
#include "wmi/service.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "usage: labd --dir DIR [--config FILE | --cluster] [--foreground]\n";

struct Options {
    std::string dir;
    std::string config;
    bool cluster = false;
    bool foreground = false;
};

std::optional<Options> ParseOptions(int argc, char** argv, std::string& error) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--dir" || a == "--config") && i + 1 < argc) {
            (a == "--dir" ? o.dir : o.config) = argv[++i];
        } else if (a == "--foreground") {
            o.foreground = true;
        } else if (a == "--cluster") {
            o.cluster = true;
        } else {
            error = a == "--dir" || a == "--config" ? a + " needs a value" : "unknown argument " + a;
            return std::nullopt;
        }
    }
    if (o.dir.empty()) {
        error = "--dir is required";
        return std::nullopt;
    }
    if (o.cluster && !o.config.empty()) {
        error = "--cluster and --config exclude each other";
        return std::nullopt;
    }
    return o;
}

// The pid labd.pid names, when that process is alive.
std::optional<pid_t> PidInFile(const fs::path& pidFile) {
    std::ifstream in(pidFile);
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid > INT32_MAX) return std::nullopt;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) return static_cast<pid_t>(pid);
    return std::nullopt;
}

// Whether the process is a labd (its pid may have been reused since a lab
// that did not stop cleanly wrote the file).
bool IsLabd(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    return !std::getline(comm, name) || name == "labd";
}

// Background start: the parent waits on a pipe until the daemon says
// "ready" or sends the reason it could not start.
int readyFd = -1;

void ReportStart(bool ok, const std::string& message) {
    if (readyFd < 0) {
        if (!ok) std::cerr << "labd: " << message << "\n";
        return;
    }
    const std::string text = ok ? std::string("ok") : message;
    (void)!write(readyFd, text.data(), text.size());
    close(readyFd);
    readyFd = -1;
    if (!ok) std::cerr << "labd: " << message << "\n";
}

// Returns in the daemon; the parent exits from here.
void Daemonize(const fs::path& log) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (child > 0) {
        close(fds[1]);
        std::string reply;
        char buf[512];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) reply.append(buf, static_cast<size_t>(n));
        if (reply == "ok") _exit(0);
        std::cerr << "labd: " << (reply.empty() ? "the daemon ended before the lab was up (see " + log.string() + ")" : reply)
                  << "\n";
        _exit(1);
    }
    close(fds[0]);
    readyFd = fds[1];
    setsid();
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    if (in > 2) close(in);
    if (out > 2) close(out);
}

int Run(const Options& o) {
    const fs::path dir = fs::absolute(o.dir);
    // The description first: a bad one is reported before anything starts.
    lab::LabDescription description;
    try {
        description = o.cluster          ? lab::ClusterDescription()
                      : o.config.empty() ? lab::DefaultDescription()
                                         : lab::LoadDescriptionFile(o.config);
    } catch (const lab::DescriptionError& e) {
        std::cerr << "labd: " << e.what() << "\n";
        return 2;
    }
    std::error_code ec;
    fs::create_directories(dir / "hosts", ec);
    if (ec) {
        std::cerr << "labd: cannot create " << (dir / "hosts").string() << ": " << ec.message() << "\n";
        return 1;
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    const fs::path pidFile = dir / "labd.pid";
    if (auto pid = PidInFile(pidFile)) {
        if (IsLabd(*pid)) {
            std::cerr << "labd: a lab is already running in " << dir.string() << " (pid " << *pid << ")\n";
            return 1;
        }
        // A live lab also holds the socket, which the server checks below.
        std::cerr << "labd: " << pidFile.string() << " names pid " << *pid
                  << ", which is not a labd (left by a lab that did not stop cleanly); replacing it\n";
    }

    // Signals are taken by sigtimedwait below; block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    if (!o.foreground) Daemonize(dir / "labd.log");

    std::atomic<bool> stopRequested{false};
    std::unique_ptr<lab::Lab> lab;
    std::unique_ptr<channel::Server> server;
    std::unique_ptr<lab::IoLoads> loads;  // goes before the lab
    std::unique_ptr<lab::ClusterService> cluster;  // goes before the lab
    std::unique_ptr<lab::ComLauncher> comServers;  // goes before the lab
    try {
        lab = std::make_unique<lab::Lab>(std::move(description), dir);
        lab->Boot();
        // A host's process list: the programs run against it.
        for (const auto& h : lab->hosts())
            h->win32().SetProcessSource([socket = dir / "labd.sock", name = h->name(),
                                         first = lab->hosts().front()->name()] {
                return lab::ScanLabProcesses(socket, name, first);
            });
        registry::RegisterCalls();
        eventlog::RegisterCalls();
        lab::RegisterWin32Calls();
        wmi::RegisterCalls();
        lab::Lab* hosts = lab.get();
        com::RegisterCalls([hosts](const std::string& name) -> host::HostBinding* {
            lab::Host* h = hosts->FindHost(name);
            return h ? &h->binding() : nullptr;
        });
        const fs::path buildDir = fs::path(lab::ProgramFolder()).parent_path();
        comServers = std::make_unique<lab::ComLauncher>(*lab, dir, buildDir);
        // A class served by a service (AppID LocalService): its host's
        // manager starts it, and the activation waits for it to run.
        comServers->startService = [](lab::Host& host, const std::u16string& service, const std::u16string&) {
            lab::ServiceStatus status;
            const uint32_t error = host.services().StartAndWait(nt::Narrow(service), &status);
            if (error == 0 || error == ERROR_SERVICE_ALREADY_RUNNING) return S_OK;
            return HRESULT_FROM_WIN32(static_cast<int32_t>(error));
        };
        lab::RegisterLabCalls(*lab, [&stopRequested] { stopRequested = true; });
        lab::RegisterSanCalls(lab->san(), lab.get());
        loads = std::make_unique<lab::IoLoads>(*lab);
        lab::RegisterIoCalls(*lab, *loads);
        lab::RegisterScmCalls();
        lab::RegisterServiceToolCalls(*lab);
        cluster = std::make_unique<lab::ClusterService>(*lab);
        lab::RegisterClusterCalls(*cluster);
        lab::Lab* labPtr = lab.get();
        server = std::make_unique<channel::Server>((dir / "labd.sock").string(), [labPtr](const std::string& name) {
            lab::Host* h = labPtr->FindHost(name);
            return h ? &h->binding() : nullptr;
        });
        // With the channel up, each host's service processes can reach it:
        // the auto-start services start now, as the end of the hosts' boot.
        for (const auto& h : lab->hosts()) {
            h->services().EnableLaunch({server->SocketPath(), buildDir, dir});
            h->services().StartAutoStart();
        }
        std::ofstream(pidFile) << getpid() << "\n";
    } catch (const std::exception& e) {
        ReportStart(false, std::string("the lab did not start: ") + e.what());
        server.reset();
        cluster.reset();
        comServers.reset();
        loads.reset();
        lab.reset();
        return 1;
    }
    std::cout << "labd: lab running in " << dir.string() << " (pid " << getpid() << ")" << std::endl;
    ReportStart(true, "");

    while (!stopRequested) {
        timespec wait{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig > 0) {
            std::cout << "labd: " << strsignal(sig) << ", stopping" << std::endl;
            break;
        }
    }

    int rc = 0;
    // The services hear of the shutdown while they can still report to labd.
    for (const auto& h : lab->hosts()) h->services().Shutdown();
    server->Stop();
    cluster.reset();
    comServers.reset();
    loads.reset();
    try {
        lab->Shutdown();
    } catch (const std::exception& e) {
        std::cerr << "labd: saving the lab failed: " << e.what() << std::endl;
        rc = 1;
    }
    lab.reset();
    fs::remove(pidFile, ec);
    std::cout << "labd: stopped" << std::endl;
    return rc;
}

}  // namespace

int main(int argc, char** argv) {
    std::string error;
    auto options = ParseOptions(argc, argv, error);
    if (!options) {
        std::cerr << "labd: " << error << "\n" << kUsage;
        return 2;
    }
    try {
        return Run(*options);
    } catch (const std::exception& e) {
        ReportStart(false, e.what());
        return 1;
    }
}
