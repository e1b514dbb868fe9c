// The console host: a management console without a screen, driven step
// by step (by tests, or by a front end for people) and reporting what it
// would show.
//
// The console shows "Console Root" with one primary snap-in of its own per
// computer it manages: "Computer Management (Local)" for the local
// computer and "Computer Management (NAME)" for each other computer named
// in ConsoleOptions. Each host node has the node type
// {476e644a-aaff-11d0-b944-00c04fd8d5b0} and a child "Storage" of node
// type {F15BB83B-D382-4a5e-B5E9-CC4A9CFD2FF9}; their data objects answer
// CCF_NODETYPE, CCF_SZNODETYPE, CCF_DISPLAY_NAME, CCF_SNAPIN_CLASSID and
// MMC_SNAPIN_MACHINE_NAME (empty for the local computer). The primary's
// Refresh of a host node deletes its children (the extensions get
// MMCN_REMOVE_CHILDREN) and expands it afresh.
//
// Extensions are found in the registry of the calling thread's host (see
// mmc/mmc.h for the keys); a CLSID named under a node type is loaded only
// when HKLM\SOFTWARE\Microsoft\MMC\SnapIns\{clsid} exists. Each primary
// snap-in (each computer) has its own instance of each extension, created
// when a node of an extended type is first expanded or its menu or tool
// bar is first shown. Failures to load are noted in Events().
//
// Addressing: a scope item is named by its path of display texts from
// the first node under "Console Root", joined with '/', e.g.
// "Computer Management (Local)/Data Kaldo(R) DSM Management/Virtual Disks";
// a result row by the text of its first column (or its index). Menu items
// are named by their texts without '&', a submenu's items as
// "submenu/item" ("Set Default Load Balance Policy/Round Robin"); the
// console's own items are "Refresh", "Delete" and "Help".
//
// Steps give S_OK or the snap-in's failure; E_INVALIDARG for a path, row,
// menu item or button that is not shown; E_ACCESSDENIED for one that is
// grayed, disabled or hidden (the snap-in is not called); E_UNEXPECTED
// when the console is not open.
//
// Threads: a console is used from one thread, which has called
// CoInitializeEx and is bound to the host (its registry); modal dialogs
// and message boxes run on it. One console runs in a process at a time
// (it owns the process's window system).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mmc/mmc.h"

namespace mmc {

// {476e644a-aaff-11d0-b944-00c04fd8d5b0}: a host node ("Computer Management (...)").
inline constexpr GUID NODETYPE_HostComputer = {0x476e644a, 0xaaff, 0x11d0, {0xb9, 0x44, 0x00, 0xc0, 0x4f, 0xd8, 0xd5, 0xb0}};
// {F15BB83B-D382-4a5e-B5E9-CC4A9CFD2FF9}: a host's "Storage" node.
inline constexpr GUID NODETYPE_HostStorage = {0xF15BB83B, 0xD382, 0x4a5e, {0xB5, 0xE9, 0xCC, 0x4A, 0x9C, 0xFD, 0x2F, 0xF9}};
// The console's primary snap-in: {3E9A1C50-0100-4D2B-9C6E-5A7B8C9D0E1F}.
inline constexpr CLSID CLSID_ComputerManagement = {0x3E9A1C50, 0x0100, 0x4D2B, {0x9C, 0x6E, 0x5A, 0x7B, 0x8C, 0x9D, 0x0E, 0x1F}};

// ---------------------------------------------------------------- what the console shows

struct ImageRef {
    int index = -1;       // the snap-in's own index; -1 none
    bool present = false;  // the snap-in's strip has an image there
};

struct ScopeNode {
    HSCOPEITEM id = 0;
    std::u16string text;
    ImageRef image;       // closed, or open while expanded
    bool expanded = false;
    bool selected = false;
    std::string owner;    // the owning snap-in's CLSID text
    std::vector<ScopeNode> children;
};

struct Column {
    std::u16string title;
    int format = LVCFMT_LEFT;
    int width = 0;  // as given: MMCLV_AUTO is -1
};

struct ResultRow {
    bool scopeItem = false;      // a child scope item listed as a row
    LONG_PTR id = 0;             // HSCOPEITEM or HRESULTITEM
    std::vector<std::u16string> texts;  // one per column (at least one)
    ImageRef image;
    bool selected = false;
};

struct MenuItem {
    std::u16string text;         // as the snap-in gave it, '&' included
    std::u16string statusText;
    LONG commandId = 0;
    bool separator = false;
    bool grayed = false;
    bool disabled = false;
    bool checked = false;
    bool console = false;        // one of the console's own items
    std::vector<MenuItem> items;  // a submenu's items
};

struct ToolbarButton {
    int commandId = 0;
    int bitmap = 0;
    std::u16string text;
    std::u16string tooltip;
    bool separator = false;
    bool enabled = false;
    bool checked = false;
    bool hidden = false;
};

struct Toolbar {
    std::string owner;  // CLSID text of the snap-in
    int images = 0;
    std::vector<ToolbarButton> buttons;
};

struct DialogControl {
    int id = 0;
    std::u16string windowClass;  // BUTTON, EDIT, STATIC
    std::u16string text;
    DWORD style = 0;
    bool enabled = true;
    bool focused = false;
    int selStart = 0;
    int selEnd = 0;
    int limit = 0;  // edit controls: 0 = default
    short x = 0, y = 0, cx = 0, cy = 0;
};

struct DialogView {
    std::u16string caption;
    std::u16string typeface;
    int pointSize = 0;
    short cx = 0, cy = 0;
    std::vector<DialogControl> controls;
    const DialogControl* Control(int id) const;
};

struct MessageBoxRecord {
    std::u16string text;
    std::u16string caption;
    UINT style = 0;
    int answer = 0;
    bool overDialog = false;  // shown over a dialog rather than the main window
};

struct HelpView {
    std::u16string request;  // what ShowTopic was given
    std::u16string file;
    std::u16string topic;
    bool found = false;
    std::string text;        // the topic's page
};

struct VerbStates {
    bool refresh = false;
    bool remove = false;  // MMC_VERB_DELETE
    bool properties = false;
};

// What the console's snap-in manager shows about a snap-in: its
// registration's NameString, and what the about object named by its
// About value (ISnapinAbout) answers. The images stay the snap-in's: the
// console only notes that they came.
struct AboutView {
    std::u16string name;
    std::u16string description;
    std::u16string provider;
    std::u16string version;
    bool icon = false;
    bool folderImages = false;  // small, small open and large bitmaps
};

// Everything the console would show at one moment.
struct View {
    ScopeNode root;  // "Console Root"
    HSCOPEITEM selectedScope = 0;
    std::u16string selectedPath;
    std::vector<Column> columns;
    std::vector<ResultRow> rows;
    std::vector<Toolbar> toolbars;
    VerbStates verbs;
    std::u16string status;
    bool waitCursor = false;
    std::optional<DialogView> dialog;  // the open modal dialog, innermost
    std::optional<HelpView> help;      // the last topic shown
};

// ---------------------------------------------------------------- input for modal windows

// One user action on an open dialog.
struct DialogInput {
    enum Kind { SetText, Click, Close, Inspect } kind = Close;
    int id = 0;
    std::u16string text;
    std::function<void(const DialogView&)> inspect;

