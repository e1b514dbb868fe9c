// A simulated host with a driver context and LUNs, without MPIO, for the
// driver's benchmarks. Path i of every LUN runs through nexus i (initiator
// port i+1, target i+1), so the LUNs share their nexuses as LUNs of one
// storage system do.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dsm_entry.h"
#include "dsm_lb.h"
#include "host/binding.h"
#include "kernel/kernel_state.h"
#include "registry/registry.h"
#include "tests/reports.h"

namespace bench {

class BenchHost {
public:
    explicit BenchHost(const char* name = "bench") : kernel_(name) {
        binding_.name = name;
        binding_.kernel = &kernel_;
        binding_.registry = &registry_;
        host::HostScope scope(&binding_);
        kernel_.UseVirtualClock(true);
        ctx_ = static_cast<PDSM_CONTEXT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_CONTEXT), DSM_TAG_CONTEXT));
        std::memset(ctx_, 0, sizeof(*ctx_));
        KeInitializeSpinLock(&ctx_->SpinLock);
        InitializeListHead(&ctx_->PathList);
        InitializeListHead(&ctx_->GroupList);
        InitializeListHead(&ctx_->NexusList);
        InitializeListHead(&ctx_->TpgList);
        InitializeListHead(&ctx_->OrphanedRequests);
        ExInitializeNPagedLookasideList(&ctx_->TrackingLookaside, nullptr, nullptr, 0, DSM_TRACKING_NODE_SIZE,
                                        DSM_TAG_TRACKING, 0);
        ctx_->SettingFlags = DSM_FLAG_ISCSI_LEAST_PREFERRED;
        ctx_->DefaultLoadBalanceType = DSM_LB_ROUND_ROBIN;
        ctx_->EventLogLevel = 0;
        ctx_->TestUnitReadyRetryCount = 6;
        std::memset(&globals_, 0, sizeof(globals_));
        static const char16_t kSupported[] = u"KORVEL  LUN             \0";
        globals_.SupportedDeviceList.Buffer = const_cast<char16_t*>(kSupported);
        globals_.SupportedDeviceList.Length = sizeof(kSupported) - sizeof(char16_t);
        globals_.SupportedDeviceList.MaximumLength = sizeof(kSupported);
        globals_.MpioGeneration = 2;
        globals_.Context = ctx_;
        ctx_->Globals = &globals_;
    }
    ~BenchHost() {
        host::HostScope scope(&binding_);
        DsmTeardownModel(ctx_);
        while (!IsListEmpty(&ctx_->OrphanedRequests)) {
            ExFreeToNPagedLookasideList(&ctx_->TrackingLookaside, RemoveHeadList(&ctx_->OrphanedRequests));
        }
        ExDeleteNPagedLookasideList(&ctx_->TrackingLookaside);
        KeUninitializeSpinLock(&ctx_->SpinLock);
        ExFreePoolWithTag(ctx_, DSM_TAG_CONTEXT);
    }
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    host::HostBinding* binding() { return &binding_; }
    PDSM_CONTEXT context() { return ctx_; }
    kernel::KernelState& kernel() { return kernel_; }

    // The LUN of a benchmark's arguments, made once: `count` optimized FCP
    // paths, in use, each on its own nexus.
    const std::vector<PDSM_DEVICE>& Lun(ULONG policy, int count) {
        auto key = std::make_pair(policy, count);
        auto it = luns_.find(key);
        if (it == luns_.end()) it = luns_.emplace(key, MakeLun(policy, count)).first;
        return it->second;
    }

    // A path of a new LUN as the claim creates it: optimized FCP, enabled,
    // path `index` of LUN `number`, attached to its LUN. SCSI addresses
    // carry 8-bit LUN numbers: LUNs from 256 on share them, which nothing
    // measured here looks at. Null when the driver refused it.
    PDSM_DEVICE NewPath(int number, int index) {
        auto path = static_cast<PDSM_DEVICE>(
            ExAllocatePoolWithTag(NonPagedPoolCacheAligned, sizeof(DSM_DEVICE), DSM_TAG_DEVICE));
        std::memset(path, 0, sizeof(*path));
        path->PathInfo.Protocol = PROT_FCP;
        UCHAR at = static_cast<UCHAR>(index + 1);
        SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), at, 0, at, static_cast<UCHAR>(number)};
        DsmSetPathAddress(path, &address);
        InitializeListHead(&path->ActiveLink);
        InitializeListHead(&path->ReservationLink);
        path->PathFlags = DSM_PATH_ENABLED;
        path->TpgId = DSM_TPG_ID_NONE;
        path->PathInfo.PathWeight = DSM_DEFAULT_PATH_WEIGHT;
        std::vector<uint8_t>& descriptor = Descriptor(number);
        if (!NT_SUCCESS(DsmAttachPathToLun(ctx_, path, reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data())))) {
            ExFreePoolWithTag(path, DSM_TAG_DEVICE);
            return nullptr;
        }
        return path;
    }

    // What MPIO's claim asks of the driver for an attached path once it has
    // it: its path identifier, its verification (an assigned path needs no
    // command) and whether it may carry I/O. TRUE when it may.
    BOOLEAN ClaimPath(PDSM_DEVICE path) {
        PVOID pathId = nullptr;
        if (!NT_SUCCESS(DsmSetDeviceInfo(ctx_, nullptr, path, &pathId))) return FALSE;
        if (!NT_SUCCESS(DsmPathVerify(ctx_, path, 0))) return FALSE;
        return DsmIsPathActive(ctx_, pathId, path);
    }

    // A new LUN of `count` paths, claimed, with the policy installed.
    std::vector<PDSM_DEVICE> MakeLun(ULONG policy, int count) {
        host::HostScope scope(&binding_);
        int number = nextLun_++;
        std::vector<PDSM_DEVICE> paths;
        for (int i = 0; i < count; ++i) {
            PDSM_DEVICE path = NewPath(number, i);
            if (!path) continue;
            ClaimPath(path);
            paths.push_back(path);
        }
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&ctx_->SpinLock, &lock);
        DsmInstallPolicy(ctx_, paths[0]->Group, policy);
        KeReleaseInStackQueuedSpinLock(&lock);
        return paths;
    }

    // The number the next new LUN gets.
    int NextLunNumber() { return nextLun_++; }

private:
    std::vector<uint8_t>& Descriptor(int number) {
        auto it = descriptors_.find(number);
        if (it == descriptors_.end()) {
            it = descriptors_.emplace(number, dsm_test::MakeDescriptor({"BENCH-" + std::to_string(number)})).first;
        }
        return it->second;
    }

    kernel::KernelState kernel_;
    registry::Registry registry_;
    host::HostBinding binding_;
    PDSM_CONTEXT ctx_ = nullptr;
    DSM_GLOBALS globals_{};
    int nextLun_ = 0;
    std::map<std::pair<ULONG, int>, std::vector<PDSM_DEVICE>> luns_;
    std::map<int, std::vector<uint8_t>> descriptors_;
};

}  // namespace bench
