// The page for views built by hand: every text from snap-ins and hosts
// escaped, and the modal windows as forms.
#include <gtest/gtest.h>

#include "mmc/web.h"

namespace {

using mmc::web::RenderPage;

bool Has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

// A tree of one expanded node with one child, and a result row whose id 2 is that child's, so the
// row stands for a scope item. The texts carry tags, quotes and an ampersand; the row's first text
// also tries to close its table cell.
mmc::View HostileView() {
    mmc::View v;
    mmc::ScopeNode host;
    host.id = 1;
    host.text = u"Computer Management (<img src=x onerror=alert(1)>)";
    host.expanded = true;
    mmc::ScopeNode disk;
    disk.id = 2;
    disk.text = u"Disk \"7\" & 'x'";
    host.children.push_back(disk);
    v.root.children.push_back(host);
    v.selectedScope = 1;
    v.columns = {{u"Name<script>", LVCFMT_LEFT, 0}, {u"Weight", LVCFMT_RIGHT, 0}};
    mmc::ResultRow row;
    row.scopeItem = true;
    row.id = 2;
    row.texts = {u"</td><script>x()</script>", u"10"};
    v.rows.push_back(row);
    v.status = u"<b>status</b>";
    return v;
}

TEST(ConsoleWebPage, EscapesEveryText) {
    mmc::web::PageExtras extras;
    extras.computer = "host<1>";
    mmc::MenuItem item;
    // The & before Weight marks the access key, while the quotes must survive as text.
    item.text = u"Set &Weight \"now\"";
    item.statusText = u"a\"b";
    extras.menu = {item};
    extras.events = {"<loading failed>"};
    const std::string page = RenderPage(HostileView(), extras);
    // Looks for the opening of each tag, so the test fails whatever attributes follow. The
    // positive checks below show that the texts were escaped and not just dropped.
    EXPECT_FALSE(Has(page, "<img")) << page;
    EXPECT_FALSE(Has(page, "<script")) << page;
    EXPECT_FALSE(Has(page, "<b>status")) << page;
    EXPECT_FALSE(Has(page, "<loading")) << page;
    EXPECT_TRUE(Has(page, "&lt;img src=x onerror=alert(1)&gt;"));
    // In attribute values too: the node's path and the menu item's name.
    EXPECT_TRUE(Has(page, "data-path=\"Computer Management (&lt;img src=x onerror=alert(1)&gt;)/Disk &quot;7&quot; &amp; &#39;x&#39;\""));
    // The access key's & is gone before escaping, or the name would read "Set &amp;Weight". In the
    // node's path above, the & is ordinary text and is kept.
    EXPECT_TRUE(Has(page, "data-item=\"Set Weight &quot;now&quot;\""));
    EXPECT_TRUE(Has(page, "&lt;/td&gt;&lt;script&gt;x()&lt;/script&gt;"));
    // The row that is a scope item opens it; the right-aligned column stays so.
    EXPECT_TRUE(Has(page, "data-op=\"open\""));
    EXPECT_TRUE(Has(page, "<td class=\"right\">10</td>"));
}

TEST(ConsoleWebPage, ModalWindowsAreFormsAndTheRestWaits) {
    mmc::View v = HostileView();
    mmc::DialogView d;
    d.caption = u"Path <Weight>";
    mmc::DialogControl label{};
    // Labels may share this id; it still appears as data-ctl 65535, but a static control gets no
    // input field.
    label.id = 0xFFFF;
    label.windowClass = u"STATIC";
    label.text = u"&Weight:";
    mmc::DialogControl edit{};
    edit.id = 1001;
    edit.windowClass = u"EDIT";
    edit.text = u"5\"";
    // Becomes the field's maxlength. The field's name is "t" and the control id, t1001, the form
    // in which ParseAction reads dialog texts.
    edit.limit = 10;
    mmc::DialogControl ok{};
    ok.id = IDOK;
    ok.windowClass = u"BUTTON";
    ok.text = u"OK";
    d.controls = {label, edit, ok};
    v.dialog = d;
    mmc::web::PageExtras extras;
    const std::string page = RenderPage(v, extras);
    EXPECT_TRUE(Has(page, "<h2 class=\"caption\">Path &lt;Weight&gt;</h2>"));
    EXPECT_TRUE(Has(page, "<div class=\"static\" data-ctl=\"65535\">Weight:</div>"));
    EXPECT_TRUE(Has(page, "name=\"t1001\" data-ctl=\"1001\" value=\"5&quot;\" maxlength=\"10\""));
    EXPECT_TRUE(Has(page, "<button type=\"submit\" name=\"id\" value=\"1\" data-ctl=\"1\">OK</button>"));
    // The tree waits for the dialog.
    EXPECT_TRUE(Has(page, "data-op=\"select\" data-path=\"Computer Management (&lt;img src=x onerror=alert(1)&gt;)\" disabled"));

    // With the dialog gone, the same view is rendered with a message box, which comes in through
    // the extras and not through the view.
    v.dialog.reset();
    mmc::MessageBoxRecord box;
    box.caption = u"Kaldo";
    box.text = u"Disable <all> paths?";
    // The buttons follow from the style: Yes posts 6 (IDYES), No posts 7 (IDNO), and there must be
    // no Cancel, matching the ids that the server accepts for such a box.
    box.style = MB_YESNO | MB_ICONQUESTION;
    extras.box = box;
    const std::string boxPage = RenderPage(v, extras);
    EXPECT_TRUE(Has(boxPage, "Disable &lt;all&gt; paths?"));
    EXPECT_TRUE(Has(boxPage, "data-op=\"msgbox\" data-id=\"6\">Yes</button>"));
    EXPECT_TRUE(Has(boxPage, "data-op=\"msgbox\" data-id=\"7\">No</button>"));
    EXPECT_FALSE(Has(boxPage, ">Cancel</button>"));
}

TEST(ConsoleWebPage, HelpTopicKeepsPlainMarkupOnly) {
    struct Case {
        const char* topic;
        const char* shown;
    };
    // A tag is kept only in its bare, exact form; an attribute or even a space, as in "<h1 >",
    // turns it into text. Each tag is judged alone, so "<p onclick=x()>" is escaped while its
    // "</p>" stays. Of the entities here, &amp; and &lt; pass, whereas &#60; and &copy; get their
    // & escaped and appear literally.
    const Case cases[] = {
        {"<h1>Paths</h1><p>A <b>path</b> &amp; its<br>weight</p>", "<h1>Paths</h1><p>A <b>path</b> &amp; its<br>weight</p>"},
        {"Weights < 5 & > 2", "Weights &lt; 5 &amp; &gt; 2"},
        {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"<p onclick=x()>a</p>", "&lt;p onclick=x()&gt;a</p>"},
        {"<a href=\"javascript:x\">b</a>", "&lt;a href=&quot;javascript:x&quot;&gt;b&lt;/a&gt;"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"&#60;script&#62; &copy; &lt;", "&amp;#60;script&amp;#62; &amp;copy; &lt;"},
        {"<p", "&lt;p"},
        {"<h1 >x", "&lt;h1 &gt;x"},
    };
    for (const auto& c : cases) EXPECT_EQ(mmc::web::HelpTopicHtml(c.topic), c.shown) << c.topic;

    mmc::View v;
    // The topic mixes an allowed heading with a script, to show that both the main page and the
    // separate help page filter it the same way.
    v.help = mmc::HelpView{u"x.chm::/a.htm", u"x.chm", u"a.htm", true, "<h1>Paths</h1><script>x</script>"};
    EXPECT_TRUE(Has(RenderPage(v, {}), "<h1>Paths</h1>&lt;script&gt;x&lt;/script&gt;"));
    EXPECT_TRUE(Has(mmc::web::RenderHelpPage(v), "<h1>Paths</h1>&lt;script&gt;x&lt;/script&gt;"));
}

}  // namespace
