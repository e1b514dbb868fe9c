// Lomarin in the headless console on a test host ("host1"), with a fake
// management service on host1 and another on "host2", the console's
// other computer. COM's objects and task allocations and the window
// system's objects must all be gone after each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "com/com.h"
#include "com/objbase.h"
#include "com/remoting.h"
#include "host/binding.h"
#include "kernel/scoped_env.h"
#include "lomarin/lomarin.h"
#include "mmc/console.h"
#include "registry/registry.h"
#include "registry/tests/fixture.h"
#include "service_thread.h"

namespace lomarintest {

// Builds a two-host world in one process and drives the console against it. Each TestHost carries
// its own registry and class table, and the fixture enters host1, loads and registers the module,
// then lets a test call Open to start a service and the console. The stock functions fill a
// running service with known disks, and the helpers turn views, menus and message boxes into
// values a test can compare. Teardown runs console, services, module, COM, host scope, and only
// then checks for leaks.
inline constexpr char16_t kHost[] = u"Computer Management (Local)";
inline constexpr char16_t kTop[] = u"Computer Management (Local)/Data Kaldo(R) DSM Management";
inline constexpr char16_t kDisks[] = u"Computer Management (Local)/Data Kaldo(R) DSM Management/Virtual Disks";
inline constexpr char16_t kRemoteHost[] = u"Computer Management (host2)";
inline constexpr char16_t kRemoteDisks[] = u"Computer Management (host2)/Data Kaldo(R) DSM Management/Virtual Disks";

// The binding points into this same object, at reg and classes, so a TestHost must stay where it
// was built: a copy's binding would still point at the first one's members.
struct TestHost {
    explicit TestHost(std::string name) : folder(regtest::MakeTempFolder()), reg(folder) {
        binding.name = std::move(name);
        binding.registry = &reg;
        binding.com = &classes;
    }
    ~TestHost() {
        // With an error code the removal reports a failure there instead of throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    host::HostBinding binding;
    std::filesystem::path folder;
    registry::Registry reg;
    com::HostClasses classes;
};

// Two disks on host1: Disk 1 (E:\) with two FCP paths through one
// initiator port (one active, one passive) and an iSCSI path; Disk 2
// with one path. host2 has one disk.
inline void StockHost1(FakePathMgmt& s) {
    // The service's apartment is already running when the test thread gets here, so the disks
    // change under the fake's own lock.
    std::lock_guard g(s.mu);
    FakeDisk a;
    a.serial = u"Kd7Rz0aQ3mXb";
    a.mounts = u"E:\\";
    a.diskId = 1;
    a.lun = 0;
    a.policy = 5;
    a.paths = {FcpPath(0x03000000, eEVrexDSMPathState_Active, 0, 1),
               FcpPath(0x03000100, eEVrexDSMPathState_Passive, 1, 1),
               IscsiPath(0x04000000, eEVrexDSMPathState_Passive)};
    // Only the second path gets a weight; the other two keep the fake's default.
    a.paths[1].pathWeight = 7;
    FakeDisk b;
    b.serial = u"Kd7Rz0aQ3mXc";
    b.diskId = 2;
    b.lun = 1;
    b.policy = 1;
    b.size = 536870912ull;
    b.cfMode = 254;
    b.policies = {1, 3};
    b.paths = {FcpPath(0x03000001, eEVrexDSMPathState_Active, 0, 2)};
    // The whole list is replaced, so stocking again also undoes what a test changed in it.
    s.disks = {a, b};
}

inline void StockHost2(FakePathMgmt& s) {
    std::lock_guard g(s.mu);
    FakeDisk d;
    d.serial = u"Kd9Remote0001";
    // Number 4 occurs on neither of host1's disks (1 and 2), which tells a remote row from a local
    // one.
    d.diskId = 4;
    d.paths = {FcpPath(0x02000000, eEVrexDSMPathState_Active, 0)};
    s.disks = {d};
}

class NodesConsole : public ::testing::Test {
protected:
    NodesConsole() {
        registry::RegisterCalls();
        tarnwell::RegisterPathMgmtMarshaller();
        // An empty name means the local computer, host1. Any name besides the two hosts resolves
        // to null.
        com::RegisterCalls([this](const std::string& name) -> host::HostBinding* {
            if (name == "host1" || name.empty()) return &host1.binding;
            if (name == "host2") return &host2.binding;
            return nullptr;
        });
        // Who may call host2's service from host1.
        host2.classes.isAdministrator = [](const std::string& user) { return user == "ops"; };
        // The scope is entered before COM starts and left after CoUninitialize, so the apartment
        // begins and ends on host1.
        scope_.emplace(&host1.binding);
        EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        module_ = lomarin::Load();
        EXPECT_NE(module_, nullptr);
        EXPECT_EQ(DllRegisterServer(), S_OK);
        // Drops what loading and registration printed, so a test sees only its own output.
        mmc::ClearDebugOutput();
    }
    ~NodesConsole() override {
        // The console goes first, while the module's code is still loaded and the services still
        // answer its releases. Resetting a service joins its thread, so its objects are gone
        // before the leak reports below.
        console_.reset();
        local_.reset();
        remote_.reset();
        lomarin::Unload(module_);
        CoUninitialize();
        scope_.reset();
        EXPECT_EQ(com::LeakReport(), "");
        EXPECT_EQ(mmc::WindowSystemLeakReport(), "");
    }

