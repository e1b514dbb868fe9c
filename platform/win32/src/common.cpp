#include <algorithm>
#include <cstring>

#include "internal.h"

namespace win32::detail {

bool CallHost(const std::string& name, const Json& args, Json* result) {
    try {
        Json r = channel::Call(name, args);
        if (result) *result = std::move(r);
        return true;
    } catch (const channel::CallError& e) {
        SetLastError(e.code() ? e.code() : static_cast<DWORD>(ERROR_GEN_FAILURE));
        return false;
    }
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string LibraryFileName(std::string_view path) {
    size_t cut = path.find_last_of("\\/:");
    if (cut != std::string_view::npos) path = path.substr(cut + 1);
    return Lower(path);
}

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

bool FromHex(std::string_view text, std::string* out) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2) return false;
    out->resize(text.size() / 2);
    for (size_t i = 0; i < out->size(); ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        (*out)[i] = static_cast<char>(hi << 4 | lo);
    }
    return true;
}

void CopyField(char* field, size_t size, std::string_view text) {
    if (!size) return;
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

}  // namespace win32::detail
