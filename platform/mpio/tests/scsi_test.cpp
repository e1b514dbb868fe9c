// Decoding of read and write CDBs, as the driver, MPIO's engine and the
// lab's storage systems share it.
#include <gtest/gtest.h>

#include <array>

#include "mpio/scsi.h"

namespace {

// Each row runs through all five helpers, so the rows for other commands also pin down what the
// helpers return when there is no block address or count.
TEST(Cdb, ReadsAndWritesInTheirFourSizes) {
    struct Case {
        const char* what;
        // Bytes left out of a row are zero.
        std::array<UCHAR, 16> cdb;
        bool read, write;
        ULONGLONG lba;
        ULONG blocks;
        // Zero means that the opcode alone does not fix the length.
        UCHAR length;
    };
    // READ(6) keeps only the low five bits of byte 1: 0x3F becomes 0x1F, giving 0x1F1234. A zero
    // count means 256 blocks only in the 6-byte forms.
    const Case cases[] = {
        {"READ(6), 21-bit address", {0x08, 0x3F, 0x12, 0x34, 0x05}, true, false, 0x1F1234, 5, 6},
        {"WRITE(6), 0 blocks means 256", {0x0A, 0x00, 0x00, 0x10, 0x00}, false, true, 0x10, 256, 6},
        {"READ(10)", {0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x01, 0x00}, true, false, 0x01020304, 256, 10},
        {"WRITE(10)", {0x2A, 0, 0, 0, 0, 0x07, 0, 0, 0x08}, false, true, 7, 8, 10},
        {"READ(12)", {0xA8, 0, 0, 0, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00}, true, false, 0x1000, 0x10000, 12},
        {"WRITE(12)", {0xAA, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x02}, false, true, 0xFFFFFFFFull, 2, 12},
        {"READ(16)", {0x88, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x09, 0, 0, 0, 0x20}, true, false, 0x0100000000000009ull, 0x20, 16},
        {"WRITE(16)", {0x8A, 0, 0, 0, 0, 0x02, 0, 0, 0, 0, 0x00, 0x01, 0x00, 0x00}, false, true, 0x200000000ull, 0x10000, 16},
        {"WRITE AND VERIFY(10) moves data but is not a plain write",
         {0x2E, 0, 0, 0, 0, 0x03, 0, 0, 0x04}, false, false, 3, 4, 10},
        {"TEST UNIT READY", {0x00}, false, false, 0, 0, 6},
        {"INQUIRY", {0x12, 0x01, 0x80, 0x00, 0xFF}, false, false, 0, 0, 6},
        {"vendor-specific 0xC0: any length", {0xC0}, false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CdbIsRead(c.cdb[0]), c.read) << c.what;
        EXPECT_EQ(CdbIsWrite(c.cdb[0]), c.write) << c.what;
        EXPECT_EQ(CdbLogicalBlock(c.cdb.data()), c.lba) << c.what;
        // INQUIRY has 0xFF in byte 4, where READ(6) keeps its count, yet must yield 0 blocks, so
        // the opcode has to be checked before decoding.
        EXPECT_EQ(CdbTransferBlocks(c.cdb.data()), c.blocks) << c.what;
        EXPECT_EQ(CdbLengthOf(c.cdb[0]), c.length) << c.what;
    }
}

}  // namespace
