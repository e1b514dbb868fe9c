// MPIO's control device, version, handles and notifications.
#include <cstring>

#include "mpio_fixture.h"

namespace mpio_test {
namespace {

// A DSM as small as MPIO accepts: a table with DsmUnload and its 32-bit
// record.
struct FakeDsm {
    // Static because DsmUnload is a plain function pointer, and Unload has no object to count on.
    // Each new FakeDsm resets both values, so build the next one only after checking the last.
    static inline int unloads = 0;
    static inline PVOID unloadedWith = nullptr;
    static NTSTATUS Unload(PVOID context) {
        ++unloads;
        unloadedWith = context;
        return STATUS_SUCCESS;
    }

    int contextObject = 0;
    DRIVER_OBJECT driver{};
    DSM_INIT_DATA table{};
    ULONG handle = 0;
    UCHAR record[DSM_REGISTER_INPUT_LENGTH]{};

    // Fills the table, then the record that describes it. One handle stands for the whole table,
    // and each pointer slot of the record holds that handle with a member number in its low byte,
    // so a test can spoil one slot and leave the others valid.
    explicit FakeDsm(ULONG size = DSM_INIT_DATA_SIZE_GEN2) {
        unloads = 0;
        unloadedWith = nullptr;
        table.InitDataSize = size;
        table.DsmUnload = &FakeDsm::Unload;
        table.DsmContext = &contextObject;
        table.DriverObject = &driver;
        RtlInitUnicodeString(&table.DisplayName, u"Fake DSM");
        handle = MpioPointerToHandle32(&table);
        DsmPutUlong(record, DSM_REG_SIZE, size);
        DsmPutUlong(record, DSM_REG_ENTRY(15), handle | DSM_MEMBER_ENTRY(15));  // DsmUnload
        DsmPutUlong(record, DSM_REG_DSM_CONTEXT, handle | DSM_MEMBER_DSM_CONTEXT);
        DsmPutUlong(record, DSM_REG_DRIVER_OBJECT, handle | DSM_MEMBER_DRIVER_OBJECT);
        // The name takes eight bytes: length at 0, maximum length at 2, buffer word at 4. "Fake
        // DSM" has 8 UTF-16 characters, so Length is 16 and MaximumLength, with the terminator,
        // 18.
        DsmPutUshort(record, DSM_REG_DISPLAY_NAME, table.DisplayName.Length);
        DsmPutUshort(record, DSM_REG_DISPLAY_NAME + 2, table.DisplayName.MaximumLength);
        DsmPutUlong(record, DSM_REG_DISPLAY_NAME + 4, handle | DSM_MEMBER_DISPLAY_NAME);
    }
    // Runs before the members are destroyed, so the handle is closed while the table it names
    // still exists.
    ~FakeDsm() { MpioCloseHandle32(handle); }

    // On success mpioContext receives the 32-bit value that Deregister needs. The length and the
    // internal flag are parameters so that a test can send a good record in a request MPIO must
    // refuse.
    NTSTATUS Register(PDEVICE_OBJECT control, ULONG* mpioContext, ULONG inputLength = DSM_REGISTER_INPUT_LENGTH,
                      BOOLEAN internal = TRUE) {
        IO_STATUS_BLOCK io{};
        DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, control, record, mpioContext, inputLength,
                                          sizeof(ULONG), internal, &io);
        return io.Status;
    }
    NTSTATUS Deregister(PDEVICE_OBJECT control, ULONG mpioContext) {
        // The context and driver words come from the record, not the table, because MPIO checks
        // them against the words it was registered with.
        DSM_DEREGISTER_DATA data{16, DsmGetUlong(record, DSM_REG_DSM_CONTEXT),
                                 DsmGetUlong(record, DSM_REG_DRIVER_OBJECT), mpioContext};
        IO_STATUS_BLOCK io{};
        DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_DEREGISTER, control, &data, nullptr, sizeof(data), 0, TRUE,
                                          &io);
        return io.Status;
    }
};

using MpioControl = MpioHost;

