// Target port groups: ALUA detection at claim, the identifier list walk,
// REPORT TARGET PORT GROUPS replies of every shape, the refresh after an
// access-state change, and the LUNs' active paths following the new states.
#include <cstring>

#include "dsm_invariants.h"
#include "dsm_scsi.h"
#include "entry_fixture.h"

namespace entry_test {
namespace {

class TpgTest : public EntryTest {
protected:
    // Runs what a test left queued, so that no refresh is still waiting when the fixture's objects
    // go away.
    void TearDown() override { dsm_.kernel().DrainWorkItems(); }

    // The group's record, or null.
    PDSM_TPG Group(USHORT id) {
        // The pointer is used after the lock is dropped. That works in these tests because nothing
        // else changes the group list while they look at the record.
        return Locked([&] { return DsmFindTpg(ctx_, id); });
    }
    // Counts the commands with this operation code a target receives.
    static FakeTarget::Handler Counting(UCHAR op, std::atomic<int>* count,
                                        std::function<std::optional<mpio::ScsiResult>(const mpio::ScsiCommand&)> answer) {
        // Other commands get a null result and so the target's default answer, without being
        // counted. The counter is held by pointer and must stay alive while commands can still
        // reach the target.
        return [op, count, answer](const mpio::ScsiCommand& c) -> std::optional<mpio::ScsiResult> {
            if (c.cdb[0] != op) return std::nullopt;
            ++*count;
            return answer(c);
        };
    }
};

// ---------------------------------------------------------------- claim

TEST_F(TpgTest, ClaimBindsByTpgsBitsAndTheListedGroup) {
    struct Case {
        const char* name;
        ULONG busType;
        UCHAR tpgs;          // INQUIRY byte 5
        int listed;          // group in the identifier list, 0 for none
        bool alua;
        USHORT tpg;
        // The access state the path should end up with: 0 for optimized, 1 for non-optimized. For
        // a path bound to a real group it is the group's state.
        UCHAR proxy;
        // REPORT TARGET PORT GROUPS commands sent during the claim. Without ALUA, or without a
        // listed group, there is nothing to ask for.
        int groupReads;
    };
    // Two bits of the byte count, 0x10 for implicit and 0x20 for explicit ALUA; 0x4F has neither,
    // since 0x4F & 0x30 = 0. A path with ALUA but no usable group falls back to the FCP pseudo
    // group even on iSCSI, so the transport picks the pseudo group just for paths without ALUA.
    // Group 9 costs one read before the fallback, because only the reply shows that it is missing.
    const Case cases[] = {
        {"implicit ALUA only", BusTypeFibre, 0x10, 2, true, 2, 1, 1},
        {"explicit ALUA only", BusTypeFibre, 0x20, 1, true, 1, 0, 1},
        {"both", BusTypeFibre, 0x30, 3, true, 3, 0, 1},
        {"other bits only", BusTypeFibre, 0x4F, 1, false, DSM_PSEUDO_TPG_FCP, 1, 0},
        {"no TPGS, FC", BusTypeFibre, 0x00, 1, false, DSM_PSEUDO_TPG_FCP, 1, 0},
        {"no TPGS, iSCSI", BusTypeiScsi, 0x00, 1, false, DSM_PSEUDO_TPG_ISCSI, 0, 0},
        {"ALUA, no group identifier", BusTypeiScsi, 0x10, 0, true, DSM_PSEUDO_TPG_FCP, 1, 0},
        {"ALUA, group no one reports", BusTypeFibre, 0x10, 9, true, DSM_PSEUDO_TPG_FCP, 1, 1},
    };
    UCHAR target = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh target number gives each case its own address, while the serial stays the same.
        PathSpec shape{"SER-ALUA", 2, 0, target++, 0, c.busType, c.listed};
        Path p;
        // The path is put together by hand instead of through Claim, because the counting handler
        // must be in place before the claim sends its first command.
        p.target = std::make_shared<FakeTarget>(mpio::ScsiIdentity{2, 0, shape.target, 0}, groups_, c.tpgs);
        p.device = dsm_.mpio().AddPathDevice(p.target);
        std::atomic<int> reads{0};
        p.target->SetHandler(Counting(SCSIOP_MAINTENANCE_IN, &reads, [](const mpio::ScsiCommand&) {
            return std::optional<mpio::ScsiResult>{};  // the default group states
        }));
        dsm_.ClearEvents();
        ASSERT_EQ(Inquire(p, shape), STATUS_SUCCESS);
        EXPECT_EQ(bool(p.dsm->PathFlags & DSM_PATH_ALUA), c.alua);
        EXPECT_EQ(p.dsm->TpgId, c.tpg);
        EXPECT_EQ(p.dsm->PathInfo.Proxy, c.proxy);
        EXPECT_EQ(reads.load(), c.groupReads);
        EXPECT_FALSE(p.dsm->PathFlags & DSM_PATH_TPG_READ_RUNNING);
        // A path without ALUA is reported, except on iSCSI, where it is taken without an event.
        EXPECT_EQ(Count(EVT_NO_ALUA), !c.alua && c.busType != BusTypeiScsi ? 1u : 0u);
        // The path is taken out again, so the next case is not claimed beside a path left from
        // this one.
        DsmRemoveDevice(ctx_, p.dsm, nullptr);
    }
}

TEST_F(TpgTest, InquiryThatKeepsAnsweringRetryIsGivenUpAfterSixTries) {
    PathSpec shape{"SER-UA", 2, 0, 0, 0, BusTypeFibre, 1};
    // The device is created without being claimed, which leaves room to install the handler before
    // the inquiry is sent.
    Path p = Device(shape);
    std::atomic<int> inquiries{0};
    p.target->SetHandler(Counting(SCSIOP_INQUIRY, &inquiries, [](const mpio::ScsiCommand&) {
        return std::optional<mpio::ScsiResult>(Check(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0));
    }));
    // The claim succeeds although its inquiry never did: the failed read costs the path its ALUA
    // support and not its place. Six is the total number of sends, the first one included.
    ASSERT_EQ(Inquire(p, shape), STATUS_SUCCESS);
    EXPECT_EQ(inquiries.load(), 6);
    EXPECT_FALSE(p.dsm->PathFlags & DSM_PATH_ALUA) << "the zeroed answer has no TPGS bits";
    EXPECT_EQ(p.dsm->TpgId, DSM_PSEUDO_TPG_FCP);
    DsmRemoveDevice(ctx_, p.dsm, nullptr);
}

TEST_F(TpgTest, StandardInquiryReportsOnlyAGoodAnswerAsSuccess) {
    struct Case {
        const char* name;
        mpio::ScsiResult answer;
        int sends;
        NTSTATUS status;
    };
    // Among the failures only the unit attention is sent again. The status tells them apart: a LUN
    // the target calls invalid becomes STATUS_NO_SUCH_DEVICE, a link failure keeps its own status,
    // and the others become STATUS_IO_DEVICE_ERROR.
    const Case cases[] = {
        {"good", mpio::ScsiResult{}, 1, STATUS_SUCCESS},
        {"unit attention six times", Check(SCSI_SENSE_UNIT_ATTENTION, 0x29, 0), 6, STATUS_IO_DEVICE_ERROR},
        {"not ready", Check(SCSI_SENSE_NOT_READY, 0x04, 0x01), 1, STATUS_IO_DEVICE_ERROR},
        {"invalid LUN", Check(SCSI_SENSE_ILLEGAL_REQUEST, 0x25, 0), 1, STATUS_NO_SUCH_DEVICE},
        {"reservation conflict", [] {
             mpio::ScsiResult r;
             r.srbStatus = SRB_STATUS_ERROR;
             r.scsiStatus = SCSISTAT_RESERVATION_CONFLICT;
             return r;
         }(),
         1, STATUS_IO_DEVICE_ERROR},
        {"link down", Link(STATUS_DEVICE_NOT_CONNECTED), 1, STATUS_DEVICE_NOT_CONNECTED},
    };
    Path p = Claim({"SER-INQ", 2, 0, 0, 0, BusTypeFibre, 1});
    ASSERT_NE(p.dsm, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> sends{0};
        const mpio::ScsiResult answer = c.answer;
        p.target->SetHandler(Counting(SCSIOP_INQUIRY, &sends, [answer](const mpio::ScsiCommand& cmd) {
            // The good row carries no data, so nine bytes are supplied here. Byte 4 announces 91
            // more, yet the data ends at index 8. Index 9 is thus the first byte that was not
            // returned, which the last check relies on.
            if (answer.linkStatus == STATUS_SUCCESS && answer.scsiStatus == SCSISTAT_GOOD)
                return std::optional<mpio::ScsiResult>(FakeTarget::Data(cmd, {0, 0, 5, 2, 91, 0x10, 0, 2, 'K'}));
            return std::optional<mpio::ScsiResult>(answer);
        }));
        // Zeroed afresh for each case; otherwise the 0x10 left by the good answer would hide a
        // failure that wrote nothing.
        UCHAR data[DSM_STANDARD_INQUIRY_LENGTH] = {};
        EXPECT_EQ(InquireStandard(ctx_, p.dsm, data), c.status);
        EXPECT_EQ(sends.load(), c.sends);
        EXPECT_EQ(data[5], NT_SUCCESS(c.status) ? 0x10 : 0) << "the caller's buffer changes only on success";
        EXPECT_EQ(data[9], 0) << "bytes not returned read as 0";
    }
}

// ---------------------------------------------------------------- identifier list

// An identifier list written by hand: each identifier {code set, type,
// association, size, next offset, bytes}.
struct Id {
    // In the tables below, 5 marks a target port group; identifiers of other types must be stepped
    // over.
    ULONG type;
    std::vector<UCHAR> bytes;
    // A value other than -1 is written as it stands, which makes it possible to build links that
    // lead nowhere.
    int next;  // -1: the identifier's own padded size
};
// count and size describe the list truthfully when they are -1. Other values let the header
// contradict the bytes that follow it.
std::vector<UCHAR> List(const std::vector<Id>& ids, int count = -1, int size = -1) {
    constexpr size_t head = offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers);
    constexpr size_t fixed = offsetof(STORAGE_IDENTIFIER, Identifier);
    std::vector<UCHAR> out(head, 0);
    for (const Id& id : ids) {
        const size_t at = out.size();
        // Rounded up to a multiple of 4: 16 fixed bytes and a 6-byte identifier take 22, so the
        // next one starts 24 bytes further on.
        const size_t padded = (fixed + id.bytes.size() + 3) & ~size_t{3};
        out.resize(at + padded, 0);
        STORAGE_IDENTIFIER s{};
        s.Type = id.type;
        s.IdentifierSize = static_cast<USHORT>(id.bytes.size());
        s.NextOffset = static_cast<USHORT>(id.next < 0 ? padded : id.next);
        std::memcpy(out.data() + at, &s, fixed);
        std::copy(id.bytes.begin(), id.bytes.end(), out.begin() + static_cast<ptrdiff_t>(at + fixed));
    }
    // The header is filled in last. Its size is known only now, and each resize may have moved the
    // storage, so a pointer taken earlier could be stale.
    auto* list = reinterpret_cast<STORAGE_DEVICE_ID_DESCRIPTOR*>(out.data());
    list->Version = sizeof(STORAGE_DEVICE_ID_DESCRIPTOR);
    list->Size = size < 0 ? static_cast<ULONG>(out.size()) : static_cast<ULONG>(size);
    list->NumberOfIdentifiers = count < 0 ? static_cast<ULONG>(ids.size()) : static_cast<ULONG>(count);
    return out;
}

