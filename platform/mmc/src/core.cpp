// The console host: snap-ins, the scope tree, the view and the steps.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core.h"
#include "registry/regtypes.h"
#include "registry/winreg.h"

namespace mmc {

namespace {

// The cast to unsigned matches the %X conversion, so E_FAIL prints as 0x80004005. Ten characters
// and the terminator fit the 16-byte buffer.
std::string Hex(HRESULT hr) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
    return b;
}

std::string ClsidText(REFCLSID c) { return nt::Narrow(com::GuidText(c)); }

// The snap-in's answer for one text of a scope item, copied at once.
std::u16string Copy(LPCWSTR s) { return s && s != MMC_CALLBACK ? std::u16string(s) : std::u16string(); }

}  // namespace

// ---------------------------------------------------------------- modal windows

std::optional<DialogInput> Console::Core::NextDialogInput(const DialogView& dialog) {
    // Queued inputs go before the driver and each is used up once. With neither source the caller
    // gets nullopt.
    if (!dialogQueue.empty()) {
        DialogInput in = std::move(dialogQueue.front());
        dialogQueue.pop_front();
        return in;
    }
    if (options.dialogDriver) return options.dialogDriver(dialog);
    return std::nullopt;
}

// The answer comes from the queue, then from the driver, then from a default, so a box never waits
// when nobody is there to answer.
int Console::Core::ShowMessageBox(MessageBoxRecord& box) {
    int answer = 0;
    if (!boxAnswers.empty()) {
        answer = boxAnswers.front();
        boxAnswers.pop_front();
    } else if (options.messageBoxDriver) {
        answer = options.messageBoxDriver(box);
    } else {
        // The low four bits of the style name the button set; the icon bits above must be masked
        // off. MB_YESNO with MB_ICONQUESTION is 0x24, which leaves 4, so the default is IDYES. A
        // set with no Yes button gets IDOK.
        const UINT buttons = box.style & 0xF;
        answer = (buttons == MB_YESNO || buttons == MB_YESNOCANCEL) ? IDYES : IDOK;
    }
    // Set before the copy is stored, so both the caller's record and the kept one carry the
    // answer.
    box.answer = answer;
    boxes.push_back(box);
    return answer;
}

// ---------------------------------------------------------------- snap-ins

Snapin* Console::Core::NewSnapin(Group* g, REFCLSID clsid, bool primary) {
    auto s = std::make_unique<Snapin>();
    s->clsid = clsid;
    s->clsidText = ClsidText(clsid);
    s->primary = primary;
    s->group = g;
    // These host objects keep hold of the snap-in by its raw address. Moving the unique_ptr into
    // the group below does not change that address. The two console objects differ only in the
    // last flag: false for the component data, true for the component.
    s->dataConsole = com::MakeObject<ConsoleObject>(link, s.get(), false);
    s->componentConsole = com::MakeObject<ConsoleObject>(link, s.get(), true);
    s->scopeImageList = com::MakeObject<ImageListObject>(link, s.get(), true);
    s->resultImageList = com::MakeObject<ImageListObject>(link, s.get(), false);
    s->controlbar = com::MakeObject<ControlbarObject>(link, s.get());
    Snapin* raw = s.get();
    // A new primary replaces and destroys the one the group had, while extensions pile up in the
    // order they were made.
    if (primary)
        g->primary = std::move(s);
    else
        g->extensions.push_back(std::move(s));
    return raw;
}

// Needs s->data to be set already. A failure is logged and returned; taking the object down again
// is left to the caller, as Extension does.
HRESULT Console::Core::InitializeSnapin(Snapin* s) {
    HRESULT hr = s->data->Initialize(static_cast<IConsole2*>(s->dataConsole.Get()));
    if (FAILED(hr)) Event(s->clsidText + ": IComponentData::Initialize failed " + Hex(hr));
    return hr;
}

// The component is made on first need and kept. Only one attempt is made per snap-in: after a
// failure later calls return null without asking again.
IComponent* Console::Core::Component(Snapin* s) {
    if (s == nullptr) return nullptr;
    if (!s->component && !s->componentTried && s->data) {
        // Set before the snap-in is called, so a call that comes back here during creation cannot
        // start a second component.
        s->componentTried = true;
        ComPtr<IComponent> c;
        HRESULT hr = s->data->CreateComponent(c.Put());
        // A success code without an object becomes a failure, since the next line would call
        // through a null pointer.
        if (SUCCEEDED(hr) && !c) hr = E_POINTER;
        if (SUCCEEDED(hr)) hr = c->Initialize(s->componentConsole.Get());
        if (FAILED(hr)) {
            Event(s->clsidText + ": component failed " + Hex(hr));
            // The component is not stored yet, so nothing later would send it Destroy; the
            // reference itself goes with c.
            if (c) c->Destroy(0);
            return nullptr;
        }
        s->component = c;
    }
    return s->component.Get();
}

