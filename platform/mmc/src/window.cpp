// The console process's window system: windows and modal dialogs,
// message boxes, cursors, clipboard formats, global memory, bitmaps,
// icons and the debugger output.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "internal.h"
#include "nt/winerror.h"

namespace {

// One record type serves the main frame, dialogs and controls. Records refer to each other by
// handle and are looked up again with Find, so a window that has gone shows up as a failed lookup.
struct Window {
    HWND parent = nullptr;
    bool dialog = false;
    // Keeps the record out of the window count in WindowSystemLeakReport.
    bool main = false;
    int id = 0;
    std::u16string windowClass;
    std::u16string text;
    DWORD style = 0;
    bool enabled = true;
    // The most characters that typed input may leave in the control; zero or less means 32767.
    // Text set by the program is not cut to it.
    int limit = 0;
    // Character offsets into text. When both are equal there is a caret but no selection.
    int selStart = 0;
    int selEnd = 0;
    LONG_PTR userData = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    // Dialogs only.
    std::vector<HWND> controls;
    DLGPROC proc = nullptr;
    // Set by EndDialog and tested by the modal loop. The record outlives the flag, so a dialog
    // procedure can still read its controls after ending the dialog.
    bool ended = false;
    INT_PTR result = 0;
    std::u16string typeface;
    int pointSize = 0;
};

// Pixels as CreateBitmap received them: row after row, each padded to a whole number of 16-bit
// words.
struct Bitmap {
    int width = 0;
    int height = 0;
    UINT bpp = 0;
    std::vector<BYTE> bits;
};

struct State {
    // Recursive, so a thread that already holds it can enter another function here without
    // blocking on itself.
    std::recursive_mutex lock;
    mmc::detail::WindowHost* host = nullptr;
    // Windows, bitmaps and icons all draw on this counter and it only grows, so a handle value is
    // not reused and does not repeat between the kinds.
    uintptr_t nextHandle = 0x10000;
    std::map<HWND, Window> windows;
    // Open modal dialogs, innermost last. A dialog opened from another dialog's procedure goes on
    // top of it.
    std::vector<HWND> dialogStack;
    HWND focus = nullptr;
    HCURSOR cursor = nullptr;
    // Keyed by the upper-cased name, while formatNames keeps the spelling of the first
    // registration.
    std::map<std::u16string, UINT> formats;
    std::map<UINT, std::u16string> formatNames;
    std::map<HGDIOBJ, Bitmap> bitmaps;
    // The value is the icon's width; the masks given to CreateIcon are not kept.
    std::map<HICON, int> icons;
    // GlobalAlloc blocks not yet freed; the blocks themselves are not listed anywhere.
    int64_t globals = 0;
    std::u16string debug;
};

// Built on first use, which the language makes thread-safe, so it does not depend on the order in
// which static objects are initialised.
State& S() {
    static State s;
    return s;
}

// Both cursor values lie below 0x10000, where the handle counter starts, so they cannot equal a
// generated handle.
const HCURSOR kArrow = reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(32512));
const HCURSOR kWait = reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(32514));

// Call it with the lock held, because the increment is not atomic. The first handle is 0x10010,
// the next 0x10020.
template <typename H>
H NewHandle() {
    return reinterpret_cast<H>(S().nextHandle += 0x10);
}

// The pointer stays valid until that very window is erased, since a std::map does not move its
// elements when others come or go. Hold the lock while using it if other threads may be at work.
Window* Find(HWND h) {
    auto it = S().windows.find(h);
    return it == S().windows.end() ? nullptr : &it->second;
}

