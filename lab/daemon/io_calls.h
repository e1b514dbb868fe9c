// The lab's I/O load and fault calls on the channel, served by labd:
//
//   lab.io.start {host?, lun, threads?, readPercent?, blockSizes?, spanBytes?, verify?, seed?}
//                                   starts I/O load on the LUN's multipath disk;
//                                   blockSizes as "4k,64k" or a list of bytes
//   lab.io.stop {host?, lun?}       stops the host's load on the LUN (every load
//                                   of the host without "lun")
//   lab.io.show {host?}             the host's loads, the per-path I/O counters of
//                                   its disks, the engine's totals and fail-overs
//   lab.fault.add {host?, dsmId, kind, ..., times?, untilCleared?, op?}
//                                   a scripted answer on one path (FaultFromJson)
//   lab.fault.mix {host?, dsmId?, seed, perMillion}
//                                   a seeded random fault mix (every path without dsmId)
//   lab.fault.clear {host?, dsmId?} clears a path's faults (every path without dsmId)
//   lab.fault.show {host?}          each path's link, script, mix and injected count
//
// A call without "host" acts on the host the call was sent for.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "lab/san/faults.h"
#include "lab/hosts/ioload.h"
#include "lab/hosts/lab.h"

namespace lab {

// The I/O loads of a lab, at most one per host and LUN. Each host stops its
// loads when it shuts down. A load that has ended (stopped, or its host
// restarted) stays, with its counters, until a new load on its LUN
// replaces it.
class IoLoads {
public:
    explicit IoLoads(Lab& lab);
    // Stops every load and takes the hosts' shutdown hooks back.
    ~IoLoads();
    IoLoads(const IoLoads&) = delete;
    IoLoads& operator=(const IoLoads&) = delete;

    // std::invalid_argument when the options do not fit or the LUN has a
    // running load.
    std::shared_ptr<IoLoad> Start(Host& host, IoLoadOptions options);
    // Snapshot of a load (lun, options, counters, running).
    struct Line {
        IoLoadOptions options;
        ULONG disk = 0;
        bool running = false;
        IoLoadCounters counters;
    };
    // Stops the host's running loads (of one LUN, or all) and returns the
    // lines of those it stopped, with their final counters.
    std::vector<Line> Stop(const std::string& host, const std::string& lun = "");
    std::vector<Line> Loads(const std::string& host) const;
    // Whether the host has a load, running or ended, on the LUN.
    bool Has(const std::string& host, const std::string& lun) const;

private:
    Lab& lab_;
    mutable std::mutex mu_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<IoLoad>> loads_;  // by host, LUN
};

// A fault answer from its JSON form:
//   {"kind": "link-down"}
//   {"kind": "srb", "status": "busy" | "timeout" | "selection-timeout" | ... | number}
//   {"kind": "ntstatus", "status": "0xC000009D" | number}   (the port fails the request)
//   {"kind": "scsi", "status": "busy" | "reservation-conflict" | "task-set-full" | number}
//   {"kind": "sense", "key": n, "asc": n, "ascq": n}       (CHECK CONDITION, fixed format)
//   {"kind": "sense", "preset": "unit-attention" | "not-ready" | ... }
// with an optional "op": "read" | "write" | "tur" | number (only that command
// takes it). Throws channel::CallError for anything else.
FaultAnswer FaultFromJson(const channel::Json& fault);
// The names FaultFromJson knows, for usage texts.
std::vector<std::string> FaultPresetNames();
// The answers of the soak's fault mix: retryable SRB statuses, unit
// attentions, NOT READY while becoming ready or in transition, aborted
// commands, medium and hardware errors.
std::vector<FaultAnswer> SoakFaultMix();

// How a fault answer reads ("CHECK CONDITION 06/29/00", "SRB 0x05", ...).
std::string DescribeFault(const FaultAnswer& answer);

void RegisterIoCalls(Lab& lab, IoLoads& loads);

}  // namespace lab
