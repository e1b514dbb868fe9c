// A lab host's WMI as its programs see it: the driver's LUNs with their
// paths and MPIO's disks in root\wmi, the host's disks in root\cimv2 and
// its iSCSI initiator, through the client interfaces; the kernel
// providers' MOF texts compile.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "com/com.h"
#include "eventlog/eventlog.h"
#include "kernel/wmi_blocks.h"
#include "lab/hosts/lab.h"
#include "lab/tests/temp_dir.h"
#include "registry/registry.h"
#include "wmi/mof.h"
#include "wmi/service.h"
#include "wmi/wbemcli.h"

namespace lab {
namespace {

using com::ComPtr;

// Gives each test its own booted lab with host1 picked out. Query collects a WQL answer through
// the COM client interfaces, and Long and Text read single properties of the objects it returns.
// Tests hold those objects in ComPtrs local to their bodies, so they are released before the
// destructor looks for leaks.
class LabWmi : public ::testing::Test {
protected:
    // The COM and WMI calls are registered before Boot, and host is looked up only once the lab is
    // up.
    LabWmi() : lab(DefaultDescription(), dir.path(), HostOptions{false, true}) {
        registry::RegisterCalls();
        wmi::RegisterCalls();
        lab.Boot();
        host = lab.FindHost("host1");
    }
    // A destructor's body runs before the members are destroyed, so the leak report has to be
    // empty while the lab still exists.
    ~LabWmi() override { EXPECT_EQ(com::LeakReport(), ""); }

    // Every object a query returns, as a program of the host runs it.
    std::vector<ComPtr<IWbemClassObject>> Query(const char16_t* ns, const char16_t* wql, HRESULT* last) {
        std::vector<ComPtr<IWbemClassObject>> all;
        // Declared first, so it ends last: the host's binding stays in force for all the COM calls
        // below, CoUninitialize included.
        host::HostScope scope(&host->binding());
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        {
            // The inner block releases the locator, the services and the enumerator before
            // CoUninitialize runs.
            ComPtr<IWbemLocator> locator;
            ComPtr<IWbemServices> services;
            ComPtr<IEnumWbemClassObject> e;
            BSTR n = SysAllocString(ns), lang = SysAllocString(u"WQL"), q = SysAllocString(wql);
            *last = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator, locator.PutVoid());
            // Each step runs only if the one before succeeded, so *last keeps the first failure
            // and the fetch loop is then skipped.
            if (SUCCEEDED(*last)) *last = locator->ConnectServer(n, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.Put());
            if (SUCCEEDED(*last))
                *last = services->ExecQuery(lang, q, WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, e.Put());
            while (SUCCEEDED(*last)) {
                IWbemClassObject* got[8];
                ULONG count = 0;
                *last = e->Next(static_cast<LONG>(WBEM_INFINITE), 8, got, &count);
                // The objects are taken before the status is looked at, because the last batch
                // comes together with WBEM_S_FALSE. With 3 LUNs the first Next gives count 3 and
                // WBEM_S_FALSE: all three are kept, then the loop ends.
                for (ULONG i = 0; i < count; ++i) {
                    ComPtr<IWbemClassObject> p;
                    // Next hands over a reference with each object. Attach takes it as it is,
                    // where a further AddRef would show up as a leak.
                    p.Attach(got[i]);
                    all.push_back(std::move(p));
                }
                // WBEM_S_FALSE is a success code, so the loop's SUCCEEDED test alone would not
                // stop at the end of the answer.
                if (*last != WBEM_S_NO_ERROR) break;
            }
            SysFreeString(n);
            SysFreeString(lang);
            SysFreeString(q);
        }
        CoUninitialize();
        return all;
    }
    static LONG Long(IWbemClassObject* o, const char16_t* name) {
        VARIANT v;
        EXPECT_EQ(o->Get(name, 0, &v, nullptr, nullptr), S_OK) << nt::Narrow(name);
        // A VT_UI1 value fills only one byte of the VARIANT's union, so it is read through bVal;
        // other types are read as lVal.
        LONG x = v.vt == VT_UI1 ? v.bVal : v.lVal;
        VariantClear(&v);
        return x;
    }
    static std::string Text(IWbemClassObject* o, const char16_t* name) {
        VARIANT v;
        EXPECT_EQ(o->Get(name, 0, &v, nullptr, nullptr), S_OK) << nt::Narrow(name);
        // A property that is not a string, NULL included, reads as empty text.
        std::string s = v.vt == VT_BSTR ? nt::Narrow(v.bstrVal) : std::string();
        VariantClear(&v);
        return s;
    }

