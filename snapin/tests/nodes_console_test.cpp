// The snap-in's nodes, rows and dialogs driven through the headless
// console against fake services on the local and a remote host.

#include "nodes_fixture.h"

namespace lomarintest {
namespace {

using mmc::DialogInput;

// A node's path uses its display text, so the mount point is part of it. A changed mount point in
// the fixture's disk changes this path too.
const std::u16string kDisk1 = std::u16string(kDisks) + u"/Disk 1 (E:\\)";

TEST_F(NodesConsole, TopNodeVirtualDisksAndTheirColumns) {
    mmc::Console& c = Open();
    // Expanded level by level: a node's children exist only after it has been expanded, so the top
    // node is looked for after its host and "Virtual Disks" after the top node.
    ASSERT_EQ(c.Expand(kHost), S_OK);
    ASSERT_NE(c.Find(kTop), 0);
    ASSERT_EQ(c.Expand(kTop), S_OK);
    ASSERT_NE(c.Find(kDisks), 0);

    ASSERT_EQ(c.Select(kTop), S_OK);
    mmc::View v = c.Snapshot();
    EXPECT_EQ(Titles(v), (std::vector<std::u16string>{u"Name", u"Description", u"Default Load Balance Policy"}));
    // An ASSERT, because the rows are indexed right after it; a missing row would otherwise be
    // read past the end.
    ASSERT_EQ(v.rows.size(), 1u);
    EXPECT_EQ(v.rows[0].texts,
              (std::vector<std::u16string>{u"Virtual Disks", u"MPIO Disk Management", u"Round Robin"}));
    EXPECT_EQ(v.rows[0].image.index, 27);

    ASSERT_EQ(c.Select(kDisks), S_OK);
    v = c.Snapshot();
    EXPECT_EQ(Titles(v), (std::vector<std::u16string>{u"Physical Device ID (Mount Points)", u"Storage System",
                                                       u"Storage System Path", u"LUN", u"Serial Number",
                                                       u"Disk Size", u"Load Balance Policy", u"Cluster Mode"}));
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0].texts,
              (std::vector<std::u16string>{u"Disk 1 (E:\\)", u"korvel-a", u"/vol/vol1/Kd7Rz0aQ3mXb", u"0",
                                           u"Kd7Rz0aQ3mXb", u"1.50GB", u"Least Weighted Paths",
                                           u"Single System Image"}));
    EXPECT_EQ(v.rows[1].texts,
              (std::vector<std::u16string>{u"Disk 2", u"korvel-a", u"/vol/vol1/Kd7Rz0aQ3mXc", u"1", u"Kd7Rz0aQ3mXc",
                                           u"512.00MB", u"FailOver Only", u"None"}));
    // A plain disk's image. A boot or system disk would show 30 instead.
    EXPECT_EQ(v.rows[0].image.index, 3);
    EXPECT_EQ(v.status, u"Operation Status : Done");
    ASSERT_EQ(v.toolbars.size(), 1u);
    ASSERT_EQ(v.toolbars[0].buttons.size(), 1u);
    // The toolbar is identified by its command id; the button is expected to be enabled with no
    // row selected.
    EXPECT_EQ(v.toolbars[0].buttons[0].commandId, 32776);
    EXPECT_TRUE(v.toolbars[0].buttons[0].enabled);
}

TEST_F(NodesConsole, AHostWithoutVirtualDisks) {
    Open();
    {
        // The fake service's data is guarded by mu. The braces end the lock before the console
        // runs, so it is not held while the console calls into the service.
        std::lock_guard g(Local().mu);
        Local().disks.clear();
    }
    ASSERT_EQ(console_->Expand(kHost), S_OK);
    ASSERT_EQ(console_->Expand(kTop), S_OK);
    ASSERT_EQ(console_->Select(kDisks), S_OK);
    const mmc::View v = console_->Snapshot();
    // An empty list is a result and not an error: the eight columns are still set up, the status
    // reads Done, and no message box appears.
    EXPECT_EQ(v.columns.size(), 8u);
    EXPECT_TRUE(v.rows.empty());
    EXPECT_EQ(v.status, u"Operation Status : Done");
    EXPECT_TRUE(console_->MessageBoxes().empty());
}

