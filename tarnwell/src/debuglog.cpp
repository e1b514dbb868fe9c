/*
 * Appends the service's debug records to a log file and reports its events to the host's
 * Application log. A record travels from DebugLog through the single helper object's ReportToFile,
 * which fills the shared record, has it laid out as text, narrows that to bytes and writes it.
 * OpenLogFile has to run first: until it has a file, records are dropped without a sign. A failed
 * write mutes the log until the next OpenLogFile. The event source keeps its name from Register,
 * and both its registry key and its late registration are built from that name, so Register comes
 * before the other calls.
 */
#include "debuglog.h"

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "errors.h"
#include "eventlog/winevent.h"
#include "registry/winreg.h"
#include "win32/sddl.h"
#include "win32/winuser.h"
#include "win32/winver.h"

namespace tarnwell {

namespace {

constexpr size_t kMessageChars = 511;
// A folder of 199 characters is accepted and one of 200 is refused.
constexpr size_t kFolderChars = 199;
constexpr const char16_t* kLogName = u"Tarnwell.dat";
constexpr const char16_t* kProgramFile = u"Tarnwell.exe";

// The result holds at most 127 characters, since snprintf cuts what does not fit. Text of open
// length, such as a file name or a message, is therefore joined on by the caller and not passed
// through here. The compiler does not check the arguments against the format, so each must match
// its conversion.
std::u16string Format(const char* format, auto... args) {
    char buffer[128];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buffer, sizeof buffer, format, args...);
#pragma GCC diagnostic pop
    return nt::Widen(buffer);
}

// The brand key the CompanyName of the program's version resource names,
// or null.
const char16_t* BrandKey() {
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(kProgramFile, &handle);
    if (size == 0) return nullptr;
    // The block is zero-filled, and a failed allocation gives null instead of an exception, which
    // the next line turns into "no brand".
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]());
    if (!block || !GetFileVersionInfoW(kProgramFile, handle, size, block.get())) return nullptr;
    void* translation = nullptr;
    UINT length = 0;
    // One translation is two WORDs, 4 bytes, so a shorter answer is refused before pair[0] and
    // pair[1] are read. Only the first translation is consulted.
    if (!VerQueryValueW(block.get(), u"\\VarFileInfo\\Translation", &translation, &length) || length < 4)
        return nullptr;
    const auto* pair = static_cast<const WORD*>(translation);
    char key[64];
    // The words 0x0409 and 0x04b0 give "\StringFileInfo\040904b0\CompanyName".
    std::snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\CompanyName", pair[0], pair[1]);
    void* value = nullptr;
    if (!VerQueryValueW(block.get(), nt::Widen(key).c_str(), &value, &length) || value == nullptr) return nullptr;
    // The value lies inside the block and is copied for the comparisons, which are exact and mind
    // case. The returned key paths are literals, so they outlive the block.
    const std::u16string company(static_cast<const WCHAR*>(value));
    if (company == u"Korvel") return u"SOFTWARE\\Korvel\\MPIO";
    if (company == u"Qor") return u"SOFTWARE\\Qor\\MPIO";
    return nullptr;
}

// "C:\Logs" and "\\host\share" pass; "C:Logs" and "\Logs" do not, as both depend on the current
// drive or directory.
bool IsAbsolute(const std::u16string& path) {
    if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') return true;
    return path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\';
}

// LogDir of the brand key when it is a terminated absolute text of fewer
// than 200 characters.
std::u16string LogDirFolder() {
    // Every failure below ends in an empty string, which GetLogFilePath takes as the sign to use
    // the program's own folder.
    const char16_t* brand = BrandKey();
    if (brand == nullptr) return {};
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, brand, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
    // Room for 512 characters; a longer value makes the query fail and so counts as no folder.
    WCHAR data[512] = {};
    DWORD type = 0;
    DWORD bytes = sizeof data;
    const LSTATUS status = RegQueryValueExW(key, u"LogDir", nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes);
    // Closed before the status is looked at, so no return below can leak the key.
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    // The registry does not promise a terminator, so the search for one stays within the bytes
    // returned. "D:\Logs" stored with its zero is 16 bytes, 8 characters, and end stops at 7;
    // without the zero, end reaches 7 == chars and the value is refused. Variables in a
    // REG_EXPAND_SZ are not expanded, so a text that begins with one fails IsAbsolute.
    const size_t chars = bytes / sizeof(WCHAR);
    size_t end = 0;
    while (end < chars && data[end] != 0) ++end;
    if (end == chars || end > kFolderChars) return {};  // not terminated, or too long
    std::u16string folder(data, end);
    return IsAbsolute(folder) ? folder : std::u16string();
}

