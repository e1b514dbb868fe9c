// The request engine on a test host: a small DSM whose answers the test
// sets, path devices over in-memory targets that share one LUN's blocks,
// and requests that count their completions.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kernel/test_host.h"
#include "mpio/engine.h"
#include "mpio/mpio.h"
#include "mpio_fixture.h"

namespace engine_test {

// Surrounds the request engine with an in-memory storage stack, so that tests can fail links and
// watch what the DSM is told. SetUp registers the fake DSM, AddPath creates a path device and
// reports its arrival so the DSM claims it, and Send hands a request to the engine. The DSM's
// callbacks choose paths by identifier, judge failures and count what happens, while the targets
// of one serial number read and write a single shared block map. Callbacks may come from several
// threads, so shared records sit behind mutexes and counters are atomic. TearDown undoes the setup
// in reverse and checks that no completion routine or removed path was mishandled.
constexpr ULONG kBlock = 512;

// The blocks of one LUN, seen through every path to it.
struct Lun {
    // Guards the blocks across targets; a target's own lock would not do, since several targets
    // share one LUN.
    std::mutex mu;
    // Sparse and keyed by block address: a block that was never written has no entry and reads as
    // zeros.
    std::map<ULONG, std::vector<uint8_t>> blocks;
};

// One path's target: READ(10) and WRITE(10) on the LUN, TEST UNIT READY;
// a fault, when set, answers every command in place of the LUN.
class Target : public mpio::PathTransport {
public:
    Target(mpio::ScsiIdentity id, std::shared_ptr<Lun> lun) : id_(id), lun_(std::move(lun)) {}

    // A set fault answers first and leaves the blocks alone. The target's lock is released before
    // the LUN's is taken, so the two are not held together.
    mpio::ScsiResult Execute(const mpio::ScsiCommand& command) override {
        // Counted before the fault is looked at, so commands that fail are part of Commands() too.
        commands_.fetch_add(1);
        {
            std::lock_guard lock(mu_);
            if (fault_) {
                mpio::ScsiResult r = *fault_;
                // The answer is copied out first because reset() destroys it. With a count of 5
                // the fifth command still gets the fault and the sixth reaches the LUN; a count
                // that starts at 0 is not decremented, so that fault stays until Clear.
                if (faultTimes_ != 0 && --faultTimes_ == 0) fault_.reset();
                return r;
            }
        }
        mpio::ScsiResult r;
        const UCHAR op = command.cdb[0];
        // Other opcodes, TEST UNIT READY among them, get a default result and touch no block.
        if (op != SCSIOP_READ && op != SCSIOP_WRITE) return r;
        // In a ten-byte CDB the block address is big-endian in bytes 2 to 5 and the block count in
        // bytes 7 and 8, where Request::ReadWrite puts them.
        const ULONG lba = CdbGetBe32(&command.cdb[2]);
        const ULONG blocks = CdbGetBe16(&command.cdb[7]);
        std::lock_guard lock(lun_->mu);
        // Stops at the last whole block that fits the buffer: for two blocks and 700 bytes, block
        // 0 ends at 512 and is copied, block 1 would end at 1024 and is not.
        for (ULONG b = 0; b < blocks && (b + 1) * kBlock <= command.data.size(); ++b) {
            uint8_t* at = command.data.data() + b * kBlock;
            if (op == SCSIOP_WRITE) {
                lun_->blocks[lba + b].assign(at, at + kBlock);
            } else {
                auto it = lun_->blocks.find(lba + b);
                if (it == lun_->blocks.end()) std::memset(at, 0, kBlock);
                else std::memcpy(at, it->second.data(), kBlock);
            }
        }
        r.bytesTransferred = command.transferLength;
        return r;
    }
    mpio::ScsiIdentity Identity() const override { return id_; }

