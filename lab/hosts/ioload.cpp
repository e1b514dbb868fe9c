/*
 * Drives random reads and writes at one LUN from several threads and tallies the outcome. The
 * constructor checks the options and fixes the disk, block size and span; the workers rely on
 * those limits without testing them again. Start launches one Worker per thread, and each sends
 * one request at a time and, with verification, compares what comes back with records private to
 * that thread. The workers report through shared atomic counters. Wait joins them and then gives
 * up the host protection, so one object runs one load.
 */
#include "lab/hosts/ioload.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>

#include "host/binding.h"
#include "lab/hosts/host.h"
#include "mpio/engine.h"
#include "mpio/mpio.h"

namespace lab {

namespace {

constexpr unsigned kMaxThreads = 64;
constexpr uint32_t kMaxRequestBytes = 16u << 20;
// Verification keeps two tags (16 bytes) for every block of the span.
constexpr uint64_t kVerifyBytesPerBlock = 16;
// At 16 bytes a block this allows 33554432 blocks, which is a 16 GiB span on a LUN with 512-byte
// blocks.
constexpr uint64_t kMaxVerifyMemory = 512ull << 20;

// "512", "64k", "16m", "2g": bytes (k, m and g as powers of 1024); nullopt
// for anything else or more than 2^63.
std::optional<uint64_t> Bytes(std::string text) {
    uint64_t scale = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 'k': case 'K': scale = 1ull << 10; break;
            case 'm': case 'M': scale = 1ull << 20; break;
            case 'g': case 'G': scale = 1ull << 30; break;
            case 't': case 'T': scale = 1ull << 40; break;
        }
        // Only a recognised suffix is removed, so any other letter fails the digit test below, and
        // a lone "k" leaves an empty text that fails too.
        if (scale != 1) text.pop_back();
    }
    // Nineteen digits stay below 2^64, so stoull cannot throw out_of_range here.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const uint64_t n = std::stoull(text);
    // Dividing the limit instead of multiplying n keeps the test itself from overflowing: with "g"
    // the largest n accepted is 2^33.
    if (n > (1ull << 63) / scale) return std::nullopt;
    return n * scale;
}

// Divides only while nothing is lost, so 65536 gives "64k" but 1536 stays "1536".
std::string ByteText(uint64_t bytes) {
    const char* units[] = {"", "k", "m", "g", "t"};
    int u = 0;
    while (u < 4 && bytes >= 1024 && bytes % 1024 == 0) bytes /= 1024, ++u;
    return std::to_string(bytes) + units[u];
}

// A request as a class driver sends it, counting its completions.
struct ClassRequest {
    // Build links irp, srb, sense and this object by address, so a request must stay where it is
    // from Build until its dispatch is over.
    IRP irp{};
    SCSI_REQUEST_BLOCK srb{};
    UCHAR sense[SENSE_BUFFER_SIZE]{};
    int completions = 0;

    static NTSTATUS Done(PDEVICE_OBJECT, PIRP, PVOID context) {
        ++static_cast<ClassRequest*>(context)->completions;
        return STATUS_SUCCESS;
    }

    // Resets the whole request, so one object can serve a thread's every send. The 10-byte CDB
    // holds the LBA in 32 bits and the length, in blocks, in 16; the constructor's limits on span
    // and request size make both fit.
    void Build(bool write, uint64_t lba, uint32_t blocks, uint8_t* data, uint32_t bytes) {
        IoInitializeIrpSim(&irp);
        srb = SCSI_REQUEST_BLOCK{};
        srb.Length = sizeof(srb);
        srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
        srb.CdbLength = 10;
        srb.Cdb[0] = write ? SCSIOP_WRITE : SCSIOP_READ;
        CdbPutBe32(&srb.Cdb[2], static_cast<ULONG>(lba));
        CdbPutBe16(&srb.Cdb[7], blocks);
        srb.SrbFlags = write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN;
        srb.DataBuffer = data;
        srb.DataTransferLength = bytes;
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = sizeof sense;
        srb.TimeOutValue = 30;
        srb.OriginalRequest = &irp;
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(&irp);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb;
        stack->CompletionRoutine = &Done;
        stack->Context = this;
        completions = 0;
    }
};

