// labd and the lab tool as real processes on a lab in a temporary folder.
// The test program defines LABD_PATH and LAB_TOOL_PATH, the programs'
// build paths.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lab/tools/process.h"
#include "lab/tests/temp_dir.h"

namespace lab_test {

class LabdTest : public ::testing::Test {
protected:
    explicit LabdTest(const char* prefix) : folder_(prefix), dir_(folder_.path().string()) {}

    void TearDown() override {
        // Whatever happened, no daemon outlives the test.
        std::ifstream in(std::filesystem::path(dir_) / "labd.pid");
        pid_t pid = 0;
        if (in >> pid && pid > 0) kill(pid, SIGKILL);
    }

    // labd in the background; returns once the lab is up.
    lab::ProcessResult StartLabd() { return lab::RunProcess({LABD_PATH, "--dir", dir_}); }

    // The lab tool on this test's lab. Neither LAB_SOCKET nor LAB_HOST of
    // the environment may steer it.
    lab::ProcessResult Lab(std::vector<std::string> args) {
        args.insert(args.begin(), LAB_TOOL_PATH);
        args.insert(args.end(), {"--dir", dir_});
        return lab::RunProcess(args, {"LAB_SOCKET=", "LAB_HOST="});
    }

private:
    TempDir folder_;

protected:
    const std::string dir_;
};

}  // namespace lab_test
