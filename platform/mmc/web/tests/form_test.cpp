// The actions a page posts, parsed from form bodies written by hand.
#include <gtest/gtest.h>

#include "mmc/web.h"

namespace {

using mmc::web::Action;
using mmc::web::ParseAction;

TEST(ConsoleWebForm, ParsesEachAction) {
    struct Case {
        const char* body;
        Action::Kind kind;
        std::u16string path, item;
        size_t index;
        int id;
    };
    const Case cases[] = {
        {"op=expand&path=Computer+Management+%28Local%29", Action::Expand, u"Computer Management (Local)", u"", 0, 0},
        {"path=A%2FB&op=collapse", Action::Collapse, u"A/B", u"", 0, 0},
        // UTF-8 in a path: "Disk \u00e9" and a character beyond the BMP.
        {"op=select&path=Disk%20%C3%A9%F0%9F%98%80", Action::Select, u"Disk \u00e9\U0001F600", u"", 0, 0},
        {"op=row&row=12", Action::SelectRow, u"", u"", 12, 0},
        {"op=menu&item=All+Tasks%2FWidget+Task", Action::Menu, u"", u"All Tasks/Widget Task", 0, 0},
        {"op=toolbar&id=100", Action::Toolbar, u"", u"", 0, 100},
        {"op=helptopics", Action::HelpTopics, u"", u"", 0, 0},
        {"op=dialogclose", Action::DialogClose, u"", u"", 0, 0},
        {"op=msgbox&id=6", Action::MessageBox, u"", u"", 0, 6},
        {"&op=expand&&path=x&", Action::Expand, u"x", u"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string error;
        auto a = ParseAction(c.body, &error);
        ASSERT_TRUE(a.has_value()) << error;
        EXPECT_EQ(a->kind, c.kind);
        EXPECT_EQ(a->path, c.path);
        EXPECT_EQ(a->item, c.item);
        EXPECT_EQ(a->index, c.index);
        EXPECT_EQ(a->id, c.id);
        EXPECT_TRUE(a->texts.empty());
    }
}

TEST(ConsoleWebForm, DialogFieldsKeepTheirOrderAndText) {
    std::string error;
    auto a = ParseAction("op=dialog&t12=%3Cb%3E+%26&t10=&id=1", &error);
    ASSERT_TRUE(a.has_value()) << error;
    EXPECT_EQ(a->kind, Action::DialogButton);
    EXPECT_EQ(a->id, 1);
    ASSERT_EQ(a->texts.size(), 2u);
    EXPECT_EQ(a->texts[0], (std::pair<int, std::u16string>{12, u"<b> &"}));
    EXPECT_EQ(a->texts[1], (std::pair<int, std::u16string>{10, u""}));  // a field emptied by the user
}

TEST(ConsoleWebForm, RefusesBadBodies) {
    const char* bodies[] = {
        "",                                 // no op
        "op=launch",                        // unknown op
        "op=expand",                        // no path
        "op=expand&path=",                  // empty path
        "op=expand&path=a&path=b",          // repeated field
        "op=expand&path=a&color=red",       // unknown field
        "op=expand&path=%2",                // cut escape
        "op=expand&path=%zz",               // bad escape
        "op=expand&path=%00",               // NUL
        "op=expand&path=%C0%AF",            // overlong UTF-8
        "op=expand&path=%ED%A0%80",         // a surrogate in UTF-8
        "op=expand&path=%F4%90%80%80",      // past U+10FFFF
        "op=expand&path=%E2%82",            // cut sequence
        "op=expand&path=%FF",               // not a lead byte
        "op=row&row=-1",                    // negative
        "op=row&row=1x",                    // not a number
        "op=row&row=99999999999999999999",  // far too large
        "op=row&row=1000001",               // out of range
        "op=toolbar&id=2147483648",         // past INT_MAX
        "op=dialog&id=1&t1=a&t1=b",         // a field twice
        "op=dialog&id=1&t70000=a",          // not a control id
        "op=menu&item=x&t1=a",              // edit fields outside a dialog
        "op=%E2%82%AC",                     // op not ASCII
    };
    for (const char* b : bodies) {
        std::string error;
        EXPECT_FALSE(ParseAction(b, &error).has_value()) << b;
        EXPECT_FALSE(error.empty()) << b;
    }
    std::string big = "op=expand&path=" + std::string(70 * 1024, 'a');
    std::string error;
    EXPECT_FALSE(ParseAction(big, &error).has_value());
}

}  // namespace
