// The kernel's WMI: a device registers a WMILIB context and answers the
// data-block requests of the host's WmiBlocks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "kernel/test_host.h"
#include "kernel/wmi_blocks.h"
#include "kernel/wmilib.h"

namespace {

// The two GUIDs differ in their first field alone. The WmiTest fixture registers kCounter and
// leaves kOther unknown, so kOther stands for a missing block there; the rundown test registers
// kOther through gSlowGuids.
const GUID kCounter = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const GUID kOther = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// A provider of two instances of kCounter: instance i is (i + 1) x `size`
// bytes of value `fill`; a set stores the fill byte; method 1 doubles the
// input's first byte into a 2-byte answer.
struct Provider {
    // The state is static because the WMILIB callbacks are plain function pointers that receive no
    // user context. SetUp resets all three values, since a test that changes them would otherwise
    // affect the next.
    static inline ULONG size = 4;
    static inline UCHAR fill = 0xAB;
    static inline int queries = 0;

    static NTSTATUS RegInfo(PDEVICE_OBJECT, PULONG flags, PUNICODE_STRING name, PUNICODE_STRING* path,
                            PUNICODE_STRING mof, PDEVICE_OBJECT* pdo) {
        // The caller gets a pointer to this string and reads it after the return, so it must be
        // static; name and mof are filled in the caller's own storage.
        static UNICODE_STRING service;
        RtlInitUnicodeString(&service, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\counter");
        *flags = WMIREG_FLAG_INSTANCE_BASENAME;
        RtlInitUnicodeString(name, u"Counter\\Dev");
        RtlInitUnicodeString(mof, u"COUNTER_MOF");
        *path = &service;
        *pdo = nullptr;
        return STATUS_SUCCESS;
    }
    static NTSTATUS Query(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG index, ULONG count, PULONG lengths,
                          ULONG avail, PUCHAR buffer) {
        ++queries;
        EXPECT_EQ(guidIndex, 0u);
        ULONG need = 0;
        // Each instance starts on an 8-byte boundary, so the running total is rounded up before
        // the next length is added. With size 4, index 0 and count 2: 0 + 4 = 4, rounded to 8, + 8
        // = 16.
        for (ULONG i = 0; i < count; ++i) need = ((need + 7) & ~7u) + (index + i + 1) * size;
        // The size check comes before any write, and the needed size goes back with the failure so
        // that the caller can retry with a buffer that fits.
        if (avail < need) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, need, 0);
        ULONG at = 0;
        for (ULONG i = 0; i < count; ++i) {
            // This rounding has to match the sizing loop, or the writes could run past the size
            // that was checked against avail. The padding bytes themselves are left unwritten.
            at = (at + 7) & ~7u;
            lengths[i] = (index + i + 1) * size;
            std::memset(buffer + at, fill, lengths[i]);
            at += lengths[i];
        }
        return WmiCompleteRequest(device, irp, STATUS_SUCCESS, at, 0);
    }
    static NTSTATUS Set(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG bytes, PUCHAR buffer) {
        if (bytes < 1) return WmiCompleteRequest(device, irp, STATUS_WMI_SET_FAILURE, 0, 0);
        // The instance index is ignored: fill is shared, so a set on one instance changes what
        // both return. The length check above keeps an empty set from reading buffer[0].
        fill = buffer[0];
        return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, 0);
    }
    static NTSTATUS Method(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG methodId, ULONG in, ULONG out,
                           PUCHAR buffer) {
        // The order of the checks decides the status: an unknown id wins over bad sizes, and a
        // short output buffer wins over missing input.
        if (methodId != 1) return WmiCompleteRequest(device, irp, STATUS_WMI_ITEMID_NOT_FOUND, 0, 0);
        if (out < 2) return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, 2, 0);
        if (in < 1) return WmiCompleteRequest(device, irp, STATUS_INVALID_PARAMETER, 0, 0);
        // Input and output share one buffer, so the input byte is read before the answer
        // overwrites it. The doubled value is cut to a byte: 21 gives 42, 200 gives 144.
        const UCHAR v = buffer[0];
        buffer[0] = static_cast<UCHAR>(v * 2);
        buffer[1] = 0x5A;
        return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 2, 0);
    }
};

// Two instances and no flags. The table is not const because a test changes the count to 3 to try
// an update, then puts it back for the tests that share it.
WMIGUIDREGINFO gGuids[] = {{&kCounter, 2, 0}};
WMILIB_CONTEXT gLib = {1, gGuids, Provider::RegInfo, Provider::Query, Provider::Set, Provider::Method};