// Lists the classes registered as extensions of one node type for one kind, such as NameSpace,
// ToolBar or ContextMenu. They come in registry order without duplicates. A node type with no such
// key gives an empty list, not an error.
std::vector<CLSID> Console::Core::Extensions(const GUID& nodeType, const char16_t* kind) {
    std::vector<CLSID> out;
    const std::u16string key =
        u"SOFTWARE\\Microsoft\\MMC\\NodeTypes\\" + com::GuidText(nodeType) + u"\\Extensions\\" + kind;
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return out;
    for (DWORD k = 0;; ++k) {
        WCHAR name[256];
        // Has to be reset on each pass, because RegEnumValueW overwrites it with the length of the
        // name it returned.
        DWORD cch = 256;
        LSTATUS s = RegEnumValueW(h, k, name, &cch, nullptr, nullptr, nullptr, nullptr);
        if (s == ERROR_NO_MORE_ITEMS) break;
        if (s != ERROR_SUCCESS) continue;
        CLSID clsid{};
        // The value's name is the CLSID; its data is not read. A bad name is logged and the rest
        // are still listed.
        if (FAILED(CLSIDFromString(name, &clsid))) {
            Event("extension value " + nt::Narrow(std::u16string_view(name, cch)) + " is not a CLSID");
            continue;
        }
        HKEY snapin = nullptr;
        const std::u16string snapinKey = u"SOFTWARE\\Microsoft\\MMC\\SnapIns\\" + com::GuidText(clsid);
        // Opened only to see that the key exists. An extension that is listed but not registered
        // as a snap-in is left out.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, snapinKey.c_str(), 0, KEY_READ, &snapin) != ERROR_SUCCESS) {
            Event(ClsidText(clsid) + ": not a registered snap-in");
            continue;
        }
        RegCloseKey(snapin);
        if (std::find(out.begin(), out.end(), clsid) == out.end()) out.push_back(clsid);
    }
    RegCloseKey(h);
    return out;
}

// Gives the group's single instance of an extension class and creates it on first use. A failure
// sticks for the group: a failed creation is remembered in g->failed, a failed Initialize by an
// entry without data. Callers must expect null.
Snapin* Console::Core::Extension(Group* g, REFCLSID clsid) {
    for (auto& e : g->extensions)
        if (e->clsid == clsid) return e->data ? e.get() : nullptr;
    const std::string text = ClsidText(clsid);
    if (g->failed.count(text)) return nullptr;
    ComPtr<IComponentData> data;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IComponentData, data.PutVoid());
    if (FAILED(hr)) {
        Event(text + ": CoCreateInstance failed " + Hex(hr));
        g->failed.insert(text);
        return nullptr;
    }
    Snapin* s = NewSnapin(g, clsid, false);
    s->data = data;
    if (FAILED(InitializeSnapin(s))) {
        // Destroy has to come before Reset, which drops the reference. The emptied entry stays in
        // g->extensions, so the test at the top of this method finds it and answers null next
        // time.
        s->data->Destroy();
        s->data.Reset();
        g->failed.insert(text);
        return nullptr;
    }
    return s;
}

// Within a group the extensions come before the primary. Entries whose data was reset after a
// failed Initialize are in the list too, so callers must check for that.
std::vector<Snapin*> Console::Core::AllSnapins() {
    std::vector<Snapin*> out;
    for (auto& g : groups) {
        for (auto& e : g->extensions) out.push_back(e.get());
        if (g->primary) out.push_back(g->primary.get());
    }
    return out;
}

// ---------------------------------------------------------------- items

ScopeItem* Console::Core::Item(HSCOPEITEM id) {
    // The pointer is good only while the item stays in the map. Calls into a snap-in may come back
    // and delete items, which is why the methods below keep the id and look it up again after such
    // calls.
    auto it = items.find(id);
    return it == items.end() ? nullptr : &it->second;
}

// The pointer goes into the results vector, so it must not be kept across anything that adds or
// clears rows.
ResultItem* Console::Core::Result(HRESULTITEM id) {
    for (auto& r : results)
        if (r.id == id) return &r;
    return nullptr;
}

// relativeID has two meanings: the parent by default, but a sibling when SDI_PREVIOUS or SDI_NEXT
// is set. In the sibling case the parent is taken from that sibling.
HRESULT Console::Core::InsertScope(Snapin* s, SCOPEDATAITEM* in) {
    HSCOPEITEM parentId = in->relativeID;
    const bool previous = in->mask & SDI_PREVIOUS;
    const bool next = in->mask & SDI_NEXT;
    if (previous || next) {
        ScopeItem* sibling = Item(in->relativeID);
        if (sibling == nullptr) return E_INVALIDARG;
        parentId = sibling->parent;
    }
    ScopeItem* parent = Item(parentId);
    // Snap-ins may not add directly under the console root, so each item inserted here has a
    // parent from which it takes its group.
    if (parent == nullptr || parentId == rootId) return E_INVALIDARG;
    ScopeItem item;
    item.id = nextId++;
    item.parent = parentId;
    item.owner = s;
    item.group = parent->group;
    // A field counts only when its mask bit is set; otherwise the caller may have left it unfilled
    // and a default is used. The open image falls back to the closed one.
    item.cookie = (in->mask & SDI_PARAM) ? in->lParam : 0;
    if (in->mask & SDI_STR) {
        // The callback marker is not a real string, so it is kept as a flag. Copy turns it into
        // empty text, and ScopeText asks the snap-in whenever the text is needed.
        item.callbackText = in->displayname == MMC_CALLBACK;
        item.text = Copy(in->displayname);
    }
    item.image = (in->mask & SDI_IMAGE) ? in->nImage : 0;
    item.openImage = (in->mask & SDI_OPENIMAGE) ? in->nOpenImage : item.image;
    item.state = (in->mask & SDI_STATE) ? in->nState : 0;
    item.cChildren = (in->mask & SDI_CHILDREN) ? in->cChildren : 0;
    auto& kids = parent->children;
    if (previous) {
        // SDI_PREVIOUS names the sibling that comes before, so the new item goes one past it. With
        // children 5 and 7, inserting 9 after 5 gives 5, 9, 7; SDI_NEXT with 7 gives the same
        // order.
        kids.insert(std::find(kids.begin(), kids.end(), in->relativeID) + 1, item.id);
    } else if (next) {
        kids.insert(std::find(kids.begin(), kids.end(), in->relativeID), item.id);
    } else if (in->mask & SDI_FIRST) {
        kids.insert(kids.begin(), item.id);
    } else {
        kids.push_back(item.id);
    }
    // The new id goes back through the caller's structure, which is how the snap-in learns the
    // handle for later calls.
    in->ID = item.id;
    items[item.id] = std::move(item);
    return S_OK;
}

