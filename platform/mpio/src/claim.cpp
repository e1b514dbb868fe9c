// MPIO's multipath disks: claim, removal, verification and fail-over.
#include "mpio/claim.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "mpio/mpio.h"

#include "internal.h"

namespace mpio {

namespace {

// The registration's table of the DSM, or nothing once it deregistered.
std::optional<DSM_INIT_DATA> TableOf(Mpio& mpio, ULONG mpioContext) { return mpio.DsmTable(mpioContext); }

// MPIO's own TEST UNIT READY through a path, as a request: the SRB it
// completed with and the request's status.
struct Probe {
    // SendProbe points srb.SenseInfoBuffer at the sense array beside it, so a filled Probe must
    // stay where it is, uncopied, for as long as anyone reads the SRB.
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[SENSE_BUFFER_SIZE]{};
    NTSTATUS status = STATUS_SUCCESS;
};

// A text of the descriptor (bounded by its size), empty when absent.
std::string DescriptorText(const std::vector<uint8_t>& descriptor, ULONG offset) {
    // Offset 0 stands for an absent text, and an offset past the end is treated the same way. The
    // loop below also stops at the descriptor's end, so a text without its terminating zero is cut
    // there.
    if (offset == 0 || offset >= descriptor.size()) return {};
    std::string text;
    for (size_t i = offset; i < descriptor.size() && descriptor[i] != 0; ++i) text.push_back(static_cast<char>(descriptor[i]));
    return text;
}

// One part of a device instance: trailing blanks cut, other blanks and
// characters outside printable ASCII (and the separators) as "_".
std::string InstancePart(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // Backslash and "&" separate the parts of the instance, so they may not occur inside one.
    // Trailing blanks are gone by now: "DISK 1  " becomes "DISK_1". Bytes above 0x7F are replaced
    // whether char is signed (they compare below the blank) or unsigned (above "~").
    for (char& c : text)
        if (c <= ' ' || c > '~' || c == '\\' || c == '&') c = '_';
    return text;
}

// The pseudo-LUN's device instance (mpio/mpio_wmi.h).
std::string DeviceInstance(const std::vector<uint8_t>& descriptor, ULONG number, const std::string& serial) {
    // The cast relies on Arrive, which refuses a descriptor too short to hold the fixed part with
    // the three text offsets used below.
    const auto* d = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data());
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    // At most 32 characters of the serial number go in, two hex digits each, so this part never
    // exceeds 64 digits. The casts to unsigned char keep the table index within 0 to 15 for bytes
    // from 0x80 up.
    for (size_t i = 0; i < serial.size() && i < 32; ++i) {
        hex.push_back(digits[static_cast<unsigned char>(serial[i]) >> 4]);
        hex.push_back(digits[static_cast<unsigned char>(serial[i]) & 15]);
    }
    // With vendor "VEND", product "DISK 1", revision "0001", number 2 and serial "A1" this gives
    // MPIO\Disk&Ven_VEND&Prod_DISK_1&Rev_0001\2&0&4131. An absent text leaves its part empty but
    // keeps the separators.
    return "MPIO\\Disk&Ven_" + InstancePart(DescriptorText(descriptor, d->VendorIdOffset)) + "&Prod_" +
           InstancePart(DescriptorText(descriptor, d->ProductIdOffset)) + "&Rev_" +
           InstancePart(DescriptorText(descriptor, d->ProductRevisionOffset)) + "\\" + std::to_string(number) +
           "&0&" + hex;
}

// Sends the command as a pass-through control and rebuilds from the answer the SRB that a failed
// request would have carried, because DsmInterpretError, which LinkDown calls with it, takes an
// SRB and not a pass-through header.
void SendProbe(PDEVICE_OBJECT device, Probe& probe) {
    // One buffer carries the command down and the answer back. The header takes 44 bytes and the
    // sense area follows it directly, so SenseInfoOffset becomes 44.
    struct {
        SCSI_PASS_THROUGH header;
        UCHAR sense[SENSE_BUFFER_SIZE];
    } request{};
    request.header.Length = sizeof(SCSI_PASS_THROUGH);
    request.header.CdbLength = 6;
    request.header.SenseInfoLength = SENSE_BUFFER_SIZE;
    // TEST UNIT READY moves no data: the transfer length and data offset stay 0 from the
    // initializer.
    request.header.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    request.header.TimeOutValue = 10;
    request.header.SenseInfoOffset = offsetof(decltype(request), sense);
    request.header.Cdb[0] = SCSIOP_TEST_UNIT_READY;
    IO_STATUS_BLOCK io{};
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, device, &request, &request, sizeof(request),
                                      sizeof(request), FALSE, &io);

