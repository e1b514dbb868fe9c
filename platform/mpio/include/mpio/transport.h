// The boundary between a path device and the storage behind it.
//
// A path device is the port's device for one I_T_L nexus. What happens to
// a SCSI command sent down it is up to whatever stands behind the path
// (the lab's fabric and storage system, or a test's fake): it implements
// PathTransport. The device itself turns pass-through controls into
// ScsiCommands and ScsiResults back into the pass-through answer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "mpio/scsi.h"
#include "nt/ntdef.h"

namespace mpio {

enum class DataDirection : uint8_t { None, In, Out };

struct ScsiCommand {
    std::array<uint8_t, 16> cdb{};
    uint8_t cdbLength = 0;
    DataDirection direction = DataDirection::None;
    // In: filled by the transport up to transferLength bytes. Out: the data
    // to write. Exactly transferLength bytes long.
    std::span<uint8_t> data;
    uint32_t transferLength = 0;
    uint32_t timeoutSeconds = 0;
};

struct ScsiResult {
    // Non-success when the command never reached the storage (link down,
    // port gone): the device's control fails with this status and the rest
    // of the result is not looked at.
    NTSTATUS linkStatus = STATUS_SUCCESS;
    uint8_t srbStatus = SRB_STATUS_SUCCESS;  // flag bits allowed
    uint8_t scsiStatus = SCSISTAT_GOOD;
    std::vector<uint8_t> sense; // fixed-format sense, for CHECK CONDITION
    uint32_t bytesTransferred = 0;
};

// Where a path device sits: adapter port, bus (path id), target id, LUN.
struct ScsiIdentity {
    uint8_t port = 0;
    uint8_t bus = 0;
    uint8_t target = 0;
    uint8_t lun = 0;
};

// A reset the port sends through a path: IOCTL_STORAGE_BREAK_RESERVATION
// resets the path's logical unit, IOCTL_STORAGE_RESET_BUS the bus; either
// ends a RESERVE(6) reservation.
enum class PortReset : uint8_t { LogicalUnit, Bus };

class PathTransport {
public:
    virtual ~PathTransport() = default;
    // The reset, sent at once. STATUS_INVALID_DEVICE_REQUEST where the
    // transport cannot send one.
    virtual NTSTATUS Reset(PortReset) { return STATUS_INVALID_DEVICE_REQUEST; }
    // Runs one command to completion. Called on the sender's thread, which
    // is bound to the host; may be called from several threads at once.
    virtual ScsiResult Execute(const ScsiCommand& command) = 0;
    virtual ScsiIdentity Identity() const = 0;
};

}  // namespace mpio
