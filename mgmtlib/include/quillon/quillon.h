// Quillon, the management library: the driver's and MPIO's WMI classes as
// plain records and result codes, for the host's management programs.
//
// Calling order: the caller initialises COM on its thread and sets the
// process's COM security, then calls DSMInitialize once, any other export,
// and DSMUninitialize at the end. No export initialises COM; on a thread
// without COM, DSMInitialize cannot create its locator and answers
// DSM_WMI_CONNECT_FAILED, and every export that needs WMI answers the same
// while no connection is up. The library has no threads and takes no
// locks: each caller serialises its calls.
//
// Ownership: records returned through a pointer to a pointer are
// allocated with the COM task allocator, in one piece, zero-filled, and
// freed by the caller with CoTaskMemFree. Records passed by pointer are the
// caller's and are filled in place. An out-argument is written only on
// success unless the export says otherwise.
//
// Every export that returns ULONG returns a DsmErrorCode (0 success);
// ConvertError gives its text. WMI results are never passed on: they are
// mapped to these codes and written to the log file "MPIOlog.dat"
// (ReportError). Texts are UTF-16 (WCHAR) except ConvertError's and
// BuildDate; text members always end in a terminator within their array.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <string>

#include "nt/ntdef.h"
#include "wmi/wbemcli.h"

#if defined(QUILLON_BUILD)
#define QUILLON_API __attribute__((visibility("default")))
#else
#define QUILLON_API
#endif

// ---------------------------------------------------------------- the driver's WMI records

#define MAX_FILER_NAME_LENGTH                65
#define MAX_PARTNER_NAME_LENGTH              65
#define MAX_KALDO_VERSION_LENGTH             65
#define MAX_LUN_PATH_LENGTH                  257
#define MAX_SERIAL_NUMBER_LENGTH             65
#define MAX_TARGET_ADAPTER_NAME_LENGTH       9
#define MAX_TARGET_SCSI_NODE_NAME_LENGTH     129
#define MAX_TARGET_ISCSI_ADAPTER_NAME_LENGTH 9

// Path states (ZANTOR_PATHINFO.PathState) and protocols.
#define DEV_ACTIVE          1
#define DEV_PASSIVE         2
#define DEV_FAILED          3
#define DEV_PENDING_REMOVE  4
#define DEV_REMOVED         5
#define DEV_DISABLED        6
#define DEV_PENDING_ACTIVE  7
#define DEV_PENDING_PASSIVE 8
#define DEV_DEGRADED        9
#define PROT_FCP   1
#define PROT_ISCSI 2

// Load-balance policy codes.
#define DSM_LB_FAIL_OVER_ONLY        1
#define DSM_LB_ROUND_ROBIN           2
#define DSM_LB_ROUND_ROBIN_SUBSET    3
#define DSM_LB_DYN_LEAST_QUEUE_DEPTH 4
#define DSM_LB_LEAST_WEIGHT_PATH     5
#define DSM_LB_LEAST_BLOCKS          6
#define DSM_LB_STATIC                8

struct KALDO_SCSI_ADDR {
    UCHAR PortNumber;
    UCHAR ScsiPathId;
    UCHAR TargetId;
    UCHAR Lun;
};

struct ZANTOR_PERFINFO {
    ULONG NumberReads;
    ULONG NumberWrites;
    ULONG BytesRead;
    ULONG BytesWritten;
    ULONG Errors;
    ULONG FailOvers;
    ULONG QueueDepth;
};

struct ZANTOR_PATHINFO {
    ULONG DsmId;
    ULONG PathId;
    ZANTOR_PERFINFO PerformanceData;
    KALDO_SCSI_ADDR ScsiAddress;
    UCHAR PathState;
    UCHAR Protocol;
    BOOLEAN Proxy;
    BOOLEAN PrimaryPath;
    BOOLEAN ReservationHolder;
    ULONG PathWeight;
    UCHAR TargetFcpNodename[8];
    UCHAR TargetFcpPortname[8];
    ULONG TargetPortalGroupId;
    ULONG TargetTCPPortNumber;
    ULONG TargetIPv4Address;
    UCHAR TargetIPv6Address[16];
    WCHAR TargetAdapterName[MAX_TARGET_ADAPTER_NAME_LENGTH];
    WCHAR TargetiSCSINodeName[MAX_TARGET_SCSI_NODE_NAME_LENGTH];
    WCHAR TargetiSCSIAdapterName[MAX_TARGET_ISCSI_ADAPTER_NAME_LENGTH];
};
using PZANTOR_PATHINFO = ZANTOR_PATHINFO*;

