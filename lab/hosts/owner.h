// What the lab hangs on a host's binding (host::HostBinding::owner): the
// lab's own records of the host, which its side of the programs' calls acts
// on. The platform carries the pointer and never looks inside.
#pragma once

#include "host/binding.h"

namespace lab {

class Host;
class HostWin32;
class ServiceManager;

struct HostOwner {
    Host* host = nullptr;        // null where a test runs win32 state alone
    HostWin32* win32 = nullptr;  // what the programs' user-mode calls see
    ServiceManager* services = nullptr;  // the service control manager; null where a test has none
};

inline HostOwner* OwnerOf(const host::HostBinding& binding) { return static_cast<HostOwner*>(binding.owner); }

// The lab host that a calling program belongs to; null when none.
inline Host* HostOf(const host::HostBinding& binding) {
    HostOwner* o = OwnerOf(binding);
    return o ? o->host : nullptr;
}

// The win32 state of the calling program's host; null when it has none.
inline HostWin32* Win32Of(const host::HostBinding& binding) {
    HostOwner* o = OwnerOf(binding);
    return o ? o->win32 : nullptr;
}

// The service control manager of the calling program's host; null when none.
inline ServiceManager* ServicesOf(const host::HostBinding& binding) {
    HostOwner* o = OwnerOf(binding);
    return o ? o->services : nullptr;
}

}  // namespace lab
