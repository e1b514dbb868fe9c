// The form parser of the console's web page on any bytes (it must not
// crash, and what it accepts holds only the fields its action needs), and
// the help-topic markup filter on the same bytes.
#include <cstdlib>
#include <string>

#include "mmc/web.h"

// What a help topic keeps of its markup: only bare allowed elements.
void CheckHelpTopic(std::string_view topic) {
    const std::string shown = mmc::web::HelpTopicHtml(topic);
    for (size_t at = shown.find('<'); at != std::string::npos; at = shown.find('<', at + 1)) {
        const size_t close = shown.find('>', at);
        if (close == std::string::npos) std::abort();
        const std::string_view tag = std::string_view(shown).substr(at + 1, close - at - 1);
        if (tag.find_first_not_of("/abcdefghijklmnopqrstuvwxyz123") != std::string_view::npos) std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckHelpTopic(std::string_view(reinterpret_cast<const char*>(data), size));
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
