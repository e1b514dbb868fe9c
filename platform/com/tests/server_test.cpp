// The server side's pieces that need no second host: thread message
// queues, the registrar's scripts, the module's lock count and class
// objects, and registration without a lab.

#include "../../registry/tests/fixture.h"
#include "com/atlbase.h"
#include "com/remoting.h"
#include "fixture.h"
#include "registry/winreg.h"
#include "win32/winuser.h"

#include <thread>

namespace {

// Counts a call in the int whose address travels in w, so that int must live until the message has
// been dispatched. The fixed result 7 lets the loop check that DispatchMessageW hands back what
// the procedure returned.
LRESULT CountCalls(UINT, WPARAM w, LPARAM) {
    ++*reinterpret_cast<int*>(w);
    return 7;
}

// A second thread runs a message loop while this one posts two calls and a quit to it. The
// messages are addressed to a thread and not to a window, so the message number alone leads
// DispatchMessageW to CountCalls.
TEST(MessageQueue, PostedMessagesRunInTheLoopUntilQuit) {
    constexpr UINT kCall = WM_APP + 1;
    win32::RegisterThreadMessageProc(kCall, CountCalls);
    int calls = 0;
    DWORD loopThread = 0;
    // Set after loopThread is written and read before it is used, so the atomic also makes the
    // plain loopThread visible to the posting thread.
    std::atomic<bool> started{false};
    int exitCode = -1;
    std::thread loop([&] {
        loopThread = GetCurrentThreadId();
        MSG m;
        // Peeking makes the thread's message queue exist before started is set; a post to a thread
        // that has no queue fails.
        EXPECT_FALSE(PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE));
        started = true;
        BOOL r;
        while ((r = GetMessageW(&m, nullptr, 0, 0)) > 0) EXPECT_EQ(DispatchMessageW(&m), 7);
        // The loop ends on the quit message, whose wParam is the exit code, here the 3 posted
        // below.
        exitCode = static_cast<int>(m.wParam);
    });
    while (!started) std::this_thread::yield();
    EXPECT_TRUE(PostThreadMessageW(loopThread, kCall, reinterpret_cast<WPARAM>(&calls), 0));
    EXPECT_TRUE(PostThreadMessageW(loopThread, kCall, reinterpret_cast<WPARAM>(&calls), 0));
    EXPECT_TRUE(PostThreadMessageW(loopThread, WM_QUIT, 3, 0));
    // calls and exitCode are plain ints written by the loop thread, so they may be read only after
    // the join.
    loop.join();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(exitCode, 3);
    // The thread is gone, and its queue with it.
    EXPECT_FALSE(PostThreadMessageW(loopThread, kCall, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    win32::RegisterThreadMessageProc(kCall, nullptr);

    // The calling thread's own queue: quit, filters and the wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    PostThreadMessageW(GetCurrentThreadId(), WM_USER + 5, 1, 2);
    PostQuitMessage(9);
    // With no handles to wait for, the index that reports a message is 0, hence WAIT_OBJECT_0.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT), WAIT_OBJECT_0);
    MSG m;
    // The filter picks the posted message by its number and leaves the quit pending for
    // GetMessageW.
    ASSERT_TRUE(PeekMessageW(&m, nullptr, WM_USER + 5, WM_USER + 5, PM_REMOVE));
    EXPECT_EQ(m.lParam, 2);
    EXPECT_EQ(GetMessageW(&m, nullptr, 0, 0), FALSE);
    EXPECT_EQ(m.wParam, 9u);
    // A bad window handle gives -1, which is neither a message nor a quit. This is why the loop
    // above tests for greater than zero.
    EXPECT_EQ(GetMessageW(&m, reinterpret_cast<HWND>(1), 0, 0), -1);
}

// Reads back what the scripts wrote: HKCR in a script is looked up here under Software\Classes of
// the machine. Text gives an empty string for a missing key or value, so absence has to be tested
// with Exists.
class Registrar : public regtest::RegistryHost {
protected:
    Registrar() { registry::RegisterCalls(); }
    std::string Text(const std::string& key, const std::string& value = "") {
        return reg.GetString("\\Registry\\Machine\\Software\\Classes\\" + key, value).value_or("");
    }
    bool Exists(const std::string& key) { return reg.KeyExists("\\Registry\\Machine\\Software\\Classes\\" + key); }
};

// The service's two scripts, as its resources hold them.
constexpr char16_t kScript100[] = u"HKCR\n{\n\tNoRemove AppID\n\t{\n"
                                  u"\t\t'{C643B047-7A2B-4E5C-9395-2433E7941116}' = s 'Tarnwell'\n"
                                  u"\t\t'Tarnwell.EXE'\n\t\t{\n\t\t\tval AppID = s '{C643B047-7A2B-4E5C-9395-2433E7941116}'\n\t\t}\n"
                                  u"\t}\n}\n";
// A plain name makes a subkey and val makes a named value: CurVer is read back as a key of its
// own, AppID as a value of the class key. %MODULE% is filled in from the list handed to
// ApplyRegistryScript.
constexpr char16_t kScript101[] =
    u"HKCR\n{\n"
    u"\tTarnwell.PathMgmt.1 = s 'PathMgmt Class'\n\t{\n\t\tCLSID = s '{ECCDDD58-50B8-458F-B739-42A9E26996BB}'\n\t}\n"
    u"\tTarnwell.PathMgmt = s 'PathMgmt Class'\n\t{\n\t\tCLSID = s '{ECCDDD58-50B8-458F-B739-42A9E26996BB}'\n"
    u"\t\tCurVer = s 'Tarnwell.PathMgmt.1'\n\t}\n"
    u"\tNoRemove CLSID\n\t{\n"
    u"\t\tForceRemove {ECCDDD58-50B8-458F-B739-42A9E26996BB} = s 'PathMgmt Class'\n\t\t{\n"
    u"\t\t\tProgID = s 'Tarnwell.PathMgmt.1'\n\t\t\tVersionIndependentProgID = s 'Tarnwell.PathMgmt'\n"
    u"\t\t\tLocalServer32 = s '%MODULE%'\n\t\t\tval AppID = s '{C643B047-7A2B-4E5C-9395-2433E7941116}'\n"
    u"\t\t\t'TypeLib' = s '{845B85BA-FEB7-4AA8-9E6C-AA29DB899DFF}'\n\t\t}\n\t}\n}\n";

TEST_F(Registrar, ScriptsWriteAndRemoveTheirKeys) {
    const std::vector<std::pair<std::u16string, std::u16string>> module = {
        {u"MODULE", u"C:\\Program Files\\Kaldo\\Tarnwell.exe"}};
    const std::string cls = "CLSID\\{ECCDDD58-50B8-458F-B739-42A9E26996BB}";
    // A stale key under the class goes with ForceRemove.
    ASSERT_EQ(reg.SetString("\\Registry\\Machine\\Software\\Classes\\" + cls + "\\InprocServer32", "", "old.dll"),
              STATUS_SUCCESS);
    // A class the scripts do not mention. It must survive both the ForceRemove of its neighbour
    // and the removal at the end.
    ASSERT_EQ(reg.SetString("\\Registry\\Machine\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}", "",
                              "someone else"),
              STATUS_SUCCESS);
    // True writes the script's keys and false, further down, removes them.
    EXPECT_EQ(com::atl::ApplyRegistryScript(kScript100, true, module), S_OK);
    EXPECT_EQ(com::atl::ApplyRegistryScript(kScript101, true, module), S_OK);
    EXPECT_EQ(Text("AppID\\{C643B047-7A2B-4E5C-9395-2433E7941116}"), "Tarnwell");
    EXPECT_EQ(Text("AppID\\Tarnwell.EXE", "AppID"), "{C643B047-7A2B-4E5C-9395-2433E7941116}");
    EXPECT_EQ(Text("Tarnwell.PathMgmt\\CurVer"), "Tarnwell.PathMgmt.1");
    EXPECT_EQ(Text(cls), "PathMgmt Class");
    // The path comes from the MODULE entry in the replacement list.
    EXPECT_EQ(Text(cls + "\\LocalServer32"), "C:\\Program Files\\Kaldo\\Tarnwell.exe");
    EXPECT_EQ(Text(cls, "AppID"), "{C643B047-7A2B-4E5C-9395-2433E7941116}");
    EXPECT_EQ(Text(cls + "\\TypeLib"), "{845B85BA-FEB7-4AA8-9E6C-AA29DB899DFF}");
    EXPECT_FALSE(Exists(cls + "\\InprocServer32"));

    EXPECT_EQ(com::atl::ApplyRegistryScript(kScript101, false, module), S_OK);
    EXPECT_EQ(com::atl::ApplyRegistryScript(kScript100, false, module), S_OK);
    EXPECT_FALSE(Exists(cls));
    EXPECT_FALSE(Exists("Tarnwell.PathMgmt.1"));
    EXPECT_FALSE(Exists("AppID\\Tarnwell.EXE"));
    EXPECT_TRUE(Exists("AppID"));  // NoRemove
    EXPECT_TRUE(Exists("CLSID\\{00000000-0000-0000-0000-000000000001}"));

    // A script that does not parse writes nothing.
    for (const char16_t* bad : {u"HKCR { Key = s 'unterminated }", u"HKXX { Key }", u"HKCR { Key = q 'x' }",
                                u"HKCR { Key = s '%NOSUCH%' }", u"HKCR { Key"}) {
        EXPECT_EQ(com::atl::ApplyRegistryScript(bad, true, module), DISP_E_EXCEPTION) << nt::Narrow(bad);
        EXPECT_FALSE(Exists("Key")) << nt::Narrow(bad);
    }
    // This fixture is not a ComTest, so the leak check has to be made by hand.
    EXPECT_EQ(com::LeakReport(), "");
}

// {0C2A4D6E-0009-4F00-9000-000000000009}
constexpr CLSID kModuleClass = {0x0C2A4D6E, 0x0009, 0x4F00, {0x90, 0, 0, 0, 0, 0, 0, 0x09}};

// Counter with the UpdateRegistry that an object map entry calls for. It writes nothing, so the
// test needs no script.
class Counted : public comtest::Counter {
public:
    static HRESULT UpdateRegistry(BOOL) { return S_OK; }
};

BEGIN_OBJECT_MAP(TestMap)
OBJECT_ENTRY(kModuleClass, Counted)
END_OBJECT_MAP()

class Module : public comtest::ComTest {};

TEST_F(Module, LockCountClassObjectsAndRegistrationWithoutALab) {
    kernel::TestHost host;  // bound to this thread, serving no classes
    // Undone in the ComTest destructor, which runs after the locals of the test body are gone;
    // factory and counter are thus released while the thread is still in COM.
    Init(COINIT_APARTMENTTHREADED);
    com::atl::CComModule module;
    ASSERT_EQ(module.Init(TestMap, nullptr), S_OK);
    EXPECT_EQ(com::atl::CurrentModule(), &module);

    com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(TestMap[0].pfnGetClassObject(IID_IClassFactory, factory.PutVoid()), S_OK);
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    // LockServer on a factory from the map moves the module's own count, here from 0 to 1 and
    // back.
    EXPECT_EQ(module.GetLockCount(), 1);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(module.GetLockCount(), 0);
    com::ComPtr<comtest::ICounter> counter;
    ASSERT_EQ(factory->CreateInstance(nullptr, comtest::IID_ICounter, counter.PutVoid()), S_OK);
    void* aggregated = nullptr;
    // A non-null outer object asks for aggregation, which the factory refuses.
    EXPECT_EQ(factory->CreateInstance(counter.Get(), IID_IUnknown, &aggregated), CLASS_E_NOAGGREGATION);

    DWORD cookie = 1;
    EXPECT_EQ(CoRegisterClassObject(kModuleClass, nullptr, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), E_INVALIDARG);
    // The object is valid this time; it is the context without a local server that is refused.
    EXPECT_EQ(CoRegisterClassObject(kModuleClass, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie),
              E_INVALIDARG);
    // No lab serves this host's classes: nothing is registered.
    EXPECT_EQ(module.RegisterClassObjects(CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE),
              HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));
    // After the failed registration the map entry must hold no factory, or a reference would be
    // left over.
    EXPECT_EQ(TestMap[0].pCF, nullptr);
    EXPECT_EQ(CoRevokeClassObject(12345), E_INVALIDARG);
    module.Term();
    EXPECT_EQ(com::atl::CurrentModule(), nullptr);
}

}  // namespace
