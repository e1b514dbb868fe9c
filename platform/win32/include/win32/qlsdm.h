// QLogic's SAN device-management library "QLSDM.DLL" as the host offers it.
//
// Programs load it by name and find its functions with GetProcAddress.
// Every port of a QLogic adapter of the host is one instance, numbered from
// 0 in the host's adapter order; an adapter the library does not support
// answers SDOpenDevice with SDM_STATUS_UNSUPPORTED_HBA, and the end of the
// instances with SDM_STATUS_NO_MORE_INSTANCES. An adapter may offer a port
// twice (two instances, the same node and port bytes).
//
// NVRAM: type 1 reads the adapter's parameter image, type 2 its factory
// image, type 3 (SDUpdateNVRam only) writes the parameter image, whose size
// must then be the chip's NVRAM size (256 bytes, or 512 for chip families
// 1 and 2). Variables are read and set in an image the caller holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/ntdef.h"

using SD_UINT32 = uint32_t;

#define SDM_STATUS_OK 0x00000000u
#define SDM_STATUS_INVALID_PARAMETER 0x20000064u
#define SDM_STATUS_INVALID_HANDLE 0x20000065u
#define SDM_STATUS_NVRAM_ACCESS_FAILED 0x2000006Au
#define SDM_STATUS_NO_MORE_INSTANCES 0x2000006Du
#define SDM_STATUS_UNSUPPORTED_HBA 0x20000071u
#define SDM_STATUS_DEVICE_BUSY 0x20000074u

#define SDM_NVRAM_PARAMETERS 1
#define SDM_NVRAM_FACTORY 2
#define SDM_NVRAM_UPDATE 3

#define SDM_VARIABLE_PORT_DOWN_RETRY_COUNT 82
#define SDM_VARIABLE_LINK_DOWN_TIMEOUT 97

struct SD_CHIP_PROPERTY {
    USHORT VendorId;
    USHORT DeviceId;
    USHORT SubVendorId;
    USHORT SubSystemId;
    CHAR SerialNumber[32];
    USHORT ChipModel;
    USHORT ChipRevision;
    ULONG NumberOfPorts;
    CHAR Model[32];
    CHAR FirmwareVersion[32];
    ULONG NvramSize;
    UCHAR Reserved[12];
};
static_assert(offsetof(SD_CHIP_PROPERTY, ChipModel) == 40);
static_assert(sizeof(SD_CHIP_PROPERTY) == 128);

struct SD_DRIVER_PROPERTY {
    CHAR DriverName[32];
    CHAR DriverVersion[32];
    ULONG Reserved[8];
};
static_assert(sizeof(SD_DRIVER_PROPERTY) == 96);

struct SD_NODE_PROPERTY {
    UCHAR NodeWWN[8];
    CHAR SymbolicName[64];
    ULONG NumberOfPorts;
    UCHAR Reserved[52];
};
static_assert(sizeof(SD_NODE_PROPERTY) == 128);

struct SD_PORT_PROPERTY {
    UCHAR PortWWN[8];
    UCHAR PortId[3];  // the port's 24-bit FC address, most significant byte first
    UCHAR PortType;
    ULONG PortState;
    ULONG LinkSpeed;
    CHAR OSDeviceName[64];
    UCHAR Reserved[44];
};
static_assert(sizeof(SD_PORT_PROPERTY) == 128);

// Entry points (names as GetProcAddress takes them) and their types.
using SDOpenDeviceFunc = SD_UINT32 (*)(SD_UINT32 instance, SD_UINT32* handle);
using SDCloseDeviceFunc = SD_UINT32 (*)(SD_UINT32 handle);
using SDGetHbaDeviceChipPropertyFunc = SD_UINT32 (*)(SD_UINT32 handle, SD_CHIP_PROPERTY* property);
using SDGetHbaDeviceDriverPropertyFunc = SD_UINT32 (*)(SD_UINT32 handle, SD_DRIVER_PROPERTY* property);
using SDGetHbaDeviceNodePropertyFunc = SD_UINT32 (*)(SD_UINT32 handle, SD_NODE_PROPERTY* property);
using SDGetHbaDevicePortPropertyFunc = SD_UINT32 (*)(SD_UINT32 handle, SD_UINT32 port, SD_PORT_PROPERTY* property);
// region: 0. Reads min(size, image size) bytes; the rest of the buffer is
// zeroed.
using SDGetNVRamFunc = SD_UINT32 (*)(SD_UINT32 handle, SD_UINT32 region, SD_UINT32 type, UCHAR* buffer,
                                     SD_UINT32 size);
using SDUpdateNVRamFunc = SD_UINT32 (*)(SD_UINT32 handle, SD_UINT32 region, SD_UINT32 type, UCHAR* buffer,
                                        SD_UINT32 size);
// The variable's value in the image (0 when the variable is unknown).
using SDGetVariableValueFunc = SD_UINT32 (*)(SD_UINT32 handle, UCHAR* image, SD_UINT32 variable);
using SDSetVariableValueFunc = SD_UINT32 (*)(SD_UINT32 handle, UCHAR* image, SD_UINT32 variable, SD_UINT32 value);
// The library's text for a status; valid until the thread's next call.
using SDGetErrorStringFunc = const char* (*)(SD_UINT32 status);
