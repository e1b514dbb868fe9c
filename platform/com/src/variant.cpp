// VARIANT: initialisation, clearing, copying and the type conversions.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "internal.h"

namespace {

bool ScalarType(VARTYPE t) {
    switch (t) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
        return true;
    default:
        return false;
    }
}

// Element types a SAFEARRAY in a VARIANT may have.
bool ArrayElementType(VARTYPE t) { return t == VT_VARIANT || (ScalarType(t) && t != VT_EMPTY && t != VT_NULL); }

// A tag may be a scalar, VT_BYREF to a scalar or a VARIANT, or VT_ARRAY with or without VT_BYREF.
// VT_VARIANT alone is refused, and VT_EMPTY and VT_NULL allow no flag. VariantClear and the
// copying functions check this before they read the union.
bool ValidTag(VARTYPE vt) {
    const VARTYPE base = vt & VT_TYPEMASK;
    const VARTYPE flags = vt & ~VT_TYPEMASK;
    if (flags & ~(VT_ARRAY | VT_BYREF)) return false;
    if (flags & VT_ARRAY) return ArrayElementType(base);
    if (flags & VT_BYREF) return base == VT_VARIANT || (ScalarType(base) && base != VT_EMPTY && base != VT_NULL);
    return ScalarType(base);
}

// Deref, the caller, has already dealt with arrays and VARIANTs, and its own callers with invalid
// tags, so the default covers only 8-byte types.
size_t ValueSize(VARTYPE base) {
    switch (base) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    default: return 8;  // I8, UI8, R8, DATE, CY
    }
}

// The value a VT_BYREF VARIANT points at, as a VARIANT that owns nothing.
HRESULT Deref(const VARIANT* src, VARIANT* out) {
    *out = *src;
    if (!(src->vt & VT_BYREF)) return S_OK;
    if (src->byref == nullptr) return E_INVALIDARG;
    const VARTYPE vt = src->vt & ~VT_BYREF;
    if (vt == VT_VARIANT) {
        const VARIANT* inner = src->pvarVal;
        // One level of indirection is followed. Refusing an inner VT_BYREF means the result never
        // needs a second Deref, as CopyValue requires.
        if ((inner->vt & VT_BYREF) || !ValidTag(inner->vt)) return DISP_E_BADVARTYPE;
        *out = *inner;
        return S_OK;
    }
    out->vt = vt;
    out->llVal = 0;
    if (vt & VT_ARRAY)
        out->parray = *src->pparray;
    else
        std::memcpy(&out->llVal, src->byref, ValueSize(vt));
    return S_OK;
}

// A deep copy of a VARIANT that is not VT_BYREF into an uninitialised one.
HRESULT CopyValue(VARIANT* dest, const VARIANT* src) {
    // Starts as a bitwise copy and replaces the owned pointer in the local, so dest is written
    // only on success and its old, possibly uninitialised, content is never read.
    VARIANT v = *src;
    if (src->vt & VT_ARRAY) {
        HRESULT hr = SafeArrayCopy(src->parray, &v.parray);
        if (FAILED(hr)) return hr;
    } else if (src->vt == VT_BSTR) {
        if (src->bstrVal != nullptr) {
            // Copying by byte length keeps embedded nulls and an odd trailing byte.
            v.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal),
                                              SysStringByteLen(src->bstrVal));
            if (v.bstrVal == nullptr) return E_OUTOFMEMORY;
        }
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal != nullptr) {
        src->punkVal->AddRef();
    }
    *dest = v;
    return S_OK;
}

// Puts `value` (owned) into dest, clearing dest first; on failure `value`
// is freed and dest stays as it was.
HRESULT Replace(VARIANT* dest, VARIANT* value) {
    // VariantClear refuses a dest with an invalid tag or a locked array. On success ownership
    // moves by bitwise copy, so the caller must not clear value afterwards.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        VariantClear(value);
        return hr;
    }
    *dest = *value;
    return S_OK;
}

// ---------------------------------------------------------------- numbers

using Int = __int128;

// The flag real selects the field that counts: d when set, i otherwise. The 128-bit i holds the
// whole range of both VT_I8 and VT_UI8. fromBool remembers a VT_BOOL source, which converts
// differently to unsigned integers and to text.
struct Number {
    bool real = false;
    Int i = 0;
    double d = 0;
    bool fromBool = false;
    int digits = 15;  // significant digits of a real in text: 7 for VT_R4
};

