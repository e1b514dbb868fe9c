// The request packet (IRP) with its stack locations, and the kernel event
// a waiter sleeps on, as MPIO and the DSM see them.
//
// Only what the request path reads and writes: the major function and the
// parameters of the current stack location (an SRB for SCSI requests, the
// control code for device controls, four plain words otherwise), the I/O
// status, the pending flags, and the completion routine slot. The event is
// a real one: a thread waiting on it sleeps until another sets it.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "kernel/ntddk.h"
#include "mpio/scsi.h"

#ifndef STATUS_MORE_PROCESSING_REQUIRED
#define STATUS_MORE_PROCESSING_REQUIRED NtStatus(0xC0000016u)
#endif

// ---------------------------------------------------------------- stack location

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, PVOID context);

#define SL_PENDING_RETURNED 0x01
#define SL_INVOKE_ON_CANCEL 0x20
#define SL_INVOKE_ON_SUCCESS 0x40
#define SL_INVOKE_ON_ERROR 0x80

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PSCSI_REQUEST_BLOCK Srb;
        } Scsi;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};
using PIO_STACK_LOCATION = IO_STACK_LOCATION*;

// ---------------------------------------------------------------- IRP

// Enough stack locations for MPIO, the DSM's own requests and the port.
#define IRP_STACK_SIZE 4

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    BOOLEAN PendingReturned;
    BOOLEAN Cancel;
    CHAR StackCount;        // locations in use, at most IRP_STACK_SIZE
    // Index of the current location (0 .. StackCount - 1). The location a
    // driver fills for the driver below it is the next index up.
    CHAR CurrentLocation;
    union {
        PVOID SystemBuffer;
    } AssociatedIrp;
    PVOID UserBuffer;
    PVOID MdlAddress;
    IO_STACK_LOCATION Stack[IRP_STACK_SIZE];
};

// Makes a request with one stack location, the caller's, current.
inline void IoInitializeIrpSim(PIRP irp) {
    *irp = IRP{};
    irp->StackCount = 1;
    irp->CurrentLocation = 0;
}

inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) { return &irp->Stack[static_cast<UCHAR>(irp->CurrentLocation)]; }

inline void IoMarkIrpPending(PIRP irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// The location of the driver below the current one, or null when the
// request has no location left for it.
inline PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP irp) {
    const int next = static_cast<UCHAR>(irp->CurrentLocation) + 1;
    return next < IRP_STACK_SIZE ? &irp->Stack[next] : nullptr;
}

// The next location takes the current one's parameters, without its
// completion routine.
inline void IoCopyCurrentIrpStackLocationToNext(PIRP irp) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next == nullptr) return;
    *next = *IoGetCurrentIrpStackLocation(irp);
    next->Control = 0;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
}

// The routine runs when the driver below completes the request, for the
// outcomes asked for.
inline void IoSetCompletionRoutine(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context, BOOLEAN onSuccess,
                                   BOOLEAN onError, BOOLEAN onCancel) {
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    if (next == nullptr) return;
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = 0;
    if (onSuccess) next->Control |= SL_INVOKE_ON_SUCCESS;
    if (onError) next->Control |= SL_INVOKE_ON_ERROR;
    if (onCancel) next->Control |= SL_INVOKE_ON_CANCEL;
}

// The SRB of a SCSI request (an internal device control), or null.
inline PSCSI_REQUEST_BLOCK IoIrpSrb(PIRP irp) {
    if (!irp) return nullptr;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    return stack->MajorFunction == IRP_MJ_SCSI ? stack->Parameters.Scsi.Srb : nullptr;
}

// ---------------------------------------------------------------- events

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
enum KWAIT_REASON { Executive = 0 };
using KPRIORITY = LONG;
#define IO_NO_INCREMENT 0

struct KEVENT {
    std::atomic<LONG> State;
    EVENT_TYPE Type;
};
using PKEVENT = KEVENT*;

inline void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    event->Type = type;
    event->State.store(state ? 1 : 0);
}

// Sets the event and wakes its waiters; returns the previous state.
inline LONG KeSetEvent(PKEVENT event, KPRIORITY /*increment*/, BOOLEAN /*wait*/) {
    LONG previous = event->State.exchange(1);
    event->State.notify_all();
    return previous;
}

inline void KeClearEvent(PKEVENT event) { event->State.store(0); }
inline LONG KeReadStateEvent(PKEVENT event) { return event->State.load(); }

// Waits until the event is set (a synchronization event is reset by the
// wait that ends). A zero timeout only tests the state: STATUS_TIMEOUT when
// it is clear; any other timeout is a relative wait on the real clock.
// Only at PASSIVE_LEVEL.
inline NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                      PLARGE_INTEGER timeout) {
    auto* event = static_cast<PKEVENT>(object);
    auto consume = [event]() -> bool {
        if (event->Type == SynchronizationEvent) {
            LONG one = 1;
            return event->State.compare_exchange_strong(one, 0);
        }
        return event->State.load() != 0;
    };
    if (timeout && timeout->QuadPart == 0) return consume() ? STATUS_SUCCESS : NtStatus(0x00000102u);
    KeCheckPassiveLevel("KeWaitForSingleObject");
    if (!timeout) {
        while (!consume()) event->State.wait(0);
        return STATUS_SUCCESS;
    }
    LONGLONG units = timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(units / 10);
    while (!consume()) {
        if (std::chrono::steady_clock::now() >= deadline) return NtStatus(0x00000102u);  // STATUS_TIMEOUT
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return STATUS_SUCCESS;
}
