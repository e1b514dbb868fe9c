// The storage systems' calls on the channel ("lab.tpg.*", "lab.luns"),
// served by labd:
//
//   lab.tpg.show {system?}          each system's target port groups: id, access
//                                   state, whether it changed, the ports in it
//   lab.tpg.set {system, group, state}
//                                   changes a group's access state (a name:
//                                   optimized, non-optimized, standby,
//                                   unavailable, offline, transitioning, or its
//                                   number); every nexus of the LUNs that report
//                                   the group gets the unit attention 2A/06.
//                                   {system, group, state, name, previous, previousName}
//   lab.luns                        what the storage systems hold: per LUN its
//                                   owner, path, size, reservation, generation and
//                                   per I_T nexus (host, initiator, target port)
//                                   its registered key and what it holds; and per
//                                   host that reaches the LUN what its driver
//                                   believes: whether it holds the reservation
//                                   and through which path
#pragma once

#include "channel/channel.h"
#include "lab/san/san.h"

namespace lab { class Lab; }

namespace lab {

// With a lab, the replies also tell what each host's driver believes.
void RegisterSanCalls(San& san, Lab* lab = nullptr);

// The replies, also for tests.
channel::Json TpgReply(San& san, const std::string& system);
channel::Json LunsReply(San& san, Lab* lab = nullptr);

}  // namespace lab
