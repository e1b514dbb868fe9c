// lab: the operator's tool for a running lab.
//
//   lab start [--dir DIR] [--config FILE]   start labd on a lab folder
//   lab stop [--dir DIR]                    stop it
//   lab config --default                    print the built-in lab description
//   lab status [--dir DIR]                  is a lab running there
//   lab hosts [--dir DIR]                   the lab's hosts
//   lab events [HOST] [--last N | --all] [--dir DIR]
//                                           a host's event log (the newest 1000 by default)
//   lab restart HOST [--dir DIR]            restart one host
//   lab hbas [HOST] [--dir DIR]             a host's FC adapters, NVRAM and driver parameters
//   lab disks [HOST] [--dir DIR]            a host's multipath disks, their paths and Nexus IDs,
//                                           with the driver's path states and policies read
//                                           through WMI (ZANTOR_LUNINFO)
//   lab path down|up HOST DSMID [--dir DIR] take a path's link down or bring it back
//   lab policy HOST LUN CODE [--from OTHER] [--dir DIR]
//                                           set a LUN's load-balance policy in the driver through
//                                           its WMI method (DSM_LB_Operations.DSMSetLoadBalancePolicy),
//                                           as a program of HOST or, with --from, of the host OTHER
//                                           reaching HOST's WMI by name
//   lab services HOST [--dir DIR]           a host's services: type, start type, state, pid
//   lab service start|stop HOST NAME        start a service (waiting for it to run) or stop it
//   lab tpg show [SYSTEM] [--dir DIR]       the storage systems' target port groups
//   lab tpg set SYSTEM GROUP STATE [--dir DIR]
//                                           change a target port group's access state
//   lab luns [--dir DIR]                    the storage systems' LUNs, registrations, reservations
//   lab start --cluster [--dir DIR]         start the built-in two-node cluster lab
//   lab cluster show [--dir DIR]            who owns each shared LUN, as the storage and each node see it
//   lab cluster move HOST [LUN] [--dir DIR] the node takes the LUN (every shared LUN without one)
//   lab cluster stop-node HOST [--dir DIR]  the node stops defending; another takes its LUNs
//   lab wmi HOST [--namespace NS] "WQL"     the objects a WMI query returns on the host
//   lab wmi HOST --method CLASS.METHOD --instance NAME [--in NAME=VALUE ...]
//                                           call a WMI method as a program of the host
//   lab console HOST [--port N] [--dir DIR] the management console as a program of HOST,
//                                           served on http://127.0.0.1:N/ (default 8470; 0: any
//                                           free port) until interrupted; the lab's other hosts
//                                           are its remote computers
//
// DIR defaults to $LAB_DIR, else /tmp/kaldo-lab-<uid>. Every command but
// start talks to labd over DIR/labd.sock.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/channel.h"
#include "eventlog/eventlog.h"
#include "lab/san/description.h"
#include "lab/tools/disks_format.h"
#include "lab/tools/driver_view.h"
#include "lab/tools/format.h"
#include "lab/san/hba.h"
#include "lab/tools/io_tool.h"
#include "lab/tools/services_format.h"
#include "lab/tools/wmi_tool.h"
#include "lab/tools/services_format.h"
#include "wmi/wbemcli.h"

