// The console in a real browser: labd on a lab in a temporary folder, the
// console program of host1 serving its page, and headless Chromium driven
// through ChromeDriver's WebDriver protocol. The walk is a table of steps
// (what to click or type, what the page must then show); a screenshot of
// each step is kept under the build tree.
//
// The test program defines LABD_PATH, LAB_TOOL_PATH, TARNWELL_PATH,
// CONSOLE_PROGRAM (the console program with the tests' extension snap-in)
// and ARTIFACT_DIR.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lab/san/description.h"
#include "lab/tests/labd_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kChromeDriver = "/usr/bin/chromedriver";
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// ---------------------------------------------------------------- the walk

// One step: type `text` into `field` (when given), click `click` (when
// given), then wait until the page's text holds `expect` or, with `where`,
// until the text of that element is `expect`.
struct Step {
    const char* name;
    const char* field;
    const char* text;
    const char* click;
    const char* expect;
    const char* where = nullptr;
};

// The tests' extension snap-in: expand the host, open its node, pick a row,
// resize it through the dialog (a refused size first, then a good one),
// open a help topic.
const Step kTestSnapinWalk[] = {
    {"page", nullptr, nullptr, nullptr, "Computer Management (Local)"},
    {"expand-host", nullptr, nullptr,
     "button[data-op='expand'][data-path='Computer Management (Local)']", "Widgets (local)"},
    {"open-widgets", nullptr, nullptr,
     "button[data-op='select'][data-path='Computer Management (Local)/Widgets (local)']", "Widget B"},
    {"select-row", nullptr, nullptr, "button[data-op='row'][data-row='1']", "Resize..."},
    {"open-dialog", nullptr, nullptr, "button[data-op='menu'][data-item='Resize...']", "Enter the size (0-1000)."},
    {"refused-size", "#dialog input[data-ctl='10']", "5000", "#dialog button[data-ctl='1']", "The size is too big."},
    {"message-box-ok", nullptr, nullptr, "button[data-op='msgbox'][data-id='1']", "Enter the size (0-1000)."},
    {"set-size", "#dialog input[data-ctl='10']", "42", "#dialog button[data-ctl='1']", "42",
     "tr[data-row='1'] td:last-child"},
    {"help-topic", nullptr, nullptr, "button[data-op='menu'][data-item='Help']", "Widgets page"},
    {"help-page", nullptr, nullptr, "#helplink", "Widgets page"},
};

