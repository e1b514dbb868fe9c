// Resources of the console process's in-process modules (a snap-in's
// string table, menus, bitmaps, icons, tool bars, dialog templates,
// registry scripts and version), the calls that load them, and the loader
// that brings a module into the process.
//
// A module here is code linked into the program (see com/com.h on
// in-process servers). Its resources are plain records: the module maps
// its table when it attaches (MapModuleResources from DllMain) and the
// calls below find it by the module's instance handle, as the Windows
// calls find the resource section of the image.
//
// Loading: LoadInprocModule records the module's path (win32/inproc.h),
// calls its DllMain with DLL_PROCESS_ATTACH and registers its
// DllGetClassObject under its file name, so that CoCreateInstance finds it
// through HKCR\CLSID\{clsid}\InprocServer32. FreeInprocModule undoes this
// (DLL_PROCESS_DETACH last but one).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mmc/mmc.h"
#include "win32/inproc.h"

namespace mmc {

// One item of a menu resource: a command (id, text with '&'), a separator
// (MF_SEPARATOR), or a popup (MF_POPUP) with its own items; a popup's id
// serves as its insertion point when it is added as a submenu.
struct MenuItemResource {
    std::u16string text;
    UINT id = 0;
    UINT flags = 0;  // MF_GRAYED, MF_CHECKED, MF_SEPARATOR, MF_POPUP ...
    std::vector<MenuItemResource> items;
};

// A menu resource: its popups in order. A snap-in's context menu has four,
// named "TOP", "NEW", "TASK" and "VIEW", added at those insertion points.
struct MenuResource {
    std::vector<MenuItemResource> popups;
};

// A bitmap: width by height pixels, 32 bits each (0x00RRGGBB), rows top
// down. Empty pixels: a plain colour.
struct BitmapResource {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

struct IconResource {
    int width = 32;
    int height = 32;
};

// A tool bar: its button bitmap is the bitmap resource of the same id (one
// image of width by height per button); `buttons` lists the command ids in
// order, 0 for a separator. A button's text and tooltip are the string of
// its command id: "text\ntooltip".
struct ToolbarResource {
    int width = 16;
    int height = 16;
    std::vector<UINT> buttons;
};

struct ModuleResources {
    std::map<UINT, std::u16string> strings;
    std::map<UINT, MenuResource> menus;
    std::map<UINT, BitmapResource> bitmaps;
    std::map<UINT, IconResource> icons;
    std::map<UINT, ToolbarResource> toolbars;
    std::map<UINT, const DLGTEMPLATEW*> dialogs;  // templates the module keeps
    std::map<UINT, std::u16string> registryScripts;  // resources of type "REGISTRY"
    std::optional<win32::VersionResource> version;
};

// Maps a copy of `resources` as the module's (and its version resource
// with win32::SetInprocModuleVersion). Replaces what was mapped before.
void MapModuleResources(HINSTANCE instance, const ModuleResources& resources);
void UnmapModuleResources(HINSTANCE instance);
// The module's mapped resources (null when none). Tests may change them
// to provoke a missing resource.
ModuleResources* FindModuleResources(HINSTANCE instance);

// ---------------------------------------------------------------- loader

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

using DllMainProc = BOOL (*)(HINSTANCE instance, DWORD reason, LPVOID reserved);
using DllGetClassObjectProc = HRESULT (*)(REFCLSID clsid, REFIID iid, LPVOID* object);

// Loads the module `path` ("C:\Program Files\...\Lomarin.dll"): its
// instance handle, or null when DllMain refused the attach.
HINSTANCE LoadInprocModule(std::u16string_view path, DllMainProc dllMain, DllGetClassObjectProc getClassObject);
// Unloads a module LoadInprocModule gave; FALSE for an unknown handle.
BOOL FreeInprocModule(HINSTANCE instance);

}  // namespace mmc

// ---------------------------------------------------------------- resource calls

inline bool IS_INTRESOURCE(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

// Copies the string resource `id` (cut to max - 1 characters, terminated)
// and gives its length; 0 when the module has no such string.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int max);

#define IMAGE_BITMAP 0
#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x0000u
#define LR_LOADTRANSPARENT 0x0020u
#define LR_DEFAULTSIZE 0x0040u

// A new bitmap (IMAGE_BITMAP) or icon (IMAGE_ICON) from the resource
// MAKEINTRESOURCEW(id); cx and cy of 0 keep the resource's size, others
// scale it. Null when the module has no such resource. The caller deletes
// it (DeleteObject, DestroyIcon).
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);

// The dialog resource MAKEINTRESOURCEW(id) run as DialogBoxIndirectParamW;
// -1 when the module has no such dialog.
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC dialogProc, LPARAM initParam);

// Thread notifications are not sent to in-process modules here; accepted.
BOOL DisableThreadLibraryCalls(HMODULE module);
