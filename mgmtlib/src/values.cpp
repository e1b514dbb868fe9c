// Reading WMI values: properties by type, VARIANTs as text, safe arrays,
// enumerations and the names that address a LUN.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "internal.h"

namespace quillon {

// The readers share one route: GetValue fetches a property into a VARIANT, the reader checks or
// converts its type, and a value of an unusable type becomes WBEM_E_TYPE_MISMATCH. Passing an
// empty `where` keeps failures out of the log. The number and text readers write their output only
// on success, so a caller's default survives a failed read. TaskAllocZero serves records with a
// head and a run of elements; its block comes from CoTaskMemAlloc, so it must be released with
// CoTaskMemFree, and null means a refused count or no memory.
void* TaskAllocZero(size_t head, uint64_t count, size_t element) {
    // Counts come from WMI; no record of the library reaches a million
    // entries, and beyond that the size is not even tried.
    constexpr uint64_t kMaxCount = 1u << 20;
    size_t body = 0, total = 0;
    // The count is tested first, so the cast to size_t loses nothing: 1048576 entries still pass,
    // 1048577 do not.
    if (count > kMaxCount || __builtin_mul_overflow(static_cast<size_t>(count), element, &body) ||
        __builtin_add_overflow(head, body, &total))
        return nullptr;
    void* p = CoTaskMemAlloc(total);
    if (p) std::memset(p, 0, total);
    return p;
}

// Capacity counts characters including the terminator: "abcdef" into a field of 4 leaves "abc" and
// a zero.
void CopyText(WCHAR* field, size_t capacity, std::u16string_view text) {
    if (capacity == 0) return;
    const size_t n = std::min(text.size(), capacity - 1);
    std::copy_n(text.data(), n, field);
    field[n] = 0;
}

// The field needs no terminator if it is completely filled. The result is a view into the caller's
// memory and must not outlive it.
std::u16string_view TextOf(const WCHAR* s, size_t capacity) {
    size_t n = 0;
    while (n < capacity && s[n]) ++n;
    return {s, n};
}

std::u16string DoubleBackslashes(std::u16string_view s) {
    std::u16string out;
    out.reserve(s.size() + 8);
    for (char16_t c : s) {
        out += c;
        if (c == u'\\') out += u'\\';
    }
    return out;
}

// Escaping keeps a quote inside the text from ending the literal: a"b\c becomes "a\"b\\c".
std::u16string WqlLiteral(std::u16string_view text) {
    std::u16string out = u"\"";
    for (char16_t c : text) {
        if (c == u'\\' || c == u'"') out += u'\\';
        out += c;
    }
    return out + u"\"";
}

std::u16string SerialQuery(std::u16string_view serial) {
    return u"SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = " + WqlLiteral(serial);
}

// False means the type is not an integer or boolean, and *out is then left alone.
bool VariantU32(const VARIANT& v, ULONG* out) {
    switch (v.vt) {
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    // These four types are all 32 bits wide in the same union storage, so a VT_I4 of -1 reads as
    // 0xFFFFFFFF.
    case VT_UINT: *out = v.ulVal; return true;
    case VT_UI1: *out = v.bVal; return true;
    // Sign-extended: -1 gives 0xFFFFFFFF, while a VT_UI2 of 0xFFFF gives 65535.
    case VT_I2: *out = static_cast<ULONG>(static_cast<LONG>(v.iVal)); return true;
    case VT_UI2: *out = v.uiVal; return true;
    // VARIANT_TRUE is -1, so it is brought to 1 here.
    case VT_BOOL: *out = v.boolVal ? 1 : 0; return true;
    default: return false;
    }
}

// The VARIANT is cleared first, so it must already be initialised, and one that holds a value may
// be passed again. A property without a value still succeeds, as VT_NULL, and each reader decides
// what that means.
HRESULT GetValue(IWbemClassObject* o, const char16_t* name, std::u16string_view where, VARIANT* v, CIMTYPE* type) {
    VariantClear(v);
    HRESULT hr = o ? o->Get(name, 0, v, type, nullptr) : WBEM_E_INVALID_PARAMETER;
    if (FAILED(hr) && !where.empty()) Log(where, hr);
    return hr;
}

namespace {

// A value that is there but of no use to the caller.
HRESULT Mismatch(std::u16string_view where) {
    if (!where.empty()) Log(where, WBEM_E_TYPE_MISMATCH);
    return WBEM_E_TYPE_MISMATCH;
}

}  // namespace

HRESULT ReadU32(IWbemClassObject* o, const char16_t* name, std::u16string_view where, ULONG* out) {
    Var v;
    HRESULT hr = GetValue(o, name, where, &v);
    if (FAILED(hr)) return hr;
    return VariantU32(v.v, out) ? S_OK : Mismatch(where);
}

HRESULT ReadU64(IWbemClassObject* o, const char16_t* name, std::u16string_view where, ULONGLONG* out) {
    Var v;
    HRESULT hr = GetValue(o, name, where, &v);
    if (FAILED(hr)) return hr;
    // A null BSTR skips this branch and ends as a mismatch, because VariantU32 does not take
    // VT_BSTR.
    if (v.v.vt == VT_BSTR && v.v.bstrVal) {
        // uint64 comes as decimal text.
        ULONGLONG value = 0;
        const char16_t* p = v.v.bstrVal;
        if (!*p) return Mismatch(where);
        for (; *p; ++p) {
            // The limit is tested before multiplying. With the last digit 5, a value of
            // 1844674407370955161 passes and yields the 64-bit maximum; with 6 the limit drops to
            // ...160 and the text is refused. Signs and spaces are refused too.
            if (*p < u'0' || *p > u'9' || value > (std::numeric_limits<ULONGLONG>::max() - (*p - u'0')) / 10)
                return Mismatch(where);
            value = value * 10 + static_cast<ULONGLONG>(*p - u'0');
        }
        *out = value;
        return S_OK;
    }
    // Widened from an unsigned 32-bit value, so a VT_I4 of -1 becomes 4294967295.
    ULONG small = 0;
    if (!VariantU32(v.v, &small)) return Mismatch(where);
    *out = small;
    return S_OK;
}

HRESULT ReadBool(IWbemClassObject* o, const char16_t* name, std::u16string_view where, bool* out) {
    ULONG value = 0;
    HRESULT hr = ReadU32(o, name, where, &value);
    if (SUCCEEDED(hr)) *out = value != 0;
    return hr;
}

// Succeeds for more than strings: VT_NULL gives "<null>" and a VT_I4 of 5 gives "5 (0x5)". Only
// the types for which VariantToText returns no text are a mismatch.
HRESULT ReadString(IWbemClassObject* o, const char16_t* name, std::u16string_view where, std::u16string* out) {
    Var v;
    HRESULT hr = GetValue(o, name, where, &v);
    if (FAILED(hr)) return hr;
    auto text = VariantToText(v.v, true);
    if (!text) return Mismatch(where);
    *out = std::move(*text);
    return S_OK;
}

// A text too long for the field is cut and still counts as success.
HRESULT ReadText(IWbemClassObject* o, const char16_t* name, std::u16string_view where, WCHAR* field, size_t capacity) {
    std::u16string s;
    HRESULT hr = ReadString(o, name, where, &s);
    if (SUCCEEDED(hr)) CopyText(field, capacity, s);
    return hr;
}

HRESULT ReadObject(IWbemClassObject* o, const char16_t* name, std::u16string_view where, ComPtr<IWbemClassObject>* out) {
    Var v;
    HRESULT hr = GetValue(o, name, where, &v);
    if (FAILED(hr)) return hr;
    if (v.v.vt != VT_UNKNOWN || !v.v.punkVal) return Mismatch(where);
    hr = v.v.punkVal->QueryInterface(IID_IWbemClassObject, out->PutVoid());
    if (FAILED(hr) && !where.empty()) Log(where, hr);
    return hr;
}

HRESULT ReadObjects(IWbemClassObject* o, const char16_t* name, std::u16string_view where, size_t max,
                    std::vector<ComPtr<IWbemClassObject>>* out) {
    Var v;
    HRESULT hr = GetValue(o, name, where, &v);
    if (FAILED(hr)) return hr;
    // Cleared only once the property was fetched; a failed fetch leaves the old contents.
    out->clear();
    if (v.v.vt != (VT_ARRAY | VT_UNKNOWN) || !v.v.parray) return WBEM_E_TYPE_MISMATCH;
    // These starting bounds describe an empty array, so a bound that cannot be read counts as no
    // elements.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(v.v.parray, 1, &lo);
    SafeArrayGetUBound(v.v.parray, 1, &hi);
    const size_t n = hi >= lo ? static_cast<size_t>(hi - lo + 1) : 0;
    // The vector is sized first because SafeArrayToArray fills existing slots, then trimmed to
    // what was really copied. With 5 elements and a max of 3, the first 3 are kept.
    out->resize(std::min(n, max));
    out->resize(SafeArrayToArray(v.v.parray, out->data(), out->size()));
    return S_OK;
}

HRESULT ReadBytes(IWbemClassObject* o, const char16_t* name, std::u16string_view where, UCHAR* out, size_t capacity) {
    Var v;
    HRESULT hr = GetValue(o, name, where, &v);
    if (FAILED(hr)) return hr;
    if (v.v.vt == VT_NULL) return S_OK;  // no value: the bytes stay zero
    if (v.v.vt != (VT_ARRAY | VT_UI1) || !v.v.parray) return Mismatch(where);
    // The count is not passed on: an array larger than `capacity` copies nothing and still returns
    // S_OK, so the caller zeroes the bytes beforehand.
    SafeArrayToBytes(v.v.parray, out, capacity);
    return S_OK;
}

// Copies up to `capacity` elements and returns how many slots were filled, stopping at the first
// element that cannot be read.
size_t SafeArrayToArray(SAFEARRAY* array, ComPtr<IWbemClassObject>* elements, size_t capacity) {
    LONG lo = 0, hi = -1;
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lo)) ||
        FAILED(SafeArrayGetUBound(array, 1, &hi)))
        return 0;
    size_t copied = 0;
    for (LONG i = lo; i <= hi && copied < capacity; ++i) {
        IUnknown* u = nullptr;
        if (FAILED(SafeArrayGetElement(array, &i, &u))) break;  // the element gains a reference
        elements[copied].Reset();
        // An empty element still takes a slot, so positions match the array and callers must
        // expect null pointers. QueryInterface adds its own reference, hence the Release of the
        // one from SafeArrayGetElement.
        if (u) {
            u->QueryInterface(IID_IWbemClassObject, elements[copied].PutVoid());
            u->Release();
        }
        ++copied;
    }
    return copied;
}

