// The host a fuzz target runs Dornick against: in process, in a folder of
// its own, with one Emulex and one QLogic adapter and MPIO installed. The
// calling thread is bound to it, so no call of the tool can reach a lab
// that happens to run on the machine.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dornick.h"
#include "host/binding.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"
#include "lab/san/hba.h"
#include "registry/registry.h"

namespace dornick::fuzz {

inline lab::Wwn Wwn(uint8_t kind, uint8_t n) { return lab::Wwn{kind, 0x00, 0x00, 0x11, 0x77, 0x00, 0x00, n}; }

inline std::vector<lab::Hba> Adapters() {
    lab::Hba emulex;
    emulex.name = "e0";
    emulex.manufacturer = "Emulex Corporation";
    emulex.model = "XE1102";
    emulex.serial = "XE1";
    emulex.driverName = "emxport";
    emulex.driverParameter = "LinkTimeOut=30;NodeTimeOut=30;EmulexOption=00000000;";
    emulex.nodeWwn = Wwn(0x20, 1);
    lab::HbaPort ep;
    ep.portWwn = Wwn(0x10, 1);
    ep.osDeviceName = "\\\\.\\Scsi2:";
    ep.fabric = "fabricA";
    emulex.ports.push_back(ep);

    lab::Hba qlogic;
    qlogic.name = "q0";
    qlogic.manufacturer = "QLogic Corporation";
    qlogic.model = "QX2432";
    qlogic.serial = "QX2";
    qlogic.driverName = "qlxport";
    qlogic.chipModel = 2432;
    qlogic.nodeWwn = Wwn(0x20, 2);
    lab::HbaPort qp;
    qp.portWwn = Wwn(0x21, 2);
    qp.fcId = 0x010002;
    qp.osDeviceName = "\\\\.\\Scsi3:";
    qp.fabric = "fabricB";
    qp.nvram = lab::nvram::DefaultImage(2432, 30, 30);
    qp.nvramFactory = lab::nvram::DefaultImage(2432, 30, 30);
    qlogic.ports.push_back(qp);
    return {emulex, qlogic};
}

// A fresh folder of this process for the host's files, removed with it.
struct Folder {
    Folder() : path(std::filesystem::temp_directory_path() / ("dornick-fuzz-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

class FuzzHost {
public:
    FuzzHost() : reg_(dir_.path), w_(dir_.path, Adapters()) {
        lab::RegisterWin32Calls();
        registry::RegisterCalls();
        w_.PrepareRegistry(reg_);
        w_.AddDevice(lab::MpioBusDevice(6));
        binding_.name = "dornick-fuzz";
        binding_.registry = &reg_;
        owner_.win32 = &w_;
        binding_.owner = &owner_;
        binding_.privileges = &w_;
        scope_.emplace(&binding_);
    }
    ~FuzzHost() { scope_.reset(); }

    // One run of the tool with these arguments (the program name first).
    int Run(const std::vector<std::u16string>& args) {
        std::vector<const char16_t*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        BufferOutput out;
        return dornick::wmain(static_cast<int>(args.size()), argv.data(), out);
    }

    const std::filesystem::path& FolderPath() const { return dir_.path; }
    lab::HostWin32& Win32() { return w_; }
    registry::Registry& Registry() { return reg_; }

private:
    Folder dir_;  // first: outlives the host that writes into it
    registry::Registry reg_;
    lab::HostWin32 w_;
    lab::HostOwner owner_;
    host::HostBinding binding_;
    std::optional<host::HostScope> scope_;
};

// One host for the whole run of a target, removed with its folder at exit.
inline FuzzHost& Host() {
    static FuzzHost* host = [] {
        auto* h = new FuzzHost();
        std::atexit([] { delete &Host(); });
        return h;
    }();
    return *host;
}

}  // namespace dornick::fuzz
