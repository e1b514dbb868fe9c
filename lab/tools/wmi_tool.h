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
// true/false, a comma-separated list for an array, or text. An embedded
// object parameter starts from another class's instance of the same name
// (NAME=@CLASS: that instance's property NAME, e.g. the LUN's policy
// object of DSM_QueryLBPolicy for DSM_LB_Operations.DSMSetLoadBalancePolicy),
// and its members are then set one by one: NAME.MEMBER=VALUE, and
// NAME.ARRAY[i].MEMBER=VALUE for a member of an array of objects.
#pragma once

#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lab {

// args: what follows "wmi" on the command line (the calling thread's
// LAB_SOCKET/LAB_HOST name the lab and host). The exit status: 0, 1 for a
// WMI failure (written to `err` with its code and name);
// std::invalid_argument for a usage error.
int WmiCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// One --in argument: the parameter and the members below it, and the value.
struct InStep {
    std::string name;
    std::optional<size_t> index;  // an element of an array of objects
};
struct InArgument {
    std::vector<InStep> path;  // the in-parameter first
    std::string value;
};
// std::invalid_argument for a text that is not NAME[.MEMBER...]=VALUE.
InArgument ParseInArgument(const std::string& text);

// "WBEM_E_INVALID_CLASS" for 0x80041010, "" for a code it does not know.
std::string WbemCodeName(long hr);

}  // namespace lab
