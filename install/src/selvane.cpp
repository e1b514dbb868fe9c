// The library's state and exports: the progress thread and its indicator,
// the error-text printer, the feature command, the presence tests and the
// restart.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "selvane_internal.h"

namespace selvane {

namespace {

// Supplies console output, the progress indicator, the OS version, the feature command, INF path
// building and exported entry points. Text from Print, PrintWide and the progress thread goes
// through Emit, whose mutex keeps each piece whole when two threads write. The narrow exports
// widen their folder and hand over to InstallW or UninstallW. ReadOsVersion fills the shared State
// that RunFeatureCommand reads, so it has to run first.
std::mutex g_outMu;
Console* g_console = nullptr;
std::atomic<unsigned> g_periodMs{500};

void Emit(std::string_view text) {
    std::lock_guard lock(g_outMu);
    if (g_console) {
        g_console->Write(text);
    } else {
        std::cout << text << std::flush;
    }
}

}  // namespace

// The console is not owned and must outlive its use; null brings back standard output. Because of
// the mutex, no write to the former console is still running when this returns.
void SetConsole(Console* console) {
    std::lock_guard lock(g_outMu);
    g_console = console;
}

void Print(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    // The first pass uses up its argument list, so it gets a copy and ap stays fresh for the
    // longer buffer. A text of 511 characters fits with its null; one of 512 goes to big.
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(ap);
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        va_end(ap);
        Emit(std::string_view(small, static_cast<size_t>(n)));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    Emit(big);
}

void PrintWide(std::u16string_view text) { Emit(nt::Narrow(std::u16string(text))); }

void PrintErrorText(DWORD code) {
    WCHAR text[512];
    // Only the low 16 bits are looked up, so 0x80070005 is searched as 5; the fallback below
    // prints the whole code.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code & 0xFFFF,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, 512, nullptr);
    // The system's text ends with a line break of its own, which the
    // console's line break replaces.
    while (n && (text[n - 1] == u'\r' || text[n - 1] == u'\n')) --n;
    if (n) {
        Print(" %s\n", nt::Narrow(std::u16string(text, n)).c_str());
    } else {
        Print(" Error code (0x%08x)\n", code);
    }
}

State& Lib() {
    static State state;
    return state;
}

void ReadOsVersion() {
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    if (GetVersionExW(&v)) {
        Lib().osMajor = v.dwMajorVersion;
        Lib().osMinor = v.dwMinorVersion;
    } else {
        Print("Failed to get the OS version.\n");
        Lib().osMajor = 0;
        Lib().osMinor = 0;
    }
}

void SetSpinnerPeriodForTesting(unsigned ms) { g_periodMs = ms; }

ProgressThread::ProgressThread() {
    thread_ = std::thread([this] {
        static constexpr char kFaces[] = {'/', '-', '\\', '|'};
        std::unique_lock lock(mu_);
        while (running_) {
            if (Lib().spinner) {
                // The mask keeps the index within 0 to 3: after face 3 the stored 4 becomes 0. The
                // backspace returns the cursor, so the next output overwrites the face.
                const uint32_t pos = Lib().spinnerPosition.load() & 3;
                const char face[3] = {kFaces[pos], '\b', 0};
                Emit(face);
                Lib().spinnerPosition = pos + 1;
            }
            // The wait releases mu_ so that Stop can take it, and ends early once running_ is
            // false.
            cv_.wait_for(lock, std::chrono::milliseconds(g_periodMs.load()), [this] { return !running_; });
        }
    });
}

void ProgressThread::Stop() {
    // The destructor comes here again after an explicit Stop, and a thread can't be joined twice.
    if (stopped_) return;
    stopped_ = true;
    {
        // Set under mu_, so the thread can't miss the wake-up between its test and its sleep. The
        // lock must be gone before the join, since the thread needs it to finish.
        std::lock_guard lock(mu_);
        running_ = false;
    }
    cv_.notify_all();
    Print("Waiting for the thread to finish...");
    thread_.join();
    SpinnerOff();
    Print("DONE\n");
}

ProgressThread::~ProgressThread() { Stop(); }

DWORD RunFeatureCommand(bool install, INT* restart) {
    const bool six0 = Lib().osMajor == 6 && Lib().osMinor == 0;
    WCHAR system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    // A path too long for the buffer may leave the last error at 0, which would read as success;
    // the fallback code prevents that.
    if (!n || n >= MAX_PATH) return GetLastError() ? GetLastError() : ERROR_PATH_NOT_FOUND;
    std::u16string folder(system, n);
    if (folder.back() != u'\\') folder += u'\\';
    // A fixed argument vector for the tool named by its full path.
    std::u16string image, line;
    if (six0) {
        image = folder + u"pkgmgr.exe";
        line = u"pkgmgr.exe /norestart " + std::u16string(install ? u"/iu:" : u"/uu:") + u"MultipathIo";
    } else {
        image = folder + u"DISM.exe";
        line = u"DISM.exe /online /norestart " + std::u16string(install ? u"/enable-feature:" : u"/disable-feature:") +
               u"MultipathIo";
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer. The full
    // image path keeps the search path out of it.
    if (!CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return GetLastError();
    DWORD code = 0;
    WaitForSingleObject(pi.hProcess, INFINITE);
    if (!GetExitCodeProcess(pi.hProcess, &code)) code = GetLastError();
    CloseHandle(pi.hProcess);
    // The tool succeeded but wants a restart, so the result is 0 with restart set. Otherwise
    // restart is left alone.
    if (code == ERROR_SUCCESS_REBOOT_REQUIRED) {
        *restart = 1;
        return 0;
    }
    return code;
}

bool InfPath::SetDirectory(LPCWSTR directory) {
    if (!directory || !*directory) {
        WCHAR cwd[MAX_PATH];
        DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
        if (!n || n >= MAX_PATH) return false;
        path_.assign(cwd, n);
    } else {
        path_ = directory;
    }
    // One separator: a folder that has its own keeps it.
    if (path_.empty() || (path_.back() != u'\\' && path_.back() != u'/')) path_ += u'\\';
    if (path_.size() + 1 > MAX_PATH) return false;
    directory_ = path_;
    return true;
}

bool InfPath::Append(std::u16string_view file) {
    // The null counts too: with MAX_PATH at 260, a folder of 249 characters takes the 10 of
    // zantor.inf and one of 250 does not. On failure path_ keeps its value.
    if (directory_.size() + file.size() + 1 > MAX_PATH) return false;
    path_ = directory_ + std::u16string(file);
    return true;
}

bool InfPath::Replace(std::u16string_view fullPath) {
    if (fullPath.size() + 1 > MAX_PATH) return false;
    // directory_ is untouched, so a later Append starts from the folder again.
    path_ = fullPath;
    return true;
}

bool FileExists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace selvane

using namespace selvane;

namespace {

// The UTF-8 text as a wide one; false when it can't be made.
bool Widen(LPCSTR text, std::u16string* out) {
    // Exceptions from the conversion stop here and don't pass out through the extern "C" exports.
    try {
        *out = nt::Widen(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

INT Removed(LPCWSTR hardwareId) {
    ReadOsVersion();
    // Only a result of 20 gives 1; every other gives 0.
    return FindDeviceHardwareId(nullptr, u"Root\\MPIO", hardwareId, DIGCF_ALLCLASSES) == 20 ? 1 : 0;
}

}  // namespace

extern "C" {

INT InstallA(HWND owner, LPCSTR infDirectory, INT* restartNeeded) {
    // A missing or empty folder goes on as null, for which SetDirectory takes the current
    // directory.
    if (!infDirectory || !*infDirectory) return InstallW(owner, nullptr, restartNeeded);
    std::u16string wide;
    if (!Widen(infDirectory, &wide)) return ERROR_ACCESS_DENIED;
    return InstallW(owner, wide.c_str(), restartNeeded);
}

INT UninstallA(HWND owner, LPCSTR infDirectory, INT legacy, INT all, INT force, INT* restartNeeded) {
    if (!infDirectory || !*infDirectory) return UninstallW(owner, nullptr, legacy, all, force, restartNeeded);
    std::u16string wide;
    if (!Widen(infDirectory, &wide)) return ERROR_ACCESS_DENIED;
    return UninstallW(owner, wide.c_str(), legacy, all, force, restartNeeded);
}

INT LegacyDriversRemoved() { return Removed(u"ROOT\\VREXDSM"); }
INT NewDriversRemoved() { return Removed(u"ROOT\\ZANTOR"); }
INT MpioDriversRemoved() {
    // Removed reads the version too, but its argument is worked out before it runs.
    ReadOsVersion();
    return Removed(Lib().BusHardwareId().c_str());
}

INT Reboot() {
    HANDLE token = nullptr;
    // A shutdown needs this privilege enabled in the process token. Failures here are not
    // reported; the shutdown call below decides the result.
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        TOKEN_PRIVILEGES tp{};
        if (LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &tp.Privileges[0].Luid)) {
            tp.PrivilegeCount = 1;
            tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
        }
        CloseHandle(token);
    }
    // Restarts the local machine without delay and without forcing programs to close. The result
    // is 1 or 0, not an error code.
    return InitiateSystemShutdownExW(nullptr, nullptr, 0, FALSE, TRUE,
                                     SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MAJOR_HARDWARE |
                                         SHTDN_REASON_MINOR_INSTALLATION)
               ? 1
               : 0;
}

}  // extern "C"
