// A LUN with two paths in use, the error-dump lookaside, MPIO on the test
// host (to see its notifications and queue releases) and the raw error-log
// entries, for the tests of DsmInterpretError.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "dsm_error.h"
#include "model_fixture.h"
#include "mpio/mpio.h"

namespace error_test {

using model_test::Locked;

// One error-log entry as the driver wrote it.
struct RawEntry {
    uint32_t id = 0;
    uint32_t area = 0;
    std::vector<uint8_t> dump;          // the dump data bytes
    std::vector<std::u16string> strings;
};

// What one call of the entry point gave.
struct Outcome {
    ULONG result = 0;
    BOOLEAN retry = 0;
    ULONG interval = 0;
    std::vector<uint32_t> events;       // ids of the IO Path events, in the order written
};

constexpr ULONG kRetryInterval = 7;
constexpr ULONG kTransitionRetryInterval = 10;
constexpr ULONG kReservationRetryInterval = 3;
constexpr uintptr_t kMpioContext = 0x4D500001;

// A request as MPIO hands it back: READ(10) of 8 blocks, with room for
// fixed-format sense data.
struct Request {
    SCSI_REQUEST_BLOCK srb{};
    std::array<UCHAR, 18> sense{};

    Request() {
        srb.Length = sizeof(SCSI_REQUEST_BLOCK);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.SrbFlags = SRB_FLAGS_DATA_IN | SRB_FLAGS_QUEUE_ACTION_ENABLE;
        srb.CdbLength = 10;
        const UCHAR cdb[10] = {0x28, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x08, 0x00};
        std::memcpy(srb.Cdb, cdb, sizeof(cdb));
        srb.SenseInfoBuffer = sense.data();
        srb.SenseInfoBufferLength = 0;
    }
    // SRB and SCSI status; with a sense key, fixed-format sense of
    // senseLength bytes and the autosense-valid bit.
    Request& Status(UCHAR srbStatus, UCHAR scsiStatus) {
        srb.SrbStatus = srbStatus;
        srb.ScsiStatus = scsiStatus;
        return *this;
    }
    Request& Sense(UCHAR key, UCHAR asc, UCHAR ascq, UCHAR length = 18, bool valid = true) {
        BuildFixedSense(reinterpret_cast<SENSE_DATA*>(sense.data()), key, asc, ascq);
        srb.SenseInfoBufferLength = length;
        if (valid) srb.SrbStatus |= SRB_STATUS_AUTOSENSE_VALID;
        return *this;
    }
    // CHECK CONDITION with SRB_STATUS_ERROR and valid sense.
    static Request Check(UCHAR key, UCHAR asc, UCHAR ascq, UCHAR length = 18) {
        Request r;
        r.Status(SRB_STATUS_ERROR, SCSISTAT_CHECK_CONDITION).Sense(key, asc, ascq, length);
        return r;
    }
};

class ErrorTest : public model_test::ModelTest {
protected:
    ErrorTest() : mpio_(std::make_unique<mpio::Mpio>(host_.binding())) {
        host_.kernel().SetErrorLogSink([this](const std::u16string&, const uint8_t* entry, size_t size) {
            Capture(entry, size);
        });
        ctx_->RetryInterval = kRetryInterval;
        ctx_->TransitionRetryInterval = kTransitionRetryInterval;
        ctx_->ReservationRetryInterval = kReservationRetryInterval;
        ctx_->EventLogLevel = 3;
        ctx_->MpioContext = reinterpret_cast<PVOID>(kMpioContext);

        a_ = AddPath("LUN-E", 1, 0, 1, 0);
        b_ = AddPath("LUN-E", 2, 0, 1, 0);
        if (!a_ || !b_) {
            ADD_FAILURE() << "the LUN's paths could not be made";
            return;
        }
        PutInUse(a_);
        PutInUse(b_);
        group_ = a_->Group;
        raw_.clear();
    }

    ~ErrorTest() override {
        host_.kernel().DrainWorkItems();
        host_.kernel().SetErrorLogSink(nullptr);
        mpio_.reset();
    }

    // Calls the entry point for the path; the events it wrote are those
    // captured during the call. A request is tracked for the call, as a
    // request in flight is, unless the test tracks it itself or asks for
    // an untracked one.
    Outcome Interpret(PDSM_DEVICE path, NTSTATUS status, PSCSI_REQUEST_BLOCK srb, bool track = true) {
        PDSM_TRACKING_NODE node = nullptr;
        if (srb && track && !DsmFindRequest(path->Group, srb)) node = Track(path, srb);
        size_t before = raw_.size();
        Outcome o;
        o.retry = 0xEE;
        o.interval = 0xEEEEEEEE;
        NTSTATUS s = status;
        o.result = DsmInterpretError(ctx_, path, srb, &s, &o.retry, &o.interval);
        EXPECT_EQ(s, status) << "the status is only read";
        if (node) Untrack(node);
        for (size_t i = before; i < raw_.size(); ++i) {
            if (raw_[i].area == DSM_AREA_IO_PATH) o.events.push_back(raw_[i].id);
        }
        return o;
    }

    // Places a request-tracking node for the SRB on the LUN, as the
    // completion set-up does when the request is sent.
    PDSM_TRACKING_NODE Track(PDSM_DEVICE path, PSCSI_REQUEST_BLOCK srb) {
        auto node = static_cast<PDSM_TRACKING_NODE>(ExAllocateFromNPagedLookasideList(&ctx_->TrackingLookaside));
        std::memset(node, 0, sizeof(*node));
        node->Srb = srb;
        node->DsmId = path->PathInfo.DsmId;
        Locked lock(ctx_);
        InsertTailList(&path->Group->OutstandingList, &node->Link);
        return node;
    }
    void Untrack(PDSM_TRACKING_NODE node) {
        Locked lock(ctx_);
        RemoveEntryList(&node->Link);
        ExFreeToNPagedLookasideList(&ctx_->TrackingLookaside, node);
    }

    void MakeReservationHolder(PDSM_DEVICE path) {
        Locked lock(ctx_);
        InsertHeadList(&path->Group->ReservationList, &path->ReservationLink);
        path->Group->ReservationListed = TRUE;
        path->PathFlags |= DSM_PATH_RESERVED;
        path->Group->GroupFlags |= DSM_GROUP_RESERVED;
        path->Group->ReservationHolderDsmId = path->PathInfo.DsmId;
    }

    const RawEntry* LastRaw(uint32_t id) const {
        for (auto it = raw_.rbegin(); it != raw_.rend(); ++it) {
            if (it->id == id) return &*it;
        }
        return nullptr;
    }

    std::unique_ptr<mpio::Mpio> mpio_;
    PDSM_DEVICE a_ = nullptr;
    PDSM_DEVICE b_ = nullptr;
    PDSM_LUN_GROUP group_ = nullptr;
    std::vector<RawEntry> raw_;

private:
    void Capture(const uint8_t* entry, size_t size) {
        const size_t dumpAt = offsetof(IO_ERROR_LOG_PACKET, DumpData);
        ASSERT_GE(size, dumpAt);
        dsm_test::DriverEvent d = dsm_test::DecodeEvent(entry, size);
        ASSERT_LE(dumpAt + d.dumpDataSize, size);
        raw_.push_back({d.id, d.area, std::vector<uint8_t>(entry + dumpAt, entry + dumpAt + d.dumpDataSize),
                        std::move(d.strings)});
    }
};

}  // namespace error_test
