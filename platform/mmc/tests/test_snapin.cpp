// The tests' extension snap-in.

#include "test_snapin.h"

#include <cstring>
#include <map>
#include <vector>

#include "com/com.h"
#include "com/object.h"
#include "registry/regtypes.h"
#include "registry/winreg.h"

namespace mmctest {

using com::ComPtr;

// An extension snap-in that a host creates through the class factories and registry keys set up by
// RegisterTestSnapin. Snapin inserts one node under the host's node and makes a View for each
// component asked of it. Both hand out OwnData objects that carry a cookie, and CookieOf turns
// such an object back into the number that tells the node, a row and the host's own items apart.
// Each View reads and edits the widget list kept in its Snapin, so views of one Snapin share their
// rows. Seen() collects counts, notification letters and the chosen color for the tests.
Record& Seen() {
    static Record r;
    return r;
}

namespace {

// Cookies double as item kinds: 1 is the node and 100 plus the widget's index is a row, so the
// second widget is 101. With CookieOf giving -1 for foreign data, a test for >= kFirstRow picks
// out rows.
enum : LPARAM { kWidgetsNode = 1, kFirstRow = 100 };

struct Widget {
    std::u16string name;
    // A negative size marks a deleted widget; zero is still a live one.
    int size;
};

// The snap-in's own data objects: node type and cookie.
class DataObject : public com::Object<IDataObject> {
public:
    explicit DataObject(LPARAM cookie) : cookie_(cookie) {}
    LPARAM cookie() const { return cookie_; }
    HRESULT GetData(FORMATETC* f, STGMEDIUM* m) override {
        if (f == nullptr || m == nullptr) return E_POINTER;
        if (f->cfFormat != RegisterClipboardFormatW(CCF_NODETYPE)) return DV_E_FORMATETC;
        m->tymed = TYMED_HGLOBAL;
        // Each call allocates a new block, and the null pUnkForRelease leaves it to the receiver
        // to free. GMEM_FIXED makes the handle itself the address, so the copy below needs no
        // lock.
        m->hGlobal = GlobalAlloc(GMEM_FIXED, sizeof(GUID));
        m->pUnkForRelease = nullptr;
        std::memcpy(m->hGlobal, &NODETYPE_Widgets, sizeof(GUID));
        return S_OK;
    }
    HRESULT GetDataHere(FORMATETC* f, STGMEDIUM* m) override {
        if (f == nullptr || m == nullptr) return E_POINTER;
        if (f->cfFormat != RegisterClipboardFormatW(CCF_NODETYPE)) return DV_E_FORMATETC;
        // Here the caller brings the memory, so its size is checked before 16 bytes are written
        // into it.
        if (GlobalSize(m->hGlobal) < sizeof(GUID)) return STG_E_MEDIUMFULL;
        std::memcpy(GlobalLock(m->hGlobal), &NODETYPE_Widgets, sizeof(GUID));
        return S_OK;
    }
    HRESULT QueryGetData(FORMATETC*) override { return S_OK; }
    HRESULT GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    HRESULT SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    HRESULT DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

private:
    LPARAM cookie_;
};

// IID of the snap-in's own data objects, so it can tell them from the host's.
constexpr IID kIidOwnData = {0x6D1E0A00, 0x00FF, 0x4F00, {0x80, 0, 0, 0, 0, 0, 0, 0xFF}};

class OwnData : public DataObject {
public:
    using DataObject::DataObject;

protected:
    // Must return the IDataObject base, because CookieOf receives the pointer as an IDataObject
    // and casts down from there.
    void* QueryOther(REFIID iid) override { return iid == kIidOwnData ? static_cast<IDataObject*>(this) : nullptr; }
};

// The cookie of one of our data objects, or -1 for anyone else's.
LPARAM CookieOf(IDataObject* data) {
    if (data == nullptr) return -1;
    ComPtr<IDataObject> mine;
    if (FAILED(data->QueryInterface(kIidOwnData, mine.PutVoid()))) return -1;
    // The downcast holds because only OwnData answers kIidOwnData; another class that answered it
    // would break this line.
    return static_cast<OwnData*>(mine.Get())->cookie();
}

HRESULT AddStrip(IImageList* images) {
    // Both strips hold three square images, 48 = 3 * 16 and 96 = 3 * 32. Starting at index 0 they
    // give 0 and 1 for the closed and open node and 2 for rows.
    std::vector<uint32_t> small(48 * 16, 0x123456), large(96 * 32, 0x123456);
    HBITMAP sm = CreateBitmap(48, 16, 1, 32, small.data());
    HBITMAP lg = CreateBitmap(96, 32, 1, 32, large.data());
    HRESULT hr = images->ImageListSetStrip(reinterpret_cast<LONG_PTR*>(sm), reinterpret_cast<LONG_PTR*>(lg), 0,
                                           RGB(0, 128, 128));
    // The bitmaps are freed whether or not the strip was accepted; the result waits in hr.
    DeleteObject(sm);
    DeleteObject(lg);
    return hr;
}

// Snapin creates Views and a View uses its Snapin's members, so the View bodies that need them are
// defined after both classes.
class Snapin;

class View : public com::Object<IComponent, IExtendContextMenu, IExtendControlbar> {
public:
    explicit View(Snapin* owner);
    // Must run before Notify, Command or the tool bar handlers, which use these pointers without
    // checking them.
    HRESULT Initialize(LPCONSOLE console) override {
        console->QueryInterface(IID_IConsole2, console_.PutVoid());
        console->QueryInterface(IID_IResultData, results_.PutVoid());
        console->QueryInterface(IID_IHeaderCtrl, header_.PutVoid());
        return S_OK;
    }
    HRESULT Notify(LPDATAOBJECT data, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;
    HRESULT Destroy(MMC_COOKIE) override {
        console_.Reset();
        results_.Reset();
        header_.Reset();
        return S_OK;
    }
    // Detach gives the new object's reference to the caller, who has to release it.
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES, LPDATAOBJECT* out) override {
        *out = com::MakeObject<OwnData>(cookie).Detach();
        return S_OK;
    }
    HRESULT GetResultViewType(MMC_COOKIE, LPOLESTR* viewType, LONG* options) override {
        *viewType = nullptr;
        *options = MMC_VIEW_OPTIONS_NONE;
        // S_FALSE with no view type asks MMC for its standard list view.
        return S_FALSE;
    }
    HRESULT GetDisplayInfo(RESULTDATAITEM* item) override;
    HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_FALSE; }
    // IExtendContextMenu
    HRESULT AddMenuItems(LPDATAOBJECT data, LPCONTEXTMENUCALLBACK callback, LONG* allowed) override;
    HRESULT Command(LONG id, LPDATAOBJECT data) override;
    // IExtendControlbar
    HRESULT SetControlbar(LPCONTROLBAR controlbar) override;
    HRESULT ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override;

