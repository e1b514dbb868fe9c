/*
 * The tests follow simulated device and file objects through creation, opening, device control and
 * deletion, mostly by watching reference counts. A device starts with its creator's reference, an
 * open file adds one, and the object is freed when the last goes. Requests are answered by one
 * shared callback that records what it received in the context given at creation. Calls that take
 * no host act on the one bound to the current thread.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "kernel/test_host.h"

namespace {

// Holds the arguments of the latest request only; a further call overwrites them.
struct Seen {
    ULONG code = 0;
    BOOLEAN internal = FALSE;
    ULONG inputLength = 0;
    ULONG outputLength = 0;
    PVOID context = nullptr;
};

NTSTATUS Answer(PDEVICE_OBJECT device, ULONG code, BOOLEAN internal, PVOID /*input*/, ULONG inputLength,
                PVOID output, ULONG outputLength, ULONG_PTR* information) {
    // The context is dereferenced unconditionally, so a device created with these ops and a null
    // context must not be sent a device control request.
    auto* seen = static_cast<Seen*>(device->OpsContext);
    seen->code = code;
    seen->internal = internal;
    seen->inputLength = inputLength;
    seen->outputLength = outputLength;
    // The arguments are recorded before this check, so a rejected request is still visible to the
    // test. On this path the information count is left untouched.
    if (outputLength < 4) return STATUS_BUFFER_TOO_SMALL;
    ULONG value = 0x1234;
    std::memcpy(output, &value, 4);
    *information = 4;
    return STATUS_SUCCESS;
}

const DEVICE_OBJECT_OPS kOps = {Answer};

TEST(Devices, OpenReferencesTheDeviceUntilTheFileIsReleased) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    Seen seen;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDeviceSim(u"\\DosDevices\\MPIOControl", &kOps, &seen, &device), STATUS_SUCCESS);
    PDEVICE_OBJECT twin;
    // The name differs only in case, so the collision shows that device names are compared without
    // regard to case. The failed call leaves the first device's count at 1.
    EXPECT_EQ(IoCreateDeviceSim(u"\\DosDevices\\mpiocontrol", &kOps, &seen, &twin), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(k.ReferenceCount(device), 1);

    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\MPIOControl");
    PFILE_OBJECT file;
    PDEVICE_OBJECT opened;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &opened), STATUS_SUCCESS);
    EXPECT_EQ(opened, device);
    EXPECT_EQ(file->DeviceObject, device);
    // One reference belongs to the creator and one to the open file. The returned device pointer
    // carries none of its own, so the caller releases the file, not the device.
    EXPECT_EQ(k.ReferenceCount(device), 2);
    EXPECT_EQ(k.ReferenceCount(file), 1);

    ObReferenceObject(device);
    EXPECT_EQ(k.ReferenceCount(device), 3);
    ObDereferenceObject(device);

    // Deleting removes the name; the open file keeps the object alive.
    IoDeleteDevice(device);
    EXPECT_EQ(k.ReferenceCount(device), 1);
    EXPECT_TRUE(device->DeletePending);
    PFILE_OBJECT file2;
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file2, &opened), STATUS_OBJECT_NAME_NOT_FOUND);

    ObDereferenceObject(file);  // the last reference: file and device are freed
    EXPECT_EQ(k.ReferenceCount(device), 0);
    EXPECT_EQ(k.Outstanding(), 0u);
}

TEST(Devices, OpenFailures) {
    kernel::TestHost host;
    kernel::KernelState& k = host.kernel();
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDeviceSim(u"\\DosDevices\\MPIOControl", &kOps, nullptr, &device), STATUS_SUCCESS);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\MPIOControl");
    UNICODE_STRING missing;
    RtlInitUnicodeString(&missing, u"\\DosDevices\\Nothing");
    PFILE_OBJECT file;
    PDEVICE_OBJECT opened;

    EXPECT_EQ(IoGetDeviceObjectPointer(&missing, 0, &file, &opened), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(file, nullptr);

    // The forced status is tied to the name and stays in force until it is set back to success,
    // unlike an allocation failure, which is used up when it fires.
    k.FailOpen(u"\\DosDevices\\MPIOControl", STATUS_ACCESS_DENIED);
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &opened), STATUS_ACCESS_DENIED);
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &opened), STATUS_ACCESS_DENIED);  // until cleared
    k.FailOpen(u"\\DosDevices\\MPIOControl", STATUS_SUCCESS);

    k.FailAllocation(1);
    EXPECT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &opened), STATUS_INSUFFICIENT_RESOURCES);
    // The failed open must not keep a reference on the device, or the later delete would not free
    // it.
    EXPECT_EQ(k.ReferenceCount(device), 1);

    ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0, &file, &opened), STATUS_SUCCESS);
    ObDereferenceObject(file);
    IoDeleteDevice(device);
}

