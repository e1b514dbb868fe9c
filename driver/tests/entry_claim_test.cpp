// The claim of path devices: refusals, the supported-device match, LUN
// grouping by whole serial numbers, path identifiers and their classes,
// and the controller information.
#include <cstring>

#include "entry_fixture.h"

namespace entry_test {
namespace {


using ClaimTest = EntryTest;

// A refused device leaves nothing behind and, unless the refusal is the
// supported-device check's own, was never sent a command either.
TEST_F(ClaimTest, RefusedDevicesAreFreedAndForeignOnesGetNoCommand) {
    struct Case {
        const char* name;
        PathSpec shape;
        // Armed only after Device() has added the path, so the failing allocation falls inside
        // DsmInquireDriver.
        ULONG failTag;  // the first allocation of this tag fails; 0: none
        NTSTATUS status;
        bool noSerialEvent;
        bool commandSent;
    };
    PathSpec noSerial{"x"};
    noSerial.hasSerial = false;
    PathSpec emptySerial{""};
    PathSpec foreign{"SER1"};
    foreign.vendor = "OTHERCO ";
    // Only the last row expects commands: its allocation fails after the driver has already talked
    // to the target, while the other refusals come before the first command.
    const Case cases[] = {
        {"no serial number", noSerial, 0, STATUS_INVALID_PARAMETER, true, false},
        {"empty serial number", emptySerial, 0, STATUS_INVALID_PARAMETER, true, false},
        {"unsupported device", foreign, 0, STATUS_NOT_SUPPORTED, false, false},
        {"address query fails", {"SER2"}, MPIO_TAG_SCSI_ADDRESS, STATUS_INSUFFICIENT_RESOURCES, false, false},
        {"LUN group cannot be made", {"SER3"}, DSM_TAG_GROUP, STATUS_INSUFFICIENT_RESOURCES, false, true},
    };
    // The rows share one driver context, so a record left behind by one row would also upset the
    // zero counts of the rows after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dsm_.ClearEvents();
        Path p = Device(c.shape);
        if (c.failTag) dsm_.kernel().FailAllocation(1, c.failTag);
        EXPECT_EQ(Inquire(p, c.shape), c.status);
        // A failure that was armed but not used up must not reach the next row.
        dsm_.kernel().ClearAllocationFailures();
        // Inquire() starts from a null identifier and copies back whatever the driver stored, so
        // null here means that no identifier was handed out for the refused device.
        EXPECT_EQ(p.dsm, nullptr);
        EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_DEVICE), 0u);
        EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_LUNINFO), 0u);
        EXPECT_EQ(ctx_->PathCount, 0u);
        EXPECT_EQ(ctx_->GroupCount, 0u);
        // Device() makes a new target for each row, so its counter holds this row's commands
        // alone. Only zero or non-zero matters, not how many there were.
        EXPECT_EQ(p.target->Commands() != 0, c.commandSent);
        EXPECT_EQ(Count(EVT_NO_SERIAL_NUMBER), c.noSerialEvent ? 1u : 0u);
    }
}

// SupportedDeviceList entries against vendor + product.
TEST_F(ClaimTest, SupportedDeviceMatchForms) {
    struct Case {
        const char* name;
        std::u16string list;  // entries separated by NULs
        const char* vendor;
        const char* product;
        bool supported;
    };
    using namespace std::string_literals;
    // The s suffix keeps the NULs inside a literal; built from a plain pointer, the two-entry list
    // would end after OTHERCO*. The candidate is 8 vendor plus 16 product characters, 24 in all.
    // Without a star an entry has to equal all 24, in either case; with one, the text before the
    // star is compared case-sensitively. A star behind all 24 characters does not match.
    const Case cases[] = {
        {"vendor and star, any product", u"KORVEL*"s, "KORVEL  ", "ANY PRODUCT     ", true},
        {"star alone claims everything", u"*"s, "OTHERCO ", "DISK            ", true},
        {"default entry in lower case", u"korvel  lun             "s, "KORVEL  ", "LUN             ", true},
        {"default entry, other product", u"KORVEL  LUN             "s, "KORVEL  ", "DISK            ", false},
        {"shorter entry without star", u"KORVEL  LUN"s, "KORVEL  ", "LUN             ", false},
        {"prefix before the star compares case", u"korvel*"s, "KORVEL  ", "LUN             ", false},
        {"star after the whole candidate", u"KORVEL  LUN             *"s, "KORVEL  ", "LUN             ", false},
        {"second entry matches", u"OTHERCO*\0KORVEL*"s, "KORVEL  ", "LUN             ", true},
        {"an empty entry ends the list", u"\0KORVEL*"s, "KORVEL  ", "LUN             ", false},
        {"empty list supports nothing", u""s, "KORVEL  ", "LUN             ", false},
    };
    // This copies the pointer and the lengths, not the text. It is needed to undo the loop, which
    // points the driver's setting at strings that live for one iteration only.
    UNICODE_STRING saved = ctx_->Globals->SupportedDeviceList;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The added NUL ends the last entry and is counted in Length below.
        std::u16string list = c.list + u'\0';
        ctx_->Globals->SupportedDeviceList.Buffer = list.data();
        // UNICODE_STRING lengths are in bytes: KORVEL* is 7 characters plus its NUL, so 8
        // characters give a Length of 16.
        ctx_->Globals->SupportedDeviceList.Length = static_cast<USHORT>(list.size() * sizeof(char16_t));
        ctx_->Globals->SupportedDeviceList.MaximumLength = ctx_->Globals->SupportedDeviceList.Length;
        PathSpec shape{"SER"};
        shape.vendor = c.vendor;
        shape.product = c.product;
        auto descriptor = Descriptor(shape);
        EXPECT_EQ(DsmIsSupportedDevice(ctx_, reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(descriptor.data())),
                  c.supported ? TRUE : FALSE);
    }
    // Without this the driver would keep a pointer into a string that is already destroyed.
    ctx_->Globals->SupportedDeviceList = saved;
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_SUPPORTED), 0u);
}

