/*
 * Listens on a Unix socket and answers framed JSON requests by running registered handlers against
 * the host each request names. One thread accepts connections and gives each its own thread, which
 * loops over read, resolve, dispatch and reply until the peer leaves or the stream can no longer
 * be followed. The connection list is shared under mu_; a serving thread only marks itself done,
 * and the accept thread or Stop later joins it and closes its descriptor. Shutdown runs in a fixed
 * order: accepting ends first, then the readers are woken and joined.
 */
#include "channel/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "channel/channel.h"
#include "framing.h"

namespace channel {

namespace {

// The process at the other end of the connection this thread serves.
thread_local int32_t callerProcess = 0;

// An empty path is refused because Linux reads a leading zero byte as an abstract address, with no
// file to protect or remove. This throws before any descriptor or file exists.
sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(addr.sun_path))
        throw std::runtime_error("the socket path '" + path + "' is empty or longer than " +
                                 std::to_string(sizeof(addr.sun_path) - 1) + " bytes");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// A socket file outlives its process but then refuses connections, so only a successful connect
// proves a listener. A live lab just sees this probe as a connection that closes without a
// request.
bool SomeoneListens(const sockaddr_un& addr) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool live = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return live;
}

Json ErrorReply(uint32_t code, const std::string& text) {
    return {{"ok", false}, {"code", code}, {"error", text}};
}

}  // namespace

Server::Server(std::string socketPath, HostResolver resolve, Limits limits)
    : path_(std::move(socketPath)), resolve_(std::move(resolve)), limits_(limits) {
    const sockaddr_un addr = AddressOf(path_);
    struct stat st {};
    // lstat does not follow links, so a symbolic link at the path is refused as not being a
    // socket, even if it points to one.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) throw std::runtime_error("'" + path_ + "' exists and is not a socket");
        if (SomeoneListens(addr)) throw std::runtime_error("a lab is already running at " + path_);
        ::unlink(path_.c_str());  // left behind by a lab that did not stop cleanly
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string("cannot make a socket: ") + std::strerror(errno));
    // The mode is set before listen: until then connects are refused, so nobody gets in under the
    // looser mode that bind may have left.
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listenFd_, 64) != 0) {
        // Saved at once, since close may overwrite errno. The cleanup is done here because a
        // constructor that throws never reaches the destructor.
        int e = errno;
        ::close(listenFd_);
        listenFd_ = -1;
        throw std::runtime_error("cannot listen on " + path_ + ": " + std::strerror(e));
    }
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

Server::~Server() { Stop(); }

// Waits for running handlers to return, so it must not be called from one: that thread would be
// joining itself. A second call returns at once, even while the first is still waiting.
void Server::Stop() {
    {
        std::lock_guard lock(mu_);
        if (stopped_) return;
        stopped_ = true;
    }
    // Set before the shutdown so that the accept loop, once woken, sees it and leaves instead of
    // retrying.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
    // Joined before the list is taken, so no connection can be added after the swap and be missed.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::list<std::unique_ptr<Connection>> all;
    {
        std::lock_guard lock(mu_);
        for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);  // wakes the readers
        all.swap(connections_);
    }
    // Joining happens outside the lock; a handler that calls OpenConnections needs mu_ to finish.
    for (auto& c : all) {
        if (c->thread.joinable()) c->thread.join();
        ::close(c->fd);
    }
    ::unlink(path_.c_str());
}

size_t Server::OpenConnections() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : connections_)
        if (!c->done) ++n;
    return n;
}

// The caller holds mu_. The join is brief because `done` is the last thing Serve sets, and closing
// only after it keeps the descriptor number from being reused while the thread could still touch
// it.
void Server::ReapLocked() {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->done) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void Server::AcceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) break;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory: wait a little rather than spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        std::lock_guard lock(mu_);
        // Finished connections are collected only when a new one arrives or in Stop. Doing it
        // before the limit check means they do not count: with a limit of 2 and one of two
        // finished, the newcomer is let in.
        ReapLocked();
        // Stop may have begun between the accept and taking the lock.
        if (stopping_) {
            ::close(fd);
            break;
        }
        if (connections_.size() >= limits_.maxConnections) {
            // The refusal is in the socket before it closes, so the peer
            // reads it whether or not its request went out first.
            std::string ignored;
            detail::WriteFrame(fd,
                               ErrorReply(kErrorReqNotAccepted, "the lab has " + std::to_string(connections_.size()) +
                                                                    " connections open, its limit; try again later"),
                               &ignored);
            ::shutdown(fd, SHUT_WR);
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        // The pointer stays valid while the list changes, since the list holds owners and an entry
        // is erased only after its thread is joined. The thread is stored under mu_, so no reaper
        // meets a finished connection whose thread is not yet assigned.
        Connection* raw = c.get();
        connections_.push_back(std::move(c));
        raw->thread = std::thread([this, raw] { Serve(raw); });
    }
}

