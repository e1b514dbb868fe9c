// 32-bit handles for pointer slots of 32-bit records.
//
// Some records that cross into MPIO or the port keep the layout they have
// on 32-bit Windows, where a pointer is 4 bytes (the DSM registration
// record, the direct pass-through header, the controller information).
// This platform's pointers are 8 bytes, so such a slot carries a 32-bit
// handle instead, made here and resolved by the receiving side. A handle's
// low 8 bits are always 0 when it is made: a record whose several slots
// point into one object may put a member number there, and resolving
// ignores them.
//
// Handles belong to the MPIO of the calling thread's host.
#pragma once

#include "nt/ntdef.h"

// A new handle for the pointer; 0 for a null pointer or when the host has
// no MPIO.
ULONG MpioPointerToHandle32(PVOID pointer);
// The pointer of a live handle (low 8 bits ignored); null for 0 or an
// unknown or closed handle.
PVOID MpioHandle32ToPointer(ULONG handle);
// Closes a handle (low 8 bits ignored); 0 and unknown handles are ignored.
void MpioCloseHandle32(ULONG handle);

#define HANDLE32_MEMBER_MASK 0x000000FFu
#define HANDLE32_BASE(h) ((h) & ~HANDLE32_MEMBER_MASK)
