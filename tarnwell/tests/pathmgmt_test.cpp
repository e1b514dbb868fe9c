// CPathMgmt's methods against the default lab's host in process: three
// LUNs of korvel-a/korvel-b, each with four FCP paths (ports 2 and 3,
// targets 0 and 1) and one iSCSI path (port 4), volumes E: on the first,
// F: and C:\mnt\logs\ on the second, G: on the third.
#include <cstring>
#include <map>
#include <set>

#include "service_host.h"

namespace tarnwell::testing {
namespace {

// The three serials differ only in their last letter, so a lookup that compared just the start of
// a serial would mix up the LUNs.
constexpr const char16_t* kLunB = u"Kd7Rz0aQ3mXb";
constexpr const char16_t* kLunC = u"Kd7Rz0aQ3mXc";
constexpr const char16_t* kLunD = u"Kd7Rz0aQ3mXd";

// The helpers read the object or the log afresh on each call, so a test calls them again after an
// action to see its effect.
class PathMgmtTest : public ServiceHost {
protected:
    // The LUN's paths by DSM ID.
    std::map<ULONG, _VD_PATH_INFO> Paths(IPathMgmt* p, const char16_t* serial) {
        // Zeroed because a failed call may leave size as it was; the loop then runs no times and
        // the map is empty. EXPECT is used since ASSERT cannot return from a function that gives a
        // value.
        _VD_PATH_INFO_ARRAY a{};
        EXPECT_EQ(p->EnumeratePaths(serial, &a), S_OK);
        std::map<ULONG, _VD_PATH_INFO> out;
        // Copied by value, so the entries outlive FreePaths. Two paths with the same ID would fall
        // into one, so the map's size counts distinct IDs.
        for (ULONG i = 0; i < a.size; ++i) out[a.pArray[i].pathId] = a.pArray[i];
        FreePaths(&a);
        return out;
    }
    // Gives the lines in log order that contain the text anywhere, so a size of 1 means the
    // message was logged exactly once.
    std::vector<std::string> LogLinesWith(const std::string& text) {
        std::vector<std::string> out;
        for (auto& l : LogLines())
            if (l.find(text) != std::string::npos) out.push_back(l);
        return out;
    }
};

TEST_F(PathMgmtTest, EveryClientGetsTheOneObjectAndTheModuleIsLockedWhileOneHoldsIt) {
    auto factory = com::MakeObject<CPathMgmtFactory>(nullptr);
    com::ComPtr<IPathMgmt> a, b;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPathMgmt, reinterpret_cast<void**>(a.Put())), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPathMgmt, reinterpret_cast<void**>(b.Put())), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    // Two clients, yet one lock: the count follows whether the object is held, not how many
    // references there are.
    EXPECT_EQ(module_->locks, 1);
    com::ComPtr<ISupportErrorInfo> info;
    ASSERT_EQ(a->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(info.Put())), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IPathMgmt), S_OK);
    EXPECT_EQ(info->InterfaceSupportsErrorInfo(IID_IUnknown), S_FALSE);
    com::ComPtr<IUnknown> outer;
    void* none = nullptr;
    // A non-null outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(factory->CreateInstance(a.Get(), IID_IPathMgmt, &none), CLASS_E_NOAGGREGATION);
    // info is a reference to the same object, so it has to go as well before the lock count can
    // reach 0.
    info.Reset();
    a.Reset();
    b.Reset();
    EXPECT_EQ(module_->locks, 0);
}