// Works from the bottom up: extensions are told, then children are removed, then the item itself.
// The id is looked up again after each stage, since a notified extension may already have deleted
// it.
void Console::Core::RemoveSubtree(Snapin* caller, HSCOPEITEM id) {
    ScopeItem* item = Item(id);
    if (item == nullptr) return;
    // Extensions that added children here let go of them first.
    const std::set<Snapin*> extenders = item->extendedBy;
    // Emptied before anyone is told, so a removal that comes back for the same item does not
    // notify the extensions twice. The loop runs on the copy.
    item->extendedBy.clear();
    for (Snapin* e : extenders) {
        // The snap-in that asked for the deletion already knows about it.
        if (e == caller || !e->data) continue;
        ComPtr<IDataObject> data = ScopeDataObject(id);
        e->data->Notify(data.Get(), MMCN_REMOVE_CHILDREN, id, 0);
    }
    item = Item(id);
    if (item == nullptr) return;
    // A copy, because each recursive call erases its id from this item's child list.
    const std::vector<HSCOPEITEM> kids = item->children;
    for (HSCOPEITEM k : kids) RemoveSubtree(caller, k);
    item = Item(id);
    if (item == nullptr) return;
    // Otherwise the row selection would go on naming an item that no longer exists.
    if (rowSelected && rowIsScope && rowId == id) rowSelected = false;
    if (ScopeItem* p = Item(item->parent)) std::erase(p->children, id);
    items.erase(id);
}

// With deleteThis false only the children go and the item stays. Items without an owner, such as
// those the console made itself, are refused.
HRESULT Console::Core::DeleteScope(Snapin* caller, HSCOPEITEM id, bool deleteThis) {
    ScopeItem* item = Item(id);
    if (item == nullptr || item->owner == nullptr) return E_INVALIDARG;
    // Is the selection inside what goes?
    bool selectionGoes = false;
    // Climbs from the selected item towards the root. If 3 lies under 2 and is selected, deleting
    // 2 or just its children takes the selection along. If 2 itself is selected, it is lost only
    // when deleteThis is true.
    for (HSCOPEITEM s = selected; s != 0;) {
        if (s == id) {
            selectionGoes = deleteThis || selected != id;
            break;
        }
        ScopeItem* p = Item(s);
        s = p ? p->parent : 0;
    }
    // Saved now, because item dangles once the subtree is removed.
    const HSCOPEITEM parent = item->parent;
    if (deleteThis) {
        RemoveSubtree(caller, id);
    } else {
        const std::set<Snapin*> extenders = item->extendedBy;
        item->extendedBy.clear();
        for (Snapin* e : extenders) {
            if (e == caller || !e->data) continue;
            ComPtr<IDataObject> data = ScopeDataObject(id);
            e->data->Notify(data.Get(), MMCN_REMOVE_CHILDREN, id, 0);
        }
        if ((item = Item(id)) != nullptr) {
            const std::vector<HSCOPEITEM> kids = item->children;
            for (HSCOPEITEM k : kids) RemoveSubtree(caller, k);
            // Marked collapsed so that the next ExpandItem sends MMCN_EXPAND again and the owner
            // can refill the children.
            if ((item = Item(id)) != nullptr) item->expanded = false;
        }
    }
    if (selectionGoes) {
        // The deleted items are not told; the console selects what is left.
        selected = 0;
        ClearPane();
        // Only a wish is recorded here, and Settle carries it out later, so no new selection
        // starts inside the snap-in's own delete call. With selected at 0, Deselect has nothing to
        // notify.
        pendingSelect = deleteThis ? parent : id;
    }
    return S_OK;
}

// Asks the owner's component data, using the item's cookie. An unknown item, one without an owner
// or a failed query gives null, so callers pass on or test an empty pointer.
ComPtr<IDataObject> Console::Core::ScopeDataObject(HSCOPEITEM id) {
    ComPtr<IDataObject> data;
    ScopeItem* item = Item(id);
    if (item == nullptr || item->owner == nullptr || !item->owner->data) return data;
    HRESULT hr = item->owner->data->QueryDataObject(item->cookie, CCT_SCOPE, data.Put());
    if (FAILED(hr)) data.Reset();
    return data;
}

// Rows are asked through the component rather than the component data, so this may create the
// component first.
ComPtr<IDataObject> Console::Core::ResultDataObject(const ResultItem& r) {
    ComPtr<IDataObject> data;
    IComponent* c = Component(r.owner);
    if (c == nullptr) return data;
    if (FAILED(c->QueryDataObject(r.lParam, CCT_RESULT, data.Put()))) data.Reset();
    return data;
}

