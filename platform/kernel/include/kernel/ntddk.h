// The kernel routines the driver calls, for one simulated host at a time.
//
// Pool, lookaside lists, the in-stack queued spin lock, the clock, work
// items, error-log entries and device objects. Each call acts on the
// kernel of the host bound to the calling thread (host/binding.h).
#pragma once

#include "nt/ntdef.h"

// ---------------------------------------------------------------- IRQL

#define PASSIVE_LEVEL  0
#define APC_LEVEL      1
#define DISPATCH_LEVEL 2

KIRQL KeGetCurrentIrql();
// Stops the host: the simulation's blue screen. Never returns.
[[noreturn]] void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4);
#define IRQL_NOT_LESS_OR_EQUAL        0x0000000Au
#define SPIN_LOCK_ALREADY_OWNED       0x0000000Fu
#define SPIN_LOCK_NOT_OWNED           0x00000010u
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1u
#define BAD_POOL_CALLER               0x000000C2u
#define REFERENCE_BY_POINTER          0x00000018u
#define WORKER_THREAD_RETURNED_AT_BAD_IRQL 0x000000E1u
#define WORKER_INVALID                0x000000E4u

// Aborts (bug check) unless the caller may wait: used by every routine
// that blocks or sends a command and so must not run under the spin lock.
void KeCheckPassiveLevel(const char* routine);

// ---------------------------------------------------------------- pool

// A cache-aligned block starts on a processor cache line, so that a record
// whose first line holds what a walk reads costs the walk one line.
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolCacheAligned = 4, NonPagedPoolNx = 512 };

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

// Builds a pool tag from its four characters as they read in a debugger:
// POOL_TAG('K','D','C','O') is the tag "KDCO".
constexpr ULONG POOL_TAG(char a, char b, char c, char d) {
    return static_cast<ULONG>(static_cast<UCHAR>(a)) | (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}

// ---------------------------------------------------------------- lookaside

using PALLOCATE_FUNCTION = PVOID (*)(POOL_TYPE, SIZE_T, ULONG);
using PFREE_FUNCTION = void (*)(PVOID);

// A freed entry stays in the list (up to its depth) and is handed out
// again without the pool; entries the callers hold count under the list's
// tag, and an armed "fail the n-th allocation" rule meets every allocation.
// The depth argument is reserved (0), as on Windows; Depth tells the list's.
struct NPAGED_LOOKASIDE_LIST {
    // Opaque to the driver; the simulation keeps its free entries here.
    PVOID Private;
    ULONG Size;
    ULONG Tag;
    USHORT Depth;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
};
using PNPAGED_LOOKASIDE_LIST = NPAGED_LOOKASIDE_LIST*;

void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PALLOCATE_FUNCTION allocate,
                                     PFREE_FUNCTION free, ULONG flags, SIZE_T size, ULONG tag,
                                     USHORT depth);
void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list);
void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST list, PVOID entry);

// ---------------------------------------------------------------- spin lock

struct KSPIN_LOCK {
    PVOID Private;  // the simulation's lock object
};
using PKSPIN_LOCK = KSPIN_LOCK*;

struct KLOCK_QUEUE_HANDLE {
    PKSPIN_LOCK Lock;
    KIRQL OldIrql;
};
using PKLOCK_QUEUE_HANDLE = KLOCK_QUEUE_HANDLE*;

void KeInitializeSpinLock(PKSPIN_LOCK lock);
// Raises to DISPATCH_LEVEL; acquiring a lock the thread already holds bug-checks.
void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle);
void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle);
// Frees what KeInitializeSpinLock set up (the simulation's lock object).
// Windows needs no such call; the simulation does, so teardown calls it.
void KeUninitializeSpinLock(PKSPIN_LOCK lock);

// ---------------------------------------------------------------- time

enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };
// Waits for the interval (negative: relative, in 100 ns units). On a host
// with a virtual clock the wait advances that clock and returns at once.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);
// 100 ns units since 1601-01-01.
void KeQuerySystemTime(PLARGE_INTEGER time);
ULONGLONG KeQueryInterruptTime();

// ---------------------------------------------------------------- objects

struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct FILE_OBJECT;
struct IRP;
using PDRIVER_OBJECT = DRIVER_OBJECT*;
using PDEVICE_OBJECT = DEVICE_OBJECT*;
using PFILE_OBJECT = FILE_OBJECT*;
using PIRP = IRP*;

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using PDRIVER_UNLOAD = void (*)(PDRIVER_OBJECT);

