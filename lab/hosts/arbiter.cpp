/*
 * Builds SCSI commands and device-control requests for one multipath disk and sends them through
 * the host's MPIO engine, drawing ownership conclusions from the answers. The single steps fill a
 * CDB or control code; Send or Control wraps it in a request on the stack, and Dispatch delivers
 * it. Arbitrate, Defend and Challenge combine those steps, and Loop picks one of them per round.
 * The atomic owns_ links the steps, the background thread and outside callers, while mu_ guards
 * stop_ for the waits.
 */
#include "lab/hosts/arbiter.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "host/binding.h"
#include "lab/hosts/host.h"
#include "mpio/engine.h"
#include "mpio/mpio.h"

namespace lab {

namespace {

constexpr UCHAR kPrOutRegister = 0x00;
constexpr UCHAR kPrOutReserve = 0x01;
constexpr UCHAR kPrOutRelease = 0x02;
constexpr UCHAR kPrOutPreempt = 0x04;
constexpr UCHAR kPrInReadReservation = 0x01;
constexpr UCHAR kTypeExclusiveRegistrants = 0x06;

// Stores the key big-endian, as SCSI parameter data requires: shifts run 56, 48, down to 0, so key
// 0x1122 ends with at[6] = 0x11 and at[7] = 0x22. GetKey is the inverse.
void PutKey(UCHAR* at, uint64_t key) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<UCHAR>(key >> (56 - 8 * i));
}

uint64_t GetKey(const UCHAR* at) {
    uint64_t key = 0;
    for (int i = 0; i < 8; ++i) key = key << 8 | at[i];
    return key;
}

}  // namespace

DiskArbiter::DiskArbiter(Host& host, ArbiterOptions options)
    : host_(host), hostName_(host.name()), options_(std::move(options)) {
    if (!host.Running() || host.mpio() == nullptr) throw std::invalid_argument("host \"" + host.name() + "\" is not running");
    // Key 0 is what Unregister sends as the new key, so registering with it would remove the
    // registration instead of making one.
    if (options_.mode == ArbitrationMode::Persistent && options_.key == 0)
        throw std::invalid_argument("a persistent reservation needs a key other than 0");
    ULONG disk = 0;
    if (!FindDisk(&disk))
        throw std::invalid_argument("LUN \"" + options_.lun + "\" is not a multipath disk of host \"" + host.name() +
                                    "\"");
    disk_ = disk;
    for (SanPath* path : host.paths())
        if (path->lun().serial() == options_.lun) blockSize_ = path->lun().blockSize();
}

// Matches when the disk's serial is a leading part of the configured one: a disk reporting "AB12"
// matches lun "AB1234". Empty serials are skipped because a zero-length compare would match
// everything. The first match in the list wins.
bool DiskArbiter::FindDisk(ULONG* number) const {
    mpio::Mpio* mpio = host_.mpio();
    if (mpio == nullptr) return false;
    for (const mpio::MultipathDisk& disk : mpio->Disks().List())
        if (!disk.paths.empty() && !disk.serial.empty() && options_.lun.compare(0, disk.serial.size(), disk.serial) == 0) {
            *number = disk.number;
            return true;
        }
    return false;
}

// The host's MPIO of this boot, held for one request: a host restarted
// since the last request has a new one, and a host that is shutting down
// takes none.
ArbiterAnswer DiskArbiter::Dispatch(PIRP irp) {
    ArbiterAnswer answer;
    answer.status = STATUS_DEVICE_NOT_CONNECTED;
    if (!host_.AcquireRundown()) return answer;
    ULONG disk = 0;
    if (FindDisk(&disk)) {
        // The number is looked up for each request because a restarted host has a new disk list;
        // disk_ keeps the last one found.
        disk_ = disk;
        answer.status = host_.mpio()->Engine().Dispatch(disk, irp);
    }
    host_.ReleaseRundown();
    return answer;
}

DiskArbiter::~DiskArbiter() { Stop(); }

// ---------------------------------------------------------------- requests through the disk