std::string ToBytes(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
}

// The log for appending, created when missing with access for the
// administrators and the system only; a link in its place is opened as
// itself, seen, and refused, so nothing is written through it. No
// descriptor, no log: it is never created open to everyone.
HANDLE OpenForAppending(const std::u16string& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The P protects the list from entries inherited from the folder; without it the folder could
    // widen the access. The list takes effect only when the file is created, and an existing log
    // keeps its own.
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;FA;;;BA)(A;;FA;;;SY)", SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    // With append access alone, each write lands at the end of the file. Others may read or write
    // the log while it is open, but not delete or rename it, because delete sharing is not
    // granted.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    LocalFree(descriptor);
    if (file == INVALID_HANDLE_VALUE) return file;
    // The attributes are read through the open handle and not by path, so the file that is judged
    // is the one that will be written.
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        DebugOutput(std::u16string(u"\tTarnwell  the log is not a plain file: \t") + path);
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

}  // namespace

CDebugLogHelper::CDebugLogHelper() : processId_(static_cast<uint32_t>(::getpid())) {}

CDebugLogHelper::~CDebugLogHelper() { CloseLogFile(); }

// A folder from the registry wins: "D:\Logs" gives "D:\Logs\Tarnwell.dat", while "D:\" already has
// its backslash and gets no second one.
std::u16string CDebugLogHelper::GetLogFilePath() {
    const std::u16string folder = LogDirFolder();
    if (!folder.empty()) {
        std::u16string path = folder;
        if (path.back() != u'\\') path += u'\\';
        return path + kLogName;
    }
    WCHAR program[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
    // When the call fails, n is 0 and the path is empty, which leads to the bare file name below,
    // relative to the current directory.
    const std::u16string path(program, n);
    const size_t slash = path.rfind(u'\\');
    if (slash == std::u16string::npos) return kLogName;
    // A backslash at index 0 or 1 leaves no usable folder; the empty result makes OpenLogFile open
    // nothing.
    if (slash < 2) return {};
    return path.substr(0, slash + 1) + kLogName;
}

void CDebugLogHelper::OpenLogFile() {
    // Closing first keeps a repeated call from leaking the earlier handle.
    CloseLogFile();
    path_ = GetLogFilePath();
    DebugOutput(std::u16string(u"\tTarnwell  Logging to File: \t") + path_);
    // Cleared before the first record, or a write failure on the earlier file would silence the
    // new one as well.
    failed_ = false;
    if (!path_.empty()) file_ = OpenForAppending(path_);
    ReportToFile(u"Begin Log at MPIO Service Start: ", nt::Widen(__FILE__), __LINE__);
}

void CDebugLogHelper::CloseLogFile() {
    if (file_ != INVALID_HANDLE_VALUE && file_ != nullptr) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
}

void CDebugLogHelper::BuildDbgLog(std::u16string& line, const DebugLogRecord& r) {
    try {
        // The line is built in a local and moved out as the last step, so an exception leaves the
        // caller's string as it was.
        std::u16string text = Format("--%.2d/%.2d/%.4d-%.2d:%.2d:%.2d.%.3d--", r.time.wMonth, r.time.wDay, r.time.wYear,
                                     r.time.wHour, r.time.wMinute, r.time.wSecond, r.time.wMilliseconds);
        text += Format("--PID:%d--TID:%d--", static_cast<int>(r.processId), static_cast<int>(r.threadId));
        if (!r.sourceFile.empty()) {
            std::u16string file = r.sourceFile.substr(0, 259);
            // Either separator ends the folder part, since __FILE__ may be spelled with both.
            const size_t slash = file.find_last_of(u"\\/");
            if (slash != std::u16string::npos) file.erase(0, slash + 1);
            text += u"--" + file + Format("@%d--", static_cast<int>(r.line));
        }
        // ReportToFile cuts off exactly these last two characters before it adds its own line end,
        // so the two must be changed together.
        text += u"\t" + r.message.substr(0, kMessageChars) + u"\r\n";
        line = std::move(text);
    } catch (...) {
        DebugOutput(std::string_view("Tarnwell:  CDebugLogHelper::BuildDbgLog()  ***** Exception **** \n"));
    }
}

void CDebugLogHelper::ReportToFile(std::u16string_view message, std::u16string_view sourceFile, uint32_t line) {
    if (message.empty()) return;
    try {
        // The record is a member shared by all calls, which is why writers must stay on one
        // thread. It is filled even when no file is open.
        record_ = DebugLogRecord{};
        record_.message = message;
        record_.sourceFile = sourceFile;
        record_.line = line;
        record_.processId = processId_;
        record_.threadId = GetCurrentThreadId();
        GetLocalTime(&record_.time);
        if (file_ == INVALID_HANDLE_VALUE || file_ == nullptr || failed_) return;
        std::u16string text;
        BuildDbgLog(text, record_);
        // The stream's line end, and text mode's CR before every LF.
        std::string bytes = ToBytes(text.substr(0, text.size() - 2)) + "\r\r\n\r\n";
        // A short write counts as a failure too. From then on records are skipped until
        // OpenLogFile clears the flag.
        DWORD written = 0;
        if (!WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
            written != bytes.size())
            failed_ = true;
    } catch (...) {
        DebugOutput(std::string_view("Tarnwell:  CDebugLogHelper::ReportToFile()  ***** Exception **** \n"));
    }
}

CDebugLogHelper& DebugLogHelper() {
    // Built on first use and destroyed at program exit, where the destructor closes the file.
    static CDebugLogHelper helper;
    return helper;
}

void DebugLog(std::u16string_view message, const char* sourceFile, uint32_t line) {
    // A null source file becomes an empty one, and the record then carries no "file@line" part.
    DebugLogHelper().ReportToFile(message, sourceFile ? nt::Widen(sourceFile) : std::u16string(), line);
}

std::u16string EscapeClientText(const WCHAR* text, size_t max) {
    if (text == nullptr) return u"(null)";
    std::u16string out;
    size_t i = 0;
    // The text is read at index max before the limit is tested, so it must be terminated or have
    // max + 1 readable characters.
    for (; text[i] != 0 && i < max; ++i) {
        const char16_t c = text[i];
        // "a%b" becomes "a\x25b". An escaped character takes four places, so with max 128 the
        // result can reach 128 * 4 + 3 = 515 characters.
        if (c < 0x20 || c == 0x7F || c == u'%') {
            out += Format("\\x%02X", static_cast<unsigned>(c));
        } else {
            out += c;
        }
    }
    if (text[i] != 0) out += u"...";
    return out;
}

// ---------------------------------------------------------------- event source

void CEventLogSource::Register(const WCHAR* sourceName) {
    name_ = sourceName ? sourceName : u"";
    // A failed registration leaves a null handle, which Report takes as a reason to try again.
    handle_ = RegisterEventSourceW(nullptr, name_.c_str());
}

void CEventLogSource::Deregister() {
    if (handle_ != nullptr) DeregisterEventSource(handle_);
    handle_ = nullptr;
}

std::u16string CEventLogSource::KeyPath() const {
    return u"System\\CurrentControlSet\\Services\\EventLog\\Application\\" + name_;
}

bool CEventLogSource::InstallSource(DWORD typesSupported, const WCHAR* eventMessageFile,
                                    const WCHAR* parameterMessageFile, DWORD categoryCount,
                                    const WCHAR* categoryMessageFile) {
    HKEY key = nullptr;
    // Opens the key if it is there already, so installing twice rewrites the values.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    auto setDword = [&](const WCHAR* name, DWORD value) {
        return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value) ==
               ERROR_SUCCESS;
    };
    auto setText = [&](const WCHAR* name, const WCHAR* text) {
        // The size counts the terminator and is in bytes: "a.dll" is (5 + 1) * 2 = 12.
        const DWORD bytes = static_cast<DWORD>((std::char_traits<char16_t>::length(text) + 1) * sizeof(WCHAR));
        return RegSetValueExW(key, name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text), bytes) ==
               ERROR_SUCCESS;
    };
    WCHAR program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    // The chain stops at the first failed write, and values written before it stay in the key.
    bool ok = setDword(u"TypesSupported", typesSupported) &&
              setText(u"EventMessageFile", eventMessageFile ? eventMessageFile : program) &&
              setText(u"ParameterMessageFile", parameterMessageFile ? parameterMessageFile : program);
    if (ok && categoryCount > 0)
        ok = setText(u"CategoryMessageFile", categoryMessageFile ? categoryMessageFile : program) &&
             setDword(u"CategoryCount", categoryCount);
    RegCloseKey(key);
    return ok;
}

bool CEventLogSource::UninstallSource() {
    // A key that does not exist also gives false.
    return RegDeleteKeyW(HKEY_LOCAL_MACHINE, KeyPath().c_str()) == ERROR_SUCCESS;
}

void CEventLogSource::Report(WORD type, WORD category, DWORD eventId, void* userSid, WORD count,
                             const WCHAR** strings, DWORD dataSize, void* data) {
    if (handle_ == nullptr) handle_ = RegisterEventSourceW(nullptr, name_.c_str());
    if (handle_ == nullptr) return;
    ReportEventW(handle_, type, category, eventId, userSid, count, dataSize, strings, data);
}

}  // namespace tarnwell