// Reads the node type GUID that decides which extensions apply. GetDataHere is tried first and
// GetData second, so a data object needs to support only one of them. On false, nodeType is not
// written.
bool Console::Core::NodeTypeOf(IDataObject* data, GUID* nodeType) {
    if (data == nullptr) return false;
    FORMATETC fmt{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CCF_NODETYPE)), nullptr, DVASPECT_CONTENT, -1,
                  TYMED_HGLOBAL};
    STGMEDIUM medium{};
    medium.tymed = TYMED_HGLOBAL;
    // GetDataHere fills memory supplied by the caller, so the block is made exactly one GUID long
    // and freed here whether or not the call succeeds.
    medium.hGlobal = GlobalAlloc(GMEM_ZEROINIT, sizeof(GUID));
    if (medium.hGlobal == nullptr) return false;
    HRESULT hr = data->GetDataHere(&fmt, &medium);
    if (SUCCEEDED(hr)) std::memcpy(nodeType, GlobalLock(medium.hGlobal), sizeof(GUID));
    GlobalFree(medium.hGlobal);
    if (SUCCEEDED(hr)) return true;
    STGMEDIUM given{};
    if (FAILED(data->GetData(&fmt, &given))) return false;
    // This time the data object chose the medium, so its kind and size are checked before 16 bytes
    // are copied. ReleaseStgMedium then frees it in whatever way it was allocated.
    bool ok = given.tymed == TYMED_HGLOBAL && GlobalSize(given.hGlobal) >= sizeof(GUID);
    if (ok) std::memcpy(nodeType, GlobalLock(given.hGlobal), sizeof(GUID));
    ReleaseStgMedium(&given);
    return ok;
}

// Returns the stored text unless the item was inserted with the callback marker; then the owner is
// asked every time, so the text can change between calls. A failed callback gives empty text.
std::u16string Console::Core::ScopeText(HSCOPEITEM id) {
    ScopeItem* item = Item(id);
    if (item == nullptr) return {};
    if (!item->callbackText || item->owner == nullptr || !item->owner->data) return item->text;
    SCOPEDATAITEM sdi{};
    sdi.mask = SDI_STR;
    sdi.lParam = item->cookie;
    sdi.ID = id;
    // Holds a reference for the length of the call, whatever the snap-in does to the tree
    // meanwhile.
    ComPtr<IComponentData> data = item->owner->data;
    if (FAILED(data->GetDisplayInfo(&sdi))) return {};
    return Copy(sdi.displayname);
}

// Fills an item at most once until it is collapsed or its children are deleted. The owner adds
// children first, then each NameSpace extension. The result is the owner's; failures of extensions
// are only logged.
HRESULT Console::Core::ExpandItem(HSCOPEITEM id) {
    ScopeItem* item = Item(id);
    if (item == nullptr) return E_INVALIDARG;
    if (item->expanded || item->owner == nullptr) {
        item->expanded = true;
        return S_OK;
    }
    // Set before the notification, so an expand of the same item that comes back during it returns
    // at once.
    item->expanded = true;
    Group* g = item->group;
    ComPtr<IComponentData> owner = item->owner->data;
    ComPtr<IDataObject> data = ScopeDataObject(id);
    HRESULT hr = owner->Notify(data.Get(), MMCN_EXPAND, TRUE, id);
    GUID nodeType{};
    if (Item(id) == nullptr || !NodeTypeOf(data.Get(), &nodeType)) return hr;
    for (const CLSID& clsid : Extensions(nodeType, u"NameSpace")) {
        Snapin* e = Extension(g, clsid);
        if (e == nullptr || (item = Item(id)) == nullptr) continue;
        // Recorded before the call and kept even if it fails, so the extension is still told when
        // the item collapses or its children are removed.
        item->extendedBy.insert(e);
        ComPtr<IComponentData> ext = e->data;
        HRESULT ehr = ext->Notify(data.Get(), MMCN_EXPAND, TRUE, id);
        if (FAILED(ehr)) Event(e->clsidText + ": MMCN_EXPAND failed " + Hex(ehr));
    }
    return hr;
}

// The children stay in the tree; only the flag changes, and the owner and then the extensions are
// told. The extension list is kept, because their children are still there.
HRESULT Console::Core::CollapseItem(HSCOPEITEM id) {
    ScopeItem* item = Item(id);
    if (item == nullptr) return E_INVALIDARG;
    if (!item->expanded || item->owner == nullptr) return S_OK;
    item->expanded = false;
    const std::set<Snapin*> extenders = item->extendedBy;
    ComPtr<IComponentData> owner = item->owner->data;
    ComPtr<IDataObject> data = ScopeDataObject(id);
    HRESULT hr = owner->Notify(data.Get(), MMCN_EXPAND, FALSE, id);
    for (Snapin* e : extenders) {
        if (Item(id) == nullptr) break;
        ComPtr<IComponentData> ext = e->data;
        if (ext) ext->Notify(data.Get(), MMCN_EXPAND, FALSE, id);
    }
    return hr;
}

// ---------------------------------------------------------------- selection

void Console::Core::ClearPane() {
    // Everything dropped here belongs to the current selection, so the next selected item starts
    // with no columns, rows, verbs or toolbars left over.
    columns.clear();
    results.clear();
    verbs.clear();
    attached.clear();
    rowSelected = false;
    description.clear();
}

