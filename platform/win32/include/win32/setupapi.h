// SetupAPI: device-information sets over the host's device tree, the device
// properties the installers read and write, the class installer's requests,
// INF files (a strict subset of the format, below) and the driver store.
//
// Each call acts on the host of the calling thread (or the host named by
// LAB_HOST over labd's socket); see channel/channel.h. The calls never throw.
//
// A set is a snapshot of the host's devices taken when it is built; a
// device created in a set (SetupDiCreateDeviceInfoW) exists only there
// until DIF_REGISTERDEVICE puts it in the tree. SP_DEVINFO_DATA.DevInst is
// the device's node in the tree (CM_Get_DevNode_Status takes it), 0 for a
// device not yet registered.
//
// INF files: "[section]" headers; "key = value" and plain lines; fields
// separated by commas, a field in double quotes kept whole; ';' begins a
// comment outside quotes; %name% replaced from [Strings]; section and key
// names compared without regard to case. What an INF installs:
// [Version] Class and ClassGuid; [Manufacturer] lines naming a models
// section, whose lines "desc = install-section, hardware-id..." give the
// driver for each ID; an install section's AddReg, DelReg and CopyFiles
// (each a list of section names); [DestinationDirs] with DefaultDestDir
// (12: System32\drivers, 10: the Windows folder, 11: System32); a services
// section's "AddService = name, flags, service-install-section" (its
// ServiceType, StartType, ErrorControl and ServiceBinary) and
// "DelService = name". Registry lines: root (HKLM only), subkey, value
// name, flags, data: flags 0 REG_SZ, 0x00010001 REG_DWORD, 0x00010000
// REG_MULTI_SZ, 0x00010008 a string appended to a multi-string (once),
// 0x00020000 REG_EXPAND_SZ; DelReg flags 0 delete the value (a line with
// only the subkey deletes the key) and 0x00018002 delete one string of a
// multi-string (Windows 5.0 passes such a line over: its installers do it
// themselves). A line that does not fit these forms fails the install
// with ERROR_INVALID_DATA (13).
#pragma once

#include "registry/winreg.h"
#include "win32/winbase.h"

using HDEVINFO = PVOID;
using HWND = PVOID;
using HINF = PVOID;
using DEVINST = DWORD;
using PUINT = UINT*;
using PINT = INT*;
using UINT_PTR = uintptr_t;

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// SP_DEVICE_INTERFACE_DATA.Flags
#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

// cbSize is sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W); the path runs on
// past the structure's end into the caller's buffer.
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_CONFIGFLAGS 0x0000000A
#define SPDRP_ENUMERATOR_NAME 0x00000016

#define CONFIGFLAG_REINSTALL 0x00000020

#define DICD_GENERATE_ID 0x00000001

// Class-installer requests.
using DI_FUNCTION = UINT;
#define DIF_REMOVE 0x00000005
#define DIF_PROPERTYCHANGE 0x00000012
#define DIF_REGISTERDEVICE 0x00000019

#define DICS_PROPCHANGE 0x00000003
#define DICS_FLAG_GLOBAL 0x00000001
#define DICS_FLAG_CONFIGSPECIFIC 0x00000002
#define DI_REMOVEDEVICE_GLOBAL 0x00000001
#define DIREG_DEV 0x00000001
#define DIREG_DRV 0x00000002

#define DI_NEEDRESTART 0x00000080
#define DI_NEEDREBOOT 0x00000100

struct SP_CLASSINSTALL_HEADER {
    DWORD cbSize;
    DI_FUNCTION InstallFunction;
};
struct SP_REMOVEDEVICE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD Scope;
    DWORD HwProfile;
};
struct SP_PROPCHANGE_PARAMS {
    SP_CLASSINSTALL_HEADER ClassInstallHeader;
    DWORD StateChange;
    DWORD Scope;
    DWORD HwProfile;
};
struct SP_DEVINSTALL_PARAMS_W {
    DWORD cbSize;
    DWORD Flags;
    DWORD FlagsEx;
    HWND hwndParent;
    PVOID InstallMsgHandler;
    PVOID InstallMsgHandlerContext;
    PVOID FileQueue;
    ULONG_PTR ClassInstallReserved;
    DWORD Reserved;
    WCHAR DriverPath[MAX_PATH];
};

