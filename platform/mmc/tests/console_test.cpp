// The console host driven step by step with the test extension snap-in.

#include <gtest/gtest.h>

#include "../../registry/tests/fixture.h"
#include "com/com.h"
#include "mmc/console.h"
#include "registry/winreg.h"
#include "test_snapin.h"

namespace {

using mmc::DialogInput;
using mmctest::Seen;

// Node texts double as path parts: the console takes paths of such texts joined by "/", so they
// must match the displayed text exactly.
const char16_t kLocal[] = u"Computer Management (Local)";
const char16_t kOther[] = u"Computer Management (HOST2)";
const char16_t kWidgetsLocal[] = u"Computer Management (Local)/Widgets (local)";

// A host with a registry bound to the test's thread, COM for the thread,
// and the leak checks at the end (after every member is gone).
class ConsoleTest : public ::testing::Test {
protected:
    // Runs after all members are built, so the registry and host exist by now. Seen() is shared by
    // all tests in the process and has to be cleared for each.
    ConsoleTest() {
        registry::RegisterCalls();
        host.binding().registry = &reg;
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        Seen() = {};
        mmc::ClearDebugOutput();
    }
    // The order matters: the console lets go of its snap-ins first, then the module is
    // unregistered and COM shut down, and only then can the leak checks expect zero. The registry
    // binding is cleared while reg still exists, because members are destroyed after this body.
    ~ConsoleTest() override {
        console.reset();
        mmctest::UnregisterTestSnapinModule();
        CoUninitialize();
        EXPECT_EQ(com::LeakReport(), "");
        EXPECT_EQ(mmc::WindowSystemLeakReport(), "");
        EXPECT_EQ(Seen().liveTopNodes, 0);
        for (const auto& h : reg.OpenHandles()) ADD_FAILURE() << "registry handle left open: " << h.path;
        host.binding().registry = nullptr;
        std::error_code ec;
        // The error_code overload does not throw on a file system error, which matters inside a
        // destructor.
        std::filesystem::remove_all(folder, ec);
    }

    // Registers the test snap-in and opens a console that knows one more computer, HOST2. Passing
    // false leaves out the snap-in's own registration, for the test that expects it to be refused.
    mmc::Console& Open(bool snapinKey = true) {
        mmctest::RegisterTestSnapin(snapinKey);
        mmc::ConsoleOptions options;
        options.otherComputers = {u"HOST2"};
        options.readHelpFile = [](const std::u16string& path) -> std::optional<std::string> {
            if (path != mmctest::kHelpFile) return std::nullopt;
            // Holds one page per "::/" line, the page's text following its name. The help tests
            // compare against these texts.
            return std::string("::/widgets.html\nWidgets page\n::/rows.html\nRows page\n::/resize.html\nResize page\n");
        };
        console = std::make_unique<mmc::Console>(options);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
        // return a reference.
        EXPECT_EQ(console->Open(), S_OK);
        return *console;
    }

    // Looks at direct children only. The pointer leads into the node passed in, so the view must
    // outlive it.
    static const mmc::ScopeNode* Child(const mmc::ScopeNode& n, std::u16string_view text) {
        for (const auto& c : n.children)
            if (c.text == text) return &c;
        return nullptr;
    }
    // A row too short for the column gives an empty string, so the result has one entry per row.
    static std::vector<std::u16string> Column(const mmc::View& v, size_t col) {
        std::vector<std::u16string> out;
        for (const auto& r : v.rows) out.push_back(col < r.texts.size() ? r.texts[col] : u"");
        return out;
    }
    // Compares the raw text, including "&" and "...", and does not look into submenus.
    static const mmc::MenuItem* Item(const std::vector<mmc::MenuItem>& menu, std::u16string_view text) {
        for (const auto& m : menu)
            if (m.text == text) return &m;
        return nullptr;
    }