// Folds only a to z. Other letters must match exactly, so the result does not depend on the
// locale.
std::u16string Upper(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

std::u16string Text(LPCWSTR s) { return s ? std::u16string(s) : std::u16string(); }

bool IsEdit(const Window& w) { return Upper(w.windowClass) == u"EDIT"; }

// Copies at most max - 1 characters and then the terminator, and returns the count without the
// terminator. With "Widget" and max 4, n is 3 and the buffer holds "Wid" and a zero.
int CopyOut(const std::u16string& text, LPWSTR out, int max) {
    if (out == nullptr || max <= 0) return 0;
    const int n = std::min<int>(static_cast<int>(text.size()), max - 1);
    std::copy_n(text.data(), n, out);
    out[n] = 0;
    return n;
}

// Builds a copy by value, so the view stays usable after the dialog has changed or been destroyed.
// An unknown handle gives a default view.
mmc::DialogView ViewOf(HWND dialog) {
    mmc::DialogView v;
    const Window* d = Find(dialog);
    if (d == nullptr) return v;
    v.caption = d->text;
    v.typeface = d->typeface;
    v.pointSize = d->pointSize;
    v.cx = d->cx;
    v.cy = d->cy;
    for (HWND c : d->controls) {
        const Window* w = Find(c);
        if (w == nullptr) continue;
        mmc::DialogControl dc;
        dc.id = w->id;
        dc.windowClass = w->windowClass;
        dc.text = w->text;
        dc.style = w->style;
        dc.enabled = w->enabled;
        dc.focused = S().focus == c;
        dc.selStart = w->selStart;
        dc.selEnd = w->selEnd;
        dc.limit = w->limit;
        dc.x = w->x;
        dc.y = w->y;
        dc.cx = w->cx;
        dc.cy = w->cy;
        v.controls.push_back(std::move(dc));
    }
    return v;
}

// The list of controls lives in the dialog's own record, so they must be erased before it. The
// focus is cleared along the way, or it would keep naming a window that no longer exists.
void DestroyDialog(HWND dialog) {
    Window* d = Find(dialog);
    if (d == nullptr) return;
    for (HWND c : d->controls) {
        if (S().focus == c) S().focus = nullptr;
        S().windows.erase(c);
    }
    if (S().focus == dialog) S().focus = nullptr;
    S().windows.erase(dialog);
}

// Sends WM_COMMAND for a button as a click does.
void Command(HWND dialog, int id) {
    Window* d = Find(dialog);
    if (d == nullptr || d->proc == nullptr) return;
    // Copied out so that nothing reads through d once the procedure runs, as it may change the
    // window table.
    DLGPROC proc = d->proc;
    // May be null. The command is sent all the same, which lets Close and Esc reach a dialog that
    // has no Cancel button.
    HWND control = GetDlgItem(dialog, id);
    proc(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(control));
}

}  // namespace

namespace mmc::detail {

// Only the pointer is kept, so the host must stay alive until another one, or null, is set.
void SetWindowHost(WindowHost* host) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().host = host;
}

HWND CreateMainWindow(const std::u16string& title) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    HWND h = NewHandle<HWND>();
    Window w;
    w.main = true;
    w.windowClass = u"MMCMainFrame";
    w.text = title;
    S().windows[h] = std::move(w);
    return h;
}

void DestroyMainWindow(HWND window) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().windows.erase(window);
}

// Reports the innermost dialog only; those beneath it wait for it to end.
std::optional<DialogView> OpenDialog() {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    if (S().dialogStack.empty()) return std::nullopt;
    return ViewOf(S().dialogStack.back());
}

bool WaitCursorShown() { return S().cursor == kWait; }
void ResetCursor() { S().cursor = kArrow; }

