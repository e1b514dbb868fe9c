// The kernel of one simulated host: its pool, clock, work queue, error-log
// sink and object namespace. The routines of ntddk.h find it through the
// calling thread's host binding (host::Current()->kernel).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/binding.h"
#include "kernel/ntddk.h"

namespace kernel {

struct LookasideObject;
class WmiBlocks;
class WmiProviders;

// Pool use of one tag: what is outstanding now, and totals since start.
struct TagUsage {
    size_t count = 0;  // allocations outstanding
    size_t bytes = 0;
    size_t pagedCount = 0;
    size_t pagedBytes = 0;
    size_t nonPagedCount = 0;
    size_t nonPagedBytes = 0;
    uint64_t allocations = 0;  // successful allocations since start
    uint64_t failures = 0;     // allocations refused by an injected failure
};

enum class WorkItemMode {
    Manual,  // queued items wait for DrainWorkItems() (tests)
    Thread,  // a worker thread of the host runs them
};

// Tags of the objects the kernel itself allocates from the pool.
constexpr ULONG kTagDevice = POOL_TAG('D', 'e', 'v', 'i');
constexpr ULONG kTagFile = POOL_TAG('F', 'i', 'l', 'e');
constexpr ULONG kTagDriver = POOL_TAG('D', 'r', 'i', 'v');
constexpr ULONG kTagDriverExtension = POOL_TAG('I', 'o', 'D', 'x');
constexpr ULONG kTagWorkItem = POOL_TAG('I', 'o', 'W', 'k');
constexpr ULONG kTagErrorLog = POOL_TAG('I', 'o', 'E', 'L');

class KernelState {
public:
    using ErrorLogSink = std::function<void(const std::u16string& driverName, const uint8_t* entry, size_t size)>;

    explicit KernelState(std::string hostName = {});
    // Stops the worker, reports what is still allocated (to stderr, no abort) and frees it.
    ~KernelState();
    KernelState(const KernelState&) = delete;
    KernelState& operator=(const KernelState&) = delete;

    // The kernel of the host bound to the calling thread; aborts with a
    // message naming the routine when the thread is bound to no host.
    // Inline: every routine of a request's path starts here.
    static KernelState* TryCurrent() {
        host::HostBinding* h = host::Current();
        return h ? h->kernel : nullptr;
    }
    static KernelState& Current(const char* routine) {
        KernelState* k = TryCurrent();
        if (k == nullptr) NoHost(routine);
        return *k;
    }
    const std::string& HostName() const { return hostName_; }

    // ------------------------------------------------------------ pool
    // The bodies of ExAllocatePoolWithTag and ExFreePoolWithTag/ExFreePool.
    // injectable: whether the fail-nth rule may refuse this allocation.
    void* Allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, bool injectable = true);
    void Free(void* p, ULONG tag, bool checkTag);

    // The n-th next allocation (n = 1: the very next) returns null; with a
    // nonzero tag only allocations of that tag are counted. One rule at a
    // time; a new call replaces the previous rule.
    void FailAllocation(uint64_t n, ULONG tag = 0);
    // The n-th next allocation and every later one fail, until cleared.
    void FailAllocationsFrom(uint64_t n, ULONG tag = 0);
    void ClearAllocationFailures();
    // Allocation attempts since start (successful or not), for fail-nth loops.
    // Entries a lookaside list serves from its cache count too.
    uint64_t AllocationAttempts() const;

    // Whether p is the start of an outstanding block of this pool with this tag.
    bool OwnsBlock(const void* p, ULONG tag) const;
    // What is outstanding counts lookaside entries that their callers hold
    // (not those cached in a list); allocations count every entry handed out.
    size_t Outstanding() const;  // allocations outstanding, all tags
    size_t OutstandingBytes() const;
    size_t OutstandingByTag(ULONG tag) const;
    TagUsage Usage(ULONG tag) const;
    // Empty when nothing is outstanding; otherwise one line per tag, and a
    // line for spin locks that were initialised and never uninitialised.
    std::string LeakReport() const;
    static std::string TagName(ULONG tag);  // "KDCO"

    // ------------------------------------------------------------ lookaside lists
    // The lists of the host, for the accounting (lookaside.cpp).
    void RegisterLookaside(LookasideObject* list);
    // ExDeleteNPagedLookasideList: the list's totals join the pool's; the
    // list goes unless callers still hold entries (leaks, reported by tag
    // and freed with the host).
    void RetireLookaside(LookasideObject* list);
    // Whether an injected failure rule is armed: lookaside allocations then
    // go through RefuseInjected, which counts the attempt as the pool does.
    bool FailureArmed() const { return hot_.failArmed.load(std::memory_order_relaxed); }
    bool RefuseInjected(ULONG tag);

    // ------------------------------------------------------------ spin locks
    void TrackSpinLock(void* lockObject, bool live);
    size_t LiveSpinLocks() const;

    // ------------------------------------------------------------ clock
    // Real by default. Virtual: starts at 2020-01-01 00:00 UTC and moves
    // only by Advance and by KeDelayExecutionThread.
    void UseVirtualClock(bool on);
    bool VirtualClock() const;
    LONGLONG Now() const;  // 100 ns units since 1601-01-01
    ULONGLONG InterruptTime() const;  // 100 ns units since the host started
    void Advance(LONGLONG units);
    LONGLONG TotalDelayed() const;  // sum of every delay asked of KeDelayExecutionThread
    void Delay(LONGLONG units);     // the body of KeDelayExecutionThread for a relative wait

