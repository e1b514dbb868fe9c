// A small module base in the manner of ATL's, for an in-process COM server
// (a DLL such as a console snap-in): the module with its lock count and
// object map, class factories cached per class under the module's lock,
// objects that keep the module locked while they live, aggregation, and
// registration from the module's "REGISTRY" resources (mmc/winres.h).
//
//   class CThing : public CComObjectRootEx<CComSingleThreadModel>,
//                  public CComCoClass<CThing, &CLSID_Thing>,
//                  public IThing {
//   public:
//       DECLARE_REGISTRY_RESOURCEID(101)
//       DECLARE_NOT_AGGREGATABLE(CThing)     // aggregatable otherwise
//       BEGIN_COM_MAP(CThing)
//           COM_INTERFACE_ENTRY(IThing)
//       END_COM_MAP()
//   };
//   BEGIN_OBJECT_MAP(ObjectMap)
//       OBJECT_ENTRY(CLSID_Thing, CThing)
//   END_OBJECT_MAP()
//   CAtlDllModule _Module;   // Init(ObjectMap, instance, &LIBID) from DllMain
//
// Everything here is in the header, so each module that includes it has
// its own module pointer (modules are built with hidden visibility). This
// header and com/atlbase.h (the base for programs) are not used together.
//
// Registry scripts have the registrar's grammar (see com/atlbase.h);
// %MODULE% is the module's full path (GetModuleFileNameW of its instance).
// There is no type library registration here: a module's type library is
// a record it keeps, and registering it is accepted and writes nothing.
#pragma once

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "com/com.h"
#include "com/object.h"
#include "mmc/winres.h"

namespace com::atl {
// The registrar (com/atlbase.h): applies a script to the calling thread's host.
HRESULT ApplyRegistryScript(std::u16string_view script, bool doRegister,
                            const std::vector<std::pair<std::u16string, std::u16string>>& replacements);
}  // namespace com::atl

struct _ATL_OBJMAP_ENTRY;
class CAtlDllModule;

// The module that Init ran on in this module (each module has its own).
inline CAtlDllModule*& AtlModulePointer() {
    static CAtlDllModule* module = nullptr;
    return module;
}

struct _ATL_OBJMAP_ENTRY {
    const CLSID* pclsid;
    HRESULT (*pfnUpdateRegistry)(BOOL bRegister);
    // Creates the class's class factory (holding one reference).
    HRESULT (*pfnGetClassObject)(REFIID iid, void** object);
    // The start-up hook: called with true when the module starts, false when it stops.
    void (*pfnObjectMain)(bool starting);
    IUnknown* pCF;  // the cached class factory
};

class CAtlDllModule {
public:
    // Takes the object map (ended by an entry with a null class id); calls
    // every entry's start-up hook with true.
    HRESULT Init(_ATL_OBJMAP_ENTRY* map, HINSTANCE instance, const GUID* libid = nullptr) {
        map_ = map;
        instance_ = instance;
        if (libid != nullptr) libid_ = *libid;
        AtlModulePointer() = this;
        for (_ATL_OBJMAP_ENTRY* e = map_; e != nullptr && e->pclsid != nullptr; ++e)
            if (e->pfnObjectMain != nullptr) e->pfnObjectMain(true);
        return S_OK;
    }
    // Calls the start-up hooks with false and releases the class factories.
    void Term() {
        for (_ATL_OBJMAP_ENTRY* e = map_; e != nullptr && e->pclsid != nullptr; ++e) {
            if (e->pfnObjectMain != nullptr) e->pfnObjectMain(false);
            IUnknown* cf = nullptr;
            {
                std::lock_guard g(lock_);
                std::swap(cf, e->pCF);
            }
            if (cf != nullptr) cf->Release();
        }
        if (AtlModulePointer() == this) AtlModulePointer() = nullptr;
        map_ = nullptr;
    }

    LONG Lock() { return ++lockCount_; }
    LONG Unlock() { return --lockCount_; }
    LONG GetLockCount() const { return lockCount_; }

    HINSTANCE GetModuleInstance() const { return instance_; }
    HINSTANCE GetResourceInstance() const { return instance_; }
    const GUID& LibId() const { return libid_; }