    static INT_PTR DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

private:
    void ListRows();
    // The plain pointer reaches Snapin's own members, such as widgets; ownerRef_ beside it holds
    // the counted reference that keeps that object alive as long as the view.
    Snapin* owner_;
    ComPtr<IComponentData> ownerRef_;
    ComPtr<IConsole2> console_;
    ComPtr<IResultData> results_;
    ComPtr<IHeaderCtrl> header_;
    ComPtr<IControlbar> controlbar_;
    ComPtr<IToolbar> toolbar_;
    // Backs the text pointer returned by GetDisplayInfo, so it has to outlive that call; the next
    // call overwrites it.
    std::u16string text_;
    bool shown_ = false;
    // Cookie of the row being resized, set just before the modal dialog opens and read by
    // DialogProc.
    LPARAM dialogRow_ = 0;
};

class Snapin : public com::Object<IComponentData, IExtendContextMenu, ISnapinHelp2> {
public:
    Snapin() {
        widgets = {{u"Widget A", 10}, {u"Widget B", 20}};
    }
    HRESULT Initialize(LPUNKNOWN unknown) override {
        unknown->QueryInterface(IID_IConsole2, console_.PutVoid());
        unknown->QueryInterface(IID_IConsoleNameSpace2, ns_.PutVoid());
        ComPtr<IImageList> images;
        if (FAILED(console_->QueryScopeImageList(images.Put()))) return E_UNEXPECTED;
        return AddStrip(images.Get());
    }
    HRESULT CreateComponent(LPCOMPONENT* out) override {
        *out = com::MakeObject<View>(this).Detach();
        return S_OK;
    }
    HRESULT Notify(LPDATAOBJECT data, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) override {
        // A negative cookie means the expanded node is the host's, the one this snap-in extends.
        // Expanding our own node falls through to the later MMCN_EXPAND test, which succeeds and
        // adds nothing.
        if (event == MMCN_EXPAND && CookieOf(data) < 0) {
            if (!arg) {
                ++Seen().collapses;
                return S_OK;
            }
            ++Seen().expands;
            // The host names its computer.
            FORMATETC f{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(MMC_SNAPIN_MACHINE_NAME)), nullptr,
                        DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
            STGMEDIUM m{};
            m.tymed = TYMED_HGLOBAL;
            // GPTR memory is fixed and zeroed, so the handle can be read as text directly. Its 260
            // bytes hold 129 characters and a terminator.
            m.hGlobal = GlobalAlloc(GPTR, 260);
            machine = data->GetDataHere(&f, &m) == S_OK ? std::u16string(static_cast<char16_t*>(m.hGlobal))
                                                        : u"?";
            GlobalFree(m.hGlobal);
            Seen().lastMachine = machine;
            // A repeated expand has by now refreshed the machine name, but must not insert a
            // second node.
            if (top_ != 0) return S_OK;
            SCOPEDATAITEM sdi{};
            // SDI_FIRST makes the new node the first child of relativeID, the expanded item passed
            // in param. SDI_CHILDREN with the zeroed child count says that it has no children of
            // its own.
            sdi.mask = SDI_STR | SDI_IMAGE | SDI_OPENIMAGE | SDI_PARAM | SDI_CHILDREN | SDI_FIRST;
            // The name is fetched through GetDisplayInfo when needed, which lets it include the
            // machine.
            sdi.displayname = MMC_CALLBACK;
            sdi.nImage = 0;
            sdi.nOpenImage = 1;
            sdi.lParam = kWidgetsNode;
            sdi.relativeID = static_cast<HSCOPEITEM>(param);
            HRESULT hr = ns_->InsertItem(&sdi);
            if (SUCCEEDED(hr)) {
                // InsertItem writes the new item's handle back into sdi; a nonzero top_ from here
                // on means that the node exists.
                top_ = sdi.ID;
                ++Seen().liveTopNodes;
            }
            return hr;
        }
        if (event == MMCN_REMOVE_CHILDREN) {
            ++Seen().removeChildren;
            if (top_ != 0) --Seen().liveTopNodes;
            // Clearing top_ lets the next expand insert the node again and keeps Destroy from
            // counting it down twice.
            top_ = 0;
            return S_OK;
        }
        if (event == MMCN_EXPAND) return S_OK;
        return E_NOTIMPL;
    }
    HRESULT Destroy() override {
        if (top_ != 0) --Seen().liveTopNodes;
        top_ = 0;
        ns_.Reset();
        console_.Reset();
        return S_OK;
    }
    HRESULT QueryDataObject(MMC_COOKIE cookie, DATA_OBJECT_TYPES, LPDATAOBJECT* out) override {
        *out = com::MakeObject<OwnData>(cookie).Detach();
        return S_OK;
    }
    HRESULT GetDisplayInfo(SCOPEDATAITEM* item) override {
        if ((item->mask & SDI_STR) && item->lParam == kWidgetsNode) {
            // An empty machine name gives "Widgets (local)", and a failed query in Notify gives
            // "Widgets (?)". The text lives in a member because the host reads it after this
            // returns.
            text_ = u"Widgets (" + (machine.empty() ? std::u16string(u"local") : machine) + u")";
            item->displayname = text_.data();
        }
        return S_OK;
    }
    HRESULT CompareObjects(LPDATAOBJECT, LPDATAOBJECT) override { return S_FALSE; }
    // The host node's menu: one task.
    HRESULT AddMenuItems(LPDATAOBJECT data, LPCONTEXTMENUCALLBACK cb, LONG* allowed) override {
        // Adds the task only to items that are not ours, and only where the host allows insertions
        // at the task point.
        if (CookieOf(data) >= 0 || !(*allowed & CCM_INSERTIONALLOWED_TASK)) return S_OK;
        WCHAR name[] = u"Widget &Task";
        CONTEXTMENUITEM item{name, nullptr, kCmdHostTask, CCM_INSERTIONPOINTID_3RDPARTY_TASK, 0, 0};
        return cb->AddItem(&item);
    }
    HRESULT Command(LONG, LPDATAOBJECT) override {
        // The id needs no check, since AddMenuItems adds a single command.
        console_->SetStatusText(const_cast<LPOLESTR>(u"Host task"));
        return S_OK;
    }
    HRESULT GetHelpTopic(LPOLESTR* file) override {
        // The length includes the terminator, and the copy is made with CoTaskMemAlloc because the
        // caller frees it by COM rules.
        const size_t n = std::char_traits<char16_t>::length(kHelpFile) + 1;
        *file = static_cast<LPOLESTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
        std::memcpy(*file, kHelpFile, n * sizeof(WCHAR));
        return S_OK;
    }
    HRESULT GetLinkedTopics(LPOLESTR*) override { return S_FALSE; }

