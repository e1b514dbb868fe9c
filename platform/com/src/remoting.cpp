// The process side of calls between processes: the remote activator,
// proxies' calls, and the class objects this process serves.

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "channel/channel.h"
#include "com/remoting.h"
#include "host/binding.h"
#include "internal.h"
#include "win32/winuser.h"

namespace com {

using channel::Json;

// ---------------------------------------------------------------- wire buffers

void WireWriter::String(const WCHAR* s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    U32(static_cast<uint32_t>(n + 1));
    Units(s, n + 1);
}

void WireWriter::Patch32(size_t offset, uint32_t v) {
    if (offset + 4 > bytes_.size()) throw WireError("patch past the end");
    for (int k = 0; k < 4; ++k) bytes_[offset + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
}

WCHAR* WireReader::TaskString(size_t maxUnits) {
    const uint32_t n = U32();
    if (n == 0 || n > maxUnits || n > left_ / 2) throw WireError("a string count that does not fit");
    auto* s = static_cast<WCHAR*>(CoTaskMemAlloc(n * sizeof(WCHAR)));
    if (s == nullptr) throw std::bad_alloc();
    Units(s, n);
    if (s[n - 1] != 0) {
        CoTaskMemFree(s);
        throw WireError("a string without its terminator");
    }
    return s;
}

// ---------------------------------------------------------------- identity

namespace {

thread_local const CallContext* t_call = nullptr;

struct CallScope {
    explicit CallScope(const CallContext* c) : saved(t_call) { t_call = c; }
    ~CallScope() { t_call = saved; }
    const CallContext* saved;
};

}  // namespace

const CallContext* CurrentCallContext() { return t_call; }

std::string ProcessUser() {
    if (const char* u = std::getenv("LAB_USER"); u != nullptr && *u != 0) return u;
    // Looked up once: a proxy names its user on every call.
    static const std::string account = [] {
        if (const passwd* pw = ::getpwuid(::getuid())) return std::string(pw->pw_name);
        return std::to_string(::getuid());
    }();
    return account;
}

// ---------------------------------------------------------------- marshallers

namespace {

struct Marshallers {
    std::mutex mu;
    std::map<std::u16string, Marshaller> byIid;
};

Marshallers& AllMarshallers() {
    static Marshallers m;
    return m;
}

const Marshaller* FindMarshaller(REFIID iid) {
    Marshallers& m = AllMarshallers();
    std::lock_guard g(m.mu);
    auto it = m.byIid.find(GuidText(iid));
    return it == m.byIid.end() ? nullptr : &it->second;  // entries are never erased
}

HRESULT HrOf(const Json& reply) {
    return reply.contains("hr") && reply["hr"].is_number_integer() ? static_cast<HRESULT>(reply["hr"].get<int64_t>())
                                                                   : RPC_X_BAD_STUB_DATA;
}

HRESULT FromCallError(const channel::CallError& e) {
    return e.code() == channel::kErrorServerUnavailable ? HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE)
                                                        : RPC_E_DISCONNECTED;
}

std::string Narrow(const std::u16string& s) { return nt::Narrow(s); }

}  // namespace

void RegisterMarshaller(Marshaller m) {
    Marshallers& all = AllMarshallers();
    std::lock_guard g(all.mu);
    const std::u16string key = GuidText(m.iid);
    auto it = all.byIid.find(key);
    if (it == all.byIid.end()) all.byIid.emplace(key, std::move(m));
    else it->second = std::move(m);
}

// ---------------------------------------------------------------- client side

class RemoteObject {
public:
    RemoteObject(std::string server, std::string sid, uint64_t oid)
        : server_(std::move(server)), sid_(std::move(sid)), oid_(oid), host_(host::Current()) {}
    ~RemoteObject() {
        try {
            host::HostScope scope(host_);
            channel::Call("com.release", Json{{"server", server_}, {"sid", sid_}, {"oid", oid_}, {"user", ProcessUser()}});
        } catch (const std::exception&) {
            // The server or the lab is gone, and the object with it.
        }
    }
    HRESULT Invoke(REFIID iid, uint32_t method, const Blanket& blanket, WireWriter& in, std::vector<uint8_t>* out) {
        try {
            Json args = {{"server", server_},  {"sid", sid_},     {"oid", oid_},
                         {"iid", Narrow(GuidText(iid))}, {"method", method}, {"authn", blanket.authnLevel},
                         {"user", ProcessUser()},
                         {"data", Json::binary(std::move(in.Data()))}};
            Json reply = channel::Call("com.call", std::move(args));
            const HRESULT hr = HrOf(reply);
            if (reply.contains("data") && reply["data"].is_binary()) *out = std::move(reply["data"].get_binary());
            else out->clear();
            return hr;
        } catch (const channel::CallError& e) {
            return FromCallError(e);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const std::exception&) {
            return RPC_X_BAD_STUB_DATA;
        }
    }

private:
    std::string server_;
    std::string sid_;
    uint64_t oid_;
    host::HostBinding* host_;
};

HRESULT InvokeRemote(RemoteObject& object, REFIID iid, uint32_t method, const Blanket& blanket, WireWriter& in,
                     std::vector<uint8_t>* out) {
    return object.Invoke(iid, method, blanket, in, out);
}

namespace {

bool OtherHost(const COSERVERINFO* server) {
    return server != nullptr && server->pwszName != nullptr && server->pwszName[0] != 0;
}

// Activation through labd, the default when no other activator is installed.
class RemoteActivator : public Activator {
public:
    HRESULT CreateInstance(REFCLSID clsid, DWORD, const COSERVERINFO* server, DWORD count, MULTI_QI* results) override {
        const std::string serverName = OtherHost(server) ? Narrow(server->pwszName) : std::string();
        EnsureProcessSecurity();
        Json iids = Json::array();
        for (DWORD k = 0; k < count; ++k) iids.push_back(Narrow(GuidText(*results[k].pIID)));
        Json reply;
        try {
            reply = channel::Call("com.activate", Json{{"server", serverName},
                                                       {"clsid", Narrow(GuidText(clsid))},
                                                       {"iids", iids},
                                                       {"user", ProcessUser()}});
        } catch (const channel::CallError& e) {
            if (e.code() == channel::kErrorInvalidFunction)
                return serverName.empty() ? REGDB_E_CLASSNOTREG : HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
            return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
        }
        HRESULT hr = HrOf(reply);
        if (FAILED(hr)) return hr;
        try {
            auto remote = std::make_shared<RemoteObject>(serverName, reply.at("sid").get<std::string>(),
                                                         reply.at("oid").get<uint64_t>());
            const Json& each = reply.at("results");
            DWORD found = 0;
            for (DWORD k = 0; k < count; ++k) {
                HRESULT one = k < each.size() ? static_cast<HRESULT>(each[k].get<int64_t>()) : E_NOINTERFACE;
                const Marshaller* m = SUCCEEDED(one) ? FindMarshaller(*results[k].pIID) : nullptr;
                if (SUCCEEDED(one) && m == nullptr) one = E_NOINTERFACE;
                if (SUCCEEDED(one)) {
                    results[k].pItf = m->makeProxy(remote);
                    if (results[k].pItf == nullptr) one = E_OUTOFMEMORY;
                }
                results[k].hr = one;
                if (SUCCEEDED(one)) ++found;
            }
            return found == count ? S_OK : found > 0 ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const std::exception&) {
            return RPC_X_BAD_STUB_DATA;
        }
    }
    // Class objects do not cross processes here: only instances do.
    HRESULT GetClassObject(REFCLSID, DWORD, const COSERVERINFO*, REFIID, void**) override { return E_NOINTERFACE; }
};

}  // namespace

namespace detail {

Activator& DefaultActivator() {
    static RemoteActivator a;
    return a;
}

}  // namespace detail

// ---------------------------------------------------------------- server side

namespace {

// The message a call into a single-threaded apartment is posted as.
constexpr UINT kApartmentCall = WM_USER + 0x3C0;

// A call posted to a single-threaded apartment: `run` runs on the
// apartment's thread, or `abandon` (on whichever thread finds it so) when
// the apartment ended first. A task whose poster waits for it lives on the
// poster's stack; one posted without waiting is `owned` by its message and
// freed once it ran or was abandoned.
struct ApartmentTask {
    std::function<void()> run;
    std::function<void()> abandon;
    bool owned = false;
};

// A task on its poster's stack may be gone once it has run: whether to
// free it is read first.
LRESULT RunApartmentTask(UINT, WPARAM, LPARAM lParam) {
    auto* task = reinterpret_cast<ApartmentTask*>(lParam);
    const bool owned = task->owned;
    task->run();
    if (owned) delete task;
    return 0;
}

void AbandonApartmentTask(ApartmentTask* task) {
    const bool owned = task->owned;
    task->abandon();
    if (owned) delete task;
}

// Apartments that have ended (their thread left COM): no call reaches them.
struct EndedApartments {
    std::mutex mu;
    std::set<DWORD> threads;
};

EndedApartments& Ended() {
    static EndedApartments e;
    return e;
}

bool ApartmentEnded(DWORD thread) {
    EndedApartments& e = Ended();
    std::lock_guard g(e.mu);
    return e.threads.count(thread) > 0;
}

// Runs `fn` in the apartment of thread `thread` (0: here, the multithreaded
// apartment). False when that apartment is gone, or ended before it ran
// the call.
bool InApartment(DWORD thread, const std::function<void()>& fn) {
    if (thread == 0 || thread == GetCurrentThreadId()) {
        fn();
        return true;
    }
    if (ApartmentEnded(thread)) return false;
    std::promise<void> done;
    bool ran = false;
    ApartmentTask task{[&] {
                           fn();
                           ran = true;
                           done.set_value();
                       },
                       [&] { done.set_value(); }, false};
    auto finished = done.get_future();
    if (!PostThreadMessageW(thread, kApartmentCall, 0, reinterpret_cast<LPARAM>(&task))) return false;
    finished.wait();
    return ran;
}

// Posts `fn` to the apartment of thread `thread` (another thread's) and
// returns at once; `abandoned` runs instead when that apartment has ended
// or ends before it runs `fn`.
void PostToApartment(DWORD thread, std::function<void()> fn, std::function<void()> abandoned) {
    auto* task = new ApartmentTask{std::move(fn), std::move(abandoned), true};
    if (ApartmentEnded(thread) || !PostThreadMessageW(thread, kApartmentCall, 0, reinterpret_cast<LPARAM>(task)))
        AbandonApartmentTask(task);
}

Json HrJson(HRESULT hr) { return Json{{"hr", static_cast<int64_t>(hr)}}; }

// Sends the reply to call `id` of server `sid` to labd (bound to `host`,
// the host the server registered from) from a thread other than the
// listener's. The server is gone when labd no longer knows it.
void SendReply(host::HostBinding* host, const std::string& sid, uint64_t id, Json reply) {
    reply["id"] = id;
    Json args = Json::object();
    args["sid"] = sid;
    args["reply"] = std::move(reply);
    try {
        host::HostScope scope(host);
        channel::Call("com.reply", std::move(args));
    } catch (const channel::CallError&) {
        // The lab is gone, and the caller with it.
    }
}

struct ServedClass {
    std::u16string clsid;
    ComPtr<IUnknown> object;
    DWORD thread = 0;
};

struct ServedObject {
    ComPtr<IUnknown> object;
    DWORD thread = 0;
};

class ServerProcess {
public:
    ~ServerProcess() {
        std::unique_lock g(mu_);
        stop_ = true;
        g.unlock();
        if (listener_.joinable()) JoinListener();
    }

