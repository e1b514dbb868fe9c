// The driver's WMI provider, read and called as the host's WMI service
// does (through the kernel and MPIO's per-disk routing) and, for what only
// the callbacks show, directly: golden blocks written from the class
// layouts, every method's status words and short inputs, the settings set.
#include <algorithm>
#include <cstring>

#include "entry_fixture.h"
#include "dsm_wmi.h"
#include "kernel/wmi_blocks.h"
#include "mpio/engine.h"
#include "mpio/mpio_wmi.h"
#include "registry/registry.h"

namespace entry_test {
namespace {

// ---------------------------------------------------------------- hand-written blocks

struct Block {
    std::vector<uint8_t> b;
    // The block starts as zeros, so a comparison with it also demands zeros in the bytes a test
    // does not write, such as reserved fields and the tails of strings.
    explicit Block(size_t n) : b(n, 0) {}
    void U8(size_t at, uint8_t v) { b[at] = v; }
    void U16(size_t at, uint16_t v) {
        b[at] = uint8_t(v);
        b[at + 1] = uint8_t(v >> 8);
    }
    // The low byte goes first, whatever the machine's own order: 0x80000100 is stored as 00 01 00
    // 80.
    void U32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
    }
    void U64(size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i) b[at + i] = uint8_t(v >> (8 * i));
    }
    // A fixed string field: the byte count, then the text (zeros follow).
    void Str(size_t at, uint16_t count, const std::string& text) {
        // The count is the size of the whole field, not of the text. "abc" in a 130-byte field at
        // 0 stores 130, then six bytes of text, and the next field begins at 132.
        U16(at, count);
        for (size_t i = 0; i < text.size(); ++i) U16(at + 2 + 2 * i, uint8_t(text[i]));
    }
    void Bytes(size_t at, std::initializer_list<uint8_t> v) { std::copy(v.begin(), v.end(), b.begin() + at); }
};

// Reads a little-endian word. It does not check the size, so the caller must know that four bytes
// are there.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
// Lays the words out one after another, low byte first, so Words({2, 1}) is 02 00 00 00 01 00 00
// 00.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
    return out;
}
// A version-1 policy entry: path identifier, reserved, weight, preferred.
std::vector<uint8_t> Entry(uint32_t pathId, uint32_t weight, uint32_t primary) {
    // Six words make 24 bytes, with the weight at offset 16 and the preferred flag at 20. The
    // sizes in the tests below are counted from this.
    return Words({pathId, 0, 0, 0, weight, primary});
}
// The first block is taken by value, so the caller's own copy is not lengthened.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const GUID& Guid(ULONG index) { return DsmWmiGuids[index]; }

// Builds the instance name expected for a disk. The serial is written as upper-case hex, byte by
// byte: "LUN-A1" becomes 4C554E2D4131, so disk 0 ends in \0&0&4C554E2D4131_0.
std::u16string DiskInstance(ULONG number, const std::string& serial) {
    std::string hex;
    static const char digits[] = "0123456789ABCDEF";
    // The unsigned type keeps c >> 4 between 0 and 15; a negative char would index outside the
    // digits.
    for (unsigned char c : serial) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return nt::Widen("MPIO\\Disk&Ven_KORVEL&Prod_LUN&Rev_7310\\" + std::to_string(number) + "&0&" + hex + "_0");
}
const std::u16string kDriverWide = u"MPIO\\DSM\\Data Kaldo DSM_0";

class WmiTest : public EntryTest {
protected:
    // The parameters are stored before EntryTest::SetUp runs, and the settings test reads the same
    // values back from the driver. The policy of 2 also becomes the policy of the LUNs the tests
    // add.
    void SetUp() override {
        // Settings that differ from every default, so that each field shows.
        dsm_.SetParameter("DefaultLoadBalanceType", 2);
        dsm_.SetParameter("InquiryRetryCount", 7);
        dsm_.SetParameter("InquiryTimeout", 31);
        dsm_.SetParameter("ReservationTimeout", 11);
        dsm_.SetParameter("ReservationRetryInterval", 3);
        dsm_.SetParameterRaw("PersistentReservationKey", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8});
        dsm_.SetParameter("TestUnitReadyRetryCount", 5);
        dsm_.SetParameter("TestUnitReadyTimeOut", 4);
        dsm_.SetParameter("RebalanceGuardTime", 121);
        EntryTest::SetUp();
    }
    // The notification answer is put back first, in case a test ended while it was still set to
    // refuse. Then each path made through Add departs.
    void TearDown() override {
        dsm_.mpio().SetNotificationAnswer(0);
        for (const Path& p : paths_) dsm_.mpio().Disks().Depart(p.device);
    }

    kernel::WmiBlocks& wmi() { return *dsm_.host().binding().wmiBlocks; }
    // A claimed path; its details count as learnt unless `learnt` is
    // false (the targets here answer no vendor-unique inquiry).
    Path Add(const std::string& serial, UCHAR target, int group = 1, bool learnt = true) {
        PathSpec want;
        want.serial = serial;
        want.target = target;
        want.group = group;
        Path p = Claim(want);
        // The path is recorded before its dsm is looked at, so TearDown also removes one whose
        // claim gave no dsm.
        paths_.push_back(p);
        // The flag is shared with the driver, so it is changed under the lock. With it set, a
        // query reports the path's details as they stand;
        // APathWhoseDetailsCannotBeCompletedReadsDegraded shows what happens without it.
        if (learnt && p.dsm) Locked([&] { return p.dsm->PathFlags |= DSM_PATH_DETAILS_COMPLETE; });
        return p;
    }
    // A status other than the expected one fails the test but does not stop it, and whatever bytes
    // came back are still returned.
    std::vector<uint8_t> Query(ULONG index, const std::u16string& instance, NTSTATUS expected = STATUS_SUCCESS) {
        std::vector<uint8_t> out;
        EXPECT_EQ(wmi().QuerySingleInstance(Guid(index), instance, &out), expected);
        return out;
    }
    // A method of ZANTOR_LUNINFO (index 2) or DSM_LB_Operations (3); its
    // status word, or the WMI status when the call itself fails.
    uint32_t Call(ULONG index, ULONG method, const std::vector<uint8_t>& in, NTSTATUS* status = nullptr,
                  std::vector<uint8_t>* out = nullptr) {
        std::vector<uint8_t> result;
        // The call goes to lun_ whatever paths the test holds, and offers 4 bytes of output, the
        // size of one status word.
        const NTSTATUS s = wmi().ExecuteMethod(Guid(index), lun_, method, in, 4, &result);
        if (status) *status = s;
        if (out) *out = result;
        // A success without output returns the WMI status itself, which is 0 and looks like a
        // status word of 0. A test that must tell the two apart passes `status` or `out`.
        return NT_SUCCESS(s) && result.size() >= 4 ? Get32(result, 0) : static_cast<uint32_t>(s);
    }
    // A version-1 policy block naming the two paths (the first preferred).
    static std::vector<uint8_t> Both(uint32_t code, const Path& a, const Path& b) {
        // The header is four words, with the policy code second and the path count third. Two
        // entries bring the block to 16 + 2 * 24 = 64 bytes. Both paths get weight 9, so weight
        // does not set them apart.
        return Cat(Cat(Words({2, code, 2, 0}), Entry(a.pathId, 9, 1)), Entry(b.pathId, 9, 0));
    }
    // The policy belongs to the group, which the LUN's paths share, so either path of a LUN gives
    // the same answer.
    ULONG Policy(const Path& p) {
        return Locked([&] { return p.dsm->Group->Policy.PolicyCode; });
    }

    std::vector<Path> paths_;
    // The name holds disk number 0, so a test that uses lun_ has to add LUN-A1 before other LUNs.
    std::u16string lun_ = DiskInstance(0, "LUN-A1");
};