    // The answer of the next `times` commands (0: until cleared).
    void Fail(mpio::ScsiResult answer, ULONG times = 0) {
        // Answer and count change under one lock, so Execute cannot pair a new answer with an old
        // count.
        std::lock_guard lock(mu_);
        fault_ = std::move(answer);
        faultTimes_ = times;
    }
    void Clear() {
        std::lock_guard lock(mu_);
        // The count may stay as it is: Execute reads it only while a fault is set, and Fail sets
        // both.
        fault_.reset();
    }
    int Commands() const { return commands_.load(); }

private:
    mpio::ScsiIdentity id_;
    std::shared_ptr<Lun> lun_;
    std::mutex mu_;
    std::optional<mpio::ScsiResult> fault_;
    ULONG faultTimes_ = 0;
    std::atomic<int> commands_{0};
};

inline mpio::ScsiResult LinkDown() {
    mpio::ScsiResult r;
    // The status that FakeDsm's default interpretation turns into a fail-over.
    r.linkStatus = STATUS_DEVICE_NOT_CONNECTED;
    r.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
    return r;
}
using mpio_test::CheckCondition;
// Leaves the link status at its default, so the failure shows in the SRB status alone.
inline mpio::ScsiResult SrbOnly(UCHAR status) {
    mpio::ScsiResult r;
    r.srbStatus = status;
    return r;
}

// What the DSM answers DsmInterpretError with.
struct Verdict {
    // Becomes the return value of InterpretError, while retry and interval go out through its
    // pointers. Zero without a retry gives the failure back to the sender.
    ULONG word = 0;
    BOOLEAN retry = FALSE;
    ULONG interval = 0;
};

// A DSM as small as the engine needs. Paths are records it owns; each
// path of one LUN answers the same serial number. Its policy sends every
// request to the first usable path in claim order, or round robin.
class FakeDsm {
public:
    // The record's address is the DSM identifier handed to MPIO, hence the unique_ptr: growth of
    // the vector must not move it. Removal marks a record and keeps it, so a late call that names
    // it can be recognised.
    struct Path {
        PDEVICE_OBJECT device = nullptr;
        std::string serial;
        // Zero until SetDeviceInfo assigns it.
        ULONG pathId = 0;
        // Cleared by Invalidate and set again by a successful verification; SetUsable can do
        // either.
        bool usable = true;
        bool removed = false;
    };

    // Guards the path records, the round-robin position, the invalidations and the call trace. The
    // functions interpret and handle are read without it, so set them before requests run.
    std::mutex mu;
    std::vector<std::unique_ptr<Path>> paths;
    std::map<std::string, std::string> serialOf;  // by device's target id text
    bool roundRobin = false;
    // Prefers MPIO's current path of the disk when it is usable.
    bool followCurrent = false;
    // Path identifiers name the target (an I_T nexus that every LUN behind
    // it shares), 0x200 + target id, instead of one per device.
    bool sharedPathIds = false;
    // Grows without wrapping to the path count; Categorize reduces it modulo the paths usable at
    // that moment.
    size_t next = 0;
    // The interpretation of a failed send; by default a link that is gone
    // fails over and everything else is given back.
    std::function<Verdict(const SCSI_REQUEST_BLOCK*, NTSTATUS)> interpret;
    // What the path verification answers when set, in place of its TEST
    // UNIT READY's status.
    std::optional<NTSTATUS> verifyAnswer;
    // Handles a request itself when set (categorize answers DSM_WILL_HANDLE).
    std::function<NTSTATUS(PIRP, PSCSI_REQUEST_BLOCK, PKEVENT)> handle;

    // Atomic because callbacks change them before taking mu. Once no request is in flight,
    // completions should equal completionsSet.
    std::atomic<int> categorized{0}, completionsSet{0}, completions{0}, interpreted{0}, invalidated{0};
    std::atomic<int> outstanding{0};    // completion routines set and not yet run
    std::atomic<int> deadIdsSeen{0};    // a removed path named in a call
    std::vector<std::pair<ULONG, ULONG>> invalidations;  // word, failed path id
    std::vector<std::string> calls;     // with `trace`
    bool trace = false;

