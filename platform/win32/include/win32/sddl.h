// Security descriptors written as text, for the access a program gives a
// file it creates (CreateFileW's SECURITY_ATTRIBUTES).
//
// The lab's files carry their owner's mode bits, not an access list, and
// the lab's own user is every host's owner and administrator; so only a
// descriptor's access list is read, and only the part of the text a mode
// can hold:
//
//   D:[P][AI][AR](ace)(ace)...     ace = A or D ; flags ; rights ; ; ; trustee
//
// rights: FA, GA (all: read and write, a data file is not run), FR, GR
// (read), FW, GW (write), FX, GX (execute), or a 0x number of the same bits
// (0x1F01FF all, 0x120089 read, 0x120116 write, 0x1200A0 execute).
// Trustees: BA (Administrators), SY (the system), OW, CO (the owner) stand
// for the owner's bits; WD (everyone), BU (users),
// AU (authenticated users), IU (interactive users) for the group's and the
// others'. A deny ace takes its bits away from what the allow aces give.
// An owner ("O:") or group ("G:") part is accepted and has no effect; a
// system access list ("S:"), an ace flag, a conditional or object ace and
// any other trustee are refused.
//
// "D:P(A;;FA;;;BA)(A;;FA;;;SY)" (administrators and the system only) gives
// mode 0600; "D:(A;;FA;;;BA)(A;;FR;;;WD)" gives 0644.
#pragma once

#include "win32/winbase.h"

#define SDDL_REVISION_1 1

// The descriptor for `text`, allocated for LocalFree; its size in `size`
// when that is not null. FALSE with ERROR_INVALID_PARAMETER for a null
// text or out-pointer, ERROR_UNKNOWN_REVISION for a revision other than 1,
// ERROR_INVALID_SECURITY_DESCR for a text outside the grammar above.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor, PULONG size);
