// The module: entry point, the four exports, the object map, and the
// clean-up that unregistration adds to the registrar's.

#include "about.h"
#include "mpmgmt.h"
#include "registry/winreg.h"
#include "resources.h"

#define LOMARIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CAtlDllModule _Module;

BEGIN_OBJECT_MAP(ObjectMap)
    OBJECT_ENTRY(CLSID_MPMgmt, CMPMgmt)
    OBJECT_ENTRY(CLSID_MPMgmtAbout, CMPMgmtAbout)
END_OBJECT_MAP()

// The NameSpace keys whose value named after the snap-in unregistration
// removes once more, in this order.
constexpr const char16_t* kNameSpaceKeys[] = {
    u"SOFTWARE\\Microsoft\\MMC\\NodeTypes\\{476e644a-aaff-11d0-b944-00c04fd8d5b0}\\Extensions\\NameSpace\\",
    u"SOFTWARE\\Microsoft\\MMC\\NodeTypes\\{F15BB83B-D382-4a5e-B5E9-CC4A9CFD2FF9}\\Extensions\\NameSpace\\",
};
constexpr const char16_t* kSnapinValue = u"{48B5057B-E34D-44C4-B61C-0C4DBAA7847C}";

}  // namespace

LOMARIN_EXPORT BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // The image's resources, then the module.
        CSnapInItem::ResourceInstance() = instance;
        mmc::MapModuleResources(instance, LomarinResources());
        tarnwell::RegisterPathMgmtMarshaller();
        _Module.Init(ObjectMap, instance, &LIBID_LomarinLib);
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH) {
        _Module.Term();
        mmc::UnmapModuleResources(instance);
        CSnapInItem::ResourceInstance() = nullptr;
        LastTargetMachineName().clear();
    }
    return TRUE;
}

LOMARIN_EXPORT HRESULT DllCanUnloadNow() { return _Module.GetLockCount() == 0 ? S_OK : S_FALSE; }

LOMARIN_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
    return _Module.GetClassObject(clsid, iid, object);
}

LOMARIN_EXPORT HRESULT DllRegisterServer() { return _Module.RegisterServer(TRUE); }

LOMARIN_EXPORT HRESULT DllUnregisterServer() {
    const HRESULT hr = _Module.UnregisterServer(TRUE);
    if (FAILED(hr)) return hr;
    // What the registrar left of the snap-in's NameSpace values goes too;
    // nothing found is nothing to do, and the result stays the registrar's.
    for (const char16_t* path : kNameSpaceKeys) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, 0x2001F, &key) != ERROR_SUCCESS) continue;
        WCHAR value[260] = {};
        DWORD size = sizeof value;
        DWORD type = 0;
        if (RegQueryValueExW(key, kSnapinValue, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) ==
            ERROR_SUCCESS)
            RegDeleteValueW(key, kSnapinValue);
        RegCloseKey(key);
    }
    return hr;
}
