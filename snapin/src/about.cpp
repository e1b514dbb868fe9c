// The about object.

#include "about.h"

#include <vector>

#include "win32/winver.h"

namespace {

// A task-allocated copy of string `id` read into 256 characters.
HRESULT StringOut(UINT id, LPOLESTR* out) {
    WCHAR text[256] = {};
    // A missing string and an empty one both load as 0 characters and give E_FAIL, with `*out`
    // left unwritten.
    if (LoadStringW(CSnapInItem::ResourceInstance(), id, text, 256) == 0) return E_FAIL;
    // The copy passes to the caller, who frees it with CoTaskMemFree.
    LPOLESTR copy = TaskCopy(text);
    if (copy == nullptr) return E_OUTOFMEMORY;
    *out = copy;
    return S_OK;
}

}  // namespace

bool GetModuleProductVersion(WCHAR* text, size_t room) {
    // A room of 0 would also make `room - 1` wrap around further down.
    if (text == nullptr || room == 0) return false;
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(u"Lomarin.dll", &handle);
    if (size == 0) return false;
    std::vector<BYTE> block(size);
    if (!GetFileVersionInfoW(u"Lomarin.dll", handle, size, block.data())) return false;
    LPVOID value = nullptr;
    UINT length = 0;
    // `value` points into `block`, so the text has to be copied out before the vector goes.
    if (!VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\ProductVersion", &value, &length) ||
        value == nullptr || length == 0)
        return false;
    // The length counts the terminator; a value longer than the buffer is cut.
    size_t n = length;
    // One place is kept for the terminator: with room for 256, at most 255 characters are copied.
    if (n > room - 1) n = room - 1;
    std::copy_n(static_cast<const WCHAR*>(value), n, text);
    text[n] = 0;
    return true;
}

void CMPMgmtAbout::FinalRelease() {
    // Icons and bitmaps need different calls to free them, hence the two lists. Clearing them
    // afterwards keeps a handle from being freed twice.
    for (HICON icon : icons_) DestroyIcon(icon);
    for (HBITMAP bitmap : bitmaps_) DeleteObject(bitmap);
    icons_.clear();
    bitmaps_.clear();
}

HRESULT CMPMgmtAbout::GetSnapinDescription(LPOLESTR* description) {
    if (description == nullptr) return E_POINTER;
    return StringOut(IDS_MPMGMT_DESC, description);
}

HRESULT CMPMgmtAbout::GetProvider(LPOLESTR* name) {
    if (name == nullptr) return E_POINTER;
    // The provider name depends on the brand; both strings come from the module's resources.
    return StringOut(BrandIsMaker() ? IDS_MPMGMT_PROVIDER : IDS_MPMGMT_BRAND_PROVIDER, name);
}

HRESULT CMPMgmtAbout::GetSnapinVersion(LPOLESTR* version) {
    if (version == nullptr) return E_POINTER;
    WCHAR text[256] = {};
    if (!GetModuleProductVersion(text, 256)) return E_FAIL;
    LPOLESTR copy = TaskCopy(text);
    if (copy == nullptr) return E_OUTOFMEMORY;
    *version = copy;
    return S_OK;
}

HRESULT CMPMgmtAbout::GetSnapinImage(HICON* appIcon) {
    if (appIcon == nullptr) return E_POINTER;
    *appIcon = static_cast<HICON>(LoadImageW(CSnapInItem::ResourceInstance(), MAKEINTRESOURCEW(IDI_MPMGMT),
                                             IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_DEFAULTCOLOR));
    // Recorded so that FinalRelease can destroy it. Each call loads and records another icon, and
    // the caller does not own it.
    if (*appIcon != nullptr) icons_.push_back(*appIcon);
    return S_OK;
}

HRESULT CMPMgmtAbout::GetStaticFolderImage(HBITMAP* small, HBITMAP* smallOpen, HBITMAP* large, COLORREF*) {
    HINSTANCE instance = CSnapInItem::ResourceInstance();
    // Loads one square bitmap. An image the caller did not ask for (null) is skipped, and a failed
    // load leaves null in `*out` and is not recorded.
    auto load = [&](HBITMAP* out, UINT id, int side) {
        if (out == nullptr) return;
        *out = static_cast<HBITMAP>(
            LoadImageW(instance, MAKEINTRESOURCEW(static_cast<WORD>(id)), IMAGE_BITMAP, side, side, LR_LOADTRANSPARENT));
        if (*out != nullptr) bitmaps_.push_back(*out);
    };
    load(small, IDB_FOLDER_16, 16);
    load(smallOpen, IDB_FOLDER_OPEN_16, 16);
    load(large, IDB_FOLDER_32, 32);
    return S_OK;
}
