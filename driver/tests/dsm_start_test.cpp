// Start-up, registration with MPIO, unload and teardown.
#include <functional>

#include "dsm_fixture.h"
#include "dsm_model.h"

namespace dsm_test {
namespace {


// Below major 2 the minor number, the build and the QFE number must each reach their own minimum
// of 18, 3790 and 1920. They are not compared as one combined version, so a higher minor does not
// make up for a low QFE. From major 2 on the other three are not looked at.
TEST(DsmVersionGate, BoundariesOfTheGateAndTheGeneration) {
    struct Gate {
        MPIO_VERSION_INFO v;
        bool accepted;
    };
    const Gate gates[] = {
        {{1, 17, 3790, 9999}, false},  // minor below 18
        {{1, 18, 3790, 1920}, true},
        {{1, 20, 3790, 1000}, false},  // QFE below 1920 although minor is higher
        {{1, 18, 3789, 1920}, false},
        {{1, 18, 3790, 1919}, false},
        {{0, 99, 9999, 9999}, true},   // major 0 is judged by the others
        {{2, 0, 0, 0}, true},
        {{7, 0, 0, 0}, true},
    };
    for (const Gate& g : gates) {
        EXPECT_EQ(DsmMpioVersionSupported(&g.v) != FALSE, g.accepted)
            << g.v.MajorVersion << "." << g.v.MinorVersion << "." << g.v.ProductBuild << "." << g.v.QfeNumber;
    }
    // Generation 0 ends at build 5999 and generation 1 covers 6000 to 7000 inclusive, so 7000
    // itself is not yet generation 2.
    const std::pair<ULONG, ULONG> generations[] = {{0, 0}, {5999, 0}, {6000, 1}, {6500, 1},
                                                   {7000, 1}, {7001, 2}, {0xFFFFFFFF, 2}};
    for (auto [build, generation] : generations) EXPECT_EQ(DsmMpioGenerationOf(build), generation) << build;
}

// The record as MPIO received it, for each generation.
TEST(DsmRegistration, RecordFollowsTheGeneration) {
    struct Case {
        ULONG build;
        ULONG size;
        ULONG flags;
        ULONG generation;
    };
    // The two outer builds sit on either side of the middle generation, whose first and last
    // builds are both here. Generations 0 and 1 send the same size and flags, and so differ only
    // in the number the driver keeps.
    const Case cases[] = {{5999, 160, 4, 0}, {6000, 160, 4, 1}, {7000, 160, 4, 1}, {7001, 200, 5, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.build);
        DsmHost dsm;
        // The version has to be set before the start, since the driver asks MPIO for it while
        // registering.
        dsm.mpio().SetVersion(1, 18, c.build, 1920);
        // The gate would refuse builds below 3790 by themselves; all four pass.
        ASSERT_EQ(dsm.Start(), STATUS_SUCCESS);
        EXPECT_EQ(dsm.Globals()->MpioGeneration, c.generation);
        EXPECT_EQ(dsm.mpio().LastRegisterInputLength(), 200u);  // whatever the size member says
        mpio::DsmRegistration reg = dsm.Registration();
        const UCHAR* r = reg.record.data();
        ASSERT_EQ(reg.record.size(), 200u);
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_SIZE), c.size);
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_FLAGS), c.flags);
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_PRIORITY), 0u);
        // These four words are the driver's version, the same numbers that the start event shows
        // as 3.4.35384.2230.
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_VERSION), 3u);
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_VERSION + 4), 4u);
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_VERSION + 8), 35384u);
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_VERSION + 12), 2230u);
        // The length is in bytes without a terminator: 14 characters of two bytes each make 28.
        EXPECT_EQ(DsmGetUshort(r, DSM_REG_DISPLAY_NAME), 28u);
        EXPECT_EQ(reg.displayName, u"Data Kaldo DSM");
        // The pointer slots name the driver's table; MPIO calls through it.
        const ULONG base = HANDLE32_BASE(DsmGetUlong(r, DSM_REG_DSM_CONTEXT));
        EXPECT_NE(base, 0u);
        // A slot holds a 32-bit handle and not a pointer: the base names the whole table and the
        // low bits pick the member. All slots therefore share one base and differ in the number
        // added to it.
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_DSM_CONTEXT), base | 22);
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_DRIVER_OBJECT), base | 23);
        // The position in the record and the member number in the table are counted separately, so
        // entry 15 of the record leads to member 17.
        EXPECT_EQ(DsmGetUlong(r, DSM_REG_ENTRY(15)), base | 17);  // DsmUnload, member 17
        // Here the handles have been resolved again, and what comes out must be the driver's own
        // full-width pointers.
        EXPECT_EQ(reg.table.DsmContext, dsm.Context());
        EXPECT_EQ(reg.table.DriverObject, dsm.driver());
        EXPECT_EQ(reg.table.DsmUnload, &DsmUnload);
        // The WMI contexts carry the service key; the second only in generation 2.
        EXPECT_EQ(DsmGetUshort(r, DSM_REG_WMI_INFO + DSM_WMI32_REGISTRY_PATH), sizeof(kServiceKey) - 2);
        // Paths are measured in bytes without their null, hence the size of the key less 2. In the
        // earlier generations the second path has length 0.
        const bool second = c.generation == 2;
        EXPECT_EQ(DsmGetUshort(r, DSM_REG_WMI_GLOBAL_INFO + DSM_WMI32_REGISTRY_PATH),
                  second ? sizeof(kServiceKey) - 2 : 0u);
        if (!second) {
            // The driver sends 200 bytes even when the size member says 160, so the 40 bytes
            // beyond the declared size must be zero and not leftover pool contents.
            for (ULONG i = 160; i < 200; ++i) EXPECT_EQ(r[i], 0) << i;
        }
    }
}