// ---------------------------------------------------------------- registration

TEST_F(WmiTest, TheDriverRegistersItsClassesPerDiskAndOnceDriverWide) {
    // The order of these two calls sets the disk numbers, 0 and then 1, which the instance names
    // below contain.
    Add("LUN-A1", 1);
    Add("LUN-B2", 2);
    std::vector<kernel::WmiBlockInstance> all;
    ASSERT_EQ(wmi().QueryAllData(Guid(DSM_WMI_INDEX_LUNINFO), &all), STATUS_SUCCESS);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].instanceName, DiskInstance(0, "LUN-A1"));
    EXPECT_EQ(all[1].instanceName, DiskInstance(1, "LUN-B2"));
    // ZANTOR: one instance per disk and the driver-wide one, all the same block.
    ASSERT_EQ(wmi().QueryAllData(Guid(DSM_WMI_INDEX_SETTINGS), &all), STATUS_SUCCESS);
    ASSERT_EQ(all.size(), 3u);
    std::vector<std::u16string> names;
    for (const auto& i : all) {
        names.push_back(i.instanceName);
        EXPECT_EQ(i.data, all[0].data);
    }
    std::vector<std::u16string> expected{DiskInstance(0, "LUN-A1"), DiskInstance(1, "LUN-B2"), kDriverWide};
    // Both lists are sorted because the order of the instances is not part of what is tested.
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    // The unique identifier: per disk and driver-wide; the LB operations: no data.
    ASSERT_EQ(wmi().QueryAllData(Guid(DSM_WMI_INDEX_UNIQUE_ID), &all), STATUS_SUCCESS);
    EXPECT_EQ(all.size(), 3u);
    // Query expects success here, so the class exists for the disk and answers with no bytes, not
    // with an error.
    EXPECT_TRUE(Query(DSM_WMI_INDEX_LB_OPERATIONS, lun_).empty());

    // The MOF resource declares the classes in order.
    std::string mof;
    // If no resource has this name the text stays empty, and the first search below fails the
    // test.
    for (const auto& r : wmi().MofResources())
        if (r.resourceName == DSM_MOF_RESOURCE_NAME) mof = r.text;
    size_t at = 0;
    for (const char* c : {"class WMIEvent : __ExtrinsicEvent", "class KALDO_SCSI_ADDR", "class BUILD_VERSION",
                          "class ZANTOR_VERSIONINFO", "class ZANTOR_PERFINFO", "class ZANTOR_PATHINFO",
                          "class ZANTOR_LUNINFO", "class ZANTOR_I_T_NEXUS_INFO", "class ZANTOR\n"}) {
        // Each search starts where the last one matched, so a class declared too early is not
        // found. The newline after the last name keeps it from matching ZANTOR_VERSIONINFO and the
        // other longer names.
        const size_t found = mof.find(c, at);
        ASSERT_NE(found, std::string::npos) << c;
        at = found;
    }
}

TEST_F(WmiTest, MpiosClassesNameTheDriverAsTheLunsDsm) {
    Add("LUN-A1", 1);
    Add("LUN-A1", 2);
    // Reads a string that is stored as a byte count followed by two-byte characters. The count
    // covers the text alone, so half of it is the number of characters.
    auto text = [](const std::vector<uint8_t>& b, size_t at) {
        std::u16string s;
        const size_t bytes = b[at] | b[at + 1] << 8;
        for (size_t i = 0; i < bytes; i += 2) s.push_back(char16_t(b[at + 2 + i] | b[at + 3 + i] << 8));
        return s;
    };
    std::vector<uint8_t> out;
    ASSERT_EQ(wmi().QuerySingleInstance(mpio::kMpioDiskInfoGuid, MPIO_CONTROL_INSTANCE, &out), STATUS_SUCCESS);
    EXPECT_EQ(Get32(out, 0), 1u);  // one disk
    EXPECT_EQ(Get32(out, 4), 2u);  // of two paths
    EXPECT_EQ(text(out, 8), u"LUN-A1");
    // Strings are packed here, so the next one starts where the serial ends: 8, plus 2 for its
    // count, plus 12 for six characters, which is 22.
    EXPECT_EQ(text(out, 8 + 2 + 12), u"Data Kaldo DSM");
    // The controller the driver reports for its paths, once.
    ASSERT_EQ(wmi().QuerySingleInstance(mpio::kMpioControllerConfigurationGuid, MPIO_CONTROL_INSTANCE, &out),
              STATUS_SUCCESS);
    // Two paths were added, and the one controller they share must not be listed twice.
    ASSERT_EQ(Get32(out, 0), 1u);
    EXPECT_EQ(text(out, 12), u"Data Kaldo DSM");
}