    // Entry points left unset stay null, and Register leaves them out of its record. The table
    // points back into this object, which must therefore stay in place while registered.
    FakeDsm() {
        table_.InitDataSize = DSM_INIT_DATA_SIZE_GEN2;
        table_.DsmInquireDriver = &Inquire;
        table_.DsmCompareDevices = &Compare;
        table_.DsmQuerySerialNumber = &Serial;
        table_.DsmSetDeviceInfo = &SetDeviceInfo;
        table_.DsmIsPathActive = &IsActive;
        table_.DsmPathVerify = &Verify;
        table_.DsmInvalidatePath = &Invalidate;
        table_.DsmRemovePending = &RemovePending;
        table_.DsmRemoveDevice = &RemoveDevice;
        table_.DsmRemovePath = &RemovePath;
        table_.DsmSrbDeviceControl = &SrbDeviceControl;
        table_.DsmInterpretError = &InterpretError;
        table_.DsmUnload = &Unload;
        table_.DsmSetCompletion = &SetCompletion;
        table_.DsmCategorizeRequest = &Categorize;
        // Comes back as the first argument of most callbacks, where Of turns it into this object.
        table_.DsmContext = this;
        table_.DriverObject = &driver_;
        RtlInitUnicodeString(&table_.DisplayName, u"Engine test DSM");
        interpret = [](const SCSI_REQUEST_BLOCK*, NTSTATUS status) {
            return status == STATUS_DEVICE_NOT_CONNECTED ? Verdict{DSM_RESULT_FAILOVER | 7, FALSE, 0} : Verdict{};
        };
    }
    ~FakeDsm() {
        // Zero means Register never ran. The handle is kept until here because the deregistration
        // record names members through it.
        if (handle32_) MpioCloseHandle32(handle32_);
    }

    // The WMI contexts the registration hands MPIO (before Register).
    void SetWmi(const DSM_WMILIB_CONTEXT& perLun, const DSM_WMILIB_CONTEXT& driverWide) {
        table_.DsmWmiInfo = perLun;
        table_.DsmWmiGlobalInfo = driverWide;
    }

    // Registers through MPIO's control device; the MPIO context.
    ULONG Register(mpio::Mpio& mpio) {
        // The record has 32-bit fields, too narrow for a 64-bit pointer, so the table gets a
        // handle and each member is named by that handle combined with a member code.
        handle32_ = MpioPointerToHandle32(&table_);
        UCHAR record[DSM_REGISTER_INPUT_LENGTH]{};
        DsmPutUlong(record, DSM_REG_SIZE, DSM_INIT_DATA_SIZE_GEN2);
        // Reads the entry points as an array that starts at DsmInquireDriver, which relies on
        // their lying next to each other in DSM_INIT_DATA, in the order of the record's entries.
        const PVOID* entries = reinterpret_cast<const PVOID*>(&table_.DsmInquireDriver);
        for (ULONG i = 0; i < DSM_ENTRY_POINT_COUNT; ++i)
            if (entries[i]) DsmPutUlong(record, DSM_REG_ENTRY(i), handle32_ | DSM_MEMBER_ENTRY(i));
        DsmPutUlong(record, DSM_REG_DSM_CONTEXT, handle32_ | DSM_MEMBER_DSM_CONTEXT);
        DsmPutUlong(record, DSM_REG_DRIVER_OBJECT, handle32_ | DSM_MEMBER_DRIVER_OBJECT);
        // A UNICODE_STRING in its 32-bit layout: length at 0, maximum length at 2, buffer at 4,
        // the last as a handle.
        DsmPutUshort(record, DSM_REG_DISPLAY_NAME, table_.DisplayName.Length);
        DsmPutUshort(record, DSM_REG_DISPLAY_NAME + 2, table_.DisplayName.MaximumLength);
        DsmPutUlong(record, DSM_REG_DISPLAY_NAME + 4, handle32_ | DSM_MEMBER_DISPLAY_NAME);
        ULONG context = 0;
        IO_STATUS_BLOCK io{};
        DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, mpio.ControlDevice(), record, &context, sizeof record,
                                          sizeof context, TRUE, &io);
        EXPECT_EQ(io.Status, STATUS_SUCCESS);
        mpioContext_ = context;
        // Prepared now, while the context is at hand: four 32-bit fields at offsets 0, 4, 8 and
        // 12, starting with the record's size of 16.
        DsmPutUlong(deregister_, 0, 16);
        DsmPutUlong(deregister_, 4, handle32_ | DSM_MEMBER_DSM_CONTEXT);
        DsmPutUlong(deregister_, 8, handle32_ | DSM_MEMBER_DRIVER_OBJECT);
        DsmPutUlong(deregister_, 12, context);
        return context;
    }
    // Sends the record that Register filled in, so Register must have run before.
    NTSTATUS Deregister(mpio::Mpio& mpio) {
        IO_STATUS_BLOCK io{};
        DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_DEREGISTER, mpio.ControlDevice(), deregister_, nullptr,
                                          sizeof deregister_, 0, TRUE, &io);
        return io.Status;
    }

    // Null when no record matches. The pointer outlives the lock because records are not erased,
    // but its fields still change under mu.
    Path* Find(PDEVICE_OBJECT device) {
        std::lock_guard lock(mu);
        for (auto& p : paths)
            if (p->device == device) return p.get();
        return nullptr;
    }
    void SetUsable(PDEVICE_OBJECT device, bool usable) {
        std::lock_guard lock(mu);
        // Goes on after a match, since a device that left and arrived again has more than one
        // record.
        for (auto& p : paths)
            if (p->device == device) p->usable = usable;
    }