// Unpacks each pixel into one 32-bit element holding its stored value, with no palette applied: a
// 4 bpp pixel gives 0 to 15, a 1 bpp pixel 0 or 1. On an unknown handle, out is left untouched.
bool ReadBitmap(HBITMAP bitmap, Pixels* out) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto it = S().bitmaps.find(bitmap);
    if (it == S().bitmaps.end()) return false;
    const Bitmap& b = it->second;
    out->width = b.width;
    out->height = b.height;
    out->argb.assign(static_cast<size_t>(b.width) * b.height, 0);
    // Must round exactly as CreateBitmap does, or rows after the first would be read from the
    // wrong place. Three pixels at 24 bpp are 72 bits, which makes 5 words or 10 bytes.
    const size_t stride = ((static_cast<size_t>(b.width) * b.bpp + 15) / 16) * 2;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            const BYTE* row = b.bits.data() + y * stride;
            uint32_t v = 0;
            switch (b.bpp) {
                case 32: std::memcpy(&v, row + x * 4, 4); break;
                // The lowest byte comes first, and the top byte of the result stays zero.
                case 24: v = row[x * 3] | (row[x * 3 + 1] << 8) | (row[x * 3 + 2] << 16); break;
                case 16: v = row[x * 2] | (row[x * 2 + 1] << 8); break;
                case 8: v = row[x]; break;
                // Two pixels share a byte, the left one in the high half: 0xA5 gives 0xA for an
                // even x and 5 for the odd x after it.
                case 4: v = (row[x / 2] >> ((x % 2) ? 0 : 4)) & 0xF; break;
                // The leftmost pixel is the top bit. For x = 9 this reads byte 1 and shifts by 6.
                case 1: v = (row[x / 8] >> (7 - x % 8)) & 1; break;
            }
            out->argb[static_cast<size_t>(y) * b.width + x] = v;
        }
    return true;
}

}  // namespace mmc::detail

namespace mmc {

// An empty string means that nothing is left over, so a test can compare against "". Otherwise the
// text reads like "window system leaks: 2 windows, 1 icons".
std::string WindowSystemLeakReport() {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    std::string report;
    auto add = [&](const char* what, int64_t n) {
        // Zero counts are dropped, but a negative one would be printed, so a mismatch in either
        // direction shows.
        if (n == 0) return;
        if (!report.empty()) report += ", ";
        report += std::to_string(n) + " " + what;
    };
    int64_t windows = 0;
    for (const auto& [h, w] : S().windows)
        if (!w.main) ++windows;
    add("windows", windows);
    add("bitmaps", static_cast<int64_t>(S().bitmaps.size()));
    add("icons", static_cast<int64_t>(S().icons.size()));
    add("global blocks", S().globals);
    return report.empty() ? report : "window system leaks: " + report;
}

std::u16string DebugOutput() {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return S().debug;
}

void ClearDebugOutput() {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().debug.clear();
}

// Returns the first control with the id, or null. The pointer leads into this view and is good
// only as long as the view is.
const DialogControl* DialogView::Control(int id) const {
    for (const auto& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

}  // namespace mmc

// ---------------------------------------------------------------- dialogs

INT_PTR DialogBoxIndirectParamW(HINSTANCE, const DLGTEMPLATEW* t, HWND parent, DLGPROC proc, LPARAM initParam) {
    // Runs the dialog on the calling thread until EndDialog marks it. The lock is taken here only
    // to build and to tear down the records; the dialog procedure and the host are called outside
    // those blocks, since they may take long or call back into these functions.
    State& s = S();
    HWND dialog = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        // A template with no controls may leave items null. Failure is -1, which the caller must
        // tell apart from a result passed to EndDialog.
        if (t == nullptr || proc == nullptr || s.host == nullptr || (t->cdit > 0 && t->items == nullptr)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        dialog = NewHandle<HWND>();
        Window d;
        d.parent = parent;
        d.dialog = true;
        d.windowClass = u"#32770";
        d.text = Text(t->title);
        d.style = t->style;
        d.proc = proc;
        d.typeface = Text(t->typeface);
        d.pointSize = t->pointSize;
        d.x = t->x;
        d.y = t->y;
        d.cx = t->cx;
        d.cy = t->cy;
        for (WORD k = 0; k < t->cdit; ++k) {
            const DLGITEMTEMPLATEW& it = t->items[k];
            HWND c = NewHandle<HWND>();
            Window w;
            w.parent = dialog;
            w.id = it.id;
            w.windowClass = Text(it.windowClass);
            w.text = Text(it.title);
            w.style = it.style;
            w.enabled = (it.style & WS_DISABLED) == 0;
            w.x = it.x;
            w.y = it.y;
            w.cx = it.cx;
            w.cy = it.cy;
            s.windows[c] = std::move(w);
            // Keeps template order, which decides both the first tab stop and which control
            // GetDlgItem finds when an id is repeated.
            d.controls.push_back(c);
        }
        s.windows[dialog] = std::move(d);
        // Pushed before WM_INITDIALOG is sent, so OpenDialog already reports the dialog while it
        // initialises.
        s.dialogStack.push_back(dialog);
    }
    // The first tab stop gets the focus unless WM_INITDIALOG says otherwise.
    HWND firstTab = nullptr;
    for (HWND c : Find(dialog)->controls)
        if (Find(c)->style & WS_TABSTOP) {
            firstTab = c;
            break;
        }
    // A zero return means the procedure has placed the focus itself, so it is left alone. It is
    // also left alone when no control has WS_TABSTOP.
    if (proc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTab), initParam) != 0 && firstTab != nullptr)
        SetFocus(firstTab);

