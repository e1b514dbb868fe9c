// The host side of the channel: labd's listener on its Unix socket.
//
// Each connection gets a thread; each request names its host, which the
// resolver turns into that host's binding, and the call runs inside a
// host::HostScope for it. Whatever the handler throws becomes an error
// reply; the connection stays open for the next call.
//
// A connection costs a thread and a frame's buffer, so they are bounded: a
// connection over the limit is answered with ERROR_REQ_NOT_ACCEP and
// closed; one that begins no request within the idle time, or does not
// finish a request within the frame time, is closed (a program's channel
// opens a new connection when it finds its old one closed).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/binding.h"

namespace channel {

class Server {
public:
    // Finds a host by name ("" for the lab's first host); null when unknown.
    using HostResolver = std::function<host::HostBinding*(const std::string& name)>;

    struct Limits {
        size_t maxConnections = 64;
        int idleMs = 10 * 60 * 1000;  // for the first byte of a request
        int frameMs = 10 * 1000;      // from a request's first byte to its last
    };

    // Listens on `socketPath` (owner-only access). A socket file left by a
    // lab that is gone is replaced; a live lab there, or a file that is not
    // a socket, is refused with std::runtime_error.
    Server(std::string socketPath, HostResolver resolve, Limits limits);
    Server(std::string socketPath, HostResolver resolve) : Server(std::move(socketPath), std::move(resolve), Limits{}) {}
    // Stop().
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Stops accepting, closes every connection, waits for the handlers that
    // are running, and removes the socket file. Idempotent.
    void Stop();

    const std::string& SocketPath() const { return path_; }
    // Connections open now (for tests).
    size_t OpenConnections() const;

private:
    struct Connection {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void AcceptLoop();
    void Serve(Connection* c);
    void ReapLocked();

    std::string path_;
    HostResolver resolve_;
    Limits limits_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    mutable std::mutex mu_;
    std::list<std::unique_ptr<Connection>> connections_;
    bool stopped_ = false;
};

}  // namespace channel