struct DRIVER_OBJECT {
    PDEVICE_OBJECT DeviceObject;
    PDRIVER_UNLOAD DriverUnload;
    UNICODE_STRING DriverName;  // e.g. "\Driver\zantor"
    PVOID DriverExtension;
};

// How a simulated device answers. The platform area that creates a device
// (MPIO's control device, a path's disk device) supplies these.
struct DEVICE_OBJECT_OPS {
    // A device control, internal or not; fills *information with the bytes returned.
    NTSTATUS (*DeviceControl)(PDEVICE_OBJECT device, ULONG code, BOOLEAN internal, PVOID input,
                              ULONG inputLength, PVOID output, ULONG outputLength, ULONG_PTR* information);
};

struct DEVICE_OBJECT {
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PVOID DeviceExtension;
    const DEVICE_OBJECT_OPS* Ops;
    PVOID OpsContext;
    BOOLEAN DeletePending;
    ULONG AlignmentRequirement;  // the buffer alignment mask the device needs
    // The device's WMI dispatch: the WMILIB context its system-control
    // requests are answered from (kernel/wmilib.h); null: none.
    const struct WMILIB_CONTEXT* WmiLibInfo;
};

struct FILE_OBJECT {
    PDEVICE_OBJECT DeviceObject;
    LONG ReferenceCount;
};

#define FILE_READ_ATTRIBUTES 0x0080
using ACCESS_MASK = ULONG;

// Creates a named device on the current host (name like "\DosDevices\MPIOControl";
// null for an unnamed one). The caller's reference is the device's first.
NTSTATUS IoCreateDeviceSim(PCWSTR name, const DEVICE_OBJECT_OPS* ops, PVOID opsContext,
                           PDEVICE_OBJECT* device);
// Removes the name and drops the creator's reference; the object lives on
// while others still reference it.
void IoDeleteDevice(PDEVICE_OBJECT device);
NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING name, ACCESS_MASK access, PFILE_OBJECT* file,
                                  PDEVICE_OBJECT* device);
// Reference counting of device and file objects (the simulation tells them
// apart by address; a count that falls to zero frees the object).
void ObReferenceObject(PVOID object);
void ObDereferenceObject(PVOID object);

// Sends a device control to a device and waits for it (used by MPIO's
// synchronous helper). Bug-checks above PASSIVE_LEVEL.
NTSTATUS IoCallDeviceControlSim(PDEVICE_OBJECT device, ULONG code, BOOLEAN internal, PVOID input,
                                ULONG inputLength, PVOID output, ULONG outputLength,
                                PIO_STATUS_BLOCK status);

// ---------------------------------------------------------------- work items

struct IO_WORKITEM;
using PIO_WORKITEM = IO_WORKITEM*;
using PIO_WORKITEM_ROUTINE = void (*)(PDEVICE_OBJECT device, PVOID context);
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT device);
// Queues the routine on the host's work queue; it runs later at
// PASSIVE_LEVEL on a thread of the host (tests drain the queue themselves).
void IoQueueWorkItem(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue, PVOID context);
void IoFreeWorkItem(PIO_WORKITEM item);

// ---------------------------------------------------------------- error log

#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0F
#define IRP_MJ_SCSI 0x0F

// The error-log packet; the driver fills it and the event log renders it.
struct IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;
    USHORT NumberOfStrings;
    USHORT StringOffset;
    USHORT EventCategory;
    NTSTATUS ErrorCode;
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
};
static_assert(offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40, "dump data starts at offset 40");
using PIO_ERROR_LOG_PACKET = IO_ERROR_LOG_PACKET*;
#define ERROR_LOG_MAXIMUM_SIZE 152

// Returns a zeroed entry of entrySize bytes (which includes the packet
// header) or null; ioObject is the driver or device object writing it.
PVOID IoAllocateErrorLogEntry(PVOID ioObject, UCHAR entrySize);
// Hands the entry to the host's event log, which takes ownership.
void IoWriteErrorLogEntry(PVOID entry);
void IoFreeErrorLogEntry(PVOID entry);

// ---------------------------------------------------------------- driver extension

// Per-driver-object storage, as the kernel keeps it: the driver's globals
// live here so that each host's copy of the driver has its own.
NTSTATUS IoAllocateDriverObjectExtension(PDRIVER_OBJECT driver, PVOID clientId, ULONG size, PVOID* extension);
PVOID IoGetDriverObjectExtension(PDRIVER_OBJECT driver, PVOID clientId);
