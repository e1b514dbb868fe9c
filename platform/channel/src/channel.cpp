// The handler table and the program side of the channel.

#include "channel/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "framing.h"

namespace channel {

namespace {

// One of the two set.
struct Entry {
    // Whichever member is set picks the path in Dispatch: a borrowing handler reads the arguments
    // in place, a taking one gets a Json it may move from.
    Handler borrowing;
    TakingHandler taking;
};

struct HandlerTable {
    std::mutex mu;
    std::map<std::string, Entry> handlers;
};

// Built on first use, so a registration made while globals elsewhere are still being constructed
// finds a live table.
HandlerTable& Table() {
    static HandlerTable table;
    return table;
}

// Unset and set-but-empty both give an empty string, which DefaultLabDir and DefaultSocketPath
// take as no override.
std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string Unreachable(const std::string& path) {
    return "cannot reach the lab at " + path + " (is it running? start it with 'lab start')";
}

std::atomic<bool> noticeOn{true};

// One line on standard error for each cause, once per process.
void Notice(const std::string& line) {
    // The switch gates refusals and missing hosts too. A line dropped here is not recorded in
    // `said`, so it can still be printed once notices are back on.
    if (!noticeOn) return;
    static std::mutex mu;
    static std::set<std::string> said;
    std::lock_guard lock(mu);
    if (!said.insert(line).second) return;
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
    std::fflush(stderr);
}

// The process's one connection to labd.
class Client {
public:
    ~Client() { Disconnect(); }

    // One request and its reply, all under mu_. The frames carry no number that would match a
    // reply to its request, so a second thread on the same Client must wait until the first has
    // its answer, however long the handler takes.
    Json Call(const std::string& name, Json&& args) {
        std::lock_guard lock(mu_);
        const std::string path = DefaultSocketPath();
        Json request = Json::object();
        request["host"] = DefaultHostName();
        request["call"] = name;
        request["args"] = std::move(args);
        // The path is worked out afresh for each call, so a changed LAB_SOCKET or LAB_DIR moves
        // the next call to the new lab instead of the kept connection.
        if (fd_ >= 0 && (path != path_ || PeerClosed())) Disconnect();
        bool reused = fd_ >= 0;
        if (!reused) Connect(path);
        std::string error;
        Json reply;
        if (!detail::WriteFrame(fd_, request, &error)) {
            // A lab that refused the connection said why before it closed
            // (a kept connection it closed as idle is opened again below).
            if (ReadRefusal(&reply) && !(reused && IdleClosed(reply))) return Answer(name, path, reply);
            Disconnect();
            // A connection kept from earlier may have been dropped by a
            // restarted lab; one fresh attempt. Nothing of the call was sent.
            if (!reused) throw CallError(kErrorServerUnavailable, "cannot send '" + name + "' to the lab at " + path + ": " + error);
            Connect(path);
            if (!detail::WriteFrame(fd_, request, &error)) {
                if (ReadRefusal(&reply)) return Answer(name, path, reply);
                Disconnect();
                throw CallError(kErrorServerUnavailable, "cannot send '" + name + "' to the lab at " + path + ": " + error);
            }
        }
        // From here on the lab may already have run the call, so a lost connection is reported
        // rather than retried: sending again could run it twice.
        detail::ReadResult r = detail::ReadFrame(fd_, &reply, &error);
        if (r != detail::ReadResult::Ok) {
            Disconnect();
            if (r == detail::ReadResult::Closed) error = "the lab closed the connection";
            throw CallError(kErrorServerUnavailable,
                            "lost the connection to the lab at " + path + " during '" + name + "': " + error);
        }
        if (reused && IdleClosed(reply)) {
            // The lab closed the kept connection as idle just as the call
            // went out, and did not read it: once more on a new one.
            Disconnect();
            Connect(path);
            if (!detail::WriteFrame(fd_, request, &error) ||
                detail::ReadFrame(fd_, &reply, &error) != detail::ReadResult::Ok) {
                Disconnect();
                throw CallError(kErrorServerUnavailable,
                                "lost the connection to the lab at " + path + " during '" + name + "': " + error);
            }
        }
        return Answer(name, path, reply);
    }

private:
    // The lab's word that it closed the connection as idle.
    static bool IdleClosed(const Json& reply) {
        // Presence and type are tested before the value is read, because get would throw on a code
        // that is text.
        return reply.is_object() && reply.contains("code") && reply["code"].is_number_unsigned() &&
               reply["code"].get<uint64_t>() == kErrorTimeout;
    }

    // Turns a reply into the call's result or a CallError. Success without "result" gives null; a
    // bare {"ok": false} throws kErrorGenFailure with the text "the lab refused '<name>'".
    Json Answer(const std::string& name, const std::string& path, Json& reply) {
        if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean())
            throw CallError(kErrorInvalidData, "the lab's reply to '" + name + "' is malformed");
        if (reply["ok"].get<bool>()) return reply.contains("result") ? std::move(reply["result"]) : Json();
        uint32_t code = kErrorGenFailure;
        if (reply.contains("code") && reply["code"].is_number_unsigned()) code = reply["code"].get<uint32_t>();
        std::string text = reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                               : "the lab refused '" + name + "'";
        if (reply.value("noHost", false)) Notice(text + " (the lab at " + path + "; LAB_HOST names the host)");
        // The server sends this code when it is at its connection limit and then closes, so the
        // descriptor is dropped here and the next call connects anew.
        if (code == kErrorReqNotAccepted) {
            Disconnect();
            Notice("the lab at " + path + " refused the connection: " + text);
        }
        throw CallError(code, text);
    }

