// Zantor: the LUN, path and nexus model.
//
// MPIO hands the driver one path device per route to a LUN (an I_T_L
// nexus). The driver groups the paths three ways:
//   - by LUN: every path whose LUN serial number is equal joins one
//     DSM_LUN_GROUP;
//   - by I_T nexus: every path through one initiator port, bus and target
//     port shares one DSM_NEXUS, whose Nexus ID is the path identifier MPIO
//     uses;
//   - by target port group: DSM_TPG.
// DSM_CONTEXT owns every record through its lists and its one spin lock
// guards every list, count, state, counter and flag here. The routines
// below expect the lock held unless their comment says otherwise.
#pragma once

#include "dsm.h"
#include "dsm_wmi_layout.h"
#include "mpio/dsm_interface.h"
#include "mpio/scsi.h"

#define DSM_TAG_WORKITEM POOL_TAG('K', 'T', 'W', 'I')

// ---------------------------------------------------------------- states

// Internal path states.
#define PATH_NEW            0
#define PATH_ASSIGNED       1
#define PATH_VERIFIED       2
#define PATH_IN_USE         3
#define PATH_FAILED         4
#define PATH_PENDING_REMOVE 5
#define PATH_REMOVED        6

// I_T nexus states.
#define NEXUS_CREATED 1
#define NEXUS_NORMAL  2
#define NEXUS_FAILED  3
#define NEXUS_REMOVED 4

// Path flags (DSM_DEVICE.PathFlags).
#define DSM_PATH_ENABLED             0x0001  // PathEnabled
#define DSM_PATH_REGISTERED          0x0002  // the LUN's key is registered through the path
#define DSM_PATH_RESERVED            0x0004  // the path acquired the reservation
#define DSM_PATH_RESERVE_TARGET      0x0008  // chosen for the RESERVE being processed
#define DSM_PATH_DETAILS_COMPLETE    0x0010  // storage-system details and settings read
#define DSM_PATH_NEXUS_USABLE        0x0020  // a failed verification leaves the nexus usable
#define DSM_PATH_ALUA                0x0040  // the LUN supports ALUA on this path
#define DSM_PATH_TPG_READ_RUNNING    0x0080  // a target port group read runs for the path
#define DSM_PATH_RESERVATION_FAILED  0x0100  // a reservation command failed on the path

// LUN group flags (DSM_LUN_GROUP.GroupFlags).
#define DSM_GROUP_RESERVED              0x01  // a reservation is held on the LUN
#define DSM_GROUP_PR_EMULATION          0x02  // reservations emulated with persistent reservations
#define DSM_GROUP_KEY_REMOVAL           0x04  // the key last registered from above is 0
#define DSM_GROUP_STALE_CLEARED         0x10  // a CLEAR succeeded on the LUN
#define DSM_GROUP_RESERVE_IN_PROGRESS   0x20  // a RESERVE(6) is being processed

// Load-balance policy codes.
#define DSM_LB_FAIL_OVER_ONLY        1
#define DSM_LB_ROUND_ROBIN           2
#define DSM_LB_ROUND_ROBIN_SUBSET    3
#define DSM_LB_DYN_LEAST_QUEUE_DEPTH 4
#define DSM_LB_LEAST_WEIGHT_PATH     5
#define DSM_LB_LEAST_BLOCKS          6
#define DSM_LB_STATIC                8

#define DSM_NO_DSM_ID          0xFFFFFFFFu
#define DSM_NO_GROUP_INDEX     0xFFFFu     // an index no group may take
#define DSM_TPG_ID_NONE        0xDEADu     // target port group id of a new path
#define DSM_DEFAULT_PATH_WEIGHT 255

// ---------------------------------------------------------------- records