TEST_F(NodesConsole, PathRowsAndTheirMenu) {
    Open();
    OpenDisk1();
    mmc::View v = console_->Snapshot();
    EXPECT_EQ(Titles(v), (std::vector<std::u16string>{u"State", u"DSM ID", u"Nexus ID", u"Initiator HBA Name",
                                                       u"Initiator HBA Address", u"Target Adapter/Portal IP",
                                                       u"Preferred Path", u"Path Weight"}));
    ASSERT_EQ(v.rows.size(), 3u);
    EXPECT_EQ(v.rows[0].texts,
              (std::vector<std::u16string>{u"Active *", u"03000000", u"03000001", u"QLE2462-1",
                                           u"10:11:12:13:14:15:16:01", u"50:51:52:53:54:55:56:57 Slot:0a", u"Yes",
                                           u"255"}));
    EXPECT_EQ(v.rows[1].texts[0], u"Passive");
    EXPECT_EQ(v.rows[1].texts[7], u"7");
    EXPECT_EQ(v.rows[2].texts[5], u"192.0.2.101/3260");
    EXPECT_EQ(v.rows[0].image.index, 20);
    EXPECT_EQ(v.rows[1].image.index, 19);

    // The active path's menu under Least Weighted Paths.
    ASSERT_EQ(console_->SelectRow(u"Active *"), S_OK);
    const std::vector<mmc::MenuItem> menu = console_->ContextMenu();
    struct Expect {
        const char16_t* text;
        bool grayed;
    };
    // The path is active, so enabling and activating it make no sense, and its initiator has an
    // active path, which grays the last item. It is an FCP path and has no IQN. The weight item is
    // offered because the disk uses Least Weighted Paths.
    const Expect expected[] = {{u"&Disable", true},          {u"&Enable", true},
                               {u"Set &Active", true},       {u"Set &Passive", true},
                               {u"Set Path &Weight", false}, {u"Display I&QN...", true},
                               {u"D&isable all paths for this initiator", true}};
    for (const Expect& e : expected) {
        const mmc::MenuItem* m = Item(menu, e.text);
        ASSERT_NE(m, nullptr) << nt::Narrow(e.text);
        EXPECT_EQ(m->grayed, e.grayed) << nt::Narrow(e.text);
    }
    EXPECT_TRUE(console_->Snapshot().verbs.refresh);
    // A grayed item cannot be run by its text either. MenuCommand takes the text without the
    // ampersands that mark the access keys.
    EXPECT_EQ(console_->MenuCommand(u"Disable"), E_ACCESSDENIED);
}


