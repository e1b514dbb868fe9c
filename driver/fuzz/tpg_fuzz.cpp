// REPORT TARGET PORT GROUPS answers: the return data length against the
// bytes returned, then the descriptors into the group records.
#include <cstdint>
#include <vector>

#include "dsm_scsi.h"
#include "fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static zantor_fuzz::FuzzHost host;
    PDSM_CONTEXT context = host.Context();
    if (size > DSM_RTPG_DATA_LENGTH) size = DSM_RTPG_DATA_LENGTH;
    std::vector<UCHAR> answer(data, data + size);
    const ULONG length = DsmGroupDescriptorBytes(answer.data(), static_cast<ULONG>(answer.size()));
    if (length > 0 && length + 4 > answer.size()) __builtin_trap();

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    ParseTargetPortGroups(context, length, answer.size() >= 4 ? answer.data() + 4 : nullptr);
    ULONG groups = 0;
    while (!IsListEmpty(&context->TpgList)) {
        PDSM_TPG tpg = CONTAINING_RECORD(RemoveHeadList(&context->TpgList), DSM_TPG, Link);
        if (tpg->AccessState > 0x0F) __builtin_trap();
        ExFreePoolWithTag(tpg, DSM_TAG_TPG);
        ++groups;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    // Each group takes at least 8 bytes.
    if (groups > length / 8) __builtin_trap();
    return 0;
}
