// Zantor: the entry points handed to MPIO in the registration, in the
// record's slot order. The file that defines an entry point adds its line;
// a slot left empty is registered as an empty slot.
#include "dsm.h"

void DsmFillEntryPoints(PDSM_INIT_DATA initData) {
    initData->DsmUnload = DsmUnload;
}
