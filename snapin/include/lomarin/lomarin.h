// Lomarin, the console snap-in, for the programs that load it: its
// exports, its classes, and how a console host brings it into its process
// and finds its help file.
//
// Lomarin is a shared library that takes the platform from the program
// that loads it (as libquillon does): the program links `lomarin_host`,
// which brings the library and the platform's program side, then
//
//     HINSTANCE module = lomarin::Load();     // DllMain attach; CoCreateInstance finds it
//     ... DllRegisterServer() on a host that should have it registered ...
//     lomarin::Unload(module);
//
// The module is "Lomarin.dll" at lomarin::kModulePath on the simulated
// host; its compiled help "KALDO_DSM.chm" lies beside it, and
// lomarin::ReadHelpFile gives its text for the console's help viewer.
#pragma once

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "mmc/winres.h"

extern "C" {
BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
HRESULT DllCanUnloadNow();
HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object);
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
}

// {48B5057B-E34D-44C4-B61C-0C4DBAA7847C}: the snap-in (component data).
inline constexpr CLSID CLSID_MPMgmt = {0x48B5057B, 0xE34D, 0x44C4, {0xB6, 0x1C, 0x0C, 0x4D, 0xBA, 0xA7, 0x84, 0x7C}};
// {9BB71DD6-866F-4CE9-9090-B1AE6B8D52CD}: its about object.
inline constexpr CLSID CLSID_MPMgmtAbout = {0x9BB71DD6, 0x866F, 0x4CE9, {0x90, 0x90, 0xB1, 0xAE, 0x6B, 0x8D, 0x52, 0xCD}};
// {D931E839-19AD-44AA-A45C-5BA28700443C}: its type library.
inline constexpr GUID LIBID_LomarinLib = {0xD931E839, 0x19AD, 0x44AA, {0xA4, 0x5C, 0x5B, 0xA2, 0x87, 0x00, 0x44, 0x3C}};

namespace lomarin {

inline constexpr const char16_t* kModulePath = u"C:\\Program Files\\Korvel\\MPIO\\Lomarin.dll";
inline constexpr const char16_t* kHelpFileName = u"KALDO_DSM.chm";

inline HINSTANCE Load(const char16_t* path = kModulePath) {
    return mmc::LoadInprocModule(path, &DllMain, &DllGetClassObject);
}
inline void Unload(HINSTANCE module) { mmc::FreeInprocModule(module); }

// The built help file's text when `path` names "KALDO_DSM.chm" (any
// folder), else nullopt: what a console host's readHelpFile gives.
inline std::optional<std::string> ReadHelpFile(const std::u16string& path) {
#ifdef LOMARIN_HELP_FILE
    const std::u16string name(kHelpFileName);
    if (path.size() < name.size()) return std::nullopt;
    for (size_t k = 0; k < name.size(); ++k) {
        char16_t a = path[path.size() - name.size() + k], b = name[k];
        if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
        if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - u'a' + u'A');
        if (a != b) return std::nullopt;
    }
    if (path.size() > name.size() && path[path.size() - name.size() - 1] != u'\\') return std::nullopt;
    std::ifstream in(LOMARIN_HELP_FILE, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
#else
    (void)path;
    return std::nullopt;
#endif
}

}  // namespace lomarin
