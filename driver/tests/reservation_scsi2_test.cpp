// SCSI-2 reservations across paths and the reset and break controls, as
// tables of (storage answers) -> (commands sent, result, marks). "T" is the
// path the LUN's reservation is taken through, "O" the other path.
#include "reservation_fixture.h"

namespace resv_test {
namespace {

// Swaps a leading T or O for the real path's letter and leaves other texts alone, such as "*:BRK"
// and "-". With t 'A' and o 'B', "O:REL" becomes "B:REL". The second test sees the first one's
// result, so t must not itself be 'O'.
std::vector<std::string> Resolve(const std::vector<std::string>& texts, char t, char o) {
    std::vector<std::string> out;
    for (std::string s : texts) {
        if (!s.empty() && s[0] == 'T') s[0] = t;
        if (!s.empty() && s[0] == 'O') s[0] = o;
        out.push_back(s);
    }
    return out;
}

class Scsi2Test : public ResvTest {
protected:
    void SetUp() override {
        ResvTest::SetUp();
        MakeLun(2, false);
        t_ = Target();
        // T is whatever Target() picks, so the tables hold for either path. O is the other of the
        // first two, which needs a LUN with at least two paths.
        o_ = t_ == paths_[0] ? paths_[1] : paths_[0];
        Clear();
    }
    char T() const { return Letter(t_); }
    char O() const { return Letter(o_); }
    // Marks the path as holder in the driver under the lock, without going through Scsi2Reserve.
    // The Clear afterwards makes a case's expected commands and events start at the handler's
    // call.
    void HoldThrough(PDSM_DEVICE path) {
        Locked([&] {
            MarkPathReserved(ctx_, path);
            return 0;
        });
        Clear();
    }

    PDSM_DEVICE t_ = nullptr;
    PDSM_DEVICE o_ = nullptr;
};

// One row: the storage's script and the state expected afterwards. Replies answer the SCSI
// commands in order, while BRK entries take their status from breaks. A holder of "-" means no
// path holds the LUN.
struct ReserveCase {
    const char* name;
    bool heldThroughOther;  // the LUN's reservation is held through O
    std::vector<Reply> replies;
    std::vector<NTSTATUS> breaks;
    std::vector<std::string> sent;
    NTSTATUS result;
    UCHAR srbStatus;
    UCHAR scsiStatus;
    bool reserved;
    const char* holder;
    std::vector<uint32_t> events;  // in order, among the reservation events
};

TEST_F(Scsi2Test, ReserveStateMachine) {
    // In the last row O:REL takes Failed, the first T:RES takes Conflict, T:BRK takes
    // STATUS_SUCCESS from breaks and the second T:RES takes Ok. There the conflict is broken,
    // while on a LUN not held before, as in the third row, it is final and no break is sent.
    const ReserveCase cases[] = {
        {"free LUN", false, {Ok()}, {}, {"T:RES"}, STATUS_SUCCESS, SRB_STATUS_SUCCESS, 0, true, "T",
         {EVT_PATH_RESERVED}},
        {"retry answer, then good", false, {Retry(), Ok()}, {}, {"T:RES", "T:RES"}, STATUS_SUCCESS,
         SRB_STATUS_SUCCESS, 0, true, "T", {EVT_PATH_RESERVED}},
        {"another host holds it", false, {Conflict()}, {}, {"T:RES"}, STATUS_IO_DEVICE_ERROR, SRB_STATUS_ERROR,
         SCSISTAT_RESERVATION_CONFLICT, false, "-", {}},
        {"held through the other path", true, {Ok(), Ok()}, {}, {"O:REL", "T:RES"}, STATUS_SUCCESS,
         SRB_STATUS_SUCCESS, 0, true, "T", {EVT_PATH_RELEASED, EVT_PATH_RESERVED}},
        {"the holder's release fails: broken, then reserved", true, {Failed(), Conflict(), Ok()}, {STATUS_SUCCESS},
         {"O:REL", "T:RES", "T:BRK", "T:RES"}, STATUS_SUCCESS, SRB_STATUS_SUCCESS, 0, true, "T",
         {EVT_RELEASE_FAILED, EVT_FORCED_RELEASE, EVT_PATH_RELEASED, EVT_PATH_RESERVED}},
    };
    for (const ReserveCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one LUN, so each starts by dropping the holder, the reserved flag and the
        // failed marks. Otherwise the first row would leave T as holder for a row that starts from
        // a free LUN.
        Locked([&] {
            ForgetLunReservations(group_);
            group_->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVED);
            for (PDSM_DEVICE p : paths_) p->PathFlags &= static_cast<USHORT>(~DSM_PATH_RESERVATION_FAILED);
            return 0;
        });
        if (c.heldThroughOther) HoldThrough(o_);
        Clear();
        Answer(c.replies, c.breaks);
        Request r(Reserve6());
        NTSTATUS status = Scsi2Reserve(ctx_, group_, &r.irp, &r.srb, &r.event);
        EXPECT_EQ(status, c.result);
        EXPECT_EQ(r.irp.IoStatus.Status, c.result);
        EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), c.srbStatus);
        EXPECT_EQ(r.srb.ScsiStatus, c.scsiStatus);
        EXPECT_EQ(Sent(), Resolve(c.sent, T(), O()));
        EXPECT_EQ(bool(Flags() & DSM_GROUP_RESERVED), c.reserved);
        // The mark must be gone on failure as well as on success: while it stands, a further
        // reserve is answered busy.
        EXPECT_FALSE(Flags() & DSM_GROUP_RESERVE_IN_PROGRESS);
        EXPECT_EQ(Holder(), Resolve({c.holder}, T(), O())[0]);
        EXPECT_TRUE(r.Signalled());
        // On failure the right side is LeftPath itself, so only a success pins the request to T.
        EXPECT_EQ(r.LeftPath(), NT_SUCCESS(c.result) ? t_ : r.LeftPath());
        // Keeps just the reservation events, in the order EventIds() gives them. No row expects
        // EVT_RESERVE_FAILED or EVT_RESERVATION_LOST, but they are let through so that one turning
        // up fails the row.
        std::vector<uint32_t> events;
        for (uint32_t id : dsm_.EventIds()) {
            if (id == EVT_PATH_RESERVED || id == EVT_PATH_RELEASED || id == EVT_RELEASE_FAILED ||
                id == EVT_FORCED_RELEASE || id == EVT_RESERVE_FAILED || id == EVT_RESERVATION_LOST) {
                events.push_back(id);
            }
        }
        EXPECT_EQ(events, c.events);
    }
}

