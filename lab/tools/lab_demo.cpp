// lab-demo: what the system does so far, shown with the operator's tool
// and the HBA tool.
//
// Starts the default lab in a temporary folder and walks through it as a
// person would: the hosts, the driver's start, the multipath disks and
// their paths, an I/O load on a LUN, a path lost under the load and
// brought back, the storage systems' controllers trading optimized and
// non-optimized under the load, the LUN's load-balance policy changed
// under a load through the driver's WMI method with the driver's counters
// showing where the load went, the HBA tool reading and setting the
// adapters' time-outs, a host restart and the stop; then the two-node
// cluster lab: who owns a shared LUN, both nodes' I/O to it, a path loss on
// the owner with the reservation kept, and a move of the LUN to the other
// node; then, in a lab with a bare host, pellix installing MPIO and the
// driver, the restart that loads it, and the uninstall. Each step prints
// the command it runs and
// the part of its output that matters (new events only, the loaded disk
// only), and checks what it is there to show: a missing line, a failed
// request or a command that fails ends the demo with exit code 1.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab/san/description.h"
#include "lab/tools/process.h"

namespace {

const std::string kInitialized = "Kaldo DSM version 3.4.35384.2230 successfully initialized.";
const std::string kUnloaded = "Kaldo DSM unloaded.";
const std::string kHost = "host1";  // the default lab's host

// The whole demo takes about half a minute; past this something hangs.
constexpr auto kDeadline = std::chrono::seconds(120);
// The cluster lab's nodes defend every second and wait three for a defence
// before they take a disk; a little more than one round.
constexpr auto kDefendRound = std::chrono::milliseconds(1500);
// Two unit attentions on a nexus, each retried after the driver's retry
// interval of 2 seconds, and a little more.
constexpr auto kRetryPause = std::chrono::milliseconds(4500);

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
bool StartsWith(const std::string& text, const std::string& what) { return text.rfind(what, 0) == 0; }

// A console program's output without its progress indicator's turns (a
// face and a backspace each), which a slow step shows inside its line.
std::string WithoutIndicator(const std::string& text) {
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i + 1 < text.size() && text[i + 1] == '\b') {
            ++i;
            continue;
        }
        plain += text[i];
    }
    return plain;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Prints the chosen lines; each run of left-out lines shows as one "...".
// Blank lines are left out without a mark.
void Print(const std::vector<std::string>& lines, const std::function<bool(const std::string&)>& keep) {
    bool skipping = false;
    for (const auto& line : lines) {
        if (line.empty()) continue;
        if (keep(line)) {
            std::cout << line << "\n";
            skipping = false;
        } else if (!skipping) {
            std::cout << "  ...\n";
            skipping = true;
        }
    }
    std::cout << std::flush;
}

// One path's row of a disk table: "  02000000  02000001  active  DEV_ACTIVE  up ..."
// in 'lab disks' (with the driver's state), "  02000000  02000001  active  up  SENDS ..."
// in 'lab io show'.
struct PathRow {
    std::string dsmId, pathId, state, link;
    unsigned long long sends = 0;
    std::string dsmState;
    std::string system, access;  // 'lab disks' only: where the path leads, its group's access state
};

// A disk table's rows, from the header line that names the disk to the
// first line that is not a path row.
std::vector<PathRow> DiskRows(const std::vector<std::string>& lines, const std::string& header, bool withSends) {
    std::vector<PathRow> rows;
    size_t i = 0;
    while (i < lines.size() && !StartsWith(lines[i], header)) ++i;
    for (i += 2; i < lines.size(); ++i) {
        const std::vector<std::string> w = Words(lines[i]);
        if (w.size() < 5 || w[0].size() != 8 || w[0].find_first_not_of("0123456789abcdef") != std::string::npos) break;
        PathRow r{w[0], w[1], w[2], withSends ? w[3] : w[4], 0, withSends ? "" : w[3], "", ""};
        if (withSends) r.sends = std::stoull(w[4]);
        if (!withSends && w.size() >= 10) r.system = w[5], r.access = w[8];
        rows.push_back(r);
    }
    return rows;
}

// The Nexus ID's last two digits: 1 optimized, 2 non-optimized (proxy), 3 iSCSI.
std::string ClassOf(const std::string& nexusId) { return nexusId.size() == 8 ? nexusId.substr(6) : "?"; }

