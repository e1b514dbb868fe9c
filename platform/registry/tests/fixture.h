// A test host with a registry in a temporary folder. It fails the test when
// registry handles or pool allocations are left behind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kernel/test_host.h"
#include "registry/registry.h"

namespace regtest {

inline std::filesystem::path MakeTempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "regtest-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
}

class RegistryHost : public ::testing::Test {
protected:
    RegistryHost() : folder(MakeTempFolder()), reg(folder) { host.binding().registry = &reg; }
    ~RegistryHost() override {
        for (const auto& h : reg.OpenHandles()) ADD_FAILURE() << "registry handle left open: " << h.path;
        host.binding().registry = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    kernel::TestHost host;
    std::filesystem::path folder;
    registry::Registry reg;
};

}  // namespace regtest
