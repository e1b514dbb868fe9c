// SCSI declarations shared by MPIO, the port side of path devices and the
// driver: the request block, its status and function codes, operation
// codes and CDB helpers, fixed-format sense data, the pass-through records
// with their control codes, and the SCSI address.
//
// The pass-through records and the SCSI address cross the boundary between
// the driver and the port in the 32-bit Windows layout: they are
// pointer-free here (the direct form carries a 32-bit buffer handle, see
// mpio/handle32.h) and their sizes are checked below. The request block
// stays in memory of one process and keeps natural pointers.
#pragma once

#include "nt/ntddscsi.h"
#include "nt/ntdef.h"

// ---------------------------------------------------------------- SRB status

#define SRB_STATUS_PENDING                0x00
#define SRB_STATUS_SUCCESS                0x01
#define SRB_STATUS_ABORTED                0x02
#define SRB_STATUS_ABORT_FAILED           0x03
#define SRB_STATUS_ERROR                  0x04
#define SRB_STATUS_BUSY                   0x05
#define SRB_STATUS_INVALID_REQUEST        0x06
#define SRB_STATUS_INVALID_PATH_ID        0x07
#define SRB_STATUS_NO_DEVICE              0x08
#define SRB_STATUS_TIMEOUT                0x09
#define SRB_STATUS_SELECTION_TIMEOUT      0x0A
#define SRB_STATUS_COMMAND_TIMEOUT        0x0B
#define SRB_STATUS_MESSAGE_REJECTED       0x0D
#define SRB_STATUS_BUS_RESET              0x0E
#define SRB_STATUS_PARITY_ERROR           0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED   0x10
#define SRB_STATUS_NO_HBA                 0x11
#define SRB_STATUS_DATA_OVERRUN           0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE    0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH   0x15
#define SRB_STATUS_REQUEST_FLUSHED        0x16
#define SRB_STATUS_INVALID_LUN            0x20
#define SRB_STATUS_INVALID_TARGET_ID      0x21
#define SRB_STATUS_BAD_FUNCTION           0x22
#define SRB_STATUS_ERROR_RECOVERY         0x23
#define SRB_STATUS_NOT_POWERED            0x24
// Flag bits over the status code.
#define SRB_STATUS_QUEUE_FROZEN           0x40
#define SRB_STATUS_AUTOSENSE_VALID        0x80
#define SRB_STATUS(status) ((status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN))

// ---------------------------------------------------------------- SRB function

#define SRB_FUNCTION_EXECUTE_SCSI      0x00
#define SRB_FUNCTION_CLAIM_DEVICE      0x01
#define SRB_FUNCTION_IO_CONTROL        0x02
#define SRB_FUNCTION_RECEIVE_EVENT     0x03
#define SRB_FUNCTION_RELEASE_QUEUE     0x04
#define SRB_FUNCTION_ATTACH_DEVICE     0x05
#define SRB_FUNCTION_RELEASE_DEVICE    0x06
#define SRB_FUNCTION_SHUTDOWN          0x07
#define SRB_FUNCTION_FLUSH             0x08
#define SRB_FUNCTION_ABORT_COMMAND     0x10
#define SRB_FUNCTION_RELEASE_RECOVERY  0x11
#define SRB_FUNCTION_RESET_BUS         0x12
#define SRB_FUNCTION_RESET_DEVICE      0x13
#define SRB_FUNCTION_TERMINATE_IO      0x14
#define SRB_FUNCTION_FLUSH_QUEUE       0x15
#define SRB_FUNCTION_REMOVE_DEVICE     0x16
#define SRB_FUNCTION_LOCK_QUEUE        0x18
#define SRB_FUNCTION_UNLOCK_QUEUE      0x19
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20

// ---------------------------------------------------------------- SRB flags

#define SRB_FLAGS_QUEUE_ACTION_ENABLE     0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT      0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER  0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE     0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE       0x00000020
#define SRB_FLAGS_DATA_IN                 0x00000040
#define SRB_FLAGS_DATA_OUT                0x00000080
#define SRB_FLAGS_NO_DATA_TRANSFER        0x00000000
#define SRB_FLAGS_UNSPECIFIED_DIRECTION   (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE         0x00000100
#define SRB_FLAGS_NO_KEEP_AWAKE           0x00010000

// ---------------------------------------------------------------- SCSI status

