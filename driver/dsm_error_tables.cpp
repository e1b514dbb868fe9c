// Zantor: the two constant tables of error interpretation.
//
// The sense table is searched from its first row for the error key (SCSI
// status, sense key, ASC, ASCQ); the SRB-status table is indexed by the SRB
// status with its queue-frozen and autosense-valid bits masked off. Each
// row names the action, the event and the EventLogLevel from which the
// event is written; an event id of 0 writes nothing.
#include "dsm_error.h"

const DSM_SENSE_ROW DsmSenseTable[DSM_SENSE_ROWS] = {
    // key, level, event, action
    // UNIT ATTENTION 29/00: power on or reset
    {0x02062900u, 3, EVT_SENSE_LUN_RESET, UnconditionalRetry},
    // ABORTED COMMAND 2F/00: cleared by another initiator
    {0x020B2F00u, 1, EVT_SENSE_COMMAND_ABORTED, UnconditionalRetry},
    // UNIT ATTENTION 2A/03: reservations preempted
    {0x02062A03u, 2, EVT_SENSE_RESERVATIONS_PREEMPTED, UnconditionalRetry},
    // UNIT ATTENTION 2A/04: reservations released
    {0x02062A04u, 2, EVT_SENSE_RESERVATIONS_RELEASED, UnconditionalRetry},
    // UNIT ATTENTION 2A/05: registrations preempted
    {0x02062A05u, 2, EVT_SENSE_REGISTRATIONS_PREEMPTED, UnconditionalRetry},
    // UNIT ATTENTION 2A/06: asymmetric access state changed
    {0x02062A06u, 2, EVT_SENSE_ALUA_STATE_CHANGED, UnconditionalRetry},
    // UNIT ATTENTION 2A/07: implicit transition failed
    {0x02062A07u, 2, EVT_SENSE_ALUA_TRANSITION_FAILED, UnconditionalRetry},
    // GOOD
    {0x00000000u, 0, 0, DoNothing},
    // ILLEGAL REQUEST 0C/A0: hard write error
    {0x02050CA0u, 1, EVT_SENSE_HARD_WRITE_ERROR, RetryIt},
    // ILLEGAL REQUEST 20/00: invalid operation code
    {0x02052000u, 1, EVT_SENSE_INVALID_OPCODE, DoNothing},
    // ILLEGAL REQUEST 21/00: LBA out of range
    {0x02052100u, 1, EVT_SENSE_LBA_OUT_OF_RANGE, DoNothing},
    // ILLEGAL REQUEST 24/00: invalid field in CDB
    {0x02052400u, 1, EVT_SENSE_INVALID_FIELD, DoNothing},
    // ILLEGAL REQUEST 25/00: LUN not supported
    {0x02052500u, 1, EVT_SENSE_LUN_NOT_SUPPORTED, DoNothing},
    // ILLEGAL REQUEST 26/00: invalid field in parameter list
    {0x02052600u, 1, EVT_SENSE_INVALID_PARAMETER_LIST, DoNothing},
    // ILLEGAL REQUEST 26/04: invalid release of persistent reservation
    {0x02052604u, 1, EVT_SENSE_INVALID_RELEASE, DoNothing},
    // ILLEGAL REQUEST 1A/00: parameter list length error
    {0x02051A00u, 1, EVT_SENSE_PARAMETER_LIST_LENGTH, DoNothing},
    // ILLEGAL REQUEST 49/00: invalid message
    {0x02054900u, 1, EVT_SENSE_INVALID_TASK_ATTRIBUTE, DoNothing},
    // ILLEGAL REQUEST 68/00: LUN not configured
    {0x02056800u, 1, EVT_SENSE_LUN_NOT_CONFIGURED, RetryIt},
    // NOT READY 04/01: becoming ready (made unconditional by rule)
    {0x02020401u, 1, 0, RetryIt},
    // NOT READY 04/02: initialising command required
    {0x02020402u, 1, EVT_SENSE_NEEDS_INITIALIZATION, RetryIt},
    // NOT READY 04/04: format in progress
    {0x02020404u, 1, EVT_SENSE_FORMATTING, RetryIt},
    // NOT READY 04/0C: target port unavailable
    {0x0202040Cu, 1, EVT_SENSE_NOT_ACCESSIBLE, FailOver},
    // UNIT ATTENTION 04/01: becoming ready
    {0x02060401u, 1, EVT_SENSE_BECOMING_READY, RetryIt},
    // UNIT ATTENTION 04/03: manual intervention required
    {0x02060403u, 1, EVT_SENSE_NEEDS_ATTENTION, RetryIt},
    // UNIT ATTENTION 3F/0A: volume set created or modified
    {0x02063F0Au, 2, EVT_SENSE_VOLUME_SET_CHANGED, DoNothing},
    // UNIT ATTENTION 3F/0E: reported LUNs data changed
    {0x02063F0Eu, 2, EVT_SENSE_LUN_AVAILABILITY_CHANGED, DoNothing},
    // MEDIUM ERROR 27/00: write protected
    {0x02032700u, 1, EVT_SENSE_WRITE_PROTECTED, DoNothing},
    // MEDIUM ERROR 0C/00: write error
    {0x02030C00u, 1, EVT_SENSE_WRITE_ERROR, RetryIt},
    // MEDIUM ERROR 0C/02: write error, reallocation failed
    {0x02030C02u, 1, EVT_SENSE_REALLOCATION_FAILED, RetryIt},
    // MEDIUM ERROR 30/00: incompatible medium
    {0x02033000u, 1, EVT_SENSE_INCOMPATIBLE_MEDIUM, DoNothing},
    // HARDWARE ERROR 5D/12: failure rate too high
    {0x02045D12u, 1, EVT_SENSE_FAILURE_RATE_TOO_HIGH, RetryIt},
    // CONDITION MET
    {0x04000000u, 0, 0, DoNothing},
    // BUSY
    {0x08000000u, 1, EVT_SCSI_BUSY, RetryIt},
    // INTERMEDIATE
    {0x10000000u, 0, 0, DoNothing},
    // INTERMEDIATE-CONDITION MET
    {0x14000000u, 0, 0, RetryIt},
    // RESERVATION CONFLICT (decided by the reservation rule)
    {0x18000000u, 0, 0, DoNothing},
    // COMMAND TERMINATED
    {0x22000000u, 0, 0, DoNothing},
    // TASK SET FULL
    {0x28000000u, 1, EVT_SCSI_TASK_SET_FULL, RetryIt},
};