// Registers once, then deregisters three times: with a wrong context word, with the right words,
// and again after the end. The unload count follows as 0, 1, 1.
TEST_F(MpioControl, RegisterKeepsTheTableAndDeregisterEndsTheDsm) {
    FakeDsm dsm;
    ULONG context = 0;
    ASSERT_EQ(dsm.Register(mpio().ControlDevice(), &context), STATUS_SUCCESS);
    ASSERT_NE(context, 0u);
    auto reg = mpio().Registration(context);
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(reg->recordSize, DSM_INIT_DATA_SIZE_GEN2);
    EXPECT_EQ(reg->displayName, u"Fake DSM");
    // The record carried 32-bit words only, so finding the real pointers here shows that MPIO
    // resolved the handle to the table.
    EXPECT_EQ(reg->table.DsmContext, &dsm.contextObject);
    EXPECT_EQ(reg->table.DsmUnload, &FakeDsm::Unload);
    EXPECT_EQ(mpio().LastRegisterInputLength(), DSM_REGISTER_INPUT_LENGTH);

    // The words must be the registered ones.
    DSM_DEREGISTER_DATA wrong{16, 0x1234, DsmGetUlong(dsm.record, DSM_REG_DRIVER_OBJECT), context};
    IO_STATUS_BLOCK io{};
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_DEREGISTER, mpio().ControlDevice(), &wrong, nullptr,
                                      sizeof(wrong), 0, TRUE, &io);
    EXPECT_EQ(io.Status, STATUS_INVALID_PARAMETER);
    // A refused deregistration must not run the unload routine; the registration has to survive
    // for the correct call that follows.
    EXPECT_EQ(FakeDsm::unloads, 0);

    EXPECT_EQ(dsm.Deregister(mpio().ControlDevice(), context), STATUS_SUCCESS);
    EXPECT_EQ(FakeDsm::unloads, 1);
    // Unload gets the DSM's own context pointer, not the 32-bit word sent in the request.
    EXPECT_EQ(FakeDsm::unloadedWith, &dsm.contextObject);
    EXPECT_TRUE(mpio().Registrations().empty());
    // A second deregistration finds nothing to end.
    EXPECT_EQ(dsm.Deregister(mpio().ControlDevice(), context), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FakeDsm::unloads, 1);
}

// Each case starts from a valid DSM, changes what it names, and expects both the status and an
// empty registration list. The list check catches a registration that is refused but still kept.
TEST_F(MpioControl, MalformedRegistrationsAreRefused) {
    struct Case {
        const char* what;
        // Runs after the record is built and before it is sent, and may change the table as well
        // as the record.
        std::function<void(FakeDsm&)> spoil;
        ULONG inputLength;
        BOOLEAN internal;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"short input", [](FakeDsm&) {}, 160, TRUE, STATUS_INVALID_PARAMETER},
        {"not internal", [](FakeDsm&) {}, 200, FALSE, STATUS_INVALID_DEVICE_REQUEST},
        {"size member", [](FakeDsm& d) { DsmPutUlong(d.record, DSM_REG_SIZE, 180); }, 200, TRUE,
         STATUS_INVALID_PARAMETER},
        {"size differs from the table", [](FakeDsm& d) { DsmPutUlong(d.record, DSM_REG_SIZE, 160); }, 200, TRUE,
         STATUS_INVALID_PARAMETER},
        {"unknown handle", [](FakeDsm& d) { DsmPutUlong(d.record, DSM_REG_DSM_CONTEXT, 0x7F000000 | 22); }, 200,
         TRUE, STATUS_INVALID_PARAMETER},
        {"entry slot without entry",
         [](FakeDsm& d) { DsmPutUlong(d.record, DSM_REG_ENTRY(0), d.handle | DSM_MEMBER_ENTRY(0)); }, 200, TRUE,
         STATUS_INVALID_PARAMETER},
        {"entry without slot", [](FakeDsm& d) { DsmPutUlong(d.record, DSM_REG_ENTRY(15), 0); }, 200, TRUE,
         STATUS_INVALID_PARAMETER},
        {"no unload", [](FakeDsm& d) {
             // Clears the entry in the table and in the record together. Clearing the slot alone
             // is the mismatch of the case before; here the two agree, and the missing unload
             // routine is the reason left to refuse.
             d.table.DsmUnload = nullptr;
             DsmPutUlong(d.record, DSM_REG_ENTRY(15), 0);
         }, 200, TRUE, STATUS_INVALID_PARAMETER},
        {"name length", [](FakeDsm& d) { DsmPutUshort(d.record, DSM_REG_DISPLAY_NAME, 2); }, 200, TRUE,
         STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        FakeDsm dsm;
        c.spoil(dsm);
        ULONG context = 0;
        EXPECT_EQ(dsm.Register(mpio().ControlDevice(), &context, c.inputLength, c.internal), c.expected) << c.what;
        EXPECT_TRUE(mpio().Registrations().empty()) << c.what;
    }
}

TEST_F(MpioControl, InjectedRegisterFailureAndUnknownControls) {
    FakeDsm dsm;
    ULONG context = 0;
    mpio().FailRegister(STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(dsm.Register(mpio().ControlDevice(), &context), STATUS_IO_DEVICE_ERROR);
    // The length is noted even for a registration that is made to fail.
    EXPECT_EQ(mpio().LastRegisterInputLength(), DSM_REGISTER_INPUT_LENGTH);
    // STATUS_SUCCESS stands for no injected failure. The same record is then accepted, so the
    // failed attempt left nothing behind that blocks a new one.
    mpio().FailRegister(STATUS_SUCCESS);
    EXPECT_EQ(dsm.Register(mpio().ControlDevice(), &context), STATUS_SUCCESS);
    EXPECT_EQ(dsm.Deregister(mpio().ControlDevice(), context), STATUS_SUCCESS);

    IO_STATUS_BLOCK io{};
    // Sent as an internal request, as registration requires, so the refusal is due to the control
    // code.
    DsmSendDeviceIoControlSynchronous(0x736DC00C, mpio().ControlDevice(), nullptr, nullptr, 0, 0, TRUE, &io);
    EXPECT_EQ(io.Status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(MpioControl, ControlDeviceIsNamedAndCanBeRemoved) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, MPIO_CONTROL_DEVICE_NAME);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, mpio().ControlDevice());
    // IoGetDeviceObjectPointer returns a referenced file object, and the caller must drop that
    // reference. It is dropped before the device is deleted below.
    ObDereferenceObject(file);
    mpio().DeleteControlDevice();
    EXPECT_EQ(mpio().ControlDevice(), nullptr);
    EXPECT_FALSE(NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device)));
}

