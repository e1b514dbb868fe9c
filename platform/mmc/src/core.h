// The console host's state and the COM objects it hands to snap-ins.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/object.h"
#include "internal.h"

namespace mmc {

using com::ComPtr;

// Declared ahead because the structs below refer to these types by pointer or ComPtr before their
// definitions appear.
struct Group;
struct Snapin;
class ToolbarObject;
class ConsoleObject;
class ImageListObject;
class ControlbarObject;

// Tells the objects a snap-in may keep whether their console still runs.
struct Link {
    // A plain pointer that owns nothing. Every holder of the link sees the same value, so setting
    // it to null once makes the methods that test it return E_UNEXPECTED instead of touching a
    // console that is gone.
    Console::Core* core = nullptr;
};

// A node of the scope tree. Nodes refer to each other by id, and code reaches a neighbour by
// looking its id up in Core::items, so a stale id shows up as a failed lookup and not as a
// dangling pointer.
struct ScopeItem {
    HSCOPEITEM id = 0;
    HSCOPEITEM parent = 0;
    // The order here is the sibling order: GetChildItem gives the front element and GetNextItem
    // the one after a given id.
    std::vector<HSCOPEITEM> children;
    Snapin* owner = nullptr;  // null: "Console Root"
    Group* group = nullptr;
    // The snap-in's own value, taken from lParam. The console stores it and hands it back
    // unchanged in GetItem and in the child, next and parent walks.
    LPARAM cookie = 0;
    // When set, the snap-in supplies the name on request. SetItem then empties text, and GetItem
    // answers MMC_CALLBACK in place of a string.
    bool callbackText = false;
    // NameSpace::GetItem lends out a pointer into this buffer, so changing the text can invalidate
    // what a snap-in got earlier.
    std::u16string text;
    int image = 0;
    int openImage = 0;
    UINT state = 0;
    // The figure the snap-in declared through SDI_CHILDREN. It is independent of children.size():
    // setting it neither adds nor removes nodes.
    int cChildren = 0;
    bool expanded = false;
    std::set<Snapin*> extendedBy;  // extensions sent MMCN_EXPAND for it
};

// A row of the result pane. Its position in Core::results serves as its index for RDI_INDEX
// lookups, GetNextItem and ModifyItemState, so the index shifts when an earlier row is erased,
// while the id stays.
struct ResultItem {
    // Taken from Core::nextId, so a real row never has id 0. GetItem and ModifyItemState rely on
    // that and read a zero id as a request to go by index.
    HRESULTITEM id = 0;
    Snapin* owner = nullptr;
    // Need not be unique across snap-ins, which is why FindItemByLParam compares the owner as
    // well.
    LPARAM lParam = 0;
    // Also set when a row is inserted without RDI_STR, since there is then no stored text to show.
    bool callbackText = false;
    std::u16string text;
    int image = 0;
    UINT state = 0;
};

struct Image {
    // 256 values, with column x of row y at y * 16 + x. A value of 0 is transparent; pixels taken
    // from a strip otherwise have 0xFF in the top byte.
    std::vector<uint32_t> pixels;  // 16 by 16
};

// What the console keeps for one loaded snap-in. The group owns it, while scope items, result
// rows, attached tool bars and the COM objects below hold plain pointers to it, so those must be
// gone or unused before it is destroyed.
struct Snapin {
    CLSID clsid{};
    std::string clsidText;
    bool primary = false;
    Group* group = nullptr;
    ComPtr<IComponentData> data;
    // May be null; UpdateAllViews then has nobody to notify and still reports success.
    ComPtr<IComponent> component;
    bool componentTried = false;
    ComPtr<ConsoleObject> dataConsole;
    ComPtr<ConsoleObject> componentConsole;
    // Both image lists have to be set before the snap-in asks for them: the Query methods take a
    // reference through the pointer at once.
    ComPtr<ImageListObject> scopeImageList;
    ComPtr<ImageListObject> resultImageList;
    // Keyed by the index the snap-in chose. A map allows gaps, for example a strip stored from 100
    // with nothing below it, and storing at a used index replaces the old image.
    std::map<int, Image> scopeImages;
    std::map<int, Image> resultImages;
    ComPtr<IExtendControlbar> controlbarExt;
    ComPtr<ControlbarObject> controlbar;
    bool controlbarSet = false;
};

// One primary snap-in (one computer) and its extensions.
struct Group {
    std::u16string machine;
    HSCOPEITEM root = 0;
    std::unique_ptr<Snapin> primary;
    // Held through unique_ptr so that a Snapin keeps its address when the vector grows; raw Snapin
    // pointers are kept in many places.
    std::vector<std::unique_ptr<Snapin>> extensions;
    std::set<std::string> failed;  // extensions that did not load
};

// The target is a counted reference, so the interface stays callable for the life of the entry;
// snapin is a plain pointer and gives no such guarantee.
struct MenuEntry {
    std::u16string path;  // without '&'
    Snapin* snapin = nullptr;
    ComPtr<IExtendContextMenu> target;
    LONG commandId = 0;
    bool usable = false;
    bool popup = false;
};

// The state of one console. The COM objects in objects.cpp keep little of their own and read or
// write these fields directly, so a change to a field's meaning has to be followed there.
// WindowHost has a protected destructor, so a Core cannot be deleted through that base.
struct Console::Core final : detail::WindowHost {
    explicit Core(ConsoleOptions o) : options(std::move(o)) {}