TEST_F(Scsi2Test, SecondReserveWhileOneRunsIsBusyAndChangesNothing) {
    HoldThrough(t_);
    Locked([&] {
        group_->GroupFlags |= DSM_GROUP_RESERVE_IN_PROGRESS;
        return 0;
    });
    Request r(Reserve6());
    EXPECT_EQ(Scsi2Reserve(ctx_, group_, &r.irp, &r.srb, &r.event), STATUS_DEVICE_BUSY);
    EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), SRB_STATUS_BUSY) << "never reported as done";
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Flags() & DSM_GROUP_RESERVED) << "the running reserve's state is left alone";
    EXPECT_TRUE(Flags() & DSM_GROUP_RESERVE_IN_PROGRESS);
    EXPECT_EQ(Holder(), std::string(1, T()));
    EXPECT_TRUE(r.Signalled());
    Locked([&] {
        group_->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVE_IN_PROGRESS);
        return 0;
    });
}

TEST_F(Scsi2Test, EveryAnswerThatNeverEndsTheReserveSpendsTheBudget) {
    const std::pair<const char*, Reply> cases[] = {
        {"failure", Failed()}, {"retry", Retry()}, {"parameter error", ParamError()}, {"link gone", Gone()}};
    for (const auto& [name, reply] : cases) {
        SCOPED_TRACE(name);
        Locked([&] {
            for (PDSM_DEVICE p : paths_) p->PathFlags &= static_cast<USHORT>(~DSM_PATH_RESERVATION_FAILED);
            return 0;
        });
        Clear();
        // The same answer a hundred times, so no success can end the loop early and the handler
        // has to stop by its own count.
        Answer(std::vector<Reply>(100, reply));
        Request r(Reserve6());
        NTSTATUS status = Scsi2Reserve(ctx_, group_, &r.irp, &r.srb, &r.event);
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_NE(SRB_STATUS(r.srb.SrbStatus), SRB_STATUS_SUCCESS);
        // An upper bound, not an exact count: Sent() also lists releases and breaks, and the four
        // answers need not use up the same number of tries.
        EXPECT_LE(Sent().size(), size_t{DSM_SCSI2_TRIES + DSM_UNCOUNTED_TRIES + 1});
        EXPECT_FALSE(Flags() & (DSM_GROUP_RESERVED | DSM_GROUP_RESERVE_IN_PROGRESS));
        EXPECT_TRUE(r.Signalled());
    }
}

