// The kernel's WMI for data providers: registration and the WMI requests a
// registered device answers.
//
// A device that provides WMI data points DEVICE_OBJECT.WmiLibInfo at its
// WMILIB_CONTEXT (what its system-control dispatch hands WmiSystemControl
// on Windows) and calls IoWMIRegistrationControl(device, REGISTER). The
// kernel then asks QueryWmiRegInfo for the device's instance base name,
// registry path and MOF resource, and from then on sends the device the
// queries, sets and methods of the GUIDs in its list. Each GUID has
// InstanceCount instances named "<base>_<i>" (i from 0).
//
// Callbacks run at PASSIVE_LEVEL on a thread bound to the host, without any
// kernel lock held, and end with WmiCompleteRequest (the status and the
// bytes used, or for STATUS_BUFFER_TOO_SMALL the bytes needed), which the
// kernel reads once the callback returns; the request is the `irp` they
// were given. A callback may run on several threads at once.
//
// UPDATE_GUIDS asks the device again (its GUID list, instance counts or
// names changed); DEREGISTER waits for the device's callbacks under way and
// no new one starts, so the device may go once it returns.
//
// The MOF text a provider names is found among the image resources the
// loader recorded for the provider's registry path (the service key):
// IoAddImageResourceSim. The stand-in carries MOF source text where
// Windows carries the compiled binary form.
#pragma once

#include <string>
#include <string_view>

#include "kernel/ntddk.h"

#define WMIREG_ACTION_REGISTER     1
#define WMIREG_ACTION_DEREGISTER   2
#define WMIREG_ACTION_REREGISTER   3
#define WMIREG_ACTION_UPDATE_GUIDS 4

#define WMIREG_FLAG_INSTANCE_BASENAME 0x00000008

using LPCGUID = const GUID*;

struct WMIGUIDREGINFO {
    LPCGUID Guid;
    ULONG InstanceCount;
    ULONG Flags;
};
using PWMIGUIDREGINFO = WMIGUIDREGINFO*;

// The instance base name and MOF resource name are filled into the
// caller's strings (which the provider points at text it keeps alive while
// registered); *registryPath at the provider's service key.
using PWMI_QUERY_REGINFO = NTSTATUS (*)(PDEVICE_OBJECT device, PULONG regFlags, PUNICODE_STRING instanceName,
                                        PUNICODE_STRING* registryPath, PUNICODE_STRING mofResourceName,
                                        PDEVICE_OBJECT* pdo);
// All instances (instanceIndex 0, instanceCount of the GUID) or one. Each
// instance's data starts on a multiple of 8 of the buffer; its length goes
// into instanceLengthArray.
using PWMI_QUERY_DATABLOCK = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                                          ULONG instanceCount, PULONG instanceLengthArray, ULONG bufferAvail,
                                          PUCHAR buffer);
using PWMI_SET_DATABLOCK = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                                        ULONG bufferSize, PUCHAR buffer);
// In- and out-parameters share the buffer (outBufferSize bytes, at least
// inBufferSize).
using PWMI_EXECUTE_METHOD = NTSTATUS (*)(PDEVICE_OBJECT device, PIRP irp, ULONG guidIndex, ULONG instanceIndex,
                                         ULONG methodId, ULONG inBufferSize, ULONG outBufferSize, PUCHAR buffer);

struct WMILIB_CONTEXT {
    ULONG GuidCount;
    PWMIGUIDREGINFO GuidList;
    PWMI_QUERY_REGINFO QueryWmiRegInfo;
    PWMI_QUERY_DATABLOCK QueryWmiDataBlock;
    PWMI_SET_DATABLOCK SetWmiDataBlock;      // null: every set is STATUS_WMI_READ_ONLY
    PWMI_EXECUTE_METHOD ExecuteWmiMethod;    // null: STATUS_INVALID_DEVICE_REQUEST
};
using PWMILIB_CONTEXT = WMILIB_CONTEXT*;

// STATUS_INVALID_PARAMETER without a device or its WMILIB context (register)
// or for an unknown action; STATUS_OBJECT_NAME_COLLISION when registered
// already; STATUS_INVALID_DEVICE_REQUEST for an update or deregistration of
// a device that is not registered; the failure of QueryWmiRegInfo.
NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT device, ULONG action);
// The callback's answer: status, and the bytes it used (or needs).
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT device, PIRP irp, NTSTATUS status, ULONG bufferUsed,
                            CCHAR priorityBoost);

// The loader's record of a resource in a driver's image, by the driver's
// service key (its registry path) and the resource's name.
void IoAddImageResourceSim(std::u16string_view registryPath, std::u16string_view resourceName, std::string text);