    HRESULT Register(REFCLSID clsid, IUnknown* object, DWORD flags, DWORD* cookie) {
        std::unique_lock g(mu_);
        const std::u16string text = GuidText(clsid);
        for (const auto& [c, cls] : classes_)
            if (cls.clsid == text) return E_INVALIDARG;
        if (sid_.empty()) {
            std::random_device rd;
            sid_ = std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd());
            nextOid_ = (static_cast<uint64_t>(rd()) << 32) | rd();
            user_ = ProcessUser();
        }
        APTTYPE type = APTTYPE_MTA;
        APTTYPEQUALIFIER q{};
        CoGetApartmentType(&type, &q);
        ServedClass cls{text, ComPtr<IUnknown>(object), type == APTTYPE_STA ? GetCurrentThreadId() : 0};
        if (cls.thread != 0) {
            EndedApartments& e = Ended();
            std::lock_guard eg(e.mu);
            e.threads.erase(cls.thread);
        }
        host_ = host::Current();
        try {
            channel::Call("com.register",
                          Json{{"sid", sid_}, {"clsid", Narrow(text)}, {"flags", flags & REGCLS_MULTIPLEUSE}});
        } catch (const channel::CallError&) {
            return HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
        }
        const DWORD c = nextCookie_++;
        classes_.emplace(c, std::move(cls));
        *cookie = c;
        if (!running_) {
            if (listener_.joinable()) {
                g.unlock();
                JoinListener();
                g.lock();
            }
            running_ = true;
            stop_ = false;
            listenerDone_ = false;
            listener_ = std::thread([this] { Listen(); });
        }
        return S_OK;
    }

