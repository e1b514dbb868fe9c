// The SAN of a lab: its storage systems, their LUNs, and every wired path
// with its faults. Built from a description; hosts reach their LUNs only
// through their paths here.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lab/san/description.h"
#include "lab/san/faults.h"
#include "lab/san/storage.h"

namespace lab {

// What one command through a path came back with, as the port driver
// reports it to the layers above.
struct PathReply {
    int32_t linkStatus = kStatusSuccess;  // non-success: never reached the storage system
    uint8_t srbStatus = srb::kSuccess;
    uint8_t scsiStatus = scsi::kGood;
    std::vector<uint8_t> sense;  // fixed format, when the SRB says autosense is valid
    std::vector<uint8_t> data;   // data in
};

// One wired path: initiator port -> target port -> LUN.
class SanPath {
public:
    SanPath(PathDescription description, StorageSystem* system, const TargetPortConfig* port, LogicalUnit* lun);

    const PathDescription& description() const { return description_; }
    const ScsiAddress& address() const { return description_.address; }
    uint32_t DsmId() const { return description_.address.DsmId(); }
    StorageSystem& system() const { return *system_; }
    const TargetPortConfig& port() const { return *port_; }
    LogicalUnit& lun() const { return *lun_; }
    PathFaults& faults() { return faults_; }

    // Sends one command: an injected fault answers it, otherwise the
    // storage system does. Safe from any thread.
    PathReply Execute(const ScsiRequest& request);

private:
    PathDescription description_;
    StorageSystem* system_;
    const TargetPortConfig* port_;
    LogicalUnit* lun_;
    PathFaults faults_;
};

class San {
public:
    // The description must have passed ParseDescription's checks.
    explicit San(const LabDescription& description);
    San(const San&) = delete;
    San& operator=(const San&) = delete;

    StorageSystem* FindSystem(const std::string& name) const;
    LogicalUnit* FindLun(const std::string& serial) const;
    const std::vector<std::unique_ptr<StorageSystem>>& systems() const { return systems_; }

    // A host's paths in the order the description wires them.
    std::vector<SanPath*> PathsOf(const std::string& host) const;
    SanPath* FindPath(const std::string& host, uint32_t dsmId) const;

private:
    std::vector<std::unique_ptr<StorageSystem>> systems_;
    std::vector<std::unique_ptr<LogicalUnit>> luns_;
    std::vector<std::unique_ptr<SanPath>> paths_;
};

}  // namespace lab
