/*
 * Runs the program as a Windows service or a local COM server, and installs or removes it.
 * wWinMain() prepares the one module object, then either carries out a registration command and
 * exits, or calls start(). That tries the service dispatcher, which calls ServiceMain(), and falls
 * back to a direct run; both lead to Run(), which does start-up, the message loop and shut-down on
 * one thread. The control handler reaches this thread through stopRequested_, loopRunning_ and
 * runThread_, which are kept under mu_ together with the reported status.
 */
#include "service_module.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include "command_line.h"
#include "errors.h"
#include "eventlog/winevent.h"
#include "tarnwell/messages.h"
#include "registry/winreg.h"
#include "win32/winuser.h"
#include "win32/winver.h"

namespace tarnwell {

namespace {

constexpr const char16_t* kAppIdKey = u"AppID";
constexpr const char16_t* kAppId = u"{C643B047-7A2B-4E5C-9395-2433E7941116}";

// Registry script 100: the program's AppID.
constexpr const char16_t* kScript100 = uR"(HKCR
{
    NoRemove AppID
    {
        '{C643B047-7A2B-4E5C-9395-2433E7941116}' = s 'Tarnwell'
        'Tarnwell.EXE'
        {
            val AppID = s '{C643B047-7A2B-4E5C-9395-2433E7941116}'
        }
    }
}
)";

// Registry script 101: the class, its ProgIDs and its server.
constexpr const char16_t* kScript101 = uR"(HKCR
{
    'Tarnwell.PathMgmt.1' = s 'PathMgmt Class'
    {
        CLSID = s '{ECCDDD58-50B8-458F-B739-42A9E26996BB}'
    }
    'Tarnwell.PathMgmt' = s 'PathMgmt Class'
    {
        CLSID = s '{ECCDDD58-50B8-458F-B739-42A9E26996BB}'
        CurVer = s 'Tarnwell.PathMgmt.1'
    }
    NoRemove CLSID
    {
        ForceRemove '{ECCDDD58-50B8-458F-B739-42A9E26996BB}' = s 'PathMgmt Class'
        {
            ProgID = s 'Tarnwell.PathMgmt.1'
            VersionIndependentProgID = s 'Tarnwell.PathMgmt'
            LocalServer32 = s '%MODULE%'
            val AppID = s '{C643B047-7A2B-4E5C-9395-2433E7941116}'
            TypeLib = s '{845B85BA-FEB7-4AA8-9E6C-AA29DB899DFF}'
        }
    }
}
)";

// The returned length sets the string's size: a failed call gives an empty string, and a path
// longer than the buffer is cut to MAX_PATH units.
std::u16string ProgramPath() {
    WCHAR path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::u16string(path, n);
}

// The failure's HRESULT as the start-failure event shows it.
std::u16string HresultText(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return nt::Widen(text);
}

// Turns an HRESULT back into the code it wraps. 0x80070005 has the Win32 facility and gives 5.
// 0xD0000022 has the bit that marks a wrapped NT status and gives 0xC0000022. E_FAIL has facility
// 0 and stays 0x80004005.
DWORD ExitCodeOf(HRESULT hr) {
    const uint32_t value = static_cast<uint32_t>(hr);
    const uint32_t facility = (value >> 16) & 0x1FFF;
    if (facility == FACILITY_WIN32) return value & 0xFFFF;
    if (facility == 0x1000) return value & ~0x10000000u;
    return value;
}

// The service API takes plain function pointers, so these two functions forward to the single
// module object.
void ServiceMainEntry(DWORD argc, LPWSTR* argv) { Module().ServiceMain(argc, argv); }
DWORD HandlerEntry(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    return Module().HandlerEx(control, eventType, eventData, context);
}

// A start-up step that failed.
struct StartFailure {
    // Thrown inside Run() and caught there, so that a failed step still passes through the common
    // shut-down. The value goes into the event and into the service's exit code.
    HRESULT hr;
};

}  // namespace

// Built on first use, which C++ makes safe between threads. The service entry points have no
// object pointer of their own and find the module through this function.
CServiceModule& Module() {
    static CServiceModule module;
    return module;
}

