// The console's own primary snap-in: one computer's "Computer Management"
// node with its "Storage" child, the two host node types that extensions
// extend.

#include <cstring>

#include "core.h"

namespace mmc {

namespace {

// Builds a console snap-in tree of a computer node with one Storage child, and serves the text,
// icons and data objects that describe both. The cookie, 0 or 1, travels as the item's lParam and
// picks the node type, name and description. The shared object fills the tree and creates a view
// for the result pane; the view holds a reference to it and asks it for names and data objects.
// Extensions can learn a node's type and target machine from its data object. Initialize must run
// before a node is expanded, because expanding uses the namespace interface obtained there.
enum : LPARAM { kHostNode = 0, kStorageNode = 1 };

// Text form of the node type. It has to stay in step with the binary GUID chosen in Bytes, since a
// reader may ask for either. A cookie other than 0 counts as Storage.
const char16_t* NodeTypeText(LPARAM cookie) {
    return cookie == kHostNode ? u"476e644a-aaff-11d0-b944-00c04fd8d5b0" : u"F15BB83B-D382-4a5e-B5E9-CC4A9CFD2FF9";
}

// The host nodes' data object.
class HostDataObject : public com::Object<IDataObject> {
public:
    HostDataObject(LPARAM cookie, std::u16string displayName, std::u16string machine)
        : cookie_(cookie), name_(std::move(displayName)), machine_(std::move(machine)) {}