// ---------------------------------------------------------------- blocks

TEST_F(WmiTest, TheSettingsBlockIsTheDriversSettingsAtTheirOffsets) {
    // The word at offset 40 is not written and so must read as zero. SetUp stores no event log
    // level, so the 3 at offset 36 is the value the driver uses by itself.
    Block expected(48);
    expected.U32(0, 2);    // DefaultLoadBalancePolicy
    expected.U32(4, 7);    // InquiryRetryCount
    expected.U32(8, 31);   // InquiryTimeout
    expected.U32(12, 11);  // ReservationTimeout
    expected.U32(16, 3);   // ReservationRetryInterval
    expected.Bytes(20, {1, 2, 3, 4, 5, 6, 7, 8});
    expected.U32(28, 5);    // PathVerificationRetryCount
    expected.U32(32, 4);    // PathVerificationTimeout
    expected.U32(36, 3);    // EventLogLevel
    expected.U32(44, 121);  // RebalanceGuardTime
    EXPECT_EQ(Query(DSM_WMI_INDEX_SETTINGS, kDriverWide), expected.b);

    // Too small a buffer is told the size.
    ULONG lengths[1] = {7};
    ULONG length = 0;
    // One byte less than the 48 that the block needs.
    UCHAR small[47];
    EXPECT_EQ(DsmGlobalQueryWmiDataBlock(ctx_, nullptr, nullptr, 0, 0, 1, lengths, sizeof small, small, &length),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(lengths[0], 0u);
    // The driver-wide context has only its two classes.
    EXPECT_EQ(DsmGlobalQueryWmiDataBlock(ctx_, nullptr, nullptr, 2, 0, 1, lengths, sizeof small, small, &length),
              STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(WmiTest, TheUniqueIdentifierIsNoAddressAndDiffersBetweenLoads) {
    const std::vector<uint8_t> id = Query(DSM_WMI_INDEX_UNIQUE_ID, kDriverWide);
    ASSERT_EQ(id.size(), 8u);
    uint64_t value = 0;
    std::memcpy(&value, id.data(), 8);
    // The identifier must not reveal where the driver's context lies in memory, so it is compared
    // with the pointer itself.
    EXPECT_NE(value, static_cast<uint64_t>(reinterpret_cast<intptr_t>(ctx_)));
    EXPECT_NE(value, 0u);

    // A second host starts the driver again inside the same process. Its scope must be open before
    // Start, so that the calls from here on reach the other host and not the fixture's.
    dsm_test::DsmHost other("otherhost");
    host::HostScope scope(&other.host().binding());
    ASSERT_EQ(other.Start(), STATUS_SUCCESS);
    ULONG lengths[1];
    ULONG length = 0;
    UCHAR buffer[8];
    ASSERT_EQ(DsmGlobalQueryWmiDataBlock(other.Context(), nullptr, nullptr, 1, 0, 1, lengths, 8, buffer, &length),
              STATUS_SUCCESS);
    // The same class is asked of both loads; equal bytes would mean that the value is fixed or
    // derived from something the loads share.
    EXPECT_NE(std::memcmp(buffer, id.data(), 8), 0);
}

TEST_F(WmiTest, TheLunInformationBlockFollowsTheClassLayout) {
    Path a = Add("LUN-A1", 1);
    Path b = Add("LUN-A1", 2, 2);  // non-optimized
    // The values are put straight into the driver's structures, under its lock, because the test
    // targets do not supply them. The lambda returns 0 only because Locked hands back a result.
    Locked([&] {
        PZANTOR_LUNINFO info = a.dsm->Group->LunInfo;
        // The lengths include the terminating zero: "abc" is four two-byte characters, so 8 bytes,
        // and the 12 characters of the path take 26.
        std::memcpy(info->FilerName, u"abc", 8);
        std::memcpy(info->PartnerName, u"partner", 16);
        std::memcpy(info->KaldoVersionString, u"8.1.2", 12);
        std::memcpy(info->LunPath, u"/vol/v1/lun0", 26);
        info->LunSize = 0x123456789ull;
        info->CFMode = 7;
        info->KaldoVersion = 0x00080102;
        std::memcpy(a.dsm->Group->ReservationKey, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
        ZANTOR_PATHINFO& p = a.dsm->PathInfo;
        p.PerformanceData = {10, 20, 30, 40, 5, 6, 7};
        p.PathWeight = 40;
        std::memcpy(p.TargetFcpNodename, "\x50\x0a\x09\x80\x00\x00\x00\x01", 8);
        std::memcpy(p.TargetFcpPortname, "\x50\x0a\x09\x81\x00\x00\x00\x01", 8);
        std::memcpy(p.TargetAdapterName, u"0a", 6);
        std::memcpy(p.TargetiSCSINodeName, u"iqn.x", 12);
        return 0;
    });
    const std::vector<uint8_t> block = Query(DSM_WMI_INDEX_LUNINFO, lun_);
    // The fixed part takes 1084 bytes and each path 396, so two paths give 1876.
    ASSERT_EQ(block.size(), 1084u + 2 * 396u);

    Block e(1084 + 2 * 396);
    e.Str(0, 130, "abc");
    e.Str(132, 130, "partner");
    e.Str(264, 130, "8.1.2");
    e.Str(396, 514, "/vol/v1/lun0");
    e.Str(912, 130, "LUN-A1");
    e.U64(1048, 0x123456789ull);
    e.U8(1060, 7);   // CFMode
    // The 2 comes from SetUp's DefaultLoadBalanceType, as this test sets no policy of its own.
    e.U8(1061, 2);   // the LUN's policy: the default set above
    e.U32(1064, 0x00080102);
    e.Bytes(1068, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88});
    e.U32(1080, 2);  // NumberOfPaths
    for (int i = 0; i < 2; ++i) {
        const Path& p = i == 0 ? a : b;
        const size_t r = 1084 + 396 * i;
        // The query works out the path states and stores them, so they are read after it. This
        // comparison shows that they lie at the right place; the check for DEV_ACTIVE at the end
        // pins the value for the first path.
        const ZANTOR_PATHINFO& info = p.dsm->PathInfo;  // the states the query wrote
        e.U32(r + 0, p.dsm->PathInfo.DsmId);
        e.U32(r + 4, p.pathId);
        // The third byte is the target number, 1 for the first path and 2 for the second, as
        // passed to Add.
        e.Bytes(r + 36, {2, 0, uint8_t(i + 1), 0});
        e.U8(r + 40, info.PathState);
        e.U8(r + 41, PROT_FCP);
        e.U8(r + 42, i == 0 ? 0 : 1);  // proxy: the non-optimized group's path
        // String fields carry their full size even when they are empty. The sizes also tile the
        // entry: 96 + 2 + 18 = 116, 116 + 2 + 258 = 376, and 376 + 2 + 18 = 396, where the next
        // path begins.
        e.U16(r + 96, 18);
        e.U16(r + 116, 258);
        e.U16(r + 376, 18);
    }
    // Seven counters of four bytes fill offsets 8 to 36 of the first path's entry. The second
    // path's stay zero in the expected block.
    e.Bytes(1084 + 8, {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0});
    e.U32(1084 + 48, 40);
    e.Bytes(1084 + 52, {0x50, 0x0a, 0x09, 0x80, 0, 0, 0, 1, 0x50, 0x0a, 0x09, 0x81, 0, 0, 0, 1});
    e.Str(1084 + 96, 18, "0a");
    e.Str(1084 + 116, 258, "iqn.x");
    // This is the weight field of the second path. The test never set that weight, so the expected
    // value is taken from the driver.
    e.U32(1084 + 396 + 48, a.dsm->PathInfo.PathWeight == 40 ? b.dsm->PathInfo.PathWeight : 0);
    EXPECT_EQ(block, e.b);
    EXPECT_EQ(block[1084 + 40], DEV_ACTIVE);

    // A zero-length buffer is told the size.
    std::vector<uint8_t> ids(offsetof(DSM_IDS, IdList) + sizeof(PVOID));
    auto* list = reinterpret_cast<PDSM_IDS>(ids.data());
    list->Count = 1;
    list->IdList[0] = a.dsm;
    ULONG lengths[1];
    ULONG length = 0;
    EXPECT_EQ(DsmQueryWmiDataBlock(ctx_, list, nullptr, 2, 0, 1, lengths, 0, nullptr, &length), STATUS_BUFFER_TOO_SMALL);
    // One DSM ID is enough to find the LUN: the size covers both paths although the list names
    // just the first.
    EXPECT_EQ(length, 1084u + 2 * 396u);
    // No DSM ID: no LUN.
    list->Count = 0;
    EXPECT_EQ(DsmQueryWmiDataBlock(ctx_, list, nullptr, 2, 0, 1, lengths, 4096, nullptr, &length),
              STATUS_WMI_INSTANCE_NOT_FOUND);
    // The list is still empty, so an unknown class is reported before the missing LUN is.
    EXPECT_EQ(DsmQueryWmiDataBlock(ctx_, list, nullptr, 8, 0, 1, lengths, 4096, nullptr, &length),
              STATUS_WMI_GUID_NOT_FOUND);
}

// A path whose details cannot be learnt (its target answers the
// vendor-unique inquiry with nothing) is reported degraded, without the
// target identifiers it had, and stays so; the query itself succeeds.
TEST_F(WmiTest, APathWhoseDetailsCannotBeCompletedReadsDegraded) {
    // The last argument leaves the details flag clear, so the query has to try to learn them from
    // the target.
    Path a = Add("LUN-A1", 1, 1, false);
    Locked([&] {
        // Identifiers are planted first; otherwise the zeros checked below could simply never have
        // been filled in.
        ZANTOR_PATHINFO& p = a.dsm->PathInfo;
        std::memcpy(p.TargetFcpNodename, "\x50\x0a\x09\x80\x00\x00\x00\x01", 8);
        std::memcpy(p.TargetFcpPortname, "\x50\x0a\x09\x81\x00\x00\x00\x01", 8);
        std::memcpy(p.TargetAdapterName, u"0a", 6);
        return 0;
    });
    const std::vector<uint8_t> block = Query(DSM_WMI_INDEX_LUNINFO, lun_);
    ASSERT_EQ(block.size(), 1084u + 396u);
    EXPECT_EQ(block[1084 + 40], DEV_DEGRADED);
    // Offsets 52 to 68 hold the node name and the port name, 8 bytes each.
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 1084 + 52, block.begin() + 1084 + 68), std::vector<uint8_t>(16, 0));
    // The adapter name's text runs from 98 to 116. Its count, at 96, is left out because it is not
    // zero even for an empty string.
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 1084 + 98, block.begin() + 1084 + 116), std::vector<uint8_t>(18, 0));
    // The degraded state must be kept in the driver's own record too, not just written into the
    // answer.
    EXPECT_EQ(Locked([&] { return a.dsm->PathInfo.PathState; }), DEV_DEGRADED);
    EXPECT_EQ(Locked([&] { return a.dsm->PathFlags & DSM_PATH_DETAILS_COMPLETE; }), 0);
}

