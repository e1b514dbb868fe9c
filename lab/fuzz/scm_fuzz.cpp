// The service manager's calls as labd receives them: any arguments for any
// "scm.*" or "svc.*" call, one after another on one host's manager (the
// first byte of each line chooses the call, the rest of the line is its
// JSON arguments), and ImagePath texts as the manager takes them apart.
#include <cstddef>
#include <cstdint>
#include <string>

#include "channel/channel.h"
#include "host/binding.h"
#include "lab/daemon/scm_calls.h"
#include "lab/hosts/owner.h"
#include "lab/hosts/programs.h"
#include "lab/hosts/services.h"
#include "registry/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* calls[] = {"scm.open_manager", "scm.create",       "scm.open",         "scm.close",
                                  "scm.start",        "scm.control",      "scm.query_status", "scm.query_config",
                                  "scm.change_config", "scm.describe",    "scm.delete",       "svc.connect",
                                  "svc.wait",         "svc.status"};
    static const bool registered = (lab::RegisterScmCalls(), true);
    (void)registered;
    registry::Registry reg;
    lab::ServiceManager services(reg, "host1", {});
    lab::HostOwner owner;
    owner.services = &services;
    host::HostBinding binding;
    binding.name = "host1";
    binding.registry = &reg;
    binding.owner = &owner;
    const std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at < input.size();) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        lab::ParseImagePath(line);
        const auto args = channel::Json::parse(line.substr(1), nullptr, false);
        if (args.is_discarded()) continue;
        try {
            channel::Dispatch(binding, calls[static_cast<uint8_t>(line[0]) % std::size(calls)], args);
        } catch (const channel::CallError&) {
        }
    }
    return 0;
}
