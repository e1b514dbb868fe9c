// Small pieces that MPIO's claim order and its request engine share.
#pragma once

#include "mpio/dsm_support.h"

namespace mpio {

// Path identifiers travel as PVOIDs through the DSM's entry points.
inline PVOID AsPathId(ULONG id) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(id)); }
inline ULONG PathIdValue(PVOID id) { return static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(id)); }

// The SRB status a port gives a request that never reached the storage.
inline UCHAR SrbStatusOfFailure(NTSTATUS status) {
    switch (status) {
    case STATUS_DEVICE_NOT_CONNECTED: return SRB_STATUS_SELECTION_TIMEOUT;
    case STATUS_IO_TIMEOUT: return SRB_STATUS_TIMEOUT;
    case STATUS_NO_SUCH_DEVICE: return SRB_STATUS_NO_DEVICE;
    case STATUS_DEVICE_BUSY: return SRB_STATUS_BUSY;
    case STATUS_CANCELLED: return SRB_STATUS_ABORTED;
    case STATUS_BUS_RESET: return SRB_STATUS_BUS_RESET;
    default: return SRB_STATUS_ERROR;
    }
}

}  // namespace mpio