TEST(Devices, DeviceControlCallsTheDeviceAndFillsTheStatusBlock) {
    kernel::TestHost host;
    Seen seen;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDeviceSim(nullptr, &kOps, &seen, &device), STATUS_SUCCESS);
    uint8_t input[200] = {};
    ULONG output = 0;
    IO_STATUS_BLOCK iosb{};
    EXPECT_EQ(IoCallDeviceControlSim(device, 0x736DC004u, TRUE, input, sizeof input, &output, sizeof output, &iosb),
              STATUS_SUCCESS);
    EXPECT_EQ(seen.code, 0x736DC004u);
    EXPECT_TRUE(seen.internal);
    EXPECT_EQ(seen.inputLength, 200u);
    EXPECT_EQ(output, 0x1234u);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 4u);

    // Two bytes are fewer than the four the callback needs. The status block still holds 4 from
    // the previous call, so the zero expected below shows that the count is reset for each
    // request.
    EXPECT_EQ(IoCallDeviceControlSim(device, 1, FALSE, nullptr, 0, &output, 2, &iosb), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(iosb.Status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(iosb.Information, 0u);

    // A device without an ops table has nobody to answer, and the request fails instead of
    // crashing.
    PDEVICE_OBJECT mute;
    ASSERT_EQ(IoCreateDeviceSim(nullptr, nullptr, nullptr, &mute), STATUS_SUCCESS);
    EXPECT_EQ(IoCallDeviceControlSim(mute, 1, FALSE, nullptr, 0, nullptr, 0, &iosb), STATUS_INVALID_DEVICE_REQUEST);
    IoDeleteDevice(mute);
    IoDeleteDevice(device);
}

TEST(Devices, NamespacesArePerHost) {
    kernel::TestHost a("a");
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoCreateDeviceSim(u"\\DosDevices\\MPIOControl", &kOps, nullptr, &device), STATUS_SUCCESS);
    {
        // Creating the second host rebinds the thread to it, so the same name can be registered
        // again without a collision. When the block ends the first host is bound again, which the
        // final delete depends on.
        kernel::TestHost b("b");
        EXPECT_EQ(b.kernel().FindDevice(u"\\DosDevices\\MPIOControl"), nullptr);
        PDEVICE_OBJECT other;
        ASSERT_EQ(IoCreateDeviceSim(u"\\DosDevices\\MPIOControl", &kOps, nullptr, &other), STATUS_SUCCESS);
        IoDeleteDevice(other);
    }
    EXPECT_EQ(a.kernel().FindDevice(u"\\dosdevices\\mpiocontrol"), device);
    IoDeleteDevice(device);
}

using DevicesDeathTest = ::testing::Test;

TEST_F(DevicesDeathTest, ReferenceMistakesBugCheck) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kernel::TestHost host;
            PDEVICE_OBJECT device;
            IoCreateDeviceSim(nullptr, &kOps, nullptr, &device);
            IoDeleteDevice(device);
            ObDereferenceObject(device);  // already freed
        },
        "STOP 0x00000018");
    // Here the device is never deleted. The first release takes the count from 1 to 0, and the
    // second would make it negative, which is what the message reports.
    EXPECT_DEATH(
        {
            kernel::TestHost host;
            PDEVICE_OBJECT device;
            IoCreateDeviceSim(nullptr, &kOps, nullptr, &device);
            ObDereferenceObject(device);  // drops the creator's reference
            ObDereferenceObject(device);
        },
        "below zero(.|\n)*STOP 0x00000018");
}

}  // namespace
