// Zantor: the WMI contexts of the registration.
//
// MPIO registers the driver's WMI classes from these: the per-LUN context
// always, the DSM-wide one in MPIO generation 2. The classes and callbacks
// come with the WMI provider; until then the contexts name no class and
// only carry the registry path and the MOF resource.
#include "dsm.h"

#define DSM_MOF_RESOURCE_NAME u"KALDO_DSM_MOF"

NTSTATUS DsmPrepareWmiContext(PDSM_CONTEXT context, PUNICODE_STRING registryPath, BOOLEAN driverWide,
                              PDSM_WMILIB_CONTEXT wmiContext) {
    (void)context;
    (void)driverWide;
    if (registryPath == nullptr || wmiContext == nullptr) return STATUS_INVALID_PARAMETER;
    *wmiContext = DSM_WMILIB_CONTEXT{};
    wmiContext->RegistryPath = *registryPath;
    RtlInitUnicodeString(&wmiContext->MofResourceName, DSM_MOF_RESOURCE_NAME);
    return STATUS_SUCCESS;
}