    SCSI_REQUEST_BLOCK& srb = probe.srb;
    srb.Length = sizeof(SCSI_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 6;
    srb.Cdb[0] = SCSIOP_TEST_UNIT_READY;
    srb.TimeOutValue = 10;
    srb.SenseInfoBuffer = probe.sense;
    // The control itself failed, so there is no SCSI status or sense to copy. The SRB status is
    // derived from the NTSTATUS instead, and the sense length stays 0.
    if (!NT_SUCCESS(io.Status)) {
        probe.status = io.Status;
        srb.SrbStatus = SrbStatusOfFailure(io.Status);
        return;
    }
    srb.ScsiStatus = request.header.ScsiStatus;
    if (request.header.ScsiStatus == SCSISTAT_GOOD) {
        srb.SrbStatus = SRB_STATUS_SUCCESS;
        probe.status = STATUS_SUCCESS;
        return;
    }
    // Every SCSI status other than GOOD counts as a failure here, BUSY and RESERVATION CONFLICT
    // included. The SRB keeps the exact status, so the DSM can still tell them apart.
    srb.SrbStatus = SRB_STATUS_ERROR;
    if (request.header.SenseInfoLength != 0) {
        std::memcpy(probe.sense, request.sense, request.header.SenseInfoLength);
        srb.SenseInfoBufferLength = request.header.SenseInfoLength;
        // The flag bit is laid over the code, 0x04 | 0x80 = 0x84, and tells the reader of the SRB
        // that the sense buffer is filled. Compare the code through SRB_STATUS(), which strips the
        // flag.
        srb.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    }
    probe.status = STATUS_IO_DEVICE_ERROR;
}

}  // namespace

const char* PathStatusName(PathStatus status) {
    switch (status) {
    case PathStatus::Standby: return "standby";
    case PathStatus::Active: return "active";
    case PathStatus::Failed: return "failed";
    }
    return "unknown";
}

// A copy of what the DSM calls need to know about one path, taken under mu_ so that the calls can
// run without that lock. It holds no pointers into the list. The callers hold pnp_, which keeps
// the path from being removed meanwhile, but its status can still change through BeginFailOver and
// RecordFailOver, which take mu_ alone.
struct MultipathDisks::Located {
    ULONG disk = 0;
    ULONG mpioContext = 0;
    PVOID dsmId = nullptr;
    ULONG pathId = 0;
    PathStatus status = PathStatus::Standby;
};

MultipathDisks::MultipathDisks(Mpio& mpio) : mpio_(mpio) {}

// Gives back the controller records only; unlike Depart, it makes no DSM calls and tells no
// listener.
MultipathDisks::~MultipathDisks() {
    host::HostScope scope(&mpio_.Host());
    std::lock_guard lock(mu_);
    for (MultipathDisk& disk : disks_) FreeDisk(disk);
    disks_.clear();
}

// The list owns the controller records that the DSM allocated during the claim, and DiskPath does
// not free them by itself, so this must run before a disk with paths is erased. Clearing the
// pointer makes a second call harmless.
void MultipathDisks::FreeDisk(MultipathDisk& disk) {
    for (DiskPath& p : disk.paths) {
        if (p.controller) ExFreePool(p.controller);
        p.controller = nullptr;
    }
}

// Returns the lowest number not in use: with disks 0, 1 and 3 it gives 2. Numbers are therefore
// reused after a disk goes. The caller holds mu_ until the new disk is in the list, or two disks
// could get the same number.
ULONG MultipathDisks::FreeDiskNumber() const {
    for (ULONG n = 0;; ++n) {
        bool used = std::any_of(disks_.begin(), disks_.end(), [n](const MultipathDisk& d) { return d.number == n; });
        if (!used) return n;
    }
}

