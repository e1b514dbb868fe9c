// A small module base in the manner of ATL's, for a COM server program:
// the module's lock count, its object map (the classes it serves, each with
// its class object and its registry script), the registrar that applies
// registry scripts, and the class factory. Only what a local server or
// service module uses; there is no type library here, so registering one
// is accepted and does nothing.
//
//   BEGIN_OBJECT_MAP(ObjectMap)
//       OBJECT_ENTRY(CLSID_CPathMgmt, CPathMgmt)
//   END_OBJECT_MAP()
//
//   class CPathMgmt : public com::Object<IPathMgmt> {
//   public:
//       DECLARE_REGISTRY_RESOURCEID(101)
//       DECLARE_CLASSFACTORY_EX(MyFactory)   // optional: CComClassFactory otherwise
//   };
//
// Registry scripts. A script is the text of a "REGISTRY" resource, which
// the program hands the module with AddRegistryResource (its resources
// are not in a file here). The grammar is the registrar's:
//
//   script  := root '{' entry* '}' ...
//   root    := HKCR | HKEY_CLASSES_ROOT | HKLM | HKEY_LOCAL_MACHINE
//   entry   := [NoRemove | ForceRemove | Delete] name [= type value] ['{' entry* '}']
//            | val name = type value
//   type    := s (REG_SZ) | d (REG_DWORD)
//   name, value: a bare word or a text in single quotes ('' for a quote)
//
// %NAME% in a value or name is replaced by the replacement given for NAME
// (%MODULE% is the program's full path); %% is a percent sign. Applying a
// script for registration creates each key and sets its values
// (ForceRemove deletes the key and everything under it first); for
// unregistration it deletes each key with everything under it, except
// NoRemove keys, whose listed children are removed in turn. A script
// that does not parse is E_FAIL (DISP_E_EXCEPTION as the registrar
// reports it), and nothing is written.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "com/com.h"
#include "com/object.h"

using HINSTANCE_ATL = void*;

struct _ATL_REGMAP_ENTRY {
    LPCOLESTR szKey;
    LPCOLESTR szData;
};

struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    HRESULT (*pfnUpdateRegistry)(BOOL bRegister);
    // The class object, holding a reference, for `iid`.
    HRESULT (*pfnGetClassObject)(REFIID iid, void** object);
    IUnknown* pCF;       // while registered with COM
    DWORD dwRegister;    // the cookie of that registration
};

namespace com::atl {

class CComModule {
public:
    virtual ~CComModule() = default;

    // Takes the object map (ended by an entry with a null class id).
    HRESULT Init(_ATL_OBJMAP_ENTRY* objectMap, HINSTANCE_ATL instance, const GUID* libid = nullptr);
    void Term();

    virtual LONG Lock() { return ++lockCount_; }
    virtual LONG Unlock() { return --lockCount_; }
    LONG GetLockCount() const { return lockCount_; }

    // CoRegisterClassObject for every class of the map; stops at the
    // first failure and gives it.
    HRESULT RegisterClassObjects(DWORD clsContext, DWORD flags);
    // CoRevokeClassObject for every registered class, and releases their
    // class objects.
    HRESULT RevokeClassObjects();

    // The map's classes' scripts (all, or only `clsid`'s), and the type
    // library when asked (nothing to do here).
    HRESULT RegisterServer(BOOL registerTypeLib = FALSE, const CLSID* clsid = nullptr);
    HRESULT UnregisterServer(BOOL unregisterTypeLib = FALSE, const CLSID* clsid = nullptr);

    // The program's "REGISTRY" resources, by id.
    void AddRegistryResource(UINT id, std::u16string_view script);
    // Applies resource `id` with %MODULE% and `replacements` (ended by a
    // null key). E_INVALIDARG for an id without a resource.
    HRESULT UpdateRegistryFromResource(UINT id, BOOL doRegister, const _ATL_REGMAP_ENTRY* replacements = nullptr);
    // The path %MODULE% stands for (the program's full path).
    void SetModulePath(std::u16string path) { modulePath_ = std::move(path); }
    const std::u16string& ModulePath() const { return modulePath_; }

    _ATL_OBJMAP_ENTRY* ObjectMap() const { return map_; }
    const GUID* LibId() const { return &libid_; }

private:
    _ATL_OBJMAP_ENTRY* map_ = nullptr;
    GUID libid_{};
    std::atomic<LONG> lockCount_{0};
    std::map<UINT, std::u16string> scripts_;
    std::u16string modulePath_;
};

// The module that Init ran on last (the program's one module).
CComModule* CurrentModule();

// Applies a registry script (the grammar above) to the calling thread's
// host's registry.
HRESULT ApplyRegistryScript(std::u16string_view script, bool doRegister,
                            const std::vector<std::pair<std::u16string, std::u16string>>& replacements);

// A class factory whose objects come from `create`; LockServer locks and
// unlocks the module.
class CComClassFactory : public Object<IClassFactory> {
public:
    using Create = IUnknown* (*)();
    explicit CComClassFactory(Create create) : create_(create) {}

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

private:
    Create create_;
};

template <typename T>
IUnknown* CreateObject() {
    return (new T())->Unknown();
}

template <typename Factory, typename T>
HRESULT MakeClassObject(REFIID iid, void** object) {
    auto* f = new (std::nothrow) Factory(&CreateObject<T>);
    if (f == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = f->QueryInterface(iid, object);
    f->Release();
    return hr;
}

}  // namespace com::atl

// The class's registry script is resource `id` of the module.
#define DECLARE_REGISTRY_RESOURCEID(id)                                                        \
    static HRESULT UpdateRegistry(BOOL doRegister) {                                           \
        return com::atl::CurrentModule()->UpdateRegistryFromResource(id, doRegister);          \
    }
// The class's class object is a `factory` (constructed with the creator of the class).
#define DECLARE_CLASSFACTORY_EX(factory) using _ClassFactoryClass = factory;

#define BEGIN_OBJECT_MAP(x) static _ATL_OBJMAP_ENTRY x[] = {
#define OBJECT_ENTRY(clsid, cls)                                                               \
    {&clsid, &cls::UpdateRegistry, &com::atl::MakeClassObject<com::atl::FactoryOf<cls>, cls>, nullptr, 0},
#define END_OBJECT_MAP() {nullptr, nullptr, nullptr, nullptr, 0}};

namespace com::atl {

// The class factory a class declares, CComClassFactory otherwise.
template <typename T, typename = void>
struct FactoryOfT {
    using type = CComClassFactory;
};
template <typename T>
struct FactoryOfT<T, std::void_t<typename T::_ClassFactoryClass>> {
    using type = typename T::_ClassFactoryClass;
};
template <typename T>
using FactoryOf = typename FactoryOfT<T>::type;

}  // namespace com::atl
