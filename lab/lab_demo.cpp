// lab-demo: what the system does so far, shown with the operator's tool.
//
// Starts the default lab in a temporary folder, shows each host's event
// log (the driver's start), restarts a host (the driver unloads and starts
// again) and stops the lab. Each step prints the command it runs and what
// the command printed, and checks that the lines it is there to show are
// there; the demo fails loudly when one is missing.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "lab/description.h"
#include "lab/process.h"

namespace {

const std::string kInitialized = "Kaldo DSM version 3.4.35384.2230 successfully initialized.";
const std::string kUnloaded = "Kaldo DSM unloaded.";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Demo {
public:
    explicit Demo(std::string dir) : dir_(std::move(dir)), lab_(lab::ProgramFolder() + "/lab") {}

    // Runs `lab ARGS --dir DIR`, shows it, and returns what it printed.
    std::string Lab(const std::string& title, std::vector<std::string> args) {
        std::cout << "\n== " << title << "\n$ lab";
        for (const auto& a : args) std::cout << " " << a;
        std::cout << "\n" << std::flush;
        args.insert(args.begin(), lab_);
        args.insert(args.end(), {"--dir", dir_});
        const lab::ProcessResult r = lab::RunProcess(args);
        std::cout << r.out << r.err << std::flush;
        if (r.exitCode != 0) Fail("'lab " + args[1] + "' ended with exit code " + std::to_string(r.exitCode));
        return r.out;
    }

    void Expect(bool ok, const std::string& what) {
        if (!ok) Fail("expected " + what);
    }

    [[noreturn]] void Fail(const std::string& why) {
        std::cout << "\ndemo: FAILED: " << why << "\n";
        lab::RunProcess({lab_, "stop", "--dir", dir_});
        Cleanup();
        std::exit(1);
    }

    void Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
    std::string lab_;
};

}  // namespace

int main() {
    char templ[] = "/tmp/kaldo-demo-XXXXXX";
    if (!mkdtemp(templ)) {
        std::perror("lab-demo: mkdtemp");
        return 1;
    }
    const std::string dir = templ;
    Demo demo(dir);
    std::cout << "The default lab: one Windows host with two Fibre Channel HBA ports and an iSCSI\n"
                 "initiator, the partner storage systems korvel-a and korvel-b, three LUNs.\n"
                 "Lab folder: "
              << dir << "\n";

    demo.Lab("Start the lab (labd boots every host and loads the driver)", {"start"});
    demo.Lab("The hosts", {"hosts"});

    for (const auto& host : lab::DefaultDescription().hosts) {
        const std::string events = demo.Lab("Events of " + host.name + ": the driver started", {"events", host.name});
        demo.Expect(Count(events, kInitialized) == 1, "one \"" + kInitialized + "\" event");
    }

    const std::string first = lab::DefaultDescription().hosts.front().name;
    demo.Lab("Restart " + first + " (the driver unloads, the host saves its registry and event log)",
             {"restart", first});
    const std::string events = demo.Lab("Events of " + first + " after the restart", {"events", first});
    const size_t unloaded = events.find(kUnloaded);
    demo.Expect(unloaded != std::string::npos, "the event \"" + kUnloaded + "\"");
    demo.Expect(events.find(kInitialized, unloaded) != std::string::npos, "a new start after the unload");
    demo.Expect(Count(events, kInitialized) == 2, "both starts kept across the restart");

    demo.Lab("Stop the lab", {"stop"});
    demo.Cleanup();
    std::cout << "\nDemo complete.\n";
    return 0;
}
