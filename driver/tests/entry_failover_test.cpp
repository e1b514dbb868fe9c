// Fail-over of a nexus (DsmInvalidatePath) and MPIO's move of a LUN to a
// path (DsmMoveToPath).
#include <cstring>

#include "entry_fixture.h"

namespace entry_test {
namespace {


// Two paths of one LUN through ports 2 and 3, so each has its own nexus and can take over when the
// other fails. The tests start with both usable and with no events recorded.
class FailOverTest : public EntryTest {
protected:
    void SetUp() override {
        EntryTest::SetUp();
        p1_ = Claim({"LUN-F", 2, 0, 0, 0});
        p2_ = Claim({"LUN-F", 3, 0, 0, 0});
        ASSERT_TRUE(p1_.dsm && p2_.dsm);
        // The low bits name the LUN's group by its index; DsmInvalidatePath finds the LUN through
        // them.
        mask_ = 0x80000000u | p1_.dsm->Group->GroupIndex;
        dsm_.ClearEvents();
    }

    // As error interpretation fails a path over: the nexus fails with it.
    void FailPath(const Path& p) {
        // The flag and the path state change under one hold of the lock, so nobody sees a failed
        // path on a usable nexus. The lambda returns a value because Locked() stores its result.
        Locked([&] {
            p.dsm->PathFlags &= static_cast<USHORT>(~DSM_PATH_NEXUS_USABLE);
            return DsmSetPathState(ctx_, p.dsm, PATH_FAILED);
        });
    }

    NTSTATUS Invalidate(ULONG mask, ULONG pathId, ULONG* newId) {
        // The marker is neither zero nor a path identifier used here, so a newId of 0 proves that
        // the driver cleared the output itself.
        PVOID out = reinterpret_cast<PVOID>(ULONG_PTR{0xDEADBEEF});
        NTSTATUS status = DsmInvalidatePath(ctx_, mask, PathIdArg(pathId), &out);
        *newId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(out));
        return status;
    }

