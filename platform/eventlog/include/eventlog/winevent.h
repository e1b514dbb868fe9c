// The event-log calls of programs, writing to the event log of their host
// over the channel (in process when the thread is bound to a host).
#pragma once

#include "nt/ntdef.h"

using HANDLE = PVOID;
using PSID = PVOID;
using LPCWSTR = const WCHAR*;

#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// Registers a source on the local computer (server null or empty). Null
// when the host cannot be reached or a remote server is named.
HANDLE RegisterEventSourceW(LPCWSTR server, LPCWSTR source);
BOOL DeregisterEventSource(HANDLE eventLog);
// Writes one event: its level from `type`, %1 of its message is strings[0].
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid, WORD numStrings,
                  DWORD dataSize, LPCWSTR* strings, PVOID rawData);
