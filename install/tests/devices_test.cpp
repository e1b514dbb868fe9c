// The device tree the installer's device helpers work on, on an in-process
// lab host: the interfaces of its disks, MPIO's disk nodes, the SCSI bus
// rescan, and the removal of dead devices and multipath disk nodes.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "lab/hosts/multipath.h"
#include "mpio/claim.h"
#include "selvane_internal.h"
#include "win32/cfgmgr32.h"
#include "win32/setupapi.h"

namespace {

using install_test::Capture;
using install_test::HostSpec;
using install_test::LabHost;

constexpr GUID kDiskInterface = {0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};
constexpr GUID kStoragePortInterface = {0x2accfe60, 0xc130, 0x11d2, {0xb0, 0x82, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

// One interface as a program lists it.
struct Listed {
    std::string instanceId;
    std::string path;
    DWORD flags;
};

std::vector<Listed> ListInterfaces(const GUID& cls, LPCWSTR enumerator, DWORD flags) {
    std::vector<Listed> out;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, enumerator, nullptr, flags | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &data); ++i) {
        DWORD need = 0;
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &need, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        std::vector<BYTE> buffer(need);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        SP_DEVINFO_DATA device{};
        device.cbSize = sizeof device;
        EXPECT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, need, nullptr, &device));
        WCHAR id[200];
        EXPECT_TRUE(SetupDiGetDeviceInstanceIdW(set, &device, id, 200, nullptr));
        out.push_back({nt::Narrow(id), nt::Narrow(detail->DevicePath), data.Flags});
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

std::vector<lab::Device> MpioDiskNodes(LabHost& h) {
    std::vector<lab::Device> out;
    for (const auto& d : h.win32().Devices())
        if (d.instanceId.rfind("MPIO\\Disk", 0) == 0) out.push_back(d);
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(HostDevices, DisksAndMpioDiskNodesRegisterInterfacesThatProgramsListAndRemove) {
    LabHost h(HostSpec{true, {"zantor"}});
    ASSERT_TRUE(h.host().DriverLoaded());
    // A node for each of MPIO's disks, in the disk class, with a disk interface.
    const auto disks = h.host().Disks();
    ASSERT_FALSE(disks.empty());
    const auto nodes = MpioDiskNodes(h);
    ASSERT_EQ(nodes.size(), disks.size());
    for (const auto& n : nodes) {
        EXPECT_TRUE(n.present);
        EXPECT_EQ(n.service, "disk");
        ASSERT_TRUE(n.hardwareIds);
        EXPECT_EQ(n.hardwareIds->front(), "MPIO\\DiskKORVEL__LUN_____________");
    }

    // Every path disk and every MPIO disk has one active disk interface.
    const auto listed = ListInterfaces(kDiskInterface, nullptr, DIGCF_PRESENT);
    EXPECT_EQ(listed.size(), h.host().paths().size() + disks.size());
    // Its path: "\\?\", the instance ID in lower case with '#' for '\', '#', the class.
    const std::string mpioId = nodes[0].instanceId;
    std::string want = "\\\\?\\";
    for (char c : mpioId) want += c == '\\' ? '#' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    want += "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
    bool seen = false;
    for (const auto& l : listed) {
        EXPECT_EQ(l.flags, static_cast<DWORD>(SPINT_ACTIVE));
        if (l.instanceId == mpioId) {
            EXPECT_EQ(l.path, want);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    // The adapters register storage port interfaces; the root devices none.
    for (const auto& l : ListInterfaces(kStoragePortInterface, nullptr, 0)) EXPECT_TRUE(StartsWith(l.instanceId, "PCI\\"));
    EXPECT_EQ(ListInterfaces(kStoragePortInterface, nullptr, 0).size(), h.host().description().hbas.size());

    // Restricted to one device by its instance ID; removed, it is gone from
    // every later list, and a second removal of the same data fails.
    const std::u16string wid = nt::Widen(mpioId);
    HDEVINFO set = SetupDiGetClassDevsW(&kDiskInterface, wid.c_str(), nullptr, DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kDiskInterface, 0, &data));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &kDiskInterface, 1, &data));
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &kDiskInterface, 0, &data));
    // The detail's cbSize is the structure's, not the buffer's.
    std::vector<BYTE> buffer(512);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
    detail->cbSize = 512;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, detail, 512, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
    ASSERT_TRUE(SetupDiRemoveDeviceInterface(set, &data));
    EXPECT_EQ(data.Flags & SPINT_REMOVED, static_cast<DWORD>(SPINT_REMOVED));
    EXPECT_FALSE(SetupDiRemoveDeviceInterface(set, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_INTERFACE_DEVICE);
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_TRUE(ListInterfaces(kDiskInterface, wid.c_str(), 0).empty());
    EXPECT_EQ(ListInterfaces(kDiskInterface, nullptr, 0).size(), listed.size() - 1);
    // The device itself stays; its driver registers the interface again when
    // it starts, at the next boot.
    EXPECT_EQ(MpioDiskNodes(h).size(), disks.size());
    h.Restart();
    EXPECT_EQ(ListInterfaces(kDiskInterface, wid.c_str(), DIGCF_PRESENT).size(), 1u);
}

