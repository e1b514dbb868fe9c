// The WMI providers a host's kernel knows: the devices registered with
// IoWMIRegistrationControl, and the image resources their MOF comes from.
// It is the host's kernel::WmiBlocks: each request goes to the device that
// registered the GUID (and instance).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/binding.h"
#include "kernel/wmi_blocks.h"
#include "kernel/wmilib.h"

namespace kernel {

class WmiProviders final : public WmiBlocks {
public:
    WmiProviders() = default;
    WmiProviders(const WmiProviders&) = delete;
    WmiProviders& operator=(const WmiProviders&) = delete;

    // IoWMIRegistrationControl, on a thread bound to the host.
    NTSTATUS Control(PDEVICE_OBJECT device, ULONG action);
    void AddResource(std::u16string_view registryPath, std::u16string_view name, std::string text);
    size_t Registered() const;

    std::vector<GUID> Guids() override;
    std::vector<WmiMofResource> MofResources() override;
    NTSTATUS QueryAllData(const GUID& guid, std::vector<WmiBlockInstance>* out) override;
    NTSTATUS QuerySingleInstance(const GUID& guid, std::u16string_view instanceName,
                                 std::vector<uint8_t>* out) override;
    NTSTATUS SetSingleInstance(const GUID& guid, std::u16string_view instanceName,
                               std::span<const uint8_t> data) override;
    NTSTATUS ExecuteMethod(const GUID& guid, std::u16string_view instanceName, ULONG methodId,
                           std::span<const uint8_t> in, ULONG outSize, std::vector<uint8_t>* out) override;

private:
    struct Registration {
        PDEVICE_OBJECT device = nullptr;
        const WMILIB_CONTEXT* lib = nullptr;
        host::HostBinding* host = nullptr;
        std::u16string baseName;
        std::u16string registryPath;
        std::u16string mofName;
        std::vector<std::pair<GUID, ULONG>> guids;  // by GUID index: the GUID, its instance count
        // By GUID index: the size the provider last needed, where the next
        // query starts (a block rarely changes its size).
        std::unique_ptr<std::atomic<ULONG>[]> sizeHints;
    };
    using RegPtr = std::shared_ptr<Registration>;

    // One provider's instance of a GUID (held busy until released).
    struct Target {
        RegPtr reg;
        ULONG guidIndex = 0;
        ULONG instanceIndex = 0;
        ULONG instanceCount = 0;
    };

    NTSTATUS Register(PDEVICE_OBJECT device);
    NTSTATUS Update(PDEVICE_OBJECT device);
    NTSTATUS Deregister(PDEVICE_OBJECT device);
    NTSTATUS ReadRegInfo(PDEVICE_OBJECT device, Registration& reg);
    // Every provider of the GUID with at least one instance, held busy.
    std::vector<Target> ProvidersOf(const GUID& guid);
    // The instance by name; STATUS_WMI_GUID_NOT_FOUND or
    // STATUS_WMI_INSTANCE_NOT_FOUND otherwise.
    NTSTATUS Find(const GUID& guid, std::u16string_view instanceName, Target* target);
    void Hold(const RegPtr& reg);  // under mu_
    void Release(const RegPtr& reg);
    NTSTATUS Query(const Target& t, std::vector<std::vector<uint8_t>>* instances);

    mutable std::mutex mu_;
    std::condition_variable idle_;
    std::vector<RegPtr> regs_;  // in registration order
    std::map<PDEVICE_OBJECT, int> busyDevices_;  // callbacks under way, by device
    std::map<std::pair<std::u16string, std::u16string>, std::string> resources_;  // (upper-cased path, name)
};

}  // namespace kernel
