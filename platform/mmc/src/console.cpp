// The console host's steps and views.

#include <algorithm>
#include <cstdio>

#include "core.h"
#include "registry/regtypes.h"
#include "registry/winreg.h"

namespace mmc {

namespace {

std::string N(std::u16string_view s) { return nt::Narrow(s); }

}  // namespace

// Core holds the whole state; the methods here mostly check that it is open, find their target and
// pass the work on.
Console::Console(ConsoleOptions options) : core_(std::make_unique<Core>(std::move(options))) {}

// Close returns at once for a console that is not open, so this also fits one never opened or
// already closed.
Console::~Console() { Close(); }

// Builds the static part of the tree: one root, and below it one group with its primary snap-in
// and static node per computer. S_FALSE means it was open already and nothing changed.
HRESULT Console::Open() {
    Core& c = *core_;
    if (c.open) return S_FALSE;
    // Shared so that a holder can outlast the open state. Close sets its core pointer to null, and
    // a holder must check for that.
    c.link = std::make_shared<Link>();
    c.link->core = &c;
    c.open = true;
    detail::SetWindowHost(&c);
    detail::ResetCursor();
    c.mainWindow = detail::CreateMainWindow(u"Computer Management");
    ScopeItem root;
    root.id = c.rootId = c.nextId++;
    c.items[root.id] = root;

    // The empty name is the local computer and comes first. With otherComputers {"A"} the nodes
    // are "Computer Management (Local)" and "Computer Management (A)", in that order.
    std::vector<std::u16string> machines{u""};
    for (const auto& m : c.options.otherComputers) machines.push_back(m);
    for (const auto& machine : machines) {
        auto g = std::make_unique<Group>();
        g->machine = machine;
        Snapin* s = c.NewSnapin(g.get(), CLSID_ComputerManagement, true);
        // InitializeSnapin receives only the snap-in's record, so the component data must be in it
        // before the call.
        s->data = MakeComputerManagement(machine);
        if (FAILED(c.InitializeSnapin(s))) return E_FAIL;
        // The snap-in's static node.
        ScopeItem node;
        node.id = g->root = c.nextId++;
        node.parent = c.rootId;
        node.owner = s;
        node.group = g.get();
        node.cookie = 0;
        node.text = machine.empty() ? std::u16string(u"Computer Management (Local)")
                                    : u"Computer Management (" + machine + u")";
        node.image = node.openImage = 0;
        // Announces children although none is in the tree yet; nothing below this node is inserted
        // here.
        node.cChildren = 1;
        c.items[node.id] = node;
        // The map holds a copy of the local `root`, so the child must be added to the map's entry.
        c.items[c.rootId].children.push_back(node.id);
        // Moving the unique_ptr leaves the Group where it is, so the raw pointer stored in
        // node.group stays valid.
        c.groups.push_back(std::move(g));
    }
    return S_OK;
}

// Takes the console down in phases, each finished for all snap-ins before the next begins: control
// bars, components, component data, items, references, groups. Snap-ins can still reach the core
// until the link is cut.
void Console::Close() {
    Core& c = *core_;
    if (!c.open) return;
    c.pendingSelect.reset();
    c.selected = 0;
    c.ClearPane();
    // Raw pointers, good only while the groups live; every loop below must therefore run before
    // groups.clear().
    const std::vector<Snapin*> all = c.AllSnapins();
    for (Snapin* s : all)
        if (s->controlbarExt) {
            // The null control bar tells the extension to let go of its bars, and is sent only to
            // one that was given a control bar.
            if (s->controlbarSet) s->controlbarExt->SetControlbar(nullptr);
            s->controlbarExt.Reset();
        }
    c.attached.clear();
    // Components are destroyed before any component data, since a component works on the data
    // object that made it.
    for (Snapin* s : all)
        if (s->component) s->component->Destroy(0);
    for (Snapin* s : all)
        if (s->data) s->data->Destroy();
    c.items.clear();
    // References are dropped only after every Destroy call, so no snap-in loses its object while
    // another is still shutting down.
    for (Snapin* s : all) {
        s->component.Reset();
        s->data.Reset();
    }
    c.link->core = nullptr;
    c.groups.clear();
    detail::DestroyMainWindow(c.mainWindow);
    c.mainWindow = nullptr;
    detail::SetWindowHost(nullptr);
    c.open = false;
}

// Walks from the root one path part at a time, comparing display texts exactly. It sees only items
// already in the tree and expands nothing, so a parent must have been expanded first. 0 means not
// found or not open.
HSCOPEITEM Console::Find(std::u16string_view path) {
    Core& c = *core_;
    if (!c.open) return 0;
    HSCOPEITEM at = c.rootId;
    for (const auto& part : [&] {
             std::vector<std::u16string> parts;
             size_t start = 0;
             while (true) {
                 const size_t cut = path.find(u'/', start);
                 // For "a/b" the first cut is 1 and gives "a"; the next search starts at 2, finds
                 // no slash and takes "b". An empty path gives one empty part, and a trailing
                 // slash adds one. A text that contains a slash cannot be matched.
                 parts.emplace_back(path.substr(start, cut == std::u16string_view::npos ? std::u16string_view::npos
                                                                                          : cut - start));
                 if (cut == std::u16string_view::npos) break;
                 start = cut + 1;
             }
             return parts;
         }()) {
        ScopeItem* item = c.Item(at);
        if (item == nullptr) return 0;
        HSCOPEITEM next = 0;
        // Copied so that the loop does not depend on the item staying unchanged while ScopeText
        // runs.
        const std::vector<HSCOPEITEM> kids = item->children;
        for (HSCOPEITEM k : kids)
            if (c.ScopeText(k) == part) {
                // Among siblings with the same text the first one wins.
                next = k;
                break;
            }
        if (next == 0) return 0;
        at = next;
    }
    return at;
}

HRESULT Console::Expand(std::u16string_view path) {
    if (!core_->open) return E_UNEXPECTED;
    const HSCOPEITEM id = Find(path);
    if (id == 0) return E_INVALIDARG;
    // The result is kept across Settle, so the caller gets the outcome of the expansion itself and
    // not of the follow-up work.
    HRESULT hr = core_->ExpandItem(id);
    core_->Settle();
    return hr;
}

HRESULT Console::Collapse(std::u16string_view path) {
    if (!core_->open) return E_UNEXPECTED;
    const HSCOPEITEM id = Find(path);
    if (id == 0) return E_INVALIDARG;
    HRESULT hr = core_->CollapseItem(id);
    core_->Settle();
    return hr;
}

HRESULT Console::Select(std::u16string_view path) {
    if (!core_->open) return E_UNEXPECTED;
    const HSCOPEITEM id = Find(path);
    if (id == 0) return E_INVALIDARG;
    HRESULT hr = core_->SelectItem(id);
    core_->Settle();
    return hr;
}

// Moves the selection to a row of the result pane: the old row's snap-in is told first, then the
// state changes, then the new row's snap-in is told. The index counts rows as Rows() gives them
// now.
HRESULT Console::SelectRow(size_t index) {
    Core& c = *core_;
    if (!c.open) return E_UNEXPECTED;
    std::vector<ResultRow> rows = c.Rows();
    if (index >= rows.size()) return E_INVALIDARG;
    const ResultRow& row = rows[index];
    // Choosing the selected row again sends no notifications. The id alone is not enough to
    // compare, because scope items and result items are told apart by rowIsScope.
    if (c.rowSelected && c.rowIsScope == row.scopeItem && c.rowId == row.id) return S_OK;
    // Deselect the row that was selected.
    if (c.rowSelected) {
        Snapin* owner = nullptr;
        ComPtr<IDataObject> data;
        bool scope = false;
        HSCOPEITEM sid = 0;
        // Target takes no row argument and works from the core's state, so the old row must still
        // be recorded as selected here.
        if (c.Target(&owner, &data, &scope, &sid))
            if (IComponent* comp = c.Component(owner)) {
                // The extra reference keeps the component alive should the notification lead to
                // its release.
                ComPtr<IComponent> hold(comp);
                // The low word says whether a scope item is meant, the high word whether it is
                // being selected. Here both are 0; the selection below sends 0x10000.
                hold->Notify(data.Get(), MMCN_SELECT, MAKELONG(FALSE, FALSE), 0);
                c.NotifyControlbars(owner, data.Get(), false, false);
            }
        c.rowSelected = false;
    }
    // Cleared after the old row's deselection and before the new row's selection, so that only
    // verbs set for the new row remain.
    c.verbs.clear();
    c.rowSelected = true;
    c.rowIsScope = row.scopeItem;
    c.rowId = row.id;
    Snapin* owner = nullptr;
    ComPtr<IDataObject> data;
    bool scope = false;
    HSCOPEITEM sid = 0;
    HRESULT hr = S_OK;
    if (c.Target(&owner, &data, &scope, &sid)) {
        if (IComponent* comp = c.Component(owner)) {
            ComPtr<IComponent> hold(comp);
            hr = hold->Notify(data.Get(), MMCN_SELECT, MAKELONG(FALSE, TRUE), 0);
            c.NotifyControlbars(owner, data.Get(), false, true);
        }
    }
    c.Settle();
    // Other success codes, such as S_FALSE, are folded into S_OK; failures pass through. The row
    // stays selected even when the snap-in reports a failure.
    return SUCCEEDED(hr) ? S_OK : hr;
}

HRESULT Console::SelectRow(std::u16string_view text) {
    if (!core_->open) return E_UNEXPECTED;
    std::vector<ResultRow> rows = core_->Rows();
    // Compares the first column only, exactly, and takes the first match. The other overload reads
    // the rows again and applies the index to them.
    for (size_t k = 0; k < rows.size(); ++k)
        if (!rows[k].texts.empty() && rows[k].texts[0] == text) return SelectRow(k);
    return E_INVALIDARG;
}

std::vector<MenuItem> Console::ContextMenu() {
    if (!core_->open) return {};
    std::vector<MenuEntry> entries;
    ComPtr<IDataObject> data;
    auto menu = core_->BuildMenu(&entries, &data);
    core_->Settle();
    return menu;
}

// Builds the menu afresh for the current selection, so command ids and targets are never left over
// from an earlier menu. The first entry with a matching path decides the result.
HRESULT Console::MenuCommand(std::u16string_view item) {
    Core& c = *core_;
    if (!c.open) return E_UNEXPECTED;
    std::vector<MenuEntry> entries;
    ComPtr<IDataObject> data;
    c.BuildMenu(&entries, &data);
    // "&Refresh" and "Refresh" name the same entry.
    const std::u16string want = NoAmpersand(item);
    for (const MenuEntry& e : entries) {
        if (e.path != want) continue;
        if (e.popup) return E_INVALIDARG;
        if (!e.usable) return E_ACCESSDENIED;
        // An entry without a snap-in is the console's own. Anything but Refresh and Delete ends in
        // ContextHelp, so a new built-in entry needs its own line here.
        if (e.snapin == nullptr) {
            if (want == u"Refresh") return Refresh();
            if (want == u"Delete") return Delete();
            return ContextHelp();
        }
        // The command gets the same data object that the menu was built with.
        HRESULT hr = e.target->Command(e.commandId, data.Get());
        c.Settle();
        return hr;
    }
    c.Settle();
    return E_INVALIDARG;
}

HRESULT Console::ClickToolbar(int commandId) {
    Core& c = *core_;
    if (!c.open) return E_UNEXPECTED;
    for (auto& [s, tb] : c.attached) {
        ToolbarButton* b = tb->Button(commandId);
        if (b == nullptr) continue;
        if (!b->enabled || b->hidden) return E_ACCESSDENIED;
        Snapin* owner = nullptr;
        ComPtr<IDataObject> data;
        bool scope = false;
        HSCOPEITEM sid = 0;
        // The result is not checked: a click is delivered even when there is no target.
        c.Target(&owner, &data, &scope, &sid);
        ComPtr<IExtendControlbar> target(tb->target());
        // Keeps the tool bar alive if the handler detaches it from c.attached. The function
        // returns after the call, so the loop never goes on over a changed container.
        ComPtr<ToolbarObject> hold = tb;
        HRESULT hr = target->ControlbarNotify(MMCN_BTN_CLICK, reinterpret_cast<LPARAM>(data.Get()), commandId);
        c.Settle();
        return hr;
    }
    return E_INVALIDARG;
}

namespace {
// Sends a verb's event to the component of the current target. MMC_VERB_NONE skips the enabled
// check, which is how ContextHelp works without a verb.
HRESULT Verb(Console::Core& c, DWORD verb, MMC_NOTIFY_TYPE event) {
    if (!c.open) return E_UNEXPECTED;
    Snapin* owner = nullptr;
    ComPtr<IDataObject> data;
    bool scope = false;
    HSCOPEITEM sid = 0;
    if (!c.Target(&owner, &data, &scope, &sid)) return E_INVALIDARG;
    if (verb != MMC_VERB_NONE && !c.VerbEnabled(verb)) return E_ACCESSDENIED;
    IComponent* comp = c.Component(owner);
    if (comp == nullptr) return E_FAIL;
    ComPtr<IComponent> hold(comp);
    HRESULT hr = hold->Notify(data.Get(), event, 0, 0);
    c.Settle();
    return hr;
}
}  // namespace

HRESULT Console::Refresh() { return Verb(*core_, MMC_VERB_REFRESH, MMCN_REFRESH); }
HRESULT Console::Delete() { return Verb(*core_, MMC_VERB_DELETE, MMCN_DELETE); }
HRESULT Console::ContextHelp() { return Verb(*core_, MMC_VERB_NONE, MMCN_CONTEXTHELP); }

HRESULT Console::HelpTopics() {
    Core& c = *core_;
    if (!c.open) return E_UNEXPECTED;
    // Help goes by the selected scope item, even when a result row is selected.
    ScopeItem* item = c.Item(c.selected);
    if (item == nullptr || item->owner == nullptr) return E_INVALIDARG;
    ComPtr<ISnapinHelp> help;
    if (FAILED(item->owner->data->QueryInterface(IID_ISnapinHelp, help.PutVoid()))) return E_NOINTERFACE;
    LPOLESTR file = nullptr;
    HRESULT hr = help->GetHelpTopic(&file);
    // Only S_OK shows a topic; S_FALSE is a success code too but is returned without showing one.
    if (hr == S_OK && file != nullptr) c.ShowTopic(file);
    CoTaskMemFree(file);
    return hr;
}

namespace {

std::optional<std::u16string> RegText(const std::u16string& key, const char16_t* name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
    WCHAR buffer[260] = {};
    // The last character is kept out of the size: 260 characters are 520 bytes, of which 518 may
    // be filled. As the buffer starts zeroed, the text is terminated even if the stored value is
    // not. A longer value fails and gives nullopt.
    DWORD type = 0, size = sizeof buffer - sizeof(WCHAR);
    LSTATUS st = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size);
    RegCloseKey(h);
    if (st != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
    return std::u16string(buffer);
}

// Takes over a task-allocated text.
std::u16string Take(LPOLESTR s) {
    std::u16string out = s ? std::u16string(s) : std::u16string();
    CoTaskMemFree(s);
    return out;
}

}  // namespace

// Reads the snap-in's name and About class from the registry, creates that class and asks it for
// the rest. The name is set before the class is looked up, so it can be filled even when an error
// is returned.
HRESULT Console::About(std::u16string_view path, AboutView* about) {
    Core& c = *core_;
    if (!c.open) return E_UNEXPECTED;
    if (about == nullptr) return E_POINTER;
    *about = {};
    ScopeItem* item = c.Item(Find(path));
    if (item == nullptr || item->owner == nullptr) return E_INVALIDARG;
    const std::u16string key = u"SOFTWARE\\Microsoft\\MMC\\SnapIns\\" + com::GuidText(item->owner->clsid);
    about->name = RegText(key, u"NameString").value_or(u"");
    const std::optional<std::u16string> aboutClass = RegText(key, u"About");
    CLSID clsid{};
    if (!aboutClass || FAILED(CLSIDFromString(aboutClass->c_str(), &clsid))) return REGDB_E_CLASSNOTREG;
    ComPtr<ISnapinAbout> a;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ISnapinAbout, a.PutVoid());
    if (FAILED(hr)) return hr;
    LPOLESTR text = nullptr;
    if (SUCCEEDED(a->GetSnapinDescription(&text))) about->description = Take(text);
    // Take has freed the previous text; without this reset, a getter that succeeds but sets
    // nothing would have it freed twice.
    text = nullptr;
    if (SUCCEEDED(a->GetProvider(&text))) about->provider = Take(text);
    text = nullptr;
    if (SUCCEEDED(a->GetSnapinVersion(&text))) about->version = Take(text);
    HICON icon = nullptr;
    about->icon = SUCCEEDED(a->GetSnapinImage(&icon)) && icon != nullptr;
    HBITMAP small = nullptr, open = nullptr, large = nullptr;
    COLORREF mask = 0;
    // True only when the call succeeds and gives all three images.
    about->folderImages = SUCCEEDED(a->GetStaticFolderImage(&small, &open, &large, &mask)) && small && open && large;
    return S_OK;
}

