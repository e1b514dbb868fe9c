// A caller's serial number (any UTF-16 text) in the library's serial
// lookup query: the query parses, names ZANTOR_LUNINFO, and compares
// SerialNumber with exactly that text; and the same text, as a WMI value,
// formats without overrun as plain or quoted text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../src/internal.h"
#include "nt/ntdef.h"
#include "wmi/wql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string serial;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        // Text the channel carries: no terminator, no lone surrogate.
        if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) c = u'?';
        serial += c;
    }
    const std::u16string query = quillon::SerialQuery(serial);
    auto q = wmi::ParseWql(nt::Narrow(query));
    if (!q || q->className != "ZANTOR_LUNINFO" || !q->where || q->where->property != "SerialNumber") std::abort();
    const auto* literal = std::get_if<std::u16string>(&q->where->literal);
    if (!literal || *literal != serial) std::abort();

    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocStringLen(serial.data(), static_cast<UINT>(serial.size()));
    auto plain = quillon::VariantToText(v, true);
    auto quoted = quillon::VariantToText(v, false);
    if (!plain || !quoted || quoted->size() != plain->size() + 2) std::abort();
    WCHAR field[MAX_SERIAL_NUMBER_LENGTH];
    quillon::CopyText(field, MAX_SERIAL_NUMBER_LENGTH, *plain);
    if (field[MAX_SERIAL_NUMBER_LENGTH - 1] != 0 && plain->size() >= MAX_SERIAL_NUMBER_LENGTH) std::abort();
    VariantClear(&v);
    return 0;
}