    kernel::TestHost host;
    // Must stand before reg, which is built from it.
    std::filesystem::path folder = regtest::MakeTempFolder();
    registry::Registry reg{folder};
    std::unique_ptr<mmc::Console> console;
};

// Covers one extension attached to two host nodes, each showing its own computer's name.
TEST_F(ConsoleTest, ExtensionLoadsUnderEachHostWithItsComputer) {
    mmc::Console& c = Open();
    mmc::View v = c.Snapshot();
    ASSERT_EQ(v.root.children.size(), 2u);
    EXPECT_EQ(v.root.children[0].text, kLocal);
    EXPECT_EQ(v.root.children[1].text, kOther);
    EXPECT_TRUE(v.root.children[0].children.empty());  // nothing before the first expansion

    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Expand(kOther), S_OK);
    v = c.Snapshot();
    // The extension's node comes first (SDI_FIRST), then the host's own "Storage".
    const auto& local = v.root.children[0];
    ASSERT_EQ(local.children.size(), 2u);
    EXPECT_EQ(local.children[0].text, u"Widgets (local)");
    EXPECT_EQ(local.children[0].owner, nt::Narrow(com::GuidText(mmctest::CLSID_TestSnapin)));
    EXPECT_TRUE(local.children[0].image.present);
    EXPECT_EQ(local.children[1].text, u"Storage");
    EXPECT_NE(Child(v.root.children[1], u"Widgets (HOST2)"), nullptr);
    // One for each of the two Expand calls; opening the console alone causes none.
    EXPECT_EQ(Seen().expands, 2);
    EXPECT_EQ(Seen().liveTopNodes, 2);  // one snap-in instance per computer
    EXPECT_TRUE(c.Events().empty());

    // The host's pane lists its children with the owners' texts.
    ASSERT_EQ(c.Select(kLocal), S_OK);
    v = c.Snapshot();
    ASSERT_EQ(v.columns.size(), 2u);
    EXPECT_EQ(v.columns[0].title, u"Name");
    EXPECT_EQ(Column(v, 0), (std::vector<std::u16string>{u"Widgets (local)", u"Storage"}));
    EXPECT_EQ(Column(v, 1), (std::vector<std::u16string>{u"Test widgets", u"Disks and volumes"}));
    // The extension adds its task to the host node's menu.
    std::vector<mmc::MenuItem> menu = c.ContextMenu();
    const mmc::MenuItem* tasks = Item(menu, u"All Tasks");
    ASSERT_NE(tasks, nullptr);
    ASSERT_EQ(tasks->items.size(), 1u);
    EXPECT_EQ(tasks->items[0].text, u"Widget &Task");
    // The path leaves out the "&" that the item's text carries, so the accelerator mark plays no
    // part in the lookup.
    ASSERT_EQ(c.MenuCommand(u"All Tasks/Widget Task"), S_OK);
    EXPECT_EQ(c.Snapshot().status, u"Host task");
    c.Close();
    // Checked straight after Close, before the fixture destroys the console, so closing alone must
    // free the nodes.
    EXPECT_EQ(Seen().liveTopNodes, 0);
}

// The host's own node must still appear, with the refusal logged as an event rather than failing
// Expand.
TEST_F(ConsoleTest, SnapinWithoutItsSnapInsKeyIsNotLoaded) {
    mmc::Console& c = Open(false);
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    mmc::View v = c.Snapshot();
    ASSERT_EQ(v.root.children[0].children.size(), 1u);
    EXPECT_EQ(v.root.children[0].children[0].text, u"Storage");
    ASSERT_FALSE(c.Events().empty());
    EXPECT_NE(c.Events()[0].find("not a registered snap-in"), std::string::npos);
    EXPECT_EQ(Seen().expands, 0);
}

