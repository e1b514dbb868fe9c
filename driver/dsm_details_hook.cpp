// Zantor: the completion of a path's details, as the LUN information query
// asks for it. The vendor-unique inquiry that learns them is not part of
// this driver yet: a path's details stay as its claim left them and the
// completion succeeds, so that the query reports the path as it is.
#include "dsm_wmi.h"

NTSTATUS CompletePathDetails(PDSM_CONTEXT context, PDSM_DEVICE path) {
    if (context == nullptr || path == nullptr) return STATUS_INVALID_PARAMETER;
    KeCheckPassiveLevel("CompletePathDetails");
    return STATUS_SUCCESS;
}
