// Rendering, driver packets, the log file and the programs' calls.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "channel/channel.h"
#include "kernel/scoped_env.h"
#include "eventlog/eventlog.h"
#include "eventlog/winevent.h"
#include "kernel/test_host.h"

namespace {

using eventlog::Entry;
using eventlog::EventLog;
using eventlog::Level;

// Checks the event log from raw driver packets and program calls through to rendered text, the log
// file and paged reads. Lookup serves this table to the fixture's log under two source names, and
// Packet builds the binary entries that AddDriverEntry parses. Restart tests load the file into
// fresh EventLog objects and compare entries, so text, numbering and data must survive the round
// trip. Driver messages here count the packet's first string as %2, while the program message
// starts at %1.
const std::map<uint32_t, const char*> kTable = {
    {0x4100EE4A, "Kaldo DSM version %2 successfully initialized.\r\n"},
    {0x8100EE7E, "Nexus %2 has failed and %3 will be used instead.\r\n"},
    {0x8100EEDE,
     "Kaldo DSM has determined that no alternate paths exist for LUN %2 on storage system %3.\r\nThe LUN is in a "
     "severely degraded state and IO may fail.\r\n"},
    {0xC100EE4B, "Failure to register with the MPIO control device object. Please ensure that the MPIO drivers are "
                 "properly installed.\r\n"},
    {0x20000065, "Data Kaldo(R) DSM Management Service failed to start. %nError code : %1\r\n"},
};

// Null tells the log that the id has no message, which leads to the "cannot be found" text. The
// pointers returned are string literals, so they outlive any log that holds this function.
const char* Lookup(uint32_t id) {
    auto it = kTable.find(id);
    return it == kTable.end() ? nullptr : it->second;
}

// An error-log packet laid out as a driver fills it.
std::vector<uint8_t> Packet(uint32_t id, uint32_t area, std::vector<uint32_t> dump, std::vector<std::u16string> strings) {
    // Dump data starts at offset 40, so one value puts the strings at 44 and two put them at 48.
    // Without a dump the head is the full 48-byte struct, including its unused DumpData slot and
    // padding.
    const size_t head = dump.empty() ? 48 : 40 + 4 * dump.size();
    size_t size = head;
    // Strings are UTF-16 with a terminating NUL: "600A0B80001" has 11 characters and takes (11 +
    // 1) * 2 = 24 bytes.
    for (const auto& s : strings) size += (s.size() + 1) * 2;
    std::vector<uint8_t> bytes(size, 0);
    auto* p = reinterpret_cast<IO_ERROR_LOG_PACKET*>(bytes.data());
    p->MajorFunctionCode = IRP_MJ_SCSI;
    // The size is in bytes, not values: two dump values give 8.
    p->DumpDataSize = static_cast<USHORT>(4 * dump.size());
    p->NumberOfStrings = static_cast<USHORT>(strings.size());
    p->StringOffset = strings.empty() ? 0 : static_cast<USHORT>(head);
    p->ErrorCode = static_cast<NTSTATUS>(id);
    // The area travels in UniqueErrorValue. EventCategory stays zero from the buffer's initial
    // fill, yet the parsed entry's category is expected to equal the area.
    p->UniqueErrorValue = area;
    if (!dump.empty()) std::memcpy(bytes.data() + 40, dump.data(), 4 * dump.size());
    size_t at = head;
    for (const auto& s : strings) {
        // Copying size() + 1 characters takes the NUL along; the parser needs it to find where one
        // string ends and the next begins.
        std::memcpy(bytes.data() + at, s.c_str(), (s.size() + 1) * 2);
        at += (s.size() + 1) * 2;
    }
    return bytes;
}

// Derived as (11644473600 + 1577836800) seconds * 10^7, the first term being the span from 1601 to
// 1970.
constexpr int64_t k2020 = 132223104000000000LL;  // 2020-01-01 00:00:00 UTC in 100 ns units since 1601

// Gives each test a fresh log with a fixed clock and a folder of its own, so record numbers start
// at 1 and files of different tests can't collide.
class EventLogTest : public ::testing::Test {
protected:
    EventLogTest() {
        log.RegisterMessageTable("zantor", Lookup);
        log.RegisterMessageTable("Tarnwell", Lookup);
        log.SetClock([] { return k2020; });
        std::string templ = (std::filesystem::temp_directory_path() / "evtest-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the template is a mutable string and
        // is passed through data().
        folder = ::mkdtemp(templ.data());
    }
    ~EventLogTest() override {
        // Members are destroyed after this body runs, so the file is closed explicitly before its
        // folder is removed.
        log.CloseFile();
        std::filesystem::remove_all(folder);
    }

    EventLog log;
    std::filesystem::path folder;
};

TEST(ExpandMessage, InsertionMarks) {
    // %1 is the element at index 0, so %10 is "I" and %11 has no string. The second insert
    // contains a mark of its own: a second pass over the result would turn "a%3b" into "aBb".
    const std::vector<std::string> inserts = {"zantor", "a%3b", "B", "C", "D", "E", "F", "G", "H", "I"};
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"%1 and %2", "zantor and a%3b"},   // an inserted "%3" is not expanded again
        {"%10!", "I!"},                      // two digits
        {"%11 stays", "%11 stays"},          // no such string
        {"100%% sure", "100% sure"},
        {"one%ntwo", "one\r\ntwo"},
        {"keep\r\nbreaks\r\n", "keep\r\nbreaks\r\n"},
        {"trailing %", "trailing %"},
        {"odd %x mark", "odd %x mark"},
    };
    for (const auto& c : cases) EXPECT_EQ(eventlog::ExpandMessage(c.text, inserts), c.want) << c.text;
}

