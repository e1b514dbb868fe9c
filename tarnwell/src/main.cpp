// The service program: its command line to wWinMain.
#include <string>

#include "nt/ntdef.h"
#include "service_module.h"

int main(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    const int result = tarnwell::wWinMain(nt::Widen(line));
    tarnwell::Module().Term();
    return result;
}