    HRESULT Revoke(DWORD cookie) {
        std::unique_lock g(mu_);
        auto it = classes_.find(cookie);
        if (it == classes_.end()) return E_INVALIDARG;
        const std::u16string clsid = it->second.clsid;
        ComPtr<IUnknown> gone = std::move(it->second.object);
        classes_.erase(it);
        try {
            host::HostScope scope(host_);
            channel::Call("com.revoke", Json{{"sid", sid_}, {"clsid", Narrow(clsid)}});
        } catch (const channel::CallError&) {
        }
        const bool last = classes_.empty() && objects_.empty();
        if (last) stop_ = true;
        g.unlock();
        gone.Reset();
        if (last && listener_.joinable() && std::this_thread::get_id() != listener_.get_id()) JoinListener();
        return S_OK;
    }

    // The calling thread's apartment ends: the calls queued to it fail as
    // disconnected, later ones are refused, and its objects are released
    // here, on their own thread.
    void EndApartment(DWORD thread) {
        {
            EndedApartments& e = Ended();
            std::lock_guard g(e.mu);
            e.threads.insert(thread);
        }
        MSG m;
        while (PeekMessageW(&m, nullptr, kApartmentCall, kApartmentCall, PM_REMOVE))
            AbandonApartmentTask(reinterpret_cast<ApartmentTask*>(m.lParam));
        std::vector<ComPtr<IUnknown>> gone;
        {
            std::lock_guard g(mu_);
            for (auto it = objects_.begin(); it != objects_.end();) {
                if (it->second.thread == thread) {
                    gone.push_back(std::move(it->second.object));
                    it = objects_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    // Waits for the listener to end. A call it has posted to this thread's
    // apartment (this thread may be the apartment that revokes its classes
    // after its loop ended) runs here meanwhile, or neither would go on.
    void JoinListener() {
        while (!listenerDone_) {
            MSG m;
            while (PeekMessageW(&m, nullptr, kApartmentCall, kApartmentCall, PM_REMOVE)) DispatchMessageW(&m);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLPOSTMESSAGE);
        }
        listener_.join();
    }

private:
    void Listen() {
        host::HostScope scope(host_);
        channel::Connection conn;
        Json reply;
        for (;;) {
            {
                std::lock_guard g(mu_);
                if (stop_ || (classes_.empty() && objects_.empty())) break;
            }
            Json args = {{"sid", sid_}};
            if (!reply.is_null()) args["reply"] = std::move(reply);
            reply = Json();
            Json call;
            try {
                call = conn.Call("com.serve", std::move(args));
            } catch (const channel::CallError&) {
                break;  // the lab is gone
            }
            if (call.value("idle", false) || !call.contains("id")) continue;
            reply = Handle(call);
            // Null: the call's apartment answers it itself.
            if (!reply.is_null()) reply["id"] = call["id"];
        }
        try {
            Json end = {{"sid", sid_}, {"end", true}};
            conn.Call("com.serve", end);
        } catch (const channel::CallError&) {
        }
        // Objects still held by clients of a lab that is gone go with the process.
        std::map<uint64_t, ServedObject> left;
        {
            std::lock_guard g(mu_);
            left.swap(objects_);
            running_ = false;
        }
        for (auto& entry : left) {
            ServedObject& o = entry.second;
            InApartment(o.thread, [&o] { o.object.Reset(); });
        }
        listenerDone_ = true;
    }

    // The default access of a server: the host's administrators, and the
    // process's own user on its own host.
    bool Allowed(const CallContext& c) const {
        return c.callerIsAdministrator || (c.callerHost == c.serverHost && c.callerUser == user_);
    }

    static CallContext ContextOf(const Json& call) {
        const Json& who = call.at("who");
        CallContext c;
        c.callerHost = who.value("callerHost", std::string());
        c.callerUser = who.value("callerUser", std::string());
        c.serverHost = who.value("serverHost", std::string());
        c.callerIsAdministrator = who.value("admin", false);
        c.authnLevel = call.value("authn", static_cast<DWORD>(RPC_C_AUTHN_LEVEL_CONNECT));
        return c;
    }

    // The reply to `call`, or null when a call was posted to its apartment,
    // whose thread sends the reply.
    Json Handle(Json& call) {
        try {
            const CallContext ctx = ContextOf(call);
            const std::string kind = call.at("kind").get<std::string>();
            // A release only drops the reference its activation gave (the
            // object's id is known to that client alone), so it is not checked.
            if (kind != "release" && !Allowed(ctx)) return Json{{"hr", static_cast<int64_t>(E_ACCESSDENIED)}};
            if (kind == "activate") return Activate(call, ctx);
            if (kind == "call") return Call(call, ctx);
            if (kind == "release") return Release(call);
            return Json{{"hr", static_cast<int64_t>(RPC_X_BAD_STUB_DATA)}};
        } catch (const std::bad_alloc&) {
            return Json{{"hr", static_cast<int64_t>(E_OUTOFMEMORY)}};
        } catch (const std::exception&) {
            return Json{{"hr", static_cast<int64_t>(RPC_X_BAD_STUB_DATA)}};
        }
    }

    Json Activate(const Json& call, const CallContext& ctx) {
        const std::u16string clsid = nt::Widen(call.at("clsid").get<std::string>());
        ServedClass cls;
        {
            std::lock_guard g(mu_);
            for (const auto& [c, each] : classes_)
                if (each.clsid == clsid) cls = each;
        }
        if (!cls.object) return Json{{"hr", static_cast<int64_t>(CO_E_SERVER_STOPPING)}};
        std::vector<IID> iids;
        for (const auto& t : call.at("iids")) {
            IID iid{};
            if (FAILED(IIDFromString(nt::Widen(t.get<std::string>()).c_str(), &iid))) iid = IID_NULL;
            iids.push_back(iid);
        }
        HRESULT hr = S_OK;
        ComPtr<IUnknown> made;
        Json results = Json::array();
        const bool reached = InApartment(cls.thread, [&] {
            CallScope scope(&ctx);
            // Revoked while the activation waited for the apartment: the server is ending.
            if (!StillRegistered(clsid)) {
                hr = CO_E_SERVER_STOPPING;
                return;
            }
            ComPtr<IClassFactory> factory;
            hr = cls.object->QueryInterface(IID_IClassFactory, factory.PutVoid());
            if (SUCCEEDED(hr)) hr = factory->CreateInstance(nullptr, IID_IUnknown, made.PutVoid());
            if (FAILED(hr)) return;
            for (const IID& iid : iids) {
                ComPtr<IUnknown> itf;
                results.push_back(static_cast<int64_t>(made->QueryInterface(iid, itf.PutVoid())));
            }
        });
        if (!reached) return Json{{"hr", static_cast<int64_t>(CO_E_SERVER_STOPPING)}};
        if (FAILED(hr)) return Json{{"hr", static_cast<int64_t>(hr)}};
        uint64_t oid;
        {
            std::lock_guard g(mu_);
            oid = nextOid_++;
            objects_.emplace(oid, ServedObject{std::move(made), cls.thread});
        }
        return Json{{"hr", static_cast<int64_t>(S_OK)}, {"oid", oid}, {"results", results}};
    }

    bool StillRegistered(const std::u16string& clsid) {
        std::lock_guard g(mu_);
        for (const auto& [c, each] : classes_)
            if (each.clsid == clsid) return true;
        return false;
    }

    Json Call(Json& call, const CallContext& ctx) {
        ServedObject o;
        std::string sid;
        host::HostBinding* host = nullptr;
        {
            std::lock_guard g(mu_);
            auto it = objects_.find(call.at("oid").get<uint64_t>());
            if (it == objects_.end()) return Json{{"hr", static_cast<int64_t>(RPC_E_DISCONNECTED)}};
            o = it->second;
            sid = sid_;
            host = host_;
        }
        IID iid{};
        if (FAILED(IIDFromString(nt::Widen(call.at("iid").get<std::string>()).c_str(), &iid)))
            return Json{{"hr", static_cast<int64_t>(RPC_X_BAD_STUB_DATA)}};
        const Marshaller* m = FindMarshaller(iid);
        if (m == nullptr) return Json{{"hr", static_cast<int64_t>(E_NOINTERFACE)}};
        const uint32_t method = call.at("method").get<uint32_t>();
        if (m->needsPrivacy && m->needsPrivacy(method) && ctx.authnLevel < RPC_C_AUTHN_LEVEL_PKT_PRIVACY)
            return Json{{"hr", static_cast<int64_t>(E_ACCESSDENIED)}};
        const uint64_t id = call.at("id").get<uint64_t>();
        std::vector<uint8_t> data = std::move(call.at("data").get_binary());
        // Runs the method on the thread it is given to: the reply.
        auto run = [o, iid, m, method, ctx, data = std::move(data)] {
            CallScope scope(&ctx);
            ComPtr<IUnknown> itf;
            HRESULT hr = o.object->QueryInterface(iid, itf.PutVoid());
            WireWriter out;
            if (SUCCEEDED(hr)) {
                WireReader in(data.data(), data.size());
                try {
                    hr = m->invoke(itf.Get(), method, in, out);
                } catch (const WireError&) {
                    hr = RPC_X_BAD_STUB_DATA;
                    out.Data().clear();
                } catch (const std::bad_alloc&) {
                    hr = E_OUTOFMEMORY;
                    out.Data().clear();
                }
            }
            Json reply = Json::object();
            reply["hr"] = static_cast<int64_t>(hr);
            reply["data"] = Json::binary(std::move(out.Data()));
            return reply;
        };
        if (o.thread == 0 || o.thread == GetCurrentThreadId()) return run();
        // The apartment's thread sends the reply itself: the listener goes
        // back for the next call at once, and the reply does not wait for
        // the listener to wake.
        PostToApartment(
            o.thread,
            [run = std::move(run), host, sid, id] {
                Json reply;
                try {
                    reply = run();
                } catch (const std::exception&) {
                    reply = HrJson(RPC_X_BAD_STUB_DATA);  // the caller is answered whatever happened
                }
                SendReply(host, sid, id, std::move(reply));
            },
            [host, sid, id] { SendReply(host, sid, id, HrJson(RPC_E_DISCONNECTED)); });
        return Json();
    }

    Json Release(const Json& call) {
        ServedObject o;
        {
            std::lock_guard g(mu_);
            auto it = objects_.find(call.at("oid").get<uint64_t>());
            if (it == objects_.end()) return Json{{"hr", static_cast<int64_t>(S_OK)}};
            o = std::move(it->second);
            objects_.erase(it);
        }
        InApartment(o.thread, [&] { o.object.Reset(); });
        return Json{{"hr", static_cast<int64_t>(S_OK)}};
    }

    std::mutex mu_;
    std::string sid_;
    std::string user_;  // the user the process runs as, from its first registration
    std::map<DWORD, ServedClass> classes_;
    std::map<uint64_t, ServedObject> objects_;
    DWORD nextCookie_ = 1;
    uint64_t nextOid_ = 1;
    host::HostBinding* host_ = nullptr;
    bool running_ = false;
    std::atomic<bool> listenerDone_{true};
    bool stop_ = false;
    std::thread listener_;
};

ServerProcess& TheServer() {
    static ServerProcess s;
    return s;
}

}  // namespace

namespace detail {

void ApartmentEnding() {
    APTTYPE type = APTTYPE_MTA;
    APTTYPEQUALIFIER q{};
    if (SUCCEEDED(CoGetApartmentType(&type, &q)) && type == APTTYPE_STA) TheServer().EndApartment(GetCurrentThreadId());
}

}  // namespace detail

namespace {

struct ApartmentProc {
    ApartmentProc() { win32::RegisterThreadMessageProc(kApartmentCall, RunApartmentTask); }
};

}  // namespace

}  // namespace com

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD clsContext, DWORD flags, DWORD* cookie) {
    static com::ApartmentProc proc;
    if (object == nullptr || cookie == nullptr || !(clsContext & CLSCTX_LOCAL_SERVER)) return E_INVALIDARG;
    *cookie = 0;
    if (!com::detail::ThreadInitialized()) return CO_E_NOTINITIALIZED;
    com::EnsureProcessSecurity();
    return com::TheServer().Register(clsid, object, flags, cookie);
}

HRESULT CoRevokeClassObject(DWORD cookie) { return com::TheServer().Revoke(cookie); }