private:
    static FakeDsm& Of(PVOID context) { return *static_cast<FakeDsm*>(context); }
    // Callers hold mu, which guards the trace.
    void Note(const std::string& call) {
        if (trace) calls.push_back(call);
    }
    // Whether a DSM identifier is one the DSM still has (lock held).
    bool Live(PVOID dsmId) {
        // Compares addresses without dereferencing the identifier, so an unknown one just answers
        // false.
        for (auto& p : paths)
            if (p.get() == dsmId) return !p->removed;
        return false;
    }

    static NTSTATUS Inquire(PVOID context, PDEVICE_OBJECT device, PDEVICE_OBJECT, PSTORAGE_DEVICE_DESCRIPTOR d,
                            PSTORAGE_DEVICE_ID_DESCRIPTOR, PVOID* dsmId) {
        FakeDsm& dsm = Of(context);
        auto path = std::make_unique<Path>();
        path->device = device;
        // The serial number lies at a byte offset inside the descriptor and must end in a zero
        // byte, as SerialReport arranges.
        path->serial = reinterpret_cast<const char*>(d) + d->SerialNumberOffset;
        std::lock_guard lock(dsm.mu);
        *dsmId = path.get();
        // The identifier is read before this move, which leaves the local pointer null.
        dsm.paths.push_back(std::move(path));
        return STATUS_SUCCESS;
    }
    static BOOLEAN Compare(PVOID, PVOID a, PVOID b) {
        // Needs no lock: Inquire sets the serial before the record is published, and no callback
        // changes it afterwards.
        return static_cast<Path*>(a)->serial == static_cast<Path*>(b)->serial;
    }
    static PCHAR Serial(PVOID, PVOID dsmId) {
        const std::string& s = static_cast<Path*>(dsmId)->serial;
        // Pool memory that passes to the caller; the extra byte holds the terminating zero.
        auto text = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, s.size() + 1, POOL_TAG('T', 'S', 'N', 'O')));
        std::memcpy(text, s.c_str(), s.size() + 1);
        return text;
    }
    static NTSTATUS SetDeviceInfo(PVOID context, PDEVICE_OBJECT device, PVOID dsmId, PVOID* pathId) {
        FakeDsm& dsm = Of(context);
        ULONG target = 0;
        if (dsm.sharedPathIds) {
            PSCSI_ADDRESS address = nullptr;
            // Asked for before mu is taken; the address is an allocation that has to be freed
            // here.
            if (!NT_SUCCESS(DsmGetScsiAddress(device, &address))) return STATUS_NO_SUCH_DEVICE;
            target = address->TargetId;
            ExFreePool(address);
        }
        std::lock_guard lock(dsm.mu);
        auto* p = static_cast<Path*>(dsmId);
        // With shared identifiers, target 3 gives 0x203 for each LUN behind it. Otherwise the
        // record count, which already includes this path, gives 0x101 to the first device claimed
        // and 0x102 to the next. Neither form yields zero, which would look like no path.
        p->pathId = dsm.sharedPathIds ? 0x200 + target : 0x100 + static_cast<ULONG>(dsm.paths.size());
        *pathId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(p->pathId));
        return STATUS_SUCCESS;
    }
    static BOOLEAN IsActive(PVOID, PVOID, PVOID) { return TRUE; }
    // One TEST UNIT READY decides.
    static NTSTATUS Verify(PVOID context, PVOID dsmId, ULONG) {
        FakeDsm& dsm = Of(context);
        auto* path = static_cast<Path*>(dsmId);
        // Sent without mu, so other callbacks are not held up while the command runs.
        const NTSTATUS status = DsmSendTUR(path->device);
        std::lock_guard lock(dsm.mu);
        // A good answer revives the path even when verifyAnswer then reports something else; a bad
        // one leaves the flag as it was.
        if (NT_SUCCESS(status)) path->usable = true;
        return dsm.verifyAnswer ? *dsm.verifyAnswer : status;
    }
    static NTSTATUS Invalidate(PVOID context, ULONG word, PVOID pathId, PVOID* newPathId) {
        FakeDsm& dsm = Of(context);
        ++dsm.invalidated;
        std::lock_guard lock(dsm.mu);
        dsm.Note("invalidate");
        const ULONG failed = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(pathId));
        dsm.invalidations.emplace_back(word, failed);
        *newPathId = nullptr;
        // Clears each record with this identifier, because shared identifiers can stand for
        // several devices.
        for (auto& p : dsm.paths)
            if (p->pathId == failed) p->usable = false;
        // The first survivor in claim order takes over: if 0x101 fails and 0x102 is usable, the
        // answer is 0x102. With none left the new path stays null and the call fails.
        for (auto& p : dsm.paths)
            if (p->usable && !p->removed) {
                *newPathId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(p->pathId));
                return STATUS_SUCCESS;
            }
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    static NTSTATUS RemovePending(PVOID, PVOID) { return STATUS_SUCCESS; }
    static NTSTATUS RemoveDevice(PVOID context, PVOID dsmId, PVOID) {
        FakeDsm& dsm = Of(context);
        std::lock_guard lock(dsm.mu);
        static_cast<Path*>(dsmId)->removed = true;
        return STATUS_SUCCESS;
    }
    static NTSTATUS RemovePath(PVOID, PVOID) { return STATUS_SUCCESS; }
    static NTSTATUS SrbDeviceControl(PVOID context, PDSM_IDS, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) {
        // Relies on handle being set: Categorize answers DSM_WILL_HANDLE only then, and calling an
        // empty std::function throws.
        return Of(context).handle(irp, srb, event);
    }
    static ULONG InterpretError(PVOID context, PVOID dsmId, PSCSI_REQUEST_BLOCK srb, NTSTATUS* status,
                                PBOOLEAN retry, PULONG interval) {
        FakeDsm& dsm = Of(context);
        ++dsm.interpreted;
        // Called without mu, which is not recursive, so a test's function may itself use Find or
        // SetUsable.
        Verdict v = dsm.interpret(srb, *status);
        {
            std::lock_guard lock(dsm.mu);
            dsm.Note("interpret");
            if (!dsm.Live(dsmId)) ++dsm.deadIdsSeen;
        }
        *retry = v.retry;
        *interval = v.interval;
        return v.word;
    }
    static NTSTATUS Unload(PVOID) { return STATUS_SUCCESS; }
    static void Completion(PVOID dsmId, PIRP, PSCSI_REQUEST_BLOCK, PVOID context) {
        // The context is the one SetCompletion stored in the completion info, which is again this
        // DSM.
        FakeDsm& dsm = Of(context);
        --dsm.outstanding;
        ++dsm.completions;
        std::lock_guard lock(dsm.mu);
        dsm.Note("completion");
        if (!dsm.Live(dsmId)) ++dsm.deadIdsSeen;
    }
    static void SetCompletion(PVOID context, PVOID dsmId, PIRP, PSCSI_REQUEST_BLOCK, PDSM_COMPLETION_INFO info) {
        FakeDsm& dsm = Of(context);
        // Raised here and lowered in Completion, so a routine that is set but never run leaves it
        // above zero for TearDown to find.
        ++dsm.outstanding;
        ++dsm.completionsSet;
        info->DsmCompletionRoutine = &Completion;
        info->DsmContext = context;
        std::lock_guard lock(dsm.mu);
        dsm.Note("setcompletion");
        if (!dsm.Live(dsmId)) ++dsm.deadIdsSeen;
    }
    static ULONG Categorize(PVOID context, PDSM_IDS ids, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID currentPath,
                           PVOID* pathId, NTSTATUS* status) {
        FakeDsm& dsm = Of(context);
        ++dsm.categorized;
        *pathId = nullptr;
        *status = STATUS_SUCCESS;
        // With a handler set no path is chosen: the path stays null and the request goes to
        // SrbDeviceControl.
        if (dsm.handle) return DSM_WILL_HANDLE;
        (void)irp;
        (void)srb;
        std::lock_guard lock(dsm.mu);
        dsm.Note("categorize");
        std::vector<Path*> usable;
        // Removed paths in the list are counted as errors and passed over; the rest keep the order
        // of the list.
        for (ULONG i = 0; i < ids->Count; ++i) {
            auto* p = static_cast<Path*>(ids->IdList[i]);
            if (!dsm.Live(p)) {
                ++dsm.deadIdsSeen;
                continue;
            }
            if (p->usable) usable.push_back(p);
        }
        // Must come before the choice below, where an empty list would mean a modulo by zero.
        if (usable.empty()) {
            *status = STATUS_DEVICE_NOT_CONNECTED;
            return DSM_ERROR;
        }
        // With three usable paths and next at 4, index 1 is taken and next becomes 5. A change in
        // the number of usable paths shifts the rotation.
        Path* chosen = dsm.roundRobin ? usable[dsm.next++ % usable.size()] : usable.front();
        // Overrides the choice just made only if MPIO's current path is among the usable ones;
        // otherwise that choice stands.
        if (dsm.followCurrent)
            for (Path* p : usable)
                if (p->pathId == static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(currentPath))) chosen = p;
        *pathId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(chosen->pathId));
        return DSM_PATH_SET;
    }

    DRIVER_OBJECT driver_{};
    DSM_INIT_DATA table_{};
    ULONG handle32_ = 0;
    ULONG mpioContext_ = 0;
    UCHAR deregister_[16]{};
};