#define SCSISTAT_GOOD                  0x00
#define SCSISTAT_CHECK_CONDITION       0x02
#define SCSISTAT_CONDITION_MET         0x04
#define SCSISTAT_BUSY                  0x08
#define SCSISTAT_INTERMEDIATE          0x10
#define SCSISTAT_INTERMEDIATE_COND_MET 0x14
#define SCSISTAT_RESERVATION_CONFLICT  0x18
#define SCSISTAT_COMMAND_TERMINATED    0x22
#define SCSISTAT_QUEUE_FULL            0x28

// ---------------------------------------------------------------- operation codes

#define SCSIOP_TEST_UNIT_READY         0x00
#define SCSIOP_REQUEST_SENSE           0x03
#define SCSIOP_READ6                   0x08
#define SCSIOP_WRITE6                  0x0A
#define SCSIOP_INQUIRY                 0x12
#define SCSIOP_MODE_SELECT             0x15
#define SCSIOP_RESERVE_UNIT            0x16
#define SCSIOP_RELEASE_UNIT            0x17
#define SCSIOP_MODE_SENSE              0x1A
#define SCSIOP_START_STOP_UNIT         0x1B
#define SCSIOP_MEDIUM_REMOVAL          0x1E
#define SCSIOP_READ_CAPACITY           0x25
#define SCSIOP_READ                    0x28
#define SCSIOP_WRITE                   0x2A
#define SCSIOP_WRITE_VERIFY            0x2E
#define SCSIOP_VERIFY                  0x2F
#define SCSIOP_SYNCHRONIZE_CACHE       0x35
#define SCSIOP_MODE_SELECT10           0x55
#define SCSIOP_MODE_SENSE10            0x5A
#define SCSIOP_PERSISTENT_RESERVE_IN   0x5E
#define SCSIOP_PERSISTENT_RESERVE_OUT  0x5F
#define SCSIOP_READ16                  0x88
#define SCSIOP_WRITE16                 0x8A
#define SCSIOP_WRITE_VERIFY16          0x8E
#define SCSIOP_SERVICE_ACTION_IN16     0x9E
#define SCSIOP_REPORT_LUNS             0xA0
#define SCSIOP_MAINTENANCE_IN          0xA3
#define SCSIOP_READ12                  0xA8
#define SCSIOP_WRITE12                 0xAA
// Service actions.
#define SERVICE_ACTION_READ_CAPACITY16       0x10
#define SERVICE_ACTION_REPORT_TARGET_PORT_GROUPS 0x0A

// Persistent reservation service actions and the type the driver uses.
#define RESERVATION_ACTION_READ_KEYS         0x00
#define RESERVATION_ACTION_READ_RESERVATIONS 0x01
#define RESERVATION_ACTION_REGISTER          0x00
#define RESERVATION_ACTION_RESERVE           0x01
#define RESERVATION_ACTION_RELEASE           0x02
#define RESERVATION_ACTION_CLEAR             0x03
#define RESERVATION_ACTION_PREEMPT           0x04
#define RESERVATION_ACTION_PREEMPT_ABORT     0x05
#define RESERVATION_ACTION_REGISTER_IGNORE_EXISTING 0x06
#define RESERVATION_TYPE_EXCLUSIVE_REGISTRANTS 0x06

// ---------------------------------------------------------------- sense keys and codes

#define SCSI_SENSE_NO_SENSE        0x00
#define SCSI_SENSE_RECOVERED_ERROR 0x01
#define SCSI_SENSE_NOT_READY       0x02
#define SCSI_SENSE_MEDIUM_ERROR    0x03
#define SCSI_SENSE_HARDWARE_ERROR  0x04
#define SCSI_SENSE_ILLEGAL_REQUEST 0x05
#define SCSI_SENSE_UNIT_ATTENTION  0x06
#define SCSI_SENSE_DATA_PROTECT    0x07
#define SCSI_SENSE_BLANK_CHECK     0x08
#define SCSI_SENSE_UNIQUE          0x09
#define SCSI_SENSE_COPY_ABORTED    0x0A
#define SCSI_SENSE_ABORTED_COMMAND 0x0B
#define SCSI_SENSE_EQUAL           0x0C
#define SCSI_SENSE_VOL_OVERFLOW    0x0D
#define SCSI_SENSE_MISCOMPARE      0x0E

#define SCSI_ADSENSE_LUN_NOT_READY        0x04
#define SCSI_ADSENSE_PARAMETER_LIST_LENGTH 0x1A
#define SCSI_ADSENSE_ILLEGAL_COMMAND      0x20
#define SCSI_ADSENSE_ILLEGAL_BLOCK        0x21
#define SCSI_ADSENSE_INVALID_CDB          0x24
#define SCSI_ADSENSE_INVALID_LUN          0x25
#define SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST 0x26
#define SCSI_ADSENSE_BUS_RESET            0x29
#define SCSI_ADSENSE_PARAMETERS_CHANGED   0x2A