    // ------------------------------------------------------------ work items
    void SetWorkItemMode(WorkItemMode mode);
    WorkItemMode GetWorkItemMode() const;
    // Runs queued items on the calling thread (bound to each item's host)
    // until the queue is empty, including items queued meanwhile. Returns how many ran.
    size_t DrainWorkItems();
    size_t PendingWorkItems() const;
    // Stops the worker thread after it has run what is queued.
    void Shutdown();
    void QueueWorkItem(IO_WORKITEM* item);

    // ------------------------------------------------------------ error log
    void SetErrorLogSink(ErrorLogSink sink);
    ErrorLogSink GetErrorLogSink() const;
    // The name of the driver an I/O object belongs to: "zantor" for
    // "\Driver\zantor" or for one of its devices; empty when unknown.
    std::u16string DriverNameOf(const void* ioObject) const;

    // ------------------------------------------------------------ objects
    // Until cleared with STATUS_SUCCESS, opening the named device with
    // IoGetDeviceObjectPointer fails with the status.
    void FailOpen(std::u16string_view name, NTSTATUS status);
    NTSTATUS OpenFailure(std::u16string_view name) const;
    // Reference count of a live device or file object; 0 when it is gone.
    LONG ReferenceCount(const void* object) const;
    PDEVICE_OBJECT FindDevice(std::u16string_view name) const;

    NTSTATUS CreateDevice(PCWSTR name, const DEVICE_OBJECT_OPS* ops, PVOID opsContext, PDEVICE_OBJECT* device);
    void DeleteDevice(PDEVICE_OBJECT device);
    NTSTATUS OpenDevice(std::u16string_view name, PFILE_OBJECT* file, PDEVICE_OBJECT* device);
    void Reference(void* object);
    void Dereference(void* object);
    bool IsDevice(const void* object) const;

    // A driver object as the host's loader makes it ("\Driver\zantor").
    PDRIVER_OBJECT CreateDriverObject(std::u16string_view name);
    // Frees the driver object with its extensions.
    void DeleteDriverObject(PDRIVER_OBJECT driver);
    NTSTATUS AllocateDriverExtension(PDRIVER_OBJECT driver, PVOID clientId, ULONG size, PVOID* extension);
    PVOID GetDriverExtension(PDRIVER_OBJECT driver, PVOID clientId) const;

    // ------------------------------------------------------------ WMI
    // The registered WMI data providers (kernel/wmilib.h), seen by the
    // host's WMI service as data blocks (kernel/wmi_blocks.h).
    WmiBlocks& Wmi();
    WmiProviders& WmiProviderList() { return *wmi_; }

private:
    struct Block {
        size_t bytes;
        ULONG tag;
        bool paged;
        size_t pooled;  // the rounded size of a block from the aligned regions; 0 for the heap's
    };
    struct FailRule {
        bool active = false;
        bool sticky = false;
        uint64_t remaining = 0;
        ULONG tag = 0;
    };
    enum class ObjectKind { Device, File };
    struct DriverExtension {
        PVOID clientId;
        PVOID memory;
    };

    [[noreturn]] static void NoHost(const char* routine);
    static std::u16string NameKey(std::u16string_view name);
    void DereferenceLocked(void* object);
    void FreeLocked(void* p);
    bool RefuseLocked(ULONG tag);  // the fail-nth rule; counts a failure
    void SetRuleLocked(const FailRule& rule);
    std::map<ULONG, TagUsage> TagsWithLookasideLocked() const;
    uint64_t LookasideAttemptsLocked() const;
    void DestroyLookasidesLocked();  // host teardown: every list and every entry
    void WorkerLoop();
    size_t RunOne(std::unique_lock<std::mutex>& lock);

    std::string hostName_;

    mutable std::mutex mu_;
    std::map<void*, Block> blocks_;
    std::map<ULONG, TagUsage> tags_;
    FailRule fail_;
    uint64_t attempts_ = 0;
    // The cache-aligned blocks (kernel_state.cpp, AllocateAlignedLocked).
    std::vector<void*> alignedRegions_;
    char* regionNext_ = nullptr;
    char* regionEnd_ = nullptr;
    std::map<size_t, std::vector<void*>> alignedFree_;
    void* AllocateAlignedLocked(size_t rounded);
    std::set<void*> spinLocks_;
    std::vector<LookasideObject*> lookasides_;

    // Read on every request: atomics on a line of their own, never the mutex.
    struct alignas(64) ReadMostly {
        std::atomic<bool> failArmed{false};  // fail_.active, for the lookaside lists' fast path
        std::atomic<bool> isVirtual{false};
        std::atomic<LONGLONG> virtualNow{0};
        std::atomic<LONGLONG> offset{0};  // added by Advance to the real clock
        std::atomic<LONGLONG> totalDelayed{0};
        std::chrono::steady_clock::time_point bootReal;
    };
    ReadMostly hot_;

    WorkItemMode mode_ = WorkItemMode::Manual;
    std::deque<IO_WORKITEM*> queue_;
    std::condition_variable queueCv_;
    std::thread worker_;
    bool stopping_ = false;

    ErrorLogSink sink_;

    std::map<std::u16string, PDEVICE_OBJECT> names_;  // key: upper-cased name
    std::map<const void*, ObjectKind> objects_;
    std::map<std::u16string, NTSTATUS> openFailures_;
    std::map<PDRIVER_OBJECT, std::vector<DriverExtension>> drivers_;

    std::unique_ptr<WmiProviders> wmi_;
};

}  // namespace kernel

// The simulation's work item (opaque to the driver).
struct IO_WORKITEM {
    PDEVICE_OBJECT Device;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    host::HostBinding* Binding;  // the host whose thread queued it
    bool Queued;
};
