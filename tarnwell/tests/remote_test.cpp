// IPathMgmt through the marshalling between two hosts of one process: the
// service's side on a single-threaded apartment thread of host1 with its
// message loop, the client on host2 (or on host1 for local calls), every
// call relayed by the "com.*" handlers as labd relays them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "canned_pathmgmt.h"
#include "channel/channel.h"
#include "com/atlbase.h"
#include "com/remoting.h"
#include "host/binding.h"
#include "platform/com/tests/fixture.h"
#include "platform/com/tests/host_fixture.h"
#include "platform/registry/tests/fixture.h"
#include "registry/registry.h"
#include "win32/winuser.h"

namespace {

using TestHost = comtest::ComHost;

// LAB_USER for the scope, restored after.
class AsUser {
public:
    // LAB_USER belongs to the whole process, so the service's thread sees the change as well as
    // the client's.
    explicit AsUser(const char* user) {
        // The old value is copied before setenv runs, because the pointer from getenv may no
        // longer be valid once the variable is changed.
        if (const char* v = getenv("LAB_USER")) saved_ = v, had_ = true;
        setenv("LAB_USER", user, 1);
    }
    ~AsUser() {
        if (had_) setenv("LAB_USER", saved_.c_str(), 1);
        else unsetenv("LAB_USER");
    }

private:
    std::string saved_;
    // Tells a variable that was not set from one set to empty text, so the destructor unsets the
    // first and writes back the second.
    bool had_ = false;
};

// The serving thread: an apartment of host1 whose loop carries the calls.
class ServiceThread {
public:
    // Returns only when the thread has tried to register its class object, so registered and
    // service can be read straight afterwards. The thread outlives this constructor, which is why
    // the parameters are captured by copy.
    ServiceThread(host::HostBinding* host, ULONG luns, ULONG paths) {
        thread_ = std::thread([=, this] {
            host::HostScope scope(host);
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            // Made on the serving thread so that the object belongs to this apartment, and its
            // calls arrive through the loop below.
            auto object = com::MakeObject<tarnwelltest::CannedPathMgmt>(luns, paths);
            service = object.Get();
            // Every client gets the one object.
            auto factory = com::MakeObject<com::ClassFactory>([object]() -> IUnknown* {
                // The caller gets a reference of its own with the returned pointer. The captured
                // copy keeps one more, so the object lives as long as the factory.
                object->AddRef();
                return object->Unknown();
            });
            DWORD cookie = 0;
            registered = CoRegisterClassObject(CLSID_CPathMgmt, factory->Unknown(),
                                               CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE, &cookie);
            // From here only the registration holds the factory, so revoking the class lets go of
            // the factory and its captured object.
            factory.Reset();
            {
                std::lock_guard g(mu_);
                // The id doubles as the ready flag. It is set last, under the mutex, so the
                // waiting constructor also sees the finished writes to service and registered.
                threadId_ = GetCurrentThreadId();
            }
            ready_.notify_all();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            // The order matters: the class is revoked first so that no new client comes in, then
            // the object is released, and only then does the thread leave COM. Left to its
            // destructor, the object's pointer would be released after CoUninitialize.
            if (SUCCEEDED(registered)) CoRevokeClassObject(cookie);
            service = nullptr;
            object.Reset();
            CoUninitialize();
        });
        std::unique_lock g(mu_);
        // The predicate covers a notification sent before this wait began, and wakeups without
        // one.
        ready_.wait(g, [&] { return threadId_ != 0; });
    }
    // WM_QUIT makes GetMessageW return 0 and the thread runs its teardown. The join must come
    // before the members go, since the thread uses them until its end.
    ~ServiceThread() {
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

    HRESULT registered = E_FAIL;
    tarnwelltest::CannedPathMgmt* service = nullptr;  // touched only on the service's thread

private:
    std::mutex mu_;
    std::condition_variable ready_;
    DWORD threadId_ = 0;
    std::thread thread_;
};

// Client and service share one process; what separates them is the host each thread is bound to
// through its HostScope.
class Remote : public comtest::ComTest {
protected:
    Remote() {
        tarnwell::RegisterPathMgmtMarshaller();
        registry::RegisterCalls();
        // Turns a server name into the host that answers for it. An empty name means host1, and an
        // unknown one gives null, which a client sees as an unavailable server.
        com::RegisterCalls([this](const std::string& name) -> host::HostBinding* {
            if (name == "host1" || name.empty()) return &host1.binding;
            if (name == "host2") return &host2.binding;
            return nullptr;
        });
    }

