// What the console host and the window system share inside the library.
#pragma once

#include <optional>

#include "mmc/console.h"

namespace mmc::detail {

// The console that owns the process's window system.
class WindowHost {
public:
    virtual HWND MainWindow() = 0;
    // The next user action on the open dialog; nullopt: nothing more.
    virtual std::optional<DialogInput> NextDialogInput(const DialogView& dialog) = 0;
    // Records the message box and gives the user's answer.
    virtual int ShowMessageBox(MessageBoxRecord& box) = 0;

protected:
    ~WindowHost() = default;
};

void SetWindowHost(WindowHost* host);
HWND CreateMainWindow(const std::u16string& title);
void DestroyMainWindow(HWND window);
// The innermost open dialog, if any.
std::optional<DialogView> OpenDialog();
bool WaitCursorShown();
void ResetCursor();

// A bitmap's pixels as 32-bit values, row by row; false for no bitmap.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> argb;
};
bool ReadBitmap(HBITMAP bitmap, Pixels* out);

}  // namespace mmc::detail