// ---------------------------------------------------------------- fixed-format sense data

// 18 bytes, response code 0x70 (current) or 0x71 (deferred) in bits 6-0
// of byte 0, bit 7 "information valid". Plain bytes with accessors, so
// that the layout does not hang on bit-field order.
struct SENSE_DATA {
    UCHAR ErrorCode;          // bit 7 Valid, bits 6-0 response code
    UCHAR SegmentNumber;
    UCHAR SenseKeyByte;       // bits 3-0 sense key; bit 5 ILI, bit 6 EOM, bit 7 filemark
    UCHAR Information[4];
    UCHAR AdditionalSenseLength;
    UCHAR CommandSpecificInformation[4];
    UCHAR AdditionalSenseCode;
    UCHAR AdditionalSenseCodeQualifier;
    UCHAR FieldReplaceableUnitCode;
    UCHAR SenseKeySpecific[3];
};
using PSENSE_DATA = SENSE_DATA*;
static_assert(sizeof(SENSE_DATA) == 18, "fixed-format sense data is 18 bytes");
#define SENSE_BUFFER_SIZE 18

inline UCHAR SenseKeyOf(const SENSE_DATA* s) { return s->SenseKeyByte & 0x0F; }
inline void SetSenseKey(SENSE_DATA* s, UCHAR key) { s->SenseKeyByte = (s->SenseKeyByte & 0xF0) | (key & 0x0F); }
// Fills a current, fixed-format sense record.
inline void BuildFixedSense(SENSE_DATA* s, UCHAR key, UCHAR asc, UCHAR ascq) {
    *s = SENSE_DATA{};
    s->ErrorCode = 0x70;
    SetSenseKey(s, key);
    s->AdditionalSenseLength = 10;
    s->AdditionalSenseCode = asc;
    s->AdditionalSenseCodeQualifier = ascq;
}

// ---------------------------------------------------------------- the request block

struct _SCSI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;        // seconds
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;     // the IRP
    PVOID SrbExtension;
    ULONG InternalStatus;      // also the queue sort key
    UCHAR Cdb[16];
};
using SCSI_REQUEST_BLOCK = _SCSI_REQUEST_BLOCK;
using PSCSI_REQUEST_BLOCK = _SCSI_REQUEST_BLOCK*;
#define SCSI_REQUEST_BLOCK_SIZE sizeof(SCSI_REQUEST_BLOCK)

// ---------------------------------------------------------------- CDB helpers

inline void CdbPutBe16(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v >> 8);
    p[1] = static_cast<UCHAR>(v);
}
inline void CdbPutBe32(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v >> 24);
    p[1] = static_cast<UCHAR>(v >> 16);
    p[2] = static_cast<UCHAR>(v >> 8);
    p[3] = static_cast<UCHAR>(v);
}
inline void CdbPutBe64(UCHAR* p, ULONGLONG v) {
    CdbPutBe32(p, static_cast<ULONG>(v >> 32));
    CdbPutBe32(p + 4, static_cast<ULONG>(v));
}
inline ULONG CdbGetBe16(const UCHAR* p) { return (ULONG(p[0]) << 8) | p[1]; }
inline ULONG CdbGetBe32(const UCHAR* p) {
    return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | p[3];
}
inline ULONGLONG CdbGetBe64(const UCHAR* p) { return (ULONGLONG(CdbGetBe32(p)) << 32) | CdbGetBe32(p + 4); }

// Length of the CDB of an operation code, by its group (0 for the
// reserved and vendor-specific groups).
inline UCHAR CdbLengthOf(UCHAR opcode) {
    switch (opcode >> 5) {
    case 0: return 6;
    case 1: case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 0;
    }
}

// The plain reads and writes, in their 6-, 10-, 12- and 16-byte forms.
inline bool CdbIsRead(UCHAR opcode) {
    return opcode == SCSIOP_READ6 || opcode == SCSIOP_READ || opcode == SCSIOP_READ12 || opcode == SCSIOP_READ16;
}
inline bool CdbIsWrite(UCHAR opcode) {
    return opcode == SCSIOP_WRITE6 || opcode == SCSIOP_WRITE || opcode == SCSIOP_WRITE12 || opcode == SCSIOP_WRITE16;
}

