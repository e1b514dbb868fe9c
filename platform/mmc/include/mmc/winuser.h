// The slice of the window system that the console process gives its
// snap-ins: windows and modal dialogs, message boxes, cursors, clipboard
// format numbers, global memory for data transfers, bitmaps and icons,
// and the debugger output.
//
// Nothing is drawn. A window is a record the console host reports (its
// class, text, state); a modal dialog runs its loop on inputs that the
// host's driver supplies (see mmc/console.h), so tests and the web front
// end stand in for the user.
//
// Dialog templates are plain records here (not the packed layout of a
// resource): the dialog's caption, font and size, and its controls with
// their window class ("BUTTON", "EDIT", "STATIC"), id, text, place and
// style. DialogBoxIndirectParamW creates the dialog and its controls,
// sends WM_INITDIALOG with the given parameter, then WM_COMMAND
// (MAKEWPARAM(id, BN_CLICKED), control) for each button the user presses,
// and returns the value given to EndDialog. A dialog whose driver has no
// more input is sent WM_COMMAND IDCANCEL and, if it stays open, ended
// with IDCANCEL.
//
// Reference of handles: every window, bitmap, icon and global block is
// counted (mmc::LiveWindowSystemObjects) so that a test sees what was
// never destroyed or freed. Dialog windows die when their dialog ends.
#pragma once

#include <cstdint>

#include "nt/ntdef.h"
#include "win32/winbase.h"

#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400
#endif
#ifndef ERROR_CONTROL_ID_NOT_FOUND
#define ERROR_CONTROL_ID_NOT_FOUND 1421
#endif

using HWND = struct HWND__*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using HGLOBAL = HANDLE;
using HGDIOBJ = struct HGDIOBJ__*;
using HBITMAP = HGDIOBJ;
using HPALETTE = HGDIOBJ;
using HICON = struct HICON__*;
using HCURSOR = HICON;
using COLORREF = DWORD;
using CLIPFORMAT = WORD;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
    return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr LONG MAKELONG(WORD lo, WORD hi) { return static_cast<LONG>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16)); }
constexpr WPARAM MAKEWPARAM(WORD lo, WORD hi) { return static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(lo, hi))); }
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(id)); }

// ---------------------------------------------------------------- messages and styles

#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE 0x0010
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_LIMITTEXT 0x00C5
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define BN_CLICKED 0

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDHELP 9

#define WS_POPUP 0x80000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_SYSMENU 0x00080000u
#define WS_TABSTOP 0x00010000u
#define DS_MODALFRAME 0x80u
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_GROUPBOX 0x7u
#define ES_CENTER 0x1u
#define ES_AUTOHSCROLL 0x80u
#define ES_READONLY 0x800u
#define ES_NUMBER 0x2000u
#define SS_CENTER 0x1u
#define SS_ICON 0x3u
#define SS_BLACKFRAME 0x7u

#define GWLP_USERDATA (-21)

// MessageBoxW styles.
#define MB_OK 0x0u
#define MB_OKCANCEL 0x1u
#define MB_YESNOCANCEL 0x3u
#define MB_YESNO 0x4u
#define MB_ICONERROR 0x10u
#define MB_ICONHAND MB_ICONERROR
#define MB_ICONQUESTION 0x20u
#define MB_ICONWARNING 0x30u
#define MB_ICONEXCLAMATION MB_ICONWARNING
#define MB_ICONINFORMATION 0x40u

// ---------------------------------------------------------------- windows and dialogs

