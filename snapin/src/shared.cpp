// The small operations every node shares, and the service connection.

#include <cstring>

#include "mpmgmt.h"

bool BrandIsMaker() { return std::strstr(kBrandName, "Korvel") != nullptr; }

// Gives a reference to a string made on the first call, so callers both read and set the name
// through it.
std::u16string& LastTargetMachineName() {
    static std::u16string name;
    return name;
}

// ---------------------------------------------------------------- service connection

HRESULT ConnectToService(const TargetMachine& machine, const char16_t* prefix, com::ComPtr<IPathMgmt>* service) {
    // Reset comes first, so every early return below leaves the caller with a null service and not
    // with an older connection.
    service->Reset();
    if (!machine.readable) {
        // The host node did not say which computer it manages: there is
        // nothing to connect to (never the local computer in its place).
        OutputDebugStringW((std::u16string(prefix) + u"  Machine name could not be read\t\n").c_str());
        return FAILED(machine.readResult) ? machine.readResult : E_UNEXPECTED;
    }
    MULTI_QI qi{&IID_IPathMgmt, nullptr, S_OK};
    HRESULT hr = S_OK;
    if (!machine.name.empty()) {
        // COSERVERINFO takes a writable name, so a local copy is passed and the caller's machine
        // stays const. The copy must live until the call returns.
        std::u16string name = machine.name;
        COSERVERINFO server{};
        server.pwszName = name.data();
        hr = CoCreateInstanceEx(CLSID_CPathMgmt, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &qi);
        if (hr != S_OK) {
            OutputDebugStringW((std::u16string(prefix) + u"  Failed to create CPathMgmt class On Remote Machine: " +
                                machine.name + u"\t\n")
                                   .c_str());
        }
    } else {
        hr = CoCreateInstanceEx(CLSID_CPathMgmt, nullptr, CLSCTX_LOCAL_SERVER, nullptr, 1, &qi);
        if (hr != S_OK)
            OutputDebugStringW((std::u16string(prefix) + u"  Failed to create CPathMgmt class ").c_str());
    }
    // The call and the one interface it was asked for have separate results, and both must be S_OK
    // with a pointer present. A success code other than S_OK also ends here without a service,
    // which is why callers compare with S_OK and don't use SUCCEEDED.
    if (hr == S_OK && qi.hr != S_OK) hr = qi.hr;
    if (hr == S_OK && qi.pItf == nullptr) hr = E_POINTER;
    if (hr != S_OK) {
        if (qi.pItf != nullptr) qi.pItf->Release();
        return hr;
    }
    // Attach takes over the reference that the creation returned; adding another would keep the
    // server object alive for good.
    service->Attach(static_cast<IPathMgmt*>(qi.pItf));
    return S_OK;
}

// ---------------------------------------------------------------- consoles

IConsole* ConsoleOf(IComponentData* componentData, IComponent* component) {
    // The casts hold only for objects of this module's own classes. The component data wins when
    // both are given.
    if (componentData != nullptr) return static_cast<CMPMgmt*>(componentData)->m_spConsole.Get();
    if (component != nullptr) return static_cast<CMPMgmtComponent*>(component)->m_spConsole.Get();
    return nullptr;
}

IConsole* NodeConsoles::Take(IComponentData* componentData, IComponent* component) {
    IConsole* console = ConsoleOf(componentData, component);
    if (console != nullptr) {
        // Only the first console of each kind is kept, and a later one does not replace it. The
        // pointer returned is still the one of this notification, which may differ from the kept
        // one.
        if (componentData != nullptr && !fromComponentData) fromComponentData = com::ComPtr<IConsole>(console);
        if (componentData == nullptr && !fromComponent) fromComponent = com::ComPtr<IConsole>(console);
    }
    return console;
}

IConsole* NodeConsoles::Any() const {
    return fromComponentData ? fromComponentData.Get() : fromComponent.Get();
}

// ---------------------------------------------------------------- shared node operations

void ConsoleMessageBox(IConsole* console, UINT stringId, UINT style) {
    if (console == nullptr) return;
    std::u16string text(2048, u'\0');
    const int n = LoadStringW(CSnapInItem::ResourceInstance(), stringId, text.data(), 2048);
    // A string that can't be loaded gives length 0, and the box then appears with an empty text.
    text.resize(static_cast<size_t>(n > 0 ? n : 0));
    int result = 0;
    console->MessageBox(text.c_str(), kVirtualDisksName, style, &result);
}