// A request as a class driver sends it: the IRP, its SRB, sense and data,
// and a completion routine that counts.
struct Request {
    // The IRP, SRB, sense and data are tied together by raw pointers, so a request must stay in
    // place until it has completed.
    IRP irp{};
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[SENSE_BUFFER_SIZE]{};
    std::vector<uint8_t> data;
    std::atomic<int> completions{0};

    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
        ++static_cast<Request*>(context)->completions;
        // Any status but STATUS_MORE_PROCESSING_REQUIRED lets completion of the IRP carry on.
        return STATUS_SUCCESS;
    }

    // READ(10) or WRITE(10) of `blocks` blocks at `lba`.
    void ReadWrite(bool write, ULONG lba, USHORT blocks) {
        // Everything but the sense bytes is built afresh, so one Request can be sent repeatedly,
        // provided the previous send has completed.
        IoInitializeIrpSim(&irp);
        srb = SCSI_REQUEST_BLOCK{};
        // Sized before its address goes into the SRB, since assign may reallocate. A test that
        // wants other bytes than zeros writes them in place afterwards and must not resize the
        // vector.
        data.assign(size_t{blocks} * kBlock, 0);
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.Cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
        CdbPutBe32(&srb.Cdb[2], lba);
        CdbPutBe16(&srb.Cdb[7], blocks);
        srb.SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        srb.DataBuffer = data.data();
        srb.DataTransferLength = static_cast<ULONG>(data.size());
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof sense;
        srb.TimeOutValue = 10;
        srb.OriginalRequest = &irp;
        // Send calls Dispatch directly and not through IoCallDriver, so the current stack location
        // is filled in, not the next one.
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(&irp);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb;
        stack->CompletionRoutine = &Done;
        stack->Context = this;
        completions = 0;
    }
};

