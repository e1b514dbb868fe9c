// What the driver writes and reads in binary that its tests decode or
// build: error-log entries, and the storage device descriptor a path
// arrives with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/ntddk.h"
#include "mpio/dsm_interface.h"

namespace dsm_test {

// One error-log entry as the driver wrote it.
struct DriverEvent {
    // The undecoded bytes of the whole entry, for checks on parts that have no field here.
    std::vector<uint8_t> raw;
    uint8_t majorFunction = 0;
    uint16_t dumpDataSize = 0;
    // The count the packet declares; strings can hold fewer when the entry ends early.
    uint16_t numberOfStrings = 0;
    uint16_t stringOffset = 0;
    uint16_t eventCategory = 0;
    uint32_t id = 0;
    uint32_t area = 0;
    std::vector<uint32_t> dump;
    std::vector<std::u16string> strings;
};

inline DriverEvent DecodeEvent(const uint8_t* entry, size_t size) {
    DriverEvent e;
    e.raw.assign(entry, entry + size);
    IO_ERROR_LOG_PACKET p;
    std::memcpy(&p, entry, std::min(size, sizeof(p)));
    e.majorFunction = p.MajorFunctionCode;
    e.dumpDataSize = p.DumpDataSize;
    e.numberOfStrings = p.NumberOfStrings;
    e.stringOffset = p.StringOffset;
    e.eventCategory = p.EventCategory;
    e.id = static_cast<uint32_t>(p.ErrorCode);
    e.area = p.UniqueErrorValue;
    // Dump words are read from byte 40 until the declared size or the entry runs out, and an
    // incomplete word is dropped: a DumpDataSize of 10 gives two words, and an entry of 46 bytes
    // gives at most one.
    for (size_t i = 0; i < p.DumpDataSize / 4u && 40 + 4 * i + 4 <= size; ++i) {
        uint32_t w;
        std::memcpy(&w, entry + 40 + 4 * i, 4);
        e.dump.push_back(w);
    }
    size_t at = p.StringOffset;
    // Strings lie back to back from StringOffset, each ended by a zero character. An empty string
    // still takes its place in the list, and one cut off by the end of the entry is kept as far as
    // it goes.
    for (size_t i = 0; i < p.NumberOfStrings && at + 2 <= size; ++i) {
        std::u16string s;
        for (;;) {
            if (at + 2 > size) break;
            char16_t c;
            std::memcpy(&c, entry + at, 2);
            at += 2;
            if (c == 0) break;
            s.push_back(c);
        }
        e.strings.push_back(s);
    }
    return e;
}

// The storage device descriptor a path arrives with.
struct DescriptorSpec {
    std::string serial;
    bool hasSerial = true;
    ULONG busType = BusTypeFibre;
    std::string vendor = "KORVEL  ";
    std::string product = "LUN             ";
};

inline std::vector<uint8_t> MakeDescriptor(const DescriptorSpec& shape) {
    const size_t header = offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties);
    std::vector<uint8_t> bytes(header, 0);
    auto append = [&bytes](const std::string& text) {
        ULONG at = static_cast<ULONG>(bytes.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return at;
    };
    ULONG vendor = append(shape.vendor);
    ULONG product = append(shape.product);
    ULONG revision = append("7310");
    // Offset 0 tells the reader that there is no serial number; an empty serial with hasSerial set
    // still gets a real offset, to its terminator.
    ULONG serial = shape.hasSerial ? append(shape.serial) : 0;
    // The header is addressed only after the last append, because growing the vector can move its
    // bytes.
    auto* d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(bytes.data());
    d->Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    d->Size = static_cast<ULONG>(bytes.size());
    d->VendorIdOffset = vendor;
    d->ProductIdOffset = product;
    d->ProductRevisionOffset = revision;
    d->SerialNumberOffset = serial;
    d->BusType = shape.busType;
    return bytes;
}

}  // namespace dsm_test
