// mmc-console: the console program of a lab host, served as a web page.
#include "mmc/web.h"

int main(int argc, char** argv) { return mmc::web::ConsoleProgramMain(argc, argv); }
