// The console's web server in process, with the tests' extension snap-in:
// actions posted as a browser posts them, the page read back, the modal
// windows answered from the page, and the console closed on its own
// thread when the server stops (nothing left behind).
#include <gtest/gtest.h>
#include <httplib.h>

#include "../../registry/tests/fixture.h"
#include "com/com.h"
#include "mmc/web.h"
#include "registry/winreg.h"
#include "test_snapin.h"

namespace {

class WebServerTest : public regtest::RegistryHost {
protected:
    WebServerTest() {
        registry::RegisterCalls();
        mmctest::Seen() = {};
        mmc::web::ServerOptions o;
        o.console.otherComputers = {u"HOST2"};
        o.console.readHelpFile = [](const std::u16string&) -> std::optional<std::string> {
            return std::string("::/widgets.html\nWidgets page\n::/rows.html\nRows page\n");
        };
        o.computer = "testhost";
        host::HostBinding* binding = &host.binding();
        // The console's thread belongs to the host and is a single-threaded apartment.
        o.threadStart = [binding] {
            host::t_current = binding;
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            mmctest::RegisterTestSnapin(true);
        };
        o.threadEnd = [] {
            mmctest::UnregisterTestSnapinModule();
            CoUninitialize();
            host::t_current = nullptr;
        };
        server = std::make_unique<mmc::web::Server>(o);
        std::string error;
        EXPECT_TRUE(server->Start(0, &error)) << error;
        client = std::make_unique<httplib::Client>("127.0.0.1", server->Port());
    }
    ~WebServerTest() override {
        server.reset();
        EXPECT_EQ(com::LeakReport(), "");
        EXPECT_EQ(mmc::WindowSystemLeakReport(), "");
        EXPECT_EQ(mmctest::Seen().liveTopNodes, 0);
    }

    // Posts an action; the status (303 when taken, 400 when refused).
    int Post(const std::string& body) {
        auto r = client->Post("/act", body, "application/x-www-form-urlencoded");
        return r ? r->status : -1;
    }
    std::string Page() {
        auto r = client->Get("/");
        return r && r->status == 200 ? r->body : std::string();
    }
    static bool Has(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

    void OpenResizeDialog() {
        ASSERT_EQ(Post("op=expand&path=Computer+Management+%28Local%29"), 303);
        ASSERT_EQ(Post("op=select&path=Computer+Management+%28Local%29%2FWidgets+%28local%29"), 303);
        ASSERT_EQ(Post("op=row&row=1"), 303);
        ASSERT_EQ(Post("op=menu&item=Resize..."), 303);
        ASSERT_TRUE(Has(Page(), "<h2 class=\"caption\">Resize Widget</h2>"));
    }

    std::unique_ptr<mmc::web::Server> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(WebServerTest, DialogAndMessageBoxAnsweredFromThePage) {
    EXPECT_TRUE(Has(Page(), "data-path=\"Computer Management (HOST2)\""));
    EXPECT_EQ(Post("op=launch"), 400);
    ASSERT_NO_FATAL_FAILURE(OpenResizeDialog());
    EXPECT_TRUE(Has(Page(), "name=\"t10\" data-ctl=\"10\" value=\"20\" maxlength=\"4\""));

    // While the dialog is open nothing else runs, and only its own buttons answer it.
    struct Refused {
        const char* body;
        const char* notice;
    };
    const Refused refused[] = {
        {"op=select&path=Computer+Management+%28HOST2%29", "A dialog is open: close it first."},
        {"op=msgbox&id=1", "A dialog is open: close it first."},
        {"op=dialog&id=77", "The dialog has no such button."},
        {"op=dialog&id=1&t99=5", "The dialog has no such field."},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(Post(r.body), 303);
        const std::string page = Page();
        EXPECT_TRUE(Has(page, r.notice));
        EXPECT_TRUE(Has(page, "Resize Widget"));
    }
    EXPECT_FALSE(Has(Page(), "id=\"notice\""));  // a notice is shown once

    // A size the snap-in refuses: its message box over the dialog.
    EXPECT_EQ(Post("op=dialog&t10=5000&id=1"), 303);
    std::string page = Page();
    EXPECT_TRUE(Has(page, "The size is too big."));
    EXPECT_EQ(Post("op=msgbox&id=2"), 303);  // an OK box has no Cancel
    EXPECT_TRUE(Has(Page(), "A message box is open: answer it first."));
    EXPECT_EQ(Post("op=msgbox&id=1"), 303);
    page = Page();
    EXPECT_FALSE(Has(page, "The size is too big."));
    EXPECT_TRUE(Has(page, "Resize Widget"));

    EXPECT_EQ(Post("op=dialog&t10=42&id=1"), 303);
    page = Page();
    EXPECT_FALSE(Has(page, "Resize Widget"));
    EXPECT_TRUE(Has(page, "<td>Widget B</td><td class=\"right\">42</td>"));
    EXPECT_EQ(Post("op=dialog&id=1"), 303);
    EXPECT_TRUE(Has(Page(), "No dialog or message box is open."));

    // A step the console refuses says so.
    EXPECT_EQ(Post("op=menu&item=No+such+item"), 303);
    EXPECT_TRUE(Has(Page(), "Menu command failed: 0x80070057 (not shown)."));
}

TEST_F(WebServerTest, OnlyItsOwnPagesDriveIt) {
    // Another site's page posting here, or reaching here under another name, is refused.
    struct Case {
        std::string host;    // "": the client's own
        std::string origin;  // "": none
        int status;
    };
    const std::string port = std::to_string(server->Port());
    const std::string own = "127.0.0.1:" + port;
    const std::string local = "localhost:" + port;
    const Case cases[] = {
        {"", "", 303},
        {"", "http://" + own, 303},
        {local, "http://" + local, 303},
        {"", "http://attacker.example", 403},
        {"", "null", 403},
        {"", "https://" + own, 403},
        {"", "http://" + own + ".attacker.example", 403},
        {"attacker.example:" + port, "", 403},
        {"127.0.0.1:1", "", 403},
    };
    for (const auto& c : cases) {
        httplib::Headers headers;
        if (!c.host.empty()) headers.emplace("Host", c.host);
        if (!c.origin.empty()) headers.emplace("Origin", c.origin);
        auto r = client->Post("/act", headers, "op=expand&path=Computer+Management+%28Local%29",
                              "application/x-www-form-urlencoded");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.host << " " << c.origin;
    }
    httplib::Headers rebound = {{"Host", "attacker.example:" + std::to_string(server->Port())}};
    auto r = client->Get("/", rebound);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
}

TEST_F(WebServerTest, StoppingCancelsTheOpenDialog) {
    ASSERT_NO_FATAL_FAILURE(OpenResizeDialog());
    server->Stop();
    // Stopped: the console closed its snap-ins on its own thread.
    EXPECT_EQ(mmctest::Seen().liveTopNodes, 0);
    EXPECT_FALSE(client->Get("/"));
}

}  // namespace
