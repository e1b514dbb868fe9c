// The COM calls of a client: apartments, security, activation, the task
// allocator and GUID texts.
//
// Apartments are per thread: every call that needs COM (CoCreateInstance,
// CoGetClassObject, CoInitializeSecurity, ...) gives CO_E_NOTINITIALIZED
// on a thread that has not called CoInitializeEx. In-process classes are
// found as Windows finds them, under the key
// HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 in the registry of the
// calling thread's host, whose default value names the module; the module is one that this process
// registered with com::RegisterInprocServer (com/com.h).
#pragma once

#include "com/objidl.h"
#include "com/oleauto.h"

enum COINIT : DWORD {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
};

enum APTTYPE : int32_t {
    APTTYPE_CURRENT = -1,
    APTTYPE_STA = 0,
    APTTYPE_MTA = 1,
    APTTYPE_NA = 2,
    APTTYPE_MAINSTA = 3,
};
enum APTTYPEQUALIFIER : int32_t {
    APTTYPEQUALIFIER_NONE = 0,
};

// Authentication and impersonation levels, services and capabilities.
#define RPC_C_AUTHN_LEVEL_DEFAULT 0
#define RPC_C_AUTHN_LEVEL_NONE 1
#define RPC_C_AUTHN_LEVEL_CONNECT 2
#define RPC_C_AUTHN_LEVEL_CALL 3
#define RPC_C_AUTHN_LEVEL_PKT 4
#define RPC_C_AUTHN_LEVEL_PKT_INTEGRITY 5
#define RPC_C_AUTHN_LEVEL_PKT_PRIVACY 6
#define RPC_C_IMP_LEVEL_DEFAULT 0
#define RPC_C_IMP_LEVEL_ANONYMOUS 1
#define RPC_C_IMP_LEVEL_IDENTIFY 2
#define RPC_C_IMP_LEVEL_IMPERSONATE 3
#define RPC_C_IMP_LEVEL_DELEGATE 4
#define RPC_C_AUTHN_NONE 0
#define RPC_C_AUTHN_WINNT 10
#define RPC_C_AUTHN_DEFAULT 0xFFFFFFFFu
#define RPC_C_AUTHZ_NONE 0
#define RPC_C_AUTHZ_DEFAULT 0xFFFFFFFFu
#define EOAC_NONE 0x0
#define EOAC_MUTUAL_AUTH 0x1
#define EOAC_STATIC_CLOAKING 0x20
#define EOAC_DYNAMIC_CLOAKING 0x40
#define EOAC_SECURE_REFS 0x2
#define EOAC_DEFAULT 0x800
#define COLE_DEFAULT_PRINCIPAL (reinterpret_cast<OLECHAR*>(static_cast<intptr_t>(-1)))
#define COLE_DEFAULT_AUTHINFO (reinterpret_cast<void*>(static_cast<intptr_t>(-1)))

using PSECURITY_DESCRIPTOR = void*;

// ---------------------------------------------------------------- apartments

// S_OK for the thread's first call; S_FALSE for a further call in the same
// model (it must be balanced by CoUninitialize too); RPC_E_CHANGED_MODE
// (not counted) for the other model. `reserved` must be null.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
HRESULT CoInitialize(void* reserved);  // the single-threaded model
// Undoes one successful CoInitializeEx; the last one leaves the apartment
// and releases the thread's error info.
void CoUninitialize();
HRESULT CoGetApartmentType(APTTYPE* type, APTTYPEQUALIFIER* qualifier);

// ---------------------------------------------------------------- security

// The process's default call security, once: RPC_E_TOO_LATE for a second
// call or after the process made its first cross-process call (which sets
// the defaults). Needs an initialised thread.
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR securityDescriptor, LONG authnSvcCount,
                             SOLE_AUTHENTICATION_SERVICE* authnSvcs, void* reserved1, DWORD authnLevel,
                             DWORD impLevel, void* authList, DWORD capabilities, void* reserved3);
// Sets the security of calls through a proxy (through its IClientSecurity).
// E_NOINTERFACE for an object of this process, which has no proxy.
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authnSvc, DWORD authzSvc, OLECHAR* serverPrincName,
                          DWORD authnLevel, DWORD impLevel, void* authInfo, DWORD capabilities);
HRESULT CoQueryProxyBlanket(IUnknown* proxy, DWORD* authnSvc, DWORD* authzSvc, OLECHAR** serverPrincName,
                            DWORD* authnLevel, DWORD* impLevel, void** authInfo, DWORD* capabilities);

// ---------------------------------------------------------------- activation

// REGDB_E_CLASSNOTREG when the host's registry has no such class (or no
// server of a requested kind), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) when
// its module is not one this process provides, else what the class's
// factory answers.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, COSERVERINFO* serverInfo, REFIID iid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID iid, void** object);
// Several interfaces at once, optionally of a class on another host. S_OK
// when every interface was found, CO_S_NOTALLINTERFACES when some were,
// E_NOINTERFACE when none; each result's hr says which.
HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD clsContext, COSERVERINFO* serverInfo, DWORD count,
                           MULTI_QI* results);

// ---------------------------------------------------------------- class objects

// How a registered class object may be used (CoRegisterClassObject).
enum REGCLS : DWORD {
    REGCLS_SINGLEUSE = 0,      // one activation, then the registration is gone for other processes
    REGCLS_MULTIPLEUSE = 1,    // any number of activations
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
};

// Offers a class object to other processes of the host and, with
// CLSCTX_REMOTE_SERVER, of other hosts (see com/remoting.h for the relay,
// the apartments calls run in and the access check). The registering
// thread's apartment is the apartment of the objects the class object
// makes. *cookie identifies the registration for CoRevokeClassObject.
// E_INVALIDARG for a null object or cookie, a context without
// CLSCTX_LOCAL_SERVER, or a class this process registered already;
// CO_E_NOTINITIALIZED outside an apartment;
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) when the lab cannot be
// reached.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* object, DWORD clsContext, DWORD flags, DWORD* cookie);
// Withdraws a registration; calls already under way finish. E_INVALIDARG
// for a cookie this process does not hold.
HRESULT CoRevokeClassObject(DWORD cookie);

// ---------------------------------------------------------------- task allocator

// Memory that crosses an interface and that the receiver frees. Each live
// block is counted (com::LiveTaskAllocations).
void* CoTaskMemAlloc(SIZE_T size);
// A null `block` allocates; a zero `size` frees and gives null.
void* CoTaskMemRealloc(void* block, SIZE_T size);
void CoTaskMemFree(void* block);

// ---------------------------------------------------------------- GUID texts
//
// The text form is "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters,
// upper-case hexadecimal when written, either case when read.

// Writes the text and its NUL; gives the characters written with the NUL
// (39), or 0 when `cchMax` is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int cchMax);
// The text in a new task allocation the caller frees with CoTaskMemFree.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text);
HRESULT StringFromIID(REFIID iid, LPOLESTR* text);
// A null text gives CLSID_NULL; a malformed one CO_E_CLASSSTRING.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);
// A malformed text gives E_INVALIDARG.
HRESULT IIDFromString(LPCOLESTR text, LPIID iid);