struct ZANTOR_LUNINFO {
    WCHAR FilerName[MAX_FILER_NAME_LENGTH];
    WCHAR PartnerName[MAX_PARTNER_NAME_LENGTH];
    WCHAR KaldoVersionString[MAX_KALDO_VERSION_LENGTH];
    WCHAR LunPath[MAX_LUN_PATH_LENGTH];
    WCHAR SerialNumber[MAX_SERIAL_NUMBER_LENGTH];
    ULONGLONG LunSize;
    ULONG LunState;
    UCHAR CFMode;
    UCHAR ZantorLoadBalancePolicy;
    ULONG KaldoVersion;
    UCHAR ReservationKey[8];
    BOOLEAN Reserved;
    ULONG NumberOfPaths;
    ZANTOR_PATHINFO Paths[1];
};
using PZANTOR_LUNINFO = ZANTOR_LUNINFO*;

// ---------------------------------------------------------------- the library's records

// One LUN with all its paths; allocated with room for NumberPaths + 1 path
// records.
struct _ZANTOR_DISKINFO {
    ZANTOR_LUNINFO LunInfo;  // its own Paths member is not used
    WCHAR InstanceName[256]; // the WMI instance name, every backslash doubled
    ULONG NumberPaths;       // path records filled
    ZANTOR_PATHINFO Paths[1];
};
using ZANTOR_DISKINFO = _ZANTOR_DISKINFO;
using PZANTOR_DISKINFO = _ZANTOR_DISKINFO*;

// All LUNs, one per serial number. The caller gives room for the MPIO LUN
// count (DSMGetNumberMpioLUNs) + 1 records.
struct _ZANTOR_DISKS {
    ULONG NumberDisks;
    ZANTOR_LUNINFO Disks[1];
};
using PZANTOR_DISKS = _ZANTOR_DISKS*;

struct _DSM_DISKINFO {
    WCHAR SerialNumber[128];
    WCHAR DsmName[64];
    ULONG NumberPaths;
};
using PDSM_DISKINFO = _DSM_DISKINFO*;

// Room as for _ZANTOR_DISKS.
struct _DSM_DISKS {
    ULONG NumberDrives;  // records filled
    ULONG Reserved;
    _DSM_DISKINFO Disks[1];
};
using PDSM_DISKS = _DSM_DISKS*;

struct _MPIO_CONTROLLER_INFO {
    ULONG IdentifierType;
    UCHAR Identifier[36];
    ULONG ControllerState;
    ULONG Reserved;
    WCHAR AssociatedDsm[64];
};

#define MPIO_MAX_CONTROLLERS 64
struct _MPIO_CONTROLLER_CONFIGURATION {
    ULONG NumberControllers;  // records filled, at most MPIO_MAX_CONTROLLERS
    _MPIO_CONTROLLER_INFO ControllerInfo[MPIO_MAX_CONTROLLERS + 1];
};
using PMPIO_CONTROLLER_CONFIGURATION = _MPIO_CONTROLLER_CONFIGURATION*;

struct _MPIO_PDO_INFO {
    KALDO_SCSI_ADDR ScsiAddress;  // port number, bus (ScsiPathId), target id, LUN
    ULONG Reserved1;
    ULONGLONG PathIdentifier;
    UCHAR Reserved2[48];
};

// One pseudo-LUN; allocated with room for NumberPdos + 1 entries.
struct _MPIO_GET_DESCRIPTOR {
    ULONG NumberPdos;
    WCHAR DeviceName[66];
    _MPIO_PDO_INFO PdoInformation[1];
};
using PMPIO_GET_DESCRIPTOR = _MPIO_GET_DESCRIPTOR*;

// Room as for _ZANTOR_DISKS: the MPIO LUN count + 1 descriptors.
struct _MPIO_DESCRIPTOR_LIST {
    ULONG NumberDescriptors;
    PMPIO_GET_DESCRIPTOR Descriptors[1];
};
using PMPIO_DESCRIPTOR_LIST = _MPIO_DESCRIPTOR_LIST*;

// Allocated with room for NumberAddresses + 1 entries.
struct PDO_SCSI_ADDRESS {
    ULONG NumberAddresses;
    KALDO_SCSI_ADDR ScsiAddress[1];
};
using PPDO_SCSI_ADDRESS = PDO_SCSI_ADDRESS*;

#define LBP_MAX_DESCRIPTORS 40
struct _LBP_DESCRIPTOR_LIST {
    ULONG ulNumberDescriptors;               // entries held
    PULONG LBPDescriptors[LBP_MAX_DESCRIPTORS];  // each a task-allocated policy code
};
using PLBP_DESCRIPTOR_LIST = _LBP_DESCRIPTOR_LIST*;