TEST(IdentifierListWalk, FindsTheGroupOnlyWithinTheListBytes) {
    const std::vector<UCHAR> vendor = {'K', 'O', 'R', 'V', 'E', 'L'};
    const std::vector<UCHAR> group7 = {0, 0, 0, 7};
    // The group number is in the last two of the four bytes, high byte first. {0, 0, 0x01, 0x09}
    // is 0x0109, which would read 0x0901 if the bytes were swapped.
    const std::vector<UCHAR> group9 = {0, 0, 0x01, 0x09};
    constexpr size_t fixed = offsetof(STORAGE_IDENTIFIER, Identifier);
    const int vendorSize = static_cast<int>((fixed + vendor.size() + 3) & ~size_t{3});
    struct Case {
        const char* name;
        std::vector<UCHAR> list;
        bool found;
        USHORT id;
    };
    // The walk has to stop on whichever limit comes first: the count, the size or a zero offset.
    // In the row that cuts the bytes, the header takes 12, the vendor identifier 24 and the
    // group's fixed part 16, together 52. A size of 54 leaves two of its four bytes, so the group
    // must not be taken.
    const Case cases[] = {
        {"second identifier", List({{3, vendor, -1}, {5, group7, -1}}), true, 7},
        {"first of two groups", List({{5, group9, -1}, {5, group7, -1}}), true, 0x0109},
        {"none", List({{3, vendor, -1}, {8, group7, -1}}), false, 0},
        {"zero offset ends the walk", List({{3, vendor, 0}, {5, group7, -1}}), false, 0},
        {"offset past the list", List({{3, vendor, 4000}, {5, group7, -1}}), false, 0},
        {"count larger than the list", List({{3, vendor, -1}}, 50), false, 0},
        {"size cuts the group's bytes", List({{3, vendor, -1}, {5, group7, -1}}, -1, 12 + vendorSize + 18), false, 0},
        {"size below the header", List({{5, group7, -1}}, -1, 4), false, 0},
        {"group identifier too short", List({{5, {0, 7}, -1}}), false, 0},
        {"odd offset", List({{3, vendor, 1}, {5, group7, -1}}, 3), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The walk may only read the bytes Size covers: copy exactly those.
        const size_t n = std::min<size_t>(c.list.size(), reinterpret_cast<const STORAGE_DEVICE_ID_DESCRIPTOR*>(c.list.data())->Size);
        // A vector of exactly this length places the first forbidden byte outside the allocation,
        // where a memory checker can notice a read.
        std::vector<UCHAR> exact(c.list.begin(), c.list.begin() + static_cast<ptrdiff_t>(std::max<size_t>(n, offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers))));
        USHORT id = 0;
        EXPECT_EQ(DsmTargetPortGroupOfList(reinterpret_cast<const STORAGE_DEVICE_ID_DESCRIPTOR*>(exact.data()), &id) != 0, c.found);
        if (c.found) {
            // The number is compared only for a hit; a miss promises nothing about it.
            EXPECT_EQ(id, c.id);
        }
    }
}

