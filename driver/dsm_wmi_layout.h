// Zantor: the in-memory records that the driver keeps per LUN and per path,
// with the fields its WMI classes describe.
//
// The driver fills these in place and the WMI provider copies them into
// data blocks field by field, at the offsets of the classes; the
// management library sees the same fields. Strings are fixed arrays of
// MaxLen + 1 wide characters, natural alignment, and the path array is
// open-ended. The LUN record keeps the order of its class; the path
// record puts first the fields that choosing and showing a path read, so
// that they share a cache line with the path's links (DSM_DEVICE).
#pragma once

#include "nt/ntdef.h"

// Length (characters) and size (bytes) of every string field.
#define MAX_FILER_NAME_LENGTH                65
#define MAX_FILER_NAME_SIZE                  (MAX_FILER_NAME_LENGTH * sizeof(WCHAR))
#define MAX_PARTNER_NAME_LENGTH              65
#define MAX_PARTNER_NAME_SIZE                (MAX_PARTNER_NAME_LENGTH * sizeof(WCHAR))
#define MAX_KALDO_VERSION_LENGTH             65
#define MAX_KALDO_VERSION_SIZE               (MAX_KALDO_VERSION_LENGTH * sizeof(WCHAR))
#define MAX_LUN_PATH_LENGTH                  257
#define MAX_LUN_PATH_SIZE                    (MAX_LUN_PATH_LENGTH * sizeof(WCHAR))
#define MAX_SERIAL_NUMBER_LENGTH             65
#define MAX_SERIAL_NUMBER_SIZE               (MAX_SERIAL_NUMBER_LENGTH * sizeof(WCHAR))
#define MAX_TARGET_ADAPTER_NAME_LENGTH       9
#define MAX_TARGET_ADAPTER_NAME_SIZE         (MAX_TARGET_ADAPTER_NAME_LENGTH * sizeof(WCHAR))
#define MAX_TARGET_SCSI_NODE_NAME_LENGTH     129
#define MAX_TARGET_SCSI_NODE_NAME_SIZE       (MAX_TARGET_SCSI_NODE_NAME_LENGTH * sizeof(WCHAR))
#define MAX_TARGET_ISCSI_ADAPTER_NAME_LENGTH 9
#define MAX_TARGET_ISCSI_ADAPTER_NAME_SIZE   (MAX_TARGET_ISCSI_ADAPTER_NAME_LENGTH * sizeof(WCHAR))

// Display states reported as PathState.
#define DEV_ACTIVE          1
#define DEV_PASSIVE         2
#define DEV_FAILED          3
#define DEV_PENDING_REMOVE  4
#define DEV_REMOVED         5
#define DEV_DISABLED        6
#define DEV_PENDING_ACTIVE  7
#define DEV_PENDING_PASSIVE 8
#define DEV_DEGRADED        9

// Protocol values.
#define PROT_FCP   1
#define PROT_ISCSI 2

// I_T nexus states as the nexus class names them.
#define NEXUS_STATE_CREATED 1
#define NEXUS_STATE_NORMAL  2
#define NEXUS_STATE_FAILED  3
#define NEXUS_STATE_REMOVED 4

struct KALDO_SCSI_ADDR {
    UCHAR PortNumber;
    UCHAR ScsiPathId;
    UCHAR TargetId;
    UCHAR Lun;
};
using PKALDO_SCSI_ADDR = KALDO_SCSI_ADDR*;

struct ZANTOR_PERFINFO {
    ULONG NumberReads;
    ULONG NumberWrites;
    ULONG BytesRead;
    ULONG BytesWritten;
    ULONG Errors;
    ULONG FailOvers;
    ULONG QueueDepth;
};
using PZANTOR_PERFINFO = ZANTOR_PERFINFO*;

struct ZANTOR_PATHINFO {
    UCHAR PathState;
    UCHAR Protocol;
    BOOLEAN Proxy;
    BOOLEAN PrimaryPath;
    ULONG PathWeight;
    ULONG DsmId;
    ULONG PathId;
    ZANTOR_PERFINFO PerformanceData;
    KALDO_SCSI_ADDR ScsiAddress;
    BOOLEAN ReservationHolder;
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

static_assert(sizeof(KALDO_SCSI_ADDR) == 4);
static_assert(sizeof(ZANTOR_PERFINFO) == 28);

static_assert(offsetof(ZANTOR_PATHINFO, PathWeight) == 4, "the fields a selection reads come first");
static_assert(sizeof(ZANTOR_PATHINFO) == 392);

static_assert(offsetof(ZANTOR_LUNINFO, PartnerName) == 130);
static_assert(offsetof(ZANTOR_LUNINFO, LunPath) == 390);
static_assert(offsetof(ZANTOR_LUNINFO, SerialNumber) == 904);
static_assert(offsetof(ZANTOR_LUNINFO, LunSize) == 1040);
static_assert(offsetof(ZANTOR_LUNINFO, LunState) == 1048);
static_assert(offsetof(ZANTOR_LUNINFO, CFMode) == 1052);
static_assert(offsetof(ZANTOR_LUNINFO, KaldoVersion) == 1056);
static_assert(offsetof(ZANTOR_LUNINFO, ReservationKey) == 1060);
static_assert(offsetof(ZANTOR_LUNINFO, Reserved) == 1068);
static_assert(offsetof(ZANTOR_LUNINFO, NumberOfPaths) == 1072);
static_assert(offsetof(ZANTOR_LUNINFO, Paths) == 1076);
static_assert(sizeof(ZANTOR_LUNINFO) == 1472);

// Sizes of the records as they cross to WMI in a data block (strings carry
// a 16-bit count before the fixed field).
#define ZANTOR_LUNINFO_BLOCK_HEADER 1084
#define ZANTOR_PATHINFO_BLOCK_SIZE  396
