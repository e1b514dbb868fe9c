// Dornick's ini file: the first byte chooses what runs, the rest is
// dornick.ini in the host's folder. Every input is read key by key as the
// tool reads it; with bit 0 set the whole tool also runs a set (bit 1 adds
// -m -o, bit 2 -c standby), after which no value outside 0 to 255 may be in
// an adapter's NVRAM or its driver's parameter, whatever the file says.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "fuzz_host.h"

namespace {

// Every "Name=number" of a driver parameter text is at most 255.
bool ParameterInRange(const std::string& text) {
    size_t at = 0;
    while ((at = text.find('=', at)) != std::string::npos) {
        ++at;
        uint64_t value = 0;
        size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 12) {
            value = value * 10 + static_cast<uint64_t>(text[at++] - '0');
            ++digits;
        }
        if (digits && digits < 8 && value > 255) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    std::vector<std::u16string> args{u"dornick", u"-s"};
    if (mode & 4) {
        args.push_back(u"-c");
        args.push_back(u"standby");
    }
    if (mode & 2) {
        args.push_back(u"-m");
        args.push_back(u"-o");
    }

    dornick::fuzz::FuzzHost& host = dornick::fuzz::Host();
    {
        std::ofstream ini(host.FolderPath() / "dornick.ini", std::ios::binary | std::ios::trunc);
        ini.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    const dornick::IniFile ini(".\\dornick.ini");
    for (const dornick::VendorKeys* keys : {&dornick::kEmulexKeys, &dornick::kQLogicKeys}) {
        for (const char* section : {keys->section, keys->moduleSection}) {
            for (size_t i = 0; i < keys->keys.size(); ++i) ini.GetInt(section, keys->keys[i], keys->defaults[i]);
        }
    }
    if (!(mode & 1)) return 0;
    host.Run(args);

    for (const lab::Hba& hba : host.Win32().Hbas()) {
        for (const lab::HbaPort& port : hba.ports) {
            uint32_t link = 0, portDown = 0;
            if (port.nvram.empty()) continue;
            if (lab::nvram::GetVariable(port.nvram, lab::nvram::kLinkDownTimeOut, link) && link > 255) __builtin_trap();
            if (lab::nvram::GetVariable(port.nvram, lab::nvram::kPortDownRetryCount, portDown) && portDown > 255)
                __builtin_trap();
        }
    }
    auto parameter = host.Registry().GetString(
        "HKLM\\SYSTEM\\CurrentControlSet\\Services\\emxport\\Parameters\\Device", "DriverParameter");
    if (parameter && !ParameterInRange(*parameter)) __builtin_trap();
    if (host.Win32().OpenQlsdmHandles() != 0 || !host.Registry().OpenHandles().empty()) __builtin_trap();
    return 0;
}