    // Allocates a new block for the caller. With pUnkForRelease null, ReleaseStgMedium frees the
    // block itself, so ownership passes entirely to the caller. The medium is left untouched on
    // failure.
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (format == nullptr || medium == nullptr) return E_POINTER;
        std::vector<BYTE> bytes;
        HRESULT hr = Bytes(*format, &bytes);
        if (FAILED(hr)) return hr;
        // The size is at least two bytes here: a successful Bytes yields a GUID or a string with
        // its terminator.
        HGLOBAL g = GlobalAlloc(GMEM_FIXED, bytes.size());
        if (g == nullptr) return E_OUTOFMEMORY;
        std::memcpy(GlobalLock(g), bytes.data(), bytes.size());
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = g;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    // Fills a block the caller allocated and still owns. The display name "Storage" needs (7 + 1)
    // * 2 = 16 bytes; a smaller block gives STG_E_MEDIUMFULL with nothing written, and a larger
    // one keeps its tail unchanged.
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override {
        if (format == nullptr || medium == nullptr) return E_POINTER;
        if (medium->tymed != TYMED_HGLOBAL || medium->hGlobal == nullptr) return DV_E_TYMED;
        std::vector<BYTE> bytes;
        HRESULT hr = Bytes(*format, &bytes);
        if (FAILED(hr)) return hr;
        if (GlobalSize(medium->hGlobal) < bytes.size()) return STG_E_MEDIUMFULL;
        std::memcpy(GlobalLock(medium->hGlobal), bytes.data(), bytes.size());
        return S_OK;
    }
    // Builds the data and discards it, so the answer comes from the same test that GetData
    // applies.
    HRESULT QueryGetData(FORMATETC* format) override {
        if (format == nullptr) return E_POINTER;
        std::vector<BYTE> bytes;
        return Bytes(*format, &bytes);
    }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

private:
    static void Put(std::vector<BYTE>* out, const void* p, size_t n) {
        out->assign(static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
    }
    // The terminator is counted in, so an empty string still produces one two-byte zero.
    static void PutText(std::vector<BYTE>* out, const std::u16string& s) {
        Put(out, s.c_str(), (s.size() + 1) * sizeof(char16_t));
    }
    // Registered formats get their numbers at run time, hence the chain of comparisons instead of
    // a switch. Registering a name again returns the same number.
    HRESULT Bytes(const FORMATETC& f, std::vector<BYTE>* out) const {
        // tymed is a bit mask; a caller may offer several media as long as global memory is among
        // them.
        if (!(f.tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        const UINT cf = f.cfFormat;
        if (cf == RegisterClipboardFormatW(CCF_NODETYPE)) {
            const GUID& g = cookie_ == kHostNode ? NODETYPE_HostComputer : NODETYPE_HostStorage;
            Put(out, &g, sizeof g);
        } else if (cf == RegisterClipboardFormatW(CCF_SZNODETYPE)) {
            PutText(out, NodeTypeText(cookie_));
        } else if (cf == RegisterClipboardFormatW(CCF_DISPLAY_NAME)) {
            PutText(out, name_);
        } else if (cf == RegisterClipboardFormatW(CCF_SNAPIN_CLASSID)) {
            Put(out, &CLSID_ComputerManagement, sizeof(CLSID));
        } else if (cf == RegisterClipboardFormatW(MMC_SNAPIN_MACHINE_NAME)) {
            // Empty for the local computer, in which case the reader gets just the terminator.
            PutText(out, machine_);
        } else {
            return DV_E_FORMATETC;
        }
        return S_OK;
    }

    LPARAM cookie_;
    std::u16string name_;
    std::u16string machine_;
};

class ComputerManagement;

class ComputerManagementView : public com::Object<IComponent> {
public:
    // Defined after ComputerManagement, because converting the owner to IComponentData for
    // ownerRef_ needs the complete class.
    explicit ComputerManagementView(ComputerManagement* owner);
    ~ComputerManagementView() override;
    HRESULT Initialize(LPCONSOLE console) override {
        if (console == nullptr) return E_POINTER;
        console_ = ComPtr<IConsole>(console);
        // The result is not checked here; Notify tests header_ before adding columns.
        console->QueryInterface(IID_IHeaderCtrl, header_.PutVoid());
        return S_OK;
    }
    HRESULT Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
    // Lets go of the console's interfaces so that the console and the view don't keep each other
    // alive. The owner reference stays until the view itself is destroyed.
    HRESULT Destroy(MMC_COOKIE) override {
        header_.Reset();
        console_.Reset();
        return S_OK;
    }
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* dataObject) override;
    // A null view type together with S_FALSE asks the console for its standard list view.
    HRESULT GetResultViewType(MMC_COOKIE, LPOLESTR* viewType, LONG* viewOptions) override {
        if (viewType) *viewType = nullptr;
        if (viewOptions) *viewOptions = MMC_VIEW_OPTIONS_NONE;
        return S_FALSE;
    }
    HRESULT GetDisplayInfo(RESULTDATAITEM* item) override;
    HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_FALSE; }

private:
    ComputerManagement* owner_;  // kept alive by the reference below
    ComPtr<IComponentData> ownerRef_;
    ComPtr<IConsole> console_;
    ComPtr<IHeaderCtrl> header_;
    // Backs the pointer handed out by GetDisplayInfo, so that text lasts only until the next call
    // that sets it.
    std::u16string text_;
};

class ComputerManagement : public com::Object<IComponentData> {
public:
    // name_ is built from machine_, not from the moved-from parameter, so machine_ must stay
    // declared before name_. "PC1" gives "Computer Management (PC1)".
    explicit ComputerManagement(std::u16string machine)
        : machine_(std::move(machine)),
          name_(machine_.empty() ? std::u16string(u"Computer Management (Local)")
                                 : u"Computer Management (" + machine_ + u")") {}

