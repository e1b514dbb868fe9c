// MPIO as a WMI data provider: the DSMs' classes routed per multipath disk,
// and MPIO's own classes.
//
// MPIO registers three kinds of WMI providers with the kernel
// (kernel/wmilib.h), each a device object of its own:
//   - one device for MPIO's own classes MPIO_DISK_INFO,
//     MPIO_CONTROLLER_CONFIGURATION and MPIO_TIMERS_COUNTERS, one instance
//     each, named "Root\MPIO\0000_0";
//   - one device per multipath disk (pseudo-LUN): every GUID of the DSM's
//     per-LUN WMI context (DSM_INIT_DATA.DsmWmiInfo), then
//     MPIO_GET_DESCRIPTOR, one instance each, named after the disk's device
//     instance with "_0":
//     "MPIO\Disk&Ven_<vendor>&Prod_<product>&Rev_<rev>\<disk number>&0&<serial hex>_0"
//     (vendor, product and
//     revision as the first path's descriptor gives them, trailing blanks
//     cut and other blanks as "_"; the serial's first 32 bytes as upper-case
//     hexadecimal pairs). Every request for one of the DSM's GUIDs goes to
//     the DSM's callback with the GUID's index in its list, instance 0, and
//     the disk's DSM identifier list as it is at the call (its paths in
//     claim order);
//   - one device per DSM whose driver-wide context (DsmWmiGlobalInfo,
//     generation-2 registrations) names GUIDs: those GUIDs, one instance
//     each, named "MPIO\DSM\<display name>_0", answered by the DSM's
//     callbacks with an empty DSM identifier list.
// A DSM's answer STATUS_BUFFER_TOO_SMALL goes back with the size it needs,
// and the kernel asks again at that size. A path is let go by its DSM only
// when no callback of its disk is under way; a disk's provider goes with
// the disk, a DSM's with the DSM (before its DsmUnload).
//
// The MOF of MPIO's classes, and of the DSM classes MPIO defines (the
// unique identifier, DSM_LB_Operations, DSM_QueryLBPolicy,
// DSM_QuerySupportedLBPolicies and their version-2 forms), is the image
// resource "MPIOMOF" of MPIO's service key. Blocks follow the layout rules
// of kernel data blocks: little-endian, each value aligned on its size
// relative to the block (8-bit values and byte arrays unaligned), a string
// as a 16-bit byte count on a 2-byte boundary followed by its UTF-16 text,
// an embedded object in place on the largest alignment of its members, an
// array's elements one after the other.
//
//   MPIO_DISK_INFO: NumberDrives (uint32), then NumberDrives MPIO_DRIVE_INFO
//     {NumberPaths uint32, SerialNumber string, DsmName string}, disks by number.
//   MPIO_CONTROLLER_CONFIGURATION: NumberControllers (uint32), then that many
//     MPIO_CONTROLLER_INFO {IdentifierType uint32, ControllerState uint32,
//     AssociatedDsm string}: each controller a DSM reported for a path
//     (DsmGetControllerInfo), once per DSM and identifier.
//   MPIO_GET_DESCRIPTOR: NumberPdos (uint32), DeviceName (string,
//     "MPIO Disk<n>"), then NumberPdos MPIO_PDO_INFO {PathIdentifier uint64
//     (the path identifier the DSM gave the path), ScsiAddress
//     MPIO_SCSI_ADDRESS {PortNumber, ScsiPathId, TargetId, Lun: uint8}}.
//   MPIO_TIMERS_COUNTERS (20 bytes, read and write): PathVerifyEnabled,
//     PathVerificationPeriod, PDORemovePeriod, RetryCount, RetryInterval,
//     uint32 each (MpioTimers).
#pragma once

#include "nt/ntdef.h"

namespace mpio {

// {11F7AFED-1DD6-449F-83C5-94B15000D85F}
inline constexpr GUID kMpioDiskInfoGuid = {0x11F7AFED, 0x1DD6, 0x449F, {0x83, 0xC5, 0x94, 0xB1, 0x50, 0x00, 0xD8, 0x5F}};
// {833EF602-DBF2-4342-B47E-001FBABF7E4B}
inline constexpr GUID kMpioControllerConfigurationGuid = {
    0x833EF602, 0xDBF2, 0x4342, {0xB4, 0x7E, 0x00, 0x1F, 0xBA, 0xBF, 0x7E, 0x4B}};
// {169D33D9-9FCE-4C3B-81E8-6130A175B91C}
inline constexpr GUID kMpioGetDescriptorGuid = {
    0x169D33D9, 0x9FCE, 0x4C3B, {0x81, 0xE8, 0x61, 0x30, 0xA1, 0x75, 0xB9, 0x1C}};
// {C75869D5-D060-4761-9228-370F96B29F69}
inline constexpr GUID kMpioTimersCountersGuid = {
    0xC75869D5, 0xD060, 0x4761, {0x92, 0x28, 0x37, 0x0F, 0x96, 0xB2, 0x9F, 0x69}};

// MPIO's service key and the MOF resource of its image.
#define MPIO_SERVICE_KEY u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\mpio"
#define MPIO_MOF_RESOURCE_NAME u"MPIOMOF"
// The instance name of MPIO's own classes.
#define MPIO_CONTROL_INSTANCE u"Root\\MPIO\\0000_0"

// MPIO's timers, as MPIO_TIMERS_COUNTERS carries them. Their effect on the
// request engine (mpio/engine.h): verification of failed paths every
// PathVerificationPeriod seconds while PathVerifyEnabled is nonzero; a
// request without a path waits up to PDORemovePeriod seconds for one;
// RetryCount counted retries of a request; RetryInterval seconds before a
// retry the DSM asks for without an interval of its own. Periods above
// kMaxTimerSeconds are used as that many seconds.
struct MpioTimers {
    ULONG PathVerifyEnabled = 0;
    ULONG PathVerificationPeriod = 0;
    ULONG PDORemovePeriod = 0;
    ULONG RetryCount = 0;
    ULONG RetryInterval = 0;
};
inline constexpr ULONG kMaxTimerSeconds = 86400;
inline constexpr ULONG kMpioTimersBlockSize = 20;

// The MOF text of MPIO's classes.
extern const char kMpioMofText[];

}  // namespace mpio
