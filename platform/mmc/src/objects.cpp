// The console's COM objects that snap-ins call.

#include <algorithm>
#include <cstring>

#include "core.h"

namespace mmc {

namespace {

// Copies a string into memory from CoTaskMemAlloc, as COM requires for strings the caller is to
// release with CoTaskMemFree. Room is made for the terminator: a title of 4 units takes 5. Returns
// null when the allocation fails.
LPOLESTR TaskCopy(const std::u16string& s) {
    auto* p = static_cast<LPOLESTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(OLECHAR)));
    if (p == nullptr) return nullptr;
    std::copy(s.begin(), s.end(), p);
    // The copy stops before the terminator, so it is written separately.
    p[s.size()] = 0;
    return p;
}

// Turns null into an empty string, because building a std::u16string from a null pointer is
// undefined. Optional strings from snap-ins go through here. It must not be given MMC_CALLBACK,
// which is a marker value and not an address.
std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

}  // namespace

// ---------------------------------------------------------------- ConsoleObject

ConsoleObject::ConsoleObject(std::shared_ptr<Link> link, Snapin* snapin, bool forComponent)
    : link_(std::move(link)), snapin_(snapin), forComponent_(forComponent) {
    // The two inner interfaces forward AddRef, Release and QueryInterface through these pointers,
    // so they have to be set before either interface is handed out.
    ns_.outer = this;
    rd_.outer = this;
}

// Maps an interface id to the matching subobject without adding a reference. The result is a void
// pointer, so each cast must name exactly the requested interface: the compiler can no longer
// adjust the address afterwards.
void* ConsoleObject::QueryOther(REFIID iid) {
    if (iid == IID_IConsole) return static_cast<IConsole*>(static_cast<IConsole2*>(this));
    // The namespace and result-data interfaces live in members, so their addresses differ from
    // that of this object even though they share its identity.
    if (iid == IID_IConsoleNameSpace) return static_cast<IConsoleNameSpace*>(&ns_);
    if (iid == IID_IConsoleNameSpace2) return static_cast<IConsoleNameSpace2*>(&ns_);
    if (iid == IID_IResultData) return static_cast<IResultData*>(&rd_);
    return nullptr;
}

HRESULT ConsoleObject::QueryResultView(LPUNKNOWN* unknown) {
    // The order used by the Query methods: reject a null out pointer, clear it, then test the
    // link. A caller that ignores the error code thus finds null and not a leftover value.
    if (unknown == nullptr) return E_POINTER;
    *unknown = nullptr;
    if (!Live()) return E_UNEXPECTED;
    *unknown = &rd_;
    // Counts on the ConsoleObject itself, since rd_ forwards to it. The caller owns this reference
    // and has to release it.
    rd_.AddRef();
    return S_OK;
}

HRESULT ConsoleObject::QueryScopeImageList(LPIMAGELIST* imageList) {
    if (imageList == nullptr) return E_POINTER;
    *imageList = nullptr;
    // Tested before snapin_ is followed, as that plain pointer says nothing about whether the
    // snap-in still exists.
    if (!Live()) return E_UNEXPECTED;
    *imageList = snapin_->scopeImageList.Get();
    (*imageList)->AddRef();
    // Repeated calls return the same list, each time with one more reference for the caller to
    // release.
    return S_OK;
}

// Works like QueryScopeImageList, for the images of the result pane.
HRESULT ConsoleObject::QueryResultImageList(LPIMAGELIST* imageList) {
    if (imageList == nullptr) return E_POINTER;
    *imageList = nullptr;
    if (!Live()) return E_UNEXPECTED;
    *imageList = snapin_->resultImageList.Get();
    (*imageList)->AddRef();
    return S_OK;
}

HRESULT ConsoleObject::UpdateAllViews(LPDATAOBJECT dataObject, LPARAM data, LONG_PTR hint) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    // One view: the snap-in's component is told at once.
    IComponent* c = snapin_->component.Get();
    // Without a component there is no view to refresh, which is not an error.
    if (c == nullptr) return S_OK;
    // The handler runs snap-in code that may call back into the console. This extra reference
    // keeps the component alive until Notify returns, even if the Snapin drops its own.
    ComPtr<IComponent> hold(c);
    // Data and hint are passed through untouched as the notification's two arguments. The
    // component's return value is not reported to the caller.
    hold->Notify(dataObject, MMCN_VIEW_CHANGE, data, hint);
    return S_OK;
}