class WmiTest : public ::testing::Test {
protected:
    void SetUp() override {
        Provider::size = 4;
        Provider::fill = 0xAB;
        Provider::queries = 0;
        ASSERT_EQ(IoCreateDeviceSim(nullptr, nullptr, nullptr, &device_), STATUS_SUCCESS);
        device_->WmiLibInfo = &gLib;
        ASSERT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
    }
    void TearDown() override {
        // A null device means that SetUp failed to create one or that the test already deleted it.
        // The registration is withdrawn before the device it points to goes away.
        if (device_) {
            IoWMIRegistrationControl(device_, WMIREG_ACTION_DEREGISTER);
            IoDeleteDevice(device_);
        }
    }
    kernel::WmiBlocks& wmi() { return *host_.binding().wmiBlocks; }

    kernel::TestHost host_{"wmihost"};
    PDEVICE_OBJECT device_ = nullptr;
};

TEST_F(WmiTest, QueriesReachTheRegisteredDeviceWithItsInstanceNames) {
    EXPECT_EQ(wmi().Guids(), std::vector<GUID>{kCounter});
    std::vector<kernel::WmiBlockInstance> all;
    ASSERT_EQ(wmi().QueryAllData(kCounter, &all), STATUS_SUCCESS);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].instanceName, u"Counter\\Dev_0");
    EXPECT_EQ(all[0].data, std::vector<uint8_t>(4, 0xAB));
    EXPECT_EQ(all[1].instanceName, u"Counter\\Dev_1");
    EXPECT_EQ(all[1].data, std::vector<uint8_t>(8, 0xAB));

    std::vector<uint8_t> one;
    ASSERT_EQ(wmi().QuerySingleInstance(kCounter, u"Counter\\Dev_1", &one), STATUS_SUCCESS);
    EXPECT_EQ(one.size(), 8u);
    EXPECT_EQ(wmi().QuerySingleInstance(kCounter, u"Counter\\Dev_2", &one), STATUS_WMI_INSTANCE_NOT_FOUND);
    // The suffix must be spelled exactly: 01 would parse as instance 1, yet it is not that
    // instance's name.
    EXPECT_EQ(wmi().QuerySingleInstance(kCounter, u"Counter\\Dev_01", &one), STATUS_WMI_INSTANCE_NOT_FOUND);
    EXPECT_EQ(wmi().QuerySingleInstance(kOther, u"Counter\\Dev_0", &one), STATUS_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(wmi().QueryAllData(kOther, &all), STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(WmiTest, ABufferTooSmallIsAskedAgainAtTheSizeTheProviderGives) {
    Provider::size = 3000;  // the two instances need 3000 + 6000 after padding
    std::vector<kernel::WmiBlockInstance> all;
    ASSERT_EQ(wmi().QueryAllData(kCounter, &all), STATUS_SUCCESS);
    // The first call is refused and reports 9000 bytes, and the second succeeds at that size.
    EXPECT_EQ(Provider::queries, 2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].data.size(), 6000u);
    // The next query starts at the size the provider needed.
    ASSERT_EQ(wmi().QueryAllData(kCounter, &all), STATUS_SUCCESS);
    EXPECT_EQ(Provider::queries, 3);
}

TEST_F(WmiTest, SetsAndMethodsGoToTheInstance) {
    const uint8_t value[] = {0x42};
    ASSERT_EQ(wmi().SetSingleInstance(kCounter, u"Counter\\Dev_0", value), STATUS_SUCCESS);
    std::vector<uint8_t> one;
    ASSERT_EQ(wmi().QuerySingleInstance(kCounter, u"Counter\\Dev_0", &one), STATUS_SUCCESS);
    EXPECT_EQ(one, std::vector<uint8_t>(4, 0x42));
    EXPECT_EQ(wmi().SetSingleInstance(kCounter, u"Counter\\Dev_0", {}), STATUS_WMI_SET_FAILURE);

    // An out size of 0 is raised to the size the method asks for.
    std::vector<uint8_t> out;
    const uint8_t in[] = {21};
    // The provider refuses the zero-byte buffer and asks for 2, and the caller is spared the
    // retry.
    ASSERT_EQ(wmi().ExecuteMethod(kCounter, u"Counter\\Dev_1", 1, in, 0, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, (std::vector<uint8_t>{42, 0x5A}));
    EXPECT_EQ(wmi().ExecuteMethod(kCounter, u"Counter\\Dev_1", 7, in, 4, &out), STATUS_WMI_ITEMID_NOT_FOUND);
    EXPECT_EQ(wmi().ExecuteMethod(kCounter, u"Counter\\Dev_1", 1, {}, 4, &out), STATUS_INVALID_PARAMETER);
}

TEST_F(WmiTest, RegistrationControlChecksItsDeviceAndAction) {
    EXPECT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_REGISTER), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(IoWMIRegistrationControl(device_, 99), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(IoWMIRegistrationControl(nullptr, WMIREG_ACTION_REGISTER), STATUS_INVALID_PARAMETER);

    // An update reads the GUID list again.
    gGuids[0].InstanceCount = 3;
    EXPECT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_UPDATE_GUIDS), STATUS_SUCCESS);
    std::vector<kernel::WmiBlockInstance> all;
    ASSERT_EQ(wmi().QueryAllData(kCounter, &all), STATUS_SUCCESS);
    EXPECT_EQ(all.size(), 3u);
    gGuids[0].InstanceCount = 2;

    ASSERT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
    EXPECT_EQ(IoWMIRegistrationControl(device_, WMIREG_ACTION_DEREGISTER), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(wmi().Guids().empty());
    EXPECT_EQ(wmi().QueryAllData(kCounter, &all), STATUS_WMI_GUID_NOT_FOUND);
    IoDeleteDevice(device_);
    device_ = nullptr;
}

TEST_F(WmiTest, MofTextComesFromTheImageResourceOfTheProvidersServiceKey) {
    EXPECT_TRUE(wmi().MofResources().empty());
    // The key and the resource name differ in case from what RegInfo returns, so the lookup must
    // ignore case; the result keeps the provider's spelling.
    IoAddImageResourceSim(u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\COUNTER", u"counter_mof",
                          "class X {};");
    auto mofs = wmi().MofResources();
    ASSERT_EQ(mofs.size(), 1u);
    EXPECT_EQ(mofs[0].resourceName, u"COUNTER_MOF");
    EXPECT_EQ(mofs[0].text, "class X {};");
}

// A provider whose query waits until the test lets it go.
struct Slow {
    // The callback sets entered once it is running and spins until release is set. Both are atomic
    // because the test thread and the query thread share them.
    static inline std::atomic<bool> entered{false};
    static inline std::atomic<bool> release{false};
    static NTSTATUS Query(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG, PULONG lengths, ULONG, PUCHAR) {
        entered = true;
        while (!release) std::this_thread::yield();
        lengths[0] = 0;
        return WmiCompleteRequest(device, irp, STATUS_SUCCESS, 0, 0);
    }
};
WMIGUIDREGINFO gSlowGuids[] = {{&kOther, 1, 0}};
WMILIB_CONTEXT gSlowLib = {1, gSlowGuids, Provider::RegInfo, Slow::Query, nullptr, nullptr};

TEST(WmiRundown, DeregistrationWaitsForTheCallbacksUnderWay) {
    kernel::TestHost host("wmirundown");
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDeviceSim(nullptr, nullptr, nullptr, &device), STATUS_SUCCESS);
    device->WmiLibInfo = &gSlowLib;
    ASSERT_EQ(IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
    Slow::entered = false;
    Slow::release = false;
    std::thread query([&] {
        host::HostScope scope(&host.binding());
        std::vector<kernel::WmiBlockInstance> all;
        EXPECT_EQ(host.binding().wmiBlocks->QueryAllData(kOther, &all), STATUS_SUCCESS);
    });
    while (!Slow::entered) std::this_thread::yield();
    std::atomic<bool> gone{false};
    std::thread deregister([&] {
        host::HostScope scope(&host.binding());
        EXPECT_EQ(IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER), STATUS_SUCCESS);
        gone = true;
    });
    // The GUID is withdrawn at once, so no new request reaches the device...
    auto listed = [&] {
        for (const GUID& g : host.binding().wmiBlocks->Guids())
            if (g == kOther) return true;
        return false;
    };
    // The wait is bounded so that a GUID that stays listed fails the test instead of hanging it.
    for (int i = 0; i < 1000000 && listed(); ++i) std::this_thread::yield();
    if (listed()) {
        // Both threads must be let go and joined before FAIL returns from the test: destroying a
        // joinable std::thread ends the process.
        Slow::release = true;
        query.join();
        deregister.join();
        IoDeleteDevice(device);
        FAIL() << "the GUID stayed listed while its provider was deregistered";
    }
    std::vector<uint8_t> out;
    // Slow::Query would block here, as release is still false, so the immediate answer also shows
    // that the request did not reach the provider.
    EXPECT_EQ(host.binding().wmiBlocks->QuerySingleInstance(kOther, u"Counter\\Dev_0", &out), STATUS_WMI_GUID_NOT_FOUND);
    // ...and it ends only after the one under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(gone.load());
    // Release has to come before the joins: the query spins until then, and the deregistration
    // waits for the query.
    Slow::release = true;
    query.join();
    deregister.join();
    EXPECT_TRUE(gone.load());
    IoDeleteDevice(device);
}

TEST(WmiLeaks, ARegistrationLeftBehindIsReported) {
    kernel::TestHost host("wmileak");
    host.AllowLeaks();
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoCreateDeviceSim(nullptr, nullptr, nullptr, &device), STATUS_SUCCESS);
    device->WmiLibInfo = &gLib;
    ASSERT_EQ(IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER), STATUS_SUCCESS);
    // The report describes what is registered now: it names the leftover provider here and is
    // empty after the clean-up below.
    EXPECT_NE(host.Leaks().find("WMI providers never deregistered"), std::string::npos);
    IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER);
    IoDeleteDevice(device);
    EXPECT_TRUE(host.Leaks().empty());
}

}  // namespace
