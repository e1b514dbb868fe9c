// The program's command line: which of its switches it names.
//
// A switch is "RegServer", "UnregServer" or "Service" after a '-' or '/',
// compared without regard to case, and only when nothing follows it: the
// first '-' or '/' whose text to the end of the line is a switch decides
// ("tarnwell.exe /regserver" registers; "tarnwell.exe /RegServer x" names
// none and the program starts as it does without a switch).
#pragma once

#include <string_view>

namespace tarnwell {

enum class Command { None, RegServer, UnregServer, Service };

Command ParseCommandLine(std::u16string_view line);

}  // namespace tarnwell
