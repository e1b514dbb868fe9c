// The task allocator: malloc with a count of live blocks.

#include <cstdlib>

#include "internal.h"

void* CoTaskMemAlloc(SIZE_T size) {
    void* p = std::malloc(size ? size : 1);
    if (p) com::detail::counters().taskAllocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* CoTaskMemRealloc(void* block, SIZE_T size) {
    if (block == nullptr) return CoTaskMemAlloc(size);
    if (size == 0) {
        CoTaskMemFree(block);
        return nullptr;
    }
    return std::realloc(block, size);  // on failure the old block stays, and stays counted
}

void CoTaskMemFree(void* block) {
    if (block == nullptr) return;
    com::detail::counters().taskAllocations.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
}
