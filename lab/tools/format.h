// What the lab tool prints: the replies of the lab's calls as text for people.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lab {

// The reply of lab.hosts as a table, one line per host.
std::string FormatHostTable(const nlohmann::json& reply);

}  // namespace lab
