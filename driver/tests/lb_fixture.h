// LUNs with paths in chosen states for the load-balance and routing tests,
// on the model's test context, and the checks of the invariants the
// load-balance code keeps (active lists, active counts, request counters).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dsm_invariants.h"
#include "dsm_lb.h"
#include "model_fixture.h"

namespace lb_test {

using model_test::Locked;

// One path of a test LUN; path i runs through its own nexus (port i+1,
// target i+1) unless `nexusOf` names the index of another path's nexus.
struct PathSpec {
    UCHAR proxy = 0;            // access-state copy: 0 optimized, 1 non-optimized
    UCHAR protocol = PROT_FCP;
    bool inUse = true;
    bool enabled = true;
    UCHAR preferred = 0;
    ULONG weight = DSM_DEFAULT_PATH_WEIGHT;
    bool nexusFailed = false;
};

// MPIO's list of a LUN's DSM identifiers.
class IdList {
public:
    explicit IdList(const std::vector<PDSM_DEVICE>& paths) : words_(1 + paths.size() + 1, nullptr) {
        ids()->Count = static_cast<ULONG>(paths.size());
        for (size_t i = 0; i < paths.size(); ++i) ids()->IdList[i] = paths[i];
    }
    PDSM_IDS ids() { return reinterpret_cast<PDSM_IDS>(words_.data()); }

private:
    static_assert(offsetof(DSM_IDS, IdList) == sizeof(PVOID), "the list starts one word in");
    std::vector<PVOID> words_;
};

class LbTest : public model_test::ModelTest {
protected:
    // A LUN of `specs.size()` paths in the states asked, with the policy
    // installed. LUN number `lun` lets several LUNs share the same nexuses.
    std::vector<PDSM_DEVICE> MakeLun(const std::string& serial, ULONG policy, const std::vector<PathSpec>& specs,
                                     UCHAR lun = 0) {
        std::vector<PDSM_DEVICE> paths;
        for (size_t i = 0; i < specs.size(); ++i) {
            const PathSpec& s = specs[i];
            UCHAR at = static_cast<UCHAR>(i + 1);
            PDSM_DEVICE path = NewPath(at, 0, at, lun, s.protocol);
            path->PathInfo.Proxy = s.proxy;
            UCHAR portName[8] = {0x50, 0x0a, 0x09, 0x81, 0, 0, lun, at};
            std::memcpy(path->PathInfo.TargetFcpPortname, portName, 8);
            auto descriptor = model_test::MakeDescriptor(
                {serial, true, s.protocol == PROT_ISCSI ? ULONG{BusTypeiScsi} : ULONG{BusTypeFibre}});
            EXPECT_EQ(DsmAttachPathToLun(ctx_, path, reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data())),
                      STATUS_SUCCESS);
            Assign(path);
            paths.push_back(path);
        }
        Locked lock(ctx_);
        EXPECT_EQ(DsmInstallPolicy(ctx_, paths[0]->Group, policy), STATUS_SUCCESS);
        for (size_t i = 0; i < specs.size(); ++i) {
            const PathSpec& s = specs[i];
            PDSM_DEVICE path = paths[i];
            path->PathInfo.PrimaryPath = s.preferred;
            path->PathInfo.PathWeight = s.weight;
            if (!s.enabled) path->PathFlags &= static_cast<USHORT>(~DSM_PATH_ENABLED);
            if (s.inUse) {
                DsmSetPathState(ctx_, path, PATH_VERIFIED);
                DsmSetPathState(ctx_, path, PATH_IN_USE);
            }
        }
        for (size_t i = 0; i < specs.size(); ++i) {
            if (specs[i].nexusFailed) DsmSetNexusState(ctx_, paths[i]->Nexus, NEXUS_FAILED);
        }
        paths[0]->Group->Policy.Initialized = FALSE;  // the next request chooses afresh
        return paths;
    }

    // DsmLBGetPath for the LUN; the index of the path whose nexus is the
    // answer, -1 for none.
    int GetPath(const std::vector<PDSM_DEVICE>& paths, NTSTATUS* status = nullptr) {
        IdList list(paths);
        NTSTATUS s = -1;
        PVOID answer = DsmLBGetPath(ctx_, nullptr, list.ids(), nullptr, &s);
        if (status) *status = s;
        return IndexOfNexus(paths, static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(answer)));
    }

    int IndexOfNexus(const std::vector<PDSM_DEVICE>& paths, ULONG nexusId) {
        if (nexusId == 0) return -1;
        Locked lock(ctx_);
        for (size_t i = 0; i < paths.size(); ++i) {
            if (paths[i]->Nexus && DsmNexusIdOf(paths[i]->Nexus) == nexusId) return static_cast<int>(i);
        }
        return -2;  // a nexus that is not one of the LUN's
    }

    // Indexes of the active list's members, in list order.
    std::vector<int> ActiveSet(const std::vector<PDSM_DEVICE>& paths) {
        Locked lock(ctx_);
        std::vector<int> set;
        PDSM_LUN_GROUP group = paths[0]->Group;
        for (PLIST_ENTRY e = group->ActiveList.Flink; e != &group->ActiveList; e = e->Flink) {
            PDSM_DEVICE member = CONTAINING_RECORD(e, DSM_DEVICE, ActiveLink);
            int index = -2;
            for (size_t i = 0; i < paths.size(); ++i) {
                if (paths[i] == member) index = static_cast<int>(i);
            }
            set.push_back(index);
            if (set.size() > paths.size()) break;  // a cycle: reported by the invariants
        }
        return set;
    }

    // Active lists and active counts (dsm_invariants.h).
    void ExpectConsistent() { dsm_check::ExpectConsistent(ctx_); }

    // Nothing in flight (dsm_invariants.h), and no tracking node in the pool.
    void ExpectIdle() {
        dsm_check::ExpectIdle(ctx_);
        EXPECT_EQ(host_.kernel().OutstandingByTag(DSM_TAG_TRACKING), 0u);
    }

    // The registry key of a test path's settings.
    static std::string PathKey(const std::string& serial, const DSM_DEVICE* path) {
        char name[64];
        const UCHAR* n = path->PathInfo.TargetFcpPortname;
        std::snprintf(name, sizeof(name), "%02x-%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x",
                      path->PathInfo.ScsiAddress.PortNumber, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
        return LunKey(serial) + "\\Paths\\" + name;
    }
    static std::string LunKey(const std::string& serial) {
        return std::string(model_test::kServiceKeyNarrow) + "\\Parameters\\LUNS\\" + serial;
    }
};

}  // namespace lb_test