TEST_F(WmiTest, PolicyBlocksListThePathsAndTheSupportedCodes) {
    Path a = Add("LUN-A1", 1);
    Path b = Add("LUN-A1", 2);
    // Fail Over Only: one path is the active one.
    ASSERT_EQ(Call(3, DSM_WMI_LB_SET_POLICY, Both(1, a, b)), 0u);
    // The answer is dropped; the query is made because it brings PathState up to date, and the
    // next lines read that.
    Query(DSM_WMI_INDEX_LUNINFO, lun_);  // the display states as of now
    const bool aActive = a.dsm->PathInfo.PathState == DEV_ACTIVE;
    // The two flags must differ, which means that exactly one of the paths is active.
    ASSERT_NE(aActive, b.dsm->PathInfo.PathState == DEV_ACTIVE);
    // The entries follow the LUN's path list.
    const bool aFirst = Locked([&] { return a.dsm->Group->PathList.Flink == &a.dsm->GroupLink; });
    const Path& first = aFirst ? a : b;
    const Path& second = aFirst ? b : a;
    const bool firstActive = aFirst ? aActive : !aActive;

    // In a block that is read, an entry's last word is 1 for the active path. In the block sent
    // above, the same word marked the preferred one.
    const std::vector<uint8_t> v1 = Cat(Cat(Words({2, 1, 2, 0}), Entry(first.pathId, 9, firstActive)),
                                        Entry(second.pathId, 9, !firstActive));
    EXPECT_EQ(Query(DSM_WMI_INDEX_QUERY_LB_POLICY, lun_), v1);

    const std::vector<uint8_t> v2 = Query(DSM_WMI_INDEX_QUERY_LB_POLICY_V2, lun_);
    // Version-2 entries take 64 bytes instead of 24, after the same 16-byte header, so two paths
    // give 144.
    ASSERT_EQ(v2.size(), 16u + 2 * 64u);
    EXPECT_EQ(Get32(v2, 16), first.pathId);
    EXPECT_EQ(Get32(v2, 16 + 24), 1u);  // optimized
    EXPECT_EQ(Get32(v2, 16 + 28), aFirst ? 1u : 0u);  // preferred: a, as the block above asked
    EXPECT_EQ(Get32(v2, 16 + 36), 0u);  // its group's access state
    EXPECT_EQ(v2[16 + 46], 1);          // its group, 1

    // Auto Assigned (8) reads as 7 here and as 8 in the LUN information.
    ASSERT_EQ(Call(3, DSM_WMI_LB_SET_POLICY, Both(8, a, b)), 0u);
    EXPECT_EQ(Get32(Query(DSM_WMI_INDEX_QUERY_LB_POLICY, lun_), 4), 7u);
    EXPECT_EQ(Query(DSM_WMI_INDEX_LUNINFO, lun_)[1061], 8);

    // The supported list: six blocks, codes 1, 5, 7, 2, 3, 4, every path each.
    const std::vector<uint8_t> s1 = Query(DSM_WMI_INDEX_SUPPORTED_POLICIES, lun_);
    // After 8 leading bytes come six blocks of 16 + 2 * 24 = 64 bytes each, so 8 + 384 = 392.
    ASSERT_EQ(s1.size(), 392u);
    EXPECT_EQ(Get32(s1, 0), 6u);
    const uint32_t codes[] = {1, 5, 7, 2, 3, 4};
    for (int k = 0; k < 6; ++k) {
        // Within a block the code lies at 4, the path count at 8, and the two entries at 16 and
        // 40, the second being 24 bytes after the first.
        EXPECT_EQ(Get32(s1, 8 + 64 * k + 4), codes[k]);
        EXPECT_EQ(Get32(s1, 8 + 64 * k + 8), 2u);
        EXPECT_EQ(Get32(s1, 8 + 64 * k + 16), first.pathId);
        EXPECT_EQ(Get32(s1, 8 + 64 * k + 40), second.pathId);
    }
    // The same six blocks with 64-byte entries: 8 + 6 * (16 + 2 * 64) = 872.
    EXPECT_EQ(Query(DSM_WMI_INDEX_SUPPORTED_POLICIES_V2, lun_).size(), 872u);
}