TEST_F(NodesConsole, PathWeightDialogInputs) {
    Open();
    OpenDisk1();
    struct Case {
        const char* what;
        std::u16string typed;
        int button;
        HRESULT forced;          // the service's answer
        std::string sent;        // the call the service sees, "" for none
        std::u16string message;  // "" for none
    };
    const std::u16string invalid = u"Invalid weight entered. Valid range is 0-2146999999.\n";
    // The limit 2146999999 is itself accepted. An empty field is sent as 0, and reading stops at
    // the first character that is not a digit, so "12ab" sends 12. A refused call is still seen by
    // the service, whereas a cancelled dialog sends nothing.
    const Case cases[] = {
        {"the largest weight", u"2146999999", IDOK, S_OK, "SetPathWeight 03000100 2146999999", u""},
        {"an empty field", u"", IDOK, S_OK, "SetPathWeight 03000100 0", u""},
        {"digits up to another character", u"12ab", IDOK, S_OK, "SetPathWeight 03000100 12", u""},
        {"cancelled", u"40", IDCANCEL, S_OK, "", u""},
        {"refused by the service", u"40", IDOK, E_FAIL, "SetPathWeight 03000100 40",
         u"Unable to set the path weight.\n"},
        {"a LUN the service no longer has", u"40", IDOK, KMP_E_LUN_NOT_FOUND, "SetPathWeight 03000100 40",
         u"A virtual disk with matching serial number not found.\n"},
    };
    for (const Case& k : cases) {
        // Set in each case, with S_OK as well, so that a refusal forced by one case does not reach
        // the next.
        Local().Force("SetPathWeight", k.forced);
        { std::lock_guard g(Local().mu); Local().calls.clear(); }
        console_->ClearMessageBoxes();
        ASSERT_EQ(console_->SelectRow(u"Passive"), S_OK) << k.what;
        std::optional<mmc::DialogView> shown;
        // Queued before the command, because the dialog is modal and MenuCommand returns after it
        // has closed. Look comes first, so shown holds the dialog as it opened and not the typed
        // text.
        console_->QueueDialogInput({DialogInput::Look([&](const mmc::DialogView& d) { shown = d; }),
                                    DialogInput::Type(260, k.typed), DialogInput::Press(k.button)});
        ASSERT_EQ(console_->MenuCommand(u"Set Path Weight"), S_OK) << k.what;
        ASSERT_TRUE(shown) << k.what;
        EXPECT_EQ(shown->caption, u"Data Kaldo(R) DSM Set Path Weight");
        ASSERT_NE(shown->Control(260), nullptr);
        EXPECT_EQ(shown->Control(260)->text, u"7") << "the row's weight";
        // Ten characters are enough for the largest weight, 2146999999, and still let in larger
        // numbers, which the range check has to catch.
        EXPECT_EQ(shown->Control(260)->limit, 10);
        // Filtered by name, since the service also records the other calls made around the change,
        // such as reading the paths again.
        std::vector<std::string> sent;
        for (const std::string& call : Local().Calls())
            if (call.rfind("SetPathWeight", 0) == 0) sent.push_back(call);
        EXPECT_EQ(sent, k.sent.empty() ? std::vector<std::string>{} : std::vector<std::string>{k.sent}) << k.what;
        EXPECT_EQ(MessageTexts(), k.message.empty() ? std::vector<std::u16string>{}
                                                    : std::vector<std::u16string>{k.message})
            << k.what;
        EXPECT_FALSE(console_->Snapshot().dialog) << k.what;
        // Put the weight back for the next case.
        {
            std::lock_guard g(Local().mu);
            // The successful cases changed the weight in the service, while each case expects the
            // dialog to open with 7. The refresh below brings the value back into the row.
            Local().disks[0].paths[1].pathWeight = 7;
        }
        ASSERT_EQ(console_->SelectRow(u"Passive"), S_OK);
        ASSERT_EQ(console_->Refresh(), S_OK);
    }
    Local().Force("SetPathWeight", S_OK);

    // Too large: refused before the service is asked, never wrapped, and the
    // dialog stays open with its text selected.
    { std::lock_guard g(Local().mu); Local().calls.clear(); }
    console_->ClearMessageBoxes();
    ASSERT_EQ(console_->SelectRow(u"Passive"), S_OK);
    std::optional<mmc::DialogView> after;
    // 4294967336 is 2^32 + 40: cut to 32 bits it would become 40, a valid weight, and be sent
    // unnoticed. 2147000000 is one above the limit. Both are refused with the dialog still open,
    // so Cancel is needed to end it.
    console_->QueueDialogInput({DialogInput::Type(260, u"4294967336"), DialogInput::Press(IDOK),
                                DialogInput::Look([&](const mmc::DialogView& d) { after = d; }),
                                DialogInput::Type(260, u"2147000000"), DialogInput::Press(IDOK),
                                DialogInput::Press(IDCANCEL)});
    ASSERT_EQ(console_->MenuCommand(u"Set Path Weight"), S_OK);
    EXPECT_EQ(MessageTexts(), (std::vector<std::u16string>{invalid, invalid}));
    ASSERT_TRUE(after);
    const mmc::DialogControl* edit = after->Control(260);
    EXPECT_TRUE(edit->focused);
    // The selection runs from 0 to the text's length, so the next typing replaces the refused
    // number.
    EXPECT_EQ(edit->selStart, 0);
    EXPECT_EQ(edit->selEnd, static_cast<int>(edit->text.size()));
    EXPECT_EQ(console_->MessageBoxes()[0].caption, u"Data Kaldo(R) DSM Set Path Weight");
    EXPECT_EQ(console_->MessageBoxes()[0].style, MB_ICONERROR);
    EXPECT_TRUE(console_->MessageBoxes()[0].overDialog);
    // Covers both refused numbers and the cancel: the range check comes before the call to the
    // service.
    for (const std::string& call : Local().Calls()) EXPECT_EQ(call.rfind("SetPathWeight", 0), std::string::npos);

    // A weight set shows in the row at once (the disk reads its paths again).
    console_->QueueDialogInput({DialogInput::Type(260, u"90"), DialogInput::Press(IDOK)});
    ASSERT_EQ(console_->SelectRow(u"Passive"), S_OK);
    ASSERT_EQ(console_->MenuCommand(u"Set Path Weight"), S_OK);
    // Only the middle weight changes, and the rows keep their order after the paths are read
    // again.
    EXPECT_EQ(Column(console_->Snapshot(), 7), (std::vector<std::u16string>{u"255", u"90", u"255"}));
}

