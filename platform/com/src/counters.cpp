// The process's leak counters.

#include <string>

#include "com/object.h"
#include "internal.h"

namespace com {

namespace detail {

// Holds one set of counters for the process, created on first use, which the allocating code
// raises and lowers and LeakReport turns into text.
Counters& counters() {
    static Counters c;
    return c;
}

void CountObject(int delta) { counters().objects.fetch_add(delta, std::memory_order_relaxed); }

}  // namespace detail

int64_t LiveTaskAllocations() { return detail::counters().taskAllocations.load(); }
int64_t LiveBstrs() { return detail::counters().bstrs.load(); }
int64_t LiveSafeArrays() { return detail::counters().safeArrays.load(); }
int64_t LiveObjects() { return detail::counters().objects.load(); }

// Empty when every count is zero. Two strings and one object give "COM leaks: 2 BSTRs, 1 COM
// objects"; a negative count from an unmatched release is listed too.
std::string LeakReport() {
    std::string report;
    auto add = [&](const char* what, int64_t n) {
        if (n == 0) return;
        if (!report.empty()) report += ", ";
        report += std::to_string(n) + " " + what;
    };
    add("task allocations", LiveTaskAllocations());
    add("BSTRs", LiveBstrs());
    add("SAFEARRAYs", LiveSafeArrays());
    add("COM objects", LiveObjects());
    return report.empty() ? report : "COM leaks: " + report;
}

}  // namespace com
