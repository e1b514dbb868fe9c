// Snap-in templates in the manner of ATL's, on mmc/atlcom.h: the item
// class that every node of a snap-in derives from (CSnapInItemImpl<T>),
// its data objects, the object roots of the component data (kind 1) and
// of each component (kind 2), the component-data and component
// implementations, and the context-menu and control-bar extension
// implementations. Only what a snap-in here uses.
//
// Items and cookies. Every item has a cookie, a number given when the item
// is made and never reused, which it puts in the lParam of its scope and
// result items and in its data objects. The console hands cookies back
// (QueryDataObject, GetDisplayInfo, CCF_GETOBJECTDATA); they are looked up
// in the table of live items, so a cookie of an item that is gone, or one
// a data object made up, finds nothing (E_UNEXPECTED) instead of being
// used as a pointer.
//
// An item class T declares:
//   static constexpr const GUID* m_NODETYPE;           CCF_NODETYPE
//   static constexpr const OLECHAR* m_SZNODETYPE;      CCF_SZNODETYPE
//   static constexpr const OLECHAR* m_SZDISPLAY_NAME;  CCF_DISPLAY_NAME (default m_bstrDisplayName)
//   static constexpr const CLSID* m_SNAPIN_CLASSID;    CCF_SNAPIN_CLASSID
//   SNAPINMENUID(id)                  its context menu resource (popups TOP, NEW, TASK, VIEW)
//   BEGIN_SNAPINCOMMAND_MAP(T, FALSE) SNAPINCOMMAND_ENTRY(id, OnX) ... END_SNAPINCOMMAND_MAP()
//       with HRESULT OnX(bool& bHandled, CSnapInObjectRootBase* pObj)
//   BEGIN_SNAPINTOOLBARID_MAP(T) SNAPINTOOLBARID_ENTRY(id) ... END_SNAPINTOOLBARID_MAP()
// and overrides the virtual operations it needs (listed in CSnapInItem in
// the order of its table of virtual operations).
//
// Menu items: the text comes from the menu resource; the status-bar text
// is the string resource of the command id, the part after '\n' when it
// has one. UpdateMenuState may change the text (up to 256 characters) and
// the flags before an item is added. Tool bar buttons: see
// mmc::ToolbarResource; UpdateToolbarButton(id, state) gives each state
// (ENABLED, CHECKED, HIDDEN, INDETERMINATE, BUTTONPRESSED) when the tool
// bar is shown.
//
// Clipboard formats: CSnapInItem::Init registers the six console formats
// once for the module (CSnapInItem::Formats()); data objects answer the
// first five.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "mmc/atlcom.h"
#include "mmc/mmc.h"

// Turns console callbacks into virtual calls on the node they concern. A callback brings either a
// cookie or a data object; the root classes resolve it to a live CSnapInItem through one static
// table, then forward the call with the object type found. CSnapInItemImpl<T> supplies default
// answers and reaches the maps of T by static_cast, while the data objects carry cookie and type
// back into the same lookup. The code relies on an order: CSnapInItem::Init and ResourceInstance
// are set first, components are made by the component data, and tool bars are made on selection
// and kept in the root's map until ReleaseToolbars.
class CSnapInItem;
class CSnapInObjectRootBase;

// The tool bars an object root made, by tool-bar id (each holds a reference).
using CSnapInToolbarMap = std::map<UINT, IUnknown*>;

// What a snap-in data object carries in CCF_GETOBJECTDATA.
struct CObjectData {
    // Copied as raw bytes by CSnapInDataObjectImpl::Bytes and read back by CSnapInItem::ReadData
    // with the same sizeof, so both sides have to agree on this layout.
    MMC_COOKIE m_cookie;
    DATA_OBJECT_TYPES m_type;
};

// Zero means not registered yet. FillData refuses format 0 for that reason, since before Init it
// would equal every field here.
struct CSnapInClipFormats {
    CLIPFORMAT nodeType = 0;
    CLIPFORMAT szNodeType = 0;
    CLIPFORMAT displayName = 0;
    CLIPFORMAT snapinClassId = 0;
    CLIPFORMAT getObjectData = 0;
    CLIPFORMAT multiSelect = 0;
};

// ---------------------------------------------------------------- items

class CSnapInItem {
public:
    // cookie_ is the one data member, so it is set before the body uses it as the key. The item
    // can be found from here on, while the constructors of the derived classes are still to run.
    CSnapInItem() : cookie_(NewCookie()) { LiveItems()[cookie_] = this; }
    // A copy would carry the same cookie, and the first of the two to be destroyed would erase the
    // table entry of the other.
    CSnapInItem(const CSnapInItem&) = delete;
    CSnapInItem& operator=(const CSnapInItem&) = delete;