    HRESULT Initialize(LPUNKNOWN unknown) override {
        if (unknown == nullptr) return E_POINTER;
        HRESULT hr = unknown->QueryInterface(IID_IConsole2, console_.PutVoid());
        if (SUCCEEDED(hr)) hr = unknown->QueryInterface(IID_IConsoleNameSpace2, ns_.PutVoid());
        if (FAILED(hr)) return hr;
        ComPtr<IImageList> images;
        hr = console_->QueryScopeImageList(images.Put());
        if (FAILED(hr)) return hr;
        return SetImages(images.Get());
    }
    // Detach hands the new view's single reference to the caller.
    HRESULT CreateComponent(LPCOMPONENT* component) override {
        if (component == nullptr) return E_POINTER;
        *component = com::MakeObject<ComputerManagementView>(this).Detach();
        return S_OK;
    }
    HRESULT Notify(LPDATAOBJECT, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
        if (event == MMCN_EXPAND) {
            // A zero arg means the item is being collapsed, which needs no work.
            if (!arg) return S_OK;
            const HSCOPEITEM item = static_cast<HSCOPEITEM>(param);
            // The static node is the one item without a cookie of ours below it.
            SCOPEDATAITEM probe{};
            probe.mask = SDI_PARAM;
            probe.ID = item;
            // Only the computer node gets a child from here. Expanding Storage succeeds without
            // adding anything.
            if (FAILED(ns_->GetItem(&probe)) || probe.lParam != kHostNode) return S_OK;
            // Remembered for the view, whose refresh deletes and expands below this item.
            root_ = item;
            HSCOPEITEM child = 0;
            MMC_COOKIE cookie = 0;
            // Looks for an existing Storage child first, so a repeated expand does not insert a
            // second one.
            for (ns_->GetChildItem(item, &child, &cookie); child != 0; ns_->GetNextItem(child, &child, &cookie))
                if (cookie == kStorageNode) return S_OK;
            SCOPEDATAITEM sdi{};
            sdi.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM | SDI_CHILDREN;
            // The console calls GetDisplayInfo for the text instead of storing a copy.
            sdi.displayname = MMC_CALLBACK;
            // Index 1 is the drive, the second image in the strip from SetImages.
            sdi.nImage = sdi.nOpenImage = 1;
            sdi.lParam = kStorageNode;
            sdi.cChildren = 0;
            // No position flag is set in the mask, so relativeID names the parent and the item
            // goes in as its last child.
            sdi.relativeID = item;
            return ns_->InsertItem(&sdi);
        }
        if (event == MMCN_REMOVE_CHILDREN) return S_OK;
        return E_NOTIMPL;
    }
    HRESULT Destroy() override {
        ns_.Reset();
        console_.Reset();
        return S_OK;
    }
    // Each call makes a new object with its own copies of the name and machine, so it can outlive
    // this one.
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES, LPDATAOBJECT* dataObject) override {
        if (dataObject == nullptr) return E_POINTER;
        *dataObject = com::MakeObject<HostDataObject>(cookie, Name(cookie), machine_).Detach();
        return S_OK;
    }
    HRESULT GetDisplayInfo(SCOPEDATAITEM* item) override {
        if (item == nullptr) return E_POINTER;
        if (item->mask & SDI_STR) {
            // The console receives a pointer into text_, which the next request overwrites; a
            // local string would be gone on return.
            text_ = Name(item->lParam);
            item->displayname = text_.data();
        }
        return S_OK;
    }
    HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_FALSE; }

    std::u16string Name(LPARAM cookie) const { return cookie == kHostNode ? name_ : u"Storage"; }
    const std::u16string& machine() const { return machine_; }
    // Borrowed pointer, null before Initialize and after Destroy. A caller that keeps it across
    // console calls takes its own reference.
    IConsoleNameSpace2* ns() const { return ns_.Get(); }
    IConsole2* console() const { return console_.Get(); }
    HSCOPEITEM root() const { return root_; }