    ConsoleOptions options;
    bool open = false;
    // Shared with the objects handed to snap-ins. The shared_ptr keeps the Link itself valid for
    // as long as one of them exists, even after the Core has gone.
    std::shared_ptr<Link> link;
    HWND mainWindow = nullptr;
    // Counts upward and is not reused for rows. Starting at 0x100 keeps 0 free to mean "no item";
    // a row inserted while the value is 0x100 gets id 256 and leaves 0x101 for the next one.
    LONG_PTR nextId = 0x100;
    // A std::map keeps its elements in place when others are inserted or erased, so a ScopeItem
    // pointer stays good until that very item is removed.
    std::map<HSCOPEITEM, ScopeItem> items;
    HSCOPEITEM rootId = 0;
    std::vector<std::unique_ptr<Group>> groups;

    // The view.
    HSCOPEITEM selected = 0;
    // The next three fields belong together: rowId means something only while rowSelected is true,
    // and rowIsScope tells whether it names a scope item or an entry of results.
    bool rowSelected = false;
    bool rowIsScope = false;
    LONG_PTR rowId = 0;
    // One list for the view, not one per snap-in: each ConsoleObject edits the same columns,
    // addressed by position.
    std::vector<Column> columns;
    // In insertion order. Adding or erasing a row can move the others in memory, so a ResultItem
    // pointer must not be kept across such a change.
    std::vector<ResultItem> results;
    // A verb with no entry reads as neither enabled nor hidden. The map is emptied when the
    // selected result row is deleted.
    std::map<DWORD, std::pair<bool, bool>> verbs;  // verb -> enabled, hidden
    std::u16string status;
    std::u16string description;
    std::optional<HelpView> help;
    // Each entry holds a reference that keeps its tool bar alive while attached. Attach refuses to
    // list the same bar twice.
    std::vector<std::pair<Snapin*, ComPtr<ToolbarObject>>> attached;
    // A selection asked for by a snap-in through SelectScopeItem, which only records it here. A
    // later request overwrites an earlier one that is still waiting.
    std::optional<HSCOPEITEM> pendingSelect;

    std::deque<DialogInput> dialogQueue;
    std::deque<int> boxAnswers;
    std::vector<MessageBoxRecord> boxes;
    std::vector<std::string> events;

    // detail::WindowHost
    HWND MainWindow() override { return mainWindow; }
    std::optional<DialogInput> NextDialogInput(const DialogView& dialog) override;
    int ShowMessageBox(MessageBoxRecord& box) override;