void Console::QueueDialogInput(std::vector<DialogInput> inputs) {
    // Appended behind inputs still waiting, so several calls add up in order.
    for (auto& in : inputs) core_->dialogQueue.push_back(std::move(in));
}

void Console::QueueMessageBoxAnswer(int answer) { core_->boxAnswers.push_back(answer); }

std::vector<MessageBoxRecord> Console::MessageBoxes() const { return core_->boxes; }
void Console::ClearMessageBoxes() { core_->boxes.clear(); }
std::vector<std::string> Console::Events() const { return core_->events; }

// Copies the state into a plain record that stays valid after later steps. A console that is not
// open gives an empty view.
View Console::Snapshot() {
    Core& c = *core_;
    View v;
    if (!c.open) return v;
    v.root = c.TreeOf(c.rootId);
    v.selectedScope = c.selected;
    if (c.selected) {
        std::vector<std::u16string> parts;
        // Collects texts from the selected item upward and leaves out the root. For "B" under "A"
        // this gives {B, A}, which the reverse loop joins to "A/B", the form Find accepts.
        for (HSCOPEITEM s = c.selected; s != 0 && s != c.rootId;) {
            parts.push_back(c.ScopeText(s));
            ScopeItem* item = c.Item(s);
            // An item that no longer exists ends the walk instead of failing it.
            s = item ? item->parent : 0;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            v.selectedPath += (v.selectedPath.empty() ? u"" : u"/") + *it;
    }
    v.columns = c.columns;
    v.rows = c.Rows();
    for (auto& [s, tb] : c.attached) v.toolbars.push_back(tb->View());
    v.verbs.refresh = c.VerbEnabled(MMC_VERB_REFRESH);
    v.verbs.remove = c.VerbEnabled(MMC_VERB_DELETE);
    v.verbs.properties = c.VerbEnabled(MMC_VERB_PROPERTIES);
    v.status = c.status;
    v.waitCursor = detail::WaitCursorShown();
    v.dialog = detail::OpenDialog();
    v.help = c.help;
    return v;
}

namespace {

void RenderTree(const ScopeNode& n, int depth, std::string& out) {
    out += std::string(depth * 2, ' ');
    out += n.children.empty() ? "  " : (n.expanded ? "- " : "+ ");
    out += N(n.text);
    // The root's image is left out. A "?" marks an index whose image is not present: an expanded,
    // selected node at depth 1 reads "  - Name [3?]  <".
    if (n.image.index >= 0 && depth > 0) out += " [" + std::to_string(n.image.index) + (n.image.present ? "" : "?") + "]";
    if (n.selected) out += "  <";
    out += '\n';
    for (const auto& k : n.children) RenderTree(k, depth + 1, out);
}

void RenderMenu(const std::vector<MenuItem>& items, int depth, std::string& out) {
    for (const auto& m : items) {
        out += std::string(depth * 2 + 2, ' ');
        if (m.separator) {
            out += "----\n";
            continue;
        }
        out += N(NoAmpersand(m.text));
        if (m.grayed) out += " (grayed)";
        if (m.checked) out += " (checked)";
        out += '\n';
        // A plain command has no items, so the recursion ends there.
        RenderMenu(m.items, depth + 1, out);
    }
}

}  // namespace

// Works from one Snapshot, so all parts show the same moment; empty parts are left out.
std::string Console::Render() {
    View v = Snapshot();
    std::string out;
    RenderTree(v.root, 0, out);
    if (!v.selectedPath.empty()) out += "Selected: " + N(v.selectedPath) + "\n";
    if (!v.columns.empty()) {
        out += "Columns:";
        for (const auto& c : v.columns) out += " | " + N(c.title);
        out += "\n";
    }
    for (const auto& r : v.rows) {
        out += r.selected ? "> " : "  ";
        for (size_t k = 0; k < r.texts.size(); ++k) out += (k ? " | " : "") + N(r.texts[k]);
        out += '\n';
    }
    for (const auto& t : v.toolbars) {
        out += "Toolbar:";
        for (const auto& b : t.buttons)
            if (!b.separator && !b.hidden) out += " [" + std::to_string(b.commandId) + (b.enabled ? "" : " disabled") + "]";
        out += '\n';
    }
    if (!v.status.empty()) out += "Status: " + N(v.status) + "\n";
    if (v.dialog) {
        out += "Dialog: " + N(v.dialog->caption) + "\n";
        for (const auto& c : v.dialog->controls)
            if (!c.text.empty() || c.windowClass == u"EDIT")
                out += "  " + std::to_string(c.id) + " " + N(c.windowClass) + " \"" + N(c.text) + "\"" +
                       (c.enabled ? "" : " disabled") + "\n";
    }
    if (v.help) out += "Help: " + N(v.help->topic) + (v.help->found ? "" : " (not found)") + "\n";
    return out;
}

// Renders a menu as the console's text picture (used by the demo).
std::string RenderMenuText(const std::vector<MenuItem>& items) {
    std::string out;
    RenderMenu(items, 0, out);
    return out;
}

}  // namespace mmc