    // Two 16-by-16 images: a computer and a drive.
    static HRESULT SetImages(IImageList* images) {
        std::vector<uint32_t> small(32 * 16, 0x808000), large(64 * 32, 0x808000);
        // Both images share rows 32 pixels wide: columns 0 to 15 are image 0 and 16 to 31 image 1.
        // The second loop's x of 18 to 29 is therefore columns 2 to 13 of the drive.
        for (int y = 3; y < 12; ++y)
            for (int x = 2; x < 14; ++x) small[y * 32 + x] = 0x404040;
        for (int y = 5; y < 11; ++y)
            for (int x = 18; x < 30; ++x) small[y * 32 + x] = 0x206020;
        HBITMAP sm = CreateBitmap(32, 16, 1, 32, small.data());
        HBITMAP lg = CreateBitmap(64, 32, 1, 32, large.data());
        // Starting at 0 gives indexes 0 and 1. The scope tree and the result pane both load this
        // strip, so an index means the same picture in each.
        HRESULT hr = images->ImageListSetStrip(reinterpret_cast<LONG_PTR*>(sm), reinterpret_cast<LONG_PTR*>(lg), 0,
                                               RGB(0, 128, 128));
        DeleteObject(sm);
        DeleteObject(lg);
        return hr;
    }

private:
    std::u16string machine_;
    std::u16string name_;
    std::u16string text_;
    HSCOPEITEM root_ = 0;
    ComPtr<IConsole2> console_;
    ComPtr<IConsoleNameSpace2> ns_;
};

ComputerManagementView::ComputerManagementView(ComputerManagement* owner) : owner_(owner), ownerRef_(owner) {}
ComputerManagementView::~ComputerManagementView() = default;

HRESULT ComputerManagementView::Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
    switch (event) {
        case MMCN_ADD_IMAGES:
            return ComputerManagement::SetImages(reinterpret_cast<IImageList*>(arg));
        case MMCN_SHOW:
            if (arg && header_) {
                header_->InsertColumn(0, u"Name", LVCFMT_LEFT, 250);
                header_->InsertColumn(1, u"Description", LVCFMT_LEFT, 300);
            }
            return S_OK;
        case MMCN_SELECT:
            // The high word of arg says whether the item was selected or deselected; the verb is
            // enabled only on selection.
            if (HIWORD(static_cast<uintptr_t>(arg)) && console_) {
                ComPtr<IConsoleVerb> verb;
                if (SUCCEEDED(console_->QueryConsoleVerb(verb.Put())))
                    verb->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE);
            }
            return S_OK;
        case MMCN_REFRESH: {
            // A host node is read afresh: its children go (the extensions
            // are told) and it is expanded again.
            GUID type{};
            // The node type is read back from the data object, so a refresh of Storage is told
            // apart and ends with S_OK.
            FORMATETC f{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CCF_NODETYPE)), nullptr, DVASPECT_CONTENT, -1,
                        TYMED_HGLOBAL};
            STGMEDIUM m{};
            if (dataObject == nullptr || FAILED(dataObject->GetData(&f, &m))) return S_OK;
            // Copied out before the medium is released, since that frees the block.
            std::memcpy(&type, GlobalLock(m.hGlobal), sizeof type);
            ReleaseStgMedium(&m);
            // ns() is null once the owner is destroyed, and root() is 0 until the computer node
            // has first been expanded.
            if (type != NODETYPE_HostComputer || owner_->ns() == nullptr || owner_->root() == 0) return S_OK;
            // Local references keep both interfaces alive through the calls below, even if the
            // owner drops its own meanwhile.
            ComPtr<IConsoleNameSpace2> ns(owner_->ns());
            ComPtr<IConsole2> console(owner_->console());
            const HSCOPEITEM root = owner_->root();
            // FALSE removes only what lies below the root and keeps the root item, so its handle
            // is still valid for Expand.
            HRESULT hr = ns->DeleteItem(root, FALSE);
            if (SUCCEEDED(hr)) hr = console->Expand(root, TRUE);
            (void)param;
            return hr;
        }
        case MMCN_CONTEXTHELP:
        case MMCN_VIEW_CHANGE:
        case MMCN_PROPERTY_CHANGE:
            return S_OK;
        default:
            return E_NOTIMPL;
    }
}

HRESULT ComputerManagementView::QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* dataObject) {
    return owner_->QueryDataObject(cookie, type, dataObject);
}

HRESULT ComputerManagementView::GetDisplayInfo(RESULTDATAITEM* item) {
    if (item == nullptr) return E_POINTER;
    // The result pane gets no items of its own from this snap-in, only scope items shown there.
    if (!item->bScopeItem) return E_INVALIDARG;
    if (item->mask & RDI_STR) {
        // Column 0 is the name and other columns the description: lParam 1 in column 1 gives
        // "Disks and volumes".
        text_ = item->nCol == 0 ? owner_->Name(item->lParam)
                                : (item->lParam == kHostNode ? u"Manages the computer" : u"Disks and volumes");
        item->str = text_.data();
    }
    return S_OK;
}

}  // namespace

// An empty machine name means the local computer. Detach and Attach move the one reference without
// changing the count.
ComPtr<IComponentData> MakeComputerManagement(const std::u16string& machine) {
    ComPtr<IComponentData> out;
    out.Attach(com::MakeObject<ComputerManagement>(machine).Detach());
    return out;
}

}  // namespace mmc