TEST_F(NodesConsole, IqnReservationKeyAboutAndHelp) {
    Open();
    OpenDisk1();
    // The IQN of the iSCSI path, and its Help button.
    ASSERT_EQ(console_->SelectRow(2), S_OK);
    std::optional<mmc::DialogView> iqn;
    // Help does not close the dialog, so OK has to follow it. The help topic stays visible in the
    // snapshot after the dialog is gone.
    console_->QueueDialogInput({DialogInput::Look([&](const mmc::DialogView& d) { iqn = d; }),
                                DialogInput::Press(IDHELP), DialogInput::Press(IDOK)});
    ASSERT_EQ(console_->MenuCommand(u"Display IQN..."), S_OK);
    ASSERT_TRUE(iqn);
    EXPECT_EQ(iqn->caption, u"Data Kaldo(R) DSM Management Display IQN");
    EXPECT_EQ(iqn->Control(263)->text, u"iqn.1991-05.com.microsoft:host1");
    std::optional<mmc::HelpView> help = console_->Snapshot().help;
    ASSERT_TRUE(help);
    EXPECT_EQ(help->topic, u"GUID-70082F85-B017-455A-B240-7D4D26EA36CB.html");
    EXPECT_TRUE(help->found);

    // The disk's reservation key, from the list of "Virtual Disks".
    ASSERT_EQ(console_->Select(kDisks), S_OK);
    ASSERT_EQ(console_->SelectRow(u"Disk 1 (E:\\)"), S_OK);
    std::optional<mmc::DialogView> key;
    console_->QueueDialogInput({DialogInput::Look([&](const mmc::DialogView& d) { key = d; }),
                                DialogInput::Press(IDHELP), DialogInput::Press(IDOK)});
    ASSERT_EQ(console_->MenuCommand(u"Display Persistent Reservation Key"), S_OK);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->caption, u"Data Kaldo(R) DSM Persistent Reservation Key");
    // The key's eight bytes are shown in their stored order as two-digit hexadecimal numbers,
    // behind the disk's display text.
    EXPECT_EQ(key->Control(215)->text, u"Disk 1 (E:\\): a0-a1-a2-a3-a4-a5-a6-a7");
    EXPECT_EQ(console_->Snapshot().help->topic, u"GUID-C3689276-67A1-4391-A992-54354B81CCAB.html");

    // The service's version from the top node's menu.
    struct Version {
        std::u16string special;
        std::u16string shown;
    };
    // A special build text replaces the number only when it is longer than one character; an empty
    // one and "x" both leave the numeric version.
    const Version versions[] = {{u"", u"Version: 3.4.5.6"},
                                {u"x", u"Version: 3.4.5.6"},
                                {u"lab build 7", u"Version: lab build 7"}};
    ASSERT_EQ(console_->Select(kTop), S_OK);
    for (const Version& ver : versions) {
        {
            std::lock_guard g(Local().mu);
            // Each word packs two parts, the first in the upper 16 bits: 3 and 4 here, 5 and 6 on
            // the next line, shown together as 3.4.5.6.
            Local().versionFirst = 3u << 16 | 4;
            Local().versionSecond = 5u << 16 | 6;
            Local().specialBuild = ver.special;
        }
        std::optional<mmc::DialogView> about;
        console_->QueueDialogInput({DialogInput::Look([&](const mmc::DialogView& d) { about = d; })});
        ASSERT_EQ(console_->MenuCommand(u"About Data Kaldo(R) DSM Management..."), S_OK);
        ASSERT_TRUE(about);
        EXPECT_EQ(about->caption, u"Data Kaldo(R) DSM Management Information");
        EXPECT_EQ(about->Control(210)->text, ver.shown);
        EXPECT_EQ(about->Control(213)->text, u"https://www.qor.example/storage");
    }

    // Each node kind's help topic.
    const std::pair<std::u16string, const char16_t*> topics[] = {
        {kTop, u"GUID-4BF77F09-608B-487D-A2E9-7CA85C3EB9DC.html"},
        {kDisks, u"GUID-4A47F60D-2D72-4CC3-AABE-61CC69C6F784.html"},
        {kDisk1, u"GUID-4A47F60D-2D72-4CC3-AABE-61CC69C6F784.html"},
    };
    for (const auto& [path, topic] : topics) {
        ASSERT_EQ(console_->Select(path), S_OK) << nt::Narrow(path) << console_->Render();
        ASSERT_EQ(console_->ContextHelp(), S_OK) << nt::Narrow(path);
        EXPECT_EQ(console_->Snapshot().help->topic, topic) << nt::Narrow(path);
        EXPECT_TRUE(console_->Snapshot().help->found) << nt::Narrow(path);
    }
    // A path row has a topic of its own, different from the one of the disk node that lists it.
    ASSERT_EQ(console_->SelectRow(0), S_OK);
    ASSERT_EQ(console_->ContextHelp(), S_OK);
    EXPECT_EQ(console_->Snapshot().help->topic, u"GUID-B1AB30D0-2AA8-4ACC-B6AC-20844214B3C2.html");
    EXPECT_TRUE(console_->MessageBoxes().empty());
}