    // IPathMgmt of host1's service, from the calling thread's host.
    HRESULT Connect(com::ComPtr<IPathMgmt>* out, const char16_t* server = u"host1") {
        // COSERVERINFO takes a writable name, so the text is copied into a local that outlives the
        // activation call.
        std::u16string name(server);
        COSERVERINFO info{0, name.data(), nullptr, 0};
        MULTI_QI qi{&IID_IPathMgmt, nullptr, S_OK};
        // An empty name asks for a local activation without server info; any other name goes the
        // remote way. The calling thread's HostScope decides which host asks.
        HRESULT hr = CoCreateInstanceEx(CLSID_CPathMgmt, nullptr, name.empty() ? CLSCTX_LOCAL_SERVER : CLSCTX_REMOTE_SERVER,
                                        name.empty() ? nullptr : &info, 1, &qi);
        // Attach takes over the reference that the activation returned, without adding another. On
        // failure the caller's pointer is left as it was.
        if (SUCCEEDED(hr)) out->Attach(static_cast<IPathMgmt*>(qi.pItf));
        return FAILED(hr) ? hr : qi.hr;
    }

    TestHost host1{"host1"};
    TestHost host2{"host2"};
};

TEST_F(Remote, EveryMethodFromAnotherHostAsIfLocal) {
    // Declared before the proxy, so at the end of the test the proxy is released while the
    // service's loop still runs.
    ServiceThread service(&host1.binding, 3, 4);
    ASSERT_EQ(service.registered, S_OK);
    // Binds the test's thread to host2, which makes each call through p cross from one host to the
    // other.
    host::HostScope scope(&host2.binding);
    Init();
    com::ComPtr<IPathMgmt> p;
    ASSERT_EQ(Connect(&p), S_OK);

    // The local object gives the same records the proxy gives.
    tarnwelltest::CannedPathMgmt local(3, 4);
    _VD_INFO_BUFFER mine{}, theirs{};
    ASSERT_EQ(local.EnumVirtualDisks(&mine), S_OK);
    ASSERT_EQ(p->EnumVirtualDisks(&theirs), S_OK);
    ASSERT_EQ(theirs.ulNumEntries, 3u);
    for (ULONG i = 0; i < 3; ++i) {
        const _VD_INFO &a = mine.Buffer[i], &b = theirs.Buffer[i];
        EXPECT_EQ(std::u16string(b.szDiskSerialNum), std::u16string(a.szDiskSerialNum));
        EXPECT_EQ(std::u16string(b.szDiskInstance), std::u16string(a.szDiskInstance));
        EXPECT_EQ(b.szUNCDiskPath, nullptr);
        // Compares only whether the name is present, so a null string has to arrive as null and
        // not as empty text.
        EXPECT_EQ(b.szVolumeName == nullptr, a.szVolumeName == nullptr);
        EXPECT_EQ(b.uiDiskSize, a.uiDiskSize);
        // The key is eight raw bytes that may contain zeros, so it is compared as memory and not
        // as text.
        EXPECT_EQ(std::memcmp(b.ucReservationKey, a.ucReservationKey, 8), 0);
        ASSERT_EQ(b.loadBalancePolicies.ulNumberDescriptors, 3u);
        EXPECT_EQ(b.loadBalancePolicies.LBPDescriptors[1], 2u);
    }
    // What the proxy returns belongs to the caller and is freed by the same function as the local
    // object's buffer.
    tarnwell::FreeVirtualDisks(&mine);
    tarnwell::FreeVirtualDisks(&theirs);

    _VD_PATH_INFO_ARRAY paths{};
    ASSERT_EQ(p->EnumeratePaths(u"Kd7Rz0aQ0001", &paths), S_OK);
    ASSERT_EQ(paths.size, 4u);
    _VD_PATH_INFO expected;
    // LUN 1 and path 3 match the serial ending in 0001 and the array's index 3. The comparison
    // takes in the whole record, so each of its bytes has to cross unchanged.
    tarnwelltest::FillPath(1, 3, &expected);
    EXPECT_EQ(std::memcmp(&paths.pArray[3], &expected, sizeof expected), 0);
    tarnwell::FreePaths(&paths);
    EXPECT_EQ(p->EnumeratePaths(u"nosuchlun", &paths), KMP_E_LUN_NOT_FOUND);
    EXPECT_EQ(paths.pArray, nullptr);

    EXPECT_EQ(p->DisablePath(0x02000001), S_OK);
    // The interface's own error codes must come back through the proxy unchanged, not turned into
    // a general failure.
    EXPECT_EQ(p->ActivatePath(0x020000FF), KMP_E_LUN_NOT_FOUND);
    EXPECT_EQ(p->SetPathWeight(0x02000000, 7), S_OK);
    EXPECT_EQ(p->SetLBPolicy(u"Kd7Rz0aQ0002", 4), S_OK);
    LONG policy = 0, reboot = 0;
    EXPECT_EQ(p->SetKaldoDefaultLBPolicy(5, &reboot), S_OK);
    EXPECT_EQ(reboot, 1);
    EXPECT_EQ(p->GetKaldoDefaultLBPolicy(&policy), S_OK);
    EXPECT_EQ(policy, 5);
    ULONG ls = 0, ms = 0;
    USHORT special[256];
    // Filled with a value other than zero, so the text below ends correctly only if a terminator
    // arrived after its nine characters.
    std::fill(std::begin(special), std::end(special), 0xFFFF);
    EXPECT_EQ(p->GetTarnwellVersionInfo(&ls, &ms, special), S_OK);
    // The major number sits in the high half: 3 << 16 | 4 is 0x00030004.
    EXPECT_EQ(ls, 3u << 16 | 4);
    EXPECT_EQ(std::u16string(reinterpret_cast<WCHAR*>(special)), u"lab build");
    _VREXDSM_INFO* info = nullptr;
    ASSERT_EQ(p->GetVrexDSMInfo(&info), S_OK);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->versionInfo.VrexDSMDrv.ProductBuild, 35384);
    EXPECT_STREQ(info->versionInfo.VrexDSMDrv.BuildDate, "Tue Mar 04 10:00:00 2008");
    // The record comes from the COM task allocator and is the caller's to free, as one block.
    CoTaskMemFree(info);
    _VD_LBP_DESCRIPTOR_LIST list{};
    ASSERT_EQ(p->GetDiskLBPolicies(u"Kd7Rz0aQ0000", &list), S_OK);
    ASSERT_EQ(list.ulNumberDescriptors, 2u);
    EXPECT_EQ(list.LBPDescriptors[1], 3u);
    tarnwell::FreeLBPolicies(&list);

