// The host's volumes and disks as programs reach them: the volume scan
// (FindFirstVolumeW and its family), a volume's mount paths, the drive
// type, and two device controls sent to a volume or a physical disk opened
// with CreateFileW: IOCTL_SCSI_GET_ADDRESS and
// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS.
//
// Each call acts on the host of the calling thread (or the host named by
// LAB_HOST over labd's socket); see channel/channel.h. No call throws;
// failures set the thread's last error and return the documented value.
//
// The host's volumes are named by their GUID paths
// ("\\?\Volume{...}\", with the trailing backslash); CreateFileW opens a
// volume by that path without its trailing backslash, and a disk by
// "\\.\PhysicalDrive<n>", a SCSI port by "\\.\Scsi<n>:"; other names
// are files (winbase.h).
#pragma once

#include "nt/ntddscsi.h"
#include "win32/winbase.h"

// ---------------------------------------------------------------- volume scan

// The first volume's GUID path, with a handle for the rest of the scan;
// INVALID_HANDLE_VALUE with ERROR_NO_MORE_FILES when the host has none.
// A name that does not fit bufferLength characters (with its terminator)
// gives ERROR_FILENAME_EXCED_RANGE.
HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD bufferLength);
// FALSE with ERROR_NO_MORE_FILES after the last volume.
BOOL FindNextVolumeW(HANDLE findVolume, LPWSTR volumeName, DWORD bufferLength);
BOOL FindVolumeClose(HANDLE findVolume);

// The volume's mount paths ("E:\", "C:\mnt\logs\") as a sequence of
// terminated texts ended by an empty text, in the order the host keeps
// them. *returnLength is the characters written, or those needed when the
// buffer is too small (FALSE, ERROR_MORE_DATA). An unknown volume gives
// ERROR_FILE_NOT_FOUND. Also exported by "kernel32.dll".
BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR volumePathNames, DWORD bufferLength,
                                      LPDWORD returnLength);
using GetVolumePathNamesForVolumeNameWFunc = BOOL (*)(LPCWSTR, LPWSTR, DWORD, LPDWORD);

#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6
// The type of the volume at a GUID path or mount path; DRIVE_NO_ROOT_DIR
// for a path that names no volume.
UINT GetDriveTypeW(LPCWSTR rootPathName);

// ---------------------------------------------------------------- devices

#define FILE_FLAG_OVERLAPPED 0x40000000u

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// CreateFileW (winbase.h) opens a volume or a physical disk of the host
// (see the top) with OPEN_EXISTING; closed with CloseHandle.
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND for a device the host
// does not have.

// Sends a control code to an open device and waits for it (an overlapped
// handle is served at once; the OVERLAPPED may be null). The device's
// answer is copied into the output buffer; *bytesReturned is the bytes
// copied. An output buffer too small for the answer gives
// ERROR_INSUFFICIENT_BUFFER (nothing copied) or, for the disk extents,
// ERROR_MORE_DATA with as much as fits. A control the device does not
// serve gives ERROR_INVALID_FUNCTION.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                     DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// IOCTL_SCSI_GET_ADDRESS (nt/ntddscsi.h) answers the SCSI address of a
// disk, or of the one disk under a volume; a volume that spans disks does
// not answer it (ERROR_INVALID_FUNCTION).
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS 0x00560000u

// A SCSI port's control device "\\.\Scsi<n>:" (n a port number the host
// has) serves IOCTL_SCSI_RESCAN_BUS: the port reports again the devices
// behind it, the host's device tree and MPIO take in what is there now.
// A disk serves IOCTL_STORAGE_FIND_NEW_DEVICES: the disk class looks for
// disks it has not taken yet (MPIO's disks among them). Neither takes nor
// gives data.
#ifndef IOCTL_SCSI_RESCAN_BUS
#define IOCTL_SCSI_RESCAN_BUS 0x0004101Cu
#endif
#define IOCTL_STORAGE_FIND_NEW_DEVICES 0x002D4818u

struct DISK_EXTENT {
    DWORD DiskNumber;
    DWORD Reserved;  // alignment
    int64_t StartingOffset;
    int64_t ExtentLength;
};
static_assert(sizeof(DISK_EXTENT) == 24);

// The disks a volume lies on, one extent per piece, in the volume's order.
struct VOLUME_DISK_EXTENTS {
    DWORD NumberOfDiskExtents;
    DWORD Reserved;  // alignment
    DISK_EXTENT Extents[1];
};
using PVOLUME_DISK_EXTENTS = VOLUME_DISK_EXTENTS*;
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);
