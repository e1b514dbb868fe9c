// The extension nodes under the console's host nodes: the top node they
// insert and remove, the computer each names, the connection to that
// computer's service, the component data's lookups and the help file.

#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "fixture.h"
#include "mmc/winres.h"

namespace {

using lomarintest::LomarinTest;

// Paths of scope nodes, their texts joined by '/'. Node below splits at that character, so a text
// containing one could not be found this way.
const char16_t kLocal[] = u"Computer Management (Local)";
const char16_t kLocalTop[] = u"Computer Management (Local)/Data Kaldo(R) DSM Management";
const char16_t kLocalStorageTop[] = u"Computer Management (Local)/Storage/Data Kaldo(R) DSM Management";
const char16_t kOther[] = u"Computer Management (HOST2)";
const char16_t kOtherTop[] = u"Computer Management (HOST2)/Data Kaldo(R) DSM Management";
const char16_t kTopName[] = u"Data Kaldo(R) DSM Management";

// Counts direct children only, by their exact text. Each comparison adds 0 or 1, so a test can
// tell a missing top node from a doubled one.
int CountChildren(const mmc::ScopeNode& n, std::u16string_view text) {
    int k = 0;
    for (const auto& c : n.children) k += c.text == text;
    return k;
}

// Follows a path one text at a time. For "Computer Management (Local)/Storage" the first cut is at
// 27, which leaves "Storage"; the second finds no '/', so the path becomes empty and the walk
// ends. An empty path gives the root, a missing part gives null. The result points into the given
// tree, so the View it came from must stay alive.
const mmc::ScopeNode* Node(const mmc::ScopeNode& root, std::u16string_view path) {
    const mmc::ScopeNode* n = &root;
    while (!path.empty()) {
        const size_t cut = path.find(u'/');
        const std::u16string_view part = path.substr(0, cut);
        const mmc::ScopeNode* next = nullptr;
        for (const auto& c : n->children)
            if (c.text == part) next = &c;
        if (next == nullptr) return nullptr;
        n = next;
        path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
    }
    return n;
}

using Call = lomarintest::ServiceActivator::Call;

// The activations made since `from`: at least one, each for the local
// computer (server empty) or for `server` on another host.
void ExpectConnectionsSince(const std::vector<Call>& calls, size_t from, std::u16string_view server,
                            const char* what) {
    // Needed because the loop below checks nothing when no call was made: without this line a top
    // node that never connected would pass.
    EXPECT_GT(calls.size(), from) << what << ": no connection";
    for (size_t k = from; k < calls.size(); ++k) {
        if (server.empty()) {
            EXPECT_EQ(calls[k].context, static_cast<DWORD>(CLSCTX_LOCAL_SERVER)) << what;
            EXPECT_FALSE(calls[k].hasServer) << what;
        } else {
            EXPECT_EQ(calls[k].context, static_cast<DWORD>(CLSCTX_REMOTE_SERVER)) << what;
            EXPECT_EQ(calls[k].server, server) << what;
        }
    }
}

// Takes the number of activations before each opening and looks only at those added since. A
// machine name shared by all top nodes would show up here, because local and remote nodes are
// opened in turn after all of them were made.
TEST_F(LomarinTest, EachHostNodeGetsOneTopNodeThatConnectsToItsOwnComputer) {
    mmc::Console& c = OpenConsole();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Expand(u"Computer Management (Local)/Storage"), S_OK);
    ASSERT_EQ(c.Expand(kOther), S_OK);
    mmc::View v = c.Snapshot();
    for (const char16_t* parent : {kLocal, u"Computer Management (Local)/Storage", kOther}) {
        const mmc::ScopeNode* p = Node(v.root, parent);
        ASSERT_NE(p, nullptr) << nt::Narrow(parent);
        EXPECT_EQ(CountChildren(*p, kTopName), 1) << nt::Narrow(parent);
        // Inserted as the first child, with the top node's closed image.
        ASSERT_FALSE(p->children.empty());
        EXPECT_EQ(p->children.front().text, kTopName);
        EXPECT_EQ(p->children.front().image.index, 0);
        EXPECT_TRUE(p->children.front().image.present);
    }
    EXPECT_TRUE(activator.calls.empty());  // nothing connects before the top node opens