TEST_F(PathMgmtTest, EnumVirtualDisksGivesEachLunWithItsVolumeAndPolicies) {
    auto p = NewObject();
    _VD_INFO_BUFFER buffer{};
    ASSERT_EQ(p->EnumVirtualDisks(&buffer), S_OK);
    ASSERT_EQ(buffer.ulNumEntries, 3u);
    std::map<std::u16string, const _VD_INFO*> bySerial;
    // Keyed by serial so that the order of the entries does not matter. The map points into the
    // buffer, which must stay allocated until the checks are done. Two entries with one serial
    // would leave fewer than three keys.
    for (ULONG i = 0; i < buffer.ulNumEntries; ++i) bySerial[buffer.Buffer[i].szDiskSerialNum] = &buffer.Buffer[i];
    ASSERT_EQ(bySerial.size(), 3u);
    // The sizes are 1 GiB, 2 GiB and 512 MiB in bytes. The second LUN has two mounts, which come
    // as one string joined by a comma and a space, the folder before the drive letter.
    struct Expect {
        const char16_t* serial;
        const char16_t* lunPath;
        ULONGLONG size;
        const char16_t* mounts;
        UCHAR lun;
    } expects[] = {
        {kLunB, u"/vol/vol1/lun0", 1073741824ull, u"E:\\", 0},
        {kLunC, u"/vol/vol1/lun1", 2147483648ull, u"C:\\mnt\\logs\\, F:\\", 1},
        {kLunD, u"/vol/vol1/lun2", 536870912ull, u"G:\\", 2},
    };
    const ULONG* firstPolicies = nullptr;
    for (const auto& e : expects) {
        const _VD_INFO& v = *bySerial.at(e.serial);
        SCOPED_TRACE(nt::Narrow(e.serial));
        EXPECT_EQ(v.virtualDiskType, eVirtualDiskType_LUN);
        EXPECT_EQ(std::u16string(v.szFilerDiskPath), e.lunPath);
        EXPECT_NE(v.szFilerName, nullptr);
        EXPECT_NE(v.szDiskInstance, nullptr);
        EXPECT_EQ(v.szUNCDiskPath, nullptr);
        EXPECT_EQ(v.szIPAddress, nullptr);
        EXPECT_EQ(v.uiDiskSize, e.size);
        EXPECT_EQ(v.uiFilerCfMode, 7u);  // it has FCP paths
        EXPECT_EQ(v.Lun, e.lun);
        ASSERT_NE(v.szHostMountPaths, nullptr);
        EXPECT_EQ(std::u16string(v.szHostMountPaths), e.mounts);
        ASSERT_NE(v.szVolumeName, nullptr);
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test. The rest of the volume name is left open.
        EXPECT_EQ(std::u16string(v.szVolumeName).rfind(u"\\\\?\\Volume{", 0), 0u);
        EXPECT_EQ(v.bVolumeHasMountPoints, 1);
        EXPECT_EQ(v.bBootOrSystemDisk, 0);
        EXPECT_GE(v.DiskID, 0);  // found by its device instance
        ASSERT_GT(v.loadBalancePolicies.ulNumberDescriptors, 0u);
        // One query per storage system: equal lists, each its own array.
        if (firstPolicies != nullptr) {
            EXPECT_NE(v.loadBalancePolicies.LBPDescriptors, firstPolicies);
            EXPECT_EQ(std::memcmp(v.loadBalancePolicies.LBPDescriptors, firstPolicies,
                                  v.loadBalancePolicies.ulNumberDescriptors * sizeof(ULONG)),
                      0);
        }
        // Moves on with each turn: the first LUN has nothing to compare with, the second is
        // compared with the first, and the third with the second.
        firstPolicies = v.loadBalancePolicies.LBPDescriptors;
    }
    FreeVirtualDisks(&buffer);
    EXPECT_EQ(p->EnumVirtualDisks(nullptr), E_POINTER);
}

TEST_F(PathMgmtTest, EnumeratePathsFillsFcpAndIscsiDetails) {
    auto p = NewObject();
    auto paths = Paths(p.Get(), kLunB);
    ASSERT_EQ(paths.size(), 5u);
    // An ID packs the address: the port in the top byte and the target in bits 8 to 15, so
    // 0x03000100 is port 3, target 1. With the size already known to be 5, finding these five
    // rules out others.
    const std::set<ULONG> ids = {0x02000000, 0x02000100, 0x03000000, 0x03000100, 0x04000000};
    for (ULONG id : ids) ASSERT_TRUE(paths.count(id)) << std::hex << id;
    for (auto& [id, path] : paths) {
        SCOPED_TRACE(id);
        EXPECT_EQ(path.SCSIAddress.port, id >> 24);
        EXPECT_EQ(path.SCSIAddress.target, (id >> 8) & 0xFF);
        // Zeroed samples for comparing bytes: the details of the kind a path does not have must be
        // left wholly zero.
        const _VD_ISCSI_PATH_INFO noIscsi{};
        const _VD_FCP_PATH_INFO noFcp{};
        if (id >> 24 == 4) {
            EXPECT_EQ(path.initiatorType, eInitiatorType_ISCSI);
            EXPECT_EQ(std::memcmp(&path.FCPPathInfo, &noFcp, sizeof noFcp), 0);
            EXPECT_EQ(std::u16string(path.iSCSIPathInfo.iqn), u"iqn.1991-05.com.microsoft:host1");
            // The session's last connection.
            EXPECT_EQ(std::u16string(path.iSCSIPathInfo.hba_description), u"192.0.2.101");
            EXPECT_NE(path.iSCSIPathInfo.initiatorName[0], 0);
            EXPECT_NE(path.iSCSIPathInfo.targetName[0], 0);
            // 3260 is the standard iSCSI port.
            EXPECT_EQ(path.iSCSIPathInfo.target_ip_port, 3260u);
        } else {
            EXPECT_EQ(path.initiatorType, eInitiatorType_FCP);
            EXPECT_EQ(std::memcmp(&path.iSCSIPathInfo, &noIscsi, sizeof noIscsi), 0);
            const UCHAR zero[8] = {};
            EXPECT_NE(std::memcmp(path.FCPPathInfo.initiatorFCPPortName, zero, 8), 0);
            EXPECT_NE(path.FCPPathInfo.InitiatorFCPAdapterName[0], 0);
            EXPECT_NE(std::memcmp(path.FCPPathInfo.targetFCPPortName, zero, 8), 0);
        }
    }
    // The loop only asks that port names are not zero. This pins one exactly, so bytes in the
    // wrong order would fail.
    const UCHAR port2[8] = {0x10, 0, 0, 0x11, 0x5e, 0x20, 0x10, 0x01};
    EXPECT_EQ(std::memcmp(paths.at(0x02000000).FCPPathInfo.initiatorFCPPortName, port2, 8), 0);
}