// Puts the owner first, then its ToolBar extensions, and skips those without IExtendControlbar.
// The raw pointers are kept alive by each snap-in's controlbarExt.
std::vector<std::pair<Snapin*, IExtendControlbar*>> Console::Core::ControlbarOwners(Snapin* owner, IDataObject* data) {
    std::vector<std::pair<Snapin*, IExtendControlbar*>> out;
    auto add = [&](Snapin* s) {
        IComponent* c = Component(s);
        if (c == nullptr) return;
        if (!s->controlbarExt) {
            ComPtr<IExtendControlbar> ext;
            if (FAILED(c->QueryInterface(IID_IExtendControlbar, ext.PutVoid()))) return;
            s->controlbarExt = ext;
        }
        // SetControlbar is sent once per snap-in, before its first ControlbarNotify. The flag goes
        // up first, so a nested call does not send it again.
        if (!s->controlbarSet) {
            s->controlbarSet = true;
            s->controlbarExt->SetControlbar(s->controlbar.Get());
        }
        out.emplace_back(s, s->controlbarExt.Get());
    };
    add(owner);
    GUID nodeType{};
    if (owner && owner->group && NodeTypeOf(data, &nodeType))
        for (const CLSID& clsid : Extensions(nodeType, u"ToolBar"))
            if (Snapin* e = Extension(owner->group, clsid); e && e != owner) add(e);
    return out;
}

void Console::Core::NotifyControlbars(Snapin* owner, IDataObject* data, bool scope, bool select) {
    for (auto& [s, ext] : ControlbarOwners(owner, data)) {
        // The low word tells scope from result, the high word select from deselect. Selecting a
        // scope item sends 0x00010001, deselecting a result row sends 0.
        ComPtr<IExtendControlbar> hold(ext);
        hold->ControlbarNotify(MMCN_SELECT, MAKELONG(scope, select), reinterpret_cast<LPARAM>(data));
    }
}

// Undoes a selection from the inside out: first the selected row, then the scope item, and
// MMCN_SHOW with FALSE last. The pane is cleared only afterwards, so snap-ins can still reach
// their rows while they are being told.
void Console::Core::Deselect() {
    if (selected == 0) return;
    const HSCOPEITEM old = selected;
    ScopeItem* item = Item(old);
    if (item && item->owner) {
        if (rowSelected) {
            // Cleared before the notifications, so a nested Deselect does not tell the row again.
            rowSelected = false;
            Snapin* rowOwner = nullptr;
            ComPtr<IDataObject> rowData;
            if (rowIsScope) {
                if (ScopeItem* r = Item(rowId)) rowOwner = r->owner, rowData = ScopeDataObject(rowId);
            } else if (ResultItem* r = Result(rowId)) {
                rowOwner = r->owner;
                rowData = ResultDataObject(*r);
            }
            if (IComponent* c = Component(rowOwner)) {
                ComPtr<IComponent> hold(c);
                hold->Notify(rowData.Get(), MMCN_SELECT, MAKELONG(FALSE, FALSE), 0);
                NotifyControlbars(rowOwner, rowData.Get(), false, false);
            }
        }
        // The row's notifications may have deleted the scope item, so it is looked up again.
        if ((item = Item(old)) != nullptr) {
            Snapin* owner = item->owner;
            ComPtr<IDataObject> data = ScopeDataObject(old);
            if (IComponent* c = Component(owner)) {
                ComPtr<IComponent> hold(c);
                hold->Notify(data.Get(), MMCN_SELECT, MAKELONG(TRUE, FALSE), 0);
                NotifyControlbars(owner, data.Get(), true, false);
                hold->Notify(data.Get(), MMCN_SHOW, FALSE, old);
            }
        }
    }
    selected = 0;
    ClearPane();
}

// The old selection is closed before the new item is expanded, and the item counts as selected
// before its view is shown. Selecting the current item again does nothing, so it is no way to
// refresh.
HRESULT Console::Core::SelectItem(HSCOPEITEM id) {
    ScopeItem* item = Item(id);
    if (item == nullptr || item->owner == nullptr) return E_INVALIDARG;
    if (selected == id) return S_OK;
    Deselect();
    HRESULT hr = ExpandItem(id);
    // The snap-in may delete the item while it is being expanded; then nothing is selected.
    if ((item = Item(id)) == nullptr) return hr;
    selected = id;
    Snapin* owner = item->owner;
    IComponent* raw = Component(owner);
    if (raw == nullptr) return E_FAIL;
    ComPtr<IComponent> c(raw);
    ComPtr<IDataObject> data = ScopeDataObject(id);
    LPOLESTR viewType = nullptr;
    LONG viewOptions = 0;
    // A null view type means the standard list. Any other view is logged, and selection goes on
    // with the list all the same.
    if (SUCCEEDED(c->GetResultViewType(item->cookie, &viewType, &viewOptions)) && viewType != nullptr)
        Event(owner->clsidText + ": asked for a view this console does not have");
    // The snap-in allocated the string and the caller has to free it; null is accepted.
    CoTaskMemFree(viewType);
    // Images are asked for before MMCN_SHOW, so the rows added there can refer to them by index.
    c->Notify(data.Get(), MMCN_ADD_IMAGES, reinterpret_cast<LPARAM>(static_cast<IImageList*>(owner->resultImageList.Get())),
              id);
    hr = c->Notify(data.Get(), MMCN_SHOW, TRUE, id);
    // A snap-in can delete items or change the selection during the call, which alters selected.
    // The remaining notifications would then concern an item that is no longer shown.
    if (selected != id) return hr;
    c->Notify(data.Get(), MMCN_SELECT, MAKELONG(TRUE, TRUE), 0);
    if (selected != id) return hr;
    NotifyControlbars(owner, data.Get(), true, true);
    // Success codes such as S_FALSE are folded into S_OK.
    return SUCCEEDED(hr) ? S_OK : hr;
}

