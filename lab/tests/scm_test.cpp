// The service control manager's calls in process: the database they keep in
// the host's registry and the failure codes callers rely on.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "host/binding.h"
#include "lab/daemon/scm_calls.h"
#include "lab/hosts/owner.h"
#include "lab/hosts/programs.h"
#include "lab/hosts/services.h"
#include "registry/registry.h"
#include "registry/regtypes.h"
#include "win32/winsvc.h"

namespace lab {
namespace {

// Ends in a backslash so that a service name can be appended directly.
const std::string kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Gives each test a fresh registry with one driver in it, a service manager working on that
// registry, and a host binding through which the Win32 calls reach both. Tests act through the
// calls and check the registry directly.
class ScmTest : public ::testing::Test {
protected:
    // The scope receives the binding's address while the binding is still empty. The body must
    // fill it before the first service call.
    ScmTest() : services_(registry_, "host1", {}), scope_(&binding_) {
        RegisterScmCalls();
        binding_.name = "host1";
        binding_.registry = &registry_;
        owner_.services = &services_;
        binding_.owner = &owner_;
        // Stands in for the loaded drivers: zantor counts as running and every other driver does
        // not. The comparison is exact, so the callback has to be given the name in lower case
        // even when a caller opened the driver as ZANTOR.
        services_.SetDriverRunning([](const std::string& name) { return name == "zantor"; });
        // The key is written by hand after the manager was constructed, and with no more than a
        // type and a start value. Opening the driver later must work from that.
        registry_.CreateKey(kKey + "zantor");
        registry_.SetDword(kKey + "zantor", "Type", SERVICE_KERNEL_DRIVER);
        registry_.SetDword(kKey + "zantor", "Start", SERVICE_BOOT_START);
        // Comes last because the call needs the finished binding.
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    }
    // The shared handle is closed before the count, so any handle that a test leaves open fails
    // that test here.
    ~ScmTest() override {
        CloseServiceHandle(manager_);
        EXPECT_EQ(services_.OpenHandles(), 0u);
    }

    // A program service as the management service installs itself.
    SC_HANDLE CreateTarnwellLike(const char16_t* name = u"Tarnwell") {
        // The caller owns the returned handle; on failure it is null and GetLastError has the
        // reason. The dependency list needs two closing zeros: the literal writes one, and the
        // compiler adds the other as its terminator.
        return CreateServiceW(manager_, name, u"Data Kaldo(R) DSM Management Service", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              u"\"C:\\Program Files\\Data Kaldo\\DSM\\tarnwell.exe\"", nullptr, nullptr,
                              u"RPCSS\0winmgmt\0", nullptr, nullptr);
    }

