// Shared between the kernel's state and its routines.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "kernel/ntddk.h"

namespace kernel {

class KernelState;

// The calling thread's interrupt level.
KIRQL& ThreadIrql();

// What a KSPIN_LOCK's Private points at.
struct SpinLockObject {
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};
    KernelState* kernel = nullptr;
};

// The error-log entry handed to the driver follows this header in one pool block.
struct ErrorLogHeader {
    uint32_t magic;
    uint32_t size;
    const void* ioObject;
};
constexpr uint32_t kErrorLogMagic = 0x474C4F45;  // "EOLG"
constexpr size_t kErrorLogHeaderBytes = 32;      // keeps the entry 16-byte aligned

}  // namespace kernel