TEST_F(EventLogTest, DriverPacketsAreParsedAndRendered) {
    auto bytes = Packet(0x8100EEDE, 4, {0x11223344, 7}, {u"600A0B80001", u"KORVEL-1"});
    std::string error;
    uint32_t record = log.AddDriverEntry(u"zantor", bytes.data(), bytes.size(), &error);
    ASSERT_EQ(record, 1u) << error;
    Entry e = log.Read().at(0);
    EXPECT_EQ(e.source, "zantor");
    EXPECT_EQ(e.eventId, 0x8100EEDEu);
    // The level comes from the top two bits of the id: 0x8... is a warning, and the packets below
    // use 0xC... for an error and 0x4... for information.
    EXPECT_EQ(e.level, Level::Warning);
    EXPECT_EQ(e.category, 4u);
    // Dump values are kept as raw little-endian bytes, so 0x11223344 reads 44 33 22 11.
    EXPECT_EQ(e.data, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 7, 0, 0, 0}));
    EXPECT_EQ(e.strings, (std::vector<std::string>{"600A0B80001", "KORVEL-1"}));
    EXPECT_EQ(e.text,
              "Kaldo DSM has determined that no alternate paths exist for LUN 600A0B80001 on storage system "
              "KORVEL-1.\r\nThe LUN is in a severely degraded state and IO may fail.\r\n");
    EXPECT_EQ(e.time, k2020);

    bytes = Packet(0xC100EE4B, 1, {}, {});
    log.AddDriverEntry("zantor", bytes.data(), bytes.size());
    // The argument of Read is the first record number wanted, not an index; at(0) is then record 2
    // itself.
    EXPECT_EQ(log.Read(2).at(0).level, Level::Error);
    EXPECT_TRUE(log.Read(2).at(0).data.empty());
    bytes = Packet(0x4100EE4A, 1, {}, {u"3.4.35384.2230"});
    log.AddDriverEntry("zantor", bytes.data(), bytes.size());
    EXPECT_EQ(log.Read(3).at(0).level, Level::Information);
    // The message's closing line break is dropped here, although the entry's text keeps it.
    EXPECT_EQ(eventlog::FormatEntry(log.Read(3).at(0)),
              "2020-01-01 00:00:00 Information zantor 0x4100EE4A: Kaldo DSM version 3.4.35384.2230 successfully "
              "initialized.");
}