TEST_F(PathMgmtTest, EnumeratePathsChecksItsArgumentsAndAnswersAnUnknownSerial) {
    auto p = NewObject();
    // Starts with a non-zero size and pointer to show what a failed call writes: the pointer is
    // cleared, but size keeps its 7. A caller must therefore go by the HRESULT and not by size.
    _VD_PATH_INFO_ARRAY a{7, reinterpret_cast<_VD_PATH_INFO*>(&a)};
    EXPECT_EQ(p->EnumeratePaths(u"NoSuchLun", &a), KMP_E_LUN_NOT_FOUND);
    EXPECT_EQ(a.pArray, nullptr);
    EXPECT_EQ(a.size, 7u);
    EXPECT_EQ(p->EnumeratePaths(kLunB, nullptr), E_INVALIDARG);
    EXPECT_EQ(p->EnumeratePaths(nullptr, &a), E_INVALIDARG);
    // Sixty-five characters give E_INVALIDARG and not KMP_E_LUN_NOT_FOUND, so an overlong serial
    // is told apart from an unknown one.
    EXPECT_EQ(p->EnumeratePaths(std::u16string(65, u'k').c_str(), &a), E_INVALIDARG);
    EXPECT_EQ(a.pArray, nullptr);
    // A serial of control characters reaches the log escaped.
    DebugLogHelper().OpenLogFile();
    // The percent sign is escaped along with the carriage return and line feed: they become \x25,
    // \x0D and \x0A, while x and 1 pass unchanged. The message must also stay on a single log
    // line.
    EXPECT_EQ(p->EnumeratePaths(u"x\r\n%1", &a), KMP_E_LUN_NOT_FOUND);
    EXPECT_EQ(LogLinesWith("GetDiskPathInfo failed").size(), 1u);
    EXPECT_NE(LogLinesWith("GetDiskPathInfo failed")[0].find("Serial Number: x\\x0D\\x0A\\x251"), std::string::npos);
}

