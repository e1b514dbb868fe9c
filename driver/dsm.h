// Zantor: the driver-wide context, globals and the routines every file uses.
//
// One DSM_CONTEXT per loaded driver, guarded by its one spin lock. The
// records of the LUN / path / nexus model live in dsm_model.h.
#pragma once

#include "dsm_messages.h"
#include "kernel/ntddk.h"
#include "zantor/zantor.h"
#include "mpio/dsm_support.h"
#include "registry/wdmreg.h"

// ---------------------------------------------------------------- pool tags

#define DSM_TAG_CONTEXT      POOL_TAG('K', 'D', 'C', 'O')
#define DSM_TAG_STRING       POOL_TAG('K', 'E', 'L', 'S')
#define DSM_TAG_QUERY_TABLE  POOL_TAG('K', 'T', 'R', 'T')
#define DSM_TAG_TRACKING     POOL_TAG('K', 'C', 'C', 'O')
#define DSM_TAG_ERROR_DUMP   POOL_TAG('K', 'I', 'E', 'L')
#define DSM_TAG_PASSTHROUGH  POOL_TAG('K', 'S', 'R', 'B')
#define DSM_TAG_TPG          POOL_TAG('K', 'T', 'P', 'G')
#define DSM_TAG_NEXUS        POOL_TAG('K', 'F', 'O', 'G')
#define DSM_TAG_GROUP        POOL_TAG('K', 'G', 'R', 'P')
#define DSM_TAG_DEVICE       POOL_TAG('K', 'D', 'E', 'V')
#define DSM_TAG_LUNINFO      POOL_TAG('K', 'P', 'L', 'I')
#define DSM_TAG_SNAPSHOT     POOL_TAG('K', 'R', 'S', 'X')

// ---------------------------------------------------------------- version

#define DSM_VERSION_MAJOR    3
#define DSM_VERSION_MINOR    4
#define DSM_VERSION_BUILD    35384
#define DSM_VERSION_REVISION 2230

// ---------------------------------------------------------------- settings flags

#define DSM_FLAG_FORCE_SCSI2_RESERVATIONS 0x00000001u
#define DSM_FLAG_ISCSI_LEAST_PREFERRED    0x00000004u
#define DSM_FLAG_ISCSI_PROXIED            0x00000008u

// Sizes of the lookaside entries. A tracking node also carries its exact
// 64-bit size class, its path and the context, so that its completion
// needs no search: 48 bytes with 32-bit pointers, 72 with 64-bit ones
// (dsm_model.h checks it fits).
#define DSM_TRACKING_NODE_SIZE   (sizeof(PVOID) == 4 ? 48 : 72)
#define DSM_ERROR_DUMP_SIZE      44
#define DSM_PASSTHROUGH_SIZE     62

// Words of the map of group indexes in use: one bit for each of 0..65534.
#define DSM_GROUP_INDEX_WORDS    2048
#define DSM_SERIAL_HASH_BUCKETS  1024

// The registration record is at most this long (MPIO generation 2).
#define DSM_REGISTRATION_MAX     200

struct DSM_CONTEXT {
    ULONG SettingFlags;

    KSPIN_LOCK SpinLock;

    LIST_ENTRY PathList;           // DSM_DEVICE.GlobalLink
    LIST_ENTRY GroupList;          // DSM_LUN_GROUP.GroupLink, creation order
    LIST_ENTRY NexusList;          // DSM_NEXUS.Link, newest first
    LIST_ENTRY TpgList;            // DSM_TPG.Link
    ULONG PathCount;
    ULONG GroupCount;
    ULONG NexusCount;
    // One bit per LUN group index in use, so that a new group finds the
    // lowest free index without a search of the groups per candidate.
    ULONG GroupIndexMap[DSM_GROUP_INDEX_WORDS];
    // The groups by a hash of their serial numbers (DSM_LUN_GROUP.SerialNext),
    // so that a path finds its LUN without comparing every group's serial.
    struct DSM_LUN_GROUP* SerialHash[DSM_SERIAL_HASH_BUCKETS];
    LIST_ENTRY OrphanedRequests;   // tracking nodes of freed groups
    // The LUN groups that a walk around one of their nexuses may still
    // change, UnsettledCount of them in an array with room for every group
    // (DSM_LUN_GROUP.UnsettledSlot is a group's place in it): every other
    // group is known to be left as it is by such a walk, which therefore
    // passes it over. See DsmUnsettle in dsm_model.h.
    struct DSM_LUN_GROUP** UnsettledGroups;
    ULONG UnsettledCount;
    ULONG UnsettledCapacity;
    // Checks only: walks around a nexus visit every path on it, as if no
    // group were known to be settled (tests compare both ways).
    BOOLEAN WalkWholeChains;

