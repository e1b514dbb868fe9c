// Zantor: the registered policies.
//
// Every policy the driver knows, one table each, in code order. The core
// finds a policy here by its code and asks its table's flags what class it
// is of; the fail-over rebalance runs the fail-over policies' selections in
// this order (Fail Over Only, Weighted Paths, Auto Assigned).
#include "dsm_lb.h"

// Least Blocks is known by its code and refused.
const DSM_POLICY_TABLE DsmLeastBlocksPolicy = {
    .PolicyCode = DSM_LB_LEAST_BLOCKS,
    .Flags = DSM_POLICY_REFUSED,
};

const DSM_POLICY_TABLE* const DsmPolicyTables[] = {
    &DsmFailOverOnlyPolicy,      // 1
    &DsmRoundRobinPolicy,        // 2
    &DsmRoundRobinSubsetPolicy,  // 3
    &DsmLeastQueueDepthPolicy,   // 4
    &DsmWeightedPathsPolicy,     // 5
    &DsmLeastBlocksPolicy,       // 6
    &DsmAutoAssignedPolicy,      // 8
};

const ULONG DsmPolicyTableCount = sizeof(DsmPolicyTables) / sizeof(DsmPolicyTables[0]);