// Laid out like ReserveCase but without a holder; held means held through T. A "*" in sent stands
// for whichever path carried the break.
struct ReleaseCase {
    const char* name;
    bool held;
    std::vector<Reply> replies;
    std::vector<NTSTATUS> breaks;
    std::vector<std::string> sent;
    NTSTATUS result;
    UCHAR srbStatus;
    UCHAR scsiStatus;
    bool reserved;
    std::vector<uint32_t> events;
};

TEST_F(Scsi2Test, ReleaseStateMachine) {
    // The result given to the caller does not tell whether the hold ended. A conflict is reported
    // as an error and still clears the reserved flag; when release and break both fail, the flag
    // stays and the break's STATUS_IO_TIMEOUT is the result. EVT_FORCED_RELEASE is expected in
    // both break rows, so it tells of the attempt, not of its success.
    const ReleaseCase cases[] = {
        {"nothing reserved: nothing sent", false, {}, {}, {}, STATUS_SUCCESS, SRB_STATUS_SUCCESS, 0, false, {}},
        {"the holder releases", true, {Ok()}, {}, {"T:REL"}, STATUS_SUCCESS, SRB_STATUS_SUCCESS, 0, false,
         {EVT_PATH_RELEASED}},
        {"conflict", true, {Conflict()}, {}, {"T:REL"}, STATUS_IO_DEVICE_ERROR, SRB_STATUS_ERROR,
         SCSISTAT_RESERVATION_CONFLICT, false, {EVT_PATH_RELEASED}},
        {"failure: broken by force", true, {Failed()}, {STATUS_SUCCESS}, {"T:REL", "*:BRK"}, STATUS_SUCCESS,
         SRB_STATUS_SUCCESS, 0, false, {EVT_RELEASE_FAILED, EVT_FORCED_RELEASE}},
        {"failure, and the break fails too", true, {Failed()}, {STATUS_IO_TIMEOUT}, {"T:REL", "*:BRK"},
         STATUS_IO_TIMEOUT, SRB_STATUS_TIMEOUT, 0, true, {EVT_RELEASE_FAILED, EVT_FORCED_RELEASE}},
    };
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Locked([&] {
            ForgetLunReservations(group_);
            group_->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVED);
            for (PDSM_DEVICE p : paths_) p->PathFlags &= static_cast<USHORT>(~DSM_PATH_RESERVATION_FAILED);
            return 0;
        });
        if (c.held) HoldThrough(t_);
        Clear();
        Answer(c.replies, c.breaks);
        Request r(Release6());
        NTSTATUS status = Scsi2Release(ctx_, group_, &r.irp, &r.srb, &r.event);
        EXPECT_EQ(status, c.result);
        EXPECT_EQ(r.irp.IoStatus.Status, c.result);
        EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), c.srbStatus);
        EXPECT_EQ(r.srb.ScsiStatus, c.scsiStatus);
        std::vector<std::string> sent = Sent();
        // Turns "A:BRK" into "*:BRK", which Resolve leaves alone. The size test comes first
        // because substr(2) throws on a text shorter than two characters.
        for (std::string& s : sent)
            if (s.size() > 2 && s.substr(2) == "BRK") s[0] = '*';  // any path may carry the break
        EXPECT_EQ(sent, Resolve(c.sent, T(), O()));
        EXPECT_EQ(bool(Flags() & DSM_GROUP_RESERVED), c.reserved);
        EXPECT_TRUE(r.Signalled());
        std::vector<uint32_t> events;
        for (uint32_t id : dsm_.EventIds()) {
            if (id == EVT_PATH_RELEASED || id == EVT_RELEASE_FAILED || id == EVT_FORCED_RELEASE) events.push_back(id);
        }
        EXPECT_EQ(events, c.events);
    }
}

