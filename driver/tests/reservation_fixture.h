// A LUN of the started driver with paths whose storage answers the
// reservation commands from a script: every RESERVE(6), RELEASE(6) and
// PERSISTENT RESERVE IN / OUT takes the next scripted answer (GOOD when
// the script is empty) and every break the next scripted status. What was
// sent is kept as "<path>:<command>" texts, the path by its letter.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "dsm_scsi.h"
#include "entry_fixture.h"
#include "mpio/engine.h"
#include "mpio/mpio.h"

namespace resv_test {

using entry_test::Check;
using entry_test::FakeTarget;
using entry_test::Good;
using entry_test::Link;

// A default Reply is what a command gets once the script has run out, so Ok() is needed only to
// hold a place ahead of a later answer.
struct Reply {
    mpio::ScsiResult result;
    std::vector<uint8_t> data;  // IN data
};

inline Reply Ok() { return {}; }
// A conflict is reported in the SCSI status itself, so this sets the two status fields directly
// and supplies no sense data, unlike the check conditions below.
inline Reply Conflict() {
    Reply r;
    r.result.srbStatus = SRB_STATUS_ERROR;
    r.result.scsiStatus = SCSISTAT_RESERVATION_CONFLICT;
    return r;
}
inline Reply Failed() { return {Check(SCSI_SENSE_HARDWARE_ERROR, 0x44, 0), {}}; }
inline Reply Retry() { return {Check(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0), {}}; }
inline Reply ParamError() { return {Check(SCSI_SENSE_ILLEGAL_REQUEST, 0x26, 0), {}}; }
inline Reply NotReady0403() { return {Check(SCSI_SENSE_NOT_READY, 0x04, 0x03), {}}; }
inline Reply IllegalRequest() { return {Check(SCSI_SENSE_ILLEGAL_REQUEST, 0x24, 0), {}}; }
inline Reply Gone() { return {Link(STATUS_DEVICE_NOT_CONNECTED), {}}; }
// READ RESERVATION: generation 1, the additional length, and a key.
inline Reply Reservation(ULONG additional, uint64_t key = 0) {
    Reply r;
    // The buffer is 24 bytes whatever the additional length says. With a length of 0, as in
    // NoReservation, only that field tells the reader that no reservation follows.
    r.data.assign(24, 0);
    r.data[3] = 1;
    CdbPutBe32(&r.data[4], additional);
    // The key goes in with its highest byte first: kKey puts 0x11 in byte 8 and 0x88 in byte 15.
    for (int i = 0; i < 8; ++i) r.data[8 + i] = static_cast<uint8_t>(key >> (56 - 8 * i));
    r.data[21] = 0x06;
    return r;
}
inline Reply NoReservation() { return Reservation(0); }

constexpr uint64_t kKey = 0x1122334455667788ull;
constexpr uint64_t kOtherKey = 0x0A0B0C0D0E0F1011ull;

// One script serves all targets of the LUN, so answers are used up in the order commands arrive,
// whichever path they come by, and sent shows the order across paths. The mutex guards every
// member. Commands and breaks draw on separate queues, so neither uses up an answer meant for the
// other.
struct Script {
    std::mutex mu;
    std::deque<Reply> replies;
    std::deque<NTSTATUS> breaks;
    std::vector<std::string> sent;
    std::vector<std::vector<uint8_t>> lists;  // PERSISTENT RESERVE OUT parameter lists, in order
    std::vector<mpio::PortReset> resets;
};

// Gives the short text that sent records. An empty name marks a command the script does not deal
// with.
inline std::string CommandName(const mpio::ScsiCommand& c) {
    // The service action is the low five bits of byte 1.
    const int action = c.cdb[1] & 0x1F;
    switch (c.cdb[0]) {
        case SCSIOP_RESERVE_UNIT: return "RES";
        case SCSIOP_RELEASE_UNIT: return "REL";
        case SCSIOP_PERSISTENT_RESERVE_IN: return action == 1 ? "RDR" : "PRIN";
        case SCSIOP_PERSISTENT_RESERVE_OUT: {
            // Indexed by service action: 0 gives "PREG" and 6 gives "REG", while 7 and above fall
            // back to "PROUT".
            static const char* names[] = {"PREG", "RSV", "PRL", "CLR", "PRE", "PRA", "REG"};
            return action < 7 ? names[action] : "PROUT";
        }
        default: return "";
    }
}

class ScriptedTarget : public FakeTarget {
public:
    ScriptedTarget(mpio::ScsiIdentity id, std::shared_ptr<entry_test::Groups> groups, char letter,
                   std::shared_ptr<Script> script)
        : FakeTarget(id, std::move(groups), 0), letter_(letter), script_(std::move(script)) {
        SetHandler([this](const mpio::ScsiCommand& c) -> std::optional<mpio::ScsiResult> {
            const std::string name = CommandName(c);
            // Other commands leave before the lock, so they are not recorded and use up no
            // scripted answer.
            if (name.empty()) return std::nullopt;
            std::lock_guard lock(script_->mu);
            script_->sent.push_back(std::string(1, letter_) + ":" + name);
            // Every PERSISTENT RESERVE OUT adds an entry, even when it carries no data, so the nth
            // list belongs to the nth such command in sent.
            if (c.cdb[0] == SCSIOP_PERSISTENT_RESERVE_OUT) script_->lists.emplace_back(c.data.begin(), c.data.end());
            Reply r;
            if (!script_->replies.empty()) {
                r = script_->replies.front();
                script_->replies.pop_front();
            }
            if (!r.data.empty()) {
                // Data builds the result around the reply's bytes, then the scripted SRB and SCSI
                // statuses replace its own. The rest of the scripted result is not carried over.
                mpio::ScsiResult d = FakeTarget::Data(c, r.data);
                d.srbStatus = r.result.srbStatus;
                d.scsiStatus = r.result.scsiStatus;
                return d;
            }
            return r.result;
        });
    }
    NTSTATUS Reset(mpio::PortReset reset) override {
        std::lock_guard lock(script_->mu);
        // A break is recorded in the same list as the commands, so a test can check where it fell
        // between them.
        script_->sent.push_back(std::string(1, letter_) + ":BRK");
        script_->resets.push_back(reset);
        if (script_->breaks.empty()) return STATUS_SUCCESS;
        NTSTATUS s = script_->breaks.front();
        script_->breaks.pop_front();
        return s;
    }

private:
    char letter_;
    std::shared_ptr<Script> script_;
};

// A request from above: the IRP with its SRB, sense buffer and data.
struct Request {
    // The IRP's stack location points to srb, and srb points to sense and data, so a Request must
    // stay where it was built, with data not resized, while the driver works on it.
    IRP irp{};
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[18]{};
    std::vector<UCHAR> data;
    KEVENT event{};