    // Null pointers reach the service as null: it answers them itself.
    EXPECT_EQ(p->EnumVirtualDisks(nullptr), E_POINTER);
    EXPECT_EQ(p->EnumeratePaths(nullptr, &paths), E_POINTER);
    EXPECT_EQ(p->GetVrexDSMInfo(nullptr), E_POINTER);
    EXPECT_EQ(p->GetTarnwellVersionInfo(&ls, nullptr, special), E_POINTER);
}

// Tries the same call at three protection levels on one proxy: the default, integrity and privacy.
// Only the last may bring the key back.
TEST_F(Remote, TheKeyCrossesOnlyWithPacketPrivacy) {
    ServiceThread service(&host1.binding, 1, 1);
    host::HostScope scope(&host2.binding);
    Init();
    com::ComPtr<IPathMgmt> p;
    ASSERT_EQ(Connect(&p), S_OK);
    UCHAR key[8] = {};
    std::u16string serial = u"Kd7Rz0aQ0000";
    // GetPRKey takes its serial as a writable USHORT pointer, so the text is kept in a string that
    // can be changed and not in a literal.
    auto* text = reinterpret_cast<USHORT*>(serial.data());
    EXPECT_EQ(p->GetPRKey(key, text), E_ACCESSDENIED);
    // The real key starts with 0xA0, so a zero here shows that the refused call handed out
    // nothing.
    EXPECT_EQ(key[0], 0);
    // Integrity signs the packets but does not encrypt them, so the key could still be read on the
    // way and the call stays refused.
    ASSERT_EQ(CoSetProxyBlanket(p.Get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                                RPC_C_AUTHN_LEVEL_PKT_INTEGRITY, RPC_C_IMP_LEVEL_DEFAULT, COLE_DEFAULT_AUTHINFO,
                                EOAC_DEFAULT),
              S_OK);
    EXPECT_EQ(p->GetPRKey(key, text), E_ACCESSDENIED);
    ASSERT_EQ(CoSetProxyBlanket(p.Get(), RPC_C_AUTHN_DEFAULT, RPC_C_AUTHZ_DEFAULT, COLE_DEFAULT_PRINCIPAL,
                                RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_IMP_LEVEL_DEFAULT, COLE_DEFAULT_AUTHINFO,
                                EOAC_DEFAULT),
              S_OK);
    EXPECT_EQ(p->GetPRKey(key, text), S_OK);
    EXPECT_EQ(key[0], 0xA0);
    EXPECT_EQ(key[7], 0xA7);
    // The other methods need no more than the default level.
    LONG policy = 0;
    EXPECT_EQ(p->GetKaldoDefaultLBPolicy(&policy), S_OK);
}

TEST_F(Remote, WhoIsLetIn) {
    ServiceThread service(&host1.binding, 1, 1);
    // Only ops counts as an administrator of host1, which settles the three cases that come from
    // host2.
    host1.classes.isAdministrator = [](const std::string& user) { return user == "ops"; };
    const std::string self = com::ProcessUser();
    struct Case {
        const char* what;
        host::HostBinding* from;
        const char* user;  // null: the process's own
        HRESULT expected;
    } cases[] = {
        {"an administrator of host1 from host2", &host2.binding, "ops", S_OK},
        {"another user from host2", &host2.binding, "guest", E_ACCESSDENIED},
        {"the service's own user from host2, not an administrator there", &host2.binding, nullptr, E_ACCESSDENIED},
        {"the service's own user on host1", &host1.binding, nullptr, S_OK},
        {"another user on host1", &host1.binding, "guest", E_ACCESSDENIED},
    };
    // Each case enters and leaves COM by itself, so no proxy or identity is carried over to the
    // next one.
    for (const auto& c : cases) {
        host::HostScope scope(c.from);
        Init();
        std::unique_ptr<AsUser> as = c.user ? std::make_unique<AsUser>(c.user) : nullptr;
        com::ComPtr<IPathMgmt> p;
        // Cases from host1 pass an empty name and so take the local activation; those from host2
        // name the server.
        EXPECT_EQ(Connect(&p, c.from == &host1.binding ? u"" : u"host1"), c.expected) << c.what;
        EXPECT_EQ(p.Get() != nullptr, c.expected == S_OK) << c.what;
        if (p) {
            LONG policy = 0;
            EXPECT_EQ(p->GetKaldoDefaultLBPolicy(&policy), S_OK) << c.what;
        }
        // The proxy has to be released before its thread leaves COM.
        p.Reset();
        CoUninitialize();
    }
    // Each call is checked, not only the activation.
    host::HostScope scope(&host2.binding);
    // The proxy is activated as ops and then called as guest. It is the same pointer both times,
    // so the refusal can only come from checking the caller at the call itself.
    Init();
    com::ComPtr<IPathMgmt> p;
    {
        AsUser ops("ops");
        ASSERT_EQ(Connect(&p), S_OK);
    }
    {
        AsUser guest("guest");
        LONG policy = 0;
        EXPECT_EQ(p->GetKaldoDefaultLBPolicy(&policy), E_ACCESSDENIED);
    }
    (void)self;
}

TEST_F(Remote, ClassesNobodyServes) {
    host::HostScope scope(&host2.binding);
    Init();
    com::ComPtr<IPathMgmt> p;
    // host1 exists but has neither a class object nor a registry entry for the class yet, while
    // host9 is a name the resolver does not know. The two give different errors.
    EXPECT_EQ(Connect(&p), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(Connect(&p, u"host9"), HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE));

    // Registered as a local server: the host's launcher starts it, and the
    // activation waits for its class object.
    {
        // The scope makes the script write into host1's registry, where the activation will look
        // for the server, and ends before the client acts as host2 again.
        host::HostScope on1(&host1.binding);
        com::atl::CComModule module;
        module.SetModulePath(u"C:\\Program Files\\Kaldo\\Tarnwell.exe");
        module.AddRegistryResource(101, u"HKCR { NoRemove CLSID { ForceRemove {ECCDDD58-50B8-458F-B739-42A9E26996BB} = s 'PathMgmt Class' { LocalServer32 = s '%MODULE%' } } }");
        ASSERT_EQ(module.UpdateRegistryFromResource(101, TRUE), S_OK);
    }
    std::unique_ptr<ServiceThread> started;
    std::u16string command;
    host1.classes.launcher = [&](const com::HostClasses::Launch& l) {
        command = l.command;
        // The constructor returns after the class object is registered, so the activation that
        // called the launcher can find it.
        started = std::make_unique<ServiceThread>(&host1.binding, 2, 1);
        return S_OK;
    };
    {
        // This has to come before the permitted activation, while started is still null, to show
        // that a refused caller does not even cause a start.
        AsUser guest("guest");
        EXPECT_EQ(Connect(&p), E_ACCESSDENIED) << "no start for a caller who may not";
        EXPECT_EQ(started, nullptr);
    }
    ASSERT_EQ(Connect(&p), S_OK);
    EXPECT_EQ(command, u"C:\\Program Files\\Kaldo\\Tarnwell.exe");
    _VD_INFO_BUFFER b{};
    EXPECT_EQ(p->EnumVirtualDisks(&b), S_OK);
    // Two disks are the launcher's own argument, which shows that the answer comes from the server
    // it started.
    EXPECT_EQ(b.ulNumEntries, 2u);
    tarnwell::FreeVirtualDisks(&b);
    // The proxy goes first, while the server's loop can still carry its release. Only then is the
    // server ended, which revokes its class.
    p.Reset();
    started.reset();
    // Gone with its process: the next call finds nobody.
    EXPECT_EQ(host1.classes.Servers(), 0u);
}

}  // namespace

