// Dornick's command line: the input is the arguments as UTF-16LE code
// units, separated by a zero unit (at most 16 arguments), run through the
// whole tool against an in-process host with both kinds of adapter.
#include <cstddef>
#include <cstdint>

#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::u16string> args{u"dornick"};
    std::u16string current;
    for (size_t i = 0; i + 1 < size && args.size() <= 16; i += 2) {
        const char16_t unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        if (unit == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(unit);
        }
    }
    if (!current.empty() && args.size() <= 16) args.push_back(current);

    dornick::fuzz::FuzzHost& host = dornick::fuzz::Host();
    std::filesystem::remove(host.FolderPath() / "dornick.ini");
    host.Run(args);
    // Whatever the arguments, nothing is left open.
    if (host.Win32().OpenQlsdmHandles() != 0 || !host.Registry().OpenHandles().empty()) __builtin_trap();
    return 0;
}
