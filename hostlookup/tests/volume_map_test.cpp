// The volume map against a host's volumes: the default lab's, and volume
// sets built for one case each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostlookup/volume_map.h"
#include "lookup_host.h"

namespace hostlookup {
namespace {

using testing::LookupHost;
using Paths = std::vector<std::u16string>;

// The default lab: C: on the system disk (port 0), E: on the first LUN,
// F: and C:\mnt\logs\ on the second, G: spanning the third and the second;
// a LUN's disk answers its first path's address (port 2, bus 0, target 0).
TEST(VolumeMap, DefaultLabAsTheToolBuildsIt) {
    LookupHost host;
    VolumeMap map;
    ASSERT_TRUE(BuildVolumeMap(map, BraskVolumeOptions()));
    ASSERT_EQ(map.size(), 4u);
    EXPECT_EQ(*map.at(u"0,0,0,0").mountPaths, Paths{u"C:\\"});
    EXPECT_EQ(*map.at(u"0,2,0,0").mountPaths, Paths{u"E:\\"});
    // The host's order, not sorted.
    EXPECT_EQ(*map.at(u"0,2,0,1").mountPaths, (Paths{u"F:\\", u"C:\\mnt\\logs\\"}));
    // The spanning volume answers no address of its own: its first extent's disk does.
    EXPECT_EQ(*map.at(u"0,2,0,2").mountPaths, Paths{u"G:\\"});
    // The lookup takes the address as numbers: 0, 2, 0, 0 finds the entry stored under the key
    // 0,2,0,0. Without an entry it gives null, as for 0, 3, 0, 0 below.
    const Paths* e = LookupVolumeMounts(map, 0, 2, 0, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, Paths{u"E:\\"});
    EXPECT_EQ(LookupVolumeMounts(map, 0, 3, 0, 0), nullptr);
    ClearVolumeMap(map);
    EXPECT_TRUE(map.empty());
}

TEST(VolumeMap, TheServiceSortsTheMountPaths) {
    LookupHost host;
    VolumeMap map;
    ASSERT_TRUE(BuildVolumeMap(map, ServiceVolumeOptions()));
    EXPECT_EQ(*map.at(u"0,2,0,1").mountPaths, (Paths{u"C:\\mnt\\logs\\", u"F:\\"}));
    EXPECT_FALSE(map.at(u"0,2,0,1").guidPath.empty());
}

TEST(VolumeMap, KeyIsLowerCaseHexWithoutLeadingZeros) {
    EXPECT_EQ(VolumeAddressKey(0, 3, 1, 10), u"0,3,1,a");
    EXPECT_EQ(VolumeAddressKey(0x1f, 0xff, 0x1a, 0), u"1f,ff,1a,0");
}

// One set of volumes run under both option sets. An empty key list also means that BuildVolumeMap
// must return false.
struct Case {
    const char* name;
    std::vector<lab::VolumeDevice> volumes;
    uint32_t addressBytes;  // what the first volume's address request answers (8: as it should)
    std::vector<std::u16string> braskKeys;
    std::vector<std::u16string> serviceKeys;
};

// A disk's first field is the number a volume's disk list refers to, and the rest is its address.
// Disk 1 with 2, 0, 0, 0 is expected under the key 0,2,0,0 and disk 2 with 2, 0, 1, 1 under
// 0,2,1,1.
std::vector<lab::DiskDevice> Disks() { return {{0, 0, 0, 0, 0}, {1, 2, 0, 0, 0}, {2, 2, 0, 1, 1}}; }

// n must be a single digit, so that the GUID's first group keeps its eight digits. The drive type
// is the Windows value: 3 fixed, 2 removable, 5 CD-ROM.
lab::VolumeDevice Volume(int n, std::vector<std::string> mounts, std::vector<uint32_t> disks, uint32_t type = 3) {
    lab::VolumeDevice v;
    v.guidPath = "\\\\?\\Volume{0000000" + std::to_string(n) + "-0000-0000-0000-000000000000}\\";
    v.mountPaths = std::move(mounts);
    v.disks = std::move(disks);
    v.driveType = type;
    return v;
}

TEST(VolumeMap, WhichVolumesAreEntered) {
    // The first disk in a volume's list decides: {2, 1} is entered under disk 2's key, while {0,
    // 1} is not entered, although disk 1 gives a key in other cases.
    const Case cases[] = {
        {"spanning from disk 2 takes disk 2's address", {Volume(1, {"E:\\"}, {2, 1})}, 8, {u"0,2,1,1"}, {u"0,2,1,1"}},
        {"spanning from disk 0 gets no address", {Volume(1, {"E:\\"}, {0, 1})}, 8, {}, {}},
        {"an address reply of 6 bytes gives none", {Volume(1, {"E:\\"}, {1})}, 6, {}, {}},
        {"two volumes on one disk: the first stays",
         {Volume(1, {"E:\\"}, {1}), Volume(2, {"F:\\"}, {1})}, 8, {u"0,2,0,0"}, {u"0,2,0,0"}},
        {"a volume without mount paths: only the service enters it", {Volume(1, {}, {1})}, 8, {}, {u"0,2,0,0"}},
        {"a removable volume: only the tool enters it", {Volume(1, {"R:\\"}, {1}, 2)}, 8, {u"0,2,0,0"}, {}},
        {"a CD-ROM: only the tool enters it", {Volume(1, {"D:\\"}, {2}, 5)}, 8, {u"0,2,1,1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case keeps the volumes and the short address reply of one case out
        // of the next.
        LookupHost host;
        host.win32().SetVolumes(c.volumes, Disks());
        if (c.addressBytes != 8) host.win32().SetVolumeAddressReply(c.volumes[0].guidPath, c.addressBytes);
        for (bool brask : {true, false}) {
            std::vector<std::string> log;
            VolumeMapOptions o = brask ? BraskVolumeOptions() : ServiceVolumeOptions();
            o.log = [&](std::string_view line) { log.emplace_back(line); };
            VolumeMap map;
            const auto& want = brask ? c.braskKeys : c.serviceKeys;
            EXPECT_EQ(BuildVolumeMap(map, o), !want.empty());
            std::vector<std::u16string> keys;
            for (const auto& [k, v] : map) keys.push_back(k);
            EXPECT_EQ(keys, want) << (brask ? "tool" : "service");
            if (c.addressBytes == 6) {
                EXPECT_EQ(log, std::vector<std::string>{"IOCTL_SCSI_GET_ADDRESS  Error : returned invalid number of bytes "});
            }
        }
    }
}

TEST(VolumeMap, NoPathNamesFunctionMeansNoVolumes) {
    LookupHost host;
    // The name in the braces is the function this kernel32.dll lacks; the expected log line names
    // it.
    host.win32().SetLibrary("kernel32.dll", lab::LibraryImage{true, {"GetVolumePathNamesForVolumeNameW"}});
    std::vector<std::string> log;
    VolumeMapOptions o = ServiceVolumeOptions();
    o.log = [&](std::string_view line) { log.emplace_back(line); };
    VolumeMap map;
    EXPECT_FALSE(BuildVolumeMap(map, o));
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(log, std::vector<std::string>{"GetVolumePathNamesForVolumeNameW  not found "});
}

TEST(VolumeMap, PlatformCallsKeepTheirContracts) {
    LookupHost host;
    WCHAR name[8];
    EXPECT_EQ(FindFirstVolumeW(name, 8), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));
    WCHAR full[260];
    HANDLE scan = FindFirstVolumeW(full, 260);
    ASSERT_NE(scan, INVALID_HANDLE_VALUE);
    WCHAR paths[4];
    DWORD length = 0;
    EXPECT_FALSE(GetVolumePathNamesForVolumeNameW(full, paths, 1, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(length, 5u);  // "C:\" and two terminators
    // Starts at 1 because FindFirstVolumeW has already delivered the first volume.
    int count = 1;
    while (FindNextVolumeW(scan, full, 260)) ++count;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(count, 4);
    EXPECT_TRUE(FindVolumeClose(scan));
    EXPECT_EQ(CreateFileW(u"\\\\.\\PhysicalDrive9", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace hostlookup