// What a path device reports on arrival: a descriptor with only the LUN's
// serial number, which is all the fake DSM looks at.
inline mpio::DeviceReport SerialReport(PDEVICE_OBJECT device, const std::string& serial) {
    mpio::DeviceReport report;
    report.device = device;
    // A zeroed header up to the raw properties; the serial number is appended right behind it.
    report.descriptor.assign(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), 0);
    const ULONG at = static_cast<ULONG>(report.descriptor.size());
    report.descriptor.insert(report.descriptor.end(), serial.begin(), serial.end());
    report.descriptor.push_back(0);
    // Taken only after the appends, which may move the buffer. For "LUN-A" the size is the header
    // plus six bytes, five characters and the zero.
    auto* d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(report.descriptor.data());
    d->Size = static_cast<ULONG>(report.descriptor.size());
    d->SerialNumberOffset = at;
    return report;
}

// A test host with MPIO, the fake DSM registered, and a LUN's paths.
class EngineTest : public ::testing::Test {
protected:
    // The DSM must be registered before AddPath reports a device, or nothing would be there to
    // claim it.
    void SetUp() override { dsm_.Register(*mpio_); }
    void TearDown() override {
        // Paths leave while the DSM is still registered, so it hears of their removal. MPIO then
        // goes before the leak check, which would otherwise see what it still holds.
        for (PDEVICE_OBJECT d : devices_) mpio_->Disks().Depart(d);
        EXPECT_EQ(dsm_.Deregister(*mpio_), STATUS_SUCCESS);
        EXPECT_EQ(dsm_.outstanding.load(), 0) << "every completion routine set was run";
        EXPECT_EQ(dsm_.deadIdsSeen.load(), 0) << "no call named a path the DSM had let go";
        mpio_.reset();
        host_.ExpectNoLeaks();
    }

