// A driver context with the model's lists on a test host, without MPIO:
// paths are made and attached the way the claim entry points make them.
// Every test ends by tearing the model down and checking that nothing is
// left in the pool.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dsm_error.h"
#include "dsm_model.h"
#include "kernel/test_host.h"
#include "registry/registry.h"
#include "reports.h"

namespace model_test {

// One decoded error-log entry, kept by Capture so tests can ask which events the driver logged.
// area holds the entry's event category when that is nonzero, and the decoded area otherwise.
struct LoggedEvent {
    uint32_t id = 0;
    uint32_t area = 0;
    std::vector<std::u16string> strings;
};

inline const char16_t* kServiceKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor";
inline const char* kServiceKeyNarrow = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor";

// Holds the spin lock for a scope.
class Locked {
public:
    // The queued lock keeps its queue entry in handle_, so that entry must stay at one address
    // until the release. The lock is not recursive: Assign, PutInUse and RemovePath take it
    // themselves and must not be called while a Locked is alive.
    explicit Locked(PDSM_CONTEXT context) { KeAcquireInStackQueuedSpinLock(&context->SpinLock, &handle_); }
    ~Locked() { KeReleaseInStackQueuedSpinLock(&handle_); }
    // A copy would release the same queue entry a second time.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    KLOCK_QUEUE_HANDLE handle_{};
};

using dsm_test::DescriptorSpec;
using dsm_test::MakeDescriptor;

class ModelTest : public ::testing::Test {
protected:
    ModelTest() : registry_(std::make_unique<registry::Registry>()) {
        host_.binding().registry = registry_.get();
        registry_->CreateKey(kServiceKeyNarrow);
        // The sink holds this, so the destructor has to clear it before the members it writes to
        // go away.
        host_.kernel().SetErrorLogSink([this](const std::u16string&, const uint8_t* entry, size_t size) {
            Capture(entry, size);
        });
        StartContext();
    }

    ~ModelTest() override {
        // The context stops first, while the sink and the registry are still bound, so events and
        // key closes from the teardown are still seen. Only then can the open handles be counted.
        StopContext();
        EXPECT_TRUE(registry_->OpenHandles().empty()) << "every registry key opened was closed";
        host_.kernel().SetErrorLogSink(nullptr);
        host_.binding().registry = nullptr;
    }