TEST_F(EventLogTest, UnknownIdsAndSourcesGetAPlainText) {
    auto bytes = Packet(0x8100FFFF, 2, {}, {u"abc"});
    log.AddDriverEntry("zantor", bytes.data(), bytes.size());
    // Covers the second way to miss a message: this source has no table at all, while the id above
    // is missing from a registered one. The strings are quoted in the text so their content isn't
    // lost.
    log.Report("Nobody", Level::Error, 0, 5, {"x", "y"}, {});
    auto all = log.Read();
    EXPECT_EQ(all[0].text,
              "The description for event id 0x8100FFFF of source zantor cannot be found. The entry holds these "
              "strings: \"abc\".");
    EXPECT_EQ(all[1].text,
              "The description for event id 0x00000005 of source Nobody cannot be found. The entry holds these "
              "strings: \"x\", \"y\".");
}

TEST_F(EventLogTest, MalformedPacketsAreRefusedWithAReason) {
    // The valid packet is 52 bytes: dump at 40, first string at 44, second at 48. Each case below
    // breaks one property of it.
    auto good = Packet(0x8100EE7E, 4, {1}, {u"1", u"2"});
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* reason;
    } cases[] = {
        {"short", std::vector<uint8_t>(good.begin(), good.begin() + 39), "fewer than the 40"},
        {"dump past end", [&] { auto b = good; b[2] = 200; return b; }(), "dump data"},
        {"string offset past end", [&] { auto b = good; b[6] = 250; return b; }(), "string 1"},
        {"unterminated", std::vector<uint8_t>(good.begin(), good.end() - 2), "string 2 has no terminating NUL"},
    };
    // A refusal returns 0, which can't be mistaken for a record number since those start at 1. The
    // reason must name the part that failed.
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(log.AddDriverEntry("zantor", c.bytes.data(), c.bytes.size(), &error), 0u) << c.what;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    }
    EXPECT_EQ(log.Count(), 0u);
    // Record 1 here shows that refused packets used up no numbers.
    EXPECT_EQ(log.AddDriverEntry("zantor", good.data(), good.size()), 1u);
    EXPECT_EQ(log.Read()[0].text, "Nexus 1 has failed and 2 will be used instead.\r\n");
}

TEST_F(EventLogTest, TheKernelsErrorLogEntriesArriveThroughItsSink) {
    kernel::TestHost host;
    host.binding().eventlog = &log;
    // The sink joins the kernel to the log: it receives the driver's short name and the raw entry
    // bytes. A refused packet fails the test from inside the callback.
    host.kernel().SetErrorLogSink([this](const std::u16string& driver, const uint8_t* entry, size_t size) {
        std::string error;
        EXPECT_NE(log.AddDriverEntry(driver, entry, size, &error), 0u) << error;
    });
    PDRIVER_OBJECT driver = host.kernel().CreateDriverObject(u"\\Driver\\zantor");
    auto bytes = Packet(0x8100EE7E, 4, {}, {u"0x1", u"0x2"});
    // The entry size is passed as a UCHAR, so the packet must stay small: 48 bytes of head plus
    // two 8-byte strings make 64, within ERROR_LOG_MAXIMUM_SIZE.
    auto* entry = static_cast<uint8_t*>(IoAllocateErrorLogEntry(driver, static_cast<UCHAR>(bytes.size())));
    ASSERT_NE(entry, nullptr);
    std::memcpy(entry, bytes.data(), bytes.size());
    // Writing hands over ownership of the entry, so it must not be used or freed afterwards.
    IoWriteErrorLogEntry(entry);
    host.kernel().DeleteDriverObject(driver);
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.Read()[0].source, "zantor");
    EXPECT_EQ(log.Read()[0].text, "Nexus 0x1 has failed and 0x2 will be used instead.\r\n");
}