    // Counts the host's empty answers over the dialog's whole life; input in between does not
    // reset it.
    int idle = 0;
    // Tested before the first request, so a dialog ended during WM_INITDIALOG takes no input from
    // the host.
    while (!Find(dialog)->ended) {
        std::optional<mmc::DialogInput> in = s.host->NextDialogInput(ViewOf(dialog));
        if (!in) {
            // Nobody to answer: the dialog is cancelled as Esc would, and
            // ended if it does not close on that.
            if (idle++ == 0) {
                Command(dialog, IDCANCEL);
            } else {
                EndDialog(dialog, IDCANCEL);
            }
            continue;
        }
        switch (in->kind) {
            case mmc::DialogInput::SetText: {
                HWND c = GetDlgItem(dialog, in->id);
                Window* w = Find(c);
                // Typing obeys the limits a user would meet; SetDlgItemTextW can still change a
                // disabled or read-only control.
                if (w == nullptr || !w->enabled || (w->style & ES_READONLY)) break;
                std::u16string text = in->text;
                // Filtered before the length is cut, so dropped characters do not use up the
                // limit. With a limit of 4, "12x34" becomes "1234"; cutting first would leave
                // "123".
                if (w->style & ES_NUMBER)
                    text.erase(std::remove_if(text.begin(), text.end(), [](char16_t ch) { return ch < u'0' || ch > u'9'; }),
                               text.end());
                const size_t limit = w->limit > 0 ? static_cast<size_t>(w->limit) : 32767u;
                if (text.size() > limit) text.resize(limit);
                w->text = text;
                // The caret goes after the last character, as after real typing.
                w->selStart = w->selEnd = static_cast<int>(text.size());
                SetFocus(c);
                break;
            }
            case mmc::DialogInput::Click: {
                HWND c = GetDlgItem(dialog, in->id);
                Window* w = Find(c);
                // Input for a missing, disabled or non-button control is dropped without an error,
                // and the loop asks for the next one.
                if (w == nullptr || !w->enabled || Upper(w->windowClass) != u"BUTTON") break;
                Command(dialog, in->id);
                break;
            }
            // Does not close the dialog by itself: the procedure receives IDCANCEL and must call
            // EndDialog.
            case mmc::DialogInput::Close: Command(dialog, IDCANCEL); break;
            case mmc::DialogInput::Inspect:
                if (in->inspect) in->inspect(ViewOf(dialog));
                break;
        }
    }
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // Read before DestroyDialog, which erases the record holding it.
    const INT_PTR result = Find(dialog)->result;
    s.dialogStack.erase(std::remove(s.dialogStack.begin(), s.dialogStack.end(), dialog), s.dialogStack.end());
    DestroyDialog(dialog);
    return result;
}

// Only marks the dialog; the modal loop destroys it once the procedure has returned. A second call
// before that replaces the result.
BOOL EndDialog(HWND dialog, INT_PTR result) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* d = Find(dialog);
    if (d == nullptr || !d->dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    d->ended = true;
    d->result = result;
    return TRUE;
}

// The first match in template order wins. An unknown dialog and a missing control both give null
// with the same last error.
HWND GetDlgItem(HWND dialog, int id) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* d = Find(dialog);
    if (d != nullptr)
        for (HWND c : d->controls)
            if (Find(c)->id == id) return c;
    SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

// Zero is ambiguous: it stands for an unknown handle, but dialogs and the main window carry it
// too.
int GetDlgCtrlID(HWND control) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(control);
    return w ? w->id : 0;
}