    // Opened in the order local, other, local under Storage, local again:
    // each connects to the computer of its own host node, never to the one
    // named last.
    size_t from = activator.calls.size();
    ASSERT_EQ(c.Expand(kLocalTop), S_OK);
    ExpectConnectionsSince(activator.calls, from, u"", "local");
    from = activator.calls.size();
    ASSERT_EQ(c.Expand(kOtherTop), S_OK);
    ExpectConnectionsSince(activator.calls, from, u"HOST2", "HOST2");
    from = activator.calls.size();
    ASSERT_EQ(c.Expand(kLocalStorageTop), S_OK);
    ExpectConnectionsSince(activator.calls, from, u"", "local storage");
    // A new local top node, made after HOST2 named itself last.
    ASSERT_EQ(c.Select(kLocal), S_OK);
    ASSERT_EQ(c.Collapse(kLocal), S_OK);
    ASSERT_EQ(c.Expand(kOtherTop), S_OK);
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    from = activator.calls.size();
    ASSERT_EQ(c.Expand(kLocalTop), S_OK);
    ExpectConnectionsSince(activator.calls, from, u"", "local again");
    // A failed connection writes to the debugger, so empty output also shows that each of the
    // connections above succeeded.
    EXPECT_EQ(mmc::DebugOutput(), u"");
}

TEST_F(LomarinTest, CollapsingTheHostRemovesTheTopNodeAndExpandingMakesExactlyOneAgain) {
    mmc::Console& c = OpenConsole();
    // Repeated because a leftover shows only later: a top node that survived one collapse would
    // make the count 2 in the next round.
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(c.Expand(kLocal), S_OK);
        ASSERT_EQ(c.Expand(kLocalTop), S_OK);
        ASSERT_EQ(c.Select(kLocalTop), S_OK);
        mmc::View v = c.Snapshot();
        EXPECT_EQ(CountChildren(*Node(v.root, kLocal), kTopName), 1) << round;
        // Selecting the host first lets it stay collapsed. With the top node selected, the console
        // would move the selection to the host and expand it again, as tested after the loop.
        ASSERT_EQ(c.Select(kLocal), S_OK);
        ASSERT_EQ(c.Collapse(kLocal), S_OK);
        // The top node's item went with the node: nothing of it is shown, and
        // the tree can be drawn (its texts are asked of the snap-in).
        v = c.Snapshot();
        EXPECT_EQ(CountChildren(*Node(v.root, kLocal), kTopName), 0) << round;
        EXPECT_EQ(c.Find(kLocalTop), 0) << round;
    }
    // Collapsed while the top node is selected: the console selects the host,
    // which expands it again; still one top node, a new one.
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    // Kept to tell a new item from the old one: the count of 1 alone would also fit a top node
    // that was never removed.
    const HSCOPEITEM before = c.Find(kLocalTop);
    ASSERT_EQ(c.Select(kLocalTop), S_OK);
    ASSERT_EQ(c.Collapse(kLocal), S_OK);
    mmc::View v = c.Snapshot();
    EXPECT_EQ(CountChildren(*Node(v.root, kLocal), kTopName), 1);
    EXPECT_NE(c.Find(kLocalTop), before);
    // A new top node connects afresh when it opens.
    const size_t from = activator.calls.size();
    ASSERT_EQ(c.Expand(kLocalTop), S_OK);
    ExpectConnectionsSince(activator.calls, from, u"", "new top node");
    EXPECT_EQ(c.Events(), std::vector<std::string>{});
}

TEST_F(LomarinTest, RefreshingTheHostRemovesTheTopNodeAndTheServiceAndBuildsThemAgain) {
    mmc::Console& c = OpenConsole();
    ASSERT_EQ(c.Expand(kOther), S_OK);
    ASSERT_EQ(c.Expand(kOtherTop), S_OK);
    // Counts from 0, which is right here because nothing connects until the top node is opened.
    ExpectConnectionsSince(activator.calls, 0, u"HOST2", "first");
    ASSERT_EQ(c.Select(kOther), S_OK);
    ASSERT_EQ(c.Refresh(), S_OK);  // MMCN_REMOVE_CHILDREN, then the host expands afresh
    mmc::View v = c.Snapshot();
    EXPECT_EQ(CountChildren(*Node(v.root, kOther), kTopName), 1);
    // Taken after the refresh, so the connection checked below can only come from opening the
    // rebuilt top node.
    const size_t from = activator.calls.size();
    ASSERT_EQ(c.Expand(kOtherTop), S_OK);
    ExpectConnectionsSince(activator.calls, from, u"HOST2", "after refresh");
}