HRESULT ConsoleObject::MessageBox(LPCWSTR text, LPCWSTR title, UINT style, int* result) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    // Only a null title becomes "Error"; an empty one stays empty. Null text becomes an empty
    // message.
    MessageBoxRecord box{Text(text), title ? Text(title) : u"Error", style, 0, false};
    const int answer = core->ShowMessageBox(box);
    // The caller may pass null when it does not need the answer.
    if (result) *result = answer;
    return S_OK;
}

HRESULT ConsoleObject::QueryConsoleVerb(LPCONSOLEVERB* verb) {
    if (verb == nullptr) return E_POINTER;
    *verb = nullptr;
    if (!Live()) return E_UNEXPECTED;
    // A new object for each call; Detach passes its reference to the caller, so no AddRef is
    // needed.
    auto v = com::MakeObject<VerbObject>(link_);
    *verb = v.Detach();
    return S_OK;
}

HRESULT ConsoleObject::SelectScopeItem(HSCOPEITEM item) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    if (core->Item(item) == nullptr) return E_INVALIDARG;
    // Only recorded, so the selection has not changed when this returns and the calling snap-in is
    // not re-entered from here.
    core->pendingSelect = item;
    return S_OK;
}

HRESULT ConsoleObject::GetMainWindow(HWND* window) {
    if (window == nullptr) return E_POINTER;
    // Unlike its neighbours, this one writes the out value in both cases: null together with
    // E_UNEXPECTED when the console is gone.
    Console::Core* core = Live();
    *window = core ? core->mainWindow : nullptr;
    return core ? S_OK : E_UNEXPECTED;
}

HRESULT ConsoleObject::Expand(HSCOPEITEM item, BOOL expand) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    // Expanding and collapsing are separate operations of the Core, and its result goes straight
    // back to the caller.
    return expand ? core->ExpandItem(item) : core->CollapseItem(item);
}

HRESULT ConsoleObject::SetStatusText(LPOLESTR text) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    // Null clears the status text.
    core->status = Text(text);
    return S_OK;
}

HRESULT ConsoleObject::ShowTopic(LPOLESTR topic) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    // Checked here because the Core takes a std::u16string, which cannot be built from null.
    if (topic == nullptr) return E_POINTER;
    return core->ShowTopic(topic);
}

HRESULT ConsoleObject::InsertColumn(int column, LPCWSTR title, int format, int width) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    // Negative values must be refused before the cast below: -1 as size_t would be huge and would
    // pass for a position past the end.
    if (column < 0 || title == nullptr) return E_INVALIDARG;
    Column c{title, format, width};
    auto& cols = core->columns;
    // A position at or past the end appends, so the list never has gaps. With 2 columns, inserting
    // at 5 puts the new one at index 2, while inserting at 0 moves both old ones up by one.
    if (static_cast<size_t>(column) >= cols.size())
        cols.push_back(std::move(c));
    else
        cols.insert(cols.begin() + column, std::move(c));
    return S_OK;
}

HRESULT ConsoleObject::DeleteColumn(int column) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    if (column < 0 || static_cast<size_t>(column) >= core->columns.size()) return E_INVALIDARG;
    // Columns to the right move down by one, so positions the caller remembered past this one are
    // no longer right.
    core->columns.erase(core->columns.begin() + column);
    return S_OK;
}

HRESULT ConsoleObject::SetColumnText(int column, LPCWSTR title) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    // Unlike InsertColumn, a position past the end is an error, because there is no column to
    // change.
    if (column < 0 || static_cast<size_t>(column) >= core->columns.size() || title == nullptr) return E_INVALIDARG;
    core->columns[column].title = title;
    return S_OK;
}

HRESULT ConsoleObject::GetColumnText(int column, LPOLESTR* title) {
    if (title == nullptr) return E_POINTER;
    *title = nullptr;
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    if (column < 0 || static_cast<size_t>(column) >= core->columns.size()) return E_INVALIDARG;
    *title = TaskCopy(core->columns[column].title);
    // An empty title still yields a buffer holding just the terminator, so null here can only mean
    // that the allocation failed.
    return *title ? S_OK : E_OUTOFMEMORY;
}

HRESULT ConsoleObject::SetColumnWidth(int column, int width) {
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    if (column < 0 || static_cast<size_t>(column) >= core->columns.size()) return E_INVALIDARG;
    core->columns[column].width = width;
    return S_OK;
}

HRESULT ConsoleObject::GetColumnWidth(int column, int* width) {
    // The width is written only on success; on an error the caller's variable keeps its old value.
    if (width == nullptr) return E_POINTER;
    Console::Core* core = Live();
    if (!core) return E_UNEXPECTED;
    if (column < 0 || static_cast<size_t>(column) >= core->columns.size()) return E_INVALIDARG;
    *width = core->columns[column].width;
    return S_OK;
}