// Unlike SafeArrayToArray, an array that does not fit is refused whole, not cut. A failure midway
// also returns 0, though earlier bytes have been written by then.
size_t SafeArrayToBytes(SAFEARRAY* array, UCHAR* bytes, size_t capacity) {
    LONG lo = 0, hi = -1;
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lo)) ||
        FAILED(SafeArrayGetUBound(array, 1, &hi)))
        return 0;
    const size_t n = hi >= lo ? static_cast<size_t>(hi - lo + 1) : 0;
    if (n > capacity) return 0;
    for (LONG i = lo; i <= hi; ++i) {
        UCHAR b = 0;
        if (FAILED(SafeArrayGetElement(array, &i, &b))) return 0;
        // The index counts from the lower bound: an array with bounds 5 to 7 fills bytes 0 to 2.
        bytes[i - lo] = b;
    }
    return n;
}

namespace {

std::u16string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::u16string Printf(const char* format, ...) {
    // Output beyond 127 characters is cut; vsnprintf still terminates it.
    char buffer[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return std::u16string(buffer, buffer + std::strlen(buffer));
}

}  // namespace

// `plain` drops the quotes around strings and turns arrays of shorts into text instead of a number
// list. No value means a recognised type that has no text form; types not listed give "Invalid
// Entry".
std::optional<std::u16string> VariantToText(const VARIANT& v, bool plain) {
    switch (v.vt) {
    case VT_NULL: return u"<null>";
    // Going through USHORT keeps the hex at 16 bits: -1 prints as "-1 (0xFFFF)".
    case VT_I2: return Printf("%d (0x%X)", v.iVal, static_cast<unsigned>(static_cast<USHORT>(v.iVal)));
    case VT_I4: return Printf("%d (0x%X)", static_cast<int>(v.lVal), static_cast<unsigned>(v.lVal));
    case VT_R4: return Printf("%10.4f", static_cast<double>(v.fltVal));
    case VT_R8: return Printf("%10.4f", v.dblVal);
    case VT_BSTR: {
        std::u16string s = v.bstrVal ? std::u16string(v.bstrVal, SysStringLen(v.bstrVal)) : std::u16string();
        // A text stops at its first terminator, as a C string would.
        s = std::u16string(s.c_str());
        return plain ? s : u"\"" + s + u"\"";
    }
    case VT_BOOL: return v.boolVal ? u"TRUE" : u"FALSE";
    case VT_UI1:
        // Control characters are shown by number only; 65 prints as "'A' (65, 0x41)".
        if (v.bVal < 32) return Printf("%d (0x%X)", v.bVal, v.bVal);
        return Printf("'%c' (%d, 0x%X)", v.bVal, v.bVal, v.bVal);
    case VT_ARRAY | VT_I2: {
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(v.parray, 1, &lo);
        SafeArrayGetUBound(v.parray, 1, &hi);
        std::vector<SHORT> e;
        for (LONG i = lo; i <= hi; ++i) {
            SHORT x = 0;
            SafeArrayGetElement(v.parray, &i, &x);
            e.push_back(x);
        }
        if (!plain) {
            if (e.empty()) return u"<empty array>";
            std::u16string s;
            for (size_t i = 0; i < e.size(); ++i) s += (i ? u"," : u"") + Printf("%hd", e[i]);
            return s;
        }
        if (e.empty()) return u"<empty>";
        bool control = false;
        // One element from 1 to 31 makes the whole array print as hex. Zeros do not count, since
        // they may be mere padding.
        for (SHORT x : e) control |= x >= 1 && x <= 31;
        std::u16string s;
        if (!control) {
            // Zeros are dropped wherever they stand: 65, 0, 66 gives "AB".
            for (SHORT x : e)
                if (x) s += static_cast<char16_t>(x);
            return s;
        }
        // Only trailing zeros are left out: 1, 0, 2, 0 gives "01:00:02:", with the final colon
        // kept.
        size_t last = 0;
        for (size_t i = 0; i < e.size(); ++i)
            if (e[i]) last = i + 1;
        for (size_t i = 0; i < last; ++i) s += Printf("%.02x:", static_cast<unsigned>(static_cast<USHORT>(e[i])) & 0xFFFF);
        return s;
    }
    case VT_ARRAY | VT_UNKNOWN: {
        LONG lo = 0, hi = -1;
        SafeArrayGetLBound(v.parray, 1, &lo);
        SafeArrayGetUBound(v.parray, 1, &hi);
        if (hi < lo) return u"<empty>";
        std::u16string s;
        for (LONG i = lo; i <= hi; ++i) {
            // Starts as null, so an element that cannot be fetched is listed as empty.
            IUnknown* u = nullptr;
            SafeArrayGetElement(v.parray, &i, &u);
            s += Printf(u ? "%d element\t" : "%d element is empty\t", static_cast<int>(i));
            if (u) u->Release();
        }
        return s;
    }
    case VT_UNKNOWN:
    case VT_ARRAY | VT_I4:
    case VT_ARRAY | VT_R4:
    case VT_ARRAY | VT_R8:
    case VT_ARRAY | VT_BSTR:
    case VT_ARRAY | VT_DISPATCH:
    case VT_ARRAY | VT_BOOL:
    case VT_ARRAY | VT_UI1: return std::nullopt;
    default: return u"Invalid Entry";
    }
}

// Shallow leaves out instances of derived classes. The call returns before the results are there,
// so an error may show only in NextOne, and the enumerator can be walked just once.
HRESULT EnumClass(IWbemServices* s, const char16_t* cls, ComPtr<IEnumWbemClassObject>* e) {
    Bstr name(cls);
    return s->CreateInstanceEnum(name.b, WBEM_FLAG_SHALLOW | WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY,
                                 nullptr, e->Put());
}

HRESULT ExecWql(IWbemServices* s, std::u16string_view wql, ComPtr<IEnumWbemClassObject>* e) {
    Bstr lang(u"WQL"), query(wql);
    return s->ExecQuery(lang.b, query.b, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, e->Put());
}

// Waits without a time limit. S_OK means that an object was delivered; the end of the enumeration
// is WBEM_S_FALSE, itself a success code, so a loop must compare with S_OK and not use SUCCEEDED.
HRESULT NextOne(IEnumWbemClassObject* e, ComPtr<IWbemClassObject>* o) {
    o->Reset();
    IWbemClassObject* got = nullptr;
    ULONG n = 0;
    HRESULT hr = e->Next(static_cast<LONG>(WBEM_INFINITE), 1, &got, &n);
    if (n == 1 && got) {
        o->Attach(got);
        return S_OK;
    }
    // S_OK without an object is turned into the end code, or a caller would go on with a null
    // pointer.
    return hr == S_OK ? WBEM_S_FALSE : hr;
}

// Builds the name as a quoted string with its backslashes doubled: A\B_0 becomes "A\\B_0", quotes
// included.
HRESULT QuotedInstanceName(IWbemClassObject* o, std::u16string_view where, std::u16string* out) {
    std::u16string name;
    HRESULT hr = ReadString(o, u"InstanceName", where, &name);
    if (FAILED(hr)) return hr;
    *out = u"\"" + DoubleBackslashes(name) + u"\"";
    return S_OK;
}

}  // namespace quillon