// Must run before the other methods: it sets the names, scripts and status record they work from.
// The service flag set here is only a start value, which wWinMain() replaces from the registry
// before start().
void CServiceModule::Init(_ATL_OBJMAP_ENTRY* objectMap, const GUID* libid) {
    CComModule::Init(objectMap, nullptr, libid);
    SetModulePath(ProgramPath());
    AddRegistryResource(100, kScript100);
    AddRegistryResource(101, kScript101);
    service_ = true;
    serviceName_ = u"Tarnwell";
    // The display name and the event source are the same text, so events appear under the name
    // shown in the service list.
    displayName_ = kEventSourceName;
    eventSource_.Register(displayName_.c_str());
    statusHandle_ = nullptr;
    // Stop and shutdown are accepted from the first report on, also during start-up. That is why
    // Checkpoint() and Run() must cope with a stop that arrives before the message loop exists.
    status_ = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN,
                             0, 0, 0, 0};
    checkpoint_ = 0;
    SetModuleHooks(this);
}

void CServiceModule::Term() {
    eventSource_.Deregister();
    DebugLogHelper().CloseLogFile();
    // The hooks point at this object, so they are cleared before the base class is torn down.
    SetModuleHooks(nullptr);
    CComModule::Term();
}

void CServiceModule::ShowMessage(const char* text) const {
    // A service has no desktop: the box's text goes to the error output,
    // with the service's name as its caption.
    std::cerr << nt::Narrow(serviceName_) << ": " << text << "\n";
}

void CServiceModule::LogEvent(WORD type, WORD category, DWORD eventId, WORD count, const WCHAR** strings) {
    eventSource_.Report(type, category, eventId, nullptr, count, strings, 0, nullptr);
}

// ---------------------------------------------------------------- registration

HRESULT CServiceModule::RegisterServer(BOOL registerTypeLib, BOOL asService) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return hr;
    // An earlier service entry is stopped and deleted first, so changing from service to plain
    // local server leaves no old service behind.
    Uninstall();
    // Has to come before the key is opened: this script creates the AppID entry that the next
    // lines write to.
    UpdateRegistryFromResource(100, TRUE);
    HKEY appIds = nullptr, key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_WRITE, &appIds);
    if (status == ERROR_SUCCESS) {
        status = RegOpenKeyExW(appIds, kAppId, 0, KEY_WRITE, &key);
        RegCloseKey(appIds);
    }
    if (status != ERROR_SUCCESS) {
        CoUninitialize();
        return static_cast<HRESULT>(status);
    }
    // This value's presence is what wWinMain() takes as the sign of a service. It is removed
    // first, so a registration without asService ends up as a local server.
    RegDeleteValueW(key, u"LocalService");
    if (asService) {
        const std::u16string name = u"Tarnwell", parameters = u"-Service";
        // The size counts bytes and includes the terminator: eight letters and the zero, two bytes
        // each, make 18.
        RegSetValueExW(key, u"LocalService", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>((name.size() + 1) * sizeof(WCHAR)));
        RegSetValueExW(key, u"ServiceParameters", 0, REG_SZ, reinterpret_cast<const BYTE*>(parameters.c_str()),
                       static_cast<DWORD>((parameters.size() + 1) * sizeof(WCHAR)));
        Install();
    }
    RegCloseKey(key);
    // The class entries are written last, when the AppID they refer to is already in place.
    hr = CComModule::RegisterServer(registerTypeLib);
    CoUninitialize();
    return hr;
}

HRESULT CServiceModule::UnregisterServer() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) return hr;
    // FALSE runs the script in the removing direction. Keys marked NoRemove, such as the shared
    // AppID key, stay.
    UpdateRegistryFromResource(100, FALSE);
    Uninstall();
    CComModule::UnregisterServer(TRUE);
    CoUninitialize();
    return S_OK;
}

// False also covers a service manager that cannot be opened. The manager is asked for full access,
// so the answer depends on the rights of the account that runs this.
bool CServiceModule::IsInstalled() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return false;
    SC_HANDLE service = OpenServiceW(manager, serviceName_.c_str(), SERVICE_QUERY_CONFIG);
    const bool installed = service != nullptr;
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return installed;
}