// Keeps the current path while it is Active, so a newly added active path does not pull a disk
// away from a working one. Otherwise the first Active path in order of claim is taken, and 0 means
// that there is none. The caller holds mu_.
void MultipathDisks::ChooseCurrent(MultipathDisk& disk) {
    for (const DiskPath& p : disk.paths)
        if (p.pathId == disk.currentPathId && p.status == PathStatus::Active) return;
    disk.currentPathId = 0;
    for (const DiskPath& p : disk.paths)
        if (p.status == PathStatus::Active) {
            disk.currentPathId = p.pathId;
            return;
        }
}

// Leaves the output untouched when the device is not in the list, so callers must check the result
// before they use it.
bool MultipathDisks::Locate(PDEVICE_OBJECT device, Located* where) const {
    std::lock_guard lock(mu_);
    for (const MultipathDisk& disk : disks_)
        for (const DiskPath& p : disk.paths)
            if (p.device == device) {
                where->disk = disk.number;
                where->mpioContext = disk.mpioContext;
                where->dsmId = p.dsmId;
                where->pathId = p.pathId;
                where->status = p.status;
                return true;
            }
    return false;
}

// A device occurs at most once in the list, since Arrive refuses a known one, so the search ends
// at the first match. Choosing again in the same hold of mu_ keeps readers from seeing a failed
// path as current while another is active.
void MultipathDisks::SetStatus(PDEVICE_OBJECT device, PathStatus status) {
    std::lock_guard lock(mu_);
    for (MultipathDisk& disk : disks_)
        for (DiskPath& p : disk.paths)
            if (p.device == device) {
                p.status = status;
                ChooseCurrent(disk);
                return;
            }
}

// The listener pointer is loaded once, so the test and the call see the same value. Callers have
// released mu_ by now, which leaves the listener free to use methods that take it.
void MultipathDisks::Leaving(const std::vector<PDEVICE_OBJECT>& devices) {
    if (DiskListener* l = listener_.load(); l && !devices.empty()) l->PathsLeaving(devices);
}

void MultipathDisks::Changed() {
    if (DiskListener* l = listener_.load()) l->DisksChanged();
}

// ---------------------------------------------------------------- claim