// The content of a verified block: its tag, its LBA, then words that
// depend on both.
void FillBlock(uint8_t* block, uint32_t size, uint64_t tag, uint64_t lba) {
    uint64_t word = tag * 0x9E3779B97F4A7C15ull ^ (lba + 1) * 0xC2B2AE3D27D4EB4Full;
    std::memcpy(block, &tag, 8);
    std::memcpy(block + 8, &lba, 8);
    for (uint32_t at = 16; at + 8 <= size; at += 8) {
        word = word * 6364136223846793005ull + 1442695040888963407ull;
        std::memcpy(block + at, &word, 8);
    }
}

// The caller owns scratch so that its memory is reused from block to block.
bool BlockIs(const uint8_t* block, uint32_t size, uint64_t tag, uint64_t lba, std::vector<uint8_t>& scratch) {
    scratch.resize(size);
    FillBlock(scratch.data(), size, tag, lba);
    return std::memcmp(block, scratch.data(), size) == 0;
}

}  // namespace

uint64_t ParseByteCount(const std::string& text, const std::string& what) {
    const std::optional<uint64_t> bytes = Bytes(text);
    if (!bytes) throw std::invalid_argument(what + " must be a number of bytes, optionally with k, m, g or t: \"" + text + "\"");
    return *bytes;
}

// Duplicates are kept, and since a worker picks a list entry at random, "4k,4k,64k" makes 4k twice
// as likely as 64k.
std::vector<uint32_t> ParseBlockSizes(const std::string& text) {
    std::vector<uint32_t> sizes;
    size_t at = 0;
    // The <= gives an empty text, or the end of "4k,", one more pass with an empty piece, which is
    // refused. The returned list is therefore never empty.
    while (at <= text.size()) {
        size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::optional<uint64_t> parsed = Bytes(text.substr(at, end - at));
        if (!parsed)
            throw std::invalid_argument("a block size must be a number of bytes, optionally with k or m: \"" +
                                        text.substr(at, end - at) + "\"");
        const uint64_t bytes = *parsed;
        if (bytes == 0 || bytes > kMaxRequestBytes)
            throw std::invalid_argument("a block size must be between 1 byte and 16m: \"" + text.substr(at, end - at) +
                                        "\"");
        sizes.push_back(static_cast<uint32_t>(bytes));
        at = end + 1;
    }
    return sizes;
}

struct IoLoad::Shared {
    std::atomic<uint64_t> requests{0}, reads{0}, writes{0}, bytesRead{0}, bytesWritten{0}, failed{0}, mismatches{0},
        lost{0}, doubled{0};
};

