// The handler table and the program side of the channel.

#include "channel/channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "framing.h"

namespace channel {

namespace {

struct HandlerTable {
    std::mutex mu;
    std::map<std::string, Handler> handlers;
};

HandlerTable& Table() {
    static HandlerTable table;
    return table;
}

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string Unreachable(const std::string& path) {
    return "cannot reach the lab at " + path + " (is it running? start it with 'lab start')";
}

// The process's one connection to labd.
class Client {
public:
    ~Client() { Disconnect(); }

    Json Call(const std::string& name, const Json& args) {
        std::lock_guard lock(mu_);
        const std::string path = DefaultSocketPath();
        const Json request = {{"host", DefaultHostName()}, {"call", name}, {"args", args}};
        if (fd_ >= 0 && (path != path_ || PeerClosed())) Disconnect();
        bool reused = fd_ >= 0;
        if (!reused) Connect(path);
        std::string error;
        if (!detail::WriteFrame(fd_, request, &error)) {
            Disconnect();
            // A connection kept from earlier may have been dropped by a
            // restarted lab; one fresh attempt. Nothing of the call was sent.
            if (!reused) throw CallError(kErrorServerUnavailable, "cannot send '" + name + "' to the lab at " + path + ": " + error);
            Connect(path);
            if (!detail::WriteFrame(fd_, request, &error)) {
                Disconnect();
                throw CallError(kErrorServerUnavailable, "cannot send '" + name + "' to the lab at " + path + ": " + error);
            }
        }
        Json reply;
        detail::ReadResult r = detail::ReadFrame(fd_, &reply, &error);
        if (r != detail::ReadResult::Ok) {
            Disconnect();
            if (r == detail::ReadResult::Closed) error = "the lab closed the connection";
            throw CallError(kErrorServerUnavailable,
                            "lost the connection to the lab at " + path + " during '" + name + "': " + error);
        }
        if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean())
            throw CallError(kErrorInvalidData, "the lab's reply to '" + name + "' is malformed");
        if (reply["ok"].get<bool>()) return reply.contains("result") ? reply["result"] : Json();
        uint32_t code = kErrorGenFailure;
        if (reply.contains("code") && reply["code"].is_number_unsigned()) code = reply["code"].get<uint32_t>();
        std::string text = reply.contains("error") && reply["error"].is_string() ? reply["error"].get<std::string>()
                                                                               : "the lab refused '" + name + "'";
        throw CallError(code, text);
    }

private:
    void Connect(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.size() >= sizeof(addr.sun_path))
            throw CallError(kErrorServerUnavailable, Unreachable(path) + ": the socket path is too long");
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw CallError(kErrorServerUnavailable, Unreachable(path) + ": " + std::strerror(errno));
        int rc;
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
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

void RegisterHandler(const std::string& name, Handler handler) {
    auto& t = Table();
    std::lock_guard lock(t.mu);
    t.handlers[name] = std::move(handler);
}

Json Dispatch(host::HostBinding& host, const std::string& name, const Json& args) {
    Handler handler;
    {
        auto& t = Table();
        std::lock_guard lock(t.mu);
        auto it = t.handlers.find(name);
        if (it == t.handlers.end())
            throw CallError(kErrorInvalidFunction, "host " + host.name + " has no call '" + name + "'");
        handler = it->second;
    }
    try {
        return handler(host, args);
    } catch (const CallError&) {
        throw;
    } catch (const nlohmann::json::exception& e) {
        throw CallError(kErrorInvalidParameter, "bad arguments for '" + name + "': " + e.what());
    } catch (const std::exception& e) {
        throw CallError(kErrorGenFailure, "'" + name + "' failed: " + e.what());
    }
}

Json Call(const std::string& name, const Json& args) {
    if (host::HostBinding* h = host::Current()) return Dispatch(*h, name, args);
    return TheClient().Call(name, args);
}

struct Connection::Impl {
    Client client;
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}
Connection::~Connection() = default;

Json Connection::Call(const std::string& name, const Json& args) {
    if (host::HostBinding* h = host::Current()) return Dispatch(*h, name, args);
    return impl_->client.Call(name, args);
}

std::string DefaultLabDir() {
    std::string dir = Env("LAB_DIR");
    if (!dir.empty()) return dir;
    return "/tmp/kaldo-lab-" + std::to_string(::getuid());
}

std::string DefaultSocketPath() {
    std::string path = Env("LAB_SOCKET");
    if (!path.empty()) return path;
    return DefaultLabDir() + "/labd.sock";
}

std::string DefaultHostName() { return Env("LAB_HOST"); }

}  // namespace channel
