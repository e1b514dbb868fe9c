// The cluster of a lab whose hosts share LUNs, served by labd: on every
// host, one disk arbiter per shared LUN (lab/hosts/arbiter.h) that
// arbitrates through the host's own driver, as a failover cluster's disk
// arbitration does. When the lab starts, the first host of each shared LUN
// takes it; the others watch. Each host's key is its own ("node" and the
// host's position in the description); hosts of MPIO generation 1 or 2 use
// persistent reservations, older ones RESERVE(6).
//
//   lab.cluster.show                 per shared LUN: the storage system's
//                                    holder, and per host what its arbiter
//                                    believes, what its driver holds (the
//                                    reserved mark and the holding path) and
//                                    whether the node runs
//   lab.cluster.move {to, lun?}      the node takes the LUN (every shared LUN
//                                    without "lun"): it preempts the holder
//                                    after the defence window, or in SCSI-2
//                                    mode the holder releases and it reserves.
//                                    {luns: [{serial, owner}]}
//   lab.cluster.stop-node {host}     the node's arbitration stops (it no longer
//                                    defends); for each LUN it owned the next
//                                    running node challenges and takes it
//                                    after the defence window
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "lab/hosts/arbiter.h"
#include "lab/hosts/lab.h"

namespace lab {

struct ClusterOptions {
    unsigned defendPeriodMs = 1000;
    unsigned defenceWindowMs = 3000;
};

class ClusterService {
public:
    // Starts the arbiters of every LUN that several hosts reach; does
    // nothing for a lab without one.
    ClusterService(Lab& lab, ClusterOptions options = {});
    ~ClusterService();
    ClusterService(const ClusterService&) = delete;
    ClusterService& operator=(const ClusterService&) = delete;

    bool Empty() const { return luns_.empty(); }
    channel::Json Show();
    channel::Json Move(const std::string& to, const std::string& lun);
    channel::Json StopNode(const std::string& host);

    // The key a host arbitrates with.
    static uint64_t KeyOf(size_t hostIndex) { return 0x6E6F646500000000ull + hostIndex + 1; }

private:
    struct Node {
        Host* host = nullptr;
        std::unique_ptr<DiskArbiter> arbiter;
    };
    struct SharedLun {
        std::string serial;
        std::vector<Node> nodes;  // in the description's order of hosts
    };
    SharedLun& LunArg(const std::string& serial);
    Node* NodeOf(SharedLun& lun, const std::string& host);
    std::string Holder(const std::string& serial) const;

    Lab& lab_;
    ClusterOptions options_;
    std::mutex mu_;  // one cluster call at a time
    std::vector<SharedLun> luns_;
    std::set<std::string> stopped_;
};

void RegisterClusterCalls(ClusterService& cluster);

}  // namespace lab
