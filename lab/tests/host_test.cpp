// A lab's hosts in process: boot loads the driver, restart keeps the
// registry and the event log, and what a host cannot read stops it cleanly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "eventlog/eventlog.h"
#include "kernel/kernel_state.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/lab.h"
#include "lab/tests/temp_dir.h"
#include "lab/hosts/transport.h"
#include "mpio/mpio.h"
#include "registry/registry.h"

namespace lab {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kInitialized = "Kaldo DSM version 3.4.35384.2230 successfully initialized.";
const std::string kUnloaded = "Kaldo DSM unloaded.";

// Hosts in tests: work items wait to be drained, the clock is virtual.
const HostOptions kTestHost{false, true};

// The driver's start and unload lines; the claim of the host's paths
// writes events of its own in between.
std::vector<std::string> Texts(Host& host) {
    std::vector<std::string> out;
    for (const auto& e : host.eventlog().Read()) {
        std::string t = e.text;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        if (t == kInitialized || t == kUnloaded) out.push_back(t);
    }
    return out;
}

TEST(Host, BootSeedsTheServiceKeyLoadsTheDriverAndLogsItsStart) {
    lab_test::TempDir dir{"kaldo-host"};
    Lab lab(DefaultDescription(), dir.path(), kTestHost);
    lab.Boot();
    Host* host = lab.FindHost("host1");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(lab.FindHost(""), host);
    EXPECT_TRUE(host->Running());
    EXPECT_TRUE(host->DriverInstalled());
    ASSERT_TRUE(host->DriverLoaded()) << std::hex << host->DriverStatus();

    // The service key as the installation leaves it.
    registry::Registry& reg = host->registry();
    EXPECT_EQ(reg.GetDword(kZantorServiceKey, "Start"), 0u);
    EXPECT_EQ(reg.GetString(kZantorServiceKey, "ImagePath"), "\\SystemRoot\\System32\\drivers\\zantor.sys");

    // The driver registered with the host's MPIO under its display name,
    // and its start event was rendered from its message table.
    ASSERT_NE(host->mpio(), nullptr);
    const auto registrations = host->mpio()->Registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0].displayName, u"Data Kaldo DSM");
    EXPECT_EQ(Texts(*host), std::vector<std::string>{kInitialized});
    const auto entries = host->eventlog().Read();
    EXPECT_EQ(entries[0].source, "zantor");
    EXPECT_EQ(entries[0].eventId, 0x4100EE4Au);

    // Every path of the host is a path device of its MPIO, answering
    // through the SAN.
    EXPECT_EQ(host->paths().size(), 15u);

    lab.Shutdown();
    EXPECT_FALSE(host->Running());
    EXPECT_EQ(host->LeakReport(), "");
    EXPECT_EQ(Texts(*host), (std::vector<std::string>{kInitialized, kUnloaded}));
}

TEST(Host, RegistryAndEventLogSurviveARestartOfTheHostAndOfTheLab) {
    lab_test::TempDir dir{"kaldo-host"};
    const std::string key = "\\Registry\\Machine\\Software\\LabTest";
    {
        Lab lab(DefaultDescription(), dir.path(), kTestHost);
        lab.Boot();
        Host& host = *lab.FindHost("host1");
        ASSERT_EQ(host.registry().SetDword(key, "Kept", 42), STATUS_SUCCESS);
        // Seeded values that someone changed are not seeded again.
        ASSERT_EQ(host.registry().SetDword(kZantorServiceKey, "Start", 3), STATUS_SUCCESS);

        host.Restart();
        EXPECT_TRUE(host.Running());
        EXPECT_TRUE(host.DriverLoaded());
        EXPECT_EQ(host.registry().GetDword(key, "Kept"), 42u);
        EXPECT_EQ(host.registry().GetDword(kZantorServiceKey, "Start"), 3u);
        EXPECT_EQ(Texts(host), (std::vector<std::string>{kInitialized, kUnloaded, kInitialized}));
        EXPECT_EQ(host.LeakReport(), "");
    }
    EXPECT_TRUE(fs::exists(dir.path() / "hosts" / "host1" / "registry.json"));

    // A new lab on the same folder is the same host, booted once more.
    Lab again(DefaultDescription(), dir.path(), kTestHost);
    again.Boot();
    Host& host = *again.FindHost("host1");
    EXPECT_EQ(host.registry().GetDword(key, "Kept"), 42u);
    EXPECT_EQ(Texts(host), (std::vector<std::string>{kInitialized, kUnloaded, kInitialized, kUnloaded, kInitialized}));
}

