// Shared between the kernel's state and its routines.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "kernel/ntddk.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kernel {

class KernelState;

// The calling thread's interrupt level. The variable's address also names
// the thread to the spin locks (unique among live threads, cheaper to get
// than a thread id).
inline constinit thread_local KIRQL t_irql = PASSIVE_LEVEL;
inline KIRQL& ThreadIrql() { return t_irql; }
inline uintptr_t ThreadToken() { return reinterpret_cast<uintptr_t>(&t_irql); }

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// A test-and-test-and-set word. A waiter reads until the word looks free
// before trying again, backing off exponentially between reads, and yields
// its processor once it has spun for a while: tests run more threads than
// there are processors, and a holder that lost its processor must get it
// back.
//
// The backoff a thread needed is where its next wait starts (halved each
// time the wait was short): under sustained contention waiters read the
// word rarely, and the holder keeps its cache lines for a run of critical
// sections instead of handing them over at every release, which is what
// keeps many threads' throughput near one thread's.
class SpinWord {
public:
    bool TryLock() { return word_.exchange(1, std::memory_order_acquire) == 0; }
    void Lock() {
        if (!TryLock()) LockContended();
    }
    void Unlock() { word_.store(0, std::memory_order_release); }
    bool Held() const { return word_.load(std::memory_order_acquire) != 0; }

private:
    static inline constinit thread_local unsigned t_backoff = 1;

    void LockContended() {
        unsigned backoff = t_backoff;
        unsigned spun = 0;
        for (;;) {
            while (word_.load(std::memory_order_relaxed) != 0) {
                if (spun < kSpinsBeforeYield) {
                    for (unsigned i = 0; i < backoff; ++i) CpuRelax();
                    spun += backoff;
                    if (backoff < kMaxBackoff) backoff <<= 1;
                } else {
                    std::this_thread::yield();
                }
            }
            if (TryLock()) {
                t_backoff = backoff > 1 ? backoff >> 1 : 1;
                return;
            }
        }
    }

    static constexpr unsigned kMaxBackoff = 4096;
    static constexpr unsigned kSpinsBeforeYield = 1u << 14;
    std::atomic<uint32_t> word_{0};
};

// What a KSPIN_LOCK's Private points at. On its own cache line: the driver's
// lock is the most contended word of a host.
struct alignas(64) SpinLockObject {
    SpinWord word;
    std::atomic<uintptr_t> owner{0};  // ThreadToken() of the holder, 0 when free
    KernelState* kernel = nullptr;
};

// ---------------------------------------------------------------- lookaside

// Header in front of each entry a lookaside list takes from the pool itself
// (lists without routines of their own). It names the list, tells whether
// the entry is cached or handed out (a second free is caught), and chains
// every entry of the list so that host teardown can free leaked ones.
struct alignas(16) LookasideEntryHeader {
    struct LookasideObject* owner;
    uint32_t magic;
    uint32_t handedOut;  // 1 while the caller has the entry
    LookasideEntryHeader* prev;  // every entry of the list
    LookasideEntryHeader* next;
    LookasideEntryHeader* cacheNext;  // the list's cache
};
static_assert(sizeof(LookasideEntryHeader) % 16 == 0, "entries stay 16-byte aligned");
constexpr uint32_t kLookasideMagic = 0x4B4F4F4C;  // "LOOK"

// A stack of cached entries under a word of its own, with the counters of
// what was handed out through it. On a cache line of its own.
struct alignas(64) LookasideStack {
    SpinWord guard;
    uint32_t cached = 0;
    void* top = nullptr;  // header of the first cached entry (own entries) or the entry (custom routines)
    // Written under the guard, read without it by the accounting. An entry
    // may come out of one stack and go back to another: a stack's handedOut
    // may go below zero, the sum over the list's stacks cannot.
    std::atomic<int64_t> handedOut{0};     // entries the callers hold now
    std::atomic<uint64_t> allocations{0};  // entries handed out since the list began
    std::atomic<uint64_t> attempts{0};     // allocation attempts the pool did not count
};

// The simulation's side of an NPAGED_LOOKASIDE_LIST. As the kernel keeps
// per-processor lists in front of a shared one, each thread takes and gives
// back entries through a small stack of its own group of threads (so that
// threads on different processors do not share a cache line for every
// entry), which refills from and overflows to the list's shared stack; only
// a miss of both, or an overflow of both, reaches the allocator. Neither the
// host's pool lock nor its accounting map is on the way.
struct LookasideObject {
    static constexpr uint32_t kStacks = 32;
    LookasideStack stacks[kStacks];  // by thread (LookasideThreadStack())
    LookasideStack shared;           // its guard also guards `all`
    std::atomic<bool> retired{false};  // ExDeleteNPagedLookasideList ran; entries may still be out

    KernelState* kernel = nullptr;
    ULONG tag = 0;
    ULONG size = 0;
    uint32_t stackDepth = 0;   // per thread group
    uint32_t sharedDepth = 0;  // the shared stack
    PALLOCATE_FUNCTION allocate = nullptr;  // custom routines: entries are theirs, not counted here
    PFREE_FUNCTION free = nullptr;
    LookasideEntryHeader all{};  // sentinel of the chain of every own entry

    bool Custom() const { return allocate != nullptr || free != nullptr; }
};

// ---------------------------------------------------------------- error log

// The error-log entry handed to the driver follows this header in one pool block.
struct ErrorLogHeader {
    uint32_t magic;
    uint32_t size;
    const void* ioObject;
};
constexpr uint32_t kErrorLogMagic = 0x474C4F45;  // "EOLG"
constexpr size_t kErrorLogHeaderBytes = 32;      // keeps the entry 16-byte aligned

}  // namespace kernel
