// The kernel routines the driver calls. Each one acts on the kernel of the
// host bound to the calling thread; the interrupt level is per thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "kernel/kernel_state.h"

using kernel::KernelState;

// ---------------------------------------------------------------- IRQL and bug checks

KIRQL KeGetCurrentIrql() { return kernel::ThreadIrql(); }

// Ends the process through abort, so callers treat it as a point of no return: after a failed
// check they go straight on to use the pointer or state just checked, with no return statement
// between.
void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
    std::string name = "(no host)";
    // The name is looked up through the raw binding, so a thread with no host still gets its
    // report. The binding's own name wins, then the kernel's host name; when both are empty, or
    // there is no binding, "(no host)" stays.
    if (host::HostBinding* h = host::Current()) {
        if (!h->name.empty()) name = h->name;
        else if (h->kernel != nullptr && !h->kernel->HostName().empty()) name = h->kernel->HostName();
    }
    std::fprintf(stderr, "*** STOP 0x%08X (0x%016llX, 0x%016llX, 0x%016llX, 0x%016llX) on host %s\n", code,
                 static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                 static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4), name.c_str());
    // abort need not flush stdio streams, so if stderr has been given a buffer, the report would
    // be lost without this.
    std::fflush(stderr);
    std::abort();
}

// Acquiring a spin lock raises the thread's level to DISPATCH_LEVEL, so a waiting routine called
// with a lock held stops here instead of waiting while others spin.
void KeCheckPassiveLevel(const char* routine) {
    KIRQL irql = kernel::ThreadIrql();
    if (irql == PASSIVE_LEVEL) return;
    std::fprintf(stderr, "%s called at IRQL %u; it may wait, so it must run at PASSIVE_LEVEL\n",
                 routine ? routine : "(routine)", irql);
    // The last parameter is the address of the name string, not its text, and is 0 when no name
    // was given.
    KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, irql, PASSIVE_LEVEL, 0, reinterpret_cast<ULONG_PTR>(routine));
}

// ---------------------------------------------------------------- pool

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
    return KernelState::Current("ExAllocatePoolWithTag").Allocate(type, bytes, tag);
}

void ExFreePoolWithTag(PVOID p, ULONG tag) { KernelState::Current("ExFreePoolWithTag").Free(p, tag, true); }

// The caller names no tag here, so 0 is only a filler and false says so; ExFreePoolWithTag passes
// true with the caller's tag.
void ExFreePool(PVOID p) { KernelState::Current("ExFreePool").Free(p, 0, false); }

// ---------------------------------------------------------------- spin lock

// The lookaside lists are in lookaside.cpp.
//
// The lock is a test-and-test-and-set word (internal.h): uncontended, one
// exchange to take it and one store to give it back; contended, waiters
// read the word until it looks free and back off, and yield their processor
// when the holder does not come back soon. The holder is recorded so that
// acquiring a lock twice and releasing a lock not held stop the host.

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
    // The driver's structure holds only a pointer to the real lock. Private is overwritten without
    // a look at its old value, so initialise a lock once and uninitialise it before doing so
    // again.
    KernelState& k = KernelState::Current("KeInitializeSpinLock");
    auto* object = new kernel::SpinLockObject;
    object->kernel = &k;
    k.TrackSpinLock(object, true);
    lock->Private = object;
}

