// The console host as a web page: a small front end through which a
// person drives mmc::Console from a browser.
//
// The page is rendered on the server, without scripts: the scope tree
// (expand, collapse, select), the result pane with its columns and rows,
// the selection's context menu and the attached tool bars as buttons, the
// open modal dialog as a form (its edit fields, its buttons), the open
// message box with its buttons, and the last help topic as a page. Every
// button is a form that posts one action to /act; the answer sends the
// browser back to / (post, redirect, get).
//
// The console is single-threaded (its snap-ins live in a single-threaded
// apartment): one thread of its own owns it and runs every step; the HTTP
// threads hand it actions and wait, within a bound, for the page it
// renders once the step has settled. A step that opens a dialog or a
// message box settles there: the page shows the modal window, and the
// next action answers it (other actions are refused until it is closed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mmc/console.h"

namespace mmc::web {

// ---------------------------------------------------------------- actions

// One action a page posts, parsed from its form body
// (application/x-www-form-urlencoded, UTF-8).
struct Action {
    enum Kind {
        Expand,       // path
        Collapse,     // path
        Select,       // path
        SelectRow,    // index
        Menu,         // item: "Submenu/Item", texts without '&'
        Toolbar,      // id: the button's command id
        HelpTopics,   // the console's Help Topics
        DialogButton, // id: the button pressed, after texts: the edit fields' new texts
        DialogClose,  // the dialog closed as Esc closes it
        MessageBox,   // id: the answer (IDOK, IDCANCEL, IDYES, IDNO)
    } kind = Expand;
    std::u16string path;  // Expand, Collapse, Select
    std::u16string item;  // Menu
    size_t index = 0;     // SelectRow
    int id = 0;           // Toolbar, DialogButton, MessageBox
    std::vector<std::pair<int, std::u16string>> texts;  // DialogButton: (control id, text), in control order
};

// Parses a form body: "op=NAME" and the fields the action needs
// ("path", "item", "row", "id", and "t<control id>" for each edit field of
// a dialog). Percent escapes and '+' are decoded; the text must be UTF-8.
// nullopt with *error naming what is wrong: an unknown or missing op, a
// missing, repeated or empty field, a number out of range, bad escapes or
// UTF-8, a NUL, a body over 64 KiB.
std::optional<Action> ParseAction(std::string_view body, std::string* error);

// ---------------------------------------------------------------- the page

// "&", "<", ">", '"' and "'" as entities; the text stays otherwise as given.
std::string EscapeHtml(std::string_view utf8);

// A help topic's page as the page shows it: the plain markup of a topic
// kept (the elements h1-h3, p, ul, ol, li, b, i, em, strong, code, pre,
// br, with no attributes, and the entities &amp; &lt; &gt; &quot; &#39;
// &nbsp;), everything else escaped as text. Topics without markup are
// shown as written, line for line.
std::string HelpTopicHtml(std::string_view topic);

// What the page shows besides the console's view.
struct PageExtras {
    std::vector<MenuItem> menu;            // the selection's context menu (none while a modal window is open)
    std::optional<MessageBoxRecord> box;   // the open message box
    std::vector<std::string> events;       // the console's loading failures
    std::string computer;                  // the host the console runs on, for the title
};

// The whole page for a view. A notice (the last step's failure) is put in
// place of the marker kNoticeMarker when served.
inline constexpr std::string_view kNoticeMarker = "<!--notice-->";
std::string RenderPage(const View& view, const PageExtras& extras);
// The help topic of a view alone, as its own page (404 text when none).
std::string RenderHelpPage(const View& view);

// ---------------------------------------------------------------- the server

struct ServerOptions {
    // The console's own options; its dialogDriver and messageBoxDriver are
    // the server's.
    ConsoleOptions console;
    // Run on the console's thread before the console opens and after it
    // closes (COM for the thread: CoInitializeEx, CoUninitialize).
    std::function<void()> threadStart;
    std::function<void()> threadEnd;
    std::string computer;  // shown in the page's title
    // How long an HTTP request waits for the console to settle.
    int settleMillis = 20000;
};

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();  // Stop()
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the console on its thread and listens on 127.0.0.1:port (0:
    // any free port). false, with *error, when the console does not open
    // or the port cannot be had.
    bool Start(int port, std::string* error);
    int Port() const;
    // Stops listening, cancels an open modal window, closes the console
    // and ends its thread.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- the program

// What a console program adds to the console host: the snap-in modules
// it carries.
struct ProgramHooks {
    // On the console's thread once COM is up, before the console opens
    // (load the modules, register them where the host lacks them), and
    // after it has closed.
    std::function<void()> beforeOpen;
    std::function<void()> afterClose;
    // A help file the program carries itself; nullopt: the host's file of
    // that path is read.
    std::function<std::optional<std::string>(const std::u16string& path)> readHelpFile;
};

// The console program of a lab host: "[--port N] [--computer NAME]...".
// Runs as a program of the host (LAB_SOCKET, LAB_HOST), opens the console
// with the other computers named, reads help files from the host's files,
// prints the URL on standard output and serves until SIGINT or SIGTERM.
// Exit status 0, 2 for a bad command line, 1 when the console cannot be
// served.
inline constexpr int kDefaultPort = 8470;
int ConsoleProgramMain(int argc, char** argv, const ProgramHooks& hooks = {});

}  // namespace mmc::web