// Gives 0 on a thread that serves no connection, or when the peer's credentials could not be read.
int32_t CallerProcessId() { return callerProcess; }

void Server::Serve(Connection* c) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) callerProcess = peer.pid;
    for (;;) {
        Json request;
        std::string error;
        uint32_t announced = 0;
        detail::ReadResult r =
            detail::ReadFrame(c->fd, &request, &error, &announced, {limits_.idleMs, limits_.frameMs});
        if (r == detail::ReadResult::Closed || r == detail::ReadResult::Error) break;
        if (r == detail::ReadResult::TimedOut) {
            std::string ignored;
            // Client::IdleClosed recognises this code and repeats its call on a new connection.
            detail::WriteFrame(c->fd, ErrorReply(kErrorTimeout, "connection closed: " + error), &ignored);
            break;
        }
        if (r == detail::ReadResult::TooLarge) {
            // The rest of the frame is not read, so the stream is out of step: answer and close.
            std::string ignored;
            detail::WriteFrame(c->fd, ErrorReply(kErrorInvalidData, "request refused: " + error), &ignored);
            break;
        }
        Json reply;
        // The bad frame was read to its end, so the next one can still be found and the connection
        // stays open.
        if (r == detail::ReadResult::Corrupt) {
            reply = ErrorReply(kErrorInvalidData, "request refused: " + error);
        } else if (!request.is_object() || !request.contains("call") || !request["call"].is_string() ||
                   (request.contains("host") && !request["host"].is_string())) {
            reply = ErrorReply(kErrorInvalidData, "request refused: it needs \"call\" (text), \"host\" (text) and \"args\"");
        } else {
            const std::string call = request["call"].get<std::string>();
            const std::string hostName = request.value("host", std::string());
            Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
            host::HostBinding* h = nullptr;
            try {
                h = resolve_(hostName);
            } catch (const std::exception& e) {
                reply = ErrorReply(kErrorGenFailure, e.what());
            }
            // Still null means the resolver did not throw; an error reply is an object.
            if (reply.is_null()) {
                if (h == nullptr) {
                    reply = ErrorReply(kErrorNotFound, hostName.empty() ? std::string("the lab has no host")
                                                                        : "the lab has no host named '" + hostName + "'");
                    reply["noHost"] = true;  // the request's host, not something a handler looked for
                } else {
                    try {
                        host::HostScope scope(h);
                        // Moved, not copied: arguments and results may carry megabytes.
                        Json result = Dispatch(*h, call, std::move(args));
                        reply = Json::object();
                        reply["ok"] = true;
                        reply["result"] = std::move(result);
                    } catch (const CallError& e) {
                        reply = ErrorReply(e.code(), e.what());
                    } catch (const std::exception& e) {
                        reply = ErrorReply(kErrorGenFailure, e.what());
                    } catch (...) {
                        // Nothing may escape the thread's function, as that would end the whole
                        // process.
                        reply = ErrorReply(kErrorGenFailure, "'" + call + "' failed");
                    }
                }
            }
        }
        if (!detail::WriteFrame(c->fd, reply, &error)) {
            // An over-large result is answered with an error; a broken connection ends here.
            if (error.find("over the limit") == std::string::npos ||
                !detail::WriteFrame(c->fd, ErrorReply(kErrorGenFailure, "reply refused: " + error), &error))
                break;
        }
    }
    // The peer sees the end now; the descriptor is closed when the connection is reaped.
    ::shutdown(c->fd, SHUT_RDWR);
    // Must stay last: once it is set, a reaper may join this thread and free *c.
    c->done = true;
}

}  // namespace channel