using DLGPROC = INT_PTR (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

struct DLGITEMTEMPLATEW {
    DWORD style;
    DWORD dwExtendedStyle;
    short x;
    short y;
    short cx;
    short cy;
    WORD id;              // 0xFFFF for a control the dialog never addresses
    LPCWSTR windowClass;  // u"BUTTON", u"EDIT" or u"STATIC"
    LPCWSTR title;        // the control's text; null for none
};

struct DLGTEMPLATEW {
    DWORD style;
    DWORD dwExtendedStyle;
    WORD cdit;  // the number of items
    short x;
    short y;
    short cx;
    short cy;
    LPCWSTR title;
    LPCWSTR typeface;
    WORD pointSize;
    const DLGITEMTEMPLATEW* items;
};

// Runs the dialog modally over `parent` (the console's main window or
// another dialog). -1 for a template without title or with a bad item,
// or when there is no console to run it.
INT_PTR DialogBoxIndirectParamW(HINSTANCE instance, const DLGTEMPLATEW* dialogTemplate, HWND parent,
                                DLGPROC dialogProc, LPARAM initParam);
// Ends the modal loop once the current message returns. FALSE for a
// window that is not a running dialog.
BOOL EndDialog(HWND dialog, INT_PTR result);
// Null (ERROR_CONTROL_ID_NOT_FOUND) for an id the dialog lacks.
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
HWND GetParent(HWND window);
BOOL IsWindow(HWND window);
BOOL SetWindowTextW(HWND window, LPCWSTR text);
// Copies at most maxCount - 1 characters and a NUL; gives the characters copied.
int GetWindowTextW(HWND window, LPWSTR text, int maxCount);
int GetWindowTextLengthW(HWND window);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR text, int maxCount);
// Gives whether the window was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// Gives the window that had the focus.
HWND SetFocus(HWND window);
HWND GetFocus();
// Edit controls answer EM_LIMITTEXT (0 = the default of 32,767),
// EM_SETSEL (start, end; -1 end = to the end) and EM_GETSEL; every window
// answers WM_SETTEXT, WM_GETTEXT and WM_GETTEXTLENGTH.
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND window, int index);

// Shows a message box (recorded by the console host) and gives the button
// the user chose; 0 when there is no console to show it.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// ---------------------------------------------------------------- cursors

#define IDC_ARROW MAKEINTRESOURCEW(32512)
#define IDC_WAIT MAKEINTRESOURCEW(32514)

// The system cursors only (instance null); null for any other.
HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name);
// Gives the cursor shown before.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();

// ---------------------------------------------------------------- clipboard formats

// One number per name in the process (0xC000 and up), the same for names
// that differ only in case; 0 for a null or empty name.
UINT RegisterClipboardFormatW(LPCWSTR formatName);
int GetClipboardFormatNameW(UINT format, LPWSTR formatName, int maxCount);

// ---------------------------------------------------------------- global memory

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

// A block of `bytes` (zero-filled with GMEM_ZEROINIT); null when memory
// runs out. The handle of a fixed block is its address.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// Null on success, else the handle.
HGLOBAL GlobalFree(HGLOBAL memory);
LPVOID GlobalLock(HGLOBAL memory);
BOOL GlobalUnlock(HGLOBAL memory);
SIZE_T GlobalSize(HGLOBAL memory);

// ---------------------------------------------------------------- bitmaps and icons

struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    LPVOID bmBits;
};

// A bitmap of width by height pixels; `bits` holds its rows top down,
// each padded to 16 bits (or null for black). Planes must be 1; 1, 4, 8,
// 16, 24 and 32 bits per pixel.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
// FALSE for a handle that is not a live object.
BOOL DeleteObject(HGDIOBJ object);
// Fills a BITMAP for a bitmap; gives the bytes written, 0 on failure.
int GetObjectW(HGDIOBJ object, int size, LPVOID out);
HICON CreateIcon(HINSTANCE instance, int width, int height, BYTE planes, BYTE bitsPixel, const BYTE* andBits,
                 const BYTE* xorBits);
BOOL DestroyIcon(HICON icon);

// ---------------------------------------------------------------- debugger output

// Appended to the process's debugger output (mmc::DebugOutput).
void OutputDebugStringW(LPCWSTR text);
void OutputDebugStringA(LPCSTR text);
