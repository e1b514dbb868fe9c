// Activation: the process's in-process servers, the host's HKCR, and the
// hook for servers outside the process.

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "com/comptr.h"
#include "internal.h"
#include "registry/registry.h"
#include "registry/winreg.h"

namespace {

// File names compare without case, as the file system does.
std::u16string FoldCase(std::u16string_view s) {
    // Only A to Z are folded; every other character, accented letters included, must match
    // exactly.
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

// The result is the key of the module table: "C:\Lab\Foo.DLL" gives "foo.dll". A path without a
// separator is folded whole, and one that ends in a separator gives the empty string.
std::u16string FileName(std::u16string_view path) {
    const size_t cut = path.find_last_of(u"\\/");
    return FoldCase(cut == std::u16string_view::npos ? path : path.substr(cut + 1));
}

// Every access to the map holds the lock. Keys come from FileName, so two modules of the same name
// in different directories share one entry.
struct Servers {
    std::mutex lock;
    std::map<std::u16string, com::GetClassObjectFn> modules;
};

Servers& InprocServers() {
    static Servers s;
    return s;
}

// Null selects DefaultActivator. The pointer is not owned here and is used after a plain load, so
// an activator must outlive any activation that may still be running through it.
std::atomic<com::Activator*> g_activator{nullptr};

std::u16string ClassKey(REFCLSID clsid) { return u"CLSID\\" + com::GuidText(clsid); }

// The module named by HKCR\CLSID\{clsid}\InprocServer32 in the host's registry.
HRESULT InprocModule(REFCLSID clsid, std::u16string* module) {
    const std::u16string sub = ClassKey(clsid) + u"\\InprocServer32";
    HKEY key = nullptr;
    LSTATUS s = RegOpenKeyExW(HKEY_CLASSES_ROOT, sub.c_str(), 0, KEY_READ, &key);
    // A missing key is the one open failure reported as an unregistered class, which lets the
    // callers go on to servers outside the process.
    if (s == ERROR_FILE_NOT_FOUND) return REGDB_E_CLASSNOTREG;
    if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
    DWORD type = 0, size = 0;
    // This first query only learns the type and the size in bytes. A value that is not a string,
    // or is shorter than one unit, leaves the text empty and ends as REGDB_E_CLASSNOTREG.
    s = RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size);
    std::u16string text;
    if (s == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(WCHAR)) {
        text.resize(size / sizeof(WCHAR));
        s = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &size);
        // The size is now the bytes actually read. "a.dll" stored with its NUL is 12 bytes, so 6
        // units, and trimming leaves 5; stored text may have no NUL or several.
        text.resize(size / sizeof(WCHAR));
        while (!text.empty() && text.back() == 0) text.pop_back();
    }
    RegCloseKey(key);
    // Not found here means that the key exists but has no default value, which the empty text
    // below turns into REGDB_E_CLASSNOTREG.
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(s);
    if (text.empty()) return REGDB_E_CLASSNOTREG;
    *module = FileName(text);
    return S_OK;
}

HRESULT InprocClassObject(REFCLSID clsid, REFIID iid, void** object) {
    std::u16string module;
    HRESULT hr = InprocModule(clsid, &module);
    if (FAILED(hr)) return hr;
    com::GetClassObjectFn get;
    {
        Servers& s = InprocServers();
        std::lock_guard<std::mutex> g(s.lock);
        auto it = s.modules.find(module);
        // A class that is registered but whose module is not in the table fails with a code other
        // than REGDB_E_CLASSNOTREG, so the callers stop here and do not try a server outside the
        // process.
        if (it == s.modules.end()) return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        // The function is copied under the lock and called after its release, so it may itself
        // activate classes or register modules without deadlock, and a concurrent unregistration
        // cannot remove it in mid-call.
        get = it->second;
    }
    try {
        return get(clsid, iid, object);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const std::exception&) {
        return E_UNEXPECTED;
    }
}

// The name is not compared with this host's own: any non-empty name skips the in-process path.
bool OtherHost(const COSERVERINFO* server) {
    return server != nullptr && server->pwszName != nullptr && server->pwszName[0] != 0;
}

