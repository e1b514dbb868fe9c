// The SCSI address of a device, as the port driver answers
// IOCTL_SCSI_GET_ADDRESS: shared by the kernel's and the programs' side.
#pragma once

#include "nt/ntdef.h"

#define IOCTL_SCSI_GET_ADDRESS 0x00041018u

struct SCSI_ADDRESS {
    ULONG Length;      // 8
    UCHAR PortNumber;
    UCHAR PathId;      // bus
    UCHAR TargetId;
    UCHAR Lun;
};
using PSCSI_ADDRESS = SCSI_ADDRESS*;
static_assert(sizeof(SCSI_ADDRESS) == 8, "the SCSI address record is 8 bytes");
