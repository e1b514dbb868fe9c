// The one channel by which a program reaches its simulated host.
//
// A program's platform calls (registry, event log, libraries, files,
// privileges, devices, HBAs) are named calls with JSON arguments and a JSON
// result. Each platform area registers its handlers
// with the host side; a new call is a new handler, not new plumbing.
//
// Call() runs the handler in process when the calling thread is bound to a
// host (tests, and the threads labd itself runs), and otherwise sends it to
// labd over the Unix socket named by LAB_SOCKET, for the host named by
// LAB_HOST.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "host/binding.h"

namespace channel {

using Json = nlohmann::json;

// A call that failed: the handler refused it, the host is unknown, or the
// lab cannot be reached. `code` is a Win32 error code where one fits.
class CallError : public std::runtime_error {
public:
    CallError(uint32_t code, const std::string& what) : std::runtime_error(what), code_(code) {}
    uint32_t code() const { return code_; }

private:
    uint32_t code_;
};

using Handler = std::function<Json(host::HostBinding& host, const Json& args)>;
// A handler that may take what it keeps out of its arguments: a relay
// passes a call's megabytes on without copying them.
using TakingHandler = std::function<Json(host::HostBinding& host, Json& args)>;

// Host side. Registration is explicit (each area's Register...Calls());
// registering a name again replaces its handler. Dispatch turns whatever a
// handler throws into a CallError (CallError itself passes unchanged).
// Arguments handed over (Json&&) reach a taking handler as they are;
// borrowed ones reach it as a copy.
void RegisterHandler(const std::string& name, Handler handler);
void RegisterTakingHandler(const std::string& name, TakingHandler handler);
Json Dispatch(host::HostBinding& host, const std::string& name, const Json& args);
Json Dispatch(host::HostBinding& host, const std::string& name, Json&& args);
// The process id of the program whose request the calling thread runs (the
// peer of labd's connection, as the kernel tells it), or 0 in process.
int32_t CallerProcessId();

// Program side. One connection per process, opened on first use and kept;
// calls from several threads take turns on it. Arguments handed over go
// to a handler in process without a copy.
Json Call(const std::string& name, const Json& args);
Json Call(const std::string& name, Json&& args);

// Program side, for a thread that waits in the lab for long (a service's
// dispatcher waits there for the manager's controls): a connection of its
// own, so the process's other calls do not wait behind it. Runs in process
// when the calling thread is bound to a host, as Call does.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Json Call(const std::string& name, const Json& args);
    Json Call(const std::string& name, Json&& args);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Where the program side connects: LAB_SOCKET, by default
// "$LAB_DIR/labd.sock" with LAB_DIR by default "/tmp/kaldo-lab-<uid>";
// for the host LAB_HOST (default: empty, the lab's first host).
std::string DefaultSocketPath();
std::string DefaultLabDir();
// The host named by LAB_HOST ("" when unset).
std::string DefaultHostName();

// A program of a host sees only what its failing platform call returns, so
// when the lab cannot be reached or has no such host the program side also
// writes one line to standard error naming the socket or the host (once per
// process and cause). On by default; a tool that reports these itself turns
// it off.
void SetUnreachableNotice(bool on);

// Win32 error codes the channel itself reports.
constexpr uint32_t kErrorInvalidFunction = 1;      // no handler for the call
constexpr uint32_t kErrorInvalidData = 13;         // a malformed request or reply
constexpr uint32_t kErrorGenFailure = 31;          // the handler failed
constexpr uint32_t kErrorReqNotAccepted = 71;      // the lab has as many connections as it takes
constexpr uint32_t kErrorInvalidParameter = 87;    // the call's arguments do not fit it
constexpr uint32_t kErrorTimeout = 1460;           // a request did not arrive in time
constexpr uint32_t kErrorNotFound = 1168;          // no such host in the lab
constexpr uint32_t kErrorServerUnavailable = 1722; // the lab cannot be reached

}  // namespace channel
