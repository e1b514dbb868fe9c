// Zantor: load balancing and request routing.
//
// Every LUN carries one policy as a pointer to a constant table of
// operations (DSM_POLICY_TABLE, one per policy, driver/policy/*.cpp). The
// core (dsm_lb.cpp) answers MPIO's DsmLBGetPath, supplies the fallback path,
// ranks paths for the fail-over policies and lets the policies choose again
// when nexuses change; dsm_admin.cpp carries out the administrative
// operations; dsm_route.cpp sorts requests, installs completion routines and
// settles completions.
//
// Active counts. A nexus's ActiveCount is exactly the number of paths in
// its chain that sit on the active list of a LUN whose policy is of the
// fail-over class, and it is kept so by construction: every change of a
// fail-over LUN's active list counts as it links or unlinks
// (DsmActivatePath, DsmDeactivatePath, the path state machine), and a path
// that joins or leaves a nexus while it is active takes its count along
// (dsm_model.cpp). No routine recounts a chain,
// so a nexus's failure and recovery cost what its own paths cost.
//
// Every routine here runs with the spin lock held unless its comment says
// otherwise.
#pragma once

#include "dsm_model.h"
#include "mpio/dsm_interface.h"
#include "mpio/irp.h"

// ---------------------------------------------------------------- policy table

using PDSM_POLICY_SELECT = void (*)(PDSM_CONTEXT context, PDSM_LUN_GROUP group);
using PDSM_POLICY_SETTLED = BOOLEAN (*)(const DSM_LUN_GROUP* group);
using PDSM_POLICY_INVALIDATE = PDSM_DEVICE (*)(PDSM_CONTEXT context, PDSM_NEXUS failedNexus, PDSM_LUN_GROUP group);
using PDSM_POLICY_GET_PATH = PDSM_DEVICE (*)(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK srb,
                                             PDSM_IDS dsmIds, PVOID currentPath, NTSTATUS* status);
using PDSM_POLICY_SET_ACTIVE = NTSTATUS (*)(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group,
                                            BOOLEAN active);
using PDSM_POLICY_SET_ENABLED = NTSTATUS (*)(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group,
                                             BOOLEAN enable);
using PDSM_POLICY_SET_WEIGHT = NTSTATUS (*)(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group,
                                            ULONG weight);
using PDSM_POLICY_MOVE = NTSTATUS (*)(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_NEXUS nexus, ULONG flags);
struct DSM_Load_Balance_Policy;
using PDSM_POLICY_CHECK_PATH_LIST = NTSTATUS (*)(PDSM_CONTEXT context, PDSM_LUN_GROUP group,
                                                 const DSM_Load_Balance_Policy* block);

// What the core needs to know of a policy, as flags of its table.
#define DSM_POLICY_FAIL_OVER        0x0001u  // one active path per LUN, counted in its nexus's active count
#define DSM_POLICY_SCSI2_COMPATIBLE 0x0002u  // may stay installed while ForceSCSI2Reservations is on
#define DSM_POLICY_RANK_BY_WEIGHT   0x0004u  // the preference rank puts the lower path weight first
#define DSM_POLICY_REFUSED          0x0008u  // a code the driver knows but does not carry out

// The operations of one policy; empty slots are null. Each policy file
// defines its table with designated initialisers and leaves out the slots
// it does not fill.
struct DSM_POLICY_TABLE {
    ULONG PolicyCode = 0;
    ULONG Flags = 0;                                    // DSM_POLICY_*
    PDSM_POLICY_SELECT Select = nullptr;                // (re)computes the active path or set
    PDSM_POLICY_INVALIDATE Invalidate = nullptr;        // replacement after a nexus failed
    PDSM_POLICY_GET_PATH GetPath = nullptr;             // path of one request
    PDSM_POLICY_SET_ACTIVE SetActive = nullptr;         // administrative active/passive
    PDSM_POLICY_SELECT FailOverSelect = nullptr;        // run by the fail-over rebalance
    PDSM_POLICY_SET_ENABLED SetEnabled = nullptr;       // administrative enable/disable
    PDSM_POLICY_SET_WEIGHT SetWeight = nullptr;         // Weighted Paths only
    PDSM_POLICY_MOVE Move = nullptr;                    // MPIO's move; Fail Over Only only
    PDSM_POLICY_CHECK_PATH_LIST CheckPathList = nullptr; // check of a policy block
    // Spreading policies: TRUE when Select would change nothing (the LUN
    // chose since its last change and its set is what the rule gives).
    PDSM_POLICY_SETTLED Settled = nullptr;
};

extern const DSM_POLICY_TABLE DsmFailOverOnlyPolicy;      // 1
extern const DSM_POLICY_TABLE DsmRoundRobinPolicy;        // 2
extern const DSM_POLICY_TABLE DsmRoundRobinSubsetPolicy;  // 3
extern const DSM_POLICY_TABLE DsmLeastQueueDepthPolicy;   // 4
extern const DSM_POLICY_TABLE DsmWeightedPathsPolicy;     // 5
extern const DSM_POLICY_TABLE DsmLeastBlocksPolicy;       // 6, refused
extern const DSM_POLICY_TABLE DsmAutoAssignedPolicy;      // 8

