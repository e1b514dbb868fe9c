// IPathMgmt's records on the wire, read back at the offsets of the 32-bit
// layout written down by hand, and decoders given data that lies.

#include <gtest/gtest.h>

#include <cstring>

#include "canned_pathmgmt.h"
#include "platform/com/tests/fixture.h"
#include "tarnwell/pathmgmt_wire.h"

namespace {

using tarnwell::wire::kPathInfoSize;
using tarnwell::wire::kVdInfoSize;

// Reads four bytes, lowest first: 00 01 03 07 gives 0x07030100. The top byte is cast before its
// shift because a uint8_t is promoted to a signed int, where a byte of 0x80 or more would reach
// the sign bit. There is no bounds check, so at + 3 must lie inside b.
uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// The low half comes first; the high half is widened before the shift, since shifting a 32-bit
// value by 32 is undefined.
uint64_t Get64(const std::vector<uint8_t>& b, size_t at) {
    return Get32(b, at) | static_cast<uint64_t>(Get32(b, at + 4)) << 32;
}
// Stops at the first byte that is not zero. The range must lie inside b, and n = 0 gives true.
bool AllZero(const std::vector<uint8_t>& b, size_t from, size_t n) {
    for (size_t k = from; k < from + n; ++k)
        if (b[k] != 0) return false;
    return true;
}

class Wire : public comtest::ComTest {};

TEST_F(Wire, VirtualDiskRecordsAt112BytesWithTheirMembersWhereTheLayoutPutsThem) {
    tarnwelltest::CannedPathMgmt service(2, 1);
    _VD_INFO_BUFFER b{};
    ASSERT_EQ(service.EnumVirtualDisks(&b), S_OK);
    // The second disk's flags and id are changed so that the two records differ: a member written
    // from the wrong record or at a neighbour's offset shows up. The id -2 also checks that the
    // sign survives, as 0xFFFFFFFE.
    b.Buffer[1].bBootOrSystemDisk = 1;
    b.Buffer[1].bReadOnly = 1;
    b.Buffer[1].DiskID = -2;
    com::WireWriter w;
    tarnwell::wire::EncodeVirtualDisks(b, w);
    const std::vector<uint8_t>& d = w.Data();

    EXPECT_EQ(Get32(d, 0), 2u);        // ulNumEntries
    EXPECT_NE(Get32(d, 4), 0u);        // Buffer follows
    for (size_t i = 0; i < 2; ++i) {
        // The count and the buffer's marker take the first 8 bytes, so record 0 starts at 8 and
        // record 1 at 120.
        const size_t r = 8 + i * 112;  // records 112 bytes apart
        EXPECT_EQ(Get32(d, r + 0), 1u) << "virtualDiskType";
        // In a record a string is only a 32-bit marker, zero for a null pointer; its characters
        // follow after the last record.
        EXPECT_NE(Get32(d, r + 4), 0u) << "szDiskInstance";
        EXPECT_EQ(Get32(d, r + 8), 0u) << "szUNCDiskPath";
        EXPECT_NE(Get32(d, r + 12), 0u) << "szFilerName";
        EXPECT_NE(Get32(d, r + 16), 0u) << "szFilerDiskPath";
        EXPECT_EQ(Get32(d, r + 20), 7u) << "uiFilerCfMode";
        // Only the first disk has a volume name and mount paths, so the marker must be set in
        // record 0 and zero in record 1.
        EXPECT_EQ(Get32(d, r + 24) != 0, i == 0) << "szVolumeName";
        EXPECT_NE(Get32(d, r + 28), 0u) << "szDiskSerialNum";
        EXPECT_EQ(Get32(d, r + 40) != 0, i == 0) << "szHostMountPaths";
        EXPECT_EQ(d[r + 50], i == 1 ? 1 : 0) << "bBootOrSystemDisk";
        EXPECT_EQ(d[r + 51], i == 0 ? 1 : 0) << "bVolumeHasMountPoints";
        EXPECT_EQ(Get16(d, r + 52), 2u) << "SCSIPortNumber";
        EXPECT_EQ(Get16(d, r + 58), i) << "Lun";
        EXPECT_EQ(Get32(d, r + 60), 0x07030100u) << "ulKaldoVersion";
        EXPECT_EQ(Get32(d, r + 64), 3u) << "LBPolicy";
        EXPECT_EQ(d[r + 68], i == 1 ? 1 : 0) << "bReadOnly";
        EXPECT_EQ(Get64(d, r + 72), 1073741824ull * (i + 1)) << "uiDiskSize";
        EXPECT_EQ(Get32(d, r + 80), i == 1 ? 0xFFFFFFFEu : 1u) << "DiskID";
        EXPECT_EQ(Get32(d, r + 92), 3u) << "ulNumberDescriptors";
        EXPECT_NE(Get32(d, r + 96), 0u) << "LBPDescriptors";
        EXPECT_EQ(d[r + 100], 0xA0) << "ucReservationKey";
        EXPECT_EQ(d[r + 107], 0xA7);
        // The key fills bytes 100 to 107. These four bytes bring the record to 112, a multiple of
        // 8, which keeps the 64-bit uiDiskSize of the next record aligned.
        EXPECT_TRUE(AllZero(d, r + 108, 4)) << "padding";
    }
    // Then record 0's strings in member order: szDiskInstance first.
    const size_t deferred = 8 + 2 * 112;
    const std::u16string instance = u"MPIO\\\\Disk&Ven_KORVEL&Prod_LUN\\\\Kd7Rz0aQ0000_0";
    // The count before the characters includes the closing NUL, hence the + 1; the UTF-16 text
    // starts 4 bytes further on.
    EXPECT_EQ(Get32(d, deferred), instance.size() + 1);
    EXPECT_EQ(Get16(d, deferred + 4), u'M');

    _VD_INFO_BUFFER back{};
    com::WireReader r(d.data(), d.size());
    tarnwell::wire::DecodeVirtualDisks(r, &back);
    r.End();
    ASSERT_EQ(back.ulNumEntries, 2u);
    EXPECT_EQ(std::u16string(back.Buffer[0].szDiskInstance), instance);
    EXPECT_EQ(back.Buffer[1].szVolumeName, nullptr);
    EXPECT_EQ(back.Buffer[1].DiskID, -2);
    EXPECT_EQ(back.Buffer[1].uiDiskSize, 2147483648ull);
    EXPECT_EQ(back.Buffer[0].loadBalancePolicies.LBPDescriptors[2], 3u);
    // The decoded copy and the service's own buffer are separate, so each has to be freed.
    tarnwell::FreeVirtualDisks(&back);
    tarnwell::FreeVirtualDisks(&b);
}

TEST_F(Wire, PathRecordsAt2644BytesEachKindWithTheOtherKindZero) {
    _VD_PATH_INFO_ARRAY a{};
    tarnwelltest::CannedPathMgmt service(1, 2);
    ASSERT_EQ(service.EnumeratePaths(u"Kd7Rz0aQ0000", &a), S_OK);
    com::WireWriter w;
    tarnwell::wire::EncodePaths(a, w);
    const std::vector<uint8_t>& d = w.Data();
    // The names are arrays inside the record, so nothing follows the last one: 8 + 2 * 2644 = 5296
    // bytes.
    ASSERT_EQ(d.size(), 8 + 2 * kPathInfoSize);
    EXPECT_EQ(Get32(d, 0), 2u);
    const size_t fcp = 8, iscsi = 8 + 2644;
    EXPECT_EQ(Get32(d, fcp + 0), 0x02000000u) << "pathId";
    EXPECT_EQ(Get32(d, fcp + 4), 1u) << "pathState";
    EXPECT_EQ(Get32(d, fcp + 12), 1u) << "PrimaryPathInfo";
    EXPECT_EQ(d[fcp + 16], 2) << "SCSIAddress.port";
    EXPECT_EQ(Get32(d, fcp + 20), 0u) << "initiatorType FCP";
    EXPECT_EQ(d[fcp + 24], 0x10) << "initiatorFCPPortName";
    EXPECT_EQ(Get16(d, fcp + 24 + 8), u'f') << "InitiatorFCPAdapterName";
    EXPECT_EQ(Get16(d, fcp + 24 + 264), u'0') << "targetFCPAdapterName";
    EXPECT_EQ(d[fcp + 24 + 528], 0x50) << "targetFCPPortName";
    // Both kinds have their own room in each record: FCP in bytes 24 to 559, iSCSI in 560 to 2639,
    // then the weight at 2640. The part not in use must be zero, so that no stale memory goes out.
    EXPECT_TRUE(AllZero(d, fcp + 560, 2080)) << "iSCSIPathInfo of an FCP path";
    EXPECT_EQ(Get32(d, fcp + 2640), 1u) << "pathWeight";

    EXPECT_EQ(Get32(d, iscsi + 0), 0x03000000u);
    EXPECT_EQ(Get32(d, iscsi + 8), 1u) << "ProxyPathInfo";
    EXPECT_EQ(Get32(d, iscsi + 20), 1u) << "initiatorType iSCSI";
    EXPECT_TRUE(AllZero(d, iscsi + 24, 536)) << "FCPPathInfo of an iSCSI path";
    EXPECT_EQ(Get16(d, iscsi + 560), u'M') << "initiatorName";
    EXPECT_EQ(Get16(d, iscsi + 560 + 512), u'i') << "targetName";
    EXPECT_EQ(Get16(d, iscsi + 560 + 1024), u'i') << "iqn";
    EXPECT_EQ(Get32(d, iscsi + 560 + 2056), 0xC000020Au) << "target_ip_address";
    EXPECT_EQ(Get32(d, iscsi + 560 + 2076), 3260u) << "target_ip_port";
    EXPECT_EQ(Get32(d, iscsi + 2640), 2u) << "pathWeight";

    _VD_PATH_INFO_ARRAY back{};
    com::WireReader r(d.data(), d.size());
    tarnwell::wire::DecodePaths(r, &back);
    // Compares whole structures, with padding and the unused kind's part, so the decoder has to
    // leave those bytes as the service did.
    EXPECT_EQ(std::memcmp(back.pArray, a.pArray, 2 * sizeof(_VD_PATH_INFO)), 0);
    tarnwell::FreePaths(&back);
    tarnwell::FreePaths(&a);
}

TEST_F(Wire, VersionRecordAndPolicyList) {
    _VREXDSM_INFO info{};
    info.VrexDSMPresent = 1;
    info.versionInfo.Mpio = {6, 1, 7601, 17514, "date"};
    com::WireWriter w;
    tarnwell::wire::EncodeVrexDsmInfo(info, w);
    const std::vector<uint8_t>& d = w.Data();
    ASSERT_EQ(d.size(), 436u);
    EXPECT_EQ(d[0], 1);
    // The present flag is padded to 4 bytes and Mpio lies 288 bytes into versionInfo, so its
    // numbers start at 292 and its date, after four of them, at 308.
    EXPECT_EQ(Get32(d, 4 + 288 + 0), 6u) << "Mpio.Major";
    EXPECT_EQ(Get32(d, 4 + 288 + 12), 17514u) << "Mpio.BuildVersion";
    EXPECT_EQ(d[4 + 288 + 16], 'd') << "Mpio.BuildDate";

    ULONG codes[] = {1, 6};
    _VD_LBP_DESCRIPTOR_LIST list{2, codes};
    com::WireWriter l;
    tarnwell::wire::EncodeLBPolicies(list, l);
    // In fours: the count 2, the list's marker 0x00020000, the count again in front of the array,
    // then the codes 1 and 6. Unlike the other tests, this one fixes the marker's exact value.
    EXPECT_EQ(l.Data(), (std::vector<uint8_t>{2, 0, 0, 0, 0, 0, 2, 0, 2, 0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0}));
}

// Data that lies: each is refused, and nothing decoded so far is left behind.
TEST_F(Wire, DecodersRefuseDataThatDoesNotHold) {
    tarnwelltest::CannedPathMgmt service(2, 1);
    _VD_INFO_BUFFER b{};
    ASSERT_EQ(service.EnumVirtualDisks(&b), S_OK);
    com::WireWriter w;
    tarnwell::wire::EncodeVirtualDisks(b, w);
    // Freed before the cases run, because each of them expects the count of live allocations to be
    // zero.
    tarnwell::FreeVirtualDisks(&b);
    const std::vector<uint8_t> good = w.Data();
    const size_t deferred = 8 + 2 * kVdInfoSize;

    // Each case damages a fresh copy of the good bytes in one place. Record 0 starts at 8, so 8 +
    // 92 is its policy count (4 claimed, 3 in the list) and 8 + 96 the list's marker.
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    } cases[] = {
        {"more records than the data", [](auto& d) { d[0] = 0xFF, d[1] = 0xFF; }},
        {"cut inside the strings", [](auto& d) { d.resize(d.size() - 3); }},
        {"a string longer than the data", [&](auto& d) { d[deferred + 2] = 0x7F; }},
        {"a string without its NUL", [&](auto& d) {
             // n counts the NUL, so the last character lies (n - 1) * 2 bytes after the text's
             // start; writing its low byte turns the NUL into an x.
             const uint32_t n = Get32(d, deferred);
             d[deferred + 4 + (n - 1) * 2] = 'x';
         }},
        {"a policy list that disagrees with its count", [](auto& d) { d[8 + 92] = 4; }},
        {"a policy count without its list", [](auto& d) { std::memset(&d[8 + 96], 0, 4); }},
        {"a string member marked present that is missing", [](auto& d) { d[8 + 8] = 1; }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d = good;
        c.spoil(d);
        // The 7 is a mark no decode of this data would leave: it tells an untouched output from
        // one that was cleared or half filled.
        _VD_INFO_BUFFER out{7, nullptr};
        com::WireReader r(d.data(), d.size());
        bool refused = false;
        try {
            tarnwell::wire::DecodeVirtualDisks(r, &out);
            // Inside the try, so a WireError raised only at the end of the data counts as a
            // refusal too.
            r.End();
        } catch (const com::WireError&) {
            refused = true;
        }
        EXPECT_TRUE(refused) << c.what;
        // Only a decode that went through has handed over memory. After a refusal, out still
        // claims 7 records with a null Buffer and must not be freed.
        if (!refused) tarnwell::FreeVirtualDisks(&out);
        else EXPECT_EQ(out.ulNumEntries, 7u) << c.what << ": the output is untouched";
        // Checked after the free above, so what is still counted was left behind by a decode that
        // gave up halfway.
        EXPECT_EQ(com::LiveTaskAllocations(), 0) << c.what;
    }

    // Claims three records, which need 8 + 3 * 2644 = 7940 bytes, but only one byte follows the
    // header.
    const std::vector<uint8_t> paths = {3, 0, 0, 0, 1, 0, 0, 0, 0};
    _VD_PATH_INFO_ARRAY a{};
    com::WireReader r(paths.data(), paths.size());
    EXPECT_THROW(tarnwell::wire::DecodePaths(r, &a), com::WireError);
    EXPECT_EQ(a.pArray, nullptr);
}

}  // namespace