// The buffer must have room for `length` bytes, and it is left untouched on failure. If 40 bytes
// are asked for and the source writes 20, the other 20 arrive as zeros.
HRESULT ExtractFromDataObject(IDataObject* dataObject, CLIPFORMAT cf, void* buffer, DWORD length) {
    if (dataObject == nullptr || buffer == nullptr) return E_POINTER;
    FORMATETC format{cf, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    // GetDataHere writes into a block the caller supplies. Fixed memory never moves, so the lock
    // further down needs no matching unlock.
    medium.hGlobal = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, length);
    if (medium.hGlobal == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = dataObject->GetDataHere(&format, &medium);
    if (SUCCEEDED(hr)) {
        if (medium.hGlobal == nullptr) return E_FAIL;
        std::memcpy(buffer, GlobalLock(medium.hGlobal), length);
    }
    GlobalFree(medium.hGlobal);
    return hr;
}

void SetRefreshVerb(IConsole* console, bool shown) {
    if (console == nullptr) return;
    com::ComPtr<IConsoleVerb> verb;
    if (FAILED(console->QueryConsoleVerb(verb.Put())) || !verb) return;
    verb->SetVerbState(MMC_VERB_REFRESH, ENABLED, shown ? TRUE : FALSE);
}

void NotifyAllViews(CSnapInItem* node, IConsole* console) {
    if (node == nullptr || console == nullptr) return;
    com::ComPtr<IDataObject> data;
    if (FAILED(node->GetDataObject(data.Put(), CCT_UNINITIALIZED))) return;
    console->UpdateAllViews(data.Get(), 0, 0);
}

HRESULT SetScopeStrip(IImageList* images, HRESULT missing) {
    if (images == nullptr) return E_POINTER;
    HINSTANCE instance = CSnapInItem::ResourceInstance();
    HBITMAP small = LoadBitmapW(instance, MAKEINTRESOURCEW(IDB_SCOPE_16));
    HBITMAP large = LoadBitmapW(instance, MAKEINTRESOURCEW(IDB_SCOPE_32));
    HRESULT hr = missing;
    // Both sizes are needed: with just one bitmap loaded nothing is set and `missing` is returned.
    // Each handle that did load is still deleted.
    if (small != nullptr && large != nullptr)
        hr = images->ImageListSetStrip(reinterpret_cast<LONG_PTR*>(small), reinterpret_cast<LONG_PTR*>(large), 0,
                                       RGB(0, 128, 128));
    if (small != nullptr) DeleteObject(small);
    if (large != nullptr) DeleteObject(large);
    return hr;
}

HRESULT CopyScopePaneInfo(const std::u16string& displayName, const SCOPEDATAITEM& own, SCOPEDATAITEM* item) {
    if (item == nullptr) return E_POINTER;
    // The text is lent, not copied: the pointer leads into the node's own string, so that string
    // must stay unchanged while the console uses it.
    if (item->mask & SDI_STR) item->displayname = const_cast<LPOLESTR>(displayName.c_str());
    if (item->mask & SDI_IMAGE) item->nImage = own.nImage;
    if (item->mask & SDI_OPENIMAGE) item->nOpenImage = own.nOpenImage;
    if (item->mask & SDI_PARAM) item->lParam = own.lParam;
    if (item->mask & SDI_STATE) item->nState = own.nState;
    return S_OK;
}

HRESULT StandardResultViewType(LPOLESTR* viewType, LONG* viewOptions) {
    // A null view type together with S_FALSE asks MMC for its standard list view.
    if (viewType != nullptr) *viewType = nullptr;
    if (viewOptions != nullptr) *viewOptions = MMC_VIEW_OPTIONS_NONE;
    return S_FALSE;
}

LPOLESTR TaskCopy(const std::u16string& text) {
    // One extra character holds the terminating zero. The caller owns the block and frees it with
    // CoTaskMemFree.
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (p == nullptr) return nullptr;
    std::copy(text.begin(), text.end(), p);
    p[text.size()] = 0;
    return p;
}

// ---------------------------------------------------------------- help

LPOLESTR GetHelpFilePath(UINT stringId) {
    // The module's path, in a buffer grown by 10 characters while the name
    // comes within 150 characters of its end.
    DWORD size = 160;
    std::u16string path;
    for (;;) {
        auto* buffer = static_cast<LPOLESTR>(CoTaskMemAlloc(size * sizeof(OLECHAR)));
        if (buffer == nullptr) return nullptr;
        std::memset(buffer, 0, size * sizeof(OLECHAR));
        const DWORD n = GetModuleFileNameW(CSnapInItem::ResourceInstance(), buffer, size);
        if (n == 0) {
            CoTaskMemFree(buffer);
            return nullptr;
        }
        // A name cut short fills the buffer, so it fails this test too and is read again. For a
        // path of 40 characters the sizes 160 to 190 are refused, since 40 + 150 is not below
        // them, and 200 is accepted.
        if (n + 150 >= size) {
            CoTaskMemFree(buffer);
            size += 10;
            continue;
        }
        path.assign(buffer, n);
        CoTaskMemFree(buffer);
        break;
    }
    // Drops the file name and its backslash: for "D:\Bin\mod.dll" the cut is at 6 and "D:\Bin" is
    // left. The backslash is added again before the help file's name.
    const size_t cut = path.find_last_of(u'\\');
    path.resize(cut == std::u16string::npos ? 0 : cut);
    WCHAR name[100] = {};
    const int n = LoadStringW(CSnapInItem::ResourceInstance(), stringId, name, 100);
    path += u"\\";
    path.append(name, static_cast<size_t>(n > 0 ? n : 0));
    return TaskCopy(path);
}

LPOLESTR GetHelpTopicPath(const WCHAR* topic) {
    if (topic == nullptr || topic[0] == 0) return nullptr;
    LPOLESTR file = GetHelpFilePath(IDS_HELPFILE);
    if (file == nullptr) return nullptr;
    // "::/" separates a compiled help file from a page inside it. The text is joined in a string
    // first, so the file path can be freed before the result is allocated.
    std::u16string path = std::u16string(file) + u"::/" + topic;
    CoTaskMemFree(file);
    return TaskCopy(path);
}

HRESULT ShowHelpTopic(IConsole* console, const WCHAR* topic) {
    LPOLESTR path = GetHelpTopicPath(topic);
    if (path == nullptr) return S_OK;  // nothing to show
    HRESULT hr = E_UNEXPECTED;
    // Without a console the result stays E_UNEXPECTED, and the path is still freed below.
    if (console != nullptr) {
        com::ComPtr<IDisplayHelp> help;
        hr = console->QueryInterface(IID_IDisplayHelp, help.PutVoid());
        if (SUCCEEDED(hr)) hr = help->ShowTopic(path);
    }
    CoTaskMemFree(path);
    return hr;
}
