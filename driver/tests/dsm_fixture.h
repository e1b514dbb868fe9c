// A simulated host with the driver loaded the way the host's loader loads
// it: kernel (virtual clock, pool accounting), registry with the service
// key, event log that renders the driver's message table (the kernel's
// error-log sink feeds it), and MPIO with its control device. The entry
// point tests build on it.
//
// Every error-log entry the driver writes is also kept here, decoded, so
// that a test can look at the exact layout. At the end the driver is
// unloaded if still loaded, and the host checks that nothing is left in
// the pool, no registry handle is open and no MPIO handle is left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dsm.h"
#include "dsm_wmi.h"
#include "eventlog/eventlog.h"
#include "kernel/test_host.h"
#include "kernel/wmilib.h"
#include "mpio/mpio.h"
#include "registry/registry.h"
#include "reports.h"

namespace dsm_test {

inline constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor";
inline constexpr char kServiceKeyNarrow[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor";
inline constexpr char kParametersKey[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor\\Parameters";

class DsmHost {
public:
    explicit DsmHost(std::string name = "dsmhost") : host_(name) {
        host_.binding().registry = &registry_;
        host_.binding().eventlog = &eventlog_;
        registry_.CreateKey(kServiceKeyNarrow);
        // The driver's message table is registered under its source, as
        // its installation does; entries render when written.
        eventlog_.RegisterMessageTable("zantor", [](uint32_t id) { return DsmMessageText(id); });
        eventlog_.SetClock([this] { return static_cast<int64_t>(host_.kernel().Now()); });
        host_.kernel().SetErrorLogSink([this](const std::u16string& driver, const uint8_t* entry, size_t size) {
            {
                std::lock_guard lock(eventsMu_);
                events_.push_back(DecodeEvent(entry, size));
            }
            std::string error;
            EXPECT_NE(eventlog_.AddDriverEntry(driver, entry, size, &error), 0u) << error;
        });
        mpio_ = std::make_unique<mpio::Mpio>(host_.binding());
        driver_ = host_.kernel().CreateDriverObject(u"\\Driver\\zantor");
        // The loader records the image's resources with it: its MOF for WMI.
        IoAddImageResourceSim(kServiceKey, DSM_MOF_RESOURCE_NAME, DsmMofText);
        RtlInitUnicodeString(&registryPath_, kServiceKey);
    }

    ~DsmHost() {
        host::HostScope scope(&host_.binding());
        if (Context() != nullptr && driver_->DriverUnload != nullptr) driver_->DriverUnload(driver_);
        EXPECT_EQ(Context(), nullptr) << "the driver's context outlived its unload";
        EXPECT_EQ(mpio_->OpenHandles(), 0u) << "32-bit handles left open";
        EXPECT_TRUE(registry_.OpenHandles().empty()) << "registry handles left open";
        host_.kernel().DeleteDriverObject(driver_);
        mpio_.reset();
        host_.kernel().SetErrorLogSink(nullptr);
        host_.binding().registry = nullptr;
        host_.binding().eventlog = nullptr;
    }
    DsmHost(const DsmHost&) = delete;
    DsmHost& operator=(const DsmHost&) = delete;

    kernel::TestHost& host() { return host_; }
    kernel::KernelState& kernel() { return host_.kernel(); }
    registry::Registry& registry() { return registry_; }
    eventlog::EventLog& eventlog() { return eventlog_; }
    mpio::Mpio& mpio() { return *mpio_; }
    PDRIVER_OBJECT driver() { return driver_; }
    PUNICODE_STRING registryPath() { return &registryPath_; }

    NTSTATUS Start() { return DriverEntry(driver_, &registryPath_); }
    // Unloads as the loader does: the driver's unload routine.
    void Unload() {
        ASSERT_NE(driver_->DriverUnload, nullptr);
        driver_->DriverUnload(driver_);
    }
    PDSM_GLOBALS Globals() { return DsmGetGlobals(driver_); }
    PDSM_CONTEXT Context() {
        PDSM_GLOBALS g = Globals();
        return g ? g->Context : nullptr;
    }
    // The one registration MPIO holds (fails the test when there is none).
    mpio::DsmRegistration Registration() {
        auto regs = mpio_->Registrations();
        EXPECT_EQ(regs.size(), 1u);
        return regs.empty() ? mpio::DsmRegistration{} : regs.front();
    }

    void SetParameter(const char* name, uint32_t value) { registry_.SetDword(kParametersKey, name, value); }
    void SetParameterRaw(const char* name, uint32_t type, std::vector<uint8_t> data) {
        registry_.SetValue(kParametersKey, name, type, data);
    }

    // Events.
    std::vector<DriverEvent> Events() {
        std::lock_guard lock(eventsMu_);
        return events_;
    }
    std::vector<uint32_t> EventIds() {
        std::vector<uint32_t> ids;
        for (const DriverEvent& e : Events()) ids.push_back(e.id);
        return ids;
    }
    void ClearEvents() {
        std::lock_guard lock(eventsMu_);
        events_.clear();
        eventlog_.Clear();
    }

    // Pool still held under the driver's own tags.
    size_t DriverPool() {
        static const ULONG tags[] = {DSM_TAG_CONTEXT,    DSM_TAG_STRING, DSM_TAG_QUERY_TABLE, DSM_TAG_TRACKING,
                                     DSM_TAG_ERROR_DUMP, DSM_TAG_PASSTHROUGH, DSM_TAG_TPG, DSM_TAG_NEXUS,
                                     DSM_TAG_GROUP,      DSM_TAG_DEVICE, DSM_TAG_LUNINFO, DSM_TAG_SNAPSHOT};
        size_t n = 0;
        for (ULONG t : tags) n += kernel().OutstandingByTag(t);
        return n;
    }

private:
    kernel::TestHost host_;
    registry::Registry registry_;
    eventlog::EventLog eventlog_;
    std::unique_ptr<mpio::Mpio> mpio_;
    PDRIVER_OBJECT driver_ = nullptr;
    UNICODE_STRING registryPath_{};
    std::mutex eventsMu_;
    std::vector<DriverEvent> events_;
};

// Most tests need one host.
class DsmTest : public ::testing::Test {
protected:
    DsmHost dsm_;
};

}  // namespace dsm_test
