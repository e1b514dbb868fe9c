// What this platform's COM adds to the Windows calls: the in-process
// servers a process provides, the hook for activation outside the process,
// and the counts that leak checks read.
//
// In-process servers. On Windows CoCreateInstance loads the DLL named by
// HKCR\CLSID\{clsid}\InprocServer32 and asks its DllGetClassObject for the
// class object. Here the "DLL" is code linked into the process: a module
// registers its DllGetClassObject under its file name once per process,
//
//     com::RegisterInprocServer(u"wbemprox.dll",
//         [](REFCLSID clsid, REFIID iid, void** object) -> HRESULT {
//             if (clsid != CLSID_WbemLocator) return CLASS_E_CLASSNOTAVAILABLE;
//             return com::MakeFactory<Locator>()->QueryInterface(iid, object);
//         });
//
// (from code the program runs at start-up: a static initializer in a
// static library is dropped by the linker unless something else of its
// file is used), and a host that has the module installed carries the
// class's keys in its registry (com::WriteInprocServerKeys when the lab
// builds the host, or
// com::RegisterInprocServerKeys from a program of the host, as an
// installer's DllRegisterServer would). CoCreateInstance reads the host's
// registry first: a class whose keys the host lacks is REGDB_E_CLASSNOTREG
// even when the process has its module, and a module the process does not
// have is HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND). The registered file name
// is compared, without case, with the last component of the registry's
// path ("%SystemRoot%\System32\wbem\wbemprox.dll" finds "wbemprox.dll").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "com/objbase.h"

namespace registry { class Registry; }

namespace com {

// ---------------------------------------------------------------- in-process servers

// A module's DllGetClassObject: the class object of `clsid` for `iid`, or
// CLASS_E_CLASSNOTAVAILABLE for a class the module does not have.
using GetClassObjectFn = std::function<HRESULT(REFCLSID clsid, REFIID iid, void** object)>;

// Registers (or replaces) the module `moduleFile` (a file name such as
// "wbemprox.dll"; a path keeps only its last component). Safe from any
// thread, before or after CoInitializeEx.
void RegisterInprocServer(std::u16string_view moduleFile, GetClassObjectFn getClassObject);
void UnregisterInprocServer(std::u16string_view moduleFile);
bool InprocServerRegistered(std::u16string_view moduleFile);

// Writes HKCR\CLSID\{clsid} (default value `className` when given) and its
// InprocServer32 key (default value `modulePath`, ThreadingModel
// `threadingModel`) into a host's registry, as the lab does when it builds
// a host. STATUS_SUCCESS or the registry's failure.
NTSTATUS WriteInprocServerKeys(registry::Registry& reg, REFCLSID clsid, std::u16string_view modulePath,
                               std::u16string_view threadingModel = u"Both", std::u16string_view className = {});
// The same through the registry calls of the calling thread's host.
HRESULT RegisterInprocServerKeys(REFCLSID clsid, std::u16string_view modulePath,
                                 std::u16string_view threadingModel = u"Both", std::u16string_view className = {});
// Removes HKCR\CLSID\{clsid} and its InprocServer32 key from the calling
// thread's host.
HRESULT UnregisterInprocServerKeys(REFCLSID clsid);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
std::u16string GuidText(REFGUID guid);

// ---------------------------------------------------------------- other processes

// Activation that no in-process server of this process answers: a local
// server (another process of the host) or a server on another host
// (`server` names it). Without one installed, activation goes through labd
// to the process serving the class (com/remoting.h); a host that serves no
// classes answers REGDB_E_CLASSNOTREG (local) or
// HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) (another host).
class Activator {
public:
    // CoCreateInstanceEx's contract: fills each results[i] and gives
    // S_OK, CO_S_NOTALLINTERFACES or a failure. `clsContext` is what the
    // caller allowed minus CLSCTX_INPROC_SERVER when that was tried.
    virtual HRESULT CreateInstance(REFCLSID clsid, DWORD clsContext, const COSERVERINFO* server, DWORD count,
                                   MULTI_QI* results) = 0;
    virtual HRESULT GetClassObject(REFCLSID clsid, DWORD clsContext, const COSERVERINFO* server, REFIID iid,
                                   void** object) = 0;

protected:
    ~Activator() = default;
};
// Installs the activator (null removes it). The caller keeps it alive.
void SetActivator(Activator* activator);

// The process's call security: what CoInitializeSecurity set, or the
// defaults once the first cross-process call fixed them.
struct ProcessSecurity {
    bool initialized = false;  // by CoInitializeSecurity or by the first cross-process call
    bool explicitlySet = false;  // by CoInitializeSecurity
    DWORD authnLevel = RPC_C_AUTHN_LEVEL_CONNECT;
    DWORD impLevel = RPC_C_IMP_LEVEL_IDENTIFY;
    DWORD capabilities = EOAC_NONE;
};
ProcessSecurity GetProcessSecurity();
// Fixes the defaults if CoInitializeSecurity has not run; the code making
// the first call to another process calls it, after which
// CoInitializeSecurity is RPC_E_TOO_LATE.
ProcessSecurity EnsureProcessSecurity();

// The security settings of one proxy, kept by the proxy's IClientSecurity.
struct Blanket {
    DWORD authnSvc = RPC_C_AUTHN_WINNT;
    DWORD authzSvc = RPC_C_AUTHZ_NONE;
    std::u16string serverPrincName;
    DWORD authnLevel = RPC_C_AUTHN_LEVEL_CONNECT;
    DWORD impLevel = RPC_C_IMP_LEVEL_IDENTIFY;
    void* authInfo = nullptr;
    DWORD capabilities = EOAC_NONE;

    // Blanket from the process's security.
    static Blanket Default();
    // IClientSecurity::SetBlanket's arguments applied: the *_DEFAULT
    // values and COLE_DEFAULT_PRINCIPAL/COLE_DEFAULT_AUTHINFO keep what is
    // set. E_INVALIDARG for a level outside the known ones.
    HRESULT Set(DWORD authnSvc, DWORD authzSvc, OLECHAR* serverPrincName, DWORD authnLevel, DWORD impLevel,
                void* authInfo, DWORD capabilities);
    // IClientSecurity::QueryBlanket's outputs (each may be null; the
    // principal name is a task allocation the caller frees).
    HRESULT Query(DWORD* authnSvc, DWORD* authzSvc, OLECHAR** serverPrincName, DWORD* authnLevel, DWORD* impLevel,
                  void** authInfo, DWORD* capabilities) const;
};

// ---------------------------------------------------------------- leak counts

// Live task allocations (CoTaskMemAlloc), BSTRs, SAFEARRAYs and objects of
// com::Object classes in this process.
int64_t LiveTaskAllocations();
int64_t LiveBstrs();
int64_t LiveSafeArrays();
int64_t LiveObjects();
// "" when all four are zero, else which are not, for a test's message.
std::string LeakReport();

// For tests: forgets CoInitializeSecurity and the fixed defaults, as in a
// new process.
void ResetProcessSecurityForTests();

}  // namespace com