TEST_F(LomarinTest, AFailedRemoteConnectionIsWrittenToTheDebuggerAndShowsNothing) {
    mmc::Console& c = OpenConsole();
    // Stays set for the whole test, so the local connection further down fails with the same code
    // as the remote one.
    activator.failWith = HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE);
    ASSERT_EQ(c.Expand(kOther), S_OK);
    ASSERT_EQ(c.Expand(kOtherTop), S_OK);
    EXPECT_NE(mmc::DebugOutput().find(
                  u"CMPMgmtExtData::InitAllObjects  Failed to create CPathMgmt class On Remote Machine: HOST2\t\n"),
              std::u16string::npos)
        << nt::Narrow(mmc::DebugOutput());
    EXPECT_TRUE(c.MessageBoxes().empty());
    // Without this the HOST2 line from above would still be in the output and the last check, that
    // a local failure names no host, could not hold.
    mmc::ClearDebugOutput();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Expand(kLocalTop), S_OK);
    const std::u16string local = mmc::DebugOutput();
    // 65 is the length of the expected text with its final space. Whatever follows it is left
    // open, except that it must not contain HOST2.
    EXPECT_EQ(local.substr(0, 65), u"CMPMgmtExtData::InitAllObjects  Failed to create CPathMgmt class ") << nt::Narrow(local);
    EXPECT_EQ(local.find(u"HOST2"), std::u16string::npos);
}

TEST_F(LomarinTest, HelpTopicsOpenTheBuiltHelpFileBesideTheModule) {
    mmc::Console& c = OpenConsole();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Select(kLocalTop), S_OK);
    ASSERT_EQ(c.HelpTopics(), S_OK);
    mmc::View v = c.Snapshot();
    ASSERT_TRUE(v.help.has_value());
    // The path asked for and the file found are checked apart: a right path with no file behind it
    // would pass this line and fail the next.
    EXPECT_EQ(v.help->request, u"C:\\Program Files\\Korvel\\MPIO\\KALDO_DSM.chm");
    EXPECT_TRUE(v.help->found);
    EXPECT_NE(v.help->text.find("Data Kaldo(R) DSM Management"), std::string::npos);

    // Every topic the snap-in names is a page of the file.
    const std::optional<std::string> file = lomarin::ReadHelpFile(u"C:\\Program Files\\Korvel\\MPIO\\KALDO_DSM.chm");
    ASSERT_TRUE(file.has_value());
    for (const char16_t* topic : {u"GUID-4BF77F09-608B-487D-A2E9-7CA85C3EB9DC.html",
                                  u"GUID-4A47F60D-2D72-4CC3-AABE-61CC69C6F784.html",
                                  u"GUID-B1AB30D0-2AA8-4ACC-B6AC-20844214B3C2.html",
                                  u"GUID-70082F85-B017-455A-B240-7D4D26EA36CB.html",
                                  u"GUID-C3689276-67A1-4391-A992-54354B81CCAB.html",
                                  u"GUID-8EF9A4AA-1B0B-4B65-8BAB-30D2ACD42661.html"}) {
        const std::optional<std::string> page = mmc::HelpTopicText(*file, topic);
        ASSERT_TRUE(page.has_value()) << nt::Narrow(topic);
        EXPECT_NE(page->find("<h1>"), std::string::npos) << nt::Narrow(topic);
    }
    // Shows that a file that is not there gives no value, so the has_value check above really
    // depends on the built help file.
    EXPECT_FALSE(lomarin::ReadHelpFile(u"C:\\Program Files\\Korvel\\MPIO\\other.chm").has_value());
}

// ---------------------------------------------------------------- the component data driven directly

// A console that records what the snap-in asks of its namespace.
class FakeConsole : public com::Object<IConsole2, IConsoleNameSpace2, IImageList> {
public:
    // Set to false, it makes QueryScopeImageList fail, which is how a test reaches the error path
    // of Initialize.
    bool scopeImages = true;
    std::vector<SCOPEDATAITEM> inserted;
    std::vector<std::pair<HSCOPEITEM, LONG>> deleted;  // (item, deleteThis)
    // Runs inside DeleteItem, before it returns, so a test can call back into the snap-in while
    // the item is being removed.
    std::function<void(HSCOPEITEM)> onDelete;
    // Counts only the strips that passed the checks in ImageListSetStrip.
    int strips = 0;

