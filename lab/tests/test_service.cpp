// labsvc: a small service for the manager's tests, written as a Windows
// service is: the dispatcher, a control handler and status reports.
//
//   labsvc [--slow-start] [--hang-start] [--no-shutdown]
//
// It writes what happens to "labsvc.log" in its current folder (the host's
// folder), one line each: "main ARGS", "running", "control N", "stopped".
//   --slow-start   stays start pending (accepting stop and shutdown, its
//                  checkpoint rising every 100 ms) until the file "labsvc.go"
//                  exists in its folder;
//   --hang-start   reports start pending once (wait hint 500 ms) and never again;
//   --no-shutdown  does not accept the shutdown control.
// Control 200 makes the process end at once with exit status 3, without
// reporting a stop. Not started by the manager, it prints the dispatcher's
// error and ends with 63.
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "win32/winsvc.h"

namespace {

bool slowStart = false, hangStart = false, noShutdown = false;

std::mutex mu;
std::condition_variable wake;
bool stopAsked = false, dieAsked = false;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};

void Log(const std::string& line) {
    std::lock_guard lock(mu);
    std::ofstream("labsvc.log", std::ios::app) << line << "\n";
}

void Report(DWORD state, DWORD checkPoint, DWORD waitHint) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_STOPPED ? 0 : SERVICE_ACCEPT_STOP | (noShutdown ? 0 : SERVICE_ACCEPT_SHUTDOWN);
    status.dwCheckPoint = checkPoint;
    status.dwWaitHint = waitHint;
    SetServiceStatus(statusHandle, &status);
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
    Log("control " + std::to_string(control));
    std::lock_guard lock(mu);
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        stopAsked = true;
        Report(SERVICE_STOP_PENDING, 1, 5000);
        break;
    case SERVICE_CONTROL_INTERROGATE:
        SetServiceStatus(statusHandle, &status);
        break;
    case 200:
        dieAsked = true;
        break;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    wake.notify_all();
    return NO_ERROR;
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
    std::string args;
    for (DWORD i = 0; i < argc; ++i) args += (i ? " " : "") + nt::Narrow(argv[i]);
    Log("main " + args);
    statusHandle = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    if (!statusHandle) return;
    {
        std::unique_lock lock(mu);
        Report(SERVICE_START_PENDING, 1, 3000);
    }
    if (hangStart) {
        std::unique_lock lock(mu);
        Report(SERVICE_START_PENDING, 2, 500);
        wake.wait(lock, [] { return stopAsked || dieAsked; });
    }
    if (slowStart) {
        for (DWORD cp = 2; !std::filesystem::exists("labsvc.go") && cp < 300; ++cp) {
            std::unique_lock lock(mu);
            if (stopAsked) break;
            Report(SERVICE_START_PENDING, cp, 1000);
            wake.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    std::unique_lock lock(mu);
    if (!stopAsked) {
        // Logged first: a stop may reach the handler as soon as the report is in.
        lock.unlock();
        Log("running");
        lock.lock();
        if (!stopAsked) Report(SERVICE_RUNNING, 0, 0);
    }
    wake.wait(lock, [] { return stopAsked || dieAsked; });
    if (dieAsked) {
        lock.unlock();
        Log("dying");
        ::_exit(3);
    }
    Report(SERVICE_STOP_PENDING, 2, 5000);
    lock.unlock();
    Log("stopped");
    lock.lock();
    Report(SERVICE_STOPPED, 0, 0);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--slow-start")) slowStart = true;
        if (!std::strcmp(argv[i], "--hang-start")) hangStart = true;
        if (!std::strcmp(argv[i], "--no-shutdown")) noShutdown = true;
    }
    static WCHAR name[] = u"labsvc";
    const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) {
        std::printf("labsvc: StartServiceCtrlDispatcher failed with %u\n", GetLastError());
        return 63;
    }
    return 0;
}