namespace {

namespace fs = std::filesystem;
using channel::Json;

constexpr const char* kUsage =
    "usage: lab start [--dir DIR] [--config FILE | --cluster]\n"
    "       lab stop [--dir DIR]\n"
    "       lab config --default                     (the built-in lab description, for --config)\n"
    "       lab status [--dir DIR]\n"
    "       lab hosts [--dir DIR]\n"
    "       lab events [HOST] [--last N | --all] [--dir DIR]   (default: the newest 1000)\n"
    "       lab restart HOST [--dir DIR]\n"
    "       lab hbas [HOST] [--dir DIR]\n"
    "       lab disks [HOST] [--dir DIR]\n"
    "       lab path down|up HOST DSMID [--dir DIR]\n"
    "       lab policy HOST LUN CODE [--from OTHER] [--dir DIR]\n"
    "             CODE: 1 Fail Over Only | 2 Round Robin | 3 Round Robin with Subset |\n"
    "                   4 Dynamic Least Queue Depth | 5 Weighted Paths | 8 Auto Assigned\n"
    "       lab tpg show [SYSTEM] [--dir DIR]\n"
    "       lab tpg set SYSTEM GROUP STATE [--dir DIR]\n"
    "             STATE: optimized | non-optimized | standby | unavailable | offline | transitioning | N\n"
    "       lab luns [--dir DIR]\n"
    "       lab services HOST [--dir DIR]\n"
    "       lab service start|stop HOST NAME [--dir DIR]\n"
    "       lab cluster show [--dir DIR]\n"
    "       lab cluster move HOST [LUN] [--dir DIR]\n"
    "       lab cluster stop-node HOST [--dir DIR]\n"
    "       lab wmi HOST [--namespace NS] \"WQL\"\n"
    "       lab wmi HOST [--namespace NS] --method CLASS.METHOD --instance NAME [--in NAME=VALUE ...]\n"
    "             --in NAME=@CLASS: the parameter as CLASS's instance of that name has it; then\n"
    "             --in NAME.MEMBER=VALUE, NAME.ARRAY[i].MEMBER=VALUE set its members\n"
    "       lab io start HOST LUN [--threads N] [--read-percent P] [--block-sizes 4k,64k] [--span BYTES]\n"
    "                    [--verify] [--seed S]   (defaults: 4 threads, 70% reads, 4k, span 64m, seed 1)\n"
    "       lab io stop HOST [LUN]\n"
    "       lab io show HOST [--watch SECONDS]\n"
    "       lab fault add HOST DSMID KIND [VALUE...] [--times N | --until-cleared] [--op read|write|tur|N]\n"
    "             KIND: link-down | srb STATUS | ntstatus STATUS | scsi STATUS | sense KEY ASC ASCQ | sense PRESET\n"
    "       lab fault mix HOST PER-MILLION [--seed S] [--path DSMID]\n"
    "       lab fault clear HOST [DSMID]\n"
    "       lab fault show HOST\n"
    "       lab console HOST [--port N] [--dir DIR]   (the console in a browser; default port 8470, 0: any free)\n"
    "DIR defaults to $LAB_DIR, else /tmp/kaldo-lab-<uid>.\n";

// Events `lab events` shows unless told otherwise.
constexpr size_t kEventsShown = 1000;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string command;
    std::vector<std::string> args;  // positional, after the command
    std::string dir;
    std::string config;
    bool cluster = false;
};

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* flag) {
            if (i + 1 >= argc) throw UsageError(std::string(flag) + " needs a value");
            return std::string(argv[++i]);
        };
        if (a == "--dir") o.dir = value("--dir");
        else if (a == "--config") o.config = value("--config");
        else if (a == "--cluster") o.cluster = true;
        else if (a == "-h" || a == "--help") o.command = "help";
        else if (a.rfind("--", 0) == 0 && o.command != "io" && o.command != "fault" && o.command != "events" &&
                 o.command != "config" && o.command != "wmi" && o.command != "policy" &&
                 o.command != "console")
            throw UsageError("unknown option " + a);
        else if (o.command.empty()) o.command = a;
        else o.args.push_back(a);
    }
    if (o.command.empty()) throw UsageError("no command given");
    if (!o.config.empty() && o.command != "start") throw UsageError("--config belongs to 'lab start'");
    if (o.cluster && o.command != "start") throw UsageError("--cluster belongs to 'lab start'");
    if (o.cluster && !o.config.empty()) throw UsageError("--cluster and --config exclude each other");
    if (o.dir.empty()) o.dir = channel::DefaultLabDir();
    return o;
}

void NoMoreArgs(const Options& o, size_t allowed) {
    if (o.args.size() > allowed) throw UsageError("too many arguments for 'lab " + o.command + "'");
}

