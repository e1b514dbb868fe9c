// The server: one thread owns the console and runs every step; the HTTP
// threads hand it actions and serve the page it rendered last.
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "mmc/web.h"

namespace mmc::web {

namespace {

// The cast hands %08X the unsigned value it expects, so a failure code prints as its eight hex
// digits: E_INVALIDARG gives "0x80070057". That is ten characters and the terminator, within the
// 16 bytes.
std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(hr));
    return text;
}

// Used by Run to begin a failure notice. Run returns before it gets here for the dialog and
// message box kinds, so the default only keeps the switch complete.
const char* StepName(Action::Kind k) {
    switch (k) {
        case Action::Expand: return "Expand";
        case Action::Collapse: return "Collapse";
        case Action::Select: return "Select";
        case Action::SelectRow: return "Select row";
        case Action::Menu: return "Menu command";
        case Action::Toolbar: return "Tool bar button";
        case Action::HelpTopics: return "Help Topics";
        default: return "Action";
    }
}

// Adds a hint for two codes and nothing for the rest, so a failed Select with E_INVALIDARG reads
// "Select failed: 0x80070057 (not shown)."
std::string FailureText(HRESULT hr) {
    if (hr == E_INVALIDARG) return " (not shown)";
    if (hr == E_ACCESSDENIED) return " (not available)";
    return "";
}

// The host names this server answers to, with its port.
bool OwnHost(const std::string& host, int port) {
    // The port is part of the comparison and the match is exact: with port 8080, "localhost:8080"
    // passes, while "localhost" or "localhost:80801" does not.
    const std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool RequestAllowed(const std::string& host, bool post, bool hasOrigin, const std::string& origin, int port) {
    if (!OwnHost(host, port)) return false;
    if (!post || !hasOrigin) return true;
    const std::string scheme = "http://";
    return origin.rfind(scheme, 0) == 0 && OwnHost(origin.substr(scheme.size()), port);
}

}  // namespace

// State shared by the console's thread and the HTTP threads. The fields from tasks down to notice
// are guarded by mu; options are fixed at construction, and port is set before the HTTP thread
// starts. The console is called by its own thread only, so HTTP handlers must go through Submit
// and Page.
struct Server::Impl {
    explicit Impl(ServerOptions o) : options(std::move(o)) {}

    ServerOptions options;
    httplib::Server http;
    std::thread consoleThread;
    std::thread httpThread;
    int port = 0;

    std::mutex mu;
    // One condition variable serves several kinds of waiter (the task loop, an open dialog or box,
    // page requests, Start), each with its own predicate. Changes are therefore announced with
    // notify_all; notify_one could wake a waiter that has no use for the change.
    std::condition_variable cv;
    std::deque<Action> tasks;                 // steps for the console's thread
    std::deque<DialogInput> dialogInputs;     // for the open dialog
    std::optional<int> boxAnswer;             // for the open message box
    enum class Modal { None, Dialog, Box } modal = Modal::None;
    std::optional<DialogView> openDialog;     // as last shown
    std::optional<MessageBoxRecord> openBox;
    // Set once by Stop and not cleared again. It ends the waits of the task loop, the modal
    // windows and Page.
    bool stopping = false;
    bool opened = false;
    bool openFailed = false;
    std::string openError;
    uint64_t submitted = 0;                   // actions handed over
    // Compared with submitted: at submitted 3 and renderedFor 2, Page waits until a Settle that
    // has read 3 publishes its page.
    uint64_t renderedFor = 0;                 // the actions the page shows the outcome of
    // Can be served between a successful Open and the first Settle: both counters are still 0
    // then, so Page does not wait.
    std::string page = "<!DOCTYPE html><html><body>The console is starting.</body></html>";
    std::string helpPage;
    std::string notice;

    // Points at the Console on ConsoleThread's stack, so it is valid only between Open and Close
    // there.
    Console* console = nullptr;

    // ---- the console's thread

