// MPIO's request engine: categorize, get path, send, complete, interpret
// error, retry and fail over.
#include "mpio/engine.h"

#include <algorithm>
#include <cstring>

#include "mpio/dsm_support.h"
#include "mpio/mpio.h"

#include "internal.h"

namespace mpio {

namespace {

constexpr size_t FAIL_OVER_LOG_SIZE = 256;
constexpr LONGLONG HUNDRED_NS_PER_SECOND = 10000000;

bool IsWrite(UCHAR opcode) {
    return CdbIsWrite(opcode) || opcode == SCSIOP_WRITE_VERIFY || opcode == SCSIOP_WRITE_VERIFY16;
}

void WaitSeconds(ULONG seconds) {
    if (seconds == 0) return;
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(seconds) * HUNDRED_NS_PER_SECOND;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace

NTSTATUS MpioRequestStatus(const SCSI_REQUEST_BLOCK* srb) {
    const UCHAR status = SRB_STATUS(srb->SrbStatus);
    if (status == SRB_STATUS_SUCCESS || status == SRB_STATUS_DATA_OVERRUN) return STATUS_SUCCESS;
    // The storage answered with a status of its own; the sense tells the rest.
    if (status == SRB_STATUS_ERROR) return STATUS_IO_DEVICE_ERROR;
    return MpioSrbStatusToNtStatus(status);
}

// ---------------------------------------------------------------- records

struct RequestEngine::PathStats {
    std::atomic<uint64_t> sends{0}, reads{0}, writes{0}, bytesRead{0}, bytesWritten{0}, errors{0}, retries{0},
        failOvers{0};
    std::atomic<int64_t> inFlight{0};
    std::atomic<bool> throttled{false};  // the DSM throttled the path

    PathIoCounters Snapshot() const {
        PathIoCounters c;
        c.sends = sends.load(std::memory_order_relaxed);
        c.reads = reads.load(std::memory_order_relaxed);
        c.writes = writes.load(std::memory_order_relaxed);
        c.bytesRead = bytesRead.load(std::memory_order_relaxed);
        c.bytesWritten = bytesWritten.load(std::memory_order_relaxed);
        c.errors = errors.load(std::memory_order_relaxed);
        c.retries = retries.load(std::memory_order_relaxed);
        c.failOvers = failOvers.load(std::memory_order_relaxed);
        c.inFlight = inFlight.load(std::memory_order_relaxed);
        return c;
    }
};

namespace {

struct RouteEntry {
    PDEVICE_OBJECT device = nullptr;
    PVOID dsmId = nullptr;
    ULONG pathId = 0;
    const void* handle = nullptr;  // Mpio::PathHandle
    void* stats = nullptr;         // RequestEngine::PathStats
};

}  // namespace

// What a request of one disk needs, read once per change of the disk: the
// DSM's table, the DSM identifier list MPIO hands it, and the way down
// each path. Never changed while requests use it.
struct RequestEngine::Route {
    ULONG mpioContext = 0;
    DSM_INIT_DATA table{};
    std::vector<RouteEntry> paths;
    std::unique_ptr<UCHAR[]> idsBuffer;
    PDSM_IDS ids = nullptr;

    bool SameAs(const Route& other) const {
        if (mpioContext != other.mpioContext || paths.size() != other.paths.size()) return false;
        for (size_t i = 0; i < paths.size(); ++i) {
            const RouteEntry& a = paths[i];
            const RouteEntry& b = other.paths[i];
            if (a.device != b.device || a.dsmId != b.dsmId || a.pathId != b.pathId) return false;
        }
        return true;
    }
    // Lays the DSM identifier list out after the paths are set.
    void BuildIds() {
        const size_t n = std::max<size_t>(paths.size(), 1);
        idsBuffer = std::make_unique<UCHAR[]>(offsetof(DSM_IDS, IdList) + n * sizeof(PVOID));
        ids = reinterpret_cast<PDSM_IDS>(idsBuffer.get());
        ids->Count = static_cast<ULONG>(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) ids->IdList[i] = paths[i].dsmId;
    }
    PathStats* StatsOf(size_t i) const { return static_cast<PathStats*>(paths[i].stats); }
};

struct RequestEngine::DiskState {
    ULONG number = 0;
    // Shared by each request for its whole run, exclusive for a change of
    // the route: a path leaves only once the disk's requests are done.
    mutable std::shared_mutex rundown;
    std::unique_ptr<Route> route;  // null: the disk does not exist (now)
    std::atomic<ULONG> currentPathId{0};
    std::atomic<uint64_t> moves{0};  // the DSM moved the disk's I/O (MoveTo)
    // Paths MPIO counts active, by position in the claim order.
    uint64_t activeMask = 0;
};

// One request's run.
struct RequestEngine::Request {
    ULONG dataLength = 0;
    UCHAR senseLength = 0;
    DSM_COMPLETION_INFO completion{};
    // The engine's bounds as the request started.
    ULONG retryLimit = 0;
    ULONG attemptLimit = 0;
    unsigned holdMs = 0;
    ULONG retryInterval = 0;            // seconds, for a retry the DSM gives no interval
    ULONG attempts = 0;                 // sends, against attemptLimit
    ULONG counted = 0;                  // counted retries, against retryLimit
    NTSTATUS last = STATUS_SUCCESS;     // the status of the last failed send
    bool holding = false;               // waiting for a path since holdUntil - holdMs
    std::chrono::steady_clock::time_point holdUntil{};
};

// The DSM's answer to a failed send.
struct RequestEngine::Verdict {
    ULONG word = 0;
    BOOLEAN retry = FALSE;
    ULONG interval = 0;                 // seconds before the retry
    bool failOver = false;
    bool overBound = false;             // a counted retry past the request's bound
};

// ---------------------------------------------------------------- life

RequestEngine::RequestEngine(Mpio& mpio, EngineOptions options)
    : mpio_(mpio), disks_(mpio.Disks()), options_(options), retryLimit_(options.retryLimit),
      attemptLimit_(options.attemptLimit), noPathHoldMs_(options.noPathHoldMs) {
    disks_.SetListener(this);
    Refresh();
    if (options.recoveryPeriodMs != 0 || options.noPathHoldMs != 0) SetOptions(options);
}

RequestEngine::~RequestEngine() {
    // Held sends go on; nothing resumes them once the engine goes.
    throttleStop_ = true;
    {
        std::lock_guard lock(throttleMu_);
    }
    throttleCv_.notify_all();
    {
        std::lock_guard lock(recoveryMu_);
        stopping_ = true;
    }
    recoveryCv_.notify_all();
    if (recovery_.joinable()) recovery_.join();
    disks_.SetListener(nullptr);
    // Requests still running hold their disk; wait for them.
    for (auto& disk : diskStore_) std::unique_lock lock(disk->rundown);
}

void RequestEngine::SetOptions(EngineOptions options) {
    {
        std::lock_guard lock(optionsMu_);
        options_ = options;
        retryLimit_ = options.retryLimit;
        attemptLimit_ = options.attemptLimit;
        noPathHoldMs_ = options.noPathHoldMs;
        retryIntervalSeconds_ = options.retryIntervalSeconds;
    }
    std::lock_guard lock(recoveryMu_);
    ++recoveryChanges_;
    if ((options.recoveryPeriodMs != 0 || options.noPathHoldMs != 0) && !recovery_.joinable() && !stopping_)
        recovery_ = std::thread([this] { RecoveryLoop(); });
    recoveryCv_.notify_all();
}

void RequestEngine::KickRecovery() {
    {
        std::lock_guard lock(recoveryMu_);
        ++recoveryKicks_;
    }
    recoveryCv_.notify_all();
}

void RequestEngine::RecoveryLoop() {
    std::unique_lock lock(recoveryMu_);
    while (!stopping_) {
        const unsigned period = Options().recoveryPeriodMs;
        const uint64_t changes = recoveryChanges_;
        const uint64_t kicks = recoveryKicks_;
        // A new period takes effect at once; a kick runs a pass at once.
        auto woken = [this, changes, kicks] {
            return stopping_ || recoveryChanges_ != changes || recoveryKicks_ != kicks;
        };
        bool signalled = true;
        if (period == 0) recoveryCv_.wait(lock, woken);
        else signalled = recoveryCv_.wait_for(lock, std::chrono::milliseconds(period), woken);
        if (stopping_) break;
        if (signalled && recoveryKicks_ == kicks) continue;
        lock.unlock();
        for (const MultipathDisk& disk : disks_.List())
            for (const DiskPath& path : disk.paths)
                if (path.status == PathStatus::Failed && NT_SUCCESS(disks_.Verify(path.device)))
                    recoveries_.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
    }
}

EngineOptions RequestEngine::Options() const {
    std::lock_guard lock(optionsMu_);
    return options_;
}

RequestEngine::DiskState* RequestEngine::Disk(ULONG number) const {
    if (number >= kMaxDisks) return nullptr;
    return diskTable_[number].load(std::memory_order_acquire);
}

RequestEngine::DiskState* RequestEngine::MakeDisk(ULONG number) {
    if (DiskState* d = Disk(number)) return d;
    auto disk = std::make_unique<DiskState>();
    disk->number = number;
    DiskState* raw = disk.get();
    diskStore_.push_back(std::move(disk));
    diskTable_[number].store(raw, std::memory_order_release);
    return raw;
}

RequestEngine::PathStats* RequestEngine::StatsFor(PDEVICE_OBJECT device) {
    std::lock_guard lock(statsMu_);
    auto& slot = stats_[device];
    if (!slot) slot = std::make_unique<PathStats>();
    return slot.get();
}

// ---------------------------------------------------------------- routes

void RequestEngine::Refresh() {
    std::lock_guard lock(refreshMu_);
    const std::vector<MultipathDisk> list = disks_.List();

    std::set<PDEVICE_OBJECT> present;
    std::set<ULONG> seen;
    for (const MultipathDisk& disk : list) {
        for (const DiskPath& p : disk.paths) present.insert(p.device);
        if (disk.number >= kMaxDisks) continue;
        seen.insert(disk.number);

        auto route = std::make_unique<Route>();
        route->mpioContext = disk.mpioContext;
        std::optional<DSM_INIT_DATA> table = mpio_.DsmTable(disk.mpioContext);
        if (table) {
            route->table = *table;
            for (const DiskPath& p : disk.paths) {
                if (leaving_.count(p.device) || route->paths.size() >= kMaxPathsPerDisk) continue;
                route->paths.push_back(
                    RouteEntry{p.device, p.dsmId, p.pathId, mpio_.PathHandle(p.device), StatsFor(p.device)});
            }
        }
        route->BuildIds();

        DiskState* state = MakeDisk(disk.number);
        bool same = false;
        {
            std::shared_lock read(state->rundown);
            same = state->route && route->SameAs(*state->route);
        }
        if (!same) {
            std::unique_lock write(state->rundown);
            state->route = std::move(route);
        }
        state->currentPathId = disk.currentPathId;
        uint64_t mask = 0;
        for (size_t i = 0; i < disk.paths.size() && i < 64; ++i)
            if (disk.paths[i].status == PathStatus::Active) mask |= uint64_t{1} << i;
        // A path back on one disk may be a nexus back for every disk.
        if (mask & ~state->activeMask) returns_.fetch_add(1);
        state->activeMask = mask;
    }
    // Disks that are gone.
    for (auto& state : diskStore_) {
        if (seen.count(state->number)) continue;
        std::unique_lock write(state->rundown);
        state->route.reset();
        state->currentPathId = 0;
    }
    // A leaving device is forgotten once it left its disk.
    for (auto it = leaving_.begin(); it != leaving_.end();) it = present.count(*it) ? std::next(it) : leaving_.erase(it);
}

void RequestEngine::PathsLeaving(const std::vector<PDEVICE_OBJECT>& devices) {
    // A throttled path's held sends go on, so that the disk's requests end.
    for (PDEVICE_OBJECT device : devices) Throttle(device, false);
    std::lock_guard lock(refreshMu_);
    leaving_.insert(devices.begin(), devices.end());
    for (auto& state : diskStore_) {
        bool uses = false;
        {
            std::shared_lock read(state->rundown);
            if (!state->route) continue;
            for (const RouteEntry& p : state->route->paths) uses |= leaving_.count(p.device) != 0;
        }
        if (!uses) continue;
        // Waits for the disk's requests in flight.
        std::unique_lock write(state->rundown);
        auto route = std::make_unique<Route>();
        route->mpioContext = state->route->mpioContext;
        route->table = state->route->table;
        for (const RouteEntry& p : state->route->paths)
            if (!leaving_.count(p.device)) route->paths.push_back(p);
        route->BuildIds();
        state->route = std::move(route);
    }
}

void RequestEngine::DisksChanged() { Refresh(); }

// MPIO's own fail-over of a path whose link was lost counts with the
// fail-overs of requests: on the path, in the totals and in the log.
void RequestEngine::PathFailedOver(PDEVICE_OBJECT device, ULONG disk, ULONG failedPathId, ULONG newPathId,
                                   NTSTATUS requestStatus, NTSTATUS invalidateStatus) {
    StatsFor(device)->failOvers.fetch_add(1, std::memory_order_relaxed);
    totals_.failOvers.fetch_add(1, std::memory_order_relaxed);
    RecordFailOver(FailOverRecord{0, disk, failedPathId, newPathId, requestStatus, invalidateStatus});
}

// ---------------------------------------------------------------- requests

NTSTATUS RequestEngine::Dispatch(ULONG diskNumber, PIRP irp) {
    if (irp == nullptr) return STATUS_INVALID_PARAMETER;
    host::HostScope scope(&mpio_.Host());
    totals_.submitted.fetch_add(1, std::memory_order_relaxed);
    PSCSI_REQUEST_BLOCK srb = IoIrpSrb(irp);
    const bool control = srb == nullptr && IsStorageResetControl(irp);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (srb != nullptr || control) {
        status = STATUS_NO_SUCH_DEVICE;
        if (DiskState* disk = Disk(diskNumber)) {
            std::shared_lock lock(disk->rundown);
            if (disk->route && !disk->route->paths.empty()) {
                status = control ? RunControl(*disk, *disk->route, irp) : Run(*disk, *disk->route, irp, srb);
            }
        }
    }
    // The caller's completion runs without the disk held, so that it may
    // send its next request from there.
    Complete(irp, srb, status);
    return status;
}

void RequestEngine::Complete(PIRP irp, PSCSI_REQUEST_BLOCK srb, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) && srb ? srb->DataTransferLength : 0;
    (NT_SUCCESS(status) ? totals_.succeeded : totals_.failed).fetch_add(1, std::memory_order_relaxed);
    totals_.completed.fetch_add(1, std::memory_order_relaxed);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->CompletionRoutine) stack->CompletionRoutine(nullptr, irp, stack->Context);
}

namespace {

// One send of an SRB down a path device. Each send starts from the request
// as it came (its data and sense lengths); the SRB takes the port's or the
// storage's answer. The request's status.
NTSTATUS SendSrbDown(const void* pathHandle, PSCSI_REQUEST_BLOCK srb, ULONG dataLength, UCHAR senseLength) {
    srb->SrbStatus = SRB_STATUS_PENDING;
    srb->ScsiStatus = SCSISTAT_GOOD;
    srb->DataTransferLength = dataLength;
    srb->SenseInfoBufferLength = senseLength;

    ScsiCommand command;
    command.cdbLength = std::min<UCHAR>(srb->CdbLength, 16);
    std::memcpy(command.cdb.data(), srb->Cdb, command.cdbLength);
    command.timeoutSeconds = srb->TimeOutValue;
    const ULONG direction = srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION;
    if (srb->DataBuffer != nullptr && dataLength != 0 && direction != 0) {
        command.direction = (direction & SRB_FLAGS_DATA_IN) ? DataDirection::In : DataDirection::Out;
        command.transferLength = dataLength;
        command.data = std::span<uint8_t>(static_cast<uint8_t*>(srb->DataBuffer), dataLength);
    }

    ScsiResult result;
    NTSTATUS status = Mpio::ExecuteScsi(pathHandle, command, &result);
    if (NT_SUCCESS(status) && !NT_SUCCESS(result.linkStatus)) status = result.linkStatus;

    if (!NT_SUCCESS(status)) {
        // The request never reached the storage: the port's answer.
        const UCHAR code = SRB_STATUS(result.srbStatus);
        srb->SrbStatus = code != SRB_STATUS_SUCCESS && code != SRB_STATUS_PENDING
                             ? static_cast<UCHAR>(result.srbStatus & ~SRB_STATUS_AUTOSENSE_VALID)
                             : SrbStatusOfFailure(status);
        srb->DataTransferLength = 0;
        srb->SenseInfoBufferLength = 0;
        return status;
    }

    UCHAR srbStatus = static_cast<UCHAR>(result.srbStatus & ~SRB_STATUS_AUTOSENSE_VALID);
    srb->ScsiStatus = result.scsiStatus;
    if (result.scsiStatus != SCSISTAT_GOOD && SRB_STATUS(srbStatus) == SRB_STATUS_SUCCESS)
        srbStatus = static_cast<UCHAR>((srbStatus & SRB_STATUS_QUEUE_FROZEN) | SRB_STATUS_ERROR);
    ULONG senseCopied = 0;
    if (result.scsiStatus != SCSISTAT_GOOD && !result.sense.empty() && srb->SenseInfoBuffer != nullptr &&
        !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE)) {
        senseCopied = std::min<ULONG>(senseLength, static_cast<ULONG>(result.sense.size()));
        if (senseCopied) std::memcpy(srb->SenseInfoBuffer, result.sense.data(), senseCopied);
    }
    if (senseCopied) srbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    srb->SenseInfoBufferLength = static_cast<UCHAR>(senseCopied);
    srb->SrbStatus = srbStatus;
    srb->DataTransferLength =
        command.direction == DataDirection::None ? 0 : std::min(result.bytesTransferred, dataLength);
    return MpioRequestStatus(srb);
}

}  // namespace

