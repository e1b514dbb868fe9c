// The vendor-unique inquiry's replies: the signature check and every page
// reader on a reply of exactly the bytes given. Byte 0 picks the page, byte
// 1 the LUN's release (before or from 7.3.1); the rest is the reply.
#include <cstdint>
#include <vector>

#include "dsm_scsi.h"
#include "fuzz_host.h"

namespace {

const UCHAR kPages[] = {DSM_PAGE_SYSTEM_NAME,  DSM_PAGE_LUN_PATH,     DSM_PAGE_14,      DSM_PAGE_LUN_SIZE,
                        DSM_PAGE_FCP_TARGET,   DSM_PAGE_ADAPTER_NAME, DSM_PAGE_RELEASE, DSM_PAGE_PROXY,
                        DSM_PAGE_PARTNER,      DSM_PAGE_32,           DSM_PAGE_ISCSI_PORTAL, DSM_PAGE_ISCSI_ADAPTER};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const UCHAR page = kPages[data[0] % sizeof(kPages)];
    // Exactly the reply's bytes, so that a read past them is reported.
    std::vector<UCHAR> reply(data + 2, data + size);
    const ULONG received = static_cast<ULONG>(reply.size());
    DsmVendorReplyValid(reply.data(), received);
    if (received < DSM_VENDOR_REPLY_HEADER) return 0;

    ZANTOR_PATHINFO path{};
    ZANTOR_LUNINFO lun{};
    lun.KaldoVersion = (data[1] & 1) ? 0x07030100u : 0x07020000u;
    std::vector<UCHAR> body(reply.begin() + DSM_VENDOR_REPLY_HEADER, reply.end());
    DsmParseVendorPage(page, body.data(), static_cast<ULONG>(body.size()), &path, &lun);
    zantor_fuzz::CheckTerminated(lun.FilerName);
    zantor_fuzz::CheckTerminated(lun.PartnerName);
    zantor_fuzz::CheckTerminated(lun.KaldoVersionString);
    zantor_fuzz::CheckTerminated(lun.LunPath);
    zantor_fuzz::CheckTerminated(path.TargetAdapterName);
    zantor_fuzz::CheckTerminated(path.TargetiSCSINodeName);
    zantor_fuzz::CheckTerminated(path.TargetiSCSIAdapterName);
    return 0;
}