HWND GetParent(HWND window) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(window);
    return w ? w->parent : nullptr;
}

BOOL IsWindow(HWND window) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return Find(window) != nullptr;
}

// Ignores the edit limit and styles, and puts the caret at the start. Null text counts as empty.
BOOL SetWindowTextW(HWND window, LPCWSTR text) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(window);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    w->text = Text(text);
    w->selStart = w->selEnd = 0;
    return TRUE;
}

int GetWindowTextW(HWND window, LPWSTR text, int maxCount) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(window);
    if (w == nullptr) {
        // Leaves an empty string, so a caller that ignores the return value does not read an
        // uninitialised buffer.
        if (text && maxCount > 0) text[0] = 0;
        return 0;
    }
    return CopyOut(w->text, text, maxCount);
}

// The terminator is not counted, so a buffer for the whole text needs one more character.
int GetWindowTextLengthW(HWND window) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(window);
    return w ? static_cast<int>(w->text.size()) : 0;
}

BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SetWindowTextW(c, text) : FALSE;
}

UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int maxCount) {
    HWND c = GetDlgItem(dialog, id);
    if (c == nullptr) {
        if (text && maxCount > 0) text[0] = 0;
        return 0;
    }
    return static_cast<UINT>(GetWindowTextW(c, text, maxCount));
}

// Returns the earlier state inverted: nonzero if the window was disabled before the call.
BOOL EnableWindow(HWND window, BOOL enable) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(window);
    if (w == nullptr) return FALSE;
    const BOOL wasDisabled = !w->enabled;
    w->enabled = enable != FALSE;
    return wasDisabled;
}

BOOL IsWindowEnabled(HWND window) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(window);
    return w && w->enabled;
}

// Null clears the focus, while an unknown handle leaves it as it was. The previous focus is
// returned either way, so the result does not tell whether it moved.
HWND SetFocus(HWND window) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    HWND before = S().focus;
    if (window == nullptr || Find(window) != nullptr) S().focus = window;
    return before;
}

HWND GetFocus() { return S().focus; }

// Works straight on the record under the lock; no dialog procedure is called. Messages not listed
// here return 0.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(window);
    if (w == nullptr) return 0;
    const int len = static_cast<int>(w->text.size());
    switch (message) {
        case WM_SETTEXT:
            w->text = Text(reinterpret_cast<LPCWSTR>(lParam));
            return TRUE;
        case WM_GETTEXT: return CopyOut(w->text, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
        case WM_GETTEXTLENGTH: return len;
        case EM_LIMITTEXT:
            if (!IsEdit(*w)) return 0;
            // Zero brings back the default of 32767 that the dialog loop applies.
            w->limit = static_cast<int>(wParam);
            return 0;
        case EM_SETSEL: {
            if (!IsEdit(*w)) return 0;
            int start = static_cast<int>(static_cast<intptr_t>(wParam));
            int end = static_cast<int>(lParam);
            if (start < 0) {  // -1: no selection
                w->selStart = w->selEnd = len;
                return 0;
            }
            // An end of -1 means the end of the text: 0 and -1 on "1234" select offsets 0 to 4.
            if (end < 0 || end > len) end = len;
            w->selStart = std::min(start, len);
            w->selEnd = end;
            return 0;
        }
        case EM_GETSEL:
            if (!IsEdit(*w)) return 0;
            if (wParam) *reinterpret_cast<DWORD*>(wParam) = static_cast<DWORD>(w->selStart);
            if (lParam) *reinterpret_cast<DWORD*>(lParam) = static_cast<DWORD>(w->selEnd);
            // The return value has only 16 bits for each offset; the two optional pointers receive
            // them in full.
            return MAKELONG(static_cast<WORD>(w->selStart), static_cast<WORD>(w->selEnd));
        default: return 0;
    }
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessageW(c, message, wParam, lParam) : 0;
}

