// Initialisation, the WMI connections, the MOF repair, the code texts and
// the log file "MPIOlog.dat".
#include <cstdio>

#include "internal.h"
#include "registry/winreg.h"
#include "win32/winbase.h"
#include "win32/winver.h"

namespace quillon {

// One State object, built on first use, is what the exports in this library share. DSMInitialize
// fills it through ConnectWmi, the accessors below hand out its connections, and DSMUninitialize
// empties it. Nothing here locks it, so calls that touch it must not overlap.
State& G() {
    static State state;
    return state;
}

// Logs and returns the same code, so an export can reject a bad argument in a single return
// statement.
ULONG InvalidArgument(std::u16string_view exportName) {
    Log(exportName, static_cast<ULONG>(DSM_INVALID_PARAMETERS));
    return DSM_INVALID_PARAMETERS;
}

// Meant for the catch (...) of an export: whatever was thrown, the caller gets the
// allocation-failure code. Logging can itself run out of storage, so it has its own try; an
// exception leaving this noexcept function would end the process.
ULONG ExportFailure(std::u16string_view exportName) noexcept {
    try {
        Log(exportName, static_cast<ULONG>(DSM_MEMORY_ALLOCATION_FAILED));
    } catch (...) {
        // Nothing more can be said without storage.
    }
    return DSM_MEMORY_ALLOCATION_FAILED;
}

// Gives the root\wmi connection held in State, or null after logging the failure under the
// export's name. The caller must test for null and must not keep the pointer past DSMUninitialize,
// which resets its owner.
IWbemServices* Wmi(std::u16string_view exportName) {
    if (G().wmi) return G().wmi.Get();
    Log(exportName, static_cast<ULONG>(DSM_WMI_CONNECT_FAILED));
    return nullptr;
}

// The same for root\cimv2. The two are checked separately because ConnectWmi can leave one
// connection up and the other down.
IWbemServices* Cimv2(std::u16string_view exportName) {
    if (G().cimv2) return G().cimv2.Get();
    Log(exportName, static_cast<ULONG>(DSM_WMI_CONNECT_FAILED));
    return nullptr;
}

namespace {

// Codes and texts of ConvertError.
struct CodeText {
    ULONG code;
    const char* text;
};
// ConvertError searches this by code, so the order does not matter. The codes 0, 44, 45, 47 and 51
// to 55 have no entry and come out as "Unknown error".
constexpr CodeText kTexts[] = {
    {1, "Error"},
    {2, "Invalid Parameters"},
    {3, "Buffer Too Small"},
    {4, "I/O Error"},
    {5, "Mismatch Error"},
    {6, "Cannot open device"},
    {7, "Failed to allocate memory for DSM"},
    {8, "Cannot load library"},
    {9, "No info"},
    {10, "Indicates to get Sense Key"},
    {11, "Device is not found"},
    {12, "A matching Path could not be found"},
    {13, "No action is needed"},
    {14, "Failure in WMI processing"},
    {15, "No data in a class; error in WMI processing"},
    {16, "Invalid state for an operation"},
    {17, "There are NO LUNs in the system"},
    {18, "Failed to open WMI Object"},
    {19, "Path needs to be passive for this operation"},
    {20, "Path needs to be disabled for this operation"},
    {21, "Path needs to be active for this operation"},
    {22, "The WMI operation is not supported"},
    {23, "Invalid DSM Version"},
    {24, "Null MPIO Descriptor"},
    {25, "A matching Path Id is not found"},
    {26, "Unable to connect to WMI. Check for Access Permissions etc,."},
    {27, "Path to a LUN with matching Serial Number not found"},
    {28, "Invalid Drive or a MPIO Path to this Drive could not be located"},
    {29, "No ZANTOR Managed MPIO LUNS found."},
    {30, "Unable to Initialize COM. Check if WMI Service is running and if you have proper permissions"},
    {31, "Unable to set security for the process. Check for proper permissions."},
    {32, "Unable to Connect to the COM Server. Check if WMI Service is running and if you have proper permissions"},
    {33, "The Execute Method for making the path active failed. Verify if the Load balance policy for the LUN is "
         "Failover or Round Robin with a Subset of paths and if the path State is passive."},
    {34, "The Execute Method for making the path passive failed.Verify if the Load Balance policy permits this "
         "operation."},
    {35, "The Execute Method for enabling the path  failed.  "},
    {36, "The Execute Method for disabling the path failed."},
    {37, "Setting the default Load Balance Policy for the DSM failed. Check if the MPIO package is properly "
         "installed."},
    {38, "There are no MPIO paths."},
    {39, "The operation to have the DSM claim/disclaim iSCSI LUNS failed."},
    {40, "The path cannot be disabled as this is the only active path available to the LUN."},
    {41, "The path state could not be obtained."},
    {42, "Getting the default Load Balance Policy for the DSM failed."},
    {43, "Information about the luns could not be obtained. Check if the path to the luns is available."},
    {46, "The filer version is incompatible for this operation. Please verify if this is a supported filer "
         "version."},
    {48, "Unable to get the Persistent Reservation Key. Check if the DSM is installed."},
    {49, "The execute method for setting the weight of the path failed.Check if the Load Balance policy for the LUN "
         "is Weighted Path."},
    {50, "If the Load Balance Policy is Weighted Path, the paths cannot be made Active or Passive."},
};

// The log-name table: the library's own names and WMI's published results.
struct CodeName {
    ULONG code;
    const char16_t* name;
};
// ReportError uses a name from here only when the system has no message text for the code.
constexpr CodeName kNames[] = {
    {24, u"DSM_NULL_MPIO_DESCRIPTOR"},
    {44, u"DSM_HBA_API_LIBRARY_LOAD_FAILED"},
    {45, u"DSM_INIT_DONE"},
    {54, u"DSM_WMI_REPAIR_SUCCESS"},
    {55, u"DSM_WMI_REPAIR_FAIL"},
    {0x00040001, u"WBEM_S_ALREADY_EXISTS"},
    {0x00040002, u"WBEM_S_RESET_TO_DEFAULT"},
    {0x00040003, u"WBEM_S_DIFFERENT"},
    {0x00040004, u"WBEM_S_TIMEDOUT"},
    {0x00040005, u"WBEM_S_NO_MORE_DATA"},
    {0x00040006, u"WBEM_S_OPERATION_CANCELLED"},
    {0x00040007, u"WBEM_S_PENDING"},
    {0x00040008, u"WBEM_S_DUPLICATE_OBJECTS"},
    {0x80041001, u"WBEM_E_FAILED"},
    {0x80041002, u"WBEM_E_NOT_FOUND"},
    {0x80041003, u"WBEM_E_ACCESS_DENIED"},
    {0x80041004, u"WBEM_E_PROVIDER_FAILURE"},
    {0x80041005, u"WBEM_E_TYPE_MISMATCH"},
    {0x80041006, u"WBEM_E_OUT_OF_MEMORY"},
    {0x80041007, u"WBEM_E_INVALID_CONTEXT"},
    {0x80041008, u"WBEM_E_INVALID_PARAMETER"},
    {0x80041009, u"WBEM_E_NOT_AVAILABLE"},
    {0x8004100A, u"WBEM_E_CRITICAL_ERROR"},
    {0x8004100B, u"WBEM_E_INVALID_STREAM"},
    {0x8004100C, u"WBEM_E_NOT_SUPPORTED"},
    {0x8004100D, u"WBEM_E_INVALID_SUPERCLASS"},
    {0x8004100E, u"WBEM_E_INVALID_NAMESPACE"},
    {0x8004100F, u"WBEM_E_INVALID_OBJECT"},
    {0x80041010, u"WBEM_E_INVALID_CLASS"},
    {0x80041011, u"WBEM_E_PROVIDER_NOT_FOUND"},
    {0x80041012, u"WBEM_E_INVALID_PROVIDER_REGISTRATION"},
    {0x80041013, u"WBEM_E_PROVIDER_LOAD_FAILURE"},
    {0x80041014, u"WBEM_E_INITIALIZATION_FAILURE"},
    {0x80041015, u"WBEM_E_TRANSPORT_FAILURE"},
    {0x80041016, u"WBEM_E_INVALID_OPERATION"},
    {0x80041017, u"WBEM_E_INVALID_QUERY"},
    {0x80041018, u"WBEM_E_INVALID_QUERY_TYPE"},
    {0x80041019, u"WBEM_E_ALREADY_EXISTS"},
    {0x8004101A, u"WBEM_E_OVERRIDE_NOT_ALLOWED"},
    {0x8004101B, u"WBEM_E_PROPAGATED_QUALIFIER"},
    {0x8004101C, u"WBEM_E_PROPAGATED_PROPERTY"},
    {0x8004101D, u"WBEM_E_UNEXPECTED"},
    {0x8004101E, u"WBEM_E_ILLEGAL_OPERATION"},
    {0x8004101F, u"WBEM_E_CANNOT_BE_KEY"},
    {0x80041020, u"WBEM_E_INCOMPLETE_CLASS"},
    {0x80041021, u"WBEM_E_INVALID_SYNTAX"},
    {0x80041022, u"WBEM_E_NONDECORATED_OBJECT"},
    {0x80041023, u"WBEM_E_READ_ONLY"},
    {0x80041024, u"WBEM_E_PROVIDER_NOT_CAPABLE"},
    {0x80041025, u"WBEM_E_CLASS_HAS_CHILDREN"},
    {0x80041026, u"WBEM_E_CLASS_HAS_INSTANCES"},
    {0x80041027, u"WBEM_E_QUERY_NOT_IMPLEMENTED"},
    {0x80041028, u"WBEM_E_ILLEGAL_NULL"},
    {0x80041029, u"WBEM_E_INVALID_QUALIFIER_TYPE"},
    {0x8004102A, u"WBEM_E_INVALID_PROPERTY_TYPE"},
    {0x8004102B, u"WBEM_E_VALUE_OUT_OF_RANGE"},
    {0x8004102C, u"WBEM_E_CANNOT_BE_SINGLETON"},
    {0x8004102D, u"WBEM_E_INVALID_CIM_TYPE"},
    {0x8004102E, u"WBEM_E_INVALID_METHOD"},
    {0x8004102F, u"WBEM_E_INVALID_METHOD_PARAMETERS"},
    {0x80041030, u"WBEM_E_SYSTEM_PROPERTY"},
    {0x80041031, u"WBEM_E_INVALID_PROPERTY"},
    {0x80041032, u"WBEM_E_CALL_CANCELLED"},
    {0x80041033, u"WBEM_E_SHUTTING_DOWN"},
    {0x80041034, u"WBEM_E_PROPAGATED_METHOD"},
    {0x80041035, u"WBEM_E_UNSUPPORTED_PARAMETER"},
    {0x80041036, u"WBEM_E_MISSING_PARAMETER_ID"},
    {0x80041037, u"WBEM_E_INVALID_PARAMETER_ID"},
    {0x80041038, u"WBEM_E_NONCONSECUTIVE_PARAMETER_IDS"},
    {0x80041039, u"WBEM_E_PARAMETER_ID_ON_RETVAL"},
    {0x8004103A, u"WBEM_E_INVALID_OBJECT_PATH"},
    {0x8004103B, u"WBEM_E_OUT_OF_DISK_SPACE"},
    {0x80042001, u"WBEMESS_E_REGISTRATION_TOO_BROAD"},
    {0x80042002, u"WBEMESS_E_REGISTRATION_TOO_PRECISE"},
};
// Catches a dropped or doubled row: 5 library codes, 8 WBEM_S, 59 WBEM_E (0x80041001 to 0x8004103B
// without a gap) and 2 WBEMESS_E make 74.
static_assert(sizeof kNames / sizeof kNames[0] == 74);

// The first two limits count UTF-16 units, the third counts bytes. A LogDir of the full 200 units
// plus the 12 of "\MPIOlog.dat" gives 212, which stays below the path limit of 250; keep that
// relation when changing either.
constexpr size_t kLogDirUnits = 200;
constexpr size_t kLogPathUnits = 250;
constexpr size_t kInstallDirBytes = 260;

// The registry key chosen by the company name of "brask.exe"'s version
// resource; empty for none.
std::u16string VendorKey() {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(u"brask.exe", &handle);
    if (size == 0) return {};
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(u"brask.exe", handle, size, block.data())) return {};
    void* p = nullptr;
    UINT n = 0;
    // The value is a list of language and code-page pairs, 4 bytes each, and n is its size in
    // bytes. Only the first pair is used.
    if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &p, &n) || n < 4) return {};
    WORD lang = 0, page = 0;
    std::memcpy(&lang, p, 2);
    std::memcpy(&page, static_cast<uint8_t*>(p) + 2, 2);
    // The string block is named by the pair as eight hex digits: language 0x0409 with code page
    // 0x04B0 gives "040904b0". The ninth char is the terminator.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%04x%04x", lang, page);
    const std::u16string sub = u"\\StringFileInfo\\" + std::u16string(hex, hex + 8) + u"\\CompanyName";
    if (!VerQueryValueW(block.data(), sub.c_str(), &p, &n) || n == 0) return {};
    // For a string value n counts characters including the terminator, hence n - 1; the n == 0
    // test above keeps that from wrapping. The view points into block, so it must not outlive it.
    const std::u16string_view company(static_cast<const char16_t*>(p), n - 1);
    // Only the start of the name is compared, so a longer company name with the same beginning
    // selects the same key.
    if (company.substr(0, 6) == u"Korvel") return u"SOFTWARE\\Korvel\\MPIO";
    if (company.substr(0, 3) == u"Qor") return u"SOFTWARE\\Qor\\MPIO";
    return {};
}