    // IConsole
    HRESULT SetHeader(LPHEADERCTRL) override { return E_NOTIMPL; }
    HRESULT SetToolbar(LPTOOLBAR) override { return E_NOTIMPL; }
    HRESULT QueryResultView(LPUNKNOWN*) override { return E_NOTIMPL; }
    HRESULT QueryScopeImageList(LPIMAGELIST* list) override {
        *list = nullptr;
        if (!scopeImages) return E_FAIL;
        // The caller gets a reference of its own and has to release it, as with any COM out
        // parameter. Without AddRef that release would take away the test's reference.
        AddRef();
        *list = this;
        return S_OK;
    }
    HRESULT QueryResultImageList(LPIMAGELIST*) override { return E_NOTIMPL; }
    HRESULT UpdateAllViews(LPDATAOBJECT, LPARAM, LONG_PTR) override { return S_OK; }
    HRESULT MessageBox(LPCWSTR, LPCWSTR, UINT, int*) override { return E_NOTIMPL; }
    HRESULT QueryConsoleVerb(LPCONSOLEVERB*) override { return E_NOTIMPL; }
    HRESULT SelectScopeItem(HSCOPEITEM) override { return E_NOTIMPL; }
    HRESULT GetMainWindow(HWND*) override { return E_NOTIMPL; }
    HRESULT NewWindow(HSCOPEITEM, DWORD) override { return E_NOTIMPL; }
    HRESULT Expand(HSCOPEITEM, BOOL) override { return E_NOTIMPL; }
    HRESULT IsTaskpadViewPreferred() override { return S_FALSE; }
    HRESULT SetStatusText(LPOLESTR) override { return S_OK; }
    // IConsoleNameSpace2
    HRESULT InsertItem(LPSCOPEDATAITEM item) override {
        // The ID goes into the caller's structure before the copy is recorded, so both carry it.
        // The first item gets 1000, the second 1001. `inserted` never shrinks, so a deleted item's
        // ID is not given out again.
        item->ID = 1000 + static_cast<HSCOPEITEM>(inserted.size());
        inserted.push_back(*item);
        return S_OK;
    }
    HRESULT DeleteItem(HSCOPEITEM item, LONG deleteThis) override {
        // Recorded before the callback, so onDelete already sees the deletion in the list.
        deleted.emplace_back(item, deleteThis);
        if (onDelete) onDelete(item);
        return S_OK;
    }
    HRESULT SetItem(LPSCOPEDATAITEM) override { return E_NOTIMPL; }
    HRESULT GetItem(LPSCOPEDATAITEM) override { return E_NOTIMPL; }
    HRESULT GetChildItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
    HRESULT GetNextItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
    HRESULT GetParentItem(HSCOPEITEM, HSCOPEITEM*, MMC_COOKIE*) override { return E_NOTIMPL; }
    HRESULT Expand(HSCOPEITEM) override { return E_NOTIMPL; }
    HRESULT AddExtension(HSCOPEITEM, LPCLSID) override { return E_NOTIMPL; }
    // IImageList
    HRESULT ImageListSetIcon(LONG_PTR*, LONG) override { return E_NOTIMPL; }
    HRESULT ImageListSetStrip(LONG_PTR* small, LONG_PTR* large, LONG start, COLORREF mask) override {
        // The bitmap handles arrive cast to LONG_PTR pointers and are cast back here. Both strips
        // must hold 32 square images: 512 / 16 = 32 small ones and 1024 / 32 = 32 large ones.
        BITMAP b{};
        if (GetObjectW(reinterpret_cast<HBITMAP>(small), sizeof b, &b) == 0 || b.bmWidth != 512 || b.bmHeight != 16)
            return E_INVALIDARG;
        if (GetObjectW(reinterpret_cast<HBITMAP>(large), sizeof b, &b) == 0 || b.bmWidth != 1024 || b.bmHeight != 32)
            return E_INVALIDARG;
        if (start != 0 || mask != RGB(0, 128, 128)) return E_INVALIDARG;
        ++strips;
        return S_OK;
    }

protected:
    void* QueryOther(REFIID iid) override {
        // IConsole and IConsoleNameSpace are bases of the interfaces listed in the template and
        // are answered here by their own IDs.
        if (iid == IID_IConsole) return static_cast<IConsole*>(this);
        if (iid == IID_IConsoleNameSpace) return static_cast<IConsoleNameSpace*>(this);
        return nullptr;
    }
};

