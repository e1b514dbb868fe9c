// Runs a program as a child process and collects what it printed: the demo
// and the end-to-end tests drive the lab's programs this way.
#pragma once

#include <string>
#include <vector>

namespace lab {

struct ProcessResult {
    int exitCode = -1;  // -1 when the program could not run or died of a signal
    std::string out;    // standard output
    std::string err;    // standard error
};

// argv[0] is the program's path. `env` entries ("NAME=value") are added to
// (or replace in) this process's environment for the child.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// The folder of the running program (to find the programs built beside it).
std::string ProgramFolder();

}  // namespace lab