// Follows one selection through rows, verbs, menu, refresh and delete. Later steps rely on the
// state left by earlier ones, so their order counts.
TEST_F(ConsoleTest, ResultRowsMenuAndVerbs) {
    mmc::Console& c = Open();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Select(kWidgetsLocal), S_OK);
    // The order of the component's notifications on selection.
    EXPECT_EQ(Seen().notifications, u"ASL");
    mmc::View v = c.Snapshot();
    EXPECT_EQ(v.selectedPath, kWidgetsLocal);
    ASSERT_EQ(v.columns.size(), 2u);
    EXPECT_EQ(v.columns[1].title, u"Size");
    EXPECT_EQ(v.columns[1].format, LVCFMT_RIGHT);
    EXPECT_EQ(v.columns[1].width, MMCLV_AUTO);
    EXPECT_EQ(Column(v, 0), (std::vector<std::u16string>{u"Widget A", u"Widget B"}));
    EXPECT_EQ(Column(v, 1), (std::vector<std::u16string>{u"10", u"20"}));
    EXPECT_TRUE(v.rows[0].image.present);
    EXPECT_TRUE(v.verbs.refresh);
    EXPECT_FALSE(v.verbs.remove);

    ASSERT_EQ(c.SelectRow(u"Widget B"), S_OK);
    // Remove was off while only the scope node was selected; selecting a row turns it on.
    EXPECT_TRUE(c.Snapshot().verbs.remove);
    std::vector<mmc::MenuItem> menu = c.ContextMenu();
    ASSERT_GE(menu.size(), 5u);
    EXPECT_EQ(menu[0].text, u"&Resize...");
    EXPECT_TRUE(menu[1].checked);
    EXPECT_TRUE(menu[2].grayed);
    EXPECT_TRUE(menu[3].separator);
    ASSERT_EQ(menu[4].items.size(), 2u);
    EXPECT_EQ(Item(menu, u"Refresh")->console, true);
    EXPECT_NE(Item(menu, u"Delete"), nullptr);
    EXPECT_NE(Item(menu, u"Help"), nullptr);

    struct Case {
        const char16_t* item;
        HRESULT hr;
    };
    // "Color" is a submenu, not a command, so it fails just like an item that does not exist. A
    // grayed item has its own error, and "Color/Blue" shows that nested paths work.
    for (const Case& k : {Case{u"Grayed", E_ACCESSDENIED}, Case{u"Color", E_INVALIDARG}, Case{u"No such", E_INVALIDARG},
                          Case{u"Color/Blue", S_OK}})
        EXPECT_EQ(c.MenuCommand(k.item), k.hr) << nt::Narrow(k.item);
    EXPECT_EQ(Seen().color, mmctest::kCmdBlue);
    // The menu is built again here, so the check mark must come from the colour the command has
    // just stored.
    EXPECT_TRUE(c.ContextMenu()[4].items[1].checked);

    ASSERT_EQ(c.Refresh(), S_OK);
    EXPECT_EQ(Seen().refreshes, 1);
    // The rows were listed afresh: the selection went with them.
    EXPECT_FALSE(c.Snapshot().verbs.remove);
    // Needed again, because the refresh dropped the selection and Delete acts on the selected row.
    ASSERT_EQ(c.SelectRow(u"Widget B"), S_OK);
    ASSERT_EQ(c.MenuCommand(u"Delete"), S_OK);
    v = c.Snapshot();
    EXPECT_EQ(Column(v, 0), (std::vector<std::u16string>{u"Widget A"}));
    // Nothing selected any more: the verbs are gone with the row.
    EXPECT_EQ(c.Delete(), E_ACCESSDENIED);
}

// The toolbar belongs to the widgets node: it appears when that node is selected and goes when the
// selection leaves.
TEST_F(ConsoleTest, ToolbarFollowsTheSelection) {
    mmc::Console& c = Open();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Select(kLocal), S_OK);
    EXPECT_TRUE(c.Snapshot().toolbars.empty());
    ASSERT_EQ(c.Select(kWidgetsLocal), S_OK);
    mmc::View v = c.Snapshot();
    ASSERT_EQ(v.toolbars.size(), 1u);
    ASSERT_EQ(v.toolbars[0].buttons.size(), 2u);
    EXPECT_TRUE(v.toolbars[0].buttons[0].enabled);
    EXPECT_FALSE(v.toolbars[0].buttons[1].enabled);
    // A disabled button and an unknown id give different errors, and neither click may change the
    // rows checked below.
    EXPECT_EQ(c.ClickToolbar(mmctest::kBtnShrink), E_ACCESSDENIED);
    EXPECT_EQ(c.ClickToolbar(999), E_INVALIDARG);
    ASSERT_EQ(c.ClickToolbar(mmctest::kBtnGrow), S_OK);
    v = c.Snapshot();
    EXPECT_EQ(v.status, u"Grown");
    // Each size went up by one, from 10 and 20.
    EXPECT_EQ(Column(v, 1), (std::vector<std::u16string>{u"11", u"21"}));
    EXPECT_EQ(Seen().viewChanges, 1);
    ASSERT_EQ(c.Select(kLocal), S_OK);
    EXPECT_TRUE(c.Snapshot().toolbars.empty());
}