// The first logical block a READ, WRITE or VERIFY CDB addresses (21 bits in
// the 6-byte form); 0 for other operation codes.
inline ULONGLONG CdbLogicalBlock(const UCHAR* cdb) {
    switch (cdb[0]) {
    case SCSIOP_READ6: case SCSIOP_WRITE6:
        return (ULONGLONG(cdb[1] & 0x1F) << 16) | CdbGetBe16(cdb + 2);
    case SCSIOP_READ: case SCSIOP_WRITE: case SCSIOP_WRITE_VERIFY: case SCSIOP_VERIFY:
    case SCSIOP_READ12: case SCSIOP_WRITE12:
        return CdbGetBe32(cdb + 2);
    case SCSIOP_READ16: case SCSIOP_WRITE16: case SCSIOP_WRITE_VERIFY16:
        return CdbGetBe64(cdb + 2);
    default:
        return 0;
    }
}

// Number of blocks a READ or WRITE CDB asks for, with the 6-byte form's
// 0 meaning 256; 0 for other operation codes.
inline ULONG CdbTransferBlocks(const UCHAR* cdb) {
    switch (cdb[0]) {
    case SCSIOP_READ6: case SCSIOP_WRITE6:
        return cdb[4] == 0 ? 256u : cdb[4];
    case SCSIOP_READ: case SCSIOP_WRITE: case SCSIOP_WRITE_VERIFY: case SCSIOP_VERIFY:
        return CdbGetBe16(cdb + 7);
    case SCSIOP_READ12: case SCSIOP_WRITE12:
        return CdbGetBe32(cdb + 6);
    case SCSIOP_READ16: case SCSIOP_WRITE16: case SCSIOP_WRITE_VERIFY16:
        return CdbGetBe32(cdb + 10);
    default:
        return 0;
    }
}

// ---------------------------------------------------------------- SCSI address

#define IOCTL_SCSI_BASE 0x00000004
#define IOCTL_SCSI_PASS_THROUGH        0x0004D004u
#define IOCTL_SCSI_MINIPORT            0x0004D008u
#define IOCTL_SCSI_GET_INQUIRY_DATA    0x0004100Cu
#define IOCTL_SCSI_GET_CAPABILITIES    0x00041010u
#define IOCTL_SCSI_PASS_THROUGH_DIRECT 0x0004D014u
#define IOCTL_SCSI_RESCAN_BUS          0x0004101Cu
#define IOCTL_STORAGE_RESET_BUS        0x002D5000u
#define IOCTL_STORAGE_BREAK_RESERVATION 0x002D5014u

// SCSI_ADDRESS and IOCTL_SCSI_GET_ADDRESS: nt/ntddscsi.h.

// ---------------------------------------------------------------- pass-through

#define SCSI_IOCTL_DATA_OUT          0
#define SCSI_IOCTL_DATA_IN           1
#define SCSI_IOCTL_DATA_UNSPECIFIED  2

// IOCTL_SCSI_PASS_THROUGH: the header, then (at the offsets it names,
// counted from its start) the sense area and the data, all in one buffer
// that carries the command down and the answer back.
struct SCSI_PASS_THROUGH {
    USHORT Length;            // sizeof(SCSI_PASS_THROUGH): 44
    UCHAR ScsiStatus;         // returned
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;             // SCSI_IOCTL_DATA_*
    UCHAR Reserved[3];
    ULONG DataTransferLength; // in: asked; out: moved
    ULONG TimeOutValue;       // seconds
    ULONG DataBufferOffset;   // from the start of this header
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
};
using PSCSI_PASS_THROUGH = SCSI_PASS_THROUGH*;
static_assert(sizeof(SCSI_PASS_THROUGH) == 44, "the 32-bit pass-through header is 44 bytes");
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12 && offsetof(SCSI_PASS_THROUGH, Cdb) == 28,
              "pass-through header layout");

// IOCTL_SCSI_PASS_THROUGH_DIRECT: as above, except that the data lives in a
// separate buffer, named at offset 20 by its 32-bit handle (mpio/handle32.h).
struct SCSI_PASS_THROUGH_DIRECT {
    USHORT Length;            // 44
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    UCHAR DataIn;
    UCHAR Reserved[3];
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG DataBuffer;         // 32-bit handle of the data buffer
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
};
using PSCSI_PASS_THROUGH_DIRECT = SCSI_PASS_THROUGH_DIRECT*;
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44, "the 32-bit direct pass-through header is 44 bytes");
