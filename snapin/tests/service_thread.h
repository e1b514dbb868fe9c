// A management service of a test host: a FakePathMgmt served from its own
// single-threaded apartment of that host (with its message loop), to the
// host's own programs and to other hosts, as the real service serves it.
// Stopping it (Stop or the destructor) withdraws the class and ends the
// apartment, so proxies that callers still hold fail from then on.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "com/com.h"
#include "com/objbase.h"
#include "fake_pathmgmt.h"
#include "host/binding.h"
#include "win32/winuser.h"

namespace lomarintest {

class ServiceThread {
public:
    explicit ServiceThread(host::HostBinding* host) {
        thread_ = std::thread([this, host] {
            host::HostScope scope(host);
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            auto object = com::MakeObject<FakePathMgmt>();
            {
                std::lock_guard g(mu_);
                service_ = object.Get();
            }
            auto factory = com::MakeObject<com::ClassFactory>([object]() -> IUnknown* {
                object->AddRef();
                return object->Unknown();
            });
            DWORD cookie = 0;
            const HRESULT hr = CoRegisterClassObject(CLSID_CPathMgmt, factory->Unknown(),
                                                     CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, REGCLS_MULTIPLEUSE,
                                                     &cookie);
            factory.Reset();
            {
                std::lock_guard g(mu_);
                registered_ = hr;
                threadId_ = GetCurrentThreadId();
            }
            ready_.notify_all();
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
            if (SUCCEEDED(hr)) CoRevokeClassObject(cookie);
            {
                std::lock_guard g(mu_);
                service_ = nullptr;
            }
            object.Reset();
            CoUninitialize();
        });
        std::unique_lock g(mu_);
        ready_.wait(g, [&] { return threadId_ != 0; });
    }
    ~ServiceThread() { Stop(); }
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    void Stop() {
        if (!thread_.joinable()) return;
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }

    HRESULT registered() {
        std::lock_guard g(mu_);
        return registered_;
    }
    // The service's object; its own lock guards what the test changes.
    FakePathMgmt& service() { return *service_; }

private:
    std::mutex mu_;
    std::condition_variable ready_;
    DWORD threadId_ = 0;
    HRESULT registered_ = E_FAIL;
    FakePathMgmt* service_ = nullptr;
    std::thread thread_;
};

}  // namespace lomarintest
