// The service module in process against the default lab's host: its
// registration as a service and a COM server, and a whole run of its
// start-up, message loop and shut-down as a local server.
#include <thread>

#include "command_line.h"
#include "registry/winreg.h"
#include "service_host.h"
#include "service_module.h"
#include "win32/winsvc.h"
#include "wmi/service.h"

namespace tarnwell::testing {
namespace {

// Drives CServiceModule inside the test process and judges it by what it leaves behind: registry
// values, the service entry, events, log lines and the exit code. Each module test builds its own
// module and calls Init before anything else. The tests of Run put it on a second thread under a
// HostScope, because it blocks until its message loop ends, and join that thread before the final
// checks. The order and number of events then show which way Run went. The command line test needs
// neither host nor module.
class ModuleTest : public ServiceHost {
protected:
    ModuleTest() : ServiceHost(false) {}
    // The modules are locals of the test bodies and are gone by now, so a hooks pointer left to
    // one of them would dangle.
    ~ModuleTest() override { SetModuleHooks(nullptr); }

    // Failures come back as marker text, so one comparison can tell a missing key from a missing
    // value. A null value name reads the key's default value.
    static std::u16string ReadText(HKEY root, const char16_t* key, const char16_t* value) {
        HKEY k = nullptr;
        if (RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return u"<no key>";
        WCHAR data[512] = {};
        // The query is offered one WCHAR less than the zeroed array holds, so the text ends in a
        // zero even if the stored data has none. Data over 1022 bytes fails the query and reads as
        // "<no value>".
        DWORD bytes = sizeof data - sizeof(WCHAR), type = 0;
        const LSTATUS s = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
        RegCloseKey(k);
        return s == ERROR_SUCCESS ? std::u16string(data) : u"<no value>";
    }
    // Also false when the service manager cannot be opened. The final test only compares the
    // handle with null, so it may follow the close.
    bool ServiceExists() {
        SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (m == nullptr) return false;
        SC_HANDLE s = OpenServiceW(m, u"Tarnwell", SERVICE_QUERY_CONFIG);
        if (s != nullptr) CloseServiceHandle(s);
        CloseServiceHandle(m);
        return s != nullptr;
    }
};

// The cases also fix that letter case is ignored, that either / or - may introduce the switch,
// that a bare word is no switch, and that earlier text or a doubled dash does no harm.
TEST(CommandLine, ASwitchCountsOnlyWhenItEndsTheLine) {
    const struct {
        const char16_t* line;
        Command want;
    } cases[] = {
        {u"/regserver", Command::RegServer},
        {u"-RegServer", Command::RegServer},
        {u"-UNREGSERVER", Command::UnregServer},
        {u"-Service", Command::Service},
        {u"a b -x /Service", Command::Service},
        {u"/RegServer x", Command::None},
        {u"RegServer", Command::None},
        {u"-Embedding", Command::None},
        {u"--Service", Command::Service},
        {u"-", Command::None},
        {u"", Command::None},
    };
    // The line is printed on a mismatch because the loop gives the cases no names of their own.
    for (const auto& c : cases)
        EXPECT_EQ(ParseCommandLine(c.line), c.want) << nt::Narrow(c.line);
}

// The three phases build on each other's registry state. The second registration runs with no
// unregistration before it, so it must itself remove what the first one added for the service.
TEST_F(ModuleTest, RegistersAsAServiceAndAsALocalServerAndUnregisters) {
    CServiceModule m;
    m.Init(ServiceObjectMap(), &LIBID_TarnwellLib);
    const char16_t* clsid = u"CLSID\\{ECCDDD58-50B8-458F-B739-42A9E26996BB}";
    const char16_t* appId = u"AppID\\{C643B047-7A2B-4E5C-9395-2433E7941116}";

    ASSERT_EQ(m.RegisterServer(TRUE, TRUE), S_OK);
    const std::u16string program = m.ModulePath();
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, (std::u16string(clsid) + u"\\LocalServer32").c_str(), nullptr), program);
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, clsid, u"AppID"), u"{C643B047-7A2B-4E5C-9395-2433E7941116}");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Tarnwell.PathMgmt\\CurVer", nullptr), u"Tarnwell.PathMgmt.1");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, appId, nullptr), u"Tarnwell");
    // LocalService makes COM start the named service instead of the LocalServer32 program, and
    // ServiceParameters is the argument text it passes to that service.
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, appId, u"LocalService"), u"Tarnwell");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, appId, u"ServiceParameters"), u"-Service");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"AppID\\Tarnwell.EXE", u"AppID"), u"{C643B047-7A2B-4E5C-9395-2433E7941116}");
    EXPECT_TRUE(ServiceExists());
    // The service's path is stored in quotes, which keeps a path with spaces in one piece, while
    // LocalServer32 above holds the bare path.
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Tarnwell", u"ImagePath"),
              u"\"" + program + u"\"");
    EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE,
                       u"System\\CurrentControlSet\\Services\\EventLog\\Application\\Data Kaldo(R) DSM Management "
                       u"Service",
                       u"EventMessageFile"),
              program);

    // As a local server: no LocalService, and the service is gone.
    ASSERT_EQ(m.RegisterServer(TRUE, FALSE), S_OK);
    // The marker is "<no value>", not "<no key>": the AppID key must survive the change of mode
    // and lose only this value.
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, appId, u"LocalService"), u"<no value>");
    EXPECT_FALSE(ServiceExists());
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, (std::u16string(clsid) + u"\\LocalServer32").c_str(), nullptr), program);

    ASSERT_EQ(m.UnregisterServer(), S_OK);
    // Here "<no key>" is wanted, so keys emptied of their values but left in place would fail.
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, clsid, nullptr), u"<no key>");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, appId, nullptr), u"<no key>");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, u"Tarnwell.PathMgmt", nullptr), u"<no key>");
}

