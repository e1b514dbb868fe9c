/*
 * These tests drive the error-log and driver-extension calls against a simulated kernel host. The
 * fixture creates one driver object and installs a sink that copies each written entry into a
 * vector, so a test can allocate an entry, fill it, write it and then inspect the bytes after the
 * entry itself is gone. The host outlives the driver object, which the fixture's destructor
 * deletes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/test_host.h"

namespace {

struct Written {
    std::u16string driver;
    std::vector<uint8_t> bytes;
};

class ErrorLog : public ::testing::Test {
protected:
    ErrorLog() {
        driver = host.kernel().CreateDriverObject(u"\\Driver\\zantor");
        host.kernel().SetErrorLogSink([this](const std::u16string& name, const uint8_t* entry, size_t size) {
            written.push_back(Written{name, std::vector<uint8_t>(entry, entry + size)});
        });
    }
    ~ErrorLog() override { host.kernel().DeleteDriverObject(driver); }

    kernel::TestHost host;
    PDRIVER_OBJECT driver;
    std::vector<Written> written;
};

TEST_F(ErrorLog, EntryReachesTheSinkWithItsBytesAndIsFreed) {
    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(driver, 52));
    ASSERT_NE(entry, nullptr);
    const auto* raw = reinterpret_cast<const uint8_t*>(entry);
    for (int i = 0; i < 52; ++i) ASSERT_EQ(raw[i], 0) << "byte " << i;
    EXPECT_EQ(host.kernel().OutstandingByTag(kernel::kTagErrorLog), 1u);

    entry->MajorFunctionCode = IRP_MJ_SCSI;
    entry->DumpDataSize = 4;
    entry->NumberOfStrings = 1;
    // The string starts right after the single dump word, which fills bytes 40 to 43. The two
    // characters and their terminator take 6 bytes, so they end at 50, inside the 52 allocated.
    entry->StringOffset = 44;
    entry->ErrorCode = NtStatus(0xC100EE4Bu);
    entry->UniqueErrorValue = 1;
    entry->DumpData[0] = 0xC0000034u;
    std::memcpy(reinterpret_cast<uint8_t*>(entry) + 44, u"ab", 6);
    IoWriteErrorLogEntry(entry);

    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].driver, u"zantor");
    ASSERT_EQ(written[0].bytes.size(), 52u);
    const uint8_t* b = written[0].bytes.data();
    EXPECT_EQ(b[0], 0x0F);
    uint32_t code, dump;
    // Fields are read by byte offset rather than through the struct, which pins the layout a
    // reader of the raw entry relies on.
    std::memcpy(&code, b + 12, 4);
    std::memcpy(&dump, b + 40, 4);
    EXPECT_EQ(code, 0xC100EE4Bu);
    EXPECT_EQ(dump, 0xC0000034u);
    EXPECT_EQ(std::memcmp(b + 44, u"ab", 6), 0);
    EXPECT_EQ(host.kernel().OutstandingByTag(kernel::kTagErrorLog), 0u);
}

TEST_F(ErrorLog, SizeLimitsAndInjectedFailure) {
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, 0), nullptr);
    void* largest = IoAllocateErrorLogEntry(driver, ERROR_LOG_MAXIMUM_SIZE);
    ASSERT_NE(largest, nullptr);
    IoFreeErrorLogEntry(largest);

    host.kernel().FailAllocation(1, kernel::kTagErrorLog);
    EXPECT_EQ(IoAllocateErrorLogEntry(driver, 48), nullptr);
    EXPECT_TRUE(written.empty());
}

TEST_F(ErrorLog, DeviceEntriesNameTheDeviceDriverAndNoSinkStillFrees) {
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDeviceSim(nullptr, nullptr, nullptr, &device), STATUS_SUCCESS);
    // The device was created without a driver, so this link is the only way for the entry to get
    // its driver name.
    device->DriverObject = driver;
    IoWriteErrorLogEntry(IoAllocateErrorLogEntry(device, 48));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].driver, u"zantor");

    host.kernel().SetErrorLogSink(nullptr);
    IoWriteErrorLogEntry(IoAllocateErrorLogEntry(driver, 48));
    IoDeleteDevice(device);
}

TEST_F(ErrorLog, DriverObjectExtensions) {
    int idA, idB;
    PVOID ext = nullptr;
    ASSERT_EQ(IoAllocateDriverObjectExtension(driver, &idA, 24, &ext), STATUS_SUCCESS);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(ext)[23], 0);
    EXPECT_EQ(IoGetDriverObjectExtension(driver, &idA), ext);
    EXPECT_EQ(IoGetDriverObjectExtension(driver, &idB), nullptr);
    // Preset to a non-null value, so the null check below proves that the failing call clears the
    // output.
    PVOID again = ext;
    EXPECT_EQ(IoAllocateDriverObjectExtension(driver, &idA, 24, &again), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(again, nullptr);
    host.kernel().FailAllocation(1);
    EXPECT_EQ(IoAllocateDriverObjectExtension(driver, &idB, 8, &again), STATUS_INSUFFICIENT_RESOURCES);
    // freed with the driver object (the fixture deletes it; the leak check would catch a leftover)
}

using ErrorLogDeathTest = ErrorLog;

TEST_F(ErrorLogDeathTest, WritingSomethingElseBugChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Pointing at the middle of the array keeps reads a short way before or after the pointer
    // inside valid memory.
    uint8_t notAnEntry[64] = {};
    EXPECT_DEATH(IoWriteErrorLogEntry(notAnEntry + 32), "not an error-log entry(.|\n)*STOP 0x000000C2");
}

}  // namespace
