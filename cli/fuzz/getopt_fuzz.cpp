// The option scanner over any argument vector: the input is split into
// UTF-16 arguments at NUL characters; the first byte picks a verb's option
// string. Every scan ends within the arguments and never reads past them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* options[] = {"l:L:?", "?", "s:S:l:L:D:d:?", "s:S:D:d:?", "p:P:?", "p:P:w:W:S:s:?", "s:S:d:D:vV?"};
    if (size < 1) return 0;
    const char* optionString = options[data[0] % (sizeof options / sizeof options[0])];
    std::vector<std::u16string> args{u"verb"};
    std::u16string current;
    for (size_t i = 1; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if (c == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    args.push_back(current);
    std::vector<const WCHAR*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    brask::BufferOutput out;
    brask::GetOptState s;
    brask::InitGetOptState(&s);
    // A verb stops at the first '?'; the scan must end by itself otherwise.
    for (size_t steps = 0; steps <= 2 * size + 2; ++steps) {
        int r = brask::GetOpt(static_cast<int>(args.size()), argv.data(), optionString, &s, out);
        if (r == -1 || r == '?') break;
        if (s.index > static_cast<int>(args.size())) __builtin_trap();
    }
    return 0;
}
