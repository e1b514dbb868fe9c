// The driver under MPIO's request engine on a lab LUN whose paths keep
// answering NOT READY, becoming ready: the driver lets the retries go
// uncounted only up to its own bound, then MPIO counts them, and the
// request ends after its counted retries, long before MPIO's limit of
// sends per request. The host's clock is virtual, so the retry intervals
// cost nothing.
#include "dsm_error.h"
#include "kernel/kernel_state.h"
#include "lab/tests/four_paths.h"

namespace four_paths {
namespace {

class EngineRetryBound : public FourPathLab {
protected:
    uint64_t SendsOn(const std::string& lun) {
        uint64_t sends = 0;
        for (const LunPath& p : PathsOf(lun)) sends += Engine().CountersOf(host_->DeviceOf(p.dsmId())).sends;
        return sends;
    }
};

// A LUN that never becomes ready must not hold a request for ever: the driver bounds its uncounted retries.
TEST_F(EngineRetryBound, ALunThatStaysBecomingReadyEndsTheRequestAtTheDriversBound) {
    const std::string lun = Luns()[0];
    PDSM_CONTEXT driver = Driver();
    ASSERT_NE(driver, nullptr);
    // MPIO's own limit of sends is far away: only the driver's bound ends it.
    mpio::EngineOptions options = Engine().Options();
    options.attemptLimit = 500;
    Engine().SetOptions(options);
    lab::FaultAnswer becomingReady = lab::FaultAnswer::CheckCondition(0x02, 0x04, 0x01);
    becomingReady.opcode = SCSIOP_READ;
    for (const LunPath& p : PathsOf(lun)) p.san->faults().Script(becomingReady, lab::PathFaults::kUntilCleared);

    const mpio::EngineCounters before = Engine().Counters();
    const uint64_t sendsBefore = SendsOn(lun);
    const LONGLONG start = host_->kernel()->Now();
    lab::IoLoadOptions o;
    o.lun = lun;
    o.threads = 1;
    o.requestsPerThread = 1;
    o.readPercent = 100;
    o.blockSizes = {4096};
    lab::IoLoad load(*host_, o);
    load.Start();
    load.Wait();

    const lab::IoLoadCounters c = load.Counters();
    EXPECT_EQ(c.requests, 1u);
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(c.lost + c.doubled, 0u);
    // The first send, the uncounted retries up to the bound, then MPIO's
    // counted retries; the one after those is not sent.
    const uint64_t retries = DSM_UNCOUNTED_RETRY_LIMIT + options.retryLimit;
    const mpio::EngineCounters after = Engine().Counters();
    EXPECT_EQ(SendsOn(lun) - sendsBefore, retries + 1);
    EXPECT_EQ(after.retries - before.retries, retries);
    EXPECT_EQ(after.limitReached - before.limitReached, 1u);
    EXPECT_EQ(after.failOvers, before.failOvers) << "becoming ready is retried on its path";
    EXPECT_EQ(host_->kernel()->Now() - start, static_cast<LONGLONG>(retries * driver->RetryInterval) * 10000000);
    EXPECT_EQ(host_->kernel()->OutstandingByTag(DSM_TAG_TRACKING), 0u);

    // Once the LUN is ready the requests go through again.
    for (const LunPath& p : PathsOf(lun)) p.san->faults().Clear();
    EXPECT_TRUE(Run(lun, 4, 1).size() > 0);
}

}  // namespace
}  // namespace four_paths
