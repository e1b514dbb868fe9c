// The library's inside: its state, output, progress thread and the helpers
// the install and uninstall flows share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "selvane/selvane.h"
#include "win32/cfgmgr32.h"
#include "win32/setupapi.h"

namespace selvane {

// Where the library's text goes: standard output, or a test's capture.
class Console {
public:
    virtual ~Console() = default;
    virtual void Write(std::string_view utf8) = 0;
};
// The process's console (standard output by default); null restores it.
void SetConsole(Console* console);

// Every piece of text goes through here, one piece at a time, so that the
// indicator and the flow's text never tear each other.
void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintWide(std::u16string_view text);

// " %s\n" with the system's text of the code's low 16 bits, else
// " Error code (0x%08x)\n".
void PrintErrorText(DWORD code);

// The library-wide state.
struct State {
    std::atomic<uint32_t> osMajor{0};
    std::atomic<uint32_t> osMinor{0};
    std::atomic<bool> spinner{false};
    std::atomic<uint32_t> spinnerPosition{0};
    std::atomic<DWORD> matchedDevInst{0};
    std::u16string BusHardwareId() const { return osMajor.load() >= 6 ? u"ROOT\\MPIO" : u"Detected\\MPIO"; }
    bool Six() const { return osMajor.load() >= 6; }
};
State& Lib();
// Reads the operating system's version again (as the library's attach does).
void ReadOsVersion();

// The indicator's turn, in milliseconds (tests make it short).
void SetSpinnerPeriodForTesting(unsigned ms);

// The progress thread of one install or uninstall call: started by the
// constructor, stopped by Stop() (or the destructor) with a condition
// variable and joined.
class ProgressThread {
public:
    ProgressThread();
    ~ProgressThread();
    ProgressThread(const ProgressThread&) = delete;
    ProgressThread& operator=(const ProgressThread&) = delete;
    // Prints "Waiting for the thread to finish..." and "DONE\n".
    void Stop();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool running_ = true;
    bool stopped_ = false;
    std::thread thread_;
};

inline void SpinnerOn() { Lib().spinner = true; }
inline void SpinnerOff() { Lib().spinner = false; }

// The feature command: install or uninstall MultipathIo with the system's
// tool (pkgmgr.exe on 6.0, DISM.exe later), by its full path. The exit
// code; 3010 becomes 0 with *restart = 1.
DWORD RunFeatureCommand(bool install, INT* restart);

// The per-call path buffer: the INF directory and, for one step, a file.
class InfPath {
public:
    // The directory (null or empty: the current one) with one trailing
    // separator; false when it does not fit in MAX_PATH.
    bool SetDirectory(LPCWSTR directory);
    bool Append(std::u16string_view file);
    bool Replace(std::u16string_view fullPath);
    void CutBack() { path_ = directory_; }
    LPCWSTR c_str() const { return path_.c_str(); }
    const std::u16string& str() const { return path_; }

private:
    std::u16string path_;
    std::u16string directory_;
};
constexpr DWORD kPathTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE

// ---------------------------------------------------------------- device helpers (devices.cpp)

using DeviceCallback = std::function<DWORD(HDEVINFO, PSP_DEVINFO_DATA, const void* text, INT* report)>;
DWORD ForEachClassDevice(const GUID& setupClass, const DeviceCallback& callback, const void* text, INT* report);
// 0 when found (prints "DONE\n"), 20 when not ("Not Found\n").
DWORD FindDeviceHardwareId(const GUID* setupClass, LPCWSTR enumerator, LPCWSTR hardwareId, DWORD flags);
// The same search without output: whether a device of any class carries the ID.
bool AnyDeviceHasHardwareId(std::u16string_view hardwareId);
DWORD MatchHardwareIdCallback(HDEVINFO set, PSP_DEVINFO_DATA device, const void* hardwareId, INT* found);
DWORD RemoveDeviceCallback(HDEVINFO set, PSP_DEVINFO_DATA device, const void* hardwareId, INT* restart);
DWORD InstallDriverForHardwareId(LPCWSTR infPath, LPCWSTR hardwareId, INT* restart);
std::u16string GetDeviceInfPath(HDEVINFO set, PSP_DEVINFO_DATA device);  // empty: none
std::u16string FindInfPathByHardwareId(LPCWSTR hardwareId);
// list: the supported-device multi-string (blanks turned to '_').
DWORD ApplyMpioDiskHardwareId(HDEVINFO set, PSP_DEVINFO_DATA device, const void* list, INT* unused);
DWORD RestoreGenDiskHardwareId(HDEVINFO set, PSP_DEVINFO_DATA device);
DWORD RebuildStackCallback(HDEVINFO set, PSP_DEVINFO_DATA device, const void* list, INT* restart);
void CleanDeadDevices();
void DestroyMpioDiskNodes();
void RescanScsiBuses();

// The setup classes.
extern const GUID kDiskClass;
extern const GUID kVolumeClass;
extern const GUID kScsiAdapterClass;
extern const GUID kDiskInterface;

// ---------------------------------------------------------------- INF and registry helpers (inf_registry.cpp)

// A multi-string as read: wide strings, each ending in a null, a closing
// null; always ending in two nulls however the value ended.
struct MultiSz {
    std::vector<char16_t> chars;
    DWORD bytes = 0;  // the value's size as read or to be written
    bool Empty() const { return chars.empty() || chars[0] == 0; }
    std::vector<std::u16string> Entries() const;
    static MultiSz From(const std::vector<std::u16string>& entries);
};
constexpr int kSupportedDevices = 1;
constexpr int kUpperFilters = 2;

DWORD InstallInfSection(LPCWSTR infPath, LPCWSTR section);
DWORD InstallMpioSection(HWND owner, LPCWSTR infPath);
DWORD ReadDelRegLine(LPCWSTR infPath, std::u16string* text);
DWORD RemoveDelRegStrings(LPCWSTR infPath, LPCWSTR delRegSection, int listType, MultiSz* list);
DWORD ReadMultiSzValue(int listType, MultiSz* list);
DWORD WriteMultiSzValue(int listType, const MultiSz& list);
// Every blank of every entry becomes '_'.
void UnderscoreBlanks(MultiSz* list);

bool FileExists(const std::u16string& path);

}  // namespace selvane