// ---------------------------------------------------------------- REPORT TARGET PORT GROUPS replies

std::vector<UCHAR> Descriptor(UCHAR state, UCHAR flags, USHORT id, UCHAR ports) {
    // Eight bytes come first: state, flags, the group number with its high byte first, and the
    // port count in byte 7. Each port adds four bytes, so one port makes 12 and two make 16.
    std::vector<UCHAR> d = {state, flags, UCHAR(id >> 8), UCHAR(id), 0, 0, 0, ports};
    for (UCHAR i = 0; i < ports; ++i) d.insert(d.end(), {0, 0, 0, UCHAR(i + 1)});
    return d;
}
std::vector<UCHAR> Reply(std::vector<std::vector<UCHAR>> descriptors, long claimed = -1) {
    std::vector<UCHAR> out(4, 0);
    for (auto& d : descriptors) out.insert(out.end(), d.begin(), d.end());
    // The length counts what follows it and not its own four bytes: a single descriptor without
    // ports gives 8. A claimed value replaces it and may exceed what is really there.
    CdbPutBe32(out.data(), claimed < 0 ? static_cast<ULONG>(out.size() - 4) : static_cast<ULONG>(claimed));
    return out;
}

// A known group takes its new state from the reply but keeps its flags: group 1 stays at 0x0F
// although the reply says 0x80. A new group takes both. The state is the low half of its byte, so
// 0xF3 gives 3. The walk is bounded by the bytes returned, whatever the length field claims: 250
// announced with 8 delivered yields one group.
TEST_F(TpgTest, GroupRepliesUpdateKnownGroupsAndAddNewOnesWithinTheBytesReturned) {
    struct Expect {
        USHORT id;
        UCHAR state;
        UCHAR flags;
        UCHAR ports;
    };
    struct Case {
        const char* name;
        std::vector<UCHAR> reply;
        std::vector<Expect> groups;   // groups after the read (absent: not listed)
        std::vector<USHORT> absent;
    };
    // Group 1 is known (optimized, flags 0x0F from the claim); 0x20 and 0x30 are new.
    const Case cases[] = {
        {"known then new", Reply({Descriptor(0x01, 0x80, 1, 0), Descriptor(0x02, 0x8F, 0x20, 1)}),
         {{1, 1, 0x0F, 0}, {0x20, 2, 0x8F, 1}}, {}},
        {"port count 2 makes 16 bytes", Reply({Descriptor(0x0E, 0, 0x20, 2), Descriptor(0x00, 0, 0x30, 0)}),
         {{0x20, 0x0E, 0, 2}, {0x30, 0, 0, 0}}, {}},
        {"state in the low four bits", Reply({Descriptor(0xF3, 0, 1, 0)}), {{1, 3, 0x0F, 0}}, {}},
        {"four bytes, no descriptor", Reply({}), {{1, 0, 0x0F, 0}}, {0x20}},
        {"fewer than 8 bytes of descriptors", Reply({{0x01, 0, 0, 0x20, 0}}), {{1, 0, 0x0F, 0}}, {0x20}},
        {"length claims more than returned", Reply({Descriptor(0x01, 0, 0x20, 0)}, 250), {{0x20, 1, 0, 0}}, {0x30}},
        {"count past the end stops the walk", [] {
             auto r = Reply({Descriptor(0x02, 0, 0x20, 0), Descriptor(0x01, 0, 0x30, 0)});
             // Skips the 4 length bytes and lands on byte 7 of the first descriptor. With 200
             // ports it would be 8 + 800 bytes long, so the next one cannot be located. Group 0x20
             // is still recorded, because its own eight bytes are present; 0x30 is lost.
             r[4 + 7] = 200;  // the first descriptor claims 200 ports
             return r;
         }(),
         {{0x20, 2, 0, 200}}, {0x30}},
        {"shorter than the length field", {0x00, 0x00}, {{1, 0, 0x0F, 0}}, {0x20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dsm_.kernel().DrainWorkItems();
        // The claim runs before the scripted handler is installed, so group 1 is learned from the
        // target's ordinary reply and counts as known.
        Path p = Claim({"SER-RTPG", 2, 0, 0, 0, BusTypeFibre, 1});
        ASSERT_NE(p.dsm, nullptr);
        const std::vector<UCHAR> reply = c.reply;
        p.target->SetHandler([reply](const mpio::ScsiCommand& cmd) -> std::optional<mpio::ScsiResult> {
            if (cmd.cdb[0] != SCSIOP_MAINTENANCE_IN) return std::nullopt;
            return FakeTarget::Data(cmd, reply);
        });
        dsm_.ClearEvents();
        // Called directly, without a work item. The path is named by its id and not by a pointer.
        RefreshTargetPortGroups(ctx_, p.dsm->PathInfo.DsmId);
        // One event is expected even for the replies that hold no complete descriptor.
        EXPECT_EQ(Count(EVT_SENSE_ALUA_STATE_CHANGED), 1u) << "written after every parse";
        for (const Expect& e : c.groups) {
            PDSM_TPG g = Group(e.id);
            ASSERT_NE(g, nullptr) << e.id;
            EXPECT_EQ(g->AccessState, e.state) << e.id;
            EXPECT_EQ(g->Flags, e.flags) << e.id;
            EXPECT_EQ(g->PortCount, e.ports) << e.id;
        }
        for (USHORT id : c.absent) EXPECT_EQ(Group(id), nullptr) << id;
        EXPECT_EQ(p.dsm->PathInfo.Proxy, Group(1)->AccessState) << "the path in use copies its group's state";
        EXPECT_FALSE(p.dsm->PathFlags & DSM_PATH_TPG_READ_RUNNING);
        dsm_.mpio().Disks().Depart(p.device);
        // The next case starts from group 1 optimized and no new group.
        Locked([&] {
            for (PLIST_ENTRY e = ctx_->TpgList.Flink; e != &ctx_->TpgList;) {
                PDSM_TPG g = CONTAINING_RECORD(e, DSM_TPG, Link);
                // The walk moves on before the record is freed, since the link to the next one
                // lies inside it.
                e = e->Flink;
                if (g->GroupId == 0x20 || g->GroupId == 0x30) {
                    RemoveEntryList(&g->Link);
                    ExFreePoolWithTag(g, DSM_TAG_TPG);
                } else if (g->GroupId == 1) {
                    // Group 1 outlives the departed path, so its state is put back by hand;
                    // otherwise the next case would start from whatever this reply had set.
                    g->AccessState = 0;
                }
            }
            return 0;
        });
    }
}

// The outcome of the classification sets the number of sends: a retry is repeated up to six in
// total, a failure ends after one. Either way the running mark must be cleared, because a mark
// left behind would keep later access-state changes from queueing a refresh.
TEST_F(TpgTest, GroupReadEndsWellOrBadlyAndAlwaysClearsItsMark) {
    struct Case {
        const char* name;
        mpio::ScsiResult answer;
        int expectedReads;
        UCHAR state;  // group 1's state afterwards
    };
    // Sense 04/0A reports a transition that will pass, so it is retried, unlike the 04/01 of the
    // inquiry test.
    auto notReady = Check(SCSI_SENSE_NOT_READY, 0x04, 0x0A);  // transition: retry
    const Case cases[] = {
        {"not ready, transitioning, six times", notReady, 6, 0},
        {"medium error ends at once", Check(SCSI_SENSE_MEDIUM_ERROR, 0x11, 0), 1, 0},
        {"link down ends at once", Link(STATUS_DEVICE_NOT_CONNECTED), 1, 0},
        {"busy six times", Busy(), 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Path p = Claim({"SER-READ", 2, 0, 0, 0, BusTypeFibre, 1});
        ASSERT_NE(p.dsm, nullptr);
        std::atomic<int> reads{0};
        const mpio::ScsiResult answer = c.answer;
        p.target->SetHandler(Counting(SCSIOP_MAINTENANCE_IN, &reads, [answer](const mpio::ScsiCommand&) {
            return std::optional<mpio::ScsiResult>(answer);
        }));
        {
            std::lock_guard lock(groups_->mu);
            // The target has moved on to state 1, so an unchanged 0 in the driver's record shows
            // that the failed read altered nothing.
            groups_->states[1] = 1;
        }
        RefreshTargetPortGroups(ctx_, p.dsm->PathInfo.DsmId);
        EXPECT_EQ(reads.load(), c.expectedReads);
        EXPECT_EQ(Group(1)->AccessState, c.state) << "the groups keep their last states";
        EXPECT_FALSE(p.dsm->PathFlags & DSM_PATH_TPG_READ_RUNNING);
        dsm_.mpio().Disks().Depart(p.device);
        std::lock_guard lock(groups_->mu);
        // Back to optimized before the next claim, which reads the states afresh.
        groups_->states[1] = 0;
    }
}

// ---------------------------------------------------------------- refresh

TEST_F(TpgTest, AccessStateChangeRefreshesTheGroupsFromAWorkItem) {
    Path opt = Claim({"SER-UA2", 2, 0, 0, 0, BusTypeFibre, 1});
    Path non = Claim({"SER-UA2", 3, 0, 0, 0, BusTypeFibre, 2});
    ASSERT_TRUE(opt.dsm && non.dsm);
    EXPECT_EQ(opt.dsm->PathInfo.Proxy, 0);
    EXPECT_EQ(non.dsm->PathInfo.Proxy, 1);
    {
        std::lock_guard lock(groups_->mu);
        // The two groups trade places at the target. The driver keeps the old states until it is
        // told about the change.
        groups_->states[1] = 1;
        groups_->states[2] = 0;
    }
    // An answer to the driver's own command announces the change.
    SENSE_DATA sense;
    BuildFixedSense(&sense, SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06);
    Locked([&] {
        NTSTATUS status = STATUS_SUCCESS;
        return ClassifyPassThroughResult(opt.dsm, SCSISTAT_CHECK_CONDITION, &status, &sense);
    });
    EXPECT_EQ(dsm_.kernel().PendingWorkItems(), 1u);
    // One read through the announcing path is enough for both groups, as the reply lists them
    // together.
    EXPECT_EQ(dsm_.kernel().DrainWorkItems(), 1u);
    EXPECT_EQ(Group(1)->AccessState, 1);
    EXPECT_EQ(Group(2)->AccessState, 0);
    EXPECT_EQ(opt.dsm->PathInfo.Proxy, 1) << "the refreshed path copies its group's new state";
    EXPECT_EQ(non.dsm->PathInfo.Proxy, 0) << "so does every other path in use";
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_WORKITEM), 1u) << "only the teardown's event is left";
}

TEST_F(TpgTest, RefreshForAPathRemovedBeforeItRunsDoesNothing) {
    Path p = Claim({"SER-GONE", 2, 0, 0, 0, BusTypeFibre, 1});
    ASSERT_NE(p.dsm, nullptr);
    std::atomic<int> reads{0};
    p.target->SetHandler(Counting(SCSIOP_MAINTENANCE_IN, &reads, [](const mpio::ScsiCommand&) {
        return std::optional<mpio::ScsiResult>{};
    }));
    // The refresh is queued while the path still exists and runs after it is gone, unlike the
    // concurrency test, where the command is already at the target.
    Locked([&] {
        QueueGroupRefresh(ctx_, p.dsm);
        return 0;
    });
    dsm_.mpio().Disks().Depart(p.device);  // the path record is freed
    dsm_.ClearEvents();
    // The item still runs and is counted, but it finds no path and sends nothing.
    EXPECT_EQ(dsm_.kernel().DrainWorkItems(), 1u);
    EXPECT_EQ(reads.load(), 0);
    EXPECT_EQ(Count(EVT_SENSE_ALUA_STATE_CHANGED), 0u);
    // The count must fall on this early exit as well, because an unload waits for it to reach 0.
    EXPECT_EQ(ctx_->GroupRefreshes, 0);
}

// ---------------------------------------------------------------- following a change

// One LUN over four paths: A1 and A2 through target port group 1
// (optimized), B1 and B2 through group 2 (non-optimized); one nexus each.
class FollowTest : public TpgTest {
protected:
    struct Lun {
        Path a1, a2, b1, b2;
        // Taken from a1, so it is valid only while that path is claimed.
        PDSM_LUN_GROUP group() const { return a1.dsm->Group; }
    };
    // The first number tells the ports apart (2 for A1 and B1, 3 for A2 and B2) and the third the
    // targets (0 for A, 1 for B). The order of the claims matters: it fixes the order of the LUN's
    // path list, on which the expected fail-over choices rest.
    Lun Claim4(const std::string& serial, UCHAR lun) {
        Lun l;
        l.a1 = Claim({serial, 2, 0, 0, lun, BusTypeFibre, 1});
        l.a2 = Claim({serial, 3, 0, 0, lun, BusTypeFibre, 1});
        l.b1 = Claim({serial, 2, 0, 1, lun, BusTypeFibre, 2});
        l.b2 = Claim({serial, 3, 0, 1, lun, BusTypeFibre, 2});
        EXPECT_TRUE(l.a1.dsm && l.a2.dsm && l.b1.dsm && l.b2.dsm);
        return l;
    }
    // This changes the target alone. The driver's records and the active paths stay as they are
    // until Announce.
    void SetGroups(UCHAR one, UCHAR two) {
        std::lock_guard lock(groups_->mu);
        groups_->states[1] = one;
        groups_->states[2] = two;
    }
    // The policy installed and its selection made, as a first request would.
    void Choose(PDSM_LUN_GROUP group, ULONG policy) {
        // Installing a policy does not choose a path by itself, so the selection is made here
        // under the same hold of the lock.
        Locked([&] {
            EXPECT_EQ(DsmInstallPolicy(ctx_, group, policy), STATUS_SUCCESS);
            DsmPolicyReselect(ctx_, group);
            return 0;
        });
    }
    // The active paths, by their names in the LUN, sorted.
    std::string Active(const Lun& l) {
        return Locked([&] {
            std::string out;
            const std::pair<const char*, PDSM_DEVICE> names[] = {
                {"A1", l.a1.dsm}, {"A2", l.a2.dsm}, {"B1", l.b1.dsm}, {"B2", l.b2.dsm}};
            for (auto [name, path] : names)
                if (DsmIsPathActiveListed(path)) out += out.empty() ? name : std::string(" ") + name;
            return out;
        });
    }
    // A unit attention 2A/06 on the path, and the refresh it queues.
    void Announce(const Path& p) {
        // The return value of the classification is dropped. What matters is the single work item
        // it leaves, which is run at once, outside the lock.
        SENSE_DATA sense;
        BuildFixedSense(&sense, SCSI_SENSE_UNIT_ATTENTION, 0x2A, 0x06);
        Locked([&] {
            NTSTATUS status = STATUS_SUCCESS;
            return ClassifyPassThroughResult(p.dsm, SCSISTAT_CHECK_CONDITION, &status, &sense);
        });
        EXPECT_EQ(dsm_.kernel().DrainWorkItems(), 1u);
    }
};

// The policies fall into two kinds: three keep one active path, the others activate every
// optimized one. With both groups optimized, the first kind stays on B1 although A2 is earlier in
// the path list, whereas the second grows to four paths.
TEST_F(FollowTest, EveryPolicyMovesItsActivePathsToTheNewlyOptimizedGroup) {
    struct Case {
        const char* name;
        ULONG policy;
        const char* before;
        const char* traded;   // group 1 non-optimized, group 2 optimized
        const char* both;     // both optimized
        const char* back;     // group 1 optimized, group 2 non-optimized again
    };
    // A fail-over LUN takes the first best path of its path list, which
    // holds the paths optimized at their claim first, newest at the head:
    // A2 A1 B1 B2. A fail-over LUN served by an optimized path stays on
    // it when another path becomes optimized.
    const Case cases[] = {
        {"Fail Over Only", DSM_LB_FAIL_OVER_ONLY, "A2", "B1", "B1", "A2"},
        {"Round Robin", DSM_LB_ROUND_ROBIN, "A1 A2", "B1 B2", "A1 A2 B1 B2", "A1 A2"},
        {"Round Robin with Subset, no subset", DSM_LB_ROUND_ROBIN_SUBSET, "A1 A2", "B1 B2", "A1 A2 B1 B2", "A1 A2"},
        {"Dynamic Least Queue Depth", DSM_LB_DYN_LEAST_QUEUE_DEPTH, "A1 A2", "B1 B2", "A1 A2 B1 B2", "A1 A2"},
        {"Weighted Paths, equal weights", DSM_LB_LEAST_WEIGHT_PATH, "A2", "B1", "B1", "A2"},
        {"Auto Assigned", DSM_LB_STATIC, "A2", "B1", "B1", "A2"},
    };
    UCHAR lun = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The states must be set before the claims, because the path list is ordered by which
        // paths are optimized at that time.
        SetGroups(0, 1);
        // A new serial and LUN number give each case a LUN of its own, without the policy or the
        // path order of the one before.
        Lun l = Claim4("SER-FOLLOW-" + std::to_string(lun), lun);
        ++lun;
        Choose(l.group(), c.policy);
        EXPECT_EQ(Active(l), c.before);

        SetGroups(1, 0);
        // The change is announced on a1, then b2, then b1. Which path brings the news must not
        // matter, since the reply covers both groups.
        Announce(l.a1);
        EXPECT_EQ(Active(l), c.traded);
        EXPECT_EQ(l.a2.dsm->PathInfo.Proxy, 1) << "every path in use took its group's state";
        EXPECT_EQ(l.b2.dsm->PathInfo.Proxy, 0);
        dsm_check::ExpectConsistent(ctx_);

        SetGroups(0, 0);
        Announce(l.b2);
        EXPECT_EQ(Active(l), c.both);

        // Group 2 falls back, so B1 is no longer among the best paths and the choice is made anew.
        // Of A2 A1 B1 B2, A2 is the first optimized one.
        SetGroups(0, 1);
        Announce(l.b1);
        EXPECT_EQ(Active(l), c.back);
        dsm_check::ExpectConsistent(ctx_);
        // The departed paths leave the nexuses without active paths from this LUN, so they do not
        // weigh on the choices of the next case.
        for (Path* p : {&l.a1, &l.a2, &l.b1, &l.b2}) dsm_.mpio().Disks().Depart(p->device);
    }
}

