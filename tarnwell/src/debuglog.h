// The service's two records: the debug log "Tarnwell.dat" (one line per
// logged failure, and a first line at every start) and its event source
// in the host's Application log.
//
// The log's folder: LogDir under SOFTWARE\Korvel\MPIO or SOFTWARE\Qor\MPIO
// (the key the CompanyName of "Tarnwell.exe" names), used only when it is
// a terminated absolute REG_SZ or REG_EXPAND_SZ of fewer than 200
// characters; otherwise the log lies beside the program. It is opened for
// appending, created when missing with access for the administrators and
// the system only, and never through a link (a link in its place leaves
// the service without a log); it is written one flushed record at a time. A record's line:
//   --MM/DD/YYYY-hh:mm:ss.mmm----PID:p--TID:t----file@line--\tmessage
// followed by the bytes 0D 0D 0A 0D 0A (the message's own "\r\n" and the
// stream's line end, each line feed stored as carriage return and line
// feed, as a text-mode stream stores them). The message keeps its first
// 511 characters; characters above U+00FF are written as '?'.
//
// Writers run on the service's apartment thread; nothing here reports its
// own failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nt/ntdef.h"
#include "win32/winbase.h"

namespace tarnwell {

struct DebugLogRecord {
    std::u16string message;
    std::u16string sourceFile;
    uint32_t line = 0;
    uint32_t processId = 0;
    uint32_t threadId = 0;
    SYSTEMTIME time{};
};

class CDebugLogHelper {
public:
    CDebugLogHelper();
    virtual ~CDebugLogHelper();
    CDebugLogHelper(const CDebugLogHelper&) = delete;
    CDebugLogHelper& operator=(const CDebugLogHelper&) = delete;

    // Finds the path, opens the file and writes "Begin Log at MPIO Service
    // Start: ".
    void OpenLogFile();
    // Closes the file (the next OpenLogFile opens it again).
    void CloseLogFile();
    // The folder rule above; empty when the program's path gives none.
    static std::u16string GetLogFilePath();
    void ReportToFile(std::u16string_view message, std::u16string_view sourceFile, uint32_t line);
    // One record as its line's text (without the closing bytes).
    static void BuildDbgLog(std::u16string& line, const DebugLogRecord& record);
    const std::u16string& LogFilePath() const { return path_; }

private:
    DebugLogRecord record_;
    uint32_t processId_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool failed_ = false;
    std::u16string path_;
};

// The program's one debug log.
CDebugLogHelper& DebugLogHelper();

// Writes one record with the caller's source position.
void DebugLog(std::u16string_view message, const char* sourceFile, uint32_t line);
#define TW_LOG(text) ::tarnwell::DebugLog((text), __FILE__, __LINE__)

// A client's text as the records show it: control characters and '%' as
// "\xNN", cut to `max` characters (a "..." marks the cut).
std::u16string EscapeClientText(const WCHAR* text, size_t max = 128);

class CEventLogSource {
public:
    CEventLogSource() = default;
    ~CEventLogSource() { Deregister(); }
    CEventLogSource(const CEventLogSource&) = delete;
    CEventLogSource& operator=(const CEventLogSource&) = delete;

    void Register(const WCHAR* sourceName);
    void Deregister();
    // Writes the source's key under the Application log; false when a
    // write failed. A null message file stands for the program's path.
    bool InstallSource(DWORD typesSupported, const WCHAR* eventMessageFile, const WCHAR* parameterMessageFile,
                       DWORD categoryCount, const WCHAR* categoryMessageFile);
    bool UninstallSource();
    // Registers again when there is no handle; the event is lost when
    // there is still none.
    void Report(WORD type, WORD category, DWORD eventId, void* userSid, WORD count, const WCHAR** strings,
                DWORD dataSize, void* data);

private:
    std::u16string KeyPath() const;

    std::u16string name_;
    HANDLE handle_ = nullptr;
};

}  // namespace tarnwell