NTSTATUS RequestEngine::SendDown(const Route& route, size_t index, PSCSI_REQUEST_BLOCK srb,
                                 Request& request) {
    const RouteEntry& path = route.paths[index];
    PathStats& stats = *route.StatsOf(index);

    if (stats.throttled.load(std::memory_order_acquire)) HoldWhileThrottled(stats);
    stats.sends.fetch_add(1, std::memory_order_relaxed);
    stats.inFlight.fetch_add(1, std::memory_order_relaxed);
    totals_.sends.fetch_add(1, std::memory_order_relaxed);
    const NTSTATUS status = SendSrbDown(path.handle, srb, request.dataLength, request.senseLength);
    stats.inFlight.fetch_sub(1, std::memory_order_relaxed);
    return status;
}

// ---------------------------------------------------------------- a request's run
//
// Run: categorize the request; the DSM handles it itself, or it goes down
// the path the DSM chose (again after each retry the DSM asks for) until it
// succeeds, fails upward, or fails the path over and is categorized again.
// Without a path it waits a while for one to come back.

NTSTATUS RequestEngine::Run(DiskState& disk, const Route& route, PIRP irp, PSCSI_REQUEST_BLOCK srb) {
    Request request;
    request.dataLength = srb->DataTransferLength;
    request.senseLength = srb->SenseInfoBufferLength;
    request.retryLimit = retryLimit_.load(std::memory_order_relaxed);
    request.attemptLimit = attemptLimit_.load(std::memory_order_relaxed);
    request.holdMs = noPathHoldMs_.load(std::memory_order_relaxed);
    request.retryInterval = retryIntervalSeconds_.load(std::memory_order_relaxed);
    for (;;) {
        PVOID pathId = nullptr;
        NTSTATUS categorized = STATUS_SUCCESS;
        const ULONG answer = Categorize(disk, route, irp, srb, &pathId, &categorized);
        if (answer == DSM_WILL_HANDLE) return HandToDsm(route, irp, srb);
        const size_t index = answer == DSM_PATH_SET ? PathIndexOf(route, pathId) : route.paths.size();
        if (index == route.paths.size()) {
            if (WaitForPath(request)) continue;
            totals_.noPath.fetch_add(1, std::memory_order_relaxed);
            if (!NT_SUCCESS(categorized)) return categorized;
            return NT_SUCCESS(request.last) ? STATUS_DEVICE_NOT_CONNECTED : request.last;
        }
        if (request.attempts >= request.attemptLimit) {
            totals_.limitReached.fetch_add(1, std::memory_order_relaxed);
            return NT_SUCCESS(request.last) ? STATUS_IO_DEVICE_ERROR : request.last;
        }
        // The disk's current path is the one its DSM chose last.
        const ULONG chosen = route.paths[index].pathId;
        if (disk.currentPathId.load(std::memory_order_relaxed) != chosen)
            disk.currentPathId.store(chosen, std::memory_order_relaxed);
        NTSTATUS status = STATUS_SUCCESS;
        if (RunOnPath(disk, route, index, irp, srb, request, &status)) return status;
    }
}