    std::vector<Widget> widgets;
    std::u16string machine;

protected:
    void* QueryOther(REFIID iid) override {
        // ISnapinHelp is the base of the listed ISnapinHelp2, so a request for the older interface
        // is answered here with the same object.
        return iid == IID_ISnapinHelp ? static_cast<ISnapinHelp*>(static_cast<ISnapinHelp2*>(this)) : nullptr;
    }

public:
    IConsole2* console() const { return console_.Get(); }

private:
    ComPtr<IConsole2> console_;
    ComPtr<IConsoleNameSpace2> ns_;
    HSCOPEITEM top_ = 0;
    std::u16string text_;
};

View::View(Snapin* owner) : owner_(owner), ownerRef_(owner) {}

void View::ListRows() {
    // Clearing first lets refreshes and view changes call this repeatedly without doubling rows.
    results_->DeleteAllRsltItems();
    for (size_t k = 0; k < owner_->widgets.size(); ++k) {
        if (owner_->widgets[k].size < 0) continue;  // deleted
        RESULTDATAITEM rdi{};
        rdi.mask = RDI_STR | RDI_IMAGE | RDI_PARAM;
        rdi.str = MMC_CALLBACK;
        rdi.nImage = 2;
        // The index counts deleted widgets too: with the first one gone, the second still gets
        // 101.
        rdi.lParam = kFirstRow + static_cast<LPARAM>(k);
        results_->InsertItem(&rdi);
    }
}

void ShowHelp(IConsole2* console, const char16_t* topic) {
    ComPtr<IDisplayHelp> help;
    if (FAILED(console->QueryInterface(IID_IDisplayHelp, help.PutVoid()))) return;
    // Joins file and topic in HTML Help form, as in "C:\\Program
    // Files\\Test\\widgets.chm::/rows.html". A console without IDisplayHelp shows nothing.
    std::u16string path = std::u16string(kHelpFile) + u"::/" + topic;
    help->ShowTopic(path.data());
}

HRESULT View::Notify(LPDATAOBJECT data, MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM) {
    const LPARAM cookie = CookieOf(data);
    switch (event) {
        case MMCN_ADD_IMAGES:
            Seen().notifications += u'A';
            // For this event arg carries the result pane's image list, which gets the same strip
            // as the scope pane.
            return AddStrip(reinterpret_cast<IImageList*>(arg));
        case MMCN_SHOW:
            Seen().notifications += arg ? u'S' : u's';
            shown_ = arg != 0;
            if (arg && cookie == kWidgetsNode) {
                // The columns go in before the rows, as MMC needs a column before it can take list
                // items.
                header_->InsertColumn(0, u"Name", LVCFMT_LEFT, 120);
                header_->InsertColumn(1, u"Size", LVCFMT_RIGHT, MMCLV_AUTO);
                ListRows();
            }
            return S_OK;
        case MMCN_SELECT: {
            // The high word of arg says selected or deselected; the letter is upper case for
            // selected. Verbs are set only on selection.
            Seen().notifications += HIWORD(static_cast<uintptr_t>(arg)) ? u'L' : u'l';
            if (!HIWORD(static_cast<uintptr_t>(arg))) return S_OK;
            ComPtr<IConsoleVerb> verb;
            console_->QueryConsoleVerb(verb.Put());
            verb->SetVerbState(MMC_VERB_REFRESH, ENABLED, TRUE);
            // Delete is offered for rows only, while refresh is enabled for whatever is selected.
            verb->SetVerbState(MMC_VERB_DELETE, ENABLED, cookie >= kFirstRow);
            return S_OK;
        }
        case MMCN_REFRESH:
            Seen().notifications += u'R';
            ++Seen().refreshes;
            if (shown_) ListRows();
            return S_OK;
        case MMCN_DELETE: {
            Seen().notifications += u'D';
            if (cookie < kFirstRow) return S_OK;
            // The widget is marked and not erased, because erasing would shift later indexes and
            // leave their cookies naming the wrong widgets.
            owner_->widgets[cookie - kFirstRow].size = -1;
            HRESULTITEM id = 0;
            if (SUCCEEDED(results_->FindItemByLParam(cookie, &id))) results_->DeleteItem(id, 0);
            return S_OK;
        }
        case MMCN_CONTEXTHELP:
            Seen().notifications += u'H';
            ShowHelp(console_.Get(), cookie >= kFirstRow ? u"rows.html" : u"widgets.html");
            return S_OK;
        case MMCN_VIEW_CHANGE:
            Seen().notifications += u'V';
            ++Seen().viewChanges;
            if (shown_) ListRows();
            return S_OK;
        default: return E_NOTIMPL;
    }
}

HRESULT View::GetDisplayInfo(RESULTDATAITEM* item) {
    if (!(item->mask & RDI_STR)) return S_OK;
    // The node itself can appear as a line in a result list; it then has no widget behind it, and
    // its lParam must not be used as a row number.
    if (item->bScopeItem) {
        text_ = item->nCol == 0 ? u"Widgets (" + (owner_->machine.empty() ? std::u16string(u"local") : owner_->machine) + u")"
                                : u"Test widgets";
    } else {
        // Cookie 101 gives index 1; at() throws if the cookie is outside the list.
        const Widget& w = owner_->widgets.at(item->lParam - kFirstRow);
        text_ = item->nCol == 0 ? w.name : nt::Widen(std::to_string(w.size));
    }
    item->str = text_.data();
    return S_OK;
}

HRESULT View::AddMenuItems(LPDATAOBJECT data, LPCONTEXTMENUCALLBACK cb, LONG* allowed) {
    if (CookieOf(data) < kFirstRow || !(*allowed & CCM_INSERTIONALLOWED_TOP)) return S_OK;
    struct Item {
        const char16_t* name;
        LONG id;
        LONG point;
        LONG flags;
        LONG special;
    };
    // Built anew on each call so the check marks follow Seen().color; at its initial 0 neither
    // color is checked. The Color submenu must come before Red and Blue, which name its id as
    // their insertion point.
    const Item items[] = {
        {u"&Resize...", kCmdResize, CCM_INSERTIONPOINTID_PRIMARY_TOP, 0, 0},
        {u"&Checked", kCmdChecked, CCM_INSERTIONPOINTID_PRIMARY_TOP, MF_CHECKED, 0},
        {u"&Grayed", kCmdGrayed, CCM_INSERTIONPOINTID_PRIMARY_TOP, MF_GRAYED | MF_DISABLED, 0},
        {nullptr, 0, CCM_INSERTIONPOINTID_PRIMARY_TOP, MF_SEPARATOR, 0},
        {u"&Color", kCmdColor, CCM_INSERTIONPOINTID_PRIMARY_TOP, MF_POPUP, CCM_SPECIAL_SUBMENU},
        {u"&Red", kCmdRed, kCmdColor, Seen().color == kCmdRed ? MF_CHECKED : 0, 0},
        {u"&Blue", kCmdBlue, kCmdColor, Seen().color == kCmdBlue ? MF_CHECKED : 0, 0},
    };
    for (const Item& i : items) {
        CONTEXTMENUITEM m{const_cast<LPWSTR>(i.name), nullptr, i.id, i.point, i.flags, i.special};
        HRESULT hr = cb->AddItem(&m);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT View::Command(LONG id, LPDATAOBJECT data) {
    const LPARAM cookie = CookieOf(data);
    // The color choice is shared by all rows, so it is handled before the row check.
    if (id == kCmdRed || id == kCmdBlue) {
        Seen().color = id;
        return S_OK;
    }
    if (id != kCmdResize || cookie < kFirstRow) return S_OK;
    static const DLGITEMTEMPLATEW controls[] = {
        {BS_DEFPUSHBUTTON | WS_TABSTOP, 0, 20, 60, 50, 14, IDOK, u"BUTTON", u"OK"},
        {BS_PUSHBUTTON | WS_TABSTOP, 0, 80, 60, 50, 14, IDCANCEL, u"BUTTON", u"Cancel"},
        {BS_PUSHBUTTON | WS_TABSTOP, 0, 140, 60, 50, 14, IDHELP, u"BUTTON", u"Help"},
        {ES_NUMBER | WS_BORDER | WS_TABSTOP, 0, 20, 20, 100, 14, kEditSize, u"EDIT", nullptr},
        {SS_CENTER, 0, 20, 40, 150, 8, 0xFFFF, u"STATIC", u"Enter the size (0-1000)."},
    };
    // The 5 is the number of entries in controls and has to change with it.
    static const DLGTEMPLATEW dialog = {WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME, 0, 5, 0, 0, 200, 90,
                                        u"Resize Widget", u"MS Sans Serif", 8, controls};
    HWND main = nullptr;
    console_->GetMainWindow(&main);
    dialogRow_ = cookie;
    // The view travels as the dialog's init parameter. The call returns only when the dialog has
    // closed, so dialogRow_ and the pointer stay valid throughout.
    INT_PTR r = DialogBoxIndirectParamW(nullptr, &dialog, main, DialogProc, reinterpret_cast<LPARAM>(this));
    // On OK each view gets MMCN_VIEW_CHANGE and lists its rows again with the new size; Cancel
    // changes nothing.
    if (r == IDOK) console_->UpdateAllViews(data, 0, 0);
    return S_OK;
}

INT_PTR View::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    // Null until WM_INITDIALOG has stored the view in the window's user data; messages that arrive
    // earlier must not use it.
    auto* self = reinterpret_cast<View*>(GetWindowLongPtrW(dialog, GWLP_USERDATA));
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<View*>(lParam);
        SetWindowLongPtrW(dialog, GWLP_USERDATA, lParam);
        const Widget& w = self->owner_->widgets[self->dialogRow_ - kFirstRow];
        SetDlgItemTextW(dialog, kEditSize, nt::Widen(std::to_string(w.size)).c_str());
        // Four characters are enough for the limit of 1000 and fit easily in the 16-unit buffer
        // read on OK.
        SendDlgItemMessageW(dialog, kEditSize, EM_LIMITTEXT, 4, 0);
        return TRUE;
    }
    if (message != WM_COMMAND) return FALSE;
    switch (LOWORD(wParam)) {
        case IDOK: {
            WCHAR text[16] = {};
            GetDlgItemTextW(dialog, kEditSize, text, 16);
            // An empty box counts as 0, since std::stoi throws when given no digits.
            const int size = text[0] ? std::stoi(nt::Narrow(text)) : 0;
            // 1000 is accepted; 1001 selects the text, shows the message and keeps the dialog open
            // with the widget unchanged.
            if (size > 1000) {
                SetFocus(GetDlgItem(dialog, kEditSize));
                SendDlgItemMessageW(dialog, kEditSize, EM_SETSEL, 0, -1);
                MessageBoxW(dialog, u"The size is too big.", u"Resize Widget", MB_ICONERROR);
                return TRUE;
            }
            self->owner_->widgets[self->dialogRow_ - kFirstRow].size = size;
            EndDialog(dialog, IDOK);
            return TRUE;
        }
        case IDCANCEL: EndDialog(dialog, IDCANCEL); return TRUE;
        case IDHELP: ShowHelp(self->console_.Get(), u"resize.html"); return TRUE;
        default: return FALSE;
    }
}

HRESULT View::SetControlbar(LPCONTROLBAR controlbar) {
    // A null control bar is the host's signal to let go of both the tool bar and the bar.
    if (controlbar == nullptr) {
        toolbar_.Reset();
        controlbar_.Reset();
        return S_OK;
    }
    controlbar_ = ComPtr<IControlbar>(controlbar);
    ComPtr<IUnknown> made;
    // Passing this object as the extension directs the tool bar's clicks to ControlbarNotify.
    HRESULT hr = controlbar->Create(TOOLBAR, static_cast<IExtendControlbar*>(this), made.Put());
    if (FAILED(hr)) return hr;
    made->QueryInterface(IID_IToolbar, toolbar_.PutVoid());
    // 32 by 16 pixels make two 16-pixel button images, matching the count given to AddBitmap and
    // the image indexes 0 and 1 below.
    std::vector<uint32_t> bits(32 * 16, 0);
    HBITMAP bm = CreateBitmap(32, 16, 1, 32, bits.data());
    toolbar_->AddBitmap(2, bm, 16, 16, RGB(0, 128, 128));
    DeleteObject(bm);
    // Grow starts enabled; Shrink has state 0 and so appears disabled.
    MMCBUTTON buttons[] = {{0, kBtnGrow, TBSTATE_ENABLED, TBSTYLE_BUTTON, const_cast<LPOLESTR>(u"Grow"), const_cast<LPOLESTR>(u"Grow all widgets")},
                           {1, kBtnShrink, 0, TBSTYLE_BUTTON, const_cast<LPOLESTR>(u"Shrink"), const_cast<LPOLESTR>(u"Shrink")}};
    return toolbar_->AddButtons(2, buttons);
}

HRESULT View::ControlbarNotify(MMC_NOTIFY_TYPE event, LPARAM arg, LPARAM param) {
    if (event == MMCN_SELECT) {
        const LPARAM cookie = CookieOf(reinterpret_cast<IDataObject*>(param));
        // The tool bar is attached while the node or a row is selected. Host items have cookie -1
        // and so lead to the detach below, as does deselection.
        if (HIWORD(static_cast<uintptr_t>(arg)) && cookie >= kWidgetsNode)
            return controlbar_->Attach(TOOLBAR, toolbar_.Get());
        // Detaching a bar that is not attached may fail harmlessly, so only E_UNEXPECTED is passed
        // on.
        return controlbar_->Detach(toolbar_.Get()) == E_UNEXPECTED ? E_UNEXPECTED : S_OK;
    }
    if (event == MMCN_BTN_CLICK && param == kBtnGrow) {
        // Deleted widgets are skipped: adding one to their -1 would give 0 and bring them back.
        for (auto& w : owner_->widgets)
            if (w.size >= 0) ++w.size;
        console_->SetStatusText(const_cast<LPOLESTR>(u"Grown"));
        return console_->UpdateAllViews(reinterpret_cast<IDataObject*>(arg), 0, 0);
    }
    return S_OK;
}

// Returns a copy in COM task memory, terminator included, which the caller has to free.
LPOLESTR TaskText(const char16_t* s) {
    const size_t n = std::char_traits<char16_t>::length(s) + 1;
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
    std::memcpy(p, s, n * sizeof(WCHAR));
    return p;
}

// The about object keeps its images and frees them when it goes.
class About : public com::Object<ISnapinAbout> {
public:
    About()
        : icon_(CreateIcon(nullptr, 32, 32, 1, 32, nullptr, nullptr)),
          small_(CreateBitmap(16, 16, 1, 32, nullptr)),
          open_(CreateBitmap(16, 16, 1, 32, nullptr)),
          large_(CreateBitmap(32, 32, 1, 32, nullptr)) {}
    ~About() override {
        DestroyIcon(icon_);
        DeleteObject(small_);
        DeleteObject(open_);
        DeleteObject(large_);
    }
    // The comma expression stores the copy first and then yields S_OK as the return value.
    HRESULT GetSnapinDescription(LPOLESTR* s) override { return *s = TaskText(u"Manages widgets."), S_OK; }
    HRESULT GetProvider(LPOLESTR* s) override { return *s = TaskText(u"Test Widgets Inc."), S_OK; }
    HRESULT GetSnapinVersion(LPOLESTR*) override { return E_FAIL; }
    // Lends the handle: it stays valid only while this object lives, and the caller must not
    // destroy it.
    HRESULT GetSnapinImage(HICON* icon) override {
        if (icon == nullptr) return E_POINTER;
        *icon = icon_;
        return S_OK;
    }
    HRESULT GetStaticFolderImage(HBITMAP* small, HBITMAP* open, HBITMAP* large, COLORREF*) override {
        *small = small_;
        *open = open_;
        *large = large_;
        return S_OK;
    }

private:
    HICON icon_;
    HBITMAP small_, open_, large_;
};

}  // namespace

