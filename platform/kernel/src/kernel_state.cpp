// One simulated host's kernel: pool accounting, clock, work queue, objects.
#include "kernel/kernel_state.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "nt/ntdef.h"
#include "wmi_providers.h"

namespace kernel {

namespace {

// Keeps a host's state in maps under one mutex, mu_, while the clock runs on atomics in hot_.
// Device, file, driver and extension memory comes from Allocate and goes back through FreeLocked,
// so a forgotten object shows up in LeakReport as a leaked block. Methods whose names end in
// Locked expect mu_ to be held. The others take it themselves, and because the mutex is not
// recursive, object code calls Allocate before it locks. Work items run with mu_ released, so
// their routines can call back in. Misuse such as a double free or a reference to a dead object
// ends in a bug check.
constexpr LONGLONG kUnixEpochIn1601 = 116444736000000000LL;  // 1970-01-01 in 100 ns units since 1601
constexpr LONGLONG kVirtualStart = 132223104000000000LL;     // 2020-01-01 00:00 UTC
constexpr unsigned char kFreshFill = 0xCD;  // pool memory is not zeroed: make reliance on it visible
constexpr unsigned char kFreedFill = 0xDD;

// Alignment and size step of the cache-aligned blocks. It must stay a power of two, because
// Allocate rounds with a mask.
constexpr SIZE_T kCacheLine = 64;

// The cache-aligned blocks live in regions of their own, carved in order
// and reused by size, as the kernel's pool keeps its blocks together
// rather than among the rest of the host's memory. The sanitizer builds
// take each block from the heap instead, so that the sanitizers watch it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KERNEL_POOL_REGIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KERNEL_POOL_REGIONS 0
#endif
#endif
#ifndef KERNEL_POOL_REGIONS
// Reached when neither sanitizer test above defined the macro, so ordinary builds carve regions.
#define KERNEL_POOL_REGIONS 1
#endif
// 2 MiB, used as both size and alignment of a region, so that one large page can back it.
constexpr size_t kRegionBytes = size_t{2} << 20;
// 128 KiB. Bigger blocks go to aligned_alloc, so the tail given up when a region runs out is
// always smaller than a sixteenth of it.
constexpr size_t kLargestPooled = kRegionBytes / 16;

// The pool type is read as bits: 1 marks paged and 4 cache-aligned, so a value of 5 is both.
bool IsPaged(POOL_TYPE type) { return (static_cast<int>(type) & 1) != 0; }
bool IsCacheAligned(POOL_TYPE type) { return (static_cast<int>(type) & 4) != 0; }

[[noreturn]] void Stop(const char* why, ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    std::fprintf(stderr, "%s\n", why);
    KeBugCheckEx(code, p1, p2, p3, p4);
}

}  // namespace

KernelState::KernelState(std::string hostName)
    : hostName_(std::move(hostName)), wmi_(std::make_unique<WmiProviders>()) {
    // Zero point of InterruptTime() while the real clock is in use.
    hot_.bootReal = std::chrono::steady_clock::now();
}

KernelState::~KernelState() {
    // The worker has to finish first: the items it still runs may free blocks that would otherwise
    // be reported as leaks, and they need the maps cleared below.
    Shutdown();
    std::string report = LeakReport();
    if (!report.empty()) std::fprintf(stderr, "%s", report.c_str());
    // Taken only now, since Shutdown and LeakReport lock mu_ themselves.
    std::lock_guard<std::mutex> lock(mu_);
    DestroyLookasidesLocked();
    for (auto& [p, block] : blocks_) {
        // A pooled block lies inside a region and was never a heap pointer of its own; its memory
        // goes with the region below.
        if (!block.pooled) std::free(p);
    }
    blocks_.clear();
    for (void* region : alignedRegions_) std::free(region);
    alignedRegions_.clear();
    alignedFree_.clear();
    for (void* l : spinLocks_) delete static_cast<SpinLockObject*>(l);
    spinLocks_.clear();
}

void KernelState::NoHost(const char* routine) {
    std::fprintf(stderr, "kernel: %s called on a thread bound to no host (bind one with host::HostScope)\n", routine);
    std::fflush(stderr);
    std::abort();
}

// ---------------------------------------------------------------- pool

void* KernelState::Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool injectable) {
    bool paged = IsPaged(type);
    if (paged && ThreadIrql() > APC_LEVEL)
        Stop("ExAllocatePoolWithTag: paged pool requested above APC_LEVEL", BAD_POOL_CALLER, 0x08, ThreadIrql(),
             type, tag);
    std::lock_guard<std::mutex> lock(mu_);
    ++attempts_;
    if (injectable && RefuseLocked(tag)) return nullptr;
    // A request for 0 bytes still gets an address of its own to be freed by, while the accounting
    // records 0 bytes.
    const SIZE_T size = bytes != 0 ? bytes : 1;
    // Rounds up to whole cache lines: 100 bytes give 163 with the low six bits cleared, which is
    // 128; 64 stays 64.
    const size_t rounded = (size + kCacheLine - 1) & ~(kCacheLine - 1);
    // Stays 0 for heap blocks. For region blocks it holds the rounded size, which tells FreeLocked
    // which free list the block returns to.
    size_t pooled = 0;
    void* p = nullptr;
    if (!IsCacheAligned(type)) {
        p = std::malloc(size);
    } else if (KERNEL_POOL_REGIONS && rounded <= kLargestPooled) {
        p = AllocateAlignedLocked(rounded);
        pooled = rounded;
    } else {
        p = std::aligned_alloc(kCacheLine, rounded);
    }
    // Leaves before the accounting, so a failed request counts as an attempt but never as a block.
    if (p == nullptr) return nullptr;
    std::memset(p, kFreshFill, bytes);
    blocks_[p] = Block{bytes, tag, paged, pooled};
    TagUsage& u = tags_[tag];
    ++u.count;
    u.bytes += bytes;
    ++u.allocations;
    if (paged) {
        ++u.pagedCount;
        u.pagedBytes += bytes;
    } else {
        ++u.nonPagedCount;
        u.nonPagedBytes += bytes;
    }
    return p;
}

