// The event writer (filter, size limit, entry layout) and the message table.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "dsm_fixture.h"

namespace dsm_test {
namespace {

// A started driver whose level the test sets; the start's own event is
// dropped from the record.
class DsmEvents : public DsmTest {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so the bodies may use context_
        // without a null check.
        ASSERT_EQ(dsm_.Start(), STATUS_SUCCESS);
        context_ = dsm_.Context();
        // Without this the start's own event would be events[0] and every count below would be one
        // too high.
        dsm_.ClearEvents();
    }
    PDSM_CONTEXT context_ = nullptr;
};

// An entry is written when its level is at or below the configured one, so 0 silences everything.
// The 0xFFFFFFFF row holds the comparison to unsigned: taken as -1 it would drop level 3. A
// filtered event still answers STATUS_SUCCESS, so only the record tells the two outcomes apart.
TEST_F(DsmEvents, LevelFilter) {
    struct Case {
        ULONG configured;
        ULONG level;
        bool written;
    };
    const Case cases[] = {{0, 1, false}, {1, 1, true}, {1, 2, false}, {2, 2, true}, {2, 3, false},
                          {3, 3, true},  {3, 1, true}, {0xFFFFFFFF, 3, true}};
    for (const Case& c : cases) {
        dsm_.ClearEvents();
        context_->EventLogLevel = c.configured;
        EXPECT_EQ(DsmWriteEvent(context_, c.level, 0x4100EE5A, DSM_AREA_ADMINISTRATIVE, 0, nullptr, 1, u"0200050a"),
                  STATUS_SUCCESS);
        EXPECT_EQ(dsm_.Events().size(), c.written ? 1u : 0u) << c.configured << " " << c.level;
    }
}

TEST_F(DsmEvents, EntryLayout) {
    const ULONG dump[2] = {0xC0000185, 0x12345678};
    // The fixture leaves the level as the start set it, which lets level 1 through. The entry is
    // 40 bytes of fixed fields, 8 bytes of dump (two words), then the strings with their
    // terminators: "abc" takes 8 bytes and "de" takes 6, 62 in all.
    ASSERT_EQ(DsmWriteEvent(context_, 1, 0xC100EE94, DSM_AREA_IO_PATH, 2, dump, 2, u"abc", u"de"), STATUS_SUCCESS);
    ASSERT_EQ(DsmWriteEvent(context_, 1, 0x4100EE8F, DSM_AREA_PNP, 0, nullptr, 1, u"0200050a"), STATUS_SUCCESS);
    ASSERT_EQ(DsmWriteEvent(context_, 1, 0x4100EE4F, DSM_AREA_SHUTDOWN, 0, nullptr, 0), STATUS_SUCCESS);
    auto events = dsm_.Events();
    ASSERT_EQ(events.size(), 3u);

    const DriverEvent& a = events[0];
    EXPECT_EQ(a.raw.size(), 48u + 8 + 6);
    EXPECT_EQ(a.majorFunction, 0x0F);
    EXPECT_EQ(a.dumpDataSize, 8);
    EXPECT_EQ(a.numberOfStrings, 2);
    EXPECT_EQ(a.stringOffset, 48);
    // The category field stays 0; the area travels in a field of its own, read back as 4 below.
    EXPECT_EQ(a.eventCategory, 0);
    EXPECT_EQ(a.id, 0xC100EE94u);
    EXPECT_EQ(a.area, 4u);
    EXPECT_EQ(a.dump, (std::vector<uint32_t>{0xC0000185, 0x12345678}));
    EXPECT_EQ(a.strings, (std::vector<std::u16string>{u"abc", u"de"}));
    // Everything not named is zero: retry count, final status, sequence,
    // control code, offset.
    EXPECT_EQ(a.raw[1], 0);
    for (size_t i = 20; i < 40; ++i) EXPECT_EQ(a.raw[i], 0) << i;

    const DriverEvent& b = events[1];
    // Eight characters and a terminator make 18 bytes. They start at 48, not 40, because an entry
    // without dump words still keeps the 8-byte dump area, which must be zero.
    EXPECT_EQ(b.raw.size(), 48u + 18);
    EXPECT_EQ(b.dumpDataSize, 0);
    EXPECT_EQ(b.stringOffset, 48);  // past an empty dump area of 8 bytes
    for (size_t i = 40; i < 48; ++i) EXPECT_EQ(b.raw[i], 0) << i;
    EXPECT_EQ(b.strings, std::vector<std::u16string>{u"0200050a"});

    const DriverEvent& c = events[2];
    EXPECT_EQ(c.raw.size(), 48u);
    EXPECT_EQ(c.numberOfStrings, 0);
    // With no strings the offset is 0 and does not point at the end of the entry.
    EXPECT_EQ(c.stringOffset, 0);
}

// The limit is 152 bytes, and an entry over it is refused with STATUS_BUFFER_OVERFLOW; neither the
// dump nor a string is cut to make it fit.
TEST_F(DsmEvents, EntriesAboveTheLimitAreDroppedWhole) {
    struct Case {
        const char* what;
        ULONG dumpWords;
        std::vector<size_t> stringLengths;
        bool fits;
    };
    // Sizes count 40 fixed bytes, the dump and two bytes per character with terminators. 28 words
    // give 40 + 112 = 152. Without a dump the strings start at 48, so 51 characters give 48 + 104
    // = 152. One word moves that start to 44, so 53 characters fit: 44 + 108 = 152. Lengths 40 and
    // 11 give 48 + 82 + 24 = 154, too much, while 40 and 10 end at exactly 152.
    const Case cases[] = {
        {"28 dump words make 152 bytes", 28, {}, true},
        {"29 dump words make 156 bytes", 29, {}, false},
        {"one string of 51 characters", 0, {51}, true},
        {"one string of 52 characters", 0, {52}, false},
        {"one dump word and 53 characters", 1, {53}, true},
        {"one dump word and 54 characters", 1, {54}, false},
        {"the second string passes the limit", 0, {40, 11}, false},
        {"two strings that fit", 0, {40, 10}, true},
    };
    // Must hold at least the largest dumpWords of the cases, 29, since each case passes this same
    // buffer.
    std::vector<ULONG> dump(29, 0xAB);
    for (const Case& c : cases) {
        dsm_.ClearEvents();
        std::vector<std::u16string> s;
        for (size_t n : c.stringLengths) s.emplace_back(n, u'x');
        NTSTATUS status;
        if (s.empty())
            status = DsmWriteEvent(context_, 1, 0x4100EE8F, 1, c.dumpWords, dump.data(), 0);
        else if (s.size() == 1)
            status = DsmWriteEvent(context_, 1, 0x4100EE8F, 1, c.dumpWords, dump.data(), 1, s[0].c_str());
        else
            status = DsmWriteEvent(context_, 1, 0x4100EE8F, 1, c.dumpWords, dump.data(), 2, s[0].c_str(), s[1].c_str());
        EXPECT_EQ(status, c.fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW) << c.what;
        auto events = dsm_.Events();
        ASSERT_EQ(events.size(), c.fits ? 1u : 0u) << c.what;
        if (c.fits) {
            EXPECT_LE(events[0].raw.size(), 152u) << c.what;
        }
    }
    // A dump count that would wrap the size is refused, not truncated.
    EXPECT_EQ(DsmWriteEvent(context_, 1, 0x4100EE8F, 1, 0x40000000, dump.data(), 0), STATUS_BUFFER_OVERFLOW);
}

TEST_F(DsmEvents, NoEntryNoEvent) {
    // Makes the allocation of the log entry itself fail. Unlike a filtered event, this reaches the
    // caller as STATUS_INSUFFICIENT_RESOURCES.
    dsm_.kernel().FailAllocation(1, kernel::kTagErrorLog);
    EXPECT_EQ(DsmWriteEvent(context_, 1, 0x4100EE8F, 1, 0, nullptr, 1, u"x"), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(dsm_.Events().empty());
}

TEST_F(DsmEvents, FormattedWriter) {
    ASSERT_EQ(DsmWriteEventFormatted(context_, 1, 0x4100EE8F, DSM_AREA_PNP, 0, nullptr, u"%08x", 0x1234abcu),
              STATUS_SUCCESS);
    // 31 characters at most.
    ASSERT_EQ(DsmWriteEventFormatted(context_, 1, 0x8100EE7E, DSM_AREA_DEBUG, 0, nullptr, u"%s-%s",
                                     u"0123456789abcdef", u"0123456789abcdef"),
              STATUS_SUCCESS);
    auto events = dsm_.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].strings, std::vector<std::u16string>{u"01234abc"});
    EXPECT_EQ(events[1].strings[0].size(), 31u);
    // The full text would be 16 + 1 + 16 = 33 characters. The last two are cut, and the call still
    // reports success.
    EXPECT_EQ(events[1].strings[0], u"0123456789abcdef-0123456789abcd");
    // Only the start's own strings remain, so the writer has freed the buffer it formatted into
    // after each of the two calls.
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_STRING), 2u);  // the two copies of the start

    // Filtered: no formatting, no allocation.
    const uint64_t attempts = dsm_.kernel().AllocationAttempts();
    // Level 2 is above the level the start left, so the filter must act before the buffer is
    // allocated.
    EXPECT_EQ(DsmWriteEventFormatted(context_, 2, 0x4100EE8F, DSM_AREA_PNP, 0, nullptr, u"%08x", 1u), STATUS_SUCCESS);
    EXPECT_EQ(dsm_.kernel().AllocationAttempts(), attempts);
    // No buffer: nothing written, and the answer is 0.
    dsm_.kernel().FailAllocation(1, DSM_TAG_STRING);
    EXPECT_EQ(DsmWriteEventFormatted(context_, 1, 0x4100EE8F, DSM_AREA_PNP, 0, nullptr, u"%08x", 1u), STATUS_SUCCESS);
    // Still the two events from above: neither the filtered call nor the one without a buffer
    // added an entry.
    EXPECT_EQ(dsm_.Events().size(), 2u);
}

