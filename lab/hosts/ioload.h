// I/O load on one LUN of a host: threads that send READ(10) and WRITE(10)
// requests to the LUN's multipath disk through MPIO's request engine, as a
// class driver above the disk would, with a read/write mix and a choice of
// request sizes. With verification each thread writes tagged blocks into a
// region of its own and reads them back: a block that reads back other
// than last written counts as a mismatch.
//
// Every request counts its completions: one that completes other than
// exactly once is counted as lost or doubled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nt/ntdef.h"

namespace mpio { class RequestEngine; }

namespace lab {

class Host;
class HostProtection;

struct IoLoadOptions {
    std::string lun;                          // the LUN's serial number
    unsigned threads = 4;                     // 1 .. 64
    unsigned readPercent = 70;                // 0 .. 100 (with verify: the share of pure read-backs)
    std::vector<uint32_t> blockSizes{4096};   // request sizes in bytes, multiples of the LUN's block size
    uint64_t spanBytes = 64ull << 20;         // the load stays in the LUN's first spanBytes (0: whole LUN)
    bool verify = false;                      // at most 512 MiB of records: a span of 32 Mi blocks
    uint64_t seed = 1;
    uint64_t requestsPerThread = 0;           // 0: until stopped
};

struct IoLoadCounters {
    uint64_t requests = 0;     // completed requests
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
    uint64_t failed = 0;       // completed with an error status
    uint64_t mismatches = 0;   // verified blocks that read back wrong
    uint64_t lost = 0;         // requests whose completion did not run
    uint64_t doubled = 0;      // requests completed more than once
};

class IoLoad {
public:
    // Finds the LUN's disk on the running host and checks the options;
    // std::invalid_argument with the reason otherwise. Nothing runs yet.
    // The load holds the host's rundown protection until it has ended, so
    // the host's shutdown waits for it (and stops it through its hook).
    IoLoad(Host& host, IoLoadOptions options);
    // Stops the load.
    ~IoLoad();
    IoLoad(const IoLoad&) = delete;
    IoLoad& operator=(const IoLoad&) = delete;

    // Once; std::invalid_argument when the load has ended.
    void Start();
    // Asks the threads to stop and waits for them (each ends its request).
    // The load has ended then; its counters stay.
    void Stop();
    // Only asks the threads to stop (to stop several loads together: ask
    // each, then Stop each).
    void RequestStop() { stop_ = true; }
    // Waits until every thread has sent its requestsPerThread; the load has ended then.
    void Wait();
    bool Running() const { return running_; }

    IoLoadCounters Counters() const;
    const IoLoadOptions& options() const { return options_; }
    const std::string& host() const { return hostName_; }
    ULONG disk() const { return disk_; }
    uint32_t blockSize() const { return blockSize_; }

private:
    struct Shared;
    void Worker(unsigned index);

    Host& host_;
    std::unique_ptr<HostProtection> protection_;  // until the load has ended
    std::mutex endMu_;                            // Stop and Wait
    std::string hostName_;
    IoLoadOptions options_;
    mpio::RequestEngine* engine_ = nullptr;
    ULONG disk_ = 0;
    uint32_t blockSize_ = 512;
    uint64_t spanBlocks_ = 0;
    std::unique_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
};

// "4k,64k,512" -> bytes; std::invalid_argument on bad text.
std::vector<uint32_t> ParseBlockSizes(const std::string& text);
// "64m", "2g", "4096" -> bytes (k, m, g, t: powers of 1024);
// std::invalid_argument naming `what` on bad text.
uint64_t ParseByteCount(const std::string& text, const std::string& what);

}  // namespace lab