// A text value of a key under HKEY_LOCAL_MACHINE into at most `bytes`
// bytes; nullopt when it cannot be read.
std::optional<std::u16string> ReadRegText(const std::u16string& key, const char16_t* value, DWORD bytes) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    // Stored registry text need not end in a terminator, so the buffer has one unit more than the
    // query may fill: 260 bytes give 131 units.
    std::vector<char16_t> buffer(bytes / 2 + 1, 0);
    DWORD type = 0, size = bytes;
    const LSTATUS s = RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size);
    RegCloseKey(k);
    // A value longer than the limit makes the query fail with ERROR_MORE_DATA, so it counts as
    // unreadable and is not cut short.
    if (s != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // size now holds the bytes actually read. The index is clamped to the spare last unit, so a
    // full 260-byte value is terminated at unit 130.
    buffer[std::min<size_t>(size / 2, buffer.size() - 1)] = 0;
    return std::u16string(buffer.data());
}

// UTF-16 as 8-bit text of the system's code page (Latin-1 here); a unit
// beyond it becomes "?". Each "\n" becomes "\r\n", as a text-mode file
// writes it.
std::string ToLogBytes(std::u16string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    for (char16_t c : s) {
        // Latin-1 values equal the first 256 UTF-16 units, so a plain cast converts them. A
        // character stored as a surrogate pair becomes two question marks.
        if (c == u'\n') out += "\r\n";
        else out += c < 0x100 ? static_cast<char>(c) : '?';
    }
    return out;
}

