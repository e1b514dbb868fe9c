// TarnwellLib: the class CPathMgmt and its interface IPathMgmt, the contract
// between the management service and its clients (the console snap-in, on
// the same host or another one).
//
// Records travel between processes and hosts in the layout of the 32-bit
// build: every offset and size below is a format (tarnwell/pathmgmt_wire.h
// encodes them field by field). In this process the records have their
// native layout, with 8-byte pointers where the wire has 4-byte ones, so
// only the pointer-free ones carry size checks.
//
// Ownership. The client owns every record it passes in; the service
// allocates with the COM task allocator everything a record points to, and
// the client frees it with CoTaskMemFree:
//   EnumVirtualDisks   the _VD_INFO array; in each record every non-NULL
//                      string and the LBPDescriptors array
//   EnumeratePaths     the _VD_PATH_INFO array
//   GetDiskLBPolicies  the LBPDescriptors array
//   GetVrexDSMInfo     the one _VREXDSM_INFO
// Each array travels with its count member (ulNumEntries, size,
// ulNumberDescriptors); strings are NUL-terminated UTF-16.
//
// Results: S_OK, E_FAIL, E_POINTER, E_INVALIDARG, E_OUTOFMEMORY and
// KMP_E_LUN_NOT_FOUND (0x2000006C, success-coded: compare with S_OK, not
// SUCCEEDED). Through another process also the call's own failures
// (E_ACCESSDENIED for a caller without the right or GetPRKey without packet
// privacy, RPC_E_DISCONNECTED, RPC_X_BAD_STUB_DATA).
#pragma once

#include "com/comptr.h"
#include "com/unknwn.h"
#include "com/wtypes.h"

// {845B85BA-FEB7-4AA8-9E6C-AA29DB899DFF}
inline constexpr GUID LIBID_TarnwellLib = {0x845B85BA, 0xFEB7, 0x4AA8, {0x9E, 0x6C, 0xAA, 0x29, 0xDB, 0x89, 0x9D, 0xFF}};
// {ECCDDD58-50B8-458F-B739-42A9E26996BB}
inline constexpr CLSID CLSID_CPathMgmt = {0xECCDDD58, 0x50B8, 0x458F, {0xB7, 0x39, 0x42, 0xA9, 0xE2, 0x69, 0x96, 0xBB}};
// {65F1E691-7106-4946-B5D1-F734895BD80C}
inline constexpr IID IID_IPathMgmt = {0x65F1E691, 0x7106, 0x4946, {0xB5, 0xD1, 0xF7, 0x34, 0x89, 0x5B, 0xD8, 0x0C}};
// {91D3A5DC-1CD6-40CF-9F9E-7C08F3B5BF6A}
inline constexpr IID DIID__IPathMgmtEvents = {0x91D3A5DC, 0x1CD6, 0x40CF, {0x9F, 0x9E, 0x7C, 0x08, 0xF3, 0xB5, 0xBF, 0x6A}};
// {C643B047-7A2B-4E5C-9395-2433E7941116}
inline constexpr GUID APPID_Tarnwell = {0xC643B047, 0x7A2B, 0x4E5C, {0x93, 0x95, 0x24, 0x33, 0xE7, 0x94, 0x11, 0x16}};

// No LUN has the given serial number (the management library's code 27).
#define KMP_E_LUN_NOT_FOUND (static_cast<HRESULT>(0x2000006Cu))

enum EVirtualDiskType : int32_t {
    eVirtualDiskType_JEX = 0,
    eVirtualDiskType_LUN = 1,
};

enum EVrexDSMPathState : int32_t {
    eEVrexDSMPathState_Active = 1,
    eEVrexDSMPathState_Passive = 2,
    eEVrexDSMPathState_Failed = 3,
    eEVrexDSMPathState_PendingRemove = 4,
    eEVrexDSMPathState_Removed = 5,
    eEVrexDSMPathState_Disabled = 6,
    eEVrexDSMPathState_PendingActive = 7,
    eEVrexDSMPathState_PendingPassive = 8,
    eEVrexDSMPathState_Degraded = 9,
};

enum EInitiatorType : int32_t {
    eInitiatorType_FCP = 0,
    eInitiatorType_ISCSI = 1,
};

// Wire: 8 bytes (count at 0, pointer at 4).
struct _VD_LBP_DESCRIPTOR_LIST {
    ULONG ulNumberDescriptors;
    ULONG* LBPDescriptors;
};

// Wire: 112 bytes, alignment 8 (offsets in tarnwell/pathmgmt_wire.h).
struct _VD_INFO {
    EVirtualDiskType virtualDiskType;
    WCHAR* szDiskInstance;
    WCHAR* szUNCDiskPath;
    WCHAR* szFilerName;
    WCHAR* szFilerDiskPath;
    UINT uiFilerCfMode;
    WCHAR* szVolumeName;
    WCHAR* szDiskSerialNum;
    UCHAR bSnapShot;
    WCHAR* szBackedBySnapPath;
    WCHAR* szHostMountPaths;
    WCHAR* szIPAddress;
    UCHAR bShared;
    UCHAR bPelvSrc;
    UCHAR bBootOrSystemDisk;
    UCHAR bVolumeHasMountPoints;
    USHORT SCSIPortNumber;
    USHORT BusNumber;
    USHORT TargetId;
    USHORT Lun;
    ULONG ulKaldoVersion;
    ULONG LBPolicy;
    UCHAR bReadOnly;
    ULONGLONG uiDiskSize;
    LONG DiskID;
    DWORD dwDiskSignature;
    LONG iLunRestoreStatus;
    _VD_LBP_DESCRIPTOR_LIST loadBalancePolicies;
    UCHAR ucReservationKey[8];
};

