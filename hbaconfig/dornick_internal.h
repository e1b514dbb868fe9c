// Helpers shared by the tool's sources.
#pragma once

#include <string_view>

#include "dornick.h"
#include "nt/ntdef.h"

namespace dornick {

// ASCII case folding, as the tool compares tokens, vendors and subkey names.
bool EqualNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// The entry points of the two libraries, as bound for the run.
struct Dornick::HbaApi {
    HMODULE library = nullptr;
    HBA_LoadLibraryFunc loadLibrary = nullptr;
    HBA_FreeLibraryFunc freeLibrary = nullptr;
    HBA_GetAdapterNameFunc getAdapterName = nullptr;
    HBA_GetAdapterAttributesFunc getAdapterAttributes = nullptr;
    HBA_GetAdapterPortAttributesFunc getAdapterPortAttributes = nullptr;
    HBA_GetNumberOfAdaptersFunc getNumberOfAdapters = nullptr;
    HBA_OpenAdapterFunc openAdapter = nullptr;
    HBA_CloseAdapterFunc closeAdapter = nullptr;
};

struct Dornick::Qlsdm {
    HMODULE library = nullptr;
    SDOpenDeviceFunc openDevice = nullptr;
    SDCloseDeviceFunc closeDevice = nullptr;
    SDGetHbaDeviceChipPropertyFunc chipProperty = nullptr;
    SDGetHbaDeviceDriverPropertyFunc driverProperty = nullptr;
    SDGetHbaDeviceNodePropertyFunc nodeProperty = nullptr;
    SDGetHbaDevicePortPropertyFunc portProperty = nullptr;
    SDGetNVRamFunc getNVRam = nullptr;
    SDUpdateNVRamFunc updateNVRam = nullptr;
    SDGetVariableValueFunc getVariable = nullptr;
    SDSetVariableValueFunc setVariable = nullptr;
    SDGetErrorStringFunc errorString = nullptr;
};

}  // namespace dornick
