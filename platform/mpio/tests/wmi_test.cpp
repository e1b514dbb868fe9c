// MPIO as a WMI provider: the DSM's per-LUN classes once per multipath disk
// with the disk's DSM identifiers, its driver-wide classes once, and MPIO's
// own classes, read and set through the host's data-block interface.
#include <gtest/gtest.h>

#include <cstring>

#include "engine_fixture.h"
#include "kernel/wmi_blocks.h"
#include "kernel/wmilib.h"
#include "mpio/mpio_wmi.h"

namespace {

using engine_test::EngineTest;
using engine_test::FakeDsm;
using engine_test::Request;
using engine_test::Verdict;

const GUID kPerLunA = {0xA0000001, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kPerLunB = {0xB0000002, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kDriverWide = {0xC0000003, 1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};

std::vector<uint8_t> U32(ULONG v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& more) { to.insert(to.end(), more.begin(), more.end()); }
// A block string as hand-written: the byte count, then UTF-16LE.
std::vector<uint8_t> Str(const std::u16string& s) {
    std::vector<uint8_t> b{uint8_t(s.size() * 2), uint8_t((s.size() * 2) >> 8)};
    for (char16_t c : s) {
        b.push_back(uint8_t(c));
        b.push_back(uint8_t(c >> 8));
    }
    return b;
}

// The DSM's WMI callbacks: GUID A answers the DSM identifiers it was given
// (their count, then each path's identifier); GUID B needs 5000 bytes; the
// driver-wide GUID answers how many identifiers it got (none). Method 1 of
// A echoes its input after the identifier count.
struct DsmWmi {
    static inline int queriesOfB = 0;
    static inline std::vector<uint8_t> lastSet;

    static NTSTATUS Query(PVOID, PDSM_IDS ids, PIRP, ULONG guidIndex, ULONG, ULONG, PULONG lengths, ULONG avail,
                          PUCHAR buffer, PULONG length) {
        if (guidIndex == 1) {
            ++queriesOfB;
            *length = 5000;
            if (avail < 5000) return STATUS_BUFFER_TOO_SMALL;
            std::memset(buffer, 0xBB, 5000);
            lengths[0] = 5000;
            return STATUS_SUCCESS;
        }
        std::vector<uint8_t> block = U32(ids->Count);
        for (ULONG i = 0; i < ids->Count; ++i) Append(block, U32(static_cast<FakeDsm::Path*>(ids->IdList[i])->pathId));
        *length = static_cast<ULONG>(block.size());
        if (avail < block.size()) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(buffer, block.data(), block.size());
        lengths[0] = *length;
        return STATUS_SUCCESS;
    }
    static NTSTATUS Set(PVOID, PDSM_IDS ids, PIRP, ULONG, ULONG, ULONG size, PUCHAR buffer) {
        lastSet = U32(ids->Count);
        lastSet.insert(lastSet.end(), buffer, buffer + size);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Method(PVOID, PDSM_IDS ids, PIRP, ULONG, ULONG, ULONG methodId, ULONG in, PULONG out,
                           PUCHAR buffer) {
        if (methodId != 1) return STATUS_WMI_ITEMID_NOT_FOUND;
        if (*out < in + 4) {
            *out = in + 4;
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memmove(buffer + 4, buffer, in);
        std::memcpy(buffer, U32(ids->Count).data(), 4);
        *out = in + 4;
        return STATUS_SUCCESS;
    }
};

DSM_WMI_GUIDREGINFO gPerLun[] = {{&kPerLunA, 1, 0}, {&kPerLunB, 1, 0}};
DSM_WMI_GUIDREGINFO gGlobal[] = {{&kDriverWide, 1, 0}};
const char16_t kDsmKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\fakedsm";

// A report with the identification texts MPIO names the disk's instance by.
mpio::DeviceReport Report(PDEVICE_OBJECT device, const std::string& serial) {
    mpio::DeviceReport report;
    report.device = device;
    report.descriptor.assign(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), 0);
    auto add = [&](const std::string& text) {
        const ULONG at = static_cast<ULONG>(report.descriptor.size());
        report.descriptor.insert(report.descriptor.end(), text.begin(), text.end());
        report.descriptor.push_back(0);
        return at;
    };
    const ULONG vendor = add("KORVEL  ");
    const ULONG product = add("LUN  X          ");
    const ULONG revision = add("7310");
    const ULONG s = add(serial);
    auto* d = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(report.descriptor.data());
    d->Size = static_cast<ULONG>(report.descriptor.size());
    d->VendorIdOffset = vendor;
    d->ProductIdOffset = product;
    d->ProductRevisionOffset = revision;
    d->SerialNumberOffset = s;
    return report;
}

class MpioWmiTest : public EngineTest {
protected:
    void SetUp() override {
        DsmWmi::queriesOfB = 0;
        DSM_WMILIB_CONTEXT perLun{2, gPerLun, {}, {}, DsmWmi::Query, DsmWmi::Set, DsmWmi::Method, nullptr};
        DSM_WMILIB_CONTEXT global{1, gGlobal, {}, {}, DsmWmi::Query, DsmWmi::Set, nullptr, nullptr};
        RtlInitUnicodeString(&perLun.RegistryPath, kDsmKey);
        RtlInitUnicodeString(&perLun.MofResourceName, u"FAKE_MOF");
        dsm_.SetWmi(perLun, global);
        EngineTest::SetUp();
    }
    std::shared_ptr<engine_test::Target> Path(const std::string& serial, UCHAR target) {
        auto& lun = luns_[serial];
        if (!lun) lun = std::make_shared<engine_test::Lun>();
        auto t = std::make_shared<engine_test::Target>(mpio::ScsiIdentity{3, 0, target, 7}, lun);
        PDEVICE_OBJECT device = mpio_->AddPathDevice(t);
        EXPECT_EQ(mpio_->Disks().Arrive(Report(device, serial)), STATUS_SUCCESS);
        devices_.push_back(device);
        targets_.push_back(t);
        return t;
    }
    kernel::WmiBlocks& wmi() { return *host_.binding().wmiBlocks; }
    std::vector<uint8_t> Single(const GUID& guid, const std::u16string& name) {
        std::vector<uint8_t> out;
        EXPECT_EQ(wmi().QuerySingleInstance(guid, name, &out), STATUS_SUCCESS);
        return out;
    }
};

const std::u16string kDisk0 = u"MPIO\\Disk&Ven_KORVEL&Prod_LUN__X&Rev_7310\\0&0&5331_0";
const std::u16string kDisk1 = u"MPIO\\Disk&Ven_KORVEL&Prod_LUN__X&Rev_7310\\1&0&5332_0";

TEST_F(MpioWmiTest, EachDiskIsOneInstanceOfEachPerLunGuidWithItsOwnDsmIds) {
    Path("S1", 1);
    Path("S1", 2);
    Path("S2", 3);
    std::vector<kernel::WmiBlockInstance> all;
    ASSERT_EQ(wmi().QueryAllData(kPerLunA, &all), STATUS_SUCCESS);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].instanceName, kDisk0);
    EXPECT_EQ(all[1].instanceName, kDisk1);
    std::vector<uint8_t> first = U32(2);
    Append(first, U32(0x101));
    Append(first, U32(0x102));
    EXPECT_EQ(all[0].data, first);
    std::vector<uint8_t> second = U32(1);
    Append(second, U32(0x103));
    EXPECT_EQ(all[1].data, second);
    EXPECT_EQ(Single(kPerLunA, kDisk1), second);

    // The driver-wide class: one instance, no DSM identifiers.
    ASSERT_EQ(wmi().QueryAllData(kDriverWide, &all), STATUS_SUCCESS);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].instanceName, u"MPIO\\DSM\\Engine test DSM_0");
    EXPECT_EQ(all[0].data, U32(0));