    // ---- the table of virtual operations, in this order
    virtual ~CSnapInItem() { LiveItems().erase(cookie_); }
    // The callers in this header pass exactly one of componentData and component:
    // CComponentDataImpl::Notify gives itself and a null component, CComponentImpl::Notify the
    // reverse. An item has to test which one it got before using it.
    virtual HRESULT Notify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, IComponentData* componentData,
                           IComponent* component, DATA_OBJECT_TYPES type) = 0;
    virtual HRESULT GetScopePaneInfo(SCOPEDATAITEM* item) = 0;
    virtual HRESULT GetResultViewType(LPOLESTR* viewType, LONG* viewOptions) = 0;
    virtual HRESULT GetResultPaneInfo(RESULTDATAITEM* item) = 0;
    // insertionAllowed is a set of CCM_INSERTIONALLOWED_ bits telling which parts of the menu are
    // open. The implementation below reads it and does not clear bits.
    virtual HRESULT AddMenuItems(LPCONTEXTMENUCALLBACK callback, LONG* insertionAllowed, DATA_OBJECT_TYPES type) = 0;
    virtual HRESULT Command(LONG commandId, CSnapInObjectRootBase* root, DATA_OBJECT_TYPES type) = 0;
    virtual HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK provider, LONG_PTR handle, IUnknown* unknown,
                                        DATA_OBJECT_TYPES type) = 0;
    virtual HRESULT QueryPagesFor(DATA_OBJECT_TYPES type) = 0;
    // toolbars is the map of the calling object root, not of the item, so items of one class share
    // the tool bars made for that root.
    virtual HRESULT SetControlbar(IControlbar* controlbar, IExtendControlbar* extend, CSnapInToolbarMap* toolbars) = 0;
    virtual HRESULT ControlbarNotify(IControlbar* controlbar, IExtendControlbar* extend, CSnapInToolbarMap* toolbars,
                                     MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, CSnapInObjectRootBase* root,
                                     DATA_OBJECT_TYPES type) = 0;
    // Hands out the address of the item's own structure, not a copy. It is valid as long as the
    // item, and changes made through it stay in the item.
    virtual HRESULT GetScopeData(SCOPEDATAITEM** item) = 0;
    virtual HRESULT GetResultData(RESULTDATAITEM** item) = 0;
    // The item's data in clipboard format `cf` (E_UNEXPECTED for one it has not).
    virtual HRESULT FillData(CLIPFORMAT cf, std::vector<BYTE>* data) = 0;
    virtual void InitDataClass(IDataObject* dataObject, CSnapInItem* defaultItem) = 0;
    virtual HRESULT GetDataObject(IDataObject** dataObject, DATA_OBJECT_TYPES type) = 0;
    // text is a buffer of 257 characters in the caller, the last one for the terminator; whatever
    // is written there and in flags is what the menu gets.
    virtual void UpdateMenuState(UINT id, LPWSTR text, UINT* flags) = 0;
    // Asked once for each of the five states of a button, so an override has to look at state and
    // not just answer for the button as a whole.
    virtual BOOL UpdateToolbarButton(UINT id, BYTE state) = 0;
    // Adds the items of one popup of the menu resource at `insertionPoint`
    // (submenus recursively).
    virtual HRESULT AddMenuItemsFrom(const mmc::MenuItemResource& popup, LPCONTEXTMENUCALLBACK callback,
                                     LONG insertionPoint) = 0;

    MMC_COOKIE GetCookie() const { return cookie_; }

    // The live item with that cookie, or null.
    static CSnapInItem* FromCookie(MMC_COOKIE cookie) {
        // A plain find, not operator[], which would add a null entry for an unknown cookie. The
        // pointer returned is not owned by the caller and is good until the item is destroyed.
        auto it = LiveItems().find(cookie);
        return it == LiveItems().end() ? nullptr : it->second;
    }

    // The six console clipboard formats, registered by Init.
    static CSnapInClipFormats& Formats() {
        static CSnapInClipFormats f;
        return f;
    }
    // Registering a name again yields the same number, so a second call changes nothing. Windows
    // gives registered formats numbers from 0xC000 to 0xFFFF, which fit the 16 bits of CLIPFORMAT,
    // so the casts lose nothing; a failed registration leaves 0.
    static void Init() {
        CSnapInClipFormats& f = Formats();
        f.nodeType = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CCF_NODETYPE));
        f.szNodeType = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CCF_SZNODETYPE));
        f.displayName = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CCF_DISPLAY_NAME));
        f.snapinClassId = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CCF_SNAPIN_CLASSID));
        f.getObjectData = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CCF_GETOBJECTDATA));
        f.multiSelect = static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CCF_MMC_MULTISELECT_DATAOBJECT));
    }

    // The module's resources (set by the module when it starts).
    static HINSTANCE& ResourceInstance() {
        static HINSTANCE instance = nullptr;
        return instance;
    }

    // ATL's default lookup: the item and type a data object of this snap-in
    // names in CCF_GETOBJECTDATA, found among the live items.
    static HRESULT GetDataClass(IDataObject* dataObject, CSnapInItem** item, DATA_OBJECT_TYPES* type) {
        // The outputs are cleared before anything else can fail, so after a failure past this test
        // the caller holds a null item and CCT_UNINITIALIZED, not values from an earlier call.
        if (item == nullptr || type == nullptr) return E_POINTER;
        *item = nullptr;
        *type = CCT_UNINITIALIZED;
        if (dataObject == nullptr) return E_POINTER;
        CObjectData data{};
        // Goes through IDataObject even for the snap-in's own data objects, because the console
        // hands back an interface and nothing shows which class is behind it.
        HRESULT hr = ReadData(dataObject, Formats().getObjectData, &data, sizeof data);
        if (FAILED(hr)) return hr;
        *item = FromCookie(data.m_cookie);
        // The data object holds a cookie and no reference to the item, so it can outlive it; this
        // is where that shows. The type is filled in after this test, when the item is known to
        // exist.
        if (*item == nullptr) return E_UNEXPECTED;
        *type = data.m_type;
        return S_OK;
    }

    // Reads `size` bytes of format `cf` from a data object through a global
    // block (GetDataHere).
    static HRESULT ReadData(IDataObject* dataObject, CLIPFORMAT cf, void* out, size_t size) {
        // Asks for the whole content (index -1) in a global block that the caller supplies, as
        // GetDataHere requires, so ownership of the block never leaves this function.
        FORMATETC f{cf, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
        STGMEDIUM m{};
        m.tymed = TYMED_HGLOBAL;
        // GPTR is fixed, zeroed memory. For a fixed block GlobalLock returns the address itself
        // and keeps no lock count, which is why no GlobalUnlock follows. A source that writes
        // fewer bytes than size leaves zeros in the rest.
        m.hGlobal = GlobalAlloc(GPTR, size);
        if (m.hGlobal == nullptr) return E_OUTOFMEMORY;
        HRESULT hr = dataObject->GetDataHere(&f, &m);
        // out is written on success alone, so a failed read leaves the caller's buffer as it was.
        // The block is freed on both paths.
        if (SUCCEEDED(hr)) std::memcpy(out, GlobalLock(m.hGlobal), size);
        GlobalFree(m.hGlobal);
        return hr;
    }

private:
    static MMC_COOKIE NewCookie() {
        // Counting starts at 0x100, so 0 is never an item's cookie and CComponentDataImpl can take
        // it to mean the static node. The counter and the table have no lock: items have to be
        // made, looked up and destroyed without overlapping calls from other threads.
        static MMC_COOKIE next = 0x100;
        return next++;
    }
    static std::map<MMC_COOKIE, CSnapInItem*>& LiveItems() {
        // Built on first use, so an item with static storage in another source file can register
        // itself whatever the order of initialization. The table is then complete before that item
        // is, and so is destroyed after it, when the item's destructor has already erased its
        // entry.
        static std::map<MMC_COOKIE, CSnapInItem*> items;
        return items;
    }

    MMC_COOKIE cookie_;
};

