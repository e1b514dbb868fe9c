// The lab's own calls on the channel ("lab.*"), served by labd:
//
//   lab.status                      {dir, pid, hosts}
//   lab.hosts                       {hosts: [{name, os, running, driver, paths}]}
//   lab.restart {host}              restarts the host; {host, running, driver}
//   lab.stop                        asks labd to stop (it saves every host first)
//   lab.path {host?, dsmId, state}  takes a path's link "down" or brings it "up";
//                                   dsmId as a number or as hexadecimal text;
//                                   MPIO fails the path over or verifies it
//   lab.disks {host?}               the host's multipath disks (lab/hosts/multipath.h)
//
// A call without "host" acts on the host the call was sent for.
#pragma once

#include <functional>

#include "channel/channel.h"
#include "lab/hosts/lab.h"

namespace lab {

// `stop` is called by lab.stop; it must only ask for the stop (the server
// waits for running calls before it closes).
void RegisterLabCalls(Lab& lab, std::function<void()> stop);

// A host's line of lab.hosts.
channel::Json HostSummary(Host& host);

}  // namespace lab
