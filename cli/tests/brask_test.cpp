// Brask in process against the default lab's host: each command line with
// the standard output and result code it must give, written from the
// tool's format strings.
#include <gtest/gtest.h>

#include "brask_host.h"

namespace brask::testing {
namespace {

// The expected texts are compared byte for byte, so the space before a newline and the double
// space in a usage line belong to them.
const std::string kUsageBrask = "Usage: brask < dsm | lun | path > \n";
const std::string kUsageDsm = "Usage: brask dsm [ list | version | setdefaultlbp | getdefaultlbp ]\n";
const std::string kUsageSetDefault = "Usage: brask dsm setdefaultlbp -l < FO | AA | RR | RS | WP | LQD> \n";
const std::string kUsageGetDefault = "Usage: brask dsm getdefaultlbp\n";
const std::string kUsageLun = "Usage: brask lun [ list | attributes | setlbp | getlbp | getprkey ]\n";
const std::string kUsageSetLbp =
    "Usage: brask lun setlbp -l < FO | AA | RR | RS | WP | LQD> [-s serialNumber | - d DriveLetter]\n";
const std::string kUsageGetLbp = "Usage: brask lun getlbp  [-s serialNumber | - d DriveLetter]\n";
const std::string kUsageGetPrKey = "Usage: brask lun getprkey [-s serialNumber | -d DriveLetter]\n";
const std::string kUsagePath = "Usage: brask path [ enable | disable | active | passive | weight | list]\n";
const std::string kUsageEnable = "Usage: brask path enable [ -p DsmId ] \n";
const std::string kUsageActive = "Usage: brask path active [ -p DsmId ]\n";
const std::string kUsageWeight = "Usage: brask path weight [-p DsmId] [-w Weight]\n";
const std::string kUsageList = "Usage: brask path list <-s SerialNumber | -d DriveLetter> <-v>\n";
// The heading, then the default lab's three LUNs in the order the tool lists them.
const std::string kLuns = "Luns managed by Data Kaldo(R) DSM\nKd7Rz0aQ3mXb\nKd7Rz0aQ3mXc\nKd7Rz0aQ3mXd\n";
const std::string kPolicies =
    "brask: The supported Load Balance policies for this LUN are\n FAILOVER\n WEIGHTED PATHS\n AUTO ASSIGNED\n"
    " ROUND ROBIN\n ROUND ROBIN WITH SUBSET\n LEAST QUEUE DEPTH\n";

// The result is what Brask::Run returns, not the process exit status, so usage errors appear as -3
// and failed operations as -4.
struct Case {
    std::vector<std::u16string> args;
    std::string out;
    int result;
};

// The cases run in order against one host. Each gets a fresh Brask object, but what a command
// changes in the driver is still there for the next case.
void RunTable(BraskHost& host, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string line;
        // Rebuilds the command line for the failure message, since the table gives its rows no
        // names.
        for (const auto& a : c.args) line += " " + nt::Narrow(a);
        RunResult r = host.Run(c.args);
        // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, so one run shows
        // all rows that differ.
        EXPECT_EQ(r.out, c.out) << "brask" << line;
        EXPECT_EQ(r.result, c.result) << "brask" << line;
    }
}

// Each test constructs its own fixture, which boots a new lab. Policies and weights set in one
// test therefore do not reach another, whatever order they run in.
class BraskTest : public BraskHost {};

// The rows that read the default policy or list LUNs expect the lab as booted. A row that changes
// the driver's state belongs in ChangesThroughTheDriver instead.
TEST_F(BraskTest, CommandLinesOnTheDefaultLab) {
    // A hundred characters are more than the serial and drive buffers hold, so the rows that use
    // it expect the usage and not a lookup of a shortened text.
    const std::u16string tooLong(100, u'K');
    // The words leave out the program name, which Run puts in front. An empty list is therefore
    // brask typed alone.
    const std::vector<Case> cases = {
        // Dispatch and usage lines.
        {{}, kUsageBrask, -3},
        {{u"frob"}, kUsageBrask, -3},
        {{u"lun"}, kUsageLun, -3},
        {{u"lun", u"list", u"x"}, kUsageLun, -3},
        {{u"lun", u"frob"}, kUsageLun, -3},
        {{u"dsm", u"list", u"x"}, kUsageDsm, -3},
        {{u"dsm", u"a", u"b", u"c"}, kUsageDsm, -3},
        {{u"path"}, kUsagePath, -3},
        // Listings.
        {{u"lun", u"list"}, kLuns, 0},
        {{u"LUN", u"LIST"}, kLuns, 0},
        {{u"dsm", u"list"}, "Number of DSM registered with MPIO is 1\nList of DSMs registered with MPIO:\n \t\"Data Kaldo DSM\" \n",
         0},
        {{u"dsm", u"getdefaultlbp"}, "brask:The default load balance policy for the dsm is\tLEAST QUEUE DEPTH\n", 0},
        {{u"lun", u"getlbp", u"-s", u"Kd7Rz0aQ3mXb"}, kPolicies, 0},
        {{u"lun", u"getlbp", u"-d", u"e"}, kPolicies, 0},
        {{u"lun", u"getlbp", u"-D", u"C:\\mnt\\logs\\"}, kPolicies, 0},
        {{u"lun", u"getprkey", u"-s", u"Kd7Rz0aQ3mXb"},
         "\nThe Persistent Reservation Key for lun Kd7Rz0aQ3mXb is: 0 0 0 0 0 0 0 0 \n", 0},
        {{u"lun", u"getprkey", u"-dE:"}, "\nThe Persistent Reservation Key for lun Kd7Rz0aQ3mXb is: 0 0 0 0 0 0 0 0 \n", 0},
        // The scanner's diagnostics, then the usage.
        {{u"dsm", u"getdefaultlbp", u"-x"}, "brask getdefaultlbp: Invalid option - x\n" + kUsageGetDefault, -3},
        {{u"dsm", u"setdefaultlbp"}, kUsageSetDefault, -3},
        {{u"dsm", u"setdefaultlbp", u"-l"}, "brask setdefaultlbp: option requires an argument -- l\n" + kUsageSetDefault, -3},
        {{u"dsm", u"setdefaultlbp", u"-l", u"xx"}, "This load balance policy is not supported by the dsm\n" + kUsageSetDefault, -3},
        {{u"lun", u"setlbp", u"-s", u"Kd7Rz0aQ3mXb", u"-l"}, "brask setlbp: option requires an argument -- l\n" + kUsageSetLbp,
         -3},
        {{u"lun", u"setlbp", u"-l", u"rr"}, kUsageSetLbp, -3},
        {{u"lun", u"setlbp", u"-l", u"xx", u"-s", u"K"}, "The load balance policy is not supported\n" + kUsageSetLbp, -3},
        {{u"lun", u"getlbp", u"-s", u"A", u"-d", u"E"}, kUsageGetLbp, -3},
        {{u"lun", u"getprkey"}, kUsageGetPrKey, -3},
        {{u"lun", u"getprkey", u"-x", u"y"}, "brask getprkey: Invalid option - x\n" + kUsageGetPrKey, -3},
        {{u"path", u"enable", u"-x"}, "brask enable: Invalid option - x\n" + kUsageEnable, -3},
        {{u"path", u"enable", u"-?"}, kUsageEnable, -3},
        {{u"path", u"enable", u"--", u"-p", u"2000000"}, kUsageEnable, -3},
        {{u"path", u"enable", u"-p", u"2000000", u"x"}, kUsageEnable, -3},
        {{u"path", u"weight", u"-p", u"2000000", u"-s", u"x"}, kUsageWeight, -3},
        {{u"path", u"list", u"-s", u"A", u"-d", u"E"}, kUsageList, -3},
        {{u"path", u"list", u"x", u"y"}, kUsageList, -3},
        {{u"path", u"list", u"-s", u"A", u"-v", u"x"}, kUsageList, -3},
        // Weights.
        {{u"path", u"weight", u"-p", u"2000000", u"-w", u"abc"},
         "brask:Incorrect Path weight abc.\n The Path weight should be in the 0-2146999999 range \n", -3},
        {{u"path", u"weight", u"-p", u"2000000", u"-w", u"00"},
         "brask:Incorrect Path weight 00.\n The Path weight should be in the 0-2146999999 range \n", -3},
        {{u"path", u"weight", u"-p", u"2000000", u"-w", u"2147000000"},
         "brask:Path Weight should be in the 0-2146999999 range\n", -3},
        {{u"path", u"weight", u"-p", u"2000000", u"-w", u"-1"}, "brask:Path Weight should be in the 0-2146999999 range\n",
         -3},
        // Failures: the handler's output, then the closing line.
        {{u"path", u"enable", u"-p", u"9000000"}, "brask:: A matching Path could not be found\n", -4},
        {{u"path", u"list", u"-d", u"Q"}, "brask:: Invalid Drive or a MPIO Path to this Drive could not be located\n", -4},
        {{u"lun", u"getlbp", u"-d", u"Q:"}, "brask:: Invalid Drive or a MPIO Path to this Drive could not be located\n", -4},
        {{u"lun", u"getprkey", u"-d", u"Q"},
         "brask:: Unable to get the Persistent Reservation Key. Check if the DSM is installed.\n", -4},
        // Mended: a DSM ID is wholly hexadecimal; a weight is wholly a number;
        // serial numbers and drive texts fit their buffers.
        {{u"path", u"enable", u"-p", u"2000000x"}, kUsageEnable, -3},
        {{u"path", u"active", u"-p", u""}, kUsageActive, -3},
        {{u"path", u"active", u"-p", u"0x"}, kUsageActive, -3},
        {{u"path", u"active", u"-p", u"12345678901234567"}, kUsageActive, -3},
        {{u"path", u"weight", u"-p", u"2000000", u"-w", u"12abc"},
         "brask:Incorrect Path weight 12abc.\n The Path weight should be in the 0-2146999999 range \n", -3},
        {{u"path", u"weight", u"-p", u"2000000", u"-w", u"99999999999999999999"},
         "brask:Path Weight should be in the 0-2146999999 range\n", -3},
        {{u"lun", u"getlbp", u"-s", tooLong}, kUsageGetLbp, -3},
        {{u"lun", u"getprkey", u"-d", tooLong}, kUsageGetPrKey, -3},
        {{u"path", u"list", u"-d", tooLong}, kUsageList, -3},
        {{u"path", u"list", u"-s", tooLong}, kUsageList, -3},
    };
    RunTable(*this, cases);
}

// Covers the commands that alter the driver, and reads the default policy back through a separate
// run to show that the change outlives the Brask object that made it.
TEST_F(BraskTest, ChangesThroughTheDriver) {
    // The order of the rows matters. The LUN must be on weighted paths before the active row can
    // be refused with that policy's message, and the path 4000000 is disabled before it is enabled
    // again. The -p4000000 form also covers an option with its value attached.
    const std::vector<Case> cases = {
        {{u"dsm", u"setdefaultlbp", u"-l", u"RS"},
         "brask:The default load balance policy for the dsm is set to ROUND ROBIN WITH SUBSET\n", 0},
        {{u"dsm", u"getdefaultlbp"}, "brask:The default load balance policy for the dsm is\tROUND ROBIN WITH SUBSET\n", 0},
        {{u"dsm", u"setdefaultlbp", u"-L", u"fo"}, "brask:The default load balance policy for the dsm is set to FAILOVER.\n",
         0},
        {{u"lun", u"setlbp", u"-l", u"wp", u"-s", u"Kd7Rz0aQ3mXb"},
         "brask:The load balance policy for the lun is set to  WEIGHTED PATHS\n", 0},
        {{u"path", u"weight", u"-p", u"2000000", u"-w", u"0"}, "brask:Path 0x02000000 weight is set to  0\n", 0},
        {{u"path", u"weight", u"-P", u"0x2000100", u"-W", u"2146999999"},
         "brask:Path 0x02000100 weight is set to  2146999999\n", 0},
        // Weighted Paths refuses active and passive with its own code.
        {{u"path", u"active", u"-p", u"2000000"},
         "brask:: If the Load Balance Policy is Weighted Path, the paths cannot be made Active or Passive.\n", -4},
        {{u"lun", u"setlbp", u"-l", u"aa", u"-d", u"E"}, "brask:The load balance policy for the lun is set to  AUTO ASSIGNED\n",
         0},
        {{u"path", u"disable", u"-p", u"4000000"}, "brask:Path 0x04000000 is DISABLED\n", 0},
        {{u"path", u"enable", u"-p4000000"}, "brask:Path 0x04000000 is ENABLED\n", 0},
    };
    RunTable(*this, cases);
}

// Checks that a LUN mounted in two places stays on one row, with a cell for each mount path.
TEST_F(BraskTest, LunAttributesShowsEachLunsMountPaths) {
    // Each LUN's owner, korvel-a, and its path there.
    auto row = [](const char* serial, const char* path, std::vector<const char*> mounts) {
        std::string s = Pad(serial, 15) + " " + Pad("korvel-a", 20) + " " + Pad(path, 35) + " ";
        // Each mount path is padded to 40 with no separator in between, so the second one starts
        // right after the first cell's padding.
        for (const char* m : mounts) s += Pad(m, 40);
        return s + "\n";
    };
    // The titles and their underlines use the same widths as the rows: 15, 20 and 35, each
    // followed by a space, then 40.
    const std::string header = Pad("SerialNumber", 15) + " " + Pad("Storage System", 20) + " " +
                               Pad("Storage System Path", 35) + " " + Pad("MountPath", 40) + "\n" + Pad("============", 15) +
                               " " + Pad("==============", 20) + " " + Pad("===================", 35) + " " +
                               Pad("=========", 40) + "\n";
    RunResult r = Run({u"lun", u"attributes"});
    // The whole output is compared, so the order of the LUNs and of their mount paths is checked
    // too. The middle LUN is the one with both a drive letter and a folder.
    EXPECT_EQ(r.out, "Luns managed by Data Kaldo(R) DSM\n" + header + row("Kd7Rz0aQ3mXb", "/vol/vol1/lun0", {"E:\\"}) +
                         row("Kd7Rz0aQ3mXc", "/vol/vol1/lun1", {"F:\\", "C:\\mnt\\logs\\"}) +
                         row("Kd7Rz0aQ3mXd", "/vol/vol1/lun2", {"G:\\"}));
    EXPECT_EQ(r.result, 0);
}

TEST_F(BraskTest, PathListOfOneLun) {
    // The driver's paths in its order: iSCSI to korvel-a's portal 192.0.2.10,
    // then Fibre Channel to korvel-a (WWPNs 50:0a:0b:00:65:...) and korvel-b
    // (50:0a:0b:00:66:...) through ports 0a and 0b: the middle columns.
    auto row = [](const char* dsm, const char* nexus, const char* address, const char* portal) {
        // The two IDs are exactly eight characters in this lab and need no padding. A row ends
        // directly in the newline, while the title lines below have a space before it.
        return std::string(dsm) + " " + nexus + " " + Pad(address, 24) + " " + Pad(portal, 34) + "\n";
    };
    // The last two digits of the NexusID give the path class: 03 for the iSCSI path, 01 for the
    // Fibre Channel paths to korvel-a and 02 for those to korvel-b. The four Fibre Channel paths
    // bring in the middle widths, 24 and 34, for the iSCSI row as well.
    const std::string table =
        "Number of Paths: 5\n" + Pad("DSM ID", 8) + " " + Pad("NexusID", 8) + " " + Pad("Initiator Address", 24) + " " +
        Pad("Target Portal", 34) + " \n" + Pad("======", 8) + " " + Pad("=======", 8) + " " +
        Pad("=================", 24) + " " + Pad("=============", 34) + " \n" +
        row("04000000", "04000003", "192.0.2.101", "192.0.2.10") +
        row("03000000", "03000001", "21:00:00:11:6a:30:20:01", "50:0a:0b:00:65:00:00:02 Slot:0b") +
        row("02000000", "02000001", "10:00:00:11:5e:20:10:01", "50:0a:0b:00:65:00:00:01 Slot:0a") +
        row("02000100", "02000102", "10:00:00:11:5e:20:10:01", "50:0a:0b:00:66:00:00:01 Slot:0a") +
        row("03000100", "03000102", "21:00:00:11:6a:30:20:01", "50:0a:0b:00:66:00:00:02 Slot:0b");
    RunResult r = Run({u"path", u"list", u"-s", u"Kd7Rz0aQ3mXb"});
    EXPECT_EQ(r.out, "\nPath Info for Kd7Rz0aQ3mXb:\t\n" + table);
    EXPECT_EQ(r.result, 0);
    // Named by its drive: the heading is the text given.
    r = Run({u"path", u"list", u"-d", u"e:"});
    // The heading is e: as typed and the format adds its own colon, hence the two colons. The
    // table must equal the one found by serial number, since drive E is mounted on that LUN.
    EXPECT_EQ(r.out, "\nPath Info for e::\t\n" + table);
    // All LUNs: three tables.
    r = Run({u"path", u"list"});
    EXPECT_EQ(r.result, 0);
    // Position 0 shows that the full listing opens with the same table as the single one, with
    // nothing printed ahead of it.
    EXPECT_EQ(r.out.find("\nPath Info for Kd7Rz0aQ3mXb:\t\n" + table), 0u);
    // For the last LUN only the title is looked for, which is enough to show that the loop went on
    // past the first.
    EXPECT_NE(r.out.find("\nPath Info for Kd7Rz0aQ3mXd:\t\n"), std::string::npos);
}

// Makes the WMI queries fail beneath two listings and checks that neither passes for an empty
// list, which the tool reports with result 0.
TEST_F(BraskTest, FailuresAreNeverSuccess) {
    const HRESULT providerFailure = static_cast<HRESULT>(0x80041013u);
    // The driver's LUN class fails to enumerate: the all-LUN listing fails.
    host_->wmi().InjectEnumerationEnd("ZANTOR_LUNINFO", 0, providerFailure);
    RunResult r = Run({u"path", u"list"});
    EXPECT_EQ(r.result, -4);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The message text after the prefix is left open.
    EXPECT_EQ(r.out.rfind("brask:: ", 0), 0u) << r.out;
    // ListPathInfo fetches all LUNs before it prints, so a failed fetch must leave no title
    // behind.
    EXPECT_EQ(r.out.find("Path Info"), std::string::npos) << r.out;
    // MPIO's disk list fails: lun list reports it.
    host_->wmi().InjectEnumerationEnd("MPIO_DISK_INFO", 0, providerFailure);
    r = Run({u"lun", u"list"});
    // The two listings fail with different codes: -1 here, but -4 for the path list above.
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out.rfind("brask:: ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("Luns managed"), std::string::npos) << r.out;
    host_->wmi().ClearInjections();
}

}  // namespace
}  // namespace brask::testing

