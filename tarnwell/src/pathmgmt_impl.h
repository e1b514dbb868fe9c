// CPathMgmt: the service's one COM class, IPathMgmt over the management
// library. Every client gets the one object (its class object is a
// singleton factory); all calls run on the service's apartment thread, one
// at a time, so the object keeps no lock.
//
// Every method checks the client's pointers and texts first, catches every
// exception, and on every failure path leaves both members of an
// out-record pair empty and frees what it allocated.
#pragma once

#include <atomic>
#include <string>

#include "com/atlbase.h"
#include "com/oaidl.h"
#include "tarnwell/pathmgmt.h"

namespace tarnwell {

// What the class needs of the module that serves it.
class ModuleHooks {
public:
    virtual ~ModuleHooks() = default;
    virtual void LogEvent(WORD type, WORD category, DWORD eventId, WORD count, const WCHAR** strings) = 0;
    virtual bool IsDsmInstalled() const = 0;
    virtual LONG Lock() = 0;
    virtual LONG Unlock() = 0;
};
void SetModuleHooks(ModuleHooks* hooks);
ModuleHooks* Hooks();

// Longest serial number a client may pass (the library's own limit).
inline constexpr size_t kMaxSerialChars = 64;

class CPathMgmtFactory;

class CPathMgmt : public IPathMgmt, public ISupportErrorInfo {
public:
    CPathMgmt();

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override;

    HRESULT EnumVirtualDisks(_VD_INFO_BUFFER* pBuffer) override;
    HRESULT EnumeratePaths(const WCHAR* lunSerialNumber, _VD_PATH_INFO_ARRAY* paths) override;
    HRESULT DisablePath(ULONG pathId) override;
    HRESULT EnablePath(ULONG pathId) override;
    HRESULT ActivatePath(ULONG pathId) override;
    HRESULT DeactivatePath(ULONG pathId) override;
    HRESULT SetPathWeight(ULONG pathId, ULONG pathWeight) override;
    HRESULT SetLBPolicy(const WCHAR* lunSerialNumber, ULONG nLbPolicy) override;
    HRESULT GetKaldoDefaultLBPolicy(LONG* pnLbPolicy) override;
    HRESULT SetKaldoDefaultLBPolicy(LONG nLbPolicy, LONG* pnRebootRequired) override;
    HRESULT GetPRKey(UCHAR prkey[8], USHORT* plunSerialNumber) override;
    HRESULT GetTarnwellVersionInfo(ULONG* pdwFileVersionLS, ULONG* pdwFileVersionMS, USHORT* pwcSpecialBuild) override;
    HRESULT GetVrexDSMInfo(_VREXDSM_INFO** info) override;
    HRESULT GetDiskLBPolicies(const WCHAR* lunSerialNumber, _VD_LBP_DESCRIPTOR_LIST* pVDLBPDescrList) override;

    DECLARE_REGISTRY_RESOURCEID(101)
    DECLARE_CLASSFACTORY_EX(CPathMgmtFactory)

    IUnknown* Unknown() { return static_cast<IPathMgmt*>(this); }

    const WCHAR* ComputerName() const { return computerName_; }

private:
    virtual ~CPathMgmt();
    HRESULT EnumVirtualDisksInternal(_VD_INFO_BUFFER** pp);
    HRESULT EnumeratePathsInternal(const WCHAR* serial, _VD_PATH_INFO_ARRAY** pp);

    std::atomic<ULONG> refs_{1};
    WCHAR computerName_[16] = {};
};

// The class object: the first CreateInstance makes the one object, every
// later one hands out the same object; aggregation is refused.
class CPathMgmtFactory : public com::Object<IClassFactory> {
public:
    explicit CPathMgmtFactory(com::atl::CComClassFactory::Create) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

protected:
    ~CPathMgmtFactory() override;

private:
    CPathMgmt* object_ = nullptr;
};

// The device identifier form of a WMI instance name: its last two
// characters (the instance suffix) dropped, upper case, each doubled
// backslash made single (a pair at the very start stays); at most 255
// characters.
std::u16string NormalizeDeviceId(const WCHAR* source);

}  // namespace tarnwell
