/*
 * Checks the UTF-16 string routines, the UTF-8 conversions and the hex conversions with both good
 * and awkward input. Buffers are only a few units long, so that the tests reach exact fits,
 * truncation and missing terminators. In the buffer tests the steps build on each other: later
 * appends and copies depend on what earlier calls left behind, so their order matters.
 */
#include <gtest/gtest.h>

#include "nt/hex.h"
#include "nt/ntdef.h"

namespace {

TEST(Strings, WideComparisons) {
    EXPECT_EQ(WcsLen(u""), 0u);
    EXPECT_EQ(WcsLen(u"MPIOControl"), 11u);
    EXPECT_EQ(WcsCmp(u"abc", u"abc"), 0);
    EXPECT_LT(WcsCmp(u"ab", u"abc"), 0);
    EXPECT_GT(WcsCmp(u"abd", u"abc"), 0);
    EXPECT_EQ(WcsICmp(u"\\DosDevices\\MPIOControl", u"\\dosdevices\\mpiocontrol"), 0);
    EXPECT_NE(WcsICmp(u"\u00e9", u"\u00c9"), 0);  // ASCII folding only
    EXPECT_EQ(WcsNCmp(u"abcX", u"abcY", 3), 0);
    EXPECT_NE(WcsNCmp(u"abcX", u"abcY", 4), 0);
}

TEST(Strings, CountedStrings) {
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"zantor");
    // Six units of two bytes each; MaximumLength also counts the NUL.
    EXPECT_EQ(s.Length, 12);
    EXPECT_EQ(s.MaximumLength, 14);
    RtlInitUnicodeString(&s, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    WCHAR storage[8];
    // MaximumLength is in bytes, here 16, and Length 0 marks the uninitialized storage as empty.
    UNICODE_STRING d{0, sizeof storage, storage};
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"\\Dr"), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"iver"), STATUS_SUCCESS);
    EXPECT_EQ(nt::Narrow(d), "\\Driver");
    EXPECT_EQ(storage[7], 0);  // terminated while there is room
    // 14 bytes are in use and XY needs 4 more, which exceeds 16.
    EXPECT_EQ(RtlAppendUnicodeToString(&d, u"XY"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(nt::Narrow(d), "\\Driver");  // unchanged on failure
    UNICODE_STRING one;
    RtlInitUnicodeString(&one, u"Z");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &one), STATUS_SUCCESS);
    // Z took the last unit, so d is full and no longer ends in a NUL.
    EXPECT_EQ(d.Length, 16);

    // copying truncates to the destination
    WCHAR small[3];
    UNICODE_STRING c{0, sizeof small, small};
    RtlCopyUnicodeString(&c, &d);
    EXPECT_EQ(c.Length, 6);
    EXPECT_EQ(nt::Narrow(c), "\\Dr");

    UNICODE_STRING a, b;
    RtlInitUnicodeString(&a, u"Zantor");
    RtlInitUnicodeString(&b, u"zantor");
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    // Z is 0x5A and z is 0x7A, so the result is -32.
    EXPECT_LT(RtlCompareUnicodeString(&a, &b, FALSE), 0);
    RtlInitUnicodeString(&b, u"zant");
    EXPECT_GT(RtlCompareUnicodeString(&a, &b, TRUE), 0);
}

TEST(Strings, SafeCopyAndCat) {
    WCHAR buf[6];
    EXPECT_EQ(RtlStringCbCopyW(buf, sizeof buf, u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCbCatW(buf, sizeof buf, u"de"), STATUS_SUCCESS);
    EXPECT_EQ(nt::Narrow(buf), "abcde");
    // Five of the six units are used, so only the NUL has room.
    EXPECT_EQ(RtlStringCbCatW(buf, sizeof buf, u"f"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(nt::Narrow(buf), "abcde");
    EXPECT_EQ(RtlStringCbCopyW(buf, sizeof buf, u"0123456789"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(nt::Narrow(buf), "01234");
    for (auto& c : buf) c = u'x';  // not terminated within its size
    EXPECT_EQ(RtlStringCbCatW(buf, sizeof buf, u"a"), STATUS_INVALID_PARAMETER);
}

TEST(Strings, Utf8RoundTripAndBadInput) {
    const std::string text = "a\u00e9\u20ac\U0001F600z";
    std::u16string wide = nt::Widen(text);
    EXPECT_EQ(wide, u"a\u00e9\u20ac\U0001F600z");
    EXPECT_EQ(wide.size(), 6u);  // the emoji is a surrogate pair
    EXPECT_EQ(nt::Narrow(wide), text);

    EXPECT_EQ(nt::Widen("\x80x"), u"\uFFFDx");           // stray continuation
    EXPECT_EQ(nt::Widen("\xc3"), u"\uFFFD");             // truncated sequence
    EXPECT_EQ(nt::Widen("\xc0\xaf"), u"\uFFFD\uFFFD");   // overlong
    EXPECT_EQ(nt::Widen("\xed\xa0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
    // The first surrogate is followed by b and the second by the end of the text, so neither forms
    // a pair.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(nt::Narrow(lone), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(Strings, HexRoundTripAndBadInput) {
    const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(nt::ToHex(bytes), "000fa5ff");
    std::vector<uint8_t> back;
    ASSERT_TRUE(nt::FromHex("000FA5ff", &back));
    EXPECT_EQ(back, bytes);
    // Empty text is valid and clears what the previous call left in back.
    ASSERT_TRUE(nt::FromHex("", &back));
    EXPECT_TRUE(back.empty());
    EXPECT_FALSE(nt::FromHex("abc", &back));   // odd length
    EXPECT_FALSE(nt::FromHex("0g", &back));    // not a digit
    // The length is even, so it is the x that fails.
    EXPECT_FALSE(nt::FromHex("0x12", &back));
}

}  // namespace