    // DllGetClassObject: the class factory of the map's entry for `clsid`,
    // made on the first request under the module's lock.
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        for (_ATL_OBJMAP_ENTRY* e = map_; e != nullptr && e->pclsid != nullptr; ++e) {
            if (*e->pclsid != clsid) continue;
            std::lock_guard g(lock_);
            if (e->pCF == nullptr) {
                HRESULT hr = e->pfnGetClassObject(IID_IUnknown, reinterpret_cast<void**>(&e->pCF));
                if (FAILED(hr)) return hr;
            }
            return e->pCF->QueryInterface(iid, object);
        }
        return CLASS_E_CLASSNOTAVAILABLE;
    }

    // Every entry's script in order (the first failure stops), then the
    // type library.
    HRESULT RegisterServer(BOOL registerTypeLib = FALSE) {
        for (_ATL_OBJMAP_ENTRY* e = map_; e != nullptr && e->pclsid != nullptr; ++e) {
            const HRESULT hr = e->pfnUpdateRegistry(TRUE);
            if (FAILED(hr)) return hr;
        }
        (void)registerTypeLib;  // a type library writes nothing here
        return S_OK;
    }
    HRESULT UnregisterServer(BOOL unregisterTypeLib = FALSE) {
        for (_ATL_OBJMAP_ENTRY* e = map_; e != nullptr && e->pclsid != nullptr; ++e) {
            const HRESULT hr = e->pfnUpdateRegistry(FALSE);
            if (FAILED(hr)) return hr;
        }
        (void)unregisterTypeLib;
        return S_OK;
    }

    // Applies the module's "REGISTRY" resource `id`, %MODULE% being the
    // module's path. E_INVALIDARG when the module has no such resource.
    HRESULT UpdateRegistryFromResource(UINT id, BOOL doRegister) {
        const mmc::ModuleResources* r = mmc::FindModuleResources(instance_);
        if (r == nullptr) return E_INVALIDARG;
        auto it = r->registryScripts.find(id);
        if (it == r->registryScripts.end()) return E_INVALIDARG;
        WCHAR path[MAX_PATH + 1] = {};
        if (GetModuleFileNameW(instance_, path, MAX_PATH) == 0) return HRESULT_FROM_WIN32(GetLastError());
        return com::atl::ApplyRegistryScript(it->second, doRegister != FALSE, {{u"MODULE", path}});
    }

private:
    _ATL_OBJMAP_ENTRY* map_ = nullptr;
    HINSTANCE instance_ = nullptr;
    GUID libid_{};
    std::atomic<LONG> lockCount_{0};
    std::mutex lock_;
};

inline LONG AtlModuleLock() {
    CAtlDllModule* m = AtlModulePointer();
    return m != nullptr ? m->Lock() : 0;
}
inline LONG AtlModuleUnlock() {
    CAtlDllModule* m = AtlModulePointer();
    return m != nullptr ? m->Unlock() : 0;
}

// ---------------------------------------------------------------- objects

struct CComSingleThreadModel {};
struct CComMultiThreadModel {};

// The root of a class's COM object: nothing but the threading model's tag
// here (the counts live in CComObject and CComAggObject).
template <typename ThreadModel>
class CComObjectRootEx {
public:
    // Called once the object is made; a failure destroys it.
    HRESULT FinalConstruct() { return S_OK; }
    void FinalRelease() {}
};

// The interface map: QueryInterface's table. The first entry is the
// object's identity (IUnknown).
#define BEGIN_COM_MAP(x)                                    \
public:                                                     \
    void* _InternalQueryInterface(REFIID _iid) {            \
        IUnknown* _identity = nullptr;                      \
        void* _found = nullptr;
#define COM_INTERFACE_ENTRY(I)                                          \
        {                                                               \
            I* _p = static_cast<I*>(this);                              \
            if (_identity == nullptr) _identity = _p;                   \
            if (_found == nullptr && _iid == com::IidOf<I>()) _found = _p; \
        }
#define END_COM_MAP()                                       \
        if (_iid == IID_IUnknown) return _identity;         \
        return _found;                                      \
    }

