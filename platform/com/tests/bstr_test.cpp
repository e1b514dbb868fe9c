// BSTRs, the task allocator, GUID texts and error info.

#include <cstring>
#include <thread>

#include "com/comutil.h"
#include "fixture.h"

namespace {

using comtest::ComTest;

class Bstrs : public ComTest {};

// Checks the memory layout: a four-byte length, the characters, then a NUL. The pointer handed out
// points at the characters, so the length lies just before it.
TEST_F(Bstrs, LengthPrefixAndTerminator) {
    BSTR s = SysAllocString(u"abc");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    uint32_t prefix = 0;
    // The prefix counts bytes without the terminator: three characters of two bytes give 6.
    // Copying it out avoids reading a char16_t buffer through another type.
    std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(s[3], 0);
    EXPECT_EQ(com::LiveBstrs(), 1);
    SysFreeString(s);
    EXPECT_EQ(com::LiveBstrs(), 0);

    // Embedded NULs count; a null source gives zeros.
    const char16_t withNul[] = {u'a', 0, u'b'};
    // The given length decides, not the first NUL, so the character after it survives.
    s = SysAllocStringLen(withNul, 3);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[2], u'b');
    EXPECT_EQ(s[3], 0);
    SysFreeString(s);
    s = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(s), 4u);
    // Runs to index 4 inclusive: four characters plus the terminator.
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(s[i], 0);
    SysFreeString(s);

    // An odd byte length: the character length rounds down, the bytes stay,
    // and a NUL character follows.
    s = SysAllocStringByteLen("xyz", 3);
    // Three bytes hold one whole character, as 3 / 2 is 1. The comparison covers five bytes: the
    // three given and the two of the NUL character, which here starts at an odd offset.
    EXPECT_EQ(SysStringByteLen(s), 3u);
    EXPECT_EQ(SysStringLen(s), 1u);
    EXPECT_EQ(std::memcmp(s, "xyz\0\0", 5), 0);
    SysFreeString(s);

    // Null is the empty string.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST_F(Bstrs, ReAllocReplacesAndKeepsOnFailure) {
    BSTR s = SysAllocString(u"old");
    // The function takes the variable's address because it frees the old string and stores a new
    // pointer. Copies of the old pointer are dead afterwards.
    EXPECT_EQ(SysReAllocString(&s, u"newer"), TRUE);
    EXPECT_EQ(std::u16string(s), u"newer");
    EXPECT_EQ(SysReAllocStringLen(&s, u"abcdef", 2), TRUE);
    EXPECT_EQ(std::u16string(s), u"ab");
    // Two replacements have happened and one string is live, so each freed its predecessor.
    EXPECT_EQ(com::LiveBstrs(), 1);
    EXPECT_EQ(SysReAllocString(nullptr, u"x"), FALSE);
    // A length no BSTR can have fails and leaves the string.
    EXPECT_EQ(SysReAllocStringLen(&s, nullptr, 0x7FFFFFFFu), FALSE);
    // At two bytes a character, 0x7FFFFFFF characters take 0xFFFFFFFE bytes; prefix and terminator
    // would push that past 32 bits. The old string may only be freed once the new one exists.
    EXPECT_EQ(std::u16string(s), u"ab");
    SysFreeString(s);
}

TEST_F(Bstrs, Wrapper) {
    com::Bstr a(u"text");
    // Copying allocates a second string, so both wrappers can free their own.
    com::Bstr b = a;
    EXPECT_NE(a.Get(), b.Get());
    EXPECT_TRUE(b == u"text");
    *b.Put() = SysAllocString(u"other");
    EXPECT_EQ(b.View(), u"other");
    // The count is a's text and b's new one. A third would mean that Put had not freed b's old
    // string before handing out its address.
    EXPECT_EQ(com::LiveBstrs(), 2);
    // Detach gives the string away and empties the wrapper, so freeing it here does not free it
    // twice.
    SysFreeString(a.Detach());
    EXPECT_EQ(a.Length(), 0u);
}

class TaskMemory : public ComTest {};

