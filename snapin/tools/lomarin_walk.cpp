// Walks the console with the snap-in as a program of a lab host, headless,
// and prints what the console shows at each step. The demo and the
// end-to-end test drive it; a person can too:
//
//   LAB_DIR=... LAB_HOST=host1 lomarin-walk [--other HOST]... STEP...
//
// Steps, run in order (PATH: display texts joined by '/', as the console
// names scope items):
//   expand=PATH  collapse=PATH  select=PATH  row=TEXT|#N  refresh  help
//   menu=ITEM            a context-menu command ("Submenu/Item", no '&')
//   type=ID:TEXT         queued for the next dialog: type into control ID
//   press=ID             queued for the next dialog: press button ID
//   look                 queued for the next dialog: print it as shown
//   answer=N             queued answer for the next message box
//   show                 print the console's view
//   menu?                print the selection's context menu
//   stop-service=NAME    stop a service of this host and wait until it has
//
// The snap-in is registered on the host first. Message boxes are printed
// as they come. Exit status: 0 when every step was done, 1 when one
// failed (the walk stops there), 2 for a bad command line; what COM or the
// window system still holds at the end is printed and fails the walk.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/objbase.h"
#include "lomarin/lomarin.h"
#include "mmc/console.h"
#include "nt/ntdef.h"
#include "tarnwell/pathmgmt.h"
#include "win32/winsvc.h"

namespace {

std::string Hex(HRESULT hr) {
    char t[16];
    std::snprintf(t, sizeof t, "0x%08X", static_cast<unsigned>(hr));
    return t;
}

void PrintDialog(const mmc::DialogView& d) {
    std::cout << "  dialog \"" << nt::Narrow(d.caption) << "\"\n";
    for (const auto& c : d.controls) {
        if (c.text.empty()) continue;
        std::cout << "    [" << c.id << "] " << nt::Narrow(c.windowClass) << " \"" << nt::Narrow(c.text) << "\"\n";
    }
}

// Stops a service of this host through its manager; true once it reports
// stopped (bounded: 30 seconds of polls).
bool StopService(const std::u16string& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return false;
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    bool stopped = false;
    if (service != nullptr) {
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        for (int k = 0; k < 300 && !stopped; ++k) {
            stopped = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
            if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return stopped;
}

class Walk {
public:
    explicit Walk(mmc::Console& console) : c_(console) {}

    // One step; false when it failed.
    bool Run(const std::string& step) {
        std::cout << "> " << step << "\n";
        const size_t eq = step.find('=');
        const std::string verb = step.substr(0, eq);
        const std::u16string arg = eq == std::string::npos ? u"" : nt::Widen(step.substr(eq + 1));
        HRESULT hr = S_OK;
        if (verb == "expand") hr = c_.Expand(arg);
        else if (verb == "collapse") hr = c_.Collapse(arg);
        else if (verb == "select") hr = c_.Select(arg);
        else if (verb == "row") hr = !arg.empty() && arg[0] == u'#' ? c_.SelectRow(std::stoul(nt::Narrow(arg.substr(1))))
                                                                    : c_.SelectRow(arg);
        else if (verb == "refresh") hr = c_.Refresh();
        else if (verb == "help") {
            hr = c_.ContextHelp();
            if (const auto help = c_.Snapshot().help) {
                const std::string first = help->text.substr(0, help->text.find('\n'));
                std::cout << "  help topic " << nt::Narrow(help->topic) << (help->found ? ": " + first : " not found")
                          << "\n";
            }
        }
        else if (verb == "menu") hr = c_.MenuCommand(arg);
        else if (verb == "menu?") std::cout << mmc::RenderMenuText(c_.ContextMenu());
        else if (verb == "show") std::cout << c_.Render();
        else if (verb == "answer") c_.QueueMessageBoxAnswer(std::stoi(nt::Narrow(arg)));
        else if (verb == "press") queued_.push_back(mmc::DialogInput::Press(std::stoi(nt::Narrow(arg))));
        else if (verb == "look") queued_.push_back(mmc::DialogInput::Look(PrintDialog));
        else if (verb == "type") {
            const size_t colon = arg.find(u':');
            if (colon == std::u16string::npos) return Bad(step);
            queued_.push_back(mmc::DialogInput::Type(std::stoi(nt::Narrow(arg.substr(0, colon))), arg.substr(colon + 1)));
        } else if (verb == "stop-service") {
            if (!StopService(arg)) {
                std::cout << "  the service did not stop\n";
                return false;
            }
        } else {
            return Bad(step);
        }
        if (verb == "menu" || verb == "press" || verb == "type" || verb == "look") {
            // Dialog input waits for the command that opens the dialog.
            if (verb == "menu") {
                queued_.clear();
            } else if (!queued_.empty()) {
                c_.QueueDialogInput(queued_);
                queued_.clear();
            }
        }
        PrintNewMessageBoxes();
        if (hr != S_OK) {
            std::cout << "  failed: " << Hex(hr) << "\n";
            return false;
        }
        return true;
    }

private:
    bool Bad(const std::string& step) {
        std::cout << "  not a step: " << step << "\n";
        bad_ = true;
        return false;
    }
    void PrintNewMessageBoxes() {
        const std::vector<mmc::MessageBoxRecord> boxes = c_.MessageBoxes();
        for (size_t k = seen_; k < boxes.size(); ++k) {
            std::string text = nt::Narrow(boxes[k].text);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            std::cout << "  message box \"" << nt::Narrow(boxes[k].caption) << "\": " << text << "\n";
        }
        seen_ = boxes.size();
    }

    mmc::Console& c_;
    std::vector<mmc::DialogInput> queued_;
    size_t seen_ = 0;

public:
    bool bad_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::u16string> others;
    std::vector<std::string> steps;
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        if (a == "--other" && k + 1 < argc) others.push_back(nt::Widen(argv[++k]));
        else if (!a.empty() && a[0] != '-') steps.push_back(a);
        else {
            std::fprintf(stderr, "usage: lomarin-walk [--other HOST]... STEP...\n");
            return 2;
        }
    }
    tarnwell::RegisterPathMgmtMarshaller();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                         0, nullptr);
    HINSTANCE module = lomarin::Load();
    int result = 0;
    if (module == nullptr || DllRegisterServer() != S_OK) {
        std::cout << "the snap-in could not be registered on this host\n";
        result = 1;
    } else {
        mmc::ConsoleOptions options;
        options.otherComputers = others;
        options.readHelpFile = [](const std::u16string& path) { return lomarin::ReadHelpFile(path); };
        // Dialogs and message boxes take only what the steps queued.
        mmc::Console console(options);
        if (console.Open() != S_OK) {
            std::cout << "the console did not open\n";
            result = 1;
        } else {
            Walk walk(console);
            for (const std::string& s : steps) {
                if (!walk.Run(s)) {
                    result = walk.bad_ ? 2 : 1;
                    break;
                }
            }
            for (const std::string& e : console.Events()) std::cout << "event: " << e << "\n";
        }
        console.Close();
    }
    if (module != nullptr) lomarin::Unload(module);
    CoUninitialize();
    const std::string com = com::LeakReport(), windows = mmc::WindowSystemLeakReport();
    if (!com.empty() || !windows.empty()) {
        std::cout << "left behind: " << com << windows << "\n";
        if (result == 0) result = 1;
    }
    return result;
}
