// What the driver reads of the device identification page (the identifier
// list MPIO hands over at claim) and of a pass-through answer's sense
// area. Byte 0 picks the reader; the rest is the record, exactly.
#include <cstdint>
#include <vector>

#include "dsm_scsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<UCHAR> record(data + 1, data + size);
    if (data[0] & 1) {
        // The caller always hands a whole list header.
        if (record.size() < offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers)) return 0;
        // Size never claims more than the bytes there are (MPIO's copy).
        auto* list = reinterpret_cast<STORAGE_DEVICE_ID_DESCRIPTOR*>(record.data());
        if (list->Size > record.size()) list->Size = static_cast<ULONG>(record.size());
        USHORT group = 0;
        DsmTargetPortGroupOfList(list, &group);
    } else {
        const SENSE_DATA* sense = DsmPassThroughSense(record.data(), static_cast<ULONG>(record.size()));
        if (sense) {
            const auto* at = reinterpret_cast<const UCHAR*>(sense);
            if (at < record.data() || at + sizeof(SENSE_DATA) > record.data() + record.size()) __builtin_trap();
        }
    }
    return 0;
}
