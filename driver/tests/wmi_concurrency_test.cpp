// The WMI provider while the LUN's paths come and go: queries and methods
// on other threads see the LUN whole, or not at all, and never a path the
// driver let go.
#include <atomic>
#include <thread>

#include "entry_fixture.h"
#include "dsm_wmi.h"
#include "kernel/wmi_blocks.h"

namespace entry_test {
namespace {

class WmiConcurrencyTest : public EntryTest {};

// The main thread keeps changing the LUN's paths while four readers query it and call a method on
// it. The readers only count what goes wrong; the verdict is given after they have been joined.
TEST_F(WmiConcurrencyTest, QueriesAndMethodsWhileTheLunsPathsLeaveAndReturn) {
    PathSpec one;
    one.serial = "LUN-C1";
    one.target = 1;
    PathSpec two = one;
    two.target = 2;
    Path keep = Claim(one);
    // The second spec copies the first one's serial, so both devices belong to one LUN. This one
    // is only built here and is handed to MPIO through Arrive below, with a report that the loops
    // can use again.
    Path flap = Device(two);
    const mpio::DeviceReport report{flap.device, nullptr, Descriptor(two), Identifiers(two)};
    ASSERT_EQ(dsm_.mpio().Disks().Arrive(report), STATUS_SUCCESS);
    const std::vector<mpio::MultipathDisk> disks = dsm_.mpio().Disks().List();
    ASSERT_EQ(disks.size(), 1u);
    const std::u16string instance = nt::Widen(disks.front().deviceInstance) + u"_0";
    // The id is copied before the readers start, so that they need not follow keep.dsm, which the
    // last loop takes away.
    const uint32_t keepId = keep.dsm->PathInfo.DsmId;
    kernel::WmiBlocks& wmi = *dsm_.host().binding().wmiBlocks;

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            host::HostScope scope(&dsm_.host().binding());
            while (!done) {
                std::vector<uint8_t> out;
                // Odd readers ask for the LUN information and even ones for the supported
                // policies, so both answers are built while paths move.
                const ULONG index = t % 2 ? DSM_WMI_INDEX_LUNINFO : DSM_WMI_INDEX_SUPPORTED_POLICIES;
                const NTSTATUS status = wmi.QuerySingleInstance(DsmWmiGuids[index], instance, &out);
                if (NT_SUCCESS(status)) {
                    ++answered;
                    // The path count and the block agree.
                    if (index == DSM_WMI_INDEX_LUNINFO) {
                        const uint32_t paths = out[1080] | out[1081] << 8;
                        // One path must give 1084 + 396 = 1480 bytes and two must give 1876. A LUN
                        // without paths has to read as not found, so a count of zero is bad too.
                        if (out.size() != 1084u + 396u * paths || paths == 0 || paths > 2) ++bad;
                    }
                } else if (status != STATUS_WMI_INSTANCE_NOT_FOUND && status != STATUS_WMI_GUID_NOT_FOUND) {
                    ++bad;
                }
                const uint8_t in[4] = {uint8_t(keepId), uint8_t(keepId >> 8), uint8_t(keepId >> 16),
                                       uint8_t(keepId >> 24)};
                const NTSTATUS m = wmi.ExecuteMethod(DsmWmiGuids[DSM_WMI_INDEX_LUNINFO], instance,
                                                     DSM_WMI_SET_ENABLED, in, 4, &out);
                if (!NT_SUCCESS(m) && m != STATUS_WMI_INSTANCE_NOT_FOUND && m != STATUS_WMI_GUID_NOT_FOUND) ++bad;
            }
        });
    }
    // The second path leaves and returns; then the whole LUN does.
    for (int round = 0; round < 40; ++round) {
        // The other path stays throughout this loop, so the LUN itself remains.
        dsm_.mpio().Disks().Depart(flap.device);
        ASSERT_EQ(dsm_.mpio().Disks().Arrive(report), STATUS_SUCCESS);
    }
    const mpio::DeviceReport keepReport{keep.device, nullptr, Descriptor(one), Identifiers(one)};
    for (int round = 0; round < 10; ++round) {
        dsm_.mpio().Disks().Depart(flap.device);
        // With both paths gone the LUN has none left, which is when the readers may be told that
        // the instance or the class is not found.
        dsm_.mpio().Disks().Depart(keep.device);
        ASSERT_EQ(dsm_.mpio().Disks().Arrive(keepReport), STATUS_SUCCESS);
        ASSERT_EQ(dsm_.mpio().Disks().Arrive(report), STATUS_SUCCESS);
    }
    // Readers run until each has been answered at least once more.
    const int seen = answered.load();
    // The wait is for eight more answers in total, whichever readers get them, and it ends after
    // 100000 yields at the latest.
    for (int i = 0; i < 100000 && answered.load() < seen + 8; ++i) std::this_thread::yield();
    done = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
    // Without this the test would also pass if each query had been refused.
    EXPECT_GT(answered.load(), 0);
    dsm_.mpio().Disks().Depart(flap.device);
    dsm_.mpio().Disks().Depart(keep.device);
}

}  // namespace
}  // namespace entry_test