    // Snap-ins.
    Snapin* NewSnapin(Group* g, REFCLSID clsid, bool primary);
    HRESULT InitializeSnapin(Snapin* s);
    IComponent* Component(Snapin* s);
    Snapin* Extension(Group* g, REFCLSID clsid);
    std::vector<CLSID> Extensions(const GUID& nodeType, const char16_t* kind);
    std::vector<Snapin*> AllSnapins();

    // Items.
    ScopeItem* Item(HSCOPEITEM id);
    HRESULT InsertScope(Snapin* s, SCOPEDATAITEM* item);
    HRESULT DeleteScope(Snapin* caller, HSCOPEITEM id, bool deleteThis);
    void RemoveSubtree(Snapin* caller, HSCOPEITEM id);
    HRESULT ExpandItem(HSCOPEITEM id);
    HRESULT CollapseItem(HSCOPEITEM id);
    ComPtr<IDataObject> ScopeDataObject(HSCOPEITEM id);
    ComPtr<IDataObject> ResultDataObject(const ResultItem& r);
    std::u16string ScopeText(HSCOPEITEM id);
    bool NodeTypeOf(IDataObject* data, GUID* nodeType);
    // Callers treat null as an unknown id and answer E_INVALIDARG.
    ResultItem* Result(HRESULTITEM id);

    // Selection.
    void Deselect();
    HRESULT SelectItem(HSCOPEITEM id);
    void ClearPane();
    void Settle();
    bool Target(Snapin** owner, ComPtr<IDataObject>* data, bool* scope, HSCOPEITEM* scopeId);
    std::vector<std::pair<Snapin*, IExtendControlbar*>> ControlbarOwners(Snapin* owner, IDataObject* data);
    void NotifyControlbars(Snapin* owner, IDataObject* data, bool scope, bool select);

    // Menus and help.
    std::vector<MenuItem> BuildMenu(std::vector<MenuEntry>* entries, ComPtr<IDataObject>* data);
    HRESULT ShowTopic(const std::u16string& request);
    bool VerbEnabled(DWORD verb) const;

    ScopeNode TreeOf(HSCOPEITEM id);
    std::vector<ResultRow> Rows();
    void Event(std::string line) { events.push_back(std::move(line)); }
};

// ---------------------------------------------------------------- objects handed to snap-ins

// IConsole2 and IDisplayHelp, with IConsoleNameSpace2, IResultData and
// IHeaderCtrl reached through QueryInterface, for one snap-in's
// component data (forComponent false) or component.
class ConsoleObject : public com::Object<IConsole2, IDisplayHelp, IHeaderCtrl> {
public:
    ConsoleObject(std::shared_ptr<Link> link, Snapin* snapin, bool forComponent);

    // IConsole
    HRESULT SetHeader(LPHEADERCTRL) override { return Live() ? S_OK : E_UNEXPECTED; }
    HRESULT SetToolbar(LPTOOLBAR) override { return Live() ? S_OK : E_UNEXPECTED; }
    HRESULT QueryResultView(LPUNKNOWN* unknown) override;
    HRESULT QueryScopeImageList(LPIMAGELIST* imageList) override;
    HRESULT QueryResultImageList(LPIMAGELIST* imageList) override;
    HRESULT UpdateAllViews(LPDATAOBJECT dataObject, LPARAM data, LONG_PTR hint) override;
    HRESULT MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) override;
    HRESULT QueryConsoleVerb(LPCONSOLEVERB* verb) override;
    HRESULT SelectScopeItem(HSCOPEITEM item) override;
    HRESULT GetMainWindow(HWND* window) override;
    HRESULT NewWindow(HSCOPEITEM, DWORD) override { return E_NOTIMPL; }
    // IConsole2
    HRESULT Expand(HSCOPEITEM item, BOOL expand) override;
    // S_FALSE is a success code that means "no", so callers must compare the value and not just
    // test SUCCEEDED.
    HRESULT IsTaskpadViewPreferred() override { return S_FALSE; }
    HRESULT SetStatusText(LPOLESTR text) override;
    // IDisplayHelp
    HRESULT ShowTopic(LPOLESTR topic) override;
    // IHeaderCtrl
    HRESULT InsertColumn(int column, LPCWSTR title, int format, int width) override;
    HRESULT DeleteColumn(int column) override;
    HRESULT SetColumnText(int column, LPCWSTR title) override;
    HRESULT GetColumnText(int column, LPOLESTR* title) override;
    HRESULT SetColumnWidth(int column, int width) override;
    HRESULT GetColumnWidth(int column, int* width) override;

