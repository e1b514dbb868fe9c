// Which simulated host the calling thread belongs to.
//
// Every thread that a simulated host runs (its kernel's callers, its work
// items, its programs' request handlers) carries a pointer to that host's
// binding, so the platform routines find the host's pool, registry, event
// log and MPIO without any change to the product's signatures, and several
// hosts can live in one process.
//
// Each platform area owns one pointer here; a new area adds one member.
#pragma once

#include <string>

namespace kernel { class KernelState; }
namespace registry { class Registry; }
namespace eventlog { class EventLog; }
namespace mpio { class Mpio; }
namespace win32 { class HostWin32; }
namespace lab { class Host; }

namespace host {

struct HostBinding {
    std::string name;
    kernel::KernelState* kernel = nullptr;
    registry::Registry* registry = nullptr;
    eventlog::EventLog* eventlog = nullptr;
    mpio::Mpio* mpio = nullptr;
    win32::HostWin32* win32 = nullptr;
    lab::Host* lab = nullptr;
};

inline thread_local HostBinding* t_current = nullptr;

inline HostBinding* Current() { return t_current; }

// Binds the calling thread to a host for the scope's lifetime.
class HostScope {
public:
    explicit HostScope(HostBinding* h) : saved_(t_current) { t_current = h; }
    ~HostScope() { t_current = saved_; }
    HostScope(const HostScope&) = delete;
    HostScope& operator=(const HostScope&) = delete;

private:
    HostBinding* saved_;
};

}  // namespace host
