/*
 * Turns a command line into one action, carries it out through the library or the registry, and
 * gives the program's exit code. Run parses the tokens with a table of state transitions and then
 * dispatches. An install or uninstall first looks for a pending-restart mark in the registry,
 * calls the library, and on success leaves that mark for later runs; the legacy uninstall neither
 * looks for it nor leaves it. The restart flag the library sets travels back to Run, which prints
 * the advice and records the flag for the service.
 */
#include "pellix.h"

#include <array>
#include <optional>

#include "registry/winreg.h"

namespace pellix {

namespace {

constexpr char16_t kRunOnceKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
// Windows removes RunOnce values when it processes them at a logon, so the mark normally goes away
// after the restart; ClearPending removes it by hand.
constexpr char16_t kPendingValue[] = u"MPIOPendingReboot";
constexpr char16_t kTarnwellKey[] = u"SYSTEM\\CurrentControlSet\\Services\\Tarnwell";

std::string Lower(std::string_view s) {
    std::string out(s);
    // ASCII letters alone are folded; the bytes of UTF-8 characters stay as they are.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The option grammar: from a state, a token (compared without regard to
// case; null: any token) leads to a state and sets an action or takes the
// token as the directory. The uninstall qualifiers follow -u alone; the
// checks, -x and -? take nothing after them.
enum State { kStart, kInstall, kDirectory, kUninstall, kCheck, kFinal, kError };

struct Rule {
    State from;
    const char* token;
    State to;
    Action action;  // None: keeps the action
    bool takesDirectory;
};

// The first matching rule wins. "-i -d X" goes kStart, kInstall, kDirectory and back to kInstall
// with X as the directory. The qualifiers stay in kUninstall, so several can follow and the last
// one decides: "-u -l -m" ends as UninstallAll.
constexpr Rule kGrammar[] = {
    {kStart, "-i", kInstall, Action::Install, false},
    {kStart, "-u", kUninstall, Action::Uninstall, false},
    {kStart, "-c", kCheck, Action::LegacyCheck, false},
    {kStart, "-o", kCheck, Action::ModuleCheck, false},
    {kStart, "-p", kCheck, Action::MpioCheck, false},
    {kStart, "-x", kFinal, Action::ClearPending, false},
    {kStart, "-?", kFinal, Action::Help, false},
    {kInstall, "-d", kDirectory, Action::None, false},
    {kDirectory, nullptr, kInstall, Action::None, true},
    {kUninstall, "-l", kUninstall, Action::LegacyUninstall, false},
    {kUninstall, "-m", kUninstall, Action::UninstallAll, false},
    {kUninstall, "-mf", kUninstall, Action::UninstallAllForced, false},
};

// The states in which the command line is whole.
bool Complete(State s) { return s == kInstall || s == kUninstall || s == kCheck || s == kFinal; }


}  // namespace

Command ParseCommandLine(const std::vector<std::string>& args) {
    Command c;
    // No arguments is a syntax error, so Run prints the usage.
    State state = args.empty() ? kError : kStart;
    for (const std::string& token : args) {
        if (state == kError) break;
        const std::string t = Lower(token);
        // Handled before the grammar, so -q can stand between other tokens, even between -d and
        // its directory. It doesn't change the state: "-q" alone ends in kStart, which is not
        // complete.
        if (t == "-q") {
            c.banner = false;
            continue;
        }
        const Rule* rule = nullptr;
        for (const Rule& r : kGrammar)
            if (r.from == state && (!r.token || t == r.token)) {
                rule = &r;
                break;
            }
        if (!rule) {
            state = kError;
            break;
        }
        if (rule->takesDirectory) {
            // Taken from the token itself, since t is already in lower case.
            std::u16string dir = nt::Widen(token);
            // The directory and its terminator fit in MAX_PATH, or the line is refused.
            if (dir.empty() || dir.size() >= MAX_PATH) {
                state = kError;
                break;
            }
            c.directory = std::move(dir);
        }
        if (rule->action != Action::None) c.action = rule->action;
        state = rule->to;
    }
    // A line that stops after "-i -d" ends in kDirectory and is refused. The action may be set
    // even so, so callers must look at syntaxError first.
    c.syntaxError = !Complete(state);
    return c;
}

void Pellix::Usage(bool syntaxLine) {
    if (syntaxLine) Print("\nIncorrect command syntax.\n");
    Print("\nUse the following command syntax:\n\n");
    Print("\tpellix -i [ -d <directory> ] \tInstalls Data Kaldo(R) DSM and MPIO device drivers\n\n");
    Print("\tpellix -u \tUninstalls Data Kaldo(R) DSM device drivers\n\n");
    Print("\tpellix -u -l \tUninstalls Legacy VREXDSM device driver\n\n");
    Print("\tpellix -c\tChecks if Legacy VREXDSM device driver is installed\n\n");
    Print("\tpellix -o\tChecks if the ZANTOR device driver is installed\n\n");
    Print("\tpellix -p\tChecks if the MPIO device drivers are installed\n\n");
    Print("\tpellix -?\tHelp\n");
}

bool Pellix::IsRebootPending() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    // Just the value's existence counts; its data isn't read.
    const bool pending = RegQueryValueExW(key, kPendingValue, nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    RegCloseKey(key);
    if (pending) {
        Print("\nThis command cannot be run right now as there is already a pending reboot.");
        Print("\n\nPlease reboot and try the command later.\n");
    }
    return pending;
}

void Pellix::SetRebootPending() {
    HKEY key = nullptr;
    // Creates the key when it is missing and opens it otherwise.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    // One blank, with its terminator.
    static constexpr char16_t kBlank[] = u" ";
    // The size is in bytes: 4, for two UTF-16 units.
    RegSetValueExW(key, kPendingValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(kBlank), sizeof kBlank);
    RegCloseKey(key);
}

int Pellix::InstallOrUninstall(const Command& c, INT* restart, bool* calledLibrary) {
    const bool legacy = c.action == Action::LegacyUninstall;
    // Returns before calledLibrary is set, so a refused run leaves the service's restart value as
    // it was.
    if (!legacy && IsRebootPending()) return kExitRestartPending;
    const char* what = "Uninstall";
    INT r = 0;
    *calledLibrary = true;
    switch (c.action) {
        case Action::Install:
            Print("Installing drivers ... ");
            what = "Installation";
            // Null makes the library use the current directory.
            r = library_.Install(c.directory.empty() ? nullptr : c.directory.c_str(), restart);
            break;
        case Action::Uninstall:
            Print("Uninstalling drivers, please wait ... ");
            r = library_.Uninstall(0, 0, 0, restart);
            break;
        case Action::LegacyUninstall:
            Print("Uninstalling Legacy drivers, please wait ... ");
            what = "Legacy Uninstall";
            r = library_.Uninstall(1, 0, 0, restart);
            break;
        // UninstallAll and UninstallAllForced end here, as Run passes in no other action without a
        // case above.
        default:
            Print("Uninstalling all drivers, please wait ... ");
            r = library_.Uninstall(0, 1, c.action == Action::UninstallAllForced ? 1 : 0, restart);
            break;
    }
    // A failed call leaves no pending mark, so the command can be tried again at once. The
    // library's code becomes the exit code.
    if (r != 0) {
        Print("ERROR!\n" + std::string(what) + " has failed with error " + std::to_string(r) + ".\n");
        return r;
    }
    if (!legacy) SetRebootPending();
    Print("finished.\n");
    return 0;
}

int Pellix::Check(Action action) {
    struct Texts {
        const char* opening;
        const char* absent;
        const char* present;
    };
    static constexpr Texts kLegacy = {"Checking for installed Legacy drivers, please wait ... ",
                                      "\nNo Legacy drivers were found.\n", "\nFound installed Legacy Driver.\n"};
    static constexpr Texts kModule = {"Checking for installed ZANTOR drivers, please wait ... ",
                                      "\nNo ZANTOR drivers were found.\n", "\nFound installed ZANTOR Driver.\n"};
    static constexpr Texts kMpio = {"Checking for installed MPIO drivers, please wait ... ",
                                    "\nNo MPIO drivers were found.\n", "\nFound MPIO drivers.\n"};
    const Texts& t = action == Action::LegacyCheck ? kLegacy : action == Action::ModuleCheck ? kModule : kMpio;
    Print(t.opening);
    // The library answers 1 for gone, while the exit code is 1 for present, hence the turn below.
    const INT removed = action == Action::LegacyCheck   ? library_.LegacyRemoved()
                        : action == Action::ModuleCheck ? library_.ModuleRemoved()
                                                        : library_.MpioRemoved();
    Print(removed ? t.absent : t.present);
    return removed ? 0 : 1;
}

int Pellix::ClearPending() {
    Print("\nClearing MPIO Pending Reboot flag.");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRunOnceKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
        Print("Unable to find key.\n");
        return 1;
    }
    // The result isn't looked at: a mark that was never set still gives 0.
    RegDeleteValueW(key, kPendingValue);
    RegCloseKey(key);
    return 0;
}

int Pellix::Run(const std::vector<std::string>& args) {
    const Command c = ParseCommandLine(args);
    if (c.banner || args.empty()) {
        Print("\n");
        Print("Data Kaldo(R) DSM for Windows(R) MPIO Installation Utility 3.4.35468.1335\n");
        Print("\n");
    }
    // Must start at 0, because the library sets the flag to 1 but never clears it.
    INT restart = 0;
    int exitCode = 0;
    bool calledLibrary = false;
    if (c.syntaxError) {
        Usage(true);
        exitCode = kExitSyntax;
    } else {
        switch (c.action) {
            case Action::Install:
            case Action::Uninstall:
            case Action::LegacyUninstall:
            case Action::UninstallAll:
            case Action::UninstallAllForced:
                exitCode = InstallOrUninstall(c, &restart, &calledLibrary);
                break;
            case Action::LegacyCheck:
            case Action::ModuleCheck:
            case Action::MpioCheck:
                exitCode = Check(c.action);
                break;
            case Action::ClearPending:
                exitCode = ClearPending();
                break;
            // Help ends here with exit code 0; None can't, since it comes with a syntax error.
            default:
                Usage(false);
                break;
        }
    }
    if (restart) Print("\nYou should reboot your machine now.\n");
    // What the last install or uninstall asked for stays until the next one:
    // a check or a refused run asks for nothing. The service's key belongs
    // to its installation; without it there is nobody to read the value.
    if (calledLibrary) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTarnwellKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            // A 0 is written too, which replaces an earlier run's 1. This happens after a failed
            // call as well, since calledLibrary is set before the call.
            const DWORD value = restart ? 1 : 0;
            RegSetValueExW(key, u"DriverRequiredReboot", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
            RegCloseKey(key);
        }
    }
    return exitCode;
}

}  // namespace pellix