// ---------------------------------------------------------------- data objects

// A data object of the snap-in: names its item by cookie, answers
// CCF_GETOBJECTDATA itself and the other formats through the item.
class CSnapInDataObjectImpl final : public com::Object<IDataObject> {
public:
    CSnapInDataObjectImpl(MMC_COOKIE cookie, DATA_OBJECT_TYPES type) : data_{cookie, type} {}

    // Allocates the block for the caller, unlike GetDataHere. The medium is filled in as the last
    // step, so it is untouched when an error is returned.
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (format == nullptr || medium == nullptr) return E_POINTER;
        std::vector<BYTE> bytes;
        HRESULT hr = Bytes(format, &bytes);
        if (FAILED(hr)) return hr;
        HGLOBAL h = GlobalAlloc(GPTR, bytes.size());
        if (h == nullptr) return E_OUTOFMEMORY;
        std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = h;
        // A null pUnkForRelease tells ReleaseStgMedium to free the global block itself, so
        // ownership passes to the receiver.
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT GetDataHere(FORMATETC* format, STGMEDIUM* medium) override {
        if (format == nullptr || medium == nullptr) return E_POINTER;
        // tymed has to be exactly TYMED_HGLOBAL here, since it describes the medium actually
        // supplied; in a FORMATETC it is a set of acceptable media, which Bytes tests as bits.
        if (medium->tymed != TYMED_HGLOBAL || medium->hGlobal == nullptr) return DV_E_TYMED;
        std::vector<BYTE> bytes;
        HRESULT hr = Bytes(format, &bytes);
        if (FAILED(hr)) return hr;
        // GlobalSize may be more than was asked for in GlobalAlloc, so this tests that the data
        // fits, not that the sizes match. A 16-byte GUID goes into a block of 16 or more bytes; a
        // smaller block is refused before anything is written.
        if (GlobalSize(medium->hGlobal) < bytes.size()) return STG_E_MEDIUMFULL;
        std::memcpy(GlobalLock(medium->hGlobal), bytes.data(), bytes.size());
        return S_OK;
    }
    // Finds the answer by producing the data and dropping it. Every failure of Bytes becomes
    // DV_E_FORMATETC, including a wrong medium and an item that is gone, so the answer can change
    // from S_OK during the life of the data object.
    HRESULT QueryGetData(FORMATETC* format) override {
        std::vector<BYTE> bytes;
        return format == nullptr ? E_POINTER : SUCCEEDED(Bytes(format, &bytes)) ? S_OK : DV_E_FORMATETC;
    }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return OLE_E_ADVISENOTSUPPORTED; }

    const CObjectData& ObjectData() const { return data_; }