TEST_F(FollowTest, FailOverLunsFollowTheirPolicysOwnOrder) {
    struct Case {
        const char* name;
        ULONG policy;
        // May be null when the case needs nothing beyond the claims.
        std::function<void(Lun&)> prepare;  // before the policy chooses
        UCHAR one, two;                     // the groups' new states
        const char* before;
        const char* after;
    };
    // Each row sets the policy's own ranking against the access state. A preferred or lighter path
    // holds even when its group becomes non-optimized; the state decides just between equals. In
    // the last row B1 is no better than A2, so the LUN has no reason to move.
    const Case cases[] = {
        // The administrator's preferred path stays the one while usable.
        {"Fail Over Only keeps its preferred path", DSM_LB_FAIL_OVER_ONLY,
         [](Lun& l) { l.a1.dsm->PathInfo.PrimaryPath = 1; }, 1, 0, "A1", "A1"},
        // Weighted Paths: the lightest path first, its access state after.
        {"Weighted Paths keeps the lightest path", DSM_LB_LEAST_WEIGHT_PATH,
         [](Lun& l) { l.a2.dsm->PathInfo.PathWeight = 10; }, 1, 0, "A2", "A2"},
        {"Weighted Paths, equal lightest: the optimized one", DSM_LB_LEAST_WEIGHT_PATH,
         [](Lun& l) {
             // A2 and B1 share the lowest weight, so A2 wins while group 1 is optimized and B1
             // after the trade. A1 and B2 are heavier and stay out of it.
             l.a2.dsm->PathInfo.PathWeight = 10;
             l.b1.dsm->PathInfo.PathWeight = 10;
         },
         1, 0, "A2", "B1"},
        // Nothing optimized any more: the best non-optimized path.
        {"no group optimized", DSM_LB_FAIL_OVER_ONLY, nullptr, 1, 1, "A2", "A2"},
    };
    UCHAR lun = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetGroups(0, 1);
        Lun l = Claim4("SER-STAY-" + std::to_string(lun), lun);
        ++lun;
        // The preferences have to be in place before the policy first chooses, and they can be set
        // only after the claims have created the path records.
        if (c.prepare) Locked([&] {
                c.prepare(l);
                return 0;
            });
        Choose(l.group(), c.policy);
        EXPECT_EQ(Active(l), c.before);
        SetGroups(c.one, c.two);
        Announce(l.a1);
        EXPECT_EQ(Active(l), c.after);
        dsm_check::ExpectConsistent(ctx_);
        for (Path* p : {&l.a1, &l.a2, &l.b1, &l.b2}) dsm_.mpio().Disks().Depart(p->device);
    }
}