// Collects the checked items at every depth, each item before those of its submenu. The policy
// marks sit in a submenu, so the top level alone would not show them.
std::vector<std::u16string> Checked(const std::vector<mmc::MenuItem>& menu) {
    std::vector<std::u16string> out;
    for (const auto& m : menu) {
        if (m.checked) out.push_back(m.text);
        for (const auto& s : Checked(m.items)) out.push_back(s);
    }
    return out;
}

TEST_F(NodesConsole, DefaultPolicyFromTheTopNode) {
    Open();
    ASSERT_EQ(console_->Expand(kHost), S_OK);
    ASSERT_EQ(console_->Select(kTop), S_OK);
    std::vector<mmc::MenuItem> menu = console_->ContextMenu();
    // The pointer leads into menu, so menu must not be assigned again while sub is in use.
    const mmc::MenuItem* sub = Item(menu, u"&Set Default Load Balance Policy");
    ASSERT_NE(sub, nullptr);
    std::vector<std::u16string> texts;
    for (const auto& m : sub->items) texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"&Auto Assigned", u"&FailOver Only", u"&Round Robin",
                                                   u"Round Robin with &Subset", u"Least &Weighted Paths",
                                                   u"Least &Queue Depth"}));
    EXPECT_EQ(Checked(menu), (std::vector<std::u16string>{u"&Round Robin"}));

    ASSERT_EQ(console_->MenuCommand(u"Set Default Load Balance Policy/Least Weighted Paths"), S_OK);
    // Setting the default policy is the last call the service sees; the menu mark and the row are
    // then expected to follow without a refresh.
    EXPECT_EQ(Local().Calls().back(), "SetKaldoDefaultLBPolicy 5");
    EXPECT_EQ(Checked(console_->ContextMenu()), (std::vector<std::u16string>{u"Least &Weighted Paths"}));
    // The column uses the default policy's own wording, "Weighted Paths", though the menu item
    // reads "Least Weighted Paths".
    EXPECT_EQ(Column(console_->Snapshot(), 2), (std::vector<std::u16string>{u"Weighted Paths"}));

    // A change the service refuses is reported, not shown as made.
    Local().Force("SetKaldoDefaultLBPolicy", E_ACCESSDENIED);
    // The command itself still returns S_OK: it ran, and the refusal reaches the user through the
    // message box. Results of this kind have to be checked by messages and rows.
    ASSERT_EQ(console_->MenuCommand(u"Set Default Load Balance Policy/FailOver Only"), S_OK);
    EXPECT_EQ(MessageTexts(), (std::vector<std::u16string>{u"Unable to set the default load balance policy.\n"}));
    EXPECT_EQ(console_->MessageBoxes()[0].caption, u"Virtual Disks");
    EXPECT_EQ(Checked(console_->ContextMenu()), (std::vector<std::u16string>{u"Least &Weighted Paths"}));
    EXPECT_EQ(Column(console_->Snapshot(), 2), (std::vector<std::u16string>{u"Weighted Paths"}));
}

TEST_F(NodesConsole, DiskPolicyMenu) {
    Open();
    OpenDisk1();
    ASSERT_EQ(console_->Select(kDisks), S_OK);
    // Disk 2 supports FailOver Only and Round Robin with Subset.
    ASSERT_EQ(console_->SelectRow(u"Disk 2"), S_OK);
    std::vector<mmc::MenuItem> menu = console_->ContextMenu();
    const mmc::MenuItem* sub = Item(menu, u"&Set Load Balance Policy");
    ASSERT_NE(sub, nullptr);
    // Unsupported policies stay in the submenu but are grayed, so the offered ones are those not
    // grayed. Running a grayed one, as tried below, is denied.
    std::vector<std::u16string> offered;
    for (const auto& m : sub->items)
        if (!m.grayed) offered.push_back(m.text);
    EXPECT_EQ(offered, (std::vector<std::u16string>{u"&FailOver Only", u"Round Robin with &Subset"}));
    EXPECT_EQ(Checked(menu), (std::vector<std::u16string>{u"&FailOver Only"}));
    EXPECT_EQ(console_->MenuCommand(u"Set Load Balance Policy/Round Robin"), E_ACCESSDENIED);

    ASSERT_EQ(console_->MenuCommand(u"Set Load Balance Policy/Round Robin with Subset"), S_OK);
    const std::vector<std::string> calls = Local().Calls();
    // Looked for anywhere in the list, because the service can be called again after the change to
    // read its result.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "SetLBPolicy Kd7Rz0aQ3mXc 3"), calls.end());
    EXPECT_EQ(Column(console_->Snapshot(), 6), (std::vector<std::u16string>{u"Least Weighted Paths",
                                                                           u"Round Robin with Subset"}));

    struct Refusal {
        HRESULT hr;
        const char16_t* message;
    };
    // The missing LUN has a message of its own; another failure gets the general one. After both,
    // the row must keep the policy that was really set before, Round Robin with Subset.
    const Refusal refusals[] = {
        {KMP_E_LUN_NOT_FOUND, u"A virtual disk with matching serial number not found.\n"},
        {E_FAIL, u"Unable to set the load balance policy for the virtual disk."},
    };
    for (const Refusal& r : refusals) {
        Local().Force("SetLBPolicy", r.hr);
        console_->ClearMessageBoxes();
        // Selected again in each round, since the command needs a selected row and the previous
        // round may have rebuilt the list.
        ASSERT_EQ(console_->SelectRow(u"Disk 2"), S_OK);
        ASSERT_EQ(console_->MenuCommand(u"Set Load Balance Policy/FailOver Only"), S_OK);
        EXPECT_EQ(MessageTexts(), std::vector<std::u16string>{r.message});
        EXPECT_EQ(Column(console_->Snapshot(), 6)[1], u"Round Robin with Subset");
    }
}