    // After a failed send: a reply the lab left before it closed, if any.
    bool ReadRefusal(Json* reply) {
        // A zero timeout only looks at what has already arrived, so a failed send with no reply
        // waiting costs no delay. A frame that has begun gets one second to finish.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        std::string error;
        return detail::ReadFrame(fd_, reply, &error, nullptr, {0, 1000}) == detail::ReadResult::Ok;
    }

    // Expects fd_ to be -1, since it is overwritten without being closed; callers run Disconnect
    // first. When this throws, fd_ stays -1 and the next call tries again.
    void Connect(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The terminating zero must fit as well: with Linux's 108-byte sun_path, a path of 107
        // bytes passes and one of 108 is refused.
        if (path.size() >= sizeof(addr.sun_path)) {
            Notice(Unreachable(path) + ": the socket path is too long");
            throw CallError(kErrorServerUnavailable, Unreachable(path) + ": the socket path is too long");
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw CallError(kErrorServerUnavailable, Unreachable(path) + ": " + std::strerror(errno));
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            Notice(Unreachable(path));
            throw CallError(kErrorServerUnavailable, Unreachable(path));
        }
        fd_ = fd;
        path_ = path;
    }

    void Disconnect() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Between calls the lab sends nothing, so a readable socket means it
    // has closed (it stopped or restarted).
    bool PeerClosed() const {
        // A hang-up counts as readable even though only POLLIN is asked for. If poll itself fails
        // the connection is taken as open, and the write that follows finds out.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

    std::mutex mu_;
    int fd_ = -1;
    std::string path_;
};

Client& TheClient() {
    static Client client;
    return client;
}

}  // namespace

// Registering a name again replaces its entry, even one of the other kind, so the last
// registration wins.
void RegisterHandler(const std::string& name, Handler handler) {
    auto& t = Table();
    std::lock_guard lock(t.mu);
    t.handlers[name] = Entry{std::move(handler), nullptr};
}

void RegisterTakingHandler(const std::string& name, TakingHandler handler) {
    auto& t = Table();
    std::lock_guard lock(t.mu);
    t.handlers[name] = Entry{nullptr, std::move(handler)};
}

namespace {

// Returns a copy so that the table's lock is released before the handler runs. A handler can then
// register or dispatch calls without deadlock, and replacing an entry does not disturb a call in
// progress.
Entry Find(host::HostBinding& host, const std::string& name) {
    auto& t = Table();
    std::lock_guard lock(t.mu);
    auto it = t.handlers.find(name);
    if (it == t.handlers.end()) throw CallError(kErrorInvalidFunction, "host " + host.name + " has no call '" + name + "'");
    return it->second;
}

// CallError goes through untouched so that its code survives. A JSON exception, such as reading a
// number from a text argument, is blamed on the arguments wherever in the handler it arose.
// Exceptions not derived from std::exception pass through unchanged.
template <typename Fn>
Json Run(const std::string& name, Fn&& fn) {
    try {
        return fn();
    } catch (const CallError&) {
        throw;
    } catch (const nlohmann::json::exception& e) {
        throw CallError(kErrorInvalidParameter, "bad arguments for '" + name + "': " + e.what());
    } catch (const std::exception& e) {
        throw CallError(kErrorGenFailure, "'" + name + "' failed: " + e.what());
    }
}

}  // namespace

Json Dispatch(host::HostBinding& host, const std::string& name, const Json& args) {
    const Entry e = Find(host, name);
    return Run(name, [&] {
        if (e.borrowing) return e.borrowing(host, args);
        // The caller's arguments are const here, so a taking handler works on a copy; a borrowing
        // one avoids that cost.
        Json own = args;
        return e.taking(host, own);
    });
}

// No copy for either kind: a taking handler works on the caller's own object and may leave it
// emptied.
Json Dispatch(host::HostBinding& host, const std::string& name, Json&& args) {
    const Entry e = Find(host, name);
    return Run(name, [&] { return e.borrowing ? e.borrowing(host, args) : e.taking(host, args); });
}

// With a host bound, the handler runs directly in this process and no socket is touched; otherwise
// the call goes to the lab over the shared client.
Json Call(const std::string& name, const Json& args) {
    if (host::HostBinding* h = host::Current()) return Dispatch(*h, name, args);
    return TheClient().Call(name, Json(args));
}

Json Call(const std::string& name, Json&& args) {
    if (host::HostBinding* h = host::Current()) return Dispatch(*h, name, std::move(args));
    return TheClient().Call(name, std::move(args));
}

// Each Connection has its own socket and mutex, so calls on two of them can run side by side,
// while the free Call functions queue on one client.
struct Connection::Impl {
    Client client;
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Connection::~Connection() = default;

Json Connection::Call(const std::string& name, const Json& args) {
    if (host::HostBinding* h = host::Current()) return Dispatch(*h, name, args);
    return impl_->client.Call(name, Json(args));
}

Json Connection::Call(const std::string& name, Json&& args) {
    if (host::HostBinding* h = host::Current()) return Dispatch(*h, name, std::move(args));
    return impl_->client.Call(name, std::move(args));
}

std::string DefaultLabDir() {
    std::string dir = Env("LAB_DIR");
    if (!dir.empty()) return dir;
    return "/tmp/kaldo-lab-" + std::to_string(::getuid());
}

// LAB_SOCKET wins over LAB_DIR. With neither set, the socket lies in a directory named after the
// user id, so different users get different labs.
std::string DefaultSocketPath() {
    std::string path = Env("LAB_SOCKET");
    if (!path.empty()) return path;
    return DefaultLabDir() + "/labd.sock";
}

std::string DefaultHostName() { return Env("LAB_HOST"); }

void SetUnreachableNotice(bool on) { noticeOn = on; }

}  // namespace channel
