/*
 * Finds the switch that ends a command line by trying the text after each '-' or '/', left to
 * right.
 */
#include "command_line.h"

namespace tarnwell {

namespace {

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        // Only A to Z fold, so the locale has no effect.
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

Command ParseCommandLine(std::u16string_view line) {
    for (size_t at = line.find_first_of(u"-/"); at != std::u16string_view::npos; at = line.find_first_of(u"-/", at + 1)) {
        // Runs to the line's end: "my-app -Service" fails at "app -Service", then matches at the
        // second dash; "-Service " with a trailing space gives None.
        const std::u16string_view rest = line.substr(at + 1);
        if (EqualNoCase(rest, u"UnregServer")) return Command::UnregServer;
        if (EqualNoCase(rest, u"RegServer")) return Command::RegServer;
        if (EqualNoCase(rest, u"Service")) return Command::Service;
    }
    return Command::None;
}

}  // namespace tarnwell