TEST(DsmMessages, TableHoldsTheCategoriesAndEveryMessage) {
    // The count includes the 8 area names at the head of the table, which leaves 138 event
    // messages. Adding a message means changing this number.
    ASSERT_EQ(DsmMessageCount, 146u);
    const char* areas[] = {"Initialization", "Shutdown", "Administrative", "IO Path",
                           "Clustering", "Path Verification", "PnP", "Debug"};
    for (ULONG i = 0; i < 8; ++i) {
        EXPECT_EQ(DsmMessageTable[i].Id, i + 1);
        EXPECT_EQ(std::string(DsmMessageTable[i].Text), std::string(areas[i]) + "\r\n");
    }
    std::set<ULONG> ids;
    for (ULONG i = 0; i < DsmMessageCount; ++i) {
        const DSM_MESSAGE& m = DsmMessageTable[i];
        EXPECT_TRUE(ids.insert(m.Id).second) << std::hex << m.Id;
        const std::string text = m.Text;
        // Asserted rather than expected because the substr below would start out of range on a
        // text shorter than two characters. Three also demands something before the line end.
        ASSERT_GE(text.size(), 3u);
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << std::hex << m.Id;
        if (i >= 8) {
            // The top two bits of an id are its severity: 0x4100EE4A gives 1 (information),
            // 0x8100EE93 gives 2 (warning) and 0xC100EE94 gives 3 (error). The area names, with
            // ids 1 to 8, would give 0 and are left out.
            const ULONG severity = m.Id >> 30;
            EXPECT_TRUE(severity >= 1 && severity <= 3) << std::hex << m.Id;
            EXPECT_EQ(m.Id & 0x3FFF0000u, 0x01000000u) << std::hex << m.Id;  // the driver's facility
        }
    }
    EXPECT_STREQ(DsmMessageText(0x4100EE4A), "Kaldo DSM version %2 successfully initialized.\r\n");
    EXPECT_STREQ(DsmMessageText(0x8100EED4),
                 "Kaldo reported the logical unit     on DSM ID %2 is busy.  The request will be retried.\r\n");
    EXPECT_STREQ(DsmMessageText(0xC100EF1C), "DSM ID %2 with serial number %3 does not have ALUA enabled.\r\r\n");
    EXPECT_STREQ(DsmMessageText(0x4100EE75),
                 "The alignment mask for driver \"%2\" is reported in the data block.\r\n");
    // This id has the form of a driver's event but no entry in the table, so the lookup must
    // answer null, not a neighbouring text.
    EXPECT_EQ(DsmMessageText(0x4100EE00), nullptr);
}