    static DialogInput Type(int id, std::u16string text) { return {SetText, id, std::move(text), {}}; }
    static DialogInput Press(int id) { return {Click, id, {}, {}}; }
    static DialogInput Dismiss() { return {Close, 0, {}, {}}; }
    // Calls `f` with the dialog as it is shown at this point.
    static DialogInput Look(std::function<void(const DialogView&)> f) { return {Inspect, 0, {}, std::move(f)}; }
};

struct ConsoleOptions {
    // The other computers, by name ("host2"); the local computer is always first.
    std::vector<std::u16string> otherComputers;
    // Reads a help file by the path a snap-in gave ("C:\...\x.chm"); null
    // or no content: the help viewer shows that the file cannot be opened.
    std::function<std::optional<std::string>(const std::u16string& path)> readHelpFile;
    // Answers a dialog when no queued input is left; nullopt closes it
    // (IDCANCEL). Called on the console's thread.
    std::function<std::optional<DialogInput>(const DialogView&)> dialogDriver;
    // Answers a message box when no queued answer is left; null: the first button.
    std::function<int(const MessageBoxRecord&)> messageBoxDriver;
};

// A help file here is a text file of topics: each starts with a line
// "::/NAME" (NAME as a snap-in names it, e.g. "GUID-....html") and runs to
// the next such line. Gives the topic's text, or nullopt; an empty topic
// gives the first.
std::optional<std::string> HelpTopicText(std::string_view helpFile, std::u16string_view topic);

class Console {
public:
    explicit Console(ConsoleOptions options = {});
    ~Console();  // closes
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Makes the primary snap-ins and their host nodes.
    HRESULT Open();
    // Lets go of every snap-in in the order of mmc/mmc.h and releases what
    // the console holds.
    void Close();

    // ---- steps
    HRESULT Expand(std::u16string_view path);
    HRESULT Collapse(std::u16string_view path);
    HRESULT Select(std::u16string_view path);
    // Selects a row of the result pane (by its first column's text).
    HRESULT SelectRow(std::u16string_view text);
    HRESULT SelectRow(size_t index);
    // The context menu of the selection: the selected row if there is
    // one, else the selected scope item (Select first).
    std::vector<MenuItem> ContextMenu();
    HRESULT MenuCommand(std::u16string_view item);
    HRESULT ClickToolbar(int commandId);
    HRESULT Refresh();
    HRESULT Delete();
    // MMCN_CONTEXTHELP for the selection.
    HRESULT ContextHelp();
    // The console's Help Topics: the help file of the selected item's
    // snap-in (ISnapinHelp), its first topic.
    HRESULT HelpTopics();

    // The about information of the snap-in that owns the item at `path`:
    // E_INVALIDARG for no such item, REGDB_E_CLASSNOTREG when its
    // registration has no About value, else the about object's failure.
    HRESULT About(std::u16string_view path, AboutView* about);

    // Queued input for the next modal dialogs and message boxes.
    void QueueDialogInput(std::vector<DialogInput> inputs);
    void QueueMessageBoxAnswer(int answer);

    // ---- what is shown
    View Snapshot();
    // The scope item of a path, 0 when not shown.
    HSCOPEITEM Find(std::u16string_view path);
    std::vector<MessageBoxRecord> MessageBoxes() const;
    void ClearMessageBoxes();
    // Loading failures and the like, one line each.
    std::vector<std::string> Events() const;
    // A text picture of the view (tree, columns, rows, status, dialog),
    // for logs and the demo.
    std::string Render();

    struct Core;

private:
    std::unique_ptr<Core> core_;
};

// A menu as indented lines ("(grayed)", "(checked)" after an item).
std::string RenderMenuText(const std::vector<MenuItem>& items);

// A menu item's or a node's text as the console shows it: each '&' that
// marks an access key taken out, "&&" shown as one '&'.
std::u16string NoAmpersand(std::u16string_view s);

// What the process's window system holds: windows other than the main
// window, bitmaps, icons and global blocks. "" when nothing, else which.
std::string WindowSystemLeakReport();
// The debugger output written so far, and its clearing.
std::u16string DebugOutput();
void ClearDebugOutput();

}  // namespace mmc
