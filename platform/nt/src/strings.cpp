// UTF-16 strings: lengths, comparisons, counted strings, UTF-8 conversion.
#include <cstdio>

#include "nt/ntdef.h"

namespace {

constexpr USHORT kMaxUnicodeStringBytes = 0xFFFC;  // the largest even length that leaves room for a NUL

WCHAR UpcaseAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - (u'a' - u'A')) : c; }

}  // namespace

size_t WcsLen(PCWSTR s) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

// Order is by UTF-16 unit value. A shorter string sorts before its extensions because its NUL is
// less than any other unit, and strings are equal only if both reach NUL together.
int WcsCmp(PCWSTR a, PCWSTR b) {
    for (;; ++a, ++b) {
        if (*a != *b) return *a < *b ? -1 : 1;
        if (*a == 0) return 0;
    }
}

int WcsICmp(PCWSTR a, PCWSTR b) {
    for (;; ++a, ++b) {
        WCHAR x = UpcaseAscii(*a), y = UpcaseAscii(*b);
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

// A NUL common to both ends the comparison even before n, and n of 0 counts as equal.
int WcsNCmp(PCWSTR a, PCWSTR b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
        if (a[i] == 0) return 0;
    }
    return 0;
}

// dest borrows source without copying it, so source must outlive dest, and the const_cast gives no
// right to write to a literal through Buffer.
void RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source) {
    dest->Buffer = const_cast<PWSTR>(source);
    if (source == nullptr) {
        dest->Length = dest->MaximumLength = 0;
        return;
    }
    size_t bytes = WcsLen(source) * sizeof(WCHAR);
    // Lengths are 16-bit. A longer source is cut by Length alone, at 32766 units, while Buffer
    // still points at the whole text.
    if (bytes > kMaxUnicodeStringBytes) bytes = kMaxUnicodeStringBytes;
    dest->Length = static_cast<USHORT>(bytes);
    dest->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlCopyUnicodeString(PUNICODE_STRING dest, PCUNICODE_STRING source) {
    if (source == nullptr || source->Buffer == nullptr) {
        dest->Length = 0;
        return;
    }
    USHORT bytes = source->Length < dest->MaximumLength ? source->Length : dest->MaximumLength;
    // An odd limit is rounded down so that no half unit is copied: 5 bytes become 4.
    bytes &= static_cast<USHORT>(~1u);
    for (USHORT i = 0; i < bytes / sizeof(WCHAR); ++i) dest->Buffer[i] = source->Buffer[i];
    dest->Length = bytes;
    // The NUL is written only if room remains, so readers must go by Length: 6 bytes copied into a
    // 6-byte buffer leave no terminator.
    if (bytes + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[bytes / sizeof(WCHAR)] = 0;
}

// Appends all or nothing: on STATUS_BUFFER_TOO_SMALL dest is unchanged. With Length 14 and
// MaximumLength 16, two units would need 18 bytes and fail, while one unit fits exactly, without a
// NUL.
static NTSTATUS AppendUnits(PUNICODE_STRING dest, PCWSTR source, size_t units) {
    size_t bytes = units * sizeof(WCHAR);
    if (dest->Length + bytes > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    PWSTR at = dest->Buffer + dest->Length / sizeof(WCHAR);
    for (size_t i = 0; i < units; ++i) at[i] = source[i];
    dest->Length = static_cast<USHORT>(dest->Length + bytes);
    if (dest->Length + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[dest->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dest, PCWSTR source) {
    if (source == nullptr) return STATUS_SUCCESS;
    return AppendUnits(dest, source, WcsLen(source));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dest, PCUNICODE_STRING source) {
    // Length is tested before Buffer is used, so an empty source may have a null Buffer.
    if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
    return AppendUnits(dest, source->Buffer, source->Length / sizeof(WCHAR));
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    size_t na = a->Length / sizeof(WCHAR), nb = b->Length / sizeof(WCHAR);
    size_t n = na < nb ? na : nb;
    for (size_t i = 0; i < n; ++i) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (caseInsensitive) {
            x = UpcaseAscii(x);
            y = UpcaseAscii(y);
        }
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    // When the shared part agrees, the lengths in units decide: zantor against zant gives 6 - 4 =
    // 2. Callers should rely on the sign only.
    return static_cast<LONG>(na) - static_cast<LONG>(nb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    // Different lengths settle the answer at once, since case folding never changes the number of
    // units.
    if (a->Length != b->Length) return FALSE;
    return RtlCompareUnicodeString(a, b, caseInsensitive) == 0 ? TRUE : FALSE;
}

NTSTATUS RtlStringCbCopyW(PWSTR dest, size_t cbDest, PCWSTR source) {
    size_t cch = cbDest / sizeof(WCHAR);
    if (dest == nullptr || cch == 0) return STATUS_INVALID_PARAMETER;
    if (source == nullptr) source = u"";
    size_t i = 0;
    // One place is kept for the NUL. Testing source[i] after the loop tells a full fit from a cut:
    // three characters fit in four units, a fourth gives STATUS_BUFFER_OVERFLOW.
    for (; i + 1 < cch && source[i] != 0; ++i) dest[i] = source[i];
    dest[i] = 0;
    return source[i] == 0 ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCbCatW(PWSTR dest, size_t cbDest, PCWSTR source) {
    size_t cch = cbDest / sizeof(WCHAR);
    if (dest == nullptr || cch == 0) return STATUS_INVALID_PARAMETER;
    size_t used = 0;
    while (used < cch && dest[used] != 0) ++used;
    if (used == cch) return STATUS_INVALID_PARAMETER;  // the destination is not terminated within its size
    // Copying starts on the old NUL. If used is cch - 1, only a NUL fits, so a nonempty source
    // reports STATUS_BUFFER_OVERFLOW and the text stays as it was.
    return RtlStringCbCopyW(dest + used, (cch - used) * sizeof(WCHAR), source);
}

namespace nt {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower ten,
        // 0x200, give 0xDE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Does not check cp: a surrogate would be encoded in three bytes, so Narrow replaces those first.
// U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// Invalid UTF-8 (stray continuation bytes, truncated or overlong sequences,
// encoded surrogates, values above U+10FFFF) becomes U+FFFD, one per bad byte.
std::u16string Widen(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // need counts continuation bytes. min is the smallest value that requires this length,
        // which exposes overlong forms: C0 AF decodes to 0x2F, below 0x80.
        size_t need;
        char32_t cp, min;
        if ((b & 0xE0) == 0xC0) {
            need = 1, cp = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            need = 2, cp = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            need = 3, cp = b & 0x07, min = 0x10000;
        } else {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        bool ok = i + need < utf8.size();
        for (size_t k = 1; ok && k <= need; ++k) {
            auto c = static_cast<unsigned char>(utf8[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (c & 0x3F);
        }
        if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(static_cast<char16_t>(kReplacement));
            // Only the lead byte is skipped, so a valid character after a broken sequence
            // survives: C3 followed by x gives U+FFFD and x.
            ++i;
            continue;
        }
        AppendUtf16(out, cp);
        i += need + 1;
    }
    return out;
}

// Unpaired surrogates become U+FFFD.
std::string Narrow(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the low surrogate is then
            // skipped.
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace nt