    NPAGED_LOOKASIDE_LIST TrackingLookaside;   // DSM_TRACKING_NODE_SIZE bytes, KCCO
    NPAGED_LOOKASIDE_LIST ErrorDumpLookaside;  // DSM_ERROR_DUMP_SIZE bytes, KIEL
    NPAGED_LOOKASIDE_LIST PassThroughLookaside;// DSM_PASSTHROUGH_SIZE bytes, KSRB

    ULONG DefaultLoadBalanceType;
    ULONG TestUnitReadyRetryCount;
    ULONG TestUnitReadyTimeOut;
    ULONG InquiryRetryCount;
    ULONG InquiryTimeout;
    ULONG ReservationTimeout;
    ULONG ReservationRetryInterval;
    UCHAR PersistentReservationKey[8];
    ULONG EventLogLevel;
    ULONG RetryInterval;
    ULONG TransitionRetryInterval;

    ULONG ControllerTimeStamp;

    PVOID MpioContext;
    PDEVICE_OBJECT MpioControlDevice;   // referenced until deregistered

    UCHAR Registration[DSM_REGISTRATION_MAX];

    ULONG RebalanceGuardTime;

    // Needed by every writer of events and by the routines that reach the
    // globals.
    PDRIVER_OBJECT DriverObject;
    struct DSM_GLOBALS* Globals;

    // Which of the set-up steps of DriverEntry have run, so that the
    // teardown after a failed start undoes only those.
    ULONG InitState;

    // The registration in this platform's widths: the entry points and
    // WMI information MPIO calls through. The record above names it in
    // each pointer slot by RegistrationHandle (mpio/handle32.h), which
    // stays open until the teardown.
    DSM_INIT_DATA InitData;
    ULONG RegistrationHandle;

    // Target-port-group refreshes queued and not yet finished (under the
    // lock); the event (KTWI) is set while there are none. The teardown
    // closes the queue and waits for it to drain before it frees anything.
    LONG GroupRefreshes;
    BOOLEAN GroupRefreshClosed;
    PKEVENT GroupRefreshIdle;

    // What the DSM unique-identifier class reports: unique to this loaded
    // driver, and not an address.
    ULONGLONG WmiUniqueId;
};
using PDSM_CONTEXT = DSM_CONTEXT*;

#define DSM_INIT_LOCK        0x00000001u
#define DSM_INIT_LISTS       0x00000002u
#define DSM_INIT_LOOKASIDES  0x00000004u

// Pseudo target port groups made at start-up: paths of LUNs without ALUA
// are bound to them (FCP to the first, iSCSI to the second).
#define DSM_PSEUDO_TPG_FCP       0xDEADu  // active, non-optimized
#define DSM_PSEUDO_TPG_ISCSI     0x6666u  // active, optimized

// The MPIO framework's generation, from its build number.
#define DSM_MPIO_GENERATION_0    0   // build below 6000
#define DSM_MPIO_GENERATION_1    1   // 6000 to 7000
#define DSM_MPIO_GENERATION_2    2   // above 7000

#define DSM_DISPLAY_NAME         u"Data Kaldo DSM"
#define DSM_VERSION_FORMAT       u"%d.%d.%d.%d"

// The driver's globals, one instance per loaded copy (per host), kept in
// the driver object's extension.
struct DSM_GLOBALS {
    PDSM_CONTEXT Context;               // cleared by the teardown
    UNICODE_STRING RegistryPath;        // copy of the service key (KELS)
    UNICODE_STRING SupportedDeviceList; // REG_MULTI_SZ copy, kept whole
    ULONG MpioGeneration;               // 0, 1 or 2
    PDRIVER_OBJECT DriverObject;
};
using PDSM_GLOBALS = DSM_GLOBALS*;