// Asks the DSM where the request goes: DSM_WILL_HANDLE, DSM_PATH_SET with
// the path in *pathId, or DSM_ERROR with the reason in *categorized.
ULONG RequestEngine::Categorize(DiskState& disk, const Route& route, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                                PVOID* pathId, NTSTATUS* categorized) {
    const DSM_INIT_DATA& t = route.table;
    const PVOID current = AsPathId(disk.currentPathId.load());
    if (t.DsmCategorizeRequest)
        return t.DsmCategorizeRequest(t.DsmContext, route.ids, irp, srb, current, pathId, categorized);
    if (t.DsmLBGetPath) {
        *pathId = t.DsmLBGetPath(t.DsmContext, srb, route.ids, current, categorized);
        return NT_SUCCESS(*categorized) ? DSM_PATH_SET : DSM_ERROR;
    }
    return DSM_ERROR;
}

bool RequestEngine::IsStorageResetControl(PIRP irp) {
    const IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL) return false;
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    return code == IOCTL_STORAGE_RESET_BUS || code == IOCTL_STORAGE_BREAK_RESERVATION;
}

// A bus reset or break-reservation control sent to the disk: the DSM
// handles it; the path it leaves in the request's stack location (third
// argument word) is the one the reset went through, and the DSM's
// completion for the control runs for that path.
NTSTATUS RequestEngine::RunControl(DiskState& disk, const Route& route, PIRP irp) {
    PVOID pathId = nullptr;
    NTSTATUS categorized = STATUS_SUCCESS;
    if (Categorize(disk, route, irp, nullptr, &pathId, &categorized) != DSM_WILL_HANDLE)
        return STATUS_INVALID_DEVICE_REQUEST;
    IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument3 = nullptr;
    const NTSTATUS status = HandToDsm(route, irp, nullptr);
    const PVOID dsmId = IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument3;
    const DSM_INIT_DATA& t = route.table;
    bool known = false;
    for (const RouteEntry& entry : route.paths) known = known || (dsmId != nullptr && entry.dsmId == dsmId);
    if (known && t.DsmSetCompletion) {
        DSM_COMPLETION_INFO done{};
        t.DsmSetCompletion(t.DsmContext, dsmId, irp, nullptr, &done);
        if (done.DsmCompletionRoutine) done.DsmCompletionRoutine(dsmId, irp, nullptr, done.DsmContext);
    }
    return status;
}