TEST_F(ModuleTest, AStopBeforeTheLoopStartsEndsTheRunAndBothEventsAreWritten) {
    CServiceModule m;
    m.Init(ServiceObjectMap(), &LIBID_TarnwellLib);
    m.SetServiceFlag(false);
    // Sent before the run thread exists, so the module has to remember the request until Run looks
    // for it. If it were lost, the join below would wait for ever.
    EXPECT_EQ(m.HandlerEx(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(m.HandlerEx(SERVICE_CONTROL_PAUSE, 0, nullptr, nullptr), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
    // Run's own apartment and security on a thread of the host.
    std::thread t([&] {
        host::HostScope scope(&host_->binding());
        m.Run();
    });
    t.join();
    EXPECT_EQ(m.ExitCode(), 0u);
    auto events = Events();
    ASSERT_EQ(events.size(), 3u);
    // The stopping event comes first, ahead of the start event, because the handler was called
    // before Run.
    EXPECT_EQ(events[0].text, "Data Kaldo(R) DSM Management Service is stopping.\r\n");
    // The start-up text: the program's version (none here), the system and
    // the driver's version.
    EXPECT_NE(events[1].text.find("Data Kaldo(R) DSM Management Service (version 0.0.0.0 on "), std::string::npos)
        << events[1].text;
    // The start text is checked in two pieces because the description of the system between them
    // depends on the host.
    EXPECT_NE(events[1].text.find(" and Data Kaldo(R) DSM driver 3.4.35384.2230 version) started.\r\n"),
              std::string::npos)
        << events[1].text;
    EXPECT_EQ(events[2].text, "Data Kaldo(R) DSM Management Service stopped.\r\n");
    auto lines = LogLines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\tBegin Log at MPIO Service Start: "), std::string::npos);
}

TEST_F(ModuleTest, AFailedLibraryStartReportsOnceLogsTheTextAndShutsDown) {
    std::string traced;
    // The sink writes to a local by reference, so it must be removed before the test returns. That
    // happens ahead of the first ASSERT, which could leave the body early.
    SetDebugOutputSink([&](std::string_view text) { traced += text; });
    CServiceModule m;
    m.Init(ServiceObjectMap(), &LIBID_TarnwellLib);
    m.SetServiceFlag(false);
    // Without its WMI the host's library cannot connect: DSMInitialize fails
    // with code 26.
    wmi::Service* wmi = host_->binding().wmi;
    // Taken away before the thread starts and put back after the join, so the binding does not
    // change while Run uses it.
    host_->binding().wmi = nullptr;
    std::thread t([&] {
        host::HostScope scope(&host_->binding());
        m.Run();
    });
    t.join();
    host_->binding().wmi = wmi;
    SetDebugOutputSink(nullptr);
    // The program ends here, and with it what the library made of the
    // failed start; the test process goes on, so it lets the library go.
    DSMUninitialize();

    EXPECT_EQ(m.ExitCode(), 0x80004005u);
    const auto events = Events();
    // Exactly two events: the failure is reported once, no start event is written, and the stopped
    // event still follows.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].text, "Data Kaldo(R) DSM Management Service failed to start. \r\nError code : 0x80004005\r\n");
    EXPECT_EQ(events[0].level, eventlog::Level::Error);
    EXPECT_EQ(events[0].category, 2u);
    EXPECT_EQ(events[1].text, "Data Kaldo(R) DSM Management Service stopped.\r\n");
    EXPECT_EQ(events[1].category, 1u);
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\tBegin Log at MPIO Service Start: "), std::string::npos);
    // Only the two ends of the line are compared, so what stands between the file name and the
    // message may change freely.
    EXPECT_TRUE(lines[1].starts_with("--service_module.cpp@")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with("--\tCServiceModule::Run() DSMInitialize method returned error: Unable to connect "
                                   "to WMI. Check for Access Permissions etc,."))
        << lines[1];
    EXPECT_NE(traced.find("Tarnwell  _com_error& er \n"), std::string::npos) << traced;
    EXPECT_NE(traced.find("CServiceModule::RUN  OUT \n"), std::string::npos) << traced;
}

TEST_F(ModuleTest, ALocalServerEndsWhenItsLastClientGoes) {
    CServiceModule m;
    m.Init(ServiceObjectMap(), &LIBID_TarnwellLib);
    m.SetServiceFlag(false);
    // The lock is taken before Run starts and stands for a client, so the count is not zero while
    // the server comes up.
    EXPECT_EQ(m.Lock(), 1);
    std::thread t([&] {
        host::HostScope scope(&host_->binding());
        m.Run();
    });
    // The client goes once the server runs (its start event is written).
    for (int i = 0; i < 1000 && Events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait gives up after 1000 sleeps of 10 ms, about ten seconds. A single event here means
    // that Run has started and has not yet reported its end.
    ASSERT_EQ(Events().size(), 1u);
    // The count falls to zero on the test's thread, so Unlock has to wake the message loop of
    // another one.
    EXPECT_EQ(m.Unlock(), 0);
    t.join();
    auto events = Events();
    // No stopping event is expected between the two, as no stop control was sent.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "Data Kaldo(R) DSM Management Service stopped.\r\n");
}

}  // namespace
}  // namespace tarnwell::testing
