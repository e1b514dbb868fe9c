// MPIO's request engine: what a class driver above a multipath disk drives.
//
// For each request (an IRP whose current location is IRP_MJ_SCSI with its
// SRB) sent to a multipath disk, in this order:
//   1. DsmCategorizeRequest with the disk's DSM identifiers: the DSM handles
//      the request itself (DsmSrbDeviceControl), names a path, or has none
//      (the request fails upward with its status);
//   2. DsmSetCompletion for the chosen path, once for the request's stay on
//      that path, then the request goes down the path's device;
//   3. on success the DSM's completion routine runs and the request
//      completes upward;
//   4. on failure DsmInterpretError decides while the request is still
//      tracked, and the answer is acted on: a retry goes down the same path
//      after the retry interval (on the host's clock: virtual in tests, real
//      in labd) under the same completion routine, so the DSM's tracking
//      sees every retry of the request; a fail-over runs the completion
//      routine, marks the path failed, asks DsmInvalidatePath for the path
//      that carries the disk from now on, and the request is categorized
//      again (a new path choice, a new DsmSetCompletion); anything else runs
//      the completion routine and completes the request upward with its
//      status.
// The DSM's completion routine thus runs exactly once for each
// DsmSetCompletion, when the request leaves the path.
// A request ends after `retryLimit` counted retries, or `attemptLimit`
// sends whatever the answers (unconditional retries and fail-overs
// included), with the status of its last send.
//
// Every request completes exactly once: its IoStatus is set and the
// completion routine of its current location, if any, is called. The
// engine may be driven from many threads at once; requests of one disk run
// concurrently. A path leaving its disk (removal, or its DSM going) waits
// for the disk's requests in flight, so the DSM never sees a request for a
// path it has let go.
//
// Path recovery: with a period set, MPIO verifies every failed path again
// that often (real time), as its periodic path verification does, so that a
// path failed by a late error after its link came back returns to service.
// With a hold period, a request that finds no path waits that long for one
// to come back (and starts a verification) before it fails upward.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "mpio/claim.h"
#include "mpio/irp.h"
#include "mpio/transport.h"

namespace mpio {

class Mpio;

struct EngineOptions {
    ULONG retryLimit = 3;     // counted retries (the DSM's retry without the no-count flag)
    ULONG attemptLimit = 32;  // sends of one request, whatever the answers
    unsigned recoveryPeriodMs = 0;  // verification of failed paths; 0: none
    // A request that finds no path waits this long (real time) for a
    // failed path to be verified back before it fails upward; the wait
    // starts a verification at once. 0: it fails at once.
    unsigned noPathHoldMs = 0;
    // The wait before a retry that the DSM asks for without an interval
    // of its own (seconds).
    ULONG retryIntervalSeconds = 0;
};

// One path's requests as the engine saw them.
struct PathIoCounters {
    uint64_t sends = 0;        // requests sent down the path (retries included)
    uint64_t reads = 0;        // successful reads and writes, and their bytes
    uint64_t writes = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    uint64_t errors = 0;       // sends that failed
    uint64_t retries = 0;      // retries the DSM asked for on the path
    uint64_t failOvers = 0;    // fail-overs away from the path (a request's, or MPIO's on a lost link)
    int64_t inFlight = 0;
};

// The engine's totals. At rest, submitted == completed and completed ==
// succeeded + failed.
struct EngineCounters {
    uint64_t submitted = 0;
    uint64_t completed = 0;
    uint64_t succeeded = 0;
    uint64_t failed = 0;
    uint64_t sends = 0;
    uint64_t retries = 0;
    uint64_t failOvers = 0;     // a request's, or MPIO's on a lost link
    uint64_t noPath = 0;        // failed because the DSM had no path
    uint64_t limitReached = 0;  // failed because a retry or attempt bound was reached
    uint64_t dsmHandled = 0;    // handed to DsmSrbDeviceControl
    int64_t inFlight = 0;
    int64_t held = 0;           // requests waiting now for their throttled path
    uint64_t recoveries = 0;    // failed paths that the periodic verification brought back
};

// A fail-over the engine carried out, or MPIO on a lost link (the status of
// its probe as the request status).
struct FailOverRecord {
    uint64_t sequence = 0;
    ULONG disk = 0;
    ULONG failedPathId = 0;
    ULONG newPathId = 0;       // 0: no path left
    NTSTATUS requestStatus = STATUS_SUCCESS;
    NTSTATUS invalidateStatus = STATUS_SUCCESS;
};

// A path of a disk as the engine routes to it, with its counters.
struct EnginePath {
    PDEVICE_OBJECT device = nullptr;
    PVOID dsmId = nullptr;
    ULONG pathId = 0;
    PathIoCounters counters;
};

class RequestEngine : public DiskListener {
public:
    static constexpr ULONG kMaxDisks = 1024;      // disk numbers 0 .. kMaxDisks - 1
    static constexpr ULONG kMaxPathsPerDisk = 32;  // the DSM identifier list's limit