private:
    // The common source of bytes for GetData, GetDataHere and QueryGetData. It looks at tymed and
    // cfFormat and ignores the other fields of the format; a tymed of 0 is taken as no preference.
    HRESULT Bytes(FORMATETC* format, std::vector<BYTE>* out) {
        if (format->tymed != 0 && !(format->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        // Answered from data_ before the item is looked up, so it works even when the item is
        // gone; CSnapInItem::GetDataClass then reports the missing item.
        if (format->cfFormat == CSnapInItem::Formats().getObjectData) {
            out->resize(sizeof data_);
            std::memcpy(out->data(), &data_, sizeof data_);
            return S_OK;
        }
        CSnapInItem* item = CSnapInItem::FromCookie(data_.m_cookie);
        if (item == nullptr) return E_UNEXPECTED;  // the item is gone
        return SUCCEEDED(item->FillData(format->cfFormat, out)) ? S_OK : DV_E_FORMATETC;
    }

    CObjectData data_;
};

// ---------------------------------------------------------------- item implementation

#define SNAPINMENUID(id) \
    static UINT GetMenuID() { return id; }

// Opens a ProcessCommand that hides the default one in CSnapInItemImpl. bHandled is set to true
// once, before the entries, so a handler that leaves it alone counts as having handled the
// command. It is not set again between entries: after one handler declines, a later one for the
// same command has to set it to true itself.
#define BEGIN_SNAPINCOMMAND_MAP(theClass, bIsExtension)                                                   \
    HRESULT ProcessCommand(UINT nID, bool& bHandled, CSnapInObjectRootBase* pObj, DATA_OBJECT_TYPES type) { \
        (void)pObj;                                                                                       \
        (void)type;                                                                                       \
        bHandled = true;                                                                                  \
        HRESULT hr = S_OK;
// A handler that sets bHandled to false lets the tests go on, so several entries may name the same
// id and are tried in the order written.
#define SNAPINCOMMAND_ENTRY(id, func)    \
        if (nID == (id)) {               \
            hr = func(bHandled, pObj);   \
            if (bHandled) return hr;     \
        }
// Both ends are included: a range of 200 to 203 covers four commands. The handler gets nID as an
// extra first argument, to tell which one was chosen.
#define SNAPINCOMMAND_RANGE_ENTRY(id1, id2, func)    \
        if (nID >= (id1) && nID <= (id2)) {          \
            hr = func(nID, bHandled, pObj);          \
            if (bHandled) return hr;                 \
        }
// Reached when no entry matched or every matching handler declined. CSnapInItemImpl::Command then
// drops hr and returns S_OK.
#define END_SNAPINCOMMAND_MAP() \
        bHandled = false;       \
        return hr;              \
    }

// Builds a static array ended by 0: entries 101 and 102 give {101, 102, 0}. The loops in
// SetControlbar and ControlbarNotify stop at the 0, so an entry of 0 would hide those after it.
#define BEGIN_SNAPINTOOLBARID_MAP(theClass) \
    static const UINT* GetToolbarIDs() {    \
        static const UINT ids[] = {
#define SNAPINTOOLBARID_ENTRY(id) id,
#define END_SNAPINTOOLBARID_MAP() \
        0};                       \
        return ids;               \
    }

// The item implementation: T is the node class, bIsExtension says the
// menus go to the insertion points the console opens to extensions.
template <typename T, bool bIsExtension = false>
class CSnapInItemImpl : public CSnapInItem {
public:
    CSnapInItemImpl() {
        // A zero mask says that no field is valid, so the derived class has to set the mask bits
        // for what it fills in. The cookie goes in after the clearing, which would wipe it out
        // otherwise.
        std::memset(&m_scopeDataItem, 0, sizeof m_scopeDataItem);
        std::memset(&m_resultDataItem, 0, sizeof m_resultDataItem);
        m_scopeDataItem.lParam = GetCookie();
        m_resultDataItem.lParam = GetCookie();
    }

    HRESULT Notify(MMC_NOTIFY_TYPE, LPARAM, LPARAM, IComponentData*, IComponent*, DATA_OBJECT_TYPES) override {
        return E_NOTIMPL;
    }
    HRESULT GetScopePaneInfo(SCOPEDATAITEM*) override { return E_NOTIMPL; }
    // S_FALSE with a null view type asks the console for its standard list view, so a node without
    // a view of its own need not override this.
    HRESULT GetResultViewType(LPOLESTR* viewType, LONG* viewOptions) override {
        if (viewType != nullptr) *viewType = nullptr;
        if (viewOptions != nullptr) *viewOptions = MMC_VIEW_OPTIONS_NONE;
        return S_FALSE;
    }
    HRESULT GetResultPaneInfo(RESULTDATAITEM*) override { return E_NOTIMPL; }

    HRESULT AddMenuItems(LPCONTEXTMENUCALLBACK callback, LONG* insertionAllowed, DATA_OBJECT_TYPES) override {
        if (callback == nullptr || insertionAllowed == nullptr) return E_POINTER;
        const UINT menuId = T::GetMenuID();
        // No menu is a normal state and succeeds without touching the resources; a menu id that is
        // declared but not found in them is an error.
        if (menuId == 0) return S_OK;
        const mmc::ModuleResources* r = mmc::FindModuleResources(ResourceInstance());
        if (r == nullptr) return E_UNEXPECTED;
        auto it = r->menus.find(menuId);
        if (it == r->menus.end()) return E_UNEXPECTED;
        struct Point {
            LONG allowed;
            LONG id;
        };
        // Indexed by the position of the popup in the menu resource, so the order of these rows
        // has to match the order of the popups: TOP, NEW, TASK, VIEW.
        static const Point primary[4] = {{CCM_INSERTIONALLOWED_TOP, CCM_INSERTIONPOINTID_PRIMARY_TOP},
                                         {CCM_INSERTIONALLOWED_NEW, CCM_INSERTIONPOINTID_PRIMARY_NEW},
                                         {CCM_INSERTIONALLOWED_TASK, CCM_INSERTIONPOINTID_PRIMARY_TASK},
                                         {CCM_INSERTIONALLOWED_VIEW, CCM_INSERTIONPOINTID_PRIMARY_VIEW}};
        // An extension may add to NEW and TASK only. The zero rows keep the positions aligned, so
        // a menu resource still needs its first popup in place for the second to be taken as NEW.
        static const Point extension[4] = {{0, 0},
                                           {CCM_INSERTIONALLOWED_NEW, CCM_INSERTIONPOINTID_3RDPARTY_NEW},
                                           {CCM_INSERTIONALLOWED_TASK, CCM_INSERTIONPOINTID_3RDPARTY_TASK},
                                           {0, 0}};
        const Point* points = bIsExtension ? extension : primary;
        const auto& popups = it->second.popups;
        // Popups beyond the fourth are ignored, and a resource with fewer is fine. If
        // insertionAllowed has just the NEW and TASK bits, k = 0 and k = 3 are skipped and the
        // popups at 1 and 2 are added.
        for (size_t k = 0; k < popups.size() && k < 4; ++k) {
            if (points[k].allowed == 0 || !(*insertionAllowed & points[k].allowed)) continue;
            HRESULT hr = AddMenuItemsFrom(popups[k], callback, points[k].id);
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }

    HRESULT Command(LONG commandId, CSnapInObjectRootBase* root, DATA_OBJECT_TYPES type) override {
        bool handled = false;
        HRESULT hr = static_cast<T*>(this)->ProcessCommand(static_cast<UINT>(commandId), handled, root, type);
        // A command that no entry took is reported as S_OK, so the caller cannot tell it from one
        // that succeeded.
        return handled ? hr : S_OK;
    }
    HRESULT CreatePropertyPages(LPPROPERTYSHEETCALLBACK, LONG_PTR, IUnknown*, DATA_OBJECT_TYPES) override {
        return E_UNEXPECTED;
    }
    HRESULT QueryPagesFor(DATA_OBJECT_TYPES) override { return S_FALSE; }

    // Makes the tool bars of T that the map does not have yet and does not attach them;
    // ControlbarNotify does that. It runs at every selection, so the test of the map is what keeps
    // a tool bar from being made twice for a root.
    HRESULT SetControlbar(IControlbar* controlbar, IExtendControlbar* extend, CSnapInToolbarMap* toolbars) override {
        if (controlbar == nullptr || toolbars == nullptr) return E_POINTER;
        const mmc::ModuleResources* r = mmc::FindModuleResources(ResourceInstance());
        for (const UINT* id = T::GetToolbarIDs(); *id != 0; ++id) {
            if (toolbars->count(*id)) continue;
            if (r == nullptr) return E_UNEXPECTED;
            auto tb = r->toolbars.find(*id);
            if (tb == r->toolbars.end()) return E_UNEXPECTED;
            com::ComPtr<IUnknown> made;
            HRESULT hr = controlbar->Create(TOOLBAR, extend, made.Put());
            if (FAILED(hr)) return hr;
            com::ComPtr<IToolbar> toolbar;
            hr = made->QueryInterface(IID_IToolbar, toolbar.PutVoid());
            if (FAILED(hr)) return hr;
            // AddBitmap needs the number of images in the strip. Separators are stored as 0 and
            // have no image, so buttons {10, 0, 11} give 2.
            int images = 0;
            for (UINT b : tb->second.buttons)
                if (b != 0) ++images;
            // The bitmap has the same resource id as the tool bar. If it is missing, the buttons
            // are still added, just without a strip of images.
            HBITMAP bitmap = LoadBitmapW(ResourceInstance(), MAKEINTRESOURCEW(static_cast<WORD>(*id)));
            if (bitmap != nullptr) {
                // Light grey is the colour to be treated as transparent. The bitmap handle belongs
                // to this function and is deleted before hr is tested, so the failure path does
                // not leak it.
                hr = toolbar->AddBitmap(images, bitmap, tb->second.width, tb->second.height, RGB(192, 192, 192));
                DeleteObject(bitmap);
                if (FAILED(hr)) return hr;
            }
            std::vector<MMCBUTTON> buttons;
            std::vector<std::u16string> texts;
            // The buttons keep raw pointers into these strings. A short string stores its
            // characters inside the string object, so if the vector grew and moved its elements,
            // earlier pointers would dangle. Two strings for each entry is the upper limit, so no
            // growth occurs: {10, 0, 11} reserves 6 and uses 4.
            texts.reserve(tb->second.buttons.size() * 2);
            int image = 0;
            for (UINT b : tb->second.buttons) {
                MMCBUTTON button{};
                if (b == 0) {
                    button.fsType = TBSTYLE_SEP;
                } else {
                    // With a string such as "Open the log\nOpen" the button text is "Open the log"
                    // and the tooltip "Open". Without a line break both are the whole string, and
                    // with no string resource both are empty.
                    std::u16string s = StringOf(b), text = s, tip = s;
                    const size_t nl = s.find(u'\n');
                    if (nl != std::u16string::npos) {
                        text = s.substr(0, nl);
                        tip = s.substr(nl + 1);
                    }
                    texts.push_back(text);
                    button.lpButtonText = texts.back().data();
                    texts.push_back(tip);
                    button.lpTooltipText = texts.back().data();
                    // Counts buttons and not positions, because separators take no image: for {10,
                    // 0, 11} the buttons 10 and 11 get images 0 and 1.
                    button.nBitmap = image++;
                    button.idCommand = static_cast<int>(b);
                    button.fsState = TBSTATE_ENABLED;
                    button.fsType = TBSTYLE_BUTTON;
                }
                buttons.push_back(button);
            }
            // texts and buttons have to stay alive up to this call, which reads the strings
            // through the pointers in the button structures.
            hr = toolbar->AddButtons(static_cast<int>(buttons.size()), buttons.data());
            // The map takes over the reference after this last test. A tool bar that failed at any
            // earlier step is released by its ComPtr and is not recorded, so the next selection
            // tries again from the start.
            if (FAILED(hr)) return hr;
            (*toolbars)[*id] = made.Detach();
        }
        return S_OK;
    }

    HRESULT ControlbarNotify(IControlbar* controlbar, IExtendControlbar* extend, CSnapInToolbarMap* toolbars,
                             MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param, CSnapInObjectRootBase* root,
                             DATA_OBJECT_TYPES type) override {
        // For a click the command id is in param and the data object in arg, so buttons and menu
        // items with the same id end in the same handler. This comes before the pointer tests
        // because a click needs neither the control bar nor the map.
        if (event == MMCN_BTN_CLICK) return Command(static_cast<LONG>(param), root, type);
        if (event != MMCN_SELECT) return S_OK;
        if (controlbar == nullptr || toolbars == nullptr) return E_POINTER;
        // For MMCN_SELECT the high word of arg says whether the item is being selected and the low
        // word whether it is a scope item: 0x00010001 is a scope item selected, 0x00000001 the
        // same item losing the selection.
        const bool selecting = HIWORD(static_cast<uintptr_t>(arg)) != 0;
        if (selecting) {
            HRESULT hr = static_cast<T*>(this)->SetControlbar(controlbar, extend, toolbars);
            if (FAILED(hr)) return hr;
        }
        const mmc::ModuleResources* r = mmc::FindModuleResources(ResourceInstance());
        for (const UINT* id = T::GetToolbarIDs(); *id != 0; ++id) {
            auto it = toolbars->find(*id);
            // Happens on deselection when the tool bar was never made; there is nothing to detach.
            if (it == toolbars->end()) continue;
            if (!selecting) {
                // Detaching only takes the tool bar off the frame. It stays in the map with its
                // reference, so the next selection attaches it again without building it.
                controlbar->Detach(it->second);
                continue;
            }
            HRESULT hr = controlbar->Attach(TOOLBAR, it->second);
            if (FAILED(hr)) return hr;
            com::ComPtr<IToolbar> toolbar;
            // From here on the tool bar is already attached, so a missing interface or resource
            // means just that its button states are left alone, not that the selection fails.
            if (r == nullptr || FAILED(it->second->QueryInterface(IID_IToolbar, toolbar.PutVoid()))) continue;
            auto tb = r->toolbars.find(*id);
            if (tb == r->toolbars.end()) continue;
            static const MMC_BUTTON_STATE states[] = {ENABLED, CHECKED, HIDDEN, INDETERMINATE, BUTTONPRESSED};
            for (UINT b : tb->second.buttons) {
                if (b == 0) continue;
                // All five states are sent at every selection, because the tool bar is reused and
                // would otherwise show what the last selected item set. The default
                // UpdateToolbarButton gives TRUE for ENABLED and FALSE for the other four.
                for (MMC_BUTTON_STATE s : states)
                    toolbar->SetButtonState(static_cast<int>(b), s,
                                            static_cast<T*>(this)->UpdateToolbarButton(b, static_cast<BYTE>(s)));
            }
        }
        return S_OK;
    }

    HRESULT GetScopeData(SCOPEDATAITEM** item) override {
        if (item == nullptr) return E_POINTER;
        *item = &m_scopeDataItem;
        return S_OK;
    }
    HRESULT GetResultData(RESULTDATAITEM** item) override {
        if (item == nullptr) return E_POINTER;
        *item = &m_resultDataItem;
        return S_OK;
    }

    // Replaces what data held before. An unknown format, the multi-select one included, gives
    // E_UNEXPECTED, which the data object turns into DV_E_FORMATETC.
    HRESULT FillData(CLIPFORMAT cf, std::vector<BYTE>* data) override {
        const CSnapInClipFormats& f = Formats();
        auto bytes = [&](const void* p, size_t n) {
            data->assign(static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
            return S_OK;
        };
        // Strings go out with their terminator: "abc" takes (3 + 1) * 2 = 8 bytes, and a null or
        // empty string takes 2 zero bytes, so the result is never empty. The buffer is filled with
        // zeros first, which supplies the terminator.
        auto text = [&](const OLECHAR* s) {
            const size_t n = s == nullptr ? 0 : std::char_traits<char16_t>::length(s);
            data->assign((n + 1) * sizeof(OLECHAR), 0);
            if (n > 0) std::memcpy(data->data(), s, n * sizeof(OLECHAR));
            return S_OK;
        };
        if (cf == 0) return E_UNEXPECTED;
        if (cf == f.nodeType) return bytes(T::m_NODETYPE, sizeof(GUID));
        if (cf == f.szNodeType) return text(T::m_SZNODETYPE);
        // Taken from the instance, not from T, so two nodes of one class can have different names
        // and a change shows in data objects already handed out.
        if (cf == f.displayName) return text(m_bstrDisplayName.c_str());
        if (cf == f.snapinClassId) return bytes(T::m_SNAPIN_CLASSID, sizeof(CLSID));
        return E_UNEXPECTED;
    }
    void InitDataClass(IDataObject*, CSnapInItem*) override {}
    // Each call makes a new data object that knows just the cookie and the type, so it does not
    // keep this item alive.
    HRESULT GetDataObject(IDataObject** dataObject, DATA_OBJECT_TYPES type) override {
        if (dataObject == nullptr) return E_POINTER;
        *dataObject = new (std::nothrow) CSnapInDataObjectImpl(GetCookie(), type);
        return *dataObject == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    void UpdateMenuState(UINT, LPWSTR, UINT*) override {}
    BOOL UpdateToolbarButton(UINT, BYTE state) override { return state == ENABLED ? TRUE : FALSE; }

    // Adds the entries inside the popup, not the popup itself. It stops at the first failure, and
    // entries added before that stay in the menu.
    HRESULT AddMenuItemsFrom(const mmc::MenuItemResource& popup, LPCONTEXTMENUCALLBACK callback,
                             LONG insertionPoint) override {
        for (const mmc::MenuItemResource& m : popup.items) {
            // Room for 256 characters and a terminator. The buffer is all zeros, so a text of 300
            // characters is cut to 256 and still ends properly.
            WCHAR text[257] = {};
            const size_t n = std::min<size_t>(m.text.size(), 256);
            std::copy_n(m.text.begin(), n, text);
            UINT flags = m.flags;
            // Declared outside the branch because strStatusBarText points into it and AddItem
            // reads it after the branch ends.
            std::u16string status;
            CONTEXTMENUITEM item{};
            item.lInsertionPointID = insertionPoint;
            if (m.flags & MF_SEPARATOR) {
                item.fFlags = MF_SEPARATOR;
                item.fSpecialFlags = CCM_SPECIAL_SEPARATOR;
            } else {
                // Has to come before the item is filled in, as it may change both text and flags.
                // Separators skip it, having no command to ask about.
                static_cast<T*>(this)->UpdateMenuState(m.id, text, &flags);
                status = StringOf(m.id);
                const size_t nl = status.find(u'\n');
                // For a string such as "Add a user\nNew user" the status text is "New user", the
                // same part that a tool bar button uses as its tooltip.
                if (nl != std::u16string::npos) status = status.substr(nl + 1);
                item.strName = text;
                item.strStatusBarText = status.data();
                item.lCommandID = static_cast<LONG>(m.id);
                item.fFlags = static_cast<LONG>(flags);
                if (m.flags & MF_POPUP) item.fSpecialFlags = CCM_SPECIAL_SUBMENU;
            }
            HRESULT hr = callback->AddItem(&item);
            if (FAILED(hr)) return hr;
            // The command id of a submenu is also the insertion point for its children, so the
            // submenu has to be added first and needs an id of its own. The test uses the flags of
            // the resource, so UpdateMenuState can grey a submenu but cannot turn an item into
            // one.
            if ((m.flags & MF_POPUP) && !m.items.empty()) {
                hr = AddMenuItemsFrom(m, callback, static_cast<LONG>(m.id));
                if (FAILED(hr)) return hr;
            }
        }
        return S_OK;
    }

    // Defaults the class's maps replace.
    static UINT GetMenuID() { return 0; }
    static const UINT* GetToolbarIDs() {
        static const UINT none[] = {0};
        return none;
    }
    HRESULT ProcessCommand(UINT, bool& bHandled, CSnapInObjectRootBase*, DATA_OBJECT_TYPES) {
        bHandled = false;
        return S_OK;
    }

    // The string resource `id` of the module ("" when none).
    static std::u16string StringOf(UINT id) {
        WCHAR buffer[1024] = {};
        const int n = LoadStringW(ResourceInstance(), id, buffer, 1024);
        return std::u16string(buffer, static_cast<size_t>(n > 0 ? n : 0));
    }

    std::u16string m_bstrDisplayName;
    SCOPEDATAITEM m_scopeDataItem;
    RESULTDATAITEM m_resultDataItem;
};

// ---------------------------------------------------------------- object roots

class CSnapInObjectRootBase {
public:
    explicit CSnapInObjectRootBase(int type) : m_nType(type) {}
    virtual ~CSnapInObjectRootBase() { ReleaseToolbars(); }
    // The item and type a data object names (the component data's lookup).
    virtual HRESULT GetDataClass(IDataObject* dataObject, CSnapInItem** item, DATA_OBJECT_TYPES* type) {
        return CSnapInItem::GetDataClass(dataObject, item, type);
    }
    // Gives back the reference that SetControlbar stored for each tool bar. Clearing the map makes
    // a second call harmless, which matters because Destroy, a null control bar and the destructor
    // all end up here.
    void ReleaseToolbars() {
        for (auto& [id, unknown] : m_toolbarMap)
            if (unknown != nullptr) unknown->Release();
        m_toolbarMap.clear();
    }

    int m_nType;  // 1: component data, 2: component
    CSnapInToolbarMap m_toolbarMap;
};

// Kind 1 (component data) or 2 (component); ComponentData is the snap-in's
// component-data class, which a component's m_pComponentData points to.
template <int kind, typename ComponentData>
class CSnapInObjectRoot : public CSnapInObjectRootBase {
public:
    CSnapInObjectRoot() : CSnapInObjectRootBase(kind) {}
    // Stays null in a component data. For a component, CreateComponent sets it together with
    // m_spComponentData, which holds the counted reference; this pointer holds none.
    ComponentData* m_pComponentData = nullptr;
};

// ---------------------------------------------------------------- component data

// IComponentData for T (a CSnapInObjectRoot<1, T>), making components of
// class TComponent (a CSnapInObjectRoot<2, T> created as CComObject).
template <typename T, typename TComponent>
class CComponentDataImpl : public IComponentData {
public:
    HRESULT Initialize(LPUNKNOWN unknown) override {
        if (unknown == nullptr) return E_POINTER;
        HRESULT hr = unknown->QueryInterface(IID_IConsole, m_spConsole.PutVoid());
        if (FAILED(hr)) return hr;
        hr = unknown->QueryInterface(IID_IConsoleNameSpace, m_spConsoleNameSpace.PutVoid());
        // Both interfaces are needed, so the first is given up when the second is not there; a
        // failed call does not leave the object half set up.
        if (FAILED(hr)) m_spConsole.Reset();
        return hr;
    }
    HRESULT CreateComponent(LPCOMPONENT* component) override {
        if (component == nullptr) return E_POINTER;
        *component = nullptr;
        CComObject<TComponent>* made = nullptr;
        HRESULT hr = CComObject<TComponent>::CreateInstance(&made);
        if (FAILED(hr)) return hr;
        // Both links are set before the component is handed out, because its first callback may
        // already need the component data to look up an item.
        made->m_pComponentData = static_cast<T*>(this);
        made->m_spComponentData = com::ComPtr<IComponentData>(static_cast<IComponentData*>(this));
        return made->QueryInterface(IID_IComponent, reinterpret_cast<void**>(component));
    }
    HRESULT Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
        // Some notifications come without a data object, MMCN_PROPERTY_CHANGE among them. They
        // name no item, so they are accepted here and reach none; a snap-in that needs them has to
        // override Notify.
        if (dataObject == nullptr) return S_OK;
        CSnapInItem* item = nullptr;
        DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
        HRESULT hr = static_cast<T*>(this)->GetDataClass(dataObject, &item, &type);
        if (FAILED(hr)) return hr;
        // GetDataClass may be an override in T, so success alone is not taken as proof that an
        // item was set.
        if (item == nullptr) return E_UNEXPECTED;
        return item->Notify(event, arg, param, this, nullptr, type);
    }
    // The console holds this object while this object holds the console's interfaces. Letting go
    // here, and not in the destructor, breaks that circle, since the destructor would wait for the
    // console's release.
    HRESULT Destroy() override {
        static_cast<T*>(this)->ReleaseToolbars();
        m_spConsoleNameSpace.Reset();
        m_spConsole.Reset();
        return S_OK;
    }
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* dataObject) override {
        if (dataObject == nullptr) return E_POINTER;
        *dataObject = nullptr;
        // Cookie 0 stands for the static node, which the console inserts itself and so knows by no
        // cookie of ours. For 0x100 and above the table decides. An extension has no static node,
        // so 0 gives E_UNEXPECTED there.
        CSnapInItem* item = cookie == 0 ? m_pNode : CSnapInItem::FromCookie(cookie);
        if (item == nullptr) return E_UNEXPECTED;
        return item->GetDataObject(dataObject, type);
    }
    HRESULT GetDisplayInfo(SCOPEDATAITEM* scope) override {
        if (scope == nullptr) return E_POINTER;
        // The same rule as in QueryDataObject, applied to the lParam the console stored with the
        // scope item.
        CSnapInItem* item = scope->lParam == 0 ? m_pNode : CSnapInItem::FromCookie(scope->lParam);
        if (item == nullptr) return E_UNEXPECTED;
        return item->GetScopePaneInfo(scope);
    }
    HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) override {
        CSnapInItem *ia = nullptr, *ib = nullptr;
        DATA_OBJECT_TYPES ta, tb;
        if (FAILED(static_cast<T*>(this)->GetDataClass(a, &ia, &ta)) ||
            FAILED(static_cast<T*>(this)->GetDataClass(b, &ib, &tb)))
            return E_UNEXPECTED;
        // Compares items and not data objects: two data objects made for one item are equal even
        // when one was made for the scope pane and the other for the result pane.
        return ia == ib ? S_OK : S_FALSE;
    }

    com::ComPtr<IConsole> m_spConsole;
    com::ComPtr<IConsoleNameSpace> m_spConsoleNameSpace;
    CSnapInItem* m_pNode = nullptr;  // the static node of a stand-alone snap-in; null for an extension
};

// ---------------------------------------------------------------- component

// IComponent for T (a CSnapInObjectRoot<2, ComponentData>).
template <typename T>
class CComponentImpl : public IComponent {
public:
    HRESULT Initialize(LPCONSOLE console) override {
        if (console == nullptr) return E_POINTER;
        m_spConsole = com::ComPtr<IConsole>(console);
        // The results of these two queries are not checked, so a console without a result pane or
        // header still initializes the component; code that uses these pointers has to allow for
        // null.
        console->QueryInterface(IID_IResultData, m_spResultData.PutVoid());
        console->QueryInterface(IID_IHeaderCtrl, m_spHeaderCtrl.PutVoid());
        return S_OK;
    }
    HRESULT Notify(LPDATAOBJECT dataObject, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
        if (dataObject == nullptr) return S_OK;
        CSnapInItem* item = nullptr;
        DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
        HRESULT hr = Root()->GetDataClass(dataObject, &item, &type);
        if (FAILED(hr)) return hr;
        if (item == nullptr) return E_UNEXPECTED;
        // The reverse of the component data's call: no component data is passed, and an item that
        // needs it gets there through the component.
        return item->Notify(event, arg, param, nullptr, this, type);
    }
    HRESULT Destroy(MMC_COOKIE) override {
        static_cast<T*>(this)->ReleaseToolbars();
        m_spHeaderCtrl.Reset();
        m_spResultData.Reset();
        m_spConsole.Reset();
        m_spComponentData.Reset();
        return S_OK;
    }
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES type, LPDATAOBJECT* dataObject) override {
        if (dataObject == nullptr) return E_POINTER;
        *dataObject = nullptr;
        // Here 0 has no special meaning: it is not in the table and gives E_UNEXPECTED. Requests
        // for the static node are answered by the component data.
        CSnapInItem* item = CSnapInItem::FromCookie(cookie);
        if (item == nullptr) return E_UNEXPECTED;
        return item->GetDataObject(dataObject, type);
    }
    HRESULT GetResultViewType(MMC_COOKIE cookie, LPOLESTR* viewType, LONG* viewOptions) override {
        CSnapInItem* item = CSnapInItem::FromCookie(cookie);
        // An unknown cookie, 0 for the static node included, gets the standard list view instead
        // of an error, so the console can still show something.
        if (item == nullptr) {
            if (viewType != nullptr) *viewType = nullptr;
            if (viewOptions != nullptr) *viewOptions = MMC_VIEW_OPTIONS_NONE;
            return S_FALSE;
        }
        return item->GetResultViewType(viewType, viewOptions);
    }
    HRESULT GetDisplayInfo(RESULTDATAITEM* result) override {
        if (result == nullptr) return E_POINTER;
        CSnapInItem* item = CSnapInItem::FromCookie(result->lParam);
        if (item == nullptr) return E_UNEXPECTED;
        return item->GetResultPaneInfo(result);
    }
    HRESULT CompareObjects(LPDATAOBJECT a, LPDATAOBJECT b) override {
        CSnapInItem *ia = nullptr, *ib = nullptr;
        DATA_OBJECT_TYPES ta, tb;
        if (FAILED(Root()->GetDataClass(a, &ia, &ta)) || FAILED(Root()->GetDataClass(b, &ib, &tb)))
            return E_UNEXPECTED;
        return ia == ib ? S_OK : S_FALSE;
    }

    com::ComPtr<IConsole> m_spConsole;
    com::ComPtr<IResultData> m_spResultData;
    com::ComPtr<IHeaderCtrl> m_spHeaderCtrl;
    // Keeps the component data alive as long as the component.
    com::ComPtr<IComponentData> m_spComponentData;

private:
    // The component data's lookup when there is one (extension nodes are
    // found through it), else the default.
    CSnapInObjectRootBase* Root() {
        T* self = static_cast<T*>(this);
        if (self->m_pComponentData != nullptr) return self->m_pComponentData;
        return self;
    }
};