    // Declared before the manager that works on it, so it is constructed first and destroyed last.
    registry::Registry registry_;
    ServiceManager services_;
    HostOwner owner_;
    host::HostBinding binding_;
    // Declared after the binding it points to, so the scope ends while the binding still exists.
    host::HostScope scope_;
    SC_HANDLE manager_ = nullptr;
};

TEST_F(ScmTest, CreateWritesTheServiceKeyAndQueryConfigReadsItBack) {
    SC_HANDLE s = CreateTarnwellLike();
    ASSERT_NE(s, nullptr) << GetLastError();
    const std::string key = kKey + "Tarnwell";
    // The stored numbers are the constants passed at creation: 16 for a program in its own
    // process, 2 for automatic start, 1 for normal error control.
    EXPECT_EQ(registry_.GetDword(key, "Type"), 16u);
    EXPECT_EQ(registry_.GetDword(key, "Start"), 2u);
    EXPECT_EQ(registry_.GetDword(key, "ErrorControl"), 1u);
    // The path is stored as an expandable string, the type for text that may contain variables
    // such as %SystemRoot%.
    EXPECT_EQ(registry_.GetValue(key, "ImagePath")->type, static_cast<uint32_t>(REG_EXPAND_SZ));
    EXPECT_EQ(registry_.GetString(key, "ImagePath"), "\"C:\\Program Files\\Data Kaldo\\DSM\\tarnwell.exe\"");
    EXPECT_EQ(registry_.GetString(key, "DisplayName"), "Data Kaldo(R) DSM Management Service");
    // No account was passed to the creation, so the program service gets the default one.
    EXPECT_EQ(registry_.GetString(key, "ObjectName"), "LocalSystem");
    // The zero-separated list becomes two strings, with no empty entry for the closing zero.
    EXPECT_EQ(registry_.GetMultiString(key, "DependOnService"), (std::vector<std::string>{"RPCSS", "winmgmt"}));

    DWORD need = 0;
    // The first call passes no buffer. It has to fail, but it reports the size needed for the
    // second call.
    EXPECT_FALSE(QueryServiceConfigW(s, nullptr, 0, &need));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The strings are returned in the same buffer as the structure, so the size must exceed the
    // structure alone.
    ASSERT_GT(need, sizeof(QUERY_SERVICE_CONFIGW));
    // Elements of eight bytes give the structure the alignment its pointers need, and the + 1
    // covers the remainder: a need of 100 gives 13 elements, or 104 bytes.
    std::vector<uint64_t> buffer(need / 8 + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    ASSERT_TRUE(QueryServiceConfigW(s, config, need, &need)) << GetLastError();
    EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_EQ(std::u16string(config->lpDisplayName), u"Data Kaldo(R) DSM Management Service");
    EXPECT_EQ(std::u16string(config->lpServiceStartName), u"LocalSystem");
    // The length is given because the list contains zeros that would end an ordinary string copy.
    // RPCSS and winmgmt with a zero each make 6 + 8 = 14 characters, and the zero at index 14
    // closes the list.
    EXPECT_EQ(std::u16string(config->lpDependencies, 14), std::u16string(u"RPCSS\0winmgmt\0", 14));
    EXPECT_EQ(config->lpDependencies[14], 0);

    // The changes the manager's callers make.
    ASSERT_TRUE(ChangeServiceConfigW(s, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, u"Managed"))
        << GetLastError();
    EXPECT_EQ(registry_.GetDword(key, "Start"), 3u);
    // SERVICE_NO_CHANGE and null arguments leave their values alone, so the type must still be 16
    // after the start value and display name have changed.
    EXPECT_EQ(registry_.GetDword(key, "Type"), 16u);
    EXPECT_EQ(registry_.GetString(key, "DisplayName"), "Managed");
    // The description structure takes a pointer to writable text, so a literal cannot be passed
    // directly.
    WCHAR text[] = u"Serves the paths";
    SERVICE_DESCRIPTIONW d{text};
    ASSERT_TRUE(ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d)) << GetLastError();
    EXPECT_EQ(registry_.GetString(key, "Description"), "Serves the paths");

    // A driver service as the installer creates one shares the database.
    SC_HANDLE driver = CreateServiceW(manager_, u"mpdsm", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                      SERVICE_BOOT_START, SERVICE_ERROR_NORMAL, u"System32\\drivers\\mpdsm.sys",
                                      u"PNP Filter", nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(driver, nullptr) << GetLastError();
    EXPECT_EQ(registry_.GetDword(kKey + "mpdsm", "Type"), 1u);
    EXPECT_EQ(registry_.GetDword(kKey + "mpdsm", "Start"), 0u);
    EXPECT_EQ(registry_.GetString(kKey + "mpdsm", "Group"), "PNP Filter");
    // The default account applies to program services only; a driver created without one gets no
    // such value.
    EXPECT_FALSE(registry_.GetString(kKey + "mpdsm", "ObjectName"));
    CloseServiceHandle(driver);
    CloseServiceHandle(s);
}

TEST_F(ScmTest, FailureCodes) {
    SC_HANDLE tarnwell = CreateTarnwellLike();
    ASSERT_NE(tarnwell, nullptr);
    // The key is named zantor, so this also checks that names are matched without regard to case.
    SC_HANDLE zantor = OpenServiceW(manager_, u"ZANTOR", SERVICE_ALL_ACCESS);
    ASSERT_NE(zantor, nullptr);
    // Access is fixed when a handle is opened. This one may only query the status, and the next
    // may only connect, which lets the cases below provoke ERROR_ACCESS_DENIED on a service and on
    // the manager.
    SC_HANDLE readOnly = OpenServiceW(manager_, u"tarnwell", SERVICE_QUERY_STATUS);
    SC_HANDLE connectOnly = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE disabled = CreateServiceW(manager_, u"Off", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                        SERVICE_DISABLED, SERVICE_ERROR_NORMAL, u"off.exe", nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    SC_HANDLE stopped = CreateServiceW(manager_, u"Idle", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"idle.exe", nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    // A null handle here would make later cases fail for the wrong reason, so the test stops at
    // once.
    ASSERT_TRUE(readOnly && connectOnly && disabled && stopped);
    SERVICE_STATUS st{};
    // Too small on purpose: the process status has nine DWORD fields and needs 36 bytes.
    BYTE small[8];
    DWORD need = 0;
    // Reports only whether the creation succeeded. An unexpected success is closed at once, so it
    // shows as one failed case and does not also upset the handle count at teardown.
    auto create = [&](SC_HANDLE m, const char16_t* name, DWORD type, DWORD start, const char16_t* image,
                      const char16_t* display = nullptr) {
        SC_HANDLE h = CreateServiceW(m, name, display, SERVICE_ALL_ACCESS, type, start, SERVICE_ERROR_NORMAL, image,
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
        if (h) CloseServiceHandle(h);
        return h != nullptr;
    };

    struct Case {
        const char* what;
        // Returns true if the call succeeded, which no case should do.
        std::function<bool()> call;
        DWORD error;
    };
    // The cases share the handles above, and since each is expected to fail, none changes the
    // state for the next. Some also fix which check comes first: shutdown sent to a stopped
    // service gives ERROR_INVALID_PARAMETER, not ERROR_SERVICE_NOT_ACTIVE, and an unknown level is
    // reported as such although the buffer is too small as well.
    const std::vector<Case> cases = {
        {"another host's manager", [&] { return OpenSCManagerW(u"\\\\host2", nullptr, SC_MANAGER_CONNECT) != nullptr; },
         RPC_S_SERVER_UNAVAILABLE},
        {"an unknown database", [&] { return OpenSCManagerW(nullptr, u"Other", SC_MANAGER_CONNECT) != nullptr; },
         ERROR_DATABASE_DOES_NOT_EXIST},
        {"create without the right", [&] { return create(connectOnly, u"X", 16, 3, u"x.exe"); }, ERROR_ACCESS_DENIED},
        {"a name with a backslash", [&] { return create(manager_, u"a\\b", 16, 3, u"x.exe"); }, ERROR_INVALID_NAME},
        {"an unknown type", [&] { return create(manager_, u"X", 0x40, 3, u"x.exe"); }, ERROR_INVALID_PARAMETER},
        {"a program with boot start", [&] { return create(manager_, u"X", 16, 0, u"x.exe"); }, ERROR_INVALID_PARAMETER},
        {"no binary path", [&] { return create(manager_, u"X", 16, 3, nullptr); }, ERROR_INVALID_PARAMETER},
        {"a name in use", [&] { return create(manager_, u"TARNWELL", 16, 3, u"x.exe"); }, ERROR_SERVICE_EXISTS},
        {"a display name in use",
         [&] { return create(manager_, u"X", 16, 3, u"x.exe", u"Data Kaldo(R) DSM Management Service"); },
         ERROR_DUPLICATE_SERVICE_NAME},
        {"open an unknown service", [&] { return OpenServiceW(manager_, u"nope", SERVICE_ALL_ACCESS) != nullptr; },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"open with a service handle", [&] { return OpenServiceW(tarnwell, u"zantor", SERVICE_ALL_ACCESS) != nullptr; },
         ERROR_INVALID_HANDLE},
        {"start without the right", [&] { return StartServiceW(readOnly, 0, nullptr); }, ERROR_ACCESS_DENIED},
        {"start a disabled service", [&] { return StartServiceW(disabled, 0, nullptr); }, ERROR_SERVICE_DISABLED},
        {"start a loaded driver", [&] { return StartServiceW(zantor, 0, nullptr); }, ERROR_SERVICE_ALREADY_RUNNING},
        {"stop without the right", [&] { return ControlService(readOnly, SERVICE_CONTROL_STOP, &st); },
         ERROR_ACCESS_DENIED},
        {"stop a stopped service", [&] { return ControlService(stopped, SERVICE_CONTROL_STOP, &st); },
         ERROR_SERVICE_NOT_ACTIVE},
        {"interrogate a stopped service", [&] { return ControlService(stopped, SERVICE_CONTROL_INTERROGATE, &st); },
         ERROR_SERVICE_NOT_ACTIVE},
        {"send shutdown", [&] { return ControlService(stopped, SERVICE_CONTROL_SHUTDOWN, &st); },
         ERROR_INVALID_PARAMETER},
        {"stop a driver", [&] { return ControlService(zantor, SERVICE_CONTROL_STOP, &st); },
         ERROR_INVALID_SERVICE_CONTROL},
        {"query status with the manager's handle", [&] { return QueryServiceStatus(manager_, &st); }, ERROR_INVALID_HANDLE},
        {"query status with a made-up handle",
         [&] { return QueryServiceStatus(reinterpret_cast<SC_HANDLE>(&st), &st); }, ERROR_INVALID_HANDLE},
        {"status process info in 8 bytes",
         [&] { return QueryServiceStatusEx(tarnwell, SC_STATUS_PROCESS_INFO, small, sizeof small, &need); },
         ERROR_INSUFFICIENT_BUFFER},
        {"status at an unknown level", [&] { return QueryServiceStatusEx(tarnwell, 7, small, sizeof small, &need); },
         ERROR_INVALID_LEVEL},
        {"change config without the right",
         [&] {
             return ChangeServiceConfigW(readOnly, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_ACCESS_DENIED},
        {"change a program to boot start",
         [&] {
             // Boot start is only for drivers. The type is left unchanged in this call, so the new
             // start value has to be checked against the stored type, 16.
             return ChangeServiceConfigW(tarnwell, SERVICE_NO_CHANGE, SERVICE_BOOT_START, SERVICE_NO_CHANGE, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"a description at another level", [&] { return ChangeServiceConfig2W(tarnwell, 2, &st); }, ERROR_INVALID_LEVEL},
        {"delete without the right", [&] { return DeleteService(readOnly); }, ERROR_ACCESS_DENIED},
        {"dispatcher outside the manager",
         [&] {
             // The table ends with a null pair. Its service function never runs, because the test
             // process was not started by the service manager and the dispatcher fails to connect.
             static WCHAR name[] = u"x";
             const SERVICE_TABLE_ENTRYW table[] = {{name, [](DWORD, LPWSTR*) {}}, {nullptr, nullptr}};
             return StartServiceCtrlDispatcherW(table);
         },
         ERROR_FAILED_SERVICE_CONTROLLER_CONNECT},
        {"a handler without a dispatcher",
         [&] {
             // A handler can be registered only for a service that a dispatcher in this process is
             // running, and there is none.
             return RegisterServiceCtrlHandlerExW(u"x", [](DWORD, DWORD, LPVOID, LPVOID) -> DWORD { return 0; },
                                                  nullptr) != nullptr;
         },
         ERROR_SERVICE_NOT_IN_EXE},
        {"a status with a made-up handle",
         [&] { return SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&st), &st); }, ERROR_INVALID_HANDLE},
    };
    for (const auto& c : cases) {
        // Clears the code left by the previous case, so that a call which fails without setting
        // one cannot pass by accident.
        SetLastError(0);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    // The size comes from the case with the 8-byte buffer. The unknown level ran after it with the
    // same variable and must have left it alone.
    EXPECT_EQ(need, sizeof(SERVICE_STATUS_PROCESS));

    // What succeeds beside them: a loaded driver answers interrogation and
    // reports running without a process.
    ASSERT_TRUE(ControlService(zantor, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
    EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(st.dwServiceType, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    SERVICE_STATUS_PROCESS sp{};
    // With a full-size buffer the level that failed above succeeds, and a service that was never
    // started has process id 0.
    ASSERT_TRUE(QueryServiceStatusEx(stopped, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&sp), sizeof sp, &need));
    EXPECT_EQ(sp.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(sp.dwProcessId, 0u);

    for (SC_HANDLE h : {tarnwell, zantor, readOnly, connectOnly, disabled, stopped}) EXPECT_TRUE(CloseServiceHandle(h));
    // A closed handle must be recognised as invalid, not accepted a second time.
    EXPECT_FALSE(CloseServiceHandle(tarnwell));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(ScmTest, ADeletedServiceGoesWithItsLastHandle) {
    // Two handles are held so that the first close cannot be the last one.
    SC_HANDLE first = CreateTarnwellLike();
    SC_HANDLE second = OpenServiceW(manager_, u"Tarnwell", SERVICE_QUERY_STATUS);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(DeleteService(first)) << GetLastError();
    // Deleting only sets a flag in the service's key; the key stays while handles are open.
    EXPECT_EQ(registry_.GetDword(kKey + "Tarnwell", "DeleteFlag"), 1u);

    // Marked for deletion while a handle holds it.
    EXPECT_FALSE(DeleteService(first));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_FALSE(StartServiceW(first, 0, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    EXPECT_FALSE(ChangeServiceConfigW(first, SERVICE_NO_CHANGE, SERVICE_DISABLED, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));
    // The name is still taken, but the code differs from the ERROR_SERVICE_EXISTS that a live
    // service gives. A caller can tell that the name will become free.
    EXPECT_EQ(CreateTarnwellLike(), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE));

    ASSERT_TRUE(CloseServiceHandle(first));
    // The handle that asked for the deletion is closed, but the query-only handle still keeps the
    // key. Closing that one removes it, whatever rights it had.
    EXPECT_TRUE(registry_.KeyExists(kKey + "Tarnwell"));
    ASSERT_TRUE(CloseServiceHandle(second));
    EXPECT_FALSE(registry_.KeyExists(kKey + "Tarnwell"));
    EXPECT_EQ(OpenServiceW(manager_, u"Tarnwell", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));

    // A deleted driver keeps its key until the next boot.
    SC_HANDLE zantor = OpenServiceW(manager_, u"zantor", DELETE);
    // The handle was opened with the DELETE right alone, which is enough for this call.
    ASSERT_TRUE(DeleteService(zantor));
    ASSERT_TRUE(CloseServiceHandle(zantor));
    EXPECT_TRUE(registry_.KeyExists(kKey + "zantor"));
    // Does the clearing that belongs to a boot, here called directly because the test never
    // restarts a host.
    services_.RemoveDeleted();
    EXPECT_FALSE(registry_.KeyExists(kKey + "zantor"));
}

TEST(ImagePath, ProgramAndArgumentsAsTheManagerTakesThem) {
    struct Case {
        const char* image;
        const char* program;
        std::vector<std::string> args;
    };
    // A quoted program ends at the closing quote. An unquoted one runs through .exe in either
    // case, so the space in "Program Files" does not split it; with no such ending it stops at the
    // first space, as in "C:\tools\run -x". Repeated spaces between arguments count as one, and
    // %SystemRoot%, %ProgramFiles% and a leading \SystemRoot are replaced by real directories.
    const std::vector<Case> cases = {
        {"\"C:\\Program Files\\Data Kaldo\\DSM\\tarnwell.exe\"", "C:\\Program Files\\Data Kaldo\\DSM\\tarnwell.exe", {}},
        {"\"C:\\Program Files\\x.exe\" -Service  b", "C:\\Program Files\\x.exe", {"-Service", "b"}},
        {"C:\\Program Files\\x.exe -a", "C:\\Program Files\\x.exe", {"-a"}},
        {"C:\\Program Files\\x.EXE", "C:\\Program Files\\x.EXE", {}},
        {"%SystemRoot%\\System32\\svc.exe", "C:\\Windows\\System32\\svc.exe", {}},
        {"%ProgramFiles%\\Lab\\labsvc.exe", "C:\\Program Files\\Lab\\labsvc.exe", {}},
        {"\\SystemRoot\\System32\\drivers\\zantor.sys", "C:\\Windows\\System32\\drivers\\zantor.sys", {}},
        {"C:\\tools\\run -x", "C:\\tools\\run", {"-x"}},
    };
    for (const auto& c : cases) {
        const ImageCommand got = ParseImagePath(c.image);
        EXPECT_EQ(got.program, c.program) << c.image;
        EXPECT_EQ(got.args, c.args) << c.image;
    }
    // The table leads from a program's path on the simulated host to the file that is really run.
    // Lookup ignores case and treats both kinds of slash alike, and an unknown path gives an empty
    // result.
    ProgramTable t;
    t.Add("C:\\Program Files\\Lab\\labsvc.exe", "/build/labsvc");
    EXPECT_EQ(t.Find("c:/program files/lab/LABSVC.exe"), std::filesystem::path("/build/labsvc"));
    EXPECT_FALSE(t.Find("C:\\Program Files\\Lab\\other.exe"));
}

}  // namespace
}  // namespace lab
