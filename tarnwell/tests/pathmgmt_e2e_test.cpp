// IPathMgmt between processes of a lab run by labd: the canned local server
// registered on host1 by its own RegServer (its Windows path, which the
// lab's program table maps to the build's file), started by labd when a
// client on host2 (this test's process) activates the class, and ended when
// that client lets go, or when the client's process is killed holding it;
// and a host whose description names its administrators.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "canned_pathmgmt.h"
#include "lab/san/description.h"
#include "lab/tests/labd_fixture.h"
#include "platform/com/tests/fixture.h"

namespace {

// An environment variable for the scope, restored after.
class EnvScope {
public:
    EnvScope(const char* name, const std::string& value) : name_(name) {
        if (const char* v = getenv(name)) saved_ = v, had_ = true;
        setenv(name, value.c_str(), 1);
    }
    ~EnvScope() {
        if (had_) setenv(name_, saved_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

class PathMgmtE2e : public lab_test::LabdTest {
protected:
    PathMgmtE2e() : LabdTest("pathmgmt-e2e") { tarnwell::RegisterPathMgmtMarshaller(); }

    // The default lab and a second host, host2, with nothing wired to it.
    void StartTwoHostLab(const nlohmann::json& administrators = nullptr) {
        nlohmann::json d = lab::DefaultDescriptionJson();
        if (!administrators.is_null()) d["hosts"][0]["administrators"] = administrators;
        d["hosts"].push_back({{"name", "host2"}});
        const std::string config = dir_ + "/two-hosts.json";
        std::ofstream(config) << d.dump(2);
        // The Windows path the server registers, mapped to the build's file.
        nlohmann::json programs = {{"C:\\Program Files\\Korvel\\MPIO\\pathmgmt_test_server.exe", SERVER_PATH}};
        std::ofstream(dir_ + "/programs.json") << programs.dump();
        const lab::ProcessResult r = lab::RunProcess({LABD_PATH, "--dir", dir_, "--config", config});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    lab::ProcessResult Server(const std::string& arg) {
        return lab::RunProcess({SERVER_PATH, arg}, {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=host1"});
    }

    HRESULT Connect(com::ComPtr<IPathMgmt>* out) {
        std::u16string name = u"host1";
        COSERVERINFO info{0, name.data(), nullptr, 0};
        MULTI_QI qi{&IID_IPathMgmt, nullptr, S_OK};
        const HRESULT hr = CoCreateInstanceEx(CLSID_CPathMgmt, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &qi);
        if (SUCCEEDED(hr)) out->Attach(static_cast<IPathMgmt*>(qi.pItf));
        return FAILED(hr) ? hr : qi.hr;
    }

    // The lines of labd's log that say a server ended, waited for (bounded)
    // until there are `count`.
    std::vector<std::string> EndedServers(size_t count) {
        std::vector<std::string> ended;
        for (int tries = 0; tries < 500 && ended.size() < count; ++tries) {
            if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ended.clear();
            std::ifstream log(dir_ + "/labd.log");
            for (std::string line; std::getline(log, line);)
                if (line.find("pathmgmt_test_server: ended") != std::string::npos) ended.push_back(line);
        }
        return ended;
    }
};

// A program run in the background with a pipe to its input and one from its output.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;

    Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return;
        std::vector<std::string> env(extraEnv);
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (in >= 0) close(in);
        if (out >= 0) close(out);
    }
    // What it has written by the time it writes a line, or ends (bounded).
    std::string Line() {
        std::string text;
        char c;
        pollfd p{out, POLLIN, 0};
        while (poll(&p, 1, 20000) == 1 && read(out, &c, 1) == 1) {
            text += c;
            if (c == '\n') break;
        }
        return text;
    }
};

TEST_F(PathMgmtE2e, FromAnotherHostTheServerStartsServesAndEnds) {
    StartTwoHostLab();
    const lab::ProcessResult reg = Server("-RegServer");
    ASSERT_EQ(reg.exitCode, 0) << reg.err;

    EnvScope socket("LAB_SOCKET", dir_ + "/labd.sock");
    EnvScope host("LAB_HOST", "host2");
    {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        {
            EnvScope guest("LAB_USER", "guest");
            com::ComPtr<IPathMgmt> refused;
            EXPECT_EQ(Connect(&refused), E_ACCESSDENIED);
        }
        com::ComPtr<IPathMgmt> p;
        ASSERT_EQ(Connect(&p), S_OK);
        _VD_INFO_BUFFER b{};
        ASSERT_EQ(p->EnumVirtualDisks(&b), S_OK);
        ASSERT_EQ(b.ulNumEntries, 3u);
        EXPECT_EQ(std::u16string(b.Buffer[2].szDiskSerialNum), u"Kd7Rz0aQ0002");
        tarnwell::FreeVirtualDisks(&b);
        _VD_PATH_INFO_ARRAY paths{};
        ASSERT_EQ(p->EnumeratePaths(u"Kd7Rz0aQ0001", &paths), S_OK);
        EXPECT_EQ(paths.size, 4u);
        EXPECT_EQ(paths.pArray[1].initiatorType, eInitiatorType_ISCSI);
        tarnwell::FreePaths(&paths);
        UCHAR key[8] = {};
        std::u16string serial = u"Kd7Rz0aQ0000";
        EXPECT_EQ(p->GetPRKey(key, reinterpret_cast<USHORT*>(serial.data())), E_ACCESSDENIED);
        ASSERT_EQ(CoSetProxyBlanket(p.Get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                                    RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_DEFAULT, COLE_DEFAULT_AUTHINFO,
                                    EOAC_DEFAULT),
                  S_OK);
        EXPECT_EQ(p->GetPRKey(key, reinterpret_cast<USHORT*>(serial.data())), S_OK);
        EXPECT_EQ(key[3], 0xA3);
        p.Reset();

        // The last client gone, the server ended: a new activation starts a new one.
        ASSERT_EQ(Connect(&p), S_OK);
        LONG policy = 0;
        EXPECT_EQ(p->GetKaldoDefaultLBPolicy(&policy), S_OK);
        EXPECT_EQ(policy, 3);
        p.Reset();
        CoUninitialize();
        EXPECT_EQ(com::LeakReport(), "");
    }

    const lab::ProcessResult unreg = Server("-UnregServer");
    EXPECT_EQ(unreg.exitCode, 0) << unreg.err;
    com::ComPtr<IPathMgmt> none;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(Connect(&none), REGDB_E_CLASSNOTREG);
    CoUninitialize();
    // Each server ended with its last client, with nothing left behind
    // (its last words are in labd's log; waited for with a bound).
    std::vector<std::string> ended;
    for (int tries = 0; tries < 500 && ended.size() < 2; ++tries) {
        if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended.clear();
        std::ifstream log(dir_ + "/labd.log");
        for (std::string line; std::getline(log, line);)
            if (line.find("pathmgmt_test_server: ended") != std::string::npos) ended.push_back(line);
    }
    ASSERT_EQ(ended.size(), 2u);
    for (const auto& line : ended) EXPECT_NE(line.find("(nothing left)"), std::string::npos) << line;
    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
}

}  // namespace

namespace {

TEST_F(PathMgmtE2e, ReferencesOfAClientKilledMidSessionGoBackToTheServer) {
    StartTwoHostLab();
    ASSERT_EQ(Server("-RegServer").exitCode, 0);
    const std::vector<std::string> env = {"LAB_SOCKET=" + dir_ + "/labd.sock", "LAB_HOST=host2"};
    {
        Child client({CLIENT_PATH, "host1", "hold"}, env);
        ASSERT_GT(client.pid, 0);
        ASSERT_EQ(client.Line(), "holding\n");
        // Killed holding its object: it releases nothing itself.
        kill(client.pid, SIGKILL);
    }
    // labd sees the client gone and releases its reference: the server's
    // count is back to zero and it ends with nothing left.
    const auto ended = EndedServers(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_NE(ended[0].find("(nothing left)"), std::string::npos) << ended[0];
    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
}

TEST_F(PathMgmtE2e, OnlyTheUsersTheDescriptionNamesAreTheHostsAdministrators) {
    StartTwoHostLab(nlohmann::json::array({"ops"}));
    ASSERT_EQ(Server("-RegServer").exitCode, 0);
    EnvScope socket("LAB_SOCKET", dir_ + "/labd.sock");
    EnvScope host("LAB_HOST", "host2");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
        // The lab's own user, an administrator by default, is not one here:
        // it may neither start the server from host2 nor call it once it runs.
        EnvScope own("LAB_USER", com::ProcessUser() == "ops" ? "someone-else" : com::ProcessUser());
        com::ComPtr<IPathMgmt> refused;
        EXPECT_EQ(Connect(&refused), E_ACCESSDENIED);
    }
    com::ComPtr<IPathMgmt> p;
    {
        EnvScope ops("LAB_USER", "ops");
        ASSERT_EQ(Connect(&p), S_OK);
        LONG policy = 0;
        EXPECT_EQ(p->GetKaldoDefaultLBPolicy(&policy), S_OK);
        EXPECT_EQ(policy, 3);
    }
    {
        EnvScope own("LAB_USER", com::ProcessUser() == "ops" ? "someone-else" : com::ProcessUser());
        com::ComPtr<IPathMgmt> refused;
        EXPECT_EQ(Connect(&refused), E_ACCESSDENIED);
    }
    p.Reset();
    CoUninitialize();
    EXPECT_EQ(com::LeakReport(), "");
    EXPECT_EQ(EndedServers(1).size(), 1u);
    EXPECT_EQ(Lab({"stop"}).exitCode, 0);
}

}  // namespace
