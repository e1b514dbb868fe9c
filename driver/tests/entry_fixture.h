// The driver loaded on a test host with MPIO, and path devices whose
// targets the test scripts: TEST UNIT READY answers come from a script
// (GOOD when it is empty), REPORT TARGET PORT GROUPS from group states the
// test sets, standard INQUIRY with the TPGS bits of the path's shape, any
// command from a handler the test installs; everything else answers GOOD. Paths are claimed through MPIO's
// own claim order, or handed to the entry points one by one.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsm_entry.h"
#include "dsm_fixture.h"
#include "dsm_lb.h"
#include "mpio/claim.h"
#include "mpio/transport.h"

namespace entry_test {

// ---------------------------------------------------------------- answers

inline mpio::ScsiResult Good() { return {}; }
inline mpio::ScsiResult Busy() {
    mpio::ScsiResult r;
    r.srbStatus = SRB_STATUS_ERROR;
    r.scsiStatus = SCSISTAT_BUSY;
    return r;
}
inline mpio::ScsiResult Check(UCHAR key, UCHAR asc, UCHAR ascq) {
    mpio::ScsiResult r;
    r.srbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    r.scsiStatus = SCSISTAT_CHECK_CONDITION;
    r.sense.assign(18, 0);
    BuildFixedSense(reinterpret_cast<SENSE_DATA*>(r.sense.data()), key, asc, ascq);
    return r;
}
inline mpio::ScsiResult NotReady() { return Check(SCSI_SENSE_NOT_READY, 0x04, 0x01); }
// A request that never reached the storage: the port's status.
inline mpio::ScsiResult Link(NTSTATUS status) {
    mpio::ScsiResult r;
    r.linkStatus = status;
    return r;
}

// Group states the targets report, by target port group id.
struct Groups {
    std::mutex mu;
    std::map<uint16_t, uint8_t> states{{1, 0}, {2, 1}, {3, 0}};
};

class FakeTarget : public mpio::PathTransport {
public:
    using Handler = std::function<std::optional<mpio::ScsiResult>(const mpio::ScsiCommand&)>;

    FakeTarget(mpio::ScsiIdentity id, std::shared_ptr<Groups> groups, UCHAR tpgs = 0x10)
        : id_(id), groups_(std::move(groups)), tpgs_(tpgs) {}

    mpio::ScsiResult Execute(const mpio::ScsiCommand& command) override {
        ++commands_;
        Handler handler;
        {
            std::lock_guard lock(mu_);
            if (linkDown_) return Link(STATUS_DEVICE_NOT_CONNECTED);
            handler = handler_;
        }
        // The test's handler runs without the target's lock: it may block.
        if (handler) {
            if (std::optional<mpio::ScsiResult> r = handler(command)) return *r;
        }
        std::lock_guard lock(mu_);
        if (command.cdb[0] == SCSIOP_TEST_UNIT_READY) {
            ++turs_;
            if (turScript_.empty()) return Good();
            mpio::ScsiResult r = turScript_.front();
            if (!turForever_ || turScript_.size() > 1) turScript_.pop_front();
            return r;
        }
        if (command.cdb[0] == SCSIOP_MAINTENANCE_IN) return GroupsAnswer(command);
        if (command.cdb[0] == SCSIOP_INQUIRY && !(command.cdb[1] & 1)) return Data(command, {0, 0, 5, 2, 91, tpgs_});
        return Good();
    }
    // Answers the commands it returns a result for; null restores the defaults.
    void SetHandler(Handler handler) {
        std::lock_guard lock(mu_);
        handler_ = std::move(handler);
    }
    // GOOD with these bytes (at most what was asked).
    static mpio::ScsiResult Data(const mpio::ScsiCommand& command, const std::vector<uint8_t>& bytes) {
        mpio::ScsiResult r;
        const size_t n = std::min(bytes.size(), command.data.size());
        std::copy(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n), command.data.begin());
        r.bytesTransferred = static_cast<uint32_t>(n);
        return r;
    }
    mpio::ScsiIdentity Identity() const override { return id_; }

    // The next TEST UNIT READY commands get these answers in order; with
    // forever the last one stays.
    void ScriptTur(std::vector<mpio::ScsiResult> answers, bool forever = false) {
        std::lock_guard lock(mu_);
        turScript_.assign(answers.begin(), answers.end());
        turForever_ = forever;
    }
    void SetLinkDown(bool down) {
        std::lock_guard lock(mu_);
        linkDown_ = down;
    }
    int Turs() const { return turs_; }
    int Commands() const { return commands_; }

private:
    mpio::ScsiResult GroupsAnswer(const mpio::ScsiCommand& command) {
        std::vector<uint8_t> d(4, 0);
        {
            std::lock_guard lock(groups_->mu);
            for (auto [id, state] : groups_->states) {
                uint8_t g[8] = {state, 0x0F, uint8_t(id >> 8), uint8_t(id), 0, 0, 0, 0};
                d.insert(d.end(), g, g + 8);
            }
        }
        CdbPutBe32(d.data(), static_cast<ULONG>(d.size() - 4));
        mpio::ScsiResult r;
        const size_t n = std::min<size_t>(d.size(), command.data.size());
        std::copy(d.begin(), d.begin() + static_cast<ptrdiff_t>(n), command.data.begin());
        r.bytesTransferred = static_cast<uint32_t>(n);
        return r;
    }

    mpio::ScsiIdentity id_;
    std::shared_ptr<Groups> groups_;
    UCHAR tpgs_;
    Handler handler_;
    std::mutex mu_;
    std::deque<mpio::ScsiResult> turScript_;
    bool turForever_ = false;
    bool linkDown_ = false;
    std::atomic<int> turs_{0};
    std::atomic<int> commands_{0};
};

