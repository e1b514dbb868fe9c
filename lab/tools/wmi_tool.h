// The lab tool's view of a host's WMI, through the client interfaces as
// any program of the host uses them:
//
//   lab wmi HOST [--namespace NS] "WQL"
//       every object the query returns, each property on its line,
//       embedded objects and arrays of objects indented below it
//   lab wmi HOST [--namespace NS] --method CLASS.METHOD --instance NAME [--in NAME=VALUE ...]
//       calls the method on the instance and prints its out-parameters
//
// NS defaults to root\wmi. An --in value is a number (decimal or 0x hex),
// true/false, a comma-separated list for an array, or text.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace lab {

// args: what follows "wmi" on the command line (the calling thread's
// LAB_SOCKET/LAB_HOST name the lab and host). The exit status: 0, 1 for a
// WMI failure (written to `err` with its code and name);
// std::invalid_argument for a usage error.
int WmiCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// "WBEM_E_INVALID_CLASS" for 0x80041010, "" for a code it does not know.
std::string WbemCodeName(long hr);

}  // namespace lab
