// A host for COM tests without a lab: its registry in a temporary folder
// (removed at the end) and its table of COM classes, bound by name.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "com/remoting.h"
#include "host/binding.h"
#include "registry/registry.h"
#include "platform/registry/tests/fixture.h"

namespace comtest {

struct ComHost {
    explicit ComHost(std::string name) : folder(regtest::MakeTempFolder()), reg(folder) {
        binding.name = std::move(name);
        binding.registry = &reg;
        binding.com = &classes;
    }
    ~ComHost() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    host::HostBinding binding;
    std::filesystem::path folder;
    registry::Registry reg;
    com::HostClasses classes;
};

}  // namespace comtest