std::string SocketOf(const std::string& dir) { return (fs::path(dir) / "labd.sock").string(); }

// Every call goes to the lab in DIR, for the named host ("" = the first).
Json CallLab(const Options& o, const std::string& name, const Json& args = Json::object(), const std::string& host = "") {
    setenv("LAB_SOCKET", SocketOf(o.dir).c_str(), 1);
    setenv("LAB_HOST", host.c_str(), 1);
    try {
        return channel::Call(name, args);
    } catch (const channel::CallError& e) {
        if (e.code() == channel::kErrorServerUnavailable)
            throw std::runtime_error("no lab is running in " + o.dir + " (" + e.what() + ")");
        throw std::runtime_error(e.what());
    }
}

std::optional<pid_t> PidOf(const std::string& dir) {
    std::ifstream in(fs::path(dir) / "labd.pid");
    long pid = 0;
    if (!(in >> pid) || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

// A process that has ended but not been reaped yet (labd runs detached, so
// whoever adopted it reaps it when it gets to it) counts as gone.
bool Alive(pid_t pid) {
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// labd lives beside this program.
std::string LabdPath() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path beside = self.parent_path() / "labd";
        if (fs::exists(beside)) return beside.string();
    }
    return "labd";
}

int Start(const Options& o) {
    NoMoreArgs(o, 0);
    std::vector<std::string> argv = {LabdPath(), "--dir", o.dir};
    if (!o.config.empty()) argv.insert(argv.end(), {"--config", o.config});
    if (o.cluster) argv.push_back("--cluster");
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("cannot start labd: " + std::string(std::strerror(errno)));
    if (child == 0) {
        execvp(cargv[0], cargv.data());
        std::fprintf(stderr, "lab: cannot run %s: %s\n", cargv[0], std::strerror(errno));
        _exit(127);
    }
    // labd returns once its lab is up (or has failed to come up, having
    // said why on standard error).
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    Json s = CallLab(o, "lab.status");
    std::cout << "Lab started in " << o.dir << " (pid " << s.value("pid", 0) << ", " << s.value("hosts", 0)
              << (s.value("hosts", 0) == 1 ? " host" : " hosts") << ").\n";
    return 0;
}

int Stop(const Options& o) {
    NoMoreArgs(o, 0);
    Json s = CallLab(o, "lab.status");
    const pid_t pid = s.value("pid", 0);
    CallLab(o, "lab.stop");
    // labd ends its I/O loads (a request under a dense fault mix may wait
    // out several retry intervals first) and saves every host before it goes.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::minutes(5);
    bool said = false;
    while (pid > 0 && Alive(pid) && std::chrono::steady_clock::now() < deadline) {
        if (!said && std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
            std::cout << "Waiting for labd (pid " << pid << ") to end its I/O loads and save its hosts...\n" << std::flush;
            said = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid > 0 && Alive(pid))
        throw std::runtime_error("labd (pid " + std::to_string(pid) + ") did not stop within 5 minutes (see " +
                                 (fs::path(o.dir) / "labd.log").string() + ")");
    std::cout << "Lab stopped.\n";
    return 0;
}

int Status(const Options& o) {
    NoMoreArgs(o, 0);
    Json s;
    try {
        s = CallLab(o, "lab.status");
    } catch (const std::exception& e) {
        // A lab that answers with an error (it has as many connections as
        // it takes) is running.
        if (std::string(e.what()).rfind("no lab is running", 0) != 0) throw;
        std::cout << "No lab is running in " << o.dir << ".\n";
        if (auto pid = PidOf(o.dir); pid && Alive(*pid))
            std::cout << "(labd pid " << *pid << " is alive but does not answer on " << SocketOf(o.dir) << ")\n";
        return 3;
    }
    std::cout << "Lab running in " << s.value("dir", o.dir) << "\n"
              << "  pid:    " << s.value("pid", 0) << "\n"
              << "  socket: " << SocketOf(o.dir) << "\n"
              << "  hosts:  " << s.value("hosts", 0) << "\n";
    return 0;
}

int Hosts(const Options& o) {
    NoMoreArgs(o, 0);
    std::cout << lab::FormatHostTable(CallLab(o, "lab.hosts"));
    return 0;
}

// The newest events by default (with a word on how many older ones are not
// shown), the newest N with --last N, every one with --all.
int Events(const Options& o) {
    std::string host;
    std::optional<size_t> last = kEventsShown;
    for (size_t i = 0; i < o.args.size(); ++i) {
        const std::string& a = o.args[i];
        if (a == "--all") {
            last.reset();
        } else if (a == "--last") {
            const std::string n = i + 1 < o.args.size() ? o.args[++i] : "";
            if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos || n == "0")
                throw UsageError("--last needs a number of events (1 or more)");
            last = std::stoul(n);
        } else if (a.rfind("--", 0) == 0) {
            throw UsageError("unknown option " + a + " for 'lab events'");
        } else if (host.empty()) {
            host = a;
        } else {
            throw UsageError("too many arguments for 'lab events'");
        }
    }
    Json entries = Json::array();
    size_t total = 0;
    if (last) {
        const Json reply = CallLab(o, "eventlog.read", {{"last", *last}}, host);
        entries = reply.value("entries", Json::array());
        total = reply.value("total", entries.size());
    } else {
        // Page by page: one reply holds at most a frame.
        for (uint32_t from = 1;;) {
            const Json reply = CallLab(o, "eventlog.read", {{"from", from}, {"max", kEventsShown}}, host);
            const Json page = reply.value("entries", Json::array());
            if (page.empty()) break;
            for (const auto& e : page) entries.push_back(e);
            from = reply.value("next", from + static_cast<uint32_t>(page.size()));
        }
        total = entries.size();
    }
    if (total > entries.size())
        std::cout << "(" << total - entries.size() << " older event" << (total - entries.size() == 1 ? " is" : "s are")
                  << " not shown; --last N shows the newest N, --all every one)\n";
    for (const auto& e : entries) {
        try {
            std::cout << eventlog::FormatEntry(eventlog::EntryFromJson(e)) << "\n";
        } catch (const std::exception& ex) {
            std::cout << "(an entry the tool cannot read: " << ex.what() << ")\n";
        }
    }
    if (entries.empty()) std::cout << "(no events)\n";
    return 0;
}

int Hbas(const Options& o) {
    NoMoreArgs(o, 1);
    const std::string host = o.args.empty() ? "" : o.args[0];
    Json r = CallLab(o, "win32.HbaReport", Json::object(), host);
    std::cout << lab::FormatHbas(lab::ParseHbas(r.at("hbas")), r.value("extra", Json::object()));
    return 0;
}

// The driver's LUNs on the host, read as a program of the host reads them.
// With `from`, a program of that host asks `host` by name.
HRESULT DriverLuns(const Options& o, const std::string& host, std::vector<lab::DriverLunView>* luns,
                   const std::string& from = "") {
    setenv("LAB_SOCKET", SocketOf(o.dir).c_str(), 1);
    setenv("LAB_HOST", (from.empty() ? host : from).c_str(), 1);
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) throw std::runtime_error("COM did not start");
    const HRESULT hr = lab::ReadDriverLuns(from.empty() ? "root\\wmi" : "\\\\" + host + "\\root\\wmi", luns);
    CoUninitialize();
    return hr;
}

