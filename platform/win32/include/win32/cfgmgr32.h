// The Configuration Manager's view of a device node: its status and
// problem. DevInst is SP_DEVINFO_DATA.DevInst (win32/setupapi.h).
#pragma once

#include "win32/setupapi.h"

using CONFIGRET = DWORD;
#define CR_SUCCESS 0x00000000
#define CR_INVALID_POINTER 0x00000003
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_NO_SUCH_VALUE 0x00000025

#define DN_DRIVER_LOADED 0x00000002
#define DN_STARTED 0x00000008
#define DN_HAS_PROBLEM 0x00000400
#define DN_WILL_BE_REMOVED 0x00040000

#define CM_PROB_FAILED_START 0x0000000A
#define CM_PROB_NEED_RESTART 0x0000000E
#define CM_PROB_FAILED_ADD 0x0000001F

// CR_NO_SUCH_DEVNODE for a node that is not in the tree or not present (a
// removed device, or one whose hardware is gone). A device whose driver
// waits for the restart reports DN_HAS_PROBLEM with CM_PROB_NEED_RESTART;
// one the restart takes away, DN_WILL_BE_REMOVED.
CONFIGRET CM_Get_DevNode_Status(PULONG status, PULONG problemNumber, DEVINST devInst, ULONG flags);
