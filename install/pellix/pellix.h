// Pellix: the console program that installs, removes and checks the
// multipath components through Selvane. One Pellix object per run; its
// output and the library it calls are interfaces, so that tests can see
// both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "selvane/selvane.h"

namespace pellix {

// Exit codes of a run that did not get to the library (the library's own
// codes are Windows error codes, and 1 for a failed uninstall step); both
// fit the 8 bits a shell sees.
inline constexpr int kExitSyntax = 64;          // the usage was printed
inline constexpr int kExitRestartPending = 75;  // an earlier run's restart is pending

enum class Action {
    None = 0,
    Install = 1,
    Uninstall = 2,
    LegacyUninstall = 3,
    UninstallAll = 4,
    UninstallAllForced = 5,
    LegacyCheck = 6,
    ModuleCheck = 7,
    MpioCheck = 8,
    ClearPending = 9,
    Help = 10,
};

// What a command line asks for.
struct Command {
    Action action = Action::None;
    bool syntaxError = true;
    bool banner = true;
    std::u16string directory;  // the -d value; only after -i
};
Command ParseCommandLine(const std::vector<std::string>& args);

class Output {
public:
    virtual ~Output() = default;
    virtual void Write(std::string_view text) = 0;
};

// The library's exports, as Pellix calls them.
class Library {
public:
    virtual ~Library() = default;
    virtual INT Install(LPCWSTR directory, INT* restart) { return InstallW(nullptr, directory, restart); }
    virtual INT Uninstall(INT legacy, INT all, INT force, INT* restart) {
        return UninstallW(nullptr, nullptr, legacy, all, force, restart);
    }
    virtual INT LegacyRemoved() { return LegacyDriversRemoved(); }
    virtual INT ModuleRemoved() { return NewDriversRemoved(); }
    virtual INT MpioRemoved() { return MpioDriversRemoved(); }
};

class Pellix {
public:
    Pellix(Output& out, Library& library) : out_(out), library_(library) {}
    // The whole run; its exit code.
    int Run(const std::vector<std::string>& args);

private:
    void Print(std::string_view text) { out_.Write(text); }
    void Usage(bool syntaxLine);
    bool IsRebootPending();
    void SetRebootPending();
    int InstallOrUninstall(const Command& c, INT* restart, bool* calledLibrary);
    int Check(Action action);
    int ClearPending();

    Output& out_;
    Library& library_;
};

}  // namespace pellix