struct DSM_LUN_GROUP;
struct DSM_DEVICE;
struct DSM_NEXUS;
struct DSM_TPG;
using PDSM_LUN_GROUP = DSM_LUN_GROUP*;
using PDSM_DEVICE = DSM_DEVICE*;
using PDSM_NEXUS = DSM_NEXUS*;
using PDSM_TPG = DSM_TPG*;

// The LUN's load-balance policy: dsm_lb.h defines the operation table, and
// DsmInstallPolicy fills this record.
struct DSM_POLICY_TABLE;
struct DSM_POLICY_OPS {
    const DSM_POLICY_TABLE* Table;
    ULONG PolicyCode;
    BOOLEAN Initialized;   // 0 until the policy's select has run since the last change
};

// One per LUN serial number (KGRP), allocated on a cache line. What walks
// and selections read fills the first line (the lists, the policy, the
// flags, the place on the unsettled list and whether any path is on the
// reservation list), so that a walk over many LUNs touches one line of
// each group: at a thousand LUNs the groups share the processor's nearer
// caches with eight times as many path records.
struct DSM_LUN_GROUP {
    LIST_ENTRY PathList;           // DSM_DEVICE.GroupLink; optimized paths at the head
    LIST_ENTRY ActiveList;         // DSM_DEVICE.ActiveLink
    DSM_POLICY_OPS Policy;
    PDSM_CONTEXT Context;
    // DSM_CONTEXT.UnsettledGroups[UnsettledSlot] while Unsettled is set.
    ULONG UnsettledSlot;
    UCHAR GroupFlags;
    BOOLEAN Unsettled;
    BOOLEAN ReservationListed;     // ReservationList is not empty
    LIST_ENTRY ReservationList;    // DSM_DEVICE.ReservationLink; first is the holder
    ULONG PathCount;
    ULONG LastChosenDsmId;         // DSM_NO_DSM_ID when none was chosen
    LIST_ENTRY GroupLink;          // DSM_CONTEXT.GroupList
    PDSM_LUN_GROUP SerialNext;     // next group in the same DSM_CONTEXT.SerialHash bucket
    ULONG GroupIndex;              // 0..65534, unique among the groups
    ULONG BlockSize;               // from READ CAPACITY replies; 0 until then
    PZANTOR_LUNINFO LunInfo;       // KPLI, owned by the group
    UCHAR ReservationKey[8];
    ULONG ReservationHolderDsmId;  // DSM_NO_DSM_ID for none
    LIST_ENTRY OutstandingList;    // DSM_TRACKING_NODE.Link
    // The whole serial number as the device reported it, widened (KELS).
    // Groups are told apart and their registry keys named by it; the
    // 65-character SerialNumber of LunInfo is only its WMI copy. The buffer
    // holds a terminating 0 past Length.
    UNICODE_STRING Serial;
};
static_assert(offsetof(DSM_LUN_GROUP, ReservationList) == 64, "a group's walked fields fill its first cache line");

// One per path (KDEV); MPIO's DSM identifier for the path is its address.
// Allocated on a cache line, and everything that choosing and showing
// among a LUN's paths reads lies in that first line: the links, the path's
// state and flags, its nexus and target port group, and the head of
// PathInfo (its display state, protocol, access state and preferred
// mark). At a thousand LUNs of eight paths the records outgrow the
// processor's second-level cache, and a walk over a LUN's paths then
// costs one line a path. The weight (read by the weighted policy only)
// starts the second line.
struct DSM_DEVICE {
    LIST_ENTRY GroupLink;          // DSM_LUN_GROUP.PathList
    LIST_ENTRY ActiveLink;         // DSM_LUN_GROUP.ActiveList; points to itself when not active
    PDSM_LUN_GROUP Group;
    PDSM_NEXUS Nexus;
    PDSM_TPG Tpg;
    UCHAR PathState;               // PATH_NEW .. PATH_REMOVED
    USHORT PathFlags;
    ZANTOR_PATHINFO PathInfo;      // kept current in place
    ULONGLONG ChainSeq;            // place on its nexus's chain: later paths have higher numbers
    LIST_ENTRY ReservationLink;    // DSM_LUN_GROUP.ReservationList; points to itself when not on it
    USHORT TpgId;                  // DSM_TPG_ID_NONE until bound
    LIST_ENTRY GlobalLink;         // DSM_CONTEXT.PathList
    PDEVICE_OBJECT PathDevice;     // every SCSI command of the path goes here
    PDEVICE_OBJECT PortObject;
    SCSI_ADDRESS ScsiAddress;
    WCHAR DsmIdText[9];            // "%08x"
    PZANTOR_LUNINFO LunInfo;       // the group's record
};
static_assert(offsetof(DSM_DEVICE, PathInfo) + offsetof(ZANTOR_PATHINFO, PathWeight) == 64,
              "a path's walked fields fill its first cache line");
