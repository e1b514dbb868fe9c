// printf-style formatting into UTF-16.
//
// The format is UTF-16. In the wide routines %s and %c take UTF-16 and %S
// and %C take narrow (UTF-8) arguments; %hs/%hc are always narrow and
// %ls/%ws/%lc/%wc always wide. In RtlStringCbPrintfA the roles of %s and
// %S swap, as in the narrow C library. Integer sizes follow Windows: long
// is 32 bits, ll and I64 are 64 bits, I is pointer-sized, h is 16 bits.
#include <cstdarg>
#include <cstring>

#include "nt/ntdef.h"

namespace {

// What one field says between its percent sign and its conversion character. FormatCore parses
// into a fresh one per field; EmitText and EmitInteger lay out by it.
struct FieldSpecifier {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = 0;
    int precision = -1;  // -1: none given
    // h sets Short, which also marks %s and %c as narrow; l and w set Wide, which the integer
    // conversions treat like Default.
    enum Size { Default, Short, Long64, Narrow, Wide } size = Default;
};

void Pad(std::u16string& out, int n, char16_t c) {
    if (n > 0) out.append(static_cast<size_t>(n), c);
}

void EmitText(std::u16string& out, const FieldSpecifier& field, std::u16string_view text) {
    int pad = field.width - static_cast<int>(text.size());
    if (!field.left) Pad(out, pad, u' ');
    out.append(text);
    if (field.left) Pad(out, pad, u' ');
}

void EmitInteger(std::u16string& out, const FieldSpecifier& field, uint64_t magnitude, bool negative, bool isSigned,
                 unsigned base, bool upper) {
    char16_t digits[32];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Digits come out lowest first and are read back from the end below. The longest case, 64 bits
    // in octal, takes 22 places.
    for (uint64_t v = magnitude; v != 0; v /= base) digits[n++] = static_cast<char16_t>(set[v % base]);
    // The loop yields no digit for zero, so one is added here unless a precision was given: %.0d
    // of 0 prints nothing.
    if (field.precision < 0 && magnitude == 0) digits[n++] = u'0';

    std::u16string prefix;
    if (isSigned) {
        if (negative) prefix = u"-";
        else if (field.plus) prefix = u"+";
        else if (field.space) prefix = u" ";
    }
    // Zero gets no prefix, so %#x of 0 is plain 0. Octal adds its 0 only when the precision does
    // not already supply one: 8 has the digits 10 and gives 010.
    if (field.alt && magnitude != 0) {
        if (base == 16) prefix += upper ? u"0X" : u"0x";
        else if (base == 8 && field.precision <= n) prefix += u"0";
    }
    int zeros = field.precision > n ? field.precision - n : 0;
    int length = static_cast<int>(prefix.size()) + zeros + n;
    // The zero flag counts only without - and without a precision. The fill goes between prefix
    // and digits: -42 with %05d has length 3, so two zeros are added, giving -0042.
    if (field.zero && !field.left && field.precision < 0 && field.width > length) {
        zeros += field.width - length;
        length = field.width;
    }
    int pad = field.width - length;
    if (!field.left) Pad(out, pad, u' ');
    out += prefix;
    Pad(out, zeros, u'0');
    while (n > 0) out.push_back(digits[--n]);
    if (field.left) Pad(out, pad, u' ');
}

std::u16string WideArg(PCWSTR s, int precision) {
    if (s == nullptr) return u"(null)";
    size_t n = 0;
    while ((precision < 0 || n < static_cast<size_t>(precision)) && s[n] != 0) ++n;
    return std::u16string(s, n);
}

// The precision limits the bytes read from s, before conversion, and strnlen does not look past
// them.
std::u16string NarrowArg(PCSTR s, int precision) {
    if (s == nullptr) return u"(null)";
    size_t n = precision < 0 ? std::strlen(s) : strnlen(s, static_cast<size_t>(precision));
    return nt::Widen(std::string_view(s, n));
}

// narrowDefault: %s and %c without a size take narrow arguments.
std::u16string FormatCore(std::u16string_view fmt, bool narrowDefault, va_list ap) {
    // Copies plain text and, at each percent sign, parses flags, width, precision, size and
    // conversion in that order. Arguments are taken as they are met, so a * consumes its int
    // before the value is read.
    std::u16string out;
    size_t i = 0;
    // Past the end this gives 0, which matches no flag, digit or size letter, so the look-ahead
    // below needs no bounds checks.
    auto at = [&](size_t k) -> char16_t { return k < fmt.size() ? fmt[k] : 0; };
    while (i < fmt.size()) {
        char16_t c = fmt[i++];
        if (c != u'%') {
            out.push_back(c);
            continue;
        }
        FieldSpecifier field;
        for (;; ++i) {
            char16_t f = at(i);
            if (f == u'-') field.left = true;
            else if (f == u'0') field.zero = true;
            else if (f == u'+') field.plus = true;
            else if (f == u' ') field.space = true;
            else if (f == u'#') field.alt = true;
            else break;
        }
        if (at(i) == u'*') {
            ++i;
            int w = va_arg(ap, int);
            // A negative width argument means left alignment: -4 with the value 1 gives 1 and
            // three spaces.
            if (w < 0) {
                field.left = true;
                w = -w;
            }
            field.width = w;
        } else {
            while (at(i) >= u'0' && at(i) <= u'9') field.width = field.width * 10 + (at(i++) - u'0');
        }
        if (at(i) == u'.') {
            ++i;
            field.precision = 0;
            if (at(i) == u'*') {
                ++i;
                int p = va_arg(ap, int);
                field.precision = p < 0 ? -1 : p;
            } else {
                while (at(i) >= u'0' && at(i) <= u'9') field.precision = field.precision * 10 + (at(i++) - u'0');
            }
        }
        // Longer sizes are tried before the shorter ones they start with, ll before l and I64
        // before I; otherwise their remainder would be taken for the conversion character.
        if (at(i) == u'h') {
            field.size = FieldSpecifier::Short;
            ++i;
        } else if (at(i) == u'l' && at(i + 1) == u'l') {
            field.size = FieldSpecifier::Long64;
            i += 2;
        } else if (at(i) == u'l' || at(i) == u'w') {
            field.size = FieldSpecifier::Wide;  // for integers l is 32 bits, as Windows' long
            ++i;
        } else if (at(i) == u'I' && at(i + 1) == u'6' && at(i + 2) == u'4') {
            field.size = FieldSpecifier::Long64;
            i += 3;
        } else if (at(i) == u'I' && at(i + 1) == u'3' && at(i + 2) == u'2') {
            field.size = FieldSpecifier::Default;
            i += 3;
        } else if (at(i) == u'I') {
            field.size = sizeof(void*) == 8 ? FieldSpecifier::Long64 : FieldSpecifier::Default;
            ++i;
        }
        char16_t conv = at(i);
        // The format ended inside a field, which is dropped; the text so far is returned.
        if (conv == 0) break;
        ++i;
        switch (conv) {
        case u'%':
            out.push_back(u'%');
            break;
        case u'd':
        case u'i': {
            int64_t v;
            // Arguments narrower than int arrive promoted, so h reads an int and then cuts it:
            // 70000 becomes 4464.
            if (field.size == FieldSpecifier::Long64) v = va_arg(ap, long long);
            else if (field.size == FieldSpecifier::Short) v = static_cast<short>(va_arg(ap, int));
            else v = va_arg(ap, int);
            // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose
            // positive counterpart int64_t cannot hold.
            uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            EmitInteger(out, field, mag, v < 0, true, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            uint64_t v;
            if (field.size == FieldSpecifier::Long64) v = va_arg(ap, unsigned long long);
            else if (field.size == FieldSpecifier::Short) v = static_cast<unsigned short>(va_arg(ap, unsigned));
            else v = va_arg(ap, unsigned);
            unsigned base = conv == u'u' ? 10 : conv == u'o' ? 8 : 16;
            EmitInteger(out, field, v, false, false, base, conv == u'X');
            break;
        }
        case u'p': {
            // A new specifier replaces the parsed one, so flags and width in the format have no
            // effect. The precision fills with zeros to the full pointer size, 16 digits on a
            // 64-bit build.
            FieldSpecifier p;
            p.width = p.precision = static_cast<int>(2 * sizeof(void*));
            EmitInteger(out, p, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, false, 16, true);
            break;
        }
        case u'c':
        case u'C': {
            // An h, l or w size decides first; otherwise the case of the letter is matched against
            // narrowDefault. When that is false, %c is wide and %C narrow.
            bool narrow = field.size == FieldSpecifier::Short ||
                          (field.size != FieldSpecifier::Wide && ((conv == u'c') == narrowDefault));
            int v = va_arg(ap, int);
            char16_t ch = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
            EmitText(out, field, std::u16string_view(&ch, 1));
            break;
        }
        case u's':
        case u'S': {
            bool narrow = field.size == FieldSpecifier::Short ||
                          (field.size != FieldSpecifier::Wide && ((conv == u's') == narrowDefault));
            std::u16string text = narrow ? NarrowArg(va_arg(ap, PCSTR), field.precision)
                                         : WideArg(va_arg(ap, PCWSTR), field.precision);
            EmitText(out, field, text);
            break;
        }
        default:  // not a conversion: keep it as written
            // Only the conversion character is output, so %q gives q, and no value argument is
            // taken.
            out.append(fmt.substr(i - 1, 1));
            break;
        }
    }
    return out;
}

// Shared ending of the wide printf routines. Bad arguments leave dest untouched. Otherwise dest
// gets up to cch - 1 units and a NUL, even when STATUS_BUFFER_OVERFLOW reports a cut.
NTSTATUS CopyTruncated(PWSTR dest, size_t cch, const std::u16string& text) {
    if (dest == nullptr || cch == 0 || cch > 0x7FFFFFFF) return STATUS_INVALID_PARAMETER;
    size_t n = text.size() < cch - 1 ? text.size() : cch - 1;
    std::memcpy(dest, text.data(), n * sizeof(WCHAR));
    dest[n] = 0;
    return n == text.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

}  // namespace

namespace nt {
// Formatting advances ap, and va_end stays with the caller. A null format reads no arguments.
std::u16string FormatWV(PCWSTR format, va_list ap) {
    if (format == nullptr) return {};
    return FormatCore(std::u16string_view(format, WcsLen(format)), false, ap);
}
}  // namespace nt

using nt::FormatWV;

NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string text = FormatWV(format, ap);
    va_end(ap);
    return CopyTruncated(dest, cbDest / sizeof(WCHAR), text);
}

NTSTATUS RtlStringCbVPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, va_list args) {
    va_list ap;
    // Formatting uses up a copy, so the caller's list keeps its position.
    va_copy(ap, args);
    std::u16string text = FormatWV(format, ap);
    va_end(ap);
    return CopyTruncated(dest, cbDest / sizeof(WCHAR), text);
}

NTSTATUS RtlStringCchPrintfW(PWSTR dest, size_t cchDest, PCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string text = FormatWV(format, ap);
    va_end(ap);
    return CopyTruncated(dest, cchDest, text);
}

NTSTATUS RtlStringCbPrintfA(PSTR dest, size_t cbDest, PCSTR format, ...) {
    if (dest == nullptr || cbDest == 0 || cbDest > 0x7FFFFFFF) return STATUS_INVALID_PARAMETER;
    // Going through UTF-16 lets FormatCore serve both widths. The result is converted back before
    // it is measured, as cbDest counts bytes.
    std::u16string wideFormat = nt::Widen(format ? format : "");
    va_list ap;
    va_start(ap, format);
    std::string text = nt::Narrow(FormatCore(wideFormat, true, ap));
    va_end(ap);
    size_t n = text.size() < cbDest - 1 ? text.size() : cbDest - 1;
    if (n < text.size()) {
        // Do not cut a UTF-8 sequence in two.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
    return n == text.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

namespace nt {
std::u16string FormatW(PCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string text = FormatWV(format, ap);
    va_end(ap);
    return text;
}
}  // namespace nt
