/*
 * Carries one SCSI command at a time over a lab path: the command is copied into a request, the
 * path runs it synchronously, and its statuses, sense and data are copied back into the caller's
 * result and buffer.
 */
#include "lab/hosts/transport.h"

#include <algorithm>
#include <cstring>

namespace lab {

mpio::ScsiResult LabPathTransport::Execute(const mpio::ScsiCommand& command) {
    ScsiRequest request;
    request.cdb.assign(command.cdb.begin(), command.cdb.begin() + std::min<size_t>(command.cdbLength, command.cdb.size()));
    // Never moves more than the caller's buffer holds: a transferLength of 512 with a 96-byte
    // buffer gives 96.
    const size_t length = std::min<size_t>(command.transferLength, command.data.size());
    if (command.direction == mpio::DataDirection::Out)
        request.dataOut.assign(command.data.begin(), command.data.begin() + static_cast<ptrdiff_t>(length));
    if (command.direction == mpio::DataDirection::In) request.dataInLength = static_cast<uint32_t>(length);

    PathReply reply = path_.Execute(request);

    mpio::ScsiResult result;
    result.linkStatus = reply.linkStatus;
    result.srbStatus = reply.srbStatus;
    result.scsiStatus = reply.scsiStatus;
    result.sense = std::move(reply.sense);
    if (command.direction == mpio::DataDirection::In) {
        // Copied whatever the statuses say; a 36-byte reply to a 255-byte read reports 36, and a
        // longer reply is cut to length.
        const size_t n = std::min(reply.data.size(), length);
        if (n) std::memcpy(command.data.data(), reply.data.data(), n);
        result.bytesTransferred = static_cast<uint32_t>(n);
    } else if (command.direction == mpio::DataDirection::Out && reply.linkStatus == kStatusSuccess &&
               reply.scsiStatus == SCSISTAT_GOOD && (reply.srbStatus & 0x3F) == SRB_STATUS_SUCCESS) {
        // A write counts in full or not at all; the 0x3F mask drops the SRB flag bits, so 0x81
        // still passes as success.
        result.bytesTransferred = static_cast<uint32_t>(length);
    }
    return result;
}

mpio::ScsiIdentity LabPathTransport::Identity() const {
    const ScsiAddress& a = path_.address();
    return mpio::ScsiIdentity{a.port, a.bus, a.target, a.lun};
}

NTSTATUS LabPathTransport::Reset(mpio::PortReset reset) {
    // Any reset other than Bus becomes a logical unit reset.
    const ResetScope scope = reset == mpio::PortReset::Bus ? ResetScope::Bus : ResetScope::LogicalUnit;
    return path_.Reset(scope) ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED;
}

}  // namespace lab
