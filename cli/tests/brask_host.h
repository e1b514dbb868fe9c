// The default lab's host in process for Brask: booted with its driver, the
// calling thread bound to it while the tool runs, COM balanced and checked
// for leaks after each run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brask.h"
#include "com/com.h"
#include "com/objbase.h"
#include "eventlog/eventlog.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/lab.h"
#include "lab/tests/temp_dir.h"
#include "registry/registry.h"
#include "wmi/service.h"

namespace brask::testing {

struct RunResult {
    std::string out;
    int result = 0;
};

class BraskHost : public ::testing::Test {
protected:
    explicit BraskHost(lab::LabDescription description = lab::DefaultDescription())
        : lab_(std::move(description), dir_.path(), lab::HostOptions{false, true}) {
        registry::RegisterCalls();
        eventlog::RegisterCalls();
        wmi::RegisterCalls();
        lab::RegisterWin32Calls();
        lab_.Boot();
        host_ = lab_.hosts().front().get();
    }
    ~BraskHost() override { EXPECT_EQ(com::LeakReport(), ""); }

public:
    RunResult Run(std::vector<std::u16string> args) {
        args.insert(args.begin(), u"brask");
        std::vector<const WCHAR*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        host::HostScope scope(&host_->binding());
        BufferOutput out;
        RunResult r;
        {
            Brask brask(out);
            r.result = brask.Run(static_cast<int>(args.size()), argv.data());
            // What the end of the process does for a run that joined COM.
            if (brask.ComJoined()) {
                DSMUninitialize();
                CoUninitialize();
            }
        }
        com::ResetProcessSecurityForTests();
        r.out = out.Text();
        return r;
    }

    lab::HostWin32& win32() { return host_->win32(); }

protected:
    lab_test::TempDir dir_{"brask-test"};
    lab::Lab lab_;
    lab::Host* host_ = nullptr;
};

// Text padded on the right to a width, as "%-<width>s" prints it.
inline std::string Pad(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace brask::testing