std::string WmiFailure(const std::string& what, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(hr));
    const std::string name = lab::WbemCodeName(hr);
    return what + " failed: " + code + (name.empty() ? "" : " " + name);
}

int Disks(const Options& o) {
    NoMoreArgs(o, 1);
    const std::string host = o.args.empty() ? "" : o.args[0];
    Json reply = CallLab(o, "lab.disks", Json::object(), host);
    int rc = 0;
    if (reply.value("running", false)) {
        // A host whose driver is not loaded has no class to ask.
        std::vector<lab::DriverLunView> luns;
        const HRESULT hr = DriverLuns(o, reply.value("host", host), &luns);
        if (SUCCEEDED(hr)) {
            lab::AddDriverView(reply, luns);
        } else if (hr != WBEM_E_INVALID_CLASS) {
            std::cerr << "lab: " << WmiFailure("SELECT * FROM ZANTOR_LUNINFO", hr) << "\n";
            rc = 1;
        }
    }
    std::cout << lab::FormatDisks(reply);
    return rc;
}

int Path(const Options& o) {
    if (o.args.size() != 3 || (o.args[0] != "down" && o.args[0] != "up"))
        throw UsageError("'lab path' needs down or up, the host's name and the path's DSM ID");
    const Json r = CallLab(o, "lab.path", {{"host", o.args[1]}, {"dsmId", o.args[2]}, {"state", o.args[0]}});
    std::cout << "Path " << r.value("dsmId", o.args[2]) << " of host " << o.args[1] << " is "
              << (r.value("linkDown", false) ? "down" : "up") << ".\n";
    return 0;
}

