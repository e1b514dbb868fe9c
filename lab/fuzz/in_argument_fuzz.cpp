// lab wmi's --in arguments: NAME[.MEMBER | .ARRAY[i].MEMBER ...]=VALUE.
// Any text is parsed or refused with std::invalid_argument; a parsed one
// has a name at every step and no index on its last.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "lab/tools/wmi_tool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const lab::InArgument arg = lab::ParseInArgument(text);
        if (arg.path.empty() || arg.path.back().index) std::abort();
        for (const auto& step : arg.path)
            if (step.name.empty()) std::abort();
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