NTSTATUS MultipathDisks::Arrive(const DeviceReport& report) {
    // The fixed part up to RawDeviceProperties must be present, because the size and the text
    // offsets are read from it without further checks.
    if (report.device == nullptr || report.descriptor.size() < offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties))
        return STATUS_INVALID_PARAMETER;
    host::HostScope scope(&mpio_.Host());
    // Held through the whole claim, DSM calls included, so that no other claim, removal or
    // verification changes the set of paths between the steps. The shorter lock mu_ guards single
    // accesses to the list and is released around DSM calls. Where both are needed, pnp_ comes
    // first.
    std::lock_guard pnp(pnp_);
    Located known;
    if (Locate(report.device, &known)) return STATUS_INVALID_PARAMETER;

    // The DSM sees the records as the port laid them out; its copies of
    // them live as long as the call.
    std::vector<uint8_t> descriptor = report.descriptor;
    auto* d = reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(descriptor.data());
    // The descriptor's own size never claims more than was reported.
    d->Size = std::min<ULONG>(d->Size, static_cast<ULONG>(descriptor.size()));
    std::vector<uint8_t> identifiers = report.identifiers;
    // Identifiers are optional: a report too short for the header of the record reaches the DSM as
    // a null pointer.
    PSTORAGE_DEVICE_ID_DESCRIPTOR ids = nullptr;
    if (identifiers.size() >= offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers)) {
        ids = reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(identifiers.data());
        ids->Size = std::min<ULONG>(ids->Size, static_cast<ULONG>(identifiers.size()));
    }

    // 1. Which DSM claims it.
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    std::optional<DsmRegistration> owner;
    PVOID dsmId = nullptr;
    // The DSMs are asked in the order of the registrations, and the first one that both succeeds
    // and returns an identifier for the device owns it; the later ones are not asked.
    for (const DsmRegistration& reg : mpio_.Registrations()) {
        if (reg.table.DsmInquireDriver == nullptr) continue;
        status = reg.table.DsmInquireDriver(reg.table.DsmContext, report.device, report.port, d, ids, &dsmId);
        if (NT_SUCCESS(status) && dsmId != nullptr) {
            owner = reg;
            break;
        }
        // An identifier left by a DSM that did not claim the device must not be taken for the next
        // one's answer.
        dsmId = nullptr;
    }
    // The status is that of the last DSM asked. Success without an identifier is no claim, so it
    // is turned into STATUS_NOT_SUPPORTED, which is also the answer when no DSM could be asked.
    if (!owner) return NT_SUCCESS(status) ? STATUS_NOT_SUPPORTED : status;
    const DSM_INIT_DATA& t = owner->table;
    PVOID ctx = t.DsmContext;

    // 2. Which of the DSM's disks it belongs to.
    std::vector<std::pair<ULONG, PVOID>> firsts;  // disk number, its first path
    {
        // The first path of each disk is enough to compare with, as all paths of a disk lead to
        // the same device. They are copied out so that DsmCompareDevices runs without mu_; pnp_
        // keeps the identifiers valid until then.
        std::lock_guard lock(mu_);
        for (const MultipathDisk& disk : disks_)
            if (disk.mpioContext == owner->mpioContext && !disk.paths.empty())
                firsts.emplace_back(disk.number, disk.paths.front().dsmId);
    }
    // Stays empty when no disk matches or the DSM cannot compare, and step 4 then creates a new
    // disk.
    std::optional<ULONG> diskNumber;
    if (t.DsmCompareDevices)
        for (const auto& [number, first] : firsts)
            if (t.DsmCompareDevices(ctx, first, dsmId)) {
                diskNumber = number;
                break;
            }

    // 3. The path identifier.
    PVOID pathId = nullptr;
    // Without this callback there is no path identifier, so its absence fails the claim just as an
    // error does.
    status = t.DsmSetDeviceInfo ? t.DsmSetDeviceInfo(ctx, report.device, dsmId, &pathId) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        // The DSM gives its record up again.
        if (t.DsmRemovePending) t.DsmRemovePending(ctx, dsmId);
        if (t.DsmRemoveDevice) t.DsmRemoveDevice(ctx, dsmId, pathId);
        // The list has not been touched yet, so the DSM's record was all there was to undo.
        return status;
    }

    // 4. Controller, verification, and whether the path may carry I/O.
    DiskPath path;
    path.device = report.device;
    path.dsmId = dsmId;
    // The list keeps the identifier as a number; AsPathId turns it back into the pointer form for
    // later DSM calls.
    path.pathId = PathIdValue(pathId);
    if (t.DsmGetControllerInfo) {
        // The DSM allocates the record and the path takes it over, to be freed with ExFreePool
        // when the path goes. A failure here does not stop the claim: the pointer stays null and
        // Controllers() leaves the path out.
        PCONTROLLER_INFO info = nullptr;
        if (NT_SUCCESS(t.DsmGetControllerInfo(ctx, dsmId, DSM_CNTRL_FLAGS_ALLOCATE, &info))) path.controller = info;
    }
    NTSTATUS verified = t.DsmPathVerify ? t.DsmPathVerify(ctx, dsmId, 0) : STATUS_SUCCESS;
    bool active = t.DsmIsPathActive && t.DsmIsPathActive(ctx, pathId, dsmId);
    // The DSM's word that the path is active outweighs a failed verification. Otherwise a verified
    // path waits as Standby and an unverified one is listed as Failed, so a bad path is still
    // claimed and can recover through Verify. Without DsmIsPathActive no path becomes Active here.
    path.status = active ? PathStatus::Active : NT_SUCCESS(verified) ? PathStatus::Standby : PathStatus::Failed;

    std::string serial;
    // The serial number is needed just for a new disk, as an existing one has its own. The
    // returned text belongs to the caller and is freed once copied.
    if (!diskNumber && t.DsmQuerySerialNumber) {
        PCHAR text = t.DsmQuerySerialNumber(ctx, dsmId);
        if (text) {
            serial = text;
            ExFreePool(text);
        }
    }

    {
        // Creating the disk, adding its path and choosing the current one happen in one hold of
        // mu_, so no reader sees a disk without paths. The number found in step 2 is still valid
        // because removals wait for pnp_.
        std::lock_guard lock(mu_);
        MultipathDisk* disk = nullptr;
        if (diskNumber)
            for (MultipathDisk& dd : disks_)
                if (dd.number == *diskNumber) disk = &dd;
        if (disk == nullptr) {
            MultipathDisk fresh;
            fresh.number = FreeDiskNumber();
            fresh.mpioContext = owner->mpioContext;
            fresh.serial = serial;
            fresh.deviceInstance = DeviceInstance(descriptor, fresh.number, serial);
            disks_.push_back(std::move(fresh));
            // Taken after the push_back, since a growing vector moves its elements and an earlier
            // pointer would dangle.
            disk = &disks_.back();
        }
        disk->paths.push_back(path);
        ChooseCurrent(*disk);
    }
    mpio_.SyncWmiDisks();
    Changed();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- removal

