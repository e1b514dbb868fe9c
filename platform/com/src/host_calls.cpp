// The host side of calls between processes: labd's "com.*" handlers, the
// table of served classes per host and the mailboxes of serving processes.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "channel/channel.h"
#include "com/remoting.h"
#include "host/binding.h"
#include "registry/winreg.h"

namespace com {

using channel::Json;
using Clock = std::chrono::steady_clock;

namespace {

// How long labd waits: for a started server to register its class, for a
// server to take a queued call (it polls every half second while alive),
// and for the reply of a call it has taken.
constexpr auto kLaunchWait = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr auto kServerSilence = std::chrono::seconds(10);
constexpr auto kReplyWait = std::chrono::seconds(120);

struct Pending {
    uint64_t id = 0;
    Json call;
    bool done = false;
    Json reply;
};

struct Server {
    std::deque<std::shared_ptr<Pending>> queue;
    std::map<uint64_t, std::shared_ptr<Pending>> taken;
    Clock::time_point lastPoll = Clock::now();
};

struct Registration {
    std::string sid;
    DWORD flags = REGCLS_MULTIPLEUSE;
};

// Looked up once: every call is checked against it, and the password
// database is slow to read.
const std::string& AccountName() {
    static const std::string name = [] {
        if (const passwd* pw = ::getpwuid(::getuid())) return std::string(pw->pw_name);
        return std::to_string(::getuid());
    }();
    return name;
}

Json HrReply(HRESULT hr) { return Json{{"hr", static_cast<int64_t>(hr)}}; }

// How often a serving process's poll looks for clients that have ended.
constexpr auto kSweepInterval = std::chrono::seconds(1);

// A process by its id and its start time (so a reused id is another
// process); start 0 when it is gone.
uint64_t ProcessStart(int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return 0;
    // After the name in parentheses: the state, then fields 4 to 22; 22 is the start time.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, field;
    rest >> state;
    if (state == "Z" || state == "X" || state == "x") return 0;
    for (int k = 4; k < 22 && rest >> field;) ++k;
    uint64_t start = 0;
    if (!(rest >> start)) return 0;
    return start + 1;  // never 0 for a live process
}

// A reference a client process holds on a served object: released for it
// when the process ends without releasing it.
struct Held {
    std::string sid;
    uint64_t oid = 0;
    int32_t pid = 0;
    uint64_t start = 0;
    Json who;
};

}  // namespace

struct HostClasses::State {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::map<std::string, Server> servers;
    std::map<std::u16string, Registration> classes;
    std::vector<Held> held;
    Clock::time_point lastSweep = Clock::now();
    uint64_t nextId = 1;

    // The references whose holders have ended go back to their servers: a
    // release is queued for each (nobody waits for its reply). Run from any
    // server's poll, at most once a second, for every server of the host.
    void SweepLocked() {
        const auto now = Clock::now();
        if (now - lastSweep < kSweepInterval) return;
        lastSweep = now;
        std::map<int32_t, uint64_t> starts;
        bool queued = false;
        for (auto h = held.begin(); h != held.end();) {
            auto known = starts.find(h->pid);
            if (known == starts.end()) known = starts.emplace(h->pid, ProcessStart(h->pid)).first;
            auto server = servers.find(h->sid);
            if (known->second == h->start && server != servers.end()) {
                ++h;
                continue;
            }
            if (server != servers.end()) {
                auto p = std::make_shared<Pending>();
                p->id = nextId++;
                p->call = Json{{"kind", "release"}, {"sid", h->sid}, {"oid", h->oid}, {"who", h->who}, {"id", p->id}};
                server->second.queue.push_back(std::move(p));
                queued = true;
            }
            h = held.erase(h);
        }
        if (queued) changed.notify_all();
    }

