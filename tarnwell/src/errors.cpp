/*
 * Turns error codes into text, and failures into log records and thrown COM errors. RaiseOnFailure
 * is the centre: it asks GetErrorDescription for the text, writes it through DebugLog and throws a
 * ComError carrying it. The version reader throws the same way inside itself but hands its callers
 * only an HRESULT. The code-to-text map is separate from this and stays empty until MakeErrStrMap
 * has run, so lookups before that find nothing. The map has no lock, while the debugger output has
 * one around its sink.
 */
#include "errors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "debuglog.h"
#include "tarnwell/messages.h"
#include "nt/ntdef.h"
#include "win32/winbase.h"
#include "win32/winver.h"

namespace tarnwell {

namespace {

std::mutex sinkMu;
std::function<void(std::string_view)> sink;

std::map<unsigned long, std::u16string> errorMap;

// The position is the code: the entry at index 0 belongs to code 1 and the last, at index 41, to
// code 42. Inserting or removing a line in the middle shifts every later text to another code.
constexpr const char16_t* kErrorTexts[] = {
    u"Error",
    u"Invalid Parameters",
    u"Buffer Too Small",
    u"I/O Error",
    u"Mismatch Error",
    u"Cannot open device",
    u"Failed to allocate memory for DSM",
    u"Cannot load library",
    u"No info",
    u"Indicates to get Sense Key",
    u"Device is not found",
    u"A matching Path could not be found",
    u"No action is needed",
    u"Failure in WMI processing",
    u"No data in a class; error in WMI processing",
    u"Invalid state for an operation",
    u"There are NO LUNs in the system",
    u"Failed to open WMI Object",
    u"Path needs to be passive for this operation",
    u"Path needs to be disabled for this operation",
    u"Path needs to be active for this operation",
    u"The WMI operation is not supported",
    u"Invalid DSM Version",
    u"Null MPIO Descriptor",
    u"A matching Path Id is not found",
    u"Unable to connect to WMI. Check for Access Permissions etc,.",
    u"A LUN with matching Serial Number not found",
    u"Invalid Drive or an MPIO Path to this Drive could not be located",
    u"No ZANTOR Managed MPIO LUNS found.",
    u"Unable to Initialize COM. Check if WMI Service is running and if you have proper permissions",
    u"Unable to set security for the process. Check for proper permissions.",
    u"Unable to Connect to the COM Server. Check if WMI Service is running and if you have proper permissions",
    u"The Execute Method for setting the path active failed.",
    u"The Execute Method for setting the path passive failed.",
    u"The Execute Method for enabling the path  failed.",
    u"The Execute Method for disabling the path failed.",
    u"Setting the default Load Balance Policy for the DSM failed. Check if there is a multipath LUN.",
    u"There are no MPIO paths.",
    u"The operation to have the DSM claim/disclaim iSCSI LUNS failed.",
    u"The path cannot be disabled as this is the only active path available to the LUN.",
    u"The path state could not be obtained.",
    u"Getting the default Load Balance Policy for the DSM failed. Check if there is a multipath LUN.",
};
static_assert(std::size(kErrorTexts) == 42);

// The longest result, with eight hex digits, fits well within the 96 bytes.
std::u16string NotFoundText(uint32_t number) {
    char text[96];
    std::snprintf(text, sizeof text, "Error 0x%x occured. Description is not found.", number);
    return nt::Widen(text);
}

// The system's text of a message number, or empty.
std::u16string SystemText(uint32_t number) {
    WCHAR* text = nullptr;
    // The system allocates the buffer and stores its address in text, hence the cast of a pointer
    // to a pointer. Inserts are left as they stand, because no arguments are passed for them.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, number, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                   reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::u16string result;
    if (n != 0 && text != nullptr) result.assign(text, n);
    // The buffer came from the system's local heap, so it goes back through LocalFree once it has
    // been copied.
    if (text != nullptr) LocalFree(text);
    return result;
}

struct VersionBlock {
    std::unique_ptr<uint8_t[]> data;
};

// Logs the last Win32 error at the reader's line and throws it.
[[noreturn]] void RaiseLastError(unsigned line) {
    // Must run before any other system call can replace the last error. A zero is turned into
    // ERROR_GEN_FAILURE, since as an HRESULT it would mean success.
    DWORD error = GetLastError();
    if (error == 0) error = ERROR_GEN_FAILURE;
    RaiseOnFailure(__FILE__, line, HRESULT_FROM_WIN32(static_cast<int32_t>(error)), false);
    throw ComError{E_FAIL, {}};  // RaiseOnFailure throws for a failure; this is not reached
}

}  // namespace

// ---------------------------------------------------------------- debugger output

void SetDebugOutputSink(std::function<void(std::string_view)> s) {
    std::lock_guard lock(sinkMu);
    sink = std::move(s);
}

void DebugOutput(std::string_view text) {
    // The sink runs with the lock held. A sink that writes debugger output itself, or installs
    // another sink, would block on the same mutex.
    std::lock_guard lock(sinkMu);
    if (sink) sink(text);
}

void DebugOutput(std::u16string_view text) { DebugOutput(std::string_view(nt::Narrow(text))); }

void DebugTrace(const char* format, int value) {
    // The length is checked before formatting, and snprintf cuts whatever the number adds beyond
    // the buffer. The format may use no more than one int conversion.
    if (format == nullptr || std::char_traits<char>::length(format) >= 1000) return;
    char buffer[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, sizeof buffer, format, value);
#pragma GCC diagnostic pop
    DebugOutput(std::string_view(buffer));
}

// ---------------------------------------------------------------- error texts

void MakeErrStrMap() {
    try {
        // Codes start at 1 and the array at 0, hence code - 1. emplace leaves a present key alone,
        // so a second call changes nothing.
        for (unsigned long code = 1; code <= std::size(kErrorTexts); ++code)
            errorMap.emplace(code, kErrorTexts[code - 1]);
    } catch (...) {
        DebugOutput(std::string_view("MakeErrStrMap() exception\n"));
    }
}

bool GetErrorString(unsigned long code, std::u16string& text) {
    auto it = errorMap.find(code);
    if (it == errorMap.end()) return false;
    text = it->second;
    return true;
}

std::u16string ErrorText(unsigned long code) {
    // GetErrorString leaves this untouched for a code it does not know.
    std::u16string text = u"Unknown";
    GetErrorString(code, text);
    return text;
}

std::u16string GetErrorDescription(HRESULT hr) {
    const uint32_t value = static_cast<uint32_t>(hr);
    // Thirteen bits are kept, so that the NT bit, 0x10000000, shows up as 0x1000. For 0x80070005
    // the facility is 7 and the message number 5; for 0xD0000022 the facility is 0x1000, and
    // clearing the bit gives back the status 0xC0000022.
    const uint32_t facility = (value >> 16) & 0x1FFF;
    uint32_t number = value;
    const char16_t* module = nullptr;
    if (facility == FACILITY_WIN32) {
        number = value & 0xFFFF;
        module = u"KERNEL32.DLL";
    } else if (facility == 0xFFF) {
        module = u"ISCSIDSC.DLL";
    } else if (facility == 0x1000) {
        number = value & ~0x10000000u;
        module = u"NTDLL.DLL";
    }
    std::u16string text;
    if (module == nullptr) {
        // The program's own message table first, then the system's.
        if (const char* own = ServiceMessageText(number)) text = nt::Widen(own);
        if (text.empty()) text = SystemText(number);
    } else if (HMODULE library = LoadLibraryW(module)) {
        text = SystemText(number);
        FreeLibrary(library);
    } else {
        text = SystemText(number);
    }
    // The fallback shows the reduced number and not the whole HRESULT: a Win32 failure without a
    // text appears with its low 16 bits only.
    return text.empty() ? NotFoundText(number) : text;
}

void RaiseOnFailure(const char* file, unsigned line, HRESULT hr, bool noThrow) {
    // A success that may throw is still thrown, so callers that only want failures raised must
    // test the HRESULT first.
    if (SUCCEEDED(hr)) {
        if (noThrow) return;
        throw ComError{hr, {}};
    }
    const std::u16string description = GetErrorDescription(hr);
    // Logged before the noThrow test, so a failure leaves its record whether or not it is thrown.
    DebugLog(description, file, line);
    if (noThrow) return;
    ComError error{hr, {}};
    // The error information is optional: if it cannot be created, the error is thrown with its
    // HRESULT and a null info.
    com::ComPtr<ICreateErrorInfo> create;
    if (SUCCEEDED(CreateErrorInfo(create.Put())) && create) {
        // SetDescription takes a pointer to writable text, so it is given a copy.
        std::u16string copy = description;
        create->SetDescription(copy.data());
        create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(error.info.Put()));
    }
    throw error;
}

