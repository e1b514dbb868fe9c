// Reservation bookkeeping, the reservation pass-through requests byte by
// byte, the break-reservation control and the classification of
// pass-through answers.
#include <cstring>

#include "dsm_lb.h"
#include "dsm_scsi.h"
#include "model_fixture.h"
#include "mpio/mpio.h"

namespace model_test {
namespace {

// Two paths lead to one LUN: a_ through port 1 and b_ through port 2, both at bus 0, target 1, LUN
// 3. They share one group, so a reservation can move between them, and the numbers return in the
// path ids 0x01000103 and 0x02000103.
class ReserveTest : public ModelTest {
protected:
    void SetUp() override {
        a_ = AddPath("LUN-R", 1, 0, 1, 3);
        b_ = AddPath("LUN-R", 2, 0, 1, 3);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        PutInUse(a_);
        PutInUse(b_);
        {
            Locked lock(ctx_);
            a_->Nexus->State = NEXUS_NORMAL;
            b_->Nexus->State = NEXUS_NORMAL;
        }
        group_ = a_->Group;
        // The value must be set before a request is built: it comes back as the time-out field in
        // the request layout test.
        ctx_->ReservationTimeout = 30;
        // Events written while the paths were set up are dropped, so the tests can compare the
        // whole event list and not just its tail.
        events_.clear();
    }
    // Follows the links from the group's list head, so the first element is the path that counts
    // as the holder. An empty list gives an empty vector. The tests call it with the context lock
    // held.
    std::vector<PDSM_DEVICE> ListOrder() {
        std::vector<PDSM_DEVICE> order;
        for (PLIST_ENTRY e = group_->ReservationList.Flink; e != &group_->ReservationList; e = e->Flink)
            order.push_back(CONTAINING_RECORD(e, DSM_DEVICE, ReservationLink));
        return order;
    }