// The DSM's own request (a reservation it emulates, a broadcast): its
// device control runs it and completes the IRP, perhaps later.
NTSTATUS RequestEngine::HandToDsm(const Route& route, PIRP irp, PSCSI_REQUEST_BLOCK srb) {
    const DSM_INIT_DATA& t = route.table;
    totals_.dsmHandled.fetch_add(1, std::memory_order_relaxed);
    if (!t.DsmSrbDeviceControl) return STATUS_INVALID_DEVICE_REQUEST;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_PENDING;
    NTSTATUS status = t.DsmSrbDeviceControl(t.DsmContext, route.ids, irp, srb, &done);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// The position of the DSM's chosen path in the route; the route's size when
// the DSM named none or one the disk does not have.
size_t RequestEngine::PathIndexOf(const Route& route, PVOID pathId) {
    if (pathId == nullptr) return route.paths.size();
    const ULONG id = PathIdValue(pathId);
    for (size_t i = 0; i < route.paths.size(); ++i)
        if (route.paths[i].pathId == id) return i;
    return route.paths.size();
}

// No path: within the hold time asks for a verification of the failed
// paths and waits until one of the disk's paths becomes active again (true:
// categorize again); past it the request fails upward (false).
bool RequestEngine::WaitForPath(Request& request) {
    const auto now = std::chrono::steady_clock::now();
    if (request.holdMs != 0 && !request.holding) {
        request.holding = true;
        request.holdUntil = now + std::chrono::milliseconds(request.holdMs);
    }
    if (!request.holding || now >= request.holdUntil) return false;
    const uint64_t returns = returns_.load();
    KickRecovery();
    for (int i = 0; returns_.load() == returns && std::chrono::steady_clock::now() < request.holdUntil; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (i % 50 == 49) KickRecovery();
    }
    return true;
}

// The request down one path, again after each retry the DSM asks for. True
// when the request is done, with its status; false when it left the path
// (failed over, or the DSM moved the disk's I/O) and is categorized again.
//
// The DSM tracks the request on this path from the first send to the
// request leaving the path (success, fail-over, failure upward): one
// completion routine for all the retries the DSM asks for on it, so that
// the DSM sees how often it has retried the request.
bool RequestEngine::RunOnPath(DiskState& disk, const Route& route, size_t index, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                              Request& request, NTSTATUS* result) {
    const DSM_INIT_DATA& t = route.table;
    const RouteEntry& path = route.paths[index];
    PathStats& stats = *route.StatsOf(index);
    request.completion = DSM_COMPLETION_INFO{};
    if (t.DsmSetCompletion) t.DsmSetCompletion(t.DsmContext, path.dsmId, irp, srb, &request.completion);
    const DSM_COMPLETION_INFO& done = request.completion;
    auto settle = [&] {
        if (done.DsmCompletionRoutine) done.DsmCompletionRoutine(path.dsmId, irp, srb, done.DsmContext);
    };
    for (;;) {
        if (++request.attempts > request.attemptLimit) {
            settle();
            totals_.limitReached.fetch_add(1, std::memory_order_relaxed);
            *result = NT_SUCCESS(request.last) ? STATUS_IO_DEVICE_ERROR : request.last;
            return true;
        }
        const NTSTATUS status = SendDown(route, index, srb, request);
        if (NT_SUCCESS(status)) {
            settle();
            RecordTransfer(stats, srb);
            *result = STATUS_SUCCESS;
            return true;
        }
        request.last = status;
        stats.errors.fetch_add(1, std::memory_order_relaxed);

        // The DSM decides while the request is still tracked; its
        // completion runs once the request leaves the path.
        const uint64_t moves = disk.moves.load();
        const Verdict verdict = Interpret(route, index, srb, status, request);
        if (verdict.failOver || !verdict.retry || verdict.overBound) settle();

        if (verdict.failOver) {
            FailOver(disk, route, index, verdict.word, status);
            return false;
        }
        if (!verdict.retry) {
            *result = status;
            return true;
        }
        if (verdict.overBound) {
            totals_.limitReached.fetch_add(1, std::memory_order_relaxed);
            *result = status;
            return true;
        }
        stats.retries.fetch_add(1, std::memory_order_relaxed);
        totals_.retries.fetch_add(1, std::memory_order_relaxed);
        WaitSeconds(verdict.interval != 0 ? verdict.interval : request.retryInterval);
        // The DSM moved the disk's I/O to another path meanwhile (to where
        // its reservation is held): the retry goes the way the disk's
        // requests go now.
        if (disk.moves.load() != moves && disk.currentPathId.load() != path.pathId) {
            settle();
            return false;
        }
    }
}

// The DSM's answer to a failed send: a fail-over, a retry (counted against
// the request's bound unless the DSM says otherwise), or the failure upward.
RequestEngine::Verdict RequestEngine::Interpret(const Route& route, size_t index, PSCSI_REQUEST_BLOCK srb,
                                                NTSTATUS status, Request& request) {
    const DSM_INIT_DATA& t = route.table;
    const RouteEntry& path = route.paths[index];
    Verdict v;
    NTSTATUS interpreted = status;
    v.word = t.DsmInterpretError
                 ? t.DsmInterpretError(t.DsmContext, path.dsmId, srb, &interpreted, &v.retry, &v.interval)
                 : 0;
    v.failOver = (v.word & DSM_RESULT_FAILOVER) != 0;
    v.overBound = !v.failOver && v.retry && !(v.word & DSM_RESULT_NO_COUNT) && ++request.counted > request.retryLimit;
    return v;
}

// Fails the request's path over: the DSM names the path that takes its
// place, and the disks on the failed path move with MPIO's view. Another
// request (or MPIO's own link check) may have failed this path over
// already; the request then takes the path the DSM chose then.
void RequestEngine::FailOver(DiskState& disk, const Route& route, size_t index, ULONG word, NTSTATUS status) {
    const DSM_INIT_DATA& t = route.table;
    const RouteEntry& path = route.paths[index];
    PathStats& stats = *route.StatsOf(index);
    if (!disks_.BeginFailOver(path.device)) return;
    stats.failOvers.fetch_add(1, std::memory_order_relaxed);
    totals_.failOvers.fetch_add(1, std::memory_order_relaxed);
    PVOID newPathId = nullptr;
    const NTSTATUS invalidated = t.DsmInvalidatePath
                                     ? t.DsmInvalidatePath(t.DsmContext, word, AsPathId(path.pathId), &newPathId)
                                     : STATUS_DEVICE_NOT_CONNECTED;
    const ULONG newId = NT_SUCCESS(invalidated) ? PathIdValue(newPathId) : 0;
    disk.currentPathId = newId;
    for (const auto& [number, current] : disks_.RecordFailOver(path.device, invalidated, newId))
        if (DiskState* other = Disk(number)) other->currentPathId = current;
    RecordFailOver(FailOverRecord{0, disk.number, path.pathId, newId, status, invalidated});
}

// Counts a successful read or write on its path.
void RequestEngine::RecordTransfer(PathStats& stats, const SCSI_REQUEST_BLOCK* srb) {
    const UCHAR op = srb->Cdb[0];
    if (CdbIsRead(op)) {
        stats.reads.fetch_add(1, std::memory_order_relaxed);
        stats.bytesRead.fetch_add(srb->DataTransferLength, std::memory_order_relaxed);
    } else if (IsWrite(op)) {
        stats.writes.fetch_add(1, std::memory_order_relaxed);
        stats.bytesWritten.fetch_add(srb->DataTransferLength, std::memory_order_relaxed);
    }
}

// A DSM's own request down one of its paths (DsmSendRequest). The DSM put
// the SRB and its completion routine in the next location; the request
// goes down the path device like every request of a disk and completes
// back to the DSM's location.
NTSTATUS RequestEngine::SendRequest(PVOID mpioContext, PDEVICE_OBJECT device, PIRP irp, PVOID dsmId) {
    if (device == nullptr || irp == nullptr || IoGetNextIrpStackLocation(irp) == nullptr)
        return STATUS_INVALID_PARAMETER;
    host::HostScope scope(&mpio_.Host());
    ++irp->CurrentLocation;
    irp->StackCount = std::max<CHAR>(irp->StackCount, static_cast<CHAR>(irp->CurrentLocation + 1));
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PSCSI_REQUEST_BLOCK srb = IoIrpSrb(irp);

    NTSTATUS status = STATUS_SUCCESS;
    MultipathDisk disk;
    DiskPath path;
    const void* handle = mpio_.PathHandle(device);
    if (srb == nullptr) {
        status = STATUS_INVALID_PARAMETER;
    } else if (handle == nullptr || !disks_.FindDevice(device, &disk, &path) ||
               disk.mpioContext != static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(mpioContext)) ||
               path.dsmId != dsmId) {
        // Not a path of this DSM: the port has no such device.
        status = STATUS_NO_SUCH_DEVICE;
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
    } else if (irp->Cancel) {
        status = STATUS_CANCELLED;
        srb->SrbStatus = SRB_STATUS_ABORTED;
    } else {
        PathStats& stats = *StatsFor(device);
        const ULONG dataLength = srb->DataTransferLength;
        if (stats.throttled.load(std::memory_order_acquire)) HoldWhileThrottled(stats);
        stats.sends.fetch_add(1, std::memory_order_relaxed);
        stats.inFlight.fetch_add(1, std::memory_order_relaxed);
        totals_.sends.fetch_add(1, std::memory_order_relaxed);
        status = SendSrbDown(handle, srb, dataLength, srb->SenseInfoBufferLength);
        stats.inFlight.fetch_sub(1, std::memory_order_relaxed);
        if (!NT_SUCCESS(status)) {
            stats.errors.fetch_add(1, std::memory_order_relaxed);
        } else {
            RecordTransfer(stats, srb);
        }
    }

    // The request completes back up to the DSM's location; its routine runs
    // for the outcomes it asked for, and then the DSM waits for it.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? srb->DataTransferLength : 0;
    const PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    const PVOID context = stack->Context;
    const UCHAR control = stack->Control;
    --irp->CurrentLocation;
    const bool invoke = (NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                        (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                        (irp->Cancel && (control & SL_INVOKE_ON_CANCEL));
    if (routine == nullptr || !invoke) return status;
    irp->PendingReturned = TRUE;
    routine(device, irp, context);
    return STATUS_PENDING;
}

void RequestEngine::Throttle(PDEVICE_OBJECT device, bool on) {
    PathStats* stats = StatsFor(device);
    if (stats->throttled.exchange(on) && !on) {
        { std::lock_guard lock(throttleMu_); }
        throttleCv_.notify_all();
    }
}

bool RequestEngine::Throttled(PDEVICE_OBJECT device) const {
    std::lock_guard lock(statsMu_);
    auto it = stats_.find(device);
    return it != stats_.end() && it->second->throttled.load();
}

void RequestEngine::HoldWhileThrottled(const PathStats& stats) {
    std::unique_lock lock(throttleMu_);
    held_.fetch_add(1);
    throttleCv_.wait(lock, [&] { return !stats.throttled.load() || throttleStop_.load(); });
    held_.fetch_sub(1);
}

void RequestEngine::MoveTo(ULONG number, ULONG pathId) {
    DiskState* disk = Disk(number);
    if (disk == nullptr) return;
    disk->currentPathId = pathId;
    disk->moves.fetch_add(1);
}

void RequestEngine::RecordFailOver(const FailOverRecord& record) {
    std::lock_guard lock(failOverMu_);
    FailOverRecord r = record;
    r.sequence = ++failOverSequence_;
    failOverLog_.push_back(r);
    if (failOverLog_.size() > FAIL_OVER_LOG_SIZE) failOverLog_.pop_front();
}

// ---------------------------------------------------------------- views

EngineCounters RequestEngine::Counters() const {
    EngineCounters c;
    c.submitted = totals_.submitted.load();
    c.completed = totals_.completed.load();
    c.succeeded = totals_.succeeded.load();
    c.failed = totals_.failed.load();
    c.sends = totals_.sends.load();
    c.retries = totals_.retries.load();
    c.failOvers = totals_.failOvers.load();
    c.noPath = totals_.noPath.load();
    c.limitReached = totals_.limitReached.load();
    c.dsmHandled = totals_.dsmHandled.load();
    c.inFlight = static_cast<int64_t>(c.submitted) - static_cast<int64_t>(c.completed);
    c.held = held_.load();
    c.recoveries = recoveries_.load();
    return c;
}

std::vector<EnginePath> RequestEngine::Paths(ULONG number) const {
    std::vector<EnginePath> out;
    DiskState* disk = Disk(number);
    if (!disk) return out;
    std::shared_lock lock(disk->rundown);
    if (!disk->route) return out;
    for (size_t i = 0; i < disk->route->paths.size(); ++i) {
        const RouteEntry& p = disk->route->paths[i];
        out.push_back(EnginePath{p.device, p.dsmId, p.pathId, disk->route->StatsOf(i)->Snapshot()});
    }
    return out;
}

PathIoCounters RequestEngine::CountersOf(PDEVICE_OBJECT device) const {
    std::lock_guard lock(statsMu_);
    auto it = stats_.find(device);
    return it == stats_.end() ? PathIoCounters{} : it->second->Snapshot();
}

ULONG RequestEngine::CurrentPath(ULONG number) const {
    DiskState* disk = Disk(number);
    return disk ? disk->currentPathId.load() : 0;
}

std::vector<FailOverRecord> RequestEngine::FailOvers() const {
    std::lock_guard lock(failOverMu_);
    return std::vector<FailOverRecord>(failOverLog_.begin(), failOverLog_.end());
}

}  // namespace mpio
