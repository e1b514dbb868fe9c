// MOF text to classes: the subset the system's classes are written in.
//
// Accepted: comments, "#pragma namespace(...)" (also classflags and
// autorecover, which change nothing here), qualifier lists with scalar or
// {array} values and flavors, "class NAME [: SUPER] { ... };" with
// properties (CIM types, embedded class types, "object:NAME" through
// CIMTYPE, arrays with or without a size, default values) and methods with
// qualified parameters. Anything else is an error with its line and
// column; nothing is half-compiled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wmi/schema.h"

namespace wmi {

struct MofError {
    int line = 0;
    int column = 0;
    std::string message;

    std::string Text() const { return std::to_string(line) + ":" + std::to_string(column) + ": " + message; }
};

struct MofResult {
    // Each class carries the namespace its last "#pragma namespace" named
    // ("root\wmi" for "\\\\.\\root\\wmi"), or `defaultNamespace`.
    std::vector<Class> classes;
    bool ok = true;
    MofError error;
};

MofResult ParseMof(std::string_view text, std::string_view defaultNamespace);

// "\\.\root\wmi", "//./root/wmi", "ROOT\WMI" -> "root\wmi" (lower case,
// backslashes, no server part).
std::string NormalizeNamespace(std::string_view ns);

}  // namespace wmi
