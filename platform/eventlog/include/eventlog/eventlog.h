// The event log of one simulated host.
//
// One per host (host::Current()->eventlog), shared by the host's kernel
// (error-log entries of drivers, handed over by the kernel's sink) and its
// programs (ReportEventW, see winevent.h). Each entry is rendered when it
// is written, from the message table registered for its source, and kept
// with its record number, time, source, event id, level, category, dump
// data and insertion strings. The log appends every entry to a file in the
// host's folder, one JSON line per entry, so it survives a restart and a
// crash loses at most the entry being written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace eventlog {

enum class Level { Information, Warning, Error };

struct Entry {
    uint32_t record = 0;
    int64_t time = 0;  // 100 ns units since 1601-01-01, UTC (as the kernel's clock)
    std::string source;
    uint32_t eventId = 0;
    Level level = Level::Information;
    uint32_t category = 0;  // a driver's area number; a program's category
    std::vector<uint8_t> data;
    // The insertion strings the writer gave. For a driver entry they are
    // %2 on (%1 is the driver's name); for a program's they are %1 on.
    std::vector<std::string> strings;
    std::string text;  // the rendered message, line breaks ("\r\n") kept
    bool operator==(const Entry&) const = default;
};

// A source's message table: the text of an id (UTF-8, with its insertion
// marks %1, %2, ...), or null when the table has no such id.
using MessageTable = std::function<const char*(uint32_t id)>;

class EventLogFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The level of a driver event: the top two bits of its id (3 error,
// 2 warning, 1 informational, 0 success, shown as information).
Level LevelOfId(uint32_t id);
const char* LevelName(Level level);  // "Information", "Warning", "Error"

// Fills a message's insertion marks: %1..%99 from `inserts` (%1 is
// inserts[0]); a mark with no string stays as written. "%%" is "%", "%n"
// a line break ("\r\n"), "%r" a carriage return, "%t" a tab. Strings are
// inserted as they are, never expanded again.
std::string ExpandMessage(std::string_view text, const std::vector<std::string>& inserts);

// The line for people: "<time> <Information|Warning|Error> <source> <id 0x%08X>: <text>",
// time as "YYYY-MM-DD HH:MM:SS" (UTC), the text without its closing line break.
std::string FormatEntry(const Entry& entry);

nlohmann::json ToJson(const Entry& entry);
// Throws std::runtime_error naming the field at fault.
Entry EntryFromJson(const nlohmann::json& j);

class EventLog {
public:
    // folder: the host's folder. When given, every new entry is appended to
    // DefaultFile() (created on the first entry), and Load()/Save() use it.
    explicit EventLog(std::filesystem::path folder = {});
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // Registers (or replaces) the message table of a source; source names
    // compare without regard to case.
    void RegisterMessageTable(const std::string& source, MessageTable table);

    // The clock for new entries (100 ns units since 1601); the host sets its
    // kernel's clock here so that a virtual clock shows in the log.
    void SetClock(std::function<int64_t()> clock);

    // An error-log entry of a driver: an IO_ERROR_LOG_PACKET of `size` bytes
    // (event id = ErrorCode, category = UniqueErrorValue, dump data from
    // offset 40, NumberOfStrings UTF-16 strings from StringOffset). Returns
    // the record number, or 0 when the packet is malformed (nothing is
    // logged, and *error tells why).
    uint32_t AddDriverEntry(std::string_view driverName, const uint8_t* entry, size_t size, std::string* error = nullptr);
    uint32_t AddDriverEntry(std::u16string_view driverName, const uint8_t* entry, size_t size,
                            std::string* error = nullptr);

    // An event of a program (ReportEventW): %1 is strings[0].
    uint32_t Report(const std::string& source, Level level, uint32_t category, uint32_t eventId,
                    const std::vector<std::string>& strings, const std::vector<uint8_t>& data);

    // Entries with a record number of at least `from`, oldest first, at most `max`.
    std::vector<Entry> Read(uint32_t from = 1, size_t max = SIZE_MAX) const;
    size_t Count() const;
    // Forgets the entries in memory (a host that boots again then loads its
    // file); the file is not touched and numbering goes on.
    void Clear();

    // ------------------------------------------------------------ persistence
    const std::filesystem::path& Folder() const { return folder_; }
    // folder / "eventlog.jsonl" (empty without a folder).
    std::filesystem::path DefaultFile() const;
    // Appends to `file` from now on instead: loads it when it exists (see
    // Load; the entries in memory are replaced), else starts it with the
    // entries in memory.
    void Open(const std::filesystem::path& file);
    // Stops appending to any file.
    void CloseFile();
    // Replaces the entries with the file's. A last line cut short by a crash
    // is skipped; any other bad line throws EventLogFileError naming the
    // file and the line, and leaves the log as it was.
    void Load(const std::filesystem::path& file);
    void Load() { Load(DefaultFile()); }
    // Writes every entry (to a temporary file renamed over `file`).
    void Save(const std::filesystem::path& file) const;
    void Save() const { Save(DefaultFile()); }

private:
    uint32_t Append(Entry entry);
    std::string Render(const std::string& source, uint32_t id, const std::vector<std::string>& inserts,
                       const std::vector<std::string>& shown) const;
    int64_t Now() const;
    void OpenAppendLocked() const;

    mutable std::mutex mu_;
    std::vector<Entry> entries_;
    uint32_t nextRecord_ = 1;
    std::map<std::string, MessageTable> tables_;  // by lower-cased source
    std::function<int64_t()> clock_;
    std::filesystem::path folder_;
    std::filesystem::path file_;  // appended to; empty: memory only
    mutable int fd_ = -1;
    mutable bool appendFailed_ = false;
};

// Registers the "eventlog.*" calls: "eventlog.register" and
// "eventlog.report" (ReportEventW), and "eventlog.read" (args: {"from": N,
// "max": M}; result: {"entries": [...], "next": N}) for the lab tool.
void RegisterCalls();

}  // namespace eventlog