// Needs mu_ held and p present in blocks_: the lookup result is used unchecked, so Free tests the
// address first and the object code passes blocks it got from Allocate.
void KernelState::FreeLocked(void* p) {
    auto it = blocks_.find(p);
    const Block& b = it->second;
    // The tag's entry stays after its last block has gone, which keeps its allocation and failure
    // totals; reports skip entries with a count of 0.
    TagUsage& u = tags_[b.tag];
    --u.count;
    u.bytes -= b.bytes;
    if (b.paged) {
        --u.pagedCount;
        u.pagedBytes -= b.bytes;
    } else {
        --u.nonPagedCount;
        u.nonPagedBytes -= b.bytes;
    }
    std::memset(p, kFreedFill, b.bytes);
    if (b.pooled) {
        alignedFree_[b.pooled].push_back(p);
    } else {
        std::free(p);
    }
    // Must come last, because b refers into the entry erased here.
    blocks_.erase(it);
}

void* KernelState::AllocateAlignedLocked(size_t rounded) {
    // Free lists match by exact rounded size: a freed 128-byte block serves only later 128-byte
    // requests and is never split or merged. The block freed last is reused first.
    std::vector<void*>& reusable = alignedFree_[rounded];
    if (!reusable.empty()) {
        void* p = reusable.back();
        reusable.pop_back();
        return p;
    }
    // When the current region cannot hold the block, its tail is abandoned and a new region
    // begins. Regions start aligned and every carved size is a multiple of 64, so each block is
    // cache-aligned without further work.
    if (regionNext_ == nullptr || static_cast<size_t>(regionEnd_ - regionNext_) < rounded) {
        void* region = std::aligned_alloc(kRegionBytes, kRegionBytes);
        if (region == nullptr) return nullptr;
        // Large pages where the system gives them, as for the kernel's pool.
        (void)madvise(region, kRegionBytes, MADV_HUGEPAGE);
        alignedRegions_.push_back(region);
        regionNext_ = static_cast<char*>(region);
        regionEnd_ = regionNext_ + kRegionBytes;
    }
    void* p = regionNext_;
    regionNext_ += rounded;
    return p;
}