int Policy(const Options& o) {
    std::vector<std::string> args;
    std::string from;
    for (size_t i = 0; i < o.args.size(); ++i) {
        if (o.args[i] == "--from") {
            if (i + 1 >= o.args.size() || o.args[i + 1].empty()) throw UsageError("--from needs a host's name");
            from = o.args[++i];
        } else if (o.args[i].rfind("--", 0) == 0) {
            throw UsageError("unknown option " + o.args[i] + " for 'lab policy'");
        } else {
            args.push_back(o.args[i]);
        }
    }
    if (args.size() != 3)
        throw UsageError("'lab policy' needs the host's name, the LUN's serial number and a policy code");
    const std::string& host = args[0];
    const std::string& serial = args[1];
    const std::string& text = args[2];
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos ||
        !lab::PolicySettable(static_cast<uint32_t>(std::stoul(text))))
        throw UsageError("the policy must be a load-balance policy code the driver runs: " + lab::PolicyCodes());
    const uint32_t code = static_cast<uint32_t>(std::stoul(text));
    // The hosts must be in the lab: an unknown name would be taken for the first host.
    CallLab(o, "lab.disks", Json::object(), host);
    if (!from.empty()) CallLab(o, "lab.disks", Json::object(), from);

    std::vector<lab::DriverLunView> luns;
    HRESULT hr = DriverLuns(o, host, &luns, from);
    if (FAILED(hr)) throw std::runtime_error(WmiFailure("SELECT * FROM ZANTOR_LUNINFO on host \"" + host + "\"", hr));
    const lab::DriverLunView* lun = nullptr;
    for (const auto& l : luns)
        if (l.serial == serial) lun = &l;
    if (!lun) throw std::runtime_error("the driver of host \"" + host + "\" has no LUN \"" + serial + "\"");

    uint32_t status = 0;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) throw std::runtime_error("COM did not start");
    hr = lab::SetDriverLunPolicy(from.empty() ? "root\\wmi" : "\\\\" + host + "\\root\\wmi", *lun, code, &status);
    CoUninitialize();
    if (FAILED(hr)) throw std::runtime_error(WmiFailure("DSM_LB_Operations.DSMSetLoadBalancePolicy", hr));
    if (status != 0) {
        char word[16];
        std::snprintf(word, sizeof word, "0x%08X", status);
        throw std::runtime_error("the driver refused the policy " + lab::PolicyText(code) + " for LUN \"" + serial +
                                 "\" (status " + word + ": " + lab::PolicyStatusText(status) + ")");
    }
    std::cout << "LUN " << serial << " of host " << host << ": load-balance policy " << lab::PolicyText(code)
              << " (was " << lab::PolicyText(lun->policy) << ")" << (from.empty() ? "" : ", set from host " + from)
              << ".\n";
    return 0;
}