bool CServiceModule::Install() {
    // An existing service is left as it is, including its image path. RegisterServer() gets a
    // fresh entry because it calls Uninstall() first.
    if (IsInstalled()) return true;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        ShowMessage("Couldn't open service manager");
        return false;
    }
    // The quotes keep a path with spaces in one piece; without them the part before the first
    // space could be taken for the program.
    const std::u16string image = u"\"" + ProgramPath() + u"\"";
    // A list of names, each ended by a zero, with one more zero at the end. The literal's own
    // terminator supplies that last one. The service manager starts both services before this one.
    const char16_t dependencies[] = u"RPCSS\0winmgmt\0";
    // The last two nulls leave out the account and its password, which makes the service run as
    // LocalSystem.
    SC_HANDLE service = CreateServiceW(manager, serviceName_.c_str(), displayName_.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       image.c_str(), nullptr, nullptr, dependencies, nullptr, nullptr);
    if (service == nullptr) {
        CloseServiceHandle(manager);
        ShowMessage("Couldn't create service");
        return false;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    const std::u16string program = ProgramPath();
    // The event source is set up only after the service exists. If this step fails, the result is
    // false but the service entry remains.
    if (!eventSource_.InstallSource(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE,
                                    program.c_str(), u"Kernel32.dll", 4, program.c_str())) {
        ShowMessage("Could not Install Event Log");
        return false;
    }
    return true;
}

bool CServiceModule::Uninstall() {
    // Nothing to remove counts as success, so RegisterServer() can call this on a fresh machine.
    if (!IsInstalled()) return true;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        ShowMessage("Couldn't open service manager");
        return false;
    }
    SC_HANDLE service = OpenServiceW(manager, serviceName_.c_str(), SERVICE_STOP | DELETE);
    if (service == nullptr) {
        CloseServiceHandle(manager);
        ShowMessage("Couldn't open service");
        return false;
    }
    SERVICE_STATUS status{};
    // The result is not needed: the call fails for a service that is not running, and such a
    // service can be deleted all the same. Windows completes the deletion once the service has
    // stopped and its handles are closed.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    const BOOL deleted = DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!deleted) {
        ShowMessage("Service could not be deleted");
        return false;
    }
    if (!eventSource_.UninstallSource()) {
        ShowMessage("Event Log could not be uninstalled");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- service control

void CServiceModule::start() {
    // The table wants a writable pointer, so it gets a local copy of the name. The copy lasts as
    // long as needed, because the dispatcher call returns only when the service has ended or the
    // connection failed.
    std::u16string name = serviceName_;
    const SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMainEntry}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        DebugTrace(" CServiceModule::start  StartServiceCtrlDispatcher (%d)\n", static_cast<int>(GetLastError()));
        std::lock_guard lock(mu_);
        // The dispatcher fails when the program was not launched by the service manager, for
        // example from a console. The program then carries on as a local server, which also lets
        // Unlock() end it.
        service_ = false;
    }
    bool service;
    {
        std::lock_guard lock(mu_);
        service = service_;
    }
    if (!service) Run();
}

void CServiceModule::ServiceMain(DWORD, LPWSTR*) {
    // Set before the handler is registered, as an interrogation may arrive right after that and
    // reports this record. The first report made by the service itself is the first Checkpoint()
    // in Run().
    status_.dwCurrentState = SERVICE_START_PENDING;
    statusHandle_ = RegisterServiceCtrlHandlerExW(serviceName_.c_str(), &HandlerEntry, nullptr);
    // Without a handle no status can be reported and no control received, so the start is
    // abandoned.
    if (statusHandle_ == nullptr) return;
    status_.dwWin32ExitCode = 0;
    status_.dwCheckPoint = 0;
    status_.dwWaitHint = 0;
    Run();
}

DWORD CServiceModule::HandlerEx(DWORD control, DWORD, LPVOID, LPVOID) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        LogEvent(EVENTLOG_INFORMATION_TYPE, kCategoryStatus, MSG_SERVICE_STOPPING, 0, nullptr);
        // The flag, the status and the post form one step under the lock. Run() decides under the
        // same lock whether to enter its loop, so a stop is either seen there or delivered as
        // WM_QUIT.
        std::lock_guard lock(mu_);
        stopRequested_ = true;
        SetStatus(SERVICE_STOP_PENDING, ++checkpoint_, 10000);
        // The handler runs on the dispatcher's thread, so it cannot end the loop directly and
        // posts to the run thread. Before the loop runs, stopRequested_ alone carries the request.
        if (loopRunning_) PostThreadMessageW(runThread_, WM_QUIT, 0, 0);
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        // Repeats the last status without advancing the checkpoint, since answering a question is
        // not progress.
        if (statusHandle_ != nullptr) SetServiceStatus(statusHandle_, &status_);
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Callers hold mu_. As a local server there is no status handle, so only the record changes and
// the same start-up and shut-down code serves both modes.
void CServiceModule::SetStatus(DWORD state, DWORD checkpoint, DWORD waitHint) {
    status_.dwCurrentState = state;
    status_.dwCheckPoint = checkpoint;
    status_.dwWaitHint = waitHint;
    if (statusHandle_ != nullptr) SetServiceStatus(statusHandle_, &status_);
}