    lab_test::TempDir dir{"kaldo-wmi"};
    Lab lab;
    Host* host = nullptr;
};

TEST_F(LabWmi, KernelProvidersMofTextsCompile) {
    ASSERT_NE(host->binding().wmiBlocks, nullptr);
    auto mofs = host->binding().wmiBlocks->MofResources();
    // Without this check an empty list would let the loop pass with nothing parsed.
    ASSERT_FALSE(mofs.empty());
    for (const auto& m : mofs) {
        auto r = wmi::ParseMof(m.text, "root\\wmi");
        EXPECT_TRUE(r.ok) << nt::Narrow(m.resourceName) << ": " << r.error.Text();
    }
}

TEST_F(LabWmi, ProgramsSeeTheDriversLunsAndMpiosDisks) {
    HRESULT last;
    auto luns = Query(u"root\\wmi", u"SELECT * FROM ZANTOR_LUNINFO", &last);
    // WBEM_S_FALSE is how a complete enumeration ends, so it also shows that no batch broke off
    // with an error.
    EXPECT_EQ(last, WBEM_S_FALSE);
    ASSERT_EQ(luns.size(), 3u);
    for (auto& l : luns) {
        EXPECT_GE(Long(l.Get(), u"NumberOfPaths"), 2);
        VARIANT paths;
        ASSERT_EQ(l->Get(u"Paths", 0, &paths, nullptr, nullptr), S_OK);
        // The paths come as an array of embedded objects; VariantClear releases the array and its
        // elements.
        EXPECT_EQ(paths.vt, VT_ARRAY | VT_UNKNOWN);
        VariantClear(&paths);
    }
    auto disks = Query(u"root\\wmi", u"SELECT * FROM MPIO_DISK_INFO", &last);
    EXPECT_EQ(last, WBEM_S_FALSE);
    ASSERT_EQ(disks.size(), 1u);
    // The single MPIO object counts the same three disks that the driver reported as LUNs.
    EXPECT_EQ(Long(disks[0].Get(), u"NumberDrives"), 3);

    const std::string serial = Text(luns[0].Get(), u"SerialNumber");
    // Filtering on a serial taken from the first answer must leave one object, which tests the
    // WHERE clause and that serials differ.
    auto one = Query(u"root\\wmi", (u"SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = \"" + nt::Widen(serial) + u"\"").c_str(), &last);
    EXPECT_EQ(one.size(), 1u);
}

// The LUN information query completes the paths' details from the storage
// systems' vendor-unique inquiry: every LUN carries its storage system, its
// path there and its size, also through its partner's proxy paths, and the
// driver's events name them from then on.
TEST_F(LabWmi, TheDriversLunsCarryTheirStorageSystemPathAndSize) {
    HRESULT last;
    auto luns = Query(u"root\\wmi", u"SELECT * FROM ZANTOR_LUNINFO", &last);
    ASSERT_EQ(luns.size(), lab.description().luns.size());
    for (auto& l : luns) {
        const std::string serial = Text(l.Get(), u"SerialNumber");
        SCOPED_TRACE(serial);
        const LunDescription* d = nullptr;
        // Matching by serial keeps the test independent of the order in which the query returns
        // the LUNs.
        for (const auto& lun : lab.description().luns)
            if (lun.config.serial == serial) d = &lun;
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Text(l.Get(), u"FilerName"), "korvel-a");
        EXPECT_EQ(Text(l.Get(), u"PartnerName"), "korvel-b");
        EXPECT_EQ(Text(l.Get(), u"LunPath"), d->config.path);
        // WMI hands 64-bit integers to clients as decimal strings, so the size is compared as
        // text.
        EXPECT_EQ(Text(l.Get(), u"LunSize"), std::to_string(d->config.sizeBytes));
    }