TEST_F(NodesConsole, PathStateCommands) {
    Open();
    // Under Round Robin with Subset the passive path can be made active.
    {
        std::lock_guard g(Local().mu);
        // Changed before the disk is opened, so the first read of its record already carries
        // policy 3, under which "Set Active" is offered.
        Local().disks[0].policy = 3;
    }
    OpenDisk1();
    ASSERT_EQ(console_->SelectRow(1), S_OK);
    ASSERT_EQ(console_->MenuCommand(u"Set Active"), S_OK);
    // The last call is the disk reading its paths again, not the activation. The activation is
    // therefore looked for in the whole list at the end of the test.
    EXPECT_EQ(Local().Calls().back(), "EnumeratePaths Kd7Rz0aQ3mXb");
    // The path goes through a proxy, so once active it reads "Active/Unoptimized".
    EXPECT_EQ(Column(console_->Snapshot(), 0)[1], u"Active/Unoptimized");

    // Disable, refused, then done; then enable again.
    Local().Force("DisablePath", E_FAIL);
    ASSERT_EQ(console_->SelectRow(2), S_OK);
    ASSERT_EQ(console_->MenuCommand(u"Disable"), S_OK);
    EXPECT_EQ(MessageTexts(), (std::vector<std::u16string>{u"Unable to disable the path of the virtual disk.\n"}));
    // Takes the forced refusal back, so the same command on the same row now succeeds.
    Local().Force("DisablePath", S_OK);
    ASSERT_EQ(console_->Select(kDisk1), S_OK);
    ASSERT_EQ(console_->SelectRow(2), S_OK);
    ASSERT_EQ(console_->MenuCommand(u"Disable"), S_OK);
    EXPECT_EQ(Column(console_->Snapshot(), 0)[2], u"Disabled");
    EXPECT_EQ(console_->Snapshot().rows[2].image.index, 23);
    ASSERT_EQ(console_->SelectRow(2), S_OK);
    ASSERT_EQ(console_->MenuCommand(u"Enable"), S_OK);
    // An enabled path comes back as passive; making it active is a separate command.
    EXPECT_EQ(Column(console_->Snapshot(), 0)[2], u"Passive");
    const std::vector<std::string> calls = Local().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "ActivatePath 03000100"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "DisablePath 04000000"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "EnablePath 04000000"), calls.end());
}

TEST_F(NodesConsole, DisableAllPathsOfAnInitiatorOnlyOnOk) {
    Open();
    {
        // Both FCP paths of the first initiator port passive, a third active one elsewhere.
        std::lock_guard g(Local().mu);
        // The last argument numbers the initiator port: the first two paths share port 1 and are
        // passive, which is what makes the menu item available. The third is active on port 2 and
        // must not be touched.
        Local().disks[0].paths = {FcpPath(0x03000000, eEVrexDSMPathState_Passive, 0, 1),
                                  FcpPath(0x03000100, eEVrexDSMPathState_Passive, 1, 1),
                                  FcpPath(0x05000000, eEVrexDSMPathState_Active, 0, 2)};
    }
    OpenDisk1();
    struct Case {
        const char* what;
        int answer;
        size_t disabled;
    };
    // The confirmed case comes last because it changes the paths; the cases before it must leave
    // them as they are. An answer of 0, a box closed without a button, counts as a refusal like
    // Cancel.
    const Case cases[] = {{"cancelled", IDCANCEL, 0}, {"box closed", 0, 0}, {"confirmed", IDOK, 2}};
    for (const Case& k : cases) {
        { std::lock_guard g(Local().mu); Local().calls.clear(); }
        console_->ClearMessageBoxes();
        ASSERT_EQ(console_->SelectRow(0), S_OK) << k.what;
        // Queued before the command, since the question is asked while the command runs. The
        // command returns S_OK for each of the answers.
        console_->QueueMessageBoxAnswer(k.answer);
        ASSERT_EQ(console_->MenuCommand(u"Disable all paths for this initiator"), S_OK) << k.what;
        ASSERT_EQ(console_->MessageBoxes().size(), 1u) << k.what;
        const mmc::MessageBoxRecord box = console_->MessageBoxes()[0];
        EXPECT_EQ(box.text, u"Do you really want to disable all paths for this disk which are connected through this "
                            u"initiator?");
        EXPECT_EQ(box.caption, u"Path Management");
        EXPECT_EQ(box.style, MB_OKCANCEL | MB_ICONQUESTION);
        size_t disabled = 0;
        // Each comparison adds 0 or 1, so the sum is the number of paths disabled: 2 on OK, one
        // call for each path of the initiator.
        for (const std::string& call : Local().Calls()) disabled += call.rfind("DisablePath", 0) == 0;
        EXPECT_EQ(disabled, k.disabled) << k.what;
    }
    // The star stays on a disabled primary path, and the other initiator's path is still active.
    EXPECT_EQ(Column(console_->Snapshot(), 0), (std::vector<std::u16string>{u"Disabled *", u"Disabled", u"Active *"}));
}

