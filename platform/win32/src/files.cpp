// Program side of the file, folder, environment, time, message-table and
// version-information calls.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "internal.h"
#include "nt/hex.h"
#include "win32/inproc.h"
#include "win32/winver.h"

using win32::detail::CallHost;
using win32::detail::Json;

namespace {

struct OpenFile {
    std::string path;
    bool append = false;
    bool noFollow = false;  // FILE_FLAG_OPEN_REPARSE_POINT
    bool link = false;      // what was opened is a link, not followed
};

win32::detail::HandleTable<HANDLE, OpenFile>& Files() {
    static win32::detail::HandleTable<HANDLE, OpenFile> table;
    return table;
}

OpenFile* FindFile(HANDLE h) {
    auto& t = Files();
    std::lock_guard lock(t.mu);
    auto it = t.objects.find(h);
    return it == t.objects.end() ? nullptr : it->second.get();
}

// Copies a text with its terminator into a caller's buffer of `size`
// characters: the length copied, or the size needed (with the terminator).
DWORD GiveText(const std::u16string& text, LPWSTR buffer, DWORD size) {
    if (!buffer || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

uint64_t ToU64(const FILETIME& t) { return static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime; }
FILETIME FromU64(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

}  // namespace

namespace win32::detail {

// Closes a file handle of this table; false when the handle is not a file.
bool CloseFileHandle(HANDLE h) {
    auto& t = Files();
    std::lock_guard lock(t.mu);
    return t.objects.erase(h) != 0;
}

}  // namespace win32::detail

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE) {
    // A volume or disk of the host (winioctl.h), not a file.
    if (win32::detail::IsDeviceName(fileName)) {
        if (creationDisposition != OPEN_EXISTING) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        return win32::detail::OpenDevice(fileName);
    }
    if (!fileName || creationDisposition < CREATE_NEW || creationDisposition > OPEN_ALWAYS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_unique<OpenFile>();
    f->path = nt::Narrow(fileName);
    f->append = (desiredAccess & (FILE_APPEND_DATA | GENERIC_WRITE)) != 0;
    f->noFollow = (flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
    Json args = {{"path", f->path}, {"disposition", creationDisposition}, {"write", f->append}};
    if (f->noFollow) args["noFollow"] = true;
    if (securityAttributes != nullptr && securityAttributes->lpSecurityDescriptor != nullptr) {
        uint32_t mode = 0;
        if (!win32::detail::DescriptorMode(securityAttributes->lpSecurityDescriptor, &mode)) {
            SetLastError(ERROR_INVALID_SECURITY_DESCR);
            return INVALID_HANDLE_VALUE;
        }
        args["mode"] = mode;
    }
    Json r;
    if (!CallHost("win32.OpenFile", args, &r)) return INVALID_HANDLE_VALUE;
    f->link = r.is_object() && r.value("link", false);
    return Files().Add(std::move(f));
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID) {
    OpenFile* f = FindFile(file);
    if (!f || !f->append || f->link || (!buffer && bytesToWrite)) {
        SetLastError(f ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (bytesWritten) *bytesWritten = 0;
    const auto* b = static_cast<const uint8_t*>(buffer);
    Json args = {{"path", f->path}, {"hex", nt::ToHex(std::span<const uint8_t>(b, bytesToWrite))}};
    if (f->noFollow) args["noFollow"] = true;
    if (!CallHost("win32.AppendFile", args, nullptr)) return FALSE;
    if (bytesWritten) *bytesWritten = bytesToWrite;
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    OpenFile* f = FindFile(file);
    if (!f || !information) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Json args = {{"path", f->path}};
    if (f->noFollow) args["noFollow"] = true;
    Json r;
    if (!CallHost("win32.GetFileInformation", args, &r)) return FALSE;
    *information = BY_HANDLE_FILE_INFORMATION{};
    information->dwFileAttributes = r.at("attributes").get<DWORD>();
    const FILETIME t = FromU64(r.at("lastWrite").get<uint64_t>());
    information->ftCreationTime = information->ftLastAccessTime = information->ftLastWriteTime = t;
    const uint64_t size = r.at("size").get<uint64_t>();
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = r.at("links").get<DWORD>();
    return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime) {
    OpenFile* f = FindFile(file);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Json r;
    if (!CallHost("win32.GetFileTime", {{"path", f->path}}, &r)) return FALSE;
    const FILETIME t = FromU64(r.at("lastWrite").get<uint64_t>());
    if (creationTime) *creationTime = t;
    if (lastAccessTime) *lastAccessTime = t;
    if (lastWriteTime) *lastWriteTime = t;
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPVOID) {
    if (!pathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CallHost("win32.CreateDirectory", {{"path", nt::Narrow(pathName)}}, nullptr) ? TRUE : FALSE;
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) { return GiveText(u".", buffer, bufferLength); }

DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    if (!fileName || size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text;
    if (module != nullptr) {
        // A library loaded into the process: the path it was loaded from.
        if (!win32::InprocModulePath(module, &text)) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
    } else {
        char exe[4096];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string name = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("program");
        name = name.substr(name.find_last_of('/') + 1);
        if (name.find('.') == std::string::npos) name += ".exe";
        text = u"C:\\Program Files\\Korvel\\MPIO\\" + nt::Widen(name);
    }
    const size_t copied = std::min<size_t>(text.size(), size - 1);
    std::copy_n(text.begin(), copied, fileName);
    fileName[copied] = 0;
    SetLastError(copied < text.size() ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return static_cast<DWORD>(copied);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Json r;
    if (!CallHost("win32.GetEnvironment", {{"name", nt::Narrow(name)}}, &r)) return 0;
    if (!r.value("found", false)) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return GiveText(nt::Widen(r.at("value").get<std::string>()), buffer, size);
}

void GetLocalTime(LPSYSTEMTIME time) {
    if (!time) return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    localtime_r(&ts.tv_sec, &t);
    *time = SYSTEMTIME{static_cast<WORD>(t.tm_year + 1900), static_cast<WORD>(t.tm_mon + 1), static_cast<WORD>(t.tm_wday),
                       static_cast<WORD>(t.tm_mday), static_cast<WORD>(t.tm_hour), static_cast<WORD>(t.tm_min),
                       static_cast<WORD>(t.tm_sec), static_cast<WORD>(ts.tv_nsec / 1000000)};
}

BOOL FileTimeToLocalFileTime(const FILETIME* fileTime, LPFILETIME localFileTime) {
    if (!fileTime || !localFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t v = ToU64(*fileTime);
    const time_t secs = v >= kUnixEpochAsFileTime ? static_cast<time_t>((v - kUnixEpochAsFileTime) / 10000000) : 0;
    tm t{};
    localtime_r(&secs, &t);
    *localFileTime = FromU64(v + static_cast<uint64_t>(static_cast<int64_t>(t.tm_gmtoff) * 10000000));
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime) {
    if (!fileTime || !systemTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint64_t v = ToU64(*fileTime);
    if (v < kUnixEpochAsFileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const time_t secs = static_cast<time_t>((v - kUnixEpochAsFileTime) / 10000000);
    tm t{};
    gmtime_r(&secs, &t);
    *systemTime = SYSTEMTIME{static_cast<WORD>(t.tm_year + 1900), static_cast<WORD>(t.tm_mon + 1),
                             static_cast<WORD>(t.tm_wday), static_cast<WORD>(t.tm_mday), static_cast<WORD>(t.tm_hour),
                             static_cast<WORD>(t.tm_min), static_cast<WORD>(t.tm_sec),
                             static_cast<WORD>((v / 10000) % 1000)};
    return TRUE;
}

// ---------------------------------------------------------------- messages

namespace {

// The Win32 error texts of the system's message table that programs of
// the package meet (the low codes and the RPC failure of a lost server).
struct SystemText {
    DWORD code;
    const char16_t* text;
};
constexpr SystemText kSystemTexts[] = {
    {0, u"The operation completed successfully."},
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {7, u"The storage control blocks were destroyed."},
    {8, u"Not enough memory resources are available to process this command."},
    {9, u"The storage control block address is invalid."},
    {10, u"The environment is incorrect."},
    {11, u"An attempt was made to load a program with an incorrect format."},
    {12, u"The access code is invalid."},
    {13, u"The data is invalid."},
    {14, u"Not enough memory resources are available to complete this operation."},
    {15, u"The system cannot find the drive specified."},
    {16, u"The directory cannot be removed."},
    {17, u"The system cannot move the file to a different disk drive."},
    {18, u"There are no more files."},
    {19, u"The media is write protected."},
    {20, u"The system cannot find the device specified."},
    {21, u"The device is not ready."},
    {22, u"The device does not recognize the command."},
    {23, u"Data error (cyclic redundancy check)."},
    {24, u"The program issued a command but the command length is incorrect."},
    {25, u"The drive cannot locate a specific area or track on the disk."},
    {26, u"The specified disk or diskette cannot be accessed."},
    {27, u"The drive cannot find the sector requested."},
    {28, u"The printer is out of paper."},
    {29, u"The system cannot write to the specified device."},
    {30, u"The system cannot read from the specified device."},
    {31, u"A device attached to the system is not functioning."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {33, u"The process cannot access the file because another process has locked a portion of the file."},
    {34, u"The wrong diskette is in the drive."},
    {36, u"Too many files opened for sharing."},
    {38, u"Reached the end of the file."},
    {39, u"The disk is full."},
    {50, u"The request is not supported."},
    {51, u"Windows cannot find the network path."},
    {52, u"You were not connected because a duplicate name exists on the network."},
    {53, u"The network path was not found."},
    {54, u"The network is busy."},
    {55, u"The specified network resource or device is no longer available."},
    {87, u"The parameter is incorrect."},
    {122, u"The data area passed to a system call is too small."},
    {160, u"One or more arguments are not correct."},
    {259, u"No more data is available."},
    {1060, u"The specified service does not exist as an installed service."},
    {1072, u"The specified service has been marked for deletion."},
    {1314, u"A required privilege is not held by the client."},
    {1722, u"The RPC server is unavailable."},
    {3010, u"The requested operation is successful. Changes will not be effective until the system is rebooted."},
};

}  // namespace

DWORD FormatMessageW(DWORD flags, const void*, DWORD messageId, DWORD, LPWSTR buffer, DWORD size, void*) {
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD code = messageId;
    if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFF;  // HRESULT_FROM_WIN32
    const SystemText* found = nullptr;
    for (const auto& t : kSystemTexts)
        if (t.code == code) found = &t;
    if (!found) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    const std::u16string text = std::u16string(found->text) + u"\r\n";
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        auto* copy = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
        if (!copy) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        std::copy(text.begin(), text.end(), copy);
        copy[text.size()] = 0;
        *reinterpret_cast<LPWSTR*>(buffer) = copy;
        return static_cast<DWORD>(text.size());
    }
    if (size <= text.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    GiveText(text, buffer, size);
    return static_cast<DWORD>(text.size());
}

HLOCAL LocalFree(HLOCAL memory) {
    std::free(memory);
    return nullptr;
}

// ---------------------------------------------------------------- version information

namespace {

// The block: VS_FIXEDFILEINFO, the translation (language, code page), then
// "name\0value\0" pairs in UTF-16 up to an empty name.
std::vector<uint8_t> VersionBlock(const Json& r) {
    VS_FIXEDFILEINFO f{};
    f.dwSignature = 0xFEEF04BD;
    f.dwStrucVersion = 0x00010000;
    const auto v = r.at("version").get<std::vector<uint16_t>>();
    f.dwFileVersionMS = f.dwProductVersionMS = static_cast<DWORD>(v.at(0)) << 16 | v.at(1);
    f.dwFileVersionLS = f.dwProductVersionLS = static_cast<DWORD>(v.at(2)) << 16 | v.at(3);
    f.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
    std::vector<uint8_t> b(sizeof f);
    std::memcpy(b.data(), &f, sizeof f);
    const WORD translation[2] = {0x0409, 0x04B0};
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(translation), reinterpret_cast<const uint8_t*>(translation) + 4);
    auto put = [&](const std::u16string& s) {
        const auto* p = reinterpret_cast<const uint8_t*>(s.c_str());
        b.insert(b.end(), p, p + (s.size() + 1) * sizeof(char16_t));
    };
    for (const auto& [name, value] : r.at("strings").items()) {
        put(nt::Widen(name));
        put(nt::Widen(value.get<std::string>()));
    }
    put(u"");
    return b;
}

bool QueryVersionBlock(const std::string& fileName, std::vector<uint8_t>* block) {
    // A module loaded into the process is found before the host's files.
    if (win32::InprocModuleVersionBlock(nt::Widen(fileName), block)) return true;
    Json r;
    if (!CallHost("win32.GetFileVersion", {{"path", fileName}}, &r)) return false;
    if (!r.value("hasVersion", false)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return false;
    }
    *block = VersionBlock(r);
    return true;
}

std::u16string LowerW(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

}  // namespace

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
    if (handle) *handle = 0;
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::vector<uint8_t> b;
    if (!QueryVersionBlock(nt::Narrow(fileName), &b)) return 0;
    return static_cast<DWORD>(b.size());
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
    if (!fileName || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<uint8_t> b;
    if (!QueryVersionBlock(nt::Narrow(fileName), &b)) return FALSE;
    if (length < b.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(data, b.data(), b.size());
    return TRUE;
}

BOOL VerQueryValueW(const void* block, LPCWSTR subBlock, LPVOID* buffer, UINT* length) {
    if (!block || !subBlock || !buffer || !length) return FALSE;
    auto* base = static_cast<const uint8_t*>(block);
    const std::u16string sub = LowerW(subBlock);
    if (sub == u"\\") {
        *buffer = const_cast<uint8_t*>(base);
        *length = sizeof(VS_FIXEDFILEINFO);
        return TRUE;
    }
    if (sub == u"\\varfileinfo\\translation") {
        *buffer = const_cast<uint8_t*>(base + sizeof(VS_FIXEDFILEINFO));
        *length = 4;
        return TRUE;
    }
    // The string block is named by the block's own language and code page.
    WORD translation[2];
    std::memcpy(translation, base + sizeof(VS_FIXEDFILEINFO), sizeof translation);
    char16_t lang[16];
    for (int i = 0; i < 8; ++i) {
        const unsigned v = (static_cast<unsigned>(translation[0]) << 16 | translation[1]) >> (28 - 4 * i) & 0xF;
        lang[i] = static_cast<char16_t>(v < 10 ? u'0' + v : u'a' + v - 10);
    }
    const std::u16string prefix = u"\\stringfileinfo\\" + std::u16string(lang, 8) + u"\\";
    if (sub.compare(0, prefix.size(), prefix) != 0) return FALSE;
    const std::u16string want = sub.substr(prefix.size());
    // The texts lie at 2-byte offsets after the fixed part and the translation.
    auto* p = reinterpret_cast<const char16_t*>(base + sizeof(VS_FIXEDFILEINFO) + 4);
    while (*p) {
        const char16_t* name = p;
        p += std::char_traits<char16_t>::length(p) + 1;
        const char16_t* value = p;
        const size_t n = std::char_traits<char16_t>::length(p);
        p += n + 1;
        if (LowerW(name) == want) {
            *buffer = const_cast<char16_t*>(value);
            *length = static_cast<UINT>(n + 1);
            return TRUE;
        }
    }
    return FALSE;
}
