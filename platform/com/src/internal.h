// Shared inside plat_com: the leak counters and the apartment check.
#pragma once

#include <atomic>
#include <cstdint>

#include "com/com.h"

namespace com::detail {

struct Counters {
    std::atomic<int64_t> taskAllocations{0};
    std::atomic<int64_t> bstrs{0};
    std::atomic<int64_t> safeArrays{0};
    std::atomic<int64_t> objects{0};
};
Counters& counters();

// Whether the calling thread is in an apartment.
bool ThreadInitialized();
// Releases the thread's error info (when it leaves its apartment).
void ClearThreadErrorInfo();
// Activation through labd (remoting.cpp), used when no other activator is installed.
Activator& DefaultActivator();

}  // namespace com::detail