// Setup-API errors (their low 16 bits index the system's texts).
#define ERROR_NO_SUCH_DEVINST 0xE000020Bu
#define ERROR_INVALID_CLASS 0xE0000209u
#define ERROR_SECTION_NOT_FOUND 0xE0000102u
#define ERROR_LINE_NOT_FOUND 0xE0000102u
#define ERROR_NO_DRIVER_SELECTED 0xE0000203u
#define ERROR_DEVINFO_NOT_REGISTERED 0xE0000208u
#define ERROR_NO_ASSOCIATED_SERVICE 0xE0000219u
#define ERROR_IN_WOW64 0xE0000235u
#define ERROR_KEY_DOES_NOT_EXIST 0xE0000204u
#define ERROR_DI_DO_DEFAULT 0xE000020Eu
#define ERROR_NO_SUCH_INTERFACE_DEVICE 0xE0000217u
#define ERROR_INVALID_USER_BUFFER 1784u

// ---------------------------------------------------------------- device-information sets

// Devices whose instance ID is the enumerator or lies under it ("Root\MPIO"
// takes "ROOT\MPIO\0000"), compared without regard to case; a null
// enumerator takes every device. Without DIGCF_ALLCLASSES only devices of
// classGuid; with DIGCF_PRESENT only present ones. INVALID_HANDLE_VALUE on
// failure.
// With DIGCF_DEVICEINTERFACE classGuid is an interface class (disk,
// partition, volume, storage port): the set holds the devices that
// registered an interface of it (any class with DIGCF_ALLCLASSES) and
// those interfaces; the enumerator may be a device's instance ID, which
// keeps that device only. DIGCF_PRESENT keeps the active interfaces (of
// present devices). An interface stays registered while its device is
// absent, and goes when it is removed or its device is.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, LPCWSTR enumerator, HWND parent, DWORD flags);
// An empty set for devices of the class (null: any class).
HDEVINFO SetupDiCreateDeviceInfoList(const GUID* classGuid, HWND parent);
// FALSE with ERROR_NO_MORE_ITEMS past the last device; cbSize must be
// sizeof(SP_DEVINFO_DATA) (ERROR_INVALID_PARAMETER otherwise).
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD memberIndex, PSP_DEVINFO_DATA data);
// The set's interfaces of the class (of the one device when given), in
// order; FALSE with ERROR_NO_MORE_ITEMS past the last. cbSize must be
// sizeof(SP_DEVICE_INTERFACE_DATA). Reserved names the interface for the
// calls below.
BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device, const GUID* interfaceClassGuid,
                                 DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA data);
// The interface's device path ("\\?\scsi#disk&ven_...#{guid}") and, when
// devInfoData is given, its device. A short or missing buffer: FALSE with
// ERROR_INSUFFICIENT_BUFFER and *requiredSize in bytes (the structure's
// cbSize field and the path with its null); a cbSize that is not
// sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W): ERROR_INVALID_USER_BUFFER.
BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                      PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize, PDWORD requiredSize,
                                      PSP_DEVINFO_DATA devInfoData);
// Takes the interface's registration off the host; its data gets
// SPINT_REMOVED. ERROR_NO_SUCH_INTERFACE_DEVICE when it is gone already.
BOOL SetupDiRemoveDeviceInterface(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data);
// A new root device in the set: with DICD_GENERATE_ID its instance ID will
// be ROOT\<deviceName>\<next free number>. Not in the tree until
// DIF_REGISTERDEVICE.
BOOL SetupDiCreateDeviceInfoW(HDEVINFO set, LPCWSTR deviceName, const GUID* classGuid, LPCWSTR description,
                              HWND parent, DWORD flags, PSP_DEVINFO_DATA data);
// SPDRP_HARDWAREID (REG_MULTI_SZ), SPDRP_CONFIGFLAGS (REG_DWORD),
// SPDRP_ENUMERATOR_NAME and SPDRP_SERVICE (REG_SZ). FALSE with
// ERROR_INSUFFICIENT_BUFFER and *requiredSize when the buffer is short;
// ERROR_INVALID_DATA when the device lacks the property.
BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD propertyRegDataType,
                                       PBYTE propertyBuffer, DWORD propertyBufferSize, PDWORD requiredSize);
// SPDRP_HARDWAREID (a multi-string with its closing null, else
// ERROR_INVALID_DATA) and SPDRP_CONFIGFLAGS (4 bytes).
BOOL SetupDiSetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, const BYTE* buffer,
                                       DWORD size);
// Instance ID with its null; ERROR_INSUFFICIENT_BUFFER and *requiredSize
// (characters) when short.
BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA data, LPWSTR id, DWORD size, PDWORD requiredSize);
// The parameters the next class-installer request of the device uses.
BOOL SetupDiSetClassInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA data, const SP_CLASSINSTALL_HEADER* params,
                                   DWORD size);
