// How labd starts the server of a COM class that no process serves yet:
// a local server (HKCR\CLSID\{clsid}\LocalServer32) as a process of the
// host, with "-Embedding" as COM passes it, and a service (the AppID's
// LocalService) through the host's service control manager.
//
// A LocalServer32 text names the program (quoted, or up to the first
// blank); it must be the absolute path of a program file of this machine,
// as a lab program's registration writes it. The process gets LAB_SOCKET,
// LAB_DIR and LAB_HOST of its host. Starting services is `startService`:
// unset (no service control manager in this lab), such a class is
// CO_E_SERVER_EXEC_FAILURE.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "com/remoting.h"
#include "lab/hosts/lab.h"

namespace lab {

class ComLauncher {
public:
    // Sets the launcher of every host of the lab.
    ComLauncher(Lab& lab, std::filesystem::path labDir);
    // Ends the servers it started that still run (SIGTERM, then SIGKILL
    // after two seconds) and waits for them.
    ~ComLauncher();
    ComLauncher(const ComLauncher&) = delete;
    ComLauncher& operator=(const ComLauncher&) = delete;

    // Starts a service of a host for activation: S_OK once it is starting.
    std::function<HRESULT(Host& host, const std::u16string& service, const std::u16string& parameters)> startService;

    // The program a LocalServer32 text names, or empty.
    static std::string ProgramOf(const std::u16string& command);

private:
    HRESULT Start(Host& host, const com::HostClasses::Launch& launch);
    void ReapLocked();

    Lab& lab_;
    std::filesystem::path dir_;
    std::mutex mu_;
    std::vector<pid_t> children_;
};

}  // namespace lab