    // The LUN's current path fails: the fail-over event names where the LUN is.
    const std::string lunPath = lab.description().luns[0].config.path;
    // Only this LUN's paths to korvel-a that are not iSCSI lose their link. The others are left
    // alone, so the LUN has somewhere to fail over to.
    for (SanPath* p : host->paths()) {
        if (p->lun().serial() == lab.description().luns[0].config.serial && p->system().name() == "korvel-a" &&
            !p->description().IsIscsi()) {
            ASSERT_TRUE(host->SetPathLink(p->DsmId(), false));
        }
    }
    const std::string expected = "The logical unit " + lunPath + " on storage system korvel-a has completed fail-over processing";
    bool named = false;
    // rfind with position 0 matches only at the start of the text, so whatever follows the
    // expected words in the event is left open.
    for (const auto& e : host->eventlog().Read()) named = named || e.text.rfind(expected, 0) == 0;
    EXPECT_TRUE(named) << expected;
}

TEST_F(LabWmi, HostDisksAndIscsiInitiator) {
    HRESULT last;
    auto drives = Query(u"root\\cimv2", u"SELECT * FROM Win32_DiskDrive", &last);
    ASSERT_EQ(drives.size(), 3u);
    VARIANT size;
    ASSERT_EQ(drives[0]->Get(u"Size", 0, &size, nullptr, nullptr), S_OK);
    // Size is a 64-bit value too, hence a string and not a number.
    EXPECT_EQ(size.vt, VT_BSTR);
    VariantClear(&size);
    auto media = Query(u"root\\cimv2", u"SELECT * FROM Win32_PhysicalMedia", &last);
    ASSERT_EQ(media.size(), 3u);
    EXPECT_EQ(Text(media[0].Get(), u"Tag").rfind("\\\\.\\PHYSICALDRIVE", 0), 0u);
    auto hbas = Query(u"root\\wmi", u"SELECT * FROM MSiSCSI_HBAInformation", &last);
    ASSERT_EQ(hbas.size(), 1u);
    EXPECT_EQ(Text(hbas[0].Get(), u"DriverName"), "msiscsi.sys");
    auto portals = Query(u"root\\wmi", u"SELECT * FROM MSiSCSI_PortalInfoClass", &last);
    ASSERT_EQ(portals.size(), 1u);
    EXPECT_GE(Long(portals[0].Get(), u"PortalInfoCount"), 1);
}

// One thread queries without pause while the main thread restarts the host three times. Each
// answer has to be either a set of whole blocks or a plain "no such class", and no enumeration may
// be left open.
TEST_F(LabWmi, QueriesWhileTheHostRestartsGetWholeBlocksOrNoClass) {
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread reader([&] {
        host::HostScope scope(&host->binding());
        while (!stop) {
            uint64_t id = 0;
            HRESULT hr = host->wmi().ExecQuery("root\\wmi", "SELECT * FROM ZANTOR_LUNINFO", true, &id);
            ASSERT_EQ(hr, WBEM_S_NO_ERROR);
            std::vector<wmi::Item> items;
            // Asking for 100 items, more than the three LUNs, makes a good answer end in
            // WBEM_S_FALSE within this one call.
            hr = host->wmi().Next(id, 100, WBEM_INFINITE, &items);
            // The LUNs MPIO has claimed so far (they come one by one as the
            // host boots), or no class while the driver is away.
            EXPECT_TRUE((hr == WBEM_S_FALSE && items.size() <= 3) || (hr == WBEM_E_INVALID_CLASS && items.empty()))
                << std::hex << hr << " " << items.size();
            for (const auto& item : items) EXPECT_GE(item.block.size(), 1084u);
            ++answered;
        }
    });
    for (int i = 0; i < 3; ++i) host->Restart();
    // A bounded wait for the reader to have gone round at least once more.
    const int seen = answered;
    // Waits up to 2000 sleeps of at least a millisecond. The bound keeps the test from hanging if
    // a failed ASSERT has already made the reader return.
    for (int i = 0; i < 2000 && answered == seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Must come before join, since the reader leaves its loop only on this flag or a failed
    // ASSERT.
    stop = true;
    reader.join();
    EXPECT_GT(answered.load(), 0);
    // The reader never closes an enumeration itself, so this checks that reaching the end, or
    // failing, closes it.
    EXPECT_EQ(host->wmi().OpenEnumerations(), 0u);
}

}  // namespace
}  // namespace lab
