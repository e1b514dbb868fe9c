// How labd starts the server of a COM class that no process serves yet:
// a local server (HKCR\CLSID\{clsid}\LocalServer32) as a process of the
// host, with "-Embedding" as COM passes it, and a service (the AppID's
// LocalService) through the host's service control manager.
//
// A LocalServer32 text names the program as a service's ImagePath does (a
// Windows path, quoted or ending in ".exe", then its arguments): the lab's
// program table maps it to a program of the build (the built-in entries and
// DIR/programs.json, lab/hosts/programs.h), as the service manager maps an
// ImagePath. The process gets the text's arguments, then "-Embedding", and
// LAB_SOCKET, LAB_DIR and LAB_HOST of its host; it keeps none of labd's
// descriptors beyond the standard three. Services are started with
// StartServiceW on the host's service control manager (`startService`,
// which a test may replace), with ServiceParameters as their arguments.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "com/remoting.h"
#include "lab/hosts/lab.h"
#include "lab/hosts/programs.h"

namespace lab {

class ComLauncher {
public:
    // Sets the launcher of every host of the lab; `buildDir` is the build's
    // top folder the program table's built-in entries are found from.
    ComLauncher(Lab& lab, std::filesystem::path labDir, std::filesystem::path buildDir);
    // Ends the servers it started that still run (SIGTERM, then SIGKILL
    // after two seconds) and waits for them.
    ~ComLauncher();
    ComLauncher(const ComLauncher&) = delete;
    ComLauncher& operator=(const ComLauncher&) = delete;

    // Starts a service of a host for activation: S_OK once it is starting.
    std::function<HRESULT(Host& host, const std::u16string& service, const std::u16string& parameters)> startService;

    // The program a LocalServer32 text names with its arguments; an empty
    // program when the table has none (or it is not an executable file).
    ImageCommand CommandOf(const std::u16string& command) const;

private:
    HRESULT Start(Host& host, const com::HostClasses::Launch& launch);
    void ReapLocked();

    Lab& lab_;
    std::filesystem::path dir_;
    std::filesystem::path buildDir_;
    std::mutex mu_;
    std::vector<pid_t> children_;
};

}  // namespace lab
