// Zantor: the two constant tables of error interpretation.
//
// The sense table is searched from its first row for the error key (SCSI
// status, sense key, ASC, ASCQ); the SRB-status table is indexed by the SRB
// status with its queue-frozen and autosense-valid bits masked off. Each
// row names the action, the event and the EventLogLevel from which the
// event is written; an event id of 0 writes nothing.
#include "dsm_error.h"

const DSM_SENSE_ROW DsmSenseTable[DSM_SENSE_ROWS] = {
    // key          level  event        action
    {0x02062900u, 3, 0x4100EEA9u, UnconditionalRetry},  // UNIT ATTENTION 29/00: power on or reset
    {0x020B2F00u, 1, 0x8100EEB5u, UnconditionalRetry},  // ABORTED COMMAND 2F/00: cleared by another initiator
    {0x02062A03u, 2, 0x4100EEAAu, UnconditionalRetry},  // UNIT ATTENTION 2A/03: reservations preempted
    {0x02062A04u, 2, 0x4100EEABu, UnconditionalRetry},  // UNIT ATTENTION 2A/04: reservations released
    {0x02062A05u, 2, 0x4100EEACu, UnconditionalRetry},  // UNIT ATTENTION 2A/05: registrations preempted
    {0x02062A06u, 2, 0x4100EF1Du, UnconditionalRetry},  // UNIT ATTENTION 2A/06: asymmetric access state changed
    {0x02062A07u, 2, 0x8100EF1Eu, UnconditionalRetry},  // UNIT ATTENTION 2A/07: implicit transition failed
    {0x00000000u, 0, 0u, DoNothing},                    // GOOD
    {0x02050CA0u, 1, 0xC100EE99u, RetryIt},             // ILLEGAL REQUEST 0C/A0: hard write error
    {0x02052000u, 1, 0xC100EE9Au, DoNothing},           // ILLEGAL REQUEST 20/00: invalid operation code
    {0x02052100u, 1, 0xC100EE9Bu, DoNothing},           // ILLEGAL REQUEST 21/00: LBA out of range
    {0x02052400u, 1, 0xC100EE9Cu, DoNothing},           // ILLEGAL REQUEST 24/00: invalid field in CDB
    {0x02052500u, 1, 0xC100EE9Du, DoNothing},           // ILLEGAL REQUEST 25/00: LUN not supported
    {0x02052600u, 1, 0xC100EE9Eu, DoNothing},           // ILLEGAL REQUEST 26/00: invalid field in parameter list
    {0x02052604u, 1, 0xC100EE9Fu, DoNothing},           // ILLEGAL REQUEST 26/04: invalid release of persistent reservation
    {0x02051A00u, 1, 0xC100EEA0u, DoNothing},           // ILLEGAL REQUEST 1A/00: parameter list length error
    {0x02054900u, 1, 0xC100EEA1u, DoNothing},           // ILLEGAL REQUEST 49/00: invalid message
    {0x02056800u, 1, 0xC100EEA2u, RetryIt},             // ILLEGAL REQUEST 68/00: LUN not configured
    {0x02020401u, 1, 0u, RetryIt},                      // NOT READY 04/01: becoming ready (made unconditional by rule)
    {0x02020402u, 1, 0x8100EEA4u, RetryIt},             // NOT READY 04/02: initialising command required
    {0x02020404u, 1, 0x8100EEA5u, RetryIt},             // NOT READY 04/04: format in progress
    {0x0202040Cu, 1, 0xC100EEA6u, FailOver},            // NOT READY 04/0C: target port unavailable
    {0x02060401u, 1, 0x8100EEA7u, RetryIt},             // UNIT ATTENTION 04/01: becoming ready
    {0x02060403u, 1, 0xC100EEA8u, RetryIt},             // UNIT ATTENTION 04/03: manual intervention required
    {0x02063F0Au, 2, 0x4100EEAEu, DoNothing},           // UNIT ATTENTION 3F/0A: volume set created or modified
    {0x02063F0Eu, 2, 0x4100EEAFu, DoNothing},           // UNIT ATTENTION 3F/0E: reported LUNs data changed
    {0x02032700u, 1, 0xC100EEB0u, DoNothing},           // MEDIUM ERROR 27/00: write protected
    {0x02030C00u, 1, 0xC100EEB1u, RetryIt},             // MEDIUM ERROR 0C/00: write error
    {0x02030C02u, 1, 0xC100EEB2u, RetryIt},             // MEDIUM ERROR 0C/02: write error, reallocation failed
    {0x02033000u, 1, 0xC100EEB3u, DoNothing},           // MEDIUM ERROR 30/00: incompatible medium
    {0x02045D12u, 1, 0xC100EEB4u, RetryIt},             // HARDWARE ERROR 5D/12: failure rate too high
    {0x04000000u, 0, 0u, DoNothing},                    // CONDITION MET
    {0x08000000u, 1, 0x8100EED4u, RetryIt},             // BUSY
    {0x10000000u, 0, 0u, DoNothing},                    // INTERMEDIATE
    {0x14000000u, 0, 0u, RetryIt},                      // INTERMEDIATE-CONDITION MET
    {0x18000000u, 0, 0u, DoNothing},                    // RESERVATION CONFLICT (decided by the reservation rule)
    {0x22000000u, 0, 0u, DoNothing},                    // COMMAND TERMINATED
    {0x28000000u, 1, 0x8100EED5u, RetryIt},             // TASK SET FULL
};