void MultipathDisks::Depart(PDEVICE_OBJECT device) {
    host::HostScope scope(&mpio_.Host());
    std::lock_guard pnp(pnp_);
    Located where;
    if (!Locate(device, &where)) return;
    // Empty once the DSM has deregistered. The path is then still taken off the list, but the DSM
    // calls below are skipped.
    std::optional<DSM_INIT_DATA> t = TableOf(mpio_, where.mpioContext);
    // The disk's requests are done with the path before the DSM lets it go.
    Leaving({device});

    PCONTROLLER_INFO controller = nullptr;
    bool pathIdStillUsed = false;
    {
        std::lock_guard lock(mu_);
        for (auto disk = disks_.begin(); disk != disks_.end(); ++disk) {
            auto p = std::find_if(disk->paths.begin(), disk->paths.end(),
                                  [device](const DiskPath& dp) { return dp.device == device; });
            if (p == disk->paths.end()) continue;
            // The pointer is saved before the erase destroys the entry, and the record is freed at
            // the end, after the DSM has released the path.
            controller = p->controller;
            disk->paths.erase(p);
            // Runs after the erase so that the departing path cannot be chosen again. Erasing an
            // emptied disk invalidates the iterators, hence the break right after it.
            ChooseCurrent(*disk);
            if (disk->paths.empty()) disks_.erase(disk);
            break;
        }
        // Several disks of a DSM can share a path identifier. The departing path is already off
        // the list and does not count itself: if two disks use identifier 1, the first departure
        // leaves the identifier alone and the second one leads to DsmRemovePath.
        for (const MultipathDisk& disk : disks_)
            if (disk.mpioContext == where.mpioContext)
                for (const DiskPath& p : disk.paths) pathIdStillUsed |= p.pathId == where.pathId;
    }
    if (t) {
        // A WMI request that took the disk's list before the path left it
        // is done with the path first.
        std::unique_lock ids(idsInUse_);
        // The order is fixed: the removal is announced, then the DSM's record of the device goes,
        // and last the path identifier, if no other path uses it.
        if (t->DsmRemovePending) t->DsmRemovePending(t->DsmContext, where.dsmId);
        if (t->DsmRemoveDevice) t->DsmRemoveDevice(t->DsmContext, where.dsmId, AsPathId(where.pathId));
        if (!pathIdStillUsed && t->DsmRemovePath) t->DsmRemovePath(t->DsmContext, AsPathId(where.pathId));
    }
    if (controller) ExFreePool(controller);
    mpio_.SyncWmiDisks();
    Changed();
}

