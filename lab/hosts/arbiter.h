// A failover cluster's disk arbitration on one host of the lab: what a
// cluster service does to own a shared disk, through the disk's MPIO
// request path as a class driver sends it.
//
// Persistent mode (the default): the node registers its key on the disk
// (PERSISTENT RESERVE OUT REGISTER), reserves it (RESERVE, type 6:
// exclusive access, registrants only) and defends it on a period by reading the reservation back; a node that
// finds the disk held by another key challenges: it waits the defence
// window and, when the holder has not changed, preempts the holder's key
// and takes the disk. SCSI-2 mode: the owner defends by reserving again
// (RESERVE(6)) each period; a challenger whose RESERVE(6) conflicts breaks
// the reservation (IOCTL_STORAGE_BREAK_RESERVATION), waits the defence
// window and reserves; a defender that reserved again within the window
// keeps the disk.
//
// Each request takes the host's rundown protection and its MPIO of the
// moment, so that the arbiter goes on across a restart of its host (its
// requests fail while the host is down).
//
// Every step is a method that runs at once on the calling thread (tests
// drive them step by step); Start runs the arbitration on a thread of its
// own, one round per period. What the node believes is Owns(): set when
// one of its reservations succeeds or its defence finds its key holding,
// cleared when a defence, a reservation or an I/O of its finds the disk
// held by another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "mpio/irp.h"
#include "nt/ntdef.h"

namespace lab {

class Host;

enum class ArbitrationMode { Persistent, Scsi2 };

struct ArbiterOptions {
    std::string lun;                // the disk's serial number
    uint64_t key = 0;               // the node's reservation key (persistent mode); not zero
    ArbitrationMode mode = ArbitrationMode::Persistent;
    unsigned defendPeriodMs = 300;  // the background thread's round
    unsigned defenceWindowMs = 700; // how long a challenger waits for a defence
};

// What a reservation command from the arbiter came back with.
struct ArbiterAnswer {
    NTSTATUS status = STATUS_SUCCESS;
    UCHAR srbStatus = 0;
    UCHAR scsiStatus = 0;
    bool Conflict() const { return scsiStatus == 0x18; }
};

class DiskArbiter {
public:
    // Finds the disk on the running host; std::invalid_argument otherwise.
    DiskArbiter(Host& host, ArbiterOptions options);
    ~DiskArbiter();
    DiskArbiter(const DiskArbiter&) = delete;
    DiskArbiter& operator=(const DiskArbiter&) = delete;

    // ------------------------------------------------------------ single steps
    ArbiterAnswer Register();                 // PR OUT REGISTER with the node's key
    ArbiterAnswer Unregister();               // PR OUT REGISTER with key 0
    ArbiterAnswer Reserve();                  // PR OUT RESERVE, or RESERVE(6) in SCSI-2 mode
    ArbiterAnswer Release();                  // PR OUT RELEASE, or RELEASE(6)
    ArbiterAnswer Preempt(uint64_t victim);   // PR OUT PREEMPT of the victim's key
    ArbiterAnswer Break();                    // IOCTL_STORAGE_BREAK_RESERVATION to the disk
    ArbiterAnswer ResetBus();                 // IOCTL_STORAGE_RESET_BUS to the disk
    // PR IN READ RESERVATION: whether a reservation is held, and its key.
    ArbiterAnswer ReadReservation(bool* held, uint64_t* key);
    // One WRITE(10) or READ(10) of one block at lba, as the node's I/O.
    ArbiterAnswer Io(bool write, uint64_t lba);

    // ------------------------------------------------------------ arbitration
    // Registers (persistent mode) and reserves: the node owns the disk
    // when the reservation succeeded.
    bool Arbitrate();
    // The owner's check: persistent mode reads the reservation back (the
    // node owns the disk while it is held with its key); SCSI-2 mode
    // reserves again. Returns what the node believes afterwards.
    bool Defend();
    // Takes the disk from its holder: persistent mode preempts the holder's
    // key after the defence window, SCSI-2 mode breaks the reservation,
    // waits the window and reserves. True when the node owns it after.
    bool Challenge();
    bool Owns() const { return owns_.load(); }

    // The background rounds: the owner defends, a node that does not own
    // the disk challenges when asked to (SetChallenging) and otherwise
    // only watches.
    void Start();
    void Stop();
    void SetChallenging(bool on) { challenging_ = on; }
    uint64_t Rounds() const { return rounds_.load(); }

    const ArbiterOptions& options() const { return options_; }
    const std::string& host() const { return hostName_; }
    ULONG disk() const { return disk_.load(); }

private:
    bool FindDisk(ULONG* number) const;
    ArbiterAnswer Dispatch(PIRP irp);
    ArbiterAnswer Send(const UCHAR* cdb, UCHAR cdbLength, UCHAR* data, ULONG dataLength, bool dataIn);
    ArbiterAnswer PrOut(UCHAR action, uint64_t key, uint64_t serviceKey);
    ArbiterAnswer Control(ULONG code);
    void Loop();
    bool SleepFor(unsigned ms);  // false when stopping

    Host& host_;
    std::string hostName_;
    ArbiterOptions options_;
    std::atomic<ULONG> disk_{0};
    uint32_t blockSize_ = 512;
    std::atomic<bool> owns_{false};
    std::atomic<bool> challenging_{false};
    std::atomic<uint64_t> rounds_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace lab