struct _DSM_LOAD_BALANCE_TYPE {
    ULONG LoadBalancePolicy;
};
using PDSM_LOAD_BALANCE_TYPE = _DSM_LOAD_BALANCE_TYPE*;

// One file's version; DSMGetVersion fills an array of four: the calling
// program, "zantor.sys", "mpio.sys", the Microsoft DSM.
struct _DRIVER_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG ProductBuild;
    ULONG BuildVersion;
    CHAR BuildDate[128];  // last-write time, local: "MM/DD/YYYY hh:mm:ss"
};
using PDRIVER_VERSION = _DRIVER_VERSION*;
#define DSM_VERSION_ENTRIES 4

struct _WMIDISKDRIVEDATA {
    LONG Index;
    LONGLONG Size;
};

struct _ISCSI_PORTALINFO {
    WCHAR Address[1024];
    ULONG Port;
    UCHAR Reserved[8];
};

struct _ZANTOR_ISCSI_HBAINFO {
    ULONG Reserved[2];
    ULONG PortalInfoCount;
    WCHAR AdapterName[1024];
    _ISCSI_PORTALINFO* Portals;  // PortalInfoCount records, or null
};

// The detail record a caller may pass to Kaldo_GetInstance_for_Serial.
struct _DSM_PATH_DETAIL {
    ULONG Reserved1;
    ULONG PathState;
    UCHAR Reserved2[16];
    ULONG Protocol;
    ULONG Reserved3;
    ULONG PrimaryPath;
    ULONG Reserved4;
    ULONG TargetIPv4Address;
    UCHAR Reserved5[16];
    UCHAR TargetFcpPortname[8];
    UCHAR TargetFcpNodename[8];
    UCHAR Proxy;
    UCHAR Reserved6[3];
};
struct _DSM_LUN_DETAIL {
    _DSM_DISKINFO Reserved1;
    ULONG Reserved2[2];
    ULONG LoadBalancePolicy;
    _DSM_PATH_DETAIL Paths[1];  // room for the LUN's paths + 1
};
using PDSM_LUN_DETAIL = _DSM_LUN_DETAIL*;

// The containers three exports fill; the library and its callers share one
// run-time.
using WmiObjectList = std::list<IWbemClassObject*>;
using WmiDiskDriveMap = std::map<std::u16string, _WMIDISKDRIVEDATA*>;
using IscsiHbaList = std::list<_ZANTOR_ISCSI_HBAINFO*>;

// ---------------------------------------------------------------- result codes

enum DsmErrorCode : ULONG {
    DSM_SUCCESS = 0,
    DSM_ERROR = 1,
    DSM_INVALID_PARAMETERS = 2,
    DSM_BUFFER_TOO_SMALL = 3,
    DSM_IO_ERROR = 4,
    DSM_MISMATCH_ERROR = 5,
    DSM_CANNOT_OPEN_DEVICE = 6,
    DSM_MEMORY_ALLOCATION_FAILED = 7,
    DSM_CANNOT_LOAD_LIBRARY = 8,
    DSM_NO_INFO = 9,
    DSM_GET_SENSE_KEY = 10,
    DSM_DEVICE_NOT_FOUND = 11,
    DSM_PATH_NOT_FOUND = 12,
    DSM_NO_ACTION_NEEDED = 13,
    DSM_WMI_FAILURE = 14,
    DSM_WMI_NO_DATA = 15,
    DSM_INVALID_STATE = 16,
    DSM_NO_LUNS = 17,
    DSM_WMI_OPEN_FAILED = 18,
    DSM_PATH_NOT_PASSIVE = 19,
    DSM_PATH_NOT_DISABLED = 20,
    DSM_PATH_NOT_ACTIVE = 21,
    DSM_WMI_NOT_SUPPORTED = 22,
    DSM_INVALID_VERSION = 23,
    DSM_NULL_MPIO_DESCRIPTOR = 24,
    DSM_PATH_ID_NOT_FOUND = 25,
    DSM_WMI_CONNECT_FAILED = 26,
    DSM_SERIAL_NOT_FOUND = 27,
    DSM_INVALID_DRIVE = 28,
    DSM_NO_ZANTOR_LUNS = 29,
    DSM_COM_INIT_FAILED = 30,
    DSM_COM_SECURITY_FAILED = 31,
    DSM_COM_CONNECT_FAILED = 32,
    DSM_SET_ACTIVE_FAILED = 33,
    DSM_SET_PASSIVE_FAILED = 34,
    DSM_SET_ENABLED_FAILED = 35,
    DSM_SET_DISABLED_FAILED = 36,
    DSM_SET_DEFAULT_LBP_FAILED = 37,
    DSM_NO_MPIO_PATHS = 38,
    DSM_ISCSI_CLAIM_FAILED = 39,
    DSM_ONLY_ACTIVE_PATH = 40,
    DSM_PATH_STATE_UNKNOWN = 41,
    DSM_GET_DEFAULT_LBP_FAILED = 42,
    DSM_LUN_INFO_TIMEOUT = 43,
    DSM_HBA_API_LIBRARY_LOAD_FAILED = 44,
    DSM_INIT_DONE = 45,
    DSM_FILER_VERSION_INCOMPATIBLE = 46,
    DSM_PR_KEY_WRITE_FAILED = 47,
    DSM_GET_PR_KEY_FAILED = 48,
    DSM_SET_WEIGHT_FAILED = 49,
    DSM_WEIGHTED_PATH_STATE = 50,
    DSM_ISCSI_READ_FAILED = 51,
    DSM_ISCSI_NO_PORTAL_INFO = 52,
    DSM_ISCSI_PORTAL_READ_FAILED = 53,
    DSM_WMI_REPAIR_SUCCESS = 54,
    DSM_WMI_REPAIR_FAIL = 55,
};