// A host node's data object: its node type and, unless it cannot, its computer.
class HostData : public com::Object<IDataObject> {
public:
    // An empty name and no name differ: "" is answered and means the local computer, while nullopt
    // makes GetDataHere refuse the format.
    HostData(GUID type, std::optional<std::u16string> machine) : type_(type), machine_(std::move(machine)) {}
    HRESULT GetData(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT GetDataHere(FORMATETC* f, STGMEDIUM* m) override {
        std::vector<BYTE> bytes;
        if (f->cfFormat == RegisterClipboardFormatW(CCF_NODETYPE)) {
            bytes.assign(reinterpret_cast<const BYTE*>(&type_), reinterpret_cast<const BYTE*>(&type_) + sizeof type_);
        } else if (f->cfFormat == RegisterClipboardFormatW(MMC_SNAPIN_MACHINE_NAME) && machine_) {
            const auto* p = reinterpret_cast<const BYTE*>(machine_->c_str());
            // The terminating zero is part of the data: HOST2 gives (5 + 1) * 2 = 12 bytes, and
            // the empty name still gives 2.
            bytes.assign(p, p + (machine_->size() + 1) * 2);
        } else {
            return DV_E_FORMATETC;
        }
        // In GetDataHere the caller supplies the memory, so a block that is too small is refused
        // instead of being written past its end.
        if (GlobalSize(m->hGlobal) < bytes.size()) return STG_E_MEDIUMFULL;
        std::memcpy(GlobalLock(m->hGlobal), bytes.data(), bytes.size());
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
    GUID type_;
    std::optional<std::u16string> machine_;
};

// Drives the snap-in's IComponentData directly, with FakeConsole in the place of the console and
// HostData in the place of a host node. This lets a test send notifications in an order of its own
// and see exactly which items were inserted and deleted.
class ComponentDataTest : public LomarinTest {
protected:
    ComponentDataTest() {
        // CoCreateInstance below finds the class through its registration, so this has to come
        // first.
        EXPECT_EQ(DllRegisterServer(), S_OK);
        fake = com::MakeObject<FakeConsole>();
        EXPECT_EQ(CoCreateInstance(CLSID_MPMgmt, nullptr, CLSCTX_INPROC_SERVER, IID_IComponentData, data.PutVoid()),
                  S_OK);
    }
    ~ComponentDataTest() override {
        // A test may have destroyed and reset `data` itself; then there is nothing left to destroy
        // here.
        if (data) data->Destroy();
        data.Reset();
        fake.Reset();  // the fixture's leak check finds a console reference the snap-in kept
    }

    // The top node's data object (from its cookie in the inserted item).
    com::ComPtr<IDataObject> TopData() {
        com::ComPtr<IDataObject> d;
        EXPECT_FALSE(fake->inserted.empty());
        // The EXPECT above only records a failure and goes on, and back() on an empty vector is
        // undefined. The caller then gets a null pointer, which it has to check.
        if (!fake->inserted.empty()) {
            EXPECT_EQ(data->QueryDataObject(fake->inserted.back().lParam, CCT_SCOPE, d.Put()), S_OK);
        }
        return d;
    }

    com::ComPtr<FakeConsole> fake;
    com::ComPtr<IComponentData> data;
    com::ComPtr<IDataObject> localHost = Host(u"");

    static com::ComPtr<IDataObject> Host(std::optional<std::u16string> machine) {
        com::ComPtr<IDataObject> d;
        d.Attach(new HostData(mmc::NODETYPE_HostComputer, std::move(machine)));
        return d;
    }
};

TEST_F(ComponentDataTest, InitializeSetsTheScopeStripOrFailsWithoutAnImageList) {
    // The fake first refuses its image list, then gives it. The same component data can be
    // initialized again after the failure.
    fake->scopeImages = false;
    EXPECT_EQ(data->Initialize(fake->Unknown()), E_UNEXPECTED);
    fake->scopeImages = true;
    EXPECT_EQ(data->Initialize(fake->Unknown()), S_OK);
    EXPECT_EQ(fake->strips, 1);
    // Without its bitmaps the snap-in still starts, with no images.
    mmc::ModuleResources* r = mmc::FindModuleResources(module);
    ASSERT_NE(r, nullptr);
    // Kept and put back at the end, because the test changes the loaded module's own resources.
    const mmc::BitmapResource saved = r->bitmaps.at(208);
    r->bitmaps.erase(208);
    EXPECT_EQ(data->Initialize(fake->Unknown()), S_OK);
    // Still 1 from the earlier call: this Initialize succeeded without setting a strip.
    EXPECT_EQ(fake->strips, 1);
    r->bitmaps[208] = saved;
}

TEST_F(ComponentDataTest, TheTopNodeIsInsertedOnceAndItsItemGoesBeforeTheNode) {
    ASSERT_EQ(data->Initialize(fake->Unknown()), S_OK);
    ASSERT_EQ(data->Notify(localHost.Get(), MMCN_EXPAND, TRUE, 77), S_OK);
    ASSERT_EQ(data->Notify(localHost.Get(), MMCN_EXPAND, TRUE, 77), S_OK);  // no second top node
    ASSERT_EQ(fake->inserted.size(), 1u);
    // A copy, not a reference: the second insertion at the end of the test can move the vector's
    // elements.
    const SCOPEDATAITEM sdi = fake->inserted[0];
    // SDI_FIRST (0x08000000) with the children, param, open image, image and text bits: 0x40 +
    // 0x20 + 0x8 + 0x4 + 0x2 = 0x6E. With SDI_FIRST, relativeID names the parent, here the 77
    // passed to Notify.
    EXPECT_EQ(sdi.mask, 0x0800006Eu);
    EXPECT_EQ(sdi.displayname, MMC_CALLBACK);
    EXPECT_EQ(sdi.relativeID, 77);
    EXPECT_EQ(sdi.cChildren, 0);
    EXPECT_EQ(sdi.nImage, 0);
    EXPECT_EQ(sdi.nOpenImage, 1);
    // The console asks the item's text by its cookie.
    SCOPEDATAITEM ask{};
    ask.mask = SDI_STR;
    ask.lParam = sdi.lParam;
    ASSERT_EQ(data->GetDisplayInfo(&ask), S_OK);
    EXPECT_EQ(std::u16string(ask.displayname), kTopName);

    com::ComPtr<IDataObject> top = TopData();
    ASSERT_TRUE(top);
    // When the console removes the item, the node is still there to be asked.
    HRESULT askedDuringDelete = E_FAIL;
    fake->onDelete = [&](HSCOPEITEM) {
        SCOPEDATAITEM again{};
        again.mask = SDI_STR;
        again.lParam = sdi.lParam;
        askedDuringDelete = data->GetDisplayInfo(&again);
    };
    ASSERT_EQ(data->Notify(localHost.Get(), MMCN_EXPAND, FALSE, 77), S_OK);
    ASSERT_EQ(fake->deleted.size(), 1u);
    EXPECT_EQ(fake->deleted[0].first, sdi.ID);
    EXPECT_EQ(fake->deleted[0].second, TRUE);
    EXPECT_EQ(askedDuringDelete, S_OK);

    // Afterwards its cookie and its data objects find nothing: refused, never used.
    EXPECT_EQ(data->GetDisplayInfo(&ask), E_UNEXPECTED);
    com::ComPtr<IDataObject> stale;
    EXPECT_EQ(data->QueryDataObject(sdi.lParam, CCT_SCOPE, stale.Put()), E_UNEXPECTED);
    // `top` is still a live object because the test holds it, but its node is gone. A notification
    // through it has to be refused, not passed on to freed memory.
    EXPECT_EQ(data->Notify(top.Get(), MMCN_EXPAND, TRUE, sdi.ID), E_UNEXPECTED);
    FORMATETC f{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(CCF_NODETYPE)), nullptr, DVASPECT_CONTENT, -1,
                TYMED_HGLOBAL};
    STGMEDIUM m{};
    m.tymed = TYMED_HGLOBAL;
    // 16 bytes is exactly a GUID, so the refusal below cannot come from a block that is too small.
    m.hGlobal = GlobalAlloc(GPTR, 16);
    EXPECT_EQ(top->GetDataHere(&f, &m), E_UNEXPECTED);
    GlobalFree(m.hGlobal);

    // Expanding again makes a new top node.
    ASSERT_EQ(data->Notify(localHost.Get(), MMCN_EXPAND, TRUE, 77), S_OK);
    EXPECT_EQ(fake->inserted.size(), 2u);
    // The new node has a cookie of its own, so the old one kept by a console could not reach it by
    // mistake.
    EXPECT_NE(fake->inserted[1].lParam, sdi.lParam);
}

TEST_F(ComponentDataTest, MadeUpCookiesFindNothing) {
    ASSERT_EQ(data->Initialize(fake->Unknown()), S_OK);
    com::ComPtr<IDataObject> d;
    // The last value is the address of a real object that is not a node. Refusing it along with 0,
    // 1 and -1 shows that a cookie is looked up among the known nodes before it is used as a
    // pointer.
    for (MMC_COOKIE cookie : {MMC_COOKIE{0}, MMC_COOKIE{1}, MMC_COOKIE{0x7FFFFFFF}, MMC_COOKIE{-1},
                              reinterpret_cast<MMC_COOKIE>(fake.Get())}) {
        EXPECT_EQ(data->QueryDataObject(cookie, CCT_SCOPE, d.Put()), E_UNEXPECTED) << cookie;
        SCOPEDATAITEM ask{};
        ask.mask = SDI_STR;
        ask.lParam = cookie;
        EXPECT_EQ(data->GetDisplayInfo(&ask), E_UNEXPECTED) << cookie;
    }
}

TEST_F(ComponentDataTest, DataObjectsAnswerTheConsoleFormatsAndCompareByNode) {
    ASSERT_EQ(data->Initialize(fake->Unknown()), S_OK);
    ASSERT_EQ(data->Notify(localHost.Get(), MMCN_EXPAND, TRUE, 77), S_OK);
    // Two data objects asked for separately for the same node, needed for the comparison at the
    // end.
    com::ComPtr<IDataObject> top = TopData(), again = TopData();
    ASSERT_TRUE(top);
    // Reads one format into a zeroed block of the given size. The texts are asked for with 80
    // bytes, room for 40 characters: the 36 characters of a GUID text and its terminator take 74.
    auto read = [&](const char16_t* format, size_t size) {
        std::vector<BYTE> out(size);
        FORMATETC f{static_cast<CLIPFORMAT>(RegisterClipboardFormatW(format)), nullptr, DVASPECT_CONTENT, -1,
                    TYMED_HGLOBAL};
        STGMEDIUM m{};
        m.tymed = TYMED_HGLOBAL;
        m.hGlobal = GlobalAlloc(GPTR, size);
        EXPECT_EQ(top->GetDataHere(&f, &m), S_OK) << nt::Narrow(format);
        std::memcpy(out.data(), GlobalLock(m.hGlobal), size);
        GlobalFree(m.hGlobal);
        return out;
    };
    // The top node's type GUID and its type text name different GUIDs.
    const GUID wantType = {0x94314C80, 0xDCA0, 0x4DD4, {0x9B, 0xF6, 0xCB, 0xA0, 0x35, 0x4F, 0x11, 0x36}};
    std::vector<BYTE> type = read(CCF_NODETYPE, 16);
    EXPECT_EQ(std::memcmp(type.data(), &wantType, 16), 0);
    std::vector<BYTE> text = read(CCF_SZNODETYPE, 80);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text.data())), u"74D1A6E4-3B7F-4001-AFF6-8B1D422930A7");
    std::vector<BYTE> name = read(CCF_DISPLAY_NAME, 80);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(name.data())), kTopName);
    std::vector<BYTE> clsid = read(CCF_SNAPIN_CLASSID, 16);
    EXPECT_EQ(std::memcmp(clsid.data(), &CLSID_MPMgmt, 16), 0);

    // A data object of the snap-in's own node is found through CCF_GETOBJECTDATA.
    EXPECT_EQ(data->CompareObjects(top.Get(), again.Get()), S_OK);
    EXPECT_EQ(data->CompareObjects(top.Get(), localHost.Get()), S_FALSE);
}