// Looks at the snap-in's own items on the top level; the console's items and the separators are
// passed over. A menu without items of the snap-in gives true as well, so a caller that needs them
// present must check that first.
bool AllGrayed(const std::vector<mmc::MenuItem>& menu) {
    for (const auto& m : menu)
        if (!m.console && !m.separator && !m.grayed) return false;
    return true;
}

TEST_F(NodesConsole, WithoutTheServiceUntilItStarts) {
    Open(kNoService);
    // Expanding succeeds without the service. The lack shows in the missing "Virtual Disks" node,
    // the empty list and the grayed menu, not in an error code.
    ASSERT_EQ(console_->Expand(kHost), S_OK);
    ASSERT_EQ(console_->Expand(kTop), S_OK);
    ASSERT_EQ(console_->Select(kTop), S_OK);
    EXPECT_EQ(console_->Find(kDisks), 0);
    EXPECT_TRUE(console_->Snapshot().rows.empty());
    const std::vector<mmc::MenuItem> menu = console_->ContextMenu();
    // Proves that the snap-in's items are in the menu, without which the next check would also
    // hold for an empty menu.
    ASSERT_NE(Item(menu, u"&About Data Kaldo(R) DSM Management..."), nullptr);
    EXPECT_TRUE(AllGrayed(menu));

    // Once the service runs, a refresh connects and lists "Virtual Disks".
    StartLocal();
    // The top node is still selected, so the refresh is its own. It connects to the service and
    // adds the child node, which can be selected from then on.
    ASSERT_EQ(console_->Refresh(), S_OK);
    ASSERT_NE(console_->Find(kDisks), 0);
    ASSERT_EQ(console_->Select(kDisks), S_OK);
    EXPECT_EQ(Column(console_->Snapshot(), 0), (std::vector<std::u16string>{u"Disk 1 (E:\\)", u"Disk 2"}));
}