// ---------------------------------------------------------------- extension interfaces

template <typename T>
class IExtendContextMenuImpl : public IExtendContextMenu {
public:
    HRESULT AddMenuItems(LPDATAOBJECT dataObject, LPCONTEXTMENUCALLBACK callback, LONG* insertionAllowed) override {
        CSnapInItem* item = nullptr;
        DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
        HRESULT hr = Root()->GetDataClass(dataObject, &item, &type);
        if (FAILED(hr)) return hr;
        return item->AddMenuItems(callback, insertionAllowed, type);
    }
    HRESULT Command(LONG commandId, LPDATAOBJECT dataObject) override {
        CSnapInItem* item = nullptr;
        DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
        HRESULT hr = Root()->GetDataClass(dataObject, &item, &type);
        if (FAILED(hr)) return hr;
        // The lookup may have run on the component data, but the handler is given this object, so
        // that it acts in the view where the command was chosen.
        return item->Command(commandId, static_cast<T*>(this), type);
    }

private:
    CSnapInObjectRootBase* Root() {
        T* self = static_cast<T*>(this);
        if (self->m_nType == 2 && self->m_pComponentData != nullptr) return self->m_pComponentData;
        return self;
    }
};

// Keeps the control bar between SetControlbar and the notifications that follow. Its tool bars are
// made later, at the first selection of an item that has some.
template <typename T>
class IExtendControlbarImpl : public IExtendControlbar {
public:
    HRESULT SetControlbar(LPCONTROLBAR controlbar) override {
        T* self = static_cast<T*>(this);
        if (controlbar == nullptr) {
            // A null control bar means that the console is taking it back. The tool bars are
            // released first, while the control bar that made them is still held.
            self->ReleaseToolbars();
            m_spControlbar.Reset();
            return S_OK;
        }
        m_spControlbar = com::ComPtr<IControlbar>(controlbar);
        return S_OK;
    }
    HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
        // The data object is in param for a selection and in arg for a click, so the event has to
        // be known before either is cast; other events are ignored.
        IDataObject* dataObject = nullptr;
        if (event == MMCN_SELECT) dataObject = reinterpret_cast<IDataObject*>(param);
        else if (event == MMCN_BTN_CLICK) dataObject = reinterpret_cast<IDataObject*>(arg);
        else return S_OK;
        // A selection without a data object, or one that comes when no control bar is held, is not
        // an error, since there is nothing to show.
        if (dataObject == nullptr || !m_spControlbar) return S_OK;
        T* self = static_cast<T*>(this);
        CSnapInItem* item = nullptr;
        DATA_OBJECT_TYPES type = CCT_UNINITIALIZED;
        CSnapInObjectRootBase* root = self;
        if (self->m_nType == 2 && self->m_pComponentData != nullptr) root = self->m_pComponentData;
        HRESULT hr = root->GetDataClass(dataObject, &item, &type);
        if (FAILED(hr)) return hr;
        // The item may have been found by the component data, but the map and the root passed are
        // those of this object: tool bars belong to the object whose control bar they sit on, and
        // each view has its own.
        return item->ControlbarNotify(m_spControlbar.Get(), this, &self->m_toolbarMap, event, arg, param, self, type);
    }

    com::ComPtr<IControlbar> m_spControlbar;
};