ArbiterAnswer DiskArbiter::Send(const UCHAR* cdb, UCHAR cdbLength, UCHAR* data, ULONG dataLength, bool dataIn) {
    host::HostScope scope(&host_.binding());
    // The IRP, SRB and sense buffer live on this stack frame, and the SRB is read right after
    // Dispatch, so the request has to be complete when Dispatch returns.
    IRP irp;
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[SENSE_BUFFER_SIZE]{};
    IoInitializeIrpSim(&irp);
    srb.Length = sizeof(srb);
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = cdbLength;
    std::memcpy(srb.Cdb, cdb, cdbLength);
    if (data && dataLength) {
        srb.DataBuffer = data;
        srb.DataTransferLength = dataLength;
        srb.SrbFlags = dataIn ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
    }
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sizeof sense;
    srb.TimeOutValue = 10;
    srb.OriginalRequest = &irp;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(&irp);
    stack->MajorFunction = IRP_MJ_SCSI;
    stack->Parameters.Scsi.Srb = &srb;
    ArbiterAnswer answer = Dispatch(&irp);
    // SRB_STATUS strips the flag bits from the status byte. If Dispatch could not deliver the
    // request, the zeroed SRB gives 0 for both values, so Conflict() is false and only status
    // shows the failure.
    answer.srbStatus = SRB_STATUS(srb.SrbStatus);
    answer.scsiStatus = srb.ScsiStatus;
    return answer;
}

// The 24-byte parameter list holds the current key in bytes 0-7 and the service action key in
// bytes 8-15, the rest zero; CDB byte 8 carries its length.
ArbiterAnswer DiskArbiter::PrOut(UCHAR action, uint64_t key, uint64_t serviceKey) {
    const UCHAR cdb[10] = {SCSIOP_PERSISTENT_RESERVE_OUT, action, kTypeExclusiveRegistrants, 0, 0, 0, 0, 0, 24, 0};
    UCHAR list[24]{};
    PutKey(list, key);
    PutKey(list + 8, serviceKey);
    return Send(cdb, sizeof cdb, list, sizeof list, false);
}

