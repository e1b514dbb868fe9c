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

struct Spec {
    bool left = false, zero = false, plus = false, space = false, alt = false;
    int width = 0;
    int precision = -1;  // -1: none given
    enum Size { Default, Short, Long64, Narrow, Wide } size = Default;
};

void Pad(std::u16string& out, int n, char16_t c) {
    if (n > 0) out.append(static_cast<size_t>(n), c);
}

void EmitText(std::u16string& out, const Spec& spec, std::u16string_view text) {
    int pad = spec.width - static_cast<int>(text.size());
    if (!spec.left) Pad(out, pad, u' ');
    out.append(text);
    if (spec.left) Pad(out, pad, u' ');
}

void EmitInteger(std::u16string& out, const Spec& spec, uint64_t magnitude, bool negative, bool isSigned,
                 unsigned base, bool upper) {
    char16_t digits[32];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (uint64_t v = magnitude; v != 0; v /= base) digits[n++] = static_cast<char16_t>(set[v % base]);
    if (spec.precision < 0 && magnitude == 0) digits[n++] = u'0';

    std::u16string prefix;
    if (isSigned) {
        if (negative) prefix = u"-";
        else if (spec.plus) prefix = u"+";
        else if (spec.space) prefix = u" ";
    }
    if (spec.alt && magnitude != 0) {
        if (base == 16) prefix += upper ? u"0X" : u"0x";
        else if (base == 8 && spec.precision <= n) prefix += u"0";
    }
    int zeros = spec.precision > n ? spec.precision - n : 0;
    int length = static_cast<int>(prefix.size()) + zeros + n;
    if (spec.zero && !spec.left && spec.precision < 0 && spec.width > length) {
        zeros += spec.width - length;
        length = spec.width;
    }
    int pad = spec.width - length;
    if (!spec.left) Pad(out, pad, u' ');
    out += prefix;
    Pad(out, zeros, u'0');
    while (n > 0) out.push_back(digits[--n]);
    if (spec.left) Pad(out, pad, u' ');
}

std::u16string WideArg(PCWSTR s, int precision) {
    if (s == nullptr) return u"(null)";
    size_t n = 0;
    while ((precision < 0 || n < static_cast<size_t>(precision)) && s[n] != 0) ++n;
    return std::u16string(s, n);
}

std::u16string NarrowArg(PCSTR s, int precision) {
    if (s == nullptr) return u"(null)";
    size_t n = precision < 0 ? std::strlen(s) : strnlen(s, static_cast<size_t>(precision));
    return nt::Widen(std::string_view(s, n));
}