TEST_F(ConsoleTest, DialogOkCancelAndBadInput) {
    mmc::Console& c = Open();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Select(kWidgetsLocal), S_OK);
    ASSERT_EQ(c.SelectRow(u"Widget A"), S_OK);

    // Shows that the callback really ran; without it, checks that were never reached would pass
    // unnoticed.
    bool looked = false;
    // Too big: the dialog stays open with the text selected; then a good value.
    c.QueueDialogInput({DialogInput::Look([&](const mmc::DialogView& d) {
                            looked = true;
                            EXPECT_EQ(d.caption, u"Resize Widget");
                            ASSERT_NE(d.Control(mmctest::kEditSize), nullptr);
                            EXPECT_EQ(d.Control(mmctest::kEditSize)->text, u"10");
                            EXPECT_EQ(d.Control(mmctest::kEditSize)->limit, 4);
                        }),
                        DialogInput::Type(mmctest::kEditSize, u"12x34"),  // digits only, 4 at most
                        DialogInput::Look([](const mmc::DialogView& d) {
                            EXPECT_EQ(d.Control(mmctest::kEditSize)->text, u"1234");
                        }),
                        DialogInput::Press(IDOK),
                        DialogInput::Look([](const mmc::DialogView& d) {
                            // The rejected value 1234 must be focused and wholly selected, from 0
                            // to 4, so that typing would replace it.
                            const auto* edit = d.Control(mmctest::kEditSize);
                            EXPECT_TRUE(edit->focused);
                            EXPECT_EQ(edit->selStart, 0);
                            EXPECT_EQ(edit->selEnd, 4);
                        }),
                        DialogInput::Press(IDHELP), DialogInput::Type(mmctest::kEditSize, u"500"),
                        DialogInput::Press(IDOK)});
    ASSERT_EQ(c.MenuCommand(u"Resize..."), S_OK);
    EXPECT_TRUE(looked);
    auto boxes = c.MessageBoxes();
    // Only the first OK, with 1234, may raise a box; 500 is accepted silently.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"The size is too big.");
    EXPECT_EQ(boxes[0].style, MB_ICONERROR);
    EXPECT_TRUE(boxes[0].overDialog);
    mmc::View v = c.Snapshot();
    // Help was opened from inside the dialog and must remain after the dialog itself has gone.
    EXPECT_FALSE(v.dialog.has_value());
    ASSERT_TRUE(v.help.has_value());
    EXPECT_EQ(v.help->topic, u"resize.html");
    EXPECT_EQ(v.help->text, "Resize page\n");
    EXPECT_EQ(Column(v, 1)[0], u"500");

    // Cancel changes nothing; a dialog nobody answers is cancelled.
    c.QueueDialogInput({DialogInput::Type(mmctest::kEditSize, u"7"), DialogInput::Press(IDCANCEL)});
    ASSERT_EQ(c.SelectRow(u"Widget A"), S_OK);
    ASSERT_EQ(c.MenuCommand(u"Resize..."), S_OK);
    ASSERT_EQ(c.MenuCommand(u"Resize..."), S_OK);
    // Still 500: neither the typed 7 nor the unanswered dialog was stored.
    EXPECT_EQ(Column(c.Snapshot(), 1)[0], u"500");
}

// Help follows the selection: the scope node, then a row, then the general topics.
TEST_F(ConsoleTest, HelpTopics) {
    mmc::Console& c = Open();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Select(kWidgetsLocal), S_OK);
    ASSERT_EQ(c.ContextHelp(), S_OK);
    mmc::View v = c.Snapshot();
    ASSERT_TRUE(v.help.has_value());
    EXPECT_TRUE(v.help->found);
    EXPECT_EQ(v.help->file, mmctest::kHelpFile);
    EXPECT_EQ(v.help->text, "Widgets page\n");
    // Selects by row index here, where the other tests select by text.
    ASSERT_EQ(c.SelectRow(0), S_OK);
    ASSERT_EQ(c.MenuCommand(u"Help"), S_OK);
    EXPECT_EQ(c.Snapshot().help->text, "Rows page\n");
    ASSERT_EQ(c.Select(kWidgetsLocal), S_OK);
    ASSERT_EQ(c.HelpTopics(), S_OK);
    v = c.Snapshot();
    // No topic is named, and the file's first page is shown.
    EXPECT_EQ(v.help->topic, u"");
    EXPECT_EQ(v.help->text, "Widgets page\n");
}