    PDSM_DEVICE a_ = nullptr;
    PDSM_DEVICE b_ = nullptr;
    PDSM_LUN_GROUP group_ = nullptr;
};

// ---------------------------------------------------------------- bookkeeping

TEST_F(ReserveTest, MarkingMovesTheHolderAndWritesOneEventPerChange) {
    Locked lock(ctx_);
    // The failure mark is set beforehand to show that a new reservation clears it; left in place,
    // it would keep GetReservationHolder from returning this path.
    a_->PathFlags |= DSM_PATH_RESERVATION_FAILED;
    MarkPathReserved(ctx_, a_);
    EXPECT_EQ(EventIds(), std::vector<uint32_t>{EVT_PATH_RESERVED});
    // The text is the path id as eight hex digits: port 01, bus 00, target 01, LUN 03.
    EXPECT_EQ(events_.back().strings, std::vector<std::u16string>{u"01000103"});
    EXPECT_EQ(ListOrder(), std::vector<PDSM_DEVICE>{a_});
    EXPECT_EQ(group_->ReservationHolderDsmId, 0x01000103u);
    EXPECT_TRUE(group_->GroupFlags & DSM_GROUP_RESERVED);
    EXPECT_TRUE(a_->PathFlags & DSM_PATH_RESERVED);
    EXPECT_FALSE(a_->PathFlags & DSM_PATH_RESERVATION_FAILED);
    EXPECT_EQ(GetReservationHolder(group_), a_);

    // The head again: no event, the list unchanged.
    MarkPathReserved(ctx_, a_);
    EXPECT_EQ(EventIds().size(), 1u);
    EXPECT_EQ(ListOrder(), std::vector<PDSM_DEVICE>{a_});

    // Another path: the old holder is forgotten (released), the new one reserved.
    a_->PathFlags |= DSM_PATH_REGISTERED;
    // The old holder loses its registration as well as its reservation, which is why a_ was marked
    // registered first. Its release is written before the new reservation, and the group's
    // reserved flag must survive that release.
    MarkPathReserved(ctx_, b_);
    EXPECT_EQ(EventIds(), (std::vector<uint32_t>{EVT_PATH_RESERVED, EVT_PATH_RELEASED, EVT_PATH_RESERVED}));
    EXPECT_EQ(ListOrder(), std::vector<PDSM_DEVICE>{b_});
    EXPECT_FALSE(a_->PathFlags & (DSM_PATH_REGISTERED | DSM_PATH_RESERVED));
    EXPECT_EQ(group_->ReservationHolderDsmId, 0x02000103u);
    EXPECT_TRUE(group_->GroupFlags & DSM_GROUP_RESERVED) << "the new holder keeps the LUN reserved";
}

TEST_F(ReserveTest, ForgettingAnUnlistedPathWritesNothingButClearsItsMarks) {
    Locked lock(ctx_);
    // The marks are set by hand, so the path carries them without being on the reservation list.
    // Events follow the list and not the flags, hence the silence here and the reserved and
    // released pair further down, where MarkPathReserved listed the path.
    a_->PathFlags |= DSM_PATH_REGISTERED | DSM_PATH_RESERVED;
    ForgetPathReservation(a_);
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(a_->PathFlags & (DSM_PATH_REGISTERED | DSM_PATH_RESERVED));

    MarkPathReserved(ctx_, a_);
    ForgetPathReservation(a_);
    EXPECT_EQ(EventIds(), (std::vector<uint32_t>{EVT_PATH_RESERVED, EVT_PATH_RELEASED}));
    EXPECT_FALSE(group_->GroupFlags & DSM_GROUP_RESERVED);
    EXPECT_EQ(GetReservationHolder(group_), nullptr);
}

TEST_F(ReserveTest, HolderIsTheFirstListedPathOnlyWhileInUseAndNotFailed) {
    Locked lock(ctx_);
    EXPECT_EQ(GetReservationHolder(group_), nullptr);
    MarkPathReserved(ctx_, a_);
    // The path stays at the head of the list, but the failure mark alone hides it as the holder.
    a_->PathFlags |= DSM_PATH_RESERVATION_FAILED;
    EXPECT_EQ(GetReservationHolder(group_), nullptr);
    // The mark is taken away again so that the last null can come from the failed path state and
    // from nothing else.
    a_->PathFlags &= static_cast<USHORT>(~DSM_PATH_RESERVATION_FAILED);
    DsmSetPathState(ctx_, a_, PATH_FAILED);
    EXPECT_EQ(GetReservationHolder(group_), nullptr);
}

TEST_F(ReserveTest, ChoiceKeepsTheReserveTargetWhileItCanCarryIt) {
    Locked lock(ctx_);
    group_->GroupFlags = DSM_GROUP_RESERVE_IN_PROGRESS;  // SCSI-2
    b_->PathFlags |= DSM_PATH_RESERVE_TARGET;
    // b_ is made active first, so that the later switch of the active list to a_ is a visible
    // change.
    DsmActivatePath(b_, TRUE);
    EXPECT_EQ(ChooseReservationPath(group_), b_);

    b_->PathFlags |= DSM_PATH_RESERVATION_FAILED;
    PDSM_DEVICE chosen = ChooseReservationPath(group_);
    EXPECT_FALSE(b_->PathFlags & DSM_PATH_RESERVE_TARGET) << "a target that cannot carry it loses the mark";
    EXPECT_EQ(chosen, a_) << "the fallback prefers a path without a failed reservation command";
    EXPECT_EQ(CONTAINING_RECORD(group_->ActiveList.Flink, DSM_DEVICE, ActiveLink), a_)
        << "in SCSI-2 mode the fallback's choice becomes the only active path";
    // The entry after the first one is the list head again, so exactly one path is active and b_
    // was taken off.
    EXPECT_EQ(group_->ActiveList.Flink->Flink, &group_->ActiveList);

    // Assigning the flags drops the SCSI-2 mode. The active list is then emptied, so an activation
    // by the choice would show. b_ still carries its failure mark, so a_ is chosen as before.
    group_->GroupFlags = DSM_GROUP_PR_EMULATION;
    while (!IsListEmpty(&group_->ActiveList)) DsmDeactivatePath(CONTAINING_RECORD(group_->ActiveList.Flink, DSM_DEVICE, ActiveLink));
    EXPECT_EQ(ChooseReservationPath(group_), a_);
    EXPECT_TRUE(IsListEmpty(&group_->ActiveList)) << "persistent-reservation mode leaves the active list alone";
}

TEST_F(ReserveTest, BusResetForgetsTheReservationsOfEveryLunOnThatPortAndBus) {
    PDSM_DEVICE other = AddPath("LUN-S", 1, 0, 2, 0);   // same port and bus, another target
    PDSM_DEVICE elsewhere = AddPath("LUN-T", 1, 1, 1, 0);  // same port, another bus
    ASSERT_NE(other, nullptr);
    ASSERT_NE(elsewhere, nullptr);
    PutInUse(other);
    PutInUse(elsewhere);
    Locked lock(ctx_);
    MarkPathReserved(ctx_, b_);  // LUN-R held through port 2
    MarkPathReserved(ctx_, other);
    MarkPathReserved(ctx_, elsewhere);
    events_.clear();
    // The nexus passed in belongs to a_, which is not the holder. LUN-R still loses the
    // reservation held by b_ on port 2, since one of its paths runs over the reset bus. LUN-T
    // shares the port but not the bus and keeps its own, so two releases are written.
    ForgetReservationsOnBus(ctx_, a_->Nexus);  // port 1, bus 0
    EXPECT_FALSE(DsmIsPathReservationListed(b_)) << "LUN-R is reached through port 1 bus 0";
    EXPECT_FALSE(DsmIsPathReservationListed(other));
    EXPECT_TRUE(DsmIsPathReservationListed(elsewhere));
    EXPECT_EQ(CountEvents(EVT_PATH_RELEASED), 2u);
}

// ---------------------------------------------------------------- requests

struct Layout {
    const char* name;
    UCHAR op;
    // The low five bits go into CDB byte 1: the action 0x24 of the preempt row appears there as
    // 0x04.
    UCHAR action;
    // Passed for a command that reads data. The two PERSISTENT RESERVE OUT rows pass 0 and still
    // transfer 24 bytes, because the builder sizes their parameter list itself.
    ULONG allocation;
    // A 44-byte header and 18 sense bytes make 62, where the data begins. With 24 bytes of data
    // the total is 86.
    ULONG bufferLength;
    UCHAR cdbLength;
    // The direction as the pass-through header codes it: 1 reads from the device, 0 writes to it,
    // 2 leaves it unspecified for the commands without data.
    UCHAR dataIn;
    ULONG transfer;
    std::vector<UCHAR> cdb;
};

TEST_F(ReserveTest, RequestsAreLaidOutFieldByField) {
    // In the six-byte commands the LUN sits in the top three bits of CDB byte 1: 3 << 5 = 0x60.
    // The ten-byte ones carry their length big-endian in bytes 7 and 8, so 24 reads 0x00, 0x18.
    const Layout cases[] = {
        {"RESERVE(6)", SCSIOP_RESERVE_UNIT, 0, 0, 62, 6, 2, 0, {0x16, 0x60, 0, 0, 0, 0}},
        {"RELEASE(6)", SCSIOP_RELEASE_UNIT, 0, 0, 62, 6, 2, 0, {0x17, 0x60, 0, 0, 0, 0}},
        {"PR IN READ RESERVATION", SCSIOP_PERSISTENT_RESERVE_IN, 1, 24, 86, 10, 1, 24,
         {0x5E, 0x01, 0, 0, 0, 0, 0, 0x00, 0x18, 0}},
        {"PR OUT REGISTER AND IGNORE", SCSIOP_PERSISTENT_RESERVE_OUT, 6, 0, 86, 10, 0, 24,
         {0x5F, 0x06, 0x06, 0, 0, 0, 0, 0x00, 0x18, 0}},
        {"PR OUT PREEMPT", SCSIOP_PERSISTENT_RESERVE_OUT, 0x24, 0, 86, 10, 0, 24,
         {0x5F, 0x04, 0x06, 0, 0, 0, 0, 0x00, 0x18, 0}},
    };
    Locked lock(ctx_);
    for (const Layout& c : cases) {
        SCOPED_TRACE(c.name);
        DSM_PASS_THROUGH_REQUEST r{};
        ASSERT_EQ(BuildReservationRequest(a_, c.op, c.action, &r, c.allocation), STATUS_SUCCESS);
        ASSERT_EQ(r.BufferLength, c.bufferLength);
        EXPECT_EQ(r.ControlCode, 0x4D004u);
        // The fields are read at fixed byte offsets and not through the structure, so a change of
        // packing or field size would fail here. Offsets 20 and 24 hold four-byte values.
        const UCHAR* b = r.Buffer;
        EXPECT_EQ(b[0] | (b[1] << 8), 44);
        EXPECT_EQ(b[3], 0) << "path id";
        EXPECT_EQ(b[4], 1) << "target id";
        EXPECT_EQ(b[5], 3) << "LUN";
        EXPECT_EQ(b[6], c.cdbLength);
        EXPECT_EQ(b[7], 18);
        EXPECT_EQ(b[8], c.dataIn);
        ULONG transfer, timeout, dataOffset, senseOffset;
        std::memcpy(&transfer, b + 12, 4);
        std::memcpy(&timeout, b + 16, 4);
        std::memcpy(&dataOffset, b + 20, 4);
        std::memcpy(&senseOffset, b + 24, 4);
        EXPECT_EQ(transfer, c.transfer);
        EXPECT_EQ(timeout, 30u);
        EXPECT_EQ(dataOffset, 62u);
        EXPECT_EQ(senseOffset, 44u);
        // The expected CDB is padded with zeros to 16 bytes, so stray bytes behind a shorter
        // command are caught too.
        std::vector<UCHAR> cdb(16, 0);
        std::copy(c.cdb.begin(), c.cdb.end(), cdb.begin());
        EXPECT_EQ(std::vector<UCHAR>(b + 28, b + 44), cdb);
        if (c.transfer) {
            EXPECT_EQ(r.Data, r.Buffer + 62);
        }
        // Reused for the next try: cleared and built again in place.
        PUCHAR before = r.Buffer;
        // Byte 2 is where the device's SCSI status comes back. It is dirtied to stand for a try
        // that ended in a reservation conflict.
        r.Buffer[2] = 0x18;
        ASSERT_EQ(BuildReservationRequest(a_, c.op, c.action, &r, c.allocation), STATUS_SUCCESS);
        // A second build keeps the buffer the request already has, so one free at the end is
        // enough. The request has to start zeroed, because its Buffer field is looked at on the
        // first build as well.
        EXPECT_EQ(r.Buffer, before);
        EXPECT_EQ(r.Buffer[2], 0) << "the returned status of the last try is cleared";
        FreeReservationRequest(&r);
    }
    DSM_PASS_THROUGH_REQUEST bad{};
    // An operation that is not a reservation command is refused and leaves no buffer behind, so
    // there is nothing to free.
    EXPECT_EQ(BuildReservationRequest(a_, SCSIOP_READ, 0, &bad, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bad.Buffer, nullptr);
}

TEST_F(ReserveTest, DirectRequestNamesItsOwnDataBuffer) {
    mpio::Mpio mpio(host_.binding());  // the 32-bit handles are MPIO's
    Locked lock(ctx_);
    DSM_PASS_THROUGH_REQUEST r{};
    ASSERT_EQ(BuildReservationRequestDirect(a_, SCSIOP_PERSISTENT_RESERVE_IN, 1, &r, 24), STATUS_SUCCESS);
    EXPECT_EQ(r.ControlCode, 0x4D014u);
    // Header and sense alone, 44 + 18: the 24 data bytes live in a buffer of their own and add
    // nothing here.
    EXPECT_EQ(r.BufferLength, 62u);
    ULONG handle;
    // In the direct form, offset 20 holds a 32-bit handle for the data buffer where the buffered
    // form holds the offset 62. It must be turned back into a pointer before use.
    std::memcpy(&handle, r.Buffer + 20, 4);
    EXPECT_EQ(MpioHandle32ToPointer(handle), r.Data);
    EXPECT_EQ(r.DataLength, 24u);
    FreeReservationRequest(&r);
    // Freeing the request must give back the handle along with the two buffers; a handle left open
    // would show up here.
    EXPECT_EQ(mpio.OpenHandles(), 0u);
}

// ---------------------------------------------------------------- break reservation

struct BreakSeen {
    ULONG code = 0;
    std::vector<UCHAR> input;
    // Starts at a value the call should not pass, so the 0 checked later must have been written by
    // the port routine.
    ULONG outputLength = 99;
};
// PortControl gets no argument that leads back to the test, so the record is reached through this
// pointer. It must be set before the control is sent.
BreakSeen* g_seen = nullptr;

NTSTATUS PortControl(PDEVICE_OBJECT, ULONG code, BOOLEAN, PVOID input, ULONG inputLength, PVOID, ULONG outputLength,
                     ULONG_PTR* information) {
    // The input bytes are copied because the buffer is the caller's and may be gone once the call
    // returns.
    g_seen->code = code;
    g_seen->input.assign(static_cast<UCHAR*>(input), static_cast<UCHAR*>(input) + inputLength);
    g_seen->outputLength = outputLength;
    *information = 0;
    return STATUS_SUCCESS;
}

TEST_F(ReserveTest, BreakReservationGoesToThePortWithTheAddress) {
    static const DEVICE_OBJECT_OPS ops{PortControl};
    BreakSeen seen;
    g_seen = &seen;
    mpio::Mpio mpio(host_.binding());
    PDEVICE_OBJECT port = nullptr;
    ASSERT_EQ(IoCreateDeviceSim(nullptr, &ops, nullptr, &port), STATUS_SUCCESS);
    SCSI_ADDRESS address{8, 4, 1, 7, 3};
    EXPECT_EQ(BreakReservation(port, &address), STATUS_SUCCESS);
    EXPECT_EQ(seen.code, 0x2D5014u);
    // The request holds its own length, 8, as a four-byte little-endian number, an unused byte,
    // then path 1, target 7 and LUN 3. Port 4 is not in it, as the device object already selects
    // the port.
    EXPECT_EQ(seen.input, (std::vector<UCHAR>{8, 0, 0, 0, 0, 1, 7, 3}));
    EXPECT_EQ(seen.outputLength, 0u);
    EXPECT_EQ(BreakReservation(nullptr, &address), STATUS_INVALID_PARAMETER);
    IoDeleteDevice(port);
    g_seen = nullptr;
}

// ---------------------------------------------------------------- classification

struct Answer {
    const char* name;
    // The status the request itself completed with, before the SCSI status and the sense data are
    // looked at.
    NTSTATUS status;
    UCHAR scsiStatus;
    int key;  // -1: no sense data
    UCHAR asc;
    UCHAR ascq;
    DSM_PT_OUTCOME outcome;
    // The classifier can replace the caller's status: a LUN that the target calls invalid turns
    // success into STATUS_NO_SUCH_DEVICE.
    NTSTATUS statusAfter;
    bool forgotten;  // the path's reservation was forgotten
    bool refresh;    // a group refresh was queued
};

TEST_F(ReserveTest, PassThroughAnswersAreClassified) {
    const NTSTATUS ok = STATUS_SUCCESS;
    const NTSTATUS dev = STATUS_IO_DEVICE_ERROR;
    // The rows differ in what decides. A device error still lets the SCSI status speak, so busy is
    // retried, while a time-out fails at once and its sense is ignored: 2A/03 forgets no
    // reservation there. The additional sense matters within one key: not ready with 04/0A is
    // retried, with 04/01 it fails.
    const Answer cases[] = {
        {"GOOD", ok, 0x00, -1, 0, 0, DsmPtSuccess, ok, false, false},
        {"GOOD, buffer overflow", STATUS_BUFFER_OVERFLOW, 0x00, -1, 0, 0, DsmPtSuccess, STATUS_BUFFER_OVERFLOW, false, false},
        {"GOOD with a device error", dev, 0x00, -1, 0, 0, DsmPtFailure, dev, false, false},
        {"recovered error", ok, 0x02, 0x1, 0, 0, DsmPtRetry, ok, false, false},
        {"blank check", ok, 0x02, 0x8, 0, 0, DsmPtRetry, ok, false, false},
        {"aborted command", ok, 0x02, 0xB, 0, 0, DsmPtRetry, ok, false, false},
        {"UA reservations preempted", ok, 0x02, 0x6, 0x2A, 0x03, DsmPtRetry, ok, true, false},
        {"UA reservations released", ok, 0x02, 0x6, 0x2A, 0x04, DsmPtRetry, ok, true, false},
        {"UA registrations preempted", ok, 0x02, 0x6, 0x2A, 0x05, DsmPtRetry, ok, true, false},
        {"UA access state changed", ok, 0x02, 0x6, 0x2A, 0x06, DsmPtRetry, ok, false, true},
        {"UA power on", ok, 0x02, 0x6, 0x29, 0x00, DsmPtRetry, ok, false, false},
        {"not ready, ALUA transition", ok, 0x02, 0x2, 0x04, 0x0A, DsmPtRetry, ok, false, false},
        {"not ready, other", ok, 0x02, 0x2, 0x04, 0x01, DsmPtFailure, ok, false, false},
        {"illegal request, invalid LUN", ok, 0x02, 0x5, 0x25, 0, DsmPtFailure, STATUS_NO_SUCH_DEVICE, false, false},
        {"illegal request, parameter list", ok, 0x02, 0x5, 0x26, 0, DsmPtParameterError, STATUS_INVALID_DEVICE_REQUEST, false, false},
        {"illegal request, CDB", ok, 0x02, 0x5, 0x24, 0, DsmPtFailure, STATUS_INVALID_DEVICE_REQUEST, false, false},
        {"medium error", ok, 0x02, 0x3, 0, 0, DsmPtFailure, ok, false, false},
        {"check condition without sense", ok, 0x02, -1, 0, 0, DsmPtRetry, ok, false, false},
        {"reservation conflict", ok, 0x18, -1, 0, 0, DsmPtConflict, ok, false, false},
        {"busy", dev, 0x08, -1, 0, 0, DsmPtRetry, dev, false, false},
        {"link down", STATUS_DEVICE_NOT_CONNECTED, 0x00, -1, 0, 0, DsmPtFailure, STATUS_DEVICE_NOT_CONNECTED, false, false},
        {"time-out", STATUS_IO_TIMEOUT, 0x02, 0x6, 0x2A, 0x03, DsmPtFailure, STATUS_IO_TIMEOUT, false, false},
    };
    for (const Answer& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Locked lock(ctx_);
            // Puts back what the previous case may have taken away. If the path is still at the
            // head of the list, marking it again changes nothing there.
            MarkPathReserved(ctx_, a_);
            a_->PathFlags |= DSM_PATH_REGISTERED;
        }
        SENSE_DATA sense;
        BuildFixedSense(&sense, c.key < 0 ? 0 : static_cast<UCHAR>(c.key), c.asc, c.ascq);
        NTSTATUS status = c.status;
        DSM_PT_OUTCOME outcome;
        {
            Locked lock(ctx_);
            // Sense data is passed on just for the rows with a key. A null pointer stands for an
            // answer without any, and a check condition is then retried.
            outcome = ClassifyPassThroughResult(a_, c.scsiStatus, &status, c.key < 0 ? nullptr : &sense);
        }
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(status, c.statusAfter);
        EXPECT_EQ(!DsmIsPathReservationListed(a_), c.forgotten);
        // Draining happens after the lock is released, and it also removes the queued refresh, so
        // one case's item is not counted in the next.
        EXPECT_EQ(host_.kernel().DrainWorkItems(), c.refresh ? 1u : 0u);
        EXPECT_EQ(bool(a_->PathFlags & DSM_PATH_REGISTERED), c.outcome == DsmPtSuccess)
            << "every outcome but success leaves the path unregistered";
    }
}

TEST_F(ReserveTest, AccessStateChangeQueuesNoRefreshWhileOneRunsOrThePathIsNotInUse) {
    SENSE_DATA sense;
    BuildFixedSense(&sense, SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06);
    NTSTATUS status = STATUS_SUCCESS;
    {
        Locked lock(ctx_);
        // The two guards are tried one at a time: the running mark is removed again before the
        // path state changes. The outcome stays a retry both times, as the guards hold back the
        // refresh and not the classification.
        a_->PathFlags |= DSM_PATH_TPG_READ_RUNNING;
        EXPECT_EQ(ClassifyPassThroughResult(a_, SCSISTAT_CHECK_CONDITION, &status, &sense), DsmPtRetry);
        a_->PathFlags &= static_cast<USHORT>(~DSM_PATH_TPG_READ_RUNNING);
        DsmSetPathState(ctx_, a_, PATH_FAILED);
        EXPECT_EQ(ClassifyPassThroughResult(a_, SCSISTAT_CHECK_CONDITION, &status, &sense), DsmPtRetry);
    }
    EXPECT_EQ(host_.kernel().PendingWorkItems(), 0u);
}

TEST_F(ReserveTest, DeletePendingMovesThePathToPendingRemove) {
    Locked lock(ctx_);
    NTSTATUS status = STATUS_DELETE_PENDING;
    // There is no SCSI status and no sense here, so the completion status alone moves the path.
    EXPECT_EQ(ClassifyPassThroughResult(a_, 0, &status, nullptr), DsmPtFailure);
    EXPECT_EQ(a_->PathState, PATH_PENDING_REMOVE);
}

TEST_F(ReserveTest, SenseIsReadOnlyWhenAWholeRecordCameBack) {
    struct {
        SCSI_PASS_THROUGH header;
        UCHAR sense[18];
    } answer{};
    answer.header.SenseInfoOffset = 44;
    // The returned length and the offset are judged together: 44 + 18 fits, while 50 + 18 = 68
    // runs past the end. In the last row the sum wraps in 32 bits to 10, which would look as if it
    // fitted, so a plain 32-bit addition is not enough to check it.
    const struct {
        ULONG returned;
        ULONG offset;
        ULONG length;
        bool valid;
    } cases[] = {
        {18, 44, sizeof(answer), true},
        {17, 44, sizeof(answer), false},  // short: not autosense
        {0, 44, sizeof(answer), false},
        {18, 50, sizeof(answer), false},  // would reach past the buffer
        {18, 20, sizeof(answer), false},  // inside the header
        {18, 0xFFFFFFF8u, sizeof(answer), false},
    };
    for (const auto& c : cases) {
        // On return this field holds the number of sense bytes delivered, not the room offered; 17
        // of the 18 are therefore treated as none.
        answer.header.SenseInfoLength = static_cast<UCHAR>(c.returned);
        answer.header.SenseInfoOffset = c.offset;
        EXPECT_EQ(DsmPassThroughSense(&answer, c.length) != nullptr, c.valid) << c.returned << " at " << c.offset;
    }
}

}  // namespace
}  // namespace model_test
