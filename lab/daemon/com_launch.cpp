#include "lab/daemon/com_launch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "nt/ntdef.h"

namespace lab {

ComLauncher::ComLauncher(Lab& lab, std::filesystem::path labDir) : lab_(lab), dir_(std::move(labDir)) {
    for (const auto& h : lab_.hosts()) {
        Host* host = h.get();
        host->comClasses().launcher = [this, host](const com::HostClasses::Launch& launch) {
            return Start(*host, launch);
        };
    }
}

ComLauncher::~ComLauncher() {
    for (const auto& h : lab_.hosts()) h->comClasses().launcher = nullptr;
    std::lock_guard g(mu_);
    ReapLocked();
    for (pid_t pid : children_) kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!children_.empty() && std::chrono::steady_clock::now() < deadline) {
        ReapLocked();
        if (!children_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : children_) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void ComLauncher::ReapLocked() {
    std::erase_if(children_, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == pid; });
}

std::string ComLauncher::ProgramOf(const std::u16string& command) {
    std::u16string text = command;
    while (!text.empty() && text.front() == u' ') text.erase(text.begin());
    std::u16string program;
    if (!text.empty() && text.front() == u'"') {
        const size_t end = text.find(u'"', 1);
        if (end == std::u16string::npos) return {};
        program = text.substr(1, end - 1);
    } else {
        program = text.substr(0, text.find(u' '));
    }
    const std::string path = nt::Narrow(program);
    std::error_code ec;
    if (path.empty() || path.front() != '/' || !std::filesystem::is_regular_file(path, ec)) return {};
    if (access(path.c_str(), X_OK) != 0) return {};
    return path;
}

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
    const std::string program = ProgramOf(launch.command);
    if (program.empty()) {
        std::cerr << "labd: host " << host.name() << ": no program of the lab for LocalServer32 \""
                  << nt::Narrow(launch.command) << "\"" << std::endl;
        return CO_E_SERVER_EXEC_FAILURE;
    }
    // The child's environment, made before the fork: labd's, with the host's LAB_* values.
    std::vector<std::string> env = {"LAB_SOCKET=" + (dir_ / "labd.sock").string(), "LAB_DIR=" + dir_.string(),
                                    "LAB_HOST=" + host.name()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!entry.starts_with("LAB_SOCKET=") && !entry.starts_with("LAB_DIR=") && !entry.starts_with("LAB_HOST="))
            env.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string embedding = "-Embedding";
    std::string path = program;
    char* argv[] = {path.data(), embedding.data(), nullptr};
    std::lock_guard g(mu_);
    ReapLocked();
    const pid_t pid = fork();
    if (pid < 0) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    if (pid == 0) {
        // The child: only async-signal-safe calls until exec.
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    children_.push_back(pid);
    return S_OK;
}

}  // namespace lab
