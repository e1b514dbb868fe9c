/*
 * Keeps a host's events in memory and appends each one to a file of JSON lines. A driver packet or
 * a program's report becomes an Entry, its text is rendered from the table of its source, and
 * Append then numbers it, writes its line and stores it. Loading goes the other way: the whole
 * file is parsed and its record order checked before it replaces the entries in memory. One
 * non-recursive mutex guards entries, tables, clock and file descriptor, so a method that takes it
 * must not be called while it is held.
 */
#include "eventlog/eventlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "nt/hex.h"
#include "nt/ntdef.h"

namespace eventlog {

using Json = nlohmann::json;

namespace {

constexpr int64_t kUnixEpochIn1601 = 116444736000000000LL;  // 100 ns units from 1601 to 1970
constexpr size_t kPacketHeader = 40;                       // offset of DumpData in IO_ERROR_LOG_PACKET

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 0x7F are where char is signed.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Built byte by byte, so the packet may be unaligned: the bytes 34 12 give 0x1234.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t U32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// write() may take only part of the bytes, so this goes on with the rest. On false, errno holds
// the cause and part of `s` may already be written.
bool WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string ReadWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw EventLogFileError("cannot read the event log file '" + file.string() + "': " + std::strerror(errno));
    std::stringstream buf;
    // An empty file sets the fail bit of `buf` here, but str() still returns an empty string, so
    // it reads as a log without entries.
    buf << in.rdbuf();
    return buf.str();
}

// The entries of a log file. A last line without its line end is a write
// cut short: it is skipped, and *tornAt tells where it starts.
std::vector<Entry> ParseLog(const std::string& text, const std::filesystem::path& file, size_t* tornAt) {
    std::vector<Entry> out;
    *tornAt = text.size();
    size_t pos = 0, line = 0;
    while (pos < text.size()) {
        ++line;
        size_t end = text.find('\n', pos);
        // For the text "A\n{" the second pass starts at 2 and finds no line end, so *tornAt
        // becomes 2 and only the first line is parsed.
        if (end == std::string::npos) {
            *tornAt = pos;
            break;
        }
        std::string_view one(text.data() + pos, end - pos);
        // Empty lines are passed over but still counted, so the number in an error is the real
        // line of the file.
        if (!one.empty()) {
            try {
                out.push_back(EntryFromJson(Json::parse(one)));
            } catch (const std::exception& e) {
                throw EventLogFileError("the event log file '" + file.string() + "' is corrupt at line " +
                                        std::to_string(line) + ": " + e.what());
            }
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- free functions

Level LevelOfId(uint32_t id) {
    // The shift leaves just the top two bits: 0xC0000005 gives 3 (error), 0x80000001 gives 2
    // (warning), 0x40000001 gives 1 (information).
    switch (id >> 30) {
    case 3: return Level::Error;
    case 2: return Level::Warning;
    default: return Level::Information;
    }
}

// These words are also stored in the file, and EntryFromJson accepts no others, so changing one
// makes existing files unreadable.
const char* LevelName(Level level) {
    switch (level) {
    case Level::Warning: return "Warning";
    case Level::Error: return "Error";
    default: return "Information";
    }
}

std::string ExpandMessage(std::string_view text, const std::vector<std::string>& inserts) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A "%" that ends the text has nothing after it to form a mark and is copied.
        if (c != '%' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        const char n = text[i + 1];
        if (n >= '1' && n <= '9') {
            size_t j = i + 1;
            size_t index = 0;
            // Takes two digits at most: "%123" is mark 12 followed by a plain "3". With a single
            // insert, "%12" stays as written and is not read as "%1" and "2".
            while (j < text.size() && j < i + 3 && std::isdigit(static_cast<unsigned char>(text[j])))
                index = index * 10 + static_cast<size_t>(text[j++] - '0');
            if (index >= 1 && index <= inserts.size())
                out += inserts[index - 1];
            else
                out.append(text.substr(i, j - i));  // no such string: the mark stays
            // `j` is one past the mark; the loop's own ++i makes up for the minus one.
            i = j - 1;
        } else if (n == '%') {
            out.push_back('%');
            ++i;
        } else if (n == 'n') {
            out += "\r\n";
            ++i;
        } else if (n == 'r') {
            out.push_back('\r');
            ++i;
        } else if (n == 't') {
            out.push_back('\t');
            ++i;
        } else {
            // Only the "%" is copied; the next pass handles the character after it. "%0" ends up
            // here too, as marks start at 1.
            out.push_back(c);
        }
    }
    return out;
}

std::string FormatEntry(const Entry& e) {
    // Shifts the epoch, then drops the fraction: 116444736010000000 leaves 10000000 units, which
    // is 1 second, shown as 1970-01-01 00:00:01.
    const int64_t unixSeconds = (e.time - kUnixEpochIn1601) / 10000000;
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // Fills the local struct, where gmtime would use a static one shared between threads.
    gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
    std::string text = e.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", e.eventId);
    return std::string(when) + " " + LevelName(e.level) + " " + e.source + " " + id + ": " + text;
}

// dump() without indentation escapes line breaks inside strings, so an entry takes exactly one
// line, which ParseLog relies on. The keys must match those EntryFromJson asks for.
Json ToJson(const Entry& e) {
    return {{"record", e.record}, {"time", e.time},          {"source", e.source}, {"id", e.eventId},
            {"level", LevelName(e.level)}, {"category", e.category}, {"data", nt::ToHex(e.data)},
            {"strings", e.strings}, {"text", e.text}};
}

// Every field is required and a value of the wrong JSON type throws; extra keys are ignored.
Entry EntryFromJson(const Json& j) {
    if (!j.is_object()) throw std::runtime_error("an entry is not an object");
    Entry e;
    auto need = [&](const char* name) -> const Json& {
        auto it = j.find(name);
        if (it == j.end()) throw std::runtime_error(std::string("an entry has no \"") + name + "\"");
        return *it;
    };
    e.record = need("record").get<uint32_t>();
    e.time = need("time").get<int64_t>();
    e.source = need("source").get<std::string>();
    e.eventId = need("id").get<uint32_t>();
    const std::string level = need("level").get<std::string>();
    if (level == "Information")
        e.level = Level::Information;
    else if (level == "Warning")
        e.level = Level::Warning;
    else if (level == "Error")
        e.level = Level::Error;
    else
        throw std::runtime_error("unknown level \"" + level + "\"");
    e.category = need("category").get<uint32_t>();
    if (!nt::FromHex(need("data").get<std::string>(), &e.data)) throw std::runtime_error("\"data\" is not hex");
    e.strings = need("strings").get<std::vector<std::string>>();
    e.text = need("text").get<std::string>();
    return e;
}

// ---------------------------------------------------------------- the log

EventLog::EventLog(std::filesystem::path folder) : folder_(std::move(folder)) {
    // Only sets the name; nothing is read or opened yet. When the file already holds entries, Load
    // must come before the first new one: otherwise numbering restarts at 1 behind the old lines,
    // and a later Load refuses the file because its records no longer rise.
    if (!folder_.empty()) file_ = DefaultFile();
}

EventLog::~EventLog() {
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path EventLog::DefaultFile() const {
    return folder_.empty() ? std::filesystem::path() : folder_ / "eventlog.jsonl";
}

void EventLog::RegisterMessageTable(const std::string& source, MessageTable table) {
    std::lock_guard lock(mu_);
    // Entries already logged keep the text they were rendered with.
    tables_[Lower(source)] = std::move(table);
}

void EventLog::SetClock(std::function<int64_t()> clock) {
    std::lock_guard lock(mu_);
    clock_ = std::move(clock);
}

int64_t EventLog::Now() const {
    std::function<int64_t()> clock;
    {
        std::lock_guard lock(mu_);
        // The clock is copied under the lock but called outside it, so a slow clock holds up no
        // writer and one that calls into the log cannot deadlock.
        clock = clock_;
    }
    if (clock) return clock();
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochIn1601 + std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
}

// `inserts` fills the marks, while `shown` is listed when no text is found. They differ for
// drivers, whose `inserts` begins with the driver's name.
std::string EventLog::Render(const std::string& source, uint32_t id, const std::vector<std::string>& inserts,
                             const std::vector<std::string>& shown) const {
    MessageTable table;
    {
        std::lock_guard lock(mu_);
        auto it = tables_.find(Lower(source));
        // The copy keeps the table alive for the call below even if another thread replaces it
        // meanwhile.
        if (it != tables_.end()) table = it->second;
    }
    const char* text = table ? table(id) : nullptr;
    if (text != nullptr) return ExpandMessage(text, inserts);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", id);
    std::string out = std::string("The description for event id ") + hex + " of source " + source +
                      " cannot be found.";
    if (!shown.empty()) {
        out += " The entry holds these strings:";
        // The strings a and b are listed as "a", "b".
        for (size_t i = 0; i < shown.size(); ++i) out += (i ? ", \"" : " \"") + shown[i] + "\"";
        out += ".";
    }
    return out;
}

uint32_t EventLog::AddDriverEntry(std::u16string_view driverName, const uint8_t* entry, size_t size,
                                  std::string* error) {
    return AddDriverEntry(nt::Narrow(driverName), entry, size, error);
}

uint32_t EventLog::AddDriverEntry(std::string_view driverName, const uint8_t* p, size_t size, std::string* error) {
    auto refuse = [&](const std::string& why) -> uint32_t {
        if (error) *error = "error-log entry of " + std::string(driverName) + " refused: " + why;
        return 0;
    };
    // This check must come first, as the field reads below go up to byte 19 without checks of
    // their own.
    if (p == nullptr || size < kPacketHeader)
        return refuse("it has " + std::to_string(p ? size : 0) + " bytes, fewer than the " +
                      std::to_string(kPacketHeader) + " of its header");
    // Field offsets of IO_ERROR_LOG_PACKET (little-endian).
    const uint16_t dumpSize = U16(p + 2);
    const uint16_t stringCount = U16(p + 4);
    const uint16_t stringOffset = U16(p + 6);
    const uint32_t errorCode = U32(p + 12);
    const uint32_t uniqueValue = U32(p + 16);
    // With 48 bytes, a dump size of 8 just fits (40 + 8) and 9 is refused.
    if (kPacketHeader + dumpSize > size)
        return refuse("its dump data (" + std::to_string(dumpSize) + " bytes) runs past its end (" +
                      std::to_string(size) + " bytes)");
    std::vector<std::string> strings;
    // The strings lie back to back: "AB" at offset 40 takes 40 to 45 with its NUL, so the next one
    // starts at 46.
    size_t at = stringOffset;
    for (uint16_t i = 0; i < stringCount; ++i) {
        if (at > size) return refuse("string " + std::to_string(i + 1) + " starts past its end");
        std::u16string s;
        bool ended = false;
        // Both bytes of a character must lie inside the packet. A start equal to `size` reads
        // nothing and is refused below as unterminated.
        for (; at + 1 < size; at += 2) {
            const char16_t c = static_cast<char16_t>(U16(p + at));
            if (c == 0) {
                ended = true;
                at += 2;
                break;
            }
            s.push_back(c);
        }
        if (!ended) return refuse("string " + std::to_string(i + 1) + " has no terminating NUL inside it");
        strings.push_back(nt::Narrow(s));
    }
    Entry e;
    e.source = std::string(driverName);
    e.eventId = errorCode;
    e.level = LevelOfId(errorCode);
    e.category = uniqueValue;
    e.data.assign(p + kPacketHeader, p + kPacketHeader + dumpSize);
    std::vector<std::string> inserts;
    inserts.reserve(strings.size() + 1);
    inserts.push_back(e.source);  // %1: the driver
    inserts.insert(inserts.end(), strings.begin(), strings.end());
    // Must run before `strings` is moved into the entry. All refusals lie above, so a bad packet
    // uses up no record number.
    e.text = Render(e.source, errorCode, inserts, strings);
    e.strings = std::move(strings);
    e.time = Now();
    return Append(std::move(e));
}

uint32_t EventLog::Report(const std::string& source, Level level, uint32_t category, uint32_t eventId,
                          const std::vector<std::string>& strings, const std::vector<uint8_t>& data) {
    Entry e;
    e.source = source;
    e.eventId = eventId;
    e.level = level;
    e.category = category;
    e.data = data;
    e.strings = strings;
    e.text = Render(source, eventId, strings, strings);
    e.time = Now();
    return Append(std::move(e));
}

// Numbering, file write and storing share one lock, so records rise in the same order in the file
// and in memory. The search in Read and the order check in Load depend on that.
uint32_t EventLog::Append(Entry e) {
    std::lock_guard lock(mu_);
    e.record = nextRecord_++;
    // The file is opened on the first entry. After a failed open, appendFailed_ stops further
    // attempts until Open resets it.
    if (fd_ < 0 && !file_.empty() && !appendFailed_) OpenAppendLocked();
    if (fd_ >= 0) {
        // One write of the whole line, so that entries of concurrent writers never mix.
        std::string line = ToJson(e).dump() + "\n";
        // When the write fails the entry still goes into memory, and the next entry tries the file
        // again.
        if (!WriteAll(fd_, line))
            std::fprintf(stderr, "event log: cannot append to %s: %s\n", file_.c_str(), std::strerror(errno));
    }
    entries_.push_back(std::move(e));
    return entries_.back().record;
}

std::vector<Entry> EventLog::Read(uint32_t from, size_t max) const {
    std::lock_guard lock(mu_);
    std::vector<Entry> out;
    // Records are in order, so the first one to return is found by search.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), from,
                               [](const Entry& e, uint32_t r) { return e.record < r; });
    for (; it != entries_.end() && out.size() < max; ++it) out.push_back(*it);
    return out;
}

size_t EventLog::Count() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

void EventLog::Clear() {
    std::lock_guard lock(mu_);
    // nextRecord_ stays, so entries written afterwards still continue the rising numbers in the
    // file.
    entries_.clear();
}

// ---------------------------------------------------------------- files

void EventLog::Load(const std::filesystem::path& file) {
    size_t torn;
    std::vector<Entry> loaded = ParseLog(ReadWhole(file), file, &torn);
    // Records must rise strictly, but gaps are allowed: 3, 7 passes, while 7, 7 or 7, 3 throws.
    // This and the parsing come before any member changes.
    for (size_t i = 1; i < loaded.size(); ++i)
        if (loaded[i].record <= loaded[i - 1].record)
            throw EventLogFileError("the event log file '" + file.string() + "' is corrupt: record " +
                                    std::to_string(loaded[i].record) + " follows record " +
                                    std::to_string(loaded[i - 1].record));
    std::lock_guard lock(mu_);
    entries_ = std::move(loaded);
    // A file ending with record 7 makes the next entry 8; one without entries starts again at 1.
    nextRecord_ = entries_.empty() ? 1 : entries_.back().record + 1;
}

void EventLog::OpenAppendLocked() const {
    // A line cut short by a crash is dropped, so the next entry starts a line of its own.
    std::error_code ec;
    if (std::filesystem::exists(file_, ec)) {
        std::string text;
        // If reading fails, `text` stays empty and nothing is cut off below; the open() that
        // follows then decides whether the file can be used.
        try {
            text = ReadWhole(file_);
        } catch (const std::exception&) {
        }
        const size_t end = text.rfind('\n');
        // For "A\n{" the last line end is at 1, so 2 of the 3 bytes are kept. A file with no line
        // end at all is cut to nothing.
        const size_t keep = end == std::string::npos ? 0 : end + 1;
        if (keep < text.size()) std::filesystem::resize_file(file_, keep, ec);
    }
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        appendFailed_ = true;  // said once; the entries stay in memory
        std::fprintf(stderr, "event log: cannot open %s: %s\n", file_.c_str(), std::strerror(errno));
    }
}

void EventLog::Open(const std::filesystem::path& file) {
    // CloseFile and Load lock mu_ themselves, so both must run before the lock is taken here.
    CloseFile();
    const bool existed = std::filesystem::exists(file);
    if (existed) Load(file);
    std::lock_guard lock(mu_);
    file_ = file;
    appendFailed_ = false;
    OpenAppendLocked();
    if (fd_ < 0) throw EventLogFileError("cannot open the event log file '" + file.string() + "': " + std::strerror(errno));
    if (!existed) {
        // Entries written before the log had a file go into it first.
        std::string text;
        for (const auto& e : entries_) text += ToJson(e).dump() + "\n";
        if (!WriteAll(fd_, text))
            throw EventLogFileError("cannot write the event log file '" + file.string() + "': " + std::strerror(errno));
    }
}

void EventLog::CloseFile() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Clearing the name matters as much as closing: with a name left, the next Append would open
    // the file again.
    file_.clear();
}

void EventLog::Save(const std::filesystem::path& file) const {
    // Under the lock throughout: no entry is appended to a file that is being replaced.
    std::lock_guard lock(mu_);
    std::string text;
    for (const auto& e : entries_) text += ToJson(e).dump() + "\n";
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = file;
    // The process id and the counter keep the names of concurrent saves apart. The temporary file
    // sits beside the target, so rename stays within one directory and replaces the file in one
    // step.
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw EventLogFileError("cannot save the event log to '" + file.string() + "': " + std::strerror(errno));
    // The data is flushed before the rename, so that the final name does not come to stand for
    // content that never reached the disk.
    bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    // Saved now because close() may change errno.
    int e = errno;
    // close() is on the left so that it runs even when the write failed.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
        // `ok` still true means the rename was what failed, so its errno is the one to report.
        if (ok) e = errno;
        ::unlink(tmp.c_str());
        throw EventLogFileError("cannot save the event log to '" + file.string() + "': " + std::strerror(e));
    }
    // fd_ still refers to the replaced file, which no longer has this name; without reopening,
    // later entries would be lost with it.
    if (fd_ >= 0 && file == file_) {
        // The appended file was replaced: go on appending to the new one.
        ::close(fd_);
        fd_ = -1;
        OpenAppendLocked();
    }
}

}  // namespace eventlog
