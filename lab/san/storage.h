// Storage systems as SCSI targets.
//
// A storage system answers SCSI commands that arrive on an I_T nexus (an
// initiator port logged in to one of its target ports) for one of the LUNs
// it presents. Its commands are a table of operation codes with a handler
// each (storage.cpp): TEST UNIT READY, INQUIRY (standard data with the TPGS
// bits, the vital product data pages 0x00, 0x80 and 0x83 with the port's
// relative identifier and target port group), READ CAPACITY (10) and (16),
// READ and WRITE (6/10/12/16), REPORT TARGET PORT GROUPS, RESERVE(6) and
// RELEASE(6), PERSISTENT RESERVE IN and OUT (lab/san/reservations.h) and
// the vendor-unique inquiry C0 (lab/san/vendor_inquiry.h). Written blocks
// are kept (sparse, one entry per written block) so that a test can write
// through one path and read the data back through another. Errors come
// back as CHECK CONDITION with fixed-format sense data.
//
// Before its handler runs a command passes, in this order: a pending unit
// attention of its nexus (reported once, oldest first; INQUIRY does not
// report it), the access state of the port's target port group (standby,
// unavailable, offline and transitioning ports refuse what the state
// does not allow with NOT READY 04/0B, 04/0C, 04/12 and 04/0A), and the
// LUN's reservations (RESERVATION CONFLICT).
//
// An access state change of a group sets up the unit attention 2A/06
// (asymmetric access state changed) once on every I_T nexus of every LUN
// that reports the group: the LUNs of the system and of its partner. A
// reset of a LUN drops its RESERVE(6) reservation and sets up 29/03 (or
// 29/02 after a bus reset) on each of its nexuses.
//
// Everything here is safe to call from several threads at once: a LUN's
// blocks, reservations and unit attentions are guarded by the LUN, a
// system's group states by the system; neither lock is taken inside the other.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "lab/san/nexus.h"
#include "lab/san/reservations.h"
#include "mpio/scsi.h"

namespace lab {

// ---------------------------------------------------------------- LUN

class StorageSystem;

struct LunConfig {
    std::string serial;    // the LUN's serial number as the storage system reports it
    std::string path;      // its name on the storage system, e.g. "/vol/vol1/lun0"
    uint64_t sizeBytes = 0;
    uint32_t blockSize = 512;
};

// A LUN: its blocks (unwritten blocks read as zeros) and what its device
// server keeps per I_T nexus: reservations and pending unit attentions.
class LogicalUnit {
public:
    LogicalUnit(LunConfig config, StorageSystem* owner);

    const LunConfig& config() const { return config_; }
    const std::string& serial() const { return config_.serial; }
    uint64_t blockCount() const { return config_.sizeBytes / config_.blockSize; }
    uint32_t blockSize() const { return config_.blockSize; }
    StorageSystem* owner() const { return owner_; }

    // Both need lba + blocks <= blockCount(); the caller checks.
    std::vector<uint8_t> Read(uint64_t lba, uint32_t blocks) const;
    void Write(uint64_t lba, std::span<const uint8_t> data);  // a whole number of blocks

    size_t WrittenBlocks() const;

    // A nexus the LUN is reached over (the SAN adds every wired one; a
    // nexus that sends a command is added too).
    void AddNexus(const ItNexus& nexus);
    std::vector<ItNexus> Nexuses() const;

    // What the device server checks before a command's handler: the
    // nexus's oldest pending unit attention (when the command reports
    // them), then `refusal` (the port's access state), then the
    // reservations. The answer that ends the command, or none.
    std::optional<ScsiReply> Admit(const ItNexus& nexus, bool reportsAttention, std::optional<ScsiReply> refusal,
                                   ReservationAccess access);

    // Runs a reservation rule on the LUN's state and sets up the unit
    // attentions it asks for.
    ScsiReply ApplyReservationRule(const std::function<RuleResult(ReservationState&)>& rule);
    ReservationState Reservations() const;

    // Sets up a unit attention on every nexus of the LUN; one already
    // pending on a nexus is not queued twice.
    void RaiseUnitAttention(uint8_t asc, uint8_t ascq);
    // The pending unit attentions of a nexus, oldest first (asc << 8 | ascq).
    std::vector<uint16_t> PendingAttentions(const ItNexus& nexus) const;

    // A reset reached the LUN: its RESERVE(6) reservation goes (persistent
    // reservations stay) and every nexus gets the unit attention 29/`ascq`.
    void Reset(uint8_t ascq);

private:
    void QueueAttention(const ItNexus& nexus, uint16_t code);  // needs stateMutex_

