/*
 * Starts the COM servers that class activation on a lab host asks for. The constructor hooks a
 * launcher into every host's class table; an activation then either has the host's service control
 * manager start a service or forks and executes a program of the lab. The process IDs of started
 * programs are kept under a mutex, collected when they exit, and ended by the destructor. Services
 * are not tracked here.
 */
#include "lab/daemon/com_launch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "host/binding.h"
#include "nt/ntdef.h"
#include "win32/winsvc.h"

namespace lab {

namespace {

// The host's service control manager starts the service, with the AppID's
// ServiceParameters as its arguments, as COM asks it to.
HRESULT StartServiceForActivation(Host& host, const std::u16string& service, const std::u16string& parameters) {
    host::HostScope scope(&host.binding());
    std::vector<std::u16string> words;
    // Splits at blanks and skips empty pieces: "-a  b" with two blanks gives "-a" and "b". Without
    // a further blank, find returns npos, which min turns into the end of the text. Quotes have no
    // special meaning.
    for (size_t at = 0; at < parameters.size();) {
        const size_t end = std::min(parameters.find(u' ', at), parameters.size());
        if (end > at) words.push_back(parameters.substr(at, end - at));
        at = end + 1;
    }
    std::vector<LPCWSTR> args;
    // These pointers lead into the strings of words, which must stay unchanged until StartServiceW
    // returns.
    for (const auto& w : words) args.push_back(w.c_str());
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    SC_HANDLE handle = OpenServiceW(manager, service.c_str(), SERVICE_START);
    // The error is saved at once, because closing the handles afterwards could overwrite the last
    // error.
    DWORD error = handle == nullptr ? GetLastError() : ERROR_SUCCESS;
    if (handle != nullptr && !StartServiceW(handle, static_cast<DWORD>(args.size()), args.empty() ? nullptr : args.data()))
        error = GetLastError();
    if (handle != nullptr) CloseServiceHandle(handle);
    CloseServiceHandle(manager);
    // Running already: its class objects are on their way.
    if (error == ERROR_SUCCESS || error == ERROR_SERVICE_ALREADY_RUNNING) return S_OK;
    return HRESULT_FROM_WIN32(static_cast<int32_t>(error));
}

}  // namespace

ComLauncher::ComLauncher(Lab& lab, std::filesystem::path labDir, std::filesystem::path buildDir)
    : lab_(lab), dir_(std::move(labDir)), buildDir_(std::move(buildDir)) {
    startService = StartServiceForActivation;
    for (const auto& h : lab_.hosts()) {
        Host* host = h.get();
        // The hook holds this object and a plain host pointer, so the destructor must remove it
        // before the object goes away.
        host->comClasses().launcher = [this, host](const com::HostClasses::Launch& launch) {
            return Start(*host, launch);
        };
    }
}

// The hooks go first, so that later activations no longer reach this object. The children then get
// SIGTERM and two seconds to exit, checked every 20 ms, before the rest are killed.
ComLauncher::~ComLauncher() {
    for (const auto& h : lab_.hosts()) h->comClasses().launcher = nullptr;
    std::lock_guard g(mu_);
    // Exited children are collected before signalling, since a collected process ID may be reused
    // and must no longer be in the list.
    ReapLocked();
    for (pid_t pid : children_) kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!children_.empty() && std::chrono::steady_clock::now() < deadline) {
        ReapLocked();
        if (!children_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : children_) {
        kill(pid, SIGKILL);
        // This wait may block, as SIGKILL cannot be caught or ignored.
        waitpid(pid, nullptr, 0);
    }
}

// The caller must hold the mutex. With WNOHANG, waitpid returns 0 for a child still running, which
// keeps it in the list; its own ID means it has exited and is now collected.
void ComLauncher::ReapLocked() {
    std::erase_if(children_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; });
}

// An empty program in the result means that nothing executable was found. A program table that
// throws is logged and treated the same way.
ImageCommand ComLauncher::CommandOf(const std::u16string& command) const {
    ImageCommand c = ParseImagePath(nt::Narrow(command));
    std::optional<std::filesystem::path> program;
    try {
        program = ProgramTable::ForLab(buildDir_, dir_).Find(c.program);
    } catch (const std::exception& e) {
        std::cerr << "labd: " << e.what() << std::endl;
    }
    if (!program || ::access(program->c_str(), X_OK) != 0) program.reset();
    c.program = program ? program->string() : std::string();
    return c;
}

// Success means the service start was accepted or the fork worked, not that class objects are
// registered. A failed exec shows only as the child's exit code 127.
HRESULT ComLauncher::Start(Host& host, const com::HostClasses::Launch& launch) {
    if (!launch.service.empty()) {
        if (!startService) {
            std::cerr << "labd: host " << host.name() << ": class " << nt::Narrow(com::GuidText(launch.clsid))
                      << " is a service (" << nt::Narrow(launch.service)
                      << "), and this lab has no service control manager to start it" << std::endl;
            return CO_E_SERVER_EXEC_FAILURE;
        }
        return startService(host, launch.service, launch.serviceParameters);
    }
    const ImageCommand command = CommandOf(launch.command);
    if (command.program.empty()) {
        std::cerr << "labd: host " << host.name() << ": no program of the lab for LocalServer32 \""
                  << nt::Narrow(launch.command) << "\"" << std::endl;
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // The child's environment, made before the fork: labd's, with the host's LAB_* values.
    std::vector<std::string> env = {"LAB_SOCKET=" + (dir_ / "labd.sock").string(), "LAB_DIR=" + dir_.string(),
                                    "LAB_HOST=" + host.name()};
    // labd's own values of these three variables are left out, so each name appears once, with
    // this host's value.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("LAB_SOCKET=") && !entry.starts_with("LAB_DIR=") && !entry.starts_with("LAB_HOST="))
            env.emplace_back(entry);
    }
    std::vector<char*> envp;
    // The pointer arrays refer to the strings' own storage, so env and args must not change once
    // they are filled. Each array ends with a null pointer, as execve requires.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {command.program};
    args.insert(args.end(), command.args.begin(), command.args.end());
    // COM passes this switch to a local server it starts for activation.
    args.emplace_back("-Embedding");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The lock covers both the fork and the entry in the list, so the destructor cannot miss a
    // child in between.
    std::lock_guard g(mu_);
    ReapLocked();
    const pid_t pid = fork();
    if (pid < 0) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    if (pid == 0) {
        // The child: only async-signal-safe calls until exec.
        sigset_t none;
        // The signal mask survives both fork and exec. Without this reset, a SIGTERM blocked in
        // the calling thread would stay blocked in the program.
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        // Nothing of labd's (its socket, its connections) goes with it.
        close_range(3, ~0u, 0);
        execve(argv[0], argv.data(), envp.data());
        // _exit, unlike exit, does not run labd's exit handlers or flush its copied stdio buffers
        // in the child.
        _exit(127);
    }
    children_.push_back(pid);
    return S_OK;
}

}  // namespace lab