// A running host's registry is in its file as soon as a change returns, so
// a lab that is killed keeps every write made since the boot: a second
// registry reads them from the folder without a save.
TEST(Host, RegistryChangesAreInTheHostsFileWhileItRuns) {
    lab_test::TempDir dir{"kaldo-host"};
    Lab lab(DefaultDescription(), dir.path(), kTestHost);
    lab.Boot();
    Host& host = *lab.FindHost("host1");
    const std::string key = "\\Registry\\Machine\\Software\\LabTest";
    ASSERT_EQ(host.registry().SetDword(key, "Written", 7), STATUS_SUCCESS);

    registry::Registry reader(host.folder());
    reader.Load();
    EXPECT_EQ(reader.GetDword(key, "Written"), 7u);
    EXPECT_EQ(reader.GetDword(kZantorServiceKey, "Start"), 0u);
    lab.Shutdown();
}

TEST(Host, DriverIsLoadedOnlyWhenItsServiceAndDeviceAreThere) {
    lab_test::TempDir dir{"kaldo-host"};
    json j = DefaultDescriptionJson();
    j["hosts"][0]["drivers"] = json::array();
    Lab lab(ParseDescription(j), dir.path(), kTestHost);
    lab.Boot();
    Host& host = *lab.FindHost("host1");
    EXPECT_TRUE(host.Running());
    EXPECT_FALSE(host.DriverInstalled());
    EXPECT_FALSE(host.DriverLoaded());
    EXPECT_EQ(host.DriverStatus(), STATUS_SUCCESS);
    EXPECT_TRUE(host.mpio()->Registrations().empty());
    EXPECT_TRUE(Texts(host).empty());

    // A service key alone is no installed driver: no device runs it.
    host.registry().SetDword(kZantorServiceKey, "Start", 0);
    host.Restart();
    EXPECT_FALSE(host.DriverLoaded());

    // With its root device bound to the service it loads at the next boot.
    Device d("ROOT\\MPIO\\0001", GUID{0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}},
             std::vector<std::string>{"ROOT\\ZANTOR"});
    d.service = "zantor";
    host.win32().AddDevice(d);
    host.Restart();
    EXPECT_TRUE(host.DriverLoaded());
    EXPECT_EQ(Texts(host), std::vector<std::string>{kInitialized});
}

TEST(Host, TooOldMpioLeavesTheDriverUnloadedWithItsEvents) {
    lab_test::TempDir dir{"kaldo-host"};
    json j = DefaultDescriptionJson();
    j["hosts"][0]["mpio"] = {{"major", 1}, {"minor", 17}, {"build", 3790}, {"qfe", 9999}};
    Lab lab(ParseDescription(j), dir.path(), kTestHost);
    lab.Boot();
    Host& host = *lab.FindHost("host1");
    EXPECT_TRUE(host.Running());
    EXPECT_FALSE(host.DriverLoaded());
    EXPECT_EQ(host.DriverStatus(), STATUS_REVISION_MISMATCH);
    const auto entries = host.eventlog().Read();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].eventId, 0xC100EE70u);
    EXPECT_EQ(entries[1].eventId, 0xC100EE4Bu);
    lab.Shutdown();
    EXPECT_EQ(host.LeakReport(), "");
}

