// Zantor's diagnostic calls: what a host's own tools may ask of a loaded
// driver beside the I/O path, without reaching into its records or its lock.
//
// Each call takes the driver's context as MPIO holds it (the DsmContext of
// the driver's registration), takes the driver's lock itself and may be
// called at PASSIVE_LEVEL only. A LUN is named by its serial number.
#pragma once

#include "kernel/ntddk.h"

// The LUN's load-balance policy code. STATUS_NO_SUCH_DEVICE when the driver
// has no LUN of that serial number.
NTSTATUS DsmDiagQueryLunPolicy(PVOID dsmContext, PCUNICODE_STRING serial, PULONG policyCode);

// What the driver holds of the LUN's reservation: its reserved mark (the
// Reserved of the LUN's information) and the DSM ID of the path that holds
// it (0xFFFFFFFF for none). STATUS_NO_SUCH_DEVICE for a LUN it does not have.
NTSTATUS DsmDiagQueryLunReservation(PVOID dsmContext, PCUNICODE_STRING serial, PBOOLEAN reserved,
                                    PULONG holderDsmId);
// Sets the LUN's load-balance policy as the administrative policy change
// does, keeping each path's weight and preference as they are. The driver's
// answer: STATUS_NO_SUCH_DEVICE for a LUN it does not have, a failure for a
// code it refuses.
NTSTATUS DsmDiagSetLunPolicy(PVOID dsmContext, PCUNICODE_STRING serial, ULONG policyCode);

// The display state (1-9) of each path named by DSM ID, as the driver shows
// it; 0 for a DSM ID the driver has no path of.
NTSTATUS DsmDiagQueryPathStates(PVOID dsmContext, ULONG count, const ULONG* dsmIds, PUCHAR states);

// The name of a display state ("Active/Optimized"); a fixed text for a
// value that names none.
const char* DsmDiagDisplayStateName(ULONG state);
