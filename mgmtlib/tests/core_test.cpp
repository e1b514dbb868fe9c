// Initialisation, the connections, the repair, the code texts and the log
// file: its three line forms and the folder rules.
#include <fstream>
#include <regex>
#include <thread>

#include "world.h"

namespace {

using qtest::World;

// ConvertError's table, written out from the list of codes.
TEST(ConvertError, EveryCodeHasItsTextAndTheRestAreUnknown) {
    const std::map<ULONG, std::string> texts = {
        {1, "Error"}, {2, "Invalid Parameters"}, {3, "Buffer Too Small"}, {4, "I/O Error"}, {5, "Mismatch Error"},
        {6, "Cannot open device"}, {7, "Failed to allocate memory for DSM"}, {8, "Cannot load library"},
        {9, "No info"}, {10, "Indicates to get Sense Key"}, {11, "Device is not found"},
        {12, "A matching Path could not be found"}, {13, "No action is needed"}, {14, "Failure in WMI processing"},
        {15, "No data in a class; error in WMI processing"}, {16, "Invalid state for an operation"},
        {17, "There are NO LUNs in the system"}, {18, "Failed to open WMI Object"},
        {19, "Path needs to be passive for this operation"}, {20, "Path needs to be disabled for this operation"},
        {21, "Path needs to be active for this operation"}, {22, "The WMI operation is not supported"},
        {23, "Invalid DSM Version"}, {24, "Null MPIO Descriptor"}, {25, "A matching Path Id is not found"},
        {26, "Unable to connect to WMI. Check for Access Permissions etc,."},
        {27, "Path to a LUN with matching Serial Number not found"},
        {28, "Invalid Drive or a MPIO Path to this Drive could not be located"},
        {29, "No ZANTOR Managed MPIO LUNS found."},
        {30, "Unable to Initialize COM. Check if WMI Service is running and if you have proper permissions"},
        {31, "Unable to set security for the process. Check for proper permissions."},
        {32, "Unable to Connect to the COM Server. Check if WMI Service is running and if you have proper permissions"},
        {33, "The Execute Method for making the path active failed. Verify if the Load balance policy for the LUN is "
             "Failover or Round Robin with a Subset of paths and if the path State is passive."},
        {34, "The Execute Method for making the path passive failed.Verify if the Load Balance policy permits this "
             "operation."},
        {35, "The Execute Method for enabling the path  failed.  "},
        {36, "The Execute Method for disabling the path failed."},
        {37, "Setting the default Load Balance Policy for the DSM failed. Check if the MPIO package is properly "
             "installed."},
        {38, "There are no MPIO paths."},
        {39, "The operation to have the DSM claim/disclaim iSCSI LUNS failed."},
        {40, "The path cannot be disabled as this is the only active path available to the LUN."},
        {41, "The path state could not be obtained."},
        {42, "Getting the default Load Balance Policy for the DSM failed."},
        {43, "Information about the luns could not be obtained. Check if the path to the luns is available."},
        {46, "The filer version is incompatible for this operation. Please verify if this is a supported filer "
             "version."},
        {48, "Unable to get the Persistent Reservation Key. Check if the DSM is installed."},
        {49, "The execute method for setting the weight of the path failed.Check if the Load Balance policy for the "
             "LUN is Weighted Path."},
        {50, "If the Load Balance Policy is Weighted Path, the paths cannot be made Active or Passive."},
    };
    EXPECT_EQ(texts.size(), 47u);
    for (ULONG code = 0; code < 80; ++code) {
        auto it = texts.find(code);
        EXPECT_STREQ(ConvertError(code), it == texts.end() ? "Unknown error" : it->second.c_str()) << code;
    }
    EXPECT_STREQ(ConvertError(0x80041010u), "Unknown error");
    EXPECT_EQ(ConvertError(7), ConvertError(7));  // static, never freed
}

class Log : public World {};

// The three forms: the system's text (its own CR LF, then the line's), a
// name of the log-name table, or neither.
TEST_F(Log, TheThreeLineFormsAndCodeOneWritesNothing) {
    ReportError(u"where one", 1);
    EXPECT_FALSE(std::filesystem::exists(LogFile()));
    ReportError(u"step A", 2);           // a system error number: its system text
    ReportError(u"step B", 45);          // only the name table knows it
    ReportError(u"step C", 47);          // neither
    ReportError(u"step D", 0x80041010);  // a WMI result: its name
    ReportError(u"step E", 24);          // both know it: the system's text wins
    ReportError(u"step F", 0);
    std::ifstream in(LogFile(), std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A system text keeps its own CR LF, and the line's own line end
    // follows it: form-1 lines are followed by an empty line.
    const std::string expected =
        "Error 00000002 in step A: The system cannot find the file specified.\r\r\n\r\n"
        "0000002D in step B: DSM_INIT_DONE\r\n"
        "Error 0000002F in step C\r\n"
        "80041010 in step D: WBEM_E_INVALID_CLASS\r\n"
        "Error 00000018 in step E: The program issued a command but the command length is incorrect.\r\r\n\r\n"
        "Error 00000000 in step F: The operation completed successfully.\r\r\n\r\n";
    const std::regex stamp("(^|\n)[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
    EXPECT_EQ(std::regex_replace(all, stamp, "$1"), expected);
    // The stamp: "MM/DD/YYYY hh:mm:ss " in local time.
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char year[8];
    std::snprintf(year, sizeof year, "/%04d ", t.wYear);
    EXPECT_EQ(all.substr(5, 6), year);
    EXPECT_EQ(all[2], '/');
    EXPECT_EQ(all[13], ':');
}

// A where-text is text, never a format.
TEST_F(Log, AWhereTextWithPercentSignsIsWrittenAsItIs) {
    ReportError(u"ZantorSetPRKey: IEnumWbemClassObject::Next returned 0x%x %s %n", 47);
    EXPECT_TRUE(Logged("Error 0000002F in ZantorSetPRKey: IEnumWbemClassObject::Next returned 0x%x %s %n")) << LogText();
}

// LogDir of the key that "brask.exe"'s company name chooses.
TEST_F(Log, TheFolderComesFromLogDirOfTheVendorsKey) {
    auto setLogDir = [&](const char16_t* key, const char16_t* dir) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        const std::u16string d(dir);
        RegSetValueExW(k, u"LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(d.c_str()),
                       static_cast<DWORD>((d.size() + 1) * 2));
        RegCloseKey(k);
    };
    auto company = [&](const char* name) {
        auto f = win32.FindHostFile("brask.exe");
        ASSERT_TRUE(f);
        f->strings["CompanyName"] = name;
        win32.SetHostFile("C:\\Program Files\\Korvel\\MPIO\\brask.exe", *f);
    };
    setLogDir(u"SOFTWARE\\Korvel\\MPIO", u"C:\\Logs\\Korvel");
    setLogDir(u"SOFTWARE\\Qor\\MPIO", u"C:\\Logs\\Qor");
    const struct {
        const char* company;
        std::filesystem::path file;
    } cases[] = {
        {"Korvel Inc.", folder() / "C" / "Logs" / "Korvel" / "MPIOlog.dat"},  // the folder is created
        {"KorvelSoft", folder() / "C" / "Logs" / "Korvel" / "MPIOlog.dat"},
        {"Qor Systems", folder() / "C" / "Logs" / "Qor" / "MPIOlog.dat"},
        {"korvel inc.", LogFile()},  // case counts
        {"Acme", LogFile()},
    };
    std::filesystem::create_directories(folder() / "C" / "Logs");
    for (const auto& c : cases) {
        company(c.company);
        std::error_code ec;
        std::filesystem::remove(c.file, ec);
        ReportError(u"here", 45);
        EXPECT_TRUE(std::filesystem::exists(c.file)) << c.company;
    }
    // No version resource at all: the current folder.
    win32.SetHostFile("C:\\Program Files\\Korvel\\MPIO\\brask.exe", std::nullopt);
    ClearLog();
    ReportError(u"here", 45);
    EXPECT_TRUE(Logged("0000002D in here: DSM_INIT_DONE"));
    // A LogDir too long for the file's name keeps the current folder.
    win32.SetHostFile("C:\\Program Files\\Korvel\\MPIO\\brask.exe", *win32.FindHostFile("tarnwell.exe"));
    company("Korvel");
    setLogDir(u"SOFTWARE\\Korvel\\MPIO", std::u16string(240, u'x').c_str());
    ClearLog();
    ReportError(u"long", 45);
    EXPECT_TRUE(Logged("0000002D in long: DSM_INIT_DONE"));
}

TEST_F(Log, AFileThatCannotBeOpenedSaysSoOnStandardOutput) {
    auto f = *win32.FindHostFile("brask.exe");
    f.strings["CompanyName"] = "Korvel";
    win32.SetHostFile("C:\\Program Files\\Korvel\\MPIO\\brask.exe", f);
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Korvel\\MPIO", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    const std::u16string d = u"C:\\a\\b\\c";  // its parent is missing: cannot be created
    RegSetValueExW(k, u"LogDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(d.c_str()), static_cast<DWORD>((d.size() + 1) * 2));
    RegCloseKey(k);
    testing::internal::CaptureStdout();
    ReportError(u"here", 45);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open the MPIOlog.dat file\n");
}

class Init : public World {};

TEST_F(Init, ConnectsCountsAndLogsItsLine) {
    EXPECT_EQ(DSMInitialize(0), 0u);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"0000002D in DSM_INITIALIZED: DSM_INIT_DONE"});
    ULONG n = 0;
    EXPECT_EQ(DSMGetNumberMpioLUNs(&n), 0u);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(DSMUninitialize(), 0u);
    // After DSMUninitialize no connection is used: each export says so.
    EXPECT_EQ(DSMGetNumberMpioLUNs(&n), static_cast<ULONG>(DSM_WMI_CONNECT_FAILED));
    EXPECT_TRUE(Logged("Error 0000001A in DSMGetNumberMpioLUNs: The specified disk or diskette cannot be accessed."))
        << LogText();
    EXPECT_EQ(DSMIsLoaded(), 0);
}

// A thread that never initialised COM: the locator cannot be created.
TEST_F(Init, AThreadWithoutComFailsWithTheConnectionCode) {
    ULONG result = 0;
    std::thread t([&] {
        host::HostScope scope(&host.binding());
        result = DSMInitialize(1);
    });
    t.join();
    EXPECT_EQ(result, static_cast<ULONG>(DSM_WMI_CONNECT_FAILED));
    EXPECT_TRUE(Logged("800401F0 in CoCreateInstance(WbemLocator)") ||
                Logged("Error 800401F0 in CoCreateInstance(WbemLocator)"))
        << LogText();
}

// The repair: on 5.x after a failed count, on 6.0 only with the flag,
// never on 6.1; InstallDir used as stored; a failed root\cimv2 stays a
// failure whatever the repair did.
TEST_F(Init, RepairRulesAndTheMofCompilerSteps) {
    Set("MPIO_DISK_INFO", {});  // the count fails (no instance)
    struct Case {
        uint32_t major, minor;
        LONG flag;
        bool repairs;
    } cases[] = {{6, 1, 1, false}, {6, 0, 0, false}, {6, 0, 1, true}, {5, 2, 0, true}};
    for (const auto& c : cases) {
        win32.SetOsVersion({c.major, c.minor, 3790, ""});
        ClearLog();
        EXPECT_EQ(DSMInitialize(c.flag), static_cast<ULONG>(DSM_WMI_NO_DATA));
        EXPECT_EQ(Logged("Error 00000037 in Could not find InstallDir!: The specified network resource or device is "
                         "no longer available."),
                  c.repairs)
            << c.major << "." << c.minor << " " << LogText();
        DSMUninitialize();
    }
    // InstallDir without its final backslash: the paths run together and fail.
    HKEY k = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qor\\MPIO", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    const std::u16string dir = u"C:\\mpio";
    RegSetValueExW(k, u"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir.c_str()),
                   static_cast<DWORD>((dir.size() + 1) * 2));
    RegCloseKey(k);
    ClearLog();
    testing::internal::CaptureStdout();
    EXPECT_NE(DSMRepairWMI(), 0u);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Logged("Error 00000037 in MPIO WMI classes missing!!: The specified network resource or device is no "
                       "longer available."))
        << LogText();
    // With the backslash and the three files there, the classes compile.
    // (The MOF compiler reads its files where its own process is.)
    std::filesystem::create_directories(folder() / "mpio");
    for (const char* f : {"pdo.mof", "lbpolicy.mof", "mpio.mof"})
        std::ofstream(folder() / "mpio" / f) << "class Repaired_" << f[0] << " { uint32 X; };\n";
    std::string linux = (folder() / "mpio").string() + "/";
    std::replace(linux.begin(), linux.end(), '/', '\\');
    const std::u16string good(linux.begin(), linux.end());
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Qor\\MPIO", 0, KEY_ALL_ACCESS, &k);
    RegSetValueExW(k, u"InstallDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(good.c_str()),
                   static_cast<DWORD>((good.size() + 1) * 2));
    RegCloseKey(k);
    ClearLog();
    EXPECT_EQ(DSMRepairWMI(), 0u);
    EXPECT_TRUE(Logged("Error 00000036 in DSM recompiling MOFs!!: The network is busy.")) << LogText();
}


}  // namespace

namespace {

// A root\cimv2 that cannot be reached stays a failure: the repair that
// makes the count of root\wmi work again does not hide it, and the host
// exports that need it say so.
TEST_F(Init, AFailedCimv2ConnectionIsNotMaskedByTheRepair) {
    win32.SetOsVersion({5, 2, 3790, ""});
    service.InjectNamespaceFailure("root\\cimv2", WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(DSMInitialize(0), static_cast<ULONG>(DSM_WMI_CONNECT_FAILED));
    EXPECT_TRUE(Logged("80041003 in IWbemLocator::ConnectServer: WBEM_E_ACCESS_DENIED")) << LogText();
    ULONG n = 0;
    EXPECT_EQ(DSMGetNumberMpioLUNs(&n), 0u);  // root\wmi is up
    WmiDiskDriveMap disks;
    LONG count = 0;
    EXPECT_EQ(ZantorGetAllWin32_DiskDrive(&disks, count), static_cast<ULONG>(DSM_WMI_CONNECT_FAILED));
    EXPECT_TRUE(disks.empty());
    service.ClearInjections();
}

}  // namespace