    // Which host's service runs (a process serves a class once).
    enum Service { kLocalService, kRemoteService, kNoService };

    // Starts the service and opens the console.
    mmc::Console& Open(Service service = kLocalService) {
        // The service starts before the console. ServiceThread's constructor waits until
        // registration has finished, so the result can be checked at once.
        if (service == kLocalService) StartLocal();
        if (service == kRemoteService) {
            remote_ = std::make_unique<ServiceThread>(&host2.binding);
            EXPECT_EQ(remote_->registered(), S_OK);
            StockHost2(remote_->service());
        }
        mmc::ConsoleOptions options;
        options.otherComputers = {u"host2"};
        options.readHelpFile = [](const std::u16string& path) { return lomarin::ReadHelpFile(path); };
        console_ = std::make_unique<mmc::Console>(options);
        EXPECT_EQ(console_->Open(), S_OK);
        return *console_;
    }
    // A test that opened with kNoService can call this later to have the service appear under a
    // running console.
    void StartLocal() {
        local_ = std::make_unique<ServiceThread>(&host1.binding);
        EXPECT_EQ(local_->registered(), S_OK);
        StockHost1(local_->service());
    }
    // Needs a started local service; local_ is null until StartLocal has run.
    FakePathMgmt& Local() { return local_->service(); }

    static std::vector<std::u16string> Column(const mmc::View& v, size_t col) {
        std::vector<std::u16string> out;
        // A row too short for the column gives an empty string, so entry n still belongs to row n.
        for (const auto& r : v.rows) out.push_back(col < r.texts.size() ? r.texts[col] : u"");
        return out;
    }
    static std::vector<std::u16string> Titles(const mmc::View& v) {
        std::vector<std::u16string> out;
        for (const auto& c : v.columns) out.push_back(c.title);
        return out;
    }
    // Searches depth first, testing an item before its submenu, so the first match in menu order
    // wins. The result points into the caller's menu and is valid only as long as that menu is.
    static const mmc::MenuItem* Item(const std::vector<mmc::MenuItem>& menu, std::u16string_view text) {
        for (const auto& m : menu) {
            if (m.text == text) return &m;
            if (const mmc::MenuItem* sub = Item(m.items, text)) return sub;
        }
        return nullptr;
    }
    std::vector<std::u16string> MessageTexts() const {
        std::vector<std::u16string> out;
        for (const auto& m : console_->MessageBoxes()) out.push_back(m.text);
        return out;
    }
    // Opens the first disk's paths.
    void OpenDisk1() {
        // Needs an open console and host1's stock disks. A failed ASSERT leaves only this
        // function, so the calling test carries on unless it checks for the failure.
        ASSERT_EQ(console_->Expand(kHost), S_OK);
        ASSERT_EQ(console_->Expand(kTop), S_OK);
        ASSERT_EQ(console_->Select(kDisks), S_OK);
        ASSERT_EQ(console_->Select(std::u16string(kDisks) + u"/Disk 1 (E:\\)"), S_OK);
    }

    // The hosts are declared first and so destroyed last, after the scope and service threads that
    // hold pointers to their bindings.
    TestHost host1{"host1"};
    TestHost host2{"host2"};
    std::optional<host::HostScope> scope_;
    HINSTANCE module_ = nullptr;
    std::unique_ptr<ServiceThread> local_;
    std::unique_ptr<ServiceThread> remote_;
    std::unique_ptr<mmc::Console> console_;
};

}  // namespace lomarintest