// The setting acts as a switch: a nonzero dword becomes a word of all ones, so a stored 2 arrives
// as 0xFFFFFFFF and not as 2. A missing value, a zero and text all give 0.
TEST(DsmRegistration, DisablePriorityWord) {
    struct Case {
        const char* what;
        std::function<void(DsmHost&)> set;
        ULONG word;
    };
    const Case cases[] = {
        {"missing", [](DsmHost&) {}, 0},
        {"two", [](DsmHost& d) { d.SetParameter("DisablePriority", 2); }, 0xFFFFFFFF},
        {"zero", [](DsmHost& d) { d.SetParameter("DisablePriority", 0); }, 0},
        {"text", [](DsmHost& d) { d.registry().SetString(kParametersKey, "DisablePriority", "1"); }, 0},
    };
    for (const Case& c : cases) {
        DsmHost dsm;
        c.set(dsm);
        ASSERT_EQ(dsm.Start(), STATUS_SUCCESS) << c.what;
        // Read from the record MPIO received, which shows that the setting went all the way
        // through the registration.
        EXPECT_EQ(DsmGetUlong(dsm.Registration().record.data(), DSM_REG_PRIORITY), c.word) << c.what;
    }
}

TEST_F(DsmTest, StartAndUnloadWriteTheirEventsAndLeaveNothing) {
    ASSERT_EQ(dsm_.Start(), STATUS_SUCCESS);
    PDSM_CONTEXT context = dsm_.Context();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(dsm_.driver()->DriverUnload, &DriverUnload);
    // MPIO's context is kept as a pointer on the driver's side and as an integer in the
    // registration, so the two are compared as integers.
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(context->MpioContext), dsm_.Registration().mpioContext);
    // The two pseudo target port groups, the second at the head.
    ASSERT_FALSE(IsListEmpty(&context->TpgList));
    auto* first = CONTAINING_RECORD(context->TpgList.Flink, DSM_TPG, Link);
    auto* second = CONTAINING_RECORD(context->TpgList.Flink->Flink, DSM_TPG, Link);
    EXPECT_EQ(first->GroupId, 0x6666);
    EXPECT_EQ(first->AccessState, 0);
    EXPECT_EQ(second->GroupId, 0xDEAD);
    EXPECT_EQ(second->AccessState, 1);
    // The second entry leads back to the list head, which proves that there are exactly two
    // groups.
    EXPECT_EQ(second->Link.Flink, &context->TpgList);

    auto events = dsm_.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, EVT_INITIALIZED);
    EXPECT_EQ(events[0].area, 1u);
    EXPECT_TRUE(events[0].dump.empty());
    ASSERT_EQ(events[0].strings.size(), 1u);
    EXPECT_EQ(events[0].strings[0], u"3.4.35384.2230");

    // Drops the start event, so that the comparison below sees what the unload alone has written.
    dsm_.ClearEvents();
    dsm_.Unload();
    EXPECT_EQ(dsm_.EventIds(), std::vector<uint32_t>{EVT_UNLOADED});
    EXPECT_EQ(dsm_.Events()[0].area, 2u);
    EXPECT_EQ(dsm_.Context(), nullptr);
    // The globals can still be reached through the driver object after the unload, as these lines
    // do. Their buffers must therefore read null and not point at freed pool.
    EXPECT_EQ(dsm_.Globals()->RegistryPath.Buffer, nullptr);
    EXPECT_EQ(dsm_.Globals()->SupportedDeviceList.Buffer, nullptr);
    EXPECT_TRUE(dsm_.mpio().Registrations().empty());
    EXPECT_EQ(dsm_.mpio().DeregisterCalls(), 1u);
    EXPECT_EQ(dsm_.DriverPool(), 0u);
    EXPECT_EQ(dsm_.kernel().LiveSpinLocks(), 0u);
    // Unloading again finds no context and sends nothing.
    dsm_.Unload();
    EXPECT_EQ(dsm_.mpio().DeregisterCalls(), 1u);
}