TEST_F(PathMgmtTest, PathActionsChangeThePathAndFailuresSayWhy) {
    auto p = NewObject();
    // The policy is set first because under fail-over one path carries the traffic, which makes
    // activating another a visible change.
    ASSERT_EQ(p->SetLBPolicy(kLunB, DSM_LB_FAIL_OVER_ONLY), S_OK);
    EXPECT_EQ(p->ActivatePath(0x03000000), S_OK);
    auto paths = Paths(p.Get(), kLunB);
    EXPECT_EQ(paths.at(0x03000000).pathState, eEVrexDSMPathState_Active);
    EXPECT_EQ(p->DisablePath(0x02000100), S_OK);
    EXPECT_EQ(Paths(p.Get(), kLunB).at(0x02000100).pathState, eEVrexDSMPathState_Disabled);
    EXPECT_EQ(p->EnablePath(0x02000100), S_OK);
    // Only the end of the Disabled state is pinned, not which state follows it.
    EXPECT_NE(Paths(p.Get(), kLunB).at(0x02000100).pathState, eEVrexDSMPathState_Disabled);
    // Weights matter under this policy, so it is chosen before one is set.
    ASSERT_EQ(p->SetLBPolicy(kLunB, DSM_LB_LEAST_WEIGHT_PATH), S_OK);
    EXPECT_EQ(p->SetPathWeight(0x03000100, 9), S_OK);
    EXPECT_EQ(Paths(p.Get(), kLunB).at(0x03000100).pathWeight, 9u);

    DebugLogHelper().OpenLogFile();
    // The top byte 0x7F would be port 127, which the lab does not have, so the call must fail.
    EXPECT_EQ(p->DisablePath(0x7F000000), E_FAIL);
    auto lines = LogLinesWith("CPathMgmt::DisablePath ZantorDisablePath method returned error: ");
    ASSERT_EQ(lines.size(), 1u);
    // The log line names the source file of the method, so moving DisablePath to another file
    // changes what is expected here.
    EXPECT_NE(lines[0].find("--pathmgmt_actions.cpp@"), std::string::npos);
    // The library finds no policy instance for it (a WMI failure, not code 27).
    EXPECT_EQ(p->SetLBPolicy(u"NoSuchLun", 2), E_FAIL);
    EXPECT_EQ(LogLinesWith("CPathMgmt::SetLBPolicy ZantorSetDiskPolicy method returned error: ").size(), 1u);
    EXPECT_EQ(p->SetLBPolicy(nullptr, 2), E_INVALIDARG);
}

TEST_F(PathMgmtTest, PoliciesDefaultPolicyAndReservationKey) {
    auto p = NewObject();
    _VD_LBP_DESCRIPTOR_LIST list{};
    ASSERT_EQ(p->GetDiskLBPolicies(kLunC, &list), S_OK);
    EXPECT_GT(list.ulNumberDescriptors, 0u);
    FreeLBPolicies(&list);
    // The list was freed just above and is used again. After a failure it must be empty with a
    // null pointer, so that nothing is left to free.
    EXPECT_EQ(p->GetDiskLBPolicies(u"NoSuchLun", &list), E_FAIL);
    EXPECT_EQ(list.ulNumberDescriptors, 0u);
    EXPECT_EQ(list.LBPDescriptors, nullptr);
    EXPECT_EQ(p->GetDiskLBPolicies(kLunC, nullptr), E_POINTER);

    // Starts at -1, which is not the policy set below, so a call that wrote nothing would be
    // noticed.
    LONG policy = -1;
    ASSERT_EQ(p->SetKaldoDefaultLBPolicy(DSM_LB_ROUND_ROBIN, nullptr), S_OK);
    ASSERT_EQ(p->GetKaldoDefaultLBPolicy(&policy), S_OK);
    EXPECT_EQ(policy, DSM_LB_ROUND_ROBIN);
    EXPECT_EQ(p->GetKaldoDefaultLBPolicy(nullptr), E_POINTER);

    UCHAR key[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    std::u16string serial = kLunD;
    // A direct call in process, with no proxy whose security has to be raised first, unlike the
    // client's prkey command.
    EXPECT_EQ(p->GetPRKey(key, reinterpret_cast<USHORT*>(serial.data())), S_OK);
    std::u16string unknown = u"NoSuchLun";
    // The same buffer is passed again, and it must come back as eight zero bytes, so a failed call
    // leaves no earlier key in it.
    EXPECT_EQ(p->GetPRKey(key, reinterpret_cast<USHORT*>(unknown.data())), E_FAIL);
    const UCHAR zero[8] = {};
    EXPECT_EQ(std::memcmp(key, zero, 8), 0);
    EXPECT_EQ(p->GetPRKey(key, nullptr), E_INVALIDARG);
}

TEST_F(PathMgmtTest, VersionsOfTheServiceTheDriverAndMpio) {
    lab::HostFile f;
    f.version[0] = 3;
    f.version[1] = 4;
    f.version[2] = 35468;
    f.version[3] = 1335;
    // The method takes its numbers from this file's version, so the file has to be in place before
    // the call.
    host_->win32().SetHostFile("c:\\program files\\korvel\\mpio\\tarnwell_tests.exe", f);
    auto p = NewObject();
    ULONG first = 0, second = 0;
    USHORT special[256] = {};
    ASSERT_EQ(p->GetTarnwellVersionInfo(&first, &second, special), S_OK);
    EXPECT_EQ(first, 0x00030004u);
    // 35468 is 0x8A8C and 1335 is 0x0537. The first is above 32767, so it also shows that the
    // upper half is handled as unsigned.
    EXPECT_EQ(second, 0x8A8C0537u);
    EXPECT_EQ(special[0], 0);
    EXPECT_EQ(p->GetTarnwellVersionInfo(nullptr, &second, special), E_POINTER);

    _VREXDSM_INFO* info = nullptr;
    ASSERT_EQ(p->GetVrexDSMInfo(&info), S_OK);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->VrexDSMPresent, 1);
    EXPECT_EQ(info->versionInfo.VrexDSMDrv.Major, 3);
    EXPECT_EQ(info->versionInfo.VrexDSMDrv.BuildVersion, 2230);
    EXPECT_EQ(info->versionInfo.Mpio.Major, 6);
    CoTaskMemFree(info);
    // Without the driver the call still gives S_OK, with a structure of zeros. Callers have to
    // look at VrexDSMPresent to know. The earlier structure is freed first because info is about
    // to be overwritten.
    module_->installed = false;
    ASSERT_EQ(p->GetVrexDSMInfo(&info), S_OK);
    const _VREXDSM_INFO zero{};
    // Compares every byte, padding included, so the whole block has to be cleared and not just its
    // fields.
    EXPECT_EQ(std::memcmp(info, &zero, sizeof zero), 0);
    CoTaskMemFree(info);
    EXPECT_EQ(p->GetVrexDSMInfo(nullptr), E_POINTER);
}