// The address must be the start of a live block. A freed block has left blocks_, so a second free
// stops here unless the address has been handed out again.
void KernelState::Free(void* p, ULONG tag, bool checkTag) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = blocks_.find(p);
    if (it == blocks_.end())
        Stop("ExFreePool: the address is not an allocation of this host's pool", BAD_POOL_CALLER, 0x46,
             reinterpret_cast<ULONG_PTR>(p), 0, 0);
    if (checkTag && it->second.tag != tag) {
        std::fprintf(stderr, "ExFreePoolWithTag: block tagged %s freed with tag %s\n", TagName(it->second.tag).c_str(),
                     TagName(tag).c_str());
        KeBugCheckEx(BAD_POOL_CALLER, 0x0A, reinterpret_cast<ULONG_PTR>(p), it->second.tag, tag);
    }
    // Checked after the lookup because the block's record, not the caller, says whether it is
    // paged.
    if (it->second.paged && ThreadIrql() > APC_LEVEL)
        Stop("ExFreePool: paged pool freed above APC_LEVEL", BAD_POOL_CALLER, 0x09, ThreadIrql(),
             reinterpret_cast<ULONG_PTR>(p), 0);
    FreeLocked(p);
}

// Decides one attempt against the rule. With n = 3, the first two matching attempts take remaining
// from 3 to 1 and pass, and the third is refused. Attempts with another tag do not count down; a
// rule with tag 0 matches every tag.
bool KernelState::RefuseLocked(ULONG tag) {
    if (!fail_.active || (fail_.tag != 0 && fail_.tag != tag)) return false;
    if (fail_.remaining > 1) {
        --fail_.remaining;
        return false;
    }
    // A one-shot rule disarms itself here. A sticky one keeps remaining at 1, so each later
    // matching attempt is refused too.
    if (!fail_.sticky) SetRuleLocked(FailRule{});
    ++tags_[tag].failures;
    return true;
}

// Counts an attempt and applies the rule as Allocate does, but takes no memory. True means the
// attempt is to fail.
bool KernelState::RefuseInjected(ULONG tag) {
    std::lock_guard<std::mutex> lock(mu_);
    ++attempts_;
    return RefuseLocked(tag);
}

// Every change of rule goes through here, so that failArmed, an atomic that can be read without
// mu_, keeps matching fail_.active. Relaxed order is enough because the rule itself is read under
// mu_.
void KernelState::SetRuleLocked(const FailRule& rule) {
    fail_ = rule;
    hot_.failArmed.store(rule.active, std::memory_order_relaxed);
}

// Refuses the n-th matching attempt from now, once. The new rule replaces the one in force, and n
// = 0 just disarms.
void KernelState::FailAllocation(uint64_t n, ULONG tag) {
    std::lock_guard<std::mutex> lock(mu_);
    SetRuleLocked(FailRule{n != 0, false, n, tag});
}

// Refuses the n-th matching attempt and those after it, until the rule is replaced or cleared.
void KernelState::FailAllocationsFrom(uint64_t n, ULONG tag) {
    std::lock_guard<std::mutex> lock(mu_);
    SetRuleLocked(FailRule{n != 0, true, n, tag});
}

void KernelState::ClearAllocationFailures() {
    std::lock_guard<std::mutex> lock(mu_);
    SetRuleLocked(FailRule{});
}

uint64_t KernelState::AllocationAttempts() const {
    std::lock_guard<std::mutex> lock(mu_);
    return attempts_ + LookasideAttemptsLocked();
}

// True only for the start address of a live block with this very tag; an address inside a block
// does not match.
bool KernelState::OwnsBlock(const void* p, ULONG tag) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = blocks_.find(const_cast<void*>(p));
    return it != blocks_.end() && it->second.tag == tag;
}

size_t KernelState::Outstanding() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t total = 0;
    for (const auto& [tag, u] : TagsWithLookasideLocked()) total += u.count;
    return total;
}

size_t KernelState::OutstandingBytes() const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t total = 0;
    for (const auto& [tag, u] : TagsWithLookasideLocked()) total += u.bytes;
    return total;
}

size_t KernelState::OutstandingByTag(ULONG tag) const { return Usage(tag).count; }