namespace {

// The apartment's loop has ended and a call is waiting in its queue when it
// revokes its class and leaves COM: the call fails as disconnected instead
// of waiting for a loop that will not run again, and the object the client
// still holds is released with its apartment.
TEST_F(Remote, ACallQueuedToAnApartmentThatEndsFails) {
    // ServiceThread tears down as soon as its loop ends. This test needs a pause between the two,
    // so it runs a thread of its own and publishes the id here once the class is registered.
    std::atomic<DWORD> serviceThread{0};
    HRESULT revoked = E_FAIL;
    std::thread service([&] {
        host::HostScope scope(&host1.binding);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        auto object = com::MakeObject<tarnwelltest::CannedPathMgmt>(1, 1);
        auto factory = com::MakeObject<com::ClassFactory>([object]() -> IUnknown* {
            object->AddRef();
            return object->Unknown();
        });
        DWORD cookie = 0;
        EXPECT_EQ(CoRegisterClassObject(CLSID_CPathMgmt, factory->Unknown(), CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                        REGCLS_MULTIPLEUSE, &cookie),
                  S_OK);
        factory.Reset();
        serviceThread = GetCurrentThreadId();
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        // The loop is over; wait (bounded) until the client's call is queued here.
        for (int k = 0; k < 1000 && !PeekMessageW(&msg, nullptr, WM_USER, 0xFFFF, PM_NOREMOVE); ++k)
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLPOSTMESSAGE);
        // The client's call was only looked at with PM_NOREMOVE, so it is still in the queue when
        // the class is revoked. The wait before this is at most 1000 rounds of 10 ms, about ten
        // seconds.
        revoked = CoRevokeClassObject(cookie);
        object.Reset();
        CoUninitialize();
    });
    while (serviceThread == 0) std::this_thread::yield();

    host::HostScope scope(&host2.binding);
    Init();
    com::ComPtr<IPathMgmt> p;
    // Activation runs in the apartment too: connect while the loop still runs.
    ASSERT_EQ(Connect(&p), S_OK);
    // Posted before the call is made, so the loop ends without dispatching it.
    PostThreadMessageW(serviceThread, WM_QUIT, 0, 0);
    LONG policy = 0;
    // Blocks until the other thread gives up its apartment, and must then return instead of
    // hanging.
    EXPECT_EQ(p->GetKaldoDefaultLBPolicy(&policy), RPC_E_DISCONNECTED);
    // The join also makes the thread's write to revoked visible to the check after it.
    service.join();
    EXPECT_EQ(revoked, S_OK);
    // This time there is no apartment left to queue the call to, and the answer must be the same.
    EXPECT_EQ(p->GetKaldoDefaultLBPolicy(&policy), RPC_E_DISCONNECTED);
    p.Reset();
}

}  // namespace
