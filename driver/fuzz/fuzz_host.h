// A simulated host's kernel for the driver's fuzz targets: the pool, the
// lock and the error log the parsers reach, bound to the fuzzing thread.
#pragma once

#include <cstring>

#include "dsm_model.h"
#include "host/binding.h"
#include "kernel/kernel_state.h"

namespace zantor_fuzz {

class FuzzHost {
public:
    FuzzHost() : kernel_("fuzzhost"), scope_(Bind()) {
        std::memset(&context_, 0, sizeof(context_));
        KeInitializeSpinLock(&context_.SpinLock);
        InitializeListHead(&context_.PathList);
        InitializeListHead(&context_.GroupList);
        InitializeListHead(&context_.NexusList);
        InitializeListHead(&context_.TpgList);
        InitializeListHead(&context_.OrphanedRequests);
        context_.EventLogLevel = 3;
    }
    ~FuzzHost() { KeUninitializeSpinLock(&context_.SpinLock); }
    FuzzHost(const FuzzHost&) = delete;
    FuzzHost& operator=(const FuzzHost&) = delete;
    PDSM_CONTEXT Context() { return &context_; }

private:
    host::HostBinding* Bind() {
        binding_.name = "fuzzhost";
        binding_.kernel = &kernel_;
        return &binding_;
    }
    host::HostBinding binding_;
    kernel::KernelState kernel_;
    host::HostScope scope_;
    DSM_CONTEXT context_;
};

// Every string field ends within its array.
template <size_t N>
inline void CheckTerminated(const WCHAR (&field)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (field[i] == 0) return;
    __builtin_trap();
}

}  // namespace zantor_fuzz