    // Queues a call to a server and waits for its reply.
    Json Forward(const std::string& sid, Json call) {
        std::unique_lock g(mu);
        auto it = servers.find(sid);
        if (it == servers.end()) return HrReply(RPC_E_DISCONNECTED);
        auto p = std::make_shared<Pending>();
        p->id = nextId++;
        call["id"] = p->id;
        p->call = std::move(call);
        it->second.queue.push_back(p);
        changed.notify_all();
        const auto start = Clock::now();
        for (;;) {
            if (p->done) return std::move(p->reply);
            auto s = servers.find(sid);
            if (s == servers.end()) return HrReply(RPC_E_DISCONNECTED);
            const bool taken = s->second.taken.count(p->id) > 0;
            const auto now = Clock::now();
            if ((!taken && now - s->second.lastPoll > kServerSilence) || (taken && now - start > kReplyWait)) {
                std::erase(s->second.queue, p);
                s->second.taken.erase(p->id);
                return HrReply(RPC_E_DISCONNECTED);
            }
            changed.wait_for(g, kPollInterval);
        }
    }

    // Hands a server's reply to the call that waits for it (none: the
    // call gave up waiting).
    void DeliverLocked(Server& server, Json& reply) {
        auto it = server.taken.find(reply.at("id").get<uint64_t>());
        if (it == server.taken.end()) return;
        it->second->reply = std::move(reply);
        it->second->done = true;
        server.taken.erase(it);
        changed.notify_all();
    }

    void EndServerLocked(const std::string& sid) {
        auto it = servers.find(sid);
        if (it == servers.end()) return;
        for (auto& p : it->second.queue) p->done = true, p->reply = HrReply(RPC_E_DISCONNECTED);
        for (auto& [id, p] : it->second.taken) p->done = true, p->reply = HrReply(RPC_E_DISCONNECTED);
        servers.erase(it);
        std::erase_if(classes, [&](const auto& c) { return c.second.sid == sid; });
        std::erase_if(held, [&](const Held& h) { return h.sid == sid; });
        changed.notify_all();
    }
};

HostClasses::HostClasses() : state_(std::make_unique<State>()) {}
HostClasses::~HostClasses() = default;

size_t HostClasses::Servers() const {
    std::lock_guard g(state_->mu);
    return state_->servers.size();
}

namespace {

std::u16string ClassText(const Json& v) { return nt::Widen(v.get<std::string>()); }

bool IsAdministrator(host::HostBinding& target, const std::string& user) {
    if (target.com && target.com->isAdministrator) return target.com->isAdministrator(user);
    return user == AccountName();
}

// The identity labd attaches to a call from `caller` for a server of `target`.
Json Identity(host::HostBinding& caller, host::HostBinding& target, const Json& args) {
    const std::string user = args.value("user", std::string());
    return Json{{"callerHost", caller.name},
                {"callerUser", user},
                {"serverHost", target.name},
                {"admin", IsAdministrator(target, user)}};
}

// A text value of a key under HKCR in the registry of the thread's host; empty when absent.
std::u16string ReadText(const std::u16string& keyPath, LPCWSTR name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    DWORD type = 0, size = 0;
    std::u16string text;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR) && size < 64 * 1024) {
        text.resize(size / sizeof(WCHAR));
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size) != ERROR_SUCCESS)
            text.clear();
        text.resize(std::min<size_t>(text.size(), size / sizeof(WCHAR)));
        while (!text.empty() && text.back() == 0) text.pop_back();
    }
    RegCloseKey(key);
    return text;
}

// What the serving host's registry says about starting the class.
HRESULT FindLaunch(host::HostBinding& target, const std::u16string& clsidText, HostClasses::Launch* launch) {
    host::HostScope scope(&target);
    const std::u16string cls = u"CLSID\\" + clsidText;
    const std::u16string appId = ReadText(cls, u"AppID");
    if (!appId.empty()) {
        launch->service = ReadText(u"AppID\\" + appId, u"LocalService");
        launch->serviceParameters = ReadText(u"AppID\\" + appId, u"ServiceParameters");
    }
    launch->command = ReadText(cls + u"\\LocalServer32", nullptr);
    if (launch->service.empty() && launch->command.empty()) return REGDB_E_CLASSNOTREG;
    return S_OK;
}