// Wire: 8 bytes.
struct _VD_INFO_BUFFER {
    ULONG ulNumEntries;
    _VD_INFO* Buffer;
};

struct _VD_SCSI_ADDRESS {
    UCHAR port;
    UCHAR bus;
    UCHAR target;
    UCHAR Lun;
};
static_assert(sizeof(_VD_SCSI_ADDRESS) == 4);

struct _VD_FCP_PATH_INFO {
    UCHAR initiatorFCPPortName[8];
    WCHAR InitiatorFCPAdapterName[128];
    WCHAR targetFCPAdapterName[128];
    UCHAR targetFCPNodeName[8];
    UCHAR targetFCPPortName[8];
};
static_assert(sizeof(_VD_FCP_PATH_INFO) == 536);

struct _VD_ISCSI_PATH_INFO {
    WCHAR initiatorName[128];
    WCHAR hba_description[128];
    WCHAR targetName[128];
    WCHAR targetAdapterName[128];
    WCHAR iqn[512];
    ULONG hba_id;
    ULONG portal_id;
    ULONG target_ip_address;
    UCHAR target_ipv6_address[16];
    ULONG target_ip_port;
};
static_assert(sizeof(_VD_ISCSI_PATH_INFO) == 2080);

struct _VD_PATH_INFO {
    ULONG pathId;
    EVrexDSMPathState pathState;
    ULONG ProxyPathInfo;
    ULONG PrimaryPathInfo;
    _VD_SCSI_ADDRESS SCSIAddress;
    EInitiatorType initiatorType;
    _VD_FCP_PATH_INFO FCPPathInfo;
    _VD_ISCSI_PATH_INFO iSCSIPathInfo;
    ULONG pathWeight;
};
static_assert(sizeof(_VD_PATH_INFO) == 2644);
static_assert(offsetof(_VD_PATH_INFO, iSCSIPathInfo) == 560);
static_assert(offsetof(_VD_PATH_INFO, pathWeight) == 2640);

// Wire: 8 bytes.
struct _VD_PATH_INFO_ARRAY {
    ULONG size;
    _VD_PATH_INFO* pArray;
};

struct _SD_VERSION {
    LONG Major;
    LONG Minor;
    LONG ProductBuild;
    LONG BuildVersion;
    CHAR BuildDate[128];
};
static_assert(sizeof(_SD_VERSION) == 144);

struct _SD_VREXDSM_VERSION_INFO {
    _SD_VERSION VrexDSMDll;
    _SD_VERSION VrexDSMDrv;
    _SD_VERSION Mpio;
};
static_assert(sizeof(_SD_VREXDSM_VERSION_INFO) == 432);

struct _VREXDSM_INFO {
    UCHAR VrexDSMPresent;
    _SD_VREXDSM_VERSION_INFO versionInfo;
};
static_assert(sizeof(_VREXDSM_INFO) == 436);
static_assert(offsetof(_VREXDSM_INFO, versionInfo) == 4);

// The methods after IUnknown's, in vtable order.
struct IPathMgmt : IUnknown {
    virtual HRESULT EnumVirtualDisks(_VD_INFO_BUFFER* pBuffer) = 0;
    virtual HRESULT EnumeratePaths(const WCHAR* lunSerialNumber, _VD_PATH_INFO_ARRAY* paths) = 0;
    virtual HRESULT DisablePath(ULONG pathId) = 0;
    virtual HRESULT EnablePath(ULONG pathId) = 0;
    virtual HRESULT ActivatePath(ULONG pathId) = 0;
    virtual HRESULT DeactivatePath(ULONG pathId) = 0;
    virtual HRESULT SetPathWeight(ULONG pathId, ULONG pathWeight) = 0;
    virtual HRESULT SetLBPolicy(const WCHAR* lunSerialNumber, ULONG nLbPolicy) = 0;
    virtual HRESULT GetKaldoDefaultLBPolicy(LONG* pnLbPolicy) = 0;
    virtual HRESULT SetKaldoDefaultLBPolicy(LONG nLbPolicy, LONG* pnRebootRequired) = 0;
    virtual HRESULT GetPRKey(UCHAR prkey[8], USHORT* plunSerialNumber) = 0;
    virtual HRESULT GetTarnwellVersionInfo(ULONG* pdwFileVersionLS, ULONG* pdwFileVersionMS,
                                           USHORT* pwcSpecialBuild) = 0;
    virtual HRESULT GetVrexDSMInfo(_VREXDSM_INFO** info) = 0;
    virtual HRESULT GetDiskLBPolicies(const WCHAR* lunSerialNumber, _VD_LBP_DESCRIPTOR_LIST* pVDLBPDescrList) = 0;
};

COM_INTERFACE_IID(IPathMgmt, IID_IPathMgmt);

namespace tarnwell {

// Frees what the service allocated in the records (each string and array,
// then the array itself) and zeroes their members.
void FreeVirtualDisks(_VD_INFO_BUFFER* buffer);
void FreePaths(_VD_PATH_INFO_ARRAY* paths);
void FreeLBPolicies(_VD_LBP_DESCRIPTOR_LIST* list);

// Makes IPathMgmt cross processes in this process (its proxy and stub):
// called once by every program that serves or calls it, before the first
// call. Safe to call again.
void RegisterPathMgmtMarshaller();

}  // namespace tarnwell