TEST_F(ComponentDataTest, AMachineNameThatCannotBeReadMeansNoConnection) {
    ASSERT_EQ(data->Initialize(fake->Unknown()), S_OK);
    com::ComPtr<IDataObject> host = Host(std::nullopt);
    ASSERT_EQ(data->Notify(host.Get(), MMCN_EXPAND, TRUE, 5), S_OK);
    com::ComPtr<IDataObject> top = TopData();
    ASSERT_TRUE(top);
    // The expansion still reports S_OK: the missing connection shows only in the debugger output
    // checked below.
    ASSERT_EQ(data->Notify(top.Get(), MMCN_EXPAND, TRUE, fake->inserted.back().ID), S_OK);
    EXPECT_TRUE(activator.calls.empty());  // not the local computer in its place
    EXPECT_NE(mmc::DebugOutput().find(u"CMPMgmtExtData::InitAllObjects"), std::u16string::npos);
}

TEST_F(ComponentDataTest, ComponentsIgnoreNotificationsWithoutADataObject) {
    ASSERT_EQ(data->Initialize(fake->Unknown()), S_OK);
    com::ComPtr<IComponent> component;
    ASSERT_EQ(data->CreateComponent(component.Put()), S_OK);
    ASSERT_EQ(component->Initialize(fake.Get()), S_OK);
    EXPECT_EQ(component->Notify(nullptr, MMCN_SHOW, TRUE, 0), S_OK);
    EXPECT_EQ(component->Notify(nullptr, MMCN_REFRESH, 0, 0), S_OK);
    // Both outputs start with values that are plainly not the answer, so the checks below prove
    // that the call wrote them.
    LPOLESTR view = reinterpret_cast<LPOLESTR>(1);
    LONG options = 5;
    EXPECT_EQ(component->GetResultViewType(0, &view, &options), S_FALSE);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(options, 0);
    EXPECT_EQ(component->Destroy(0), S_OK);
}