TEST_F(EventLogTest, TheFileKeepsEveryEntryAcrossARestartAndACrash) {
    const auto file = folder / "eventlog.jsonl";
    // Reported before a file is open; the reload below expects it too, so Open must also write out
    // what the log already holds.
    log.Report("Tarnwell", Level::Information, 1, 0x20000064, {"before the file"}, {});
    log.Open(file);
    auto bytes = Packet(0x8100EE7E, 4, {9}, {u"n1", u"n2"});
    log.AddDriverEntry("zantor", bytes.data(), bytes.size());
    log.Report("Tarnwell", Level::Error, 2, 0x20000065, {"0x80004005"}, {1, 2, 3});
    const auto before = log.Read();
    ASSERT_EQ(before.size(), 3u);
    log.CloseFile();

    // A crash in the middle of the next write leaves half a line.
    { std::ofstream(file, std::ios::app) << R"({"record":4,"time":1)"; }

    EventLog again;
    again.Open(file);
    // This log has no message tables, so equal entries mean the rendered text itself is stored in
    // the file. The half line is dropped without an error.
    EXPECT_EQ(again.Read(), before);
    EXPECT_EQ(again.Read()[2].text, "Data Kaldo(R) DSM Management Service failed to start. \r\nError code : 0x80004005\r\n");
    // Number 4 is free again because the torn record 4 was never complete.
    EXPECT_EQ(again.Report("Tarnwell", Level::Information, 1, 0x20000064, {}, {}), 4u);  // numbering goes on
    again.CloseFile();

    EventLog third;
    third.Load(file);
    EXPECT_EQ(third.Count(), 4u);

    // Saving writes the whole log anew.
    const auto copy = folder / "copy.jsonl";
    third.Save(copy);
    EventLog fourth;
    fourth.Load(copy);
    EXPECT_EQ(fourth.Read(), third.Read());
}

TEST_F(EventLogTest, AHostsLogLivesInItsFolderAcrossRestartsAndCrashes) {
    // The start-up sequence of a host: empty the memory, then load the file if there is one. Clear
    // must leave the file alone, or the restart at the end would find nothing to load.
    auto boot = [&](EventLog& l) {
        l.Clear();
        if (std::filesystem::exists(l.DefaultFile())) l.Load();
        l.RegisterMessageTable("zantor", Lookup);
    };
    auto bytes = Packet(0x8100EE7E, 4, {}, {u"n1", u"n2"});
    {
        EventLog first(folder);
        boot(first);
        first.AddDriverEntry("zantor", bytes.data(), bytes.size());
        first.Report("Tarnwell", Level::Information, 1, 0x20000064, {"v1"}, {});
        // No Save: the host crashes. What was written is already in the file.
    }
    { std::ofstream(folder / "eventlog.jsonl", std::ios::app) << R"({"record":3,)"; }  // a torn write
    EventLog second(folder);
    boot(second);
    // Loading drops the torn record 3, and the next entry takes that number.
    ASSERT_EQ(second.Count(), 2u);
    EXPECT_EQ(second.Read()[0].text, "Nexus n1 has failed and n2 will be used instead.\r\n");
    EXPECT_EQ(second.AddDriverEntry("zantor", bytes.data(), bytes.size()), 3u);
    second.Save();  // a clean shutdown rewrites the file; appending goes on into the new one
    second.Report("Tarnwell", Level::Information, 1, 0x20000064, {"v2"}, {});
    boot(second);  // a restart of the same host object
    // Two entries from the first run, one before Save and one after it; the last would be missing
    // if appending still went to the replaced file.
    EXPECT_EQ(second.Count(), 4u);
    EventLog third(folder);
    boot(third);
    EXPECT_EQ(third.Read(), second.Read());
}

// Unlike a torn last line, a bad line followed by a good one can't come from an interrupted
// append, so loading refuses the file instead of skipping the line.
TEST_F(EventLogTest, ACorruptLineInTheMiddleIsAClearErrorAndChangesNothing) {
    const auto file = folder / "bad.jsonl";
    log.Report("Tarnwell", Level::Information, 1, 0x20000064, {}, {});
    log.Save(file);
    std::string text;
    {
        std::ifstream in(file);
        std::getline(in, text);
    }
    { std::ofstream(file) << text << "\n" << "{not json}\n" << text << "\n"; }
    EventLog other;
    other.Report("x", Level::Information, 0, 1, {}, {});
    try {
        other.Load(file);
        ADD_FAILURE() << "loaded";
    } catch (const eventlog::EventLogFileError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.jsonl' is corrupt at line 2"), std::string::npos) << e.what();
    }
    EXPECT_EQ(other.Count(), 1u);
    EXPECT_THROW(other.Open(file), eventlog::EventLogFileError);
}