// Serial numbers are compared whole and case-sensitively; MPIO gets at
// most 65 characters of one.
TEST_F(ClaimTest, LunsAreToldApartByTheirWholeSerialNumbers) {
    // Both serial numbers have 70 characters and differ only from the 66th on, so a comparison of
    // the 65 characters MPIO gets would take the two LUNs for one.
    const std::string longA = std::string(65, 'L') + "AAAAA";
    const std::string longB = std::string(65, 'L') + "BBBBB";
    // The numbers are port, bus, target and LUN. a1 and a2 are one LUN seen through two ports; the
    // serial number of b differs from theirs in letter case only.
    Path a1 = Claim({"Kd7Rz0aQ3mXb", 2, 0, 0, 0});
    Path a2 = Claim({"Kd7Rz0aQ3mXb", 3, 0, 0, 0});
    Path b = Claim({"kD7rZ0Aq3MxB", 2, 0, 0, 1});
    Path l1 = Claim({longA, 2, 0, 0, 2});
    Path l2 = Claim({longB, 2, 0, 0, 3});
    ASSERT_TRUE(a1.dsm && a2.dsm && b.dsm && l1.dsm && l2.dsm);

    EXPECT_TRUE(DsmCompareDevices(ctx_, a1.dsm, a2.dsm));
    EXPECT_FALSE(DsmCompareDevices(ctx_, a1.dsm, b.dsm));
    EXPECT_FALSE(DsmCompareDevices(ctx_, l1.dsm, l2.dsm));
    // Five paths make four groups, because a1 and a2 share one.
    EXPECT_EQ(ctx_->GroupCount, 4u);

    // The string is allocated for the caller, who has to free it with ExFreePool.
    PCHAR serial = DsmQuerySerialNumber(ctx_, l1.dsm);
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(std::string(serial), longA.substr(0, 65));
    ExFreePool(serial);
    serial = DsmQuerySerialNumber(ctx_, a2.dsm);
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(std::string(serial), "Kd7Rz0aQ3mXb");
    ExFreePool(serial);

    // MPIO's disks follow the comparisons.
    auto disks = dsm_.mpio().Disks().List();
    // The list is in order of arrival: the disk of a1 and a2, then those of b, l1 and l2.
    ASSERT_EQ(disks.size(), 4u);
    EXPECT_EQ(disks[0].serial, "Kd7Rz0aQ3mXb");
    EXPECT_EQ(disks[0].paths.size(), 2u);
    EXPECT_EQ(disks[2].serial, longA.substr(0, 65));

    // Paths through one initiator and target port share one nexus record.
    EXPECT_EQ(a1.pathId, b.pathId);
    EXPECT_EQ(a1.dsm->Nexus, b.dsm->Nexus);
    // a1, b, l1 and l2 all use port 2, bus 0, target 0 and differ only in LUN number; a2 on port 3
    // has the second nexus to itself.
    EXPECT_EQ(a1.dsm->Nexus->PathCount, 4u);
    EXPECT_NE(a1.pathId, a2.pathId);
    EXPECT_EQ(ctx_->NexusCount, 2u);
}

