// The snap-in's nodes, rows and dialogs driven through the headless
// console against fake services on the local and a remote host.

#include "nodes_fixture.h"

namespace lomarintest {
namespace {

using mmc::DialogInput;

const std::u16string kDisk1 = std::u16string(kDisks) + u"/Disk 1 (E:\\)";

TEST_F(NodesConsole, TopNodeVirtualDisksAndTheirColumns) {
    mmc::Console& c = Open();
    ASSERT_EQ(c.Expand(kHost), S_OK);
    ASSERT_NE(c.Find(kTop), 0);
    ASSERT_EQ(c.Expand(kTop), S_OK);
    ASSERT_NE(c.Find(kDisks), 0);

    ASSERT_EQ(c.Select(kTop), S_OK);
    mmc::View v = c.Snapshot();
    EXPECT_EQ(Titles(v), (std::vector<std::u16string>{u"Name", u"Description", u"Default Load Balance Policy"}));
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
    EXPECT_EQ(v.rows[0].image.index, 3);
    EXPECT_EQ(v.status, u"Operation Status : Done");
    ASSERT_EQ(v.toolbars.size(), 1u);
    ASSERT_EQ(v.toolbars[0].buttons.size(), 1u);
    EXPECT_EQ(v.toolbars[0].buttons[0].commandId, 32776);
    EXPECT_TRUE(v.toolbars[0].buttons[0].enabled);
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
    EXPECT_EQ(console_->MenuCommand(u"Disable"), E_ACCESSDENIED);
}

}  // namespace
}  // namespace lomarintest
