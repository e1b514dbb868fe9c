// The SNIA Common HBA API as the host's library "hbaapi.dll" offers it.
//
// Programs load the library by name (LoadLibraryW(u"hbaapi.dll")) and find
// the entry points with GetProcAddress; this header gives the records and
// the entry points' types. Whether the library is there, and which entry
// points it exports, is the host's. The adapters
// are the host's Fibre Channel HBAs; a port's mapped FCP targets are the
// paths that the lab wires through it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/ntdef.h"

using HBA_UINT8 = uint8_t;
using HBA_UINT16 = uint16_t;
using HBA_UINT32 = uint32_t;
using HBA_UINT64 = uint64_t;
using HBA_STATUS = HBA_UINT32;
using HBA_HANDLE = HBA_UINT32;
using HBA_PORTTYPE = HBA_UINT32;
using HBA_PORTSTATE = HBA_UINT32;
using HBA_COS = HBA_UINT32;
using HBA_PORTSPEED = HBA_UINT32;
using HBA_BOOLEAN = HBA_UINT8;

#define HBA_STATUS_OK 0
#define HBA_STATUS_ERROR 1
#define HBA_STATUS_ERROR_NOT_SUPPORTED 2
#define HBA_STATUS_ERROR_INVALID_HANDLE 3
#define HBA_STATUS_ERROR_ARG 4
#define HBA_STATUS_ERROR_ILLEGAL_WWN 5
#define HBA_STATUS_ERROR_ILLEGAL_INDEX 6
#define HBA_STATUS_ERROR_MORE_DATA 7
#define HBA_STATUS_ERROR_STALE_DATA 8
#define HBA_STATUS_SCSI_CHECK_CONDITION 9
#define HBA_STATUS_ERROR_BUSY 10
#define HBA_STATUS_ERROR_TRY_AGAIN 11
#define HBA_STATUS_ERROR_UNAVAILABLE 12

#define HBA_PORTTYPE_NPORT 5
#define HBA_PORTSTATE_ONLINE 2
#define HBA_PORTSTATE_LINKDOWN 6
#define HBA_PORTSPEED_4GBIT 8

struct HBA_WWN {
    HBA_UINT8 wwn[8];
};

struct HBA_FC4TYPES {
    HBA_UINT8 bits[32];
};

struct HBA_ADAPTERATTRIBUTES {
    char Manufacturer[64];
    char SerialNumber[64];
    char Model[256];
    char ModelDescription[256];
    HBA_WWN NodeWWN;
    char NodeSymbolicName[256];
    char HardwareVersion[256];
    char DriverVersion[256];
    char OptionROMVersion[256];
    char FirmwareVersion[256];
    HBA_UINT32 VendorSpecificID;
    HBA_UINT32 NumberOfPorts;
    char DriverName[256];
};
static_assert(sizeof(HBA_ADAPTERATTRIBUTES) == 2192);

struct HBA_PORTATTRIBUTES {
    HBA_WWN NodeWWN;
    HBA_WWN PortWWN;
    HBA_UINT32 PortFcId;
    HBA_PORTTYPE PortType;
    HBA_PORTSTATE PortState;
    HBA_COS PortSupportedClassofService;
    HBA_FC4TYPES PortSupportedFc4Types;
    HBA_FC4TYPES PortActiveFc4Types;
    char PortSymbolicName[256];
    char OSDeviceName[256];
    HBA_PORTSPEED PortSupportedSpeed;
    HBA_PORTSPEED PortSpeed;
    HBA_UINT32 PortMaxFrameSize;
    HBA_WWN FabricName;
    HBA_UINT32 NumberofDiscoveredPorts;
};
static_assert(sizeof(HBA_PORTATTRIBUTES) == 632);

struct HBA_SCSIID {
    char OSDeviceName[256];
    HBA_UINT32 ScsiBusNumber;
    HBA_UINT32 ScsiTargetNumber;
    HBA_UINT32 ScsiOSLun;
};

struct HBA_FCPID {
    HBA_UINT32 FcId;
    HBA_WWN NodeWWN;
    HBA_WWN PortWWN;
    HBA_UINT64 FcpLun;
};

struct HBA_FCPSCSIENTRY {
    HBA_SCSIID ScsiId;
    HBA_FCPID FcpId;
};
static_assert(sizeof(HBA_FCPSCSIENTRY) == 304);

// NumberOfEntries is the room on the way in and the count on the way out;
// the entries follow at offset 8.
struct HBA_FCPTARGETMAPPING {
    HBA_UINT32 NumberOfEntries;
    HBA_FCPSCSIENTRY entry[1];
};
static_assert(sizeof(HBA_FCPTARGETMAPPING) == 312);
static_assert(offsetof(HBA_FCPTARGETMAPPING, entry) == 8);

// The bytes of a mapping buffer with room for n entries.
constexpr size_t HbaFcpTargetMappingSize(HBA_UINT32 n) {
    return offsetof(HBA_FCPTARGETMAPPING, entry) + sizeof(HBA_FCPSCSIENTRY) * (n ? n : 1);
}

// ---------------------------------------------------------------- entry points
// Names as GetProcAddress takes them, and their types.

using HBA_GetVersionFunc = HBA_UINT32 (*)();
using HBA_LoadLibraryFunc = HBA_STATUS (*)();
using HBA_FreeLibraryFunc = HBA_STATUS (*)();
using HBA_GetNumberOfAdaptersFunc = HBA_UINT32 (*)();
// name: room for 256 characters.
using HBA_GetAdapterNameFunc = HBA_STATUS (*)(HBA_UINT32 adapterIndex, char* adapterName);
// 0 when no adapter has that name.
using HBA_OpenAdapterFunc = HBA_HANDLE (*)(char* adapterName);
using HBA_CloseAdapterFunc = void (*)(HBA_HANDLE handle);
using HBA_GetAdapterAttributesFunc = HBA_STATUS (*)(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* attributes);
using HBA_GetAdapterPortAttributesFunc = HBA_STATUS (*)(HBA_HANDLE handle, HBA_UINT32 portIndex,
                                                        HBA_PORTATTRIBUTES* attributes);
using HBA_GetPortAttributesByWWNFunc = HBA_STATUS (*)(HBA_HANDLE handle, HBA_WWN portWWN,
                                                      HBA_PORTATTRIBUTES* attributes);
// Clears the adapter's stale-data condition: the next reads answer anew.
using HBA_RefreshInformationFunc = void (*)(HBA_HANDLE handle);
// All mapped targets of all the adapter's ports; HBA_STATUS_ERROR_MORE_DATA
// with NumberOfEntries set to the count when the room is too small (the
// room is filled as far as it goes).
using HBA_GetFcpTargetMappingFunc = HBA_STATUS (*)(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping);
using HBA_SendScsiInquiryFunc = HBA_STATUS (*)(HBA_HANDLE handle, HBA_WWN portWWN, HBA_UINT64 fcLun,
                                               HBA_UINT8 evpd, HBA_UINT32 pageCode, void* rspBuffer,
                                               HBA_UINT32 rspBufferSize, void* senseBuffer,
                                               HBA_UINT32 senseBufferSize);

#define HBA_VERSION 2