// The default level of 1 lets both the start and the unload event through. Level 0 suppresses
// both, so the driver must have read the setting before it writes the first one.
TEST_F(DsmTest, QuietStartWithEventLogLevelZero) {
    dsm_.SetParameter("EventLogLevel", 0);
    ASSERT_EQ(dsm_.Start(), STATUS_SUCCESS);
    dsm_.Unload();
    EXPECT_TRUE(dsm_.Events().empty());
}

TEST_F(DsmTest, ControlDeviceStaysReferencedUntilDeregistered) {
    PDEVICE_OBJECT control = dsm_.mpio().ControlDevice();
    // Counts are compared with the state before the start. The device is held once at first, then
    // twice while the driver is registered, once after MPIO lets go, and not at all after the
    // unload.
    const LONG before = dsm_.kernel().ReferenceCount(control);
    ASSERT_EQ(dsm_.Start(), STATUS_SUCCESS);
    EXPECT_EQ(dsm_.kernel().ReferenceCount(control), before + 1);
    EXPECT_EQ(dsm_.Context()->MpioControlDevice, control);
    // MPIO's own reference goes; the driver's keeps the device for the
    // deregistration.
    dsm_.mpio().DeleteControlDevice();
    EXPECT_EQ(dsm_.kernel().ReferenceCount(control), 1);
    dsm_.Unload();
    EXPECT_EQ(dsm_.mpio().DeregisterCalls(), 1u);
    EXPECT_EQ(dsm_.Context(), nullptr);  // MPIO ended the DSM from the control
    EXPECT_EQ(dsm_.kernel().ReferenceCount(control), 0);
}

// Failures injected at the named steps: the status, the events, and that
// nothing stays behind.
TEST(DsmStartFailure, EachStepFailsCleanly) {
    struct Case {
        const char* what;
        std::function<void(DsmHost&)> inject;
        NTSTATUS status;
        std::vector<uint32_t> events;
        uint32_t firstDump;
    };
    // In the version cases an event about the framework comes first and carries its own dump word:
    // the status of the failed call, or 9999, the QFE number of the version refused. The other
    // cases write a single event, so their first dump word is the returned status itself.
    const Case cases[] = {
        {"version call", [](DsmHost& d) { d.mpio().FailGetVersion(STATUS_NOT_SUPPORTED); }, STATUS_NOT_SUPPORTED,
         {EVT_OLD_MPIO, EVT_REGISTER_FAILED}, 0xC00000BB},
        {"old framework", [](DsmHost& d) { d.mpio().SetVersion(1, 17, 3790, 9999); }, STATUS_REVISION_MISMATCH,
         {EVT_OLD_MPIO, EVT_REGISTER_FAILED}, 9999},
        {"control device missing", [](DsmHost& d) { d.mpio().DeleteControlDevice(); },
         STATUS_OBJECT_NAME_NOT_FOUND, {EVT_REGISTER_FAILED}, 0xC0000034},
        {"open refused", [](DsmHost& d) { d.kernel().FailOpen(MPIO_CONTROL_DEVICE_NAME, STATUS_ACCESS_DENIED); },
         STATUS_ACCESS_DENIED, {EVT_REGISTER_FAILED}, 0xC0000022},
        {"register refused", [](DsmHost& d) { d.mpio().FailRegister(STATUS_IO_DEVICE_ERROR); },
         STATUS_IO_DEVICE_ERROR, {EVT_REGISTER_FAILED}, 0xC0000185},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DsmHost dsm;
        PDEVICE_OBJECT control = dsm.mpio().ControlDevice();
        // Taken before the injection, because one of the cases deletes the control device.
        const LONG references = dsm.kernel().ReferenceCount(control);
        c.inject(dsm);
        EXPECT_EQ(dsm.Start(), c.status);
        EXPECT_EQ(dsm.EventIds(), c.events);
        auto events = dsm.Events();
        ASSERT_FALSE(events.empty());
        ASSERT_EQ(events.front().dump.size(), 1u);
        EXPECT_EQ(events.front().dump[0], c.firstDump);
        ASSERT_EQ(events.back().dump.size(), 1u);
        // Whatever came before it, the last event carries the status that the entry point
        // returned.
        EXPECT_EQ(events.back().dump[0], static_cast<uint32_t>(c.status));
        EXPECT_EQ(events.back().area, 1u);
        EXPECT_EQ(dsm.Context(), nullptr);
        EXPECT_EQ(dsm.DriverPool(), 0u);
        EXPECT_EQ(dsm.kernel().LiveSpinLocks(), 0u);
        EXPECT_TRUE(dsm.mpio().Registrations().empty());
        // In the case without a control device there is no count left to compare.
        if (dsm.mpio().ControlDevice() != nullptr) {
            EXPECT_EQ(dsm.kernel().ReferenceCount(control), references);  // no reference kept
        }
    }
}