TEST_F(MpioHost, VersionIsPerHostAndCanFail) {
    MPIO_VERSION_INFO v{};
    ASSERT_EQ(DsmGetVersion(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.MajorVersion, 1u);
    EXPECT_GT(v.ProductBuild, 7000u);  // a framework of generation 2 by default
    mpio().SetVersion(1, 18, 3790, 1920);
    ASSERT_EQ(DsmGetVersion(&v), STATUS_SUCCESS);
    EXPECT_EQ(v.MinorVersion, 18u);
    EXPECT_EQ(v.QfeNumber, 1920u);
    mpio().FailGetVersion(STATUS_NOT_SUPPORTED);
    EXPECT_EQ(DsmGetVersion(&v), STATUS_NOT_SUPPORTED);
    // Lifts the injected failure first, so the error on the next line can only come from the null
    // pointer.
    mpio().FailGetVersion(STATUS_SUCCESS);
    EXPECT_EQ(DsmGetVersion(nullptr), STATUS_INVALID_PARAMETER);

    // Another host has its own.
    kernel::KernelState otherKernel("other");
    // This binding has a kernel but no MPIO attached.
    host::HostBinding other;
    other.kernel = &otherKernel;
    {
        // DsmGetVersion and the handle calls take no host argument and work on the current host.
        // The scope makes the other host current up to the closing brace; the fixture's host must
        // be current again for what follows.
        host::HostScope scope(&other);
        EXPECT_EQ(DsmGetVersion(&v), STATUS_NO_SUCH_DEVICE);
        EXPECT_EQ(MpioPointerToHandle32(&v), 0u);
    }
}

TEST_F(MpioHost, HandlesResolveIgnoringTheMemberByte) {
    int a = 0, b = 0;
    ULONG ha = MpioPointerToHandle32(&a);
    ULONG hb = MpioPointerToHandle32(&b);
    EXPECT_NE(ha, 0u);
    EXPECT_NE(ha, hb);
    // The low byte of a new handle is zero, which leaves room to OR in a member number, as the
    // register record does.
    EXPECT_EQ(ha & HANDLE32_MEMBER_MASK, 0u);
    EXPECT_EQ(MpioHandle32ToPointer(ha), &a);
    EXPECT_EQ(MpioHandle32ToPointer(ha | 0x17), &a);
    EXPECT_EQ(MpioPointerToHandle32(nullptr), 0u);
    EXPECT_EQ(MpioHandle32ToPointer(0), nullptr);
    // Closing ignores the member byte too: the handle ends as a whole, while hb stays valid.
    MpioCloseHandle32(ha | 0x17);
    EXPECT_EQ(MpioHandle32ToPointer(ha), nullptr);
    EXPECT_EQ(MpioHandle32ToPointer(hb), &b);
    MpioCloseHandle32(hb);
    EXPECT_EQ(mpio().OpenHandles(), 0u);
}

TEST_F(MpioHost, NotificationsAreRecordedAndAnswered) {
    int path = 0;
    // A fail-over passes the path identifier as a number in the first pointer argument, and no
    // answer word is given.
    DsmNotification(reinterpret_cast<PVOID>(0x4D500001), DSM_NOTIFICATION_FAIL_OVER, reinterpret_cast<PVOID>(0x02000501),
                    &path);
    // No disk has the path: the answer word says MPIO could not act.
    LONG answer = 99;
    DsmNotification(reinterpret_cast<PVOID>(0x4D500001), DSM_NOTIFICATION_THROTTLE_IO, &path, nullptr, &answer, 0);
    // The word held 99 before the call, so a call that wrote nothing would fail this check.
    EXPECT_LT(answer, 0);
    // Sets an exact value, so the next check tells a scripted answer from the negative one MPIO
    // gave by itself.
    mpio().SetNotificationAnswer(-7);
    DsmNotification(reinterpret_cast<PVOID>(0x4D500001), DSM_NOTIFICATION_RESUME_IO, &path, nullptr, &answer, 0);
    EXPECT_EQ(answer, -7);
    auto log = mpio().Notifications();
    ASSERT_EQ(log.size(), 3u);
    // Plain numbers pin the values of the constants: DSM_NOTIFICATION_FAIL_OVER must be 5 and
    // DSM_NOTIFICATION_THROTTLE_IO 6.
    EXPECT_EQ(log[0].code, 5u);
    EXPECT_EQ(log[0].arg1, reinterpret_cast<PVOID>(0x02000501));
    EXPECT_EQ(log[0].arg2, &path);
    EXPECT_EQ(log[1].code, 6u);
    EXPECT_EQ(log[2].arg1, &path);
}

}  // namespace
}  // namespace mpio_test