TEST_F(EventLogTest, ProgramsReportThroughTheChannel) {
    eventlog::RegisterCalls();
    host::HostBinding binding;
    binding.name = "alpha";
    binding.eventlog = &log;
    host::HostScope scope(&binding);

    HANDLE source = RegisterEventSourceW(nullptr, u"Tarnwell");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {u"0x80004005"};
    const uint8_t raw[2] = {0xAB, 0xCD};
    // The counts come before the pointers: 1 string, then 2 bytes of raw data. The level follows
    // from the event type argument, as this id has no severity bits set.
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 2, 0x20000065, nullptr, 1, 2, strings, const_cast<uint8_t*>(raw)));
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 3, 0x2000006D, nullptr, 0, 0, nullptr, nullptr));
    // Claims one string but passes a null array, so the call fails and adds no entry.
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 2, 1, nullptr, 1, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    // The handle is gone after the first call, so closing it again and reporting through it both
    // fail.
    EXPECT_FALSE(DeregisterEventSource(source));
    EXPECT_FALSE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 2, 1, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(RegisterEventSourceW(u"\\\\elsewhere", u"Tarnwell"), nullptr);

    auto all = log.Read();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].level, Level::Error);
    EXPECT_EQ(all[0].category, 2u);
    EXPECT_EQ(all[0].data, (std::vector<uint8_t>{0xAB, 0xCD}));
    EXPECT_EQ(all[0].text, "Data Kaldo(R) DSM Management Service failed to start. \r\nError code : 0x80004005\r\n");
    EXPECT_EQ(all[1].level, Level::Warning);

    // The lab tool's view: from a record number on, a page at a time.
    channel::Json page = channel::Call("eventlog.read", {{"from", 2}, {"max", 10}});
    ASSERT_EQ(page["entries"].size(), 1u);
    EXPECT_EQ(eventlog::EntryFromJson(page["entries"][0]), all[1]);
    // "next" is the record to ask for in the following call. With nothing new it stays at 3, so a
    // reader can keep polling with the value it was given.
    EXPECT_EQ(page["next"], 3);
    page = channel::Call("eventlog.read", {{"from", 3}});
    EXPECT_TRUE(page["entries"].empty());
    EXPECT_EQ(page["next"], 3);
}

// No HostScope is open here, so the thread has no bound host, and the socket path lies in a folder
// that doesn't exist. Registering must then return null.
TEST(EventSourceWithoutLab, RegisteringFailsWhenTheLabIsDown) {
    kernel_testing::EnvVar socket("LAB_SOCKET", "/nonexistent-folder/labd.sock");
    EXPECT_EQ(RegisterEventSourceW(nullptr, u"Tarnwell"), nullptr);
}

TEST_F(EventLogTest, ConcurrentWritersGetDistinctRecordsAndWholeLines) {
    const auto file = folder / "busy.jsonl";
    log.Open(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            auto bytes = Packet(0x8100EE7E, 4, {static_cast<uint32_t>(t)}, {u"a", u"b"});
            for (int i = 0; i < 100; ++i) {
                if (i % 2)
                    log.AddDriverEntry("zantor", bytes.data(), bytes.size());
                else
                    log.Report("Tarnwell", Level::Information, 1, 0x20000064, {std::to_string(i)}, {});
            }
        });
    }
    for (auto& t : threads) t.join();
    log.CloseFile();
    auto all = log.Read();
    ASSERT_EQ(all.size(), 800u);
    // 8 threads of 100 entries give records 1 to 800 with no gap or duplicate, and Read returns
    // them in that order.
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].record, i + 1);
    EventLog again;
    again.Load(file);
    // Lines interleaved by two writers would fail to parse or compare unequal here.
    EXPECT_EQ(again.Read(), all);
}

}  // namespace