// narrowDefault: %s and %c without a size take narrow arguments.
std::u16string FormatCore(std::u16string_view fmt, bool narrowDefault, va_list ap) {
    std::u16string out;
    size_t i = 0;
    auto at = [&](size_t k) -> char16_t { return k < fmt.size() ? fmt[k] : 0; };
    while (i < fmt.size()) {
        char16_t c = fmt[i++];
        if (c != u'%') {
            out.push_back(c);
            continue;
        }
        Spec spec;
        for (;; ++i) {
            char16_t f = at(i);
            if (f == u'-') spec.left = true;
            else if (f == u'0') spec.zero = true;
            else if (f == u'+') spec.plus = true;
            else if (f == u' ') spec.space = true;
            else if (f == u'#') spec.alt = true;
            else break;
        }
        if (at(i) == u'*') {
            ++i;
            int w = va_arg(ap, int);
            if (w < 0) {
                spec.left = true;
                w = -w;
            }
            spec.width = w;
        } else {
            while (at(i) >= u'0' && at(i) <= u'9') spec.width = spec.width * 10 + (at(i++) - u'0');
        }
        if (at(i) == u'.') {
            ++i;
            spec.precision = 0;
            if (at(i) == u'*') {
                ++i;
                int p = va_arg(ap, int);
                spec.precision = p < 0 ? -1 : p;
            } else {
                while (at(i) >= u'0' && at(i) <= u'9') spec.precision = spec.precision * 10 + (at(i++) - u'0');
            }
        }
        if (at(i) == u'h') {
            spec.size = Spec::Short;
            ++i;
        } else if (at(i) == u'l' && at(i + 1) == u'l') {
            spec.size = Spec::Long64;
            i += 2;
        } else if (at(i) == u'l' || at(i) == u'w') {
            spec.size = Spec::Wide;  // for integers l is 32 bits, as Windows' long
            ++i;
        } else if (at(i) == u'I' && at(i + 1) == u'6' && at(i + 2) == u'4') {
            spec.size = Spec::Long64;
            i += 3;
        } else if (at(i) == u'I' && at(i + 1) == u'3' && at(i + 2) == u'2') {
            spec.size = Spec::Default;
            i += 3;
        } else if (at(i) == u'I') {
            spec.size = sizeof(void*) == 8 ? Spec::Long64 : Spec::Default;
            ++i;
        }
        char16_t conv = at(i);
        if (conv == 0) break;
        ++i;
        switch (conv) {
        case u'%':
            out.push_back(u'%');
            break;
        case u'd':
        case u'i': {
            int64_t v;
            if (spec.size == Spec::Long64) v = va_arg(ap, long long);
            else if (spec.size == Spec::Short) v = static_cast<short>(va_arg(ap, int));
            else v = va_arg(ap, int);
            uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            EmitInteger(out, spec, mag, v < 0, true, 10, false);
            break;
        }
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            uint64_t v;
            if (spec.size == Spec::Long64) v = va_arg(ap, unsigned long long);
            else if (spec.size == Spec::Short) v = static_cast<unsigned short>(va_arg(ap, unsigned));
            else v = va_arg(ap, unsigned);
            unsigned base = conv == u'u' ? 10 : conv == u'o' ? 8 : 16;
            EmitInteger(out, spec, v, false, false, base, conv == u'X');
            break;
        }
        case u'p': {
            Spec p;
            p.width = p.precision = static_cast<int>(2 * sizeof(void*));
            EmitInteger(out, p, reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false, false, 16, true);
            break;
        }
        case u'c':
        case u'C': {
            bool narrow = spec.size == Spec::Short ||
                          (spec.size != Spec::Wide && ((conv == u'c') == narrowDefault));
            int v = va_arg(ap, int);
            char16_t ch = narrow ? static_cast<char16_t>(static_cast<unsigned char>(v)) : static_cast<char16_t>(v);
            EmitText(out, spec, std::u16string_view(&ch, 1));
            break;
        }
        case u's':
        case u'S': {
            bool narrow = spec.size == Spec::Short ||
                          (spec.size != Spec::Wide && ((conv == u's') == narrowDefault));
            std::u16string text = narrow ? NarrowArg(va_arg(ap, PCSTR), spec.precision)
                                         : WideArg(va_arg(ap, PCWSTR), spec.precision);
            EmitText(out, spec, text);
            break;
        }
        default:  // not a conversion: keep it as written
            out.append(fmt.substr(i - 1, 1));
            break;
        }
    }
    return out;
}

NTSTATUS CopyTruncated(PWSTR dest, size_t cch, const std::u16string& text) {
    if (dest == nullptr || cch == 0 || cch > 0x7FFFFFFF) return STATUS_INVALID_PARAMETER;
    size_t n = text.size() < cch - 1 ? text.size() : cch - 1;
    std::memcpy(dest, text.data(), n * sizeof(WCHAR));
    dest[n] = 0;
    return n == text.size() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

std::u16string FormatWV(PCWSTR format, va_list ap) {
    if (format == nullptr) return {};
    return FormatCore(std::u16string_view(format, WcsLen(format)), false, ap);
}

}  // namespace

NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string text = FormatWV(format, ap);
    va_end(ap);
    return CopyTruncated(dest, cbDest / sizeof(WCHAR), text);
}

NTSTATUS RtlStringCbVPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, va_list args) {
    va_list ap;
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