// An event id literal found in a source file of the driver.
struct FoundEventId {
    std::filesystem::path file;
    std::string literal;
    ULONG id = 0;
};

// Every event id literal in the driver's sources under the root, its
// subfolders (the policies) included; the tests and the table itself are
// left out. `files` counts the sources read.
std::vector<FoundEventId> ScanEventIds(const std::filesystem::path& root, size_t* files) {
    namespace fs = std::filesystem;
    // Matches eight-digit literals only: 4, 8 or C, then 100EE or 100EF and two digits, or C10000
    // and two digits. The lookahead rejects a longer number such as 0x4100EE4A0 but lets a suffix
    // like u follow. Group 1 is the number without its 0x.
    const std::regex literal("0[xX]([48Cc]100(EE|EF|ee|ef)[0-9A-Fa-f]{2}|[Cc]10000[0-9A-Fa-f]{2})(?![0-9A-Fa-f])");
    std::vector<FoundEventId> out;
    *files = 0;
    // The iterator is written out because skipping a folder needs a call on the iterator itself,
    // which a range-based for would hide.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path p = it->path();
        if (it->is_directory()) {
            if (p.filename() == "tests") it.disable_recursion_pending();
            continue;
        }
        if (p.extension() != ".cpp" && p.extension() != ".h") continue;
        // Ids written in the table would otherwise be reported as literals outside dsm_messages.h.
        if (p.filename() == "dsm_messages.cpp") continue;  // the table itself
        ++*files;
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        // The text needs a name of its own: the regex iterators below point into it while they
        // run. Comments and strings are searched like code.
        const std::string s = text.str();
        for (std::sregex_iterator m(s.begin(), s.end(), literal), end; m != end; ++m)
            out.push_back({p, (*m)[0].str(), static_cast<ULONG>(std::stoul((*m)[1].str(), nullptr, 16))});
    }
    return out;
}