TEST_F(TaskMemory, CountsLiveBlocks) {
    void* p = CoTaskMemAlloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(com::LiveTaskAllocations(), 1);
    // The block may move, so the result replaces p. It remains one live block either way.
    p = CoTaskMemRealloc(p, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(com::LiveTaskAllocations(), 1);
    EXPECT_EQ(CoTaskMemRealloc(p, 0), nullptr);  // frees
    EXPECT_EQ(com::LiveTaskAllocations(), 0);
    p = CoTaskMemRealloc(nullptr, 8);  // allocates
    EXPECT_EQ(com::LiveTaskAllocations(), 1);
    CoTaskMemFree(p);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(com::LeakReport(), "");
    p = CoTaskMemAlloc(1);
    // The report is taken while the block is live, and the block is freed only afterwards so that
    // the test itself leaves nothing behind.
    EXPECT_EQ(com::LeakReport(), "COM leaks: 1 task allocations");
    CoTaskMemFree(p);
}

class GuidTexts : public ComTest {};

// {4590F811-1D3A-11D0-891F-00AA004B2E24}
constexpr CLSID kLocator = {0x4590F811, 0x1D3A, 0x11D0, {0x89, 0x1F, 0x00, 0xAA, 0x00, 0x4B, 0x2E, 0x24}};

TEST_F(GuidTexts, RoundTrip) {
    // The text has 38 characters with braces and dashes, and the NUL makes 39. The returned count
    // includes the NUL; a buffer of 38 is refused with 0.
    OLECHAR text[39];
    EXPECT_EQ(StringFromGUID2(kLocator, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{4590F811-1D3A-11D0-891F-00AA004B2E24}");
    EXPECT_EQ(StringFromGUID2(kLocator, text, 38), 0);

    LPOLESTR allocated = nullptr;
    ASSERT_EQ(StringFromCLSID(kLocator, &allocated), S_OK);
    EXPECT_EQ(std::u16string(allocated), u"{4590F811-1D3A-11D0-891F-00AA004B2E24}");
    EXPECT_EQ(com::LiveTaskAllocations(), 1);
    CoTaskMemFree(allocated);

    CLSID c{};
    EXPECT_EQ(CLSIDFromString(u"{4590f811-1d3a-11d0-891f-00aa004b2e24}", &c), S_OK);
    EXPECT_TRUE(c == kLocator);
    // A null text is not malformed: it succeeds and gives the null CLSID.
    EXPECT_EQ(CLSIDFromString(nullptr, &c), S_OK);
    EXPECT_TRUE(c == CLSID_NULL);
    IID i{};
    EXPECT_EQ(IIDFromString(u"{4590F811-1D3A-11D0-891F-00AA004B2E24}", &i), S_OK);
    EXPECT_TRUE(i == kLocator);
}

TEST_F(GuidTexts, MalformedTextsAreRefused) {
    // Nearly every entry breaks a single rule of the format. The last one has the shape of a
    // ProgID and is refused like the rest.
    const char16_t* bad[] = {
        u"",
        u"4590F811-1D3A-11D0-891F-00AA004B2E24",     // no braces
        u"{4590F811-1D3A-11D0-891F-00AA004B2E24",    // no closing brace
        u"{4590F811-1D3A-11D0-891F-00AA004B2E24}x",  // trailing text
        u"{4590F811-1D3A-11D0-891F00AA004B2E24}",    // a dash missing
        u"{4590F81G-1D3A-11D0-891F-00AA004B2E24}",   // not hexadecimal
        u"{4590F81-1D3A-11D0-891F-00AA004B2E24}",    // a digit short
        u"WbemScripting.SWbemLocator",
    };
    for (const char16_t* text : bad) {
        // Set anew in each round, so the check below can tell that a failed parse left the output
        // alone.
        CLSID c = kLocator;
        EXPECT_EQ(CLSIDFromString(text, &c), CO_E_CLASSSTRING) << nt::Narrow(text);
        EXPECT_TRUE(c == kLocator);
        // The same bad text gets a different code here than from CLSIDFromString.
        EXPECT_EQ(IIDFromString(text, &c), E_INVALIDARG) << nt::Narrow(text);
    }
}

class ErrorInfo : public ComTest {};

TEST_F(ErrorInfo, PerThreadHandOver) {
    Init();
    com::ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(create.Put()), S_OK);
    create->SetSource(const_cast<LPOLESTR>(u"Quillon"));
    create->SetDescription(const_cast<LPOLESTR>(u"Invalid namespace"));
    create->SetHelpContext(7);
    com::ComPtr<IErrorInfo> info;
    ASSERT_EQ(create.As(&info), S_OK);
    // From here the thread holds a reference of its own. Both local pointers are then reset, so
    // the later read works only if that reference keeps the object alive.
    EXPECT_EQ(SetErrorInfo(0, info.Get()), S_OK);
    info.Reset();
    create.Reset();

    // Another thread has none of it.
    std::thread([] {
        IErrorInfo* none = reinterpret_cast<IErrorInfo*>(1);
        EXPECT_EQ(GetErrorInfo(0, &none), S_FALSE);
        EXPECT_EQ(none, nullptr);
    }).join();

    // Hands the thread's reference over to info and empties the slot, which is why the second
    // request below gets S_FALSE.
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    com::Bstr text;
    EXPECT_EQ(info->GetDescription(text.Put()), S_OK);
    EXPECT_EQ(text.View(), u"Invalid namespace");
    // Reusing text is fine because Put frees the description first.
    EXPECT_EQ(info->GetSource(text.Put()), S_OK);
    EXPECT_EQ(text.View(), u"Quillon");
    DWORD context = 0;
    EXPECT_EQ(info->GetHelpContext(&context), S_OK);
    EXPECT_EQ(context, 7u);
    // Taken: the thread has none left.
    com::ComPtr<IErrorInfo> again;
    EXPECT_EQ(GetErrorInfo(0, again.Put()), S_FALSE);

    // Leaving the apartment drops what was set.
    EXPECT_EQ(SetErrorInfo(0, info.Get()), S_OK);
    info.Reset();
    // With info reset, the one live object is held by the thread's slot alone.
    EXPECT_EQ(com::LiveObjects(), 1);
}

}  // namespace