// ---------------------------------------------------------------- versions

HRESULT GetServiceVersionInfo(DWORD* versionMS, DWORD* versionLS, WCHAR* specialBuild, const WCHAR* path) {
    // Zeroed at once, so a file without fixed version data gives S_OK with both numbers 0. Either
    // pointer may be null.
    if (versionMS) *versionMS = 0;
    if (versionLS) *versionLS = 0;
    try {
        WCHAR program[MAX_PATH] = {};
        if (path == nullptr) {
            if (GetModuleFileNameW(nullptr, program, MAX_PATH) == 0) RaiseLastError(__LINE__);
            path = program;
        }
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(path, &handle);
        if (size == 0) RaiseLastError(__LINE__);
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]());
        if (!block) {
            // The non-throwing new sets no last error, so one is set here for RaiseLastError to
            // read.
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            RaiseLastError(__LINE__);
        }
        if (!GetFileVersionInfoW(path, handle, size, block.get())) {
            // Freeing the block may change the last error, so it is saved first and put back for
            // RaiseLastError.
            const DWORD error = GetLastError();
            block.reset();
            SetLastError(error);
            RaiseLastError(__LINE__);
        }
        void* fixed = nullptr;
        UINT length = 0;
        if (VerQueryValueW(block.get(), u"\\", &fixed, &length) && fixed != nullptr && length != 0) {
            VS_FIXEDFILEINFO info{};
            // Copies no more than the file supplied; fields beyond a short block stay zero.
            std::memcpy(&info, fixed, std::min<size_t>(length, sizeof info));
            if (versionMS) *versionMS = info.dwFileVersionMS;
            if (versionLS) *versionLS = info.dwFileVersionLS;
        }
        void* translations = nullptr;
        if (VerQueryValueW(block.get(), u"\\VarFileInfo\\Translation", &translations, &length) &&
            translations != nullptr) {
            const auto* pairs = static_cast<const WORD*>(translations);
            // The length is in bytes and a pair takes 4, so a length of 8 gives two rounds. When
            // several translations have the string, the last one found stays in specialBuild.
            for (UINT i = 0; i < length / (2 * sizeof(WORD)); ++i) {
                char key[64];
                // The first word goes into the upper half: 0x0409 and 0x04B0 print as 040904B0.
                std::snprintf(key, sizeof key, "\\StringFileInfo\\%08X\\SpecialBuild",
                              (static_cast<unsigned>(pairs[2 * i]) << 16) | pairs[2 * i + 1]);
                const std::u16string wideKey = nt::Widen(key);
                void* value = nullptr;
                UINT chars = 0;
                if (VerQueryValueW(block.get(), wideKey.c_str(), &value, &chars) && value != nullptr &&
                    specialBuild != nullptr) {
                    const auto* text = static_cast<const WCHAR*>(value);
                    size_t n = 0;
                    // Stops at 254 to leave room for the terminator, so the caller's buffer needs
                    // 255 characters.
                    while (n < 254 && n < chars && text[n] != 0) {
                        specialBuild[n] = text[n];
                        ++n;
                    }
                    specialBuild[n] = 0;
                }
            }
        }
        return S_OK;
    } catch (const ComError&) {
        // The numbers may already be set when something throws, so they are cleared again. Both
        // handlers keep exceptions from reaching the caller.
        if (versionMS) *versionMS = 0;
        if (versionLS) *versionLS = 0;
        return E_FAIL;
    } catch (const std::exception&) {
        if (versionMS) *versionMS = 0;
        if (versionLS) *versionLS = 0;
        return E_FAIL;
    }
}

HRESULT GetModuleVersionInfo(WCHAR* specialBuild, DWORD* versionMS, DWORD* versionLS) {
    // The two functions take their arguments in a different order; the null path selects the
    // running program.
    return GetServiceVersionInfo(versionMS, versionLS, specialBuild, nullptr);
}

}  // namespace tarnwell