const DSM_SRB_STATUS_ROW DsmSrbStatusTable[DSM_SRB_STATUS_ROWS] = {
    // action        event       level
    {DoNothing, 0xC100EEBCu, 1},   // 0x00 SRB_STATUS_PENDING
    {DoNothing, 0u, 0},            // 0x01 SRB_STATUS_SUCCESS
    {RetryIt, 0x4100EEBDu, 1},     // 0x02 SRB_STATUS_ABORTED
    {RetryIt, 0x8100EEBEu, 1},     // 0x03 SRB_STATUS_ABORT_FAILED
    {Unhandled, 0u, 0},            // 0x04 SRB_STATUS_ERROR: decided by the sense data, never looked up
    {RetryIt, 0x8100EEBFu, 1},     // 0x05 SRB_STATUS_BUSY
    {DoNothing, 0x8100EEC0u, 2},   // 0x06 SRB_STATUS_INVALID_REQUEST
    {FailOver, 0xC100EEC1u, 1},    // 0x07 SRB_STATUS_INVALID_PATH_ID
    {FailOver, 0xC100EEC2u, 1},    // 0x08 SRB_STATUS_NO_DEVICE
    {DoNothing, 0x8100EEC3u, 1},   // 0x09 SRB_STATUS_TIMEOUT
    {FailOver, 0xC100EEC4u, 1},    // 0x0A SRB_STATUS_SELECTION_TIMEOUT
    {DoNothing, 0x8100EEC5u, 1},   // 0x0B SRB_STATUS_COMMAND_TIMEOUT
    {Unhandled, 0u, 0},            // 0x0C unassigned
    {DoNothing, 0xC100EEC6u, 1},   // 0x0D SRB_STATUS_MESSAGE_REJECTED
    {RetryIt, 0x8100EEC7u, 2},     // 0x0E SRB_STATUS_BUS_RESET (retried after 2 seconds)
    {RetryIt, 0xC100EEC8u, 1},     // 0x0F SRB_STATUS_PARITY_ERROR
    {RetryIt, 0xC100EEC9u, 1},     // 0x10 SRB_STATUS_REQUEST_SENSE_FAILED
    {FailOver, 0xC100EECAu, 1},    // 0x11 SRB_STATUS_NO_HBA
    {DoNothing, 0u, 0},            // 0x12 SRB_STATUS_DATA_OVERRUN
    {FailOver, 0xC100EECBu, 1},    // 0x13 SRB_STATUS_UNEXPECTED_BUS_FREE
    {FailOver, 0xC100EECCu, 1},    // 0x14 SRB_STATUS_PHASE_SEQUENCE_FAILURE
    {DoNothing, 0xC100EECDu, 1},   // 0x15 SRB_STATUS_BAD_SRB_BLOCK_LENGTH
    {DoNothing, 0x4100EECEu, 1},   // 0x16 SRB_STATUS_REQUEST_FLUSHED
    {Unhandled, 0u, 0},            // 0x17 unassigned
    {Unhandled, 0u, 0},            // 0x18 unassigned
    {Unhandled, 0u, 0},            // 0x19 unassigned
    {Unhandled, 0u, 0},            // 0x1A unassigned
    {Unhandled, 0u, 0},            // 0x1B unassigned
    {Unhandled, 0u, 0},            // 0x1C unassigned
    {Unhandled, 0u, 0},            // 0x1D unassigned
    {Unhandled, 0u, 0},            // 0x1E unassigned
    {Unhandled, 0u, 0},            // 0x1F unassigned
    {FailOver, 0x8100EECFu, 1},    // 0x20 SRB_STATUS_INVALID_LUN
    {DoNothing, 0xC100EED0u, 1},   // 0x21 SRB_STATUS_INVALID_TARGET_ID
    {DoNothing, 0x8100EED1u, 1},   // 0x22 SRB_STATUS_BAD_FUNCTION
    {Unhandled, 0x8100EED2u, 1},   // 0x23 SRB_STATUS_ERROR_RECOVERY: event, then the fallback decides
    {DoNothing, 0xC100EED3u, 1},   // 0x24 SRB_STATUS_NOT_POWERED
};
