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

void CopyField(char* field, size_t size, std::string_view text) {
    if (!size) return;
    size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

}  // namespace win32::detail
