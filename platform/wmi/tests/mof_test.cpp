/*
 * Checks that the driver's MOF text parses into the expected classes, qualifiers and parameters,
 * that malformed text is reported with an exact message, line and column, and that namespace paths
 * reduce to one form. The parsing tests go through wmi::ParseMof, whose result is read either for
 * its classes or for its error.
 */
#include <gtest/gtest.h>

#include "kaldo_mof.h"
#include "wmi/mof.h"

namespace {

using wmi::CimType;

TEST(Mof, DriverClassesParseWithTheirQualifiers) {
    auto r = wmi::ParseMof(wmitest::kKaldoMof, "root\\default");
    ASSERT_TRUE(r.ok) << r.error.Text();
    ASSERT_EQ(r.classes.size(), 6u);
    // Indexes follow the declaration order in kKaldoMof, so a class inserted ahead of this one
    // shifts both this index and the 2 used for ZANTOR_PATHINFO below.
    const wmi::Class& lun = r.classes[3];
    EXPECT_EQ(lun.name, "ZANTOR_LUNINFO");
    EXPECT_EQ(lun.ns, "root\\wmi");  // from the pragma
    EXPECT_TRUE(lun.Has("Dynamic"));
    EXPECT_EQ(lun.TextQualifier("Provider"), "WmiProv");
    // The MOF is a raw string with two backslashes here, an escape for one, and this literal holds
    // one, so the check covers unescaping.
    EXPECT_EQ(lun.TextQualifier("Locale"), "MS\\0x409");
    ASSERT_TRUE(lun.Guid());
    EXPECT_EQ(wmi::GuidText(*lun.Guid()), wmitest::kLunGuid);
    // Declared as Paths, so this lookup, like the one for setweight, also requires names to match
    // regardless of case.
    const auto& paths = lun.properties[static_cast<size_t>(lun.PropertyIndex("paths"))];
    EXPECT_TRUE(paths.array);
    EXPECT_EQ(paths.type, CimType::Object);
    EXPECT_EQ(paths.objectClass, "ZANTOR_PATHINFO");
    EXPECT_EQ(paths.TextQualifier("WmiSizeIs"), "NumberOfPaths");
    const auto& key = lun.properties[0];
    EXPECT_TRUE(key.Has("key"));
    EXPECT_EQ(lun.properties[static_cast<size_t>(lun.PropertyIndex("LunSize"))].type, CimType::UInt64);
    EXPECT_EQ(lun.properties[static_cast<size_t>(lun.PropertyIndex("SerialNumber"))].IntQualifier("MaxLen"), 64);

    const wmi::Method* setWeight = lun.FindMethod("setweight");
    ASSERT_NE(setWeight, nullptr);
    EXPECT_EQ(setWeight->IntQualifier("WmiMethodId"), 9);
    ASSERT_EQ(setWeight->parameters.size(), 3u);
    EXPECT_TRUE(setWeight->parameters[1].in);
    EXPECT_EQ(setWeight->parameters[1].id, 1u);
    EXPECT_TRUE(setWeight->parameters[2].out);
    EXPECT_FALSE(setWeight->returnType);

    const wmi::Class& path = r.classes[2];
    const auto& scsi = path.properties[static_cast<size_t>(path.PropertyIndex("ScsiAddress"))];
    EXPECT_EQ(scsi.objectClass, "KALDO_SCSI_ADDR");  // object:NAME through CIMTYPE
    // std::get throws if the qualifier holds anything but a list of strings. Index 8 is the text
    // for value 9 in ValueMap.
    const auto& values = std::get<std::vector<std::string>>(
        path.properties[static_cast<size_t>(path.PropertyIndex("PathState"))].Find("Values")->value);
    EXPECT_EQ(values.size(), 9u);
    EXPECT_EQ(values[8], "Failed Verify");
}

TEST(Mof, ErrorsGiveLineAndColumn) {
    struct Case {
        const char* text;
        int line, column;
        // An empty message marks text that has to parse; line and column are then ignored.
        const char* message;
    } cases[] = {
        {"class A {\n  uint32 X\n};", 3, 1, "expected ';'"},
        {"class A { uint32 X; };\nclass A { };", 2, 1, "class A is declared twice"},
        {"class A {\n  [WmiDataId(1)] uint32 X;\n  [WmiDataId(1)] uint32 Y;\n};", 3, 25, "WmiDataId 1 used twice"},
        {"class A { strin X; };", 1, 1, ""},  // an unknown type is an embedded class name: fine
        {"instance of A { };", 1, 1, "expected 'class'"},
        {"#pragma nonsense(\"x\")", 1, 9, "unknown pragma nonsense"},
        {"class A { string X = \"abc; };", 1, 22, "unterminated string"},
        {"[read read] class A {};", 1, 7, "expected ','"},
        {"[read, read] class A {};", 1, 8, "qualifier read given twice"},
        {"class A { /* open", 1, 11, "unterminated comment"},
        {"class A { [WmiSizeIs(\"N\")] uint32 X[]; };", 1, 35, "WmiSizeIs of X names no integer property"},
        {"class A { void M([ID(0)] uint32 x); };", 1, 33, "parameter x is neither in nor out"},
        {"class A { uint32 X; } ", 1, 23, "expected ';'"},
        {"class A { uint32 X[0]; };", 1, 20, "bad array size"},
        {"class A { uint32 X; $ };", 1, 21, "unexpected character '$'"},
        {"class A { string X = \"a\\q\"; };", 1, 24, "unknown escape \\q"},
        {"class A { string X = \"a\\\n\"; };", 1, 24, "unknown escape \\\n"},
    };
    for (const auto& c : cases) {
        auto r = wmi::ParseMof(c.text, "root\\default");
        if (c.message[0] == 0) {
            EXPECT_TRUE(r.ok) << c.text;
            continue;
        }
        ASSERT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.error.message, c.message) << c.text;
        EXPECT_EQ(r.error.line, c.line) << c.text;
        // Columns count from 1. With the final ';' missing after "class A { uint32 X; } ", the
        // error sits at the end of input, column 23, past the trailing space.
        EXPECT_EQ(r.error.column, c.column) << c.text;
        // Classes completed before the error are dropped too, such as the first A in the duplicate
        // case.
        EXPECT_TRUE(r.classes.empty());
    }
}

TEST(Mof, NamespacesAreNormalized) {
    // The server part goes, whether a dot or a host name, slashes become backslashes, letters
    // become lower case and a trailing separator is removed.
    EXPECT_EQ(wmi::NormalizeNamespace("\\\\.\\root\\WMI"), "root\\wmi");
    EXPECT_EQ(wmi::NormalizeNamespace("//HOSTB/root/cimv2"), "root\\cimv2");
    EXPECT_EQ(wmi::NormalizeNamespace("ROOT\\default\\"), "root\\default");
}

}  // namespace