// ---------------------------------------------------------------- settings set

std::vector<uint8_t> SettingsBlock(uint32_t policy) {
    // Several values carry bit 31 to show that it is dropped: 0x80000010 is to be read back as 16.
    // The policy is a parameter so that a test can make an otherwise good block that must be
    // refused.
    Block s(48);
    s.U32(0, policy);
    // All ones is the exception: it is read back unchanged, with bit 31 still set.
    s.U32(4, 0xFFFFFFFFu);   // InquiryRetryCount
    s.U32(8, 0x80000010u);   // InquiryTimeout
    s.U32(12, 0x80000020u);  // ReservationTimeout
    s.U32(16, 0x80000005u);  // ReservationRetryInterval
    s.Bytes(20, {8, 7, 6, 5, 4, 3, 2, 1});
    s.U32(28, 9);
    s.U32(32, 0x80000003u);
    s.U32(36, 0x80000002u);  // EventLogLevel
    s.U32(40, 99);           // Reserved: ignored
    s.U32(44, 0x80000100u);
    return s.b;
}

TEST_F(WmiTest, ASetStoresEverySettingWithBit31ClearedWhereTheRegistryReadsSo) {
    ASSERT_EQ(wmi().SetSingleInstance(Guid(0), kDriverWide, SettingsBlock(5)), STATUS_SUCCESS);
    // The values to be read back: 0x80000010 gives 16, 0x80000020 gives 32 and 0x80000100 gives
    // 256. The 99 sent at offset 40 is not stored, so that word stays zero.
    Block expected(48);
    expected.U32(0, 5);
    expected.U32(4, 0xFFFFFFFFu);
    expected.U32(8, 16);
    expected.U32(12, 32);
    expected.U32(16, 5);
    expected.Bytes(20, {8, 7, 6, 5, 4, 3, 2, 1});
    expected.U32(28, 9);
    expected.U32(32, 3);
    expected.U32(36, 2);
    expected.U32(44, 256);
    EXPECT_EQ(Query(DSM_WMI_INDEX_SETTINGS, kDriverWide), expected.b);
    registry::Registry& r = dsm_.registry();
    // The registry must hold the cleared values as well, under the names SetUp uses.
    // TestUnitReadyRetryCount is the word at offset 28 of the block.
    EXPECT_EQ(r.GetDword(dsm_test::kParametersKey, "DefaultLoadBalanceType"), 5u);
    EXPECT_EQ(r.GetDword(dsm_test::kParametersKey, "InquiryTimeout"), 16u);
    EXPECT_EQ(r.GetDword(dsm_test::kParametersKey, "ReservationRetryInterval"), 5u);
    EXPECT_EQ(r.GetDword(dsm_test::kParametersKey, "TestUnitReadyRetryCount"), 9u);
    EXPECT_EQ(r.GetDword(dsm_test::kParametersKey, "RebalanceGuardTime"), 256u);
}

