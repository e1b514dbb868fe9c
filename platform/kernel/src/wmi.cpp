// The kernel's WMI: registration of data providers and the requests sent
// to them (kernel/wmilib.h), and the host's data-block view of them
// (kernel/wmi_blocks.h).
#include "wmi_providers.h"

#include <algorithm>
#include <cstring>

#include "kernel/kernel_state.h"

namespace kernel {

namespace {

// The request a callback is given in place of the IRP: what it completed.
struct WmiRequest {
    // The requester keeps this record on its own stack, so a callback has to complete the request
    // before it returns. A completion arriving later would write to a dead object.
    NTSTATUS status = STATUS_PENDING;
    ULONG used = 0;
    bool completed = false;
};

// The pointer is only a handle that WmiCompleteRequest casts back to WmiRequest. There is no IRP
// behind it, so a provider must pass it on and not read IRP fields through it.
PIRP AsIrp(WmiRequest* r) { return reinterpret_cast<PIRP>(r); }

// The provider's answer: its completion, else its return value.
NTSTATUS Outcome(const WmiRequest& r, NTSTATUS returned, ULONG* used) {
    *used = r.completed ? r.used : 0;
    // A completion wins even when the callback returned something else. Without one the size is 0,
    // so a plain returned STATUS_BUFFER_TOO_SMALL carries no size to retry with, and the request
    // ends there.
    return r.completed ? r.status : returned;
}

// A first buffer that holds most blocks; bigger ones are asked again at the
// size their provider gives, and the GUID's next query starts at that size.
// The size may grow between the tries (a path added meanwhile), so a few
// tries are allowed.
constexpr ULONG kFirstBuffer = 4096;
// Counts calls including the first one: attempts run from 0 to 3, and a fourth answer of "too
// small" is given back to the caller.
constexpr int kSizeTries = 4;
// No provider block of this system comes near it; a provider asking for
// more is refused rather than trusted.
constexpr ULONG kMaxBuffer = 64u << 20;

// Rounds up to a multiple of 8: 13 becomes 20 and is masked to 16, while 16 stays 16. Values
// within 7 of the ULONG maximum would wrap; Query stays far below that because its offsets are
// bounded by kMaxBuffer.
constexpr ULONG Align8(ULONG n) { return (n + 7u) & ~7u; }

// Folds only the letters a to z. Other characters, accented letters included, stay as they are, so
// resource keys differing in those do not match.
std::u16string UpperCase(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
    return out;
}

std::u16string Text(const UNICODE_STRING& s) {
    // Length counts bytes and not characters, and the text needs no terminator. A null buffer or
    // zero length gives an empty string.
    if (s.Buffer == nullptr || s.Length == 0) return {};
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

// "<base>_<index>" and back.
std::u16string InstanceName(const std::u16string& base, ULONG index) {
    return base + u"_" + nt::Widen(std::to_string(index));
}

// Accepts just the spelling InstanceName produces, so an instance has one name. With base "disk",
// "disk_12" gives 12, while "disk_", "disk_012" and "Disk_12" are refused. The index is written
// only on success, and the caller still has to check it against the instance count.
bool InstanceIndexOf(const std::u16string& base, std::u16string_view name, ULONG* index) {
    // The 2 stands for the underscore and at least one digit. This length test comes first because
    // it also keeps name[base.size()] within the name.
    if (name.size() < base.size() + 2 || name.compare(0, base.size(), base) != 0 || name[base.size()] != u'_')
        return false;
    std::u16string_view digits = name.substr(base.size() + 1);
    // Nine digits give at most 999,999,999, which fits a ULONG, so the loop below cannot overflow.
    // A leading zero is allowed only for "0" itself.
    if (digits.size() > 9 || (digits.size() > 1 && digits[0] == u'0')) return false;
    ULONG value = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + static_cast<ULONG>(c - u'0');
    }
    *index = value;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- registration

NTSTATUS WmiProviders::Control(PDEVICE_OBJECT device, ULONG action) {
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    switch (action) {
    case WMIREG_ACTION_REGISTER: return Register(device);
    case WMIREG_ACTION_DEREGISTER: return Deregister(device);
    case WMIREG_ACTION_REREGISTER:
    case WMIREG_ACTION_UPDATE_GUIDS: return Update(device);
    default: return STATUS_INVALID_PARAMETER;
    }
}

// Calls into the provider, so it runs without mu_ and on a record that is not yet in regs_. The
// callers check that WmiLibInfo is not null, and they drop the record if this fails.
NTSTATUS WmiProviders::ReadRegInfo(PDEVICE_OBJECT device, Registration& reg) {
    const WMILIB_CONTEXT* lib = device->WmiLibInfo;
    reg.lib = lib;
    reg.guids.clear();
    for (ULONG i = 0; i < lib->GuidCount; ++i) {
        const WMIGUIDREGINFO& g = lib->GuidList[i];
        // An entry without a GUID keeps its place with a count of 0. Skipping it would shift the
        // later entries, and callbacks identify a block by its position in this list. Lookups pass
        // over zero counts.
        reg.guids.emplace_back(g.Guid ? *g.Guid : GUID{}, g.Guid ? g.InstanceCount : 0);
    }
    // The extra element keeps the array from being empty when the provider lists no GUIDs; no GUID
    // index reaches it.
    reg.sizeHints = std::make_unique<std::atomic<ULONG>[]>(reg.guids.size() + 1);
    for (size_t i = 0; i < reg.guids.size(); ++i) reg.sizeHints[i] = kFirstBuffer;
    // Without this callback the names stay empty: instances are then called "_0", "_1" and so on,
    // and MofResources skips the device.
    if (lib->QueryWmiRegInfo == nullptr) return STATUS_SUCCESS;
    ULONG flags = 0;
    UNICODE_STRING base{};
    UNICODE_STRING mof{};
    PUNICODE_STRING registryPath = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = lib->QueryWmiRegInfo(device, &flags, &base, &registryPath, &mof, &pdo);
    if (!NT_SUCCESS(status)) return status;
    reg.baseName = Text(base);
    reg.mofName = Text(mof);
    reg.registryPath = registryPath ? Text(*registryPath) : std::u16string();
    return STATUS_SUCCESS;
}

NTSTATUS WmiProviders::Register(PDEVICE_OBJECT device) {
    if (device->WmiLibInfo == nullptr) return STATUS_INVALID_PARAMETER;
    {
        // This first check saves calling the provider for a device that is already known. The lock
        // is then given up, because ReadRegInfo runs provider code that may itself come back into
        // this class.
        std::lock_guard lock(mu_);
        for (const RegPtr& r : regs_)
            if (r->device == device) return STATUS_OBJECT_NAME_COLLISION;
    }
    auto reg = std::make_shared<Registration>();
    reg->device = device;
    // Remembers the host of the registering thread. Requests may arrive on other threads, and they
    // bind to this host before they call the provider.
    reg->host = host::Current();
    NTSTATUS status = ReadRegInfo(device, *reg);
    if (!NT_SUCCESS(status)) return status;
    // The device may have been registered by another thread while the lock was free, so the check
    // is repeated in the same locked section as the insertion. This keeps regs_ to one record per
    // device.
    std::lock_guard lock(mu_);
    for (const RegPtr& r : regs_)
        if (r->device == device) return STATUS_OBJECT_NAME_COLLISION;
    regs_.push_back(std::move(reg));
    return STATUS_SUCCESS;
}

NTSTATUS WmiProviders::Update(PDEVICE_OBJECT device) {
    RegPtr old;
    {
        std::lock_guard lock(mu_);
        for (const RegPtr& r : regs_)
            if (r->device == device) old = r;
    }
    // Only a device that is already registered can be updated, and its WmiLibInfo must still be
    // set.
    if (!old || device->WmiLibInfo == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // A new record: requests under way keep the one they started with.
    auto reg = std::make_shared<Registration>();
    reg->device = device;
    reg->host = old->host;
    NTSTATUS status = ReadRegInfo(device, *reg);
    // On failure the old record stays in regs_ and goes on serving requests with its former GUIDs
    // and names.
    if (!NT_SUCCESS(status)) return status;
    std::lock_guard lock(mu_);
    // Compares records and not devices. If the device was deregistered and registered anew
    // meanwhile, or another update finished first, the old record is gone and this result is
    // dropped instead of overwriting the newer one.
    for (RegPtr& r : regs_)
        if (r == old) {
            // Replacing the record in place keeps the registration order, which decides the order
            // of the results in Guids and QueryAllData.
            r = reg;
            return STATUS_SUCCESS;
        }
    return STATUS_INVALID_DEVICE_REQUEST;  // deregistered meanwhile
}

// Returns once no callback of the device is running, so the caller may then tear the device down.
// A callback must not deregister its own device: the wait would be for the request it is serving.
NTSTATUS WmiProviders::Deregister(PDEVICE_OBJECT device) {
    std::unique_lock lock(mu_);
    auto it = std::find_if(regs_.begin(), regs_.end(), [device](const RegPtr& r) { return r->device == device; });
    if (it == regs_.end()) return STATUS_INVALID_DEVICE_REQUEST;
    // Removal comes before the wait, so no new request can find the device and the busy count can
    // only fall. The wait gives up mu_ while it sleeps, which lets Release take it.
    regs_.erase(it);
    // Requests under way may hold an older record of the device as well.
    idle_.wait(lock, [&] { return busyDevices_.count(device) == 0; });
    return STATUS_SUCCESS;
}

size_t WmiProviders::Registered() const {
    std::lock_guard lock(mu_);
    return regs_.size();
}

void WmiProviders::AddResource(std::u16string_view registryPath, std::u16string_view name, std::string text) {
    std::lock_guard lock(mu_);
    // Both parts of the key are upper-cased here and again in MofResources, so the two spellings
    // may differ in case. Adding the same key again replaces the text.
    resources_[{UpperCase(registryPath), UpperCase(name)}] = std::move(text);
}

// ---------------------------------------------------------------- finding providers

void WmiProviders::Hold(const RegPtr& reg) {
    // Counts by device and not by record, because Update may have replaced the record while
    // requests still use the old one. Deregister has to wait for both.
    ++busyDevices_[reg->device];
}

// Takes mu_ itself, so callers must not hold it. It has to be called once for each Hold, after the
// last use of the device.
void WmiProviders::Release(const RegPtr& reg) {
    std::lock_guard lock(mu_);
    auto it = busyDevices_.find(reg->device);
    // The entry is erased at zero because Deregister waits for the entry to be absent. A count of
    // 0 left in the map would block it for good.
    if (it != busyDevices_.end() && --it->second == 0) busyDevices_.erase(it);
    idle_.notify_all();
}

std::vector<WmiProviders::Target> WmiProviders::ProvidersOf(const GUID& guid) {
    std::lock_guard lock(mu_);
    std::vector<Target> out;
    for (const RegPtr& r : regs_)
        for (ULONG i = 0; i < r->guids.size(); ++i)
            if (r->guids[i].first == guid && r->guids[i].second != 0) {
                // Held under the same lock as the lookup, so Deregister cannot slip in between
                // finding the device and calling it. The caller owes one Release for each target
                // returned.
                Hold(r);
                // Covers all instances of the GUID, from index 0, in a single callback.
                out.push_back(Target{r, i, 0, r->guids[i].second});
                // If a device lists the same GUID twice, only its first entry with instances is
                // asked.
                break;
            }
    return out;
}

NTSTATUS WmiProviders::Find(const GUID& guid, std::u16string_view instanceName, Target* target) {
    std::lock_guard lock(mu_);
    bool known = false;
    for (const RegPtr& r : regs_)
        for (ULONG i = 0; i < r->guids.size(); ++i) {
            if (!(r->guids[i].first == guid) || r->guids[i].second == 0) continue;
            // Tells the two failures apart: some device offers the GUID but none has this
            // instance, or no device offers it at all.
            known = true;
            ULONG index = 0;
            // Several devices may register one GUID, so a name that does not fit here is tried on
            // the next. With 3 instances and base "disk", "disk_2" fits and "disk_3" does not.
            if (InstanceIndexOf(r->baseName, instanceName, &index) && index < r->guids[i].second) {
                // On success the target is held and the caller must release it; on failure nothing
                // is held.
                Hold(r);
                *target = Target{r, i, index, 1};
                return STATUS_SUCCESS;
            }
        }
    return known ? STATUS_WMI_INSTANCE_NOT_FOUND : STATUS_WMI_GUID_NOT_FOUND;
}

// ---------------------------------------------------------------- requests

// One query of the target's instances, retried at the size the provider
// asks for; the instances' data by their lengths.
NTSTATUS WmiProviders::Query(const Target& t, std::vector<std::vector<uint8_t>>* instances) {
    // Binds the thread to the provider's host for the callbacks. The caller must hold the target,
    // since no lock is taken here.
    host::HostScope scope(t.reg->host);
    const WMILIB_CONTEXT* lib = t.reg->lib;
    if (lib->QueryWmiDataBlock == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    // Shared by queries running at the same time. Relaxed access is enough, because a stale hint
    // costs at most another try.
    std::atomic<ULONG>& hint = t.reg->sizeHints[t.guidIndex];
    ULONG size = hint.load(std::memory_order_relaxed);
    for (int attempt = 0;; ++attempt) {
        std::vector<uint8_t> buffer(size, 0);
        std::vector<ULONG> lengths(t.instanceCount, 0);
        WmiRequest request;
        const NTSTATUS returned = lib->QueryWmiDataBlock(t.reg->device, AsIrp(&request), t.guidIndex, t.instanceIndex,
                                                         t.instanceCount, lengths.data(), size, buffer.data());
        ULONG used = 0;
        const NTSTATUS status = Outcome(request, returned, &used);
        if (status == STATUS_BUFFER_TOO_SMALL) {
            // A size no larger than the one just tried would bring no progress. For example, a
            // 10000-byte block fails at 4096 with used 10000, is asked again at 10000, and later
            // queries start there.
            if (used <= size || used > kMaxBuffer || attempt + 1 >= kSizeTries) return STATUS_BUFFER_TOO_SMALL;
            size = used;
            hint.store(size, std::memory_order_relaxed);
            continue;
        }
        if (!NT_SUCCESS(status)) return status;
        // The provider claims more bytes than the buffer has, so its lengths cannot be used
        // either.
        if (used > size) return STATUS_UNSUCCESSFUL;
        // Each instance starts on a multiple of 8 and lies within what was used.
        instances->clear();
        ULONG at = 0;
        for (ULONG i = 0; i < t.instanceCount; ++i) {
            at = Align8(at);
            // The sum is made in 64 bits so that a huge length cannot wrap past the check. With
            // lengths 13 and 8 and 24 bytes used, the first instance takes bytes 0 to 12 and the
            // second 16 to 23.
            if (uint64_t{at} + lengths[i] > used) return STATUS_UNSUCCESSFUL;
            instances->emplace_back(buffer.begin() + at, buffer.begin() + at + lengths[i]);
            at += lengths[i];
        }
        return STATUS_SUCCESS;
    }
}

std::vector<GUID> WmiProviders::Guids() {
    std::lock_guard lock(mu_);
    std::vector<GUID> out;
    for (const RegPtr& r : regs_)
        for (const auto& [guid, count] : r->guids)
            if (count != 0 && std::find(out.begin(), out.end(), guid) == out.end()) out.push_back(guid);
    return out;
}

std::vector<WmiMofResource> WmiProviders::MofResources() {
    std::lock_guard lock(mu_);
    std::vector<WmiMofResource> out;
    std::vector<std::pair<std::u16string, std::u16string>> seen;
    for (const RegPtr& r : regs_) {
        if (r->mofName.empty()) continue;
        std::pair<std::u16string, std::u16string> key{UpperCase(r->registryPath), UpperCase(r->mofName)};
        // Devices of one driver may name the same resource, which is returned once. A name for
        // which no resource was added is left out without an error.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        auto it = resources_.find(key);
        if (it != resources_.end()) out.push_back(WmiMofResource{r->mofName, it->second});
    }
    return out;
}

NTSTATUS WmiProviders::QueryAllData(const GUID& guid, std::vector<WmiBlockInstance>* out) {
    out->clear();
    std::vector<Target> targets = ProvidersOf(guid);
    if (targets.empty()) return STATUS_WMI_GUID_NOT_FOUND;
    NTSTATUS result = STATUS_SUCCESS;
    for (const Target& t : targets) {
        // After a failure the remaining providers are not called, but the loop goes on, because
        // ProvidersOf holds all targets and each needs its Release.
        if (NT_SUCCESS(result)) {
            std::vector<std::vector<uint8_t>> data;
            NTSTATUS status = Query(t, &data);
            if (NT_SUCCESS(status)) {
                for (ULONG i = 0; i < data.size(); ++i)
                    out->push_back(WmiBlockInstance{InstanceName(t.reg->baseName, i), std::move(data[i])});
            } else if (status != STATUS_WMI_INSTANCE_NOT_FOUND) {
                // An instance that went meanwhile is left out; any other
                // failure of a provider fails the query.
                result = status;
                out->clear();
            }
        }
        Release(t.reg);
    }
    return result;
}

NTSTATUS WmiProviders::QuerySingleInstance(const GUID& guid, std::u16string_view instanceName,
                                           std::vector<uint8_t>* out) {
    out->clear();
    Target t;
    NTSTATUS status = Find(guid, instanceName, &t);
    if (!NT_SUCCESS(status)) return status;
    std::vector<std::vector<uint8_t>> data;
    status = Query(t, &data);
    // Released before the status is looked at, so a failed query does not leave the device busy
    // and Deregister waiting.
    Release(t.reg);
    if (NT_SUCCESS(status) && !data.empty()) *out = std::move(data.front());
    return status;
}

NTSTATUS WmiProviders::SetSingleInstance(const GUID& guid, std::u16string_view instanceName,
                                         std::span<const uint8_t> data) {
    Target t;
    NTSTATUS status = Find(guid, instanceName, &t);
    if (!NT_SUCCESS(status)) return status;
    {
        host::HostScope scope(t.reg->host);
        const WMILIB_CONTEXT* lib = t.reg->lib;
        if (lib->SetWmiDataBlock == nullptr) {
            status = STATUS_WMI_READ_ONLY;
        } else {
            // The provider may write into the buffer; it gets its own copy.
            std::vector<uint8_t> buffer(data.begin(), data.end());
            // Gives an empty buffer some storage, so that the provider gets a usable pointer even
            // with a size of 0.
            buffer.reserve(1);
            WmiRequest request;
            const NTSTATUS returned =
                lib->SetWmiDataBlock(t.reg->device, AsIrp(&request), t.guidIndex, t.instanceIndex,
                                     static_cast<ULONG>(buffer.size()), buffer.data());
            ULONG used = 0;
            status = Outcome(request, returned, &used);
        }
    }
    Release(t.reg);
    return status;
}

NTSTATUS WmiProviders::ExecuteMethod(const GUID& guid, std::u16string_view instanceName, ULONG methodId,
                                     std::span<const uint8_t> in, ULONG outSize, std::vector<uint8_t>* out) {
    out->clear();
    if (in.size() > kMaxBuffer || outSize > kMaxBuffer) return STATUS_INVALID_PARAMETER;
    Target t;
    NTSTATUS status = Find(guid, instanceName, &t);
    if (!NT_SUCCESS(status)) return status;
    {
        host::HostScope scope(t.reg->host);
        const WMILIB_CONTEXT* lib = t.reg->lib;
        // The buffer must hold the larger of input and output: 100 bytes in and 16 out start with
        // 100.
        ULONG size = std::max<ULONG>(static_cast<ULONG>(in.size()), outSize);
        status = lib->ExecuteWmiMethod ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_REQUEST;
        for (int attempt = 0; lib->ExecuteWmiMethod; ++attempt) {
            // In- and out-parameters share the buffer; each try starts from the input.
            std::vector<uint8_t> buffer(std::max<ULONG>(size, 1), 0);
            std::copy(in.begin(), in.end(), buffer.begin());
            WmiRequest request;
            const NTSTATUS returned =
                lib->ExecuteWmiMethod(t.reg->device, AsIrp(&request), t.guidIndex, t.instanceIndex, methodId,
                                      static_cast<ULONG>(in.size()), size, buffer.data());
            ULONG used = 0;
            status = Outcome(request, returned, &used);
            // A retry calls the method again from the start, so a provider should report a short
            // buffer before it changes anything.
            if (status == STATUS_BUFFER_TOO_SMALL && used > size && used <= kMaxBuffer && attempt + 1 < kSizeTries) {
                size = used;
                continue;
            }
            if (NT_SUCCESS(status)) {
                if (used > size) status = STATUS_UNSUCCESSFUL;
                else out->assign(buffer.begin(), buffer.begin() + used);
            }
            break;
        }
    }
    Release(t.reg);
    return status;
}

}  // namespace kernel

// ---------------------------------------------------------------- routines

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG action) {
    KeCheckPassiveLevel("IoWMIRegistrationControl");
    return kernel::KernelState::Current("IoWMIRegistrationControl").WmiProviderList().Control(device, action);
}

// Called by a provider inside its callback; the results land in the record that the waiting
// request reads through Outcome. The status is handed back so that the callback can end by
// returning this call.
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT /*device*/, PIRP irp, NTSTATUS status, ULONG bufferUsed,
                            CCHAR /*priorityBoost*/) {
    if (irp != nullptr) {
        auto* request = reinterpret_cast<kernel::WmiRequest*>(irp);
        request->status = status;
        request->used = bufferUsed;
        request->completed = true;
    }
    return status;
}

void IoAddImageResourceSim(std::u16string_view registryPath, std::u16string_view resourceName, std::string text) {
    kernel::KernelState::Current("IoAddImageResourceSim")
        .WmiProviderList()
        .AddResource(registryPath, resourceName, std::move(text));
}
