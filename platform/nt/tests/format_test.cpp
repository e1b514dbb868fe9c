/*
 * Checks the formatting routines against literal results, from the plain FormatW call through the
 * va_list entries to the bounded printf routines. Wide results are turned into UTF-8 with
 * nt::Narrow before comparison, so these checks rest on that conversion as well. Two small
 * variadic helpers, Through and Forward, build the argument lists that a test body cannot make
 * itself. The truncation cases check both the status and the text left in the buffer.
 */
#include <gtest/gtest.h>

#include "nt/ntdef.h"

namespace {

std::string N(const std::u16string& s) { return nt::Narrow(s); }

TEST(Format, ConversionsFlagsWidthsAndSizes) {
    struct Case {
        std::u16string got;
        const char* want;
    };
    // Sixteen characters, exactly the precision used below, so the scan ends before it reaches the
    // NUL.
    const char narrow[] = "SERIAL0123456789";
    // Each row is formatted while the array is built; the loop below only compares. In the %hd
    // row, 70000 less 65536 leaves 4464, and 0x12345 keeps its low 16 bits, 2345.
    const Case cases[] = {
        {nt::FormatW(u"%d.%d.%d.%d", 3, 4, 35384, 2230), "3.4.35384.2230"},
        {nt::FormatW(u"%i|%d|%d", -1, 0, INT32_MIN), "-1|0|-2147483648"},
        {nt::FormatW(u"%u %x %X", 4294967295u, 0xBEEFu, 0xBEEFu), "4294967295 beef BEEF"},
        {nt::FormatW(u"%08X|%8x|%-8x|", 0xC000009Au, 0x1Fu, 0x1Fu), "C000009A|      1f|1f      |"},
        {nt::FormatW(u"%+d % d %+d % d", 5, 5, -5, -5), "+5  5 -5 -5"},
        {nt::FormatW(u"%#x %#X %#x %#o", 255u, 255u, 0u, 8u), "0xff 0XFF 0 010"},
        {nt::FormatW(u"%05d|%-05d|%.3d|%5.3d|%.0d", -42, -42, 7, 7, 0), "-0042|-42  |007|  007|"},
        {nt::FormatW(u"%*d|%-*d|%.*d", 4, 1, 4, 1, 3, 1), "   1|1   |001"},
        {nt::FormatW(u"%*d|", -4, 1), "1   |"},
        {nt::FormatW(u"%ld %lu %lx", LONG(-3), ULONG(3000000000u), ULONG(0xDEADBEEFu)), "-3 3000000000 deadbeef"},
        {nt::FormatW(u"%lld %llu", -9000000000LL, 18446744073709551615ULL), "-9000000000 18446744073709551615"},
        {nt::FormatW(u"%I64d %I64X %I64u", -1LL, 0x1122334455667788ULL, 10ULL), "-1 1122334455667788 10"},
        {nt::FormatW(u"%hd %hu %hx", 70000, 70000, 0x12345), "4464 4464 2345"},
        {nt::FormatW(u"%c%c%hc%C", u'A', u'\u00e9', 'z', 'Q'), "A\u00e9zQ"},
        {nt::FormatW(u"[%s] [%ws] [%ls]", u"wide", u"w2", u"w3"), "[wide] [w2] [w3]"},
        {nt::FormatW(u"[%S] [%hs]", "narrow", "n2"), "[narrow] [n2]"},
        {nt::FormatW(u"[%6s] [%-6s] [%.2s] [%.4S]", u"ab", u"ab", u"abcdef", "xyz"), "[    ab] [ab    ] [ab] [xyz]"},
        // precision bounds a string that has no terminator within it
        {nt::FormatW(u"%.16S|", narrow), "SERIAL0123456789|"},
        {nt::FormatW(u"%s %S", static_cast<PCWSTR>(nullptr), static_cast<PCSTR>(nullptr)), "(null) (null)"},
        {nt::FormatW(u"100%% %q"), "100% q"},
        {nt::FormatW(u"%S", "\xc3\xa9t\xc3\xa9"), "\u00e9t\u00e9"},
        // wS is wide whatever the default of S
        {nt::FormatW(u"[%wS] [%-6wS] [%-6S] [%lS]", u"ab", u"cd", "ef", u"gh"), "[ab] [cd    ] [ef    ] [gh]"},
    };
    for (const Case& c : cases) EXPECT_EQ(N(c.got), c.want);
}

// FormatWV does not end the list, so va_end belongs here, after the call.
std::u16string Through(PCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    std::u16string text = nt::FormatWV(format, ap);
    va_end(ap);
    return text;
}

TEST(Format, VaListEntryFormatsAlike) {
    // One colon comes from the argument and the other from the format.
    EXPECT_EQ(N(Through(u"%S: %S\n", "brask:", "text")), "brask:: text\n");
    EXPECT_EQ(N(Through(u"%-8s|%02u%02u", u"DSM ID", 3u, 12u)), "DSM ID  |0312");
    EXPECT_EQ(N(Through(nullptr)), "");
}

TEST(Format, PrintfWTruncatesAndTerminates) {
    WCHAR buf[8];
    EXPECT_EQ(RtlStringCbPrintfW(buf, sizeof buf, u"%d", 1234567), STATUS_SUCCESS);
    EXPECT_EQ(nt::Narrow(buf), "1234567");
    // Eight units hold seven digits and the NUL: the eighth digit is lost, yet the buffer is
    // terminated.
    EXPECT_EQ(RtlStringCbPrintfW(buf, sizeof buf, u"%d", 12345678), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(nt::Narrow(buf), "1234567");

    // a 64-byte buffer holds at most 31 characters and the NUL
    WCHAR event[32];
    EXPECT_EQ(RtlStringCbPrintfW(event, 64, u"%s", u"0123456789012345678901234567890123456789"),
              STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(WcsLen(event), 31u);

    // Here 3 counts units, not bytes, leaving two for text.
    EXPECT_EQ(RtlStringCchPrintfW(buf, 3, u"%x", 0xABCDu), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(nt::Narrow(buf), "ab");
    EXPECT_EQ(RtlStringCbPrintfW(buf, 1, u"x"), STATUS_INVALID_PARAMETER);  // no room even for the NUL
    EXPECT_EQ(RtlStringCbPrintfW(nullptr, 16, u"x"), STATUS_INVALID_PARAMETER);
}

NTSTATUS Forward(PWSTR dest, size_t cb, PCWSTR format, ...) {
    va_list ap;
    va_start(ap, format);
    NTSTATUS status = RtlStringCbVPrintfW(dest, cb, format, ap);
    va_end(ap);
    return status;
}

TEST(Format, VPrintfTakesAnArgumentList) {
    WCHAR buf[8];
    EXPECT_EQ(Forward(buf, sizeof buf, u"%s-%d", u"ab", 12), STATUS_SUCCESS);
    EXPECT_EQ(nt::Narrow(buf), "ab-12");
    // Eight digits need nine units with the NUL, so the final A is cut.
    EXPECT_EQ(Forward(buf, sizeof buf, u"%08X", 0xC000009Au), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(nt::Narrow(buf), "C000009");
}

TEST(Format, PrintfASwapsStringWidths) {
    char buf[32];
    // In this routine %s takes the narrow argument and %S the wide one; the l before X still reads
    // 32 bits.
    EXPECT_EQ(RtlStringCbPrintfA(buf, sizeof buf, "%s/%S/%d/%08lX", "n", u"w", 5, ULONG(0xAB)), STATUS_SUCCESS);
    EXPECT_STREQ(buf, "n/w/5/000000AB");
    char small[4];
    EXPECT_EQ(RtlStringCbPrintfA(small, sizeof small, "%s", "abcdef"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "abc");
    // truncation never splits a UTF-8 sequence
    EXPECT_EQ(RtlStringCbPrintfA(small, sizeof small, "a%S", u"\u00e9\u00e9"), STATUS_BUFFER_OVERFLOW);
    // The full text is five bytes. Three fit beside the NUL, and that limit falls just after the
    // first two-byte character, which stays whole.
    EXPECT_STREQ(small, "a\xc3\xa9");
}

TEST(Format, Hex32) {
    EXPECT_EQ(nt::Hex32(0x4100EE4Au), "0x4100EE4A");
    // Leading zeros keep the width at eight digits.
    EXPECT_EQ(nt::Hex32(0x5u), "0x00000005");
}

}  // namespace
