// The console process's window system and the help-file reader.

#include <gtest/gtest.h>

#include "mmc/console.h"

namespace {

// Exercises, with no console open, the window-system calls the console process relies on, and the
// lookup of a topic in a help file's text. The leak report and the debug output belong to no
// object a test holds, so each test that allocates or prints also frees or clears, and the report
// must read empty again at the end.
TEST(WindowSystem, ClipboardFormatsAreOneNumberPerName) {
    const UINT a = RegisterClipboardFormatW(u"CCF_NODETYPE");
    EXPECT_GE(a, 0xC000u);
    EXPECT_EQ(RegisterClipboardFormatW(u"ccf_nodetype"), a);
    EXPECT_NE(RegisterClipboardFormatW(u"CCF_DISPLAY_NAME"), a);
    EXPECT_EQ(RegisterClipboardFormatW(u""), 0u);
    EXPECT_EQ(RegisterClipboardFormatW(nullptr), 0u);
    WCHAR name[8];
    EXPECT_EQ(GetClipboardFormatNameW(a, name, 8), 7);  // cut to the buffer
    EXPECT_EQ(std::u16string(name), u"CCF_NOD");
}

TEST(WindowSystem, GlobalBlocksAndBitmapsAreCounted) {
    HGLOBAL g = GlobalAlloc(GPTR, 260);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(GlobalSize(g), 260u);
    // GPTR asks for zeroed memory, and index 259 is the last byte of the 260.
    EXPECT_EQ(static_cast<BYTE*>(GlobalLock(g))[259], 0);
    EXPECT_NE(mmc::WindowSystemLeakReport(), "");
    EXPECT_EQ(GlobalFree(g), nullptr);

    EXPECT_EQ(CreateBitmap(0, 16, 1, 32, nullptr), nullptr);
    EXPECT_EQ(CreateBitmap(16, 16, 2, 32, nullptr), nullptr);
    HBITMAP b = CreateBitmap(48, 16, 1, 24, nullptr);
    ASSERT_NE(b, nullptr);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(b, sizeof bm, &bm), static_cast<int>(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 48);
    // A row of 48 pixels at 24 bits takes 48 * 24 / 8 = 144 bytes, already an even number, so no
    // padding is added.
    EXPECT_EQ(bm.bmWidthBytes, 144);
    EXPECT_TRUE(DeleteObject(b));
    EXPECT_FALSE(DeleteObject(b));
    EXPECT_EQ(mmc::WindowSystemLeakReport(), "");
}

TEST(WindowSystem, NoConsoleNoModalWindows) {
    EXPECT_EQ(MessageBoxW(nullptr, u"x", u"y", MB_OK), 0);
    DLGTEMPLATEW t{WS_POPUP, 0, 0, 0, 0, 10, 10, u"D", nullptr, 8, nullptr};
    EXPECT_EQ(DialogBoxIndirectParamW(nullptr, &t, nullptr, [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return 0; }, 0),
              -1);
    OutputDebugStringW(u"one ");
    OutputDebugStringA("two");
    EXPECT_EQ(mmc::DebugOutput(), u"one two");
    mmc::ClearDebugOutput();
}

TEST(HelpFile, Topics) {
    const std::string file = "::/a.html\r\nFirst\n::/b.html\nSecond\nline\n::/empty.html\n";
    struct Case {
        const char16_t* topic;
        std::optional<std::string> text;
    };
    // An empty name picks the first topic. A topic with no lines is found as an empty text, which
    // is not the same as nullopt for a name the file lacks, and names match by case.
    const Case cases[] = {
        {u"a.html", "First\n"}, {u"b.html", "Second\nline\n"}, {u"", "First\n"},
        {u"empty.html", ""},    {u"c.html", std::nullopt},     {u"A.HTML", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(mmc::HelpTopicText(file, c.topic), c.text) << nt::Narrow(c.topic);
    EXPECT_EQ(mmc::HelpTopicText("no topics", u""), std::nullopt);
}

}  // namespace