// One per Nexus ID (KFOG).
struct DSM_NEXUS {
    LIST_ENTRY Link;               // DSM_CONTEXT.NexusList, newest first
    ULONG State;                   // NEXUS_CREATED .. NEXUS_REMOVED
    UCHAR Port;
    UCHAR Bus;
    UCHAR Target;
    ULONG Class;                   // low byte of the Nexus ID
    // The chain: the nexus's paths in the order they joined, PathCount of
    // them in an array of ChainCapacity. An array rather than a link in
    // each path: a walk of the chain visits one path of each LUN, and a
    // link would cost it a line of every path record it passes.
    ULONG PathCount;
    ULONG ChainCapacity;
    PDSM_DEVICE* Chain;
    ULONG ActiveCount;             // paths fail-over policies made active
    ULONG UngroupedPaths;          // paths of the chain not yet in a LUN group
    // Some path of the chain may carry DSM_PATH_RESERVATION_FAILED (set
    // with the flag, cleared by the walk that clears the flags).
    BOOLEAN ReservationFailures;
    ULONGLONG NextChainSeq;        // ChainSeq of the next path to join
    ULONGLONG OutstandingWeight;   // exact sum of the size classes in flight
    USHORT TpgId;
    WCHAR IdText[9];               // "%08x"
    UCHAR VerifyFailed;
    // MPIO gave the Nexus ID up while paths still pointed at the record:
    // it is freed when its last path leaves the chain.
    BOOLEAN Released;
};

// Target port group (KTPG). Its states are kept by the ALUA handling.
struct DSM_TPG {
    LIST_ENTRY Link;               // DSM_CONTEXT.TpgList
    UCHAR AccessState;             // 0 active/optimized, 1 active/non-optimized, ...
    UCHAR Flags;
    UCHAR PortCount;
    USHORT GroupId;
};

// Request-tracking node, from the context's tracking lookaside.
struct DSM_TRACKING_NODE {
    LIST_ENTRY Link;               // DSM_LUN_GROUP.OutstandingList or the orphaned list
    ULONGLONG TickCount;           // dispatch time, then the last retry or fail-over
    ULONG RetryCount;
    ULONG FailOverCount;
    PSCSI_REQUEST_BLOCK Srb;       // null for a bus reset or a reservation break
    ULONG DsmId;                   // the path it was sent on
    ULONGLONG SizeClass;           // exact: a long transfer never weighs 0
    PDSM_DEVICE Path;              // the path it was sent on; null once that path is removed
    PDSM_CONTEXT Context;          // the completion's way back to the lock
};
using PDSM_TRACKING_NODE = DSM_TRACKING_NODE*;
static_assert(sizeof(DSM_TRACKING_NODE) <= DSM_TRACKING_NODE_SIZE, "the tracking lookaside holds a whole node");

// ---------------------------------------------------------------- LUN groups (dsm_model.cpp)