// 0xFFFFFFFF retries of the vendor-unique inquiry, set through WMI, do not
// wrap to no try at all: the inquiry is tried up to its bound.
TEST_F(WmiTest, AnInquiryRetryCountOfAllOnesStillTriesTheInquiry) {
    Path a = Add("LUN-A1", 1);
    ASSERT_EQ(wmi().SetSingleInstance(Guid(0), kDriverWide, SettingsBlock(5)), STATUS_SUCCESS);
    EXPECT_EQ(Get32(Query(DSM_WMI_INDEX_SETTINGS, kDriverWide), 4), 0xFFFFFFFFu);
    int sends = 0;
    a.target->SetHandler([&](const mpio::ScsiCommand& c) -> std::optional<mpio::ScsiResult> {
        // Other commands are left to the target's usual answer, so just the vendor-unique
        // inquiries are counted.
        if (c.cdb[0] != 0xC0) return std::nullopt;
        ++sends;
        // A busy answer makes each try fail, so the driver goes on until its own bound stops it.
        return Busy();
    });
    DSM_VENDOR_REPLY reply;
    EXPECT_FALSE(NT_SUCCESS(SendVendorInquiry(ctx_, a.dsm->PathInfo.DsmId, 0x00, &reply)));
    DsmFreeVendorReply(&reply);
    // More than one send shows that the count is used for retries, and 256 is the most that the
    // test allows for a setting of 0xFFFFFFFF.
    EXPECT_GT(sends, 1);
    EXPECT_LE(sends, 256);
}

TEST_F(WmiTest, ABadSetChangesNothing) {
    const std::vector<uint8_t> before = Query(DSM_WMI_INDEX_SETTINGS, kDriverWide);
    std::vector<uint8_t> shortBlock = SettingsBlock(5);
    // One byte short, with a policy that the tests above show to be accepted, so the size alone is
    // the reason to refuse it.
    shortBlock.resize(47);
    EXPECT_EQ(wmi().SetSingleInstance(Guid(0), kDriverWide, shortBlock), STATUS_WMI_SET_FAILURE);
    // The size is right here and the policy is what must be refused. The other fields also differ
    // from those in force, so a partial set would show in the comparison below.
    for (uint32_t policy : {0u, 6u, 7u, 9u})
        EXPECT_EQ(wmi().SetSingleInstance(Guid(0), kDriverWide, SettingsBlock(policy)), STATUS_WMI_SET_FAILURE);
    EXPECT_EQ(Query(DSM_WMI_INDEX_SETTINGS, kDriverWide), before);
    // SettingsBlock would have stored 16, while SetUp stored 31.
    EXPECT_FALSE(dsm_.registry().GetDword(dsm_test::kParametersKey, "InquiryTimeout") == 16u);
    // Only index 0, instance 0 can be set.
    UCHAR buffer[48] = {};
    EXPECT_EQ(DsmSetWmiDataBlock(ctx_, nullptr, nullptr, 2, 0, 48, buffer), STATUS_WMI_GUID_NOT_FOUND);
    EXPECT_EQ(DsmSetWmiDataBlock(ctx_, nullptr, nullptr, 0, 1, 48, buffer), STATUS_WMI_INSTANCE_NOT_FOUND);
}

TEST_F(WmiTest, ASetWhoseRegistryWriteFailsKeepsTheValuesAndSaysSo) {
    // One registry write fails; the others that belong to the same set go through.
    dsm_.registry().FailNext(registry::Operation::Set, STATUS_ACCESS_DENIED);
    EXPECT_EQ(wmi().SetSingleInstance(Guid(0), kDriverWide, SettingsBlock(5)), STATUS_UNSUCCESSFUL);
    // The new policy is in force although the call reported failure, so a caller must not take
    // that status to mean that nothing changed.
    EXPECT_EQ(Get32(Query(DSM_WMI_INDEX_SETTINGS, kDriverWide), 0), 5u);
    EXPECT_EQ(dsm_.registry().GetDword(dsm_test::kParametersKey, "InquiryTimeout"), 16u);  // the later writes went on
}

// ---------------------------------------------------------------- methods