TagUsage KernelState::Usage(ULONG tag) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto tags = TagsWithLookasideLocked();
    auto it = tags.find(tag);
    return it == tags.end() ? TagUsage{} : it->second;
}

// Reads the tag from its low byte up, the order in which its characters lie in memory: 0x4B4F4F4C
// gives LOOK. Bytes outside printable ASCII become dots, so tag 0 gives four dots.
std::string KernelState::TagName(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return s;
}

// An empty string means nothing is outstanding, which the destructor relies on to stay silent.
// Blocks, spin locks and WMI providers are tested separately, so lines for the latter two can
// appear without a pool leak.
std::string KernelState::LeakReport() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string report;
    char line[160];
    const std::map<ULONG, TagUsage> tags = TagsWithLookasideLocked();
    size_t count = 0, bytes = 0;
    for (const auto& [tag, u] : tags) {
        count += u.count;
        bytes += u.bytes;
    }
    if (count != 0) {
        std::snprintf(line, sizeof line, "Pool leaks on host %s: %zu allocation(s), %zu bytes\n", hostName_.c_str(),
                      count, bytes);
        report += line;
        for (const auto& [tag, u] : tags) {
            if (u.count == 0) continue;
            std::snprintf(line, sizeof line, "  tag %s: %zu allocation(s), %zu bytes (%zu non-paged, %zu paged)\n",
                          TagName(tag).c_str(), u.count, u.bytes, u.nonPagedCount, u.pagedCount);
            report += line;
        }
    }
    if (!spinLocks_.empty()) {
        std::snprintf(line, sizeof line, "Spin locks never uninitialised on host %s: %zu\n", hostName_.c_str(),
                      spinLocks_.size());
        report += line;
    }
    if (const size_t wmi = wmi_->Registered(); wmi != 0) {
        std::snprintf(line, sizeof line, "WMI providers never deregistered on host %s: %zu\n", hostName_.c_str(), wmi);
        report += line;
    }
    return report;
}

WmiBlocks& KernelState::Wmi() { return *wmi_; }

// A lock still in the set at teardown is deleted by the destructor as a SpinLockObject, so one
// that has been freed elsewhere must be taken out first.
void KernelState::TrackSpinLock(void* lockObject, bool live) {
    std::lock_guard<std::mutex> lock(mu_);
    if (live) spinLocks_.insert(lockObject);
    else spinLocks_.erase(lockObject);
}

size_t KernelState::LiveSpinLocks() const {
    std::lock_guard<std::mutex> lock(mu_);
    return spinLocks_.size();
}

// ---------------------------------------------------------------- clock

void KernelState::UseVirtualClock(bool on) {
    std::lock_guard<std::mutex> lock(mu_);  // one switch at a time
    // The start time is stored before the flag, so a reader that sees the virtual clock on also
    // sees a valid time. Turning it on when it is already on keeps the time reached; turning it
    // off and on again starts over at kVirtualStart.
    if (on && !hot_.isVirtual.load()) hot_.virtualNow.store(kVirtualStart);
    hot_.isVirtual.store(on);
}

bool KernelState::VirtualClock() const { return hot_.isVirtual.load(); }

// System time in 100 ns units since 1601. One second past the Unix epoch, with no offset, is
// 116444736000000000 + 10000000.
LONGLONG KernelState::Now() const {
    if (hot_.isVirtual.load(std::memory_order_acquire)) return hot_.virtualNow.load(std::memory_order_acquire);
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochIn1601 + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 +
           hot_.offset.load(std::memory_order_acquire);
}

// Time since boot in 100 ns units. The real clock uses the steady clock, so setting the machine's
// time does not move it; the virtual one counts from kVirtualStart and so begins at 0.
ULONGLONG KernelState::InterruptTime() const {
    if (hot_.isVirtual.load(std::memory_order_acquire))
        return static_cast<ULONGLONG>(hot_.virtualNow.load(std::memory_order_acquire) - kVirtualStart);
    auto up = std::chrono::steady_clock::now() - hot_.bootReal;
    return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::nanoseconds>(up).count() / 100 +
                                  hot_.offset.load(std::memory_order_acquire));
}

