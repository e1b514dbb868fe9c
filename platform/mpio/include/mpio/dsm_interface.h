// The DSM interface of MPIO: the entry points a device-specific module
// hands MPIO, the records passed through them, the registration record
// and the controls of the MPIO control device.
//
// The registration record is the 32-bit one, filled byte for byte by the
// DSM (offsets below). Its pointer members are 4-byte slots; here each
// carries a 32-bit handle (mpio/handle32.h) of the DSM's DSM_INIT_DATA,
// the table of real entry points and WMI information that MPIO calls
// through, with the record member's number in the handle's low byte.
#pragma once

#include "kernel/ntddk.h"
#include "mpio/scsi.h"

struct KEVENT;
using PKEVENT = KEVENT*;

// ---------------------------------------------------------------- MPIO control device

#define MPIO_CONTROL_DEVICE_NAME u"\\DosDevices\\MPIOControl"

#define IOCTL_MPDSM_REGISTER   0x736DC004u
#define IOCTL_MPDSM_DEREGISTER 0x736DC008u

// Input of IOCTL_MPDSM_DEREGISTER: four 32-bit words.
struct DSM_DEREGISTER_DATA {
    ULONG Length;        // 16
    ULONG DsmContext;    // the record's DsmContext slot
    ULONG DriverObject;  // the record's driver object slot
    ULONG MpioContext;   // what IOCTL_MPDSM_REGISTER returned
};
static_assert(sizeof(DSM_DEREGISTER_DATA) == 16, "the deregistration input is 16 bytes");

// ---------------------------------------------------------------- records passed to entry points

// The DSM identifiers of one multipath disk's paths.
struct DSM_IDS {
    ULONG Count;
    PVOID IdList[1];  // Count entries
};
using PDSM_IDS = DSM_IDS*;

// Bus types of a storage device descriptor.
#define BusTypeUnknown 0
#define BusTypeScsi    1
#define BusTypeAtapi   2
#define BusTypeAta     3
#define BusType1394    4
#define BusTypeSsa     5
#define BusTypeFibre   6
#define BusTypeUsb     7
#define BusTypeRAID    8
#define BusTypeiScsi   9
#define BusTypeSas     10

// The storage device descriptor of a path device: fixed part, then the
// NUL-terminated narrow identification texts at the offsets named (0: none).
#define STORAGE_DEVICE_DESCRIPTOR_DECLARED
struct STORAGE_DEVICE_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    UCHAR DeviceType;
    UCHAR DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    ULONG VendorIdOffset;
    ULONG ProductIdOffset;
    ULONG ProductRevisionOffset;
    ULONG SerialNumberOffset;
    ULONG BusType;            // BusType*
    ULONG RawPropertiesLength;
    UCHAR RawDeviceProperties[1];
};
using PSTORAGE_DEVICE_DESCRIPTOR = STORAGE_DEVICE_DESCRIPTOR*;
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) == 36, "descriptor layout");

// The device identification page (0x83) as the port reports it.
struct STORAGE_DEVICE_ID_DESCRIPTOR {
    ULONG Version;
    ULONG Size;
    ULONG NumberOfIdentifiers;
    UCHAR Identifiers[1];
};
using PSTORAGE_DEVICE_ID_DESCRIPTOR = STORAGE_DEVICE_ID_DESCRIPTOR*;

// One identifier of that list (a designator of page 0x83), followed by
// the next one NextOffset bytes from its start (0: the last one).
#define StorageIdCodeSetBinary 1
#define StorageIdCodeSetAscii  2
#define StorageIdTypeVendorId          1
#define StorageIdTypeEUI64             2
#define StorageIdTypeFCPHName          3
#define StorageIdTypePortRelative      4
#define StorageIdTypeTargetPortGroup   5
#define StorageIdAssocDevice 0
#define StorageIdAssocPort   1
struct STORAGE_IDENTIFIER {
    ULONG CodeSet;
    ULONG Type;
    USHORT IdentifierSize;
    USHORT NextOffset;
    ULONG Association;
    UCHAR Identifier[1];
};
using PSTORAGE_IDENTIFIER = STORAGE_IDENTIFIER*;
static_assert(offsetof(STORAGE_IDENTIFIER, Identifier) == 16, "identifier header layout");
static_assert(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == 12, "identifier list layout");

