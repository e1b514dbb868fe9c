// The storage systems' calls: 'lab tpg' and 'lab luns' through labd, the
// access state in 'lab disks', and what 'lab luns' shows of reservations.
#include <gtest/gtest.h>

#include <sstream>

#include "lab/daemon/san_calls.h"
#include "lab/tests/labd_fixture.h"
#include "lab/tools/format.h"

namespace lab {
namespace {

// Splitting on runs of whitespace drops the column padding, so tests can compare cells without
// knowing how wide a table is. A cell that holds spaces comes back as several words.
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// The words of the first line that starts with `start`.
std::vector<std::string> LineOf(const std::string& text, const std::string& start) {
    std::istringstream in(text);
    // rfind with position 0 can match only at the start of the line, so `start` must include the
    // indentation, as in "  host1". Later lines with the same prefix are ignored.
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0) return Words(line);
    // An empty vector means that no line matched.
    return {};
}

class SanCalls : public lab_test::LabdTest {
protected:
    SanCalls() : LabdTest("kaldo-san") {}
};

TEST_F(SanCalls, TpgShowSetAndTheStateInDisksAndLuns) {
    // One daemon serves the whole test, so each step sees the states that earlier steps set. The
    // order of the blocks matters.
    ProcessResult started = StartLabd();
    ASSERT_EQ(started.exitCode, 0) << started.err;

    ProcessResult shown = Lab({"tpg", "show"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out,
              "SYSTEM    GROUP  STATE          PORTS\n"
              "korvel-a  1      optimized      0a 0b\n"
              "korvel-a  3      optimized      e0a\n"
              "korvel-b  2      non-optimized  0a 0b\n");

    // The controllers trade: by name and by number.
    ProcessResult a = Lab({"tpg", "set", "korvel-a", "1", "non-optimized"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(a.out, "Target port group 1 of korvel-a is non-optimized (was optimized).\n");
    // A state can be given as a number: "0" is taken as optimized, and the reply spells out the
    // name.
    ProcessResult b = Lab({"tpg", "set", "korvel-b", "2", "0"});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    EXPECT_EQ(b.out, "Target port group 2 of korvel-b is optimized (was non-optimized).\n");
    ProcessResult again = Lab({"tpg", "set", "korvel-b", "2", "optimized"});
    EXPECT_EQ(again.out, "Target port group 2 of korvel-b is optimized (unchanged).\n");
    // Setting the same state twice does not clear the mark. Group 2 began as non-optimized, so it
    // still counts as changed after the repeat that was reported as unchanged.
    EXPECT_EQ(Lab({"tpg", "show", "korvel-b"}).out,
              "SYSTEM    GROUP  STATE                PORTS\n"
              "korvel-b  2      optimized (changed)  0a 0b\n");

    // 'lab disks': each path's group and its access state now.
    ProcessResult disks = Lab({"disks", "host1"});
    ASSERT_EQ(disks.exitCode, 0) << disks.err;
    EXPECT_NE(disks.out.find("  PORT  TPG  ACCESS         INITIATOR\n"), std::string::npos) << disks.out;
    const auto viaA = LineOf(disks.out, "  02000000");
    const auto viaB = LineOf(disks.out, "  02000100");
    const auto viaIscsi = LineOf(disks.out, "  04000000");
    // The slices below rely on ten words per path line: begin() + 5 skips the first five and end()
    // - 1 drops the initiator, which leaves words 5 to 8: system, port, group and access state.
    ASSERT_EQ(viaA.size(), 10u) << disks.out;
    EXPECT_EQ(std::vector<std::string>(viaA.begin() + 5, viaA.end() - 1),
              (std::vector<std::string>{"korvel-a", "0a", "1", "non-optimized"}));
    EXPECT_EQ(std::vector<std::string>(viaB.begin() + 5, viaB.end() - 1),
              (std::vector<std::string>{"korvel-b", "0a", "2", "optimized"}));
    EXPECT_EQ(std::vector<std::string>(viaIscsi.begin() + 5, viaIscsi.end() - 1),
              (std::vector<std::string>{"korvel-a", "e0a", "3", "optimized"}));

    // 'lab luns': the LUNs with every nexus that reaches them.
    ProcessResult luns = Lab({"luns"});
    ASSERT_EQ(luns.exitCode, 0) << luns.err;
    // Both lines are matched as one string, so the reservation line must come directly after its
    // LUN's heading.
    EXPECT_NE(luns.out.find("LUN Kd7Rz0aQ3mXb  korvel-a:/vol/vol1/lun0  1073741824 bytes (512-byte blocks)\n"
                            "  reservation: none  generation 0\n"),
              std::string::npos)
        << luns.out;
    // The search covers the whole output, so this is the line under the first LUN that lists this
    // initiator. The two dashes mean that it has no registered key and holds no reservation.
    EXPECT_EQ(LineOf(luns.out, "  host1  iqn.1991-05.com.microsoft:host1"),
              (std::vector<std::string>{"host1", "iqn.1991-05.com.microsoft:host1", "korvel-a:e0a", "-", "-"}));

    // Bad input: a clear error, nothing changed.
    struct Bad {
        std::vector<std::string> args;
        int exitCode;
        // A part of the expected error output, not the whole text.
        const char* error;
    };
    // Exit code 1 means that the command was well formed but a value was refused; 2 means that the
    // command line itself was wrong. Leaving out the state gives 2, while the unknown state
    // "sleepy" gives 1.
    const Bad bad[] = {
        {{"tpg", "set", "korvel-z", "1", "standby"}, 1, "the lab has no storage system \"korvel-z\""},
        {{"tpg", "set", "korvel-a", "9", "standby"}, 1, "storage system \"korvel-a\" has no target port group 9 (it has 1, 3)"},
        {{"tpg", "set", "korvel-a", "one", "standby"}, 1, "\"group\" must be a target port group's number"},
        {{"tpg", "set", "korvel-a", "1", "sleepy"}, 1, "\"state\" must be an access state"},
        {{"tpg", "set", "korvel-a", "1", "4"}, 1, "\"state\" must be an access state"},
        {{"tpg", "show", "korvel-z"}, 1, "the lab has no storage system \"korvel-z\""},
        {{"tpg", "set", "korvel-a", "1"}, 2, "'lab tpg' needs show [SYSTEM], or set"},
        {{"luns", "extra"}, 2, "too many arguments for 'lab luns'"},
    };
    for (const Bad& c : bad) {
        ProcessResult r = Lab(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.error;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    // Group 1 keeps the state set at the start of the test, although several refused commands
    // named it. Group 3 was never set, so it carries no mark.
    EXPECT_EQ(Lab({"tpg", "show", "korvel-a"}).out,
              "SYSTEM    GROUP  STATE                    PORTS\n"
              "korvel-a  1      non-optimized (changed)  0a 0b\n"
              "korvel-a  3      optimized                e0a\n");
    ASSERT_EQ(Lab({"stop"}).exitCode, 0);
}

// No daemon runs here. SCSI commands go straight to the paths of a San object, and the reply is
// built and formatted in the same process.
TEST(SanReplies, LunsShowRegistrationsAndReservationsPerNexus) {
    San san(DefaultDescription());
    const auto paths = san.PathsOf("host1");
    SanPath* viaA = paths[0];   // 02000000: korvel-a:0a
    SanPath* viaB = paths[1];   // 02000100: korvel-b:0a
    // Sends a PERSISTENT RESERVE OUT with its 24-byte parameter list: the reservation key in bytes
    // 0 to 7, the service action key in bytes 8 to 15, and zeros in the rest.
    auto out = [](SanPath* p, std::vector<uint8_t> cdb, uint64_t key, uint64_t actionKey) {
        std::vector<uint8_t> list(24, 0);
        for (int i = 0; i < 8; ++i) {
            // Keys go out with the high byte first. For 0x1234, byte 6 is shifted by 8 and gives
            // 0x12, and byte 7 is shifted by 0 and gives 0x34.
            list[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
            list[8 + i] = static_cast<uint8_t>(actionKey >> (56 - 8 * i));
        }
        return p->Execute({std::move(cdb), list, 0}).scsiStatus;
    };
    // Both paths register key 0x1234 before viaA reserves, because only a registered nexus may
    // reserve. The two registrations raise the generation to 2, and the reservation leaves it
    // there.
    ASSERT_EQ(out(viaA, {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0}, 0, 0x1234), SCSISTAT_GOOD);
    ASSERT_EQ(out(viaB, {0x5F, 0x06, 0, 0, 0, 0, 0, 0, 24, 0}, 0, 0x1234), SCSISTAT_GOOD);
    ASSERT_EQ(out(viaA, {0x5F, 0x01, 0x06, 0, 0, 0, 0, 0, 24, 0}, 0x1234, 0), SCSISTAT_GOOD);

    const std::string text = FormatLuns(LunsReply(san));
    // Keeps the first LUN's section with its final newline. If there were no blank line, npos + 1
    // would wrap to 0 and the comparison would fail on an empty string.
    const std::string first = text.substr(0, text.find("\n\n") + 1);
    // A registration belongs to a nexus, not to an initiator: the first initiator has a key on
    // both of its target ports, but only the path that sent the reserve is listed as holder.
    EXPECT_EQ(first,
              "LUN Kd7Rz0aQ3mXb  korvel-a:/vol/vol1/lun0  1073741824 bytes (512-byte blocks)\n"
              "  reservation: persistent, Exclusive Access, Registrants Only, held by "
              "10:00:00:11:5e:20:10:01 -> korvel-a:0a  generation 2\n"
              "  HOST   INITIATOR                        TARGET PORT   KEY                 HOLDS\n"
              "  host1  10:00:00:11:5e:20:10:01          korvel-a:0a   0x0000000000001234  persistent\n"
              "  host1  10:00:00:11:5e:20:10:01          korvel-b:0a   0x0000000000001234  -\n"
              "  host1  21:00:00:11:6a:30:20:01          korvel-a:0b   -                   -\n"
              "  host1  21:00:00:11:6a:30:20:01          korvel-b:0b   -                   -\n"
              "  host1  iqn.1991-05.com.microsoft:host1  korvel-a:e0a  -                   -\n");

    // A RESERVE(6) of another LUN shows as such.
    SanPath* other = paths[5];
    // The first LUN has five paths, at indexes 0 to 4, so index 5 should be the first path of
    // another LUN. This check guards that assumption.
    ASSERT_NE(&other->lun(), &viaA->lun());
    ASSERT_EQ(other->Execute({{0x16, 0, 0, 0, 0, 0}, {}, 0}).scsiStatus, SCSISTAT_GOOD);
    const std::string again = FormatLuns(LunsReply(san));
    EXPECT_NE(again.find("  reservation: RESERVE(6) by " + other->Nexus().Text() + "  generation 0\n"), std::string::npos)
        << again;
    // Every section lists host1, so the text is cut at this LUN's heading first. Otherwise LineOf
    // would return a line of the first LUN.
    const std::string section = again.substr(again.find("LUN " + other->lun().serial()));
    // RESERVE(6) involves no key, so the key column stays a dash while the last column names the
    // reservation.
    EXPECT_EQ(LineOf(section, "  host1  " + other->initiator()),
              (std::vector<std::string>{"host1", other->initiator(), "korvel-a:0a", "-", "RESERVE(6)"}));
}

}  // namespace
}  // namespace lab