void KernelState::Advance(LONGLONG units) {
    // Zero and negative steps are ignored, so time cannot be turned back through here.
    if (units <= 0) return;
    if (hot_.isVirtual.load()) hot_.virtualNow.fetch_add(units);
    else hot_.offset.fetch_add(units);
}

LONGLONG KernelState::TotalDelayed() const { return hot_.totalDelayed.load(); }

// On the virtual clock a delay returns at once and moves the time instead, so waiting code runs
// without real waits. On the real clock 10000 units sleep for at least 1 ms.
void KernelState::Delay(LONGLONG units) {
    if (units < 0) units = 0;
    // Sums the time asked for, in either clock mode, not the time that really passed.
    hot_.totalDelayed.fetch_add(units);
    if (hot_.isVirtual.load()) {
        hot_.virtualNow.fetch_add(units);
        return;
    }
    if (units == 0) std::this_thread::yield();
    else std::this_thread::sleep_for(std::chrono::nanoseconds(units * 100));
}

// ---------------------------------------------------------------- work items

void KernelState::SetWorkItemMode(WorkItemMode mode) {
    if (mode == WorkItemMode::Manual) {
        // Before the lock, as Shutdown takes mu_ itself. The worker runs what is queued before it
        // ends, so switching to Manual does not strand items queued earlier.
        Shutdown();
        std::lock_guard<std::mutex> lock(mu_);
        mode_ = mode;
        return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
    // A worker already running is kept. A new one first waits for mu_, held here, and then also
    // runs items left over from Manual mode.
    if (!worker_.joinable()) {
        stopping_ = false;
        worker_ = std::thread([this] { WorkerLoop(); });
    }
}

WorkItemMode KernelState::GetWorkItemMode() const {
    std::lock_guard<std::mutex> lock(mu_);
    return mode_;
}

// Stops the worker after it has emptied the queue. Without a worker it returns at once and leaves
// queued items for DrainWorkItems. It must not be called from an item the worker is running, since
// a thread cannot join itself.
void KernelState::Shutdown() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (!worker_.joinable()) return;
        stopping_ = true;
        // Moved out under the lock, so that a second caller finds no joinable worker and two
        // threads never join the same one.
        worker = std::move(worker_);
    }
    queueCv_.notify_all();
    // Joined without mu_, which the worker needs to finish the queue.
    worker.join();
    std::lock_guard<std::mutex> lock(mu_);
    // Reset so that a worker started later does not end as soon as its queue is empty.
    stopping_ = false;
    mode_ = WorkItemMode::Manual;
}

void KernelState::QueueWorkItem(IO_WORKITEM* item) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // An item can stand in the queue once. RunOne clears the flag as it takes the item out, so
        // requeueing is allowed from then on, even from the item's own routine.
        if (item->Queued) Stop("IoQueueWorkItem: the work item is already queued", WORKER_INVALID, 0,
                               reinterpret_cast<ULONG_PTR>(item), 0, 0);
        item->Queued = true;
        queue_.push_back(item);
    }
    // In Manual mode no worker is waiting and the item stays until DrainWorkItems runs it.
    queueCv_.notify_one();
}

// Runs the item at the head of the queue; the lock is held on entry and on return.
size_t KernelState::RunOne(std::unique_lock<std::mutex>& lock) {
    // The queue must not be empty; both callers check that under the same hold of the lock.
    IO_WORKITEM* item = queue_.front();
    queue_.pop_front();
    item->Queued = false;
    // The routine may free or requeue the item: take what is needed first.
    PDEVICE_OBJECT device = item->Device;
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PVOID context = item->Context;
    host::HostBinding* binding = item->Binding;
    // The routine may call back into this class, which would deadlock on mu_ if it were still
    // held.
    lock.unlock();
    {
        host::HostScope scope(binding);
        // The routine starts at PASSIVE_LEVEL whatever level this thread had, which matters when
        // DrainWorkItems runs it on its caller's thread.
        ThreadIrql() = PASSIVE_LEVEL;
        routine(device, context);
        if (ThreadIrql() != PASSIVE_LEVEL)
            Stop("work item returned above PASSIVE_LEVEL", WORKER_THREAD_RETURNED_AT_BAD_IRQL,
                 reinterpret_cast<ULONG_PTR>(routine), ThreadIrql(), reinterpret_cast<ULONG_PTR>(item),
                 reinterpret_cast<ULONG_PTR>(context));
        // Gives up one reference on the device after the routine is done with it. QueueWorkItem
        // takes none, so the side that queues the item must have taken it.
        if (device != nullptr) Dereference(device);
    }
    lock.lock();
    return 1;
}