// A non-paged array of pointers grown to twice its capacity (to `first`
// when it has none), its `used` entries moved over and the rest zeroed:
// the new array, or null when the pool has no room, the old one as it was.
PVOID DsmGrowPointerArray(PVOID array, ULONG used, PULONG capacity, ULONG first, ULONG tag);

// Takes the lock itself. Builds the LUN information record from the
// descriptor and links the path into the group of its serial number,
// creating the group when there is none. STATUS_INVALID_PARAMETER when the
// descriptor carries no serial number or an empty one, STATUS_NOT_SUPPORTED
// for a device not in the supported-device list,
// STATUS_INSUFFICIENT_RESOURCES when memory is short.
NTSTATUS DsmAttachPathToLun(PDSM_CONTEXT context, PDSM_DEVICE path, const STORAGE_DEVICE_DESCRIPTOR* descriptor);
// The descriptor's serial number within its bounds, or null when it has
// none or an empty one.
const char* DsmDescriptorSerial(const STORAGE_DEVICE_DESCRIPTOR* descriptor, ULONG* length);
PDSM_LUN_GROUP DsmFindLunGroupBySerial(PDSM_CONTEXT context, PCUNICODE_STRING serial);
// Takes ownership of lunInfo and serial on success (serial's buffer is
// then the group's); on failure the caller keeps both.
PDSM_LUN_GROUP DsmCreateLunGroup(PDSM_CONTEXT context, PDSM_DEVICE path, PZANTOR_LUNINFO lunInfo,
                                 PUNICODE_STRING serial);
void DsmLinkPathToLunGroup(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE path);
// Unlinks and frees the path; frees the group with its last path.
void DsmUnlinkPath(PDSM_CONTEXT context, PDSM_LUN_GROUP group, PDSM_DEVICE path);
PDSM_LUN_GROUP DsmFindLunGroupByIndex(PDSM_CONTEXT context, ULONG index);
// The group's serial number whole (never truncated).
PCUNICODE_STRING DsmLunSerial(PDSM_LUN_GROUP group);

// ---------------------------------------------------------------- paths

PDSM_DEVICE DsmFindPathByDsmId(PDSM_CONTEXT context, ULONG dsmId);
PDSM_DEVICE DsmFindLunPath(PDSM_LUN_GROUP group, ULONG dsmId);
ULONG DsmLunPathOnNexus(PDSM_LUN_GROUP group, ULONG nexusId);
ULONG DsmDsmId(const SCSI_ADDRESS* address);
// Sets the path's SCSI address, DSM ID and its text.
void DsmSetPathAddress(PDSM_DEVICE path, const SCSI_ADDRESS* address);
BOOLEAN DsmIsPathActiveListed(const DSM_DEVICE* path);
BOOLEAN DsmIsPathReservationListed(const DSM_DEVICE* path);
// The same for a path of the group, for the selections and the display:
// the group's mark is read first, since most LUNs hold no reservation, and
// neither the path's link nor the group's list lies in the line read.
inline BOOLEAN DsmIsGroupPathReservationListed(const DSM_LUN_GROUP* group, const DSM_DEVICE* path) {
    return group->ReservationListed && DsmIsPathReservationListed(path);
}

// ---------------------------------------------------------------- nexuses

ULONG DsmNexusId(PDSM_CONTEXT context, PDSM_DEVICE path);
ULONG DsmNexusIdOf(const DSM_NEXUS* nexus);
PDSM_NEXUS DsmFindNexus(PDSM_CONTEXT context, ULONG nexusId);
PDSM_NEXUS DsmCreateNexus(PDSM_CONTEXT context, PDSM_DEVICE path, ULONG nexusId);
// FALSE when the chain could not grow: the path stays where it was.
BOOLEAN DsmLinkPathToNexus(PDSM_CONTEXT context, PDSM_DEVICE path, PDSM_NEXUS nexus);
// Takes the path off the chain. A nexus that MPIO gave up while paths
// still used it is freed with its last path.
void DsmUnlinkPathFromNexus(PDSM_CONTEXT context, PDSM_NEXUS nexus, PDSM_DEVICE path);
// Frees the nexus unless paths still point at it (FALSE then: it is
// marked released and goes with its last path).
BOOLEAN DsmFreeNexus(PDSM_CONTEXT context, PDSM_NEXUS nexus);

