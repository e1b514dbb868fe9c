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
    uint8_t srbStatus = SRB_STATUS_SUCCESS;
    uint8_t scsiStatus = SCSISTAT_GOOD;
    std::vector<uint8_t> sense;  // fixed format, when the SRB says autosense is valid
    std::vector<uint8_t> data;   // data in
};

class San;

// What a reset reaches: the path's LUN (a LUN reset), every LUN behind the
// path's target port (a target reset), or every LUN behind every target on
// the path's initiator port and bus (a bus reset).
enum class ResetScope { LogicalUnit, Target, Bus };

// One wired path: initiator port -> target port -> LUN.
class SanPath {
public:
    // `initiator` is the initiator port's name as targets know it: the HBA
    // port's WWN text or the host's iSCSI initiator name.
    SanPath(PathDescription description, std::string initiator, San* san, StorageSystem* system,
            const TargetPortConfig* port, LogicalUnit* lun);

    const PathDescription& description() const { return description_; }
    const ScsiAddress& address() const { return description_.address; }
    uint32_t DsmId() const { return description_.address.DsmId(); }
    StorageSystem& system() const { return *system_; }
    const TargetPortConfig& port() const { return *port_; }
    LogicalUnit& lun() const { return *lun_; }
    PathFaults& faults() { return faults_; }
    const std::string& initiator() const { return nexus_.initiator; }
    const ItNexus& Nexus() const { return nexus_; }

    // Sends one command: an injected fault answers it, otherwise the
    // storage system does. Safe from any thread.
    PathReply Execute(const ScsiRequest& request);
    // The storage system's answer, past the path's faults (what the port
    // learnt when it found the device).
    ScsiReply ExecuteAtTarget(const ScsiRequest& request);

    // A reset sent from the host's port through this path (the port's
    // entry for a LUN, target or bus reset, and for breaking a RESERVE(6)
    // reservation). Reaches nothing while the path's link is down: false.
    bool Reset(ResetScope scope);

private:
    PathDescription description_;
    ItNexus nexus_;
    San* san_;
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

    const std::vector<std::unique_ptr<LogicalUnit>>& luns() const { return luns_; }

    const std::vector<std::unique_ptr<SanPath>>& paths() const { return paths_; }

    // A host's paths in the order the description wires them.
    std::vector<SanPath*> PathsOf(const std::string& host) const;
    SanPath* FindPath(const std::string& host, uint32_t dsmId) const;

    // The LUNs a reset sent through `via` reaches drop their RESERVE(6)
    // reservations and tell every nexus (29/03, 29/02 for a bus reset).
    void Reset(const SanPath& via, ResetScope scope);

private:
    std::vector<std::unique_ptr<StorageSystem>> systems_;
    std::vector<std::unique_ptr<LogicalUnit>> luns_;
    std::vector<std::unique_ptr<SanPath>> paths_;
};

}  // namespace lab