TEST_F(ComponentDataTest, HelpIsTheFileBesideTheModule) {
    com::ComPtr<ISnapinHelp2> help;
    ASSERT_EQ(data->QueryInterface(IID_ISnapinHelp2, help.PutVoid()), S_OK);
    LPOLESTR path = nullptr;
    ASSERT_EQ(help->GetHelpTopic(&path), S_OK);
    EXPECT_EQ(std::u16string(path), u"C:\\Program Files\\Korvel\\MPIO\\KALDO_DSM.chm");
    // The path was allocated for the caller with the COM task allocator, so the test has to free
    // it.
    CoTaskMemFree(path);
    // A false pointer, so the null expected below must have been written by the call even though
    // it returns S_FALSE.
    path = reinterpret_cast<LPOLESTR>(1);
    EXPECT_EQ(help->GetLinkedTopics(&path), S_FALSE);
    EXPECT_EQ(path, nullptr);
}

}  // namespace

namespace {

TEST_F(LomarinTest, TheHelpPathOfAModuleInALongFolderIsWhole) {
    lomarin::Unload(module);
    // The help path comes to 3 + 230 + 14 = 247 characters. A buffer sized for shorter paths would
    // cut it, and the comparison with the whole path would fail.
    const std::u16string folder = u"C:\\" + std::u16string(230, u'f');
    module = lomarin::Load((folder + u"\\Lomarin.dll").c_str());
    ASSERT_NE(module, nullptr);
    com::ComPtr<IClassFactory> factory;
    // The class object is taken straight from the loaded module, so the test needs no registration
    // for the new folder.
    ASSERT_EQ(DllGetClassObject(CLSID_MPMgmt, IID_IClassFactory, factory.PutVoid()), S_OK);
    com::ComPtr<ISnapinHelp> help;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISnapinHelp, help.PutVoid()), S_OK);
    LPOLESTR path = nullptr;
    ASSERT_EQ(help->GetHelpTopic(&path), S_OK);
    EXPECT_EQ(std::u16string(path), folder + u"\\KALDO_DSM.chm");
    CoTaskMemFree(path);
}

}  // namespace