int Tpg(const Options& o) {
    if (!o.args.empty() && o.args[0] == "show" && o.args.size() <= 2) {
        Json args = Json::object();
        if (o.args.size() == 2) args["system"] = o.args[1];
        std::cout << lab::FormatTargetPortGroups(CallLab(o, "lab.tpg.show", args));
        return 0;
    }
    if (o.args.size() == 4 && o.args[0] == "set") {
        const Json r = CallLab(o, "lab.tpg.set", {{"system", o.args[1]}, {"group", o.args[2]}, {"state", o.args[3]}});
        std::cout << lab::FormatTargetPortGroupChange(r);
        return 0;
    }
    throw UsageError("'lab tpg' needs show [SYSTEM], or set with a storage system, a group number and a state");
}

int Luns(const Options& o) {
    NoMoreArgs(o, 0);
    std::cout << lab::FormatLuns(CallLab(o, "lab.luns"));
    return 0;
}

int Cluster(const Options& o) {
    if (o.args.size() == 1 && o.args[0] == "show") {
        std::cout << lab::FormatCluster(CallLab(o, "lab.cluster.show"));
        return 0;
    }
    if ((o.args.size() == 2 || o.args.size() == 3) && o.args[0] == "move") {
        Json args = {{"to", o.args[1]}};
        if (o.args.size() == 3) args["lun"] = o.args[2];
        const Json r = CallLab(o, "lab.cluster.move", args);
        for (const auto& l : r.value("luns", Json::array())) {
            const std::string owner = l.value("owner", "");
            std::cout << "LUN " << l.value("serial", "") << " is reserved by "
                      << (owner.empty() ? "nobody" : owner) << ".\n";
        }
        return 0;
    }
    if (o.args.size() == 2 && o.args[0] == "stop-node") {
        const Json r = CallLab(o, "lab.cluster.stop-node", {{"host", o.args[1]}});
        std::cout << "Node " << o.args[1] << " stopped.\n";
        for (const auto& c : r.value("challenged", Json::array()))
            std::cout << "Node " << c.value("challenger", "") << " challenges for LUN " << c.value("serial", "")
                      << ".\n";
        return 0;
    }
    throw UsageError("'lab cluster' needs show, move HOST [LUN], or stop-node HOST");
}

