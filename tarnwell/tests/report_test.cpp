// The error texts and error reporting, the debug log and the event source.
#include <regex>

#include "service_host.h"
#include "registry/winreg.h"

namespace tarnwell::testing {
namespace {

// The helpers set the two things that decide where the log goes: the company name in the program's
// version data and the LogDir value in the registry.
class ReportTest : public ServiceHost {
protected:
    // Replaces the version data of the service's own program. The company name decides which
    // SOFTWARE key is searched for LogDir.
    void SetCompany(const std::string& company) {
        lab::HostFile f;
        f.version[0] = 3;
        f.version[1] = 4;
        f.version[2] = 35468;
        f.version[3] = 1335;
        f.strings = {{"CompanyName", company}};
        host_->win32().SetHostFile("c:\\program files\\korvel\\mpio\\tarnwell.exe", f);
    }
    // With terminated false the value is stored without its closing null, as a careless writer
    // might leave it. A failed ASSERT ends only this helper, and the calling test goes on.
    void SetLogDir(const char16_t* key, DWORD type, std::u16string value, bool terminated = true) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), 0);
        // For C:\Logs, seven characters, this gives 16 bytes with the terminator and 14 without.
        const DWORD bytes = static_cast<DWORD>((value.size() + (terminated ? 1 : 0)) * sizeof(WCHAR));
        ASSERT_EQ(RegSetValueExW(k, u"LogDir", 0, type, reinterpret_cast<const BYTE*>(value.c_str()), bytes), 0);
        RegCloseKey(k);
    }
};

TEST_F(ReportTest, ErrorMapHoldsTheServiceTextsOfCodes1To42) {
    struct Case {
        unsigned long code;
        const char16_t* text;
    } cases[] = {
        {1, u"Error"},
        {17, u"There are NO LUNs in the system"},
        {27, u"A LUN with matching Serial Number not found"},
        {35, u"The Execute Method for enabling the path  failed."},
        {42, u"Getting the default Load Balance Policy for the DSM failed. Check if there is a multipath LUN."},
        {0, u"Unknown"},
        {43, u"Unknown"},
    };
    // 0 and 43 lie just outside the table at either end and must give the fallback text.
    for (const auto& c : cases) EXPECT_EQ(ErrorText(c.code), c.text) << c.code;
    std::u16string text = u"mine";
    // On an unknown code the function reports false and leaves the caller's string alone, so a
    // default put there beforehand survives.
    EXPECT_FALSE(GetErrorString(43, text));
    EXPECT_EQ(text, u"mine");
}

TEST_F(ReportTest, DescriptionsComeFromTheSystemTheOwnTableOrSayNotFound) {
    // Descriptions found in a message table end with a full stop and a line break; the text made
    // up for an unknown code has no line break.
    EXPECT_EQ(GetErrorDescription(static_cast<HRESULT>(0x2000006Cu)), u"A LUN with matching Serial Number not found.\r\n");
    EXPECT_EQ(GetErrorDescription(static_cast<HRESULT>(0xE0040208u)), u"Failed to obtain FCP adapter properties.\r\n");
    EXPECT_EQ(GetErrorDescription(static_cast<HRESULT>(0x80041234u)),
              u"Error 0x80041234 occured. Description is not found.");
    // A Win32 error shows its code, an NTSTATUS its status without bit 28.
    EXPECT_EQ(GetErrorDescription(static_cast<HRESULT>(0x8007FFFEu)), u"Error 0xfffe occured. Description is not found.");
    // Clearing bit 28, 0x10000000, turns 0xD0000001 into 0xC0000001.
    EXPECT_EQ(GetErrorDescription(static_cast<HRESULT>(0xD0000001u)),
              u"Error 0xc0000001 occured. Description is not found.");
    // Only one word is looked for, so the test does not depend on the full wording of the system's
    // message.
    const std::u16string denied = GetErrorDescription(static_cast<HRESULT>(0x80070005u));
    EXPECT_NE(denied.find(u"denied"), std::u16string::npos) << nt::Narrow(denied);
}