TEST(HostDevices, RescanFindsAPathThatWentAndTheTreeFollowsItsPort) {
    LabHost h(HostSpec{true, {"zantor"}});
    ASSERT_TRUE(h.host().DriverLoaded());
    lab::SanPath* path = h.host().paths()[0];
    const uint8_t port = path->address().port;
    const auto before = h.host().Disks();
    size_t pathCount = 0;
    for (const auto& d : before) pathCount += d.paths.size();

    ASSERT_TRUE(h.host().RemovePathDevice(path->DsmId()));
    // The path's disk node is absent now (a phantom the Configuration Manager does not know).
    const auto node = lab::PathDiskNode(*path);
    std::optional<lab::Device> phantom;
    for (const auto& d : h.win32().Devices())
        if (d.instanceId == node.instanceId) phantom = d;
    ASSERT_TRUE(phantom);
    EXPECT_FALSE(phantom->present);
    ULONG status = 0, problem = 0;
    EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, phantom->devInst, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
    size_t fewer = 0;
    for (const auto& d : h.host().Disks()) fewer += d.paths.size();
    EXPECT_EQ(fewer, pathCount - 1);

    selvane::RescanScsiBuses();
    // Every port from 0 up to the host's last one was asked, in order.
    std::vector<uint8_t> want;
    for (uint8_t n : h.win32().ScsiPorts()) want.push_back(n);
    EXPECT_EQ(h.win32().RescannedPorts(), want);
    ASSERT_TRUE(h.win32().ScsiPorts().count(port));
    size_t after = 0;
    for (const auto& d : h.host().Disks()) after += d.paths.size();
    EXPECT_EQ(after, pathCount);
    EXPECT_NE(h.host().DeviceOf(path->DsmId()), nullptr);
    for (const auto& d : h.win32().Devices())
        if (d.instanceId == node.instanceId) {
            EXPECT_TRUE(d.present);
        }

    // A port missing in the numbering ends the walk there.
    h.win32().SetScsiPorts({0, 1, 3});
    selvane::RescanScsiBuses();
    want.insert(want.end(), {0, 1});
    EXPECT_EQ(h.win32().RescannedPorts(), want);
}

