// The INF parser on the package's own INF files and on malformed text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../platform/win32/src/inf_parser.h"
#include "nt/ntdef.h"

namespace {

using win32::inf::Parse;
using win32::inf::ParseError;

// Runs Parse over INF text and looks at the resulting sections and lines through Find and
// FindLine. Read fetches a package file as raw bytes, and Field turns a looked-up field into a
// plain string to compare. The first test follows each package file from its models section to the
// install section, the service section and the driver's path. The other two use inline text, one
// for refusals and their line numbers, one for quoting, comments, substitution and merged
// sections. No lab host is needed and the tests share no state.
std::string Read(const std::string& name) {
    std::ifstream in(std::string(SELVANE_PACKAGE) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Field(const win32::inf::File& f, const char16_t* section, const char16_t* key, size_t i = 0) {
    const auto* l = f.FindLine(section, key);
    return l && i < l->fields.size() ? nt::Narrow(l->fields[i]) : "<none>";
}

TEST(InfFiles, ThePackagesInfsGiveWhatTheFlowsUse) {
    struct Case {
        const char* file;
        const char* cls;
        const char* models;
        const char* hardwareId;
        const char* service;
    } cases[] = {
        {"zantor.inf", "SCSIAdapter", "KaldoModels", "ROOT\\ZANTOR", "zantor"},
        {"vrexdsm.inf", "SCSIAdapter", "KorvelModels", "ROOT\\VREXDSM", "vrexdsm"},
        {"mpio.inf", "SCSIAdapter", "MpioModels", "Detected\\MPIO", "mpio"},
        {"mpdev.inf", "DiskDrive", "MpdevModels", "MPIODisk", "mpdev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ParseError e;
        auto f = Parse(Read(c.file), &e);
        ASSERT_TRUE(f) << e.line << ": " << e.what;
        EXPECT_EQ(Field(*f, u"Version", u"Class"), c.cls);
        const auto* m = f->Find(nt::Widen(c.models));
        ASSERT_TRUE(m);
        // Exactly one model line with two fields: field 0 names the install section and field 1 is
        // the hardware ID. These are ASSERTs because the indexing below relies on both sizes.
        ASSERT_EQ(m->lines.size(), 1u);
        ASSERT_EQ(m->lines[0].fields.size(), 2u);
        EXPECT_EQ(nt::Narrow(m->lines[0].fields[1]), c.hardwareId);
        const std::u16string install = m->lines[0].fields[0];
        // The fields of AddService are the service name, the flags (compared as text) and the name
        // of the service section, which the ServiceBinary lookup below follows.
        const auto* add = f->FindLine(install + u".Services", u"AddService");
        ASSERT_TRUE(add);
        EXPECT_EQ(nt::Narrow(add->fields[0]), c.service);
        EXPECT_EQ(nt::Narrow(add->fields[1]), "0x00000002");
        // The service binary is in the drivers folder (%12%).
        const auto* svc = f->FindLine(add->fields[2], u"ServiceBinary");
        ASSERT_TRUE(svc);
        EXPECT_EQ(nt::Narrow(svc->fields[0]), std::string("C:\\Windows\\System32\\drivers\\") + c.service + ".sys");
        EXPECT_TRUE(f->Find(u"DefaultUninstall"));
        EXPECT_TRUE(f->FindLine(u"DefaultUninstall", u"DelReg"));
        EXPECT_TRUE(f->FindLine(u"DefaultUninstall.Services", u"DelService"));
    }
    // zantor.inf registers the LUN identity, quoted field kept whole.
    auto z = Parse(Read("zantor.inf"), nullptr);
    const auto* add = z->Find(u"zantor_addreg");
    ASSERT_TRUE(add);
    EXPECT_EQ(add->lines[0].fields,
              (std::vector<std::u16string>{u"HKLM", u"SYSTEM\\CurrentControlSet\\Control\\MPDEV",
                                           u"MPIOSupportedDeviceList", u"0x00010008", u"KORVEL  LUN             "}));
    // mpio.inf's install sections for 5.x.
    auto m = Parse(Read("mpio.inf"), nullptr);
    EXPECT_TRUE(m->Find(u"mpio_install"));
    EXPECT_TRUE(m->Find(u"mpio_install.Services"));
}

TEST(InfFiles, MalformedTextIsRefusedWithItsLine) {
    struct Case {
        const char* text;
        unsigned line;
    } cases[] = {
        {"key = value\n", 1},
        {"[Version]\nClass = \"open\n", 2},
        {"[Version\n", 1},
        {"[]\n", 1},
        {"[A] trailing\n", 1},
        {"[A]\nx = %missing%\n", 2},
        {"[A]\nx = %open\n[Strings]\n", 2},
        {"[A]\n = value\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ParseError e;
        EXPECT_FALSE(Parse(c.text, &e));
        EXPECT_EQ(e.line, c.line);
    }
    // Limits on size: a line of 5000 characters and one of 70 commas, which is 71 empty fields,
    // are both refused. Only the refusal is checked here, not the line.
    std::string longLine = "[A]\n" + std::string(5000, 'x') + "\n";
    ParseError e;
    EXPECT_FALSE(Parse(longLine, &e));
    std::string manyFields = "[A]\n" + std::string(70, ',') + "\n";
    EXPECT_FALSE(Parse(manyFields, &e));
}

TEST(InfFiles, FieldsCommentsStringsAndSections) {
    // Quotes keep the comma of "a, b" inside one field, and the blanks around c go. The doubled
    // quote in "q""x" gives one quote. In %S%%% the part %S% becomes v and the %% left over
    // becomes a single percent sign, hence v%.
    auto f = Parse("; c\n[A]\nk = \"a, b\" , c ; comment\n\"q\"\"x\"\n[Strings]\nS=\"v\"\n[a]\nn = %S%%%\n", nullptr);
    ASSERT_TRUE(f);
    const auto* a = f->Find(u"A");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->lines.size(), 3u);  // [a] continues [A]
    EXPECT_EQ(a->lines[0].key, u"k");
    EXPECT_EQ(a->lines[0].fields, (std::vector<std::u16string>{u"a, b", u"c"}));
    EXPECT_EQ(a->lines[1].fields, std::vector<std::u16string>{u"q\"x"});
    EXPECT_EQ(a->lines[2].fields, std::vector<std::u16string>{u"v%"});
    // UTF-16 with its mark.
    std::string wide = "\xFF\xFE";
    // A zero byte after each ASCII character makes little-endian UTF-16, which the FF FE mark
    // announces. The lookup then asks for b and X where the text has B and x, so names match
    // without regard to case.
    for (char c : std::string("[B]\nx=1\n")) wide += {c, '\0'};
    auto w = Parse(wide, nullptr);
    ASSERT_TRUE(w);
    EXPECT_EQ(nt::Narrow(w->FindLine(u"b", u"X")->fields[0]), "1");
}

}  // namespace
