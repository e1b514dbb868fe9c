// The WQL parser on arbitrary text, and the object-path parser beside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wmi/service.h"
#include "wmi/wql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto q = wmi::ParseWql(text);
    if (q && q->className.empty()) std::abort();
    auto p = wmi::ParseObjectPath(text);
    if (p && p->className.empty()) std::abort();
    return 0;
}