TEST_F(ReportTest, RaiseOnFailureLogsAtTheCallersLineAndThrowsWithErrorInfo) {
    DebugLogHelper().OpenLogFile();
    // 5 has no severity bit, so taken as an HRESULT it is a success. The call must neither throw
    // nor log, which the count of two lines below confirms.
    RaiseOnFailure("C:\\src\\volpathhelper.cpp", 77, 5, true);  // a Win32 number: nothing
    try {
        RaiseOnFailure("C:\\src\\volpathhelper.cpp", 78, static_cast<HRESULT>(0x80041234u), false);
        FAIL() << "no throw";
    } catch (const ComError& e) {
        EXPECT_EQ(e.hr, static_cast<HRESULT>(0x80041234u));
        ASSERT_TRUE(e.info);
        // GetDescription hands over a string that the caller has to free.
        BSTR d = nullptr;
        EXPECT_EQ(e.info->GetDescription(&d), S_OK);
        EXPECT_EQ(std::u16string(d), u"Error 0x80041234 occured. Description is not found.");
        SysFreeString(d);
    }
    auto lines = LogLines();
    // The first line is the one written when the log is opened; the second comes from the failing
    // call, with the folder cut from its source path.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "--volpathhelper.cpp@78--\tError 0x80041234 occured. Description is not found.");
}

TEST_F(ReportTest, DebugLogLinesHaveTheirExactForm) {
    DebugLogHelper().OpenLogFile();
    DebugLog(u"first", "/build/tarnwell/src/pathmgmt.cpp", 120);
    DebugLog(u"", "pathmgmt.cpp", 121);  // nothing
    // Without a source name the whole part with file and line is left out, and the message follows
    // the tab directly.
    DebugLog(u"no source", "", 0);
    // A message is cut to 511 characters, so 89 of these 600 are lost.
    DebugLog(std::u16string(600, u'x'), "pathmgmt.cpp", 9);
    DebugLog(u"wide \u4e2d", "pathmgmt.cpp", 10);
    // The log is still open here, so each record must have reached the file without waiting for
    // the close.
    const std::string text = ReadFile(LogFile());
    // Each record: the time (month first), the process and thread, the
    // source, a tab, the message and the bytes 0D 0D 0A 0D 0A.
    const std::string record =
        "--\\d\\d/\\d\\d/\\d{4}-\\d\\d:\\d\\d:\\d\\d\\.\\d{3}----PID:\\d+--TID:\\d+--(--[^@]+@\\d+--)?\\t[^\\r\\n]*"
        "\\r\\r\\n\\r\\n";
    // The whole file has to match, so nothing may stand between the records or after the last one.
    EXPECT_TRUE(std::regex_match(text, std::regex("(" + record + ")+"))) << text;
    auto lines = LogLines();
    // Five messages were sent and the empty one was dropped; the opening line makes it five again.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[0].find("\tBegin Log at MPIO Service Start: "), std::string::npos);
    EXPECT_EQ(lines[1], "--pathmgmt.cpp@120--\tfirst");
    EXPECT_EQ(lines[2], "\tno source");
    EXPECT_EQ(lines[3], "--pathmgmt.cpp@9--\t" + std::string(511, 'x'));
    // A character that the log's narrow text cannot hold becomes one question mark.
    EXPECT_EQ(lines[4], "--pathmgmt.cpp@10--\twide ?");
}