    // Null once the console is gone. Methods call this first and follow snapin_ only after it
    // succeeds.
    Console::Core* Live() const { return link_->core; }
    Snapin* snapin() const { return snapin_; }
    bool forComponent() const { return forComponent_; }

protected:
    void* QueryOther(REFIID iid) override;

private:
    // The namespace and result-data interfaces share the object's identity.
    struct NameSpace : IConsoleNameSpace2 {
        ConsoleObject* outer = nullptr;
        // The reference count and interface lookup are the outer object's. NameSpace is a member,
        // not a separate allocation, so a count of its own would have nothing to free, and COM
        // expects the same IUnknown from every interface of an object.
        HRESULT QueryInterface(REFIID iid, void** object) override { return outer->QueryInterface(iid, object); }
        ULONG AddRef() override { return outer->AddRef(); }
        ULONG Release() override { return outer->Release(); }
        HRESULT InsertItem(LPSCOPEDATAITEM item) override;
        HRESULT DeleteItem(HSCOPEITEM item, LONG deleteThis) override;
        HRESULT SetItem(LPSCOPEDATAITEM item) override;
        HRESULT GetItem(LPSCOPEDATAITEM item) override;
        HRESULT GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) override;
        HRESULT GetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) override;
        HRESULT GetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) override;
        HRESULT Expand(HSCOPEITEM item) override;
        HRESULT AddExtension(HSCOPEITEM, LPCLSID) override { return E_NOTIMPL; }
    };
    // Forwards IUnknown to the outer object for the same reason as NameSpace.
    struct ResultData : IResultData {
        ConsoleObject* outer = nullptr;
        HRESULT QueryInterface(REFIID iid, void** object) override { return outer->QueryInterface(iid, object); }
        ULONG AddRef() override { return outer->AddRef(); }
        ULONG Release() override { return outer->Release(); }
        HRESULT InsertItem(LPRESULTDATAITEM item) override;
        HRESULT DeleteItem(HRESULTITEM item, int column) override;
        HRESULT FindItemByLParam(LPARAM lParam, HRESULTITEM* item) override;
        HRESULT DeleteAllRsltItems() override;
        HRESULT SetItem(LPRESULTDATAITEM item) override;
        HRESULT GetItem(LPRESULTDATAITEM item) override;
        HRESULT GetNextItem(LPRESULTDATAITEM item) override;
        HRESULT ModifyItemState(int index, HRESULTITEM item, UINT add, UINT remove) override;
        HRESULT ModifyViewStyle(LONG, LONG) override { return outer->Live() ? S_OK : E_UNEXPECTED; }
        HRESULT SetViewMode(LONG mode) override;
        HRESULT GetViewMode(LONG* mode) override;
        HRESULT UpdateItem(HRESULTITEM item) override;
        // Rows keep their insertion order, which the index arguments of the other methods refer
        // to.
        HRESULT Sort(int, DWORD, LPARAM) override { return outer->Live() ? S_OK : E_UNEXPECTED; }
        HRESULT SetDescBarText(LPOLESTR text) override;
        HRESULT SetItemCount(int, DWORD) override { return outer->Live() ? S_OK : E_UNEXPECTED; }
        // Kept per object and only stored and returned; no other method here consults it.
        LONG viewMode = 0;
    };

    std::shared_ptr<Link> link_;
    Snapin* snapin_;
    bool forComponent_;
    // Members, so a pointer to either one remains valid exactly as long as the ConsoleObject does.
    NameSpace ns_;
    ResultData rd_;
};