// ---------------------------------------------------------------- namespace

HRESULT ConsoleObject::NameSpace::InsertItem(LPSCOPEDATAITEM item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (item == nullptr) return E_POINTER;
    // The snap-in behind this object is passed along, so the caller cannot name a different one.
    return core->InsertScope(outer->snapin_, item);
}

HRESULT ConsoleObject::NameSpace::DeleteItem(HSCOPEITEM item, LONG deleteThis) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    // A non-zero deleteThis asks for the item itself to go too; any such value becomes true.
    return core->DeleteScope(outer->snapin_, item, deleteThis != 0);
}

HRESULT ConsoleObject::NameSpace::SetItem(LPSCOPEDATAITEM item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (item == nullptr) return E_POINTER;
    ScopeItem* s = core->Item(item->ID);
    // The console's own root has no owner, and snap-ins may read it through GetItem but not change
    // it.
    if (s == nullptr || s->owner == nullptr) return E_INVALIDARG;
    if (item->mask & SDI_STR) {
        // Compares the pointer, not the characters. MMC_CALLBACK is a marker that must not be
        // dereferenced, so this test has to come before Text reads the string.
        s->callbackText = item->displayname == MMC_CALLBACK;
        s->text = s->callbackText ? std::u16string() : Text(item->displayname);
    }
    if (item->mask & SDI_IMAGE) s->image = item->nImage;
    if (item->mask & SDI_OPENIMAGE) s->openImage = item->nOpenImage;
    if (item->mask & SDI_STATE) s->state = item->nState;
    // As with the other fields, only what the mask names is changed; the rest of the item keeps
    // its values.
    if (item->mask & SDI_PARAM) s->cookie = item->lParam;
    if (item->mask & SDI_CHILDREN) s->cChildren = item->cChildren;
    return S_OK;
}

HRESULT ConsoleObject::NameSpace::GetItem(LPSCOPEDATAITEM item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (item == nullptr) return E_POINTER;
    ScopeItem* s = core->Item(item->ID);
    if (s == nullptr) return E_INVALIDARG;
    // Lends a pointer into the item's own text. The caller must not free it and should copy it if
    // the text may change in the meantime.
    if (item->mask & SDI_STR) item->displayname = s->callbackText ? MMC_CALLBACK : s->text.data();
    if (item->mask & SDI_IMAGE) item->nImage = s->image;
    if (item->mask & SDI_OPENIMAGE) item->nOpenImage = s->openImage;
    if (item->mask & SDI_STATE) item->nState = s->state;
    if (item->mask & SDI_PARAM) item->lParam = s->cookie;
    if (item->mask & SDI_CHILDREN) item->cChildren = s->cChildren;
    return S_OK;
}

namespace {
// Common ending of the three tree walks. An id of 0 is a normal answer meaning "no such item": it
// gives S_OK, so callers detect the end of a walk by the zero id.
HRESULT GiveItem(Console::Core* core, HSCOPEITEM id, HSCOPEITEM* out, MMC_COOKIE* cookie) {
    *out = id;
    // Cleared first so that a missing item gives cookie 0 and not whatever the caller had there.
    if (cookie) *cookie = 0;
    if (ScopeItem* s = core->Item(id); s && cookie) *cookie = s->cookie;
    return S_OK;
}
}  // namespace

HRESULT ConsoleObject::NameSpace::GetChildItem(HSCOPEITEM item, HSCOPEITEM* child, MMC_COOKIE* cookie) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (child == nullptr) return E_POINTER;
    ScopeItem* s = core->Item(item);
    if (s == nullptr) return E_INVALIDARG;
    return GiveItem(core, s->children.empty() ? 0 : s->children.front(), child, cookie);
}

HRESULT ConsoleObject::NameSpace::GetNextItem(HSCOPEITEM item, HSCOPEITEM* next, MMC_COOKIE* cookie) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (next == nullptr) return E_POINTER;
    ScopeItem* s = core->Item(item);
    if (s == nullptr) return E_INVALIDARG;
    // If the parent cannot be found, the item has no siblings and the answer is 0.
    ScopeItem* p = core->Item(s->parent);
    HSCOPEITEM n = 0;
    if (p) {
        auto it = std::find(p->children.begin(), p->children.end(), item);
        // Steps past the item, then makes sure the end was not reached. With children 0x101, 0x102
        // and 0x103, asking after 0x102 gives 0x103 and asking after 0x103 gives 0.
        if (it != p->children.end() && ++it != p->children.end()) n = *it;
    }
    return GiveItem(core, n, next, cookie);
}