// Controller information, in its 32-bit layout (48 bytes).
#define DSM_CONTROLLER_ID_LENGTH 32
struct CONTROLLER_INFO {
    ULONG DeviceObject;       // 32-bit handle, or 0
    ULONG IdentifierType;
    ULONG IdentifierLength;
    UCHAR Identifier[DSM_CONTROLLER_ID_LENGTH];
    ULONG State;
};
using PCONTROLLER_INFO = CONTROLLER_INFO*;
static_assert(sizeof(CONTROLLER_INFO) == 48 && offsetof(CONTROLLER_INFO, State) == 44, "controller information layout");

#define DSM_CNTRL_FLAGS_ALLOCATE 0x00000001
#define DSM_CNTRL_FLAGS_CHECK_STATE 0x00000002
#define DSM_CONTROLLER_ACTIVE  1
#define DSM_CONTROLLER_FAILED  2
#define DSM_CONTROLLER_STANDBY 3
#define DSM_CONTROLLER_NO_CNTRL 4

// Answers of DsmCategorizeRequest.
#define DSM_WILL_HANDLE       0x00000002   // MPIO hands the request to DsmSrbDeviceControl
#define DSM_PATH_SET          0x00000003   // the path identifier names the path
#define DSM_ERROR             0x00000004   // no path; the status says why

// Completion routine a DSM installs for one request (DsmSetCompletion).
using PDSM_COMPLETION_ROUTINE = void (*)(PVOID dsmId, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID dsmContext);
struct DSM_COMPLETION_INFO {
    PDSM_COMPLETION_ROUTINE DsmCompletionRoutine;
    PVOID DsmContext;
};
using PDSM_COMPLETION_INFO = DSM_COMPLETION_INFO*;

// ---------------------------------------------------------------- entry points

using PDSM_INQUIRE_DRIVER = NTSTATUS (*)(PVOID dsmContext, PDEVICE_OBJECT targetDevice, PDEVICE_OBJECT portObject,
                                         PSTORAGE_DEVICE_DESCRIPTOR descriptor,
                                         PSTORAGE_DEVICE_ID_DESCRIPTOR deviceIdList, PVOID* dsmIdentifier);
using PDSM_COMPARE_DEVICES = BOOLEAN (*)(PVOID dsmContext, PVOID dsmId1, PVOID dsmId2);
using PDSM_QUERY_SERIAL_NUMBER = PCHAR (*)(PVOID dsmContext, PVOID dsmId);
using PDSM_GET_CONTROLLER_INFO = NTSTATUS (*)(PVOID dsmContext, PVOID dsmId, ULONG flags,
                                              PCONTROLLER_INFO* controllerInfo);
using PDSM_SET_DEVICE_INFO = NTSTATUS (*)(PVOID dsmContext, PDEVICE_OBJECT targetObject, PVOID dsmId, PVOID* pathId);
using PDSM_IS_PATH_ACTIVE = BOOLEAN (*)(PVOID dsmContext, PVOID pathId, PVOID dsmId);
using PDSM_PATH_VERIFY = NTSTATUS (*)(PVOID dsmContext, PVOID dsmId, ULONG flags);
using PDSM_INVALIDATE_PATH = NTSTATUS (*)(PVOID dsmContext, ULONG errorMask, PVOID pathId, PVOID* newPathId);
using PDSM_MOVE_TO_PATH = NTSTATUS (*)(PVOID dsmContext, PDSM_IDS dsmList, PVOID mapPath, ULONG flags);
using PDSM_REMOVE_PENDING = NTSTATUS (*)(PVOID dsmContext, PVOID dsmId);
using PDSM_REMOVE_DEVICE = NTSTATUS (*)(PVOID dsmContext, PVOID dsmId, PVOID pathId);
using PDSM_REMOVE_PATH = NTSTATUS (*)(PVOID dsmContext, PVOID pathId);
using PDSM_SRB_DEVICE_CONTROL = NTSTATUS (*)(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                                             PKEVENT event);
using PDSM_LB_GET_PATH = PVOID (*)(PVOID dsmContext, PSCSI_REQUEST_BLOCK srb, PDSM_IDS dsmList, PVOID currentPath,
                                   NTSTATUS* status);
