// Small helpers of CPathMgmt's methods.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "com/com.h"
#include "nt/ntdef.h"

namespace tarnwell {

// A task-allocated copy of `text` with its terminator, or null.
inline WCHAR* TaskString(std::u16string_view text) {
    auto* copy = static_cast<WCHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size() * sizeof(WCHAR));
    copy[text.size()] = 0;
    return copy;
}
inline WCHAR* TaskString(const WCHAR* text) {
    return text ? TaskString(std::u16string_view(text)) : nullptr;
}

inline std::u16string LowerCopy(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// Copies `text` into a fixed member of `N` units, cut so that it keeps its
// terminator: at most 126 characters in a 128-unit member, N - 1 in others.
template <size_t N>
void CopyFixed(WCHAR (&to)[N], std::u16string_view text) {
    const size_t n = std::min(text.size(), N == 128 ? size_t{126} : N - 1);
    std::memcpy(to, text.data(), n * sizeof(WCHAR));
    to[n] = 0;
}

// The text of a fixed member, up to its terminator or its end.
template <size_t N>
std::u16string_view FixedView(const WCHAR (&text)[N]) {
    size_t n = 0;
    while (n < N && text[n] != 0) ++n;
    return {text, n};
}

// The serial number a client passed, checked: null or longer than the
// library's limit is E_INVALIDARG.
HRESULT CheckSerial(const WCHAR* serial);

// Writes a service event (nothing when no module serves the class).
void LogServiceEvent(WORD type, WORD category, DWORD id, const std::u16string* text);

}  // namespace tarnwell