struct ControlCase {
    const char* name;
    ULONG code;
    bool persistent;
    uint64_t key;
    std::vector<NTSTATUS> breaks;
    std::vector<std::string> sent;   // commands, without the path
    NTSTATUS result;
    bool forgotten;                  // the LUN's reservation was forgotten
};

TEST_F(Scsi2Test, ResetAndBreakInBothModes) {
    const ControlCase cases[] = {
        {"break, SCSI-2", IOCTL_STORAGE_BREAK_RESERVATION, false, 0, {}, {"BRK"}, STATUS_SUCCESS, true},
        {"bus reset, SCSI-2: a break, never a bus reset", IOCTL_STORAGE_RESET_BUS, false, 0, {}, {"BRK"},
         STATUS_SUCCESS, true},
        {"break that fails", IOCTL_STORAGE_BREAK_RESERVATION, false, 0, {STATUS_DEVICE_NOT_CONNECTED}, {"BRK"},
         STATUS_DEVICE_NOT_CONNECTED, false},
        {"persistent: registered, then cleared", IOCTL_STORAGE_RESET_BUS, true, kKey, {}, {"REG", "CLR"},
         STATUS_SUCCESS, true},
        {"persistent without a key: nothing sent", IOCTL_STORAGE_BREAK_RESERVATION, true, 0, {}, {},
         STATUS_UNSUCCESSFUL, false},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row sets or clears the mode, since the rows share one LUN. Dropping
        // DSM_PATH_REGISTERED makes the persistent row register first, which is why REG stands
        // before CLR.
        Locked([&] {
            if (c.persistent) {
                group_->GroupFlags |= DSM_GROUP_PR_EMULATION;
            } else {
                group_->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_PR_EMULATION);
            }
            for (PDSM_DEVICE p : paths_) p->PathFlags &= static_cast<USHORT>(~DSM_PATH_REGISTERED);
            return 0;
        });
        // Set even when 0, as the last row must not find the kKey of the row before it.
        SetLunKey(c.key);
        HoldThrough(t_);
        Answer({}, c.breaks);
        Request r(c.code);
        NTSTATUS status = HandleResetOrBreak(ctx_, group_, &r.irp, nullptr, &r.event);
        EXPECT_EQ(status, c.result);
        EXPECT_EQ(r.irp.IoStatus.Status, c.result);
        std::vector<std::string> sent;
        for (const std::string& s : Sent()) sent.push_back(s.substr(2));
        EXPECT_EQ(sent, c.sent);
        // The flag and the holder must change together: a failed break keeps both, a good one
        // drops both.
        EXPECT_EQ(!(Flags() & DSM_GROUP_RESERVED), c.forgotten);
        EXPECT_EQ(Holder() == "-", c.forgotten);
        {
            // The list is read under the script's own mutex. An empty list passes, so the check
            // also suits rows that send no reset; a recorded reset of another kind fails.
            std::lock_guard lock(script_->mu);
            for (mpio::PortReset kind : script_->resets) EXPECT_EQ(kind, mpio::PortReset::LogicalUnit);
        }
        if (c.persistent && c.key) {
            EXPECT_EQ(Count(EVT_RESERVATION_CLEARED), 1u);
        }
        EXPECT_TRUE(r.Signalled());
    }
}

// Sends the control through the engine's Dispatch for the disk that T belongs to, where the other
// tests call the handler directly.
TEST_F(Scsi2Test, TheControlsReachTheDriverThroughTheDisk) {
    HoldThrough(t_);
    Request r(ULONG{IOCTL_STORAGE_BREAK_RESERVATION});
    mpio::DiskPath found;
    mpio::MultipathDisk disk;
    ASSERT_TRUE(dsm_.mpio().Disks().FindDevice(t_->PathDevice, &disk, &found));
    EXPECT_EQ(dsm_.mpio().Engine().Dispatch(disk.number, &r.irp), STATUS_SUCCESS);
    EXPECT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Holder(), "-");
    EXPECT_FALSE(Flags() & DSM_GROUP_RESERVED);
}

}  // namespace
}  // namespace resv_test