// ---------------------------------------------------------------- settled groups (dsm_state.cpp)
//
// A walk around a nexus (DsmReselectAroundNexus) shows every path on the
// nexus as it stands and lets every spreading LUN there choose again. For a
// LUN that is settled, whose paths all show what they are and whose
// spreading rule would keep its set, both steps change nothing, and the
// steps of different LUNs touch nothing of each other. So the walk needs
// to visit only the LUNs that may not be settled: a claim, which walks
// around the new path's nexus, then costs what its own LUN and the few
// LUNs changed since cost, not what every LUN on the nexus costs.
//
// The invariant: every group not on the context's unsettled list is
// settled. Whatever changes an input of the display state or of the
// spreading rule (a path's state, enabled bit, preferred mark, access
// state or target port group, nexus or nexus state, its place on the
// active or reservation list; the group's policy, initialised flag or
// reservation flags) marks the group with DsmUnsettle first; only a walk
// that finds the group settled takes the mark off (DsmSettleIfSettled).

void DsmUnsettle(PDSM_LUN_GROUP group);
inline void DsmUnsettlePath(const DSM_DEVICE* path) {
    if (path && path->Group) DsmUnsettle(path->Group);
}
// Sets or clears DSM_GROUP_RESERVED, which the display states and the
// subset of Round Robin with Subset read.
inline void DsmSetGroupReserved(PDSM_LUN_GROUP group, BOOLEAN reserved) {
    DsmUnsettle(group);
    if (reserved) {
        group->GroupFlags |= DSM_GROUP_RESERVED;
    } else {
        group->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_RESERVED);
    }
}
// Every group with a path on the nexus.
void DsmUnsettleNexus(PDSM_NEXUS nexus);
// Every group of the context (after a target port group changed state).
void DsmUnsettleAll(PDSM_CONTEXT context);
// Takes the group off the unsettled list (its freeing).
void DsmForgetUnsettled(PDSM_LUN_GROUP group);
// Room on the unsettled list for one group more than the context has:
// called before a group is made, so that marking a group never needs to
// allocate. FALSE when there is none (the group is not made).
BOOLEAN DsmReserveUnsettledSlot(PDSM_CONTEXT context);
// Frees the unsettled list's array, once no group is left.
void DsmFreeUnsettledSlots(PDSM_CONTEXT context);
// DsmDisplayState would change nothing of the path.
BOOLEAN DsmDisplaySettled(const DSM_DEVICE* path);
// The group is settled; when it is, it leaves the unsettled list.
BOOLEAN DsmSettleIfSettled(PDSM_LUN_GROUP group);
// Sets DSM_PATH_RESERVATION_FAILED on the path, telling its nexus.
void DsmMarkReservationFailed(PDSM_DEVICE path);

// ---------------------------------------------------------------- states (dsm_state.cpp)

LONG DsmSetPathState(PDSM_CONTEXT context, PDSM_DEVICE path, LONG newState);
BOOLEAN DsmSetNexusState(PDSM_CONTEXT context, PDSM_NEXUS nexus, ULONG newState);
UCHAR DsmDisplayState(PDSM_CONTEXT context, PDSM_DEVICE path);
// Copies the target port group's access state into the path; a path
// without a group keeps its copy.
void DsmRefreshAccessState(PDSM_DEVICE path);
const char* DsmDisplayStateName(ULONG state);
const char* DsmNexusStateName(ULONG state);

// ---------------------------------------------------------------- I/O counters and tracking

