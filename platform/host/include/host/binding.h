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
#include <string_view>

namespace kernel { class KernelState; class WmiBlocks; }
namespace registry { class Registry; }
namespace eventlog { class EventLog; }
namespace mpio { class Mpio; }
namespace wmi { class Service; }
namespace com { class HostClasses; }

namespace host {

// What the token of the host's programs allows, for the host-side handlers
// of calls that need a privilege (saving a registry key needs the backup
// privilege enabled). A host keeps it with its user-mode view.
class TokenPrivileges {
public:
    // Whether the privilege ("SeBackupPrivilege") is enabled now.
    virtual bool PrivilegeEnabled(std::string_view name) const = 0;

protected:
    ~TokenPrivileges() = default;
};

struct HostBinding {
    std::string name;
    kernel::KernelState* kernel = nullptr;
    // The kernel's WMI data providers as the host's WMI service reads them.
    kernel::WmiBlocks* wmiBlocks = nullptr;
    registry::Registry* registry = nullptr;
    eventlog::EventLog* eventlog = nullptr;
    mpio::Mpio* mpio = nullptr;
    // Null: the host keeps no token, and no privilege is enabled.
    const TokenPrivileges* privileges = nullptr;
    // What runs the host keeps its own state of it here, for its side of
    // the programs' calls; the platform never looks inside.
    void* owner = nullptr;
    // The host's WMI service (the programs' WMI calls go to it).
    wmi::Service* wmi = nullptr;
    // The classes the host's processes serve and the COM calls under way.
    com::HostClasses* com = nullptr;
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