    // A path device to the LUN of `serial`, claimed by the DSM.
    std::shared_ptr<Target> AddPath(const std::string& serial, UCHAR target) {
        // Paths added with the same serial share one LUN, so data written through one can be read
        // through another.
        auto& lun = luns_[serial];
        if (!lun) lun = std::make_shared<Lun>();
        auto t = std::make_shared<Target>(mpio::ScsiIdentity{2, 0, target, 0}, lun);
        PDEVICE_OBJECT device = mpio_->AddPathDevice(t);
        // The claim is finished when Arrive returns, so the path can be used as soon as AddPath
        // does.
        EXPECT_EQ(mpio_->Disks().Arrive(SerialReport(device, serial)), STATUS_SUCCESS);
        devices_.push_back(device);
        targets_.push_back(t);
        return t;
    }
    // Both lists shrink together to keep their indexes matched, and later entries move down: after
    // Depart(0) the former path 1 is path 0. TearDown then does not report the device a second
    // time.
    void Depart(size_t index) {
        mpio_->Disks().Depart(devices_[index]);
        devices_.erase(devices_.begin() + static_cast<ptrdiff_t>(index));
        targets_.erase(targets_.begin() + static_cast<ptrdiff_t>(index));
    }

    mpio::RequestEngine& engine() { return mpio_->Engine(); }
    NTSTATUS Send(Request& r, ULONG disk = 0) { return engine().Dispatch(disk, &r.irp); }
    LONGLONG Clock() { return host_.kernel().Now(); }

    // Declared first because MPIO binds to it, and so destroyed last.
    kernel::TestHost host_{"enginehost"};
    std::unique_ptr<mpio::Mpio> mpio_ = std::make_unique<mpio::Mpio>(host_.binding());
    FakeDsm dsm_;
    std::map<std::string, std::shared_ptr<Lun>> luns_;
    std::vector<PDEVICE_OBJECT> devices_;
    std::vector<std::shared_ptr<Target>> targets_;
};

}  // namespace engine_test