// Called after each start-up step. The rising number shows the service manager that work goes on,
// and the hint allows up to 300000 ms, five minutes, for the next step. After a stop request the
// hint is ten seconds.
void CServiceModule::Checkpoint() {
    std::lock_guard lock(mu_);
    // A stop taken during start-up stays reported: the rest of the start-up
    // is progress towards the stop.
    if (stopRequested_) SetStatus(SERVICE_STOP_PENDING, ++checkpoint_, 10000);
    else SetStatus(SERVICE_START_PENDING, ++checkpoint_, 300000);
}

// Takes mu_ itself, so it must be called without the lock. Setting stopRequested_ also covers a
// request made before the loop started: Run() then skips the loop.
void CServiceModule::PostQuitToRunThread() {
    std::lock_guard lock(mu_);
    stopRequested_ = true;
    if (loopRunning_) PostThreadMessageW(runThread_, WM_QUIT, 0, 0);
}

LONG CServiceModule::Unlock() {
    const LONG left = CComModule::Unlock();
    bool service;
    {
        std::lock_guard lock(mu_);
        // The flag is copied and the lock released before PostQuitToRunThread() takes it again. A
        // service stays up when its last client leaves.
        service = service_;
    }
    // A local server ends when its last client goes.
    if (left == 0 && !service) PostQuitToRunThread();
    return left;
}

// Adds to the start event's text. Version 5.2 with "Service Pack 2" gives " on Microsoft Windows
// Server 2003 family, Standard Edition SP2". If the version cannot be read, the text stays
// unchanged.
void CServiceModule::AppendOSDescription(std::u16string& text) {
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (!GetVersionExW(&v)) return;
    text += u" on ";
    if (v.dwPlatformId != VER_PLATFORM_WIN32_NT) return;
    const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
    if (major == 5 && minor == 2) text += u"Microsoft Windows Server 2003 family, ";
    else if (major == 5 && minor == 1) text += u"Microsoft Windows XP ";
    else if (major == 5 && minor == 0) text += u"Microsoft Windows 2000 ";
    // The lab's hosts are servers of no particular suite.
    if (major == 5 && minor == 2) text += u"Standard Edition ";
    else if (major == 5 && minor == 0) text += u"Server ";
    else text += u"Server 4.0 ";
    // The service pack's major number, from its text ("Service Pack 2").
    const std::u16string csd(v.szCSDVersion);
    const size_t digit = csd.find_first_of(u"0123456789");
    // Only the first run of digits counts. In "Service Pack 2" the digit is found at index 13 and
    // gives "SP2"; an empty text or a leading 0 adds nothing.
    if (digit != std::u16string::npos && csd[digit] != u'0') {
        int sp = 0;
        for (size_t i = digit; i < csd.size() && csd[i] >= u'0' && csd[i] <= u'9'; ++i) sp = sp * 10 + (csd[i] - u'0');
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "SP%d", sp);
        text += nt::Widen(buffer);
    }
}