// Every policy the driver knows, in code order (driver/policy/policies.cpp).
// The fail-over rebalance runs the selections of the fail-over policies in
// this order.
extern const DSM_POLICY_TABLE* const DsmPolicyTables[];
extern const ULONG DsmPolicyTableCount;

// The table of a policy code that the driver carries out; null for other
// codes (6 included).
const DSM_POLICY_TABLE* DsmPolicyTableOf(ULONG policyCode);

// ---------------------------------------------------------------- policy block

// The internal form of a policy change (MPIO's load-balance policy record
// with version-1 entries): a 16-byte header, then PathCount entries of 24
// bytes. Pointer-free, little-endian, as it crosses the WMI boundary.
struct MPIO_DSM_Path {
    ULONGLONG DsmPathId;   // the Nexus ID in the low 32 bits, 0 above
    ULONGLONG Reserved;
    ULONG PathWeight;
    ULONG PrimaryPath;     // nonzero: preferred
};
static_assert(sizeof(MPIO_DSM_Path) == 24, "a version-1 policy entry is 24 bytes");

struct DSM_Load_Balance_Policy {
    ULONG Version;
    ULONG LoadBalancePolicy;
    ULONG DSMPathCount;
    ULONG Reserved;
    MPIO_DSM_Path DSM_Paths[1];
};
static_assert(offsetof(DSM_Load_Balance_Policy, DSM_Paths) == 16, "the policy block header is 16 bytes");
#define DSM_POLICY_BLOCK_SIZE(count) (16u + 24u * static_cast<ULONG>(count))

// ---------------------------------------------------------------- core (dsm_lb.cpp)

// Entry point. Takes the lock itself. The path identifier (Nexus ID) of the
// chosen path, null for none; *status 0 or the reason.
PVOID DsmLBGetPath(PVOID dsmContext, PSCSI_REQUEST_BLOCK srb, PDSM_IDS dsmList, PVOID currentPath,
                   NTSTATUS* status);

// The LUN group of the first DSM identifier of MPIO's list, or null when the
// list is empty or its first entry is missing or has no group.
PDSM_LUN_GROUP DsmGroupOfList(PDSM_IDS dsmList);

NTSTATUS DsmCheckPolicyAllowed(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG policyCode);

// In use, enabled, on a normal nexus.
BOOLEAN DsmIsUsablePath(const DSM_DEVICE* path);
// Usable paths of the path's LUN other than the path itself.
ULONG DsmCountOtherUsablePaths(PDSM_LUN_GROUP group, const DSM_DEVICE* path);
ULONG DsmPreferenceRank(PDSM_CONTEXT context, const DSM_DEVICE* a, const DSM_DEVICE* b);
// The best usable path by rank in path-list order; with earlyStop the walk
// ends once the best ranks 0x2210 or more against the path it was compared
// with. Null when no path is usable.
PDSM_DEVICE DsmBestPathByRank(PDSM_CONTEXT context, PDSM_LUN_GROUP group, BOOLEAN earlyStop);
PDSM_DEVICE DsmFallbackPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group);
// The path becomes the only member of its LUN's active list; returns its
// display state.
UCHAR DsmMakeActivePath(PDSM_CONTEXT context, PDSM_DEVICE path);
// Puts the path on the active list (at the head or the tail) unless it is
// there, and counts it when the LUN's policy is of the fail-over class.
void DsmActivatePath(PDSM_DEVICE path, BOOLEAN atHead);
// Takes the path off the active list when it is there, uncounting it.
void DsmDeactivatePath(PDSM_DEVICE path);
// Recomputes the nexus's active count from its chain (for checks; the
// count is kept exact without it).
void DsmRecountNexus(PDSM_NEXUS nexus);
// The fallback put at the head of the active list, its display state
// recomputed; null when there is none.
PDSM_DEVICE DsmActivateFallback(PDSM_CONTEXT context, PDSM_LUN_GROUP group);

// Common start and end of the selections.
void DsmSelectStart(PDSM_LUN_GROUP group);
void DsmSelectEnd(PDSM_LUN_GROUP group);

// The frame of the fail-over class's selections: each policy's select
// starts the selection, names the path its rule prefers (or none), and
// ends with this, which puts the fallback in when the rule found nothing
// and makes the path the LUN's one active path.
void DsmFailOverSelectEnd(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE chosen);
// Clears the preferred mark of every path of the LUN.
void DsmClearPreferredMarks(PDSM_LUN_GROUP group);
PDSM_DEVICE DsmFailOverGetPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, NTSTATUS* status);
PDSM_DEVICE DsmFailOverInvalidate(PDSM_CONTEXT context, PDSM_NEXUS failedNexus, PDSM_LUN_GROUP group);
NTSTATUS DsmFailOverSetEnabled(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group, BOOLEAN enable);

