// Zantor: the WMI provider.
//
// MPIO owns the WMI registration of every multipath disk and calls the
// callbacks below with the DSM IDs of the disk concerned; each callback acts
// on the LUN group of the first DSM ID of that list (none: "no LUN"). The
// per-LUN context names the eight GUIDs of DsmWmiGuidList; the driver-wide
// one (MPIO generation 2) the first two. The blocks are laid out as the
// classes of the driver's MOF resource "KALDO_DSM_MOF" (DsmMofText) say,
// little-endian, at the fixed offsets below.
//
// Methods answer their outcome in a status word written at offset 0 of the
// buffer and return success to WMI once the buffer sizes are met. An input
// shorter than the method's in-parameters is refused before any field is
// read: STATUS_INVALID_PARAMETER for the path methods, the invalid-parameter
// word for the policy methods.
#pragma once

#include "dsm_lb.h"
#include "dsm_messages.h"
#include "dsm_scsi.h"
#include "zantor/zantor.h"

// The size pass's list of paths to complete (non-paged).
#define DSM_TAG_WMI POOL_TAG('K', 'W', 'M', 'I')

// ---------------------------------------------------------------- GUID list

#define DSM_WMI_GUID_COUNT          8
#define DSM_WMI_GLOBAL_GUID_COUNT   2

#define DSM_WMI_INDEX_SETTINGS             0  // ZANTOR
#define DSM_WMI_INDEX_UNIQUE_ID            1  // MPIO's DSM unique-identifier class
#define DSM_WMI_INDEX_LUNINFO              2  // ZANTOR_LUNINFO
#define DSM_WMI_INDEX_LB_OPERATIONS        3  // DSM_LB_Operations
#define DSM_WMI_INDEX_QUERY_LB_POLICY      4  // DSM_QueryLBPolicy
#define DSM_WMI_INDEX_QUERY_LB_POLICY_V2   5
#define DSM_WMI_INDEX_SUPPORTED_POLICIES   6  // DSM_QuerySupportedLBPolicies
#define DSM_WMI_INDEX_SUPPORTED_POLICIES_V2 7

extern const GUID DsmWmiGuids[DSM_WMI_GUID_COUNT];
extern const DSM_WMI_GUIDREGINFO DsmWmiGuidList[DSM_WMI_GUID_COUNT];

// The MOF text of the image resource "KALDO_DSM_MOF" (zantor/zantor.h).

// ---------------------------------------------------------------- blocks

#define DSM_WMI_SETTINGS_BLOCK_SIZE   48
#define DSM_WMI_UNIQUE_ID_BLOCK_SIZE  8
#define DSM_WMI_LUNINFO_SIZE(paths)   (ZANTOR_LUNINFO_BLOCK_HEADER + ZANTOR_PATHINFO_BLOCK_SIZE * (paths))
#define DSM_WMI_POLICY_HEADER_SIZE    16
#define DSM_WMI_POLICY_ENTRY_V1_SIZE  24
#define DSM_WMI_POLICY_ENTRY_V2_SIZE  64
#define DSM_WMI_SUPPORTED_POLICY_COUNT 6
// The policy block version the driver writes.
#define DSM_WMI_POLICY_VERSION        2

// ---------------------------------------------------------------- methods

// ZANTOR_LUNINFO (GUID index 2).
#define DSM_WMI_SET_ENABLED        1
#define DSM_WMI_SET_DISABLED       2
#define DSM_WMI_SET_ACTIVE         3
#define DSM_WMI_SET_PASSIVE        4
#define DSM_WMI_THROTTLE_IO        5
#define DSM_WMI_RESUME_IO          6
#define DSM_WMI_CLEAR_COUNTERS     7
#define DSM_WMI_SET_LB_POLICY      8
#define DSM_WMI_SET_WEIGHT         9
// DSM_LB_Operations (GUID index 3).
#define DSM_WMI_LB_SET_POLICY      1
#define DSM_WMI_LB_SET_POLICY_V2   2
// Least in-buffers of the two DSM_LB_Operations methods.
#define DSM_WMI_LB_SET_POLICY_MIN_IN     40
#define DSM_WMI_LB_SET_POLICY_V2_MIN_IN  80

// Status words.
#define DSM_WMI_STATUS_SUCCESS             0x20000000u
#define DSM_WMI_STATUS_LB_SUCCESS          0x00000000u
#define DSM_WMI_STATUS_FAILED              0xE0000000u
#define DSM_WMI_STATUS_POLICY_FAILED       0xE0000001u
#define DSM_WMI_STATUS_UNSUCCESSFUL        0xE0000002u
#define DSM_WMI_STATUS_INVALID_STATE       0xE0000003u
#define DSM_WMI_STATUS_NO_SUCH_DEVICE      0xE0000004u
#define DSM_WMI_STATUS_POLICY_UNSUCCESSFUL 0xE0000005u
#define DSM_WMI_STATUS_INVALID_HANDLE      0xE0000006u
#define DSM_WMI_STATUS_NO_LUN              0xE0000007u
#define DSM_WMI_STATUS_INVALID_PARAMETER   0xE0000008u
// The two words of ZantorSetLoadBalancePolicy that are also messages.
#define DSM_WMI_STATUS_POLICY_UNKNOWN      EVT_POLICY_NOT_RECOGNIZED
#define DSM_WMI_STATUS_POLICY_UNSUPPORTED  EVT_POLICY_NOT_SUPPORTED

// ---------------------------------------------------------------- callbacks (PASSIVE_LEVEL, lock not held)

NTSTATUS DsmQueryWmiDataBlock(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                              ULONG instanceCount, PULONG instanceLengthArray, ULONG bufferAvail, PUCHAR buffer,
                              PULONG dataLength);
NTSTATUS DsmGlobalQueryWmiDataBlock(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, ULONG guidIndex,
                                    ULONG instanceIndex, ULONG instanceCount, PULONG instanceLengthArray,
                                    ULONG bufferAvail, PUCHAR buffer, PULONG dataLength);
NTSTATUS DsmSetWmiDataBlock(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                            ULONG bufferSize, PUCHAR buffer);
NTSTATUS DsmExecuteWmiMethod(PVOID dsmContext, PDSM_IDS dsmIds, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                             ULONG methodId, ULONG inBufferSize, PULONG outBufferSize, PUCHAR buffer);