IoLoad::IoLoad(Host& host, IoLoadOptions options)
    : host_(host), protection_(std::make_unique<HostProtection>(host)), hostName_(host.name()),
      options_(std::move(options)), shared_(std::make_unique<Shared>()) {
    if (options_.threads == 0 || options_.threads > kMaxThreads)
        throw std::invalid_argument("the number of threads must be from 1 to 64");
    if (options_.readPercent > 100) throw std::invalid_argument("the read share must be from 0 to 100 percent");
    if (options_.blockSizes.empty()) throw std::invalid_argument("no block size given");

    // The protection is tested before the host's MPIO is asked for; both must be there for the
    // load to go on.
    mpio::Mpio* mpio = *protection_ ? host.mpio() : nullptr;
    if (mpio == nullptr) throw std::invalid_argument("host \"" + host.name() + "\" is not running");

    // The LUN's geometry from the storage behind the host's paths.
    bool found = false;
    uint64_t blockCount = 0;
    for (SanPath* path : host.paths())
        if (path->lun().serial() == options_.lun) {
            found = true;
            blockSize_ = path->lun().blockSize();
            blockCount = path->lun().blockCount();
        }
    if (!found) throw std::invalid_argument("host \"" + host.name() + "\" has no path to LUN \"" + options_.lun + "\"");
    bool claimed = false;
    for (const mpio::MultipathDisk& disk : mpio->Disks().List())
        if (!disk.paths.empty() && !options_.lun.empty() && options_.lun.compare(0, disk.serial.size(), disk.serial) == 0 &&
            !disk.serial.empty()) {
            disk_ = disk.number;
            claimed = true;
            break;
        }
    if (!claimed)
        throw std::invalid_argument("LUN \"" + options_.lun + "\" is not a multipath disk of host \"" + host.name() +
                                    "\"");
    for (uint32_t size : options_.blockSizes)
        if (size % blockSize_ != 0 || size / blockSize_ > 0xFFFF)
            throw std::invalid_argument("block size " + std::to_string(size) + " is not a multiple of the LUN's " +
                                        std::to_string(blockSize_) + "-byte blocks (at most 65535 of them)");
    // A span that is not a whole number of blocks is rounded down.
    spanBlocks_ = options_.spanBytes == 0 ? blockCount : std::min<uint64_t>(blockCount, options_.spanBytes / blockSize_);
    // Keeps every LBA within the 32 bits of the CDB; blocks of a larger LUN beyond that are not
    // touched.
    spanBlocks_ = std::min<uint64_t>(spanBlocks_, 0xFFFFFFFFull);
    if (options_.verify && spanBlocks_ > kMaxVerifyMemory / kVerifyBytesPerBlock)
        throw std::invalid_argument(
            "verification keeps 16 bytes for every block of the span: the span of " + ByteText(spanBlocks_ * blockSize_) +
            " (" + std::to_string(spanBlocks_) + " blocks) would take " + ByteText(spanBlocks_ * kVerifyBytesPerBlock) +
            ", over the limit of " + ByteText(kMaxVerifyMemory) + "; give a span of at most " +
            ByteText(kMaxVerifyMemory / kVerifyBytesPerBlock * blockSize_));
    const uint64_t largest = *std::max_element(options_.blockSizes.begin(), options_.blockSizes.end()) / blockSize_;
    // Worker draws its start from region - blocks + 1 positions, so a region smaller than the
    // largest request would wrap below zero. A 64 MiB span of 512-byte blocks split over 4 threads
    // gives 32768 blocks each.
    const uint64_t perThread = options_.verify ? spanBlocks_ / options_.threads : spanBlocks_;
    if (perThread < largest)
        throw std::invalid_argument("the span is too small for the largest request" +
                                    std::string(options_.verify ? " in each thread's region" : ""));
    // Borrowed from the host, and used by the workers only while protection_ is held.
    engine_ = &mpio->Engine();
}

IoLoad::~IoLoad() { Stop(); }

void IoLoad::Start() {
    std::lock_guard lock(endMu_);
    if (!protection_ || !*protection_) throw std::invalid_argument("the load has ended; start a new one");
    // A second Start on a running load returns here without adding threads.
    if (running_.exchange(true)) return;
    stop_ = false;
    for (unsigned i = 0; i < options_.threads; ++i) threads_.emplace_back([this, i] { Worker(i); });
}

void IoLoad::Stop() {
    // Set before Wait takes the lock: another thread may already hold it in Wait, and the workers
    // it is joining need the flag to finish.
    stop_ = true;
    Wait();
}

// Holds the lock while joining, so a second caller returns only once the load has ended. Calling
// it on a load that was never started ends that load too, and Start then throws.
void IoLoad::Wait() {
    std::lock_guard lock(endMu_);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
    // Nothing of the load touches the host's engine any more.
    protection_.reset();
    running_ = false;
}

// Each counter is read on its own, so while the load runs the figures may not add up exactly.
IoLoadCounters IoLoad::Counters() const {
    IoLoadCounters c;
    c.requests = shared_->requests.load();
    c.reads = shared_->reads.load();
    c.writes = shared_->writes.load();
    c.bytesRead = shared_->bytesRead.load();
    c.bytesWritten = shared_->bytesWritten.load();
    c.failed = shared_->failed.load();
    c.mismatches = shared_->mismatches.load();
    c.lost = shared_->lost.load();
    c.doubled = shared_->doubled.load();
    return c;
}