namespace brask::testing {
namespace {

// Removes the wiring, volumes and iSCSI sessions along with the LUNs, so that nothing in the
// description refers to a LUN that is gone. The host itself remains, and the driver can still
// answer with an empty list. The first host must have an iSCSI part, because its sessions are
// reached through it.
lab::LabDescription NoLuns() {
    lab::LabDescription d = lab::DefaultDescription();
    d.luns.clear();
    d.wiring.clear();
    d.hosts[0].volumes.clear();
    d.hosts[0].iscsi->sessions.clear();
    return d;
}

class BraskWithoutLuns : public BraskHost {
protected:
    // The description has to go in through the constructor, because the base class boots the lab
    // there and a later change would come after the boot.
    BraskWithoutLuns() : BraskHost(NoLuns()) {}
};

// No drives is an empty list, not a failure.
TEST_F(BraskWithoutLuns, ListsAreEmpty) {
    // The heading is printed even without LUNs, so an empty list still differs from a failure,
    // where the heading is absent.
    RunResult r = Run({u"lun", u"list"});
    EXPECT_EQ(r.out, "Luns managed by Data Kaldo(R) DSM\n");
    EXPECT_EQ(r.result, 0);
    r = Run({u"lun", u"attributes"});
    // With no LUNs the attributes stop after the heading: the column titles are left out as well.
    EXPECT_EQ(r.out, "Luns managed by Data Kaldo(R) DSM\n");
    EXPECT_EQ(r.result, 0);
    r = Run({u"path", u"list"});
    // The path list has no heading of its own. Its titles are printed per LUN, so without LUNs the
    // output is empty and only the result tells success from failure.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.result, 0);
}

}  // namespace
}  // namespace brask::testing