TEST_F(ReportTest, TheLogIsCreatedForAdministratorsOnlyAndNeverThroughALink) {
    namespace fs = std::filesystem;
    // Created: the owner's read and write only.
    DebugLogHelper().OpenLogFile();
    DebugLog(u"one", "pathmgmt.cpp", 1);
    DebugLogHelper().CloseLogFile();
    EXPECT_EQ(fs::status(LogFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // An existing log is appended to, and keeps its own access.
    fs::permissions(LogFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The group's read right is a marker: a newly created log would not have it, so it shows
    // whether opening the file resets the access.
    DebugLogHelper().OpenLogFile();
    DebugLog(u"two", "pathmgmt.cpp", 2);
    DebugLogHelper().CloseLogFile();
    // Each opening writes its own first line, so the order is opening, one, opening, two, and the
    // last message has index 3.
    EXPECT_EQ(LogLines().size(), 4u);
    EXPECT_EQ(LogLines()[3], "--pathmgmt.cpp@2--\ttwo");
    EXPECT_EQ(fs::status(LogFile()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A link in the log's place, to a file or to none: nothing is written
    // through it, nothing is made at its end, and the link stays.
    const fs::path target = dir_.path() / "elsewhere.txt";
    // The first round links to an existing file, the second to a path where nothing is. Removing
    // the log's name removes only the link, so the target has to be removed separately.
    for (const bool targetExists : {true, false}) {
        fs::remove(LogFile());
        fs::remove(target);
        if (targetExists) std::ofstream(target) << "kept\n";
        fs::create_symlink(target, LogFile());
        DebugLogHelper().OpenLogFile();
        // Opening gave no usable file, and a message sent after that must simply be dropped.
        DebugLog(u"through the link", "pathmgmt.cpp", 3);
        DebugLogHelper().CloseLogFile();
        // symlink_status looks at the link itself, where status would follow it to the target.
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(LogFile())));
        if (targetExists) EXPECT_EQ(ReadFile(target), "kept\n");
        else EXPECT_FALSE(fs::exists(target));
    }
}

TEST_F(ReportTest, TheLogTakesLogDirOnlyWhenItIsASoundAbsoluteText) {
    const char16_t* korvel = u"SOFTWARE\\Korvel\\MPIO";
    struct Case {
        const char* company;
        // Where the value is written, which need not be the key that the company name leads to:
        // "Korvel Inc." does not find the value stored under Korvel.
        const char16_t* key;
        DWORD type;
        std::u16string value;
        bool terminated;
        std::u16string expect;  // empty: beside the program
    } cases[] = {
        {"Korvel", korvel, REG_SZ, u"C:\\Logs", true, u"C:\\Logs\\Tarnwell.dat"},
        {"Qor", u"SOFTWARE\\Qor\\MPIO", REG_EXPAND_SZ, u"D:\\q", true, u"D:\\q\\Tarnwell.dat"},
        {"Korvel Inc.", korvel, REG_SZ, u"C:\\Logs", true, u""},
        {"Korvel", korvel, REG_SZ, u"Logs", true, u""},
        {"Korvel", korvel, REG_BINARY, u"C:\\Logs", true, u""},
        {"Korvel", korvel, REG_SZ, u"C:\\Logs", false, u""},
        {"Korvel", korvel, REG_SZ, u"C:\\" + std::u16string(197, u'a'), true, u""},
        {"Korvel", korvel, REG_SZ, u"C:\\" + std::u16string(196, u'a'), true,
         u"C:\\" + std::u16string(196, u'a') + u"\\Tarnwell.dat"},
    };
    // The fallback for a LogDir that is relative, of a wrong type, unterminated or too long. The
    // limit lies between the last two cases: 3 + 197 = 200 characters are refused, 3 + 196 = 199
    // are taken.
    const std::u16string beside = u"C:\\Program Files\\Korvel\\MPIO\\Tarnwell.dat";
    for (const auto& c : cases) {
        SetCompany(c.company);
        SetLogDir(c.key, c.type, c.value, c.terminated);
        EXPECT_EQ(CDebugLogHelper::GetLogFilePath(), c.expect.empty() ? beside : c.expect)
            << c.company << " " << nt::Narrow(c.value);
        // Removes the key so that the next case cannot pick up a value left by this one.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, c.key);
    }
}

TEST_F(ReportTest, ClientTextIsEscapedAndCut) {
    // The percent sign and line breaks become a backslash, an x and two hex digits, so client text
    // can neither act as an insert nor start a new line. The 1 after \x25 is the original
    // character, not part of the code.
    EXPECT_EQ(EscapeClientText(u"ab%1\r\nc"), u"ab\\x251\\x0D\\x0Ac");
    // The limit counts the kept text only; the three dots come on top, which makes 11 characters
    // here.
    EXPECT_EQ(EscapeClientText(std::u16string(200, u's').c_str(), 8), u"ssssssss...");
    EXPECT_EQ(EscapeClientText(nullptr), u"(null)");
}

TEST_F(ReportTest, EventSourceInstallsItsKeyAndItsEventsRender) {
    CEventLogSource source;
    source.Register(kEventSourceName);
    // The 4 and the DLL name are what the registry queries below expect to find as CategoryCount
    // and ParameterMessageFile.
    ASSERT_TRUE(source.InstallSource(7, nullptr, u"Kernel32.dll", 4, nullptr));
    HKEY k = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                            u"System\\CurrentControlSet\\Services\\EventLog\\Application\\Data Kaldo(R) DSM "
                            u"Management Service",
                            0, KEY_QUERY_VALUE, &k),
              0);
    DWORD value = 0, type = 0, bytes = sizeof value;
    EXPECT_EQ(RegQueryValueExW(k, u"CategoryCount", nullptr, &type, reinterpret_cast<BYTE*>(&value), &bytes), 0);
    EXPECT_EQ(value, 4u);
    WCHAR text[300] = {};
    // The query overwrites bytes with the size it returned, so it must be set to the buffer's size
    // again before the next one.
    bytes = sizeof text;
    EXPECT_EQ(RegQueryValueExW(k, u"ParameterMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes), 0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(std::u16string(text), u"Kernel32.dll");
    RegCloseKey(k);

    // The space at the end is part of the insert and shows up before the closing bracket in the
    // rendered text.
    const std::u16string version = u"3.4.35468.1335 on Server 4.0 ";
    const WCHAR* strings[] = {version.c_str()};
    source.Report(EVENTLOG_INFORMATION_TYPE, kCategoryStatus, MSG_SERVICE_STARTED, nullptr, 1, strings, 0, nullptr);
    // The array holds only pointers, so the string needs a name and has to live until Report has
    // returned.
    const std::u16string hr = u"0x80004005";
    strings[0] = hr.c_str();
    source.Report(EVENTLOG_ERROR_TYPE, kCategoryGeneric, MSG_SERVICE_START_FAILED, nullptr, 1, strings, 0, nullptr);
    source.Report(EVENTLOG_INFORMATION_TYPE, kCategoryStatus, MSG_SERVICE_STOPPING, nullptr, 0, nullptr, 0, nullptr);
    auto events = Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "Data Kaldo(R) DSM Management Service (version 3.4.35468.1335 on Server 4.0 ) started.\r\n");
    EXPECT_EQ(events[0].level, eventlog::Level::Information);
    EXPECT_EQ(events[1].text, "Data Kaldo(R) DSM Management Service failed to start. \r\nError code : 0x80004005\r\n");
    EXPECT_EQ(events[1].level, eventlog::Level::Error);
    EXPECT_EQ(events[1].category, 2u);
    EXPECT_EQ(events[2].text, "Data Kaldo(R) DSM Management Service is stopping.\r\n");
    EXPECT_TRUE(source.UninstallSource());
    // The first call removed the source's key, so the second finds nothing to remove and says so.
    EXPECT_FALSE(source.UninstallSource());
}

TEST_F(ReportTest, VersionReaderGivesTheNumbersAndTheLastSpecialBuild) {
    lab::HostFile f;
    f.version[0] = 3;
    f.version[1] = 4;
    f.version[2] = 35468;
    f.version[3] = 1335;
    f.strings = {{"SpecialBuild", std::string(300, 'b')}};
    host_->win32().SetHostFile("c:\\tools\\special.exe", f);
    DWORD ms = 1, ls = 1;
    WCHAR special[256];
    // Filled with z so that the text can only end where the reader itself wrote a terminator.
    std::fill(std::begin(special), std::end(special), u'z');
    EXPECT_EQ(GetServiceVersionInfo(&ms, &ls, special, u"C:\\tools\\special.exe"), S_OK);
    EXPECT_EQ(ms, 0x00030004u);
    // The build number goes in the high half and the last number in the low one: 35468 is 0x8A8C
    // and 1335 is 0x0537.
    EXPECT_EQ(ls, 0x8A8C0537u);
    // The 300 characters are cut to 254, which with the terminator stays within the buffer of 256.
    EXPECT_EQ(std::u16string(special), std::u16string(254, u'b'));

    f.strings.clear();
    host_->win32().SetHostFile("c:\\tools\\plain.exe", f);
    WCHAR plain[256] = {};
    // A file without a SpecialBuild string is no error: the call succeeds and the text stays
    // empty.
    EXPECT_EQ(GetServiceVersionInfo(&ms, &ls, plain, u"C:\\tools\\plain.exe"), S_OK);
    EXPECT_EQ(plain[0], 0);

    // The log is opened only now, so its second line can come only from the failing call that
    // follows.
    DebugLogHelper().OpenLogFile();
    EXPECT_EQ(GetServiceVersionInfo(&ms, &ls, plain, u"C:\\tools\\missing.exe"), E_FAIL);
    // Both variables still held the numbers of the previous file, so the zeros show that a failure
    // clears them.
    EXPECT_EQ(ms, 0u);
    EXPECT_EQ(ls, 0u);
    EXPECT_EQ(LogLines().size(), 2u);  // the reader's failure, at its line
}

}  // namespace
}  // namespace tarnwell::testing
