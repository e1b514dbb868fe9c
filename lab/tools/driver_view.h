// The driver's view of a host's LUNs as any program of the host reads it:
// the instances of ZANTOR_LUNINFO through WMI, and a LUN's load-balance
// policy set through the DSM's WMI method DSM_LB_Operations.
// DSMSetLoadBalancePolicy, with the policy object of the LUN's
// DSM_QueryLBPolicy instance as its in-parameter.
//
// The calls are made on the calling thread: it has COM initialised and
// belongs to the host (LAB_HOST in a program, a host scope in process).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "nt/ntdef.h"

namespace lab {

struct DriverPathView {
    uint32_t dsmId = 0;
    uint32_t pathId = 0;     // the path's Nexus ID
    uint8_t state = 0;       // PathState: 1 Active ... 9 Failed Verify
    bool primary = false;    // the user's preferred path
    uint32_t weight = 0;
    uint32_t reads = 0, writes = 0;
    bool reservationHolder = false;  // the path holds the LUN's reservation
};

struct DriverLunView {
    std::string instanceName;
    std::string serial, filerName, partnerName, lunPath;
    uint64_t size = 0;
    uint32_t policy = 0;     // ZantorLoadBalancePolicy
    bool reserved = false;   // reserved by one of the LUN's paths
    std::vector<DriverPathView> paths;
};

// Every ZANTOR_LUNINFO instance of the namespace ("root\wmi", or
// "\\HOST\root\wmi" for another host's), with its paths.
HRESULT ReadDriverLuns(const std::string& ns, std::vector<DriverLunView>* luns);

// Sets the LUN's policy through DSM_LB_Operations.DSMSetLoadBalancePolicy
// as the host's programs do: the LUN's DSM_QueryLBPolicy object with the
// new code, each path entry keeping the path's weight and its preference
// as `lun` shows them. A failure of WMI is the result; the method's status
// word (0 on success) goes to `status`.
HRESULT SetDriverLunPolicy(const std::string& ns, const DriverLunView& lun, uint32_t code, uint32_t* status);

// The name of a path state as the class defines it ("DEV_ACTIVE"); "" for
// a value it does not define.
std::string PathStateName(uint8_t state);

// The driver's part of a lab.disks reply (lab/hosts/multipath.h): each
// path's "dsmState" by its DSM ID and each disk's "policy" by its serial.
void AddDriverView(nlohmann::json& disksReply, const std::vector<DriverLunView>& luns);

// What a status word of the policy method says, for messages.
std::string PolicyStatusText(uint32_t status);

}  // namespace lab