// ---------------------------------------------------------------- the exports

extern "C" {

// Initialisation, connection, texts and log.
QUILLON_API ULONG DSMInitialize(LONG repair);
QUILLON_API ULONG DSMUninitialize();
QUILLON_API ULONG DSMRepairWMI();
QUILLON_API const char* ConvertError(ULONG code);
QUILLON_API void ReportError(const WCHAR* where, ULONG code);

// LUN information.
QUILLON_API ULONG ParseDiskInfoKaldo(IWbemClassObject* lun, PZANTOR_DISKINFO* disk);
QUILLON_API ULONG CallGetDiskInfoKaldo(const WCHAR* serial, PZANTOR_DISKINFO* disk);
QUILLON_API ULONG DSMGetDiskInfoKaldo(const WCHAR* serial, PZANTOR_DISKINFO* disk);
QUILLON_API ULONG ZantorGetAllLunsEx(PZANTOR_DISKS disks);
QUILLON_API ULONG Kaldo_GetInstance_for_Serial(const WCHAR* serial, WCHAR* quotedInstance,
                                               PMPIO_GET_DESCRIPTOR* descriptor, PDSM_LOAD_BALANCE_TYPE policy,
                                               PDSM_LUN_DETAIL detail);
QUILLON_API ULONG get_scsi_addresses(const WCHAR* serial, PPDO_SCSI_ADDRESS* addresses);
QUILLON_API ULONG DSMGetNoPaths(const WCHAR* serial, LONG* count);

// Path operations.
QUILLON_API ULONG ZantorMakeActivePath(ULONGLONG dsmId);
QUILLON_API ULONG ZantorMakePassivePath(ULONGLONG dsmId);
QUILLON_API ULONG ZantorEnablePath(ULONGLONG dsmId);
QUILLON_API ULONG ZantorDisablePath(ULONGLONG dsmId);
QUILLON_API ULONG ZantorSetPathWeight(ULONGLONG dsmId, ULONG weight);
QUILLON_API ULONG IsLastAvlblPath(ULONGLONG dsmId, LONG* last);

// Load-balance policies and the reservation key.
QUILLON_API ULONG ZantorGetDefaultLBP(LONG* policy);
QUILLON_API ULONG ZantorSetDefaultLBP(LONG policy);
QUILLON_API ULONG ZantorSetDiskPolicy(const WCHAR* serial, PDSM_LOAD_BALANCE_TYPE policy);
QUILLON_API ULONG ZantorGetDiskPolicies(const WCHAR* serial, PLBP_DESCRIPTOR_LIST list);
QUILLON_API void LBPDescFree(PLBP_DESCRIPTOR_LIST list);
QUILLON_API ULONG Reg_Set_PR(const UCHAR* key);
QUILLON_API ULONG Reg_Get_PR(UCHAR* key);
QUILLON_API ULONG ZantorSetPRKey(const UCHAR* key);
QUILLON_API ULONG ZantorGetPRKey(UCHAR* key, const WCHAR* serial);

// The MPIO framework.
QUILLON_API ULONG DSMIsMPIOPresent(BOOLEAN* present);
QUILLON_API BOOLEAN DSMIsLoaded();
QUILLON_API BOOLEAN ZantorIsLoaded();
QUILLON_API ULONG ZantorIsInstalled(BOOLEAN* installed);
QUILLON_API ULONG DSMGetNumberMpioLUNs(ULONG* count);
QUILLON_API ULONG DSMGetAllLunsEx(PDSM_DISKS disks);
QUILLON_API ULONG DSMGetControllerConfig(PMPIO_CONTROLLER_CONFIGURATION* config);
QUILLON_API ULONG DSMGetMpioDescr(PMPIO_DESCRIPTOR_LIST list);
QUILLON_API ULONG DSMGetPathVerifyEnabled(UCHAR* value);
QUILLON_API ULONG DSMSetPathVerifyEnabled(UCHAR value);
QUILLON_API ULONG DSMGetPathVerificationPeriod(ULONG* value);
QUILLON_API ULONG DSMSetPathVerificationPeriod(ULONG value);
QUILLON_API ULONG DSMGetPDORemovePeriod(ULONG* value);
QUILLON_API ULONG DSMSetPDORemovePeriod(ULONG value);
QUILLON_API ULONG DSMGetRetryCount(ULONG* value);
QUILLON_API ULONG DSMSetRetryCount(ULONG value);
QUILLON_API ULONG DSMGetRetryInterval(ULONG* value);
QUILLON_API ULONG DSMSetRetryInterval(ULONG value);

// Host information and versions.
QUILLON_API ULONG ZantorGetMsPortalInfoClass(VARIANT* adapterInstance, VARIANT* instanceName, VARIANT* portalCount,
                                             VARIANT* portals);
QUILLON_API ULONG DSMGetVersion(PDRIVER_VERSION versions);

}  // extern "C"

