// The kernel side of WMI as the WMI service sees it: data blocks by GUID.
//
// Kernel-mode data providers (drivers registered with IoWMIRegistrationControl,
// and MPIO on behalf of its DSMs, one instance per multipath disk) answer
// queries, sets and methods on binary data blocks. The WMI service of a host
// reaches them only through this interface, the way the user-mode data-block
// calls of Windows reach the kernel: it never sees a driver, a DSM or MPIO.
// It decodes a block with the class schema of the MOF text that the
// provider registered (MofResources()) and the class's guid qualifier.
//
// Contract (what implementations promise):
// - Every call runs at PASSIVE_LEVEL on a thread bound to the host, without
//   any kernel spin lock held; implementations may block.
// - A provider's STATUS_BUFFER_TOO_SMALL is retried by the implementation
//   at the size the provider returned (a few times, as the size may grow),
//   so callers only ever see whole blocks or a final status.
// - Instance names are the ones the provider (or MPIO) gives, in the
//   provider's order; QueryAllData returns one entry per instance.
// - Unknown GUID: STATUS_WMI_GUID_NOT_FOUND; unknown instance name:
//   STATUS_WMI_INSTANCE_NOT_FOUND; unknown method: what the provider says
//   (STATUS_WMI_ITEMID_NOT_FOUND and so on). Nothing throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "nt/ntdef.h"

namespace kernel {

// One instance of a data block.
struct WmiBlockInstance {
    std::u16string instanceName;
    std::vector<uint8_t> data;
};

// A MOF resource a kernel provider registered: its name (for example
// "KALDO_DSM_MOF") and its text.
struct WmiMofResource {
    std::u16string resourceName;
    std::string text;
};

class WmiBlocks {
public:
    virtual ~WmiBlocks() = default;

    // The GUIDs some provider answers now.
    virtual std::vector<GUID> Guids() = 0;
    // The MOF texts of every registered provider.
    virtual std::vector<WmiMofResource> MofResources() = 0;

    virtual NTSTATUS QueryAllData(const GUID& guid, std::vector<WmiBlockInstance>* out) = 0;
    virtual NTSTATUS QuerySingleInstance(const GUID& guid, std::u16string_view instanceName,
                                         std::vector<uint8_t>* out) = 0;
    virtual NTSTATUS SetSingleInstance(const GUID& guid, std::u16string_view instanceName,
                                       std::span<const uint8_t> data) = 0;
    // `outSize` is the caller's out-buffer size; `out` receives what the
    // provider wrote (its returned out size).
    virtual NTSTATUS ExecuteMethod(const GUID& guid, std::u16string_view instanceName, ULONG methodId,
                                   std::span<const uint8_t> in, ULONG outSize, std::vector<uint8_t>* out) = 0;
};

}  // namespace kernel
