// Checks of the invariants the driver keeps among its records, for any
// test that holds a driver context: the model's tests, the routing tests
// and the lab's soak. Each takes the driver's spin lock while it reads, so
// the calling thread must be bound to the driver's host.
#pragma once

#include <gtest/gtest.h>

#include "dsm_model.h"

namespace dsm_check {

// Holds the driver's spin lock for a scope.
class DriverLocked {
public:
    explicit DriverLocked(PDSM_CONTEXT context) { KeAcquireInStackQueuedSpinLock(&context->SpinLock, &handle_); }
    ~DriverLocked() { KeReleaseInStackQueuedSpinLock(&handle_); }
    DriverLocked(const DriverLocked&) = delete;
    DriverLocked& operator=(const DriverLocked&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle_{};
};

// Active lists hold each path at most once, only their own LUN's paths,
// a path is linked iff it is listed, at most one path for a fail-over
// policy; a group's reservation mark says whether its reservation list
// holds a path; every nexus's active count equals its recount.
inline void ExpectConsistent(PDSM_CONTEXT context) {
    DriverLocked lock(context);
    for (PLIST_ENTRY g = context->GroupList.Flink; g != &context->GroupList; g = g->Flink) {
        PDSM_LUN_GROUP group = CONTAINING_RECORD(g, DSM_LUN_GROUP, GroupLink);
        ULONG members = 0;
        for (PLIST_ENTRY e = group->ActiveList.Flink; e != &group->ActiveList; e = e->Flink) {
            ASSERT_EQ(e->Flink->Blink, e) << "broken active list";
            PDSM_DEVICE member = CONTAINING_RECORD(e, DSM_DEVICE, ActiveLink);
            ASSERT_EQ(member->Group, group) << "a foreign path on the active list";
            ASSERT_LE(++members, group->PathCount) << "a path is on the active list twice";
        }
        EXPECT_EQ(group->ReservationListed, !IsListEmpty(&group->ReservationList)) << "reservation mark";
        if (DsmIsFailOverPolicy(group->Policy.PolicyCode)) {
            EXPECT_LE(members, 1u) << "policy " << group->Policy.PolicyCode;
        }
        ULONG linked = 0;
        for (PLIST_ENTRY e = group->PathList.Flink; e != &group->PathList; e = e->Flink) {
            linked += DsmIsPathActiveListed(CONTAINING_RECORD(e, DSM_DEVICE, GroupLink)) ? 1 : 0;
        }
        EXPECT_EQ(linked, members);
    }
    for (PLIST_ENTRY n = context->NexusList.Flink; n != &context->NexusList; n = n->Flink) {
        PDSM_NEXUS nexus = CONTAINING_RECORD(n, DSM_NEXUS, Link);
        ULONG count = 0;
        for (ULONG i = 0; i < nexus->PathCount; ++i) {
            PDSM_DEVICE p = nexus->Chain[i];
            count += DsmIsPathActiveListed(p) && DsmIsFailOverPolicy(p->Group->Policy.PolicyCode) ? 1 : 0;
        }
        EXPECT_EQ(nexus->ActiveCount, count) << "nexus " << nt::Narrow(nexus->IdText);
    }
}

// Nothing in flight: no path's queue depth, no nexus's weight, no tracking
// node on a LUN's outstanding list or the orphaned list.
inline void ExpectIdle(PDSM_CONTEXT context) {
    DriverLocked lock(context);
    for (PLIST_ENTRY e = context->PathList.Flink; e != &context->PathList; e = e->Flink) {
        PDSM_DEVICE path = CONTAINING_RECORD(e, DSM_DEVICE, GlobalLink);
        EXPECT_EQ(path->PathInfo.PerformanceData.QueueDepth, 0u) << "path " << nt::Narrow(path->DsmIdText);
    }
    for (PLIST_ENTRY n = context->NexusList.Flink; n != &context->NexusList; n = n->Flink) {
        PDSM_NEXUS nexus = CONTAINING_RECORD(n, DSM_NEXUS, Link);
        EXPECT_EQ(nexus->OutstandingWeight, 0u) << "nexus " << nt::Narrow(nexus->IdText);
    }
    for (PLIST_ENTRY g = context->GroupList.Flink; g != &context->GroupList; g = g->Flink) {
        PDSM_LUN_GROUP group = CONTAINING_RECORD(g, DSM_LUN_GROUP, GroupLink);
        EXPECT_TRUE(IsListEmpty(&group->OutstandingList)) << "LUN " << nt::Narrow(group->Serial);
    }
    EXPECT_TRUE(IsListEmpty(&context->OrphanedRequests));
}

}  // namespace dsm_check
