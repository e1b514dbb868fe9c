// The default lab's host in process for the service's parts: booted with
// its driver, the test thread bound to it with COM and the management
// library initialised as the service's start-up leaves them, the service's
// message table known to the host's event log, and a module whose events
// go to the host's event log. COM's counts must be back to zero after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/objbase.h"
#include "debuglog.h"
#include "errors.h"
#include "eventlog/eventlog.h"
#include "eventlog/winevent.h"
#include "lab/daemon/scm_calls.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/lab.h"
#include "lab/tests/temp_dir.h"
#include "tarnwell/messages.h"
#include "pathmgmt_impl.h"
#include "quillon/quillon.h"
#include "registry/registry.h"
#include "wmi/service.h"

namespace tarnwell::testing {

// The module's side: events through the service's event source, a lock
// count, the DSM-installed flag.
class TestModule : public ModuleHooks {
public:
    TestModule() { source.Register(kEventSourceName); }
    void LogEvent(WORD type, WORD category, DWORD id, WORD count, const WCHAR** strings) override {
        source.Report(type, category, id, nullptr, count, strings, 0, nullptr);
    }
    bool IsDsmInstalled() const override { return installed; }
    LONG Lock() override { return ++locks; }
    LONG Unlock() override { return --locks; }

    CEventLogSource source;
    bool installed = true;
    LONG locks = 0;
};

class ServiceHost : public ::testing::Test {
protected:
    // started: COM's process security set and the library initialised, as
    // the service's start-up leaves them (else the test runs the start-up).
    explicit ServiceHost(bool started = true)
        : started_(started), lab_(lab::DefaultDescription(), dir_.path(), lab::HostOptions{false, true}) {
        registry::RegisterCalls();
        eventlog::RegisterCalls();
        wmi::RegisterCalls();
        lab::RegisterWin32Calls();
        lab::RegisterScmCalls();
        lab_.Boot();
        host_ = lab_.hosts().front().get();
        // The program's folder, where the debug log lies by default.
        std::filesystem::create_directories(ProgramFolder());
        scope_.emplace(&host_->binding());
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        if (started_) {
            EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                           RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, 0, nullptr),
                      S_OK);
        }
        MakeErrStrMap();
        module_ = std::make_unique<TestModule>();
        SetModuleHooks(module_.get());
        if (started_) {
            EXPECT_EQ(DSMInitialize(1), 0u);
        }
        firstEvent_ = static_cast<uint32_t>(host_->eventlog().Count()) + 1;
    }
    ~ServiceHost() override {
        DebugLogHelper().CloseLogFile();
        if (started_) DSMUninitialize();
        SetModuleHooks(nullptr);
        module_.reset();
        CoUninitialize();
        com::ResetProcessSecurityForTests();
        scope_.reset();
        EXPECT_EQ(com::LeakReport(), "");
    }

    std::filesystem::path ProgramFolder() const { return host_->folder() / "C" / "Program Files" / "Korvel" / "MPIO"; }
    std::filesystem::path LogFile() const { return ProgramFolder() / "Tarnwell.dat"; }
    static std::string ReadFile(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The log's lines without their time, process and thread piece.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        const std::string text = ReadFile(LogFile());
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find("\r\r\n\r\n", at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            const size_t tid = line.find("--TID:");
            if (tid != std::string::npos) line.erase(0, line.find("--", tid + 6) + 2);
            lines.push_back(line);
            at = end + 5;
        }
        return lines;
    }
    // The service's events written since the fixture started.
    std::vector<eventlog::Entry> Events() const {
        std::vector<eventlog::Entry> out;
        for (auto& e : host_->eventlog().Read(firstEvent_))
            if (e.source == nt::Narrow(kEventSourceName)) out.push_back(e);
        return out;
    }
    // A new shared object from the class object, as a client gets it.
    com::ComPtr<IPathMgmt> NewObject() {
        auto factory = com::MakeObject<CPathMgmtFactory>(nullptr);
        com::ComPtr<IPathMgmt> p;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_IPathMgmt, reinterpret_cast<void**>(p.Put())), S_OK);
        return p;
    }

    bool started_;
    lab_test::TempDir dir_{"tarnwell-test"};
    lab::Lab lab_;
    lab::Host* host_ = nullptr;
    std::optional<host::HostScope> scope_;
    std::unique_ptr<TestModule> module_;
    uint32_t firstEvent_ = 1;
};

}  // namespace tarnwell::testing
