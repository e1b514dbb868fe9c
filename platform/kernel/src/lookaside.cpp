// Non-paged lookaside lists, as the kernel keeps them: a freed entry goes to
// the list's cache, up to the list's depth, and the next allocation takes it
// back without the pool. Only a miss (empty cache) or an overflow (full
// cache) reaches the allocator; neither the host's pool lock nor its
// accounting map is on the way of a hit (internal.h: LookasideObject).
//
// What the tests rely on stays: entries handed out are counted per tag (an
// entry still out when the list is deleted, or when the host goes, is a
// leak under the list's tag), every allocation counts as an attempt, fresh
// entries are filled with 0xCD, and while a "fail the n-th allocation" rule
// is armed every lookaside allocation goes through it, cached entry or not.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

#include "internal.h"
#include "kernel/kernel_state.h"

using kernel::KernelState;
using kernel::LookasideEntryHeader;
using kernel::LookasideObject;
using kernel::LookasideStack;

namespace {

// The depth a busy list reaches on Windows (which starts a list at 4 and
// lets it grow to 256 while it misses). The simulation has no balance-set
// manager to adjust it and keeps the largest at once for the shared stack.
constexpr uint32_t kSharedDepth = 256;
constexpr uint32_t kThreadStackDepth = 32;
constexpr size_t kLine = 64;
constexpr unsigned char kFreshFill = 0xCD;
constexpr unsigned char kFreedFill = 0xDD;

// The stack of the calling thread's group: threads are numbered as they
// first use a list, so that up to kStacks threads at once have one each.
uint32_t ThreadStack() {
    static std::atomic<uint32_t> next{0};
    static constinit thread_local uint32_t mine = UINT32_MAX;
    if (mine == UINT32_MAX) mine = next.fetch_add(1, std::memory_order_relaxed) % LookasideObject::kStacks;
    return mine;
}

void* EntryOf(LookasideEntryHeader* header) { return header + 1; }
LookasideEntryHeader* HeaderOf(void* entry) { return static_cast<LookasideEntryHeader*>(entry) - 1; }

// The chain of every own entry of the list (shared guard held).
void Link(LookasideObject* list, LookasideEntryHeader* h) {
    h->prev = &list->all;
    h->next = list->all.next;
    list->all.next->prev = h;
    list->all.next = h;
}
void Unlink(LookasideEntryHeader* h) {
    h->prev->next = h->next;
    h->next->prev = h->prev;
}

// Counters are written under their stack's guard only: a plain add is enough.
template <typename T>
void Bump(std::atomic<T>& counter, T by) {
    counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Pushes and pops (guard held). Own entries link through their header and
// are poisoned while cached, so that a use after free stays visible to
// AddressSanitizer; entries of custom routines link through their first word.
void Push(const LookasideObject* list, LookasideStack& s, void* entry) {
    if (list->Custom()) {
        *static_cast<void**>(entry) = s.top;
        s.top = entry;
    } else {
        LookasideEntryHeader* h = HeaderOf(entry);
        ASAN_POISON_MEMORY_REGION(entry, list->size);
        h->cacheNext = static_cast<LookasideEntryHeader*>(s.top);
        s.top = h;
    }
    ++s.cached;
}

void* Pop(const LookasideObject* list, LookasideStack& s) {
    if (s.top == nullptr) return nullptr;
    void* entry;
    if (list->Custom()) {
        entry = s.top;
        s.top = *static_cast<void**>(entry);
    } else {
        auto* h = static_cast<LookasideEntryHeader*>(s.top);
        s.top = h->cacheNext;
        entry = EntryOf(h);
        ASAN_UNPOISON_MEMORY_REGION(entry, list->size);
    }
    --s.cached;
    return entry;
}

void ReleaseOwnEntry(LookasideObject* list, LookasideEntryHeader* h) {
    h->magic = 0;
    std::memset(EntryOf(h), kFreedFill, list->size);
    std::free(h);
}

// Hands a block back the way the list's routines want it.
void ReleaseCustomEntry(LookasideObject* list, void* entry) {
    if (list->free != nullptr) list->free(entry);
    else list->kernel->Free(entry, 0, false);
}

void* AllocateCustomEntry(LookasideObject* list) {
    return list->allocate ? list->allocate(NonPagedPool, list->size, list->tag)
                          : list->kernel->Allocate(NonPagedPool, list->size, list->tag);
}

[[noreturn]] void BadEntry(const char* why, PNPAGED_LOOKASIDE_LIST list, PVOID entry) {
    std::fprintf(stderr, "ExFreeToNPagedLookasideList: %s\n", why);
    KeBugCheckEx(BAD_POOL_CALLER, 0x9A, reinterpret_cast<ULONG_PTR>(list), reinterpret_cast<ULONG_PTR>(entry), 0);
}

// Puts an entry in the thread's stack, else in the shared one; returns
// false when both are full, or the list is deleted: the caller then frees
// the entry, which (an own entry) has left the list's chain.
bool Cache(LookasideObject* list, LookasideStack& mine, void* entry) {
    if (!list->retired.load(std::memory_order_relaxed) && mine.cached < list->stackDepth) {
        Push(list, mine, entry);
        return true;
    }
    list->shared.guard.Lock();
    const bool room = !list->retired.load(std::memory_order_relaxed) && list->shared.cached < list->sharedDepth;
    if (room) Push(list, list->shared, entry);
    else if (!list->Custom()) Unlink(HeaderOf(entry));
    list->shared.guard.Unlock();
    return room;
}

// Returns an own entry to the list; its header says which list it belongs to.
void FreeOwnEntry(LookasideObject* list, PNPAGED_LOOKASIDE_LIST driverList, PVOID entry) {
    LookasideEntryHeader* h = HeaderOf(entry);
    if (h->magic != kernel::kLookasideMagic || h->owner != list)
        BadEntry("the entry is not one of this list's", driverList, entry);
    LookasideStack& mine = list->stacks[ThreadStack()];
    mine.guard.Lock();
    if (!h->handedOut) {
        mine.guard.Unlock();
        BadEntry("the entry is freed twice", driverList, entry);
    }
    h->handedOut = 0;
    Bump<int64_t>(mine.handedOut, -1);
    const bool cached = Cache(list, mine, entry);
    mine.guard.Unlock();
    if (!cached) ReleaseOwnEntry(list, h);
}

}  // namespace

// ---------------------------------------------------------------- the host's side

namespace kernel {

void KernelState::RegisterLookaside(LookasideObject* list) {
    std::lock_guard<std::mutex> lock(mu_);
    lookasides_.push_back(list);
}

void KernelState::RetireLookaside(LookasideObject* list) {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t out = 0;
    for (LookasideStack& s : list->stacks) {
        if (!list->Custom()) tags_[list->tag].allocations += s.allocations.exchange(0, std::memory_order_relaxed);
        attempts_ += s.attempts.exchange(0, std::memory_order_relaxed);
        out += s.handedOut.load(std::memory_order_relaxed);
    }
    if (out != 0) return;  // kept for the leak report
    for (auto it = lookasides_.begin(); it != lookasides_.end(); ++it) {
        if (*it == list) {
            lookasides_.erase(it);
            break;
        }
    }
    delete list;
}

uint64_t KernelState::LookasideAttemptsLocked() const {
    uint64_t total = 0;
    for (const LookasideObject* list : lookasides_)
        for (const LookasideStack& s : list->stacks) total += s.attempts.load(std::memory_order_relaxed);
    return total;
}

std::map<ULONG, TagUsage> KernelState::TagsWithLookasideLocked() const {
    std::map<ULONG, TagUsage> tags = tags_;
    for (const LookasideObject* list : lookasides_) {
        if (list->Custom()) continue;  // its routines' pool blocks are counted by the pool
        int64_t out = 0;
        uint64_t allocations = 0;
        for (const LookasideStack& s : list->stacks) {
            out += s.handedOut.load(std::memory_order_relaxed);
            allocations += s.allocations.load(std::memory_order_relaxed);
        }
        if (out <= 0 && allocations == 0) continue;
        const size_t n = out > 0 ? static_cast<size_t>(out) : 0;
        TagUsage& u = tags[list->tag];
        u.count += n;
        u.bytes += n * list->size;
        u.nonPagedCount += n;
        u.nonPagedBytes += n * list->size;
        u.allocations += allocations;
    }
    return tags;
}

void KernelState::DestroyLookasidesLocked() {
    for (LookasideObject* list : lookasides_) {
        if (!list->Custom()) {
            // Cached and leaked entries alike: the host is gone.
            for (LookasideEntryHeader* h = list->all.next; h != &list->all;) {
                LookasideEntryHeader* next = h->next;
                ASAN_UNPOISON_MEMORY_REGION(EntryOf(h), list->size);
                std::free(h);
                h = next;
            }
        }
        // A list with routines of its own keeps pool blocks, which the pool frees.
        delete list;
    }
    lookasides_.clear();
}

}  // namespace kernel

// ---------------------------------------------------------------- the routines

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate, PFREE_FUNCTION free,
                                     ULONG /*flags*/, SIZE_T size, ULONG tag, USHORT /*depth*/) {
    KernelState& k = KernelState::Current("ExInitializeNPagedLookasideList");
    auto* object = new LookasideObject;
    object->kernel = &k;
    object->tag = tag;
    object->size = static_cast<ULONG>(size);
    object->allocate = allocate;
    object->free = free;
    // An entry of the list's own routines carries the cache's link in its
    // first word, as on Windows: one smaller than a pointer is not cached.
    const bool cacheable = !object->Custom() || size >= sizeof(void*);
    object->stackDepth = cacheable ? kThreadStackDepth : 0;
    object->sharedDepth = cacheable ? kSharedDepth : 0;
    object->all.prev = object->all.next = &object->all;
    k.RegisterLookaside(object);
    list->Private = object;
    list->Size = static_cast<ULONG>(size);
    list->Tag = tag;
    list->Depth = static_cast<USHORT>(object->sharedDepth);  // the depth argument is reserved, as on Windows
    list->Allocate = allocate;
    list->Free = free;
}

