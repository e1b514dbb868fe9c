// mmc-console: the management console as the lab's hosts have it, served
// as a web page (lab console HOST runs it as a program of the host). It
// carries the snap-in installed on the lab's hosts, Lomarin, and registers
// it on its host as the snap-in's installation does (DllRegisterServer).
#include <iostream>

#include "com/objbase.h"
#include "lomarin/lomarin.h"
#include "mmc/web.h"
#include "tarnwell/pathmgmt.h"

int main(int argc, char** argv) {
    HINSTANCE module = nullptr;
    mmc::web::ProgramHooks hooks;
    hooks.beforeOpen = [&module] {
        // The snap-in's calls to the service cross processes and hosts.
        tarnwell::RegisterPathMgmtMarshaller();
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                             nullptr, 0, nullptr);
        module = lomarin::Load();
        if (module == nullptr || DllRegisterServer() != S_OK)
            std::cerr << "mmc-console: the snap-in Lomarin could not be registered on this host\n";
    };
    hooks.afterClose = [&module] {
        if (module != nullptr) lomarin::Unload(module);
        module = nullptr;
    };
    hooks.readHelpFile = [](const std::u16string& path) { return lomarin::ReadHelpFile(path); };
    return mmc::web::ConsoleProgramMain(argc, argv, hooks);
}
