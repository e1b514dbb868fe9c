// A simulated host for tests: its own kernel, bound to the calling thread,
// with a virtual clock and work items that the test drains itself.
//
// The binding is exposed so that a richer fixture can add the registry,
// event log or MPIO of the host. The destructor fails the running test when
// pool allocations or spin locks are left behind (AllowLeaks() turns that off,
// for tests that stop half-way on purpose).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/binding.h"
#include "kernel/kernel_state.h"

namespace kernel {

class TestHost {
public:
    explicit TestHost(std::string name = "testhost") : kernel_(name), scope_(Bind(name)) {
        kernel_.UseVirtualClock(true);
        kernel_.SetWorkItemMode(WorkItemMode::Manual);
    }
    ~TestHost() {
        if (checkLeaks_) {
            std::string leaks = Leaks();
            EXPECT_TRUE(leaks.empty()) << leaks;
        }
    }
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    KernelState& kernel() { return kernel_; }
    host::HostBinding& binding() { return binding_; }
    const std::string& name() const { return binding_.name; }

    // The leak report of the host's kernel; empty when nothing is left.
    std::string Leaks() const { return kernel_.LeakReport(); }
    void ExpectNoLeaks() const {
        std::string leaks = Leaks();
        EXPECT_TRUE(leaks.empty()) << leaks;
    }
    void AllowLeaks() { checkLeaks_ = false; }

private:
    host::HostBinding* Bind(const std::string& name) {
        binding_.name = name;
        binding_.kernel = &kernel_;
        binding_.wmiBlocks = &kernel_.Wmi();
        return &binding_;
    }

    host::HostBinding binding_;
    KernelState kernel_;
    host::HostScope scope_;
    bool checkLeaks_ = true;
};

}  // namespace kernel