// Each path's reads and writes so far by DSM ID ("02000000"), as the
// driver counts them: the ZANTOR_PATHINFO objects of a 'lab wmi' text.
std::map<std::string, long long> DriverCounters(const std::string& text) {
    std::map<std::string, long long> counted;
    std::string dsmId;
    for (const auto& line : Lines(text)) {
        const std::vector<std::string> w = Words(line);
        if (w.size() < 3 || w[1] != "=") continue;
        if (w[0] == "DsmId" && w.size() == 4 && w[3].size() == 12) dsmId = w[3].substr(3, 8);  // "(0x02000000)"
        for (char& c : dsmId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (w[0] == "DsmId") counted[dsmId] = 0;
        if (w[0] == "NumberReads" || w[0] == "NumberWrites") counted[dsmId] += std::stoll(w[2]);
    }
    return counted;
}

class Demo {
public:
    explicit Demo(std::string dir) : dir_(std::move(dir)), programs_(lab::ProgramFolder()) {}

    void Title(const std::string& title) { std::cout << "\n== " << ++step_ << ". " << title << "\n" << std::flush; }
    void Note(const std::string& text) { std::cout << "   " << text << "\n" << std::flush; }

    // Runs `lab ARGS --dir DIR` and returns what it printed; a failure ends
    // the demo. The caller shows what matters of the output.
    std::string Lab(std::vector<std::string> args) {
        std::cout << "$ lab";
        for (const auto& a : args) std::cout << " " << a;
        std::cout << "\n" << std::flush;
        const std::string what = "lab " + args.front();
        args.insert(args.begin(), programs_ + "/lab");
        args.insert(args.end(), {"--dir", dir_});
        // Only --dir names the lab; the environment may not steer the tool.
        return Checked(what, lab::RunProcess(args, {"LAB_SOCKET=", "LAB_HOST="}));
    }

    // Runs the HBA tool as a program of the host, which finds its lab and
    // host through the environment.
    std::string Dornick(const std::vector<std::string>& args) {
        std::cout << "$ LAB_DIR=" << dir_ << " LAB_HOST=" << kHost << " dornick";
        for (const auto& a : args) std::cout << " " << a;
        std::cout << "\n" << std::flush;
        std::vector<std::string> argv = {programs_ + "/../hbaconfig/dornick"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Checked("dornick", lab::RunProcess(argv, {"LAB_DIR=" + dir_, "LAB_SOCKET=", "LAB_HOST=" + kHost}));
    }

    // Whether the command-line tool is built (it needs the management library).
    bool HasBrask() const { return std::filesystem::exists(programs_ + "/../cli/brask"); }

    // Runs the command-line tool as a program of the host.
    std::string Brask(const std::vector<std::string>& args) {
        std::cout << "$ LAB_DIR=" << dir_ << " LAB_HOST=" << kHost << " brask";
        for (const auto& a : args) std::cout << " " << a;
        std::cout << "\n" << std::flush;
        std::vector<std::string> argv = {programs_ + "/../cli/brask"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Checked("brask", lab::RunProcess(argv, {"LAB_DIR=" + dir_, "LAB_SOCKET=", "LAB_HOST=" + kHost}));
    }

    // Whether the console snap-in and its walker are built.
    bool HasConsole() const {
        return std::filesystem::exists(programs_ + "/../snapin/lomarin-walk") &&
               std::filesystem::exists(programs_ + "/../tarnwell/tarnwell");
    }

    // Runs a program of the host built beside the lab (PATH from the build
    // folder), shown as the user would type it.
    std::string HostProgram(const std::string& path, const std::vector<std::string>& args) {
        const std::string name = path.substr(path.rfind('/') + 1);
        std::cout << "$ LAB_DIR=" << dir_ << " LAB_HOST=" << kHost << " " << name;
        for (const auto& a : args) std::cout << " '" << a << "'";
        std::cout << "\n" << std::flush;
        std::vector<std::string> argv = {programs_ + "/../" + path};
        argv.insert(argv.end(), args.begin(), args.end());
        return Checked(name, lab::RunProcess(argv, {"LAB_DIR=" + dir_, "LAB_SOCKET=", "LAB_HOST=" + kHost}));
    }

    // The events written since the previous call, shown.
    std::string NewEvents() {
        const std::vector<std::string> all = Lines(Lab({"events", kHost}));
        if (all.size() < seenEvents_) Fail("the event log lost entries");
        if (seenEvents_ > 0) std::cout << "  (" << seenEvents_ << " earlier events not shown)\n";
        std::string fresh;
        for (size_t i = seenEvents_; i < all.size(); ++i) {
            std::cout << all[i] << "\n";
            fresh += all[i] + "\n";
        }
        std::cout << std::flush;
        seenEvents_ = all.size();
        return fresh;
    }

    // `lab io show HOST --watch 1`: two views a second apart. Shows the
    // second one for the loaded disk only, then what each path sent in
    // between, and returns those sends by DSM ID.
    std::map<std::string, long long> WatchLoad(const std::string& serial) {
        const std::vector<std::string> lines = Lines(Lab({"io", "show", kHost, "--watch", "1"}));
        size_t second = 0;
        for (size_t i = 1; i < lines.size(); ++i)
            if (StartsWith(lines[i], "Host ")) second = i;
        if (second == 0) Fail("two views from 'lab io show --watch 1'");
        const std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<long>(second));
        const std::vector<std::string> after(lines.begin() + static_cast<long>(second), lines.end());

        const std::string header = "Disk " + diskNumber_ + " (" + serial + ")";
        bool inDisk = false, inFailOvers = false;
        Print(after, [&](const std::string& line) {
            if (StartsWith(line, "Disk ")) inDisk = StartsWith(line, header);
            if (StartsWith(line, "MPIO:")) inDisk = false;
            if (StartsWith(line, "Recent fail-overs:")) inFailOvers = true;
            return StartsWith(line, "Host ") || StartsWith(line, "I/O load:") || StartsWith(line, "  LUN ") || StartsWith(line, "  " + serial) ||
                   inDisk || StartsWith(line, "MPIO:") || inFailOvers;
        });

        std::map<std::string, long long> sent;
        for (const PathRow& r : DiskRows(before, header, true)) sent[r.dsmId] = -static_cast<long long>(r.sends);
        for (const PathRow& r : DiskRows(after, header, true)) sent[r.dsmId] += static_cast<long long>(r.sends);
        std::cout << "   sends during that second:";
        for (const auto& [dsmId, n] : sent) std::cout << "  " << dsmId << " +" << n;
        std::cout << "\n" << std::flush;

        // No request of the load may fail, be lost or read back wrong.
        for (const auto& line : after) {
            const std::vector<std::string> w = Words(line);
            if (w.size() == 13 && w[0] == serial) {
                if (w[9] != "0" || w[10] != "0" || w[11] != "0")
                    Fail("no failed, mismatched or lost request (failed " + w[9] + ", mismatches " + w[10] +
                         ", lost " + w[11] + ")");
                if (w[12] != "yes") Fail("the load to be running");
            }
            if (StartsWith(line, "MPIO:") && !Has(line, "(0 failed)")) Fail("no request failed in MPIO");
        }
        return sent;
    }

    // Runs pellix as a program of the host; its exit code must be `exitCode`.
    std::string Pellix(const std::vector<std::string>& args, int exitCode = 0) {
        std::cout << "$ LAB_DIR=" << dir_ << " LAB_HOST=" << kHost << " pellix";
        for (const auto& a : args) std::cout << " " << a;
        std::cout << "\n" << std::flush;
        std::vector<std::string> argv = {programs_ + "/../install/pellix"};
        argv.insert(argv.end(), args.begin(), args.end());
        const lab::ProcessResult r = lab::RunProcess(argv, {"LAB_DIR=" + dir_, "LAB_SOCKET=", "LAB_HOST=" + kHost});
        if (r.exitCode != exitCode) {
            std::cout << r.out << r.err;
            Fail("pellix ended with exit code " + std::to_string(r.exitCode) + ", not " + std::to_string(exitCode));
        }
        return r.out;
    }

    // Another lab, in its own folder, from here on.
    void UseDir(std::string dir) {
        dir_ = std::move(dir);
        seenEvents_ = 0;
    }
    const std::string& Dir() const { return dir_; }
    const std::string& Programs() const { return programs_; }

    // The driver's own counters of the LUN's paths, read through WMI twice a
    // second apart as a program of the host reads them: what each path
    // carried in between, shown and returned by DSM ID.
    std::map<std::string, long long> DriverLoad(const std::string& serial) {
        const std::vector<std::string> query = {"wmi", kHost,
                                                "SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = \"" + serial + "\""};
        std::map<std::string, long long> carried = DriverCounters(Lab(query));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::map<std::string, long long> after = DriverCounters(Lab(query));
        if (after.size() != carried.size() || after.empty()) Fail("the LUN's paths with their counters in ZANTOR_LUNINFO");
        for (auto& [id, n] : carried) n = after.at(id) - n;
        std::cout << "   the driver's counters (reads + writes) during that second:";
        for (const auto& [id, n] : carried) std::cout << "  " << id << " +" << n;
        std::cout << "\n" << std::flush;
        return carried;
    }

    void SetDisk(const std::string& number) { diskNumber_ = number; }

    // The words of the load's line for the LUN in `lab io show HOST`:
    // LUN ... REQUESTS ... FAILED MISMATCHES LOST RUNNING.
    std::vector<std::string> LoadLine(const std::string& host, const std::string& serial) {
        for (const auto& line : Lines(Lab({"io", "show", host}))) {
            const std::vector<std::string> w = Words(line);
            if (w.size() == 13 && w[0] == serial) {
                std::cout << "  " << host << ": " << line << "\n";
                return w;
            }
        }
        Fail("a load on " + serial + " in 'lab io show " + host + "'");
    }

    void Expect(bool ok, const std::string& what) {
        if (!ok) Fail("expected " + what);
    }

    [[noreturn]] void Fail(const std::string& why) {
        std::cout << "\ndemo: FAILED in step " << step_ << ": " << why << "\n" << std::flush;
        StopAndClean();
        std::exit(1);
    }

    void StopAndClean() {
        lab::RunProcess({programs_ + "/lab", "stop", "--dir", dir_}, {"LAB_SOCKET=", "LAB_HOST="});
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string Checked(const std::string& what, const lab::ProcessResult& r) {
        if (r.exitCode != 0) {
            std::cout << r.out << r.err;
            Fail("'" + what + "' ended with exit code " + std::to_string(r.exitCode));
        }
        if (!r.err.empty()) std::cout << r.err;
        return r.out;
    }

    std::string dir_;
    std::string programs_;
    std::string diskNumber_ = "0";
    size_t seenEvents_ = 0;
    int step_ = 0;
};

// The I/O of a LUN follows its paths' access states: every active/optimized
// Fibre Channel path carries some, no other path any.
void ExpectIoFollowsAccessStates(Demo& demo, const std::vector<PathRow>& rows, std::map<std::string, long long>& sent) {
    for (const PathRow& r : rows) {
        const bool optimizedFc = r.access == "optimized" && ClassOf(r.pathId) != "03";
        if (optimizedFc) demo.Expect(sent[r.dsmId] > 0, "I/O on the now optimized path " + r.dsmId);
        else demo.Expect(sent[r.dsmId] == 0, "no I/O on path " + r.dsmId + " (" + r.access + ")");
    }
}

// A bare host gets the package with pellix: MPIO's feature and the
// driver, the restart that loads it, its disks; then the uninstall and the
// restart after which nothing of it is loaded.
void InstallationPart(Demo& demo) {
    char templ[] = "/tmp/kaldo-demo-install-XXXXXX";
    if (!mkdtemp(templ)) demo.Fail("a folder for the second lab");
    demo.UseDir(templ);
    std::cout << "\nInstallation: the same lab with a bare host (neither MPIO nor the driver installed).\n"
                 "Lab folder: "
              << demo.Dir() << "\n";
    auto description = lab::DefaultDescriptionJson();
    description["hosts"][0]["drivers"] = nlohmann::json::array();
    description["hosts"][0]["mpioInstalled"] = false;
    const std::string config = demo.Dir() + "/bare.json";
    std::ofstream(config) << description.dump(2) << "\n";

    demo.Title("Start the lab with the bare host");
    std::cout << demo.Lab({"start", "--config", config});
    const std::string bare = demo.Lab({"hosts"});
    std::cout << bare;
    demo.Expect(!Has(bare, "zantor"), "no driver on the bare host");
    // The package's INF and driver files, in a folder of the host.
    const std::filesystem::path pkg = std::filesystem::path(demo.Dir()) / "hosts" / kHost / "pkg";
    std::filesystem::create_directories(pkg);
    for (const auto& f : std::filesystem::directory_iterator(demo.Programs() + "/../install/package"))
        std::filesystem::copy_file(f.path(), pkg / f.path().filename());
    demo.Note("The package (zantor.inf, mpio.inf, mpdev.inf, vrexdsm.inf and their driver files) is in the host's folder pkg.");

    demo.Title("pellix checks, then installs MPIO's feature and the driver");
    std::cout << demo.Pellix({"-o"});
    const std::string shown = demo.Pellix({"-i", "-d", "pkg"});
    std::cout << shown;
    const std::string installed = WithoutIndicator(shown);
    demo.Expect(Has(installed, "Installing the Multipath I/O Feature, please wait...DONE (reboot required)"),
                "the feature installed, with a restart needed");
    demo.Expect(Has(installed, "Installing the Data Kaldo(R) Device Specific Module...DONE, rc=0x0"), "the module installed");
    demo.Expect(Has(installed, "You should reboot your machine now."), "the restart asked for");
    std::cout << demo.Pellix({"-i", "-d", "pkg", "-q"}, 75);

    demo.Title("Restart " + kHost + ": MPIO starts, and the driver with it");
    std::cout << demo.Lab({"restart", kHost});
    const std::string events = demo.NewEvents();
    demo.Expect(Count(events, kInitialized) == 1, "one \"" + kInitialized + "\" event");
    const std::vector<std::string> disks = Lines(demo.Lab({"disks", kHost}));
    Print(disks, [](const std::string& line) { return StartsWith(line, "MPIO Disk"); });
    demo.Expect(std::count_if(disks.begin(), disks.end(), [](const std::string& l) { return StartsWith(l, "MPIO Disk"); }) == 3,
                "three multipath disks");
    std::cout << demo.Pellix({"-o", "-q"}, 1);
    std::cout << demo.Pellix({"-p", "-q"}, 1);

    demo.Title("pellix uninstalls; after the restart nothing of the package is loaded");
    std::cout << demo.Pellix({"-u"});
    std::cout << demo.Lab({"restart", kHost});
    const std::string gone = demo.NewEvents();
    demo.Expect(Has(gone, kUnloaded), "the event \"" + kUnloaded + "\"");
    demo.Expect(!Has(gone.substr(gone.find(kUnloaded)), kInitialized), "no new start of the driver");
    const std::string after = demo.Lab({"hosts"});
    std::cout << after;
    demo.Expect(!Has(after, "zantor"), "no driver on the host");
    std::cout << demo.Pellix({"-o", "-q"});
    std::cout << demo.Pellix({"-p", "-q"});

    demo.Title("Stop the second lab");
    std::cout << demo.Lab({"stop"});
    demo.Cleanup();
}

// The block of one LUN in 'lab cluster show', and its node's row.
std::vector<std::string> ClusterBlock(const std::string& shown, const std::string& serial) {
    std::vector<std::string> block;
    bool in = false;
    for (const auto& line : Lines(shown)) {
        if (StartsWith(line, "LUN ")) in = StartsWith(line, "LUN " + serial);
        if (in && !line.empty()) block.push_back(line);
    }
    return block;
}
std::vector<std::string> NodeRow(const std::vector<std::string>& block, const std::string& node) {
    for (const auto& line : block) {
        const std::vector<std::string> w = Words(line);
        if (w.size() == 6 && w[0] == node) return w;  // NODE STATE MODE BELIEVES DRIVER THROUGH
    }
    return {};
}

void ClusterPart(Demo& demo, const std::string& dir) {
    const std::string lun = "Kd7Rz0aQ3mXb";
    demo.UseDir(dir);
    std::cout << "\nThe cluster lab: the same storage, and two hosts, node1 and node2, that both\n"
                 "reach every LUN. On each node a cluster's disk arbiter registers its key,\n"
                 "reserves the shared LUNs through the node's driver and defends them.\nLab folder: "
              << dir << "\n";

    demo.Title("Start the cluster lab: node1 takes every shared LUN");
    std::cout << demo.Lab({"start", "--cluster"});
    std::string shown = demo.Lab({"cluster", "show"});
    std::vector<std::string> block = ClusterBlock(shown, lun);
    Print(block, [](const std::string&) { return true; });
    demo.Expect(!block.empty() && Has(block[0], "reserved by node1"), "node1 to hold LUN " + lun);
    std::vector<std::string> row = NodeRow(block, "node1");
    demo.Expect(row.size() == 6 && row[3] == "yes" && row[4] == "yes", "node1 and its driver to own the LUN");
    demo.Expect(NodeRow(block, "node2").size() == 6 && NodeRow(block, "node2")[3] == "no", "node2 not to own it");
    const std::string through = row[5];

    demo.Title("Both nodes use LUN " + lun + ": node1's verified I/O goes through, node2's reads meet RESERVATION CONFLICT");
    std::cout << demo.Lab({"io", "start", "node1", lun, "--threads", "2", "--verify"});
    // Reads only: writes of another host beside a verified load are refused by labd.
    std::cout << demo.Lab({"io", "start", "node2", lun, "--threads", "1", "--read-percent", "100"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<std::string> owner = demo.LoadLine("node1", lun);
    std::vector<std::string> other = demo.LoadLine("node2", lun);
    demo.Expect(owner[9] == "0" && owner[10] == "0" && owner[11] == "0", "no failed, mismatched or lost request on node1");
    demo.Expect(other[9] != "0", "node2's requests refused");
    std::cout << demo.Lab({"io", "stop", "node2"});

    demo.Title("The path that carries node1's reservation (" + through + ") loses its link: node1 keeps the LUN");
    std::cout << demo.Lab({"path", "down", "node1", through});
    std::this_thread::sleep_for(kRetryPause);
    block = ClusterBlock(demo.Lab({"cluster", "show"}), lun);
    Print(block, [](const std::string&) { return true; });
    demo.Expect(!block.empty() && Has(block[0], "reserved by node1"), "node1 to hold the LUN still");
    demo.Expect(NodeRow(block, "node1").size() == 6 && NodeRow(block, "node1")[3] == "yes", "node1 to own it still");
    owner = demo.LoadLine("node1", lun);
    demo.Expect(owner[9] == "0" && owner[10] == "0" && owner[11] == "0", "node1's I/O never failed for the lost path");
    std::cout << demo.Lab({"path", "up", "node1", through});

    demo.Title("Move LUN " + lun + " to node2: it preempts node1's key after the defence window");
    std::cout << demo.Lab({"io", "stop", "node1"});
    const std::string moved = demo.Lab({"cluster", "move", "node2", lun});
    std::cout << moved;
    demo.Expect(Has(moved, "is reserved by node2"), "node2 to hold the LUN");
    std::this_thread::sleep_for(kDefendRound);
    block = ClusterBlock(demo.Lab({"cluster", "show"}), lun);
    Print(block, [](const std::string&) { return true; });
    demo.Expect(NodeRow(block, "node1").size() == 6 && NodeRow(block, "node1")[3] == "no" &&
                    NodeRow(block, "node2").size() == 6 && NodeRow(block, "node2")[3] == "yes",
                "node2 alone to believe it owns the LUN");
    std::cout << demo.Lab({"io", "start", "node2", lun, "--threads", "2", "--verify"});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    other = demo.LoadLine("node2", lun);
    demo.Expect(other[9] == "0" && other[10] == "0" && other[11] == "0", "node2's I/O to go through now");
    std::cout << demo.Lab({"io", "stop", "node2"});

    demo.Title("What the storage system holds of LUN " + lun + ", beside what each node's driver believes");
    bool in = false;
    Print(Lines(demo.Lab({"luns"})), [&](const std::string& line) {
        if (StartsWith(line, "LUN ")) in = StartsWith(line, "LUN " + lun);
        return in;
    });

    demo.Title("Stop the cluster lab");
    std::cout << demo.Lab({"stop"});
    demo.Cleanup();
}

}  // namespace

// The management console with the snap-in, walked headless as an
// administrator would: the host, "Virtual Disks", a disk and its paths,
// a path's weight set through the dialog under a load (the counters show
// the I/O move to the optimized path given the least weight), the IQN and reservation-key dialogs, a help topic.
void ConsolePart(Demo& demo, const std::string& serial, const std::vector<std::string>& optimized) {
    const std::string top = "Computer Management (Local)/Data Kaldo(R) DSM Management";
    const std::string disks = top + "/Virtual Disks";
    demo.Title("The management service Tarnwell registered on " + kHost + " (COM starts it on the first call)");
    demo.HostProgram("tarnwell/tarnwell", {"-Service"});

    demo.Title("The console with the snap-in Lomarin, headless: the host, Virtual Disks, a disk and its paths");
    std::string out = demo.HostProgram("snapin/lomarin-walk", {"expand=Computer Management (Local)", "expand=" + top,
                                                               "select=" + top, "show", "select=" + disks, "show"});
    std::cout << out;
    // The disk of the LUN by its row: "NAME | system | path | LUN | SERIAL | ...".
    std::string disk;
    for (const auto& line : Lines(out))
        if (StartsWith(line, "  Disk") && Has(line, " | " + serial + " | ")) disk = line.substr(2, line.find(" | ") - 2);
    demo.Expect(!disk.empty(), "LUN " + serial + " listed under Virtual Disks");
    out = demo.HostProgram("snapin/lomarin-walk", {"expand=Computer Management (Local)", "expand=" + top,
                                                   "select=" + disks, "select=" + disks + "/" + disk, "show"});
    std::cout << out;
    // The paths in the order shown: the row of the first optimized FC path
    // that does not carry the I/O now is the one to weigh.
    std::vector<std::string> rows;
    bool inRows = false;
    for (const auto& line : Lines(out)) {
        if (StartsWith(line, "Columns: | State | DSM ID")) inRows = true;
        else if (inRows && StartsWith(line, "  ")) rows.push_back(Words(line.substr(line.find(" | ") + 3))[0]);
        else inRows = false;
    }
    demo.Expect(rows.size() == 5, "the disk's five paths in the console");

    demo.Title("Under a load: Least Weighted Paths for the disk, then weight 1 for one path through the dialog");
    std::cout << demo.Lab({"io", "start", kHost, serial, "--threads", "2"});
    out = demo.HostProgram("snapin/lomarin-walk",
                           {"expand=Computer Management (Local)", "expand=" + top, "select=" + disks,
                            "row=" + disk, "menu=Set Load Balance Policy/Least Weighted Paths", "show"});
    std::cout << out;
    demo.Expect(Has(out, " | " + serial + " | ") && Has(out, " | Least Weighted Paths | "), "the policy shown set");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::map<std::string, long long> before = demo.WatchLoad(serial);
    // Equal weights: one path carries the load. Another optimized path gets the least weight.
    std::string target;
    size_t index = 0;
    for (size_t k = 0; k < rows.size(); ++k)
        if (target.empty() && std::find(optimized.begin(), optimized.end(), rows[k]) != optimized.end() &&
            before.count(rows[k]) && before.at(rows[k]) == 0) {
            target = rows[k];
            index = k;
        }
    demo.Expect(!target.empty(), "an optimized path without I/O to give the least weight");
    out = demo.HostProgram("snapin/lomarin-walk",
                           {"expand=Computer Management (Local)", "expand=" + top, "select=" + disks,
                            "select=" + disks + "/" + disk, "row=#" + std::to_string(index), "look", "type=260:1",
                            "press=1", "menu=Set Path Weight", "show"});
    std::cout << out;
    demo.Expect(!Has(out, "message box"), "no error from the console");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::map<std::string, long long> after = demo.WatchLoad(serial);
    for (const auto& [id, n] : after) demo.Expect(id == target ? n > 0 : n == 0, "the I/O on " + target + " alone");
    demo.Note("The path with the least weight, " + target + ", carries the load.");
    std::cout << demo.Lab({"io", "stop", kHost});

    demo.Title("The initiator's IQN, the disk's reservation key and the help topic of the disks");
    size_t iscsi = 0;
    for (size_t k = 0; k < rows.size(); ++k)
        if (rows[k].substr(0, 2) == "04") iscsi = k;
    out = demo.HostProgram("snapin/lomarin-walk",
                           {"expand=Computer Management (Local)", "expand=" + top, "select=" + disks,
                            "select=" + disks + "/" + disk, "row=#" + std::to_string(iscsi), "look", "press=1", "menu=Display IQN...",
                            "select=" + disks, "row=" + disk, "look", "press=1",
                            "menu=Display Persistent Reservation Key", "select=" + disks + "/" + disk, "help"});
    std::cout << out;
    demo.Expect(Has(out, "[263] EDIT \"iqn."), "the IQN shown");
    demo.Expect(Has(out, "[215] EDIT \"" + disk + ": "), "the reservation key shown");
    demo.Expect(Has(out, "help topic GUID-4A47F60D-2D72-4CC3-AABE-61CC69C6F784.html: "), "the help topic shown");
}

int main() {
    char templ[] = "/tmp/kaldo-demo-XXXXXX";
    if (!mkdtemp(templ)) {
        std::perror("lab-demo: mkdtemp");
        return 1;
    }
    const std::string dir = templ;
    Demo demo(dir);

    // A step that hangs must not hang the demo.
    std::thread([&demo] {
        std::this_thread::sleep_for(kDeadline);
        std::cout << "\ndemo: FAILED: not done after " << kDeadline.count() << " seconds\n" << std::flush;
        demo.StopAndClean();
        std::_Exit(1);
    }).detach();

    std::cout << "The default lab: one Windows host with an Emulex and a QLogic Fibre Channel\n"
                 "adapter and an iSCSI initiator; the partner storage systems korvel-a (owner,\n"
                 "optimized) and korvel-b (partner, non-optimized); three LUNs, each seen over\n"
                 "five paths.\nLab folder: "
              << dir << "\n";

    // ------------------------------------------------------------ start
    demo.Title("Start the lab: labd boots the host, which loads the driver");
    std::cout << demo.Lab({"start"});
    const std::string hosts = demo.Lab({"hosts"});
    std::cout << hosts;
    demo.Expect(Has(hosts, "zantor (loaded)"), "the driver loaded on " + kHost);

    demo.Title("The driver's start events");
    const std::string started = demo.NewEvents();
    demo.Expect(Count(started, kInitialized) == 1, "one \"" + kInitialized + "\" event");
    demo.Expect(Has(started, "is normal."), "the nexuses reported normal");

    // ------------------------------------------------------------ disks
    demo.Title("The multipath disks MPIO built from the paths the driver claimed");
    const std::vector<std::string> disks = Lines(demo.Lab({"disks", kHost}));
    bool first = true, inFirst = false;
    Print(disks, [&](const std::string& line) {
        if (StartsWith(line, "MPIO Disk")) {
            inFirst = first;
            first = false;
            return true;
        }
        return inFirst;
    });
    size_t diskCount = 0;
    std::string serial, diskNumber, currentNexus;
    for (const auto& line : disks) {
        if (!StartsWith(line, "MPIO Disk")) continue;
        if (diskCount++ == 0) {
            const std::vector<std::string> w = Words(line);  // MPIO Disk0 serial S current path P policy NAME (C)
            demo.Expect(w.size() > 7 && w[7] == "policy", "a disk line with its serial, current path and policy");
            diskNumber = w[1].substr(4);
            serial = w[3];
            currentNexus = w[6];
        }
    }
    demo.Expect(diskCount == 3, "three multipath disks");
    demo.SetDisk(diskNumber);
    const std::vector<PathRow> rows = DiskRows(disks, "MPIO Disk" + diskNumber + " ", false);
    std::vector<std::string> optimized, others;
    std::string downDsm, downNexus;
    std::map<std::string, int> classes;
    for (const PathRow& r : rows) {
        ++classes[ClassOf(r.pathId)];
        (ClassOf(r.pathId) == "01" ? optimized : others).push_back(r.dsmId);
        if (r.pathId == currentNexus) downDsm = r.dsmId, downNexus = r.pathId;
        demo.Expect(r.state == "active" && r.link == "up", "every path active with its link up");
        demo.Expect(r.dsmState.rfind("DEV_", 0) == 0, "the driver's state of every path");
    }
    demo.Expect(classes["01"] == 2 && classes["02"] == 2 && classes["03"] == 1,
                "two class 1, two class 2 and one class 3 Nexus IDs on disk " + diskNumber);
    demo.Expect(!downDsm.empty(), "the current path among the disk's paths");
    demo.Note("Nexus ID = SCSI port, bus, target and class: class 1 is optimized (korvel-a over FC),");
    demo.Note("class 2 non-optimized (the partner korvel-b), class 3 iSCSI (least preferred).");

    // ------------------------------------------------------------ WMI
    demo.Title("The same LUN through WMI, as the host's programs read it");
    const std::string wmiLun =
        demo.Lab({"wmi", kHost, "SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = \"" + serial + "\""});
    // The LUN's own properties, and of each path its DSM ID, Nexus ID and state.
    Print(Lines(wmiLun), [](const std::string& line) {
        return !StartsWith(line, "    ") || StartsWith(line, "    [") || StartsWith(line, "        DsmId") ||
               StartsWith(line, "        PathId") || StartsWith(line, "        PathState");
    });
    demo.Expect(Has(wmiLun, "(1 object)") && Has(wmiLun, "SerialNumber = \"" + serial + "\""),
                "ZANTOR_LUNINFO of LUN " + serial);
    size_t wmiPaths = 0;
    for (const auto& line : Lines(wmiLun)) wmiPaths += Has(line, "instance of ZANTOR_PATHINFO") ? 1 : 0;
    demo.Expect(wmiPaths == 5, "its five paths as ZANTOR_PATHINFO objects");
    demo.Expect(Has(wmiLun, "FilerName = \"korvel-a\"") && Has(wmiLun, "LunPath = \"/vol/vol1/") &&
                    !Has(wmiLun, "LunSize = 0\n"),
                "the LUN's storage system, its path there and its size, from the storage system's vendor inquiry");
    const std::string wmiDisks = demo.Lab({"wmi", kHost, "SELECT * FROM MPIO_DISK_INFO"});
    Print(Lines(wmiDisks), [](const std::string& line) { return !StartsWith(line, "      "); });
    demo.Expect(Has(wmiDisks, "NumberDrives = 3 "), "MPIO_DISK_INFO counts the three disks");
    // A program of another host asks this one by name, when the lab has another host.
    std::string otherHost;
    for (const auto& line : Lines(hosts)) {
        const std::vector<std::string> w = Words(line);
        if (w.size() >= 4 && w[0] != "HOST" && w[0] != kHost && w[3] == "running" && otherHost.empty()) otherHost = w[0];
    }
    if (otherHost.empty()) {
        demo.Note("(The lab has no second host to ask " + kHost + " by name from.)");
    } else {
        const std::string remote = demo.Lab({"wmi", otherHost, "--namespace", "\\\\" + kHost + "\\root\\wmi",
                                             "SELECT * FROM ZANTOR_LUNINFO"});
        Print(Lines(remote), [](const std::string& line) {
            return StartsWith(line, "instance of") || StartsWith(line, "  SerialNumber") || StartsWith(line, "(");
        });
        demo.Expect(Has(remote, "(3 objects)"), "the three LUNs of " + kHost + " from " + otherHost);
    }

    // ------------------------------------------------------------ I/O load
    demo.Title("An I/O load on LUN " + serial + " (disk " + diskNumber + ") through MPIO's request engine");
    demo.Note("Four threads, 70% reads; --verify reads every block written back and checks it.");
    demo.Note("The driver's default load-balance policy is Dynamic Least Queue Depth.");
    std::cout << demo.Lab({"io", "start", kHost, serial, "--threads", "4", "--verify"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto sent = demo.WatchLoad(serial);
    for (const auto& id : optimized) demo.Expect(sent[id] > 0, "I/O on the optimized path " + id);
    for (const auto& id : others) demo.Expect(sent[id] == 0, "no I/O on the non-optimized or iSCSI path " + id);
    demo.Note("The load spreads over the two optimized paths only.");

    std::string takeover;
    for (const auto& id : optimized)
        if (id != downDsm) takeover = id;

    demo.Title("Path " + downDsm + " (Nexus " + downNexus + ") loses its link during the load");
    std::cout << demo.Lab({"path", "down", kHost, downDsm});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string failedOver = demo.NewEvents();
    demo.Expect(Has(failedOver, "Nexus ID " + downNexus + " has failed."), "the nexus failed event");
    demo.Expect(Has(failedOver, "has completed fail-over processing"), "the fail-over completed event");
    sent = demo.WatchLoad(serial);
    demo.Expect(sent[downDsm] == 0, "no I/O on the lost path " + downDsm);
    demo.Expect(sent[takeover] > 0, "the I/O moved to " + takeover);
    demo.Note("The I/O moved to " + takeover + "; no request failed.");

    demo.Title("The link of path " + downDsm + " comes back: MPIO verifies it, the I/O returns");
    std::cout << demo.Lab({"path", "up", kHost, downDsm});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string recovered = demo.NewEvents();
    demo.Expect(Has(recovered, "Nexus ID " + downNexus + " is normal."), "the nexus normal again");
    sent = demo.WatchLoad(serial);
    demo.Expect(sent[downDsm] > 0, "I/O back on " + downDsm);
    demo.Expect(sent[takeover] > 0, "I/O still on " + takeover);

    // ------------------------------------------------------------ ALUA
    demo.Title("Under the load the controllers trade: korvel-a's FC group becomes non-optimized, korvel-b's optimized");
    std::cout << demo.Lab({"tpg", "show"});
    std::cout << demo.Lab({"tpg", "set", "korvel-a", "1", "non-optimized"});
    std::cout << demo.Lab({"tpg", "set", "korvel-b", "2", "optimized"});
    demo.Note("Each I_T nexus of the LUNs gets UNIT ATTENTION 2A/06 (asymmetric access state changed), once");
    demo.Note("per change; a request that meets it is retried after the driver's retry interval (2 seconds),");
    demo.Note("twice at most here, so the load pauses a few seconds.");
    std::this_thread::sleep_for(kRetryPause);
    demo.NewEvents();
    auto accessRows = [&] {
        const std::vector<std::string> shown = Lines(demo.Lab({"disks", kHost}));
        bool inDisk = false;
        Print(shown, [&](const std::string& line) {
            if (StartsWith(line, "MPIO Disk")) inDisk = StartsWith(line, "MPIO Disk" + diskNumber + " ");
            return inDisk;
        });
        return DiskRows(shown, "MPIO Disk" + diskNumber + " ", false);
    };
    std::vector<PathRow> traded = accessRows();
    for (const PathRow& r : traded) {
        if (r.system == "korvel-a" && ClassOf(r.pathId) != "03")
            demo.Expect(r.access == "non-optimized", "korvel-a's FC path " + r.dsmId + " non-optimized");
        if (r.system == "korvel-b") demo.Expect(r.access == "optimized", "korvel-b's path " + r.dsmId + " optimized");
    }
    sent = demo.WatchLoad(serial);
    // On the unit attention the driver reads the groups again and chooses
    // the LUN's active paths by their new states.
    ExpectIoFollowsAccessStates(demo, traded, sent);
    demo.Note("The driver read the groups again: the I/O moved to korvel-b's paths; no request failed.");

    demo.Title("The controllers trade back: korvel-a's group optimized again, the I/O on its paths");
    std::cout << demo.Lab({"tpg", "set", "korvel-a", "1", "optimized"});
    std::cout << demo.Lab({"tpg", "set", "korvel-b", "2", "non-optimized"});
    std::this_thread::sleep_for(kRetryPause);
    const std::vector<PathRow> back = accessRows();
    sent = demo.WatchLoad(serial);
    ExpectIoFollowsAccessStates(demo, back, sent);

    demo.Title("Stop the load: every request it sent has completed, none failed");
    std::cout << demo.Lab({"io", "stop", kHost});
    const std::vector<std::string> shown = Lines(demo.Lab({"io", "show", kHost}));
    bool fromTotals = false;
    Print(shown, [&](const std::string& line) {
        fromTotals = fromTotals || StartsWith(line, "MPIO:");
        return StartsWith(line, "Host ") || StartsWith(line, "No I/O load") || fromTotals;
    });
    bool totals = false;
    for (const auto& line : shown)
        if (StartsWith(line, "MPIO:")) {
            totals = true;
            demo.Expect(Has(line, "(0 failed)") && Has(line, " 0 in flight"), "no failed request and none in flight");
        }
    demo.Expect(totals, "MPIO's totals");

    // ------------------------------------------------------------ policies
    demo.Title("Round Robin on LUN " + serial + ": a new load spreads over the optimized paths");
    demo.Note("'lab policy' calls the driver's WMI method DSM_LB_Operations.DSMSetLoadBalancePolicy as the");
    demo.Note("host's programs do, with the LUN's DSM_QueryLBPolicy object carrying the new code.");
    std::cout << demo.Lab({"policy", kHost, serial, "2"});
    std::cout << demo.Lab({"io", "start", kHost, serial, "--threads", "2"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sent = demo.WatchLoad(serial);
    for (const auto& id : optimized) demo.Expect(sent[id] > 0, "I/O on the optimized path " + id);
    for (const auto& id : others) demo.Expect(sent[id] == 0, "no I/O on the non-optimized or iSCSI path " + id);
    auto carried = demo.DriverLoad(serial);
    for (const auto& id : optimized) demo.Expect(carried[id] > 0, "the driver counting I/O on " + id);
    for (const auto& id : others) demo.Expect(carried[id] == 0, "the driver counting no I/O on " + id);

    demo.Title("Fail Over Only on LUN " + serial + " under the load: one path carries it all");
    std::cout << demo.Lab({"policy", kHost, serial, "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sent = demo.WatchLoad(serial);
    std::string carrier;
    for (const auto& [id, n] : sent)
        if (n > 0) carrier += (carrier.empty() ? "" : " ") + id;
    demo.Expect(carrier.size() == 8 && (carrier == optimized.front() || carrier == optimized.back()),
                "the I/O on one optimized path only (it went to: " + carrier + ")");
    carried = demo.DriverLoad(serial);
    for (const auto& [id, n] : carried)
        demo.Expect((n > 0) == (id == carrier), "the driver counting the I/O on " + carrier + " only");
    bool policyShown = false;
    Print(Lines(demo.Lab({"disks", kHost})), [&](const std::string& line) {
        if (!StartsWith(line, "MPIO Disk")) return false;
        policyShown = policyShown || (StartsWith(line, "MPIO Disk" + diskNumber + " ") && Has(line, "policy Fail Over Only (1)"));
        return true;
    });
    demo.Expect(policyShown, "disk " + diskNumber + " shown with the policy Fail Over Only");
    std::cout << demo.Lab({"io", "stop", kHost});

    // ------------------------------------------------------------ the command-line tool
    if (demo.HasBrask()) {
        demo.Title("The command-line tool brask: the driver's LUNs and the versions");
        const std::string luns = demo.Brask({"lun", "list"});
        std::cout << luns;
        demo.Expect(Has(luns, "Luns managed by Data Kaldo(R) DSM\n") && Has(luns, serial + "\n"), "the LUNs listed");
        const std::string versions = demo.Brask({"dsm", "version"});
        std::cout << versions;
        demo.Expect(Has(versions, "Quillon Dll version ") && Has(versions, "ZANTOR Driver   version "),
                    "the library's and the driver's versions");

        demo.Title("brask path list for LUN " + serial + ": each path with its initiator and target");
        const std::string listed = demo.Brask({"path", "list", "-s", serial, "-v"});
        std::cout << listed;
        demo.Expect(Has(listed, "Number of Paths: 5"), "the LUN's five paths");
        demo.Expect(Has(listed, "MS-iSCSI"), "the iSCSI path's initiator");

        const std::string toDisable = optimized.front(), carrierPath = optimized.back();
        demo.Title("Under a load, brask sets Round Robin on LUN " + serial + " and disables path " + toDisable);
        std::cout << demo.Lab({"io", "start", kHost, serial, "--threads", "2"});
        const std::string rr = demo.Brask({"lun", "setlbp", "-l", "rr", "-s", serial});
        std::cout << rr;
        demo.Expect(Has(rr, "brask:The load balance policy for the lun is set to  ROUND ROBIN"), "Round Robin set");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sent = demo.WatchLoad(serial);
        for (const auto& id : optimized) demo.Expect(sent[id] > 0, "I/O on the optimized path " + id);
        const std::string disabled = demo.Brask({"path", "disable", "-p", toDisable});
        std::cout << disabled;
        demo.Expect(Has(disabled, "brask:Path 0x" + toDisable + " is DISABLED"), "the path disabled");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sent = demo.WatchLoad(serial);
        demo.Expect(sent[toDisable] == 0, "no I/O on the disabled path " + toDisable);
        demo.Expect(sent[carrierPath] > 0, "the I/O on " + carrierPath);
        demo.Note("The counters agree: the disabled path sends nothing, " + carrierPath + " carries the load.");
        const std::string enabled = demo.Brask({"path", "enable", "-p", toDisable});
        std::cout << enabled;
        demo.Expect(Has(enabled, "brask:Path 0x" + toDisable + " is ENABLED"), "the path enabled");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sent = demo.WatchLoad(serial);
        demo.Expect(sent[toDisable] > 0, "I/O back on " + toDisable);
        std::cout << demo.Lab({"io", "stop", kHost});
    }

    // ------------------------------------------------------------ the console
    if (demo.HasConsole()) ConsolePart(demo, serial, optimized);

    // ------------------------------------------------------------ HBA tool
    demo.Title("The HBA tool reads the adapters' time-outs and what it recommends");
    auto all = [](const std::string&) { return true; };
    const std::string got = demo.Dornick({"-g"});
    Print(Lines(got), all);
    demo.Expect(Has(got, "Current LinkDownTimeOut value............[ 30]"), "the QLogic link-down time-out of 30");
    demo.Note("The QLogic values come from the adapter's NVRAM; the Emulex back end shows no current values.");

    demo.Title("The HBA tool sets the time-outs for the standby cluster failover mode");
    const std::string set = demo.Dornick({"-s", "-c", "standby"});
    Print(Lines(set), all);
    demo.Expect(Has(set, "* Emulex values set successfully"), "the Emulex values set");
    demo.Expect(Has(set, "* QLogic values set successfully"), "the QLogic values set");
    const std::string hbas = demo.Lab({"hbas", kHost});
    std::cout << hbas;
    demo.Expect(Has(hbas, "LinkTimeOut=5;NodeTimeOut=120;"), "the Emulex driver parameter changed");
    demo.Expect(Has(hbas, "NVRAM LinkDownTimeOut=5 PortDownRetryCount=120"), "the QLogic NVRAM changed");

    // ------------------------------------------------------------ the console in a browser
    // Serving blocks until interrupted, so the demo only says how.
    demo.Title("The management console of " + kHost + ", in a browser");
    std::cout << "$ LAB_DIR=" << dir << " lab console " << kHost << "\n";
    demo.Note("serves the console as a program of " + kHost + " on http://127.0.0.1:8470/ until Ctrl-C");
    demo.Note("(--port N another port, --port 0 any free one; the URL it prints tells which)");

    // ------------------------------------------------------------ restart and stop
    demo.Title("Restart " + kHost + ": the driver unloads, the host saves its registry and event log, boots again");
    std::cout << demo.Lab({"restart", kHost});
    const std::string restarted = demo.NewEvents();
    const size_t unloaded = restarted.find(kUnloaded);
    demo.Expect(unloaded != std::string::npos, "the event \"" + kUnloaded + "\"");
    demo.Expect(restarted.find(kInitialized, unloaded) != std::string::npos, "a new start after the unload");

    demo.Title("Stop the lab");
    std::cout << demo.Lab({"stop"});
    demo.Cleanup();

    ClusterPart(demo, dir + "-cluster");
    InstallationPart(demo);
    std::cout << "\nDemo complete.\n";
    return 0;
}
