// Thread message queues, in the process.

#include "win32/winuser.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Gives each thread a message queue, made when that thread first asks for its id, reads or waits.
// A post looks up the target's queue by thread id in a process-wide table, appends under that
// queue's own lock and wakes its waiters. The owning thread then takes messages out and dispatches
// them to the procedure registered for the message number. The table lock and a queue lock are
// never held together, so they need no order between them.
struct Queue {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<MSG> messages;
};

struct Queues {
    std::mutex mu;
    std::map<DWORD, std::shared_ptr<Queue>> byThread;
    std::map<UINT, win32::ThreadMessageProc> procs;
};

Queues& All() {
    static Queues* q = new Queues;  // outlives threads that end after main
    return *q;
}

// The calling thread's queue, made on first use and dropped when the thread ends.
struct ThreadQueue {
    ThreadQueue() : id(static_cast<DWORD>(::syscall(SYS_gettid))), queue(std::make_shared<Queue>()) {
        Queues& q = All();
        std::lock_guard g(q.mu);
        q.byThread[id] = queue;
    }
    ~ThreadQueue() {
        Queues& q = All();
        std::lock_guard g(q.mu);
        q.byThread.erase(id);
    }
    DWORD id;
    std::shared_ptr<Queue> queue;
};

ThreadQueue& Mine() {
    thread_local ThreadQueue t;
    return t;
}

bool Matches(const MSG& m, UINT lo, UINT hi) {
    if (lo == 0 && hi == 0) return true;
    // WM_QUIT passes every range, so a filtered loop still ends: 0x400 to 0x4FF lets through 0x400
    // and WM_QUIT, but not 0x500.
    return m.message == WM_QUIT || (m.message >= lo && m.message <= hi);
}

// Takes the first matching message; the queue's lock is held.
bool TakeLocked(Queue& q, LPMSG msg, UINT lo, UINT hi, bool remove) {
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (!Matches(*it, lo, hi)) continue;
        *msg = *it;
        if (remove) q.messages.erase(it);
        return true;
    }
    return false;
}

}  // namespace

DWORD GetCurrentThreadId() { return Mine().id; }

BOOL GetMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    if (msg == nullptr || window != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Queue& q = *Mine().queue;
    std::unique_lock g(q.mu);
    // The predicate itself takes the message under the lock, so *msg is filled once the wait
    // returns. A message outside the filter stays queued and the thread sleeps on.
    q.ready.wait(g, [&] { return TakeLocked(q, msg, filterMin, filterMax, true); });
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeMsg) {
    if (msg == nullptr || window != nullptr) return FALSE;
    Queue& q = *Mine().queue;
    std::lock_guard g(q.mu);
    return TakeLocked(q, msg, filterMin, filterMax, (removeMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

LRESULT DispatchMessageW(const MSG* msg) {
    if (msg == nullptr || msg->hwnd != nullptr) return 0;
    // Copied out so that the procedure runs without the table lock; it may post or register, which
    // lock the same non-recursive mutex.
    win32::ThreadMessageProc proc = nullptr;
    {
        Queues& q = All();
        std::lock_guard g(q.mu);
        auto it = q.procs.find(msg->message);
        if (it != q.procs.end()) proc = it->second;
    }
    return proc ? proc(msg->message, msg->wParam, msg->lParam) : 0;
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    // Shared ownership keeps the queue alive through the push and notify, even if its thread ends
    // after the lookup.
    std::shared_ptr<Queue> target;
    {
        Queues& q = All();
        std::lock_guard g(q.mu);
        auto it = q.byThread.find(threadId);
        if (it != q.byThread.end()) target = it->second;
    }
    if (!target) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    {
        std::lock_guard g(target->mu);
        target->messages.push_back(MSG{nullptr, message, wParam, lParam, 0, {0, 0}});
    }
    target->ready.notify_all();
    return TRUE;
}

void PostQuitMessage(int exitCode) {
    // GetCurrentThreadId makes the queue if need be, so the lookup finds it. The quit lands behind
    // messages already posted.
    PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE*, BOOL, DWORD milliseconds, DWORD) {
    if (count != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Queue& q = *Mine().queue;
    std::unique_lock g(q.mu);
    // Messages that were queued before the call count too, and none is removed; a timeout of 0
    // just tests the queue.
    const auto any = [&] { return !q.messages.empty(); };
    if (milliseconds == INFINITE) {
        q.ready.wait(g, any);
        return WAIT_OBJECT_0;
    }
    return q.ready.wait_for(g, std::chrono::milliseconds(milliseconds), any) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

namespace win32 {

// One procedure per message number serves all threads; registering again replaces it, and null
// removes it.
void RegisterThreadMessageProc(UINT msg, ThreadMessageProc proc) {
    Queues& q = All();
    std::lock_guard g(q.mu);
    if (proc) q.procs[msg] = proc;
    else q.procs.erase(msg);
}

}  // namespace win32