// Drops all disks of one registration in two passes. The devices are collected first so that the
// listener can be told without mu_ held while the disks are still listed; pnp_ keeps the set the
// same for the second pass. No DSM callbacks are made.
void MultipathDisks::DsmGone(ULONG mpioContext) {
    host::HostScope scope(&mpio_.Host());
    std::lock_guard pnp(pnp_);  // no claim of the DSM is under way meanwhile
    std::vector<PDEVICE_OBJECT> leaving;
    {
        std::lock_guard lock(mu_);
        for (const MultipathDisk& disk : disks_)
            if (disk.mpioContext == mpioContext)
                for (const DiskPath& p : disk.paths) leaving.push_back(p.device);
    }
    Leaving(leaving);
    {
        std::lock_guard lock(mu_);
        for (auto disk = disks_.begin(); disk != disks_.end();) {
            if (disk->mpioContext != mpioContext) {
                ++disk;
                continue;
            }
            FreeDisk(*disk);
            // Erasing returns the iterator to the next disk, so the loop does not advance in this
            // branch.
            disk = disks_.erase(disk);
        }
    }
    // The disks' WMI providers go (their requests under way end) before
    // the DSM is ended.
    mpio_.SyncWmiDisks();
    // Used as a barrier: nothing is done under the lock, but obtaining it waits for every
    // WithDsmIds call still running. Later calls no longer find the disks.
    std::unique_lock ids(idsInUse_);
}

// ---------------------------------------------------------------- verification and fail-over

NTSTATUS MultipathDisks::Verify(PDEVICE_OBJECT device) {
    host::HostScope scope(&mpio_.Host());
    std::lock_guard pnp(pnp_);
    Located where;
    if (!Locate(device, &where)) return STATUS_NO_SUCH_DEVICE;
    std::optional<DSM_INIT_DATA> t = TableOf(mpio_, where.mpioContext);
    if (!t) return STATUS_NO_SUCH_DEVICE;
    // A DSM without this callback has its paths taken as good.
    NTSTATUS status = t->DsmPathVerify ? t->DsmPathVerify(t->DsmContext, where.dsmId, 0) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        SetStatus(device, PathStatus::Failed);
        Changed();
        return status;
    }
    bool active = t->DsmIsPathActive && t->DsmIsPathActive(t->DsmContext, AsPathId(where.pathId), where.dsmId);
    // Verification alone brings a path back only as Standby; it takes DsmIsPathActive to make it
    // Active. This is also how a Failed path returns to use.
    SetStatus(device, active ? PathStatus::Active : PathStatus::Standby);
    Changed();
    return status;
}

// Does not take the report at its word: a probe decides whether the path is really down, the DSM
// judges the failure, and only its answer starts a fail-over.
NTSTATUS MultipathDisks::LinkDown(PDEVICE_OBJECT device) {
    host::HostScope scope(&mpio_.Host());
    std::lock_guard pnp(pnp_);
    Located where;
    if (!Locate(device, &where)) return STATUS_NO_SUCH_DEVICE;
    std::optional<DSM_INIT_DATA> t = TableOf(mpio_, where.mpioContext);
    if (!t) return STATUS_NO_SUCH_DEVICE;

    Probe probe;
    SendProbe(device, probe);
    // The device answered with GOOD, so the path keeps its status and the DSM is not troubled.
    if (NT_SUCCESS(probe.status)) return STATUS_SUCCESS;

    // The failed request goes to the DSM's error interpretation, as every
    // failed request does.
    ULONG answer = 0;
    // The DSM gets a copy of the status, so whatever it writes there does not alter the value
    // returned below; its retry advice is not used for a probe. Without the callback the answer
    // stays 0 and no fail-over follows.
    if (t->DsmInterpretError) {
        NTSTATUS status = probe.status;
        BOOLEAN retry = FALSE;
        ULONG interval = 0;
        answer = t->DsmInterpretError(t->DsmContext, where.dsmId, &probe.srb, &status, &retry, &interval);
    }
    if (!(answer & DSM_RESULT_FAILOVER)) return probe.status;
    // A request that failed on this path may have failed it over already.
    if (!BeginFailOver(device)) return probe.status;

    PVOID newPathId = nullptr;
    // A missing callback is handled like a failed one: RecordFailOver then picks from the disk's
    // remaining active paths.
    NTSTATUS status = t->DsmInvalidatePath
                          ? t->DsmInvalidatePath(t->DsmContext, answer, AsPathId(where.pathId), &newPathId)
                          : STATUS_DEVICE_NOT_CONNECTED;
    RecordFailOver(device, status, PathIdValue(newPathId));
    if (DiskListener* l = listener_.load())
        l->PathFailedOver(device, where.disk, where.pathId, NT_SUCCESS(status) ? PathIdValue(newPathId) : 0,
                          probe.status, status);
    Changed();
    // The caller gets the probe's failure even when the disk has moved to another path; the
    // outcome of the fail-over itself goes to the listener.
    return probe.status;
}