Json Activate(std::function<host::HostBinding*(const std::string&)>& resolve, host::HostBinding& caller,
              const Json& args) {
    const std::string serverName = args.value("server", std::string());
    const bool remote = !serverName.empty() && serverName != caller.name;
    host::HostBinding* target = remote ? resolve(serverName) : &caller;
    if (target == nullptr) return HrReply(HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    if (target->com == nullptr) return HrReply(remote ? HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) : REGDB_E_CLASSNOTREG);
    const std::u16string clsid = ClassText(args.at("clsid"));
    Json identity = Identity(caller, *target, args);
    HostClasses::State& s = target->com->state();

    // A server that is ending (its last client just left) refuses the
    // activation with CO_E_SERVER_STOPPING: its registration is dropped and
    // a new server started, as the service control manager retries.
    for (int attempt = 0;; ++attempt) {
        std::string sid;
        {
            std::unique_lock g(s.mu);
            auto it = s.classes.find(clsid);
            if (it == s.classes.end()) {
                g.unlock();
                // Launch permission: only an administrator of the host may start
                // a server from another host.
                if (remote && !identity["admin"].get<bool>()) return HrReply(E_ACCESSDENIED);
                HostClasses::Launch launch;
                GUID guid{};
                if (FAILED(CLSIDFromString(clsid.c_str(), &guid))) return HrReply(CO_E_CLASSSTRING);
                launch.clsid = guid;
                HRESULT hr = FindLaunch(*target, clsid, &launch);
                if (FAILED(hr)) return HrReply(hr);
                hr = target->com->launcher ? target->com->launcher(launch) : CO_E_SERVER_EXEC_FAILURE;
                if (FAILED(hr)) return HrReply(hr);
                g.lock();
                if (!s.changed.wait_for(g, kLaunchWait, [&] { return s.classes.count(clsid) > 0; }))
                    return HrReply(CO_E_SERVER_EXEC_FAILURE);
                it = s.classes.find(clsid);
            }
            sid = it->second.sid;
            if (it->second.flags == REGCLS_SINGLEUSE) s.classes.erase(it);
        }
        Json call = {{"kind", "activate"}, {"clsid", args.at("clsid")}, {"iids", args.at("iids")}, {"who", identity}};
        Json reply = s.Forward(sid, std::move(call));
        const HRESULT hr = reply.value("hr", static_cast<int64_t>(S_OK));
        if ((hr == CO_E_SERVER_STOPPING || hr == RPC_E_DISCONNECTED) && attempt < 2) {
            std::lock_guard g(s.mu);
            auto it = s.classes.find(clsid);
            if (it != s.classes.end() && it->second.sid == sid) s.classes.erase(it);
            continue;
        }
        // The caller's reference, released for it should its process end first.
        if (SUCCEEDED(hr) && reply.contains("oid")) {
            const int32_t pid = channel::CallerProcessId();
            const uint64_t start = pid > 0 ? ProcessStart(pid) : 0;
            if (start != 0) {
                std::lock_guard g(s.mu);
                if (s.servers.count(sid) > 0)
                    s.held.push_back(Held{sid, reply["oid"].get<uint64_t>(), pid, start, identity});
            }
        }
        reply["sid"] = sid;
        return reply;
    }
}

}  // namespace

