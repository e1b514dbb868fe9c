// Bytes as hexadecimal text, the way the host's saved files and the calls
// between programs and the lab carry binary data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nt {

// Two lower-case digits a byte.
std::string ToHex(std::span<const uint8_t> bytes);
// Two digits a byte, of either case. False on an odd length or on a
// character that is not a hex digit; *out is then left unspecified.
bool FromHex(std::string_view text, std::vector<uint8_t>* out);

}  // namespace nt