TEST_F(NodesConsole, ServiceStoppedMidSession) {
    Open();
    OpenDisk1();
    // A collapsed "Virtual Disks" has let go of its connection: About says
    // so instead of calling through nothing.
    ASSERT_EQ(console_->Select(kTop), S_OK);
    ASSERT_EQ(console_->Collapse(kDisks), S_OK);
    ASSERT_EQ(console_->MenuCommand(u"About Data Kaldo(R) DSM Management..."), S_OK);
    EXPECT_EQ(MessageTexts(), (std::vector<std::u16string>{u"Unable to retrieve the MPIO system information.\n"}));
    EXPECT_FALSE(console_->Snapshot().dialog);

    // Opened again to have a live connection for disk 1 before the service stops; the part below
    // is about losing a connection in use.
    OpenDisk1();
    local_->Stop();
    console_->ClearMessageBoxes();
    // The weight cannot be set.
    ASSERT_EQ(console_->SelectRow(u"Passive"), S_OK);
    // The dialog still opens, because the weight it shows is already in the row. The stopped
    // service is noticed when the new weight is sent.
    console_->QueueDialogInput({DialogInput::Type(260, u"9"), DialogInput::Press(IDOK)});
    ASSERT_EQ(console_->MenuCommand(u"Set Path Weight"), S_OK);
    EXPECT_EQ(MessageTexts(), (std::vector<std::u16string>{u"Unable to set the path weight.\n",
                                                            u"Unable to retrieve path information for the virtual "
                                                            u"disk.\n"}))
        << "the disk reads its paths again after the dialog";
    // A disk that never connected cannot now: setting its policy says so
    // rather than doing nothing.
    console_->ClearMessageBoxes();
    ASSERT_EQ(console_->Select(kDisks), S_OK);
    ASSERT_EQ(console_->SelectRow(u"Disk 2"), S_OK);
    ASSERT_EQ(console_->MenuCommand(u"Set Load Balance Policy/FailOver Only"), S_OK);
    // The failure makes the list be read again, which cannot be done.
    EXPECT_EQ(MessageTexts(),
              (std::vector<std::u16string>{u"Unable to set the load balance policy for the virtual disk.",
                                           u"Unable to retrieve the list of the MPIO disks and their paths.\n"}));
    // The old rows are removed when the list cannot be read, so no outdated disks stay on display.
    EXPECT_TRUE(console_->Snapshot().rows.empty());
    // So does a refresh.
    console_->ClearMessageBoxes();
    // Leaving the node and coming back precedes the refresh, so the message below belongs to the
    // refresh of a newly selected, empty list.
    ASSERT_EQ(console_->Select(kTop), S_OK);
    ASSERT_EQ(console_->Select(kDisks), S_OK);
    ASSERT_EQ(console_->Refresh(), S_OK);
    EXPECT_EQ(MessageTexts(),
              (std::vector<std::u16string>{u"Unable to retrieve the list of the MPIO disks and their paths.\n"}));
    EXPECT_TRUE(console_->Snapshot().rows.empty());
    EXPECT_EQ(console_->MessageBoxes()[0].style, MB_ICONERROR);
    EXPECT_EQ(console_->MessageBoxes()[0].caption, u"Virtual Disks");
}

TEST_F(NodesConsole, CollapsedAndExpandedAgainTheDisksComeBack) {
    Open();
    OpenDisk1();
    // Collapsing the top node and expanding it must give one "Virtual Disks" entry again, not two,
    // with the disks and their three paths readable below it.
    ASSERT_EQ(console_->Collapse(kTop), S_OK);
    ASSERT_EQ(console_->Expand(kTop), S_OK);
    ASSERT_EQ(console_->Select(kTop), S_OK);
    EXPECT_EQ(Column(console_->Snapshot(), 0), (std::vector<std::u16string>{u"Virtual Disks"}));
    ASSERT_EQ(console_->Select(kDisks), S_OK);
    EXPECT_EQ(Column(console_->Snapshot(), 0), (std::vector<std::u16string>{u"Disk 1 (E:\\)", u"Disk 2"}));
    ASSERT_EQ(console_->Select(kDisk1), S_OK);
    EXPECT_EQ(console_->Snapshot().rows.size(), 3u);
}

TEST_F(NodesConsole, RemoteHostWithAndWithoutTheRight) {
    Open(kRemoteService);
    {
        // The user the remote host sees is taken from this variable. The braces end the guest's
        // turn before the next user is set.
        kernel_testing::EnvVar guest("LAB_USER", "guest");
        ASSERT_EQ(console_->Expand(kRemoteHost), S_OK);
        ASSERT_EQ(console_->Expand(std::u16string(kRemoteHost) + u"/Data Kaldo(R) DSM Management"), S_OK);
        // For a user without the right the tree looks as it does without a service: no "Virtual
        // Disks" and a grayed menu.
        EXPECT_EQ(console_->Find(kRemoteDisks), 0);
        ASSERT_EQ(console_->Select(std::u16string(kRemoteHost) + u"/Data Kaldo(R) DSM Management"), S_OK);
        EXPECT_TRUE(AllGrayed(console_->ContextMenu()));
    }
    kernel_testing::EnvVar ops("LAB_USER", "ops");
    // Refreshing the same top node under the new user is enough to connect; the console is not
    // opened again.
    ASSERT_EQ(console_->Refresh(), S_OK);
    ASSERT_NE(console_->Find(kRemoteDisks), 0);
    ASSERT_EQ(console_->Select(kRemoteDisks), S_OK);
    EXPECT_EQ(Column(console_->Snapshot(), 0), (std::vector<std::u16string>{u"Disk 4"}));
    ASSERT_EQ(console_->Select(std::u16string(kRemoteDisks) + u"/Disk 4"), S_OK);
    EXPECT_EQ(Column(console_->Snapshot(), 1), (std::vector<std::u16string>{u"02000000"}));
    // Taken from the remote service's own record, which proves that the path list was asked of
    // that host and not of the local one.
    const std::vector<std::string> calls = remote_->service().Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "EnumeratePaths Kd9Remote0001"), calls.end());
}

}  // namespace
}  // namespace lomarintest
