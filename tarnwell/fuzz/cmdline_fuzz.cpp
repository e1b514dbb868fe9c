// The service's command line on any text (each two bytes one UTF-16 unit):
// the parser must answer without reading outside the line, and a switch it
// names must be what the line ends with after a '-' or '/'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_line.h"

namespace {

std::u16string Lower(std::u16string s) {
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

bool EndsWithSwitch(const std::u16string& line, const std::u16string& name) {
    const std::u16string lower = Lower(line);
    if (lower.size() < name.size() + 1) return false;
    const char16_t before = lower[lower.size() - name.size() - 1];
    return (before == u'-' || before == u'/') && lower.compare(lower.size() - name.size(), name.size(), name) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string line;
    for (size_t i = 0; i + 1 < size; i += 2) line.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    switch (tarnwell::ParseCommandLine(line)) {
    case tarnwell::Command::RegServer:
        if (!EndsWithSwitch(line, u"regserver") || EndsWithSwitch(line, u"unregserver")) std::abort();
        break;
    case tarnwell::Command::UnregServer:
        if (!EndsWithSwitch(line, u"unregserver")) std::abort();
        break;
    case tarnwell::Command::Service:
        if (!EndsWithSwitch(line, u"service")) std::abort();
        break;
    case tarnwell::Command::None:
        if (EndsWithSwitch(line, u"regserver") || EndsWithSwitch(line, u"service")) std::abort();
        break;
    }
    return 0;
}