    void Settle() {
        // Read before the snapshot, so an action handed over while the page is being rendered is
        // not counted as shown, and its sender goes on waiting for a later Settle. Runs on the
        // console's thread and must be called without mu, which it takes itself.
        uint64_t upTo;
        std::optional<MessageBoxRecord> box;
        {
            std::lock_guard lock(mu);
            upTo = submitted;
            box = modal == Modal::Box ? openBox : std::nullopt;
        }
        // Snapshot and rendering run without the lock, so Submit stays usable meanwhile; only the
        // finished strings are moved in under mu.
        View v = console->Snapshot();
        PageExtras extras;
        extras.computer = options.computer;
        extras.events = console->Events();
        extras.box = box;
        // The context menu is asked for only when no dialog or box is open and a scope item is
        // selected (0 means none).
        if (!v.dialog && !box && v.selectedScope != 0) extras.menu = console->ContextMenu();
        std::string rendered = RenderPage(v, extras);
        std::string help = RenderHelpPage(v);
        std::lock_guard lock(mu);
        // Both pages and the counter change under one lock, so a woken request cannot pair a new
        // counter with an old page.
        page = std::move(rendered);
        helpPage = std::move(help);
        renderedFor = upTo;
        cv.notify_all();
    }

    // Takes mu itself, so the caller must not hold it. A newer notice replaces one that no page
    // has shown yet.
    void Note(std::string text) {
        std::lock_guard lock(mu);
        notice = std::move(text);
    }

    // Runs without mu, because a step may open a dialog or message box. The console then calls
    // NextDialogInput or MessageBoxAnswer from inside this call, on this same thread, and both
    // lock mu.
    void Run(const Action& a) {
        HRESULT hr = S_OK;
        switch (a.kind) {
            case Action::Expand: hr = console->Expand(a.path); break;
            case Action::Collapse: hr = console->Collapse(a.path); break;
            case Action::Select: hr = console->Select(a.path); break;
            case Action::SelectRow: hr = console->SelectRow(a.index); break;
            case Action::Menu: hr = console->MenuCommand(a.item); break;
            case Action::Toolbar: hr = console->ClickToolbar(a.id); break;
            case Action::HelpTopics: hr = console->HelpTopics(); break;
            default: return;
        }
        if (FAILED(hr)) Note(std::string(StepName(a.kind)) + " failed: " + Hex(hr) + FailureText(hr) + ".");
    }