void KeUninitializeSpinLock(PKSPIN_LOCK lock) {
    auto* object = static_cast<kernel::SpinLockObject*>(lock->Private);
    // A lock already uninitialised has a null Private, so a second call does nothing.
    if (object == nullptr) return;
    // Both are tested because they change at different moments: acquire takes the word before it
    // writes the owner, and release clears the owner before it frees the word. In between, the
    // word is held while the owner is 0.
    if (object->owner.load(std::memory_order_relaxed) != 0 || object->word.Held()) {
        std::fprintf(stderr, "KeUninitializeSpinLock: the lock is held\n");
        KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), 1, 0, 0);
    }
    // Goes to the kernel that registered the lock, whatever host this thread is bound to, and
    // before the delete, so that no tracked pointer outlives its object.
    object->kernel->TrackSpinLock(object, false);
    delete object;
    lock->Private = nullptr;
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
    auto* object = static_cast<kernel::SpinLockObject*>(lock->Private);
    if (object == nullptr) {
        std::fprintf(stderr, "KeAcquireInStackQueuedSpinLock: the lock is not initialised\n");
        KeBugCheckEx(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0);
    }
    // 0 in the owner field means nobody holds the lock, so a thread's token has to differ from 0.
    const uintptr_t me = kernel::ThreadToken();
    // Only this thread ever stores its own token: a relaxed read tells.
    if (object->owner.load(std::memory_order_relaxed) == me) {
        std::fprintf(stderr, "KeAcquireInStackQueuedSpinLock: the thread already holds this lock\n");
        KeBugCheckEx(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0);
    }
    // The owner test has to come first: a thread spinning on a word it holds itself would never
    // leave this call.
    object->word.Lock();
    object->owner.store(me, std::memory_order_relaxed);
    // The handle keeps the level to return to. Take lock A at level 0 and then B: A's handle saves
    // 0, B's saves 2. Releasing B restores 2 and releasing A restores 0; in the opposite order the
    // level would fall to 0 with B still held.
    handle->Lock = lock;
    handle->OldIrql = kernel::ThreadIrql();
    kernel::ThreadIrql() = DISPATCH_LEVEL;
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
    // The handle still names its lock after a release, so releasing it twice gets past the null
    // test and is caught by the owner test, unless this thread has taken the lock again meanwhile.
    auto* object = handle->Lock ? static_cast<kernel::SpinLockObject*>(handle->Lock->Private) : nullptr;
    if (object == nullptr || object->owner.load(std::memory_order_relaxed) != kernel::ThreadToken()) {
        std::fprintf(stderr, "KeReleaseInStackQueuedSpinLock: the thread does not hold this lock\n");
        KeBugCheckEx(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(handle->Lock), 0, 0, 0);
    }
    // Cleared while the word is still held. After Unlock the next holder may already have stored
    // its token, and a late 0 would wipe it out.
    object->owner.store(0, std::memory_order_relaxed);
    object->word.Unlock();
    kernel::ThreadIrql() = handle->OldIrql;
}

// ---------------------------------------------------------------- time

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE /*mode*/, BOOLEAN /*alertable*/, PLARGE_INTEGER interval) {
    KeCheckPassiveLevel("KeDelayExecutionThread");
    KernelState& k = KernelState::Current("KeDelayExecutionThread");
    if (interval == nullptr) return STATUS_INVALID_PARAMETER;
    LONGLONG q = interval->QuadPart;
    // Times count units of 100 ns: -10,000,000 becomes Delay(10,000,000), one second. A positive
    // value is measured against Now(), the clock KeQuerySystemTime reports, so a moment already
    // past reaches Delay as a negative number.
    if (q < 0) k.Delay(-q);                 // relative
    else if (q > 0) k.Delay(q - k.Now());   // absolute system time
    else k.Delay(0);
    return STATUS_SUCCESS;
}

void KeQuerySystemTime(PLARGE_INTEGER time) { time->QuadPart = KernelState::Current("KeQuerySystemTime").Now(); }

ULONGLONG KeQueryInterruptTime() { return KernelState::Current("KeQueryInterruptTime").InterruptTime(); }

// ---------------------------------------------------------------- objects

NTSTATUS IoCreateDeviceSim(PCWSTR name, const DEVICE_OBJECT_OPS* ops, PVOID opsContext, PDEVICE_OBJECT* device) {
    return KernelState::Current("IoCreateDeviceSim").CreateDevice(name, ops, opsContext, device);
}

void IoDeleteDevice(PDEVICE_OBJECT device) { KernelState::Current("IoDeleteDevice").DeleteDevice(device); }

NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK /*access*/, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device) {
    KeCheckPassiveLevel("IoGetDeviceObjectPointer");
    KernelState& k = KernelState::Current("IoGetDeviceObjectPointer");
    if (name == nullptr || name->Buffer == nullptr) {
        *file = nullptr;
        *device = nullptr;
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Length counts bytes, not characters: 20 bytes give a view of 10. The view carries its own
    // length, so Buffer needs no terminator.
    return k.OpenDevice(std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR)), file, device);
}

void ObReferenceObject(PVOID object) { KernelState::Current("ObReferenceObject").Reference(object); }

void ObDereferenceObject(PVOID object) { KernelState::Current("ObDereferenceObject").Dereference(object); }

NTSTATUS IoCallDeviceControlSim(PDEVICE_OBJECT device, ULONG code, BOOLEAN internal, PVOID input, ULONG inputLength,
                                PVOID output, ULONG outputLength, PIO_STATUS_BLOCK status) {
    KeCheckPassiveLevel("IoCallDeviceControlSim");
    KernelState& k = KernelState::Current("IoCallDeviceControlSim");
    k.Reference(device);  // keeps the device alive for the call; also rejects a stale pointer
    // This is the answer for a device without a control handler; Information then stays 0.
    NTSTATUS result = STATUS_INVALID_DEVICE_REQUEST;
    ULONG_PTR information = 0;
    if (device->Ops != nullptr && device->Ops->DeviceControl != nullptr)
        result = device->Ops->DeviceControl(device, code, internal, input, inputLength, output, outputLength,
                                            &information);
    // This may drop the last reference, so the device is not touched below this line.
    k.Dereference(device);
    // The status block is optional. Without it the caller still gets the result, but not the byte
    // count.
    if (status != nullptr) {
        status->Status = result;
        status->Information = information;
    }
    return result;
}

// ---------------------------------------------------------------- work items

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device) {
    auto* item = static_cast<PIO_WORKITEM>(
        KernelState::Current("IoAllocateWorkItem").Allocate(NonPagedPool, sizeof(IO_WORKITEM), kernel::kTagWorkItem));
    if (item == nullptr) return nullptr;
    *item = IO_WORKITEM{};
    // No reference is taken yet; that happens at queueing, so until then the caller has to keep
    // the device alive.
    item->Device = device;
    return item;
}

void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE /*queue*/, PVOID context) {
    KernelState& k = KernelState::Current("IoQueueWorkItem");
    // Queueing again would overwrite the routine and context of a run still pending.
    if (item->Queued) {
        std::fprintf(stderr, "IoQueueWorkItem: the work item is already queued\n");
        KeBugCheckEx(WORKER_INVALID, 0, reinterpret_cast<ULONG_PTR>(item), 0, 0);
    }
    // Everything the worker needs, the device reference included, is in place before
    // QueueWorkItem, since another thread may run the item as soon as it is queued.
    item->Routine = routine;
    item->Context = context;
    // Kernel routines act on the calling thread's host, so the item carries the binding of the
    // thread that queued it.
    item->Binding = host::Current();
    if (item->Device != nullptr) k.Reference(item->Device);  // dropped after the routine ran
    k.QueueWorkItem(item);
}

void IoFreeWorkItem(PIO_WORKITEM item) {
    KernelState& k = KernelState::Current("IoFreeWorkItem");
    // Freeing a queued item would leave the queue pointing at released memory. The first bug check
    // parameter tells the cases apart: 0 for queueing twice, 1 for freeing too early.
    if (item->Queued) {
        std::fprintf(stderr, "IoFreeWorkItem: the work item is still queued\n");
        KeBugCheckEx(WORKER_INVALID, 1, reinterpret_cast<ULONG_PTR>(item), 0, 0);
    }
    k.Free(item, kernel::kTagWorkItem, true);
}

// ---------------------------------------------------------------- error log