    // Listens to the disks of the MPIO (set as their listener) and reads
    // them at once.
    explicit RequestEngine(Mpio& mpio, EngineOptions options = {});
    ~RequestEngine() override;
    RequestEngine(const RequestEngine&) = delete;
    RequestEngine& operator=(const RequestEngine&) = delete;

    void SetOptions(EngineOptions options);
    EngineOptions Options() const;

    // Runs the request to its end on the calling thread (bound to the
    // host, at PASSIVE_LEVEL) and completes it; returns its final status.
    // The storage controls IOCTL_STORAGE_RESET_BUS and
    // IOCTL_STORAGE_BREAK_RESERVATION (a device control without SRB) go to
    // the DSM's DsmSrbDeviceControl. Any other request without an SRB fails
    // with STATUS_INVALID_PARAMETER, one for a disk that does not exist
    // with STATUS_NO_SUCH_DEVICE.
    NTSTATUS Dispatch(ULONG disk, PIRP irp);

    // DsmSendRequest: the DSM's request goes down its path `dsmId` (the
    // path device `device` of one of the DSM's disks) with the SRB and
    // completion routine the DSM put in the request's next location, is
    // counted on the path like the engine's own sends, and completes back
    // to the DSM's location: the routine runs on success, error and cancel
    // as it asked, and the answer is then STATUS_PENDING (the DSM waits for
    // its routine); without a routine to run, the request's status.
    // A device that is not a path of the DSM's, or a path other than
    // `dsmId`, completes the request with STATUS_NO_SUCH_DEVICE; a request
    // without an SRB in that location with STATUS_INVALID_PARAMETER; a
    // cancelled one with STATUS_CANCELLED. No device or request, or no
    // location left: STATUS_INVALID_PARAMETER at once.
    NTSTATUS SendRequest(PVOID mpioContext, PDEVICE_OBJECT device, PIRP irp, PVOID dsmId);

    // The DSM's notifications (DsmNotification), carried out without
    // waiting (the DSM calls them under its spin lock).
    // Throttle: new sends down the path device (the engine's and the DSM's
    // own) are held until the path is resumed, leaves its disk, or the
    // engine goes; sends under way finish. Resume lets them go.
    void Throttle(PDEVICE_OBJECT device, bool on);
    bool Throttled(PDEVICE_OBJECT device) const;
    // The disk's I/O moves to the path: its requests are categorized with
    // it as the current path from now on, and a request the DSM asked to
    // retry meanwhile is categorized again instead of retried on its old
    // path.
    void MoveTo(ULONG disk, ULONG pathId);

    EngineCounters Counters() const;
    // The disk's paths in claim order; empty for a disk that does not exist.
    std::vector<EnginePath> Paths(ULONG disk) const;
    // Counters of a path device, whatever disk it is on (zero when unknown).
    PathIoCounters CountersOf(PDEVICE_OBJECT device) const;
    // The path identifier the disk's requests go to now (0: none).
    ULONG CurrentPath(ULONG disk) const;
    // The latest fail-overs, oldest first (at most 256 are kept).
    std::vector<FailOverRecord> FailOvers() const;

    // DiskListener.
    void PathsLeaving(const std::vector<PDEVICE_OBJECT>& devices) override;
    void DisksChanged() override;
    void PathFailedOver(PDEVICE_OBJECT device, ULONG disk, ULONG failedPathId, ULONG newPathId,
                        NTSTATUS requestStatus, NTSTATUS invalidateStatus) override;

private:
    struct PathStats;
    struct Route;
    struct DiskState;
    struct Request;
    struct Verdict;

