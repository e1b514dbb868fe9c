// Program side of a service's own calls: the dispatcher, the control
// handler and the status reports.
//
// The manager starts a service's process with LAB_SERVICE_TOKEN in its
// environment; the dispatcher takes it (so no child of the service inherits
// it) and presents it on a connection of its own ("svc.connect"), then waits
// there for controls ("svc.wait"), answering each with the handler's result
// on its next wait. A process started any other way has no token, and the
// dispatcher fails as one that cannot reach its manager does. Status
// reports go on the process's ordinary connection ("svc.status").
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "internal.h"
#include "win32/winsvc.h"

using win32::detail::CallHost;
using win32::detail::Json;

namespace {

constexpr const char* kTokenVariable = "LAB_SERVICE_TOKEN";

// The one service this process runs.
struct ServiceProcess {
    std::mutex mu;
    bool dispatching = false;  // StartServiceCtrlDispatcherW has connected
    std::string token;
    LPHANDLER_FUNCTION_EX handler = nullptr;
    LPVOID context = nullptr;
};

ServiceProcess& Process() {
    static ServiceProcess p;
    return p;
}

SERVICE_STATUS_HANDLE StatusHandle() { return reinterpret_cast<SERVICE_STATUS_HANDLE>(&Process()); }

}  // namespace

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable) {
    if (!serviceTable || !serviceTable[0].lpServiceProc) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    ServiceProcess& p = Process();
    std::string token;
    {
        std::lock_guard lock(p.mu);
        if (p.dispatching) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        const char* t = std::getenv(kTokenVariable);
        if (!t || !*t) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        token = t;
        ::unsetenv(kTokenVariable);
    }
    try {
        auto connection = std::make_unique<channel::Connection>();
        Json start;
        try {
            start = connection->Call("svc.connect", {{"token", token}});
        } catch (const channel::CallError&) {
            SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
            return FALSE;
        }
        {
            std::lock_guard lock(p.mu);
            p.dispatching = true;
            p.token = token;
        }
        // argv[0] is the service's name, then the start's arguments.
        std::vector<std::u16string> texts;
        texts.push_back(nt::Widen(start.at("name").get<std::string>()));
        for (const auto& a : start.value("args", Json::array())) texts.push_back(nt::Widen(a.get<std::string>()));
        std::vector<LPWSTR> argv;
        for (auto& t : texts) argv.push_back(t.data());
        argv.push_back(nullptr);
        const LPSERVICE_MAIN_FUNCTIONW serviceMain = serviceTable[0].lpServiceProc;
        std::thread main([&] { serviceMain(static_cast<DWORD>(texts.size()), argv.data()); });

        // Controls until the service has stopped (or the manager is gone).
        try {
            Json wait = {{"token", token}};
            for (;;) {
                Json w = connection->Call("svc.wait", wait);
                wait = {{"token", token}};
                if (w.value("end", false)) break;
                if (!w.contains("control")) continue;
                LPHANDLER_FUNCTION_EX handler;
                LPVOID context;
                {
                    std::lock_guard lock(p.mu);
                    handler = p.handler;
                    context = p.context;
                }
                DWORD result = ERROR_CALL_NOT_IMPLEMENTED;
                if (handler) result = handler(w.at("control").get<DWORD>(), w.value("eventType", 0u), nullptr, context);
                wait["id"] = w.at("id");
                wait["result"] = result;
            }
        } catch (const std::exception&) {
            // The manager is gone: nothing will control the service any more.
        }
        main.join();
        return TRUE;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    } catch (const std::exception&) {
        SetLastError(ERROR_INVALID_DATA);
    }
    return FALSE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR /*serviceName: a process runs one service*/,
                                                    LPHANDLER_FUNCTION_EX handler, LPVOID context) {
    ServiceProcess& p = Process();
    std::lock_guard lock(p.mu);
    if (!p.dispatching) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    if (!handler) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    p.handler = handler;
    p.context = context;
    return StatusHandle();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status) {
    ServiceProcess& p = Process();
    std::string token;
    {
        std::lock_guard lock(p.mu);
        if (statusHandle != StatusHandle() || !p.handler) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        token = p.token;
    }
    if (!status || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    try {
        return CallHost("svc.status",
                        {{"token", token},
                         {"status",
                          {{"type", status->dwServiceType},
                           {"state", status->dwCurrentState},
                           {"controlsAccepted", status->dwControlsAccepted},
                           {"win32ExitCode", status->dwWin32ExitCode},
                           {"serviceExitCode", status->dwServiceSpecificExitCode},
                           {"checkPoint", status->dwCheckPoint},
                           {"waitHint", status->dwWaitHint}}}},
                        nullptr)
                   ? TRUE
                   : FALSE;
    } catch (const std::exception&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}
