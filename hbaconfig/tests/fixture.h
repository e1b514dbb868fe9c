// A simulated host in process for Dornick: its registry, its win32 state
// with the adapters a test gives, and the calling thread bound to it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "dornick.h"
#include "host/binding.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"
#include "lab/san/hba.h"
#include "registry/registry.h"

namespace dornick::testing {

// Packs kind into the first byte and the low 24 bits of n into the last three, high byte first,
// with five fixed bytes between. MakeWwn(0x21, 0x1000) therefore ends in 00, 10, 00. Names stay
// distinct while kind and the low 24 bits of n together do.
inline lab::Wwn MakeWwn(uint8_t kind, uint32_t n) {
    return lab::Wwn{kind, 0x00, 0x00, 0x11, 0x77, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n)};
}

// Each call draws a new number, so several adapters in one test differ in serial, node name and
// port name without the test choosing them. The timeouts sit in the driver parameter text, not in
// an NVRAM image as for QLogicHba.
inline lab::Hba EmulexHba(const std::string& name, const std::string& driver = "emxport") {
    static std::atomic<uint32_t> next{1};
    uint32_t n = next++;
    lab::Hba h;
    h.name = name;
    h.manufacturer = "Emulex Corporation";
    h.model = "XE1102";
    h.serial = "XE" + std::to_string(n);
    h.driverName = driver;
    h.driverParameter = "LinkTimeOut=30;NodeTimeOut=30;EmulexOption=00000000;";
    h.nodeWwn = MakeWwn(0x20, n);
    lab::HbaPort p;
    p.portWwn = MakeWwn(0x10, n);
    // The first adapter has n = 1 and so the device name \\.\Scsi2:.
    p.osDeviceName = "\\\\.\\Scsi" + std::to_string(n + 1) + ":";
    p.fabric = "fabricA";
    h.ports.push_back(p);
    return h;
}

// The counter starts at 0x1000 because both makers' node names use kind 0x20; separate number
// ranges keep them from meeting.
inline lab::Hba QLogicHba(const std::string& name, uint16_t chip, uint32_t link = 30, uint32_t portDown = 30) {
    static std::atomic<uint32_t> next{0x1000};
    uint32_t n = next++;
    lab::Hba h;
    h.name = name;
    h.manufacturer = "QLogic Corporation";
    h.model = "QX" + std::to_string(chip);
    h.serial = "QX" + std::to_string(n);
    h.driverName = "qlxport";
    h.chipModel = chip;
    h.nodeWwn = MakeWwn(0x20, n);
    lab::HbaPort p;
    p.portWwn = MakeWwn(0x21, n);
    p.fcId = 0x010000 + n;
    // Only the low byte is used, which keeps the port number small: 0x1000 gives Scsi0 and 0x1001
    // gives Scsi1.
    p.osDeviceName = "\\\\.\\Scsi" + std::to_string(n & 0xFF) + ":";
    p.fabric = "fabricB";
    // The working image takes the caller's timeouts while the factory image stays at 30 and 30, so
    // a test can start from settings that differ from the factory's.
    p.nvram = lab::nvram::DefaultImage(chip, link, portDown);
    p.nvramFactory = lab::nvram::DefaultImage(chip, 30, 30);
    h.ports.push_back(p);
    return h;
}

struct RunResult {
    int exit = 0;
    std::string out;
    std::string err;
};

// The constructor only makes the folder and registers the calls. A test must call Build before
// Nvram or DriverParameter, which use w_ and reg_ without a null check.
class DornickHost : public ::testing::Test {
protected:
    DornickHost() {
        static std::atomic<int> counter{0};
        // The process id separates test programs running at once, and the counter separates
        // fixtures within one process.
        dir_ = std::filesystem::temp_directory_path() /
               ("dornick-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        lab::RegisterWin32Calls();
        registry::RegisterCalls();
    }
    ~DornickHost() override {
        // The scope ends while the objects it was bound to still exist. The removal below takes an
        // error code so that a failure cannot throw out of the destructor.
        scope_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Builds the host with these adapters (MPIO installed unless told not).
    void Build(std::vector<lab::Hba> hbas, bool mpio = true) {
        // A second Build in one test replaces reg_ and w_, so the scope that reaches them through
        // binding_ has to end first.
        scope_.reset();
        reg_ = std::make_unique<registry::Registry>(dir_);
        w_ = std::make_unique<lab::HostWin32>(dir_, std::move(hbas));
        w_->PrepareRegistry(*reg_);
        if (mpio) w_->AddDevice(lab::MpioBusDevice(6));
        binding_ = host::HostBinding{};
        binding_.name = "dornick-test";
        binding_.registry = reg_.get();
        owner_.win32 = w_.get();
        binding_.owner = &owner_;
        binding_.privileges = w_.get();
        // Comes last, once every pointer in binding_ is set.
        scope_.emplace(&binding_);
    }

    // Takes the arguments without the program name. checkHandles turns off only the QLogic handle
    // check; the registry check runs in either case.
    RunResult Run(std::vector<std::u16string> args, bool checkHandles = true) {
        args.insert(args.begin(), u"dornick");
        // The pointers lead into the strings of args, so they are gathered after the insert, which
        // may move those strings. The closing null is not counted: one argument gives a count of 2
        // and three pointers.
        std::vector<const char16_t*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        BufferOutput out;
        RunResult r;
        r.exit = dornick::wmain(static_cast<int>(args.size()), argv.data(), out);
        r.out = out.out;
        r.err = out.err;
        if (checkHandles) {
            EXPECT_EQ(w_ ? w_->OpenQlsdmHandles() : 0u, 0u) << "QLogic library handles left open";
        }
        EXPECT_TRUE(reg_ ? reg_->OpenHandles().empty() : true) << "registry keys left open";
        return r;
    }

    void WriteIni(const std::string& text) {
        // The temporary stream closes at the end of the statement, so the text is written out
        // before a following Run.
        std::ofstream(dir_ / "dornick.ini") << text;
    }

    // The QLogic port's NVRAM variable as the host holds it.
    uint32_t Nvram(size_t hba, uint32_t variable) {
        uint32_t v = 0;
        lab::nvram::GetVariable(w_->Hbas()[hba].ports[0].nvram, variable, v);
        return v;
    }

    std::optional<std::string> DriverParameter(const std::string& driver) {
        return reg_->GetString("HKLM\\SYSTEM\\CurrentControlSet\\Services\\" + driver + "\\Parameters\\Device",
                               "DriverParameter");
    }

    std::filesystem::path dir_;
    std::unique_ptr<registry::Registry> reg_;
    std::unique_ptr<lab::HostWin32> w_;
    lab::HostOwner owner_;
    host::HostBinding binding_;
    // Declared last and so destroyed first, ahead of the binding, owner, host and registry it
    // depends on.
    std::optional<host::HostScope> scope_;
};

}  // namespace dornick::testing