    explicit Request(std::vector<UCHAR> cdb, std::vector<UCHAR> list = {}) : data(std::move(list)) {
        IoInitializeIrpSim(&irp);
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(&irp);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb;
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), srb.Cdb);
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof(sense);
        // For a PERSISTENT RESERVE IN the list only provides room for the answer, so its size
        // matters and its content does not. Without data, cdb is never indexed, which lets the
        // storage control constructor pass an empty one.
        if (!data.empty()) {
            srb.DataBuffer = data.data();
            srb.DataTransferLength = static_cast<ULONG>(data.size());
            srb.SrbFlags = cdb[0] == SCSIOP_PERSISTENT_RESERVE_IN ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
        }
        // Starting as pending lets a test tell a request nobody has completed from one that has
        // its final status.
        srb.SrbStatus = SRB_STATUS_PENDING;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
    }
    // A storage control (IOCTL_STORAGE_RESET_BUS, IOCTL_STORAGE_BREAK_RESERVATION).
    explicit Request(ULONG controlCode) : Request(std::vector<UCHAR>{}) {
        // The delegated constructor has set up a SCSI request with an empty CDB; the major
        // function is changed here so that the IRP is dispatched as a device control.
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(&irp);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = controlCode;
    }
    bool Signalled() const { return event.State.load() != 0; }
    PVOID LeftPath() { return IoGetCurrentIrpStackLocation(&irp)->Parameters.Others.Argument3; }
};

inline std::vector<UCHAR> Reserve6() { return {SCSIOP_RESERVE_UNIT, 0, 0, 0, 0, 0}; }
inline std::vector<UCHAR> Release6() { return {SCSIOP_RELEASE_UNIT, 0, 0, 0, 0, 0}; }
// Byte 8 announces 24 bytes of parameters, the default length of List. A list of another length
// changes the SRB's transfer length but not this byte.
inline std::vector<UCHAR> PrOut(UCHAR action) { return {SCSIOP_PERSISTENT_RESERVE_OUT, action, 0x06, 0, 0, 0, 0, 0, 24, 0}; }
inline std::vector<UCHAR> PrIn(UCHAR action) { return {SCSIOP_PERSISTENT_RESERVE_IN, action, 0, 0, 0, 0, 0, 0, 24, 0}; }
// A PERSISTENT RESERVE OUT parameter list: reservation key, service action key.
inline std::vector<UCHAR> List(uint64_t key, uint64_t serviceKey, size_t length = 24) {
    // Bytes beyond the two keys stay zero. A short length cuts the keys off: 12 leaves the whole
    // reservation key and the first four bytes of the service action key.
    std::vector<UCHAR> l(length, 0);
    for (size_t i = 0; i < 8 && i < length; ++i) l[i] = static_cast<UCHAR>(key >> (56 - 8 * i));
    for (size_t i = 0; i < 8 && 8 + i < length; ++i) l[8 + i] = static_cast<UCHAR>(serviceKey >> (56 - 8 * i));
    return l;
}
// Uses the same byte order as List, so a key stored in the group matches byte for byte the same
// key sent in a parameter list.
inline void SetKey(UCHAR out[8], uint64_t key) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<UCHAR>(key >> (56 - 8 * i));
}

