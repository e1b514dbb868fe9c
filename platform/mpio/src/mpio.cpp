// The host's MPIO: control device, registrations, path devices, handles.
#include "mpio/mpio.h"

#include "mpio/engine.h"
#include "wmi.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mpio {

namespace {

// Copies of a counted string's text, bounded by its length.
std::u16string CopyCounted(const UNICODE_STRING& s) {
    // Length counts bytes, so dividing by the size of a WCHAR gives the character count: a Length
    // of 10 copies five characters. A null buffer or a zero length gives an empty string.
    if (s.Buffer == nullptr || s.Length == 0) return {};
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

}  // namespace

const DEVICE_OBJECT_OPS Mpio::kControlOps = {&Mpio::ControlDeviceControl};
const DEVICE_OBJECT_OPS Mpio::kPathOps = {&Mpio::PathDeviceControl};

// The state behind one path device. Its address is both the device's OpsContext and the opaque
// handle that PathHandle gives out. Removal sets the removed flag and leaves the record in paths_,
// so code that still holds the pointer can test the flag.
struct Mpio::PathDevice {
    std::shared_ptr<PathTransport> transport;
    Mpio* owner = nullptr;
    std::atomic<bool> removed{false};
    // Set when a result carries the queue-frozen flag and cleared by ReleaseQueue. It is a record
    // for QueueFrozen; commands are still sent while it is set.
    std::atomic<bool> frozen{false};
    std::atomic<uint64_t> releases{0};
};

Mpio::Mpio(host::HostBinding& host) : host_(host), disks_(std::make_unique<MultipathDisks>(*this)) {
    // Published before the control device is created, so Current() already finds this object
    // during that call.
    host_.mpio = this;
    host::HostScope scope(&host_);
    NTSTATUS status = IoCreateDeviceSim(MPIO_CONTROL_DEVICE_NAME, &kControlOps, this, &control_);
    if (!NT_SUCCESS(status)) {
        // A constructor that throws gets no destructor call, so the host's pointer is taken back
        // here; otherwise it would dangle.
        host_.mpio = nullptr;
        throw std::runtime_error("MPIO: the control device cannot be created: " + nt::Hex32(static_cast<uint32_t>(status)));
    }
    engine_ = std::make_unique<RequestEngine>(*this);
    wmi_ = std::make_unique<MpioWmi>(*this);
}

// Takes the parts down in reverse order of their construction: WMI, engine, disks, then the
// control device and the path devices. The disks and the engine are thus gone before the devices
// are deleted.
Mpio::~Mpio() {
    host::HostScope scope(&host_);
    wmi_.reset();
    engine_.reset();
    disks_.reset();
    DeleteControlDevice();
    // Gathered under the lock and removed after it is released, because RemovePathDevice takes mu_
    // itself through FindPath.
    std::vector<PDEVICE_OBJECT> live;
    {
        std::lock_guard lock(mu_);
        for (auto& [device, path] : paths_)
            if (!path->removed) live.push_back(device);
    }
    for (PDEVICE_OBJECT device : live) RemovePathDevice(device);
    // Clears the host's pointer only if it still names this object, so another instance bound
    // since then stays in place.
    if (host_.mpio == this) host_.mpio = nullptr;
}

Mpio* Mpio::Current() {
    host::HostBinding* h = host::Current();
    return h ? h->mpio : nullptr;
}

// ---------------------------------------------------------------- version

void Mpio::SetVersion(ULONG major, ULONG minor, ULONG build, ULONG qfe) {
    std::lock_guard lock(mu_);
    version_ = {major, minor, build, qfe};
}

// Reads the stored version even while a forced failure is set; GetVersion is the one that honours
// the failure.
MPIO_VERSION_INFO Mpio::Version() const {
    std::lock_guard lock(mu_);
    return version_;
}

// A failing status makes GetVersion return it and leave the caller's buffer untouched; a success
// status lifts that again.
void Mpio::FailGetVersion(NTSTATUS status) {
    std::lock_guard lock(mu_);
    versionFailure_ = status;
}

NTSTATUS Mpio::GetVersion(PMPIO_VERSION_INFO info) const {
    if (info == nullptr) return STATUS_INVALID_PARAMETER;
    std::lock_guard lock(mu_);
    if (!NT_SUCCESS(versionFailure_)) return versionFailure_;
    *info = version_;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- control device

PDEVICE_OBJECT Mpio::ControlDevice() const {
    std::lock_guard lock(mu_);
    return control_;
}

// Takes the pointer out under the lock and deletes the device outside it. A second call, such as
// the destructor's after an explicit one, finds null and does nothing.
void Mpio::DeleteControlDevice() {
    PDEVICE_OBJECT device;
    {
        std::lock_guard lock(mu_);
        device = control_;
        control_ = nullptr;
    }
    if (device != nullptr) {
        host::HostScope scope(&host_);
        IoDeleteDevice(device);
    }
}

// A failing status makes each later Register return it before the input is looked at; a success
// status restores normal registration.
void Mpio::FailRegister(NTSTATUS status) {
    std::lock_guard lock(mu_);
    registerFailure_ = status;
}

std::vector<DsmRegistration> Mpio::Registrations() const {
    std::lock_guard lock(mu_);
    return registrations_;
}

// Returns a copy, so the result stays usable after the lock is released and the registration is
// erased.
std::optional<DsmRegistration> Mpio::Registration(ULONG mpioContext) const {
    std::lock_guard lock(mu_);
    for (const auto& r : registrations_)
        if (r.mpioContext == mpioContext) return r;
    return std::nullopt;
}

std::optional<DSM_INIT_DATA> Mpio::DsmTable(ULONG mpioContext) const {
    std::lock_guard lock(mu_);
    for (const auto& r : registrations_)
        if (r.mpioContext == mpioContext) return r.table;
    return std::nullopt;
}

NTSTATUS Mpio::ControlDeviceControl(PDEVICE_OBJECT device, ULONG code, BOOLEAN internal, PVOID input,
                                    ULONG inputLength, PVOID output, ULONG outputLength, ULONG_PTR* information) {
    // The control device was created with the Mpio object as its context, which is how this static
    // entry point gets back to the instance.
    auto* self = static_cast<Mpio*>(device->OpsContext);
    *information = 0;
    // The DSM controls are internal device controls only.
    if (!internal) return STATUS_INVALID_DEVICE_REQUEST;
    switch (code) {
    case IOCTL_MPDSM_REGISTER:
        return self->Register(static_cast<const UCHAR*>(input), inputLength, output, outputLength, information);
    case IOCTL_MPDSM_DEREGISTER:
        return self->Deregister(static_cast<const UCHAR*>(input), inputLength);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS Mpio::Register(const UCHAR* input, ULONG inputLength, PVOID output, ULONG outputLength,
                        ULONG_PTR* information) {
    // Counted before any check, so refused registrations show up in the count and in the last
    // input length too.
    ++registerCalls_;
    lastRegisterInputLength_ = inputLength;
    {
        std::lock_guard lock(mu_);
        if (!NT_SUCCESS(registerFailure_)) return registerFailure_;
    }
    if (input == nullptr || inputLength < DSM_REGISTER_INPUT_LENGTH) return STATUS_INVALID_PARAMETER;
    // Checked before anything is stored: without room for the context number, the caller would
    // have a registration it could not name when deregistering.
    if (output == nullptr || outputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;

    DsmRegistration reg;
    reg.record.assign(input, input + DSM_REGISTER_INPUT_LENGTH);
    reg.recordSize = DsmGetUlong(input, DSM_REG_SIZE);
    // The record must have one of the two known sizes; the table it points to is held to the same
    // size below.
    if (reg.recordSize != DSM_INIT_DATA_SIZE_GEN1 && reg.recordSize != DSM_INIT_DATA_SIZE_GEN2)
        return STATUS_INVALID_PARAMETER;

    // Every pointer slot names the DSM's table by one handle, with the
    // member's number in the low byte; a slot that does not is refused.
    reg.dsmContextWord = DsmGetUlong(input, DSM_REG_DSM_CONTEXT);
    reg.driverObjectWord = DsmGetUlong(input, DSM_REG_DRIVER_OBJECT);
    // The handle without its member number. A table at index 5 has base 0x500, and its slots then
    // read 0x500 plus a member number in the low byte.
    const ULONG base = HANDLE32_BASE(reg.dsmContextWord);
    if ((reg.dsmContextWord & HANDLE32_MEMBER_MASK) != DSM_MEMBER_DSM_CONTEXT) return STATUS_INVALID_PARAMETER;
    if (reg.driverObjectWord != (base | DSM_MEMBER_DRIVER_OBJECT)) return STATUS_INVALID_PARAMETER;
    // Resolves only if the handle is still open in handles_. The lookup locks mu_, so the lock
    // must not be held here.
    auto* table = static_cast<const DSM_INIT_DATA*>(PointerFromHandle(base));
    if (table == nullptr) return STATUS_INVALID_PARAMETER;
    if (table->InitDataSize != reg.recordSize || table->DsmContext == nullptr || table->DriverObject == nullptr)
        return STATUS_INVALID_PARAMETER;

    // Treats the entry points as an array, so that entries[i] can be compared with slot i of the
    // record. The assertion below stops the build if the distance from the first to the last no
    // longer fits that view.
    const PVOID* entries = reinterpret_cast<const PVOID*>(&table->DsmInquireDriver);
    static_assert(offsetof(DSM_INIT_DATA, DsmBroadcastSrb) - offsetof(DSM_INIT_DATA, DsmInquireDriver) ==
                      (DSM_ENTRY_POINT_COUNT - 1) * sizeof(PVOID),
                  "entry points are consecutive");
    for (ULONG i = 0; i < DSM_ENTRY_POINT_COUNT; ++i) {
        const ULONG slot = DsmGetUlong(input, DSM_REG_ENTRY(i));
        const bool present = entries[i] != nullptr;
        // The record and the table must agree on each entry point: a present one needs the base
        // with its own member number, an absent one needs zero. A slot filled for a null entry is
        // refused just like a missing one.
        if (slot != (present ? (base | DSM_MEMBER_ENTRY(i)) : 0u)) return STATUS_INVALID_PARAMETER;
    }
    // MPIO ends a DSM through DsmUnload; one without it cannot register.
    if (table->DsmUnload == nullptr) return STATUS_INVALID_PARAMETER;

    const USHORT nameLength = DsmGetUshort(input, DSM_REG_DISPLAY_NAME);
    // Only the length is compared with the record; the text itself is taken from the table.
    if (nameLength != table->DisplayName.Length) return STATUS_INVALID_PARAMETER;
    reg.displayName = CopyCounted(table->DisplayName);
    // A member-by-member copy, so pointers inside it still refer to the DSM's memory. The display
    // name was copied as text above and does not depend on that.
    reg.table = *table;

    {
        std::lock_guard lock(mu_);
        // Numbered and stored under one lock, so two registrations at once cannot receive the same
        // context.
        reg.mpioContext = nextMpioContext_++;
        registrations_.push_back(reg);
    }
    // Called with the lock released and with the local copy, which already carries its context
    // number.
    if (wmi_) wmi_->DsmArrived(reg);
    // Copied bytewise, since the output buffer need not be aligned for a ULONG.
    std::memcpy(output, &reg.mpioContext, sizeof(ULONG));
    *information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS Mpio::Deregister(const UCHAR* input, ULONG inputLength) {
    ++deregisterCalls_;
    // A longer input is accepted, but the Length field inside the record must match the structure
    // exactly.
    if (input == nullptr || inputLength < sizeof(DSM_DEREGISTER_DATA)) return STATUS_INVALID_PARAMETER;
    DSM_DEREGISTER_DATA data;
    std::memcpy(&data, input, sizeof(data));
    if (data.Length != sizeof(DSM_DEREGISTER_DATA)) return STATUS_INVALID_PARAMETER;

    DsmRegistration reg;
    {
        std::lock_guard lock(mu_);
        auto it = std::find_if(registrations_.begin(), registrations_.end(),
                               [&](const DsmRegistration& r) { return r.mpioContext == data.MpioContext; });
        if (it == registrations_.end()) return STATUS_INVALID_PARAMETER;
        // The context number alone is not enough: both handle words must equal those given at
        // registration, or the entry stays in place.
        if (it->dsmContextWord != data.DsmContext || it->driverObjectWord != data.DriverObject)
            return STATUS_INVALID_PARAMETER;
        // Moved out and erased before the teardown, so a repeated request with this context fails
        // instead of ending the DSM twice. The local copy keeps the DsmUnload pointer for the last
        // step, and the lock is released before calls leave this class.
        reg = std::move(*it);
        registrations_.erase(it);
    }
    // Its disks go first: the DSM's own teardown frees its path records.
    // Its WMI providers go with them, before the DSM is ended.
    disks_->DsmGone(reg.mpioContext);
    if (wmi_) wmi_->DsmLeaving(reg.mpioContext);
    // As the framework does, end the DSM from within the deregistration:
    // the DSM frees its context here, before the control returns.
    reg.table.DsmUnload(reg.table.DsmContext);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- path devices

PDEVICE_OBJECT Mpio::AddPathDevice(std::shared_ptr<PathTransport> transport) {
    if (!transport) throw std::invalid_argument("MPIO: a path device needs a transport");
    auto path = std::make_unique<PathDevice>();
    path->transport = std::move(transport);
    path->owner = this;
    PDEVICE_OBJECT device = nullptr;
    host::HostScope scope(&host_);
    // The device receives the record's raw address. Moving the unique_ptr into paths_ below does
    // not change that address, and if creation fails the unique_ptr frees the record.
    NTSTATUS status = IoCreateDeviceSim(nullptr, &kPathOps, path.get(), &device);
    if (!NT_SUCCESS(status))
        throw std::runtime_error("MPIO: a path device cannot be created: " + nt::Hex32(static_cast<uint32_t>(status)));
    std::lock_guard lock(mu_);
    paths_[device] = std::move(path);
    return device;
}

void Mpio::RemovePathDevice(PDEVICE_OBJECT device) {
    PathDevice* path = FindPath(device);
    // The exchange lets just one caller go on to delete the device; an unknown device or a second
    // removal returns quietly.
    if (path == nullptr || path->removed.exchange(true)) return;
    host::HostScope scope(&host_);
    IoDeleteDevice(device);
}

// The pointer is used after the lock is released. That works because removal keeps the record in
// the map, so callers test removed themselves.
Mpio::PathDevice* Mpio::FindPath(PDEVICE_OBJECT device) const {
    std::lock_guard lock(mu_);
    auto it = paths_.find(device);
    return it == paths_.end() ? nullptr : it->second.get();
}

bool Mpio::IsPathDevice(PDEVICE_OBJECT device) const {
    PathDevice* path = FindPath(device);
    return path != nullptr && !path->removed;
}

// Unlike IsPathDevice, this still answers for a removed device, from the state its record last
// had.
bool Mpio::QueueFrozen(PDEVICE_OBJECT device) const {
    PathDevice* path = FindPath(device);
    return path != nullptr && path->frozen;
}

uint64_t Mpio::QueueReleases(PDEVICE_OBJECT device) const {
    PathDevice* path = FindPath(device);
    return path == nullptr ? 0 : path->releases.load();
}

// Gives null for an unknown device, which ExecuteScsi turns into STATUS_INVALID_PARAMETER.
const void* Mpio::PathHandle(PDEVICE_OBJECT device) const { return FindPath(device); }

// Sends a command straight to the transport, without the pass-through header. The returned status
// tells whether the command was handed over; how it ended is in the result, so a failed command
// still returns STATUS_SUCCESS. On an early return the result holds its defaults.
NTSTATUS Mpio::ExecuteScsi(const void* pathHandle, const ScsiCommand& command, ScsiResult* result) {
    auto* path = static_cast<PathDevice*>(const_cast<void*>(pathHandle));
    *result = ScsiResult{};
    if (path == nullptr) return STATUS_INVALID_PARAMETER;
    if (path->removed) return STATUS_DELETE_PENDING;
    *result = path->transport->Execute(command);
    if (result->srbStatus & SRB_STATUS_QUEUE_FROZEN) path->frozen = true;
    return STATUS_SUCCESS;
}

NTSTATUS Mpio::ReleaseQueue(PDEVICE_OBJECT device) {
    PathDevice* path = FindPath(device);
    if (path == nullptr) return STATUS_NO_SUCH_DEVICE;
    if (path->removed) return STATUS_DELETE_PENDING;
    // A forced failure comes after the device checks and leaves both the frozen flag and the
    // release count as they were.
    const NTSTATUS failure = releaseQueueFailure_.load();
    if (!NT_SUCCESS(failure)) return failure;
    path->frozen = false;
    ++path->releases;
    return STATUS_SUCCESS;
}

void Mpio::FailReleaseQueue(NTSTATUS status) { releaseQueueFailure_.store(status); }

namespace {

// Turns a command's outcome into the status of the control. A link failure wins over everything
// else, since the SRB and SCSI statuses then carry no answer from the storage.
NTSTATUS ResultStatus(const ScsiResult& result) {
    if (!NT_SUCCESS(result.linkStatus)) return result.linkStatus;
    // SRB_STATUS strips the flag bits, so an error that also froze the queue still compares equal
    // to SRB_STATUS_ERROR.
    const UCHAR srb = SRB_STATUS(result.srbStatus);
    // An overrun counts as success; the caller sees the actual length in the header's
    // DataTransferLength.
    if (srb == SRB_STATUS_SUCCESS || srb == SRB_STATUS_DATA_OVERRUN) return STATUS_SUCCESS;
    // The storage answered with a status of its own: the caller reads it
    // (and the sense) from the header.
    if (srb == SRB_STATUS_ERROR && result.scsiStatus != SCSISTAT_GOOD) return STATUS_SUCCESS;
    // An SRB error with a GOOD SCSI status also ends here: the storage gave no reason of its own,
    // so the port's status is mapped.
    return MpioSrbStatusToNtStatus(srb);
}

}  // namespace

NTSTATUS Mpio::PathDeviceControl(PDEVICE_OBJECT device, ULONG code, BOOLEAN internal, PVOID input,
                                 ULONG inputLength, PVOID output, ULONG outputLength, ULONG_PTR* information) {
    (void)internal;
    *information = 0;
    auto* path = static_cast<PathDevice*>(device->OpsContext);
    // Checked ahead of every code, because the record outlives the deleted device.
    if (path->removed) return STATUS_DELETE_PENDING;

    if (code == IOCTL_SCSI_GET_ADDRESS) {
        if (output == nullptr || outputLength < sizeof(SCSI_ADDRESS)) return STATUS_BUFFER_TOO_SMALL;
        const ScsiIdentity id = path->transport->Identity();
        SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), id.port, id.bus, id.target, id.lun};
        std::memcpy(output, &address, sizeof(address));
        *information = sizeof(address);
        return STATUS_SUCCESS;
    }
    if (code == IOCTL_STORAGE_BREAK_RESERVATION) {
        // {32-bit length, port, path id, target id, LUN}: the logical unit
        // must be the device's own.
        if (input == nullptr || inputLength < sizeof(SCSI_ADDRESS)) return STATUS_INVALID_PARAMETER;
        SCSI_ADDRESS address;
        std::memcpy(&address, input, sizeof(address));
        const ScsiIdentity id = path->transport->Identity();
        if (address.PathId != id.bus || address.TargetId != id.target || address.Lun != id.lun)
            return STATUS_INVALID_PARAMETER;
        return path->transport->Reset(PortReset::LogicalUnit);
    }
    // Needs no input: the transport already knows which bus it is on.
    if (code == IOCTL_STORAGE_RESET_BUS) return path->transport->Reset(PortReset::Bus);
    if (code != IOCTL_SCSI_PASS_THROUGH && code != IOCTL_SCSI_PASS_THROUGH_DIRECT)
        return STATUS_INVALID_DEVICE_REQUEST;

    // The command comes in the input buffer and the answer goes to the
    // output buffer (usually the same memory); check every offset against
    // the buffer it is read from or written to.
    if (input == nullptr || inputLength < sizeof(SCSI_PASS_THROUGH)) return STATUS_INVALID_PARAMETER;
    if (output == nullptr || outputLength < sizeof(SCSI_PASS_THROUGH)) return STATUS_BUFFER_TOO_SMALL;
    // Works on a private copy, because input and output may be the same memory and the updated
    // header is written back at the end.
    SCSI_PASS_THROUGH header;
    std::memcpy(&header, input, sizeof(header));
    const bool direct = code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
    if (header.Length != sizeof(SCSI_PASS_THROUGH)) return STATUS_REVISION_MISMATCH;
    // The pass-through structure holds 16 CDB bytes, so a larger count would read past the array
    // in the copy below.
    if (header.CdbLength == 0 || header.CdbLength > 16) return STATUS_INVALID_PARAMETER;
    if (header.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED) return STATUS_INVALID_PARAMETER;
    // Added in 64 bits so that a huge offset cannot wrap: 0xFFFFFFF0 plus 32 would become 0x10 in
    // 32 bits and pass the check.
    const uint64_t senseEnd = uint64_t(header.SenseInfoOffset) + header.SenseInfoLength;
    // Sense may not overlap the header. With a zero length the offset is unused, so it may hold
    // anything.
    if (header.SenseInfoLength != 0 && (header.SenseInfoOffset < sizeof(header) || senseEnd > outputLength))
        return STATUS_INVALID_PARAMETER;

    ScsiCommand command;
    std::memcpy(command.cdb.data(), header.Cdb, header.CdbLength);
    command.cdbLength = header.CdbLength;
    command.timeoutSeconds = header.TimeOutValue;
    command.transferLength = header.DataTransferLength;
    command.direction = header.DataIn == SCSI_IOCTL_DATA_IN    ? DataDirection::In
                        : header.DataIn == SCSI_IOCTL_DATA_OUT ? DataDirection::Out
                                                               : DataDirection::None;
    // A request with unspecified direction moves no data, whatever length its header gives, and so
    // skips the buffer checks below.
    if (command.direction == DataDirection::None) command.transferLength = 0;

    std::vector<uint8_t> bounce;
    UCHAR* data = nullptr;
    if (command.transferLength != 0) {
        if (direct) {
            // In the direct form this field is a handle to the data, not an offset, and an unknown
            // or closed handle is refused.
            data = static_cast<UCHAR*>(path->owner->PointerFromHandle(header.DataBufferOffset));
            if (data == nullptr) return STATUS_INVALID_PARAMETER;
        } else {
            const uint64_t dataEnd = uint64_t(header.DataBufferOffset) + command.transferLength;
            // Each direction is bounded by the buffer it uses: In data by the output's length, Out
            // data by the input's.
            const ULONG limit = command.direction == DataDirection::In ? outputLength : inputLength;
            if (header.DataBufferOffset < sizeof(header) || dataEnd > limit) return STATUS_INVALID_PARAMETER;
            // Out data is read from the input, In data lands in the output.
            if (command.direction == DataDirection::Out) {
                // Out data is copied first, so the transport gets a writable span without touching
                // the caller's input. The vector must live until Execute has returned.
                bounce.assign(static_cast<const UCHAR*>(input) + header.DataBufferOffset,
                              static_cast<const UCHAR*>(input) + dataEnd);
                data = bounce.data();
            } else {
                data = static_cast<UCHAR*>(output) + header.DataBufferOffset;
            }
        }
        // When nothing is to be transferred, the span keeps its default and no buffer is passed
        // on.
        command.data = std::span<uint8_t>(data, command.transferLength);
    }

    ScsiResult result = path->transport->Execute(command);
    if (result.srbStatus & SRB_STATUS_QUEUE_FROZEN) path->frozen = true;
    const NTSTATUS status = ResultStatus(result);
    // On failure the output buffer's header is not updated and information stays zero.
    if (!NT_SUCCESS(status)) return status;

    // Limits the reported count to what was asked for, so the lengths below stay inside the
    // checked buffer.
    const ULONG moved = std::min(result.bytesTransferred, command.transferLength);
    // Sense is returned only when the SCSI status is not GOOD, cut to the caller's room: 18 bytes
    // of sense with room for 32 gives 18, with room for 8 gives 8. The caller's length is a UCHAR,
    // so the cast loses nothing.
    const UCHAR senseLength =
        static_cast<UCHAR>(std::min<size_t>(header.SenseInfoLength, result.scsiStatus == SCSISTAT_GOOD ? 0 : result.sense.size()));
    header.ScsiStatus = result.scsiStatus;
    header.DataTransferLength = moved;
    header.SenseInfoLength = senseLength;
    auto* out = static_cast<UCHAR*>(output);
    if (output != input) std::memmove(out, input, std::min(inputLength, outputLength));
    std::memcpy(out, &header, sizeof(header));
    if (senseLength != 0) std::memcpy(out + header.SenseInfoOffset, result.sense.data(), senseLength);

    // Grows to the farthest byte that holds an answer. For example, 18 bytes of sense at offset 80
    // end at 98, and 512 bytes of In data at offset 128 end at 640, so 640 is returned.
    ULONG returned = sizeof(header);
    if (senseLength != 0) returned = std::max<ULONG>(returned, header.SenseInfoOffset + senseLength);
    // Direct data lies in its own memory rather than in the output buffer, so it does not count
    // here.
    if (!direct && command.direction == DataDirection::In && moved != 0)
        returned = std::max<ULONG>(returned, header.DataBufferOffset + moved);
    *information = returned;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- notifications

LONG Mpio::Notify(const NotificationRecord& record) {
    LONG forced = 0;
    {
        std::lock_guard lock(mu_);
        // Recorded before it is acted on, so the list also holds notifications that are then
        // refused or have an unknown code.
        notifications_.push_back(record);
        forced = notificationAnswer_;
    }
    const ULONG context = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record.mpioContext));
    switch (record.code) {
    case DSM_NOTIFICATION_FAIL_OVER: {
        ULONG disk = 0;
        const ULONG pathId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(record.arg1));
        // The disks switch first and supply the disk number; the engine follows only if that
        // succeeded, so the two do not disagree about the current path. The DSM gets 0 either way.
        if (disks_ && disks_->MoveCurrent(context, record.arg2, pathId, &disk) && engine_) engine_->MoveTo(disk, pathId);
        return 0;
    }
    case DSM_NOTIFICATION_THROTTLE_IO:
    case DSM_NOTIFICATION_RESUME_IO: {
        // A negative forced answer refuses the throttle or resume before the engine sees it. Zero
        // or a positive value has no effect, and fail-over does not consult it.
        if (forced < 0) return forced;
        PDEVICE_OBJECT device = nullptr;
        // The DSM names its own path, which must first be matched to a device of this context;
        // without a match the answer is -1.
        if (!disks_ || !engine_ || !disks_->FindDsmPath(context, record.arg1, nullptr, &device)) return -1;
        // One call serves both codes: true starts the throttling, false ends it.
        engine_->Throttle(device, record.code == DSM_NOTIFICATION_THROTTLE_IO);
        return 0;
    }
    default:
        return 0;
    }
}

std::vector<NotificationRecord> Mpio::Notifications() const {
    std::lock_guard lock(mu_);
    return notifications_;
}

void Mpio::SetNotificationAnswer(LONG answer) {
    std::lock_guard lock(mu_);
    notificationAnswer_ = answer;
}

LONG Mpio::NotificationAnswer() const {
    std::lock_guard lock(mu_);
    return notificationAnswer_;
}

// ---------------------------------------------------------------- WMI

MpioTimers Mpio::Timers() const {
    const EngineOptions o = engine_->Options();
    MpioTimers t;
    t.PathVerifyEnabled = o.recoveryPeriodMs != 0 ? 1 : 0;
    {
        std::lock_guard lock(mu_);
        // Milliseconds are rounded up to whole seconds, so 1500 reads as 2 and a short period does
        // not read as zero. While verification is off, the engine holds no period, so the last one
        // set is reported.
        t.PathVerificationPeriod = o.recoveryPeriodMs != 0 ? (o.recoveryPeriodMs + 999) / 1000 : verificationPeriod_;
    }
    t.PDORemovePeriod = (o.noPathHoldMs + 999) / 1000;
    t.RetryCount = o.retryLimit;
    t.RetryInterval = o.retryIntervalSeconds;
    return t;
}

void Mpio::SetTimers(const MpioTimers& timers) {
    // Bounded before it is multiplied into milliseconds below.
    const ULONG period = std::min(timers.PathVerificationPeriod, kMaxTimerSeconds);
    {
        std::lock_guard lock(mu_);
        // Remembered even when verification is being turned off, so that Timers can still report
        // it.
        verificationPeriod_ = period;
    }
    // Starts from the current options, so settings that the timers do not cover keep their values.
    EngineOptions o = engine_->Options();
    // Zero means off for the engine, so enabling verification with a period of zero leaves it off
    // and Timers reports it as disabled.
    o.recoveryPeriodMs = timers.PathVerifyEnabled != 0 ? period * 1000 : 0;
    o.noPathHoldMs = std::min(timers.PDORemovePeriod, kMaxTimerSeconds) * 1000;
    o.retryLimit = timers.RetryCount;
    o.retryIntervalSeconds = std::min(timers.RetryInterval, kMaxTimerSeconds);
    engine_->SetOptions(o);
}

void Mpio::SyncWmiDisks() {
    // There is no WMI part early in construction or once the destructor has begun, and the call
    // then does nothing.
    if (wmi_) wmi_->SyncDisks();
}

// ---------------------------------------------------------------- handles

ULONG Mpio::HandleFromPointer(PVOID pointer) {
    // Null maps to handle 0, which is not issued for any pointer.
    if (pointer == nullptr) return 0;
    std::lock_guard lock(mu_);
    // 24 bits of index; skip indexes still in use after a wrap.
    for (ULONG tries = 0; tries < 0x00FFFFFFu; ++tries) {
        ULONG index = nextHandleIndex_;
        // Wraps from the highest 24-bit index to 1, leaving out 0 so that no real handle equals
        // the null one.
        nextHandleIndex_ = nextHandleIndex_ >= 0x00FFFFFFu ? 1 : nextHandleIndex_ + 1;
        // The emplace fails when the index is still in use, so a live handle is not redirected.
        // Index 1 gives handle 0x100, with the low byte left free for a member number. Passing the
        // same pointer twice gives two handles, each closed on its own.
        if (handles_.emplace(index, pointer).second) return index << 8;
    }
    // Reached when every index is taken, so callers must treat 0 as failure for a pointer that is
    // not null.
    return 0;
}

PVOID Mpio::PointerFromHandle(ULONG handle) const {
    std::lock_guard lock(mu_);
    // The low byte is dropped, so 0x100 and 0x103 find the same pointer. Handle 0 finds nothing,
    // because index 0 is not issued.
    auto it = handles_.find(handle >> 8);
    return it == handles_.end() ? nullptr : it->second;
}

void Mpio::CloseHandle(ULONG handle) {
    std::lock_guard lock(mu_);
    // Any member's handle closes the whole entry, and an unknown one is ignored. The memory behind
    // the pointer is not freed.
    handles_.erase(handle >> 8);
}

size_t Mpio::OpenHandles() const {
    std::lock_guard lock(mu_);
    return handles_.size();
}

}  // namespace mpio
