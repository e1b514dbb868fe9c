// dornick: the program's entry. The arguments become wide text as the
// tool's wmain takes them.
#include <string>
#include <vector>

#include "dornick.h"

int main(int argc, char** argv) {
    std::vector<std::u16string> args;
    for (int i = 0; i < argc; ++i) args.push_back(nt::Widen(argv[i]));
    std::vector<const char16_t*> argvW;
    for (const auto& a : args) argvW.push_back(a.c_str());
    argvW.push_back(nullptr);
    dornick::StdOutput out;
    return dornick::wmain(argc, argvW.data(), out);
}