namespace {

// Plain pointer arithmetic with no check: the result may be read only once the block is known to
// be an error-log entry.
kernel::ErrorLogHeader* ErrorLogHeaderOf(PVOID entry) {
    return reinterpret_cast<kernel::ErrorLogHeader*>(static_cast<char*>(entry) - kernel::kErrorLogHeaderBytes);
}

// The order of the tests matters: magic is read only after OwnsBlock has accepted the address, so
// a foreign pointer is rejected without reading through it.
kernel::ErrorLogHeader* CheckedErrorLogHeader(KernelState& k, PVOID entry, const char* routine) {
    kernel::ErrorLogHeader* header = entry ? ErrorLogHeaderOf(entry) : nullptr;
    // An entry is a pool block of the error-log tag; anything else is the caller's mistake.
    if (header == nullptr || !k.OwnsBlock(header, kernel::kTagErrorLog) || header->magic != kernel::kErrorLogMagic) {
        std::fprintf(stderr, "%s: not an error-log entry\n", routine);
        KeBugCheckEx(BAD_POOL_CALLER, 0x46, reinterpret_cast<ULONG_PTR>(entry), 0, 0);
    }
    return header;
}

}  // namespace

PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize) {
    KernelState& k = KernelState::Current("IoAllocateErrorLogEntry");
    // Accepts 1 up to ERROR_LOG_MAXIMUM_SIZE; outside that range the caller gets null, just as
    // when the pool refuses.
    if (entrySize == 0 || entrySize > ERROR_LOG_MAXIMUM_SIZE) return nullptr;
    auto* block = static_cast<char*>(
        k.Allocate(NonPagedPool, kernel::kErrorLogHeaderBytes + entrySize, kernel::kTagErrorLog));
    if (block == nullptr) return nullptr;
    // Clears header and entry alike, so bytes the driver leaves unset reach the sink as 0.
    std::memset(block, 0, kernel::kErrorLogHeaderBytes + entrySize);
    auto* header = reinterpret_cast<kernel::ErrorLogHeader*>(block);
    header->magic = kernel::kErrorLogMagic;
    header->size = entrySize;
    header->ioObject = ioObject;
    return block + kernel::kErrorLogHeaderBytes;
}

// Consumes the entry: the block is freed whether or not a sink is set, so the driver must neither
// use nor free it afterwards.
void IoWriteErrorLogEntry(PVOID entry) {
    KernelState& k = KernelState::Current("IoWriteErrorLogEntry");
    kernel::ErrorLogHeader* header = CheckedErrorLogHeader(k, entry, "IoWriteErrorLogEntry");
    KernelState::ErrorLogSink sink = k.GetErrorLogSink();
    // The sink gets a pointer into the block, which is freed right after the call, so it must copy
    // whatever it wants to keep.
    if (sink) sink(k.DriverNameOf(header->ioObject), static_cast<const uint8_t*>(entry), header->size);
    header->magic = 0;
    k.Free(header, kernel::kTagErrorLog, true);
}

// For an entry that will not be written. Each entry ends in exactly one call, either this one or
// IoWriteErrorLogEntry.
void IoFreeErrorLogEntry(PVOID entry) {
    KernelState& k = KernelState::Current("IoFreeErrorLogEntry");
    kernel::ErrorLogHeader* header = CheckedErrorLogHeader(k, entry, "IoFreeErrorLogEntry");
    // Cleared before the free so that the old header no longer passes for a live entry.
    header->magic = 0;
    k.Free(header, kernel::kTagErrorLog, true);
}

// ---------------------------------------------------------------- driver extension

NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT driver, PVOID clientId, ULONG size, PVOID* extension) {
    return KernelState::Current("IoAllocateDriverObjectExtension")
        .AllocateDriverExtension(driver, clientId, size, extension);
}

// Takes the same driver and clientId pair that was given at allocation.
PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT driver, PVOID clientId) {
    return KernelState::Current("IoGetDriverObjectExtension").GetDriverExtension(driver, clientId);
}