    // A context as start-up leaves it, with the settings' defaults.
    void StartContext() {
        ctx_ = static_cast<PDSM_CONTEXT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_CONTEXT), DSM_TAG_CONTEXT));
        // Pool memory arrives with undefined contents. The counts, flags and pointers not set
        // below start from this zero.
        std::memset(ctx_, 0, sizeof(*ctx_));
        KeInitializeSpinLock(&ctx_->SpinLock);
        // An empty list head points at itself. The zeroes from the memset would not read as empty,
        // and walking such a head would follow a null pointer.
        InitializeListHead(&ctx_->PathList);
        InitializeListHead(&ctx_->GroupList);
        InitializeListHead(&ctx_->NexusList);
        InitializeListHead(&ctx_->TpgList);
        InitializeListHead(&ctx_->OrphanedRequests);
        // Tests take tracking nodes from this list and StopContext gives the left-over ones back
        // to it, so both must go through the same list.
        ExInitializeNPagedLookasideList(&ctx_->TrackingLookaside, nullptr, nullptr, 0, sizeof(DSM_TRACKING_NODE),
                                        DSM_TAG_TRACKING, 0);
        ExInitializeNPagedLookasideList(&ctx_->ErrorDumpLookaside, nullptr, nullptr, 0, DSM_ERROR_DUMP_SIZE,
                                        DSM_TAG_ERROR_DUMP, 0);
        ctx_->SettingFlags = DSM_FLAG_ISCSI_LEAST_PREFERRED | DSM_FLAG_ISCSI_PROXIED;
        ctx_->DefaultLoadBalanceType = DSM_LB_DYN_LEAST_QUEUE_DEPTH;
        ctx_->EventLogLevel = 3;
        std::memset(&globals_, 0, sizeof(globals_));
        // RegistryPath only points at the characters, so the string lives in a member for as long
        // as globals_ is used. Length counts bytes, not characters, and leaves out the terminator.
        serviceKey_ = kServiceKey;
        globals_.RegistryPath.Buffer = serviceKey_.data();
        globals_.RegistryPath.Length = static_cast<USHORT>(serviceKey_.size() * sizeof(WCHAR));
        globals_.RegistryPath.MaximumLength = globals_.RegistryPath.Length;
        globals_.MpioGeneration = 2;
        // The default supported-device list, which the fixture's descriptors match.
        static const char16_t kSupported[] = u"KORVEL  LUN             \0";
        // The array is static because globals_ keeps a pointer to it after this function returns.
        // Length includes the null written in the literal but not the one the compiler appends.
        globals_.SupportedDeviceList.Buffer = const_cast<char16_t*>(kSupported);
        globals_.SupportedDeviceList.Length = sizeof(kSupported) - sizeof(char16_t);
        globals_.SupportedDeviceList.MaximumLength = sizeof(kSupported);
        globals_.Context = ctx_;
        ctx_->Globals = &globals_;
    }

    void StopContext() {
        // ctx_ is null after the first stop, so a test may stop the context itself and the
        // destructor's call then does nothing.
        if (!ctx_) return;
        // The teardown comes before everything else is dismantled, because it still works on the
        // context. Requests that were outstanding on a freed group can end up on OrphanedRequests,
        // so that list is emptied afterwards.
        DsmTeardownModel(ctx_);
        while (!IsListEmpty(&ctx_->OrphanedRequests)) {
            // RemoveHeadList returns the address of the list entry, and that is passed on as the
            // address of the node. This holds only while Link is the first member of
            // DSM_TRACKING_NODE.
            ExFreeToNPagedLookasideList(&ctx_->TrackingLookaside, RemoveHeadList(&ctx_->OrphanedRequests));
        }
        ExDeleteNPagedLookasideList(&ctx_->TrackingLookaside);
        ExDeleteNPagedLookasideList(&ctx_->ErrorDumpLookaside);
        KeUninitializeSpinLock(&ctx_->SpinLock);
        ExFreePoolWithTag(ctx_, DSM_TAG_CONTEXT);
        ctx_ = nullptr;
    }

    // A path record as the claim makes it, before it joins a LUN.
    PDSM_DEVICE NewPath(UCHAR port, UCHAR bus, UCHAR target, UCHAR lun, UCHAR protocol = PROT_FCP) {
        auto path = static_cast<PDSM_DEVICE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_DEVICE), DSM_TAG_DEVICE));
        std::memset(path, 0, sizeof(*path));
        path->PathInfo.Protocol = protocol;
        SCSI_ADDRESS address{sizeof(SCSI_ADDRESS), port, bus, target, lun};
        DsmSetPathAddress(path, &address);
        // Links that point at themselves can be removed without harm even if the path never joined
        // those lists. Zeroed links would make the removal write through null.
        InitializeListHead(&path->ActiveLink);
        InitializeListHead(&path->ReservationLink);
        path->PathFlags = DSM_PATH_ENABLED;
        path->TpgId = DSM_TPG_ID_NONE;
        path->PathInfo.PathWeight = DSM_DEFAULT_PATH_WEIGHT;
        return path;
    }

    // Attaches a new path to the LUN of `serial` and gives it its nexus
    // (state PATH_ASSIGNED), as the claim and the path-identifier entry
    // points do. Null when the attach refused the path (it is then freed).
    PDSM_DEVICE AddPath(const std::string& serial, UCHAR port, UCHAR bus, UCHAR target, UCHAR lun,
                        UCHAR protocol = PROT_FCP, NTSTATUS* result = nullptr) {
        PDSM_DEVICE path = NewPath(port, bus, target, lun, protocol);
        auto descriptor = MakeDescriptor({serial, true, protocol == PROT_ISCSI ? ULONG{BusTypeiScsi} : ULONG{BusTypeFibre}});
        NTSTATUS status =
            DsmAttachPathToLun(ctx_, path, reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(descriptor.data()));
        if (result) *result = status;
        if (!NT_SUCCESS(status)) {
            // A refused attach does not take the record over, so it is released here; result still
            // carries the reason.
            ExFreePoolWithTag(path, DSM_TAG_DEVICE);
            return nullptr;
        }
        Assign(path);
        return path;
    }

    // Joins the nexus that already has the path's ID, or creates one if there is none. The ASSERT
    // macros return from this function only, so after a failure AddPath still hands the path back,
    // without the assigned state.
    void Assign(PDSM_DEVICE path) {
        Locked lock(ctx_);
        ULONG id = DsmNexusId(ctx_, path);
        PDSM_NEXUS nexus = DsmFindNexus(ctx_, id);
        if (nexus) {
            ASSERT_TRUE(DsmLinkPathToNexus(ctx_, path, nexus));
        } else {
            ASSERT_NE(DsmCreateNexus(ctx_, path, id), nullptr);
        }
        DsmSetPathState(ctx_, path, PATH_ASSIGNED);
    }

    // Moves a path through verification into use.
    void PutInUse(PDSM_DEVICE path) {
        Locked lock(ctx_);
        DsmSetPathState(ctx_, path, PATH_VERIFIED);
        DsmSetPathState(ctx_, path, PATH_IN_USE);
    }

    // Takes a path away as the removal entry points do.
    void RemovePath(PDSM_DEVICE path) {
        Locked lock(ctx_);
        DsmSetPathState(ctx_, path, PATH_PENDING_REMOVE);
        DsmSetPathState(ctx_, path, PATH_REMOVED);
        // A path attached without Assign has no nexus, hence the check. The nexus is left first,
        // while the path still belongs to its LUN; do not use the path after DsmUnlinkPath.
        if (path->Nexus) DsmUnlinkPathFromNexus(ctx_, path->Nexus, path);
        DsmUnlinkPath(ctx_, path->Group, path);
    }

    std::vector<uint32_t> EventIds() const {
        std::vector<uint32_t> ids;
        for (const LoggedEvent& e : events_) ids.push_back(e.id);
        return ids;
    }
    size_t CountEvents(uint32_t id) const {
        size_t n = 0;
        for (const LoggedEvent& e : events_) n += e.id == id;
        return n;
    }
    // Searches from the newest entry back. The pointer goes into events_, so a further logged
    // event may invalidate it.
    const LoggedEvent* LastEvent(uint32_t id) const {
        for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
            if (it->id == id) return &*it;
        }
        return nullptr;
    }

    // Declared first and therefore destroyed last, after the registry and the event list that it
    // refers to during a test.
    kernel::TestHost host_;
    std::unique_ptr<registry::Registry> registry_;
    DSM_GLOBALS globals_{};
    std::u16string serviceKey_;
    PDSM_CONTEXT ctx_ = nullptr;
    std::vector<LoggedEvent> events_;

private:
    void Capture(const uint8_t* entry, size_t size) {
        // An entry that ends before DumpData lacks part of the fixed header, so it is dropped
        // instead of decoded.
        if (size < offsetof(IO_ERROR_LOG_PACKET, DumpData)) return;
        dsm_test::DriverEvent d = dsm_test::DecodeEvent(entry, size);
        events_.push_back({d.id, d.eventCategory ? d.eventCategory : d.area, std::move(d.strings)});
    }
};

}  // namespace model_test
