// What `lab services` and `lab service` print.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace lab {

// The reply of lab.services as a table, one line per service: name, type,
// start type, state, process id and, for a stopped service whose last run
// failed, its exit code (and its process's exit status).
std::string FormatServices(const nlohmann::json& reply);

std::string ServiceTypeText(uint32_t type);
std::string StartTypeText(uint32_t start);
std::string ServiceStateText(uint32_t state);

}  // namespace lab