// ---------------------------------------------------------------- reports

struct PathSpec {
    std::string serial;
    UCHAR port = 2, bus = 0, target = 0, lun = 0;
    ULONG busType = BusTypeFibre;
    int group = 1;  // target port group in the identifier list; 0: none listed and no ALUA
    std::string vendor = "KORVEL  ";
    std::string product = "LUN             ";
    bool hasSerial = true;
};

inline std::vector<uint8_t> Descriptor(const PathSpec& shape) {
    return dsm_test::MakeDescriptor({shape.serial, shape.hasSerial, shape.busType, shape.vendor, shape.product});
}

// The identifier list: a vendor identifier, then the target port group.
inline std::vector<uint8_t> Identifiers(const PathSpec& shape) {
    std::vector<uint8_t> bytes(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers), 0);
    ULONG count = 0;
    auto add = [&](ULONG type, ULONG association, std::vector<uint8_t> value, bool last) {
        const size_t at = bytes.size();
        const size_t size = (offsetof(STORAGE_IDENTIFIER, Identifier) + value.size() + 3) & ~size_t{3};
        bytes.resize(at + size, 0);
        auto* id = reinterpret_cast<STORAGE_IDENTIFIER*>(bytes.data() + at);
        id->CodeSet = StorageIdCodeSetBinary;
        id->Type = type;
        id->IdentifierSize = static_cast<USHORT>(value.size());
        id->NextOffset = last ? 0 : static_cast<USHORT>(size);
        id->Association = association;
        std::copy(value.begin(), value.end(), bytes.begin() + static_cast<ptrdiff_t>(at + offsetof(STORAGE_IDENTIFIER, Identifier)));
        ++count;
    };
    std::string t10 = shape.vendor + shape.serial;
    add(StorageIdTypeVendorId, StorageIdAssocDevice, std::vector<uint8_t>(t10.begin(), t10.end()), shape.group == 0);
    if (shape.group != 0)
        add(StorageIdTypeTargetPortGroup, StorageIdAssocPort, {0, 0, uint8_t(shape.group >> 8), uint8_t(shape.group)}, true);
    auto* list = reinterpret_cast<STORAGE_DEVICE_ID_DESCRIPTOR*>(bytes.data());
    list->Version = sizeof(STORAGE_DEVICE_ID_DESCRIPTOR);
    list->Size = static_cast<ULONG>(bytes.size());
    list->NumberOfIdentifiers = count;
    return bytes;
}

// ---------------------------------------------------------------- fixture

struct Path {
    PDEVICE_OBJECT device = nullptr;
    std::shared_ptr<FakeTarget> target;
    PDSM_DEVICE dsm = nullptr;  // the DSM identifier
    ULONG pathId = 0;
};

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        dsm_.SetParameter("EventLogLevel", 3);
        ASSERT_EQ(dsm_.Start(), STATUS_SUCCESS);
        ctx_ = dsm_.Context();
        dsm_.ClearEvents();
    }

    // A path device behind a scripted target.
    Path Device(const PathSpec& shape) {
        Path p;
        p.target = std::make_shared<FakeTarget>(mpio::ScsiIdentity{shape.port, shape.bus, shape.target, shape.lun}, groups_,
                                                shape.group != 0 ? UCHAR{0x10} : UCHAR{0});
        p.device = dsm_.mpio().AddPathDevice(p.target);
        return p;
    }

    // Claims a path through MPIO's claim order; the path's record is
    // looked up by its DSM ID afterwards.
    Path Claim(const PathSpec& shape, NTSTATUS expected = STATUS_SUCCESS) {
        Path p = Device(shape);
        mpio::DeviceReport report{p.device, nullptr, Descriptor(shape), Identifiers(shape)};
        EXPECT_EQ(dsm_.mpio().Disks().Arrive(report), expected);
        mpio::DiskPath found;
        if (dsm_.mpio().Disks().FindDevice(p.device, nullptr, &found)) {
            p.dsm = static_cast<PDSM_DEVICE>(found.dsmId);
            p.pathId = found.pathId;
        }
        return p;
    }

    // Hands the device to DsmInquireDriver alone.
    NTSTATUS Inquire(Path& p, const PathSpec& shape) {
        auto descriptor = Descriptor(shape);
        auto ids = Identifiers(shape);
        PVOID id = nullptr;
        NTSTATUS status = DsmInquireDriver(ctx_, p.device, nullptr,
                                           reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(descriptor.data()),
                                           reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(ids.data()), &id);
        p.dsm = static_cast<PDSM_DEVICE>(id);
        return status;
    }

    // Under the lock, as the driver's own callers do.
    template <typename F>
    auto Locked(F f) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&ctx_->SpinLock, &lock);
        auto result = f();
        KeReleaseInStackQueuedSpinLock(&lock);
        return result;
    }

    LONG State(const Path& p) {
        return Locked([&] { return p.dsm->PathState; });
    }

    size_t Count(uint32_t id) {
        size_t n = 0;
        for (uint32_t e : dsm_.EventIds()) n += e == id;
        return n;
    }
    const dsm_test::DriverEvent* Last(uint32_t id) {
        events_ = dsm_.Events();
        for (auto it = events_.rbegin(); it != events_.rend(); ++it)
            if (it->id == id) return &*it;
        return nullptr;
    }
    static PVOID PathIdArg(ULONG id) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(id)); }
    static std::u16string Hex(ULONG value) {
        WCHAR text[9];
        DsmFormatHex32(text, value);
        return text;
    }

    dsm_test::DsmHost dsm_;
    std::shared_ptr<Groups> groups_ = std::make_shared<Groups>();
    PDSM_CONTEXT ctx_ = nullptr;
    std::vector<dsm_test::DriverEvent> events_;
};

}  // namespace entry_test