TEST(HostDevices, CleaningRemovesDeadDisksAndDestroyingRemovesMpioNodesWithTheirInterfaces) {
    LabHost h(HostSpec{true, {"zantor"}});
    lab::SanPath* path = h.host().paths()[0];
    const std::string dead = lab::PathDiskNode(*path).instanceId;
    ASSERT_TRUE(h.host().RemovePathDevice(path->DsmId()));
    const size_t devices = h.win32().Devices().size();

    selvane::CleanDeadDevices();
    EXPECT_EQ(h.win32().Devices().size(), devices - 1);
    for (const auto& d : h.win32().Devices()) EXPECT_NE(d.instanceId, dead);
    EXPECT_TRUE(ListInterfaces(kDiskInterface, nt::Widen(dead).c_str(), 0).empty());

    // MPIO's disks are in use: their nodes go at the restart, their
    // interfaces at once.
    const size_t nodes = MpioDiskNodes(h).size();
    ASSERT_GT(nodes, 0u);
    selvane::DestroyMpioDiskNodes();
    for (const auto& n : MpioDiskNodes(h)) {
        EXPECT_TRUE(n.removePending);
        EXPECT_TRUE(ListInterfaces(kDiskInterface, nt::Widen(n.instanceId).c_str(), 0).empty());
    }
    EXPECT_EQ(ListInterfaces(kDiskInterface, nullptr, 0).size(), h.host().paths().size() - 1);
    // The driver still runs: the restart's enumeration makes its disks' nodes again.
    h.Restart();
    EXPECT_EQ(MpioDiskNodes(h).size(), nodes);
    for (const auto& n : MpioDiskNodes(h)) EXPECT_FALSE(n.removePending);
    EXPECT_EQ(ListInterfaces(kDiskInterface, nullptr, DIGCF_PRESENT).size(), h.host().paths().size() + nodes);
}

TEST(HostDevices, InstallAndUninstallBringAndTakeMpioDiskNodes) {
    LabHost h(HostSpec{false, {}});
    Capture out;
    INT restart = 0;
    ASSERT_EQ(InstallW(nullptr, u"pkg", &restart), 0);
    EXPECT_TRUE(MpioDiskNodes(h).empty());
    h.Restart();
    ASSERT_TRUE(h.host().DriverLoaded());
    const auto nodes = MpioDiskNodes(h);
    EXPECT_EQ(nodes.size(), h.host().Disks().size());
    EXPECT_FALSE(nodes.empty());
    for (const auto& n : nodes)
        EXPECT_EQ(ListInterfaces(kDiskInterface, nt::Widen(n.instanceId).c_str(), DIGCF_PRESENT).size(), 1u);

    restart = 0;
    ASSERT_EQ(UninstallW(nullptr, u"pkg", 0, 0, 0, &restart), 0);
    EXPECT_EQ(restart, 1);
    // The storage-stack rebuild removed them; they leave with the restart,
    // and nothing makes them again.
    for (const auto& n : MpioDiskNodes(h)) EXPECT_TRUE(n.removePending);
    h.Restart();
    EXPECT_FALSE(h.host().DriverLoaded());
    EXPECT_TRUE(MpioDiskNodes(h).empty());
    for (const auto& l : ListInterfaces(kDiskInterface, nullptr, 0)) EXPECT_FALSE(StartsWith(l.instanceId, "MPIO\\"));
}

// MPIO's driver file is the one of the host's own system.
TEST(HostDevices, MpioDriverVersionFollowsTheHostsSystem) {
    struct Case {
        uint32_t major, minor;
        const char* found;
    };
    for (const Case& c : {Case{6, 1, "FOUND [6.1.7601.17514]\n"}, Case{5, 2, "FOUND [5.2.7601.17514]\n"},
                          Case{6, 0, "FOUND [6.0.7601.17514]\n"}}) {
        LabHost h(HostSpec{true, {}, c.major, c.minor});
        const auto f = h.win32().FindHostFile("mpio.sys");
        ASSERT_TRUE(f);
        EXPECT_EQ(f->version[0], c.major);
        EXPECT_EQ(f->version[1], c.minor);
        Capture out;
        INT restart = 0;
        EXPECT_EQ(InstallW(nullptr, u"pkg", &restart), 0);
        const std::string text = out.Text();
        EXPECT_NE(text.find(std::string("Checking for Microsoft MPIO driver...") + c.found), std::string::npos)
            << c.major << "." << c.minor << "\n" << text;
    }
}

}  // namespace