void DsmRecordIoStatistics(PDSM_CONTEXT context, PDSM_DEVICE path, const UCHAR* cdb, ULONG cdbLength);
void DsmAdminClearCounters(PDSM_LUN_GROUP group);
PDSM_TRACKING_NODE DsmFindRequest(PDSM_LUN_GROUP group, PSCSI_REQUEST_BLOCK srb);
ULONG DsmCountRetry(PDSM_DEVICE path, PSCSI_REQUEST_BLOCK srb);
ULONG DsmCountFailOver(PDSM_DEVICE path, PSCSI_REQUEST_BLOCK srb);

// ---------------------------------------------------------------- teardown (dsm_teardown.cpp)

// Frees every path, LUN group, nexus and target port group. Takes the lock
// itself, one path at a time.
void DsmTeardownModel(PDSM_CONTEXT context);

// ---------------------------------------------------------------- helpers (dsm_util.cpp)

NTSTATUS DsmAllocString(POOL_TYPE poolType, PUNICODE_STRING string, ULONG size);
void DsmFreeString(PUNICODE_STRING string);
BOOLEAN DsmCompareWide(PCWSTR a, PCWSTR b);
ULONG DsmParseRelease(const char* text);
NTSTATUS DsmFormatIPv4(ULONG address, ULONG port, char* buffer, ULONG size);
NTSTATUS DsmCopyNarrowToWide(PWCHAR buffer, ULONG size, const char* text);
// Formats a 32-bit value as "%08x" into a 9-character buffer.
void DsmFormatHex32(WCHAR text[9], ULONG value);

struct DSM_WORK_ITEM {
    PIO_WORKITEM WorkItem;
    PVOID Value;
};
using PDSM_WORK_ITEM = DSM_WORK_ITEM*;
PDSM_WORK_ITEM DsmAllocWorkItem(PDEVICE_OBJECT device, PVOID value);
void DsmFreeWorkItem(PDSM_WORK_ITEM item);

// WMI data-block writer. Field kinds: 3, 4 16-bit; 5, 6 32-bit; 7, 8
// 64-bit; 9 counted string from a NUL-terminated wide text; 10 counted
// string of a given byte length; 11 a fixed 52-byte field receiving a wide
// text; 12 a byte array of a given length; any other kind one byte.
#define DSM_WMI_UINT16       3
#define DSM_WMI_SINT16       4
#define DSM_WMI_UINT32       5
#define DSM_WMI_SINT32       6
#define DSM_WMI_UINT64       7
#define DSM_WMI_SINT64       8
#define DSM_WMI_WSTRING      9
#define DSM_WMI_COUNTED      10
#define DSM_WMI_FIXED52      11
#define DSM_WMI_BYTES        12
#define DSM_WMI_BYTE         1
ULONG DsmWmiAlignField(ULONG position, ULONG kind);
// Writes one field at *position of block (nothing is written in the sizing
// pass, write FALSE, where block may be null) and advances *position past it.
void DsmWmiPutField(BOOLEAN write, PUCHAR block, PULONG position, ULONG kind, const VOID* source, ULONG length);

// ---------------------------------------------------------------- per-LUN settings (dsm_lunsettings.cpp)

struct DSM_PATH_SETTINGS {
    ULONG DsmId;
    UCHAR PortNumber;              // initiator port
    UCHAR Protocol;                // PROT_FCP, PROT_ISCSI or 0
    UCHAR TargetPortName[8];       // FCP
    ULONG IPv4Address;             // iSCSI
    UCHAR IPv6Address[16];         // iSCSI
    UCHAR PrimaryPath;
    UCHAR PathEnabled;
    ULONG Weight;
};
using PDSM_PATH_SETTINGS = DSM_PATH_SETTINGS*;

