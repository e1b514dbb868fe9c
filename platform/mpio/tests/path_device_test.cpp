// Path devices: pass-through and address queries through the transport,
// and the support routines that use them.
#include <cstring>

#include "mpio_fixture.h"

namespace mpio_test {
namespace {

// A pass-through buffer: header, 18 bytes of sense, then data.
struct PassThrough {
    // Sense and data sit at fixed offsets that are also written into the header, so tests can
    // locate both areas by these constants.
    static constexpr ULONG kSenseOffset = sizeof(SCSI_PASS_THROUGH);
    static constexpr ULONG kDataOffset = kSenseOffset + SENSE_BUFFER_SIZE;
    std::vector<uint8_t> buffer;

    // Builds a well-formed request, which a test may then spoil through SetHeader. The CDB must
    // fit the header's 16-byte Cdb array, because the copy takes its length from the list alone.
    PassThrough(std::initializer_list<uint8_t> cdb, UCHAR direction, ULONG length) {
        buffer.assign(kDataOffset + length, 0);
        SCSI_PASS_THROUGH h{};
        h.Length = sizeof(h);
        h.CdbLength = static_cast<UCHAR>(cdb.size());
        h.SenseInfoLength = SENSE_BUFFER_SIZE;
        h.DataIn = direction;
        h.DataTransferLength = length;
        h.TimeOutValue = 10;
        h.DataBufferOffset = kDataOffset;
        h.SenseInfoOffset = kSenseOffset;
        std::copy(cdb.begin(), cdb.end(), h.Cdb);
        std::memcpy(buffer.data(), &h, sizeof(h));
    }
    // Returns a copy, so a change to it reaches the request only through SetHeader.
    SCSI_PASS_THROUGH Header() const {
        SCSI_PASS_THROUGH h;
        std::memcpy(&h, buffer.data(), sizeof(h));
        return h;
    }
    void SetHeader(const SCSI_PASS_THROUGH& h) { std::memcpy(buffer.data(), &h, sizeof(h)); }
    uint8_t* Data() { return buffer.data() + kDataOffset; }
    // The one buffer is both input and output, so a reply overwrites the request. Afterwards
    // Header() shows the returned status and lengths, and a second Send starts from those values.
    // The byte count is stored only when the caller passes a place for it.
    NTSTATUS Send(PDEVICE_OBJECT device, ULONG_PTR* returned = nullptr) {
        IO_STATUS_BLOCK io{};
        DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, device, buffer.data(), buffer.data(),
                                          static_cast<ULONG>(buffer.size()), static_cast<ULONG>(buffer.size()), FALSE,
                                          &io);
        if (returned) *returned = io.Information;
        return io.Status;
    }
};

class PathDevices : public MpioHost {
protected:
    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
    // Members are initialised in declaration order, so transport_ has to stay above this line.
    // This also runs before SetUp, so MpioHost must have mpio() ready by the end of its own
    // constructor.
    PDEVICE_OBJECT device_ = mpio().AddPathDevice(transport_);
};

TEST_F(PathDevices, DataInAndOutGoThroughTheTransport) {
    mpio::ScsiResult good;
    // READ CAPACITY data is big-endian: last block 0x1000, then block size 0x200. Byte 6, checked
    // below, is the 0x02 of the block size.
    transport_->Answer(good, {0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x02, 0x00});
    PassThrough in({SCSIOP_READ_CAPACITY, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_IN, 8);
    ULONG_PTR returned = 0;
    ASSERT_EQ(in.Send(device_, &returned), STATUS_SUCCESS);
    EXPECT_EQ(in.Header().ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(in.Header().DataTransferLength, 8u);
    // The request offered 18 bytes for sense; with a good status none comes back and the length
    // drops to 0.
    EXPECT_EQ(in.Header().SenseInfoLength, 0u);
    EXPECT_EQ(in.Data()[6], 0x02);
    // The count covers the header and the whole sense area as well as the 8 data bytes, even
    // though no sense was returned.
    EXPECT_EQ(returned, PassThrough::kDataOffset + 8);

    PassThrough out({SCSIOP_PERSISTENT_RESERVE_OUT, 6, 6, 0, 0, 0, 0, 0, 24, 0}, SCSI_IOCTL_DATA_OUT, 24);
    out.Data()[0] = 0xAB;
    ASSERT_EQ(out.Send(device_), STATUS_SUCCESS);
    auto commands = transport_->Commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[1].cdbLength, 10);
    EXPECT_EQ(commands[1].cdb[0], SCSIOP_PERSISTENT_RESERVE_OUT);
    EXPECT_EQ(commands[1].direction, mpio::DataDirection::Out);
    EXPECT_EQ(commands[1].timeoutSeconds, 10u);
    // Commands holds both sends, but the read carried nothing out, so commands[1] pairs with
    // OutData()[0].
    ASSERT_EQ(transport_->OutData().size(), 1u);
    EXPECT_EQ(transport_->OutData()[0].size(), 24u);
    EXPECT_EQ(transport_->OutData()[0][0], 0xAB);
}

TEST_F(PathDevices, CheckConditionReturnsStatusAndSense) {
    transport_->Answer(CheckCondition(SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x03));
    PassThrough pt({SCSIOP_RESERVE_UNIT, 0x60, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, 0);
    // The call succeeds because the storage did answer; its complaint travels in ScsiStatus and
    // the sense bytes. A caller that looks only at the NTSTATUS would miss it.
    ASSERT_EQ(pt.Send(device_), STATUS_SUCCESS);
    EXPECT_EQ(pt.Header().ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(pt.Header().SenseInfoLength, SENSE_BUFFER_SIZE);
    const auto* sense = reinterpret_cast<const SENSE_DATA*>(pt.buffer.data() + PassThrough::kSenseOffset);
    EXPECT_EQ(SenseKeyOf(sense), SCSI_SENSE_UNIT_ATTENTION);
    EXPECT_EQ(sense->AdditionalSenseCode, 0x2A);
    EXPECT_EQ(sense->AdditionalSenseCodeQualifier, 0x03);

    mpio::ScsiResult conflict;
    // An SRB error that comes with a SCSI status must not fail the call either: the conflict is
    // reported in the header.
    conflict.srbStatus = SRB_STATUS_ERROR;
    conflict.scsiStatus = SCSISTAT_RESERVATION_CONFLICT;
    transport_->Answer(conflict);
    // This resends the header left by the first reply, whose SenseInfoLength is still 18 and whose
    // transfer length is 0.
    ASSERT_EQ(pt.Send(device_), STATUS_SUCCESS);
    EXPECT_EQ(pt.Header().ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
}

TEST_F(PathDevices, FailuresBeforeTheStorageBecomeStatuses) {
    struct Case {
        mpio::ScsiResult result;
        NTSTATUS expected;
    };
    mpio::ScsiResult down;
    // A link failure is already an NTSTATUS and is expected back unchanged, while the SRB statuses
    // below have to be translated.
    down.linkStatus = STATUS_DEVICE_NOT_CONNECTED;
    mpio::ScsiResult selection;
    selection.srbStatus = SRB_STATUS_SELECTION_TIMEOUT;
    mpio::ScsiResult timeout;
    // The frozen flag is a bit on top of the status code: 0x09 | 0x40 gives 0x49. It has to be
    // masked off before the code is compared, or this case would not map to STATUS_IO_TIMEOUT.
    timeout.srbStatus = SRB_STATUS_TIMEOUT | SRB_STATUS_QUEUE_FROZEN;
    mpio::ScsiResult reset;
    reset.srbStatus = SRB_STATUS_BUS_RESET;
    // The order matters: the reset case runs while the queue is still frozen by the timeout, and
    // the checks after the loop need that freeze to persist.
    const Case cases[] = {{down, STATUS_DEVICE_NOT_CONNECTED},
                          {selection, STATUS_DEVICE_NOT_CONNECTED},
                          {timeout, STATUS_IO_TIMEOUT},
                          {reset, STATUS_BUS_RESET}};
    for (const Case& c : cases) {
        transport_->Answer(c.result);
        PassThrough pt({SCSIOP_TEST_UNIT_READY, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, 0);
        // Starting at 1 shows that the 0 expected below came from the call.
        ULONG_PTR returned = 1;
        EXPECT_EQ(pt.Send(device_, &returned), c.expected);
        EXPECT_EQ(returned, 0u);
    }
    // The timeout froze the port queue until it is released; a release
    // that MPIO fails leaves it frozen.
    EXPECT_TRUE(mpio().QueueFrozen(device_));
    // The injected status stays in force until STATUS_SUCCESS is set again below.
    mpio().FailReleaseQueue(STATUS_DEVICE_BUSY);
    EXPECT_EQ(DsmReleaseQueue(device_), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(mpio().QueueFrozen(device_));
    // Only releases that succeed are counted, so the failed attempt leaves the count at 0.
    EXPECT_EQ(mpio().QueueReleases(device_), 0u);
    mpio().FailReleaseQueue(STATUS_SUCCESS);
    EXPECT_EQ(DsmReleaseQueue(device_), STATUS_SUCCESS);
    EXPECT_FALSE(mpio().QueueFrozen(device_));
    EXPECT_EQ(mpio().QueueReleases(device_), 1u);
    EXPECT_EQ(DsmReleaseQueue(nullptr), STATUS_INVALID_PARAMETER);
    // A non-null address that is no device object has to be told apart from null, which gets a
    // different status.
    int notADevice = 0;
    EXPECT_EQ(DsmReleaseQueue(reinterpret_cast<PDEVICE_OBJECT>(&notADevice)), STATUS_NO_SUCH_DEVICE);
}

TEST_F(PathDevices, MalformedPassThroughIsRefusedWithoutReachingTheStorage) {
    struct Case {
        const char* what;
        std::function<void(SCSI_PASS_THROUGH&)> spoil;
        NTSTATUS expected;
    };
    // Each case spoils one field of a valid 512-byte read, so the status can be traced to that
    // field. The wrapping offsets catch 32-bit sums: 0xFFFFFFF0 + 512 becomes 0x1F0 and 0xFFFFFFFF
    // + 18 becomes 0x11, both of which would seem to lie inside the buffer.
    const Case cases[] = {
        {"length", [](SCSI_PASS_THROUGH& h) { h.Length = 56; }, STATUS_REVISION_MISMATCH},
        {"no cdb", [](SCSI_PASS_THROUGH& h) { h.CdbLength = 0; }, STATUS_INVALID_PARAMETER},
        {"cdb too long", [](SCSI_PASS_THROUGH& h) { h.CdbLength = 17; }, STATUS_INVALID_PARAMETER},
        {"direction", [](SCSI_PASS_THROUGH& h) { h.DataIn = 3; }, STATUS_INVALID_PARAMETER},
        {"data past the buffer", [](SCSI_PASS_THROUGH& h) { h.DataTransferLength = 4096; }, STATUS_INVALID_PARAMETER},
        {"data offset wraps", [](SCSI_PASS_THROUGH& h) { h.DataBufferOffset = 0xFFFFFFF0u; }, STATUS_INVALID_PARAMETER},
        {"data inside the header", [](SCSI_PASS_THROUGH& h) { h.DataBufferOffset = 8; }, STATUS_INVALID_PARAMETER},
        {"sense past the buffer", [](SCSI_PASS_THROUGH& h) { h.SenseInfoOffset = 0xFFFFFFFFu; }, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        PassThrough pt({SCSIOP_READ, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SCSI_IOCTL_DATA_IN, 512);
        SCSI_PASS_THROUGH h = pt.Header();
        c.spoil(h);
        pt.SetHeader(h);
        EXPECT_EQ(pt.Send(device_), c.expected) << c.what;
    }
    // Twenty bytes cannot hold the header. Its Length would read as 0, a revision mismatch, so
    // STATUS_INVALID_PARAMETER shows that the buffer size is checked first.
    std::vector<uint8_t> tiny(20, 0);
    IO_STATUS_BLOCK io{};
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, device_, tiny.data(), tiny.data(), 20, 20, FALSE, &io);
    EXPECT_EQ(io.Status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(transport_->Commands().empty());
}

TEST_F(PathDevices, DirectFormUsesTheBufferHandle) {
    transport_->Answer(mpio::ScsiResult{}, {1, 2, 3, 4});
    std::vector<uint8_t> data(4, 0);
    // The sense array directly follows the header, which makes sizeof(request.header) its offset.
    struct {
        SCSI_PASS_THROUGH_DIRECT header;
        UCHAR sense[SENSE_BUFFER_SIZE];
    } request{};
    request.header.Length = sizeof(request.header);
    request.header.CdbLength = 10;
    request.header.SenseInfoLength = SENSE_BUFFER_SIZE;
    request.header.DataIn = SCSI_IOCTL_DATA_IN;
    request.header.DataTransferLength = 4;
    request.header.SenseInfoOffset = sizeof(request.header);
    // The field takes a 32-bit handle in place of a pointer. The data lands in the vector itself,
    // so the vector must outlive the call, and the handle has to be closed afterwards.
    request.header.DataBuffer = MpioPointerToHandle32(data.data());
    request.header.Cdb[0] = SCSIOP_PERSISTENT_RESERVE_IN;
    IO_STATUS_BLOCK io{};
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH_DIRECT, device_, &request, &request, sizeof(request),
                                      sizeof(request), FALSE, &io);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    EXPECT_EQ(data, (std::vector<uint8_t>{1, 2, 3, 4}));
    // The handle is read from the returned header, so this relies on the reply leaving DataBuffer
    // as it was sent.
    MpioCloseHandle32(request.header.DataBuffer);
    // A closed handle names no buffer.
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH_DIRECT, device_, &request, &request, sizeof(request),
                                      sizeof(request), FALSE, &io);
    EXPECT_EQ(io.Status, STATUS_INVALID_PARAMETER);
}

TEST_F(PathDevices, ScsiAddressComesFromTheTransportInPool) {
    PSCSI_ADDRESS address = nullptr;
    ASSERT_EQ(DsmGetScsiAddress(device_, &address), STATUS_SUCCESS);
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->Length, 8u);
    EXPECT_EQ(address->PortNumber, 2);
    EXPECT_EQ(address->PathId, 0);
    EXPECT_EQ(address->TargetId, 5);
    EXPECT_EQ(address->Lun, 3);
    // The record is a pool allocation under this tag that now belongs to the caller, who frees it
    // with ExFreePool.
    EXPECT_EQ(host_.kernel().OutstandingByTag(MPIO_TAG_SCSI_ADDRESS), 1u);
    ExFreePool(address);

    // The variable still holds the freed pointer from the first call, so the null check below
    // proves that a failing call clears it.
    host_.kernel().FailAllocation(1, MPIO_TAG_SCSI_ADDRESS);
    EXPECT_EQ(DsmGetScsiAddress(device_, &address), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(address, nullptr);
    host_.kernel().ClearAllocationFailures();
    EXPECT_EQ(host_.kernel().OutstandingByTag(MPIO_TAG_SCSI_ADDRESS), 0u);
}

TEST_F(PathDevices, TestUnitReadyOutcomes) {
    struct Case {
        const char* what;
        mpio::ScsiResult result;
        NTSTATUS expected;
    };
    mpio::ScsiResult busy;
    busy.srbStatus = SRB_STATUS_ERROR;
    busy.scsiStatus = SCSISTAT_BUSY;
    mpio::ScsiResult conflict = busy;
    conflict.scsiStatus = SCSISTAT_RESERVATION_CONFLICT;
    mpio::ScsiResult down;
    down.linkStatus = STATUS_DEVICE_NOT_CONNECTED;
    // Unlike a pass-through, DsmSendTUR folds the SCSI status and sense key into its NTSTATUS.
    // Busy and reservation conflict become the same value, so a caller cannot tell them apart.
    const Case cases[] = {
        {"good", mpio::ScsiResult{}, STATUS_SUCCESS},
        {"not ready", CheckCondition(SCSI_SENSE_NOT_READY, 0x04, 0x01), STATUS_DEVICE_NOT_READY},
        {"unit attention", CheckCondition(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0x00), STATUS_IO_DEVICE_ERROR},
        {"busy", busy, STATUS_DEVICE_BUSY},
        {"conflict", conflict, STATUS_DEVICE_BUSY},
        {"link down", down, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (const Case& c : cases) {
        transport_->Answer(c.result);
        EXPECT_EQ(DsmSendTUR(device_), c.expected) << c.what;
    }
    auto commands = transport_->Commands();
    // One command per call, even after a unit attention or a busy status, means that DsmSendTUR
    // does not retry by itself.
    ASSERT_EQ(commands.size(), std::size(cases));
    EXPECT_EQ(commands[0].cdb[0], SCSIOP_TEST_UNIT_READY);
    EXPECT_EQ(commands[0].cdbLength, 6);
    EXPECT_EQ(commands[0].direction, mpio::DataDirection::None);
}

TEST_F(PathDevices, RemovedDeviceAnswersDeletePending) {
    mpio().RemovePathDevice(device_);
    // Nobody holds a reference here, so device_ may serve only as a value to look up and not be
    // used as an object.
    EXPECT_FALSE(mpio().IsPathDevice(device_));
    // The device object itself is gone once nobody references it; a driver
    // that still holds it gets STATUS_DELETE_PENDING.
    PDEVICE_OBJECT held = mpio().AddPathDevice(transport_);
    // The reference must be taken before the removal; it keeps the object valid for the call
    // below.
    ObReferenceObject(held);
    mpio().RemovePathDevice(held);
    EXPECT_EQ(DsmSendTUR(held), STATUS_DELETE_PENDING);
    ObDereferenceObject(held);
    // The removed device is refused before anything reaches the transport.
    EXPECT_TRUE(transport_->Commands().empty());
}

}  // namespace
}  // namespace mpio_test