// Counts how often the extension is told to expand, collapse and drop its children during a
// refresh of its host.
TEST_F(ConsoleTest, HostRefreshRemovesTheExtensionsChildrenAndExpandsAgain) {
    mmc::Console& c = Open();
    // A path resolves only through nodes already added, and the extension's node arrives with the
    // first expansion.
    ASSERT_EQ(c.Select(kWidgetsLocal), E_INVALIDARG);  // not shown yet
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Select(kWidgetsLocal), S_OK);
    ASSERT_EQ(c.Collapse(kLocal), S_OK);
    EXPECT_EQ(Seen().collapses, 1);
    ASSERT_EQ(c.Select(kLocal), S_OK);
    ASSERT_EQ(c.Refresh(), S_OK);
    EXPECT_EQ(Seen().removeChildren, 1);
    // Selecting the collapsed host expanded it again, then the refresh did.
    EXPECT_EQ(Seen().expands, 3);
    mmc::View v = c.Snapshot();
    ASSERT_EQ(v.root.children[0].children.size(), 2u);
    EXPECT_EQ(v.root.children[0].children[0].text, u"Widgets (local)");
    // The refresh must replace the old instance rather than add one; HOST2 was not expanded and so
    // has none.
    EXPECT_EQ(Seen().liveTopNodes, 1);
    EXPECT_EQ(v.selectedPath, kLocal);
    // The extension's nodes of the other computer were left alone.
    EXPECT_EQ(c.Find(u"Computer Management (HOST2)/Widgets (HOST2)"), 0);
}

// Reads the description through the snap-in's node, then checks the two different ways it can
// fail.
TEST_F(ConsoleTest, AboutTheSnapin) {
    mmc::Console& c = Open();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    mmc::AboutView about;
    ASSERT_EQ(c.About(kWidgetsLocal, &about), S_OK);
    EXPECT_EQ(about.name, u"Widgets");
    EXPECT_EQ(about.description, u"Manages widgets.");
    EXPECT_EQ(about.provider, u"Test Widgets Inc.");
    EXPECT_EQ(about.version, u"");  // the snap-in could not tell
    EXPECT_TRUE(about.icon);
    EXPECT_TRUE(about.folderImages);
    // The console's own snap-in has no registration to name an about object.
    EXPECT_EQ(c.About(kLocal, &about), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(c.About(u"No such", &about), E_INVALIDARG);
}

// Looks for fragments rather than the whole text, so unrelated changes of layout do not break it.
// The full rendering is printed on failure.
TEST_F(ConsoleTest, RenderShowsTheConsole) {
    mmc::Console& c = Open();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    ASSERT_EQ(c.Select(kWidgetsLocal), S_OK);
    const std::string text = c.Render();
    EXPECT_NE(text.find("Console Root\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Widgets (local) [1]  <"), std::string::npos) << text;
    EXPECT_NE(text.find("Columns: | Name | Size"), std::string::npos) << text;
    EXPECT_NE(text.find("  Widget A | 10\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Toolbar: [100] [101 disabled]"), std::string::npos) << text;
}

// The reference stays valid after Close, since the fixture owns the console until its destructor.
// Calls must then fail cleanly: an error code from Expand and an empty menu.
TEST_F(ConsoleTest, ConsoleObjectsKeptAfterCloseAnswerUnexpected) {
    mmc::Console& c = Open();
    ASSERT_EQ(c.Expand(kLocal), S_OK);
    c.Close();
    EXPECT_EQ(c.Expand(kLocal), E_UNEXPECTED);
    EXPECT_TRUE(c.ContextMenu().empty());
}

}  // namespace
