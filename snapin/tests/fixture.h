// A host with a registry bound to the test's thread, COM for the thread,
// the snap-in module loaded, and the leak checks at the end.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "canned_pathmgmt.h"
#include "com/com.h"
#include "lomarin/lomarin.h"
#include "mmc/console.h"
#include "registry/registry.h"
#include "registry/tests/fixture.h"
#include "registry/winreg.h"

namespace lomarintest {

// Serves CPathMgmt (a canned one) for every activation outside the
// process and notes how each was asked for.
class ServiceActivator : public com::Activator {
public:
    struct Call {
        DWORD context = 0;
        bool hasServer = false;
        std::u16string server;
    };
    std::vector<Call> calls;
    // Looked at after the class check, so a class other than CPathMgmt still gets
    // REGDB_E_CLASSNOTREG. The call is recorded before both checks, so a refused activation
    // appears in calls too.
    HRESULT failWith = S_OK;

    HRESULT CreateInstance(REFCLSID clsid, DWORD clsContext, const COSERVERINFO* server, DWORD count,
                           MULTI_QI* results) override {
        Call c;
        c.context = clsContext;
        c.hasServer = server != nullptr;
        if (server != nullptr && server->pwszName != nullptr) c.server = server->pwszName;
        calls.push_back(c);
        if (clsid != CLSID_CPathMgmt) return REGDB_E_CLASSNOTREG;
        if (FAILED(failWith)) return failWith;
        auto service = com::MakeObject<tarnwelltest::CannedPathMgmt>();
        DWORD found = 0;
        for (DWORD k = 0; k < count; ++k) {
            results[k].hr = service->QueryInterface(*results[k].pIID, reinterpret_cast<void**>(&results[k].pItf));
            if (SUCCEEDED(results[k].hr)) ++found;
        }
        // With two interfaces asked for and one found the result is CO_S_NOTALLINTERFACES, which
        // is a success code; the caller has to read the hr of each entry to know which pointer it
        // has.
        return found == count ? S_OK : found ? CO_S_NOTALLINTERFACES : E_NOINTERFACE;
    }
    HRESULT GetClassObject(REFCLSID, DWORD, const COSERVERINFO*, REFIID, void**) override { return E_NOTIMPL; }
};

class LomarinTest : public ::testing::Test {
protected:
    LomarinTest() {
        registry::RegisterCalls();
        // The registry is bound before the module loads, and the destructor unbinds it before reg,
        // declared after host, is destroyed.
        host.binding().registry = &reg;
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        com::SetActivator(&activator);
        mmc::ClearDebugOutput();
        module = lomarin::Load();
        EXPECT_NE(module, nullptr);
    }
    ~LomarinTest() override {
        // The console goes first because it still holds the snap-in's objects, whose code and
        // resources belong to the module. The leak reports are read after CoUninitialize, when
        // nothing of the test should be alive. A derived fixture must have dropped its own COM
        // pointers by then.
        console.reset();
        if (module != nullptr) lomarin::Unload(module);
        com::SetActivator(nullptr);
        CoUninitialize();
        EXPECT_EQ(com::LeakReport(), "");
        EXPECT_EQ(mmc::WindowSystemLeakReport(), "");
        for (const auto& h : reg.OpenHandles()) ADD_FAILURE() << "registry handle left open: " << h.path;
        host.binding().registry = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    // The console with the local computer and HOST2, the snap-in registered.
    mmc::Console& OpenConsole() {
        // The console finds the snap-in through the registry, so registration comes before Open.
        EXPECT_EQ(DllRegisterServer(), S_OK);
        mmc::ConsoleOptions options;
        options.otherComputers = {u"HOST2"};
        options.readHelpFile = [](const std::u16string& path) { return lomarin::ReadHelpFile(path); };
        console = std::make_unique<mmc::Console>(options);
        EXPECT_EQ(console->Open(), S_OK);
        return *console;
    }

    kernel::TestHost host;
    // Declared before reg, which is built from this path; swapping the two would hand reg a path
    // not yet constructed.
    std::filesystem::path folder = regtest::MakeTempFolder();
    registry::Registry reg{folder};
    ServiceActivator activator;
    HINSTANCE module = nullptr;
    std::unique_ptr<mmc::Console> console;
};

}  // namespace lomarintest