// DIF_REGISTERDEVICE puts a created device in the tree; DIF_REMOVE takes a
// device out of it (a driver it runs stays loaded until the restart:
// DI_NEEDREBOOT); DIF_PROPERTYCHANGE restarts it. Results are kept in the
// device's install parameters.
BOOL SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set, PSP_DEVINFO_DATA data);
BOOL SetupDiRemoveDevice(HDEVINFO set, PSP_DEVINFO_DATA data);
BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA data, SP_DEVINSTALL_PARAMS_W* params);
// The device's driver key (DIREG_DRV) under the class key, where
// "InfPath" names its INF in the driver store. INVALID_HANDLE_VALUE (as an
// HKEY) with ERROR_KEY_DOES_NOT_EXIST when it has no driver.
HKEY SetupDiOpenDevRegKey(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD scope, DWORD hwProfile, DWORD keyType,
                          REGSAM access);
BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);

// ---------------------------------------------------------------- INF files

#define INF_STYLE_WIN4 0x00000002
#define SPINST_REGISTRY 0x00000004
#define SPINST_FILES 0x00000010
#define SP_COPY_FORCE_NEWER 0x00002000
#define SPOST_NONE 0
#define SPOST_PATH 1

struct INFCONTEXT {
    PVOID Inf;
    PVOID CurrentInf;
    UINT Section;
    UINT Line;
};
using PINFCONTEXT = INFCONTEXT*;

// The INF's class name (and GUID). ERROR_FILE_NOT_FOUND when it is not
// there, ERROR_INVALID_CLASS when [Version] names none.
BOOL SetupDiGetINFClassW(LPCWSTR infName, GUID* classGuid, LPWSTR className, DWORD classNameSize,
                         PDWORD requiredSize);
// INVALID_HANDLE_VALUE with the error (and the failing line in
// *errorLine) on failure.
HINF SetupOpenInfFileW(LPCWSTR fileName, LPCWSTR infClass, DWORD infStyle, PUINT errorLine);
void SetupCloseInfFile(HINF inf);
// The line with the key (the section's first line when key is null);
// ERROR_SECTION_NOT_FOUND / ERROR_LINE_NOT_FOUND otherwise.
BOOL SetupFindFirstLineW(HINF inf, LPCWSTR section, LPCWSTR key, PINFCONTEXT context);
// -1 when there is no such section.
LONG SetupGetLineCountW(HINF inf, LPCWSTR section);
BOOL SetupGetLineByIndexW(HINF inf, LPCWSTR section, DWORD index, PINFCONTEXT context);
// The line's value (its fields after the key, joined by commas). With
// context null, the line is found by section and key. The size protocol of
// the string fields: *requiredSize in characters with the null.
BOOL SetupGetLineTextW(PINFCONTEXT context, HINF inf, LPCWSTR section, LPCWSTR key, LPWSTR buffer, DWORD size,
                       PDWORD requiredSize);
// Fields after the key (the key is field 0).
DWORD SetupGetFieldCount(PINFCONTEXT context);
BOOL SetupGetStringFieldW(PINFCONTEXT context, DWORD fieldIndex, LPWSTR buffer, DWORD size, PDWORD requiredSize);
// Decimal, or hexadecimal with 0x; ERROR_INVALID_DATA otherwise.
BOOL SetupGetIntField(PINFCONTEXT context, DWORD fieldIndex, PINT value);

using PSP_FILE_CALLBACK_W = UINT (*)(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2);
#define INVALID_HWND_VALUE (reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))
PVOID SetupInitDefaultQueueCallback(HWND owner);
void SetupTermDefaultQueueCallback(PVOID context);
UINT SetupDefaultQueueCallbackW(PVOID context, UINT notification, UINT_PTR param1, UINT_PTR param2);
// Carries out the section's CopyFiles (flags SPINST_FILES; files from the
// INF's folder) and AddReg/DelReg (SPINST_REGISTRY). The first failure
// ends it with its error.
BOOL SetupInstallFromInfSectionW(HWND owner, HINF inf, LPCWSTR section, UINT flags, HKEY relativeKey,
                                 LPCWSTR sourceRoot, UINT copyFlags, PSP_FILE_CALLBACK_W callback, PVOID context,
                                 HDEVINFO set, PSP_DEVINFO_DATA data);
// AddService and DelService lines, through the service control manager.
// ERROR_SECTION_NOT_FOUND when the section is missing.
BOOL SetupInstallServicesFromInfSectionW(HINF inf, LPCWSTR section, DWORD flags);

// Copies the INF into the driver store (the Windows folder's inf folder) as
// oem<N>.inf; an INF already there (same text) keeps its name. The stored
// name (full path) goes to destination.
BOOL SetupCopyOEMInfW(LPCWSTR sourceInfFileName, LPCWSTR sourceMediaLocation, DWORD sourceMediaType, DWORD copyStyle,
                      LPWSTR destination, DWORD destinationSize, PDWORD requiredSize, LPWSTR* destinationFilePart);