TEST(DsmStartFailure, PoolFailureAtEveryAllocation) {
    bool sawSilent = false, sawReported = false;
    // Fails the first allocation of the start, then the second, and so on, with a new host each
    // time. The loop ends when a start succeeds having made fewer than n attempts, since no
    // allocation is then left to fail.
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        DsmHost dsm;
        // The host's own set-up may have allocated already, so attempts are counted from here. The
        // difference tells whether the start got as far as attempt n.
        const uint64_t before = dsm.kernel().AllocationAttempts();
        dsm.kernel().FailAllocation(n);
        const NTSTATUS status = dsm.Start();
        const bool reached = dsm.kernel().AllocationAttempts() - before >= n;
        // Cleared before the unload and the host's destructor run, so that a failure not yet used
        // cannot strike there.
        dsm.kernel().ClearAllocationFailures();
        if (NT_SUCCESS(status)) {
            // The failure hit something the start does without (a settings
            // buffer, an event), or came after the last allocation.
            dsm.Unload();
            EXPECT_EQ(dsm.DriverPool(), 0u);
            // A start that succeeded although its n-th allocation failed is no reason to stop,
            // because a later allocation may still be one it cannot do without.
            if (!reached) break;
            continue;
        }
        // With no failure delivered the start has no reason to fail, so a failure here must be the
        // injected one.
        EXPECT_TRUE(reached);
        EXPECT_EQ(dsm.Context(), nullptr);
        EXPECT_EQ(dsm.DriverPool(), 0u);
        EXPECT_EQ(dsm.kernel().LiveSpinLocks(), 0u);
        EXPECT_TRUE(dsm.mpio().Registrations().empty());
        auto events = dsm.Events();
        if (events.empty()) {
            // Before the settings are read the level is 0: nothing is written.
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
            sawSilent = true;
        } else {
            // Only the last event is checked, as others may precede it.
            EXPECT_EQ(events.back().id, EVT_REGISTER_FAILED);
            ASSERT_EQ(events.back().dump.size(), 1u);
            EXPECT_EQ(events.back().dump[0], static_cast<uint32_t>(status));
            sawReported = true;
        }
        // Keeps the loop finite if the start should go on allocating without end.
        ASSERT_LT(n, 200u) << "the start never got past its allocations";
    }
    // Both kinds of failure must have occurred: before the event level is known and after it.
    // Otherwise one of the branches above would have checked nothing.
    EXPECT_TRUE(sawSilent);
    EXPECT_TRUE(sawReported);
}

