/*
 * Converts bytes to lowercase hex text and back, two digits per byte with the high half first;
 * decoding takes digits of either case and no prefix.
 */
#include "nt/hex.h"

namespace nt {

namespace {

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ToHex(std::span<const uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

bool FromHex(std::string_view text, std::vector<uint8_t>* out) {
    if (text.size() % 2) return false;
    // An odd length leaves out untouched, while a bad digit found below leaves it resized and
    // partly filled.
    out->resize(text.size() / 2);
    for (size_t i = 0; i < out->size(); ++i) {
        const int hi = Digit(text[2 * i]), lo = Digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

}  // namespace nt