using PDSM_INTERPRET_ERROR = ULONG (*)(PVOID dsmContext, PVOID dsmId, PSCSI_REQUEST_BLOCK srb, NTSTATUS* status,
                                       PBOOLEAN retry, PULONG retryInterval);
// The word DsmInterpretError answers. DSM_RESULT_FAILOVER asks MPIO to fail
// the path over (the word then goes to DsmInvalidatePath as it is);
// DSM_RESULT_NO_COUNT, without it, asks for a retry that MPIO does not count
// against the request's bound. The low 16 bits are the DSM's own.
#define DSM_RESULT_FAILOVER      0x80000000u
#define DSM_RESULT_NO_COUNT      0x00008000u
using PDSM_UNLOAD = NTSTATUS (*)(PVOID dsmContext);
using PDSM_SET_COMPLETION = void (*)(PVOID dsmContext, PVOID dsmId, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                                     PDSM_COMPLETION_INFO completion);
using PDSM_CATEGORIZE_REQUEST = ULONG (*)(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                                          PVOID currentPath, PVOID* pathId, NTSTATUS* status);
using PDSM_BROADCAST_SRB = NTSTATUS (*)(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, PSCSI_REQUEST_BLOCK srb,
                                        PKEVENT event);

// ---------------------------------------------------------------- WMI information

struct DSM_WMI_GUIDREGINFO {
    const GUID* Guid;
    ULONG InstanceCount;
    ULONG Flags;
};
using PDSM_WMI_GUIDREGINFO = DSM_WMI_GUIDREGINFO*;

using PDSM_QUERY_DATABLOCK = NTSTATUS (*)(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, ULONG guidIndex,
                                          ULONG instanceIndex, ULONG instanceCount, PULONG instanceLengthArray,
                                          ULONG bufferAvail, PUCHAR buffer, PULONG dataLength);
using PDSM_SET_DATABLOCK = NTSTATUS (*)(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, ULONG guidIndex,
                                        ULONG instanceIndex, ULONG bufferSize, PUCHAR buffer);
using PDSM_EXECUTE_METHOD = NTSTATUS (*)(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, ULONG guidIndex,
                                         ULONG instanceIndex, ULONG methodId, ULONG inBufferSize,
                                         PULONG outBufferSize, PUCHAR buffer);

// One WMI context of the registration: the classes (GUIDs) the DSM answers,
// its registry path and MOF resource, and its callbacks.
struct DSM_WMILIB_CONTEXT {
    ULONG GuidCount;
    const DSM_WMI_GUIDREGINFO* GuidList;
    UNICODE_STRING RegistryPath;
    UNICODE_STRING MofResourceName;
    PDSM_QUERY_DATABLOCK QueryWmiDataBlock;
    PDSM_SET_DATABLOCK SetWmiDataBlock;
    PDSM_EXECUTE_METHOD ExecuteWmiMethod;
    PVOID Reserved;
};
using PDSM_WMILIB_CONTEXT = DSM_WMILIB_CONTEXT*;

struct DSM_VERSION {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG ProductBuild;
    ULONG QfeNumber;
};

// The DSM's side of the registration in this platform's own widths: what
// MPIO calls. Mirrors the registration record member for member.
struct DSM_INIT_DATA {
    ULONG InitDataSize;
    PDSM_INQUIRE_DRIVER DsmInquireDriver;
    PDSM_COMPARE_DEVICES DsmCompareDevices;
    PDSM_QUERY_SERIAL_NUMBER DsmQuerySerialNumber;
    PDSM_GET_CONTROLLER_INFO DsmGetControllerInfo;
    PDSM_SET_DEVICE_INFO DsmSetDeviceInfo;
    PDSM_IS_PATH_ACTIVE DsmIsPathActive;
    PDSM_PATH_VERIFY DsmPathVerify;
    PDSM_INVALIDATE_PATH DsmInvalidatePath;
    PDSM_MOVE_TO_PATH DsmMoveToPath;
    PDSM_REMOVE_PENDING DsmRemovePending;
    PDSM_REMOVE_DEVICE DsmRemoveDevice;
    PDSM_REMOVE_PATH DsmRemovePath;
    PDSM_SRB_DEVICE_CONTROL DsmSrbDeviceControl;
    PDSM_LB_GET_PATH DsmLBGetPath;
    PDSM_INTERPRET_ERROR DsmInterpretError;
    PDSM_UNLOAD DsmUnload;
    PDSM_SET_COMPLETION DsmSetCompletion;
    PDSM_CATEGORIZE_REQUEST DsmCategorizeRequest;
    PDSM_BROADCAST_SRB DsmBroadcastSrb;
    DSM_WMILIB_CONTEXT DsmWmiInfo;
    PVOID DsmContext;
    PDRIVER_OBJECT DriverObject;
    UNICODE_STRING DisplayName;
    ULONG Reserved;             // the priority word (member 25)
    ULONG Flags;
    DSM_VERSION DsmVersion;
    DSM_WMILIB_CONTEXT DsmWmiGlobalInfo;  // generation-2 records only
};
using PDSM_INIT_DATA = DSM_INIT_DATA*;

