// IPathMgmt's records on the wire: the 32-bit layout, field by field,
// little-endian.
//
// A record with pointers travels as its fixed part (a pointer member is 4
// bytes: 0 for NULL, non-zero when the data follows), then the data it
// points to, in the order of the members:
//   string   u32 count of UTF-16 units with the NUL, then the units
//   array    u32 count (equal to the record's count member), then the items
//
//   _VD_INFO_BUFFER      u32 ulNumEntries, u32 Buffer; then ulNumEntries
//                        _VD_INFO fixed parts (112 bytes each); then each
//                        record's strings and LBPDescriptors in turn
//   _VD_INFO (112)       0 virtualDiskType, 4 szDiskInstance, 8 szUNCDiskPath,
//                        12 szFilerName, 16 szFilerDiskPath, 20 uiFilerCfMode,
//                        24 szVolumeName, 28 szDiskSerialNum, 32 bSnapShot,
//                        36 szBackedBySnapPath, 40 szHostMountPaths,
//                        44 szIPAddress, 48 bShared, 49 bPelvSrc,
//                        50 bBootOrSystemDisk, 51 bVolumeHasMountPoints,
//                        52 SCSIPortNumber, 54 BusNumber, 56 TargetId, 58 Lun,
//                        60 ulKaldoVersion, 64 LBPolicy, 68 bReadOnly,
//                        72 uiDiskSize, 80 DiskID, 84 dwDiskSignature,
//                        88 iLunRestoreStatus, 92 loadBalancePolicies
//                        (92 count, 96 pointer), 100 ucReservationKey,
//                        108 padding (zero)
//   _VD_PATH_INFO_ARRAY  u32 size, u32 pArray; then size _VD_PATH_INFO
//                        records (2644 bytes each, no pointers)
//   _VD_LBP_DESCRIPTOR_LIST  u32 count, u32 pointer; then u32 count and the codes
//   _VREXDSM_INFO (436)  0 VrexDSMPresent, 4 versionInfo (three _SD_VERSION
//                        of 144: 0 Major, 4 Minor, 8 ProductBuild,
//                        12 BuildVersion, 16 BuildDate[128])
//
// Decoding is of outside data: every count is checked against what is
// left, every string must end in its NUL within its count, and a pointer
// member's data must follow it. On any failure a WireError is thrown after
// everything the decoder allocated is freed, and the output is untouched.
// What a decoder allocates is the client's, to free as the interface says
// (tarnwell::FreeVirtualDisks and the others).
#pragma once

#include "com/remoting.h"
#include "tarnwell/pathmgmt.h"

namespace tarnwell::wire {

inline constexpr size_t kVdInfoSize = 112;
inline constexpr size_t kPathInfoSize = 2644;
inline constexpr size_t kVrexDsmInfoSize = 436;
// Longest string accepted from the wire, in UTF-16 units with the NUL.
inline constexpr size_t kMaxStringUnits = 32768;

// One _VD_INFO's fixed part: exactly 112 bytes.
void EncodeVdInfoFixed(const _VD_INFO& info, com::WireWriter& w);
void EncodeVirtualDisks(const _VD_INFO_BUFFER& buffer, com::WireWriter& w);
void DecodeVirtualDisks(com::WireReader& r, _VD_INFO_BUFFER* out);

void EncodePathInfo(const _VD_PATH_INFO& path, com::WireWriter& w);
void DecodePathInfo(com::WireReader& r, _VD_PATH_INFO* out);
void EncodePaths(const _VD_PATH_INFO_ARRAY& paths, com::WireWriter& w);
void DecodePaths(com::WireReader& r, _VD_PATH_INFO_ARRAY* out);

void EncodeLBPolicies(const _VD_LBP_DESCRIPTOR_LIST& list, com::WireWriter& w);
void DecodeLBPolicies(com::WireReader& r, _VD_LBP_DESCRIPTOR_LIST* out);

void EncodeVrexDsmInfo(const _VREXDSM_INFO& info, com::WireWriter& w);
void DecodeVrexDsmInfo(com::WireReader& r, _VREXDSM_INFO* out);

}  // namespace tarnwell::wire
