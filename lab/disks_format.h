// The text of `lab disks`: a host's multipath disks with their paths.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lab {

// The reply of lab.disks (lab/multipath.h) as text: per disk a heading
// line, then one line per path with its DSM ID, Nexus ID, MPIO's state
// of it, its link, and where it leads.
std::string FormatDisks(const nlohmann::json& reply);

}  // namespace lab