// Only GWLP_USERDATA is held. Zero is returned for an unknown window or another index, and also
// when the old value was zero.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(window);
    if (w == nullptr || index != GWLP_USERDATA) return 0;
    return std::exchange(w->userData, value);
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    Window* w = Find(window);
    return w && index == GWLP_USERDATA ? w->userData : 0;
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    mmc::detail::WindowHost* host = nullptr;
    mmc::MessageBoxRecord box;
    {
        std::lock_guard<std::recursive_mutex> g(S().lock);
        host = S().host;
        box.text = Text(text);
        // A null caption becomes "Error", as on Windows; an empty one stays empty.
        box.caption = caption ? Text(caption) : u"Error";
        box.style = type;
        Window* w = Find(owner);
        // True when the owner is a dialog or a control directly inside one.
        box.overDialog = w != nullptr && (w->dialog || (w->parent && Find(w->parent) && Find(w->parent)->dialog));
    }
    if (host == nullptr) return 0;
    // Called after the lock taken above is released, since the host decides how long showing the
    // box takes.
    return host->ShowMessageBox(box);
}

// ---------------------------------------------------------------- cursors

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    // Only the predefined cursors exist, and they are asked for with a null instance. Their names
    // are integers in pointer form, so they are compared as pointers, not as text.
    if (instance != nullptr) return nullptr;
    if (name == IDC_ARROW) return kArrow;
    if (name == IDC_WAIT) return kWait;
    return nullptr;
}

HCURSOR SetCursor(HCURSOR cursor) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return std::exchange(S().cursor, cursor);
}

HCURSOR GetCursor() { return S().cursor; }

// ---------------------------------------------------------------- clipboard formats

UINT RegisterClipboardFormatW(LPCWSTR name) {
    if (name == nullptr || name[0] == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Names differing only in ASCII case share one format: "Foo" and "FOO" get the same number.
    const std::u16string key = Upper(name);
    auto it = S().formats.find(key);
    if (it != S().formats.end()) return it->second;
    // Entries are not removed, so the size before insertion gives the next free number: 0xC000,
    // then 0xC001. Erasing one would make numbers repeat.
    const UINT n = 0xC000 + static_cast<UINT>(S().formats.size());
    S().formats[key] = n;
    S().formatNames[n] = name;
    return n;
}

int GetClipboardFormatNameW(UINT format, LPWSTR name, int maxCount) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto it = S().formatNames.find(format);
    if (it == S().formatNames.end()) return 0;
    return CopyOut(it->second, name, maxCount);
}

// ---------------------------------------------------------------- global memory

namespace {
// Sits directly before the memory handed out. Its alignment makes its size a multiple of 16, so
// the data keeps the alignment of the allocation.
struct alignas(16) GlobalHeader {
    SIZE_T size;
    uint64_t magic;
};
constexpr uint64_t kGlobalMagic = 0x474C4F42414C4D4Dull;

// Steps back from the data to its header and checks the mark. The bytes before a non-null pointer
// are read, so pass only pointers that came from GlobalAlloc.
GlobalHeader* HeaderOf(HGLOBAL h) {
    if (h == nullptr) return nullptr;
    auto* hdr = reinterpret_cast<GlobalHeader*>(static_cast<BYTE*>(h) - sizeof(GlobalHeader));
    return hdr->magic == kGlobalMagic ? hdr : nullptr;
}
}  // namespace

// The handle is the address of the data itself, which is why GlobalLock can return it unchanged.
// Without GMEM_ZEROINIT the contents are indeterminate.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    void* raw = ::operator new(sizeof(GlobalHeader) + bytes, std::nothrow);
    if (raw == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* hdr = static_cast<GlobalHeader*>(raw);
    hdr->size = bytes;
    hdr->magic = kGlobalMagic;
    BYTE* data = reinterpret_cast<BYTE*>(hdr + 1);
    if (flags & GMEM_ZEROINIT) std::memset(data, 0, bytes);
    std::lock_guard<std::recursive_mutex> g(S().lock);
    ++S().globals;
    return data;
}

// Follows the Windows convention: null means success, and the handle itself comes back on failure.
HGLOBAL GlobalFree(HGLOBAL memory) {
    GlobalHeader* hdr = HeaderOf(memory);
    if (hdr == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    hdr->magic = 0;
    ::operator delete(hdr);
    std::lock_guard<std::recursive_mutex> g(S().lock);
    --S().globals;
    return nullptr;
}

LPVOID GlobalLock(HGLOBAL memory) { return HeaderOf(memory) ? memory : nullptr; }
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }  // fixed blocks have no lock count