constexpr DWORD kOutOfProcess = CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Fills the results from an object: S_OK, CO_S_NOTALLINTERFACES or E_NOINTERFACE.
HRESULT QueryAll(IUnknown* object, DWORD count, MULTI_QI* results) {
    // Each success adds a reference that the caller must release. With 2 of 3 interfaces found the
    // result is CO_S_NOTALLINTERFACES, a success code, so callers must read each hr.
    DWORD found = 0;
    for (DWORD k = 0; k < count; ++k) {
        results[k].hr = object->QueryInterface(*results[k].pIID, reinterpret_cast<void**>(&results[k].pItf));
        if (SUCCEEDED(results[k].hr)) ++found;
    }
    return found == count ? S_OK : found > 0 ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, COSERVERINFO* serverInfo, REFIID iid, void** object) {
    if (object == nullptr) return E_INVALIDARG;
    *object = nullptr;
    if (!com::detail::ThreadInitialized()) return CO_E_NOTINITIALIZED;
    HRESULT hr = REGDB_E_CLASSNOTREG;
    if ((clsContext & CLSCTX_INPROC_SERVER) && !OtherHost(serverInfo)) {
        hr = InprocClassObject(clsid, iid, object);
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    if (clsContext & kOutOfProcess) {
        com::Activator* a = g_activator.load();
        if (a == nullptr) a = &com::detail::DefaultActivator();
        // The in-process bit is cleared because that path has been tried or ruled out: CLSCTX_ALL,
        // 0x17, arrives as 0x16.
        return a->GetClassObject(clsid, clsContext & ~CLSCTX_INPROC_SERVER, serverInfo, iid, object);
    }
    return hr;
}

HRESULT CoCreateInstanceEx(REFCLSID clsid, IUnknown* outer, DWORD clsContext, COSERVERINFO* serverInfo, DWORD count,
                           MULTI_QI* results) {
    if (count == 0 || results == nullptr) return E_INVALIDARG;
    // Results are cleared before the later checks, so a failure from those leaves null pointers
    // and E_NOINTERFACE in every entry.
    for (DWORD k = 0; k < count; ++k) {
        if (results[k].pIID == nullptr) return E_INVALIDARG;
        results[k].pItf = nullptr;
        results[k].hr = E_NOINTERFACE;
    }
    if (!com::detail::ThreadInitialized()) return CO_E_NOTINITIALIZED;
    // The first IID is the one handed to the factory together with the outer object, so it is the
    // one that must be IID_IUnknown.
    if (outer != nullptr && *results[0].pIID != IID_IUnknown) return CLASS_E_NOAGGREGATION;

    HRESULT hr = REGDB_E_CLASSNOTREG;
    if ((clsContext & CLSCTX_INPROC_SERVER) && !OtherHost(serverInfo)) {
        com::ComPtr<IClassFactory> factory;
        hr = InprocClassObject(clsid, IID_IClassFactory, factory.PutVoid());
        if (SUCCEEDED(hr)) {
            com::ComPtr<IUnknown> made;
            hr = factory->CreateInstance(outer, *results[0].pIID, made.PutVoid());
            if (FAILED(hr)) return hr;
            // The creation reference in `made` is dropped on return, leaving only those QueryAll
            // added; when it found none, that release lets the object go.
            return QueryAll(made.Get(), count, results);
        }
        if (hr != REGDB_E_CLASSNOTREG) return hr;
    }
    if (clsContext & kOutOfProcess) {
        // Aggregation needs both objects to call each other directly, so it stops at the process
        // boundary.
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        com::Activator* a = g_activator.load();
        if (a == nullptr) a = &com::detail::DefaultActivator();
        return a->CreateInstance(clsid, clsContext & ~CLSCTX_INPROC_SERVER, serverInfo, count, results);
    }
    return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD clsContext, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    MULTI_QI one{&iid, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(clsid, outer, clsContext, nullptr, 1, &one);
    if (FAILED(hr)) return hr;
    *object = one.pItf;
    // An activator may succeed overall while this interface failed, so the entry's own hr is
    // returned.
    return one.hr;
}

namespace com {

void RegisterInprocServer(std::u16string_view moduleFile, GetClassObjectFn getClassObject) {
    Servers& s = InprocServers();
    std::lock_guard<std::mutex> g(s.lock);
    // A second registration under the same file name replaces the first.
    s.modules[FileName(moduleFile)] = std::move(getClassObject);
}

void UnregisterInprocServer(std::u16string_view moduleFile) {
    Servers& s = InprocServers();
    std::lock_guard<std::mutex> g(s.lock);
    s.modules.erase(FileName(moduleFile));
}

bool InprocServerRegistered(std::u16string_view moduleFile) {
    Servers& s = InprocServers();
    std::lock_guard<std::mutex> g(s.lock);
    return s.modules.count(FileName(moduleFile)) > 0;
}

void SetActivator(Activator* activator) { g_activator.store(activator); }

// This writes to a given registry by its machine path, while RegisterInprocServerKeys goes through
// HKEY_CLASSES_ROOT. The first failure skips the remaining writes and leaves the earlier ones in
// place.
NTSTATUS WriteInprocServerKeys(registry::Registry& reg, REFCLSID clsid, std::u16string_view modulePath,
                               std::u16string_view threadingModel, std::u16string_view className) {
    const std::string key = "\\Registry\\Machine\\Software\\Classes\\" + nt::Narrow(ClassKey(clsid));
    NTSTATUS s = reg.CreateKey(key);
    if (NT_SUCCESS(s) && !className.empty()) s = reg.SetString(key, "", nt::Narrow(className));
    const std::string server = key + "\\InprocServer32";
    if (NT_SUCCESS(s)) s = reg.SetString(server, "", nt::Narrow(modulePath));
    if (NT_SUCCESS(s) && !threadingModel.empty()) s = reg.SetString(server, "ThreadingModel", nt::Narrow(threadingModel));
    return s;
}

namespace {

LSTATUS SetText(HKEY key, LPCWSTR name, std::u16string_view text) {
    // The copy supplies the terminating NUL that a view need not have. The size passed is in bytes
    // and counts it: "Both" is (4 + 1) * 2 = 10.
    const std::u16string value(text);
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

}  // namespace

HRESULT RegisterInprocServerKeys(REFCLSID clsid, std::u16string_view modulePath, std::u16string_view threadingModel,
                                 std::u16string_view className) {
    HKEY cls = nullptr;
    LSTATUS s = RegCreateKeyExW(HKEY_CLASSES_ROOT, ClassKey(clsid).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &cls, nullptr);
    if (s != ERROR_SUCCESS) return HRESULT_FROM_WIN32(s);
    if (!className.empty()) s = SetText(cls, u"", className);
    HKEY server = nullptr;
    if (s == ERROR_SUCCESS)
        s = RegCreateKeyExW(cls, u"InprocServer32", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &server, nullptr);
    if (s == ERROR_SUCCESS) s = SetText(server, u"", modulePath);
    if (s == ERROR_SUCCESS && !threadingModel.empty()) s = SetText(server, u"ThreadingModel", threadingModel);
    // Every failure after the class key was opened still reaches these closes; `server` is null
    // when its key was never created.
    if (server) RegCloseKey(server);
    RegCloseKey(cls);
    return HRESULT_FROM_WIN32(s);
}

HRESULT UnregisterInprocServerKeys(REFCLSID clsid) {
    const std::u16string key = ClassKey(clsid);
    // The subkey goes first because RegDeleteKeyW refuses a key that still has subkeys. Missing
    // keys are accepted at both steps, so repeating the call returns S_OK.
    LSTATUS s = RegDeleteKeyW(HKEY_CLASSES_ROOT, (key + u"\\InprocServer32").c_str());
    if (s != ERROR_SUCCESS && s != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(s);
    s = RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str());
    return s == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(s);
}

}  // namespace com