// Widens byte by byte without decoding, so the input must be ASCII, as the time stamp and hex
// digits passed to it are.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Creates the locator, then tries both namespaces even if the first fails, so one connection may
// be up when the result is a failure. Despite the HRESULT type the result is 0 or
// DSM_WMI_CONNECT_FAILED (26); 26 is positive and FAILED() would miss it, so compare with 0.
HRESULT ConnectWmi() {
    State& g = G();
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  g.locator.PutVoid());
    if (FAILED(hr)) {
        Log(u"CoCreateInstance(WbemLocator)", hr);
        return DSM_WMI_CONNECT_FAILED;
    }
    ULONG result = 0;
    for (auto [ns, out] : {std::pair{u"root\\wmi", &g.wmi}, std::pair{u"root\\cimv2", &g.cimv2}}) {
        Bstr name(ns);
        // Null user and password connect as the current user. Zero flags make the call wait until
        // the connection succeeds or fails.
        hr = g.locator->ConnectServer(name.b, nullptr, nullptr, nullptr, 0, nullptr, nullptr, out->Put());
        if (FAILED(hr)) {
            Log(u"IWbemLocator::ConnectServer", hr);
            result = DSM_WMI_CONNECT_FAILED;
        }
    }
    return result;
}

}  // namespace

}  // namespace quillon

