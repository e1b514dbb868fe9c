// The iSCSI initiator's discovery library "iscsidsc.dll" as the host
// offers it: the active target mappings (which SCSI address each logged-in
// target's LUNs have on the host) and the sessions with their
// connections.
//
// Programs load the library by name (LoadLibraryW(u"iscsidsc.dll")) and
// find the entry points with GetProcAddress; a host without the iSCSI
// initiator has no such library (ERROR_MOD_NOT_FOUND). The calls act on
// the host of the calling thread and never throw.
//
// Both queries fill one buffer: the array of records first, then what they
// point to (LUN lists, connection lists, texts), all within the buffer.
// Called with *bufferSize too small (0 and no buffer included), they
// answer ERROR_INSUFFICIENT_BUFFER with the bytes needed in *bufferSize and
// the record count in *count.
#pragma once

#include "win32/winbase.h"

#define MAX_ISCSI_HBANAME_LEN 256
#define MAX_ISCSI_NAME_LEN 223
#define MAX_PATH_ISCSI 260

// Status of a target-mapping report that still gives good data: the
// discovery library's informational codes (a mapping of a target that is
// reconnecting, of a persistent login) besides success.
#define ISDSC_STATUS_MAPPING_RECONNECTING 4u
#define ISDSC_STATUS_MAPPING_PERSISTENT 16u
#define ISDSC_STATUS_MAPPING_PERSISTENT_RECONNECTING 20u

struct ISCSI_UNIQUE_SESSION_ID {
    ULONGLONG AdapterUnique;
    ULONGLONG AdapterSpecific;
};
static_assert(sizeof(ISCSI_UNIQUE_SESSION_ID) == 16);

struct SCSI_LUN_LIST {
    ULONG OSLUN;
    ULONGLONG TargetLUN;
};

struct ISCSI_TARGET_MAPPINGW {
    WCHAR InitiatorName[MAX_ISCSI_HBANAME_LEN];  // the initiator's device instance, "Root\ISCSIPRT\0000_0"
    WCHAR TargetName[MAX_ISCSI_NAME_LEN + 1];
    WCHAR OSDeviceName[MAX_PATH_ISCSI];          // "\\.\Scsi4:"
    ISCSI_UNIQUE_SESSION_ID SessionId;
    ULONG OSBusNumber;
    ULONG OSTargetNumber;
    ULONG LUNCount;
    SCSI_LUN_LIST* LUNList;
};
using PISCSI_TARGET_MAPPINGW = ISCSI_TARGET_MAPPINGW*;

struct ISCSI_CONNECTION_INFOW {
    ISCSI_UNIQUE_SESSION_ID ConnectionId;  // only its first half is the connection's
    WCHAR* InitiatorAddress;
    WCHAR* TargetAddress;
    USHORT InitiatorSocket;
    USHORT TargetSocket;
    UCHAR CID[2];
};
using PISCSI_CONNECTION_INFOW = ISCSI_CONNECTION_INFOW*;

struct ISCSI_SESSION_INFOW {
    ISCSI_UNIQUE_SESSION_ID SessionId;
    WCHAR* InitiatorName;   // the initiator node name (its IQN)
    WCHAR* TargetNodeName;
    WCHAR* TargetName;
    UCHAR ISID[6];
    UCHAR TSID[2];
    ULONG ConnectionCount;
    ISCSI_CONNECTION_INFOW* Connections;
};
using PISCSI_SESSION_INFOW = ISCSI_SESSION_INFOW*;

using ReportActiveIScsiTargetMappingsWFunc = DWORD (*)(PULONG bufferSize, PULONG mappingCount,
                                                       PISCSI_TARGET_MAPPINGW mappings);
using GetIScsiSessionListWFunc = DWORD (*)(PULONG bufferSize, PULONG sessionCount, PISCSI_SESSION_INFOW sessionInfo);
