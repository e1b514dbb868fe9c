// What a disk and a path row show, made from the service's records.

#include "../src/node_texts.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mmc/console.h"

namespace {

using namespace lomarin;

TEST(DiskTexts, NamesSizesAndDisplayText) {
    struct Case {
        ULONGLONG bytes;
        const char16_t* text;
    };
    // The unit steps up at 1024-based limits. 1024 bytes are already shown in MB and round to
    // 0.00, one byte less gives no text, 536870912 / 1048576 = 512.00MB, and 1610612736 /
    // 1073741824 = 1.50GB.
    const Case sizes[] = {{1023, u""},
                          {1024, u"0.00MB"},
                          {536870912ull, u"512.00MB"},
                          {1610612736ull, u"1.50GB"},
                          {1ull << 40, u"1.00TB"}};
    for (const Case& c : sizes) EXPECT_EQ(SizeText(c.bytes), c.text) << c.bytes;

    // Wrapped in u16string so that the characters are compared; two bare pointers would compare
    // addresses.
    EXPECT_EQ(std::u16string(GetClusterModeName(254)), u"None");
    EXPECT_EQ(std::u16string(GetClusterModeName(3)), u"Unknown");
    EXPECT_EQ(std::u16string(GetClusterModeName(0)), u"Mixed");
    EXPECT_EQ(std::u16string(GetPolicyName(5)), u"Least Weighted Paths");
    EXPECT_EQ(std::u16string(GetPolicyName(7)), u"Unknown");
    // The default policy has its own wording: code 5 is "Weighted Paths" here but "Least Weighted
    // Paths" for a disk. Codes outside the known ones, 0 among them, read "Unavailable" instead of
    // "Unknown".
    EXPECT_EQ(std::u16string(DefaultPolicyText(5)), u"Weighted Paths");
    EXPECT_EQ(std::u16string(DefaultPolicyText(6)), u"Unavailable");
    EXPECT_EQ(std::u16string(DefaultPolicyText(0)), u"Unavailable");

    struct Named {
        LONG diskId;
        const char16_t* mounts;
        std::u16string display;
    };
    // Long enough to be cut in both texts. In the display text the limit of 256 covers the prefix
    // too: "Disk 3 (" takes 8 characters, which leaves 248 of the mount points, and the dots
    // replace the closing parenthesis.
    const std::u16string longMounts(261, u'm');
    const Named names[] = {
        {0, nullptr, u"Disk"},
        {-1, nullptr, u"Disk"},  // a number the service could not read
        {3, u"C:\\mnt\\logs\\, F:\\", u"Disk 3 (C:\\mnt\\logs\\, F:\\)"},
        {3, longMounts.c_str(), u"Disk 3 (" + std::u16string(248, u'm') + u"..."},
    };
    for (const Named& n : names) {
        // Zero-initialised, so the fields a case does not set are null pointers and zeros, which
        // FillDiskTexts has to accept.
        _VD_INFO r{};
        r.DiskID = n.diskId;
        r.szHostMountPaths = const_cast<WCHAR*>(n.mounts);
        DiskTexts d;
        FillDiskTexts(r, &d);
        EXPECT_EQ(d.displayText, n.display) << n.diskId;
    }
    // The mount-point text itself is cut the same way.
    _VD_INFO r{};
    r.szHostMountPaths = const_cast<WCHAR*>(longMounts.c_str());
    DiskTexts d;
    FillDiskTexts(r, &d);
    // Without a prefix the whole limit goes to the mount points: 256 of the 261 characters, then
    // the three dots.
    EXPECT_EQ(d.mountPoints, std::u16string(256, u'm') + u"...");
}

TEST(DiskTexts, RecordFieldsPoliciesAndImage) {
    // The order matters below: the first two entries alone, 1 and 5, are used for the short list.
    // Code 7 is in the list and 8 is not, although 8 is what the menu asks for.
    ULONG policies[] = {1, 5, 7, 2, 3, 4};
    _VD_INFO r{};
    r.virtualDiskType = eVirtualDiskType_LUN;
    r.szFilerName = const_cast<WCHAR*>(u"korvel-a");
    r.szFilerDiskPath = const_cast<WCHAR*>(u"/vol/vol1/lun0");
    r.szDiskSerialNum = const_cast<WCHAR*>(u"Kd7Rz0aQ3mXb");
    r.uiFilerCfMode = 7;
    r.Lun = 12;
    r.LBPolicy = 3;
    r.DiskID = 2;
    r.bBootOrSystemDisk = 1;
    // The record holds a count and a pointer to the array above, which must outlive the fills.
    r.loadBalancePolicies = {6, policies};
    const UCHAR key[8] = {1, 2, 3, 4, 0xA, 0xB, 0xC, 0xD};
    std::memcpy(r.ucReservationKey, key, 8);
    DiskTexts d;
    FillDiskTexts(r, &d);
    EXPECT_EQ(d.storageSystem, u"korvel-a");
    EXPECT_EQ(d.storageSystemPath, u"/vol/vol1/lun0");
    EXPECT_EQ(d.serialNumber, u"Kd7Rz0aQ3mXb");
    EXPECT_EQ(d.lunText, u"12");
    EXPECT_EQ(d.policyText, u"Round Robin with Subset");
    EXPECT_EQ(d.clusterModeText, u"Single System Image");
    // A LUN with bBootOrSystemDisk set gets image 30. The flag stays set for the second half of
    // the test, where the disk type alone turns the image back to 3.
    EXPECT_EQ(DiskImage(d.imageCode), 30);
    EXPECT_EQ(std::memcmp(d.reservationKey, key, 8), 0);
    // Every policy item offered, Auto Assigned through code 7.
    for (ULONG code : {1u, 2u, 3u, 4u, 5u, 8u}) EXPECT_TRUE(DiskSupportsPolicy(d, code)) << code;
    // The same array with a count of 2 leaves policies 1 and 5. Filling the same d again must
    // replace the supported set and not add to it: 8 loses its code 7, and 3 drops out as well.
    r.loadBalancePolicies = {2, policies};
    FillDiskTexts(r, &d);
    EXPECT_FALSE(DiskSupportsPolicy(d, 8));
    EXPECT_FALSE(DiskSupportsPolicy(d, 3));

    // A policy of 0 leaves the text empty; a JEX never gets the boot image.
    r.LBPolicy = 0;
    r.virtualDiskType = eVirtualDiskType_JEX;
    // A new object, so an empty policy text cannot be confused with what the earlier fills left in
    // d.
    DiskTexts fresh;
    FillDiskTexts(r, &fresh);
    EXPECT_EQ(fresh.policyText, u"");
    EXPECT_EQ(DiskImage(fresh.imageCode), 3);
}

// Builds an FCP path record with recognisable port names, 10 to 17 for the initiator and 50 to 57
// for the target, so a swapped or reversed name shows up in the text.
_VD_PATH_INFO Fcp(EVrexDSMPathState state, ULONG proxy, ULONG primary) {
    _VD_PATH_INFO p{};
    p.pathId = 0x03000100;
    p.pathState = state;
    p.ProxyPathInfo = proxy;
    p.PrimaryPathInfo = primary;
    p.SCSIAddress = {3, 0, 1, 0};
    p.initiatorType = eInitiatorType_FCP;
    p.pathWeight = 40;
    for (int b = 0; b < 8; ++b) p.FCPPathInfo.initiatorFCPPortName[b] = static_cast<UCHAR>(0x10 + b);
    for (int b = 0; b < 8; ++b) p.FCPPathInfo.targetFCPPortName[b] = static_cast<UCHAR>(0x50 + b);
    // Byte counts with the terminator: "fc0" is 4 characters of 2 bytes, 8 in all, and "0a" on the
    // next line is 3 characters, 6 bytes.
    std::memcpy(p.FCPPathInfo.InitiatorFCPAdapterName, u"fc0", 8);
    std::memcpy(p.FCPPathInfo.targetFCPAdapterName, u"0a", 6);
    return p;
}

_VD_PATH_INFO Iscsi(EVrexDSMPathState state, ULONG primary) {
    _VD_PATH_INFO p{};
    p.pathId = 0x04000000;
    p.pathState = state;
    p.PrimaryPathInfo = primary;
    p.SCSIAddress = {4, 0, 0, 0};
    p.initiatorType = eInitiatorType_ISCSI;
    // 18 bytes are the 8 characters of the name and its terminator. The same count gives 12 * 2 =
    // 24 for the address and 32 * 2 = 64 for the IQN; a changed text needs a new count.
    std::memcpy(p.iSCSIPathInfo.initiatorName, u"MS-iSCSI", 18);
    std::memcpy(p.iSCSIPathInfo.hba_description, u"192.0.2.101", 24);
    std::memcpy(p.iSCSIPathInfo.iqn, u"iqn.1991-05.com.microsoft:host1", 64);
    // The highest byte comes first in the text: 0A 01 02 03 is shown as 10.1.2.3.
    p.iSCSIPathInfo.target_ip_address = 0x0A010203;
    p.iSCSIPathInfo.target_ip_port = 3260;
    return p;
}

TEST(PathTexts, StateTextAndImageByPolicyAndAccess) {
    struct Case {
        _VD_PATH_INFO record;
        ULONG policy;
        const char16_t* state;
        int image;
    };
    // The star marks an FCP path whose PrimaryPathInfo is set; the iSCSI path with the same flag
    // has none. ProxyPathInfo adds "/Optimized" or "/Unoptimized" under policies 2 and 4, but not
    // under 1 or 5. The image follows the path state and not the text: a passive path reading
    // "Active/Unoptimized" keeps image 19. States 0 and 10 lie outside the known range and read
    // "Unavailable".
    const Case cases[] = {
        {Fcp(eEVrexDSMPathState_Active, 0, 1), 2, u"Active/Optimized *", 20},
        {Fcp(eEVrexDSMPathState_Active, 0, 1), 1, u"Active *", 20},
        {Fcp(eEVrexDSMPathState_Active, 1, 0), 4, u"Active/Unoptimized", 20},
        {Fcp(eEVrexDSMPathState_Passive, 1, 0), 4, u"Active/Unoptimized", 19},
        {Fcp(eEVrexDSMPathState_Passive, 2, 0), 4, u"Passive", 19},
        {Fcp(eEVrexDSMPathState_Passive, 1, 0), 5, u"Passive", 19},
        {Iscsi(eEVrexDSMPathState_Active, 1), 2, u"Active", 20},
        {Iscsi(eEVrexDSMPathState_Failed, 0), 2, u"Failed", 21},
        {Iscsi(eEVrexDSMPathState_PendingRemove, 0), 2, u"Pending Remove", 22},
        {Iscsi(eEVrexDSMPathState_Removed, 0), 2, u"Removed", 23},
        {Iscsi(eEVrexDSMPathState_Disabled, 0), 2, u"Disabled", 23},
        {Iscsi(eEVrexDSMPathState_PendingActive, 0), 2, u"Pending Active", 19},
        {Iscsi(eEVrexDSMPathState_PendingPassive, 0), 2, u"Pending Passive", 20},
        {Iscsi(eEVrexDSMPathState_Degraded, 0), 2, u"Degraded", 19},
        {Iscsi(static_cast<EVrexDSMPathState>(0), 0), 2, u"Unavailable", 19},
        {Iscsi(static_cast<EVrexDSMPathState>(10), 0), 2, u"Unavailable", 19},
    };
    for (const Case& c : cases) {
        PathTexts row;
        FillPathTexts(c.record, c.policy, &row);
        EXPECT_EQ(row.stateText, c.state) << c.record.pathState << " under " << c.policy;
        EXPECT_EQ(row.image, c.image) << c.record.pathState << " under " << c.policy;
    }
    // The unknown state 10 from the last case is also written to the debug output, in hexadecimal.
    EXPECT_NE(mmc::DebugOutput().find(u"PathMgmtData::SetPathStateString state = 0xa"), std::u16string::npos);
}

TEST(PathTexts, ColumnsOfFcpAndIscsiPaths) {
    PathTexts fc;
    // Policy 5 is chosen because the weight column has a number under it; the second fill below
    // uses policy 2 and gets "N/A" from the same weight of 40.
    FillPathTexts(Fcp(eEVrexDSMPathState_Active, 1, 0), 5, &fc);
    EXPECT_EQ(fc.dsmIdText, u"03000100");
    // The nexus id is the path id with another last digit. In these records it is 2 for the FCP
    // path with ProxyPathInfo 1, 1 for the one with 0, and 3 for the iSCSI path.
    EXPECT_EQ(fc.nexusIdText, u"03000102");
    EXPECT_EQ(fc.initiatorName, u"fc0");
    EXPECT_EQ(fc.initiatorAddress, u"10:11:12:13:14:15:16:17");
    EXPECT_EQ(fc.target, u"50:51:52:53:54:55:56:57 Slot:0a");
    EXPECT_EQ(fc.preferred, u"No");
    EXPECT_EQ(fc.weightText, u"40");
    EXPECT_EQ(fc.iqn, u"N/A");
    EXPECT_EQ(GetInitiatorText(fc, 0), u"10:11:12:13:14:15:16:17");

    // No target adapter: the path is shown unavailable.
    _VD_PATH_INFO r = Fcp(eEVrexDSMPathState_Active, 0, 1);
    // A zero in the first character makes the adapter name empty. The record still says active,
    // yet text and image change to unavailable, while the star stays because the path is still the
    // primary one. The same fc is filled again, so old column texts must be overwritten.
    r.FCPPathInfo.targetFCPAdapterName[0] = 0;
    FillPathTexts(r, 2, &fc);
    EXPECT_EQ(fc.stateText, u"Unavailable *");
    EXPECT_EQ(fc.image, 19);
    EXPECT_EQ(fc.target, u"Not Available");
    EXPECT_EQ(fc.weightText, u"N/A");
    EXPECT_EQ(fc.nexusIdText, u"03000101");

    PathTexts is;
    FillPathTexts(Iscsi(eEVrexDSMPathState_Passive, 1), 2, &is);
    EXPECT_EQ(is.stateText, u"Passive");
    EXPECT_EQ(is.preferred, u"Yes");
    EXPECT_EQ(is.nexusIdText, u"04000003");
    EXPECT_EQ(is.initiatorName, u"MS-iSCSI");
    EXPECT_EQ(is.initiatorAddress, u"192.0.2.101");
    EXPECT_EQ(is.target, u"10.1.2.3/3260");
    // The second argument picks the text that identifies the initiator: 0 the HBA address, 1 the
    // IQN, and another type such as 2 gives an empty text.
    EXPECT_EQ(GetInitiatorText(is, 1), u"iqn.1991-05.com.microsoft:host1");
    EXPECT_EQ(GetInitiatorText(is, 2), u"");

    _VD_PATH_INFO v6 = Iscsi(eEVrexDSMPathState_Passive, 0);
    // An IPv4 address of zero makes the target text fall back to the IPv6 bytes. They are fe, 01,
    // 02 up to 0f, joined in pairs, so the text begins fe01:0203; no port follows it.
    v6.iSCSIPathInfo.target_ip_address = 0;
    for (int b = 0; b < 16; ++b) v6.iSCSIPathInfo.target_ipv6_address[b] = static_cast<UCHAR>(b == 0 ? 0xfe : b);
    FillPathTexts(v6, 2, &is);
    EXPECT_EQ(is.target, u"fe01:0203:0405:0607:0809:0a0b:0c0d:0e0f");

    // Texts that fill their arrays without a terminator are cut at the array.
    _VD_PATH_INFO full = Iscsi(eEVrexDSMPathState_Passive, 0);
    // With no zero left in the array, the copy must stop at the array's size, 512 characters here
    // and 128 for the name. Reading on to a terminator would run into the next field.
    std::fill(std::begin(full.iSCSIPathInfo.iqn), std::end(full.iSCSIPathInfo.iqn), u'q');
    std::fill(std::begin(full.iSCSIPathInfo.initiatorName), std::end(full.iSCSIPathInfo.initiatorName), u'n');
    FillPathTexts(full, 2, &is);
    EXPECT_EQ(is.iqn, std::u16string(512, u'q'));
    EXPECT_EQ(is.initiatorName, std::u16string(128, u'n'));
}

TEST(PathMenu, WhichCommandsARowOffers) {
    // Builds just the fields the menu rules read. The states used are 1 active, 2 passive, 3
    // failed and 6 disabled. The initiator text goes into iqn for type 1 and into initiatorAddress
    // otherwise, the field by which paths of one initiator are matched.
    auto row = [](ULONG id, LONG state, LONG type = 0, std::u16string initiator = u"i1") {
        PathTexts p;
        p.dsmId = id;
        p.state = state;
        p.initiatorType = type;
        (type == 1 ? p.iqn : p.initiatorAddress) = std::move(initiator);
        return p;
    };
    struct Case {
        const char* what;
        UINT command;
        std::vector<PathTexts> rows;  // the first is the row asked about
        ULONG policy;
        bool grayed;
    };
    // Disabling needs another usable path: with 2, 3 and 6 the passive row is the last one and is
    // grayed. Under fail-over, policy 1, the active path cannot be disabled even beside a passive
    // one. An initiator can be disabled when none of its own paths is active; "i1" and "I1" count
    // as different, and an empty text matches nothing.
    const Case cases[] = {
        {"disable the last usable path", kCmdDisablePath, {row(1, 2), row(2, 3), row(3, 6)}, 2, true},
        {"disable a passive path beside an active one", kCmdDisablePath, {row(1, 2), row(2, 1)}, 1, false},
        {"disable the active path under fail-over", kCmdDisablePath, {row(1, 1), row(2, 2)}, 1, true},
        {"disable the active path under round robin", kCmdDisablePath, {row(1, 1), row(2, 2)}, 2, false},
        {"disable a failed path", kCmdDisablePath, {row(1, 3), row(2, 1)}, 2, true},
        {"set active under fail-over", kCmdSetActive, {row(1, 2), row(2, 1)}, 1, false},
        {"set active under subset", kCmdSetActive, {row(1, 2), row(2, 1)}, 3, false},
        {"set active under round robin", kCmdSetActive, {row(1, 2), row(2, 1)}, 2, true},
        {"set active on an active path", kCmdSetActive, {row(1, 1), row(2, 2)}, 1, true},
        {"set passive under subset", kCmdSetPassive, {row(1, 1), row(2, 1)}, 3, false},
        {"set passive under fail-over", kCmdSetPassive, {row(1, 1), row(2, 2)}, 1, true},
        {"set passive on a passive path", kCmdSetPassive, {row(1, 2), row(2, 1)}, 3, true},
        {"enable a disabled path", kCmdEnablePath, {row(1, 6)}, 2, false},
        {"enable a passive path", kCmdEnablePath, {row(1, 2)}, 2, true},
        {"weight under weighted paths", kCmdSetPathWeight, {row(1, 2)}, 5, false},
        {"weight under round robin", kCmdSetPathWeight, {row(1, 2)}, 2, true},
        {"IQN of an iSCSI path", kCmdDisplayIqn, {row(1, 2, 1)}, 2, false},
        {"IQN of an FCP path", kCmdDisplayIqn, {row(1, 2)}, 2, true},
        {"initiator whose paths are all passive", kCmdDisableInitiator, {row(1, 2), row(2, 2), row(3, 1, 0, u"i2")}, 2,
         false},
        {"initiator with an active path", kCmdDisableInitiator, {row(1, 2), row(2, 1)}, 2, true},
        {"initiator text compared by case", kCmdDisableInitiator, {row(1, 2), row(2, 1, 0, u"I1")}, 2, false},
        {"no initiator text", kCmdDisableInitiator, {row(1, 2, 0, u"")}, 2, true},
        {"an item the rules do not name", 32800, {row(1, 3)}, 2, false},
    };
    for (const Case& c : cases) {
        // The row asked about is itself in the list, as it is in the console, so a rule that looks
        // for other paths has to tell it apart. The pointers refer to c.rows, which outlives the
        // call.
        std::vector<const PathTexts*> all;
        for (const PathTexts& p : c.rows) all.push_back(&p);
        EXPECT_EQ(PathCommandGrayed(c.command, c.rows[0], all, c.policy), c.grayed) << c.what;
    }
}

}  // namespace