// Carries out the selection that DeleteScope left behind. Selecting may itself cause another
// deletion and another wish, so it repeats, but at most 16 times to end a cycle. An item without
// an owner is not selected, so the pane stays empty.
void Console::Core::Settle() {
    for (int guard = 0; pendingSelect && guard < 16; ++guard) {
        HSCOPEITEM next = *pendingSelect;
        pendingSelect.reset();
        while (next != 0 && Item(next) && Item(next)->owner == nullptr) next = 0;
        if (next != 0) SelectItem(next);
    }
    pendingSelect.reset();
}

// Finds what a command acts on: the selected row if there is one, otherwise the selected scope
// item. A row that stands for a scope item counts as scope. A result row gives scopeId 0. The
// outputs are written only when true is returned.
bool Console::Core::Target(Snapin** owner, ComPtr<IDataObject>* data, bool* scope, HSCOPEITEM* scopeId) {
    if (selected == 0) return false;
    if (rowSelected) {
        if (rowIsScope) {
            ScopeItem* r = Item(rowId);
            if (r == nullptr) return false;
            *owner = r->owner;
            *data = ScopeDataObject(rowId);
            *scope = true;
            *scopeId = rowId;
            return true;
        }
        ResultItem* r = Result(rowId);
        if (r == nullptr) return false;
        *owner = r->owner;
        *data = ResultDataObject(*r);
        *scope = false;
        *scopeId = 0;
        return true;
    }
    ScopeItem* item = Item(selected);
    if (item == nullptr) return false;
    *owner = item->owner;
    *data = ScopeDataObject(selected);
    *scope = true;
    *scopeId = selected;
    return true;
}

// A verb the snap-in never set counts as off. Otherwise the first flag must be set and the second
// clear.
bool Console::Core::VerbEnabled(DWORD verb) const {
    auto it = verbs.find(verb);
    return it != verbs.end() && it->second.first && !it->second.second;
}

// ---------------------------------------------------------------- menus

std::vector<MenuItem> Console::Core::BuildMenu(std::vector<MenuEntry>* entries, ComPtr<IDataObject>* dataOut) {
    // Each list stands for one place in the finished menu. The owner and the extensions all add to
    // the same four, and they are joined at the end. Meanwhile entries gets a flat list of the
    // same commands, each with its path and the snap-in to call.
    std::vector<MenuItem> top, news, tasks, views;
    Snapin* owner = nullptr;
    ComPtr<IDataObject> data;
    bool scope = false;
    HSCOPEITEM scopeId = 0;
    if (!Target(&owner, &data, &scope, &scopeId) || owner == nullptr) return top;
    *dataOut = data;

    auto collect = [&](Snapin* s, IExtendContextMenu* menu, LONG allowed) {
        auto cb = com::MakeObject<MenuCallback>(allowed);
        // Handed over as a copy that the snap-in may change; the callback object was given the
        // original value.
        LONG insertion = allowed;
        ComPtr<IExtendContextMenu> hold(menu);
        if (FAILED(hold->AddMenuItems(data.Get(), cb.Get(), &insertion))) return;
        // Items by insertion point, submenus filled from their own points.
        std::map<LONG, std::vector<MenuItem>*> points;
        std::vector<std::unique_ptr<MenuItem>> keep;
        std::map<LONG, MenuItem*> submenuOf;
        // Null means the point is not one of the fixed places; it may then be the command id of a
        // submenu added earlier.
        auto listFor = [&](LONG point) -> std::vector<MenuItem>* {
            if (point == CCM_INSERTIONPOINTID_PRIMARY_TOP) return &top;
            if (point == CCM_INSERTIONPOINTID_PRIMARY_NEW || point == CCM_INSERTIONPOINTID_3RDPARTY_NEW) return &news;
            if (point == CCM_INSERTIONPOINTID_PRIMARY_TASK || point == CCM_INSERTIONPOINTID_3RDPARTY_TASK) return &tasks;
            if (point == CCM_INSERTIONPOINTID_PRIMARY_VIEW) return &views;
            return nullptr;
        };
        // Build a tree first (submenus may be filled after their parent is placed).
        struct Node {
            MenuCallback::Added a;
            std::vector<size_t> kids;
        };
        // Parents and children refer to each other by index, because pointers would break when the
        // vector grows.
        std::vector<Node> nodes;
        std::map<LONG, size_t> subIndex;
        std::vector<size_t> roots;
        for (const auto& a : cb->added) {
            nodes.push_back({a, {}});
            const size_t n = nodes.size() - 1;
            // Only submenus already seen can take children, so a snap-in has to add a submenu
            // before the items inside it.
            auto it = subIndex.find(a.insertionPoint);
            if (listFor(a.insertionPoint) == nullptr && it != subIndex.end())
                nodes[it->second].kids.push_back(n);
            else
                roots.push_back(n);
            if (a.special & CCM_SPECIAL_SUBMENU) subIndex[a.commandId] = n;
        }
        // Turns a node and its children into menu items and builds paths on the way. With the
        // prefix "New/", a submenu "&Item" gets "New/Item" and its child "&Large" gets
        // "New/Item/Large".
        std::function<MenuItem(size_t, const std::u16string&)> make = [&](size_t n, const std::u16string& prefix) {
            const auto& a = nodes[n].a;
            MenuItem m;
            m.text = a.name;
            m.statusText = a.status;
            m.commandId = a.commandId;
            m.separator = (a.flags & MF_SEPARATOR) || (a.special & CCM_SPECIAL_SEPARATOR);
            m.grayed = a.flags & MF_GRAYED;
            m.disabled = a.flags & MF_DISABLED;
            m.checked = a.flags & MF_CHECKED;
            const std::u16string path = prefix + NoAmpersand(a.name);
            const bool popup = (a.special & CCM_SPECIAL_SUBMENU) || (a.flags & MF_POPUP);
            // Separators are drawn but get no entry, as there is nothing to run. A popup does get
            // one, but never as enabled.
            if (!m.separator)
                entries->push_back({path, s, ComPtr<IExtendContextMenu>(menu), a.commandId,
                                    !m.grayed && !m.disabled && !popup, popup});
            for (size_t k : nodes[n].kids) m.items.push_back(make(k, path + u"/"));
            return m;
        };
        for (size_t n : roots) {
            const LONG point = nodes[n].a.insertionPoint;
            std::vector<MenuItem>* list = listFor(point);
            // An item whose insertion point matches neither a fixed place nor an earlier submenu
            // is dropped along with its children.
            if (list == nullptr) continue;
            const std::u16string prefix = list == &news ? u"New/" : list == &tasks ? u"All Tasks/" : list == &views ? u"View/" : u"";
            list->push_back(make(n, prefix));
        }
    };

    // The owner: its component data for a scope item, its component for a row.
    ComPtr<IExtendContextMenu> ownerMenu;
    IComponent* c = Component(owner);
    // A selected row asks the component first, even when the row is a scope item. The component
    // data is the fallback whenever no menu interface was found.
    if (!scope || rowSelected) {
        if (c) c->QueryInterface(IID_IExtendContextMenu, ownerMenu.PutVoid());
    }
    if (!ownerMenu && owner->data) owner->data->QueryInterface(IID_IExtendContextMenu, ownerMenu.PutVoid());
    if (ownerMenu)
        collect(owner, ownerMenu.Get(),
                CCM_INSERTIONALLOWED_TOP | CCM_INSERTIONALLOWED_NEW | CCM_INSERTIONALLOWED_TASK | CCM_INSERTIONALLOWED_VIEW);
    GUID nodeType{};
    if (owner->group && NodeTypeOf(data.Get(), &nodeType))
        for (const CLSID& clsid : Extensions(nodeType, u"ContextMenu")) {
            Snapin* e = Extension(owner->group, clsid);
            // The owner may be registered as its own extension; its items are already in the menu.
            if (e == nullptr || e == owner) continue;
            ComPtr<IExtendContextMenu> m;
            // Extensions are allowed only the New and Task places, whereas the owner may also use
            // the top and View.
            if (SUCCEEDED(e->data->QueryInterface(IID_IExtendContextMenu, m.PutVoid())))
                collect(e, m.Get(), CCM_INSERTIONALLOWED_NEW | CCM_INSERTIONALLOWED_TASK);
        }

    std::vector<MenuItem> menu = std::move(top);
    auto popup = [&](const char16_t* name, std::vector<MenuItem>& list) {
        // A place that nobody filled does not appear as an empty submenu.
        if (list.empty()) return;
        MenuItem m;
        m.text = name;
        m.console = true;
        m.items = std::move(list);
        menu.push_back(std::move(m));
    };
    popup(u"New", news);
    popup(u"All Tasks", tasks);
    popup(u"View", views);
    auto own = [&](const char16_t* name) {
        MenuItem m;
        m.text = name;
        m.console = true;
        menu.push_back(m);
        // The null snap-in and menu pointers mark a command that the console handles itself.
        entries->push_back({name, nullptr, nullptr, 0, true, false});
    };
    if (VerbEnabled(MMC_VERB_REFRESH)) own(u"Refresh");
    if (VerbEnabled(MMC_VERB_DELETE)) own(u"Delete");
    own(u"Help");
    return menu;
}