    // A path leaving is no longer listed; a disk leaving takes its instances.
    Depart(1);
    EXPECT_EQ(Single(kPerLunA, kDisk0), (std::vector<uint8_t>{1, 0, 0, 0, 0x01, 0x01, 0, 0}));
    Depart(1);
    ASSERT_EQ(wmi().QueryAllData(kPerLunA, &all), STATUS_SUCCESS);
    ASSERT_EQ(all.size(), 1u);
    std::vector<uint8_t> out;
    EXPECT_EQ(wmi().QuerySingleInstance(kPerLunA, kDisk1, &out), STATUS_WMI_INSTANCE_NOT_FOUND);
}

TEST_F(MpioWmiTest, ABlockTooBigForTheFirstBufferIsAskedForAgainAtItsSize) {
    Path("S1", 1);
    std::vector<uint8_t> out = Single(kPerLunB, kDisk0);
    EXPECT_EQ(out, std::vector<uint8_t>(5000, 0xBB));
    EXPECT_EQ(DsmWmi::queriesOfB, 2);
}

TEST_F(MpioWmiTest, SetsAndMethodsReachTheDsmWithTheDisksIds) {
    Path("S1", 1);
    Path("S1", 2);
    const uint8_t data[] = {9, 8, 7};
    ASSERT_EQ(wmi().SetSingleInstance(kPerLunA, kDisk0, data), STATUS_SUCCESS);
    EXPECT_EQ(DsmWmi::lastSet, (std::vector<uint8_t>{2, 0, 0, 0, 9, 8, 7}));
    std::vector<uint8_t> out;
    ASSERT_EQ(wmi().ExecuteMethod(kPerLunA, kDisk0, 1, data, 0, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, (std::vector<uint8_t>{2, 0, 0, 0, 9, 8, 7}));
    EXPECT_EQ(wmi().ExecuteMethod(kPerLunA, kDisk0, 2, data, 4, &out), STATUS_WMI_ITEMID_NOT_FOUND);
    // MPIO's own per-disk class takes no set and has no method.
    EXPECT_EQ(wmi().SetSingleInstance(mpio::kMpioGetDescriptorGuid, kDisk0, data), STATUS_WMI_READ_ONLY);
    EXPECT_EQ(wmi().ExecuteMethod(mpio::kMpioGetDescriptorGuid, kDisk0, 1, data, 4, &out),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(MpioWmiTest, MpioClassesDescribeTheDisksAndTheirPaths) {
    Path("S1", 1);
    Path("S1", 2);
    Path("S2", 3);
    // MPIO_DISK_INFO: the count, then per disk NumberPaths, SerialNumber, DsmName.
    std::vector<uint8_t> disks = U32(2);
    Append(disks, U32(2));
    Append(disks, Str(u"S1"));
    Append(disks, Str(u"Engine test DSM"));
    disks.resize(48, 0);  // the next drive starts on a multiple of 4
    Append(disks, U32(1));
    Append(disks, Str(u"S2"));
    Append(disks, Str(u"Engine test DSM"));
    ASSERT_EQ(disks.size(), 90u);
    EXPECT_EQ(Single(mpio::kMpioDiskInfoGuid, MPIO_CONTROL_INSTANCE), disks);

    // MPIO_GET_DESCRIPTOR of the first disk: NumberPdos, DeviceName, then
    // each path's identifier (on a multiple of 8) and SCSI address.
    std::vector<uint8_t> descriptor = U32(2);
    Append(descriptor, Str(u"MPIO Disk0"));
    descriptor.resize(32, 0);
    Append(descriptor, {0x01, 0x01, 0, 0, 0, 0, 0, 0, 3, 0, 1, 7});
    descriptor.resize(48, 0);
    Append(descriptor, {0x02, 0x01, 0, 0, 0, 0, 0, 0, 3, 0, 2, 7});
    EXPECT_EQ(Single(mpio::kMpioGetDescriptorGuid, kDisk0), descriptor);

    // The fake DSM reports no controller.
    EXPECT_EQ(Single(mpio::kMpioControllerConfigurationGuid, MPIO_CONTROL_INSTANCE), U32(0));
    const uint8_t data[] = {0, 0, 0, 0};
    EXPECT_EQ(wmi().SetSingleInstance(mpio::kMpioDiskInfoGuid, MPIO_CONTROL_INSTANCE, data), STATUS_WMI_READ_ONLY);

    // Both MOF resources are known by their providers' service keys.
    IoAddImageResourceSim(kDsmKey, u"FAKE_MOF", "class FAKE {};");
    bool mpioMof = false, dsmMof = false;
    for (const auto& r : wmi().MofResources()) {
        mpioMof |= r.resourceName == MPIO_MOF_RESOURCE_NAME && r.text.find("class MPIO_TIMERS_COUNTERS") != std::string::npos;
        dsmMof |= r.resourceName == u"FAKE_MOF";
    }
    EXPECT_TRUE(mpioMof);
    EXPECT_TRUE(dsmMof);
}

TEST_F(MpioWmiTest, TimersAreReadFromAndSetIntoTheRequestEngine) {
    auto t = Path("S1", 1);
    // The engine as a fresh MPIO has it: 3 retries, no verification, no hold.
    std::vector<uint8_t> block = U32(0);
    for (ULONG v : {30u, 0u, 3u, 0u}) Append(block, U32(v));
    EXPECT_EQ(Single(mpio::kMpioTimersCountersGuid, MPIO_CONTROL_INSTANCE), block);

    std::vector<uint8_t> set;
    for (ULONG v : {1u, 5u, 7u, 2u, 4u}) Append(set, U32(v));
    ASSERT_EQ(wmi().SetSingleInstance(mpio::kMpioTimersCountersGuid, MPIO_CONTROL_INSTANCE, set), STATUS_SUCCESS);
    EXPECT_EQ(Single(mpio::kMpioTimersCountersGuid, MPIO_CONTROL_INSTANCE), set);
    const mpio::EngineOptions o = engine().Options();
    EXPECT_EQ(o.recoveryPeriodMs, 5000u);
    EXPECT_EQ(o.noPathHoldMs, 7000u);
    EXPECT_EQ(o.retryLimit, 2u);
    EXPECT_EQ(o.retryIntervalSeconds, 4u);

    // A request the DSM keeps asking to retry, without an interval of its
    // own: two counted retries, each after RetryInterval seconds.
    dsm_.interpret = [](const SCSI_REQUEST_BLOCK*, NTSTATUS) { return Verdict{0, TRUE, 0}; };
    t->Fail(engine_test::SrbOnly(SRB_STATUS_BUSY));
    Request r;
    r.ReadWrite(false, 0, 1);
    const LONGLONG before = Clock();
    const int commands = t->Commands();
    EXPECT_FALSE(NT_SUCCESS(Send(r)));
    EXPECT_EQ(t->Commands() - commands, 3);
    EXPECT_EQ(Clock() - before, 8 * 10000000LL);
    t->Clear();

    // Bad sets change nothing.
    const std::vector<uint8_t> shortBlock(16, 0);
    EXPECT_EQ(wmi().SetSingleInstance(mpio::kMpioTimersCountersGuid, MPIO_CONTROL_INSTANCE, shortBlock),
              STATUS_WMI_SET_FAILURE);
    std::vector<uint8_t> noPeriod;
    for (ULONG v : {1u, 0u, 7u, 2u, 4u}) Append(noPeriod, U32(v));
    EXPECT_EQ(wmi().SetSingleInstance(mpio::kMpioTimersCountersGuid, MPIO_CONTROL_INSTANCE, noPeriod),
              STATUS_WMI_SET_FAILURE);
    EXPECT_EQ(Single(mpio::kMpioTimersCountersGuid, MPIO_CONTROL_INSTANCE), set);

    // Periods are used up to a day; verification off keeps its period.
    std::vector<uint8_t> huge;
    for (ULONG v : {0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 1u, 0xFFFFFFFFu}) Append(huge, U32(v));
    ASSERT_EQ(wmi().SetSingleInstance(mpio::kMpioTimersCountersGuid, MPIO_CONTROL_INSTANCE, huge), STATUS_SUCCESS);
    std::vector<uint8_t> capped = U32(0);
    for (ULONG v : {86400u, 86400u, 1u, 86400u}) Append(capped, U32(v));
    EXPECT_EQ(Single(mpio::kMpioTimersCountersGuid, MPIO_CONTROL_INSTANCE), capped);
    EXPECT_EQ(engine().Options().recoveryPeriodMs, 0u);
    // Back to no hold, so that the teardown's requests fail at once.
    mpio::MpioTimers quiet;
    quiet.RetryCount = 3;
    mpio_->SetTimers(quiet);
}

TEST_F(MpioWmiTest, ADiskThatGoesTakesItsClassesAlong) {
    Path("S1", 1);
    auto has = [this](const GUID& g) {
        for (const GUID& x : wmi().Guids())
            if (x == g) return true;
        return false;
    };
    EXPECT_TRUE(has(kPerLunA));
    EXPECT_TRUE(has(kDriverWide));
    EXPECT_TRUE(has(mpio::kMpioTimersCountersGuid));
    mpio_->Disks().Depart(devices_[0]);
    devices_.clear();
    EXPECT_FALSE(has(kPerLunA));
    EXPECT_FALSE(has(mpio::kMpioGetDescriptorGuid));
    EXPECT_TRUE(has(kDriverWide));
}

}  // namespace
