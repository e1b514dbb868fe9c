// A local server of CPathMgmt with canned data, for the tests that call
// IPathMgmt from other processes and hosts of a lab:
//
//   pathmgmt_test_server -RegServer | -UnregServer   (un)registers the class on its host
//   pathmgmt_test_server [-Embedding]                serves until its last client goes
//
// Built on the module base as the service is: object map, registry script
// with %MODULE%, class objects registered from a single-threaded apartment
// whose message loop carries every call, and the module's last unlock
// ending the loop.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "canned_pathmgmt.h"
#include "com/atlbase.h"
#include "win32/winbase.h"
#include "win32/winuser.h"

namespace {

class ServerModule : public com::atl::CComModule {
public:
    LONG Unlock() override {
        const LONG left = CComModule::Unlock();
        if (left == 0) PostThreadMessageW(runThread, WM_QUIT, 0, 0);
        return left;
    }
    DWORD runThread = 0;
};

ServerModule g_module;

// Each client's object holds a lock on the module while it lives.
class ServedPathMgmt : public tarnwelltest::CannedPathMgmt {
public:
    ServedPathMgmt() : CannedPathMgmt(LunsFromEnvironment(), PathsFromEnvironment()) { g_module.Lock(); }
    ~ServedPathMgmt() override { g_module.Unlock(); }
    DECLARE_REGISTRY_RESOURCEID(101)

private:
    static ULONG Number(const char* name, ULONG fallback) {
        const char* v = std::getenv(name);
        return v ? static_cast<ULONG>(std::strtoul(v, nullptr, 10)) : fallback;
    }
    static ULONG LunsFromEnvironment() { return Number("PATHMGMT_TEST_LUNS", 3); }
    static ULONG PathsFromEnvironment() { return Number("PATHMGMT_TEST_PATHS", 4); }
};

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_CPathMgmt, ServedPathMgmt)
END_OBJECT_MAP()

constexpr char16_t kScript101[] =
    u"HKCR\r\n"
    u"{\r\n"
    u"\tTarnwell.PathMgmt.1 = s 'PathMgmt Class'\r\n"
    u"\t{\r\n"
    u"\t\tCLSID = s '{ECCDDD58-50B8-458F-B739-42A9E26996BB}'\r\n"
    u"\t}\r\n"
    u"\tNoRemove CLSID\r\n"
    u"\t{\r\n"
    u"\t\tForceRemove {ECCDDD58-50B8-458F-B739-42A9E26996BB} = s 'PathMgmt Class'\r\n"
    u"\t\t{\r\n"
    u"\t\t\tProgID = s 'Tarnwell.PathMgmt.1'\r\n"
    u"\t\t\tLocalServer32 = s '%MODULE%'\r\n"
    u"\t\t\tval AppID = s '{C643B047-7A2B-4E5C-9395-2433E7941116}'\r\n"
    u"\t\t}\r\n"
    u"\t}\r\n"
    u"}\r\n";

// The program's Windows path, which the lab's program table maps back to
// this file (the test names it in programs.json).
std::u16string OwnPath() {
    WCHAR path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::u16string(path, n);
}

}  // namespace

int main(int argc, char** argv) {
    tarnwell::RegisterPathMgmtMarshaller();
    g_module.Init(ObjectMap, nullptr, &LIBID_TarnwellLib);
    g_module.SetModulePath(OwnPath());
    g_module.AddRegistryResource(101, kScript101);
    const std::string arg = argc > 1 ? argv[1] + (argv[1][0] == '-' || argv[1][0] == '/' ? 1 : 0) : "";
    if (arg == "RegServer" || arg == "UnregServer") {
        CoInitialize(nullptr);
        const HRESULT hr = arg == "RegServer" ? g_module.RegisterServer(TRUE) : g_module.UnregisterServer(TRUE);
        CoUninitialize();
        if (FAILED(hr)) std::fprintf(stderr, "%s failed: 0x%08X\n", arg.c_str(), static_cast<unsigned>(hr));
        return FAILED(hr) ? 1 : 0;
    }
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                         nullptr, EOAC_NONE, nullptr);
    g_module.runThread = GetCurrentThreadId();
    HRESULT hr = g_module.RegisterClassObjects(CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE);
    if (SUCCEEDED(hr)) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    } else {
        std::fprintf(stderr, "the class objects were not registered: 0x%08X\n", static_cast<unsigned>(hr));
    }
    g_module.Term();
    CoUninitialize();
    // What the tests read in labd's log: that the server ended and left nothing.
    const std::string leaks = com::LeakReport();
    std::fprintf(stderr, "pathmgmt_test_server: ended (%s)\n", leaks.empty() ? "nothing left" : leaks.c_str());
    return SUCCEEDED(hr) && leaks.empty() ? 0 : 1;
}
