// What the snap-in makes of the service's records and of a typed weight,
// on any bytes: a path record (its texts need not end inside their
// arrays), a disk record's numbers, the path menu's rules over a few such
// rows, and the weight parser on any text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "node_texts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const ULONG policy = data[0] % 10;
    ++data, --size;

    std::vector<lomarin::PathTexts> rows;
    while (size >= sizeof(_VD_PATH_INFO) && rows.size() < 4) {
        _VD_PATH_INFO record;
        std::memcpy(&record, data, sizeof record);
        lomarin::PathTexts row;
        lomarin::FillPathTexts(record, policy, &row);
        rows.push_back(row);
        data += sizeof record, size -= sizeof record;
    }
    std::vector<const lomarin::PathTexts*> all;
    for (const auto& r : rows) all.push_back(&r);
    for (const auto& r : rows)
        for (UINT command : {32771u, 32772u, 32773u, 32774u, 32775u, 32798u, 32799u})
            (void)lomarin::PathCommandGrayed(command, r, all, policy);

    // A disk record's numbers (its text pointers stay null).
    _VD_INFO disk{};
    const size_t n = std::min(size, offsetof(_VD_INFO, szDiskInstance));
    std::memcpy(&disk, data, n);
    std::memcpy(&disk.uiDiskSize, data, std::min(size, sizeof disk.uiDiskSize));
    std::memcpy(&disk.DiskID, data, std::min(size, sizeof disk.DiskID));
    std::memcpy(&disk.LBPolicy, data, std::min(size, sizeof disk.LBPolicy));
    std::memcpy(&disk.uiFilerCfMode, data, std::min(size, sizeof disk.uiFilerCfMode));
    lomarin::DiskTexts texts;
    lomarin::FillDiskTexts(disk, &texts);

    std::vector<WCHAR> typed(size / 2 + 1, 0);
    std::memcpy(typed.data(), data, (size / 2) * 2);
    (void)lomarin::ParseWeight(typed.data());
    return 0;
}
