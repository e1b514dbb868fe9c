// The form parser of the console's web page on any bytes: it must not
// crash, and what it accepts holds only the fields its action needs.
#include <cstdlib>
#include <string>

#include "mmc/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto a = mmc::web::ParseAction(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!a) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (a->kind != mmc::web::Action::DialogButton && !a->texts.empty()) std::abort();
    for (char16_t c : a->path)
        if (c == 0) std::abort();
    // What the page would show of it is escaped whole.
    const std::string shown = mmc::web::EscapeHtml(nt::Narrow(a->path) + nt::Narrow(a->item));
    if (shown.find('<') != std::string::npos || shown.find('"') != std::string::npos) std::abort();
    return 0;
}