const DSM_SRB_STATUS_ROW DsmSrbStatusTable[DSM_SRB_STATUS_ROWS] = {
    // action, event, level
    {DoNothing, EVT_SRB_PENDING, 1},              // 0x00 SRB_STATUS_PENDING
    {DoNothing, 0, 0},                            // 0x01 SRB_STATUS_SUCCESS
    {RetryIt, EVT_SRB_ABORTED, 1},                // 0x02 SRB_STATUS_ABORTED
    {RetryIt, EVT_SRB_ABORT_FAILED, 1},           // 0x03 SRB_STATUS_ABORT_FAILED
    {Unhandled, 0, 0},                            // 0x04 SRB_STATUS_ERROR: decided by the sense data, never looked up
    {RetryIt, EVT_SRB_BUSY, 1},                   // 0x05 SRB_STATUS_BUSY
    {DoNothing, EVT_SRB_INVALID_REQUEST, 2},      // 0x06 SRB_STATUS_INVALID_REQUEST
    {FailOver, EVT_SRB_INVALID_PATH_ID, 1},       // 0x07 SRB_STATUS_INVALID_PATH_ID
    {FailOver, EVT_SRB_NO_DEVICE, 1},             // 0x08 SRB_STATUS_NO_DEVICE
    {DoNothing, EVT_SRB_TIMEOUT, 1},              // 0x09 SRB_STATUS_TIMEOUT
    {FailOver, EVT_SRB_SELECTION_TIMEOUT, 1},     // 0x0A SRB_STATUS_SELECTION_TIMEOUT
    {DoNothing, EVT_SRB_COMMAND_TIMEOUT, 1},      // 0x0B SRB_STATUS_COMMAND_TIMEOUT
    {Unhandled, 0, 0},                            // 0x0C unassigned
    {DoNothing, EVT_SRB_MESSAGE_REJECTED, 1},     // 0x0D SRB_STATUS_MESSAGE_REJECTED
    {RetryIt, EVT_SRB_BUS_RESET, 2},              // 0x0E SRB_STATUS_BUS_RESET (retried after 2 seconds)
    {RetryIt, EVT_SRB_PARITY_ERROR, 1},           // 0x0F SRB_STATUS_PARITY_ERROR
    {RetryIt, EVT_SRB_REQUEST_SENSE_FAILED, 1},   // 0x10 SRB_STATUS_REQUEST_SENSE_FAILED
    {FailOver, EVT_SRB_NO_HBA, 1},                // 0x11 SRB_STATUS_NO_HBA
    {DoNothing, 0, 0},                            // 0x12 SRB_STATUS_DATA_OVERRUN
    {FailOver, EVT_SRB_UNEXPECTED_BUS_FREE, 1},   // 0x13 SRB_STATUS_UNEXPECTED_BUS_FREE
    {FailOver, EVT_SRB_PHASE_SEQUENCE_FAILURE, 1},// 0x14 SRB_STATUS_PHASE_SEQUENCE_FAILURE
    {DoNothing, EVT_SRB_BAD_SRB_BLOCK_LENGTH, 1}, // 0x15 SRB_STATUS_BAD_SRB_BLOCK_LENGTH
    {DoNothing, EVT_SRB_REQUEST_FLUSHED, 1},      // 0x16 SRB_STATUS_REQUEST_FLUSHED
    {Unhandled, 0, 0},                            // 0x17 unassigned
    {Unhandled, 0, 0},                            // 0x18 unassigned
    {Unhandled, 0, 0},                            // 0x19 unassigned
    {Unhandled, 0, 0},                            // 0x1A unassigned
    {Unhandled, 0, 0},                            // 0x1B unassigned
    {Unhandled, 0, 0},                            // 0x1C unassigned
    {Unhandled, 0, 0},                            // 0x1D unassigned
    {Unhandled, 0, 0},                            // 0x1E unassigned
    {Unhandled, 0, 0},                            // 0x1F unassigned
    {FailOver, EVT_SRB_INVALID_LUN, 1},           // 0x20 SRB_STATUS_INVALID_LUN
    {DoNothing, EVT_SRB_INVALID_TARGET_ID, 1},    // 0x21 SRB_STATUS_INVALID_TARGET_ID
    {DoNothing, EVT_SRB_BAD_FUNCTION, 1},         // 0x22 SRB_STATUS_BAD_FUNCTION
    {Unhandled, EVT_SRB_ERROR_RECOVERY, 1},       // 0x23 SRB_STATUS_ERROR_RECOVERY: event, then the fallback decides
    {DoNothing, EVT_SRB_NOT_POWERED, 1},          // 0x24 SRB_STATUS_NOT_POWERED
};