TEST(Host, UnreadableSavedStateStopsTheBootAndIsLeftAsItWas) {
    lab_test::TempDir dir{"kaldo-host"};
    const fs::path folder = dir.path() / "hosts" / "host1";
    fs::create_directories(folder);
    const std::string garbage = "{ this is not a registry";
    std::ofstream(folder / "registry.json") << garbage;

    Lab lab(DefaultDescription(), dir.path(), kTestHost);
    try {
        lab.Boot();
        ADD_FAILURE() << "booted";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("registry.json"), std::string::npos) << e.what();
    }
    Host& host = *lab.FindHost("host1");
    EXPECT_FALSE(host.Running());
    // A change made meanwhile is not written over the file either.
    host.registry().SetDword("\\Registry\\Machine\\Software\\LabTest", "Written", 1);
    lab.Shutdown();
    std::ifstream in(folder / "registry.json");
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, garbage);
}

TEST(Host, PathTransportCarriesCommandsAndFaultsOfItsSanPath) {
    San san(DefaultDescription());
    SanPath* path = san.PathsOf("host1")[0];
    LabPathTransport transport(*path);
    const mpio::ScsiIdentity id = transport.Identity();
    EXPECT_EQ(uint32_t(id.port) << 24 | uint32_t(id.bus) << 16 | uint32_t(id.target) << 8 | id.lun, path->DsmId());

    std::vector<uint8_t> out(512, 0xC3), in(512, 0);
    mpio::ScsiCommand write;
    write.cdb = {0x2A, 0, 0, 0, 0, 3, 0, 0, 1, 0};
    write.cdbLength = 10;
    write.direction = mpio::DataDirection::Out;
    write.data = out;
    write.transferLength = 512;
    mpio::ScsiResult w = transport.Execute(write);
    EXPECT_EQ(w.linkStatus, STATUS_SUCCESS);
    EXPECT_EQ(w.srbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(w.bytesTransferred, 512u);

    mpio::ScsiCommand read = write;
    read.cdb[0] = 0x28;
    read.direction = mpio::DataDirection::In;
    read.data = in;
    mpio::ScsiResult r = transport.Execute(read);
    EXPECT_EQ(r.bytesTransferred, 512u);
    EXPECT_EQ(in, out);

    // An unknown operation code: CHECK CONDITION with ILLEGAL REQUEST.
    mpio::ScsiCommand odd;
    odd.cdb = {0xC1};
    odd.cdbLength = 10;
    mpio::ScsiResult bad = transport.Execute(odd);
    EXPECT_EQ(bad.srbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(bad.scsiStatus, SCSISTAT_CHECK_CONDITION);
    ASSERT_EQ(bad.sense.size(), 18u);
    EXPECT_EQ(bad.sense[2], SCSI_SENSE_ILLEGAL_REQUEST);

    // A dead link never reaches the storage.
    path->faults().SetLinkDown(true);
    mpio::ScsiResult dead = transport.Execute(read);
    EXPECT_EQ(dead.linkStatus, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(dead.srbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(dead.bytesTransferred, 0u);
}

// A folder where a host keeps its registry or event log: the host does not
// boot and says which; a running host refuses to restart and keeps running.
TEST(Host, ASavedFileThatIsAFolderIsNamedAndARestartKeepsTheHostUp) {
    for (const char* name : {"registry.json", "eventlog.jsonl"}) {
        SCOPED_TRACE(name);
        lab_test::TempDir dir{"kaldo-host"};
        const fs::path folder = Lab::HostFolder(dir.path(), "host1");
        {
            Lab lab(DefaultDescription(), dir.path(), kTestHost);
            lab.Boot();
            Host* host = lab.FindHost("host1");
            fs::remove(folder / name);
            fs::create_directories(folder / name / "x");
            try {
                host->Restart();
                ADD_FAILURE() << "restarted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find((folder / name).string() + " is a folder"), std::string::npos)
                    << e.what();
            }
            EXPECT_TRUE(host->Running());
            EXPECT_TRUE(host->DriverLoaded());
            fs::remove_all(folder / name);
            host->Restart();
            EXPECT_TRUE(host->Running());
        }
        fs::remove(folder / name);
        fs::create_directories(folder / name);
        Lab lab(DefaultDescription(), dir.path(), kTestHost);
        try {
            lab.Boot();
            ADD_FAILURE() << "booted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(" is a folder; move it away"), std::string::npos) << e.what();
        }
        EXPECT_FALSE(lab.FindHost("host1")->Running());
    }
}

}  // namespace
}  // namespace lab
