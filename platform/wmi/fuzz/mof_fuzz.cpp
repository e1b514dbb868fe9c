// The MOF parser on arbitrary text: it either gives classes or an error
// with a position inside the text, and never reads past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wmi/mof.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    wmi::MofResult r = wmi::ParseMof(text, "root\\default");
    if (!r.ok && (r.error.line < 1 || r.error.column < 1 || r.error.message.empty())) std::abort();
    return 0;
}
