// The INF parser on any bytes: a file or an error with its line, never a
// crash; what it gives back holds together.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../src/inf_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    win32::inf::ParseError error;
    auto file = win32::inf::Parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!file) return 0;
    for (const auto& s : file->sections) {
        if (s.name.empty()) __builtin_trap();
        if (file->Find(s.name) == nullptr) __builtin_trap();
        for (const auto& l : s.lines)
            if (l.fields.empty() || l.fields.size() > 65) __builtin_trap();
    }
    return 0;
}