// ---------------------------------------------------------------- help

std::optional<std::string> HelpTopicText(std::string_view file, std::u16string_view topic) {
    // The file is split into sections by lines that begin with "::/" and a topic name. For "::/a"
    // followed by "Hi", topic "a" gives "Hi" and a newline. An empty topic takes the first
    // section, and an unknown one gives nullopt.
    const std::string want = nt::Narrow(topic);
    std::optional<std::string> found;
    std::string current;
    bool in = false;
    bool first = true;
    size_t pos = 0;
    while (pos <= file.size()) {
        size_t end = file.find('\n', pos);
        if (end == std::string_view::npos) end = file.size();
        std::string_view line = file.substr(pos, end - pos);
        // Strips the carriage return, so files with Windows line ends match topic names and give
        // the same text.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 3) == "::/") {
            // The next header ends the wanted section, so the first of two sections with the same
            // name wins.
            if (in) return current;
            std::string_view name = line.substr(3);
            in = want.empty() ? first : name == want;
            first = false;
            current.clear();
        } else if (in) {
            current.append(line);
            current += '\n';
        }
        // Stops when the last newline ends the file; going on would add an empty line to the final
        // section.
        if (end == file.size() || end + 1 == file.size()) break;
        pos = end + 1;
    }
    // The last section has no header after it, so it is returned here.
    if (in) found = current;
    return found;
}

// Problems are shown as text in the help view with found left unset, not returned as errors; the
// result is S_OK either way.
HRESULT Console::Core::ShowTopic(const std::u16string& request) {
    HelpView h;
    h.request = request;
    // "guide.chm::/start.htm" gives the file "guide.chm" and the topic "start.htm", skipping the
    // three separator characters. Without a separator the whole request is the file and its first
    // topic is shown.
    const size_t cut = request.find(u"::/");
    h.file = cut == std::u16string::npos ? request : request.substr(0, cut);
    h.topic = cut == std::u16string::npos ? std::u16string() : request.substr(cut + 3);
    std::optional<std::string> content;
    if (options.readHelpFile) content = options.readHelpFile(h.file);
    if (!content) {
        h.text = "Cannot open the file: " + nt::Narrow(h.file) + ".";
    } else if (auto text = HelpTopicText(*content, h.topic)) {
        h.found = true;
        h.text = *text;
    } else {
        h.text = "The page cannot be displayed: " + nt::Narrow(h.topic) + ".";
    }
    help = std::move(h);
    return S_OK;
}