// Runs items on the calling thread, including those that the routines queue meanwhile, and returns
// how many ran. An item that requeues itself every time keeps it from returning.
size_t KernelState::DrainWorkItems() {
    std::unique_lock<std::mutex> lock(mu_);
    size_t ran = 0;
    while (!queue_.empty()) ran += RunOne(lock);
    return ran;
}

size_t KernelState::PendingWorkItems() const {
    std::lock_guard<std::mutex> lock(mu_);
    // An item whose routine is running has already left the queue and is not counted.
    return queue_.size();
}

void KernelState::WorkerLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        // The condition is tested before sleeping and after each wake-up, so neither an item
        // queued earlier nor a spurious wake-up causes trouble.
        queueCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and all that was queued has run
        RunOne(lock);
    }
}

// ---------------------------------------------------------------- error log

void KernelState::SetErrorLogSink(ErrorLogSink sink) {
    std::lock_guard<std::mutex> lock(mu_);
    sink_ = std::move(sink);
}

KernelState::ErrorLogSink KernelState::GetErrorLogSink() const {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so the caller can run the sink without holding mu_.
    return sink_;
}

// Accepts a device or a driver object. A pointer that is not a known device is only compared with
// drivers_ before it is read, so an unknown one gives an empty name.
std::u16string KernelState::DriverNameOf(const void* ioObject) const {
    std::lock_guard<std::mutex> lock(mu_);
    PDRIVER_OBJECT driver = nullptr;
    auto obj = objects_.find(ioObject);
    if (obj != objects_.end() && obj->second == ObjectKind::Device)
        driver = static_cast<const DEVICE_OBJECT*>(ioObject)->DriverObject;
    else
        driver = static_cast<PDRIVER_OBJECT>(const_cast<void*>(ioObject));
    if (driver == nullptr || drivers_.find(driver) == drivers_.end()) return {};
    std::u16string_view name(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR));
    // Keeps the part after the last backslash: \Driver\abc gives abc. A name without one is
    // returned whole.
    size_t slash = name.rfind(u'\\');
    return std::u16string(slash == std::u16string_view::npos ? name : name.substr(slash + 1));
}

// ---------------------------------------------------------------- objects

std::u16string KernelState::NameKey(std::u16string_view name) {
    std::u16string key(name);
    for (auto& c : key)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
    return key;
}

// Makes later opens of this name fail with the given status; STATUS_SUCCESS lifts that. No device
// of the name needs to exist.
void KernelState::FailOpen(std::u16string_view name, NTSTATUS status) {
    std::lock_guard<std::mutex> lock(mu_);
    if (status == STATUS_SUCCESS) openFailures_.erase(NameKey(name));
    else openFailures_[NameKey(name)] = status;
}

NTSTATUS KernelState::OpenFailure(std::u16string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = openFailures_.find(NameKey(name));
    return it == openFailures_.end() ? STATUS_SUCCESS : it->second;
}

// Gives 0 for a pointer that is not a live object, without reading through it.
LONG KernelState::ReferenceCount(const void* object) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(object);
    if (it == objects_.end()) return 0;
    return it->second == ObjectKind::Device ? static_cast<const DEVICE_OBJECT*>(object)->ReferenceCount
                                            : static_cast<const FILE_OBJECT*>(object)->ReferenceCount;
}

// Takes no reference, so the pointer is good only as long as something else keeps the device
// alive.
PDEVICE_OBJECT KernelState::FindDevice(std::u16string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = names_.find(NameKey(name));
    return it == names_.end() ? nullptr : it->second;
}

bool KernelState::IsDevice(const void* object) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(object);
    return it != objects_.end() && it->second == ObjectKind::Device;
}

