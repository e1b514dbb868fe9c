// In-process modules' resources, the calls that load them, and the loader.

#include "mmc/winres.h"

#include <memory>
#include <mutex>

#include "com/com.h"

namespace {

// Keeps a table, keyed by module handle, of in-process modules with their resources and entry
// points, and answers the Win32 resource calls from it. LoadInprocModule records a module, runs
// its DllMain and registers its class factory; FreeInprocModule undoes this in reverse. Resources
// are mapped separately, and the string, image and dialog calls find them by handle and numeric
// id. One mutex guards the table, but the loader releases it around DllMain.
struct Loaded {
    std::unique_ptr<mmc::ModuleResources> resources;
    mmc::DllMainProc dllMain = nullptr;
    std::u16string file;  // the registered in-process server's file name
};

struct Table {
    std::recursive_mutex mu;
    std::map<HINSTANCE, Loaded> modules;
};

Table& Modules() {
    static Table t;
    return t;
}

// A name given as a string rather than a numeric id becomes 0 and is looked up as such.
UINT IdOf(LPCWSTR name) { return IS_INTRESOURCE(name) ? static_cast<UINT>(reinterpret_cast<uintptr_t>(name)) : 0; }

const mmc::BitmapResource* FindBitmap(HINSTANCE instance, UINT id) {
    const mmc::ModuleResources* r = mmc::FindModuleResources(instance);
    if (r == nullptr) return nullptr;
    auto it = r->bitmaps.find(id);
    return it == r->bitmaps.end() ? nullptr : &it->second;
}

// A size of zero or less falls back to the resource's own, separately for width and height.
HBITMAP MakeBitmap(const mmc::BitmapResource& b, int cx, int cy) {
    const int w = cx > 0 ? cx : b.width, h = cy > 0 ? cy : b.height;
    if (w <= 0 || h <= 0) return nullptr;
    // The grey fill remains when the pixel count doesn't match the stated width and height, which
    // also keeps the copy below within bounds. Scaling takes the nearest source pixel by integer
    // division: from width 16 to 32, x = 31 reads column 31 * 16 / 32 = 15.
    std::vector<uint32_t> px(static_cast<size_t>(w) * static_cast<size_t>(h), 0x808080);
    if (b.pixels.size() == static_cast<size_t>(b.width) * static_cast<size_t>(b.height) && b.width > 0 && b.height > 0)
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                px[static_cast<size_t>(y) * w + x] =
                    b.pixels[static_cast<size_t>(y * b.height / h) * b.width + static_cast<size_t>(x * b.width / w)];
    return CreateBitmap(w, h, 1, 32, px.data());
}

}  // namespace