HRESULT ConsoleObject::NameSpace::GetParentItem(HSCOPEITEM item, HSCOPEITEM* parent, MMC_COOKIE* cookie) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (parent == nullptr) return E_POINTER;
    ScopeItem* s = core->Item(item);
    if (s == nullptr) return E_INVALIDARG;
    // For an item at the top, the stored parent of 0 is returned as it is, with cookie 0.
    return GiveItem(core, s->parent, parent, cookie);
}

HRESULT ConsoleObject::NameSpace::Expand(HSCOPEITEM item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    // The same operation as IConsole2's Expand with a true flag.
    return core->ExpandItem(item);
}

// ---------------------------------------------------------------- result data

HRESULT ConsoleObject::ResultData::InsertItem(LPRESULTDATAITEM item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (item == nullptr) return E_POINTER;
    // Rows belong to the selected scope item, so without a selection there is nowhere to put them.
    // Scope items are refused as rows.
    if (item->bScopeItem || core->selected == 0) return E_INVALIDARG;
    ResultItem r;
    // The id comes from the counter in the Core, so rows of different snap-ins cannot share one.
    r.id = core->nextId++;
    r.owner = outer->snapin_;
    r.lParam = (item->mask & RDI_PARAM) ? item->lParam : 0;
    if (item->mask & RDI_STR) {
        // The marker is recognised before Text could try to read it as a string.
        r.callbackText = item->str == MMC_CALLBACK;
        if (!r.callbackText) r.text = Text(item->str);
    } else {
        // No text was given, so the snap-in will be asked for it.
        r.callbackText = true;
    }
    r.image = (item->mask & RDI_IMAGE) ? item->nImage : 0;
    r.state = (item->mask & RDI_STATE) ? item->nState : 0;
    // Tells the snap-in the id by which it can later set, find or delete the row.
    item->itemID = r.id;
    // Rows go at the end, whatever nIndex says.
    core->results.push_back(std::move(r));
    return S_OK;
}

HRESULT ConsoleObject::ResultData::DeleteItem(HRESULTITEM item, int) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    auto& rs = core->results;
    auto it = std::find_if(rs.begin(), rs.end(), [&](const ResultItem& r) { return r.id == item; });
    if (it == rs.end()) return E_INVALIDARG;
    // Done before the erase. The rowIsScope test matters because rowId then names a scope item and
    // not one of these rows.
    if (core->rowSelected && !core->rowIsScope && core->rowId == item) {
        // The selection goes with the row: so do its verbs.
        core->rowSelected = false;
        core->verbs.clear();
    }
    // Later rows move down: what was at index 3 is now at 2. Their ids do not change.
    rs.erase(it);
    return S_OK;
}

HRESULT ConsoleObject::ResultData::FindItemByLParam(LPARAM lParam, HRESULTITEM* item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (item == nullptr) return E_POINTER;
    // Looks only at the calling snap-in's rows, since others may use the same value. With
    // duplicates, the first in row order wins.
    for (const auto& r : core->results)
        if (r.owner == outer->snapin_ && r.lParam == lParam) {
            *item = r.id;
            return S_OK;
        }
    *item = 0;
    // The out value is set to 0 together with the error, so it cannot be taken for a row.
    return E_FAIL;
}

HRESULT ConsoleObject::ResultData::DeleteAllRsltItems() {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    Snapin* me = outer->snapin_;
    // The owner of the selected row can be looked up only while the row still exists, so this has
    // to run before the rows are erased.
    if (core->rowSelected && !core->rowIsScope)
        if (ResultItem* r = core->Result(core->rowId); r && r->owner == me) {
            core->rowSelected = false;
            core->verbs.clear();
        }
    // Rows inserted by other snap-ins stay, with their order unchanged.
    std::erase_if(core->results, [&](const ResultItem& r) { return r.owner == me; });
    return S_OK;
}

HRESULT ConsoleObject::ResultData::SetItem(LPRESULTDATAITEM item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (item == nullptr) return E_POINTER;
    ResultItem* r = core->Result(item->itemID);
    if (r == nullptr) return E_INVALIDARG;
    // Only the text of column 0 is stored. Text for another column is passed over, and the call
    // still succeeds and applies the other masked fields.
    if ((item->mask & RDI_STR) && item->nCol == 0) {
        r->callbackText = item->str == MMC_CALLBACK;
        r->text = r->callbackText ? std::u16string() : Text(item->str);
    }
    if (item->mask & RDI_IMAGE) r->image = item->nImage;
    if (item->mask & RDI_STATE) r->state = item->nState;
    if (item->mask & RDI_PARAM) r->lParam = item->lParam;
    return S_OK;
}