NTSTATUS KernelState::CreateDevice(PCWSTR name, const DEVICE_OBJECT_OPS* ops, PVOID opsContext,
                                   PDEVICE_OBJECT* device) {
    *device = nullptr;
    std::u16string key;
    if (name != nullptr) {
        if (name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
        key = NameKey(name);
    }
    auto* d = static_cast<PDEVICE_OBJECT>(Allocate(NonPagedPool, sizeof(DEVICE_OBJECT), kTagDevice));
    if (d == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    *d = DEVICE_OBJECT{};
    // The creator's reference, which DeleteDevice gives up.
    d->ReferenceCount = 1;
    d->Ops = ops;
    d->OpsContext = opsContext;
    std::lock_guard<std::mutex> lock(mu_);
    if (name != nullptr) {
        // Tested and entered under one hold of mu_, so two threads creating the same name cannot
        // both succeed.
        if (names_.count(key) != 0) {
            FreeLocked(d);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        names_[key] = d;
    }
    objects_[d] = ObjectKind::Device;
    *device = d;
    return STATUS_SUCCESS;
}

void KernelState::DeleteDevice(PDEVICE_OBJECT device) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(device);
    // DeletePending also catches a second delete of a device that open references still keep
    // alive.
    if (it == objects_.end() || it->second != ObjectKind::Device || device->DeletePending)
        Stop("IoDeleteDevice: not a live device of this host", REFERENCE_BY_POINTER,
             reinterpret_cast<ULONG_PTR>(device), 0, 0, 0);
    for (auto n = names_.begin(); n != names_.end(); ++n) {
        if (n->second == device) {
            // The name goes at once, even if the device lives on: new opens fail to find it, and a
            // new device may take the name.
            names_.erase(n);
            break;
        }
    }
    device->DeletePending = TRUE;
    DereferenceLocked(device);
}

NTSTATUS KernelState::OpenDevice(std::u16string_view name, PFILE_OBJECT* file, PDEVICE_OBJECT* device) {
    *file = nullptr;
    *device = nullptr;
    if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
    // Asked before the lookup and before mu_ is taken, since OpenFailure locks it. An injected
    // failure therefore wins over a missing device and uses up no allocation attempt.
    NTSTATUS injected = OpenFailure(name);
    if (injected != STATUS_SUCCESS) return injected;
    auto* f = static_cast<PFILE_OBJECT>(Allocate(NonPagedPool, sizeof(FILE_OBJECT), kTagFile));
    if (f == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = names_.find(NameKey(name));
    if (it == names_.end()) {
        FreeLocked(f);
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    PDEVICE_OBJECT d = it->second;
    // This reference belongs to the file object. The caller gets the device pointer without one of
    // its own, and releasing the file releases the device.
    ++d->ReferenceCount;
    f->DeviceObject = d;
    f->ReferenceCount = 1;
    objects_[f] = ObjectKind::File;
    *file = f;
    *device = d;
    return STATUS_SUCCESS;
}

void KernelState::Reference(void* object) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = objects_.find(object);
    if (it == objects_.end())
        Stop("ObReferenceObject: not a live object of this host", REFERENCE_BY_POINTER,
             reinterpret_cast<ULONG_PTR>(object), 0, 0, 0);
    if (it->second == ObjectKind::Device) ++static_cast<PDEVICE_OBJECT>(object)->ReferenceCount;
    else ++static_cast<PFILE_OBJECT>(object)->ReferenceCount;
}

void KernelState::Dereference(void* object) {
    std::lock_guard<std::mutex> lock(mu_);
    DereferenceLocked(object);
}

void KernelState::DereferenceLocked(void* object) {
    auto it = objects_.find(object);
    if (it == objects_.end())
        Stop("ObDereferenceObject: not a live object of this host", REFERENCE_BY_POINTER,
             reinterpret_cast<ULONG_PTR>(object), 0, 0, 0);
    if (it->second == ObjectKind::Device) {
        auto* d = static_cast<PDEVICE_OBJECT>(object);
        if (--d->ReferenceCount < 0)
            Stop("ObDereferenceObject: device reference count below zero", REFERENCE_BY_POINTER,
                 reinterpret_cast<ULONG_PTR>(object), 0, 0, 0);
        // Freed only when both hold. Created (1), opened (2), deleted (1), file released (0): the
        // memory goes at the last step. Without DeletePending a device at 0 stays alive.
        if (d->ReferenceCount == 0 && d->DeletePending) {
            objects_.erase(it);
            FreeLocked(d);
        }
        return;
    }
    auto* f = static_cast<PFILE_OBJECT>(object);
    if (--f->ReferenceCount == 0) {
        // Read before the file is freed, because FreeLocked overwrites its memory.
        PDEVICE_OBJECT d = f->DeviceObject;
        objects_.erase(it);
        FreeLocked(f);
        DereferenceLocked(d);
    }
}

PDRIVER_OBJECT KernelState::CreateDriverObject(std::u16string_view name) {
    size_t nameBytes = name.size() * sizeof(WCHAR);
    // One block holds the object, the name behind it and a terminating zero, so the name lives
    // exactly as long as the driver. The last argument keeps injected failures away from this
    // allocation.
    auto* d = static_cast<PDRIVER_OBJECT>(
        Allocate(NonPagedPool, sizeof(DRIVER_OBJECT) + nameBytes + sizeof(WCHAR), kTagDriver, false));
    *d = DRIVER_OBJECT{};
    auto* buffer = reinterpret_cast<PWSTR>(d + 1);
    std::memcpy(buffer, name.data(), nameBytes);
    buffer[name.size()] = 0;
    d->DriverName.Buffer = buffer;
    // Lengths are in bytes: a name of 5 characters has Length 10 and MaximumLength 12, the extra 2
    // being the terminator.
    d->DriverName.Length = static_cast<USHORT>(nameBytes);
    d->DriverName.MaximumLength = static_cast<USHORT>(nameBytes + sizeof(WCHAR));
    std::lock_guard<std::mutex> lock(mu_);
    // Enters the driver with an empty extension list, which is what makes it known to the other
    // driver methods.
    drivers_[d];
    return d;
}

void KernelState::DeleteDriverObject(PDRIVER_OBJECT driver) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = drivers_.find(driver);
    if (it == drivers_.end())
        Stop("DeleteDriverObject: not a driver object of this host", REFERENCE_BY_POINTER,
             reinterpret_cast<ULONG_PTR>(driver), 0, 0, 0);
    // The extensions are blocks of their own, so they are freed here while the list naming them
    // still exists. The driver's devices are not touched.
    for (const DriverExtension& e : it->second) FreeLocked(e.memory);
    drivers_.erase(it);
    FreeLocked(driver);
}

NTSTATUS KernelState::AllocateDriverExtension(PDRIVER_OBJECT driver, PVOID clientId, ULONG size, PVOID* extension) {
    *extension = nullptr;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Turns away an unknown driver before an allocation attempt is spent on it.
        if (drivers_.find(driver) == drivers_.end()) return STATUS_INVALID_PARAMETER;
    }
    void* memory = Allocate(NonPagedPool, size, kTagDriverExtension);
    if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // Replaces the pool's fill pattern, so the driver receives zeroed memory.
    std::memset(memory, 0, size);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = drivers_.find(driver);
    // Looked up again because mu_ was free during the allocation and the driver may have been
    // deleted meanwhile.
    if (it == drivers_.end()) {
        FreeLocked(memory);
        return STATUS_INVALID_PARAMETER;
    }
    for (const DriverExtension& e : it->second) {
        // A client id names one extension per driver; for a duplicate the new memory is given back
        // and the first extension stays as it was.
        if (e.clientId == clientId) {
            FreeLocked(memory);
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    it->second.push_back(DriverExtension{clientId, memory});
    *extension = memory;
    return STATUS_SUCCESS;
}

// Null when either the driver or the client id is unknown. The memory stays owned by the driver
// and goes with DeleteDriverObject.
PVOID KernelState::GetDriverExtension(PDRIVER_OBJECT driver, PVOID clientId) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = drivers_.find(driver);
    if (it == drivers_.end()) return nullptr;
    for (const DriverExtension& e : it->second)
        if (e.clientId == clientId) return e.memory;
    return nullptr;
}

}  // namespace kernel
