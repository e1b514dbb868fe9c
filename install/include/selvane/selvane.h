// Selvane: puts the multipath components on a host and takes them off.
//
// On Windows 6.x the MPIO framework is the operating system's optional
// feature MultipathIo (turned on and off with the system's feature tool);
// on 5.x it is the MPIO driver package of mpio.inf (the adapter filter and
// bus driver) and mpdev.inf (the multi-path disk driver). On both, the
// device-specific module Zantor is installed from zantor.inf as the root
// device "ROOT\ZANTOR". An older package's module ("ROOT\VREXDSM",
// vrexdsm.inf) can be removed.
//
// Every step prints its progress to standard output, with a turning
// indicator drawn by a progress thread. One install or uninstall runs at a
// time in a process. A needed restart is never carried out here: it is
// reported through the caller's restart flag (which a successful call sets
// to 1 when needed and never clears), and Reboot() carries it out.
#pragma once

#include <cstdint>

#include "win32/winbase.h"

using HWND = PVOID;

extern "C" {

// 0 on success, else the failing step's Windows error code. infDirectory:
// where mpio.inf, zantor.inf and mpdev.inf are (null or empty: the current
// directory).
INT InstallW(HWND owner, LPCWSTR infDirectory, INT* restartNeeded);
// As InstallW with the directory as UTF-8 text; 5 when its wide copy can't
// be made.
INT InstallA(HWND owner, LPCSTR infDirectory, INT* restartNeeded);
// Removes Zantor (legacy: the older module instead) and with `all` the MPIO
// components as well (`force`: on 5.x even while supported devices remain).
// 0 on success; 1 when a step failed; a Windows error code when a path
// can't be built.
INT UninstallW(HWND owner, LPCWSTR infDirectory, INT legacy, INT all, INT force, INT* restartNeeded);
INT UninstallA(HWND owner, LPCSTR infDirectory, INT legacy, INT all, INT force, INT* restartNeeded);
// 1 when no device under "Root\MPIO" carries the component's hardware ID,
// else 0; each prints "DONE\n" (found) or "Not Found\n".
INT LegacyDriversRemoved();
INT NewDriversRemoved();
INT MpioDriversRemoved();
// Non-zero when the restart of the host was requested.
INT Reboot();

}  // extern "C"