// ---------------------------------------------------------------- what is shown

ScopeNode Console::Core::TreeOf(HSCOPEITEM id) {
    // Builds a copy of the subtree, so the caller holds no pointers into live items. An unknown id
    // gives an empty node.
    ScopeNode n;
    ScopeItem* item = Item(id);
    if (item == nullptr) return n;
    n.id = id;
    n.text = id == rootId ? u"Console Root" : ScopeText(id);
    // ScopeText may have called the snap-in, so the old pointer cannot be relied on.
    if ((item = Item(id)) == nullptr) return n;
    n.expanded = item->expanded;
    n.selected = id == selected;
    if (item->owner) {
        n.owner = item->owner->clsidText;
        n.image.index = item->expanded ? item->openImage : item->image;
        n.image.present = item->owner->scopeImages.count(n.image.index) > 0;
    }
    const std::vector<HSCOPEITEM> kids = item->children;
    for (HSCOPEITEM k : kids) n.children.push_back(TreeOf(k));
    return n;
}

// Lists the children of the selected scope item first, then the result items, as the standard list
// shows both. Nothing selected gives no rows.
std::vector<ResultRow> Console::Core::Rows() {
    std::vector<ResultRow> rows;
    ScopeItem* sel = Item(selected);
    if (sel == nullptr) return rows;
    // At least one column is filled, so rows have a name even before the snap-in has inserted any
    // columns.
    const size_t ncols = std::max<size_t>(columns.size(), 1);
    const std::vector<HSCOPEITEM> kids = sel->children;
    for (HSCOPEITEM k : kids) {
        ScopeItem* child = Item(k);
        if (child == nullptr) continue;
        ResultRow row;
        row.scopeItem = true;
        row.id = k;
        row.selected = rowSelected && rowIsScope && rowId == k;
        Snapin* owner = child->owner;
        // Owner and cookie are copied out, because the display callbacks below may delete the
        // child.
        const LPARAM cookie = child->cookie;
        row.image.index = child->image;
        row.image.present = owner && owner->scopeImages.count(child->image) > 0;
        IComponent* c = Component(owner);
        for (size_t col = 0; col < ncols; ++col) {
            std::u16string text;
            bool got = false;
            if (c) {
                RESULTDATAITEM rdi{};
                rdi.mask = RDI_STR | RDI_PARAM;
                rdi.bScopeItem = TRUE;
                rdi.itemID = k;
                rdi.nCol = static_cast<int>(col);
                rdi.lParam = cookie;
                ComPtr<IComponent> hold(c);
                if (SUCCEEDED(hold->GetDisplayInfo(&rdi)) && rdi.str != nullptr) {
                    text = Copy(rdi.str);
                    got = true;
                }
            }
            // If the component gives no text, the first column shows the name from the tree; other
            // columns stay empty.
            if (!got && col == 0) text = ScopeText(k);
            row.texts.push_back(std::move(text));
        }
        rows.push_back(std::move(row));
    }
    // A copy, so callbacks that add or clear rows do not disturb the loop.
    const std::vector<ResultItem> snapshot = results;
    for (const ResultItem& r : snapshot) {
        ResultRow row;
        row.id = r.id;
        row.selected = rowSelected && !rowIsScope && rowId == r.id;
        row.image.index = r.image;
        IComponent* c = Component(r.owner);
        for (size_t col = 0; col < ncols; ++col) {
            std::u16string text;
            // Only the first column can have stored text; the others are asked from the component
            // each time.
            if (col == 0 && !r.callbackText) {
                text = r.text;
            } else if (c) {
                RESULTDATAITEM rdi{};
                // The image belongs to the whole row, so it is asked for only with the first
                // column. The answer counts only if the snap-in leaves RDI_IMAGE set in the mask.
                rdi.mask = RDI_STR | RDI_PARAM | (col == 0 ? RDI_IMAGE : 0);
                rdi.itemID = r.id;
                rdi.nCol = static_cast<int>(col);
                rdi.lParam = r.lParam;
                rdi.nImage = r.image;
                ComPtr<IComponent> hold(c);
                if (SUCCEEDED(hold->GetDisplayInfo(&rdi))) {
                    text = Copy(rdi.str);
                    if (col == 0 && (rdi.mask & RDI_IMAGE)) row.image.index = rdi.nImage;
                }
            }
            row.texts.push_back(std::move(text));
        }
        // Checked last, because the callback may have changed the index.
        row.image.present = r.owner && r.owner->resultImages.count(row.image.index) > 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Removes the shortcut marks from a menu text: "&File" becomes "File". A doubled ampersand stands
// for a real one, so "R&&D" becomes "R&D". A single one at the end is dropped.
std::u16string NoAmpersand(std::u16string_view s) {
    std::u16string out;
    for (size_t k = 0; k < s.size(); ++k) {
        if (s[k] == u'&') {
            if (k + 1 < s.size() && s[k + 1] == u'&') out += u'&', ++k;
            continue;
        }
        out += s[k];
    }
    return out;
}

}  // namespace mmc
