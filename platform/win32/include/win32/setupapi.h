// The SetupAPI device list, the part the programs use to find a device by
// its hardware IDs: a device-information set of the host's devices chosen
// by setup class and enumerator, walked by index, with each device's
// hardware-ID property (a multi-string).
#pragma once

#include "win32/winbase.h"

using HDEVINFO = PVOID;
using HWND = PVOID;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002

// Devices whose instance ID is the enumerator or lies under it ("Root\MPIO"
// takes "ROOT\MPIO\0000"), compared without regard to case; a null
// enumerator takes every device. Without DIGCF_ALLCLASSES only devices of
// classGuid. INVALID_HANDLE_VALUE on failure.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
// FALSE with ERROR_NO_MORE_ITEMS past the last device; cbSize must be
// sizeof(SP_DEVINFO_DATA) (ERROR_INVALID_PARAMETER otherwise).
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA data);
// SPDRP_HARDWAREID: REG_MULTI_SZ. FALSE with ERROR_INSUFFICIENT_BUFFER and
// *requiredSize when the buffer is short; ERROR_INVALID_DATA when the
// device lacks the property.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD propertyRegDataType,
                                       PBYTE propertyBuffer, DWORD propertyBufferSize, PDWORD requiredSize);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
