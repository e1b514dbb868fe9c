/*
 * Pins down the small part of WQL that ParseWql takes: SELECT * from one class, with at most one
 * "property = literal" condition. Accepted text gives a class name and an optional condition whose
 * literal is a string or a signed 64-bit integer; other text gives an empty result.
 */
#include <gtest/gtest.h>

#include "wmi/wql.h"

namespace {

TEST(Wql, TheSubsetParses) {
    auto q = wmi::ParseWql("SELECT * FROM ZANTOR_LUNINFO");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->className, "ZANTOR_LUNINFO");
    EXPECT_FALSE(q->where);

    // Keywords match in any case, and no blank is needed between the star and FROM.
    q = wmi::ParseWql("  select *from Win32_DiskDrive  ");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->className, "Win32_DiskDrive");

    // The escapes are undone while parsing, so the literal holds P3"x\y.
    q = wmi::ParseWql(R"(SELECT * FROM ZANTOR_LUNINFO WHERE SerialNumber = "P3\"x\\y")");
    ASSERT_TRUE(q && q->where);
    EXPECT_EQ(q->where->property, "SerialNumber");
    EXPECT_EQ(std::get<std::u16string>(q->where->literal), u"P3\"x\\y");

    q = wmi::ParseWql("SELECT * FROM A WHERE N=-12");
    ASSERT_TRUE(q && q->where);
    EXPECT_EQ(std::get<int64_t>(q->where->literal), -12);

    q = wmi::ParseWql("SELECT * FROM A WHERE S = 'single'");
    ASSERT_TRUE(q && q->where);
    EXPECT_EQ(std::get<std::u16string>(q->where->literal), u"single");
}

TEST(Wql, AnythingElseIsRefused) {
    // A keyword cannot serve as the class name, an unknown escape such as \q is an error, and text
    // left over after a complete query is refused. The 20-digit number does not fit in 64 bits.
    const char* refused[] = {
        "",
        "SELECT",
        "SELECT Name FROM A",
        "SELECT *, Name FROM A",
        "SELECT * FROM",
        "SELECT * FROM WHERE",
        "SELECT * FROM A B",
        "SELECT * FROM A WHERE",
        "SELECT * FROM A WHERE X",
        "SELECT * FROM A WHERE X <> 1",
        "SELECT * FROM A WHERE X = 1 AND Y = 2",
        "SELECT * FROM A WHERE X = 1 OR 1 = 1",
        "SELECT * FROM A WHERE X = \"open",
        "SELECT * FROM A WHERE X = \"bad\\q\"",
        "SELECT * FROM A WHERE X = 1.5",
        "SELECT * FROM A WHERE X = 12abc",
        "SELECT * FROM A WHERE X = 99999999999999999999",
        "SELECT * FROM A;",
        "ASSOCIATORS OF {A}",
        "DELETE FROM A",
        "SELECTX * FROM A",
    };
    for (const char* q : refused) EXPECT_FALSE(wmi::ParseWql(q)) << q;
}

}  // namespace