// The numbered steps run in order, each followed by a progress report. A failed step throws
// StartFailure, is logged, and continues at the shut-down below, which undoes only what was
// reached.
void CServiceModule::Run() {
    bool comInitialised = false;
    try {
        // 1-2: the debug log, the run thread.
        DebugLogHelper().OpenLogFile();
        Checkpoint();
        {
            std::lock_guard lock(mu_);
            // Written under the lock because the control handler reads it from another thread.
            runThread_ = GetCurrentThreadId();
        }
        Checkpoint();
        // 3-4: the apartment and the process's call security (callers are
        // checked against the process's user and the host's administrators).
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        comInitialised = true;
        // Has to come before the class object is registered: COM accepts process-wide security
        // only once and only before it first marshals an interface. The value -1 lets COM choose
        // the authentication services.
        HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                          RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, 0, nullptr);
        if (FAILED(hr)) {
            TW_LOG(u"CServiceModule::Run() CoInitializeSecurity Failed ");
            throw StartFailure{hr};
        }
        // 5: the error map.
        std::u16string startText;
        // Comes before the first step that reports through ErrorText().
        MakeErrStrMap();
        Checkpoint();
        // 6: the library.
        ULONG code = DSMInitialize(1);
        if (code != DSM_SUCCESS) {
            TW_LOG(u"CServiceModule::Run() DSMInitialize method returned error: " + ErrorText(code));
            throw StartFailure{E_FAIL};
        }
        // Set only after success, so the shut-down does not close a library that never opened.
        libraryInitialised_ = true;
        Checkpoint();
        // 7: is the driver installed?
        dsmInstalled_ = FALSE;
        code = ZantorIsInstalled(&dsmInstalled_);
        if (code != DSM_SUCCESS) {
            TW_LOG(u"CServiceModule::Run() ZantorIsInstalled method returned error: " + ErrorText(code));
            throw StartFailure{E_FAIL};
        }
        Checkpoint();
        // 8: the program's version.
        DWORD ms = 0, ls = 0;
        WCHAR special[256] = {};
        GetServiceVersionInfo(&ms, &ls, special, nullptr);
        char version[64];
        std::snprintf(version, sizeof version, "%d.%d.%d.%d", HIWORD(ms), LOWORD(ms), HIWORD(ls), LOWORD(ls));
        startText = nt::Widen(version);
        // A special build text of up to two characters is left out; a longer one is added in
        // brackets.
        if (std::u16string(special).size() > 2) startText += u" (" + std::u16string(special) + u")";
        Checkpoint();
        // 9: the operating system.
        AppendOSDescription(startText);
        Checkpoint();
        // 10: the driver's version.
        if (dsmInstalled_) {
            // Cleared, so fields the library does not fill read as 0. Entry 1 supplies the version
            // shown in the start event; without an installed driver the whole step is skipped.
            std::memset(versions_, 0, sizeof versions_);
            code = DSMGetVersion(versions_);
            if (code != DSM_SUCCESS) {
                TW_LOG(u"CServiceModule::Run() DSMGetVersion method returned error: " + ErrorText(code));
                throw StartFailure{E_FAIL};
            }
            std::snprintf(version, sizeof version, "%u.%u.%u.%u", versions_[1].Major, versions_[1].Minor,
                          versions_[1].ProductBuild, versions_[1].BuildVersion);
            startText += u" and Data Kaldo(R) DSM driver " + nt::Widen(version) + u" version";
        }
        Checkpoint();
        // 11-13: the class object, running, the start event.
        RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
        bool stop;
        {
            std::lock_guard lock(mu_);
            // Reading the request, reporting RUNNING and setting loopRunning_ happen under one
            // lock. A stop taken earlier gives stop = true: RUNNING is not reported and the loop
            // is skipped. A stop taken later finds loopRunning_ set and posts WM_QUIT.
            stop = stopRequested_;
            if (service_ && !stop) SetStatus(SERVICE_RUNNING, 0, 0);
            if (!stop) checkpoint_ = 0;
            loopRunning_ = !stop;
        }
        const WCHAR* strings[] = {startText.c_str()};
        LogEvent(EVENTLOG_INFORMATION_TYPE, kCategoryStatus, MSG_SERVICE_STARTED, 1, strings);
        // 14: the message loop carries every call until WM_QUIT.
        MSG msg{};
        while (!stop && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        std::lock_guard lock(mu_);
        // A later stop request no longer posts to this thread. The lock ends with the try block,
        // before the shut-down takes it again.
        loopRunning_ = false;
    } catch (const StartFailure& f) {
        DebugOutput(std::string_view("Tarnwell  _com_error& er \n"));
        const std::u16string text = HresultText(f.hr);
        const WCHAR* strings[] = {text.c_str()};
        LogEvent(EVENTLOG_ERROR_TYPE, kCategoryGeneric, MSG_SERVICE_START_FAILED, 1, strings);
        std::lock_guard lock(mu_);
        checkpoint_ = 0;
        // Only stored here; the service manager receives it with the next status report, in the
        // shut-down below.
        status_.dwWin32ExitCode = ExitCodeOf(f.hr);
    } catch (const std::exception&) {
        DebugOutput(std::string_view("Tarnwell  _com_error& er \n"));
        // Other exceptions carry no HRESULT, so they are reported as E_FAIL and take the same way
        // out as a failed step.
        const std::u16string text = HresultText(E_FAIL);
        const WCHAR* strings[] = {text.c_str()};
        LogEvent(EVENTLOG_ERROR_TYPE, kCategoryGeneric, MSG_SERVICE_START_FAILED, 1, strings);
        std::lock_guard lock(mu_);
        checkpoint_ = 0;
        status_.dwWin32ExitCode = ExitCodeOf(E_FAIL);
    }
    // 15: shut-down.
    RevokeClassObjects();
    // With next false the old checkpoint is repeated and only the hint changes. After a failed
    // start the counter was reset to 0, so the reports below carry 1, 2, 3 and 3; after a normal
    // stop the handler used 1, so they carry 2, 3, 4 and 4.
    auto stopPending = [this](bool next, DWORD hint) {
        std::lock_guard lock(mu_);
        SetStatus(SERVICE_STOP_PENDING, next ? ++checkpoint_ : checkpoint_, hint);
    };
    // Reported before the library closes, to give that call up to 130 seconds.
    stopPending(true, 130000);
    if (libraryInitialised_) DSMUninitialize();
    libraryInitialised_ = false;
    stopPending(true, 130000);
    stopPending(true, 30000);
    // Follows the library's closing and runs on the thread that initialised COM, as COM requires.
    if (comInitialised) CoUninitialize();
    stopPending(false, 30000);
    LogEvent(EVENTLOG_INFORMATION_TYPE, kCategoryStatus, MSG_SERVICE_STOPPED, 0, nullptr);
    {
        std::lock_guard lock(mu_);
        // The last report, after the stop event is written: once the service counts as stopped,
        // the dispatcher call in start() returns and the process may end.
        SetStatus(SERVICE_STOPPED, 0, 0);
    }
    DebugOutput(std::string_view("CServiceModule::RUN  OUT \n"));
}

