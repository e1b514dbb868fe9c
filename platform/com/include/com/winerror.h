// The HRESULT values of COM and OLE Automation, and the conversions between
// Win32 error codes and HRESULTs. The generic ones (S_OK, E_FAIL, ...) and
// SUCCEEDED/FAILED come from nt/ntdef.h.
#pragma once

#include "nt/ntdef.h"
#include "nt/winerror.h"

using SCODE = LONG;

#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1
#define FACILITY_NULL 0
#define FACILITY_RPC 1
#define FACILITY_DISPATCH 2
#define FACILITY_ITF 4
#define FACILITY_WIN32 7

constexpr HRESULT MAKE_HRESULT(uint32_t severity, uint32_t facility, uint32_t code) {
    return static_cast<HRESULT>((severity << 31) | (facility << 16) | code);
}
constexpr uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xFFFFu; }
constexpr uint32_t HRESULT_FACILITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1FFFu; }
// A Win32 error code as an HRESULT: 0 stays S_OK, a value that already is
// an HRESULT (negative) stays itself.
constexpr HRESULT HRESULT_FROM_WIN32(int32_t err) {
    return err <= 0 ? static_cast<HRESULT>(err)
                    : static_cast<HRESULT>((static_cast<uint32_t>(err) & 0xFFFFu) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

// Generic
#define E_PENDING                   HResult(0x8000000Au)
#define E_CHANGED_STATE             HResult(0x8000000Cu)

// Class objects and activation
#define CLASS_E_NOAGGREGATION       HResult(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE   HResult(0x80040111u)
#define REGDB_E_READREGDB           HResult(0x80040150u)
#define REGDB_E_CLASSNOTREG         HResult(0x80040154u)
#define REGDB_E_IIDNOTREG           HResult(0x80040155u)
#define CO_E_NOTINITIALIZED         HResult(0x800401F0u)
#define CO_E_ALREADYINITIALIZED     HResult(0x800401F1u)
#define CO_E_CLASSSTRING            HResult(0x800401F3u)
#define CO_E_DLLNOTFOUND            HResult(0x800401F8u)
#define CO_E_ERRORINDLL             HResult(0x800401F9u)
#define CO_E_APPNOTFOUND            HResult(0x800401F5u)
#define CO_E_SERVER_EXEC_FAILURE    HResult(0x80080005u)
#define CO_E_SERVER_STOPPING        HResult(0x80080006u)
#define CO_S_NOTALLINTERFACES       HResult(0x00080012u)

// RPC and apartments
#define RPC_E_CHANGED_MODE          HResult(0x80010106u)
#define RPC_E_TOO_LATE              HResult(0x80010119u)
#define RPC_E_WRONG_THREAD          HResult(0x8001010Eu)
#define RPC_E_DISCONNECTED          HResult(0x80010108u)
#define RPC_E_SERVERFAULT           HResult(0x80010105u)
#define RPC_E_NO_GOOD_SECURITY_PACKAGES HResult(0x8001011Au)

// OLE Automation
#define DISP_E_UNKNOWNINTERFACE     HResult(0x80020001u)
#define DISP_E_MEMBERNOTFOUND       HResult(0x80020003u)
#define DISP_E_PARAMNOTFOUND        HResult(0x80020004u)
#define DISP_E_TYPEMISMATCH         HResult(0x80020005u)
#define DISP_E_UNKNOWNNAME          HResult(0x80020006u)
#define DISP_E_BADVARTYPE           HResult(0x80020008u)
#define DISP_E_EXCEPTION            HResult(0x80020009u)
#define DISP_E_OVERFLOW             HResult(0x8002000Au)
#define DISP_E_BADINDEX             HResult(0x8002000Bu)
#define DISP_E_ARRAYISLOCKED        HResult(0x8002000Du)
#define DISP_E_BADPARAMCOUNT        HResult(0x8002000Eu)
#define DISP_E_PARAMNOTOPTIONAL     HResult(0x8002000Fu)