    // The dialog's driver, called by the console in the middle of a step. Its Settle publishes the
    // page with the dialog, which releases the request that started the step although the step
    // itself has not returned.
    std::optional<DialogInput> NextDialogInput(const DialogView& view) {
        {
            std::unique_lock lock(mu);
            // Inputs left from one post are handed out without a new page, so a field and the
            // button after it are not separated by a half-filled rendering, and the sender waits
            // for what the button leads to.
            if (!dialogInputs.empty() || stopping) return PopDialogInput(lock);
            modal = Modal::Dialog;
            openDialog = view;
        }
        Settle();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !dialogInputs.empty() || stopping; });
        return PopDialogInput(lock);
    }

    // The unnamed parameter makes the caller show that it holds mu. Unless stopping is set, the
    // queue must not be empty.
    std::optional<DialogInput> PopDialogInput(std::unique_lock<std::mutex>&) {
        modal = Modal::None;
        openDialog.reset();
        if (stopping) {
            // Queued inputs are dropped on shutdown, and the empty result tells the console that
            // the dialog was cancelled.
            dialogInputs.clear();
            return std::nullopt;  // cancelled
        }
        DialogInput in = std::move(dialogInputs.front());
        dialogInputs.pop_front();
        // While inputs remain the dialog stays the page's modal window.
        if (!dialogInputs.empty()) modal = Modal::Dialog;
        return in;
    }

    // The message box's driver, blocking the console's thread until Submit stores an answer or the
    // server stops. During shutdown it answers at once, so a box raised while closing cannot hold
    // up the join in Stop.
    int MessageBoxAnswer(const MessageBoxRecord& box) {
        {
            std::lock_guard lock(mu);
            if (stopping) return CancelAnswer(box);
            modal = Modal::Box;
            openBox = box;
            // Cleared before the box is shown, so an answer to an earlier box cannot close this
            // one.
            boxAnswer.reset();
        }
        Settle();
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return boxAnswer.has_value() || stopping; });
        // An answer that arrived before the stop still counts; the cancel answer is used only when
        // there is none.
        const int answer = boxAnswer ? *boxAnswer : CancelAnswer(box);
        modal = Modal::None;
        openBox.reset();
        boxAnswer.reset();
        return answer;
    }

    static int CancelAnswer(const MessageBoxRecord& box) {
        // The low four bits of the style select the button set; the icon and other flags lie above
        // them. MB_YESNO | MB_ICONQUESTION is 0x24, which leaves 4, MB_YESNO. That box has no
        // Cancel button, so No stands in for it.
        switch (box.style & 0xF) {
            case MB_OK: return IDOK;
            case MB_YESNO: return IDNO;
            default: return IDCANCEL;
        }
    }

    // Submit checks a posted id with this, so the console is not given the id of a button that the
    // box lacks: IDCANCEL is refused for MB_YESNO.
    static bool BoxHasButton(const MessageBoxRecord& box, int id) {
        switch (box.style & 0xF) {
            case MB_OKCANCEL: return id == IDOK || id == IDCANCEL;
            case MB_YESNOCANCEL: return id == IDYES || id == IDNO || id == IDCANCEL;
            case MB_YESNO: return id == IDYES || id == IDNO;
            default: return id == IDOK;
        }
    }

    // Start hook, Open, steps, Close and end hook all run on this one thread. The inner block
    // destroys the Console before threadEnd runs, which matters because that hook may shut down
    // what the console still uses, such as COM.
    void ConsoleThread() {
        if (options.threadStart) options.threadStart();
        {
            ConsoleOptions co = options.console;
            co.dialogDriver = [this](const DialogView& v) { return NextDialogInput(v); };
            co.messageBoxDriver = [this](const MessageBoxRecord& b) { return MessageBoxAnswer(b); };
            Console c(co);
            const HRESULT hr = c.Open();
            {
                std::lock_guard lock(mu);
                if (FAILED(hr)) {
                    openFailed = true;
                    openError = "the console did not open: " + Hex(hr);
                } else {
                    opened = true;
                    console = &c;
                }
                // Wakes Start, which waits for either outcome of Open.
                cv.notify_all();
            }
            if (SUCCEEDED(hr)) {
                Settle();
                for (;;) {
                    Action a;
                    {
                        std::unique_lock lock(mu);
                        cv.wait(lock, [&] { return !tasks.empty() || stopping; });
                        // Tested before the queue, so steps still waiting at shutdown are not run.
                        // Leaving the block releases mu, and Close then runs without it, since a
                        // dialog opened while closing needs the lock.
                        if (stopping) break;
                        a = std::move(tasks.front());
                        tasks.pop_front();
                    }
                    Run(a);
                    bool idle;
                    {
                        std::lock_guard lock(mu);
                        idle = tasks.empty();
                    }
                    // Renders only once the queue is empty, so three steps queued together cost
                    // one page, which covers all three.
                    if (idle) Settle();
                }
                c.Close();
                std::lock_guard lock(mu);
                console = nullptr;
            }
        }
        if (options.threadEnd) options.threadEnd();
    }

    // ---- the HTTP threads

    // Hands an action over; a refusal goes to the notice.
    void Submit(const Action& a) {
        // Decides and queues under one lock, so the modal state cannot change between the check
        // and the push. A refused action returns before submitted is raised; otherwise Page would
        // wait for an outcome that no step brings.
        std::lock_guard lock(mu);
        const bool modalAction =
            a.kind == Action::DialogButton || a.kind == Action::DialogClose || a.kind == Action::MessageBox;
        if (modal == Modal::Box) {
            if (a.kind != Action::MessageBox || !openBox || !BoxHasButton(*openBox, a.id)) {
                notice = "A message box is open: answer it first.";
                return;
            }
            boxAnswer = a.id;
        } else if (modal == Modal::Dialog) {
            if (!modalAction || a.kind == Action::MessageBox) {
                notice = "A dialog is open: close it first.";
                return;
            }
            if (a.kind == Action::DialogClose) {
                dialogInputs.push_back(DialogInput::Dismiss());
            } else {
                const DialogControl* button = openDialog ? openDialog->Control(a.id) : nullptr;
                if (button == nullptr) {
                    notice = "The dialog has no such button.";
                    return;
                }
                // Every field is checked before the first input is queued, so a refused post
                // leaves nothing half entered. openDialog is known to be set here, because the
                // button was found in it.
                for (const auto& [id, text] : a.texts) {
                    if (openDialog->Control(id) == nullptr) {
                        notice = "The dialog has no such field.";
                        return;
                    }
                }
                // Texts go first and the button last, since the press may close the dialog: id=1
                // with t1001=5 queues Type(1001, "5") and then Press(1).
                for (const auto& [id, text] : a.texts) dialogInputs.push_back(DialogInput::Type(id, text));
                dialogInputs.push_back(DialogInput::Press(a.id));
            }
        } else {
            if (modalAction) {
                notice = "No dialog or message box is open.";
                return;
            }
            tasks.push_back(a);
        }
        ++submitted;
        cv.notify_all();
    }

    // The page once every action handed over so far has settled (or the
    // bound has passed: the page as it stands, saying so).
    std::string Page(bool help) {
        std::unique_lock lock(mu);
        // Fixed on arrival, so actions that others hand over later do not lengthen this wait.
        const uint64_t want = submitted;
        const bool settled = cv.wait_for(lock, std::chrono::milliseconds(options.settleMillis),
                                         [&] { return renderedFor >= want || stopping; });
        // Returns before the notice is taken, so it is kept for the main page.
        if (help) return helpPage;
        std::string shown = notice;
        // A notice is shown once: the first main page that takes it clears it.
        notice.clear();
        if (!settled) shown = "The console is still busy with the last step; reload the page.";
        // Works on a copy, so the stored page keeps its marker for the next request.
        std::string out = page;
        const size_t at = out.find(kNoticeMarker);
        if (at != std::string::npos)
            out.replace(at, kNoticeMarker.size(),
                        shown.empty() ? std::string() : "<div class=\"notice\" id=\"notice\">" + EscapeHtml(shown) + "</div>");
        return out;
    }
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stop can run twice, here after an explicit call, because it joins only threads that are still
// joinable.
Server::~Server() { Stop(); }

