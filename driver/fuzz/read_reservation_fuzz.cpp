// READ RESERVATION answers: the additional length against the bytes
// returned, then the holder's key.
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsm_scsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64) size = 64;
    // The answer in a buffer of its own size, so that a read past it is seen.
    std::vector<UCHAR> answer(data, data + size);
    BOOLEAN present = TRUE;
    UCHAR key[8];
    const NTSTATUS status = DsmParseReadReservation(answer.empty() ? nullptr : answer.data(),
                                                    static_cast<ULONG>(answer.size()), &present, key);
    if (!NT_SUCCESS(status) && present) __builtin_trap();
    if (present && (size < 16 || std::memcmp(key, answer.data() + 8, 8) != 0)) __builtin_trap();
    if (!present) {
        for (UCHAR b : key)
            if (b) __builtin_trap();
    }
    return 0;
}
