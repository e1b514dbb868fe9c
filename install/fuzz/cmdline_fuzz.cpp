// pellix's command line: tokens separated by NUL bytes through the option
// grammar.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pellix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Starting with one empty argument, each NUL opens another, so "-i", NUL, "-d" gives two
    // arguments and a trailing NUL adds an empty one.
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.emplace_back();
        } else {
            args.back() += static_cast<char>(data[i]);
        }
    }
    if (size == 0) args.clear();
    const pellix::Command c = pellix::ParseCommandLine(args);
    if (!c.syntaxError && c.action == pellix::Action::None) __builtin_trap();
    // 260 characters would leave no room for the terminator.
    if (c.directory.size() >= 260) __builtin_trap();
    return 0;
}
