// Per-LUN settings: the snapshot, saving it, and loading it back after the
// host restarted.
#include <filesystem>

#include "model_fixture.h"

namespace model_test {
namespace {

namespace fs = std::filesystem;

// Ends in a backslash, so a serial number can be appended directly to name the LUN's key.
const std::string kLunKey = std::string(kServiceKeyNarrow) + "\\Parameters\\LUNS\\";

// Gives each test a folder of its own for the registry file, and helpers that save and load
// settings with the locking the driver needs.
class LunSettingsTest : public ModelTest {
protected:
    LunSettingsTest() {
        // Process id and test name keep parallel runs apart. The folder is emptied first, since an
        // aborted run with the same id may have left files behind.
        folder_ = fs::temp_directory_path() /
                  ("model-lunsettings-" + std::to_string(::getpid()) + "-" +
                   testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    ~LunSettingsTest() override { fs::remove_all(folder_); }

    // The three kinds of path a LUN can have, each naming its key its own way.
    struct Paths {
        PDSM_DEVICE fcp;
        PDSM_DEVICE ipv4;
        PDSM_DEVICE ipv6;
    };
    // Three paths with one serial number share one LUN group. The ids and addresses are fixed, so
    // calling this again after a restart gives paths with the same registry key names.
    Paths MakeLun(const std::string& serial) {
        Paths p{};
        // The four numbers are the bytes of the DSM ID from the top: 0x04, 0, 1, 3 make
        // 0x04000103.
        p.fcp = AddPath(serial, 0x04, 0, 1, 3);
        p.ipv4 = AddPath(serial, 0x15, 0, 2, 3, PROT_ISCSI);
        p.ipv6 = AddPath(serial, 0x05, 0, 3, 4, PROT_ISCSI);  // DSM ID 0x05000304: seven hex digits
        EXPECT_TRUE(p.fcp && p.ipv4 && p.ipv6);
        // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a
        // value, so this return keeps the lines below from using a null path.
        if (!(p.fcp && p.ipv4 && p.ipv6)) return p;
        const UCHAR wwpn[8] = {0x50, 0x0a, 0x09, 0x81, 0x00, 0x00, 0x00, 0x2f};
        std::memcpy(p.fcp->PathInfo.TargetFcpPortname, wwpn, 8);
        p.ipv4->PathInfo.TargetIPv4Address = 0x0A000102u;
        const UCHAR v6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};
        std::memcpy(p.ipv6->PathInfo.TargetIPv6Address, v6, 16);
        return p;
    }

    // The LUN's settings as a snapshot taken under the lock, as the
    // driver's own callers take it.
    NTSTATUS Snapshot(PDSM_LUN_GROUP group, PDSM_LUN_SETTINGS* snap) {
        // The lock ends with this function, so the registry work that follows works on the copy
        // without holding it.
        Locked lock(ctx_);
        return DsmSnapshotLunSettings(group, snap);
    }

    // Copies the settings under the lock, writes the copy without it and frees the copy whether or
    // not the write worked.
    NTSTATUS Save(PDSM_LUN_GROUP group) {
        PDSM_LUN_SETTINGS snap = nullptr;
        NTSTATUS status = Snapshot(group, &snap);
        // Nothing to free here: a failed snapshot leaves the pointer null.
        if (!NT_SUCCESS(status)) return status;
        status = DsmLunSettings(ctx_, snap, TRUE);
        DsmFreeLunSettings(snap);
        return status;
    }

    // Loads the LUN's settings and applies them, as detail completion does.
    NTSTATUS LoadAndApply(PDSM_LUN_GROUP group) {
        PDSM_LUN_SETTINGS snap = nullptr;
        NTSTATUS status = Snapshot(group, &snap);
        if (!NT_SUCCESS(status)) return status;
        status = DsmLunSettings(ctx_, snap, FALSE);
        // The values reach the LUN only after a successful read, so a failed load leaves its
        // settings as they were.
        if (NT_SUCCESS(status)) {
            // Taken a second time because applying changes the live group and its paths. It is
            // released at the end of this block, before the snapshot is freed.
            Locked lock(ctx_);
            status = DsmApplyLunSettings(ctx_, group, snap);
        }
        DsmFreeLunSettings(snap);
        return status;
    }

    // The host goes down with its registry saved, and comes back up with
    // the registry read from its folder and a driver that knows nothing yet.
    void RestartHost() {
        // The order matters. The driver stops while its registry is still bound, and the binding's
        // raw pointer is cleared before the assignment below destroys the old registry. The new
        // one is loaded and bound before the driver starts. Path and group pointers from before
        // the call must not be used afterwards: the caller builds its LUN again.
        StopContext();
        registry_->Save(folder_ / "registry.json");
        host_.binding().registry = nullptr;
        registry_ = std::make_unique<registry::Registry>(folder_);
        registry_->Load(folder_ / "registry.json");
        host_.binding().registry = registry_.get();
        StartContext();
    }

    fs::path folder_;
};

TEST_F(LunSettingsTest, SettingsSurviveAHostRestart) {
    const std::string serial = "KVlun-7Qz";
    Paths lun = MakeLun(serial);
    ASSERT_TRUE(lun.fcp && lun.ipv4 && lun.ipv6);
    {
        // This scope ends before Save, which takes the lock itself.
        Locked lock(ctx_);
        ASSERT_EQ(DsmInstallPolicy(ctx_, lun.fcp->Group, DSM_LB_LEAST_WEIGHT_PATH), STATUS_SUCCESS);
        lun.fcp->PathInfo.PrimaryPath = 1;
        lun.ipv4->PathFlags &= static_cast<USHORT>(~DSM_PATH_ENABLED);  // disabled by the administrator
        lun.ipv6->PathInfo.PathWeight = 10;
    }
    ASSERT_EQ(Save(lun.fcp->Group), STATUS_SUCCESS);

    const std::string paths = kLunKey + serial + "\\Paths\\";
    // Each key name joins an id to the target's address. The FCP path uses only its top byte, 04,
    // with the port name. The IPv4 path uses the whole DSM ID and the address as eight hex digits.
    // The IPv6 path prints 0x05000304 without its leading zero, then eight groups of four digits.
    const std::string fcpKey = paths + "04-50:0a:09:81:00:00:00:2f";
    const std::string ipv4Key = paths + "15000203-0a000102";
    const std::string ipv6Key = paths + "5000304-fe80:0000:0000:0000:0211:22ff:fe33:4455";
    // The policy is stored as its number. The literal 5 pins that number, since a registry written
    // earlier has to keep its meaning.
    EXPECT_EQ(registry_->GetDword(kLunKey + serial, "Policy"), 5u);
    EXPECT_EQ(registry_->GetDword(fcpKey, "PrimaryPath"), 1u);
    EXPECT_EQ(registry_->GetDword(fcpKey, "PathEnabled"), 1u);
    // The weight was never set on this path: the default of 255 is written out as well.
    EXPECT_EQ(registry_->GetDword(fcpKey, "Weight"), 255u);
    EXPECT_EQ(registry_->GetDword(ipv4Key, "PathEnabled"), 0u);
    EXPECT_EQ(registry_->GetDword(ipv6Key, "Weight"), 10u);
    EXPECT_EQ(registry_->SubKeys(kLunKey + serial + "\\Paths").size(), 3u);

    RestartHost();

    // The new paths start from defaults, so any setting found after the load must have come from
    // the registry file.
    lun = MakeLun(serial);
    ASSERT_TRUE(lun.fcp && lun.ipv4 && lun.ipv6);
    PDSM_LUN_GROUP group = lun.fcp->Group;
    EXPECT_EQ(group->Policy.PolicyCode, ULONG{DSM_LB_DYN_LEAST_QUEUE_DEPTH}) << "the default until loaded";
    EXPECT_TRUE(lun.ipv4->PathFlags & DSM_PATH_ENABLED);
    ASSERT_EQ(LoadAndApply(group), STATUS_SUCCESS);

    EXPECT_EQ(group->Policy.PolicyCode, ULONG{DSM_LB_LEAST_WEIGHT_PATH});
    EXPECT_EQ(lun.fcp->PathInfo.PrimaryPath, 1);
    EXPECT_TRUE(lun.fcp->PathFlags & DSM_PATH_ENABLED);
    EXPECT_FALSE(lun.ipv4->PathFlags & DSM_PATH_ENABLED) << "disabled stays disabled";
    EXPECT_EQ(lun.ipv4->PathInfo.PrimaryPath, 0);
    EXPECT_EQ(lun.ipv6->PathInfo.PathWeight, 10u);
    EXPECT_EQ(lun.ipv4->PathInfo.PathWeight, 255u);
}

TEST_F(LunSettingsTest, LoadingFallsBackToTheDefaults) {
    Paths lun = MakeLun("LUN-NEW");
    ASSERT_TRUE(lun.fcp && lun.ipv4 && lun.ipv6);
    PDSM_LUN_GROUP group = lun.fcp->Group;
    {
        Locked lock(ctx_);
        // All four settings are moved off their defaults, so that "left alone" and "reset to the
        // default" give different results below.
        lun.fcp->PathInfo.PathWeight = 77;
        lun.fcp->PathInfo.PrimaryPath = 1;
        lun.ipv4->PathFlags &= static_cast<USHORT>(~DSM_PATH_ENABLED);
        group->Policy.PolicyCode = DSM_LB_ROUND_ROBIN;
    }
    // Without a key of the LUN the load ends there and changes nothing.
    EXPECT_EQ(LoadAndApply(group), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(lun.fcp->PathInfo.PathWeight, 77u);
    EXPECT_EQ(group->Policy.PolicyCode, ULONG{DSM_LB_ROUND_ROBIN});
    // A load that finds no key must not create one either.
    EXPECT_FALSE(registry_->KeyExists(kLunKey + "LUN-NEW"));

    // A stored policy that is refused, and no path values: the defaults.
    registry_->SetDword(kLunKey + "LUN-NEW", "Policy", DSM_LB_LEAST_BLOCKS);
    // A refused policy does not fail the load. It is replaced by the default, and the round robin
    // set above does not survive.
    ASSERT_EQ(LoadAndApply(group), STATUS_SUCCESS);
    EXPECT_EQ(group->Policy.PolicyCode, ULONG{DSM_LB_DYN_LEAST_QUEUE_DEPTH});
    // Values missing from a path's key reset the path: weight 77 goes back to 255, preferred 1 to
    // 0, and the disabled path is enabled.
    EXPECT_EQ(lun.fcp->PathInfo.PathWeight, 255u);
    EXPECT_EQ(lun.fcp->PathInfo.PrimaryPath, 0);
    EXPECT_TRUE(lun.ipv4->PathFlags & DSM_PATH_ENABLED);
    EXPECT_EQ(registry_->SubKeys(kLunKey + "LUN-NEW\\Paths").size(), 3u) << "path keys are made on load too";
}

TEST_F(LunSettingsTest, PathsOnTheirWayOutAreNeitherWrittenNorRead) {
    Paths lun = MakeLun("LUN-1");
    ASSERT_TRUE(lun.fcp && lun.ipv4 && lun.ipv6);
    {
        Locked lock(ctx_);
        // The path stays in the group but is being removed, so the snapshot and the saved keys
        // must leave it out.
        DsmSetPathState(ctx_, lun.ipv6, PATH_PENDING_REMOVE);
    }
    ASSERT_EQ(Save(lun.fcp->Group), STATUS_SUCCESS);
    const auto keys = registry_->SubKeys(kLunKey + "LUN-1\\Paths");
    EXPECT_EQ(keys.size(), 2u);
    // rfind with position 0 returns 0 only if the name begins with the prefix, which is the IPv6
    // path's DSM ID.
    for (const std::string& k : keys) EXPECT_NE(k.rfind("5000304-", 0), 0u) << k;
}

// The serial number comes from the device: one that would name a key outside the LUN's own is refused.
TEST_F(LunSettingsTest, SerialNumberThatWouldLeaveItsKeyIsRefused) {
    // Joined to the LUN key unchecked, this serial would climb two levels and come back down to
    // the driver's own Parameters key.
    PDSM_DEVICE path = AddPath("..\\..\\Parameters", 1, 0, 1, 0);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(Save(path->Group), STATUS_OBJECT_NAME_INVALID);
    EXPECT_FALSE(registry_->KeyExists(kLunKey + ".."));
    EXPECT_FALSE(registry_->KeyExists(std::string(kServiceKeyNarrow) + "\\Parameters\\Policy"));
    // Loading refuses the name as well. The status differs from the one for a missing key, so the
    // name is judged before any lookup result.
    EXPECT_EQ(LoadAndApply(path->Group), STATUS_OBJECT_NAME_INVALID);
}

TEST_F(LunSettingsTest, FailedWriteFailsTheSave) {
    Paths lun = MakeLun("LUN-1");
    ASSERT_TRUE(lun.fcp);
    // Fails one registry write. Save reports its own general status, not the injected one, and the
    // second Save goes through because the failure is used up.
    registry_->FailNext(registry::Operation::Set, STATUS_ACCESS_DENIED);
    EXPECT_EQ(Save(lun.fcp->Group), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Save(lun.fcp->Group), STATUS_SUCCESS);
    // The failed save must close its keys too, not just the successful one.
    EXPECT_TRUE(registry_->OpenHandles().empty());
}

TEST_F(LunSettingsTest, SnapshotCopiesTheLunAndEveryPath) {
    Paths lun = MakeLun("LUN-SNAP");
    ASSERT_TRUE(lun.fcp && lun.ipv4 && lun.ipv6);
    // sizeof of the literal counts its terminator, so the name is copied complete with it.
    std::memcpy(lun.fcp->LunInfo->FilerName, u"filer-a", sizeof(u"filer-a"));
    std::memcpy(lun.fcp->LunInfo->KaldoVersionString, u"7.3.1", sizeof(u"7.3.1"));
    // Held to the end of the test: the snapshot function is called directly here, not through the
    // helper that takes the lock.
    Locked lock(ctx_);
    PDSM_LUN_SETTINGS snap = nullptr;
    // Makes the next allocation with the snapshot tag fail. The output pointer must then stay
    // null, so a caller has nothing to free.
    host_.kernel().FailAllocation(1, DSM_TAG_SNAPSHOT);
    EXPECT_EQ(DsmSnapshotLunSettings(lun.fcp->Group, &snap), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(snap, nullptr);
    ASSERT_EQ(DsmSnapshotLunSettings(lun.fcp->Group, &snap), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(snap->FilerName), u"filer-a");
    EXPECT_EQ(std::u16string(snap->KaldoVersionString), u"7.3.1");
    // Length counts bytes, hence the division by 2 to get characters.
    EXPECT_EQ(std::u16string(snap->Serial.Buffer, snap->Serial.Length / 2), u"LUN-SNAP");
    EXPECT_EQ(snap->Policy, ULONG{DSM_LB_DYN_LEAST_QUEUE_DEPTH});
    ASSERT_EQ(snap->PathCount, 3u);
    bool sawIpv6 = false;
    for (ULONG i = 0; i < snap->PathCount; ++i) {
        const DSM_PATH_SETTINGS& e = snap->Paths[i];
        // The entry is picked by DSM ID, so the test does not depend on the order of the paths.
        // The flag keeps the loop from passing when no entry matches.
        if (e.DsmId != 0x05000304u) continue;
        sawIpv6 = true;
        EXPECT_EQ(e.Protocol, PROT_ISCSI);
        // The port number is the top byte of DSM ID 0x05000304.
        EXPECT_EQ(e.PortNumber, 5);
        EXPECT_EQ(e.IPv6Address[0], 0xfe);
        EXPECT_EQ(e.PathEnabled, 1);
        EXPECT_EQ(e.Weight, 255u);
    }
    EXPECT_TRUE(sawIpv6);
    DsmFreeLunSettings(snap);
}

}  // namespace
}  // namespace model_test
