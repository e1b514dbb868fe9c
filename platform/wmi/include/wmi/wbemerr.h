// The result codes and flags of WMI calls, shared by the service and its
// clients (wbemcli.h includes this).
#pragma once

#include "nt/ntdef.h"

#define WBEM_S_NO_ERROR                 HResult(0x00000000u)
// Success codes have the top bit clear, so a plain failure test lets WBEM_S_FALSE, WBEM_S_TIMEDOUT
// and WBEM_S_NO_MORE_DATA through; a loop that fetches objects or properties must compare against
// them to know when to stop.
#define WBEM_S_FALSE                    HResult(0x00000001u)
#define WBEM_S_TIMEDOUT                 HResult(0x00040004u)
#define WBEM_S_NO_MORE_DATA             HResult(0x00040005u)
#define WBEM_E_FAILED                   HResult(0x80041001u)
#define WBEM_E_NOT_FOUND                HResult(0x80041002u)
#define WBEM_E_ACCESS_DENIED            HResult(0x80041003u)
#define WBEM_E_PROVIDER_FAILURE         HResult(0x80041004u)
#define WBEM_E_TYPE_MISMATCH            HResult(0x80041005u)
#define WBEM_E_OUT_OF_MEMORY            HResult(0x80041006u)
#define WBEM_E_INVALID_PARAMETER        HResult(0x80041008u)
#define WBEM_E_NOT_SUPPORTED            HResult(0x8004100Cu)
#define WBEM_E_INVALID_NAMESPACE        HResult(0x8004100Eu)
#define WBEM_E_INVALID_OBJECT           HResult(0x8004100Fu)
#define WBEM_E_INVALID_CLASS            HResult(0x80041010u)
#define WBEM_E_TRANSPORT_FAILURE        HResult(0x80041015u)
#define WBEM_E_INVALID_OPERATION        HResult(0x80041016u)
#define WBEM_E_INVALID_QUERY            HResult(0x80041017u)
#define WBEM_E_INVALID_SYNTAX           HResult(0x80041021u)
#define WBEM_E_INVALID_METHOD           HResult(0x8004102Eu)
#define WBEM_E_INVALID_METHOD_PARAMETERS HResult(0x8004102Fu)
#define WBEM_E_INVALID_OBJECT_PATH      HResult(0x8004103Au)

// Enumeration and call flags.
#define WBEM_FLAG_RETURN_WBEM_COMPLETE  0x0
// Flag values are reused from one call to another: 0x1 is also WBEM_FLAG_UPDATE_ONLY,
// WBEM_FLAG_ONLY_IF_TRUE and WBEM_FLAG_CONSOLE_PRINT, so a flag has its meaning only in the call
// it belongs to.
#define WBEM_FLAG_SHALLOW               0x1
#define WBEM_FLAG_RETURN_IMMEDIATELY    0x10
#define WBEM_FLAG_FORWARD_ONLY          0x20
#define WBEM_FLAG_CREATE_OR_UPDATE      0x0
#define WBEM_FLAG_UPDATE_ONLY           0x1
#define WBEM_FLAG_CREATE_ONLY           0x2
// All 32 bits are set, so in the LONG timeout of IEnumWbemClassObject::Next it reads as -1.
#define WBEM_INFINITE                   0xFFFFFFFFu
// GetNames.
#define WBEM_FLAG_ALWAYS                0x0
#define WBEM_FLAG_ONLY_IF_TRUE          0x1
#define WBEM_FLAG_ONLY_IF_FALSE         0x2
// This is both bits of the two conditions above (0x1 | 0x2), so testing 0x1 alone also matches it;
// mask with 0x3 and compare.
#define WBEM_FLAG_ONLY_IF_IDENTICAL     0x3
#define WBEM_FLAG_KEYS_ONLY             0x4
#define WBEM_FLAG_NONSYSTEM_ONLY        0x40
// IMofCompiler.
#define WBEM_FLAG_CONSOLE_PRINT         0x1
#define WBEM_FLAG_CHECK_ONLY            0x2
