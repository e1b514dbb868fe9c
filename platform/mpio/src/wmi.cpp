// MPIO's WMI providers: its own classes, the DSMs' per-LUN classes once per
// multipath disk, and the DSMs' driver-wide classes (mpio/mpio_wmi.h).
#include "wmi.h"

#include <algorithm>
#include <cstring>

#include "mpio/engine.h"
#include "mpio/mpio.h"

namespace mpio {

namespace {

// A data block written field by field with the kernel's layout rules.
class BlockWriter {
public:
    // Pads with zeros up to the next multiple of n, counted from the start of the block. With 26
    // bytes written, Align(8) adds 6 and the next field starts at 32.
    void Align(size_t n) {
        while (bytes_.size() % n) bytes_.push_back(0);
    }
    void U8(UCHAR v) { bytes_.push_back(v); }
    void U16(USHORT v) {
        Align(2);
        Put(v, 2);
    }
    void U32(ULONG v) {
        Align(4);
        Put(v, 4);
    }
    void U64(ULONGLONG v) {
        Align(8);
        Put(v, 8);
    }
    // Writes a counted string: a 2-byte length in bytes, then the characters without a terminator.
    // "AB" becomes 04 00 41 00 42 00, and an empty string is just two zero bytes.
    void Str(std::u16string_view text) {
        // The length field has 16 bits, so text is cut at 0x7FFF characters, which make 65534
        // bytes; one more would wrap the length to 0.
        const size_t chars = std::min<size_t>(text.size(), 0x7FFF);
        U16(static_cast<USHORT>(chars * sizeof(WCHAR)));
        for (size_t i = 0; i < chars; ++i) Put(text[i], 2);
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    // Appends the low n bytes of v, lowest byte first. It does not align, so callers that need
    // alignment do that before.
    void Put(ULONGLONG v, int n) {
        for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> bytes_;
};

// Hands a block MPIO built to the kernel: the whole block, or the size it needs.
NTSTATUS GiveBlock(PDEVICE_OBJECT device, PIRP irp, const std::vector<uint8_t>& block, PULONG lengths, ULONG avail,
                   PUCHAR buffer) {
    // When the buffer is too small, the needed size goes back with STATUS_BUFFER_TOO_SMALL and
    // nothing is copied, so the requester can come again with enough room. Only lengths[0] is set,
    // as each class MPIO answers itself has a single instance.
    const ULONG size = static_cast<ULONG>(block.size());
    if (avail < size) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, size, 0);
    if (size != 0) std::memcpy(buffer, block.data(), size);
    lengths[0] = size;
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, size, 0);
}

ULONG GetUlong(const UCHAR* p) { return DsmGetUlong(p, 0); }

// Length counts bytes, so a Length of 12 gives 6 characters. A string without a buffer gives empty
// text.
std::u16string CountedText(const UNICODE_STRING& s) {
    if (s.Buffer == nullptr || s.Length == 0) return {};
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

// Makes s refer to the characters of text without copying them, so text must outlive s and must
// not change meanwhile. MaximumLength equals Length, as the terminator is not counted.
void Point(UNICODE_STRING* s, const std::u16string& text) {
    s->Buffer = const_cast<PWSTR>(text.c_str());
    s->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    s->MaximumLength = s->Length;
}

// Register stores the provider's address with its device, which is how the static callbacks get
// back from a device to their state. A Provider must therefore stay at one address while
// registered; moving the unique_ptr that holds it does not move it.
MpioWmi::Provider* ProviderOf(PDEVICE_OBJECT device) { return static_cast<MpioWmi::Provider*>(device->OpsContext); }

}  // namespace

// ---------------------------------------------------------------- providers

NTSTATUS MpioWmi::RegInfo(PDEVICE_OBJECT device, PULONG flags, PUNICODE_STRING instanceName,
                          PUNICODE_STRING* registryPath, PUNICODE_STRING mofResourceName, PDEVICE_OBJECT* pdo) {
    // Shared by the three kinds of provider: what differs between them, the base name, MOF
    // resource and registry path, was put in the Provider before Register. The strings handed out
    // point into the Provider itself.
    Provider* p = ProviderOf(device);
    *flags = WMIREG_FLAG_INSTANCE_BASENAME;
    Point(instanceName, p->baseName);
    Point(mofResourceName, p->mofName);
    Point(&p->registryPathString, p->registryPath);
    *registryPath = &p->registryPathString;
    *pdo = nullptr;
    return STATUS_SUCCESS;
}

MpioWmi::MpioWmi(Mpio& mpio) : mpio_(mpio) {
    host::HostScope scope(&mpio_.Host());
    // The MOF text is added under the service key and resource name that the provider reports in
    // RegInfo, and before it registers, so it can be found by then.
    IoAddImageResourceSim(MPIO_SERVICE_KEY, MPIO_MOF_RESOURCE_NAME, kMpioMofText);
    // The position in this list is the guidIndex that MpioQuery and MpioSet switch on: 0 disks, 1
    // controllers, 2 timers. Reordering it would answer one class with the data of another.
    static const GUID* const own[] = {&kMpioDiskInfoGuid, &kMpioControllerConfigurationGuid, &kMpioTimersCountersGuid};
    auto p = std::make_unique<Provider>();
    p->owner = this;
    p->kind = Kind::Mpio;
    for (const GUID* g : own) p->guids.push_back(WMIGUIDREGINFO{g, 1, 0});
    p->baseName = u"Root\\MPIO\\0000";
    p->registryPath = MPIO_SERVICE_KEY;
    p->mofName = MPIO_MOF_RESOURCE_NAME;
    // No method callback is given, since MPIO's own three classes have no methods.
    p->lib = WMILIB_CONTEXT{static_cast<ULONG>(p->guids.size()), p->guids.data(), RegInfo, MpioQuery, MpioSet, nullptr};
    // If registration fails the provider is dropped and mpioClasses_ stays empty; the object still
    // serves the disks and the DSMs.
    if (Register(*p)) mpioClasses_ = std::move(p);
}

MpioWmi::~MpioWmi() {
    host::HostScope scope(&mpio_.Host());
    std::vector<std::unique_ptr<Provider>> all;
    {
        // The providers are moved to a local list under the lock and unregistered after it is
        // released, because Unregister waits for requests and would hold up every other user of
        // mu_ meanwhile.
        std::lock_guard lock(mu_);
        for (auto& p : disks_) all.push_back(std::move(p));
        for (auto& p : dsms_) all.push_back(std::move(p));
        if (mpioClasses_) all.push_back(std::move(mpioClasses_));
        // The moves left null pointers behind, so the lists are emptied before anyone else can
        // walk them.
        disks_.clear();
        dsms_.clear();
    }
    for (auto& p : all) Unregister(*p);
}

// Creates the provider's device and registers it with WMI. On failure the device is deleted again
// and p.device is null, so the caller can simply drop the provider. Both guids and lib must be
// complete before this call.
bool MpioWmi::Register(Provider& p) {
    if (!NT_SUCCESS(IoCreateDeviceSim(nullptr, nullptr, &p, &p.device))) return false;
    // The callbacks must be attached before registration, since from then on WMI may ask the
    // device for its classes.
    p.device->WmiLibInfo = &p.lib;
    if (NT_SUCCESS(IoWMIRegistrationControl(p.device, WMIREG_ACTION_REGISTER))) return true;
    IoDeleteDevice(p.device);
    p.device = nullptr;
    return false;
}

// Undoes Register, and does nothing for a provider without a device. The order matters: the device
// must outlast the requests that deregistration waits for, and the Provider must outlast its
// device.
void MpioWmi::Unregister(Provider& p) {
    if (p.device == nullptr) return;
    // Waits for the provider's requests under way.
    IoWMIRegistrationControl(p.device, WMIREG_ACTION_DEREGISTER);
    IoDeleteDevice(p.device);
    p.device = nullptr;
}

// A provider answering with the DSM's callbacks of one of its WMI contexts.
std::unique_ptr<MpioWmi::Provider> MpioWmi::DsmProvider(Kind kind, const DsmRegistration& reg,
                                                        const DSM_WMILIB_CONTEXT& wmi) {
    // Fills everything that disk and driver-wide providers share. The caller still has to set
    // baseName and lib, and lib must come last because it keeps a pointer into guids.
    auto p = std::make_unique<Provider>();
    p->owner = this;
    p->kind = kind;
    p->mpioContext = reg.mpioContext;
    p->dsm = wmi;
    p->dsmContext = reg.table.DsmContext;
    p->dsmName = reg.displayName;
    // Without a list the count is taken as 0, so the loop below never reads through a null
    // pointer.
    p->dsmGuidCount = wmi.GuidList ? wmi.GuidCount : 0;
    // A null GUID keeps its slot with an instance count of 0 instead of being skipped. Otherwise
    // the entries after it would move down, and the guidIndex given to the DSM's callbacks would
    // no longer match its own list.
    for (ULONG i = 0; i < p->dsmGuidCount; ++i)
        p->guids.push_back(WMIGUIDREGINFO{wmi.GuidList[i].Guid, wmi.GuidList[i].Guid ? 1u : 0u, 0});
    p->registryPath = CountedText(wmi.RegistryPath);
    p->mofName = CountedText(wmi.MofResourceName);
    return p;
}

void MpioWmi::DsmArrived(const DsmRegistration& reg) {
    const DSM_WMILIB_CONTEXT& wmi = reg.table.DsmWmiGlobalInfo;
    // The size check stands first because a record shorter than this generation is not taken to
    // hold the driver-wide WMI context; the reference above is not read before the check has
    // passed.
    if (reg.recordSize < DSM_INIT_DATA_SIZE_GEN2 || wmi.GuidCount == 0 || wmi.GuidList == nullptr) return;
    host::HostScope scope(&mpio_.Host());
    std::unique_ptr<Provider> p = DsmProvider(Kind::Dsm, reg, wmi);
    p->baseName = u"MPIO\\DSM\\" + reg.displayName;
    p->lib = WMILIB_CONTEXT{static_cast<ULONG>(p->guids.size()), p->guids.data(), RegInfo, DsmQuery, DsmSet,
                            DsmMethod};
    // A DSM whose registration with WMI fails goes without driver-wide classes; the failure is not
    // reported to the caller.
    if (!Register(*p)) return;
    std::lock_guard lock(mu_);
    dsms_.push_back(std::move(p));
}

// Withdraws only the driver-wide providers of the DSM. Those of its disks go in SyncDisks, once
// the disk list no longer shows the disks under this context.
void MpioWmi::DsmLeaving(ULONG mpioContext) {
    host::HostScope scope(&mpio_.Host());
    std::vector<std::unique_ptr<Provider>> gone;
    {
        std::lock_guard lock(mu_);
        for (auto it = dsms_.begin(); it != dsms_.end();) {
            if ((*it)->mpioContext == mpioContext) {
                gone.push_back(std::move(*it));
                // erase returns the next element, so the iterator moves on only in the other
                // branch; doing both would skip an entry.
                it = dsms_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The lock is released by now, as unregistering waits for requests under way.
    for (auto& p : gone) Unregister(*p);
}

// Brings the disk providers in line with the present disk list: those without a matching disk are
// withdrawn, and disks without a provider get one. Calling it again with an unchanged list leaves
// the registered providers alone.
void MpioWmi::SyncDisks() {
    host::HostScope scope(&mpio_.Host());
    const std::vector<MultipathDisk> list = mpio_.Disks().List();
    // A provider matches only if the DSM context is the same too. If disk 1 passes from context 2
    // to context 3, its old provider counts as gone and the disk as fresh, so its requests then
    // reach the new DSM's callbacks.
    auto present = [&](const Provider& p) {
        return std::any_of(list.begin(), list.end(), [&](const MultipathDisk& d) {
            return d.number == p.diskNumber && d.deviceInstance == p.deviceInstance && d.mpioContext == p.mpioContext;
        });
    };
    std::vector<std::unique_ptr<Provider>> gone;
    // These pointers refer to elements of list, which is const and lives to the end of the
    // function, so they stay valid after the lock is released.
    std::vector<const MultipathDisk*> fresh;
    {
        std::lock_guard lock(mu_);
        for (auto it = disks_.begin(); it != disks_.end();) {
            if (present(**it)) {
                ++it;
            } else {
                gone.push_back(std::move(*it));
                it = disks_.erase(it);
            }
        }
        // This must follow the removal above. The check here ignores the DSM context, so a
        // provider left over from the former DSM would make the disk look known.
        for (const MultipathDisk& d : list) {
            const bool known = std::any_of(disks_.begin(), disks_.end(), [&](const auto& p) {
                return p->diskNumber == d.number && p->deviceInstance == d.deviceInstance;
            });
            if (!known) fresh.push_back(&d);
        }
    }
    // Old providers go before new ones come, since a disk that changed its DSM uses the same
    // device instance as base name for both.
    for (auto& p : gone) Unregister(*p);
    for (const MultipathDisk* d : fresh) {
        std::optional<DsmRegistration> reg = mpio_.Registration(d->mpioContext);
        // A disk whose DSM has no registration is passed over. It is not added to disks_, so the
        // next call tries it again.
        if (!reg) continue;
        std::unique_ptr<Provider> p = DsmProvider(Kind::Disk, *reg, reg->table.DsmWmiInfo);
        p->diskNumber = d->number;
        p->deviceInstance = d->deviceInstance;
        p->baseName = nt::Widen(d->deviceInstance);
        // MPIO's own per-disk class follows the DSM's.
        p->guids.push_back(WMIGUIDREGINFO{&kMpioGetDescriptorGuid, 1, 0});
        // Set only after the last push_back, because growing the vector may move its elements and
        // leave an earlier data() pointer dangling.
        p->lib = WMILIB_CONTEXT{static_cast<ULONG>(p->guids.size()), p->guids.data(), RegInfo, DiskQuery, DiskSet,
                                DiskMethod};
        if (!Register(*p)) continue;
        std::lock_guard lock(mu_);
        disks_.push_back(std::move(p));
    }
}

// ---------------------------------------------------------------- a disk's classes

NTSTATUS MpioWmi::DiskQuery(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                            ULONG instanceCount, PULONG lengths, ULONG avail, PUCHAR buffer) {
    // Answers for both the DSM's classes and MPIO's own. With a dsmGuidCount of 3, indexes 0 to 2
    // go to the DSM, 3 is MPIO_GET_DESCRIPTOR, and 4 or more is not found.
    Provider* p = ProviderOf(device);
    MultipathDisks& disks = p->owner->mpio_.Disks();
    // This status stands if the disk has gone since the request was sent, because WithDsmIds then
    // does not run the lambda.
    NTSTATUS status = STATUS_WMI_INSTANCE_NOT_FOUND;
    ULONG length = 0;
    if (guidIndex < p->dsmGuidCount) {
        if (p->dsm.QueryWmiDataBlock == nullptr)
            return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, 0);
        // The DSM's callback runs inside WithDsmIds because the list of its path identifiers is
        // handed out only there; ids must not be kept beyond the lambda.
        disks.WithDsmIds(p->diskNumber, p->deviceInstance, [&](const MultipathDisk&, PDSM_IDS ids) {
            status = p->dsm.QueryWmiDataBlock(p->dsmContext, ids, nullptr, guidIndex, instanceIndex, instanceCount,
                                              lengths, avail, buffer, &length);
        });
        // The request is completed here, not by the DSM's callback, which only returns its status
        // and the length it used or needs.
        return WmiCompleteRequest(device, irp, status, length, 0);
    }
    if (guidIndex != p->dsmGuidCount) return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, 0);

    // MPIO_GET_DESCRIPTOR: the disk's paths with their SCSI addresses.
    BlockWriter w;
    const bool found = disks.WithDsmIds(p->diskNumber, p->deviceInstance, [&](const MultipathDisk& disk, PDSM_IDS) {
        // The count comes first, and the loop must then write exactly that many entries, because
        // readers size the array by it.
        w.U32(static_cast<ULONG>(disk.paths.size()));
        w.Str(nt::Widen("MPIO Disk" + std::to_string(disk.number)));
        for (const DiskPath& path : disk.paths) {
            // The address starts as zeros and the entry is written whatever the device answers, so
            // that the number of entries keeps to the count above.
            SCSI_ADDRESS address{};
            IO_STATUS_BLOCK io{};
            IoCallDeviceControlSim(path.device, IOCTL_SCSI_GET_ADDRESS, FALSE, nullptr, 0, &address,
                                   sizeof(address), &io);
            // Each entry starts on a multiple of 8, as its first field has 8 bytes. For "MPIO
            // Disk1" the count ends at 4 and the name at 26 (2 + 20 bytes), so the first path
            // starts at 32, ends at 44, and the second starts at 48.
            w.Align(8);
            w.U64(path.pathId);
            w.U8(address.PortNumber);
            w.U8(address.PathId);
            w.U8(address.TargetId);
            w.U8(address.Lun);
        }
    });
    // A disk that has gone gives an error rather than an empty block, which would read as a disk
    // without paths.
    if (!found) return WmiCompleteRequest(device, irp, STATUS_WMI_INSTANCE_NOT_FOUND, 0, 0);
    return GiveBlock(device, irp, w.Bytes(), lengths, avail, buffer);
}

NTSTATUS MpioWmi::DiskSet(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG size,
                          PUCHAR buffer) {
    Provider* p = ProviderOf(device);
    // The two refusals differ: a class that exists but can't be set is read-only, an unknown index
    // is not found. With a dsmGuidCount of 3, index 3, MPIO's own class, is read-only and 4 is not
    // found.
    if (guidIndex >= p->dsmGuidCount || p->dsm.SetWmiDataBlock == nullptr)
        return WmiCompleteRequest(device, irp, guidIndex <= p->dsmGuidCount ? STATUS_WMI_READ_ONLY
                                                                             : STATUS_WMI_GUID_NOT_FOUND, 0, 0);
    // Reported as it stands if the disk is no longer there to pass the DSM its identifiers.
    NTSTATUS status = STATUS_WMI_INSTANCE_NOT_FOUND;
    p->owner->mpio_.Disks().WithDsmIds(p->diskNumber, p->deviceInstance, [&](const MultipathDisk&, PDSM_IDS ids) {
        status = p->dsm.SetWmiDataBlock(p->dsmContext, ids, nullptr, guidIndex, instanceIndex, size, buffer);
    });
    return WmiCompleteRequest(device, irp, status, 0, 0);
}

NTSTATUS MpioWmi::DiskMethod(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG methodId,
                             ULONG inSize, ULONG outSize, PUCHAR buffer) {
    Provider* p = ProviderOf(device);
    // MPIO's own per-disk class has no methods, so its index, equal to dsmGuidCount, is refused
    // along with the unknown ones.
    if (guidIndex >= p->dsmGuidCount || p->dsm.ExecuteWmiMethod == nullptr)
        return WmiCompleteRequest(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0, 0);
    NTSTATUS status = STATUS_WMI_INSTANCE_NOT_FOUND;
    // Carries the room for output into the callback and the length of the output back out. Input
    // and output share one buffer, so the callback must read its input before it writes there.
    ULONG out = outSize;
    p->owner->mpio_.Disks().WithDsmIds(p->diskNumber, p->deviceInstance, [&](const MultipathDisk&, PDSM_IDS ids) {
        status = p->dsm.ExecuteWmiMethod(p->dsmContext, ids, nullptr, guidIndex, instanceIndex, methodId, inSize,
                                         &out, buffer);
    });
    return WmiCompleteRequest(device, irp, status, out, 0);
}

// ---------------------------------------------------------------- a DSM's driver-wide classes

namespace {
// An identifier list with a count of 0, for calls that concern no particular disk. The DSM's
// callbacks thus get a list they can read in the same way as for a disk, not a null pointer.
struct EmptyIds {
    DSM_IDS ids{0, {nullptr}};
};
}  // namespace

NTSTATUS MpioWmi::DsmQuery(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                           ULONG instanceCount, PULONG lengths, ULONG avail, PUCHAR buffer) {
    // The index goes to the DSM as it came: a driver-wide provider lists the DSM's GUIDs and no
    // class of MPIO's, so the two numberings are the same.
    Provider* p = ProviderOf(device);
    if (p->dsm.QueryWmiDataBlock == nullptr) return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, 0);
    // Lives on the stack, so the DSM may use the list only during the call.
    EmptyIds none;
    ULONG length = 0;
    const NTSTATUS status = p->dsm.QueryWmiDataBlock(p->dsmContext, &none.ids, nullptr, guidIndex, instanceIndex,
                                                     instanceCount, lengths, avail, buffer, &length);
    return WmiCompleteRequest(device, irp, status, length, 0);
}

NTSTATUS MpioWmi::DsmSet(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG size,
                         PUCHAR buffer) {
    Provider* p = ProviderOf(device);
    // A DSM without a set callback has read-only classes, which is what the requester is told.
    if (p->dsm.SetWmiDataBlock == nullptr) return WmiCompleteRequest(device, irp, STATUS_WMI_READ_ONLY, 0, 0);
    EmptyIds none;
    const NTSTATUS status = p->dsm.SetWmiDataBlock(p->dsmContext, &none.ids, nullptr, guidIndex, instanceIndex, size,
                                                   buffer);
    return WmiCompleteRequest(device, irp, status, 0, 0);
}

NTSTATUS MpioWmi::DsmMethod(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex, ULONG methodId,
                            ULONG inSize, ULONG outSize, PUCHAR buffer) {
    Provider* p = ProviderOf(device);
    if (p->dsm.ExecuteWmiMethod == nullptr)
        return WmiCompleteRequest(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0, 0);
    EmptyIds none;
    // As in DiskMethod, this holds the room available on the way in and the length of the output
    // on the way back.
    ULONG out = outSize;
    const NTSTATUS status = p->dsm.ExecuteWmiMethod(p->dsmContext, &none.ids, nullptr, guidIndex, instanceIndex,
                                                    methodId, inSize, &out, buffer);
    return WmiCompleteRequest(device, irp, status, out, 0);
}

// ---------------------------------------------------------------- MPIO's own classes

NTSTATUS MpioWmi::MpioQuery(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG, ULONG, PULONG lengths,
                            ULONG avail, PUCHAR buffer) {
    Mpio& mpio = ProviderOf(device)->owner->mpio_;
    // Looks up a DSM's name by its context. A DSM that has no registration gives an empty name,
    // which still writes its two length bytes, so the fields after it stay in place.
    auto dsmName = [&mpio](ULONG context) {
        std::optional<DsmRegistration> reg = mpio.Registration(context);
        return reg ? reg->displayName : std::u16string();
    };
    BlockWriter w;
    switch (guidIndex) {
    case 0: {  // MPIO_DISK_INFO
        // Works on a list fetched once, so the count and the entries written after it come from
        // the same state.
        const std::vector<MultipathDisk> disks = mpio.Disks().List();
        w.U32(static_cast<ULONG>(disks.size()));
        for (const MultipathDisk& d : disks) {
            // Strings end on any even offset, so each entry is aligned again for its 4-byte count.
            // With serial "AB" and DSM name "X", the first entry runs from 4 to 18 and the next
            // starts at 20.
            w.Align(4);
            w.U32(static_cast<ULONG>(d.paths.size()));
            w.Str(nt::Widen(d.serial));
            w.Str(dsmName(d.mpioContext));
        }
        break;
    }
    case 1: {  // MPIO_CONTROLLER_CONFIGURATION: each controller once per DSM
        // The list of controllers can name one more than once, so they are gathered here first:
        // the count has to be written before the entries and must not include repeats.
        std::vector<std::pair<ULONG, CONTROLLER_INFO>> unique;
        for (const auto& controller : mpio.Disks().Controllers()) {
            const ULONG context = controller.first;
            const CONTROLLER_INFO& info = controller.second;
            // Limits the comparison to the size of the identifier array, whatever length the DSM
            // put in the record.
            const ULONG length = std::min<ULONG>(info.IdentifierLength, DSM_CONTROLLER_ID_LENGTH);
            // The lengths are compared before the bytes, so an identifier that is only the
            // beginning of another does not count as the same. State is not compared: of two
            // entries for one controller, the first one's state is reported.
            const bool seen = std::any_of(unique.begin(), unique.end(), [&](const auto& u) {
                return u.first == context && u.second.IdentifierType == info.IdentifierType &&
                       u.second.IdentifierLength == info.IdentifierLength &&
                       std::memcmp(u.second.Identifier, info.Identifier, length) == 0;
            });
            if (!seen) unique.emplace_back(context, info);
        }
        w.U32(static_cast<ULONG>(unique.size()));
        for (const auto& [context, info] : unique) {
            w.Align(4);
            w.U32(info.IdentifierType);
            w.U32(info.State);
            w.Str(dsmName(context));
        }
        break;
    }
    case 2: {  // MPIO_TIMERS_COUNTERS
        // The five values are written in the order in which MpioSet reads them, 4 bytes each at
        // offsets 0 to 16, so a block that was read can be changed and sent back.
        const MpioTimers t = mpio.Timers();
        w.U32(t.PathVerifyEnabled);
        w.U32(t.PathVerificationPeriod);
        w.U32(t.PDORemovePeriod);
        w.U32(t.RetryCount);
        w.U32(t.RetryInterval);
        break;
    }
    default:
        return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, 0);
    }
    return GiveBlock(device, irp, w.Bytes(), lengths, avail, buffer);
}

NTSTATUS MpioWmi::MpioSet(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG, ULONG size, PUCHAR buffer) {
    Mpio& mpio = ProviderOf(device)->owner->mpio_;
    // The disk and controller classes exist but can only be read; an index beyond the three
    // classes is not found.
    if (guidIndex == 0 || guidIndex == 1) return WmiCompleteRequest(device, irp, STATUS_WMI_READ_ONLY, 0, 0);
    if (guidIndex != 2) return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, 0);
    // The block is taken only as a whole: all five settings are replaced together, so a short one
    // is refused before any field is read.
    if (size < kMpioTimersBlockSize || buffer == nullptr)
        return WmiCompleteRequest(device, irp, STATUS_WMI_SET_FAILURE, 0, 0);
    MpioTimers t;
    t.PathVerifyEnabled = GetUlong(buffer);
    t.PathVerificationPeriod = GetUlong(buffer + 4);
    t.PDORemovePeriod = GetUlong(buffer + 8);
    t.RetryCount = GetUlong(buffer + 12);
    t.RetryInterval = GetUlong(buffer + 16);
    // Verification on needs a period to verify at.
    if (t.PathVerifyEnabled != 0 && t.PathVerificationPeriod == 0)
        return WmiCompleteRequest(device, irp, STATUS_WMI_SET_FAILURE, 0, 0);
    // Reached only once all checks have passed, so a refused block leaves the settings in force as
    // they were.
    mpio.SetTimers(t);
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, 0);
}

}  // namespace mpio
