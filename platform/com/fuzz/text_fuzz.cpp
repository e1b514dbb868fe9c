// Text a COM client reads from outside: GUID texts from the registry and
// WMI, numbers and booleans in BSTRs converted by VariantChangeType. The
// input's bytes are UTF-16 code units (little-endian pairs).

#include <cstdlib>
#include <cstring>
#include <vector>

#include "com/com.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<OLECHAR> text(size / 2 + 1, 0);
    if (size >= 2) std::memcpy(text.data(), data, (size / 2) * 2);

    GUID g{};
    CLSIDFromString(text.data(), &g);
    IIDFromString(text.data(), &g);

    VARIANT src;
    VariantInit(&src);
    src.vt = VT_BSTR;
    src.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(size / 2));
    static const VARTYPE targets[] = {VT_I1, VT_UI1, VT_I2, VT_UI2, VT_I4, VT_UI4, VT_INT, VT_UINT,
                                      VT_I8, VT_UI8, VT_R4, VT_R8, VT_BOOL, VT_BSTR, VT_EMPTY, VT_NULL};
    for (VARTYPE vt : targets) {
        VARIANT out;
        VariantInit(&out);
        if (SUCCEEDED(VariantChangeType(&out, &src, 0, vt))) {
            // What came out goes back to text and in again.
            VARIANT back;
            VariantInit(&back);
            VariantChangeType(&back, &out, VARIANT_ALPHABOOL, VT_BSTR);
            VariantClear(&back);
        }
        VariantClear(&out);
    }
    VariantClear(&src);
    if (com::LiveBstrs() != 0 || com::LiveTaskAllocations() != 0) std::abort();
    return 0;
}