// Tests and marks in one hold of mu_, so that of several requests failing on the same path just
// one gets true and invalidates it. The current path is left as it is until RecordFailOver. A
// device not in the list also gives true.
bool MultipathDisks::BeginFailOver(PDEVICE_OBJECT device) {
    std::lock_guard lock(mu_);
    for (MultipathDisk& disk : disks_)
        for (DiskPath& p : disk.paths)
            if (p.device == device) {
                if (p.status == PathStatus::Failed) return false;
                p.status = PathStatus::Failed;
                return true;
            }
    return true;
}

// Records the DSM's answer and returns the other disks whose current path changed, as pairs of
// disk number and new path identifier. The failed path's own disk is not among them.
std::vector<std::pair<ULONG, ULONG>> MultipathDisks::RecordFailOver(PDEVICE_OBJECT device, NTSTATUS status,
                                                                     ULONG newPathId) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<ULONG, ULONG>> moved;
    MultipathDisk* owner = nullptr;
    DiskPath* failed = nullptr;
    for (MultipathDisk& disk : disks_)
        for (DiskPath& p : disk.paths)
            if (p.device == device) {
                // These pointers into the vectors stay valid because mu_ is held to the end and
                // nothing is added or erased here.
                owner = &disk;
                failed = &p;
            }
    if (owner == nullptr) return moved;
    failed->status = PathStatus::Failed;
    // The DSM named the path that carries the disk from now on.
    owner->currentPathId = NT_SUCCESS(status) ? newPathId : 0;
    // The fallback also covers a DSM that names the failed path again; that path is marked Failed
    // above, so it cannot be picked. A different path named by the DSM is kept even if it is
    // listed as Standby.
    if (!NT_SUCCESS(status) || owner->currentPathId == failed->pathId) ChooseCurrent(*owner);

    // The path identifier names the I_T nexus that the DSM's other disks
    // reach their LUNs through as well: their paths with it have failed
    // too, and a disk whose requests went there goes on on one of its
    // active paths (its next request's path is the DSM's choice anyway).
    for (MultipathDisk& disk : disks_) {
        // Path identifiers are compared within one DSM's disks, as another DSM may use the same
        // value for something else.
        if (&disk == owner || disk.mpioContext != owner->mpioContext) continue;
        bool hit = false;
        for (DiskPath& p : disk.paths)
            if (p.pathId == failed->pathId) {
                p.status = PathStatus::Failed;
                hit = true;
            }
        if (!hit) continue;
        const ULONG before = disk.currentPathId;
        ChooseCurrent(disk);
        // Say identifier 1 failed: disk 3, current on 1 with an active path 2, moves and is
        // reported as (3, 2); without an active path it is reported as (3, 0). A disk already
        // running on 2 has its path 1 marked Failed but is not reported.
        if (disk.currentPathId != before) moved.emplace_back(disk.number, disk.currentPathId);
    }
    return moved;
}

NTSTATUS MultipathDisks::LinkUp(PDEVICE_OBJECT device) { return Verify(device); }

// The DSM identifier of any of its paths selects the disk, and pathId names the path to move to. A
// Failed path is refused. A Standby one is accepted, but the next ChooseCurrent on this disk
// replaces it if another path is Active.
bool MultipathDisks::MoveCurrent(ULONG mpioContext, PVOID dsmId, ULONG pathId, ULONG* number) {
    std::lock_guard lock(mu_);
    for (MultipathDisk& disk : disks_) {
        if (disk.mpioContext != mpioContext) continue;
        const bool has = std::any_of(disk.paths.begin(), disk.paths.end(),
                                     [dsmId](const DiskPath& p) { return p.dsmId == dsmId; });
        if (!has) continue;
        for (const DiskPath& p : disk.paths)
            if (p.pathId == pathId && p.status != PathStatus::Failed) {
                disk.currentPathId = pathId;
                if (number) *number = disk.number;
                return true;
            }
        // The right disk was found but has no usable path with this identifier, so it stays
        // unchanged and no other disk is tried.
        return false;
    }
    return false;
}