// ---------------------------------------------------------------- start-up (dsm_init.cpp)

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
void DriverUnload(PDRIVER_OBJECT driverObject);
NTSTATUS DsmUnload(PVOID dsmContext);
// Frees the context and everything hanging from it; nothing when there is
// no context. Clears globals->Context.
void DsmTeardown(PDSM_GLOBALS globals);
PDSM_GLOBALS DsmGetGlobals(PDRIVER_OBJECT driverObject);

// The version gate and the generation, as DriverEntry applies them.
BOOLEAN DsmMpioVersionSupported(const MPIO_VERSION_INFO* version);
ULONG DsmMpioGenerationOf(ULONG build);
// The generation fixed at start-up (0 without a context).
ULONG DsmMpioGeneration(PDSM_CONTEXT context);

// Fills the entry points of the registration table (dsm_entry_points.cpp).
// The file of each entry point adds its line there.
void DsmFillEntryPoints(PDSM_INIT_DATA initData);
// Fills the per-LUN WMI context and, when driverWide, the DSM-wide one
// (dsm_wmi_setup.cpp), with the callbacks of dsm_wmi.h.
NTSTATUS DsmPrepareWmiContext(PDSM_CONTEXT context, PUNICODE_STRING registryPath, BOOLEAN driverWide,
                              PDSM_WMILIB_CONTEXT wmiContext);

// ---------------------------------------------------------------- settings (dsm_settings.cpp)

void DsmReadParameters(PDSM_CONTEXT context, PUNICODE_STRING registryPath);
BOOLEAN DsmReadDisablePriority(PUNICODE_STRING registryPath);
NTSTATUS DsmSaveInquiryRetryCount(PUNICODE_STRING registryPath, ULONG value);
NTSTATUS DsmSaveDefaultLoadBalanceType(PUNICODE_STRING registryPath, ULONG value);
NTSTATUS DsmSaveInquiryTimeout(PUNICODE_STRING registryPath, ULONG value);
NTSTATUS DsmSaveReservationTimeout(PUNICODE_STRING registryPath, ULONG value);
NTSTATUS DsmSaveTestUnitReadyRetryCount(PUNICODE_STRING registryPath, ULONG value);
NTSTATUS DsmSaveTestUnitReadyTimeOut(PUNICODE_STRING registryPath, ULONG value);
NTSTATUS DsmSaveRebalanceGuardTime(PUNICODE_STRING registryPath, ULONG value);
NTSTATUS DsmSaveReservationRetryInterval(PUNICODE_STRING registryPath, ULONG value);
NTSTATUS DsmSaveEventLogLevel(PUNICODE_STRING registryPath, ULONG value);
NTSTATUS DsmSavePersistentReservationKey(PUNICODE_STRING registryPath, const UCHAR key[8]);
BOOLEAN DsmQueryValue(PCWSTR keyPath, PCWSTR valueName, ULONG type, PVOID place, ULONG placeSize);
BOOLEAN DsmWriteValue(PCWSTR keyPath, PCWSTR valueName, ULONG type, PVOID data, ULONG size);

// ---------------------------------------------------------------- events (dsm_events.cpp)

// Levels and areas of the driver's events.
#define DSM_AREA_INITIALIZATION 1
#define DSM_AREA_SHUTDOWN       2
#define DSM_AREA_ADMINISTRATIVE 3
#define DSM_AREA_IO_PATH        4
#define DSM_AREA_CLUSTERING     5
#define DSM_AREA_PATH_VERIFY    6
#define DSM_AREA_PNP            7
#define DSM_AREA_DEBUG          8

NTSTATUS DsmWriteEvent(PDSM_CONTEXT context, ULONG level, ULONG eventId, ULONG area, ULONG dumpCount,
                       const ULONG* dump, ULONG stringCount, ...);  // PCWSTR strings
NTSTATUS DsmWriteEventFormatted(PDSM_CONTEXT context, ULONG level, ULONG eventId, ULONG area,
                                ULONG dumpCount, const ULONG* dump, PCWSTR format, ...);

// The driver's message table (dsm_messages.cpp): ids 1-8 are the area
// names, the rest the event texts, each ending in "\r\n".
struct DSM_MESSAGE {
    ULONG Id;
    const char* Text;
};
extern const DSM_MESSAGE DsmMessageTable[];
extern const ULONG DsmMessageCount;
const char* DsmMessageText(ULONG id);  // null when the id is not in the table