// Each event id is written once, as a name in dsm_messages.h, and has its
// message; the driver's code writes events by those names only.
TEST(DsmMessages, EveryEventIdIsDefinedOnceWithItsMessage) {
    size_t files = 0;
    const std::vector<FoundEventId> found = ScanEventIds(ZANTOR_SOURCE_DIR, &files);
    std::set<ULONG> defined;
    for (const FoundEventId& f : found) {
        EXPECT_EQ(f.file.filename(), "dsm_messages.h") << f.file << ": " << f.literal << " is not named";
        // The set takes each id once, so a second literal of the same value fails here even when
        // it is spelled in other letter case.
        EXPECT_TRUE(defined.insert(f.id).second) << f.literal << " is defined twice";
        EXPECT_NE(DsmMessageText(f.id), nullptr) << f.file << ": " << f.literal;
    }
    // Guards against a scan of the wrong folder, where the loop above would have little or nothing
    // to check.
    EXPECT_GT(files, 5u);
    // 146 - 8 = 138 names are expected. As the ids are distinct and each has a text, equal counts
    // mean that no message lacks a name.
    EXPECT_EQ(defined.size(), DsmMessageCount - 8) << "every message has its name";
}

// The scan reaches the sources in subfolders (as the policies are) and
// leaves the tests out.
TEST(DsmMessages, EventIdScanReachesSubfolders) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's folder; the
    // removal below clears what an earlier run with the same id may have left.
    const fs::path root = fs::temp_directory_path() / ("zantor-scan-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "policy");
    fs::create_directories(root / "tests");
    // Each stream is a temporary, closed at the end of its statement, so the files are complete on
    // disk before the scan reads them.
    std::ofstream(root / "dsm_top.cpp") << "ULONG a = 0x4100EE4A;\n";
    std::ofstream(root / "policy" / "nested.cpp") << "ULONG b = 0x8100EF99;\n";
    std::ofstream(root / "tests" / "ignored_test.cpp") << "ULONG c = 0x4100EE00;\n";
    size_t files = 0;
    const std::vector<FoundEventId> found = ScanEventIds(root, &files);
    // The results hold their own paths and strings, so the folder can go before they are checked.
    fs::remove_all(root);
    std::set<ULONG> ids;
    for (const FoundEventId& f : found) ids.insert(f.id);
    EXPECT_EQ(ids, (std::set<ULONG>{0x4100EE4Au, 0x8100EF99u}));
    EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace dsm_test

namespace dsm_test {
namespace {

// What a person reads in the host's event log.
TEST_F(DsmTest, EventsRenderFromTheMessageTable) {
    // Built on DsmTest and not DsmEvents, whose SetUp would drop the start event expected as the
    // first entry.
    ASSERT_EQ(dsm_.Start(), STATUS_SUCCESS);
    PDSM_CONTEXT context = dsm_.Context();
    // Raised after the start so that the level 3 event below passes the filter.
    context->EventLogLevel = 3;
    DsmWriteEventFormatted(context, 1, 0x4100EE5A, DSM_AREA_ADMINISTRATIVE, 0, nullptr, u"%08x", 0x0200050au);
    ULONG dump = 0x2A;
    DsmWriteEvent(context, 3, 0x8100EE93, DSM_AREA_IO_PATH, 1, &dump, 3, u"0200050a", u"03000600", u"x");
    // Unloading writes the fourth entry, so it has to come before the log is read.
    dsm_.Unload();

    auto entries = dsm_.eventlog().Read();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].source, "zantor");
    EXPECT_EQ(entries[0].eventId, 0x4100EE4Au);
    EXPECT_EQ(entries[0].level, eventlog::Level::Information);
    // The area given to the writer shows up in the log as the category, 1 being Initialization in
    // the message table.
    EXPECT_EQ(entries[0].category, 1u);
    EXPECT_EQ(entries[0].text, "Kaldo DSM version 3.4.35384.2230 successfully initialized.\r\n");
    EXPECT_EQ(entries[1].text, "DSM ID 0200050a is now Active.\r\n");
    EXPECT_EQ(entries[1].category, 3u);
    EXPECT_EQ(entries[2].level, eventlog::Level::Warning);
    // The caller's first string fills %2 of the message, the next ones %3 and %4.
    EXPECT_EQ(entries[2].text, "DSM ID 0200050a transitioned to DSM ID 03000600/x.\r\n");
    EXPECT_EQ(entries[2].data, (std::vector<uint8_t>{0x2A, 0, 0, 0}));
    EXPECT_EQ(entries[3].text, "Kaldo DSM unloaded.\r\n");
    EXPECT_EQ(entries[3].category, 2u);
}

TEST(DsmEventLog, FailedStartIsAnErrorWithTheStatus) {
    DsmHost dsm;
    // The version must be set before Start, which checks it; hence a host of the test's own, not
    // yet started.
    dsm.mpio().SetVersion(1, 15, 3790, 1599);
    EXPECT_EQ(dsm.Start(), STATUS_REVISION_MISMATCH);
    auto entries = dsm.eventlog().Read();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, eventlog::Level::Error);
    EXPECT_EQ(entries[0].text,
              "Old version of MPIO drivers are installed in this system. The minimum required version is MPIO "
              "1.15.3790.1599.\r\n");
    EXPECT_EQ(entries[0].data, (std::vector<uint8_t>{0x3F, 0x06, 0, 0}));  // the QFE, 1599
    EXPECT_EQ(entries[1].eventId, 0xC100EE4Bu);
    // The status Start returned, 0xC0000059, as a little-endian dump word. The first entry gives
    // the reason, this one the failure itself.
    EXPECT_EQ(entries[1].data, (std::vector<uint8_t>{0x59, 0, 0, 0xC0}));
}

}  // namespace
}  // namespace dsm_test
