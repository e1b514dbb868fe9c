// brask: the command line as UTF-16, one run, the result as the exit status
// (its low 8 bits: -1 exits 255, -3 exits 253, -4 exits 252).
#include <string>
#include <vector>

#include "brask.h"

int main(int argc, char** argv) {
    std::vector<std::u16string> args;
    for (int i = 0; i < argc; ++i) args.push_back(nt::Widen(argv[i]));
    std::vector<const WCHAR*> wide;
    for (const auto& a : args) wide.push_back(a.c_str());
    wide.push_back(nullptr);
    brask::StdOutput out;
    return brask::ExitStatus(brask::wmain(argc, wide.data(), out));
}