TEST_F(WmiTest, PathMethodsWriteTheirStatusWords) {
    Path a = Add("LUN-A1", 1);
    Path b = Add("LUN-A1", 2);
    const uint32_t idA = a.dsm->PathInfo.DsmId;
    const uint32_t idB = b.dsm->PathInfo.DsmId;
    // The second path goes first, which leaves the first as the last usable one for the next
    // check.
    EXPECT_EQ(Call(2, DSM_WMI_SET_DISABLED, Words({idB})), DSM_WMI_STATUS_SUCCESS);
    EXPECT_EQ(b.dsm->PathFlags & DSM_PATH_ENABLED, 0);
    // The last usable path cannot be disabled.
    EXPECT_EQ(Call(2, DSM_WMI_SET_DISABLED, Words({idA})), DSM_WMI_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Call(2, DSM_WMI_SET_ENABLED, Words({idB})), DSM_WMI_STATUS_SUCCESS);
    // The id belongs to neither path, so the method has nothing to act on and says so in its
    // status word.
    EXPECT_EQ(Call(2, DSM_WMI_SET_ENABLED, Words({0x0BADu})), DSM_WMI_STATUS_INVALID_HANDLE);
    // Weights belong to Weighted Paths only.
    EXPECT_EQ(Call(2, DSM_WMI_SET_WEIGHT, Words({idA, 40})), DSM_WMI_STATUS_INVALID_STATE);
    EXPECT_EQ(Call(2, DSM_WMI_SET_WEIGHT, Words({0x0BADu, 40})), DSM_WMI_STATUS_INVALID_HANDLE);
    // Code 5 is Weighted Paths, under which the weight refused above is accepted.
    EXPECT_EQ(Call(3, DSM_WMI_LB_SET_POLICY, Both(5, a, b)), 0u);
    EXPECT_EQ(Call(2, DSM_WMI_SET_WEIGHT, Words({idA, 40})), DSM_WMI_STATUS_SUCCESS);
    EXPECT_EQ(a.dsm->PathInfo.PathWeight, 40u);
    // Weighted Paths chooses by weight: no path is made active by hand.
    EXPECT_EQ(Call(2, DSM_WMI_SET_ACTIVE, Words({idA})), DSM_WMI_STATUS_INVALID_STATE);
    // Back to Fail Over Only, where a path can be made active by hand.
    EXPECT_EQ(Call(3, DSM_WMI_LB_SET_POLICY, Both(1, a, b)), 0u);
    EXPECT_EQ(Call(2, DSM_WMI_SET_ACTIVE, Words({idB})), DSM_WMI_STATUS_SUCCESS);
    // Read for its effect: the query updates the PathState that the next line looks at.
    Query(DSM_WMI_INDEX_LUNINFO, lun_);
    EXPECT_EQ(b.dsm->PathInfo.PathState, DEV_ACTIVE);
    EXPECT_EQ(Call(2, DSM_WMI_SET_ACTIVE, Words({0x0BADu})), DSM_WMI_STATUS_INVALID_HANDLE);

    // A change whose settings cannot be saved is done and reported.
    dsm_.registry().FailNext(registry::Operation::Set, STATUS_ACCESS_DENIED);
    // The first path is still usable, so this is not the last-path refusal from above. The cleared
    // flag then shows that the path was disabled although the word says unsuccessful.
    EXPECT_EQ(Call(2, DSM_WMI_SET_DISABLED, Words({idB})), DSM_WMI_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(b.dsm->PathFlags & DSM_PATH_ENABLED, 0);
}

TEST_F(WmiTest, ShortInputsAreRefusedBeforeAnyFieldIsRead) {
    Path a = Add("LUN-A1", 1);
    NTSTATUS status;
    // `in` is the number of input bytes. `word` counts only when the WMI status is a success;
    // otherwise the output must be empty.
    struct Case {
        ULONG index, method;
        size_t in;
        NTSTATUS status;
        uint32_t word;
    };
    // Most sizes are one byte short of what the method needs: 3 of 4 for an id, 7 of 8 for an id
    // and a weight, 15 of 16 for a policy header, 39 of 16 + 24 and 79 of 16 + 64 for a block with
    // one entry. The policy methods report this in their status word, the others in the WMI
    // status.
    const Case cases[] = {
        {2, DSM_WMI_SET_ENABLED, 3, STATUS_INVALID_PARAMETER, 0},
        {2, DSM_WMI_SET_DISABLED, 0, STATUS_INVALID_PARAMETER, 0},
        {2, DSM_WMI_THROTTLE_IO, 2, STATUS_INVALID_PARAMETER, 0},
        {2, DSM_WMI_SET_WEIGHT, 7, STATUS_INVALID_PARAMETER, 0},
        {2, DSM_WMI_SET_LB_POLICY, 15, STATUS_SUCCESS, DSM_WMI_STATUS_POLICY_UNKNOWN},
        {3, DSM_WMI_LB_SET_POLICY, 39, STATUS_SUCCESS, DSM_WMI_STATUS_INVALID_PARAMETER},
        {3, DSM_WMI_LB_SET_POLICY_V2, 79, STATUS_SUCCESS, DSM_WMI_STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // The bytes are 0xFF, so a field read in spite of the short input would hold a value that
        // is plainly wrong.
        std::vector<uint8_t> in(c.in, 0xFF);
        std::vector<uint8_t> out;
        const uint32_t word = Call(c.index, c.method, in, &status, &out);
        EXPECT_EQ(status, c.status) << c.index << "/" << c.method;
        if (NT_SUCCESS(c.status)) EXPECT_EQ(word, c.word) << c.index << "/" << c.method;
        else EXPECT_TRUE(out.empty());
    }
    // A path count the block does not hold, whatever its size.
    const std::vector<uint8_t> overCount = Cat(Words({2, 1, 2, 0}), Entry(a.pathId, 1, 1));  // 40 bytes, 2 announced
    // Two announced paths need 16 + 2 * 24 = 64 bytes, and the block has 40.
    EXPECT_EQ(Call(3, DSM_WMI_LB_SET_POLICY, overCount), DSM_WMI_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Call(2, DSM_WMI_SET_LB_POLICY, overCount), DSM_WMI_STATUS_POLICY_UNKNOWN);
    // The largest count a word can hold, with room for one entry, must be refused in the same way.
    EXPECT_EQ(Call(3, DSM_WMI_LB_SET_POLICY, Cat(Words({2, 1, 0xFFFFFFFFu, 0}), Entry(a.pathId, 1, 1))),
              DSM_WMI_STATUS_INVALID_PARAMETER);
    // The policy is still the default from SetUp, so none of the refused blocks took effect.
    EXPECT_EQ(Policy(a), 2u);

    // Too small an out buffer is told the 4 bytes a status word needs.
    std::vector<uint8_t> ids(offsetof(DSM_IDS, IdList) + sizeof(PVOID));
    auto* list = reinterpret_cast<PDSM_IDS>(ids.data());
    list->Count = 1;
    list->IdList[0] = a.dsm;
    UCHAR buffer[4] = {};
    ULONG out = 2;
    // The input is empty as well, yet the answer is about the output: its size is checked before
    // the input's.
    EXPECT_EQ(DsmExecuteWmiMethod(ctx_, list, nullptr, 2, 0, DSM_WMI_SET_ENABLED, 0, &out, buffer),
              STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(out, 4u);
}

TEST_F(WmiTest, PolicyMethodsChangeTheLunsPolicyAndAnswerTheirWords) {
    Path a = Add("LUN-A1", 1);
    Path b = Add("LUN-A1", 2);
    auto block = [&](uint32_t code) { return Both(code, a, b); };
    // The same block goes to both classes, which answer in different words: `lbWord` is from
    // DSM_LB_Operations and `zantorWord` from ZANTOR_LUNINFO.
    struct Case {
        uint32_t code;
        uint32_t lbWord;
        uint32_t zantorWord;
    };
    const Case cases[] = {
        {1, 0, DSM_WMI_STATUS_SUCCESS},
        {8, 0, DSM_WMI_STATUS_SUCCESS},
        {7, DSM_WMI_STATUS_INVALID_PARAMETER, DSM_WMI_STATUS_POLICY_UNKNOWN},
        {6, DSM_WMI_STATUS_POLICY_FAILED, DSM_WMI_STATUS_POLICY_UNKNOWN},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that the event found below was logged for this code and not
        // for an earlier one.
        dsm_.ClearEvents();
        EXPECT_EQ(Call(3, DSM_WMI_LB_SET_POLICY, block(c.code)), c.lbWord) << c.code;
        EXPECT_EQ(Call(2, DSM_WMI_SET_LB_POLICY, block(c.code)), c.zantorWord) << c.code;
        if (c.lbWord == 0) {
            EXPECT_EQ(Policy(a), c.code);
        } else {
            const dsm_test::DriverEvent* e = Last(0xC100EE8Cu);
            ASSERT_NE(e, nullptr) << c.code;
            // The event names the LUN by its serial and gives the refused code in decimal.
            EXPECT_EQ(e->strings, (std::vector<std::u16string>{u"LUN-A1", nt::Widen(std::to_string(c.code))}));
        }
    }
    // The version-2 form: entries of 64 bytes.
    std::vector<uint8_t> v2 = Cat(Words({2, 3, 2, 0}), Words({a.pathId, 0, 0, 0, 9, 1}));
    // The first entry's six words end at byte 40 and are padded to 80, which is 16 + 64. The
    // second is padded in the same way, to 144.
    v2.resize(80, 0);
    v2 = Cat(v2, Words({b.pathId, 0, 0, 0, 9, 0}));
    v2.resize(144, 0);
    EXPECT_EQ(Call(3, DSM_WMI_LB_SET_POLICY_V2, v2), 0u);
    EXPECT_EQ(Policy(a), 3u);
    // Unknown methods.
    NTSTATUS status;
    Call(2, 10, Words({0}), &status);
    // The two classes refuse an unknown method with different statuses, so each is checked for its
    // own.
    EXPECT_EQ(status, STATUS_WMI_ITEMID_NOT_FOUND);
    Call(3, 3, Words({0}), &status);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WmiTest, ThrottleResumeAndClearCountersReachMpioAndThePaths) {
    Path a = Add("LUN-A1", 1);
    const uint32_t id = a.dsm->PathInfo.DsmId;
    EXPECT_EQ(Call(2, DSM_WMI_THROTTLE_IO, Words({id})), DSM_WMI_STATUS_SUCCESS);
    EXPECT_TRUE(dsm_.mpio().Engine().Throttled(a.device));
    EXPECT_EQ(Call(2, DSM_WMI_RESUME_IO, Words({id})), DSM_WMI_STATUS_SUCCESS);
    EXPECT_FALSE(dsm_.mpio().Engine().Throttled(a.device));
    EXPECT_EQ(Call(2, DSM_WMI_THROTTLE_IO, Words({0x0BADu})), DSM_WMI_STATUS_INVALID_HANDLE);
    // From here MPIO refuses the driver's notifications, and the method must pass that on as
    // unsuccessful.
    dsm_.mpio().SetNotificationAnswer(-1);
    EXPECT_EQ(Call(2, DSM_WMI_RESUME_IO, Words({id})), DSM_WMI_STATUS_UNSUCCESSFUL);
    dsm_.mpio().SetNotificationAnswer(0);

    Locked([&] {
        a.dsm->PathInfo.PerformanceData = {1, 2, 3, 4, 5, 6, 7};
        return 0;
    });
    std::vector<uint8_t> out;
    NTSTATUS status;
    // This method takes no input and writes no status word, so its result is visible only in the
    // WMI status.
    Call(2, DSM_WMI_CLEAR_COUNTERS, {}, &status, &out);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(out.empty());
    // The counters start again; the queue depth is the requests in flight and stays.
    const std::vector<uint8_t> block = Query(DSM_WMI_INDEX_LUNINFO, lun_);
    // Seven counters of four bytes make 28. The last starts at 24 and keeps its 7, while the 1 to
    // 6 before it go back to zero.
    std::vector<uint8_t> cleared(28, 0);
    cleared[24] = 7;
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 1084 + 8, block.begin() + 1084 + 36), cleared);
}

TEST_F(WmiTest, WithoutADsmIdMethodsSayThereIsNoLun) {
    // A LUN does exist, so the answers below come from the empty list of DSM IDs and not from an
    // empty system.
    Add("LUN-A1", 1);
    DSM_IDS none{0, {nullptr}};
    UCHAR buffer[64] = {};
    ULONG out = 4;
    // The call itself succeeds; that there is no LUN is said in the status word, which replaces
    // the first four bytes of the shared buffer.
    ASSERT_EQ(DsmExecuteWmiMethod(ctx_, &none, nullptr, 2, 0, DSM_WMI_SET_ENABLED, 4, &out, buffer), STATUS_SUCCESS);
    EXPECT_EQ(Get32(std::vector<uint8_t>(buffer, buffer + 4), 0), DSM_WMI_STATUS_INVALID_HANDLE);
    // A complete block, one path in 40 bytes, so that the missing LUN is the reason for the answer
    // and not the size of the input.
    const std::vector<uint8_t> block = Cat(Words({2, 1, 1, 0}), Entry(1, 1, 1));
    std::memcpy(buffer, block.data(), block.size());
    // The length is both input and output, so it is set again before the buffer is used a second
    // time.
    out = 4;
    ASSERT_EQ(DsmExecuteWmiMethod(ctx_, &none, nullptr, 3, 0, 1, 40, &out, buffer), STATUS_SUCCESS);
    EXPECT_EQ(Get32(std::vector<uint8_t>(buffer, buffer + 4), 0), DSM_WMI_STATUS_NO_LUN);
}

}  // namespace
}  // namespace entry_test
