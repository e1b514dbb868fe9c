// What the lab tool prints: the replies of the lab's calls as text for people.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace lab {

// The reply of lab.hosts as a table, one line per host.
std::string FormatHostTable(const nlohmann::json& reply);

// The reply of lab.tpg.show: one line per target port group with its
// system, access state and ports ("changed" once a transition moved it).
std::string FormatTargetPortGroups(const nlohmann::json& reply);
// The reply of lab.tpg.set as one sentence.
std::string FormatTargetPortGroupChange(const nlohmann::json& reply);
// The reply of lab.luns: per LUN a heading (owner, path, size, the
// reservation and the generation), then one line per I_T nexus with its
// host, initiator port, target port, registered key and what it holds.
std::string FormatLuns(const nlohmann::json& reply);
// 'lab cluster show': per shared LUN the storage's holder and each node's view.
std::string FormatCluster(const nlohmann::json& reply);

}  // namespace lab