ArbiterAnswer DiskArbiter::Control(ULONG code) {
    host::HostScope scope(&host_.binding());
    IRP irp;
    IoInitializeIrpSim(&irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(&irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    return Dispatch(&irp);
}

ArbiterAnswer DiskArbiter::Register() { return PrOut(kPrOutRegister, 0, options_.key); }
ArbiterAnswer DiskArbiter::Unregister() { return PrOut(kPrOutRegister, options_.key, 0); }

ArbiterAnswer DiskArbiter::Reserve() {
    ArbiterAnswer a;
    if (options_.mode == ArbitrationMode::Scsi2) {
        const UCHAR cdb[6] = {SCSIOP_RESERVE_UNIT, 0, 0, 0, 0, 0};
        a = Send(cdb, sizeof cdb, nullptr, 0, false);
    } else {
        a = PrOut(kPrOutReserve, options_.key, 0);
    }
    // Any failure clears the belief, even an undeliverable request, whereas a failed Release or
    // Preempt leaves it as it was.
    owns_ = NT_SUCCESS(a.status);
    return a;
}

ArbiterAnswer DiskArbiter::Release() {
    ArbiterAnswer a;
    if (options_.mode == ArbitrationMode::Scsi2) {
        const UCHAR cdb[6] = {SCSIOP_RELEASE_UNIT, 0, 0, 0, 0, 0};
        a = Send(cdb, sizeof cdb, nullptr, 0, false);
    } else {
        a = PrOut(kPrOutRelease, options_.key, 0);
    }
    if (NT_SUCCESS(a.status)) owns_ = false;
    return a;
}

ArbiterAnswer DiskArbiter::Preempt(uint64_t victim) {
    ArbiterAnswer a = PrOut(kPrOutPreempt, options_.key, victim);
    if (NT_SUCCESS(a.status)) owns_ = true;
    return a;
}

ArbiterAnswer DiskArbiter::Break() { return Control(IOCTL_STORAGE_BREAK_RESERVATION); }
ArbiterAnswer DiskArbiter::ResetBus() { return Control(IOCTL_STORAGE_RESET_BUS); }

// A false held alone does not prove the disk free: it is also the result of a failed read, so
// callers check the status first.
ArbiterAnswer DiskArbiter::ReadReservation(bool* held, uint64_t* key) {
    const UCHAR cdb[10] = {SCSIOP_PERSISTENT_RESERVE_IN, kPrInReadReservation, 0, 0, 0, 0, 0, 0, 24, 0};
    UCHAR data[24]{};
    ArbiterAnswer a = Send(cdb, sizeof cdb, data, sizeof data, true);
    *held = false;
    *key = 0;
    if (NT_SUCCESS(a.status)) {
        // Bytes 4-7 give the length after the 8-byte header. A held reservation adds a 16-byte
        // descriptor starting with the key, hence 8 + 16 = 24 bytes requested.
        const uint32_t additional = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
        *held = additional >= 16;
        if (*held) *key = GetKey(data + 8);
    }
    return a;
}

ArbiterAnswer DiskArbiter::Io(bool write, uint64_t lba) {
    std::vector<UCHAR> block(blockSize_, write ? 0x5A : 0);
    UCHAR cdb[10] = {write ? UCHAR{SCSIOP_WRITE} : UCHAR{SCSIOP_READ}, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    CdbPutBe32(&cdb[2], static_cast<ULONG>(lba));
    ArbiterAnswer a = Send(cdb, sizeof cdb, block.data(), blockSize_, !write);
    // Other errors say nothing about who holds the disk, so they leave owns_ alone.
    if (a.Conflict()) owns_ = false;
    return a;
}

// ---------------------------------------------------------------- arbitration

bool DiskArbiter::Arbitrate() {
    if (options_.mode == ArbitrationMode::Persistent && !NT_SUCCESS(Register().status)) return false;
    return NT_SUCCESS(Reserve().status);
}

// In SCSI-2 mode the check is itself a RESERVE(6), so a node that does not own the disk must
// return early or it would take it. In persistent mode a failed read keeps the previous belief.
bool DiskArbiter::Defend() {
    if (options_.mode == ArbitrationMode::Scsi2) {
        if (!owns_) return false;
        Reserve();
        return owns_;
    }
    bool held = false;
    uint64_t key = 0;
    if (NT_SUCCESS(ReadReservation(&held, &key).status)) owns_ = held && key == options_.key;
    return owns_;
}

bool DiskArbiter::Challenge() {
    if (options_.mode == ArbitrationMode::Scsi2) {
        if (NT_SUCCESS(Reserve().status)) return true;
        // The outcome of the break is not examined; the reserve after the window decides. With the
        // defaults, an owner defending every 300 ms gets about two rounds in the 700 ms window.
        Break();
        if (!SleepFor(options_.defenceWindowMs)) return false;
        return NT_SUCCESS(Reserve().status);
    }
    if (!NT_SUCCESS(Register().status)) return false;
    bool held = false;
    uint64_t holder = 0;
    if (!NT_SUCCESS(ReadReservation(&held, &holder).status)) return false;
    if (!held) return Arbitrate();
    if (holder == options_.key) return owns_ = true;
    // The holder may be alive: give it the window to show it, then take
    // the disk when the same key still holds it.
    if (!SleepFor(options_.defenceWindowMs)) return false;
    uint64_t again = 0;
    if (!NT_SUCCESS(ReadReservation(&held, &again).status)) return false;
    if (!held) return Arbitrate();
    // A different key means another node took the disk during the wait, and that node has not had
    // a window of its own.
    if (again != holder) return false;
    Preempt(holder);
    // Reading the reservation back, not the preempt's status, settles who owns the disk.
    return Defend();
}

// ---------------------------------------------------------------- background rounds

bool DiskArbiter::SleepFor(unsigned ms) {
    // The predicate is tested before waiting, so once Stop has run, a direct Challenge also gives
    // up at its wait until Start clears stop_.
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_; });
}

void DiskArbiter::Start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
}

// The lock is released before joining because the loop needs mu_ in SleepFor to see stop_. A round
// in progress finishes or gives up at its wait first.
void DiskArbiter::Stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void DiskArbiter::Loop() {
    for (;;) {
        if (owns_) {
            Defend();
        } else if (challenging_) {
            // Success ends the challenge, so a node that later loses the disk does not fight for
            // it until SetChallenging is called again.
            if (Challenge()) challenging_ = false;
        } else if (options_.mode == ArbitrationMode::Persistent) {
            Defend();  // a watcher learns when the disk comes back to it
        }
        rounds_.fetch_add(1);
        if (!SleepFor(options_.defendPeriodMs)) return;
    }
}

}  // namespace lab