void RegisterTestSnapin(bool snapinKey) {
    // One callback serves both classes, choosing the factory by class id and refusing others.
    com::RegisterInprocServer(u"testsnapin.dll", [](REFCLSID clsid, REFIID iid, void** object) -> HRESULT {
        if (clsid == CLSID_TestSnapinAbout) return com::MakeFactory<About>()->QueryInterface(iid, object);
        if (clsid != CLSID_TestSnapin) return CLASS_E_CLASSNOTAVAILABLE;
        return com::MakeFactory<Snapin>()->QueryInterface(iid, object);
    });
    com::RegisterInprocServerKeys(CLSID_TestSnapin, u"C:\\Program Files\\Test\\testsnapin.dll", u"Apartment");
    const std::u16string clsid = com::GuidText(CLSID_TestSnapin);
    auto setValue = [&](const std::u16string& key, const std::u16string& name, const std::u16string& value) {
        HKEY h = nullptr;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
        // The byte count covers the terminator, as REG_SZ data should: "Widgets" is (7 + 1) * 2 =
        // 16 bytes.
        RegSetValueExW(h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
        RegCloseKey(h);
    };
    com::RegisterInprocServerKeys(CLSID_TestSnapinAbout, u"C:\\Program Files\\Test\\testsnapin.dll");
    // Without this key the extension values below are still written, so the node type then names a
    // class that has no SnapIns entry.
    if (snapinKey) {
        setValue(u"SOFTWARE\\Microsoft\\MMC\\SnapIns\\" + clsid, u"NameString", u"Widgets");
        setValue(u"SOFTWARE\\Microsoft\\MMC\\SnapIns\\" + clsid, u"About", com::GuidText(CLSID_TestSnapinAbout));
    }
    // Each kind has its own key under the host's node type, and the snap-in is listed there by a
    // value named after its class id.
    for (const char16_t* kind : {u"NameSpace", u"ContextMenu", u"ToolBar"})
        setValue(u"SOFTWARE\\Microsoft\\MMC\\NodeTypes\\{476e644a-aaff-11d0-b944-00c04fd8d5b0}\\Extensions\\" +
                     std::u16string(kind),
                 clsid, u"Widgets");
}

// Removes only the module's registration; the registry keys written above stay.
void UnregisterTestSnapinModule() { com::UnregisterInprocServer(u"testsnapin.dll"); }

}  // namespace mmctest