    Path p1_, p2_;
    ULONG mask_ = 0;
};

// The steps build on each other: p1_ fails and stays failed, p2_ is reported while still usable,
// and then p2_ fails too, which leaves the LUN without a path.
TEST_F(FailOverTest, InvalidatePathNamesTheReplacementOrNone) {
    FailPath(p1_);
    ULONG newId = 0;
    EXPECT_EQ(Invalidate(mask_, p1_.pathId, &newId), STATUS_SUCCESS);
    EXPECT_EQ(newId, p2_.pathId);
    ASSERT_NE(Last(EVT_FAIL_OVER_DONE), nullptr);
    EXPECT_EQ(Last(EVT_FAIL_OVER_DONE)->strings.back(), Hex(p2_.dsm->PathInfo.DsmId));
    ASSERT_NE(Last(EVT_NEXUS_REPLACED), nullptr);
    EXPECT_EQ(Last(EVT_NEXUS_REPLACED)->strings, (std::vector<std::u16string>{Hex(p1_.pathId), Hex(p2_.pathId)}));

    // Reported as failed, but the policy still has it.
    dsm_.ClearEvents();
    // A usable path is its own replacement, so the call succeeds and returns the identifier it was
    // given.
    EXPECT_EQ(Invalidate(mask_, p2_.pathId, &newId), STATUS_SUCCESS);
    EXPECT_EQ(newId, p2_.pathId);
    ASSERT_NE(Last(EVT_NEXUS_STILL_USABLE), nullptr);
    EXPECT_EQ(Last(EVT_NEXUS_STILL_USABLE)->strings, std::vector<std::u16string>{Hex(p2_.pathId)});

    // No other path in use on a normal nexus.
    FailPath(p2_);
    dsm_.ClearEvents();
    // p1_ is still failed from the first step, so no path is left to name.
    EXPECT_EQ(Invalidate(mask_, p2_.pathId, &newId), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(newId, 0u);
    EXPECT_EQ(Count(EVT_FAIL_OVER_DONE), 0u);
    ASSERT_NE(Last(EVT_NEXUS_NO_ALTERNATE), nullptr);
    EXPECT_EQ(Last(EVT_NEXUS_NO_ALTERNATE)->strings, std::vector<std::u16string>{Hex(p2_.pathId)});

    // A group index no LUN has.
    dsm_.ClearEvents();
    EXPECT_EQ(Invalidate(0x80000000u | 0x1234, p1_.pathId, &newId), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(Count(EVT_NEXUS_NO_ALTERNATE), 1u);
}

TEST_F(FailOverTest, MoveToPathOnlyUnderFailOverOnly) {
    // Has the layout of DSM_IDS with room for two identifiers; the assertion below guards the cast
    // by checking that the arrays start at the same offset.
    struct {
        ULONG Count;
        PVOID Ids[2];
    } list{2, {p1_.dsm, p2_.dsm}};
    auto ids = reinterpret_cast<PDSM_IDS>(&list);
    static_assert(offsetof(DSM_IDS, IdList) == offsetof(decltype(list), Ids));

    // The default policy has no move: refused without an event.
    EXPECT_EQ(DsmMoveToPath(ctx_, ids, PathIdArg(p2_.pathId), 0x80000001u), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(dsm_.Events().empty());

    PDSM_LUN_GROUP group = p1_.dsm->Group;
    // DsmInstallPolicy is called with the driver's spin lock held, which Locked() takes and
    // releases.
    ASSERT_EQ(Locked([&] { return DsmInstallPolicy(ctx_, group, DSM_LB_FAIL_OVER_ONLY); }), STATUS_SUCCESS);

    struct Case {
        const char* name;
        ULONG target;
        ULONG flags;
        NTSTATUS status;
        uint32_t event;  // 0: none
    };
    // The two refusals with STATUS_UNSUCCESSFUL differ only in the top bit of the flags, which
    // marks an administrative move and makes the driver log the outcome. Bit 0 asks for the move
    // itself. The successful row comes last, so the checks after the loop see its result.
    const Case cases[] = {
        {"unknown path identifier", 0x07000001u, 0x80000001u, STATUS_NO_SUCH_DEVICE, 0},
        {"MPIO's own move is refused quietly", p2_.pathId, 0, STATUS_UNSUCCESSFUL, 0},
        {"administrative move without the move bit", p2_.pathId, 0x80000000u, STATUS_UNSUCCESSFUL, EVT_MOVE_FAILED},
        {"administrative move", p2_.pathId, 0x80000001u, STATUS_SUCCESS, EVT_MOVE_SUCCEEDED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dsm_.ClearEvents();
        EXPECT_EQ(DsmMoveToPath(ctx_, ids, PathIdArg(c.target), c.flags), c.status);
        if (c.event == 0) {
            EXPECT_TRUE(dsm_.Events().empty());
            continue;
        }
        const auto* e = Last(c.event);
        ASSERT_NE(e, nullptr);
        // The event carries the returned status in its dump data, for the successful move as well
        // as for the refused one.
        EXPECT_EQ(e->dump, std::vector<uint32_t>{static_cast<uint32_t>(c.status)});
        EXPECT_EQ(e->strings, std::vector<std::u16string>{Hex(c.target)});
    }
    // The move takes the primary role from p1_ as well as giving it to p2_; the LUN must not end
    // up with two primary paths.
    EXPECT_EQ(p2_.dsm->PathInfo.PrimaryPath, 1);
    EXPECT_EQ(p1_.dsm->PathInfo.PrimaryPath, 0);
    // The move was saved with the LUN's settings.
    EXPECT_EQ(dsm_.registry().GetDword(std::string(dsm_test::kParametersKey) + "\\LUNS\\LUN-F", "Policy"),
              std::optional<uint32_t>(DSM_LB_FAIL_OVER_ONLY));
    // Holds for the refused moves too: no snapshot allocation may outlive the calls.
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_SNAPSHOT), 0u);
}

}  // namespace
}  // namespace entry_test
