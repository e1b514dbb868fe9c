// mmc-console: the management console as the lab's hosts have it, served
// as a web page (lab console HOST runs it as a program of the host). It
// carries the snap-in modules installed on the lab's hosts.
#include "mmc/web.h"

int main(int argc, char** argv) { return mmc::web::ConsoleProgramMain(argc, argv); }