// The teardown with the model's records in place: paths of two LUNs on a
// shared nexus, requests in flight, a request orphaned earlier.
TEST_F(DsmTest, TeardownFreesModelAndRequestsInFlight) {
    ASSERT_EQ(dsm_.Start(), STATUS_SUCCESS);
    PDSM_CONTEXT context = dsm_.Context();

    // Builds a path record by hand and hands it to the model. From then on it belongs to the
    // driver's context and the unload has to free it, which is why it comes from the pool under
    // the driver's device tag.
    auto addPath = [&](const char* serial, UCHAR lun) {
        auto* path = static_cast<PDSM_DEVICE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_DEVICE), DSM_TAG_DEVICE));
        std::memset(path, 0, sizeof(*path));
        // Port 2, bus 0 and target 1 are the same for all paths and only the LUN number differs.
        // This is what brings the three paths together on one nexus.
        SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), 2, 0, 1, lun};
        DsmSetPathAddress(path, &address);
        // A zeroed list entry is not an empty one: an empty entry points to itself, so both links
        // need this after the memset.
        InitializeListHead(&path->ActiveLink);
        InitializeListHead(&path->ReservationLink);
        path->PathFlags = DSM_PATH_ENABLED;
        // The descriptor starts as its fixed part, and the strings follow directly behind it.
        std::vector<uint8_t> d(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties), 0);
        // Appends a string with its null and returns its offset from the start of the descriptor.
        // The vendor string has 8 characters, so the product string starts 9 bytes after it.
        auto put = [&d](const std::string& s) {
            ULONG at = static_cast<ULONG>(d.size());
            d.insert(d.end(), s.begin(), s.end());
            d.push_back(0);
            return at;
        };
        ULONG vendor = put("KORVEL  "), product = put("LUN             "), serialAt = put(serial);
        // The pointer is taken after the last append, since a growing vector may move its bytes.
        auto* desc = reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(d.data());
        desc->Size = static_cast<ULONG>(d.size());
        desc->VendorIdOffset = vendor;
        desc->ProductIdOffset = product;
        desc->SerialNumberOffset = serialAt;
        desc->BusType = BusTypeFibre;
        EXPECT_EQ(DsmAttachPathToLun(context, path, desc), STATUS_SUCCESS);
        KLOCK_QUEUE_HANDLE lock;
        // Looking up the nexus and then linking or creating it happen under one hold of the lock,
        // so the answer of the lookup is still true when it is acted on.
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        ULONG id = DsmNexusId(context, path);
        // The first path finds no nexus and creates it, and the two later ones are linked to it.
        // That gives the count of 1 asserted below.
        PDSM_NEXUS nexus = DsmFindNexus(context, id);
        if (nexus)
            DsmLinkPathToNexus(context, path, nexus);
        else
            DsmCreateNexus(context, path, id);
        DsmSetPathState(context, path, PATH_ASSIGNED);
        KeReleaseInStackQueuedSpinLock(&lock);
        return path;
    };
    // Two paths carry serial A and one carries serial B, which makes two LUNs and three paths. The
    // first path is kept because its group receives the requests in flight.
    PDSM_DEVICE a = addPath("SERIAL-A", 0);
    addPath("SERIAL-A", 1);
    addPath("SERIAL-B", 2);
    ASSERT_EQ(context->PathCount, 3u);
    ASSERT_EQ(context->NexusCount, 1u);

    // Two requests in flight on LUN A, one already orphaned.
    for (int i = 0; i < 2; ++i) {
        // The nodes come from the context's own lookaside list, so the teardown must give them
        // back while that list still exists.
        auto* node = static_cast<PDSM_TRACKING_NODE>(ExAllocateFromNPagedLookasideList(&context->TrackingLookaside));
        std::memset(node, 0, sizeof(*node));
        // Requests in flight hang on the LUN's group and not on the path, so the teardown has to
        // empty the groups' lists as well as the orphaned list.
        InsertTailList(&a->Group->OutstandingList, &node->Link);
    }
    auto* orphan = static_cast<PDSM_TRACKING_NODE>(ExAllocateFromNPagedLookasideList(&context->TrackingLookaside));
    std::memset(orphan, 0, sizeof(*orphan));
    InsertTailList(&context->OrphanedRequests, &orphan->Link);
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_TRACKING), 3u);

    dsm_.Unload();
    EXPECT_EQ(dsm_.Context(), nullptr);
    // The total below includes this tag too. The separate check shows whether it was the requests
    // that stayed behind.
    EXPECT_EQ(dsm_.kernel().OutstandingByTag(DSM_TAG_TRACKING), 0u);
    EXPECT_EQ(dsm_.DriverPool(), 0u);
}

}  // namespace
}  // namespace dsm_test
