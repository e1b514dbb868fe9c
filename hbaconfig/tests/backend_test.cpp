// Adapter discovery, the QLogic and the Emulex back ends, through whole
// runs of the tool on an in-process host.
#include "fixture.h"
#include "win32/setupapi.h"

namespace dornick::testing {
namespace {

// Runs the tool against a simulated host and checks the printed text, the exit code and what is
// left in NVRAM, registry and backup file. A test builds its host, adds faults, keys or an ini
// file, calls Run and compares; the vendor scan and MPIO tests call Dornick methods directly
// instead. Changes to the host carry over from one Run to the next within a test, which the
// repeated runs rely on, and a new Build gives the adapters their starting values again.
const std::string kBanner = "\nFibre Channel HBA Configuration Tool - dornick 3.4.35468.1335\n\n\n";
// The parameter key of the emxport driver; tests append subkey names to it to plant keys and to
// see which ones survive.
const std::string kEmulexParams = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\emxport\\Parameters";

using DornickReport = DornickHost;

// Two Emulex adapters and two QLogic ones in the HBA API; the library
// offers the first QLogic port twice and does not support the second
// adapter.
std::vector<lab::Hba> MixedHost() {
    // The two Emulex adapters name different drivers, so a test can tell which driver's key is
    // used.
    auto e1 = EmulexHba("e1", "emxold");
    auto q1 = QLogicHba("q1", 2432);
    // The repeat takes library instance 1, which pushes the unsupported adapter to instance 2; the
    // expected messages carry these numbers.
    q1.duplicateInstance = true;
    auto e2 = EmulexHba("e2", "emxport");
    auto q2 = QLogicHba("q2", 2312);
    q2.qlsdmSupported = false;
    return {e1, q1, e2, q2};
}

// The report counts two QLogic adapters although the library yields one usable device, so the
// second adapter is shown with N/A. A duplicate and an unsupported adapter are notices only and
// leave the exit code at 0.
TEST_F(DornickReport, GetOnAMixedHost) {
    Build(MixedHost());
    auto r = Run({u"-g"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    // In get mode the library is read before the QLogic block is printed, so the discovery
    // messages stand above the vendor line. In set mode they come after the recommended values.
    EXPECT_EQ(r.out, kBanner +
                         "Windows Multipathing (MPIO)..............[INSTALLED]\n"
                         "Host Bus Adapter (HBA) Vendor............[Emulex]\n"
                         "Number of Host Bus Adapters..............[2]\n"
                         "Selected Cluster Failover Mode (CFMODE)..[single_image]\n"
                         "Current LinkTimeOut value................[N/A]\n"
                         "Recommended LinkTimeOut value............[  1]\n"
                         "Current NodeTimeOut value................[N/A]\n"
                         "Recommended NodeTimeOut value............[ 10]\n\n"
                         "! Duplicate device found: Instance = (1)\n"
                         "! Found *UNSUPPORTED* QLogic HBA - instance (2)\n"
                         "Host Bus Adapter (HBA) Vendor............[QLogic]\n"
                         "Number of Host Bus Adapters..............[2]\n"
                         "Selected Cluster Failover Mode (CFMODE)..[single_image]\n\n"
                         "Settings for Adapter 0:\n"
                         "Current LinkDownTimeOut value............[ 30]\n"
                         "Recommended LinkDownTimeOut value........[  1]\n"
                         "Current PortDownRetryCount value.........[ 30]\n"
                         "Recommended PortDownRetryCount value.....[ 10]\n"
                         "Settings for Adapter 1:\n"
                         "Current LinkDownTimeOut value............[N/A]\n"
                         "Recommended LinkDownTimeOut value........[  1]\n"
                         "Current PortDownRetryCount value.........[N/A]\n"
                         "Recommended PortDownRetryCount value.....[ 10]\n");
    // Reading the values must not write to an adapter.
    EXPECT_EQ(w_->NvramWrites(), 0u);
}

// Standby selects the pair 5 and 120. The port-down message comes before the link message because
// CompareQLogicValues checks in that order.
TEST_F(DornickReport, SetOnAMixedHost) {
    Build(MixedHost());
    auto r = Run({u"-s", u"-c", u"standby"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.out, kBanner +
                         "Windows Multipathing (MPIO)..............[INSTALLED]\n"
                         "Host Bus Adapter (HBA) Vendor............[Emulex]\n"
                         "Number of Host Bus Adapters..............[2]\n"
                         "Selected Cluster Failover Mode (CFMODE)..[standby]\n"
                         "Recommended LinkTimeOut value............[  5]\n"
                         "Recommended NodeTimeOut value............[120]\n\n"
                         "* A backup of your previous Emulex registry settings has been made.\n"
                         "  emulexhba.reg\n"
                         "* Emulex values set successfully\n"
                         "  Please reboot your machine for the changes to take effect.\n\n"
                         "Host Bus Adapter (HBA) Vendor............[QLogic]\n"
                         "Number of Host Bus Adapters..............[2]\n"
                         "Selected Cluster Failover Mode (CFMODE)..[standby]\n\n"
                         "Settings for Adapter 0:\n"
                         "Recommended LinkDownTimeOut value........[  5]\n"
                         "Recommended PortDownRetryCount value.....[120]\n"
                         "Settings for Adapter 1:\n"
                         "Recommended LinkDownTimeOut value........[  5]\n"
                         "Recommended PortDownRetryCount value.....[120]\n"
                         "! Duplicate device found: Instance = (1)\n"
                         "! Found *UNSUPPORTED* QLogic HBA - instance (2)\n"
                         "! Port Down Retry Count is 30, but should be 120.\n"
                         "! Link Down Time Out is 30, but should be 5.\n"
                         "* Updating NVRAM for Device Number 0...DONE, rc=0x0\n"
                         "* QLogic values set successfully\n"
                         "  Please reboot your machine for the changes to take effect.\n\n");
    // The key comes from the later Emulex adapter's driver.
    EXPECT_EQ(DriverParameter("emxport"), "LinkTimeOut=5;NodeTimeOut=120;EmulexOption=00000000;");
    // The earlier adapter's driver keeps its starting values; the run writes to one driver key
    // only.
    EXPECT_EQ(DriverParameter("emxold"), "LinkTimeOut=30;NodeTimeOut=30;EmulexOption=00000000;");
    // The index counts the adapters of the host, Emulex ones included, so the first QLogic adapter
    // is 1 here while the tool's messages call it Device Number 0.
    EXPECT_EQ(Nvram(1, lab::nvram::kLinkDownTimeOut), 5u);
    EXPECT_EQ(Nvram(1, lab::nvram::kPortDownRetryCount), 120u);
    // The duplicate instance was closed rather than updated, so one port gives one write.
    EXPECT_EQ(w_->NvramWrites(), 1u);

    // A second run finds nothing to change in the NVRAM.
    r = Run({u"-s", u"-c", u"standby"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("* No update required for Device Number 0\n* QLogic values set successfully\n"),
              std::string::npos);
    // The count is still the one from the first run, because the values now match and the write is
    // skipped.
    EXPECT_EQ(w_->NvramWrites(), 1u);
}

// ---------------------------------------------------------------- discovery

TEST_F(DornickReport, VendorScanCountsByManufacturerPrefix) {
    auto a = EmulexHba("a");
    // The case differs from the usual spelling and more text follows the name; both must still
    // match.
    a.manufacturer = "EMULEX CORPORATION";
    auto b = QLogicHba("b", 2432);
    b.manufacturer = "Qlogic Corp.";
    auto c = EmulexHba("c");
    // Too short to hold the whole vendor name, so it must count for neither vendor.
    c.manufacturer = "Emul";
    Build({a, b, c});
    BufferOutput out;
    Dornick tool(out);
    ASSERT_EQ(tool.LoadHbaApi(), 0u);
    HBA_UINT32 count = 0;
    // The count has to be fetched after the API is loaded and is then passed to the scan, which
    // walks that many adapters.
    ASSERT_EQ(tool.GetAdapterCount(&count), 0u);
    ASSERT_EQ(count, 3u);
    bool emulex = false, qlogic = false;
    std::u16string maker;
    EXPECT_EQ(tool.ScanAdapterVendors(count, &emulex, &qlogic, &maker), 0u);
    EXPECT_TRUE(emulex);
    EXPECT_TRUE(qlogic);
    EXPECT_EQ(tool.emulexCount, 1u);
    EXPECT_EQ(tool.qlogicCount, 1u);
    // The text comes from c, which is both the last adapter and the one that matched no vendor.
    EXPECT_EQ(maker, u"Emul");
    EXPECT_EQ(out.out, "");
}

TEST_F(DornickReport, MpioPresenceByHardwareId) {
    // One device to look for: its hardware ids, its instance path and whether it counts as MPIO.
    // Absent ids mean the device has no such property at all.
    struct Case {
        std::optional<std::vector<std::string>> ids;
        std::string instance;
        bool present;
    } cases[] = {
        {std::vector<std::string>{"ROOT\\MPIO"}, "ROOT\\MPIO\\0000", true},
        {std::vector<std::string>{"Detected\\MPIO"}, "ROOT\\MPIO\\0000", true},
        {std::vector<std::string>{"root\\mpio"}, "ROOT\\MPIO\\0000", false},
        {std::vector<std::string>{"Other\\Id", "ROOT\\MPIO"}, "ROOT\\MPIO\\0001", true},
        {std::nullopt, "ROOT\\MPIO\\0000", false},
        {std::vector<std::string>{"ROOT\\MPIO"}, "ROOT\\MPIOX\\0000", false},
    };
    // The cases show that both the instance path and a hardware id must fit: a lower-case id
    // fails, an id in second place is found, and ROOT\MPIOX is refused although its id is right.
    for (const auto& c : cases) {
        // The host is built without MPIO of its own, so the answer depends only on the devices
        // added below.
        Build({}, false);
        // A device without ids comes first, so the search has to go on past an entry that cannot
        // match.
        w_->AddDevice({"ROOT\\LEGACY\\0000", {}, std::nullopt});
        w_->AddDevice({c.instance, {}, c.ids});
        BufferOutput out;
        Dornick tool(out);
        EXPECT_EQ(tool.IsMpioDevicePresent(), c.present) << c.instance;
    }
}

// ---------------------------------------------------------------- QLogic

TEST_F(DornickReport, EachChipFamilyIsWrittenWithItsNvramSize) {
    // The host refuses an update whose size is not the chip's NVRAM size.
    Build({QLogicHba("a", 2312), QLogicHba("b", 2432), QLogicHba("c", 5432), QLogicHba("d", 2422, 1, 10)});
    // The recommended pair here is 1 and 10. The fourth adapter already holds it and must be left
    // alone, which makes three writes for four adapters.
    auto r = Run({u"-s"});
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_NE(r.out.find("* Updating NVRAM for Device Number 0...DONE, rc=0x0\n"), std::string::npos);
    EXPECT_NE(r.out.find("* Updating NVRAM for Device Number 1...DONE, rc=0x0\n"), std::string::npos);
    EXPECT_NE(r.out.find("* Updating NVRAM for Device Number 2...DONE, rc=0x0\n"), std::string::npos);
    EXPECT_NE(r.out.find("* No update required for Device Number 3\n"), std::string::npos);
    EXPECT_EQ(w_->NvramWrites(), 3u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(Nvram(i, lab::nvram::kLinkDownTimeOut), 1u);
        EXPECT_EQ(Nvram(i, lab::nvram::kPortDownRetryCount), 10u);
        // The stored image must keep its chip's size after the update, neither cut nor grown.
        EXPECT_EQ(w_->Hbas()[i].ports[0].nvram.size(), lab::nvram::ImageSize(w_->Hbas()[i].chipModel));
    }
    // Model 2312 is in no listed family and so takes the 256-byte path; the other two take the
    // 512-byte path.
    EXPECT_EQ(GetQLogicChipFamily(2312), 0);
    EXPECT_EQ(GetQLogicChipFamily(2432), 1);
    EXPECT_EQ(GetQLogicChipFamily(5422), 2);
}

// Adapter 0 stores a link value of 300 and a retry count of 12. The five adapters are one more
// than the report has slots for.
TEST_F(DornickReport, LinkDownAbove255ReadsAsZeroAndOnlyFourAdaptersShow) {
    std::vector<lab::Hba> hbas;
    hbas.push_back(QLogicHba("q0", 2432, 300, 12));
    for (int i = 1; i < 5; ++i) hbas.push_back(QLogicHba("q" + std::to_string(i), 2432));
    Build(hbas);
    auto r = Run({u"-g"});
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("Settings for Adapter 0:\nCurrent LinkDownTimeOut value............[  0]\n"), std::string::npos);
    EXPECT_NE(r.out.find("Current PortDownRetryCount value.........[ 12]\n"), std::string::npos);
    // The adapter count is not limited by the number of slots: five are counted, but settings are
    // printed for adapters 0 to 3 only.
    EXPECT_NE(r.out.find("Number of Host Bus Adapters..............[5]\n"), std::string::npos);
    EXPECT_NE(r.out.find("Settings for Adapter 3:\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Settings for Adapter 4:\n"), std::string::npos);

    // The ini file recommends exactly what adapter 0 appears to hold, 12 and 0. Since 300 reads as
    // 0, nothing differs and the stored 300 stays.
    WriteIni("[QLogic]\nMpioPortDownRetryCount=12\nMpioLinkDownTimeOut=0\n");
    r = Run({u"-s"});
    EXPECT_NE(r.out.find("* No update required for Device Number 0\n"), std::string::npos);
    // With the ini file emptied the default link value 1 applies again, and the untouched 300 is
    // now reported as 0 against 1.
    WriteIni("");
    r = Run({u"-s"});
    EXPECT_NE(r.out.find("! Link Down Time Out is 0, but should be 1.\n"), std::string::npos);
}

TEST_F(DornickReport, LibraryFailuresArePrintedWithTheirTexts) {
    Build({QLogicHba("q0", 2432), QLogicHba("q1", 2432)});
    // A text of 300 characters shows the cut at 255 in the expected output.
    w_->SetQlsdmErrorText(0x20000074, std::string(300, 't'));
    // Status 0x20000074 is neither the end marker nor the unsupported status, so the scan prints
    // it and stops at instance 1.
    w_->FailQlsdm({"SDOpenDevice", 1, -1, 0x20000074, 1});
    w_->FailQlsdm({"SDGetHbaDeviceChipProperty", 0, -1, 0x2000006A, 1});
    // The 2 selects the read into firstImage. Its failure is printed, but the values come from the
    // other image, so the run still exits with 0.
    w_->FailQlsdm({"SDGetNVRam", 0, 2, 0x2000006A, 1});
    auto r = Run({u"-g"});
    EXPECT_EQ(r.exit, 0);
    // The order follows the calls: both failures of instance 0 are printed while it is being
    // opened, before instance 1 is tried.
    EXPECT_NE(r.out.find("! SDGetHbaDeviceChipProperty failed (0x2000006a)Unable to access the adapter NVRAM\n"
                         "! SDGetNVRam failed (0x2000006a)Unable to access the adapter NVRAM\n"
                         "! SDOpenDevice(1, xx) failed (0x20000074) (" +
                         std::string(255, 't') + ")\n"),
              std::string::npos)
        << r.out;

    // Close failures are printed; the record goes all the same.
    w_->FailQlsdm({"SDCloseDevice", 0, -1, 0x20000074, 1});
    w_->SetQlsdmErrorText(0x20000074, "Device busy");
    // The handle check is turned off because this run leaves a library handle open on purpose.
    r = Run({u"-g"}, /*checkHandles=*/false);
    EXPECT_NE(r.out.find("! SDCloseDevice: Unable to close device[0]: (0x20000074) (Device busy)\n"), std::string::npos);
    EXPECT_EQ(w_->OpenQlsdmHandles(), 1u);  // the library kept the handle it could not close
}

// An image that could not be read is never written back, and the device
// fails the run: written back, whatever the buffer held would reach the adapter's NVRAM.
TEST_F(DornickReport, UnreadNvramIsNeverWritten) {
    Build({QLogicHba("q0", 2432), QLogicHba("q1", 2432)});
    // Here the 1 selects the read into secondImage, the image that is edited and written back, so
    // this failure must stop the write for device 0.
    w_->FailQlsdm({"SDGetNVRam", 0, 1, 0x2000006A, 1});
    auto r = Run({u"-s"});
    // Device 1 is updated successfully afterwards, yet the status of device 0 remains the exit
    // code.
    EXPECT_EQ(r.exit, 0x2000006A);
    EXPECT_NE(r.out.find("! SDGetNVRam failed (0x2000006a) (Unable to access the adapter NVRAM)\n"), std::string::npos);
    // Device 0 has no comparison or update messages at all: it is named as unread and the loop
    // goes straight to device 1.
    EXPECT_NE(r.out.find("! NVRAM of Device Number 0 could not be read, rc=0x2000006a\n"
                         "! Port Down Retry Count is 30, but should be 10.\n"
                         "! Link Down Time Out is 30, but should be 1.\n"
                         "* Updating NVRAM for Device Number 1...DONE, rc=0x0\n"
                         "! Error setting QLogic values, rc=0x2000006a\n\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Nvram(0, lab::nvram::kLinkDownTimeOut), 30u);
    EXPECT_EQ(Nvram(1, lab::nvram::kLinkDownTimeOut), 1u);
    EXPECT_EQ(w_->NvramWrites(), 1u);

    // In get mode the device shows no values and fails the run too.
    w_->FailQlsdm({"SDGetNVRam", 0, 1, 0x2000006A, 1});
    r = Run({u"-g"});
    EXPECT_EQ(r.exit, 0x2000006A);
    // Adapter 0 keeps its place in the report with N/A instead of giving its slot to the next
    // adapter.
    EXPECT_NE(r.out.find("Settings for Adapter 0:\nCurrent LinkDownTimeOut value............[N/A]\n"), std::string::npos);

    // A failed update is reported per device; the others are still handled.
    Build({QLogicHba("q0", 2432), QLogicHba("q1", 2432)});
    w_->FailQlsdm({"SDUpdateNVRam", 0, -1, 0x2000006A, 1});
    r = Run({u"-s"});
    EXPECT_EQ(r.exit, 0x2000006A);
    // The failure text lands between the progress text and DONE, and DONE then carries the failing
    // status. Device 1 still differs after the rebuild, so its own comparison follows.
    EXPECT_NE(r.out.find("* Updating NVRAM for Device Number 0...! SDUpdateNVRam: Unable to update the adapter NVRAM "
                         "[0]: (0x2000006a) (Unable to access the adapter NVRAM)\nDONE, rc=0x2000006a\n"
                         "! Port Down"),
              std::string::npos)
        << r.out;
    // The second adapter is written although the first update failed.
    EXPECT_EQ(Nvram(1, lab::nvram::kLinkDownTimeOut), 1u);
}

// The Emulex step runs first and does not need the QLogic library, so its success is printed even
// though the run ends with the library's load error.
TEST_F(DornickReport, MissingQLogicLibraryFailsOnlyTheQLogicStep) {
    Build({EmulexHba("e0"), QLogicHba("q0", 2432)});
    w_->SetLibrary("qlsdm.dll", {false, {}});
    auto r = Run({u"-s"});
    EXPECT_EQ(r.exit, ERROR_MOD_NOT_FOUND);
    EXPECT_NE(r.out.find("* Emulex values set successfully\n"), std::string::npos);
    EXPECT_NE(r.out.find("! Unable to load the QLogic management library QLSDM.DLL, rc=0x7e\n"
                         "! Error setting QLogic values, rc=0x7e\n\n"),
              std::string::npos);
    // The library now loads but lacks one entry point. Binding must fail as a whole and name that
    // entry, even in get mode, where no update would be called.
    w_->SetLibrary("qlsdm.dll", {true, {"SDUpdateNVRam"}});
    r = Run({u"-g"});
    EXPECT_EQ(r.exit, ERROR_PROC_NOT_FOUND);
    EXPECT_NE(r.out.find("! The QLogic management library QLSDM.DLL lacks SDUpdateNVRam, rc=0x7f\n"), std::string::npos);
    // The report is still printed after the failed bind, without current values.
    EXPECT_NE(r.out.find("Current LinkDownTimeOut value............[N/A]\n"), std::string::npos);
}

// ---------------------------------------------------------------- Emulex

TEST_F(DornickReport, EmulexBackupThenOldSubkeysGo) {
    Build({EmulexHba("e0")});
    // A value inside Device lets the test tell a kept old key from one that was emptied or made
    // anew.
    reg_->SetDword(kEmulexParams + "\\Device", "Old", 1);
    // The first two names match the pattern to be deleted and sort next to each other. A walk by
    // index that deletes as it goes would skip the second; Dev and Other must not match.
    for (const char* k : {"1000001", "100000AB", "Dev", "Other"}) reg_->SetDword(kEmulexParams + "\\" + k, "x", 1);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool runs.
    std::ofstream(dir_ / "emulexhba.reg") << "an older backup";

    auto r = Run({u"-s"});
    EXPECT_EQ(r.exit, 0) << r.out;
    // Both adjacent matching subkeys went; the others stayed.
    EXPECT_EQ(reg_->SubKeys(kEmulexParams), (std::vector<std::string>{"Dev", "Device", "Other"}));
    // The Device key exists after the run, but its old value must be gone.
    EXPECT_FALSE(reg_->GetValue(kEmulexParams + "\\Device", "Old"));
    EXPECT_EQ(DriverParameter("emxport"), "LinkTimeOut=1;NodeTimeOut=10;EmulexOption=00000000;");
    // The backup, taken before the change, replaced the older one.
    std::ifstream in(dir_ / "emulexhba.reg");
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved, "an older backup");
    // This subkey and the old value no longer exist in the registry, so finding them in the file
    // proves the save came before the deletion.
    EXPECT_NE(saved.find("100000AB"), std::string::npos);
    EXPECT_NE(saved.find("Old"), std::string::npos);
    // The save goes to a .new file first; none may be left behind after success.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "emulexhba.reg.new"));
    // The backup privilege is enabled only for the save and has to be off again afterwards.
    EXPECT_FALSE(w_->PrivilegeEnabled("SeBackupPrivilege"));
}

// On Windows version 5.0 the parameter ends with SimulateDevice=1 in place of the EmulexOption
// part; the two time-outs are written the same way.
TEST_F(DornickReport, EmulexTextOnWindows50) {
    Build({EmulexHba("e0")});
    w_->SetOsVersion({5, 0, 2195, "Service Pack 4"});
    EXPECT_EQ(Run({u"-s"}).exit, 0);
    EXPECT_EQ(DriverParameter("emxport"), "LinkTimeOut=1;NodeTimeOut=10;SimulateDevice=1;");
}

// When the backup cannot be saved nothing changes, the older backup
// included: the save cannot make its file, or the token does not hold the
// backup privilege (so it cannot be enabled and the registry refuses).
// The older backup may be the only copy of the settings from before the last change.
TEST_F(DornickReport, FailedBackupChangesNothing) {
    // One way to make the backup fail, with the start of the result code to expect. The blocked
    // file leaves the exact code open, while the privilege case pins it to 0x522.
    struct Case {
        const char* what;
        bool privilegeHeld;
        bool fileBlocked;
        std::string rc;  // in the runner's line
    };
    const Case cases[] = {
        {"the file cannot be made", true, true, "rc=0x"},
        {"without the backup privilege", false, false, "rc=0x522\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the directory left by the previous case; otherwise the privilege case could fail
        // for the wrong reason.
        std::filesystem::remove_all(dir_ / "emulexhba.reg.new");
        Build({EmulexHba("e0")});
        reg_->SetDword(kEmulexParams + "\\1000001", "x", 1);
        std::ofstream(dir_ / "emulexhba.reg") << "an older backup";
        // A directory under the name of the new backup keeps the save from creating a file there.
        if (c.fileBlocked) std::filesystem::create_directory(dir_ / "emulexhba.reg.new");
        w_->SetPrivilegeHeld("SeBackupPrivilege", c.privilegeHeld);
        auto r = Run({u"-s"});
        EXPECT_NE(r.exit, 0);
        if (!c.privilegeHeld) {
            EXPECT_EQ(r.exit, ERROR_PRIVILEGE_NOT_HELD);
        }
        EXPECT_NE(r.out.find("! Failed to create Emulex registry backup: emulexhba.reg\n! Error setting Emulex values, " +
                             c.rc),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("* Emulex values set successfully"), std::string::npos);
        // The old subkey, the driver parameter and the earlier backup must all be as they were,
        // which holds only if the save comes before any change.
        EXPECT_TRUE(reg_->KeyExists(kEmulexParams + "\\1000001"));
        EXPECT_EQ(DriverParameter("emxport"), "LinkTimeOut=30;NodeTimeOut=30;EmulexOption=00000000;");
        std::ifstream in(dir_ / "emulexhba.reg");
        std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(saved, "an older backup");
        // The privilege must be off after a failure too, whether or not it could be enabled.
        EXPECT_FALSE(w_->PrivilegeEnabled("SeBackupPrivilege"));
    }
}

// An Emulex failure must not stop the QLogic step, whose success in turn must not clear the exit
// code.
TEST_F(DornickReport, EmulexKeyThatCannotBeOpened) {
    auto e = EmulexHba("e0", "emxgone");
    e.driverParameter.clear();  // the driver left no parameter key
    Build({e, QLogicHba("q0", 2432)});
    auto r = Run({u"-s"});
    EXPECT_NE(r.out.find("! Error setting Emulex values, rc=0x2\n\n"), std::string::npos);
    EXPECT_EQ(r.out.find("* Emulex values set successfully"), std::string::npos);
    // The QLogic step still runs; the first vendor's failure stays the exit code.
    EXPECT_NE(r.out.find("* QLogic values set successfully\n"), std::string::npos);
    EXPECT_EQ(r.exit, ERROR_FILE_NOT_FOUND);
}

// A driver name becomes one key name of the path whose subkeys the writer
// deletes: names that would aim it elsewhere are refused.
TEST_F(DornickReport, UnusableEmulexDriverNamesAreRefused) {
    // The names are an empty one, one with separators that would reach into a deeper key, and one
    // of 215 characters, a single character over the limit.
    for (std::string name : {std::string(), std::string("emxport\\Parameters\\Device"), std::string(215, 'd')}) {
        auto e = EmulexHba("e0", name);
        Build({e});
        reg_->SetDword(kEmulexParams + "\\1000001", "x", 1);
        auto r = Run({u"-s"});
        EXPECT_EQ(r.exit, ERROR_INVALID_NAME) << name;
        // The refusal comes while the model information is gathered, before the writer starts, so
        // neither a deletion nor a backup file may follow.
        EXPECT_NE(r.out.find("! Emulex driver name '" + name + "' cannot name a registry key\n"
                             "! Error gathering HBA model information, rc=0x7b\n\n"),
                  std::string::npos)
            << r.out;
        EXPECT_TRUE(reg_->KeyExists(kEmulexParams + "\\1000001"));
        EXPECT_FALSE(std::filesystem::exists(dir_ / "emulexhba.reg"));
    }
    // The longest name that fits is taken.
    Build({EmulexHba("e0", std::string(214, 'd'))});
    // The tool expects the driver's parameter key to exist. With 34 characters in front of the
    // name and 11 behind it, both counted without HKLM, 214 characters make a path of 259.
    reg_->CreateKey("HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + std::string(214, 'd') + "\\Parameters");
    auto r = Run({u"-s"});
    EXPECT_NE(r.out.find("* Emulex values set successfully"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace dornick::testing