// Path identifier classes and access-state copies by protocol, target port
// group and setting.
TEST_F(ClaimTest, PathIdentifierClassFollowsProtocolAndAccessState) {
    struct Case {
        const char* name;
        ULONG busType;
        int group;
        bool iscsiLeastPreferred;
        ULONG cls;
        UCHAR proxy;
        USHORT tpg;
        bool noAluaEvent;
    };
    // The target reports group 1 as optimized, 2 as non-optimized and 3 as optimized, and has no
    // group 7. Group 3 therefore shows that the setting alone moves an iSCSI path from class 1 to
    // class 3. A path without a usable group gets the pseudo group of its protocol, and over FC it
    // counts as non-optimized: class 2 with Proxy set.
    const Case cases[] = {
        {"FC optimized", BusTypeFibre, 1, true, 1, 0, 1, false},
        {"FC non-optimized", BusTypeFibre, 2, true, 2, 1, 2, false},
        {"iSCSI least preferred", BusTypeiScsi, 3, true, 3, 0, 3, false},
        {"iSCSI preferred like FC", BusTypeiScsi, 3, false, 1, 0, 3, false},
        {"FC without ALUA", BusTypeFibre, 0, true, 2, 1, DSM_PSEUDO_TPG_FCP, true},
        {"iSCSI without ALUA", BusTypeiScsi, 0, false, 1, 0, DSM_PSEUDO_TPG_ISCSI, false},
        {"group no record names", BusTypeFibre, 7, true, 2, 1, DSM_PSEUDO_TPG_FCP, false},
    };
    // Each row takes the next target number, which gives it a path identifier of its own although
    // all rows are paths to the same LUN.
    UCHAR target = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dsm_.ClearEvents();
        // The setting has to be in place before Claim(), which assigns the identifier. Both
        // branches are needed because the flag stays in the context from row to row.
        if (c.iscsiLeastPreferred) {
            ctx_->SettingFlags |= DSM_FLAG_ISCSI_LEAST_PREFERRED;
        } else {
            ctx_->SettingFlags &= ~DSM_FLAG_ISCSI_LEAST_PREFERRED;
        }
        PathSpec shape{"SER-CLASS", 2, 0, target++, 0, c.busType, c.group};
        Path p = Claim(shape);
        ASSERT_NE(p.dsm, nullptr);
        // The port is in the top byte, the target starts at bit 8 and the class is in the low
        // byte. The third row has port 2, target 2 and class 3, which gives 0x02000203.
        const ULONG expected = (2u << 24) | (ULONG(shape.target) << 8) | c.cls;
        EXPECT_EQ(p.pathId, expected);
        EXPECT_EQ(p.dsm->PathInfo.PathId, expected);
        EXPECT_EQ(p.dsm->PathInfo.Proxy, c.proxy);
        EXPECT_EQ(p.dsm->TpgId, c.tpg);
        EXPECT_EQ(p.dsm->PathInfo.Protocol, c.busType == BusTypeiScsi ? PROT_ISCSI : PROT_FCP);
        EXPECT_EQ(State(p), PATH_IN_USE);
        EXPECT_EQ(Count(EVT_NO_ALUA), c.noAluaEvent ? 1u : 0u);
        // Last() returns a pointer into the fixture's copy of the events, and its next call
        // replaces that copy, so this event must be read before the alignment event is looked up.
        const auto* assigned = Last(EVT_PATH_ASSIGNED);
        ASSERT_NE(assigned, nullptr);
        EXPECT_EQ(assigned->strings, (std::vector<std::u16string>{Hex(p.dsm->PathInfo.DsmId), Hex(expected)}));
        ASSERT_NE(Last(EVT_ALIGNMENT_MASK), nullptr);
    }
    // Seven rows need only five records, since group 3 and the FC pseudo group are each used
    // twice.
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_TPG), 5u);  // two pseudo groups and groups 1 to 3
}

TEST_F(ClaimTest, EveryPathReportsTheOneController) {
    Path p = Claim({"SER-C"});
    ASSERT_NE(p.dsm, nullptr);
    PCONTROLLER_INFO first = nullptr;
    PCONTROLLER_INFO second = nullptr;
    ASSERT_EQ(DsmGetControllerInfo(ctx_, p.dsm, DSM_CNTRL_FLAGS_ALLOCATE, &first), STATUS_SUCCESS);
    // The clock moves between the two queries, so an identifier made from the time of the call
    // would differ in the comparison below.
    dsm_.kernel().Advance(50000000);
    ASSERT_EQ(DsmGetControllerInfo(ctx_, p.dsm, DSM_CNTRL_FLAGS_ALLOCATE, &second), STATUS_SUCCESS);
    EXPECT_EQ(first->IdentifierType, 1u);
    EXPECT_EQ(first->IdentifierLength, 8u);
    EXPECT_EQ(first->State, ULONG{DSM_CONTROLLER_NO_CNTRL});
    EXPECT_EQ(std::memcmp(first->Identifier, second->Identifier, sizeof(first->Identifier)), 0);
    ULONG stamp;
    // The identifier is the context's time stamp in the first four bytes, followed by four zero
    // bytes.
    std::memcpy(&stamp, first->Identifier, 4);
    EXPECT_EQ(stamp, ctx_->ControllerTimeStamp);
    EXPECT_EQ(first->Identifier[4] | first->Identifier[5] | first->Identifier[6] | first->Identifier[7], 0);

    // A wrong state is planted first, so the check shows that the driver writes the state anew
    // into a record the caller already holds.
    second->State = DSM_CONTROLLER_ACTIVE;
    ASSERT_EQ(DsmGetControllerInfo(ctx_, p.dsm, DSM_CNTRL_FLAGS_CHECK_STATE, &second), STATUS_SUCCESS);
    EXPECT_EQ(second->State, ULONG{DSM_CONTROLLER_NO_CNTRL});
    // Both records were allocated for the caller, which has to free them.
    ExFreePool(first);
    ExFreePool(second);
}

}  // namespace
}  // namespace entry_test
