// The program's module: one executable that is a Windows service or a COM
// local server and serves the one class CPathMgmt either way.
//
// wWinMain reads the command line ("RegServer", "UnregServer",
// "Service"), else decides the mode from LocalService of the AppID and
// calls start: the service dispatcher, which fails with 1063 in a process
// the manager did not start, and then the program runs as a local server.
// Run is the whole life of the server: start-up with its checkpoints, the
// message loop that carries every COM call, shut-down.
//
// Two threads in service mode: the dispatcher's (main) thread, which runs
// the control handler, and the service thread, which runs Run and owns the
// apartment. They share the stop request, the run thread and the
// checkpoint counter under one lock, so a stop that arrives before the
// message loop starts ends the loop before it waits.
#pragma once

#include <mutex>
#include <string>

#include "com/atlbase.h"
#include "debuglog.h"
#include "pathmgmt_impl.h"
#include "quillon/quillon.h"
#include "win32/winsvc.h"

namespace tarnwell {

class CServiceModule : public com::atl::CComModule, public ModuleHooks {
public:
    void Init(_ATL_OBJMAP_ENTRY* objectMap, const GUID* libid);
    // The end of the process: the event source and the debug log go while
    // the platform's tables they live in are still there.
    void Term();
    HRESULT RegisterServer(BOOL registerTypeLib, BOOL asService);
    HRESULT UnregisterServer();
    bool Install();
    bool Uninstall();
    bool IsInstalled();
    void start();
    void ServiceMain(DWORD argc, LPWSTR* argv);
    DWORD HandlerEx(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);
    void SetStatus(DWORD state, DWORD checkpoint, DWORD waitHint);
    void Run();
    LONG Lock() override { return CComModule::Lock(); }
    LONG Unlock() override;
    static void AppendOSDescription(std::u16string& text);

    // ModuleHooks
    void LogEvent(WORD type, WORD category, DWORD eventId, WORD count, const WCHAR** strings) override;
    bool IsDsmInstalled() const override { return dsmInstalled_ != 0; }

    void SetServiceFlag(bool service) { service_ = service; }
    bool ServiceFlag() const { return service_; }
    DWORD ExitCode() const { return status_.dwWin32ExitCode; }
    const std::u16string& ServiceName() const { return serviceName_; }

private:
    void ShowMessage(const char* text) const;
    // Raises the checkpoint and reports start pending.
    void Checkpoint();
    void PostQuitToRunThread();

    std::u16string serviceName_;
    std::u16string displayName_;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    SERVICE_STATUS status_{};
    CEventLogSource eventSource_;
    BOOLEAN dsmInstalled_ = FALSE;
    bool libraryInitialised_ = false;
    _DRIVER_VERSION versions_[DSM_VERSION_ENTRIES] = {};

    // Shared by the handler and Run.
    std::mutex mu_;
    DWORD runThread_ = 0;
    DWORD checkpoint_ = 0;
    bool service_ = false;
    bool stopRequested_ = false;
    bool loopRunning_ = false;
};

CServiceModule& Module();

// The object map of the program: CPathMgmt.
_ATL_OBJMAP_ENTRY* ServiceObjectMap();

// The program: the command line is the text after the program's name.
int wWinMain(const std::u16string& commandLine);

}  // namespace tarnwell
