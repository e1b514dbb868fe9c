// The Fibre Channel mapping through the HBA API of a host in process.
#include <gtest/gtest.h>

#include "com/com.h"
#include "hostlookup/hba_wrapper.h"
#include "lookup_host.h"

namespace hostlookup {
namespace {

using testing::LookupHost;

// Checks the whole path from adapters to map. In a key such as "0,2,1" the second number is the
// SCSI port and the third the target, so 2 ports with 2 targets give 4 entries.
TEST(HbaWrapper, DefaultLabMapsEveryFibreChannelNexus) {
    LookupHost host;
    HBAAPIWrapper w(BraskHbaOptions());
    ASSERT_EQ(w.Status(), 0u);
    FCPMapping m;
    // S_FALSE comes with a full map here, and with an empty one when the library is unusable, so
    // the code alone does not tell whether anything was mapped.
    EXPECT_EQ(w.GetFCPAdapterMapping(m), S_FALSE);
    // Two ports (SCSI ports 2 and 3), each reaching targets 0 and 1.
    ASSERT_EQ(m.size(), 4u);
    const FCPMappingEntry& e = *m.at(u"0,2,1");
    EXPECT_EQ(e.portNumber, 2u);
    EXPECT_EQ(e.target, 1u);
    EXPECT_EQ(e.adapterName, u"Emulex-XE1102-0");
    EXPECT_EQ(FormatWwn(e.initiatorPortName), u"10:00:00:11:5e:20:10:01");
    EXPECT_EQ(m.at(u"0,3,0")->adapterName, u"QLogic-QX2460-1");
    EXPECT_EQ(w.ClearFCPAdapterMapping(m), S_OK);
    EXPECT_TRUE(m.empty());
}

// The tool's options get through 20 stale answers and the service's through 3, with all 4 entries
// mapped. One more stale answer loses the faulty adapter's 2 entries, while the other adapter's 2
// remain and the result is still S_FALSE.
TEST(HbaWrapper, StaleDataIsRetriedAsOftenAsTheOptionsSay) {
    struct Case {
        bool brask;
        unsigned stale;
        size_t entries;
    } cases[] = {{true, 20, 4}, {true, 21, 2}, {false, 3, 4}, {false, 4, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.brask ? "tool" : "service") + ", stale " + std::to_string(c.stale));
        // Each case gets its own host, so no stale answers are left over from the case before.
        LookupHost host;
        lab::HostWin32::HbaFault f;
        f.attributesStatus = HBA_STATUS_ERROR_STALE_DATA;
        f.attributesCount = c.stale;
        host.win32().SetHbaFault("Emulex-XE1102-0", f);
        HBAAPIWrapper w(c.brask ? BraskHbaOptions() : ServiceHbaOptions());
        FCPMapping m;
        EXPECT_EQ(w.GetFCPAdapterMapping(m), S_FALSE);
        EXPECT_EQ(m.size(), c.entries);
    }
}

// The same fault under both option sets: the tool returns the adapter's status at once, while the
// service logs it, goes on to open the adapter and fails there.
TEST(HbaWrapper, AFailingAdapterNameEndsTheToolsMappingOnly) {
    LookupHost host;
    lab::HostWin32::HbaFault f;
    f.nameStatus = HBA_STATUS_ERROR;
    host.win32().SetHbaFault("Emulex-XE1102-0", f);
    {
        HBAAPIWrapper w(BraskHbaOptions());
        FCPMapping m;
        // The HBA status is handed back by a plain cast to HRESULT, so the empty map is checked as
        // well.
        EXPECT_EQ(w.GetFCPAdapterMapping(m), static_cast<HRESULT>(HBA_STATUS_ERROR));
        EXPECT_TRUE(m.empty());
    }
    {
        std::vector<std::string> log;
        HbaWrapperOptions o = ServiceHbaOptions();
        o.log = [&](std::string_view l) { log.emplace_back(l); };
        HBAAPIWrapper w(o);
        FCPMapping m;
        // The empty name opens no adapter: the service's pass ends there.
        EXPECT_EQ(w.GetFCPAdapterMapping(m), E_FAIL);
        ASSERT_EQ(log.size(), 2u);
        // Both texts are compared exactly, spelling and trailing blank included, so rewording them
        // in the wrapper fails here.
        EXPECT_EQ(log[0], "CHBAAPIWrapper::GetFCPAdapterMapping GetAdapterName returned HBA_STATUS_ERROR ");
        EXPECT_EQ(log[1], "CHBAAPIWrapper::GetFCPAdaperMapping OpenAdapter()  Failed");
    }
}

// Covers two failures, a library that cannot be loaded and one that lacks a needed function. They
// differ in Status.
TEST(HbaWrapper, AnUnusableLibraryGivesAnEmptyMapping) {
    LookupHost host;
    host.win32().SetLibrary("hbaapi.dll", lab::LibraryImage{false, {}});
    DWORD reported = 0;
    HbaWrapperOptions o = BraskHbaOptions();
    // Set before the wrapper is built, because the wrapper receives its options in the
    // constructor.
    o.loadFailed = [&](DWORD e) { reported = e; };
    HBAAPIWrapper w(o);
    EXPECT_EQ(w.Status(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(reported, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    FCPMapping m;
    EXPECT_EQ(w.GetNumberOfAdapters(), 0u);
    EXPECT_EQ(w.GetFCPAdapterMapping(m), S_FALSE);
    EXPECT_TRUE(m.empty());

    host.win32().SetLibrary("hbaapi.dll", lab::LibraryImage{true, {"HBA_SendScsiInquiry"}});
    HBAAPIWrapper missing(BraskHbaOptions());
    EXPECT_EQ(missing.Status(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // With the library unusable the call must answer with an error even though the name buffer is
    // null.
    EXPECT_EQ(missing.GetAdapterName(0, nullptr), static_cast<HBA_STATUS>(HBA_STATUS_ERROR));
}

// Gives one adapter 1500 mappings, too many for the first buffer, and expects all of them back.
TEST(HbaWrapper, APortWithManyTargetsTakesASecondBuffer) {
    LookupHost host;
    host.win32().SetMappingSource([](const lab::Hba& hba) {
        std::vector<lab::FcpMapping> out;
        if (hba.name != "Emulex-XE1102-0") return out;
        // Splitting t into bus and target keeps the keys distinct. The last, 1499, is 5 * 256 +
        // 219, which makes the key "5,2,db" looked up below.
        for (uint32_t t = 0; t < 1500; ++t) out.push_back({"\\\\.\\PhysicalDrive1", t / 256, t % 256, 0, 0, {}, {}, 0});
        return out;
    });
    HBAAPIWrapper w(ServiceHbaOptions());
    FCPMapping m;
    EXPECT_EQ(w.GetFCPAdapterMapping(m), S_FALSE);
    EXPECT_EQ(m.size(), 1500u);
    EXPECT_EQ(m.at(u"5,2,db")->target, 0xdbu);
    // Checked while the wrapper and the map still live, so the buffers must have been freed by the
    // mapping call itself.
    EXPECT_EQ(com::LiveTaskAllocations(), 0);
}

// The prefix is matched with case and the colon is required. A name without digits reads as port
// 0, while five digits are refused.
TEST(HbaWrapper, ScsiPortNumberFromTheDeviceName) {
    struct Case {
        const char* name;
        bool ok;
        ULONG port;
    } cases[] = {{"\\\\.\\Scsi2:", true, 2},   {"\\\\.\\Scsi12:", true, 12}, {"\\\\.\\Scsi:", true, 0},
                 {"\\\\.\\Scsi12345:", false, 0}, {"\\\\.\\scsi2:", false, 0}, {"\\\\.\\Scsi2", false, 0}};
    for (const Case& c : cases) {
        // No case expects 99, so a parse that reports success without writing the port is caught,
        // also where 0 is expected.
        ULONG port = 99;
        EXPECT_EQ(ParseScsiPortNumber(c.name, &port), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.name;
        }
    }
    EXPECT_EQ(FcpKey(0, 3, 0x1a), u"0,3,1a");
}

}  // namespace
}  // namespace hostlookup
