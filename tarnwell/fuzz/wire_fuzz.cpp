// IPathMgmt's records as a client decodes them from a reply: the first
// byte picks the record, the rest is the data. Whatever decodes is freed
// as a client frees it; nothing may be read past the data or leaked.
#include <cstddef>
#include <cstdint>

#include "tarnwell/pathmgmt_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    com::WireReader r(data + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0: {
            _VD_INFO_BUFFER b{};
            tarnwell::wire::DecodeVirtualDisks(r, &b);
            tarnwell::FreeVirtualDisks(&b);
            break;
        }
        case 1: {
            _VD_PATH_INFO_ARRAY a{};
            tarnwell::wire::DecodePaths(r, &a);
            tarnwell::FreePaths(&a);
            break;
        }
        case 2: {
            _VD_LBP_DESCRIPTOR_LIST l{};
            tarnwell::wire::DecodeLBPolicies(r, &l);
            tarnwell::FreeLBPolicies(&l);
            break;
        }
        default: {
            _VREXDSM_INFO info{};
            tarnwell::wire::DecodeVrexDsmInfo(r, &info);
            break;
        }
        }
    } catch (const com::WireError&) {
    }
    if (com::LiveTaskAllocations() != 0) __builtin_trap();
    return 0;
}
