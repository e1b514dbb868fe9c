// Driver update for the devices with a hardware ID.
#pragma once

#include "win32/setupapi.h"

#define INSTALLFLAG_FORCE 0x00000001

// Installs the INF's driver for every device of the host that carries the
// hardware ID (without regard to case): copies the INF into the driver
// store, carries out its install section and its services section, and
// binds each device to the driver. A device whose driver can start at once
// starts; otherwise *rebootRequired becomes TRUE. Errors:
// ERROR_FILE_NOT_FOUND (the INF), ERROR_NO_SUCH_DEVINST (no device has the
// ID), ERROR_NO_MORE_ITEMS (the INF has no driver for the ID, or, without
// INSTALLFLAG_FORCE, the devices have this INF's driver already), or the
// first failure of the install.
using PBOOL = BOOL*;
BOOL UpdateDriverForPlugAndPlayDevicesW(HWND parent, LPCWSTR hardwareId, LPCWSTR fullInfPath, DWORD installFlags,
                                        PBOOL rebootRequired);