    DiskState* Disk(ULONG number) const;
    DiskState* MakeDisk(ULONG number);
    PathStats* StatsFor(PDEVICE_OBJECT device);
    // Rebuilds the routes from the disks, leaving out the leaving devices.
    void Refresh();
    NTSTATUS Run(DiskState& disk, const Route& route, PIRP irp, PSCSI_REQUEST_BLOCK srb);
    // The steps of Run (engine.cpp).
    ULONG Categorize(DiskState& disk, const Route& route, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID* pathId,
                     NTSTATUS* categorized);
    NTSTATUS HandToDsm(const Route& route, PIRP irp, PSCSI_REQUEST_BLOCK srb);
    static bool IsStorageResetControl(PIRP irp);
    NTSTATUS RunControl(DiskState& disk, const Route& route, PIRP irp);
    static size_t PathIndexOf(const Route& route, PVOID pathId);
    bool WaitForPath(Request& request);
    bool RunOnPath(DiskState& disk, const Route& route, size_t index, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                   Request& request, NTSTATUS* result);
    Verdict Interpret(const Route& route, size_t index, PSCSI_REQUEST_BLOCK srb, NTSTATUS status, Request& request);
    void FailOver(DiskState& disk, const Route& route, size_t index, ULONG word, NTSTATUS status);
    static void RecordTransfer(PathStats& stats, const SCSI_REQUEST_BLOCK* srb);
    NTSTATUS SendDown(const Route& route, size_t pathIndex, PSCSI_REQUEST_BLOCK srb, Request& request);
    void Complete(PIRP irp, PSCSI_REQUEST_BLOCK srb, NTSTATUS status);
    void RecordFailOver(const FailOverRecord& record);
    void RecoveryLoop();
    // Waits while the path is throttled.
    void HoldWhileThrottled(const PathStats& stats);

    Mpio& mpio_;
    MultipathDisks& disks_;

    mutable std::mutex optionsMu_;
    EngineOptions options_;
    std::atomic<ULONG> retryLimit_;
    std::atomic<ULONG> attemptLimit_;
    std::atomic<unsigned> noPathHoldMs_;
    std::atomic<ULONG> retryIntervalSeconds_{0};

    // Disk states are made on first sight and live as long as the engine,
    // so a request finds its disk without a lock.
    std::array<std::atomic<DiskState*>, kMaxDisks> diskTable_{};
    std::mutex refreshMu_;  // one refresh at a time; guards the members below
    std::vector<std::unique_ptr<DiskState>> diskStore_;
    std::set<PDEVICE_OBJECT> leaving_;
    mutable std::mutex statsMu_;
    std::map<PDEVICE_OBJECT, std::unique_ptr<PathStats>> stats_;

    struct alignas(64) Totals {
        std::atomic<uint64_t> submitted{0}, completed{0}, succeeded{0}, failed{0}, sends{0}, retries{0},
            failOvers{0}, noPath{0}, limitReached{0}, dsmHandled{0};
    };
    Totals totals_;

    std::mutex recoveryMu_;
    std::condition_variable recoveryCv_;
    bool stopping_ = false;
    uint64_t recoveryChanges_ = 0;
    uint64_t recoveryKicks_ = 0;
    void KickRecovery();
    std::thread recovery_;
    std::atomic<uint64_t> recoveries_{0};
    std::atomic<uint64_t> returns_{0};  // paths that became active again

    std::mutex throttleMu_;  // only for the waits of held sends
    std::condition_variable throttleCv_;
    std::atomic<bool> throttleStop_{false};
    std::atomic<int64_t> held_{0};  // sends waiting in HoldWhileThrottled

    mutable std::mutex failOverMu_;
    std::deque<FailOverRecord> failOverLog_;
    uint64_t failOverSequence_ = 0;
};

// The status a port gives a request from the SRB status it completed with
// (also how a transport's answer becomes the request's status).
NTSTATUS MpioRequestStatus(const SCSI_REQUEST_BLOCK* srb);

}  // namespace mpio