namespace mmc {

// Stores a copy, replacing an earlier one, and creates the entry if the handle is new. A recorded
// DllMain and file name are kept.
void MapModuleResources(HINSTANCE instance, const ModuleResources& resources) {
    Table& t = Modules();
    std::lock_guard g(t.mu);
    t.modules[instance].resources = std::make_unique<ModuleResources>(resources);
    if (resources.version) win32::SetInprocModuleVersion(instance, *resources.version);
}

// Drops only the resources. The entry stays, because FreeInprocModule still needs its DllMain and
// file name.
void UnmapModuleResources(HINSTANCE instance) {
    Table& t = Modules();
    std::lock_guard g(t.mu);
    auto it = t.modules.find(instance);
    if (it != t.modules.end()) it->second.resources.reset();
}

// The table keeps ownership: the pointer is good until the module's resources are unmapped or
// replaced, or the module is freed.
ModuleResources* FindModuleResources(HINSTANCE instance) {
    Table& t = Modules();
    std::lock_guard g(t.mu);
    auto it = t.modules.find(instance);
    return it == t.modules.end() ? nullptr : it->second.resources.get();
}

HINSTANCE LoadInprocModule(std::u16string_view path, DllMainProc dllMain, DllGetClassObjectProc getClassObject) {
    HINSTANCE instance = win32::AttachInprocModule(path);
    // Either slash ends the directory part, so "a\b/x.dll" is registered as "x.dll"; a path
    // without one is used whole.
    const size_t cut = path.find_last_of(u"\\/");
    std::u16string file(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
    {
        Table& t = Modules();
        std::lock_guard g(t.mu);
        // Recorded before DllMain runs, so an entry already exists if DllMain maps its resources.
        t.modules[instance].dllMain = dllMain;
        t.modules[instance].file = file;
    }
    // A DllMain that returns FALSE refuses the load: the entry, with anything mapped meanwhile, is
    // erased and the handle detached before any class is registered.
    if (dllMain != nullptr && !dllMain(instance, DLL_PROCESS_ATTACH, nullptr)) {
        Table& t = Modules();
        std::lock_guard g(t.mu);
        t.modules.erase(instance);
        win32::DetachInprocModule(instance);
        return nullptr;
    }
    // The function pointer is captured by value, as the callback is used after this call returns.
    com::RegisterInprocServer(file, [getClassObject](REFCLSID clsid, REFIID iid, void** object) -> HRESULT {
        return getClassObject(clsid, iid, object);
    });
    return instance;
}

BOOL FreeInprocModule(HINSTANCE instance) {
    DllMainProc dllMain = nullptr;
    std::u16string file;
    {
        Table& t = Modules();
        std::lock_guard g(t.mu);
        auto it = t.modules.find(instance);
        // An empty file name marks an entry made by mapping resources alone, which this loader did
        // not load. A second free finds no entry and also returns FALSE.
        if (it == t.modules.end() || it->second.file.empty()) return FALSE;
        dllMain = it->second.dllMain;
        file = it->second.file;
    }
    // The server is withdrawn before the module is told to detach. The entry is erased only
    // afterwards, so DllMain can still reach its resources.
    com::UnregisterInprocServer(file);
    if (dllMain != nullptr) dllMain(instance, DLL_PROCESS_DETACH, nullptr);
    {
        Table& t = Modules();
        std::lock_guard g(t.mu);
        t.modules.erase(instance);
    }
    win32::DetachInprocModule(instance);
    return TRUE;
}

}  // namespace mmc

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int max) {
    if (buffer == nullptr || max <= 0) return 0;
    buffer[0] = 0;
    const mmc::ModuleResources* r = mmc::FindModuleResources(instance);
    if (r == nullptr) return 0;
    auto it = r->strings.find(id);
    if (it == r->strings.end()) return 0;
    // One place is reserved for the terminator: with max 5, "Storage" is cut to "Stor" and 4 is
    // returned. With max 1 the result is empty.
    const size_t n = std::min(it->second.size(), static_cast<size_t>(max - 1));
    std::copy_n(it->second.begin(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
    const UINT id = IdOf(name);
    if (type == IMAGE_BITMAP) {
        const mmc::BitmapResource* b = FindBitmap(instance, id);
        return b == nullptr ? nullptr : MakeBitmap(*b, cx, cy);
    }
    if (type == IMAGE_ICON) {
        const mmc::ModuleResources* r = mmc::FindModuleResources(instance);
        if (r == nullptr) return nullptr;
        auto it = r->icons.find(id);
        if (it == r->icons.end()) return nullptr;
        // Unlike a bitmap, an icon takes both dimensions from the resource if either is missing:
        // 32 by 0 does not keep the 32.
        const bool keep = (flags & LR_DEFAULTSIZE) || cx <= 0 || cy <= 0;
        return CreateIcon(instance, keep ? it->second.width : cx, keep ? it->second.height : cy, 1, 32, nullptr,
                          nullptr);
    }
    return nullptr;
}

HBITMAP LoadBitmapW(HINSTANCE instance, LPCWSTR name) {
    return static_cast<HBITMAP>(LoadImageW(instance, name, IMAGE_BITMAP, 0, 0, LR_DEFAULTCOLOR));
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) {
    return static_cast<HICON>(LoadImageW(instance, name, IMAGE_ICON, 0, 0, LR_DEFAULTSIZE));
}

INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR templateName, HWND parent, DLGPROC dialogProc, LPARAM initParam) {
    const mmc::ModuleResources* r = mmc::FindModuleResources(instance);
    // Returns -1, the Win32 failure value, since 0 could be a dialog's own result.
    if (r == nullptr) return -1;
    auto it = r->dialogs.find(IdOf(templateName));
    if (it == r->dialogs.end() || it->second == nullptr) return -1;
    return DialogBoxIndirectParamW(instance, it->second, parent, dialogProc, initParam);
}

// The loader above calls DllMain only for process attach and detach, so there are no thread calls
// to turn off.
BOOL DisableThreadLibraryCalls(HMODULE) { return TRUE; }