// The exports with C++ containers (C++ linkage).
QUILLON_API ULONG ZantorGetAllDiskInfoEx(WmiObjectList& objects, LONG& count);
QUILLON_API ULONG ZantorGetAllWin32_DiskDrive(WmiDiskDriveMap* disks, LONG& count);
QUILLON_API ULONG ZantorGetAllWin32_PhysicalMedia(WmiDiskDriveMap* media, LONG& count);
QUILLON_API ULONG ZantorGetiSCSIAdapterIndexMap(IscsiHbaList*& adapters);

// ---------------------------------------------------------------- layouts

static_assert(sizeof(KALDO_SCSI_ADDR) == 4);
static_assert(sizeof(ZANTOR_PATHINFO) == 392);
static_assert(offsetof(ZANTOR_LUNINFO, LunSize) == 1040);
static_assert(offsetof(ZANTOR_LUNINFO, NumberOfPaths) == 1072);
static_assert(sizeof(ZANTOR_LUNINFO) == 1472);
static_assert(offsetof(_ZANTOR_DISKINFO, InstanceName) == 1472);
static_assert(offsetof(_ZANTOR_DISKINFO, NumberPaths) == 1984);
static_assert(offsetof(_ZANTOR_DISKINFO, Paths) == 1988);
static_assert(offsetof(_ZANTOR_DISKS, Disks) == 8);
static_assert(sizeof(_DSM_DISKINFO) == 388);
static_assert(offsetof(_DSM_DISKS, Disks) == 8);
static_assert(sizeof(_MPIO_CONTROLLER_INFO) == 176);
static_assert(offsetof(_MPIO_CONTROLLER_INFO, ControllerState) == 40);
static_assert(offsetof(_MPIO_CONTROLLER_INFO, AssociatedDsm) == 48);
static_assert(sizeof(_MPIO_CONTROLLER_CONFIGURATION) == 4 + 65 * 176);
static_assert(sizeof(_MPIO_PDO_INFO) == 64);
static_assert(offsetof(_MPIO_PDO_INFO, PathIdentifier) == 8);
static_assert(offsetof(_MPIO_GET_DESCRIPTOR, DeviceName) == 4);
static_assert(offsetof(_MPIO_GET_DESCRIPTOR, PdoInformation) == 136);
static_assert(offsetof(PDO_SCSI_ADDRESS, ScsiAddress) == 4);
static_assert(sizeof(_DSM_LOAD_BALANCE_TYPE) == 4);
static_assert(sizeof(_DRIVER_VERSION) == 144);
static_assert(sizeof(_WMIDISKDRIVEDATA) == 16);
static_assert(sizeof(_ISCSI_PORTALINFO) == 2060);
static_assert(offsetof(_ZANTOR_ISCSI_HBAINFO, AdapterName) == 12);
static_assert(sizeof(_DSM_PATH_DETAIL) == 80);
static_assert(offsetof(_DSM_LUN_DETAIL, LoadBalancePolicy) == 396);