// The snap-in Lomarin against the lab's services. On host1: expand the host
// and the snap-in's node, open Virtual Disks and a disk, see its paths,
// give the disk Least Weighted Paths (the weights show), set the first
// path's weight through the dialog, read the disk's reservation key and
// the iSCSI path's IQN in their dialogs. On host2, a remote computer of
// host1's console: its own disks and one disk's paths. Then every help
// topic the snap-in has, each from where the console offers it.
constexpr const char* kTop = "Computer Management (Local)/Data Kaldo(R) DSM Management";
const std::string kVirtualDisks = std::string(kTop) + "/Virtual Disks";
const std::string kExpandTop = std::string("button[data-op='expand'][data-path='") + kTop + "']";
const std::string kSelectTop = std::string("button[data-op='select'][data-path='") + kTop + "']";
const std::string kSelectDisks = "button[data-op='select'][data-path='" + kVirtualDisks + "']";
const std::string kExpandDisk = "button[data-op='expand'][data-path^='" + kVirtualDisks + "/']";
const std::string kSelectDisk = "button[data-op='select'][data-path^='" + kVirtualDisks + "/']";
constexpr const char* kRemote = "Computer Management (host2)";
const std::string kRemoteTop = std::string(kRemote) + "/Data Kaldo(R) DSM Management";
const std::string kRemoteDisks = kRemoteTop + "/Virtual Disks";
const std::string kExpandRemote = std::string("button[data-op='expand'][data-path='") + kRemote + "']";
const std::string kExpandRemoteTop = "button[data-op='expand'][data-path='" + kRemoteTop + "']";
const std::string kSelectRemoteTop = "button[data-op='select'][data-path='" + kRemoteTop + "']";
const std::string kSelectRemoteDisks = "button[data-op='select'][data-path='" + kRemoteDisks + "']";
const std::string kSelectRemoteDisk = "button[data-op='select'][data-path^='" + kRemoteDisks + "/']";
// The help topic shown in the console, by its heading.
constexpr const char* kTopicTitle = "#help .topic h1";
const Step kLomarinWalk[] = {
    {"page", nullptr, nullptr, nullptr, "Computer Management (Local)"},
    {"expand-host", nullptr, nullptr,
     "button[data-op='expand'][data-path='Computer Management (Local)']", "Data Kaldo(R) DSM Management"},
    {"expand-snapin", nullptr, nullptr, kExpandTop.c_str(), "Virtual Disks"},
    {"virtual-disks", nullptr, nullptr, kSelectDisks.c_str(), "Kd7Rz0aQ3mXb"},
    {"expand-disk", nullptr, nullptr, kExpandDisk.c_str(), "Disk"},
    {"disk-paths", nullptr, nullptr, kSelectDisk.c_str(), "Nexus ID"},
    {"least-weighted-paths", nullptr, nullptr,
     "button[data-op='menu'][data-item='Set Load Balance Policy/Least Weighted Paths']", "Least Weighted Paths"},
    {"disk-paths-weighted", nullptr, nullptr, kSelectDisk.c_str(), "Active"},
    {"select-path", nullptr, nullptr, "button[data-op='row'][data-row='0']", "Set Path Weight"},
    {"weight-dialog", nullptr, nullptr, "button[data-op='menu'][data-item='Set Path Weight']",
     "Enter the path weight here (0-2146999999)."},
    {"weight-help", nullptr, nullptr, "#dialog button[data-ctl='9']", "Set Path Weight", kTopicTitle},
    {"set-weight", "#dialog input[data-ctl='260']", "7", "#dialog button[data-ctl='1']", "7",
     "tr[data-row='0'] td:last-child"},
    {"reservation-key-dialog", nullptr, nullptr,
     "button[data-op='menu'][data-item='Display Persistent Reservation Key']",
     "Data Kaldo(R) DSM Persistent Reservation Key"},
    {"reservation-key-help", nullptr, nullptr, "#dialog button[data-ctl='9']", "Persistent Reservation Key",
     kTopicTitle},
    {"reservation-key-ok", nullptr, nullptr, "#dialog button[data-ctl='1']", "Actions"},
    {"select-iscsi-path", nullptr, nullptr, "button[data-op='row'][data-row='0']", "Display IQN..."},
    {"iqn-dialog", nullptr, nullptr, "button[data-op='menu'][data-item='Display IQN...']",
     "This dialog box displays the iSCSI Qualified Name of this host."},
    {"iqn-help", nullptr, nullptr, "#dialog button[data-ctl='9']", "Initiator IQN", kTopicTitle},
    {"iqn-ok", nullptr, nullptr, "#dialog button[data-ctl='1']", "Actions"},
    {"select-path-again", nullptr, nullptr, "button[data-op='row'][data-row='0']", "Set Path Weight"},
    {"path-help-topic", nullptr, nullptr, "button[data-op='menu'][data-item='Help']", "Paths of a disk",
     kTopicTitle},
    {"help-page", nullptr, nullptr, "#helplink", "Paths of a disk"},
    {"back-to-console", nullptr, nullptr, nullptr, "Computer Management (Local)"},
    {"select-snapin", nullptr, nullptr, kSelectTop.c_str(), "Help"},
    {"snapin-help-topic", nullptr, nullptr, "button[data-op='menu'][data-item='Help']",
     "Data Kaldo(R) DSM Management", kTopicTitle},
    {"disks-again", nullptr, nullptr, kSelectDisks.c_str(), "Kd7Rz0aQ3mXb"},
    {"disks-help-topic", nullptr, nullptr, "button[data-op='menu'][data-item='Help']", "Virtual Disks", kTopicTitle},
    {"help-topics", nullptr, nullptr, "button[data-op='helptopics']", "Data Kaldo(R) DSM Management", kTopicTitle},
    // host2, remote: its own disks, as the lab describes them.
    {"expand-remote-host", nullptr, nullptr, kExpandRemote.c_str(), "Data Kaldo(R) DSM Management",
     kSelectRemoteTop.c_str()},
    {"expand-remote-snapin", nullptr, nullptr, kExpandRemoteTop.c_str(), "Virtual Disks", kSelectRemoteDisks.c_str()},
    {"remote-virtual-disks", nullptr, nullptr, kSelectRemoteDisks.c_str(), "Wq4Nv8cT2hLb"},
    {"remote-disk-c", nullptr, nullptr, nullptr, "Wq4Nv8cT2hLc"},
    {"remote-disk-d", nullptr, nullptr, nullptr, "Wq4Nv8cT2hLd"},
    {"remote-disk-paths", nullptr, nullptr, kSelectRemoteDisk.c_str(), "Nexus ID"},
};

