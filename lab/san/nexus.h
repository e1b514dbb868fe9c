// What a storage system's device server speaks: the I_T nexus a command
// arrives on, the command and its reply, fixed-format sense data, and the
// asymmetric access states of a target port group.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mpio/scsi.h"

namespace lab {

// ---------------------------------------------------------------- sense

namespace scsi {
// Fixed-format sense data (response code 0x70), 18 bytes.
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq);
}  // namespace scsi

// Additional sense codes of the target's own answers, beyond the platform's.
inline constexpr uint8_t kAscqNotReadyTransition = 0x0A;   // 04/0A: asymmetric access state transition
inline constexpr uint8_t kAscqNotReadyStandby = 0x0B;      // 04/0B: target port in standby state
inline constexpr uint8_t kAscqNotReadyUnavailable = 0x0C;  // 04/0C: target port in unavailable state
inline constexpr uint8_t kAscqNotReadyOffline = 0x12;      // 04/12: logical unit offline
inline constexpr uint8_t kAscqBusReset = 0x02;             // 29/02: SCSI bus reset occurred
inline constexpr uint8_t kAscqDeviceReset = 0x03;          // 29/03: bus device reset function occurred
inline constexpr uint8_t kAscqReservationsPreempted = 0x03;   // 2A/03
inline constexpr uint8_t kAscqReservationsReleased = 0x04;    // 2A/04
inline constexpr uint8_t kAscqRegistrationsPreempted = 0x05;  // 2A/05
inline constexpr uint8_t kAscqAccessStateChanged = 0x06;      // 2A/06: asymmetric access state changed
inline constexpr uint8_t kAscqInvalidRelease = 0x04;          // 26/04: invalid release of persistent reservation

// ---------------------------------------------------------------- access states

// Asymmetric access states of a target port group (the 4-bit code).
inline constexpr uint8_t kActiveOptimized = 0;
inline constexpr uint8_t kActiveNonOptimized = 1;
inline constexpr uint8_t kStandby = 2;
inline constexpr uint8_t kUnavailable = 3;
inline constexpr uint8_t kOffline = 0x0E;
inline constexpr uint8_t kTransitioning = 0x0F;

// "optimized", "non-optimized", "standby", "unavailable", "offline",
// "transitioning"; "" for a code that is none of them.
std::string AccessStateName(uint8_t state);
// A state by its name or its number ("1", "0x0f"); none for anything else.
std::optional<uint8_t> ParseAccessState(std::string_view text);

// ---------------------------------------------------------------- nexus

// One I_T nexus as the target tells them apart: the initiator port (a Fibre
// Channel port name or an iSCSI initiator name) and the storage system's
// target port it logged in to. A LUN that two partner systems present is
// reached over nexuses of both.
struct ItNexus {
    std::string initiator;
    std::string system;
    std::string targetPort;

    auto operator<=>(const ItNexus&) const = default;
    bool operator==(const ItNexus&) const = default;
    // "10:00:00:11:5e:20:10:01 -> korvel-a:0a"
    std::string Text() const { return initiator + " -> " + system + ":" + targetPort; }
};

// ---------------------------------------------------------------- commands

// One command as it reaches the target.
struct ScsiRequest {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> dataOut;  // what a WRITE or a parameter list carries
    uint32_t dataInLength = 0;     // room the initiator gave for data in
};

struct ScsiReply {
    uint8_t status = SCSISTAT_GOOD;
    std::vector<uint8_t> sense;  // fixed format, with CHECK CONDITION only
    std::vector<uint8_t> data;   // data in, never longer than dataInLength
};

inline ScsiReply CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq = 0) {
    ScsiReply r;
    r.status = SCSISTAT_CHECK_CONDITION;
    r.sense = scsi::FixedSense(key, asc, ascq);
    return r;
}
inline ScsiReply IllegalRequest(uint8_t asc, uint8_t ascq = 0) {
    return CheckCondition(SCSI_SENSE_ILLEGAL_REQUEST, asc, ascq);
}
inline ScsiReply ReservationConflict() {
    ScsiReply r;
    r.status = SCSISTAT_RESERVATION_CONFLICT;
    return r;
}
// Data in, cut to the command's allocation length.
inline ScsiReply DataIn(std::vector<uint8_t> data, size_t allocation) {
    ScsiReply r;
    data.resize(std::min(data.size(), allocation));
    r.data = std::move(data);
    return r;
}

}  // namespace lab