void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
    auto* object = static_cast<LookasideObject*>(list->Private);
    if (object == nullptr) return;
    list->Private = nullptr;
    object->retired.store(true, std::memory_order_relaxed);
    // The cached entries go back to the pool (or to the list's own routine).
    LookasideStack drained;
    auto drain = [object, &drained](LookasideStack& s) {
        s.guard.Lock();
        while (void* entry = Pop(object, s)) Push(object, drained, entry);
        s.guard.Unlock();
    };
    for (LookasideStack& s : object->stacks) drain(s);
    drain(object->shared);
    while (void* entry = Pop(object, drained)) {
        if (object->Custom()) {
            ReleaseCustomEntry(object, entry);
        } else {
            object->shared.guard.Lock();
            Unlink(HeaderOf(entry));
            object->shared.guard.Unlock();
            ReleaseOwnEntry(object, HeaderOf(entry));
        }
    }
    object->kernel->RetireLookaside(object);
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list) {
    auto* object = static_cast<LookasideObject*>(list->Private);
    if (object == nullptr) {
        std::fprintf(stderr, "ExAllocateFromNPagedLookasideList: the list is not initialised\n");
        KeBugCheckEx(BAD_POOL_CALLER, 0x99, reinterpret_cast<ULONG_PTR>(list), 0, 0);
    }
    KernelState& k = *object->kernel;
    const bool custom = object->Custom();
    bool counted = false;  // the attempt is already counted by the pool
    if (k.FailureArmed()) {
        // Every allocation meets the rule: a list with its own routine
        // allocates from the pool through it, the others ask the rule here.
        if (custom) return AllocateCustomEntry(object);
        if (k.RefuseInjected(object->tag)) return nullptr;
        counted = true;
    }

    LookasideStack& mine = object->stacks[ThreadStack()];
    mine.guard.Lock();
    void* entry = Pop(object, mine);
    if (entry == nullptr) {
        object->shared.guard.Lock();
        entry = Pop(object, object->shared);
        object->shared.guard.Unlock();
    }
    if (entry != nullptr) {
        if (!custom) {
            HeaderOf(entry)->handedOut = 1;
            Bump<int64_t>(mine.handedOut, 1);
            Bump<uint64_t>(mine.allocations, 1);
            if (!counted) Bump<uint64_t>(mine.attempts, 1);
        }
        mine.guard.Unlock();
        return entry;
    }
    mine.guard.Unlock();

    // A miss: a new entry from the pool.
    if (custom) return AllocateCustomEntry(object);
    // On a cache-line boundary: header and entry start on one line, and no
    // entry shares a line with another.
    const size_t bytes = (sizeof(LookasideEntryHeader) + object->size + kLine - 1) / kLine * kLine;
    auto* h = static_cast<LookasideEntryHeader*>(std::aligned_alloc(kLine, bytes));
    if (h != nullptr) {
        std::memset(EntryOf(h), kFreshFill, object->size);  // pool memory is not zeroed
        h->owner = object;
        h->magic = kernel::kLookasideMagic;
        h->handedOut = 1;
        h->cacheNext = nullptr;
        object->shared.guard.Lock();
        Link(object, h);
        object->shared.guard.Unlock();
    }
    mine.guard.Lock();
    if (h != nullptr) {
        Bump<int64_t>(mine.handedOut, 1);
        Bump<uint64_t>(mine.allocations, 1);
    }
    if (!counted) Bump<uint64_t>(mine.attempts, 1);
    mine.guard.Unlock();
    return h != nullptr ? EntryOf(h) : nullptr;
}

void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry) {
    auto* object = static_cast<LookasideObject*>(list->Private);
    if (object == nullptr) {
        // The list is deleted: a list with routines of its own frees through
        // them; an entry of the list's own finds its list in its header.
        if (list->Free != nullptr) {
            list->Free(entry);
            return;
        }
        if (list->Allocate != nullptr) {
            KernelState::Current("ExFreeToNPagedLookasideList").Free(entry, 0, false);
            return;
        }
        LookasideEntryHeader* h = entry ? HeaderOf(entry) : nullptr;
        if (h == nullptr || h->magic != kernel::kLookasideMagic) BadEntry("the list is not initialised", list, entry);
        FreeOwnEntry(h->owner, list, entry);
        return;
    }
    if (entry == nullptr) BadEntry("no entry", list, entry);
    if (!object->Custom()) {
        FreeOwnEntry(object, list, entry);
        return;
    }
    LookasideStack& mine = object->stacks[ThreadStack()];
    mine.guard.Lock();
    const bool cached = Cache(object, mine, entry);
    mine.guard.Unlock();
    if (!cached) ReleaseCustomEntry(object, entry);
}