// ---------------------------------------------------------------- entry point

namespace {

// Links the class identifier to its implementation. Init() passes this table to the base class,
// whose registration and class-object calls work from it.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_CPathMgmt, CPathMgmt)
END_OBJECT_MAP()

}  // namespace

_ATL_OBJMAP_ENTRY* ServiceObjectMap() { return ObjectMap; }

// Registration commands return their HRESULT as the exit code and do not start the server. Without
// a command the program runs until Run() has finished its shut-down.
int wWinMain(const std::u16string& commandLine) {
    CServiceModule& m = Module();
    m.Init(ServiceObjectMap(), &LIBID_TarnwellLib);
    m.SetServiceFlag(true);
    // Done before the server can start, so the interface can be marshalled when the first client
    // connects.
    RegisterPathMgmtMarshaller();

    switch (ParseCommandLine(commandLine)) {
    case Command::UnregServer: {
        const HRESULT hr = m.UnregisterServer();
        if (SUCCEEDED(hr)) DebugOutput(std::string_view("******* Tarnwell UnregServer Succeeded********* \n"));
        return static_cast<int>(hr);
    }
    // Registers without LocalService, so the next normal start runs as a local server that ends
    // with its last client.
    case Command::RegServer: {
        const HRESULT hr = m.RegisterServer(TRUE, FALSE);
        if (SUCCEEDED(hr)) DebugOutput(std::string_view("******* Tarnwell RegServer Succeeded********* \n"));
        return static_cast<int>(hr);
    }
    case Command::Service: {
        const HRESULT hr = m.RegisterServer(TRUE, TRUE);
        if (SUCCEEDED(hr))
            DebugOutput(std::string_view("******* Tarnwell Register as a Service  Succeeded********* \n"));
        return static_cast<int>(hr);
    }
    case Command::None:
        break;
    }

    HKEY appIds = nullptr, key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CLASSES_ROOT, kAppIdKey, 0, KEY_READ, &appIds);
    // A program that was never registered has no such key and exits with the Win32 error, for
    // example 2 for a key that is not found.
    if (status != ERROR_SUCCESS) return static_cast<int>(status);
    status = RegOpenKeyExW(appIds, kAppId, 0, KEY_READ, &key);
    RegCloseKey(appIds);
    if (status != ERROR_SUCCESS) return static_cast<int>(status);
    WCHAR value[MAX_PATH] = {};
    // Holds back one unit so that the zeroed buffer always ends in a terminator: 260 units are 520
    // bytes, of which 518 may be filled.
    DWORD bytes = sizeof value - sizeof(WCHAR);
    DWORD type = 0;
    // Only a successful read counts; the value's content is not examined. The value is present
    // after a registration as a service, and start() and Unlock() act on the flag.
    m.SetServiceFlag(RegQueryValueExW(key, u"LocalService", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes) ==
                     ERROR_SUCCESS);
    RegCloseKey(key);

    m.start();
    return static_cast<int>(m.ExitCode());
}

}  // namespace tarnwell