class ImageListObject : public com::Object<IImageList> {
public:
    ImageListObject(std::shared_ptr<Link> link, Snapin* snapin, bool scope)
        : link_(std::move(link)), snapin_(snapin), scope_(scope) {}
    HRESULT ImageListSetIcon(LONG_PTR* icon, LONG index) override;
    HRESULT ImageListSetStrip(LONG_PTR* small, LONG_PTR* large, LONG start, COLORREF mask) override;

private:
    std::shared_ptr<Link> link_;
    Snapin* snapin_;
    // Chooses which of the snap-in's two image maps the setters write to.
    bool scope_;
};

// Enabled and hidden states live in Core::verbs, so separate VerbObjects see each other's changes
// to them.
class VerbObject : public com::Object<IConsoleVerb> {
public:
    explicit VerbObject(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    HRESULT GetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* value) override;
    HRESULT SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL value) override;
    HRESULT SetDefaultVerb(MMC_CONSOLE_VERB verb) override;
    HRESULT GetDefaultVerb(MMC_CONSOLE_VERB* verb) override;

private:
    std::shared_ptr<Link> link_;
    MMC_CONSOLE_VERB default_ = MMC_VERB_NONE;
};

class ToolbarObject : public com::Object<IToolbar> {
public:
    ToolbarObject(std::shared_ptr<Link> link, Snapin* snapin, IExtendControlbar* target)
        : link_(std::move(link)), snapin_(snapin), target_(target) {}
    HRESULT AddBitmap(int images, HBITMAP bitmap, int cx, int cy, COLORREF mask) override;
    HRESULT AddButtons(int count, LPMMCBUTTON buttons) override;
    HRESULT InsertButton(int index, LPMMCBUTTON button) override;
    HRESULT DeleteButton(int index) override;
    HRESULT GetButtonState(int commandId, MMC_BUTTON_STATE state, BOOL* value) override;
    HRESULT SetButtonState(int commandId, MMC_BUTTON_STATE state, BOOL value) override;

    Toolbar View() const;
    // Points into buttons_, so it is good only until a button is inserted or deleted.
    ToolbarButton* Button(int commandId);
    // Not a reference: the snap-in's component outlives its tool bars'
    // use (the console lets go of the control bar before the component).
    IExtendControlbar* target() const { return target_; }

private:
    std::shared_ptr<Link> link_;
    Snapin* snapin_;
    IExtendControlbar* target_;
    // The sum of the image counts passed to AddBitmap. A button's bitmap index must lie below it.
    int images_ = 0;
    std::vector<ToolbarButton> buttons_;
};

// Creates tool bars and adds them to or removes them from Core::attached. It keeps no list of its
// own.
class ControlbarObject : public com::Object<IControlbar> {
public:
    ControlbarObject(std::shared_ptr<Link> link, Snapin* snapin) : link_(std::move(link)), snapin_(snapin) {}
    HRESULT Create(MMC_CONTROL_TYPE type, IUnknown* extend, LPUNKNOWN* control) override;
    HRESULT Attach(MMC_CONTROL_TYPE type, LPUNKNOWN control) override;
    HRESULT Detach(LPUNKNOWN control) override;

private:
    std::shared_ptr<Link> link_;
    Snapin* snapin_;
};

// Collects the items a snap-in offers for one menu. It holds no link, so it works without looking
// at the console.
class MenuCallback : public com::Object<IContextMenuCallback> {
public:
    struct Added {
        std::u16string name;
        std::u16string status;
        LONG commandId = 0;
        // Either one of the fixed insertion points or the command id of a submenu added earlier
        // through the same callback.
        LONG insertionPoint = 0;
        LONG flags = 0;
        LONG special = 0;
    };
    explicit MenuCallback(LONG allowed) : allowed_(allowed) {}
    HRESULT AddItem(CONTEXTMENUITEM* item) override;
    // Accepted items only, in the order they were offered.
    std::vector<Added> added;

private:
    LONG allowed_;
    std::set<LONG> submenus_;
};

// The console's primary snap-in for one computer.
ComPtr<IComponentData> MakeComputerManagement(const std::u16string& machine);

}  // namespace mmc
