// In-process modules: their resources, their path and version, and the
// loader that runs their entry point and serves their classes.

#include <gtest/gtest.h>

#include "../../registry/tests/fixture.h"
#include "com/com.h"
#include "mmc/console.h"
#include "mmc/winres.h"
#include "win32/inproc.h"
#include "win32/winver.h"

namespace {

// A module entry point logs each call it gets and keeps a small set of resources mapped while
// attached, and one test takes it through a whole load, use and free cycle. LoadInprocModule runs
// TestDllMain with the attach reason, which maps a string, a bitmap, an icon and a version block
// to the instance. The test reads them back through Win32 calls, and FreeInprocModule then brings
// the detach call that unmaps them. The log is a static shared by the entry point and the test, so
// it is cleared before loading.
std::vector<std::pair<HINSTANCE, DWORD>>& Attaches() {
    static std::vector<std::pair<HINSTANCE, DWORD>> calls;
    return calls;
}

BOOL TestDllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    Attaches().emplace_back(instance, reason);
    if (reason == DLL_PROCESS_ATTACH) {
        mmc::ModuleResources r;
        r.strings[7] = u"Seven words of text";
        r.bitmaps[20] = mmc::BitmapResource{2, 1, {0x112233, 0x445566}};
        r.icons[30] = mmc::IconResource{32, 32};
        win32::VersionResource v;
        v.language = 0x0407;  // German, Unicode
        v.strings = {{u"ProductVersion", u"1.2.3.4"}};
        r.version = v;
        mmc::MapModuleResources(instance, r);
    } else if (reason == DLL_PROCESS_DETACH) {
        mmc::UnmapModuleResources(instance);
    }
    return TRUE;
}

// Turns down every class: the test checks that the module is registered as a server but creates no
// object from it.
HRESULT TestGetClassObject(REFCLSID, REFIID, LPVOID*) { return CLASS_E_CLASSNOTAVAILABLE; }

TEST(InprocModule, ResourcesPathAndVersionLiveWhileTheModuleIsLoaded) {
    Attaches().clear();
    HINSTANCE m = mmc::LoadInprocModule(u"C:\\Apps\\Test\\resmod.dll", &TestDllMain, &TestGetClassObject);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(Attaches().size(), 1u);
    EXPECT_EQ(Attaches()[0], std::make_pair(m, static_cast<DWORD>(DLL_PROCESS_ATTACH)));
    EXPECT_TRUE(com::InprocServerRegistered(u"resmod.dll"));

    WCHAR path[64] = {};
    EXPECT_EQ(GetModuleFileNameW(m, path, 64), 23u);
    EXPECT_EQ(std::u16string(path), u"C:\\Apps\\Test\\resmod.dll");
    EXPECT_EQ(GetModuleFileNameW(m, path, 8), 7u);  // cut and terminated
    EXPECT_EQ(std::u16string(path), u"C:\\Apps");

    // Strings: cut to the buffer, 0 for one that is not there.
    WCHAR text[6] = {};
    // Six units leave room for five characters and the terminator, so "Seven words of text" comes
    // back as "Seven".
    EXPECT_EQ(LoadStringW(m, 7, text, 6), 5);
    EXPECT_EQ(std::u16string(text), u"Seven");
    EXPECT_EQ(LoadStringW(m, 8, text, 6), 0);

    // Images at their size or scaled; null for a missing one.
    HBITMAP b = LoadBitmapW(m, MAKEINTRESOURCEW(20));
    BITMAP info{};
    ASSERT_NE(GetObjectW(b, sizeof info, &info), 0);
    EXPECT_EQ(info.bmWidth, 2);
    DeleteObject(b);
    b = static_cast<HBITMAP>(LoadImageW(m, MAKEINTRESOURCEW(20), IMAGE_BITMAP, 16, 8, LR_LOADTRANSPARENT));
    ASSERT_NE(GetObjectW(b, sizeof info, &info), 0);
    EXPECT_EQ(info.bmWidth, 16);
    EXPECT_EQ(info.bmHeight, 8);
    DeleteObject(b);
    EXPECT_EQ(LoadBitmapW(m, MAKEINTRESOURCEW(21)), nullptr);
    HICON icon = LoadIconW(m, MAKEINTRESOURCEW(30));
    EXPECT_NE(icon, nullptr);
    DestroyIcon(icon);
    EXPECT_EQ(DialogBoxParamW(m, MAKEINTRESOURCEW(99), nullptr, nullptr, 0), -1);

    // The version block is found by the module's file name and read under
    // its own language and code page only.
    DWORD handle = 0;
    // The name differs in case from the loaded one and has no path, so the lookup must depend on
    // neither.
    const DWORD size = GetFileVersionInfoSizeW(u"RESMOD.DLL", &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(u"resmod.dll", handle, size, block.data()));
    LPVOID value = nullptr;
    UINT length = 0;
    // The block was stored under language 0x0407, so asking for 0409 must miss; the next query has
    // the right pair and mixes the case of the hex digits.
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length));
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040704B0\\ProductVersion", &value, &length));
    // Seven characters and the terminator.
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"1.2.3.4");

    EXPECT_TRUE(mmc::FreeInprocModule(m));
    ASSERT_EQ(Attaches().size(), 2u);
    EXPECT_EQ(Attaches()[1].second, static_cast<DWORD>(DLL_PROCESS_DETACH));
    // The first free used up the handle, so a second one is refused, and the registration, path
    // and strings are gone with it.
    EXPECT_FALSE(mmc::FreeInprocModule(m));
    EXPECT_FALSE(com::InprocServerRegistered(u"resmod.dll"));
    EXPECT_EQ(GetModuleFileNameW(m, path, 64), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadStringW(m, 7, text, 6), 0);
    EXPECT_EQ(mmc::WindowSystemLeakReport(), "");
}

}  // namespace