HRESULT ConsoleObject::ResultData::GetItem(LPRESULTDATAITEM item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (item == nullptr) return E_POINTER;
    ResultItem* r = nullptr;
    // A non-zero id takes precedence, and an unknown one is an error even if a valid index was
    // given. The index counts only when the id is 0 and RDI_INDEX is set.
    if (item->itemID != 0) {
        r = core->Result(item->itemID);
    } else if ((item->mask & RDI_INDEX) && item->nIndex >= 0 && static_cast<size_t>(item->nIndex) < core->results.size()) {
        r = &core->results[item->nIndex];
    }
    if (r == nullptr) return E_INVALIDARG;
    // Gives the id back, so that a caller who came by index can use the id from then on.
    item->itemID = r->id;
    // Borrowed from the row: valid until its text changes or the list of rows does.
    if (item->mask & RDI_STR) item->str = r->callbackText ? MMC_CALLBACK : r->text.data();
    if (item->mask & RDI_IMAGE) item->nImage = r->image;
    if (item->mask & RDI_STATE) item->nState = r->state;
    if (item->mask & RDI_PARAM) item->lParam = r->lParam;
    item->bScopeItem = FALSE;
    return S_OK;
}

HRESULT ConsoleObject::ResultData::GetNextItem(LPRESULTDATAITEM item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    if (item == nullptr) return E_POINTER;
    const auto& rs = core->results;
    // The search starts after nIndex, so -1 begins at the first row. Values below -1 are raised to
    // 0 before the cast, where a negative number would turn into a huge one.
    for (size_t k = static_cast<size_t>(std::max(item->nIndex + 1, 0)); k < rs.size(); ++k) {
        // All requested bits must be present. With nState 3, a row in state 1 is skipped and one
        // in state 7 matches; nState 0 matches each row.
        if ((item->mask & RDI_STATE) && (rs[k].state & item->nState) != item->nState) continue;
        item->nIndex = static_cast<int>(k);
        item->itemID = rs[k].id;
        item->lParam = rs[k].lParam;
        item->bScopeItem = FALSE;
        return S_OK;
    }
    // S_FALSE also passes SUCCEEDED, so a loop must test for S_OK. The index goes back to -1, and
    // calling again with it would start over from the top.
    item->nIndex = -1;
    return S_FALSE;
}

HRESULT ConsoleObject::ResultData::ModifyItemState(int index, HRESULTITEM item, UINT add, UINT remove) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    // An id, when given, wins over the index; the index is used only for id 0 and must be within
    // the list.
    ResultItem* r = item ? core->Result(item)
                         : (index >= 0 && static_cast<size_t>(index) < core->results.size() ? &core->results[index]
                                                                                           : nullptr);
    if (r == nullptr) return E_INVALIDARG;
    // Bits are removed first and then added, so a bit named in both ends up set: state 6 with
    // remove 2 and add 3 gives 4, then 7.
    r->state = (r->state & ~remove) | add;
    return S_OK;
}

HRESULT ConsoleObject::ResultData::SetViewMode(LONG mode) {
    if (!outer->Live()) return E_UNEXPECTED;
    viewMode = mode;
    return S_OK;
}

HRESULT ConsoleObject::ResultData::GetViewMode(LONG* mode) {
    if (!outer->Live()) return E_UNEXPECTED;
    if (mode == nullptr) return E_POINTER;
    *mode = viewMode;
    return S_OK;
}

HRESULT ConsoleObject::ResultData::UpdateItem(HRESULTITEM item) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    // Nothing is redrawn; the answer only tells whether the row exists.
    return core->Result(item) ? S_OK : E_INVALIDARG;
}

HRESULT ConsoleObject::ResultData::SetDescBarText(LPOLESTR text) {
    Console::Core* core = outer->Live();
    if (!core) return E_UNEXPECTED;
    // Null clears the description.
    core->description = Text(text);
    return S_OK;
}

// ---------------------------------------------------------------- image lists

HRESULT ImageListObject::ImageListSetIcon(LONG_PTR* icon, LONG index) {
    if (!link_->core) return E_UNEXPECTED;
    // The icon handle is only checked for null. The slot gets 256 zero values, the same value a
    // strip uses for transparent, so the index is present in the map.
    if (icon == nullptr || index < 0) return E_INVALIDARG;
    (scope_ ? snapin_->scopeImages : snapin_->resultImages)[index] = Image{std::vector<uint32_t>(256, 0)};
    return S_OK;
}