// I/O load and faults (io_tool.cpp); each call names its host.
int IoOrFault(const Options& o, int (*command)(const std::vector<std::string>&, const lab::LabCall&)) {
    try {
        return command(o.args, [&o](const std::string& name, const Json& args) {
            return CallLab(o, name, args, args.value("host", ""));
        });
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}
int Io(const Options& o) { return IoOrFault(o, lab::IoCommand); }
int Fault(const Options& o) { return IoOrFault(o, lab::FaultCommand); }

int Services(const Options& o) {
    if (o.args.size() != 1) throw UsageError("'lab services' needs the host's name");
    std::cout << lab::FormatServices(CallLab(o, "lab.services", {{"host", o.args[0]}}));
    return 0;
}

int Service(const Options& o) {
    if (o.args.size() != 3 || (o.args[0] != "start" && o.args[0] != "stop"))
        throw UsageError("'lab service' needs start or stop, the host's name and the service's name");
    const Json r = CallLab(o, "lab.service", {{"host", o.args[1]}, {"name", o.args[2]}, {"action", o.args[0]}});
    const Json st = r.value("status", Json::object());
    const uint32_t error = r.value("error", 0u);
    const std::string state = lab::ServiceStateText(st.value("state", 1u));
    if (error) {
        std::cerr << "lab: service " << o.args[2] << " of host " << o.args[1] << " did not "
                  << (o.args[0] == "start" ? "start" : "stop") << ": error " << error << " (" << state << ")\n";
        return 1;
    }
    std::cout << "Service " << o.args[2] << " of host " << o.args[1] << " is " << state;
    if (st.value("processId", 0u)) std::cout << " (pid " << st.value("processId", 0u) << ")";
    std::cout << ".\n";
    return 0;
}

// WMI as a program of the host sees it (wmi_tool.cpp).
int Wmi(const Options& o) {
    if (o.args.empty()) throw UsageError("'lab wmi' needs the host's name");
    setenv("LAB_SOCKET", SocketOf(o.dir).c_str(), 1);
    setenv("LAB_HOST", o.args[0].c_str(), 1);
    try {
        return lab::WmiCommand(o.args, std::cout, std::cerr);
    } catch (const std::invalid_argument& e) {
        throw UsageError(e.what());
    }
}

// The built-in lab description, as a start point for a --config file.
int Config(const Options& o) {
    if (o.args != std::vector<std::string>{"--default"})
        throw UsageError("'lab config' needs --default (it prints the built-in lab description)");
    std::cout << lab::DefaultDescriptionJson().dump(2) << "\n";
    return 0;
}

int Restart(const Options& o) {
    if (o.args.size() != 1) throw UsageError("'lab restart' needs the host's name");
    CallLab(o, "lab.restart", {{"host", o.args[0]}});
    std::cout << "Host " << o.args[0] << " restarted.\n";
    return 0;
}

// The console program serves until interrupted: it takes this process's
// place, bound to the host as its programs are.
int Console(const Options& o) {
    std::string host;
    std::string port;
    for (size_t i = 0; i < o.args.size(); ++i) {
        if (o.args[i] == "--port") {
            if (i + 1 >= o.args.size()) throw UsageError("--port needs a number");
            port = o.args[++i];
            if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(port) > 65535)
                throw UsageError("--port needs a number from 0 to 65535");
        } else if (o.args[i].rfind("--", 0) == 0) {
            throw UsageError("unknown option " + o.args[i] + " for 'lab console'");
        } else if (host.empty()) {
            host = o.args[i];
        } else {
            throw UsageError("too many arguments for 'lab console'");
        }
    }
    if (host.empty()) throw UsageError("'lab console' needs the host's name");
    const Json hosts = CallLab(o, "lab.hosts").value("hosts", Json::array());
    std::vector<std::string> others;
    bool found = false;
    for (const auto& h : hosts) {
        const std::string name = h.value("name", "");
        if (name == host) found = true;
        else if (!name.empty()) others.push_back(name);
    }
    if (!found) throw std::runtime_error("the lab in " + o.dir + " has no host \"" + host + "\"");

    std::vector<std::string> argv = {KMP_CONSOLE_PROGRAM};
    if (!port.empty()) argv.insert(argv.end(), {"--port", port});
    for (const auto& other : others) argv.insert(argv.end(), {"--computer", other});
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    setenv("LAB_SOCKET", SocketOf(o.dir).c_str(), 1);
    setenv("LAB_HOST", host.c_str(), 1);
    std::cout.flush();
    execv(cargv[0], cargv.data());
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
    // The tool says itself when its lab cannot be reached.
    channel::SetUnreachableNotice(false);
    try {
        const Options o = ParseOptions(argc, argv);
        static const std::map<std::string, int (*)(const Options&)> commands = {
            {"start", Start}, {"stop", Stop},         {"status", Status},
            {"hosts", Hosts}, {"events", Events},     {"restart", Restart}, {"hbas", Hbas},
            {"disks", Disks}, {"path", Path},         {"io", Io},           {"fault", Fault},
            {"policy", Policy}, {"tpg", Tpg},         {"luns", Luns},       {"wmi", Wmi},
            {"config", Config}, {"cluster", Cluster}, {"services", Services}, {"service", Service},
            {"console", Console},
        };
        if (o.command == "help") {
            std::cout << kUsage;
            return 0;
        }
        auto it = commands.find(o.command);
        if (it == commands.end()) throw UsageError("unknown command '" + o.command + "'");
        return it->second(o);
    } catch (const UsageError& e) {
        std::cerr << "lab: " << e.what() << "\n" << kUsage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "lab: " << e.what() << "\n";
        return 1;
    }
}
