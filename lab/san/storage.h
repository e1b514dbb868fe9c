// Storage systems as SCSI targets.
//
// A storage system answers SCSI commands that arrive at one of its target
// ports for one of the LUNs it presents: TEST UNIT READY, INQUIRY (standard
// data and the vital product data pages 0x00, 0x80, 0x83), READ CAPACITY
// (10) and (16), READ and WRITE (6/10/12/16) and REPORT TARGET PORT GROUPS.
// Written blocks are kept (sparse, one entry per written block) so that a
// test can write through one path and read the data back through another.
// Errors come back as CHECK CONDITION with fixed-format sense data.
//
// Everything here is safe to call from several threads at once: a LUN's
// blocks are guarded by the LUN, a system's group states by the system.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace lab {

// ---------------------------------------------------------------- SCSI codes

namespace scsi {
// Operation codes.
inline constexpr uint8_t kTestUnitReady = 0x00;
inline constexpr uint8_t kRead6 = 0x08;
inline constexpr uint8_t kWrite6 = 0x0A;
inline constexpr uint8_t kInquiry = 0x12;
inline constexpr uint8_t kReadCapacity10 = 0x25;
inline constexpr uint8_t kRead10 = 0x28;
inline constexpr uint8_t kWrite10 = 0x2A;
inline constexpr uint8_t kRead16 = 0x88;
inline constexpr uint8_t kWrite16 = 0x8A;
inline constexpr uint8_t kServiceActionIn16 = 0x9E;  // service action 0x10: READ CAPACITY(16)
inline constexpr uint8_t kMaintenanceIn = 0xA3;      // service action 0x0A: REPORT TARGET PORT GROUPS
inline constexpr uint8_t kRead12 = 0xA8;
inline constexpr uint8_t kWrite12 = 0xAA;

inline constexpr uint8_t kSaReadCapacity16 = 0x10;
inline constexpr uint8_t kSaReportTargetPortGroups = 0x0A;

// Status bytes.
inline constexpr uint8_t kGood = 0x00;
inline constexpr uint8_t kCheckCondition = 0x02;
inline constexpr uint8_t kBusy = 0x08;
inline constexpr uint8_t kReservationConflict = 0x18;

// Sense keys.
inline constexpr uint8_t kNoSense = 0x00;
inline constexpr uint8_t kNotReady = 0x02;
inline constexpr uint8_t kMediumError = 0x03;
inline constexpr uint8_t kHardwareError = 0x04;
inline constexpr uint8_t kIllegalRequest = 0x05;
inline constexpr uint8_t kUnitAttention = 0x06;
inline constexpr uint8_t kAbortedCommand = 0x0B;

// Additional sense codes used by the target.
inline constexpr uint8_t kAscInvalidOpcode = 0x20;
inline constexpr uint8_t kAscLbaOutOfRange = 0x21;
inline constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
inline constexpr uint8_t kAscParameterListLength = 0x1A;

inline constexpr size_t kFixedSenseLength = 18;

// Fixed-format sense data (response code 0x70), 18 bytes.
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq);
}  // namespace scsi

// Asymmetric access states of a target port group.
inline constexpr uint8_t kActiveOptimized = 0;
inline constexpr uint8_t kActiveNonOptimized = 1;
inline constexpr uint8_t kStandby = 2;
inline constexpr uint8_t kUnavailable = 3;

// ---------------------------------------------------------------- commands

// One command as it reaches the target.
struct ScsiRequest {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> dataOut;  // what a WRITE carries
    uint32_t dataInLength = 0;     // room the initiator gave for data in
};

struct ScsiReply {
    uint8_t status = scsi::kGood;
    std::vector<uint8_t> sense;  // fixed format, with CHECK CONDITION only
    std::vector<uint8_t> data;   // data in, never longer than dataInLength
};

// ---------------------------------------------------------------- LUN

class StorageSystem;

struct LunConfig {
    std::string serial;    // the LUN's serial number as the storage system reports it
    std::string path;      // its name on the storage system, e.g. "/vol/vol1/lun0"
    uint64_t sizeBytes = 0;
    uint32_t blockSize = 512;
};

// A LUN's blocks. Unwritten blocks read as zeros.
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

private:
    LunConfig config_;
    StorageSystem* owner_;
    mutable std::mutex mutex_;
    std::map<uint64_t, std::vector<uint8_t>> blocks_;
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

class StorageSystem {
public:
    explicit StorageSystem(StorageSystemConfig config);

    const StorageSystemConfig& config() const { return config_; }
    const std::string& name() const { return config_.name; }
    const TargetPortConfig* FindPort(const std::string& name) const;

    // The cluster partner, when it is one of the lab's systems.
    void SetPartner(StorageSystem* partner) { partner_ = partner; }
    StorageSystem* partner() const { return partner_; }

    // The access state of one of this system's groups; changing it is what
    // an ALUA transition looks like from outside.
    uint8_t GroupState(uint16_t group) const;
    bool SetGroupState(uint16_t group, uint8_t state);

    // Runs one command that arrived at `port` (one of this system's ports)
    // for `lun`.
    ScsiReply Execute(const TargetPortConfig& port, LogicalUnit& lun, const ScsiRequest& request);

private:
    ScsiReply Answer(const TargetPortConfig& port, LogicalUnit& lun, const ScsiRequest& request);
    ScsiReply Inquiry(const TargetPortConfig& port, LogicalUnit& lun, std::span<const uint8_t> cdb);
    ScsiReply ReportTargetPortGroups(LogicalUnit& lun, std::span<const uint8_t> cdb);
    std::vector<uint8_t> GroupDescriptors() const;

    StorageSystemConfig config_;
    StorageSystem* partner_ = nullptr;
    mutable std::mutex mutex_;  // the group states
    std::map<uint16_t, uint8_t> groupStates_;
};

}  // namespace lab
