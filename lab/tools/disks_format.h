// The text of `lab disks`: a host's multipath disks with their paths and
// load-balance policies.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace lab {

// The reply of lab.disks (lab/hosts/multipath.h) as text: per disk a heading
// line (with the LUN's policy when the driver told it), then one line per
// path with its DSM ID, Nexus ID, MPIO's and the driver's state of it, its
// link, where it leads, and its target port group with the group's access
// state.
std::string FormatDisks(const nlohmann::json& reply);

// The driver's load-balance policy codes by name ("Round Robin"); "" for a
// code that names none.
std::string PolicyName(uint32_t code);
// "Round Robin (2)"; the bare code for one that names no policy.
std::string PolicyText(uint32_t code);
// Whether the driver takes the code as a LUN's policy.
bool PolicySettable(uint32_t code);
// The codes the driver takes, with their names, for usage texts: "1 Fail
// Over Only, 2 Round Robin, ...".
std::string PolicyCodes();

}  // namespace lab
