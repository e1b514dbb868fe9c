// The host side of the programs' win32 calls, served by labd: libraries,
// version, files, ini files, privileges, the device list, the HBA API, the
// QLogic library and the adapter report "win32.HbaReport". Each handler acts
// on the HostWin32 that the calling host's binding carries (lab/hosts/host_win32.h).
#pragma once

namespace lab {

void RegisterWin32Calls();
// The volumes and disk controls, the iSCSI discovery library and the
// process list (lab/daemon/volume_calls.cpp); RegisterWin32Calls registers
// them too.
void RegisterVolumeCalls();

}  // namespace lab