// A class's object standing alone: counts its references, keeps the
// module locked and is counted among the process's live objects.
template <typename Base>
class CComObject final : public Base {
public:
    CComObject() {
        com::detail::CountObject(+1);
        AtlModuleLock();
    }
    ~CComObject() {
        this->FinalRelease();
        AtlModuleUnlock();
        com::detail::CountObject(-1);
    }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = this->_InternalQueryInterface(iid);
        if (*object == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // A new object with no reference yet, or null (E_OUTOFMEMORY, or
    // FinalConstruct's failure).
    static HRESULT CreateInstance(CComObject** out) {
        *out = nullptr;
        auto* p = new (std::nothrow) CComObject();
        if (p == nullptr) return E_OUTOFMEMORY;
        p->refs_ = 1;
        const HRESULT hr = p->FinalConstruct();
        p->refs_ = 0;
        if (FAILED(hr)) {
            delete p;
            return hr;
        }
        *out = p;
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{0};
};

// The class inside an aggregate: its IUnknown calls go to the outer object.
template <typename Base>
class CComContainedObject final : public Base {
public:
    explicit CComContainedObject(IUnknown* outer) : outer_(outer) {}
    HRESULT QueryInterface(REFIID iid, void** object) override { return outer_->QueryInterface(iid, object); }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }

private:
    IUnknown* outer_;
};

// A class's object inside an outer object: this is its own (non-delegating)
// IUnknown, which the outer object holds.
template <typename Base>
class CComAggObject final : public IUnknown {
public:
    explicit CComAggObject(IUnknown* outer) : contained_(outer) {
        com::detail::CountObject(+1);
        AtlModuleLock();
    }
    ~CComAggObject() {
        contained_.FinalRelease();
        AtlModuleUnlock();
        com::detail::CountObject(-1);
    }
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        void* p = contained_._InternalQueryInterface(iid);
        if (p == nullptr) return E_NOINTERFACE;
        contained_.AddRef();  // the outer object's count
        *object = p;
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT FinalConstruct() { return contained_.FinalConstruct(); }

private:
    CComContainedObject<Base> contained_;
    std::atomic<ULONG> refs_{0};
};

// Creation of a class's objects for its class factory.
template <typename T>
struct CComCreatorNoAgg {
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        CComObject<T>* p = nullptr;
        HRESULT hr = CComObject<T>::CreateInstance(&p);
        if (FAILED(hr)) return hr;
        p->AddRef();
        hr = p->QueryInterface(iid, object);
        p->Release();
        return hr;
    }
};

template <typename T>
struct CComCreatorAgg {
    static HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) {
        if (object == nullptr) return E_POINTER;
        *object = nullptr;
        if (outer == nullptr) return CComCreatorNoAgg<T>::CreateInstance(nullptr, iid, object);
        // An aggregate gives out only its inner IUnknown.
        if (iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
        auto* p = new (std::nothrow) CComAggObject<T>(outer);
        if (p == nullptr) return E_OUTOFMEMORY;
        p->AddRef();
        HRESULT hr = p->FinalConstruct();
        if (SUCCEEDED(hr)) hr = p->QueryInterface(iid, object);
        p->Release();
        return hr;
    }
};

// The class factory of a class: objects through the class's creator;
// LockServer locks the module. The factory itself does not lock it (the
// module caches it until it stops).
template <typename T>
class CComClassFactory final : public com::Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        return T::_CreatorClass::CreateInstance(outer, iid, object);
    }
    HRESULT LockServer(BOOL lock) override {
        if (lock) AtlModuleLock();
        else AtlModuleUnlock();
        return S_OK;
    }
    static HRESULT Make(REFIID iid, void** object) {
        auto* f = new (std::nothrow) CComClassFactory();
        if (f == nullptr) return E_OUTOFMEMORY;
        const HRESULT hr = f->QueryInterface(iid, object);
        f->Release();
        return hr;
    }
};

// What a creatable class gets: aggregatable unless it says otherwise, no
// start-up hook unless it has one (static void ObjectMain(bool starting)).
template <typename T, const CLSID* pclsid>
class CComCoClass {
public:
    using _CreatorClass = CComCreatorAgg<T>;
    static const CLSID& GetObjectCLSID() { return *pclsid; }
    static void ObjectMain(bool) {}
};

#define DECLARE_NOT_AGGREGATABLE(x) using _CreatorClass = CComCreatorNoAgg<x>;
#define DECLARE_AGGREGATABLE(x) using _CreatorClass = CComCreatorAgg<x>;
// The class's registry script is the module's "REGISTRY" resource `id`.
#define DECLARE_REGISTRY_RESOURCEID(id)                                                  \
    static HRESULT UpdateRegistry(BOOL doRegister) {                                     \
        CAtlDllModule* _m = AtlModulePointer();                                          \
        return _m == nullptr ? E_UNEXPECTED : _m->UpdateRegistryFromResource(id, doRegister); \
    }

#define BEGIN_OBJECT_MAP(x) static _ATL_OBJMAP_ENTRY x[] = {
#define OBJECT_ENTRY(clsid, cls) \
    {&clsid, &cls::UpdateRegistry, &CComClassFactory<cls>::Make, &cls::ObjectMain, nullptr},
#define END_OBJECT_MAP() {nullptr, nullptr, nullptr, nullptr, nullptr}};