HRESULT ImageListObject::ImageListSetStrip(LONG_PTR* small, LONG_PTR* large, LONG start, COLORREF mask) {
    if (!link_->core) return E_UNEXPECTED;
    detail::Pixels sm, lg;
    // The order matters: the sizes are filled in by ReadBitmap and can be looked at only after it
    // succeeds. The strip must be 16 high and a non-zero multiple of 16 wide.
    if (start < 0 || !detail::ReadBitmap(reinterpret_cast<HBITMAP>(small), &sm) || sm.height != 16 ||
        sm.width % 16 != 0 || sm.width == 0)
        return E_INVALIDARG;
    // The large strip is optional. When present it must be readable and 32 high, but its pixels
    // are not stored. All checks come before the first write, so a refused call leaves the images
    // as they were.
    if (large != nullptr && (!detail::ReadBitmap(reinterpret_cast<HBITMAP>(large), &lg) || lg.height != 32))
        return E_INVALIDARG;
    auto& images = scope_ ? snapin_->scopeImages : snapin_->resultImages;
    // A strip 48 wide holds 3 images, which go to start, start + 1 and start + 2.
    for (int k = 0; k < sm.width / 16; ++k) {
        Image img;
        img.pixels.resize(256);
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // Skips y full rows of the strip, then k images, then x pixels: in a strip 48
                // wide, pixel (3, 2) of image 1 is at 2 * 48 + 16 + 3 = 115. The top byte is
                // dropped so that it cannot upset the comparison with the mask.
                const uint32_t v = sm.argb[static_cast<size_t>(y) * sm.width + k * 16 + x] & 0xFFFFFF;
                // The mask colour is transparent.
                img.pixels[y * 16 + x] = v == (mask & 0xFFFFFF) ? 0 : (0xFF000000u | v);
            }
        images[start + k] = std::move(img);
    }
    return S_OK;
}

// ---------------------------------------------------------------- verbs

HRESULT VerbObject::GetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL* value) {
    Console::Core* core = link_->core;
    if (!core) return E_UNEXPECTED;
    if (value == nullptr) return E_POINTER;
    // Uses find and not the index operator, so asking about a verb does not add an entry for it.
    auto it = core->verbs.find(verb);
    // A verb nobody has set counts as disabled and visible; states other than ENABLED and HIDDEN
    // read as FALSE below.
    const auto st = it == core->verbs.end() ? std::pair<bool, bool>{false, false} : it->second;
    *value = state == ENABLED ? st.first : state == HIDDEN ? st.second : FALSE;
    return S_OK;
}

HRESULT VerbObject::SetVerbState(MMC_CONSOLE_VERB verb, MMC_BUTTON_STATE state, BOOL value) {
    Console::Core* core = link_->core;
    if (!core) return E_UNEXPECTED;
    // Creates the entry with both flags false on first use, so setting one flag leaves the other
    // at false. A state that is neither of the two changes no flag but still succeeds.
    auto& st = core->verbs[verb];
    if (state == ENABLED) st.first = value != FALSE;
    else if (state == HIDDEN) st.second = value != FALSE;
    return S_OK;
}

HRESULT VerbObject::SetDefaultVerb(MMC_CONSOLE_VERB verb) {
    if (!link_->core) return E_UNEXPECTED;
    default_ = verb;
    return S_OK;
}

HRESULT VerbObject::GetDefaultVerb(MMC_CONSOLE_VERB* verb) {
    if (!link_->core) return E_UNEXPECTED;
    if (verb == nullptr) return E_POINTER;
    *verb = default_;
    return S_OK;
}

// ---------------------------------------------------------------- tool bars

HRESULT ToolbarObject::AddBitmap(int images, HBITMAP bitmap, int cx, int cy, COLORREF) {
    if (!link_->core) return E_UNEXPECTED;
    BITMAP bm{};
    // The images lie side by side, so 4 images of width 16 need a bitmap at least 64 wide.
    // GetObjectW returns 0 for a handle it cannot describe, and the sizes are read only after that
    // test.
    if (images <= 0 || cx <= 0 || cy <= 0 || GetObjectW(bitmap, sizeof bm, &bm) == 0 || bm.bmWidth < images * cx ||
        bm.bmHeight < cy)
        return E_INVALIDARG;
    // Images are numbered across bitmaps: after one with 4 and one with 2, valid indexes are 0 to
    // 5 and the second bitmap starts at 4. Only the count is kept.
    images_ += images;
    return S_OK;
}

