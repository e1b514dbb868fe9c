// libFuzzer target: the driver's WMI method-input handling. A small host
// (kernel, registry, MPIO) runs the driver with one LUN of two paths; each
// input is one method call through the host's WMI data blocks, so the
// in-buffer reaches the driver exactly as long as the caller made it.
//
// Input: byte 0 bit 0 picks the class (ZANTOR_LUNINFO or DSM_LB_Operations),
// byte 1 the method id (0-10), byte 2 the out-buffer size (0-63); the rest
// is the method's in-buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../tests/reports.h"
#include "dsm_wmi.h"
#include "kernel/kernel_state.h"
#include "kernel/wmi_blocks.h"
#include "kernel/wmilib.h"
#include "mpio/claim.h"
#include "mpio/mpio.h"
#include "registry/registry.h"

namespace {

constexpr char16_t kServiceKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor";

// Every command answers GOOD with no data.
class Target : public mpio::PathTransport {
public:
    explicit Target(UCHAR target) : id_{2, 0, target, 0} {}
    mpio::ScsiResult Execute(const mpio::ScsiCommand&) override { return {}; }
    mpio::ScsiIdentity Identity() const override { return id_; }

private:
    mpio::ScsiIdentity id_;
};

struct Host {
    host::HostBinding binding;
    kernel::KernelState kernel{"fuzzhost"};
    registry::Registry registry;
    std::unique_ptr<mpio::Mpio> mpio;
    PDRIVER_OBJECT driver = nullptr;
    UNICODE_STRING registryPath{};
    std::u16string instance;

    Host() {
        binding.name = "fuzzhost";
        binding.kernel = &kernel;
        binding.wmiBlocks = &kernel.Wmi();
        binding.registry = &registry;
        host::HostScope scope(&binding);
        kernel.UseVirtualClock(true);
        registry.CreateKey("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\zantor");
        mpio = std::make_unique<mpio::Mpio>(binding);
        driver = kernel.CreateDriverObject(u"\\Driver\\zantor");
        IoAddImageResourceSim(kServiceKey, DSM_MOF_RESOURCE_NAME, DsmMofText);
        RtlInitUnicodeString(&registryPath, kServiceKey);
        if (!NT_SUCCESS(DriverEntry(driver, &registryPath))) std::abort();
        for (UCHAR t : {1, 2}) {
            PDEVICE_OBJECT device = mpio->AddPathDevice(std::make_shared<Target>(t));
            mpio::DeviceReport report{device, nullptr,
                                      dsm_test::MakeDescriptor({"FUZZLUN", true, BusTypeFibre, "KORVEL  ",
                                                                "LUN             "}),
                                      {}};
            if (!NT_SUCCESS(mpio->Disks().Arrive(report))) std::abort();
        }
        const auto disks = mpio->Disks().List();
        if (disks.size() != 1) std::abort();
        instance = nt::Widen(disks.front().deviceInstance) + u"_0";
    }
};

Host& TheHost() {
    static Host* host = new Host();  // lives as long as the process
    return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Host& h = TheHost();
    host::HostScope scope(&h.binding);
    const ULONG index = (data[0] & 1) ? DSM_WMI_INDEX_LB_OPERATIONS : DSM_WMI_INDEX_LUNINFO;
    const ULONG method = data[1] % 11;
    const ULONG outSize = data[2] & 0x3F;
    const std::vector<uint8_t> in(data + 3, data + size);
    std::vector<uint8_t> out;
    h.kernel.Wmi().ExecuteMethod(DsmWmiGuids[index], h.instance, method, in, outSize, &out);
    // A throttled path would hold the next test's sends: let it go.
    if (method == DSM_WMI_THROTTLE_IO && index == DSM_WMI_INDEX_LUNINFO && in.size() >= 4) {
        std::vector<uint8_t> resume(in.begin(), in.begin() + 4);
        h.kernel.Wmi().ExecuteMethod(DsmWmiGuids[index], h.instance, DSM_WMI_RESUME_IO, resume, 4, &out);
    }
    return 0;
}
