// The small helpers: release numbers, IPv4 text, strings, work items and
// the WMI data-block writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsm_model.h"
#include "kernel/test_host.h"

namespace {

TEST(ParseRelease, PacksComponentsFromTheTopByte) {
    struct Case {
        const char* text;
        ULONG value;
    };
    // Each component is added at its own byte: "7.3.1" is 7 << 24 plus 3 << 16 plus 1 << 8. For
    // "1.300", 300 is 0x12C, so 0x012C0000 is added to 0x01000000 and gives 0x022C0000. All ones
    // stands for "no release found".
    const Case cases[] = {
        {"7.3.1", 0x07030100u},
        {"7.3.1P2", 0x07030100u},       // the run ends at the first other character
        {"8.0", 0x08000000u},
        {" 7.2", 0x07020000u},          // leading spaces belong to the run
        {"7.3 1", 0x07030000u},         // a space ends the run once a dot was seen
        {"1.2.3.4", 0x01020304u},
        {"1.2.3.4.5.6", 0x01020304u},   // past the fourth, components are ignored
        {"1.300", 0x022C0000u},         // added unmasked: 300 spills into the top byte
        {"4294967295.1", 0xFF010000u},  // unsigned all the way
        {"", 0xFFFFFFFFu},
        {"release 7", 0xFFFFFFFFu},
        {"0.0.0", 0xFFFFFFFFu},         // a result of 0 counts as none
        {"...", 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DsmParseRelease(c.text), c.value) << '"' << c.text << '"';
    }
    // A null text is answered like one without a number, so callers need no check of their own.
    EXPECT_EQ(DsmParseRelease(nullptr), 0xFFFFFFFFu);
}

TEST(FormatIPv4, DottedTextWithOptionalPort) {
    kernel::TestHost host;
    char text[32];
    // The first octet is the top byte: 0xC0, 0xA8, 0x0A, 0x01 read 192.168.10.1. A port of 0 means
    // none and drops the colon too.
    EXPECT_EQ(DsmFormatIPv4(0xC0A80A01u, 3260, text, sizeof(text)), STATUS_SUCCESS);
    EXPECT_STREQ(text, "192.168.10.1:3260");
    EXPECT_EQ(DsmFormatIPv4(0x0A000001u, 0, text, sizeof(text)), STATUS_SUCCESS);
    EXPECT_STREQ(text, "10.0.0.1");
    // Address 0 is refused even with a port, as are a missing buffer and an empty one.
    EXPECT_EQ(DsmFormatIPv4(0, 3260, text, sizeof(text)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DsmFormatIPv4(0x0A000001u, 0, nullptr, sizeof(text)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DsmFormatIPv4(0x0A000001u, 0, text, 0), STATUS_INVALID_PARAMETER);
    // Room for seven characters and the terminator. The overflow is reported, yet the buffer still
    // holds a terminated string, cut short.
    char small[8];
    EXPECT_EQ(DsmFormatIPv4(0xC0A80A01u, 3260, small, sizeof(small)), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::strlen(small), 7u);
}

TEST(Strings, AllocateCompareAndConvert) {
    kernel::TestHost host;
    UNICODE_STRING s{};
    // Sizes are in bytes. Two bytes are refused although they would hold a lone terminator; three
    // is the smallest size taken, and it is kept as given, not rounded to whole characters.
    EXPECT_EQ(DsmAllocString(NonPagedPool, &s, 2), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(DsmAllocString(NonPagedPool, &s, 3), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 3);
    EXPECT_EQ(s.Buffer[0], 0);
    EXPECT_EQ(host.kernel().OutstandingByTag(DSM_TAG_STRING), 1u);
    // Freeing also clears the pointer and the size, so the string does not keep pointing at
    // released memory.
    DsmFreeString(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.MaximumLength, 0);

    // The comparison is exact: case counts, and a string that is only the beginning of the other
    // is not equal.
    EXPECT_TRUE(DsmCompareWide(u"abc", u"abc"));
    EXPECT_FALSE(DsmCompareWide(u"abc", u"ABC"));
    EXPECT_FALSE(DsmCompareWide(u"abc", u"abcd"));
    EXPECT_TRUE(DsmCompareWide(u"", u""));

    WCHAR wide[4];
    // The size is in bytes: 8 bytes are four wide characters, three of text and the terminator.
    // Cutting the text short counts as success.
    EXPECT_EQ(DsmCopyNarrowToWide(wide, sizeof(wide), "abcdef"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(wide), u"abc");  // truncated to the buffer, terminated
    EXPECT_EQ(DsmCopyNarrowToWide(wide, sizeof(wide), nullptr), STATUS_UNSUCCESSFUL);
    // One byte cannot hold even a wide terminator, so this fails and is not cut short.
    EXPECT_EQ(DsmCopyNarrowToWide(wide, 1, "a"), STATUS_UNSUCCESSFUL);

    // Eight digits and the terminator. Leading zeros are kept and the letters are lower case.
    WCHAR hex[9];
    DsmFormatHex32(hex, 0x0500A0FFu);
    EXPECT_EQ(std::u16string(hex), u"0500a0ff");
}

TEST(WorkItems, RecordHoldsTheItemAndTheValue) {
    kernel::TestHost host;
    PDEVICE_OBJECT device = nullptr;
    static const DEVICE_OBJECT_OPS ops{};
    ASSERT_EQ(IoCreateDeviceSim(nullptr, &ops, nullptr, &device), STATUS_SUCCESS);
    int value = 0;
    PDSM_WORK_ITEM item = DsmAllocWorkItem(device, &value);
    ASSERT_NE(item, nullptr);
    EXPECT_NE(item->WorkItem, nullptr);
    // The record holds the very pointer it was given and does not copy what it points to.
    EXPECT_EQ(item->Value, &value);
    DsmFreeWorkItem(item);
    // Fails the allocation of the record itself. The caller gets null and has nothing to free.
    host.kernel().FailAllocation(1, DSM_TAG_WORKITEM);
    EXPECT_EQ(DsmAllocWorkItem(device, &value), nullptr);
    IoDeleteDevice(device);
}

// What a single field does to a write position of 1, an odd start that makes the padding of each
// kind visible.
struct FieldCase {
    ULONG kind;
    ULONG length;
    ULONG at;      // where the field starts when the position is 1
    ULONG after;   // the position after it
};

TEST(WmiWriter, AlignsAndSizesEachKind) {
    const WCHAR text[] = u"ab";
    const UCHAR bytes[16] = {1, 2, 3};
    // A 32-bit value starting at 1 is moved to 4 and ends at 8. A counted field of 5 bytes starts
    // at 2 and takes 2 for its count, ending at 9. The string "ab" needs a count, two characters
    // and a terminator, so it runs from 2 to 10. Kinds the writer does not know, here 0, 2 and 13,
    // take one byte without alignment.
    const FieldCase cases[] = {
        {DSM_WMI_UINT16, 0, 2, 4},    {DSM_WMI_SINT16, 0, 2, 4},   {DSM_WMI_UINT32, 0, 4, 8},
        {DSM_WMI_SINT32, 0, 4, 8},    {DSM_WMI_UINT64, 0, 8, 16},  {DSM_WMI_SINT64, 0, 8, 16},
        {DSM_WMI_WSTRING, 0, 2, 10},  {DSM_WMI_COUNTED, 5, 2, 9},  {DSM_WMI_FIXED52, 0, 2, 54},
        {DSM_WMI_BYTES, 3, 1, 4},     {DSM_WMI_BYTE, 0, 1, 2},     {0, 0, 1, 2},
        {2, 0, 1, 2},                 {13, 0, 1, 2},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.kind);
        // The two string kinds read wide text up to its terminator, so they need a source that has
        // one. The others take raw bytes.
        const VOID* source = c.kind == DSM_WMI_WSTRING || c.kind == DSM_WMI_FIXED52 ? static_cast<const VOID*>(text)
                                                                                 : static_cast<const VOID*>(bytes);
        EXPECT_EQ(DsmWmiAlignField(1, c.kind), c.at);
        ULONG sized = 1;
        // With FALSE nothing is written and only the position moves, so the block may be null. A
        // sizing pass must end exactly where the writing pass does, or a buffer sized by it would
        // not fit.
        DsmWmiPutField(FALSE, nullptr, &sized, c.kind, source, c.length);
        EXPECT_EQ(sized, c.after);
        // The filler shows stray writes. Padding skipped for alignment must still hold it, so the
        // writer does not clear those bytes.
        std::vector<UCHAR> block(64, 0xEE);
        ULONG written = 1;
        DsmWmiPutField(TRUE, block.data(), &written, c.kind, source, c.length);
        EXPECT_EQ(written, c.after);
        for (ULONG i = 0; i < c.at; ++i) EXPECT_EQ(block[i], 0xEE) << "nothing before the field";
        for (ULONG i = c.after; i < block.size(); ++i) ASSERT_EQ(block[i], 0xEE) << "nothing after the field";
    }
}

TEST(WmiWriter, WritesCountedStringsAndFixedFields) {
    std::vector<UCHAR> block(200, 0xEE);
    ULONG at = 0;
    DsmWmiPutField(TRUE, block.data(), &at, DSM_WMI_WSTRING, u"ab", 0);
    // The count is in bytes and includes the terminator: three characters make 6. It is stored low
    // byte first, like the characters.
    const UCHAR wstring[] = {6, 0, 'a', 0, 'b', 0, 0, 0};
    EXPECT_EQ(std::memcmp(block.data(), wstring, sizeof(wstring)), 0);

    // A fixed string field of the LUN record: count 130, the text, zeros.
    WCHAR filer[MAX_FILER_NAME_LENGTH] = u"abc";
    at = 0;
    // The whole array is sent, not just its text: 2 bytes of count plus 130 of data end at 132.
    // The zeros after "abc" come from the array's initializer.
    DsmWmiPutField(TRUE, block.data(), &at, DSM_WMI_COUNTED, filer, sizeof(filer));
    EXPECT_EQ(at, 132u);
    EXPECT_EQ(block[0], 130);
    EXPECT_EQ(block[1], 0);
    const UCHAR abc[] = {'a', 0, 'b', 0, 'c', 0};
    EXPECT_EQ(std::memcmp(block.data() + 2, abc, sizeof(abc)), 0);
    for (ULONG i = 8; i < 132; ++i) ASSERT_EQ(block[i], 0);

    // Kind 11: 52 bytes, truncated and terminated.
    std::u16string longText(40, u'z');
    at = 0;
    DsmWmiPutField(TRUE, block.data(), &at, DSM_WMI_FIXED52, longText.c_str(), 0);
    EXPECT_EQ(at, 52u);
    // 52 bytes are 26 wide characters: 25 are text, the last one at byte 48, and the terminator
    // sits at 50. This kind has no count in front.
    EXPECT_EQ(block[48], 'z');
    EXPECT_EQ(block[50], 0);
    EXPECT_EQ(block[51], 0);
}

// The writer lays the LUN and path records out at the offsets of their
// WMI blocks.
TEST(WmiWriter, LunAndPathRecordsLandOnTheirBlockOffsets) {
    struct Field {
        ULONG kind;
        ULONG length;
        ULONG offset;
    };
    // Most offsets follow from the sizes: 132 is 2 + 130, and 912 is 396 + 2 + 514. Two show
    // padding: the strings end at 1044 and the 64-bit value moves up to 1048, and two single bytes
    // end at 1062 before a 32-bit value at 1064.
    const Field lun[] = {
        {DSM_WMI_COUNTED, 130, 0},    {DSM_WMI_COUNTED, 130, 132}, {DSM_WMI_COUNTED, 130, 264},
        {DSM_WMI_COUNTED, 514, 396},  {DSM_WMI_COUNTED, 130, 912}, {DSM_WMI_UINT64, 0, 1048},
        {DSM_WMI_UINT32, 0, 1056},    {DSM_WMI_BYTE, 0, 1060},     {DSM_WMI_BYTE, 0, 1061},
        {DSM_WMI_UINT32, 0, 1064},    {DSM_WMI_BYTES, 8, 1068},    {DSM_WMI_BYTE, 0, 1076},
        {DSM_WMI_UINT32, 0, 1080},
    };
    ULONG at = 0;
    for (const Field& f : lun) {
        // The position runs on from field to field, so one wrong size or alignment shifts the
        // offsets that follow it.
        EXPECT_EQ(DsmWmiAlignField(at, f.kind), f.offset);
        // A null source works because this is a sizing pass and no field here takes its length
        // from the text.
        DsmWmiPutField(FALSE, nullptr, &at, f.kind, nullptr, f.length);
    }
    // The last value starts at 1080 and ends at 1084, which is the room the header constant has to
    // reserve.
    EXPECT_EQ(at, ULONG{ZANTOR_LUNINFO_BLOCK_HEADER});

    std::vector<Field> path = {{DSM_WMI_UINT32, 0, 0}, {DSM_WMI_UINT32, 0, 4}};
    for (ULONG i = 0; i < 7; ++i) path.push_back({DSM_WMI_UINT32, 0, 8 + 4 * i});
    // These nine single bytes end at 45, so the 32-bit value that opens the tail is moved up to
    // 48.
    for (ULONG i = 0; i < 9; ++i) path.push_back({DSM_WMI_BYTE, 0, 36 + i});  // address, state .. holder
    const Field tail[] = {
        {DSM_WMI_UINT32, 0, 48},   {DSM_WMI_BYTES, 8, 52},    {DSM_WMI_BYTES, 8, 60},
        {DSM_WMI_UINT32, 0, 68},   {DSM_WMI_UINT32, 0, 72},   {DSM_WMI_UINT32, 0, 76},
        {DSM_WMI_BYTES, 16, 80},   {DSM_WMI_COUNTED, 18, 96}, {DSM_WMI_COUNTED, 258, 116},
        {DSM_WMI_COUNTED, 18, 376},
    };
    path.insert(path.end(), std::begin(tail), std::end(tail));
    at = 0;
    for (const Field& f : path) {
        EXPECT_EQ(DsmWmiAlignField(at, f.kind), f.offset);
        DsmWmiPutField(FALSE, nullptr, &at, f.kind, nullptr, f.length);
    }
    // The last counted field takes 2 + 18 bytes from 376, which makes the block 396 bytes long.
    // The constant must change whenever a field is added or resized.
    EXPECT_EQ(at, ULONG{ZANTOR_PATHINFO_BLOCK_SIZE});
}

}  // namespace