void RegisterCalls(std::function<host::HostBinding*(const std::string& name)> resolve) {
    auto shared = std::make_shared<std::function<host::HostBinding*(const std::string&)>>(std::move(resolve));
    const auto table = [](host::HostBinding& h) -> HostClasses::State& {
        if (h.com == nullptr)
            throw channel::CallError(channel::kErrorInvalidFunction, "host " + h.name + " serves no COM classes");
        return h.com->state();
    };
    channel::RegisterHandler("com.register", [table](host::HostBinding& h, const Json& args) {
        HostClasses::State& s = table(h);
        const std::string sid = args.at("sid").get<std::string>();
        const std::u16string clsid = ClassText(args.at("clsid"));
        std::lock_guard g(s.mu);
        Server& server = s.servers[sid];
        server.lastPoll = Clock::now();
        s.classes[clsid] = Registration{sid, args.value("flags", static_cast<DWORD>(REGCLS_MULTIPLEUSE))};
        s.changed.notify_all();
        return Json::object();
    });
    channel::RegisterHandler("com.revoke", [table](host::HostBinding& h, const Json& args) {
        HostClasses::State& s = table(h);
        const std::string sid = args.at("sid").get<std::string>();
        const std::u16string clsid = ClassText(args.at("clsid"));
        std::lock_guard g(s.mu);
        auto it = s.classes.find(clsid);
        if (it != s.classes.end() && it->second.sid == sid) s.classes.erase(it);
        return Json::object();
    });
    channel::RegisterTakingHandler("com.serve", [table](host::HostBinding& h, Json& args) {
        HostClasses::State& s = table(h);
        const std::string sid = args.at("sid").get<std::string>();
        std::unique_lock g(s.mu);
        if (args.value("end", false)) {
            s.EndServerLocked(sid);
            return Json::object();
        }
        Server& server = s.servers[sid];
        server.lastPoll = Clock::now();
        s.SweepLocked();
        if (args.contains("reply")) s.DeliverLocked(server, args["reply"]);
        s.changed.wait_for(g, kPollInterval, [&] {
            auto it = s.servers.find(sid);
            return it == s.servers.end() || !it->second.queue.empty();
        });
        auto it = s.servers.find(sid);
        if (it == s.servers.end() || it->second.queue.empty()) return Json{{"idle", true}};
        it->second.lastPoll = Clock::now();
        auto p = it->second.queue.front();
        it->second.queue.pop_front();
        it->second.taken[p->id] = p;
        return std::move(p->call);  // the server's alone from here
    });
    channel::RegisterTakingHandler("com.reply", [table](host::HostBinding& h, Json& args) {
        HostClasses::State& s = table(h);
        const std::string sid = args.at("sid").get<std::string>();
        std::lock_guard g(s.mu);
        auto it = s.servers.find(sid);
        if (it != s.servers.end()) s.DeliverLocked(it->second, args.at("reply"));
        return Json::object();
    });
    channel::RegisterHandler("com.activate", [shared](host::HostBinding& caller, const Json& args) {
        return Activate(*shared, caller, args);
    });
    const auto forward = [shared](const char* kind) {
        return [shared, kind](host::HostBinding& caller, Json& args) {
            const std::string serverName = args.value("server", std::string());
            host::HostBinding* target = serverName.empty() || serverName == caller.name ? &caller : (*shared)(serverName);
            if (target == nullptr || target->com == nullptr) return HrReply(RPC_E_DISCONNECTED);
            const std::string sid = args.at("sid").get<std::string>();
            if (std::string_view(kind) == "release") {
                HostClasses::State& s = target->com->state();
                std::lock_guard g(s.mu);
                const uint64_t oid = args.value("oid", uint64_t{0});
                auto h = std::find_if(s.held.begin(), s.held.end(),
                                      [&](const Held& e) { return e.sid == sid && e.oid == oid; });
                if (h != s.held.end()) s.held.erase(h);
            }
            Json who = Identity(caller, *target, args);
            // The call's data goes on as it came, not copied.
            Json call = std::move(args);
            call["kind"] = kind;
            call["who"] = std::move(who);
            call.erase("server");
            call.erase("user");
            return target->com->state().Forward(sid, std::move(call));
        };
    };
    channel::RegisterTakingHandler("com.call", forward("call"));
    channel::RegisterTakingHandler("com.release", forward("release"));
}

}  // namespace com
