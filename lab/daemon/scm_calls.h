// The host side of the service control manager's calls (win32/winsvc.h),
// served by labd, and the operator's:
//
//   scm.open_manager {pid, machine, database, access}         {handle}
//   scm.create {pid, handle, name, displayName?, access, type, start,
//               errorControl, imagePath?, group?, dependencies, objectName?}  {handle}
//   scm.open {pid, handle, name, access}                      {handle}
//   scm.close | scm.start {args} | scm.delete {pid, handle}
//   scm.control {pid, handle, control}                        {error, status}
//   scm.query_status {pid, handle}                            {status}
//   scm.query_config {pid, handle}                            {type, start, ...}
//   scm.change_config {pid, handle, the fields to change}
//   scm.describe {pid, handle, description}
//   svc.connect {token}                                       {name, args}
//   svc.wait {token, id?, result?}                            {end} | {control, id} | {}
//   svc.status {token, status}
//   lab.services {host?}                                      {services: [...]}
//   lab.service {host?, name, action: "start"|"stop"}         {name, status}
//
// Each acts on the ServiceManager of the call's host (lab/hosts/owner.h);
// a refusal is a channel error carrying the Win32 code.
#pragma once

#include <nlohmann/json.hpp>

namespace lab {

class Lab;
struct ServiceStatus;
struct ServiceConfig;

void RegisterScmCalls();
// lab.services and lab.service, which may name any host of the lab.
// (service_tool_calls.cpp)
void RegisterServiceToolCalls(Lab& lab);

// The records as the calls carry them.
nlohmann::json StatusJson(const ServiceStatus& status);
nlohmann::json ConfigJson(const ServiceConfig& config);

}  // namespace lab