int Server::Port() const { return impl_->port; }

// Waits for the console to open before it binds the port, so no request meets a console that
// failed to open. On either failure the console's thread is joined before returning, as destroying
// a joinable std::thread would end the program.
bool Server::Start(int port, std::string* error) {
    Impl& s = *impl_;
    s.consoleThread = std::thread([&s] { s.ConsoleThread(); });
    {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] { return s.opened || s.openFailed; });
        if (s.openFailed) {
            // Released first, so the join does not wait for a thread while holding the mutex that
            // thread locks.
            lock.unlock();
            s.consoleThread.join();
            if (error) *error = s.openError;
            return false;
        }
    }

    s.http.Get("/", [&s](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(s.Page(false), "text/html; charset=utf-8");
    });
    s.http.Get("/help", [&s](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_content(s.Page(true), "text/html; charset=utf-8");
    });
    s.http.Post("/act", [&s](const httplib::Request& req, httplib::Response& res) {
        std::string why;
        std::optional<Action> a = ParseAction(req.body, &why);
        if (!a) {
            res.status = 400;
            res.set_content("Bad request: " + why + "\n", "text/plain; charset=utf-8");
            return;
        }
        s.Submit(*a);
        // The redirect makes the browser fetch "/" with a GET, where Page waits for the outcome,
        // and reloading that page does not post the step again. A refused action is redirected too
        // and shows its notice there.
        res.status = 303;
        res.set_header("Location", "/");
    });
    // Only this machine's own pages drive the console: a request must name
    // this server as its host (a name that some other site's address
    // resolves to is refused), and a post that comes from a page must come
    // from one of this server's (another site's page cannot post to it).
    s.http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
        if (RequestAllowed(req.get_header_value("Host"), req.method == "POST", req.has_header("Origin"),
                           req.get_header_value("Origin"), s.port))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("Forbidden: the console answers its own pages on this machine only.\n",
                        "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Whatever the page shows is text of the console's: nothing runs in it.
    s.http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        // Scripts, images and frames fall under default-src 'none'; inline styles and forms
        // posting to this server are the exceptions the page needs.
        res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
        res.set_header("X-Content-Type-Options", "nosniff");
    });
    s.http.set_payload_max_length(1024 * 1024);

    bool bound;
    if (port == 0) {
        // Port 0 lets the system choose. The chosen number is stored before listening starts,
        // because the host check in the pre-routing handler compares against it.
        s.port = s.http.bind_to_any_port("127.0.0.1");
        bound = s.port > 0;
    } else {
        bound = s.http.bind_to_port("127.0.0.1", port);
        s.port = bound ? port : 0;
    }
    if (!bound) {
        if (error) *error = "cannot listen on 127.0.0.1:" + std::to_string(port);
        Stop();
        return false;
    }
    s.httpThread = std::thread([&s] { s.http.listen_after_bind(); });
    return true;
}

// The HTTP side ends first, so no handler can hand over a step once the console is told to stop.
// Must not be called from the console's thread, which it joins.
void Server::Stop() {
    Impl& s = *impl_;
    if (s.httpThread.joinable()) {
        s.http.stop();
        s.httpThread.join();
    }
    {
        std::lock_guard lock(s.mu);
        s.stopping = true;
        s.cv.notify_all();
    }
    if (s.consoleThread.joinable()) s.consoleThread.join();
}

}  // namespace mmc::web