TEST_F(FollowTest, LunsSharingNexusesChooseOnceEachWithExactCounts) {
    // Two Auto Assigned LUNs over the same four nexuses spread over them;
    // after the trade each chooses again and the counts it ranks by are
    // the other LUN's, so they spread over group 2's two nexuses.
    Lun x = Claim4("SER-SHARE-X", 0);
    // The same ports and targets with another LUN number, so both LUNs use the same four nexuses
    // and see each other's counts.
    Lun y = Claim4("SER-SHARE-Y", 1);
    Choose(x.group(), DSM_LB_STATIC);
    Choose(y.group(), DSM_LB_STATIC);
    EXPECT_EQ(Active(x), "A2");
    // X already counts on A2's nexus, so A1's with 0 is the lighter of the two optimized ones.
    EXPECT_EQ(Active(y), "A1");
    // A LUN whose policy has not chosen yet chooses at its first request.
    Lun z = Claim4("SER-SHARE-Z", 2);
    // Installed without the selection that Choose would add; the refresh must not make that
    // selection for it.
    ASSERT_EQ(Locked([&] { return DsmInstallPolicy(ctx_, z.group(), DSM_LB_FAIL_OVER_ONLY); }), STATUS_SUCCESS);

    dsm_.ClearEvents();
    SetGroups(1, 0);
    // Announced on one path of X alone. Y follows because the states belong to the groups both
    // LUNs use.
    Announce(x.a1);
    EXPECT_EQ(Active(x), "B1");
    EXPECT_EQ(Active(y), "B2");
    EXPECT_EQ(Active(z), "") << "nothing chosen before its first request";
    const std::vector<ULONG> counts = Locked([&] {
        return std::vector<ULONG>{x.a1.dsm->Nexus->ActiveCount, x.a2.dsm->Nexus->ActiveCount,
                                  x.b1.dsm->Nexus->ActiveCount, x.b2.dsm->Nexus->ActiveCount};
    });
    // The order is A1, A2, B1, B2. X leaves A2 and takes B1; Y leaves A1 and, with B1's nexus at
    // 1, takes B2 at 0. Reading the counts through X's paths covers Y too, and Z adds nothing.
    EXPECT_EQ(counts, (std::vector<ULONG>{0, 0, 1, 1}));
    dsm_check::ExpectConsistent(ctx_);
    // Each path that changed hands says so once.
    EXPECT_EQ(Count(EVT_DEV_ACTIVE), 2u);
    EXPECT_EQ(Count(EVT_DEV_PASSIVE), 2u);

    // Laid out like a path list with its count in front and room for four entries, so it can be
    // passed as PDSM_IDS.
    struct {
        ULONG Count;
        PVOID Ids[4];
    } list{4, {z.a1.dsm, z.a2.dsm, z.b1.dsm, z.b2.dsm}};
    // Starts as a failure, so the success checked below must have been written by the call.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    // The result is a path id carried in a pointer, so it is converted back to a number and
    // compared, not followed.
    const ULONG chosen = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(
        DsmLBGetPath(ctx_, nullptr, reinterpret_cast<PDSM_IDS>(&list), nullptr, &status)));
    EXPECT_EQ(status, STATUS_SUCCESS);
    // Z makes its first choice here, after the trade, so it must land in group 2. Both of that
    // group's nexuses carry one active path, and either is accepted.
    EXPECT_TRUE(chosen == z.b1.pathId || chosen == z.b2.pathId) << std::hex << chosen;
    dsm_check::ExpectConsistent(ctx_);
    for (Lun* l : {&x, &y, &z})
        for (Path* p : {&l->a1, &l->a2, &l->b1, &l->b2}) dsm_.mpio().Disks().Depart(p->device);
}

}  // namespace
}  // namespace entry_test
