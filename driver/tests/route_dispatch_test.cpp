// DsmSrbDeviceControl: which reservation handler each request reaches, by
// the LUN's reservation mode and the request, and the requests the router
// refuses itself.
//
// The handlers are seen from outside: this program is linked with
// --wrap for each of them (driver/tests/CMakeLists.txt), so the router's
// calls come here first, are recorded, and go on to the driver's handler.
#include "route_fixture.h"

namespace lb_test {
namespace {

// One call of a reservation handler as the router made it.
struct HandlerCall {
    const char* handler = nullptr;
    PDSM_CONTEXT context = nullptr;
    PDSM_LUN_GROUP group = nullptr;
    PIRP irp = nullptr;
    PSCSI_REQUEST_BLOCK srb = nullptr;
    PKEVENT event = nullptr;
};

std::vector<HandlerCall> g_calls;

}  // namespace
}  // namespace lb_test

// The wrapped handlers: the linker sends the router's calls of each
// handler to its __wrap_ symbol, and __real_ is the handler itself.
#define ZANTOR_HANDLER_ARGS "P11DSM_CONTEXTP13DSM_LUN_GROUPP3IRPP19_SCSI_REQUEST_BLOCKP6KEVENT"
#define ZANTOR_WRAP_HANDLER(name, mangled)                                                                           \
    NTSTATUS Real##name(PDSM_CONTEXT, PDSM_LUN_GROUP, PIRP, PSCSI_REQUEST_BLOCK, PKEVENT) __asm__(                   \
        "__real_" mangled ZANTOR_HANDLER_ARGS);                                                                        \
    NTSTATUS Wrap##name(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event) \
        __asm__("__wrap_" mangled ZANTOR_HANDLER_ARGS);                                                              \
    NTSTATUS Wrap##name(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,               \
                        PKEVENT event) {                                                                             \
        lb_test::g_calls.push_back({#name, context, group, irp, srb, event});                                        \
        return Real##name(context, group, irp, srb, event);                                                          \
    }

ZANTOR_WRAP_HANDLER(HandleResetOrBreak, "_Z18HandleResetOrBreak")
ZANTOR_WRAP_HANDLER(Scsi2Reserve, "_Z12Scsi2Reserve")
ZANTOR_WRAP_HANDLER(Scsi2Release, "_Z12Scsi2Release")
ZANTOR_WRAP_HANDLER(EmulateReserve, "_Z14EmulateReserve")
ZANTOR_WRAP_HANDLER(EmulateRelease, "_Z14EmulateRelease")
ZANTOR_WRAP_HANDLER(DispatchPersistentReservation, "_Z29DispatchPersistentReservation")

namespace lb_test {
namespace {

enum class Kind { Reserve6, Release6, PrIn, PrOut, Read10, ResetBus, Break };

void Build(Request& r, Kind kind) {
    switch (kind) {
        case Kind::Reserve6: r.Scsi({0x16, 0, 0, 0, 0, 0}); break;
        case Kind::Release6: r.Scsi({0x17, 0, 0, 0, 0, 0}); break;
        case Kind::PrIn: r.Scsi({0x5E, 0x01, 0, 0, 0, 0, 0, 0, 24, 0}); break;
        case Kind::PrOut: r.Scsi({0x5F, 0x01, 0x06, 0, 0, 0, 0, 0, 24, 0}); break;
        case Kind::Read10: Read10(r, 8); break;
        case Kind::ResetBus: r.Control(IOCTL_STORAGE_RESET_BUS); break;
        case Kind::Break: r.Control(IOCTL_STORAGE_BREAK_RESERVATION); break;
    }
}

struct DispatchCase {
    const char* what;
    bool emulated;       // the LUN emulates reservations with persistent reservations
    ULONG idCount;       // entries of MPIO's list (0 and 33 are refused)
    Kind kind;
    bool notScsi;        // the request is not a SCSI request
    const char* handler; // null: the router refuses the request itself
};

void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.what; }

const DispatchCase kDispatchCases[] = {
    {"EmptyList", true, 0, Kind::PrOut, false, nullptr},
    {"ListOf33", true, 33, Kind::PrOut, false, nullptr},
    {"ListOf32", true, 32, Kind::PrOut, false, "DispatchPersistentReservation"},
    // Persistent-reservation mode.
    {"EmulatedReserve", true, 1, Kind::Reserve6, false, "EmulateReserve"},
    {"EmulatedRelease", true, 1, Kind::Release6, false, "EmulateRelease"},
    {"EmulatedPrIn", true, 1, Kind::PrIn, false, "DispatchPersistentReservation"},
    {"EmulatedPrOut", true, 1, Kind::PrOut, false, "DispatchPersistentReservation"},
    {"EmulatedOtherCommand", true, 1, Kind::Read10, false, nullptr},
    {"EmulatedNotScsi", true, 1, Kind::Reserve6, true, nullptr},
    {"EmulatedReset", true, 1, Kind::ResetBus, false, "HandleResetOrBreak"},
    {"EmulatedBreak", true, 1, Kind::Break, false, "HandleResetOrBreak"},
    // SCSI-2 mode.
    {"Scsi2Reserve", false, 1, Kind::Reserve6, false, "Scsi2Reserve"},
    {"Scsi2Release", false, 1, Kind::Release6, false, "Scsi2Release"},
    {"Scsi2PrInRefused", false, 1, Kind::PrIn, false, nullptr},
    {"Scsi2PrOutRefused", false, 1, Kind::PrOut, false, nullptr},
    {"Scsi2OtherCommand", false, 1, Kind::Read10, false, nullptr},
    {"Scsi2NotScsi", false, 1, Kind::Reserve6, true, nullptr},
    {"Scsi2Reset", false, 1, Kind::ResetBus, false, "HandleResetOrBreak"},
    {"Scsi2Break", false, 1, Kind::Break, false, "HandleResetOrBreak"},
};

class DispatchTable : public RouteTest, public ::testing::WithParamInterface<DispatchCase> {
protected:
    DispatchTable() { g_calls.clear(); }
    ~DispatchTable() override { g_calls.clear(); }
};

TEST_P(DispatchTable, ReachesItsHandler) {
    const DispatchCase& c = GetParam();
    auto paths = MakeLun("LUN-CTL", DSM_LB_FAIL_OVER_ONLY, {PathSpec{}});
    PDSM_LUN_GROUP group = paths[0]->Group;
    if (c.emulated) {
        group->GroupFlags |= DSM_GROUP_PR_EMULATION;
    } else {
        group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_PR_EMULATION);
    }
    std::vector<PDSM_DEVICE> listed(c.idCount, paths[0]);
    IdList list(listed);
    Request r;
    Build(r, c.kind);
    if (c.notScsi) IoGetCurrentIrpStackLocation(&r.irp)->MajorFunction = 0x03;  // a read
    r.irp.IoStatus.Status = STATUS_PENDING;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PSCSI_REQUEST_BLOCK srb = &r.srb;

    NTSTATUS status = DsmSrbDeviceControl(ctx_, list.ids(), &r.irp, srb, &event);

    if (c.handler) {
        ASSERT_EQ(g_calls.size(), 1u) << "one handler takes the request";
        const HandlerCall& call = g_calls[0];
        EXPECT_STREQ(call.handler, c.handler);
        EXPECT_EQ(call.context, ctx_);
        EXPECT_EQ(call.group, group) << "the LUN of the list's first DSM ID";
        EXPECT_EQ(call.irp, &r.irp);
        EXPECT_EQ(call.srb, srb);
        EXPECT_EQ(call.event, &event);
    } else {
        EXPECT_TRUE(g_calls.empty()) << "reached " << g_calls[0].handler;
        EXPECT_EQ(status, STATUS_INVALID_DEVICE_REQUEST);
        // Every refusal, not only that of a request that is not a SCSI
        // request, ends the request: the caller waits on it.
        EXPECT_EQ(r.srb.SrbStatus, SRB_STATUS_ERROR);
    }
    EXPECT_EQ(KeReadStateEvent(&event), 1) << "the waiter is woken";
    EXPECT_EQ(r.irp.IoStatus.Status, status) << "the request carries the status";
}

INSTANTIATE_TEST_SUITE_P(Routing, DispatchTable, ::testing::ValuesIn(kDispatchCases),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.what); });

// A list whose first entry leads to no LUN reaches no handler.
TEST_F(RouteTest, DispatchWithoutALunIsRefused) {
    g_calls.clear();
    PVOID words[2] = {reinterpret_cast<PVOID>(1), nullptr};
    Request r;
    Build(r, Kind::PrOut);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(DsmSrbDeviceControl(ctx_, reinterpret_cast<PDSM_IDS>(words), &r.irp, &r.srb, &event),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(KeReadStateEvent(&event), 1);
}

}  // namespace
}  // namespace lb_test