void IoLoad::Worker(unsigned index) {
    host::HostScope scope(&host_.binding());
    Shared& s = *shared_;
    // The same seed and index repeat the same choices, while each thread of a load gets its own
    // sequence.
    std::mt19937_64 random(options_.seed * 0x100000001B3ull + index);
    const uint64_t region = options_.verify ? spanBlocks_ / options_.threads : spanBlocks_;
    // Regions do not overlap, so no thread overwrites blocks another one checks. Blocks left over
    // by the division stay unused: 131072 blocks over 3 threads leave 2.
    const uint64_t base = options_.verify ? region * index : 0;
    // With verification: the tag each block of the region was last written
    // with (0: not known), and the tag of a write that failed, which may or
    // may not have reached the storage.
    std::vector<uint64_t> expected(options_.verify ? region : 0, 0);
    std::vector<uint64_t> maybe(options_.verify ? region : 0, 0);
    const uint32_t largest = *std::max_element(options_.blockSizes.begin(), options_.blockSizes.end());
    std::vector<uint8_t> data(largest);
    std::vector<uint8_t> scratch;
    ClassRequest request;
    uint64_t sequence = 0;

    // Sends from or into data and returns whether the status was a success. The completion count
    // is read as soon as Dispatch returns, so a completion that has not run by then counts as
    // lost, whatever the status.
    auto send = [&](bool write, uint64_t lba, uint32_t blocks) {
        const uint32_t bytes = blocks * blockSize_;
        request.Build(write, lba, blocks, data.data(), bytes);
        const NTSTATUS status = engine_->Dispatch(disk_, &request.irp);
        if (request.completions == 0) s.lost.fetch_add(1, std::memory_order_relaxed);
        if (request.completions > 1) s.doubled.fetch_add(1, std::memory_order_relaxed);
        s.requests.fetch_add(1, std::memory_order_relaxed);
        if (!NT_SUCCESS(status)) {
            s.failed.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        if (write) {
            s.writes.fetch_add(1, std::memory_order_relaxed);
            s.bytesWritten.fetch_add(bytes, std::memory_order_relaxed);
        } else {
            s.reads.fetch_add(1, std::memory_order_relaxed);
            s.bytesRead.fetch_add(bytes, std::memory_order_relaxed);
        }
        return true;
    };
    auto check = [&](uint64_t lba, uint32_t blocks) {
        for (uint32_t b = 0; b < blocks; ++b) {
            const uint64_t at = lba - base + b;
            const uint8_t* block = data.data() + size_t{b} * blockSize_;
            if (expected[at] == 0 && maybe[at] == 0) continue;  // never written by this load
            // The last known write is still there, so a failed write after it did not land and its
            // tag is dropped.
            if (expected[at] != 0 && BlockIs(block, blockSize_, expected[at], lba + b, scratch)) {
                maybe[at] = 0;
            } else if (maybe[at] != 0 && BlockIs(block, blockSize_, maybe[at], lba + b, scratch)) {
                // The failed write did reach the storage, so from now on its content is the one
                // expected.
                expected[at] = maybe[at];
                maybe[at] = 0;
            } else if (expected[at] == 0 && maybe[at] != 0) {
                // A failed first write that did not land: whatever was there.
                maybe[at] = 0;
            } else {
                // The records stay as they are, so a bad block counts again on each read until a
                // write replaces it.
                s.mismatches.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };

    for (uint64_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
        // Counts passes of the loop. A verified write pass sends two requests, so 100 passes with
        // a read share of 0 send 200.
        if (options_.requestsPerThread != 0 && n >= options_.requestsPerThread) break;
        const uint32_t blocks = options_.blockSizes[random() % options_.blockSizes.size()] / blockSize_;
        // With a region of 32768 blocks and a request of 8, the offset runs from 0 to 32760, so
        // the request ends inside the region.
        const uint64_t lba = base + random() % (region - blocks + 1);
        const bool read = random() % 100 < options_.readPercent;
        if (!options_.verify) {
            // Unverified writes send whatever the buffer holds, which is zeros at first.
            send(!read, lba, blocks);
            continue;
        }
        if (read) {
            if (send(false, lba, blocks)) check(lba, blocks);
            continue;
        }
        // Thread number plus one above bit 40, the write's sequence number below: the first write
        // of thread 0 has tag 2^40 + 1. A tag is thus never 0, the mark for "not known", and
        // differs between threads.
        const uint64_t tag = (uint64_t{index} + 1) << 40 | ++sequence;
        for (uint32_t b = 0; b < blocks; ++b) FillBlock(data.data() + size_t{b} * blockSize_, blockSize_, tag, lba + b);
        const bool written = send(true, lba, blocks);
        for (uint32_t b = 0; b < blocks; ++b) {
            const uint64_t at = lba - base + b;
            if (written) {
                expected[at] = tag;
                maybe[at] = 0;
            } else {
                // expected keeps the older tag, so the next check accepts either content. The
                // records must be updated before the read-back, which is judged by them.
                maybe[at] = tag;
            }
        }
        // The read-back of what was just written.
        if (send(false, lba, blocks)) check(lba, blocks);
    }
}

}  // namespace lab
