// GUIDs as text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".

#include <cstring>

#include "internal.h"

namespace {

// Converts GUIDs to and from their braced text. Parsing walks a position through the string with
// Expect and ReadHex, and formatting writes the same layout in upper case for the buffer,
// allocated and std::u16string variants. The length is 32 digits, 4 hyphens and 2 braces, without
// the terminator.
constexpr int kGuidChars = 38;

int HexDigit(OLECHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hexadecimal digits at text[*pos].
bool ReadHex(LPCOLESTR text, int* pos, int digits, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        // The terminator is no hexadecimal digit, so a text that is too short fails here before
        // anything past its end is read. For "1F", v goes 0, 1, then 1 * 16 + 15 = 31.
        int d = HexDigit(text[*pos]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
        ++*pos;
    }
    *out = v;
    return true;
}

bool Expect(LPCOLESTR text, int* pos, OLECHAR c) {
    if (text[*pos] != c) return false;
    ++*pos;
    return true;
}

// Parses the braced form; the text must end after the closing brace.
bool ParseGuid(LPCOLESTR text, GUID* out) {
    // Built in a local, so *out keeps its old value when the text turns out to be malformed.
    GUID g{};
    int pos = 0;
    uint32_t v = 0;
    if (!Expect(text, &pos, u'{') || !ReadHex(text, &pos, 8, &v)) return false;
    g.Data1 = v;
    if (!Expect(text, &pos, u'-') || !ReadHex(text, &pos, 4, &v)) return false;
    g.Data2 = static_cast<USHORT>(v);
    if (!Expect(text, &pos, u'-') || !ReadHex(text, &pos, 4, &v)) return false;
    g.Data3 = static_cast<USHORT>(v);
    if (!Expect(text, &pos, u'-')) return false;
    for (int i = 0; i < 8; ++i) {
        // The last 8 bytes are written as 2, a hyphen and 6, each byte in storage order.
        if (i == 2 && !Expect(text, &pos, u'-')) return false;
        if (!ReadHex(text, &pos, 2, &v)) return false;
        g.Data4[i] = static_cast<UCHAR>(v);
    }
    if (!Expect(text, &pos, u'}') || text[pos] != 0) return false;
    *out = g;
    return true;
}

// Needs room for 39 characters, terminator included; callers must make sure of that.
void Format(REFGUID g, OLECHAR* out) {
    static const char kHex[] = "0123456789ABCDEF";
    int pos = 0;
    auto put = [&](uint32_t v, int digits) {
        // Starts at the highest digit: 0x1F with 2 digits shifts by 4 for "1", then by 0 for "F".
        // Leading zeros are kept.
        for (int i = digits - 1; i >= 0; --i) out[pos++] = static_cast<OLECHAR>(kHex[(v >> (4 * i)) & 0xF]);
    };
    out[pos++] = u'{';
    put(g.Data1, 8);
    out[pos++] = u'-';
    put(g.Data2, 4);
    out[pos++] = u'-';
    put(g.Data3, 4);
    out[pos++] = u'-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) out[pos++] = u'-';
        put(g.Data4[i], 2);
    }
    out[pos++] = u'}';
    out[pos] = 0;
}

HRESULT AllocText(REFGUID g, LPOLESTR* text) {
    // The caller owns the text and frees it with CoTaskMemFree.
    if (text == nullptr) return E_INVALIDARG;
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(OLECHAR)));
    if (*text == nullptr) return E_OUTOFMEMORY;
    Format(g, *text);
    return S_OK;
}

}  // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR text, int cchMax) {
    // A buffer of 38 characters is refused, as the terminator needs the 39th; the returned count
    // includes it as well.
    if (text == nullptr || cchMax < kGuidChars + 1) return 0;
    Format(guid, text);
    return kGuidChars + 1;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return AllocText(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return AllocText(iid, text); }

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
    if (clsid == nullptr) return E_INVALIDARG;
    // Null text is accepted and means the null GUID. Malformed text differs by function:
    // CO_E_CLASSSTRING here, E_INVALIDARG in IIDFromString.
    if (text == nullptr) {
        *clsid = CLSID_NULL;
        return S_OK;
    }
    return ParseGuid(text, clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
    if (iid == nullptr) return E_INVALIDARG;
    if (text == nullptr) {
        *iid = IID_NULL;
        return S_OK;
    }
    return ParseGuid(text, iid) ? S_OK : E_INVALIDARG;
}

namespace com {

std::u16string GuidText(REFGUID guid) {
    OLECHAR text[kGuidChars + 1];
    Format(guid, text);
    // The explicit length leaves the terminator out of the string.
    return std::u16string(text, kGuidChars);
}

}  // namespace com