bool IsSpace(OLECHAR c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t k = 0; k < a.size(); ++k) {
        OLECHAR x = a[k], y = b[k];
        if (x >= u'A' && x <= u'Z') x = static_cast<OLECHAR>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<OLECHAR>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

// Decimal text: optional sign, digits with an optional fraction and
// exponent, surrounding blanks. Integers are kept exactly.
HRESULT ParseNumber(std::u16string_view text, Number* out) {
    text = Trim(text);
    std::string ascii;
    ascii.reserve(text.size());
    for (OLECHAR c : text) {
        // This must precede the cast to char, which could cut a wide character down to an
        // unrelated ASCII one.
        if (c > 0x7F) return DISP_E_TYPEMISMATCH;
        ascii.push_back(static_cast<char>(c));
    }
    size_t pos = 0;
    bool negative = false;
    if (pos < ascii.size() && (ascii[pos] == '+' || ascii[pos] == '-')) negative = ascii[pos++] == '-';
    const size_t start = pos;
    // Counts digits on both sides of the point, so "5." and ".5" are numbers while "." or a bare
    // sign is not.
    size_t digits = 0;
    bool real = false;
    while (pos < ascii.size() && ascii[pos] >= '0' && ascii[pos] <= '9') ++pos, ++digits;
    if (pos < ascii.size() && ascii[pos] == '.') {
        real = true;
        ++pos;
        while (pos < ascii.size() && ascii[pos] >= '0' && ascii[pos] <= '9') ++pos, ++digits;
    }
    if (digits == 0) return DISP_E_TYPEMISMATCH;
    if (pos < ascii.size() && (ascii[pos] == 'e' || ascii[pos] == 'E')) {
        real = true;
        ++pos;
        if (pos < ascii.size() && (ascii[pos] == '+' || ascii[pos] == '-')) ++pos;
        size_t expDigits = 0;
        while (pos < ascii.size() && ascii[pos] >= '0' && ascii[pos] <= '9') ++pos, ++expDigits;
        if (expDigits == 0) return DISP_E_TYPEMISMATCH;
    }
    if (pos != ascii.size()) return DISP_E_TYPEMISMATCH;

    Number n;
    if (!real) {
        // Saturates far beyond any target's range, which then overflows.
        constexpr Int kCap = static_cast<Int>(1) << 100;
        Int v = 0;
        for (size_t k = start; k < pos; ++k) {
            // Testing before the multiplication keeps v below ten times 2^100, well inside 128
            // bits, however long the text is.
            if (v < kCap) v = v * 10 + (ascii[k] - '0');
        }
        n.i = negative ? -v : v;
    } else {
        double d = 0;
        // Parsing starts after the sign because from_chars accepts no leading plus; the sign is
        // put back below.
        auto [end, ec] = std::from_chars(ascii.data() + start, ascii.data() + pos, d);
        if (ec == std::errc::result_out_of_range) {
            // Too small rounds to zero; too large overflows every target.
            if (std::fabs(d) < 1.0) d = 0;
            else return DISP_E_OVERFLOW;
        } else if (ec != std::errc() || end != ascii.data() + pos) {
            return DISP_E_TYPEMISMATCH;
        }
        n.real = true;
        n.d = negative ? -d : d;
    }
    *out = n;
    return S_OK;
}

// The two words stand for the values VT_BOOL uses, -1 and 0. Other text is read as a number, so
// "2" becomes true in ConvertScalar. ToNumber calls this only for a VT_BOOL target, so "True" does
// not convert to an integer.
HRESULT ParseBool(std::u16string_view text, Number* out) {
    std::u16string_view t = Trim(text);
    if (EqualsNoCase(t, u"True")) {
        out->i = -1;
        return S_OK;
    }
    if (EqualsNoCase(t, u"False")) {
        out->i = 0;
        return S_OK;
    }
    return ParseNumber(text, out);
}

// The value of a non-array, non-interface source as a number.
HRESULT ToNumber(const VARIANT* s, VARTYPE target, Number* n) {
    switch (s->vt) {
    case VT_EMPTY: n->i = 0; return S_OK;
    case VT_BOOL: n->i = s->boolVal; n->fromBool = true; return S_OK;
    case VT_I1: n->i = static_cast<signed char>(s->cVal); return S_OK;
    case VT_UI1: n->i = s->bVal; return S_OK;
    case VT_I2: n->i = s->iVal; return S_OK;
    case VT_UI2: n->i = s->uiVal; return S_OK;
    case VT_I4: n->i = s->lVal; return S_OK;
    case VT_INT: n->i = s->intVal; return S_OK;
    case VT_UI4: n->i = s->ulVal; return S_OK;
    case VT_UINT: n->i = s->uintVal; return S_OK;
    case VT_I8: n->i = s->llVal; return S_OK;
    case VT_UI8: n->i = s->ullVal; return S_OK;
    case VT_R4: n->real = true; n->d = s->fltVal; n->digits = 7; return S_OK;
    case VT_R8: n->real = true; n->d = s->dblVal; return S_OK;
    case VT_DATE: n->real = true; n->d = s->date; return S_OK;
    case VT_BSTR: {
        // The length comes from the BSTR, not from a terminator, so an embedded null reaches the
        // parser and is refused there. A null BSTR has length 0 and counts as empty text.
        std::u16string_view text(s->bstrVal ? s->bstrVal : u"", SysStringLen(s->bstrVal));
        return target == VT_BOOL ? ParseBool(text, n) : ParseNumber(text, n);
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

// An integer target's value from a number, with the range check.
HRESULT ToInteger(const Number& n, Int lo, Int hi, bool isUnsigned, Int* out) {
    // For VT_UI1, True is -1 and gives 255 + 1 - 1 = 255, where the range check below would refuse
    // -1.
    if (n.fromBool && isUnsigned) {
        // True is all bits set, as the integer conversions of a boolean give it.
        *out = n.i == 0 ? 0 : (n.i < 0 ? hi + 1 + n.i : n.i);
        return S_OK;
    }
    Int v = n.i;
    if (n.real) {
        if (!std::isfinite(n.d)) return DISP_E_OVERFLOW;
        // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
        const double r = std::nearbyint(n.d);  // half to even
        // A coarse limit of plus or minus 2^64 before the cast; the exact range follows. 2^64
        // itself passes here and is then refused by v > hi.
        if (r < -1.8446744073709552e19 || r > 1.8446744073709552e19) return DISP_E_OVERFLOW;
        v = static_cast<Int>(r);
    }
    if (v < lo || v > hi) return DISP_E_OVERFLOW;
    *out = v;
    return S_OK;
}

std::u16string NumberText(const Number& n, USHORT flags) {
    // Without either flag a boolean is written as its number, so True gives "-1".
    if (n.fromBool && (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))) return n.i ? u"True" : u"False";
    std::string s;
    if (n.real) {
        char buf[64];
        // The digit count hides binary noise: the float 0.1 prints as 0.1 with 7 digits, where 15
        // would show 0.100000001490116. Large values switch to an exponent, so the double 1e15
        // gives "1E+15".
        std::snprintf(buf, sizeof buf, "%.*G", n.digits, n.d);
        s = buf;
    } else {
        Int v = n.i;
        const bool negative = v < 0;
        if (negative) v = -v;
        // Digits come out lowest first and go in at the front; testing at the end lets 0 produce
        // "0".
        do {
            s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
            v /= 10;
        } while (v != 0);
        if (negative) s.insert(s.begin(), '-');
    }
    return std::u16string(s.begin(), s.end());
}

// Converts a non-array, non-interface source to a scalar target.
HRESULT ConvertScalar(const VARIANT* s, USHORT flags, VARTYPE vt, VARIANT* out) {
    // out keeps the tag VT_EMPTY until the conversion has succeeded, so after an early return
    // VariantClear in VariantChangeType finds nothing to free.
    VariantInit(out);
    if (s->vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (vt == VT_EMPTY) return S_OK;
    // A date's text is a calendar date, which this set does not write.
    if (s->vt == VT_DATE && vt == VT_BSTR) return DISP_E_TYPEMISMATCH;
    Number n;
    HRESULT hr = ToNumber(s, vt, &n);
    if (FAILED(hr)) return hr;
    Int v = 0;
    switch (vt) {
    case VT_BOOL:
        out->boolVal = (n.real ? n.d != 0 : n.i != 0) ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    case VT_BSTR: {
        // VT_EMPTY counts as 0 for numbers, but its text is an empty string, not "0".
        const std::u16string text = s->vt == VT_EMPTY ? std::u16string() : NumberText(n, flags);
        out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (out->bstrVal == nullptr) return E_OUTOFMEMORY;
        break;
    }
    case VT_R4:
        if (n.real) {
            if (std::isfinite(n.d) && std::fabs(n.d) > std::numeric_limits<float>::max()) return DISP_E_OVERFLOW;
            out->fltVal = static_cast<float>(n.d);
        } else {
            out->fltVal = static_cast<float>(n.i);
        }
        break;
    case VT_R8:
        out->dblVal = n.real ? n.d : static_cast<double>(n.i);
        break;
// Each case takes its range from type. A source value of 300 overflows VT_UI1, and so does -1 from
// a VT_I2, while True gives 255 through isUnsigned.
#define KMP_INT_CASE(tag, type, member, isUnsigned)                                                              \
    case tag:                                                                                                    \
        hr = ToInteger(n, std::numeric_limits<type>::min(), std::numeric_limits<type>::max(), isUnsigned, &v); \
        if (FAILED(hr)) return hr;                                                                               \
        out->member = static_cast<type>(v);                                                                      \
        break;
        KMP_INT_CASE(VT_I1, int8_t, cVal, false)
        KMP_INT_CASE(VT_UI1, uint8_t, bVal, true)
        KMP_INT_CASE(VT_I2, int16_t, iVal, false)
        KMP_INT_CASE(VT_UI2, uint16_t, uiVal, true)
        KMP_INT_CASE(VT_I4, int32_t, lVal, false)
        KMP_INT_CASE(VT_INT, int32_t, intVal, false)
        KMP_INT_CASE(VT_UI4, uint32_t, ulVal, true)
        KMP_INT_CASE(VT_UINT, uint32_t, uintVal, true)
        KMP_INT_CASE(VT_I8, int64_t, llVal, false)
        KMP_INT_CASE(VT_UI8, uint64_t, ullVal, true)
#undef KMP_INT_CASE
    default:
        return DISP_E_TYPEMISMATCH;
    }
    out->vt = vt;
    return S_OK;
}

// VT_CY, VT_DATE and VT_ERROR are refused as scalar targets even when the source has the same
// type. Arrays of them are accepted, though VariantChangeType only copies an array to its own tag.
bool ConvertibleTarget(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
    case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_BOOL: case VT_BSTR:
    case VT_UNKNOWN: case VT_DISPATCH:
        return true;
    default:
        return (vt & VT_ARRAY) && !(vt & VT_BYREF) && ArrayElementType(vt & VT_TYPEMASK);
    }
}

}  // namespace

// Ignores the previous content and frees nothing, so a VARIANT that may own something needs
// VariantClear instead.
void VariantInit(VARIANT* v) {
    if (v == nullptr) return;
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) return E_INVALIDARG;
    if (!ValidTag(v->vt)) return DISP_E_BADVARTYPE;
    // A VT_BYREF VARIANT does not own its target, so only its own tag and pointer are reset.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            HRESULT hr = SafeArrayDestroy(v->parray);
            // A locked array cannot be destroyed; returning before VariantInit leaves v owning it,
            // so the clear can be repeated after the unlock.
            if (FAILED(hr)) return hr;
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if ((v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) && v->punkVal != nullptr) {
            v->punkVal->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    // Copying onto itself must stop here, since clearing dest would free the source.
    if (dest == src) return S_OK;
    if (!ValidTag(src->vt)) return DISP_E_BADVARTYPE;
    // src has passed its check before dest loses its value. If the copy fails after this clear,
    // dest is left VT_EMPTY.
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) return hr;
    // Only the pointer is copied, so both VARIANTs refer to the same storage; VariantCopyInd
    // fetches the value instead.
    if (src->vt & VT_BYREF) {
        *dest = *src;
        return S_OK;
    }
    return CopyValue(dest, src);
}

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!ValidTag(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT value;
    HRESULT hr = Deref(src, &value);
    if (FAILED(hr)) return hr;
    VARIANT copy;
    // The copy is complete before Replace clears dest, so dest may be src itself or own what src
    // refers to. value is only borrowed and must not be cleared.
    hr = CopyValue(&copy, &value);
    if (FAILED(hr)) return hr;
    return Replace(dest, &copy);
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
    if (dest == nullptr || src == nullptr) return E_INVALIDARG;
    if (!ValidTag(src->vt) || !ConvertibleTarget(vt)) return DISP_E_BADVARTYPE;
    VARIANT s;
    HRESULT hr = Deref(src, &s);
    if (FAILED(hr)) return hr;

    // The result is built apart from dest, so a conversion in place works and a failed one leaves
    // dest unchanged.
    VARIANT result;
    VariantInit(&result);
    // Equal tags, arrays included, need only a deep copy; arrays are never converted between
    // element types.
    if (s.vt == vt) {
        hr = CopyValue(&result, &s);
    } else if ((s.vt & VT_ARRAY) || (vt & VT_ARRAY)) {
        hr = DISP_E_TYPEMISMATCH;
    } else if (vt == VT_NULL) {
        hr = (s.vt == VT_UNKNOWN || s.vt == VT_DISPATCH) ? DISP_E_TYPEMISMATCH : S_OK;
        result.vt = VT_NULL;
    } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (s.vt != VT_UNKNOWN && s.vt != VT_DISPATCH) {
            hr = DISP_E_TYPEMISMATCH;
        } else {
            // The query returns a counted reference, and the tag makes result its owner, so
            // Replace can hand it to dest. A null interface pointer stays null and succeeds.
            result.vt = vt;
            hr = s.punkVal == nullptr ? S_OK
                                      : s.punkVal->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch,
                                                                  reinterpret_cast<void**>(&result.punkVal));
        }
    } else if (s.vt == VT_UNKNOWN || s.vt == VT_DISPATCH) {
        hr = DISP_E_TYPEMISMATCH;
    } else {
        hr = ConvertScalar(&s, flags, vt, &result);
    }
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    return Replace(dest, &result);
}

// The locale has no effect: numbers and booleans are read and written the same way for every lcid.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID /*lcid*/, USHORT flags, VARTYPE vt) {
    return VariantChangeType(dest, src, flags, vt);
}