HRESULT ToolbarObject::AddButtons(int count, LPMMCBUTTON buttons) {
    if (!link_->core) return E_UNEXPECTED;
    if (count < 0 || (count > 0 && buttons == nullptr)) return E_INVALIDARG;
    for (int k = 0; k < count; ++k) {
        // Inserting at the current size appends, so the buttons keep the order of the array.
        HRESULT hr = InsertButton(static_cast<int>(buttons_.size()), &buttons[k]);
        // Stops at the first refused button; those added before it remain on the bar.
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ToolbarObject::InsertButton(int index, LPMMCBUTTON b) {
    if (!link_->core) return E_UNEXPECTED;
    // An index equal to the size is allowed and means the end.
    if (b == nullptr || index < 0 || static_cast<size_t>(index) > buttons_.size()) return E_INVALIDARG;
    ToolbarButton t;
    t.commandId = b->idCommand;
    t.bitmap = b->nBitmap;
    t.separator = (b->fsType & TBSTYLE_SEP) != 0;
    t.text = Text(b->lpButtonText);
    t.tooltip = Text(b->lpTooltipText);
    t.enabled = (b->fsState & TBSTATE_ENABLED) != 0;
    t.checked = (b->fsState & TBSTATE_CHECKED) != 0;
    t.hidden = (b->fsState & TBSTATE_HIDDEN) != 0;
    // Bitmaps have to be added before the buttons that use them: with images_ at 4, index 4 is
    // refused. Separators show no image and skip the test. It runs before the insertion, so a
    // refused button leaves the bar unchanged.
    if (!t.separator && (t.bitmap < 0 || t.bitmap >= images_)) return E_INVALIDARG;
    buttons_.insert(buttons_.begin() + index, std::move(t));
    return S_OK;
}

HRESULT ToolbarObject::DeleteButton(int index) {
    if (!link_->core) return E_UNEXPECTED;
    if (index < 0 || static_cast<size_t>(index) >= buttons_.size()) return E_INVALIDARG;
    buttons_.erase(buttons_.begin() + index);
    return S_OK;
}

ToolbarButton* ToolbarObject::Button(int commandId) {
    // Separators are passed over, so one that happens to carry the same command id does not hide a
    // real button. With duplicate ids the first button is found.
    for (auto& b : buttons_)
        if (!b.separator && b.commandId == commandId) return &b;
    return nullptr;
}

HRESULT ToolbarObject::GetButtonState(int commandId, MMC_BUTTON_STATE state, BOOL* value) {
    if (!link_->core) return E_UNEXPECTED;
    if (value == nullptr) return E_POINTER;
    ToolbarButton* b = Button(commandId);
    if (b == nullptr) return E_INVALIDARG;
    switch (state) {
        case ENABLED: *value = b->enabled; break;
        case CHECKED: *value = b->checked; break;
        case HIDDEN: *value = b->hidden; break;
        // A state the console does not track reads as FALSE and is not an error.
        default: *value = FALSE; break;
    }
    return S_OK;
}

HRESULT ToolbarObject::SetButtonState(int commandId, MMC_BUTTON_STATE state, BOOL value) {
    if (!link_->core) return E_UNEXPECTED;
    ToolbarButton* b = Button(commandId);
    if (b == nullptr) return E_INVALIDARG;
    switch (state) {
        case ENABLED: b->enabled = value != FALSE; break;
        case CHECKED: b->checked = value != FALSE; break;
        case HIDDEN: b->hidden = value != FALSE; break;
        // Other states are accepted and ignored, matching GetButtonState.
        default: break;
    }
    return S_OK;
}

// A snapshot that shares nothing with the bar, so later button changes do not show in it. It
// follows snapin_ without testing the link, so the caller must know the snap-in still exists.
Toolbar ToolbarObject::View() const {
    Toolbar t;
    t.owner = snapin_->clsidText;
    t.images = images_;
    t.buttons = buttons_;
    return t;
}

HRESULT ControlbarObject::Create(MMC_CONTROL_TYPE type, IUnknown* extend, LPUNKNOWN* control) {
    if (control == nullptr) return E_POINTER;
    *control = nullptr;
    if (!link_->core) return E_UNEXPECTED;
    if (type != TOOLBAR) return E_NOTIMPL;
    if (extend == nullptr) return E_INVALIDARG;
    ComPtr<IExtendControlbar> target;
    // The object that asks for the bar must implement IExtendControlbar, because that interface
    // becomes the bar's target.
    HRESULT hr = extend->QueryInterface(IID_IExtendControlbar, target.PutVoid());
    if (FAILED(hr)) return E_INVALIDARG;
    // The local target reference ends with this call while the bar keeps only the plain pointer,
    // so the bar relies on the snap-in's component to keep the interface alive.
    auto t = com::MakeObject<ToolbarObject>(link_, snapin_, target.Get());
    *control = t->Unknown();
    // Gives up the local hold without releasing it. That reference now belongs to the caller;
    // otherwise the bar would be destroyed on return.
    t.Detach();
    return S_OK;
}

HRESULT ControlbarObject::Attach(MMC_CONTROL_TYPE type, LPUNKNOWN control) {
    Console::Core* core = link_->core;
    if (!core) return E_UNEXPECTED;
    if (type != TOOLBAR || control == nullptr) return E_INVALIDARG;
    ComPtr<IToolbar> tb;
    if (FAILED(control->QueryInterface(IID_IToolbar, tb.PutVoid()))) return E_INVALIDARG;
    auto* obj = static_cast<ToolbarObject*>(tb.Get());
    // Searches the bars of all snap-ins. Attaching a bar again changes nothing and is reported as
    // S_FALSE, which still counts as success.
    for (auto& [s, t] : core->attached)
        if (t.Get() == obj) return S_FALSE;
    // The entry takes a reference of its own, so the bar stays alive while attached even if the
    // snap-in releases it.
    core->attached.emplace_back(snapin_, ComPtr<ToolbarObject>(obj));
    return S_OK;
}

HRESULT ControlbarObject::Detach(LPUNKNOWN control) {
    Console::Core* core = link_->core;
    if (!core) return E_UNEXPECTED;
    if (control == nullptr) return E_INVALIDARG;
    ComPtr<IToolbar> tb;
    if (FAILED(control->QueryInterface(IID_IToolbar, tb.PutVoid()))) return E_INVALIDARG;
    auto& a = core->attached;
    // The caller may pass any interface of the bar, so both sides are compared as IToolbar
    // pointers after the query.
    auto it = std::find_if(a.begin(), a.end(), [&](const auto& p) { return p.second.Get() == tb.Get(); });
    if (it == a.end()) return S_FALSE;
    // Drops the console's reference. The local tb still holds one, so the bar outlives the erase
    // even if this was the last other reference.
    a.erase(it);
    return S_OK;
}

// ---------------------------------------------------------------- menus

HRESULT MenuCallback::AddItem(CONTEXTMENUITEM* item) {
    if (item == nullptr) return E_POINTER;
    // Decides where the item goes. The fixed points are checked against the mask given at
    // construction; any other value has to be the id of a submenu already added.
    const LONG point = item->lInsertionPointID;
    bool allowed = false;
    if (point == CCM_INSERTIONPOINTID_PRIMARY_TOP) allowed = allowed_ & CCM_INSERTIONALLOWED_TOP;
    else if (point == CCM_INSERTIONPOINTID_PRIMARY_NEW || point == CCM_INSERTIONPOINTID_3RDPARTY_NEW)
        allowed = allowed_ & CCM_INSERTIONALLOWED_NEW;
    else if (point == CCM_INSERTIONPOINTID_PRIMARY_TASK || point == CCM_INSERTIONPOINTID_3RDPARTY_TASK)
        allowed = allowed_ & CCM_INSERTIONALLOWED_TASK;
    else if (point == CCM_INSERTIONPOINTID_PRIMARY_VIEW) allowed = allowed_ & CCM_INSERTIONALLOWED_VIEW;
    else allowed = submenus_.count(point) > 0;
    // Because of this, a submenu must be added before its own items: an item aimed at a submenu
    // not yet known is refused.
    if (!allowed) return E_INVALIDARG;
    // Either flag marks a separator, and only a separator may come without a name.
    const bool separator = (item->fFlags & MF_SEPARATOR) || (item->fSpecialFlags & CCM_SPECIAL_SEPARATOR);
    if (!separator && item->strName == nullptr) return E_INVALIDARG;
    // Opens the submenu for later items: once one with command id 7 is accepted, insertion point 7
    // is valid for the rest of this menu.
    if (item->fSpecialFlags & CCM_SPECIAL_SUBMENU) submenus_.insert(item->lCommandID);
    // The strings are copied, so the snap-in may free or reuse its own after the call.
    added.push_back({Text(item->strName), Text(item->strStatusBarText), item->lCommandID, point, item->fFlags,
                     item->fSpecialFlags});
    return S_OK;
}

}  // namespace mmc
