// The console program of a lab host: the console served on a local port
// until the user interrupts it.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "channel/channel.h"
#include "com/objbase.h"
#include "mmc/web.h"
#include "win32/winbase.h"

namespace mmc::web {

namespace {

constexpr const char* kUsage = "usage: mmc-console [--port N] [--computer NAME]...\n";

// A help file as the host has it ("C:\...\x.chm" lies in the host's folder).
std::optional<std::string> ReadHostFile(const std::u16string& path) {
    try {
        const channel::Json r = channel::Call("win32.ReadFile", {{"path", nt::Narrow(path)}});
        return r.value("text", std::string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

int ConsoleProgramMain(int argc, char** argv, const ProgramHooks& hooks) {
    int port = kDefaultPort;
    std::vector<std::u16string> computers;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--port" || a == "--computer") && i + 1 < argc) {
            const std::string v = argv[++i];
            if (a == "--computer") {
                if (v.empty()) {
                    std::cerr << "mmc-console: --computer needs a host's name\n" << kUsage;
                    return 2;
                }
                computers.push_back(nt::Widen(v));
                continue;
            }
            if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(v) > 65535) {
                std::cerr << "mmc-console: the port must be a number from 0 to 65535\n" << kUsage;
                return 2;
            }
            port = std::stoi(v);
        } else {
            std::cerr << "mmc-console: unexpected argument " << a << "\n" << kUsage;
            return 2;
        }
    }

    // The signals that end the program are taken by this thread alone
    // (every thread started below inherits the mask).
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A browser that goes away mid-answer must not end the program.
    signal(SIGPIPE, SIG_IGN);

    // The lab says itself on standard error when it cannot be reached.
    std::string host = channel::DefaultHostName();
    WCHAR name[256];
    DWORD size = 256;
    if (GetComputerNameW(name, &size)) host = nt::Narrow(std::u16string_view(name, size));

    ServerOptions options;
    options.console.otherComputers = computers;
    options.console.readHelpFile = [read = hooks.readHelpFile](const std::u16string& path) {
        std::optional<std::string> text = read ? read(path) : std::nullopt;
        return text ? text : ReadHostFile(path);
    };
    options.computer = host;
    options.threadStart = [before = hooks.beforeOpen] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (before) before();
    };
    options.threadEnd = [after = hooks.afterClose] {
        if (after) after();
        CoUninitialize();
    };
    Server server(options);
    std::string error;
    if (!server.Start(port, &error)) {
        std::cerr << "mmc-console: " << error << "\n";
        return 1;
    }
    std::cout << "The console of " << (host.empty() ? "the lab's first host" : host) << " is at http://127.0.0.1:"
              << server.Port() << "/ (Ctrl-C stops it)" << std::endl;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.Stop();
    std::cout << "Console stopped." << std::endl;
    return 0;
}

}  // namespace mmc::web
