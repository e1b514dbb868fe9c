// Zantor: the entry points handed to MPIO in the registration, in the
// record's slot order. The file that defines an entry point adds its line;
// a slot left empty is registered as an empty slot.
#include "dsm.h"
#include "dsm_entry.h"
#include "dsm_error.h"
#include "dsm_lb.h"

void DsmFillEntryPoints(PDSM_INIT_DATA initData) {
    initData->DsmInquireDriver = DsmInquireDriver;
    initData->DsmCompareDevices = DsmCompareDevices;
    initData->DsmQuerySerialNumber = DsmQuerySerialNumber;
    initData->DsmGetControllerInfo = DsmGetControllerInfo;
    initData->DsmSetDeviceInfo = DsmSetDeviceInfo;
    initData->DsmIsPathActive = DsmIsPathActive;
    initData->DsmPathVerify = DsmPathVerify;
    initData->DsmInvalidatePath = DsmInvalidatePath;
    initData->DsmMoveToPath = DsmMoveToPath;
    initData->DsmRemovePending = DsmRemovePending;
    initData->DsmRemoveDevice = DsmRemoveDevice;
    initData->DsmRemovePath = DsmRemovePath;
    initData->DsmSrbDeviceControl = DsmSrbDeviceControl;
    initData->DsmLBGetPath = DsmLBGetPath;
    initData->DsmInterpretError = DsmInterpretError;
    initData->DsmUnload = DsmUnload;
    initData->DsmSetCompletion = DsmSetCompletion;
    initData->DsmCategorizeRequest = DsmCategorizeRequest;
    initData->DsmBroadcastSrb = DsmBroadcastSrb;
}
