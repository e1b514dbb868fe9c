// Zantor: the completion of a path's details, as the LUN information query
// asks for it. This completion learns nothing from the storage system: a
// path keeps the details its claim gave it, and the completion succeeds,
// so that the query reports the path as it is.
#include "dsm_wmi.h"

NTSTATUS CompletePathDetails(PDSM_CONTEXT context, PDSM_DEVICE path) {
    if (context == nullptr || path == nullptr) return STATUS_INVALID_PARAMETER;
    KeCheckPassiveLevel("CompletePathDetails");
    return STATUS_SUCCESS;
}