TEST(NormalizeDeviceId, DropsTheSuffixUpcasesAndUndoublesBackslashes) {
    // In the literals each backslash is written twice, so the input really has pairs and the
    // result single ones. The last two characters, "_0", are gone.
    EXPECT_EQ(NormalizeDeviceId(u"mpio\\\\disk&ven_korvel\\\\1&0_0"), u"MPIO\\DISK&VEN_KORVEL\\1&0");
    // Four real backslashes become two: each pair is halved once, and a longer run is not squeezed
    // to one.
    EXPECT_EQ(NormalizeDeviceId(u"\\\\\\\\?x_0"), u"\\\\?X");
    // Shorter than the two characters that are dropped, so the result is empty.
    EXPECT_EQ(NormalizeDeviceId(u"a"), u"");
}

}  // namespace
}  // namespace tarnwell::testing

namespace tarnwell::testing {
namespace {

// A module whose answer to "is the driver installed" throws, as anything
// inside a method may.
class ThrowingModule : public TestModule {
public:
    // Thrown from inside GetVrexDSMInfo, which asks this question, so the exception has to be
    // caught by the method itself and turned into an HRESULT.
    bool IsDsmInstalled() const override { throw std::runtime_error("no answer"); }
};

TEST_F(PathMgmtTest, AnExceptionInTheVersionMethodIsLoggedReportedAndFreed) {
    DebugLogHelper().OpenLogFile();
    ThrowingModule throwing;
    // Set before the object is made, so that it works with the throwing module throughout.
    SetModuleHooks(&throwing);
    auto p = NewObject();
    // Any non-null address would do: it shows that the failing method sets the caller's pointer to
    // null.
    _VREXDSM_INFO* info = reinterpret_cast<_VREXDSM_INFO*>(&throwing);
    EXPECT_EQ(p->GetVrexDSMInfo(&info), E_FAIL);
    EXPECT_EQ(info, nullptr);
    // The object goes while the hooks it was made under are still in place. The usual module is
    // then put back before the local one is destroyed, so no hook points to a dead object.
    p.Reset();
    SetModuleHooks(module_.get());

    const auto events = Events();
    // One failure gives one event and, further down, one log line. ASSERT stops the test here,
    // since the next lines index the first entry.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "Failed to get version information for Data Kaldo(R) DSM Driver.\r\n");
    EXPECT_EQ(events[0].level, eventlog::Level::Error);
    EXPECT_EQ(events[0].category, 3u);
    const auto lines = LogLinesWith("GetVrexDSMInfo");
    ASSERT_EQ(lines.size(), 1u);
    // Matched exactly to the end of the line, down to the final space, so a change to the logged
    // text has to be made here too.
    EXPECT_TRUE(lines[0].ends_with("--\tCPathMgmt::GetVrexDSMInfo Caught an Excaption ")) << lines[0];
}

}  // namespace
}  // namespace tarnwell::testing
