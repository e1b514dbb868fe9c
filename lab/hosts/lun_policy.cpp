// A host's LUN policies, read from and set through the driver.
#include <cstring>
#include <vector>

#include "dsm_lb.h"
#include "lab/hosts/host.h"
#include "mpio/mpio.h"

namespace lab {

namespace {

// The driver's context as MPIO holds it from the registration; null when
// the driver is not registered.
PDSM_CONTEXT DriverOf(mpio::Mpio* mpio) {
    if (!mpio) return nullptr;
    const std::vector<mpio::DsmRegistration> r = mpio->Registrations();
    return r.empty() ? nullptr : static_cast<PDSM_CONTEXT>(r[0].table.DsmContext);
}

class DriverLock {
public:
    explicit DriverLock(PDSM_CONTEXT context) { KeAcquireInStackQueuedSpinLock(&context->SpinLock, &handle_); }
    ~DriverLock() { KeReleaseInStackQueuedSpinLock(&handle_); }
    DriverLock(const DriverLock&) = delete;
    DriverLock& operator=(const DriverLock&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle_{};
};

// The driver's group of the serial number (lock held).
PDSM_LUN_GROUP GroupOf(PDSM_CONTEXT context, const std::u16string& serial) {
    UNICODE_STRING text{};
    text.Buffer = const_cast<PWSTR>(serial.c_str());
    text.Length = static_cast<USHORT>(serial.size() * sizeof(WCHAR));
    text.MaximumLength = text.Length;
    return DsmFindLunGroupBySerial(context, &text);
}

}  // namespace

std::optional<uint32_t> Host::LunPolicy(const std::string& serial) const {
    std::lock_guard lock(mu_);
    const std::u16string wide = nt::Widen(serial);
    if (!running_ || !driverLoaded_ || wide.size() > 0x7FFF) return std::nullopt;
    host::HostScope scope(const_cast<host::HostBinding*>(&binding_));
    PDSM_CONTEXT context = DriverOf(mpio_.get());
    if (!context) return std::nullopt;
    DriverLock driver(context);
    PDSM_LUN_GROUP group = GroupOf(context, wide);
    if (!group) return std::nullopt;
    return group->Policy.PolicyCode;
}

NTSTATUS Host::SetLunPolicy(const std::string& serial, uint32_t code) {
    // The host's lock keeps the driver loaded and the LUN's paths in place
    // from reading the paths to the driver's answer.
    std::lock_guard lock(mu_);
    const std::u16string wide = nt::Widen(serial);
    if (!running_ || !driverLoaded_ || wide.size() > 0x7FFF) return STATUS_NO_SUCH_DEVICE;
    host::HostScope scope(&binding_);
    PDSM_CONTEXT context = DriverOf(mpio_.get());
    if (!context) return STATUS_NO_SUCH_DEVICE;

    PDSM_LUN_GROUP group = nullptr;
    std::vector<MPIO_DSM_Path> entries;
    {
        DriverLock driver(context);
        group = GroupOf(context, wide);
        if (!group) return STATUS_NO_SUCH_DEVICE;
        for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
            const DSM_DEVICE* path = CONTAINING_RECORD(e, DSM_DEVICE, GroupLink);
            MPIO_DSM_Path entry{};
            entry.DsmPathId = path->Nexus ? DsmNexusIdOf(path->Nexus) : 0;
            entry.PathWeight = path->PathInfo.PathWeight;
            entry.PrimaryPath = path->PathInfo.PrimaryPath;
            entries.push_back(entry);
        }
    }
    // The record as it crosses the WMI boundary: a header, then the entries.
    const ULONG length = DSM_POLICY_BLOCK_SIZE(entries.size());
    std::vector<uint64_t> words((length + 7) / 8, 0);
    auto* block = reinterpret_cast<DSM_Load_Balance_Policy*>(words.data());
    block->Version = 1;
    block->LoadBalancePolicy = code;
    block->DSMPathCount = static_cast<ULONG>(entries.size());
    if (!entries.empty()) std::memcpy(block->DSM_Paths, entries.data(), entries.size() * sizeof(MPIO_DSM_Path));
    return DsmAdminSetPolicy(context, group, block, length);
}

}  // namespace lab