// A test calls MakeLun first, sets the script with Answer, sends its requests, and then compares
// Sent, Flags and Holder. State of the group is read and changed through Locked, and state of the
// script under its own mutex.
class ResvTest : public entry_test::EntryTest {
protected:
    // Claims `count` paths of one LUN (A, B, C ...), each on its own port.
    void MakeLun(int count, bool persistent) {
        ctx_->ReservationRetryInterval = 1;
        for (int i = 0; i < count; ++i) {
            // All paths report the same serial number, which makes them one LUN; only the port
            // differs.
            entry_test::PathSpec shape{"SER-RESV", static_cast<UCHAR>(2 + i), 0, 1, 0, BusTypeFibre, 0};
            auto target = std::make_shared<ScriptedTarget>(mpio::ScsiIdentity{shape.port, 0, 1, 0}, groups_,
                                                           static_cast<char>('A' + i), script_);
            PDEVICE_OBJECT device = dsm_.mpio().AddPathDevice(target);
            mpio::DeviceReport report{device, device, entry_test::Descriptor(shape), entry_test::Identifiers(shape)};
            ASSERT_EQ(dsm_.mpio().Disks().Arrive(report), STATUS_SUCCESS);
            mpio::DiskPath found;
            ASSERT_TRUE(dsm_.mpio().Disks().FindDevice(device, nullptr, &found));
            paths_.push_back(static_cast<PDSM_DEVICE>(found.dsmId));
            targets_.push_back(target);
        }
        // The group is taken from the first path, so count must be at least 1.
        group_ = paths_[0]->Group;
        // The flag is forced either way, so the test's choice holds whatever the arrival of the
        // paths has set.
        Locked([&] {
            if (persistent) {
                group_->GroupFlags |= DSM_GROUP_PR_EMULATION;
            } else {
                group_->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_PR_EMULATION);
            }
            return 0;
        });
        // Drops what the arrivals sent and logged. It empties the answer queues too, so Answer has
        // to come after MakeLun.
        Clear();
    }
    void Clear() {
        std::lock_guard lock(script_->mu);
        script_->sent.clear();
        script_->lists.clear();
        script_->resets.clear();
        script_->replies.clear();
        script_->breaks.clear();
        dsm_.ClearEvents();
    }
    void Answer(std::vector<Reply> replies, std::vector<NTSTATUS> breaks = {}) {
        // Replaces whatever answers were left instead of adding to them, and leaves the record of
        // sent commands alone.
        std::lock_guard lock(script_->mu);
        script_->replies.assign(replies.begin(), replies.end());
        script_->breaks.assign(breaks.begin(), breaks.end());
    }
    std::vector<std::string> Sent() {
        std::lock_guard lock(script_->mu);
        // Returns a copy made under the lock, so the caller can examine it while targets still
        // record.
        return script_->sent;
    }
    char Letter(const DSM_DEVICE* path) const {
        for (size_t i = 0; i < paths_.size(); ++i)
            if (paths_[i] == path) return static_cast<char>('A' + i);
        // Also the result for null, so a path this fixture did not create shows up in a comparison
        // instead of passing for A.
        return '?';
    }
    // The path a reservation would be taken through now.
    PDSM_DEVICE Target() {
        return Locked([&] { return ChooseReservationPath(group_); });
    }
    void SetLunKey(uint64_t key) {
        Locked([&] {
            SetKey(group_->ReservationKey, key);
            return 0;
        });
    }
    UCHAR Flags() {
        return Locked([&] { return group_->GroupFlags; });
    }
    std::string Holder() {
        return Locked([&] {
            // The letter is worked out while the lock is still held; "-" means no holder.
            PDSM_DEVICE h = GetReservationHolder(group_);
            return h ? std::string(1, Letter(h)) : std::string("-");
        });
    }
    void Generation(ULONG generation) { ctx_->Globals->MpioGeneration = generation; }

    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::vector<PDSM_DEVICE> paths_;
    // Kept in the same order as paths_, so one index gives a path and the target behind it.
    std::vector<std::shared_ptr<ScriptedTarget>> targets_;
    PDSM_LUN_GROUP group_ = nullptr;
};

}  // namespace resv_test