// ---------------------------------------------------------------- views

std::vector<std::pair<ULONG, CONTROLLER_INFO>> MultipathDisks::Controllers() const {
    std::vector<std::pair<ULONG, CONTROLLER_INFO>> out;
    std::lock_guard lock(mu_);
    // Sorting pointers avoids copying the disks; they are good for as long as mu_ is held. The
    // controller records are copied out, one per path, so a controller reached by two paths
    // appears twice.
    std::vector<const MultipathDisk*> sorted;
    for (const MultipathDisk& d : disks_) sorted.push_back(&d);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->number < b->number; });
    for (const MultipathDisk* d : sorted)
        for (const DiskPath& p : d->paths)
            if (p.controller) out.emplace_back(d->mpioContext, *p.controller);
    return out;
}

bool MultipathDisks::WithDsmIds(ULONG number, const std::string& deviceInstance,
                                const std::function<void(const MultipathDisk&, PDSM_IDS)>& use) const {
    // Held shared until the callback returns, so that Depart and DsmGone wait before the DSM frees
    // the identifiers in the list. The callback must not lead to either of them on the same
    // thread, as that would wait for itself.
    std::shared_lock ids(idsInUse_);
    MultipathDisk copy;
    {
        std::lock_guard lock(mu_);
        // The number alone is not enough because numbers are reused: a request meant for a removed
        // disk could otherwise reach its successor.
        auto it = std::find_if(disks_.begin(), disks_.end(), [&](const MultipathDisk& d) {
            return d.number == number && d.deviceInstance == deviceInstance;
        });
        if (it == disks_.end()) return false;
        copy = *it;
    }
    for (DiskPath& p : copy.paths) p.controller = nullptr;  // owned by the list
    // The record is a header followed by one pointer per path, with room for at least one even if
    // there are none.
    std::vector<UCHAR> buffer(offsetof(DSM_IDS, IdList) + std::max<size_t>(copy.paths.size(), 1) * sizeof(PVOID));
    auto* list = reinterpret_cast<PDSM_IDS>(buffer.data());
    list->Count = static_cast<ULONG>(copy.paths.size());
    for (size_t i = 0; i < copy.paths.size(); ++i) list->IdList[i] = copy.paths[i].dsmId;
    use(copy, list);
    return true;
}

// Returns a snapshot ordered by number. The controller pointers in the copies still belong to the
// list: they must not be freed, and they stop being valid when the path departs.
std::vector<MultipathDisk> MultipathDisks::List() const {
    std::lock_guard lock(mu_);
    std::vector<MultipathDisk> out = disks_;
    std::sort(out.begin(), out.end(), [](const MultipathDisk& a, const MultipathDisk& b) { return a.number < b.number; });
    return out;
}

// The registration is checked first, since an identifier has meaning only within its own DSM.
// Either output may be null if the caller does not need it.
bool MultipathDisks::FindDsmPath(ULONG mpioContext, PVOID dsmId, ULONG* number, PDEVICE_OBJECT* device) const {
    std::lock_guard lock(mu_);
    for (const MultipathDisk& d : disks_) {
        if (d.mpioContext != mpioContext) continue;
        for (const DiskPath& p : d.paths)
            if (p.dsmId == dsmId) {
                if (number) *number = d.number;
                if (device) *device = p.device;
                return true;
            }
    }
    return false;
}

bool MultipathDisks::FindDevice(PDEVICE_OBJECT device, MultipathDisk* disk, DiskPath* path) const {
    std::lock_guard lock(mu_);
    for (const MultipathDisk& d : disks_)
        for (const DiskPath& p : d.paths)
            if (p.device == device) {
                // Copies, so they do not follow later changes of status or current path; as with
                // List(), the controller pointers in them remain the list's.
                if (disk) *disk = d;
                if (path) *path = p;
                return true;
            }
    return false;
}

}  // namespace mpio
