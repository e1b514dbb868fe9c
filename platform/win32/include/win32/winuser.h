// Thread message queues: the part of the window manager that a program's
// message loop uses.
//
// Every thread has a queue, made on first use. Messages posted to a thread
// (PostThreadMessageW, PostQuitMessage) carry no window; DispatchMessageW
// hands such a message to the procedure registered for its number with
// RegisterThreadMessageProc, the stand-in for the hidden window that COM
// keeps in a single-threaded apartment (calls into the apartment are posted
// to its thread and run when its loop dispatches them). The queue lives in
// the process: no channel call is made.
#pragma once

#include "win32/winbase.h"

using HWND = struct HWND__*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
using LPMSG = MSG*;

#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444
#endif

#define WM_NULL 0x0000
#define WM_QUIT 0x0012
#define WM_USER 0x0400
#define WM_APP 0x8000

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

#define QS_POSTMESSAGE 0x0008
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_ALLINPUT 0x04FF

// WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_FAILED and INFINITE come from winbase.h.

DWORD GetCurrentThreadId();

// Waits for a message and removes it: TRUE for a message, 0 for WM_QUIT
// (its exit code in wParam), -1 for a window filter other than null, which
// this queue cannot serve. Filters of message numbers (min, max) are
// honoured; 0, 0 takes every message.
BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
// The first message if there is one (removed with PM_REMOVE); FALSE at once
// when the queue is empty.
BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg);
// Runs the procedure registered for the message's number; 0 when none.
LRESULT DispatchMessageW(const MSG* msg);
// Nothing to translate without a keyboard: FALSE.
BOOL TranslateMessage(const MSG* msg);
// Appends a message to the thread's queue; FALSE with
// ERROR_INVALID_THREAD_ID when no thread of this process has that id.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Posts WM_QUIT with the exit code to the calling thread.
void PostQuitMessage(int exitCode);
// Waits until the thread's queue holds a message (0 + count: the first
// handle index past the handles, here WAIT_OBJECT_0 since no handles are
// waited on) or the time runs out (WAIT_TIMEOUT). Handles are not
// supported: a non-zero count is WAIT_FAILED with ERROR_INVALID_PARAMETER.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);

namespace win32 {

// What DispatchMessageW runs for a message posted to a thread.
using ThreadMessageProc = LRESULT (*)(UINT msg, WPARAM wParam, LPARAM lParam);
// Registers (null removes) the procedure for a message number.
void RegisterThreadMessageProc(UINT msg, ThreadMessageProc proc);

}  // namespace win32