// ---------------------------------------------------------------- the 32-bit registration record

#define DSM_ENTRY_POINT_COUNT        19
#define DSM_WMI_CONTEXT_SIZE32       40
#define DSM_INIT_DATA_SIZE_GEN1      160   // generations 0 and 1
#define DSM_INIT_DATA_SIZE_GEN2      200   // with the DSM-wide WMI context
#define DSM_REGISTER_INPUT_LENGTH    200   // the control always carries this much

// Byte offsets of the members.
#define DSM_REG_SIZE             0
#define DSM_REG_ENTRY(i)         (4 + 4 * (i))   // i = 0 .. 18, slot order of DSM_INIT_DATA
#define DSM_REG_WMI_INFO         80
#define DSM_REG_DSM_CONTEXT      120
#define DSM_REG_DRIVER_OBJECT    124
#define DSM_REG_DISPLAY_NAME     128   // USHORT Length, USHORT MaximumLength, 32-bit buffer slot
#define DSM_REG_PRIORITY         136
#define DSM_REG_FLAGS            140
#define DSM_REG_VERSION          144   // major, minor, build, revision
#define DSM_REG_WMI_GLOBAL_INFO  160

// Offsets inside a 40-byte WMI context.
#define DSM_WMI32_GUID_COUNT     0
#define DSM_WMI32_GUID_LIST      4
#define DSM_WMI32_REGISTRY_PATH  8     // counted string: 2 + 2 + 4
#define DSM_WMI32_MOF_NAME       16
#define DSM_WMI32_QUERY          24
#define DSM_WMI32_SET            28
#define DSM_WMI32_EXECUTE        32
#define DSM_WMI32_RESERVED       36

// Member numbers written in the low byte of each slot's handle: the
// record's members counted from 1 (size), so entry point i is member i + 2;
// the pointer members of the two WMI contexts are numbered from 0x40 and
// 0x60 by their offset / 4.
#define DSM_MEMBER_ENTRY(i)        (2 + (i))
#define DSM_MEMBER_DSM_CONTEXT     22
#define DSM_MEMBER_DRIVER_OBJECT   23
#define DSM_MEMBER_DISPLAY_NAME    24
#define DSM_MEMBER_WMI_INFO(off)   (0x40 + (off) / 4)
#define DSM_MEMBER_WMI_GLOBAL(off) (0x60 + (off) / 4)

#define DSM_FLAGS_BASE          0x00000004
#define DSM_FLAGS_GENERATION2   0x00000001

inline void DsmPutUlong(UCHAR* record, ULONG offset, ULONG value) {
    record[offset] = static_cast<UCHAR>(value);
    record[offset + 1] = static_cast<UCHAR>(value >> 8);
    record[offset + 2] = static_cast<UCHAR>(value >> 16);
    record[offset + 3] = static_cast<UCHAR>(value >> 24);
}
inline void DsmPutUshort(UCHAR* record, ULONG offset, USHORT value) {
    record[offset] = static_cast<UCHAR>(value);
    record[offset + 1] = static_cast<UCHAR>(value >> 8);
}
inline ULONG DsmGetUlong(const UCHAR* record, ULONG offset) {
    return ULONG(record[offset]) | (ULONG(record[offset + 1]) << 8) | (ULONG(record[offset + 2]) << 16) |
           (ULONG(record[offset + 3]) << 24);
}
inline USHORT DsmGetUshort(const UCHAR* record, ULONG offset) {
    return static_cast<USHORT>(record[offset] | (record[offset + 1] << 8));
}