    LunConfig config_;
    StorageSystem* owner_;
    mutable std::mutex mutex_;  // the blocks
    std::map<uint64_t, std::vector<uint8_t>> blocks_;
    mutable std::mutex stateMutex_;  // the reservations and the nexuses' unit attentions
    ReservationState reservations_;
    std::map<ItNexus, std::deque<uint16_t>> attentions_;
};

// ---------------------------------------------------------------- storage system

enum class PortProtocol { Fcp, Iscsi };

struct TargetPortConfig {
    std::string name;               // e.g. "0a", "e0a"
    PortProtocol protocol = PortProtocol::Fcp;
    uint16_t relativeId = 0;        // relative target port identifier
    uint16_t group = 0;             // target port group id
    std::string fabric;
    uint64_t wwnn = 0, wwpn = 0;    // Fibre Channel
    std::string address;            // iSCSI portal: IPv4 or IPv6 text
    uint16_t tcpPort = 3260;
    uint16_t portalGroupTag = 0;
};

struct TargetPortGroupConfig {
    uint16_t id = 0;
    uint8_t state = kActiveOptimized;
};

struct StorageSystemConfig {
    std::string name;
    std::string partner;            // empty: none
    uint8_t cfMode = 255;
    std::string release;            // software release text, e.g. "7.3.1"
    bool alua = true;               // reports implicit ALUA in INQUIRY byte 5
    std::string iqn;                // iSCSI target node name
    std::vector<TargetPortGroupConfig> groups;
    std::vector<TargetPortConfig> ports;
};

// What a target port group reports now.
struct TargetPortGroupStatus {
    uint16_t id = 0;
    uint8_t state = kActiveOptimized;
    bool changed = false;  // the state was changed since start (an implicit transition)
    std::vector<std::string> ports;
};

class StorageSystem {
public:
    explicit StorageSystem(StorageSystemConfig config);

    const StorageSystemConfig& config() const { return config_; }
    const std::string& name() const { return config_.name; }
    const TargetPortConfig* FindPort(const std::string& name) const;

    // The cluster partner, when it is one of the lab's systems.
    void SetPartner(StorageSystem* partner) { partner_ = partner; }
    StorageSystem* partner() const { return partner_; }
    // A LUN the system owns (set up by the SAN before commands arrive).
    void AddLun(LogicalUnit* lun) { luns_.push_back(lun); }

    // The access state of one of this system's groups (kUnavailable for a
    // group it does not have); changing it is what an ALUA transition looks
    // like from outside: every nexus of the LUNs that report the group gets
    // the unit attention 2A/06. The state it had; none for a group the
    // system does not have.
    uint8_t GroupState(uint16_t group) const;
    std::optional<uint8_t> SetGroupState(uint16_t group, uint8_t state);
    std::vector<TargetPortGroupStatus> Groups() const;

    // Runs one command that arrived on `nexus` (its target port is `port`,
    // one of this system's ports) for `lun`.
    ScsiReply Execute(const ItNexus& nexus, const TargetPortConfig& port, LogicalUnit& lun, const ScsiRequest& request);
    // The same from the initiator port `initiator`.
    ScsiReply Execute(const std::string& initiator, const TargetPortConfig& port, LogicalUnit& lun,
                      const ScsiRequest& request) {
        return Execute(ItNexus{initiator, config_.name, port.name}, port, lun, request);
    }

    // The command table's row of an operation code (storage.cpp).
    struct Command;
    // What a handler is given.
    struct Call {
        const ItNexus& nexus;
        const TargetPortConfig& port;
        LogicalUnit& lun;
        const ScsiRequest& request;
    };

private:
    ScsiReply TestUnitReady(const Call& call);
    ScsiReply Inquiry(const Call& call);
    ScsiReply ReadCapacity10(const Call& call);
    ScsiReply ServiceActionIn16(const Call& call);
    ScsiReply MaintenanceIn(const Call& call);
    ScsiReply ReadWrite(const Call& call);
    ScsiReply Reserve6(const Call& call);
    ScsiReply Release6(const Call& call);
    ScsiReply PersistentReserveIn(const Call& call);
    ScsiReply PersistentReserveOut(const Call& call);
    ScsiReply VendorInquiry(const Call& call);

    // The refusal the port's access state gives a command that the state
    // does not allow, or none.
    std::optional<ScsiReply> AccessRefusal(const TargetPortConfig& port, const Command& command) const;
    std::vector<uint8_t> GroupDescriptors() const;

    static const Command kCommands[];

    StorageSystemConfig config_;
    StorageSystem* partner_ = nullptr;
    std::vector<LogicalUnit*> luns_;
    mutable std::mutex mutex_;  // the group states
    std::map<uint16_t, uint8_t> groupStates_;
    std::map<uint16_t, bool> groupChanged_;
};

}  // namespace lab