// Round Robin's rule, which the spreading class shares
// (policy/round_robin.cpp). The active set: every usable optimized path (not
// iSCSI); without one, the usable non-optimized ones; iSCSI paths only when
// no other path is active or non-optimized. A policy with a subset names
// its members with inSubset: while one of them is usable the set is the
// usable members. Without a subset the preferred marks are cleared.
using PDSM_SUBSET_FILTER = BOOLEAN (*)(const DSM_LUN_GROUP* group, const DSM_DEVICE* path);
void DsmSpreadSelect(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_SUBSET_FILTER inSubset);
// Whether DsmSpreadSelect with the same filter would change nothing.
BOOLEAN DsmSpreadSettled(const DSM_LUN_GROUP* group, PDSM_SUBSET_FILTER inSubset);
NTSTATUS DsmSpreadSetEnabled(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_LUN_GROUP group, BOOLEAN enable);
// Fail Over Only's invalidate operation.
PDSM_DEVICE DsmFoInvalidate(PDSM_CONTEXT context, PDSM_NEXUS failedNexus, PDSM_LUN_GROUP group);
// Round robin over the active list (the fallback heads an empty one).
PDSM_DEVICE DsmRrRotate(PDSM_CONTEXT context, PDSM_LUN_GROUP group, NTSTATUS* status);
// The select operation, then the first active path or the fallback.
PDSM_DEVICE DsmRrFirstOrFallback(PDSM_CONTEXT context, PDSM_LUN_GROUP group);
// The policy-block check every policy starts with.
NTSTATUS DsmCheckPathList(PDSM_CONTEXT context, PDSM_LUN_GROUP group, const DSM_Load_Balance_Policy* block);
// The LUN's path on a path identifier of a policy block, or null.
PDSM_DEVICE DsmLunPathOfIdentifier(PDSM_LUN_GROUP group, ULONGLONG pathIdentifier);

// The I/O size class of a request: the transfer length (0 counts as 1)
// shifted left by 16 for reads and writes, 1 for every other command.
// Exact in 64 bits, so that no transfer weighs 0.
ULONGLONG DsmIoSizeClass(const UCHAR* cdb, ULONG cdbLength);
// The active path on a usable nexus that carries the least outstanding
// weight (policy/least_queue_depth.cpp).
PDSM_DEVICE DsmLeastLoadedPath(PDSM_LUN_GROUP group);

// ---------------------------------------------------------------- administration (dsm_admin.cpp)

// Each takes the lock itself and saves the LUN's settings after releasing it.
NTSTATUS DsmAdminSetActive(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, BOOLEAN active);
NTSTATUS DsmAdminSetEnabled(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, BOOLEAN enable);
NTSTATUS DsmAdminSetWeight(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG dsmId, ULONG weight);
// The block must hold its header and DSMPathCount entries within
// blockLength (STATUS_BUFFER_TOO_SMALL otherwise).
NTSTATUS DsmAdminSetPolicy(PDSM_CONTEXT context, PDSM_LUN_GROUP group, const DSM_Load_Balance_Policy* block,
                           ULONG blockLength);

// ---------------------------------------------------------------- routing (dsm_route.cpp)

// Context values of DsmIgnoreCompletion.
#define DSM_IGNORE_NO_SRB     1
#define DSM_IGNORE_NO_NODE    2
#define DSM_IGNORE_OTHER      3

// Entry points.
ULONG DsmCategorizeRequest(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID currentPath,
                           PVOID* pathId, NTSTATUS* status);
NTSTATUS DsmSrbDeviceControl(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event);
void DsmSetCompletion(PVOID dsmContext, PVOID dsmId, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                      PDSM_COMPLETION_INFO completion);

// Completion routines (called by MPIO). The context value of
// DsmIoCompletion and DsmResetCompletion is the tracking node.
void DsmIoCompletion(PVOID dsmId, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID dsmContext);
void DsmResetCompletion(PVOID dsmId, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID dsmContext);
void DsmIgnoreCompletion(PVOID dsmId, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID dsmContext);

// Context of the driver's own synchronous requests.
struct DSM_SYNC_CONTEXT {
    PDSM_DEVICE Path;
    PKEVENT Event;
};
using PDSM_SYNC_CONTEXT = DSM_SYNC_CONTEXT*;
NTSTATUS DsmSyncIrpCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);

// ---------------------------------------------------------------- reservation handling the router calls

// Each is given the context, the LUN group, the request, the SRB and the
// event; each sets the request's status, signals the event and returns it.
NTSTATUS HandleResetOrBreak(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                            PKEVENT event);
NTSTATUS Scsi2Reserve(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event);
NTSTATUS Scsi2Release(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event);
NTSTATUS EmulateReserve(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                        PKEVENT event);
NTSTATUS EmulateRelease(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                        PKEVENT event);
NTSTATUS DispatchPersistentReservation(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PIRP irp,
                                       PSCSI_REQUEST_BLOCK srb, PKEVENT event);
// Under the lock.
PDSM_DEVICE GetReservationHolder(PDSM_LUN_GROUP group);
void ForgetReservationsOnBus(PDSM_CONTEXT context, PDSM_NEXUS nexus);
