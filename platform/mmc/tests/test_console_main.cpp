// The console program with the tests' extension snap-in registered on its
// host (the browser test walks it).
#include "mmc/web.h"
#include "test_snapin.h"

int main(int argc, char** argv) {
    mmc::web::ProgramHooks hooks;
    hooks.beforeOpen = [] { mmctest::RegisterTestSnapin(true); };
    return mmc::web::ConsoleProgramMain(argc, argv, hooks);
}
