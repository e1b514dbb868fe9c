// The help-file reader on any file and topic.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mmc/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    // Bytes before the first NUL become the topic, one UTF-16 unit per byte, and the rest is the
    // file. Without a NUL the topic stays empty and the whole input is the file.
    const size_t cut = all.find('\0');
    std::u16string topic;
    if (cut != std::string_view::npos)
        for (char c : all.substr(0, cut)) topic += static_cast<char16_t>(static_cast<unsigned char>(c));
    (void)mmc::HelpTopicText(cut == std::string_view::npos ? all : all.substr(cut + 1), topic);
    return 0;
}