// Gives the size asked for, without the header; zero can mean an invalid handle or an empty block.
SIZE_T GlobalSize(HGLOBAL memory) {
    GlobalHeader* hdr = HeaderOf(memory);
    return hdr ? hdr->size : 0;
}

void ReleaseStgMedium(STGMEDIUM* medium) {
    if (medium == nullptr) return;
    // When a release object is set it owns the storage, so freeing hGlobal as well would release
    // it twice.
    if (medium->pUnkForRelease != nullptr) {
        medium->pUnkForRelease->Release();
    } else if (medium->tymed == TYMED_HGLOBAL && medium->hGlobal != nullptr) {
        GlobalFree(medium->hGlobal);
    }
    // Clearing the fields makes a second call on the same medium do nothing.
    medium->tymed = TYMED_NULL;
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}

// ---------------------------------------------------------------- bitmaps and icons

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bpp, const void* bits) {
    // The limits bound the allocation below: 16384 pixels at 32 bpp take 65536 bytes a row, so at
    // most 1 GiB in all.
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384 || planes != 1 ||
        (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Bitmap b;
    b.width = width;
    b.height = height;
    b.bpp = bpp;
    // Rows are padded to 16 bits: 17 pixels at 1 bpp take 2 words, or 4 bytes. ReadBitmap and
    // GetObjectW repeat this formula and must change with it.
    const size_t stride = ((static_cast<size_t>(width) * bpp + 15) / 16) * 2;
    b.bits.assign(stride * height, 0);
    // The caller must supply every row with this padding included. With null bits the bitmap stays
    // all zero.
    if (bits) std::memcpy(b.bits.data(), bits, b.bits.size());
    std::lock_guard<std::recursive_mutex> g(S().lock);
    HBITMAP h = NewHandle<HBITMAP>();
    S().bitmaps[h] = std::move(b);
    return h;
}

// Knows bitmaps only; icons are released with DestroyIcon. Returns FALSE for a handle already
// deleted.
BOOL DeleteObject(HGDIOBJ object) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return S().bitmaps.erase(object) > 0;
}

// Returns the number of bytes written, or 0 without touching out. The bits pointer in the result
// is null, as the pixels are not exposed.
int GetObjectW(HGDIOBJ object, int size, LPVOID out) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    auto it = S().bitmaps.find(object);
    if (it == S().bitmaps.end() || out == nullptr || size < static_cast<int>(sizeof(BITMAP))) return 0;
    const Bitmap& b = it->second;
    BITMAP bm{0, b.width, b.height, static_cast<LONG>(((b.width * b.bpp + 15) / 16) * 2), 1, static_cast<WORD>(b.bpp),
              nullptr};
    std::memcpy(out, &bm, sizeof bm);
    return sizeof bm;
}

HICON CreateIcon(HINSTANCE, int width, int height, BYTE planes, BYTE, const BYTE*, const BYTE*) {
    if (width <= 0 || height <= 0 || planes != 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(S().lock);
    HICON h = NewHandle<HICON>();
    S().icons[h] = width;
    return h;
}

BOOL DestroyIcon(HICON icon) {
    std::lock_guard<std::recursive_mutex> g(S().lock);
    return S().icons.erase(icon) > 0;
}

// ---------------------------------------------------------------- debugger output

void OutputDebugStringW(LPCWSTR text) {
    if (text == nullptr) return;
    std::lock_guard<std::recursive_mutex> g(S().lock);
    S().debug += text;
}

void OutputDebugStringA(LPCSTR text) {
    if (text == nullptr) return;
    std::lock_guard<std::recursive_mutex> g(S().lock);
    // Going through unsigned char keeps high bytes from being sign-extended: 0xE9 becomes 0x00E9,
    // not 0xFFE9.
    for (const char* p = text; *p; ++p) S().debug += static_cast<char16_t>(static_cast<unsigned char>(*p));
}