namespace {

// Every command text of a menu resource, submenus included (without '&').
void Texts(const mmc::MenuItemResource& m, std::vector<std::u16string>* out) {
    for (const auto& item : m.items) {
        std::u16string t;
        for (char16_t ch : item.text)
            if (ch != u'&') t += ch;
        // Items without a text are left out; an empty text would match any such item in the menu
        // shown and fail the test for nothing.
        if (!t.empty()) out->push_back(t);
        Texts(item, out);
    }
}

// Searches submenus too. '&' is dropped here as in Texts, so "&Open" and "Open" count as the same
// command wherever the access key is placed.
bool Shows(const std::vector<mmc::MenuItem>& menu, const std::u16string& text) {
    for (const auto& m : menu) {
        std::u16string t;
        for (char16_t ch : m.text)
            if (ch != u'&') t += ch;
        if (t == text || Shows(m.items, text)) return true;
    }
    return false;
}

TEST_F(LomarinTest, TheHostNodesMenusGetNothingOfTheTopNodesMenu) {
    mmc::Console& c = OpenConsole();
    // Menu 103 is shared by the extension nodes (NEW and TASK, empty) and
    // the top node (TOP and VIEW): none of its items may reach a host node.
    const mmc::ModuleResources* r = mmc::FindModuleResources(module);
    ASSERT_NE(r, nullptr);
    const mmc::MenuResource& menu = r->menus.at(103);
    ASSERT_EQ(menu.popups.size(), 4u);
    // The second and third popups have to be empty; the texts that must not appear on a host
    // therefore come from the first and the last.
    EXPECT_TRUE(menu.popups[1].items.empty());
    EXPECT_TRUE(menu.popups[2].items.empty());
    std::vector<std::u16string> texts;
    for (const auto& popup : menu.popups) Texts(popup, &texts);
    for (const char16_t* host : {kLocal, u"Computer Management (Local)/Storage", kOther}) {
        ASSERT_EQ(c.Select(host), S_OK);
        const std::vector<mmc::MenuItem> shown = c.ContextMenu();
        for (const auto& t : texts) EXPECT_FALSE(Shows(shown, t)) << nt::Narrow(host) << ": " << nt::Narrow(t);
    }
}

}  // namespace

namespace {

// AddRef returns the count with the new reference included, so one is taken off: with two holders
// it returns 3 and this gives 2.
ULONG References(IUnknown* object) {
    const ULONG n = object->AddRef();
    object->Release();
    return n - 1;
}

TEST_F(ComponentDataTest, ConsolesKeptByTheNodesHoldReferencesUntilDestroy) {
    // Measured before Initialize, so anything above this number later is a reference the snap-in
    // took.
    const ULONG alone = References(fake->Unknown());  // the test's own
    ASSERT_EQ(data->Initialize(fake->Unknown()), S_OK);
    ASSERT_EQ(data->Notify(localHost.Get(), MMCN_EXPAND, TRUE, 77), S_OK);
    com::ComPtr<IDataObject> top = TopData();
    ASSERT_TRUE(top);
    ASSERT_EQ(data->Notify(top.Get(), MMCN_EXPAND, TRUE, fake->inserted.back().ID), S_OK);
    const ULONG initialized = References(fake->Unknown());
    // The component data's console and namespace, the holder's console and
    // the top node's: each kept one is a reference of its own.
    EXPECT_GE(initialized, alone + 3);
    top.Reset();
    ASSERT_EQ(data->Destroy(), S_OK);
    // Checked while `data` is still held, so the consoles must be let go by Destroy itself and not
    // by the final release.
    EXPECT_EQ(References(fake->Unknown()), alone);
    // Leaves `data` null, so the fixture's destructor does not call Destroy a second time.
    data.Reset();
}

}  // namespace