using namespace quillon;

extern "C" {

// Connects, then counts the MPIO LUNs, which also shows whether the WMI classes answer. If either
// step fails, an older system may get its MOF files recompiled and the count is tried once more.
ULONG DSMInitialize(LONG repair) try {
    State& g = G();
    ULONG result = ConnectWmi();
    if (result == 0) result = DSMGetNumberMpioLUNs(&g.mpioLunCount);
    if (result != 0) {
        OSVERSIONINFOW os{};
        os.dwOSVersionInfoSize = sizeof os;
        // Versions before 6.0 are repaired whatever the caller asked, 6.0 only when repair is
        // non-zero, and later ones not at all: 5.2 with repair 0 goes in, 6.1 with repair 1 does
        // not.
        if (GetVersionExW(&os) &&
            (os.dwMajorVersion < 6 || (os.dwMajorVersion == 6 && os.dwMinorVersion == 0 && repair != 0))) {
            // A failed repair leaves the first result standing. The count needs root\wmi, and the
            // repair does not reconnect, so a connection that was down stays down.
            if (DSMRepairWMI() == 0 && g.wmi) result = DSMGetNumberMpioLUNs(&g.mpioLunCount);
        }
        // Without both connections the result stays the connection failure:
        // a repair of root\wmi does not make a failed root\cimv2 usable.
        if (!g.wmi || !g.cimv2) result = DSM_WMI_CONNECT_FAILED;
    }
    // Written whatever the result, so this log entry marks the end of initialisation and not its
    // success.
    Log(u"DSM_INITIALIZED", static_cast<ULONG>(DSM_INIT_DONE));
    return result;
} catch (...) {
    return ExportFailure(u"DSMInitialize");
}

// Releases COM interfaces, so the caller must run it before ending COM on its thread. Afterwards
// Wmi and Cimv2 return null until the next DSMInitialize.
ULONG DSMUninitialize() try {
    State& g = G();
    g.locator.Reset();
    g.mof.Reset();
    g.wmi.Reset();
    g.cimv2.Reset();
    g.mpioLunCount = 0;
    g.serials.clear();
    return 0;
} catch (...) {
    return ExportFailure(u"DSMUninitialize");
}

// Needs COM on the thread but no WMI connection, which lets DSMInitialize call it after a failed
// connect. Callers should only distinguish zero from non-zero.
ULONG DSMRepairWMI() try {
    State& g = G();
    HRESULT hr = CoCreateInstance(CLSID_MofCompiler, nullptr, CLSCTX_INPROC_SERVER, IID_IMofCompiler, g.mof.PutVoid());
    if (FAILED(hr)) {
        Log(u"Could not create MofCompiler!", static_cast<ULONG>(DSM_WMI_REPAIR_FAIL));
        return static_cast<ULONG>(hr);
    }
    // Both vendor keys are tried in turn here, without looking at the company name as VendorKey
    // does.
    auto dir = ReadRegText(u"SOFTWARE\\Korvel\\MPIO", u"InstallDir", kInstallDirBytes);
    if (!dir) dir = ReadRegText(u"SOFTWARE\\Qor\\MPIO", u"InstallDir", kInstallDirBytes);
    if (!dir) {
        Log(u"Could not find InstallDir!", static_cast<ULONG>(DSM_WMI_REPAIR_FAIL));
        return DSM_WMI_REPAIR_FAIL;
    }
    ULONG combined = 0;
    for (const char16_t* file : {u"pdo.mof", u"lbpolicy.mof", u"mpio.mof"}) {
        // No separator is added, so InstallDir must end in a backslash: "C:\MPIO\" gives
        // "C:\MPIO\pdo.mof". The strings are local copies because CompileFile takes writable
        // pointers.
        std::u16string path = *dir + file;
        std::u16string ns = u"root\\wmi";
        WBEM_COMPILE_STATUS_INFO info{};
        // OR-ing the results compiles all three files even after a failure, and the sum is zero
        // only if each returned zero. A positive result such as 1 counts as a failure too.
        combined |= static_cast<ULONG>(g.mof->CompileFile(path.data(), ns.data(), nullptr, nullptr, nullptr,
                                                          WBEM_FLAG_CONSOLE_PRINT, 0, 0, &info));
    }
    if (combined != 0) Log(u"MPIO WMI classes missing!!", static_cast<ULONG>(DSM_WMI_REPAIR_FAIL));
    else Log(u"DSM recompiling MOFs!!", static_cast<ULONG>(DSM_WMI_REPAIR_SUCCESS));
    return combined;
} catch (...) {
    return ExportFailure(u"DSMRepairWMI");
}

// The text is a string literal; the caller must not free it.
const char* ConvertError(ULONG code) {
    for (const auto& t : kTexts)
        if (t.code == code) return t.text;
    return "Unknown error";
}

void ReportError(const WCHAR* where, ULONG code) try {
    // The general code DSM_ERROR leaves no log entry.
    if (code == 1) return;
    const std::u16string_view whereText = where ? std::u16string_view(where) : std::u16string_view();

    // The folder: the current one, or LogDir of the vendor's key.
    WCHAR current[kLogPathUnits] = {};
    // On success the return value is the length without the terminator; if the buffer is too small
    // it is the size needed. Hence n below the limit means a usable path, and anything else falls
    // back to ".".
    const DWORD n = GetCurrentDirectoryW(kLogPathUnits, current);
    std::u16string path = (n > 0 && n < kLogPathUnits ? std::u16string(current, n) : std::u16string(u".")) +
                          u"\\MPIOlog.dat";
    const std::u16string key = VendorKey();
    if (!key.empty()) {
        if (auto dir = ReadRegText(key, u"LogDir", kLogDirUnits * 2); dir && !dir->empty()) {
            const std::u16string candidate = *dir + u"\\MPIOlog.dat";
            // A folder name that leaves no room for the file name keeps the
            // current folder.
            if (candidate.size() < kLogPathUnits) {
                path = candidate;
                // Creates only the last folder of the path. If its parent is missing, the open
                // below fails and the entry is not written.
                CreateDirectoryW(dir->c_str(), nullptr);  // an existing folder is no error
            }
        }
    }

    SYSTEMTIME t{};
    GetLocalTime(&t);
    // Append access puts each write at the end of the file, and OPEN_ALWAYS creates it at first
    // use. Others may read meanwhile, but a second writer cannot open it.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fputs("Unable to open the MPIOlog.dat file\n", stdout);
        return;
    }
    // Closes the file on every way out, including an exception from the string building below.
    struct Closer {
        HANDLE h;
        ~Closer() { CloseHandle(h); }
    } closer{file};
    char stamp[64];
    // %02d sets a minimum width, so the year keeps its four digits: 07/03/2024 14:05:09.
    std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d", t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute,
                  t.wSecond);
    char codeText[16];
    // Always eight digits: 26 becomes 0000001A.
    std::snprintf(codeText, sizeof codeText, "%8.8X", code);
    std::u16string line = Widen(stamp);
    LPWSTR system = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, so the address of
    // system is passed under a cast and SystemText frees it with LocalFree. IGNORE_INSERTS is
    // needed because no arguments are given for placeholders in the message.
    const DWORD got = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                     reinterpret_cast<LPWSTR>(&system), 0, nullptr);
    struct SystemText {
        LPWSTR text;
        ~SystemText() { LocalFree(text); }
    } systemText{system};
    const CodeName* name = nullptr;
    for (const auto& c : kNames)
        if (c.code == code) name = &c;
    if (got > 0 && system) {
        // The system text keeps its own line end ("\r\n", of which the
        // file's text mode makes "\r\r\n").
        line += u" Error " + Widen(codeText) + u" in " + std::u16string(whereText) + u": " +
                std::u16string(system, got) + u"\n";
    } else if (name) {
        // This form leaves out the word "Error", since the table also names successes: code 45
        // from DSMInitialize reads "0000002D in DSM_INITIALIZED: DSM_INIT_DONE" after the time.
        line += u" " + Widen(codeText) + u" in " + std::u16string(whereText) + u": " + name->name + u"\n";
    } else {
        line += u" Error " + Widen(codeText) + u" in " + std::u16string(whereText) + u"\n";
    }
    const std::string bytes = ToLogBytes(line);
    DWORD written = 0;
    // The entry goes out in one write, and its result is ignored because the caller cannot act on
    // a lost log line.
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
} catch (...) {
    // The log is best effort: nothing may escape it.
}

}  // extern "C"