// Taken under the lock (KRSX, one allocation) so that the registry can be
// written after the lock is released.
struct DSM_LUN_SETTINGS {
    WCHAR FilerName[MAX_FILER_NAME_LENGTH];
    WCHAR PartnerName[MAX_PARTNER_NAME_LENGTH];
    WCHAR KaldoVersionString[MAX_KALDO_VERSION_LENGTH];
    UNICODE_STRING Serial;         // whole; its buffer is inside this allocation
    ULONG Policy;
    ULONG PathCount;
    DSM_PATH_SETTINGS Paths[1];
};
using PDSM_LUN_SETTINGS = DSM_LUN_SETTINGS*;

NTSTATUS DsmSnapshotLunSettings(PDSM_LUN_GROUP group, PDSM_LUN_SETTINGS* snapshot);
void DsmFreeLunSettings(PDSM_LUN_SETTINGS snapshot);
// Without the lock. save TRUE writes the snapshot; FALSE fills its policy
// and per-path values from the registry.
NTSTATUS DsmLunSettings(PDSM_CONTEXT context, PDSM_LUN_SETTINGS snapshot, BOOLEAN save);
NTSTATUS DsmPathSettings(PDSM_CONTEXT context, PCWSTR pathsKey, PDSM_PATH_SETTINGS entry, BOOLEAN save);
// The name of a path's key under "Paths".
NTSTATUS DsmFormatPathKeyName(const DSM_PATH_SETTINGS* entry, PWCHAR name, ULONG size);
// Under the lock: every path of the group named by an entry takes its
// preferred byte, weight and enabled bit; then the loaded policy is
// installed and its status returned.
NTSTATUS DsmApplyLunSettings(PDSM_CONTEXT context, PDSM_LUN_GROUP group, const DSM_LUN_SETTINGS* snapshot);

// ---------------------------------------------------------------- routines of other files

// Load balancing.
BOOLEAN DsmIsFailOverPolicy(ULONG policyCode);
// The LUN's installed policy is of the fail-over class.
BOOLEAN DsmIsFailOverLun(const DSM_LUN_GROUP* group);
NTSTATUS DsmValidatePolicy(PDSM_CONTEXT context, ULONG policyCode);
NTSTATUS DsmInstallPolicy(PDSM_CONTEXT context, PDSM_LUN_GROUP group, ULONG policyCode);
void DsmPolicyReselect(PDSM_CONTEXT context, PDSM_LUN_GROUP group);
void DsmFailOverRebalance(PDSM_CONTEXT context, PDSM_NEXUS nexus);
// The walk around a nexus: every path on it shows what it is and every
// spreading LUN there chooses again; the LUNs known to be settled are
// passed over (see above).
void DsmReselectAroundNexus(PDSM_CONTEXT context, PDSM_NEXUS nexus);
// The same walk down the whole chain, leaving the marks as they are: for
// a nexus whose state changed, which unsettled every LUN on it. The next
// walk that looks at those LUNs finds them settled.
void DsmWalkWholeNexus(PDSM_CONTEXT context, PDSM_NEXUS nexus);
// Once per LUN after the access-state copies of its paths in use changed:
// a spreading policy chooses its set again; a fail-over LUN whose active
// path is no longer optimized chooses its one path again.
void DsmReselectForAccessStates(PDSM_CONTEXT context, PDSM_LUN_GROUP group);
// Request tracking: the path's requests in flight take their weight off its
// nexus when it leaves the nexus, and forget the path before it is freed.
void DsmReleasePathWeight(PDSM_DEVICE path);
void DsmForgetPathRequests(PDSM_LUN_GROUP group, PDSM_DEVICE path);
// Device claim.
BOOLEAN DsmIsSupportedDevice(PDSM_CONTEXT context, const STORAGE_DEVICE_DESCRIPTOR* descriptor);
// Reservations.
void ForgetPathReservation(PDSM_DEVICE path);
PDSM_DEVICE ChooseReservationPath(PDSM_LUN_GROUP group);
// Target port groups.
void QueueGroupRefresh(PDSM_CONTEXT context, PDSM_DEVICE path);