// ---------------------------------------------------------------- processes

// A child with its standard output on a pipe; killed when the test ends.
struct Child {
    pid_t pid = -1;
    int out = -1;

    ~Child() { Stop(SIGKILL); }

    static Child Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        int pipefd[2];
        if (pipe(pipefd) != 0) return {};
        Child c;
        c.pid = fork();
        if (c.pid == 0) {
            dup2(pipefd[1], 1);
            close(pipefd[0]);
            close(pipefd[1]);
            for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(pipefd[1]);
        c.out = pipefd[0];
        fcntl(c.out, F_SETFL, O_NONBLOCK);
        return c;
    }
    Child() = default;
    Child(Child&& o) noexcept : pid(o.pid), out(o.out) { o.pid = -1, o.out = -1; }
    Child& operator=(Child&& o) noexcept {
        if (this != &o) {
            Stop(SIGKILL);
            std::swap(pid, o.pid);
            std::swap(out, o.out);
        }
        return *this;
    }

    // What it printed until `until` appears (or the bound passes).
    std::string ReadUntil(const std::string& until, std::chrono::seconds bound) {
        std::string got;
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline && got.find(until) == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // Ends it with `sig`; its exit status (-1: killed, or it did not end
    // within the bound and was killed).
    int Stop(int sig) {
        if (pid <= 0) return -1;
        kill(pid, sig);
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        pid_t r = 0;
        while ((r = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (r == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            status = -1;
        }
        pid = -1;
        if (out >= 0) close(out);
        out = -1;
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

std::string Base64Decode(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
        const int v = value(c);
        if (v < 0) continue;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// ---------------------------------------------------------------- WebDriver

class WebDriver {
public:
    explicit WebDriver(int port) : http_("127.0.0.1", port) {
        http_.set_read_timeout(60, 0);
        http_.set_connection_timeout(5, 0);
    }

    bool WaitReady(std::chrono::seconds bound) {
        const auto deadline = Clock::now() + bound;
        while (Clock::now() < deadline) {
            if (auto r = http_.Get("/status"); r && r->status == 200) {
                const Json j = Json::parse(r->body, nullptr, false);
                if (!j.is_discarded() && j["value"].value("ready", false)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The answer's "value"; a failure sets `error`.
    Json Send(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        httplib::Result r = method == "GET"      ? http_.Get(path.c_str())
                            : method == "DELETE" ? http_.Delete(path.c_str())
                                                 : http_.Post(path.c_str(), body.dump(), "application/json");
        if (!r) {
            error = method + " " + path + ": no answer from ChromeDriver";
            return Json();
        }
        const Json j = Json::parse(r->body, nullptr, false);
        if (r->status != 200 || j.is_discarded()) {
            error = method + " " + path + ": " + std::to_string(r->status) + " " + r->body.substr(0, 400);
            return Json();
        }
        return j.value("value", Json());
    }

    bool NewSession(const std::string& profile) {
        const Json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"browserName", "chrome"},
                {"goog:chromeOptions",
                 {{"binary", kChromium},
                  {"args",
                   {"--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1280,900", "--user-data-dir=" + profile}}}}}}}}};
        const Json v = Send("POST", "/session", caps);
        session_ = v.is_object() ? v.value("sessionId", "") : "";
        return !session_.empty();
    }
    void EndSession() {
        if (!session_.empty()) Send("DELETE", "/session/" + session_);
        session_.clear();
    }

    bool Go(const std::string& url) { return Ok(S("POST", "/url", {{"url", url}})); }
    // The element of a CSS selector, "" when there is none.
    std::string Find(const std::string& css) {
        const Json v = S("POST", "/element", {{"using", "css selector"}, {"value", css}});
        return v.is_object() ? v.value(kElementKey, "") : "";
    }
    bool Click(const std::string& element) { return Ok(S("POST", "/element/" + element + "/click")); }
    bool Type(const std::string& element, const std::string& text) {
        return Ok(S("POST", "/element/" + element + "/clear")) &&
               Ok(S("POST", "/element/" + element + "/value", {{"text", text}}));
    }
    // The shown text of an element ("" when there is none).
    std::string Text(const std::string& css) {
        const std::string e = Find(css);
        if (e.empty()) return "";
        const Json v = S("GET", "/element/" + e + "/text");
        return v.is_string() ? v.get<std::string>() : "";
    }
    std::string BodyText() { return Text("body"); }
    std::string ScreenshotPng() {
        const Json v = S("GET", "/screenshot");
        return v.is_string() ? Base64Decode(v.get<std::string>()) : "";
    }

    std::string error;

private:
    Json S(const std::string& method, const std::string& path, const Json& body = Json::object()) {
        return Send(method, "/session/" + session_ + path, body);
    }
    bool Ok(const Json&) const { return error.empty(); }

    httplib::Client http_;
    std::string session_;
};

// ---------------------------------------------------------------- the test

class ConsoleBrowserTest : public lab_test::LabdTest {
protected:
    ConsoleBrowserTest() : LabdTest("console-browser") {}

    // Walks the steps on the console at `url`; screenshots go to
    // ARTIFACT_DIR/<walk>/NN-name.png.
    // `after` runs, by a step's name, once the page shows what the step
    // expects.
    using After = std::map<std::string, std::function<void(WebDriver&)>>;
    void Walk(const std::string& url, const std::string& walk, const Step* steps, size_t count,
              const After& after = {}) {
        ASSERT_TRUE(fs::exists(kChromium)) << kChromium << " is missing: scripts/setup.sh installs chromium";
        ASSERT_TRUE(fs::exists(kChromeDriver)) << kChromeDriver << " is missing: scripts/setup.sh installs chromium-driver";
        const int port = FreePort();
        ASSERT_GT(port, 0);
        Child driver = Child::Start({kChromeDriver, "--port=" + std::to_string(port)}, {});
        ASSERT_GT(driver.pid, 0);
        WebDriver wd(port);
        ASSERT_TRUE(wd.WaitReady(std::chrono::seconds(30))) << "ChromeDriver did not come up";
        const std::string profile = (fs::path(dir_) / "chromium-profile").string();
        ASSERT_TRUE(wd.NewSession(profile)) << wd.error;

        const fs::path shots = fs::path(ARTIFACT_DIR) / walk;
        fs::remove_all(shots);
        fs::create_directories(shots);
        std::cout << "Screenshots of the walk: " << shots.string() << "\n";
        ASSERT_TRUE(wd.Go(url)) << wd.error;
        for (size_t k = 0; k < count; ++k) {
            const Step& s = steps[k];
            SCOPED_TRACE(std::string("step ") + s.name);
            wd.error.clear();
            if (s.field) {
                const std::string field = wd.Find(s.field);
                ASSERT_FALSE(field.empty()) << "no " << s.field << ": " << wd.error << "\n" << wd.BodyText();
                ASSERT_TRUE(wd.Type(field, s.text)) << wd.error;
            }
            if (s.click) {
                const std::string target = wd.Find(s.click);
                ASSERT_FALSE(target.empty()) << "no " << s.click << ": " << wd.error << "\n" << wd.BodyText();
                ASSERT_TRUE(wd.Click(target)) << wd.error;
            }
            // Each click loads a new page; wait (within a bound) for what it must show.
            std::string text;
            auto shown = [&] {
                return s.where ? text == s.expect : text.find(s.expect) != std::string::npos;
            };
            const auto deadline = Clock::now() + std::chrono::seconds(20);
            do {
                wd.error.clear();
                text = s.where ? wd.Text(s.where) : wd.BodyText();
                if (shown()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } while (Clock::now() < deadline);
            char name[128];
            std::snprintf(name, sizeof name, "%02zu-%s.png", k + 1, s.name);
            std::ofstream(shots / name, std::ios::binary) << wd.ScreenshotPng();
            EXPECT_TRUE(shown()) << "the page does not show \"" << s.expect << "\""
                                 << (s.where ? std::string(" in ") + s.where + ": \"" + text + "\"" : ":\n" + text)
                                 << (s.where ? "\n" + wd.BodyText() : "");
            if (HasFailure()) break;
            if (auto a = after.find(s.name); a != after.end()) a->second(wd);
            if (HasFailure()) break;
        }
        wd.EndSession();
        driver.Stop(SIGTERM);
    }

    // The console of host1 on any free port (the program's arguments
    // after the port); its URL.
    std::string StartConsole(Child* console, std::vector<std::string> argv) {
        *console = Child::Start(argv, {"LAB_SOCKET=" + (fs::path(dir_) / "labd.sock").string(), "LAB_HOST=host1"});
        const std::string said = console->ReadUntil("/ (Ctrl-C", std::chrono::seconds(30));
        const size_t at = said.find("http://127.0.0.1:");
        if (at == std::string::npos) return "";
        return said.substr(at, said.find(' ', at) - at);
    }
};

TEST_F(ConsoleBrowserTest, AdministratorWalksTheTestSnapin) {
    ASSERT_EQ(StartLabd().exitCode, 0);
    // The snap-in's help file, where the host keeps it.
    const fs::path help = fs::path(dir_) / "hosts" / "host1" / "C" / "Program Files" / "Test" / "widgets.chm";
    fs::create_directories(help.parent_path());
    std::ofstream(help) << "::/widgets.html\nWidgets page\n::/rows.html\nRows page\n::/resize.html\nResize page\n";

    Child console;
    const std::string url = StartConsole(&console, {CONSOLE_PROGRAM, "--port", "0", "--computer", "host2"});
    ASSERT_FALSE(url.empty()) << "the console program printed no URL";
    Walk(url, "test-snapin", kTestSnapinWalk, std::size(kTestSnapinWalk));
    // SIGINT ends it cleanly.
    EXPECT_EQ(console.Stop(SIGINT), 0);
}

// lab console: the console of the named host, the lab's other hosts as its
// remote computers, served until interrupted.
TEST_F(ConsoleBrowserTest, LabConsoleServesTheHostWithTheOthersAsRemoteComputers) {
    nlohmann::json d = lab::DefaultDescriptionJson();
    d["hosts"].push_back({{"name", "host2"}, {"os", d["hosts"][0]["os"]}, {"drivers", nlohmann::json::array()},
                          {"hbas", nlohmann::json::array()}});
    const std::string config = dir_ + "/two-hosts.json";
    std::ofstream(config) << d.dump();
    ASSERT_EQ(lab::RunProcess({LABD_PATH, "--dir", dir_, "--config", config}).exitCode, 0);

    auto r = Lab({"console", "host3", "--port", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("has no host \"host3\""), std::string::npos) << r.err;
    EXPECT_EQ(Lab({"console", "host1", "--port", "70000"}).exitCode, 2);

    Child console;
    const std::string url = StartConsole(&console, {LAB_TOOL_PATH, "console", "host2", "--port", "0", "--dir", dir_});
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    httplib::Client http(url.substr(0, url.size() - 1));
    auto page = http.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<title>Console - HOST2</title>"), std::string::npos);
    EXPECT_NE(page->body.find("data-path=\"Computer Management (Local)\""), std::string::npos);
    EXPECT_NE(page->body.find("data-path=\"Computer Management (host1)\""), std::string::npos);
    EXPECT_EQ(console.Stop(SIGINT), 0);
}

// The lab of the Lomarin walk: host1 and host2 with the same wiring, each
// with three LUNs of its own (host2's have other serials and volume paths).
nlohmann::json TwoHostLab() {
    std::string text = lab::ClusterDescriptionJson().dump();
    for (auto [from, to] : {std::pair{"\"node1\"", "\"host1\""}, std::pair{"\"node2\"", "\"host2\""},
                            std::pair{":node1\"", ":host1\""}, std::pair{":node2\"", ":host2\""}})
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, std::strlen(from), to);
    nlohmann::json d = nlohmann::json::parse(text);
    auto own = [](std::string serial) { return serial.replace(0, 11, "Wq4Nv8cT2hL"); };
    nlohmann::json luns = d["luns"];
    for (auto lun : luns) {
        lun["serial"] = own(lun["serial"]);
        lun["path"] = "/vol/vol2/" + lun["path"].get<std::string>().substr(10);
        d["luns"].push_back(lun);
    }
    for (auto& w : d["wiring"])
        if (w["host"] == "host2") w["lun"] = own(w["lun"]);
    for (auto& h : d["hosts"])
        if (h["name"] == "host2")
            for (auto& v : h["volumes"])
                for (auto& l : v["luns"]) l = own(l);
    return d;
}

// The sends of each path (by DSM ID) of the disk of `serial`, from the
// table of `lab io show`.
std::map<std::string, uint64_t> PathSends(const std::string& shown, const std::string& serial) {
    std::map<std::string, uint64_t> sends;
    std::istringstream in(shown);
    bool inDisk = false, header = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Disk ", 0) == 0) {
            inDisk = line.find("(" + serial + ")") != std::string::npos;
            header = inDisk;
            continue;
        }
        if (!inDisk || line.rfind("  ", 0) != 0) {
            inDisk = false;
            continue;
        }
        if (header) {  // DSM ID  Path ID  State  Link  Sends ...
            header = false;
            continue;
        }
        std::istringstream words(line);
        std::string dsmId, pathId, state, link, sent;
        words >> dsmId >> pathId >> state >> link >> sent;
        sends[dsmId] = std::stoull(sent);
    }
    return sends;
}

// The walk the administrator takes through Lomarin, with `lab console`,
// under a load on the disk whose policy and weight it sets.
TEST_F(ConsoleBrowserTest, AdministratorWalksLomarin) {
    const nlohmann::json description = TwoHostLab();
    const std::string config = dir_ + "/two-hosts.json";
    std::ofstream(config) << description.dump();
    auto r = lab::RunProcess({LABD_PATH, "--dir", dir_, "--config", config});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The management service of each host: host1's started by the
    // snap-in's first call, host2's running before the console reaches it.
    for (const char* host : {"host1", "host2"}) {
        r = lab::RunProcess({TARNWELL_PATH, "-Service"},
                            {"LAB_SOCKET=" + (fs::path(dir_) / "labd.sock").string(), std::string("LAB_HOST=") + host});
        ASSERT_EQ(r.exitCode, 0) << host << ": " << r.out << r.err;
    }
    r = Lab({"service", "start", "host2", "Tarnwell"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Lab({"io", "start", "host1", "Kd7Rz0aQ3mXb", "--threads", "2"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

    Child console;
    const std::string url = StartConsole(&console, {LAB_TOOL_PATH, "console", "host1", "--port", "0", "--dir", dir_});
    ASSERT_FALSE(url.empty()) << "lab console printed no URL";
    After after;
    // Least Weighted Paths: the whole load goes to the path of the least
    // weight the page shows.
    after["set-weight"] = [&](WebDriver& wd) {
        std::map<std::string, uint64_t> weights;
        for (int row = 0;; ++row) {
            const std::string tr = "tr[data-row='" + std::to_string(row) + "'] ";
            const std::string id = wd.Text(tr + "td:nth-child(3)");
            if (id.empty()) break;
            weights[id] = std::stoull(wd.Text(tr + "td:last-child"));
        }
        ASSERT_GE(weights.size(), 2u);
        std::string lightest;
        for (const auto& [id, w] : weights)
            if (lightest.empty() || w < weights[lightest]) lightest = id;
        int lighter = 0;
        for (const auto& [id, w] : weights) lighter += w == weights[lightest];
        ASSERT_EQ(lighter, 1) << "one path of the least weight";
        std::map<std::string, uint64_t> before = PathSends(Lab({"io", "show", "host1"}).out, "Kd7Rz0aQ3mXb"), now;
        bool alone = false;
        for (const auto deadline = Clock::now() + std::chrono::seconds(60); !alone && Clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            now = PathSends(Lab({"io", "show", "host1"}).out, "Kd7Rz0aQ3mXb");
            alone = now.size() == weights.size();
            for (const auto& [id, n] : now)
                alone = alone && (id == lightest ? n > before[id] : n == before[id]);
            before = now;
        }
        EXPECT_TRUE(alone) << "the load on " << lightest << " alone:\n" << Lab({"io", "show", "host1"}).out;
    };
    // host2's paths to its first disk, as the lab wires them: an FC path
    // by its initiator and target ports, the iSCSI path by its portal.
    after["remote-disk-paths"] = [&](WebDriver& wd) {
        std::multiset<std::string> wired, shown;
        for (const auto& w : description["wiring"]) {
            if (w["host"] != "host2" || w["lun"] != "Wq4Nv8cT2hLb") continue;
            for (const auto& system : description["storageSystems"])
                for (const auto& port : system["targetPorts"])
                    if (system["name"] == w["storageSystem"] && port["name"] == w["targetPort"])
                        wired.insert(w["initiator"] == "iscsi" ? port["address"].get<std::string>() + "/" + port["tcpPort"].dump()
                                                               : w["initiator"].get<std::string>() + " " +
                                                                     port["wwpn"].get<std::string>());
        }
        for (int row = 0;; ++row) {
            const std::string tr = "tr[data-row='" + std::to_string(row) + "'] ";
            const std::string initiator = wd.Text(tr + "td:nth-child(6)");
            if (initiator.empty()) break;
            const std::string target = wd.Text(tr + "td:nth-child(7)");
            shown.insert(initiator.find(':') == std::string::npos ? target
                                                                  : initiator + " " + target.substr(0, target.find(' ')));
        }
        EXPECT_EQ(shown, wired);
    };
    after["help-page"] = [&](WebDriver& wd) { ASSERT_TRUE(wd.Go(url)) << wd.error; };
    Walk(url, "lomarin", kLomarinWalk, std::size(kLomarinWalk), after);
    r = Lab({"io", "stop", "host1"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(console.Stop(SIGINT), 0);
}

}  // namespace
