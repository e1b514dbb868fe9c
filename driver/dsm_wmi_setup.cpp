// Zantor: the WMI contexts of the registration and the GUIDs they name.
//
// MPIO registers the driver's WMI classes from these: the per-LUN context
// always (its classes then have one instance per multipath disk), the
// DSM-wide one in MPIO generation 2 (one instance of each of its classes).
#include "dsm_wmi.h"

// {87470C36-061D-47DC-B42D-604A75DEBF7D} ZANTOR, then MPIO's DSM unique
// identifier, ZANTOR_LUNINFO, DSM_LB_Operations, DSM_QueryLBPolicy and its
// version-2 form, DSM_QuerySupportedLBPolicies and its version-2 form.
const GUID DsmWmiGuids[DSM_WMI_GUID_COUNT] = {
    {0x87470C36, 0x061D, 0x47DC, {0xB4, 0x2D, 0x60, 0x4A, 0x75, 0xDE, 0xBF, 0x7D}},
    {0x7B47CBE2, 0x63D0, 0x4E6B, {0xB9, 0x87, 0x4B, 0xFC, 0xBD, 0x6C, 0x36, 0x8E}},
    {0x923A9AA0, 0x09AD, 0x4D50, {0x93, 0x2E, 0xFA, 0x5A, 0x00, 0x12, 0x35, 0x04}},
    {0xC944053C, 0xC90F, 0x4012, {0xB7, 0x75, 0x1F, 0x1A, 0x26, 0x1D, 0x4B, 0xE4}},
    {0x20A4663B, 0xBF54, 0x4738, {0xB4, 0x03, 0x0C, 0xFC, 0x71, 0xEC, 0xFC, 0x90}},
    {0xD14FED0E, 0xBDFB, 0x4615, {0x85, 0x78, 0x35, 0x0C, 0x4C, 0x2B, 0x06, 0xD7}},
    {0xFFCF3F4E, 0xBAB6, 0x455C, {0xBA, 0x99, 0xD6, 0x0C, 0xFB, 0xC5, 0x88, 0x7D}},
    {0xFC777B74, 0x7BCC, 0x47AE, {0xAA, 0x63, 0x59, 0x65, 0x6B, 0xA5, 0x93, 0xFE}},
};

// Each GUID with one instance and no flags; its position is the GUID index
// every callback receives.
const DSM_WMI_GUIDREGINFO DsmWmiGuidList[DSM_WMI_GUID_COUNT] = {
    {&DsmWmiGuids[0], 1, 0}, {&DsmWmiGuids[1], 1, 0}, {&DsmWmiGuids[2], 1, 0}, {&DsmWmiGuids[3], 1, 0},
    {&DsmWmiGuids[4], 1, 0}, {&DsmWmiGuids[5], 1, 0}, {&DsmWmiGuids[6], 1, 0}, {&DsmWmiGuids[7], 1, 0},
};

namespace {

// Loads of the driver in this image, so that each gets its own identifier.
LONG gLoadSequence = 0;

}  // namespace

NTSTATUS DsmPrepareWmiContext(PDSM_CONTEXT context, PUNICODE_STRING registryPath, BOOLEAN driverWide,
                              PDSM_WMILIB_CONTEXT wmiContext) {
    if (context == nullptr || registryPath == nullptr || wmiContext == nullptr) return STATUS_INVALID_PARAMETER;
    *wmiContext = DSM_WMILIB_CONTEXT{};
    wmiContext->GuidList = DsmWmiGuidList;
    wmiContext->RegistryPath = *registryPath;
    RtlInitUnicodeString(&wmiContext->MofResourceName, DSM_MOF_RESOURCE_NAME);
    wmiContext->SetWmiDataBlock = DsmSetWmiDataBlock;
    if (driverWide) {
        wmiContext->GuidCount = DSM_WMI_GLOBAL_GUID_COUNT;
        wmiContext->QueryWmiDataBlock = DsmGlobalQueryWmiDataBlock;
    } else {
        wmiContext->GuidCount = DSM_WMI_GUID_COUNT;
        wmiContext->QueryWmiDataBlock = DsmQueryWmiDataBlock;
        wmiContext->ExecuteWmiMethod = DsmExecuteWmiMethod;
        // The unique identifier: this load's number above the time of the load.
        LARGE_INTEGER now;
        KeQuerySystemTime(&now);
        const ULONG sequence = static_cast<ULONG>(__atomic_add_fetch(&gLoadSequence, 1, __ATOMIC_RELAXED));
        context->WmiUniqueId = (ULONGLONG{sequence} << 32) | static_cast<ULONG>(now.QuadPart);
    }
    return STATUS_SUCCESS;
}
