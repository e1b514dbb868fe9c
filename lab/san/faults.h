// Faults injected on one path (one initiator port -> target port -> LUN).
//
// A path can be taken down (every command then fails as on a dead link,
// without reaching the storage system) and can be given a script: answers
// that the next commands get in place of the target's, consumed one per
// command in order, each once, a number of times, or until cleared.
// Safe to use from several threads: tests inject while I/O runs.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "mpio/scsi.h"

namespace lab {

// NTSTATUS values of the transport.
inline constexpr int32_t kStatusSuccess = 0;
inline constexpr int32_t kStatusIoDeviceError = static_cast<int32_t>(0xC0000185u);
inline constexpr int32_t kStatusDeviceNotConnected = static_cast<int32_t>(0xC000009Du);
inline constexpr int32_t kStatusIoTimeout = static_cast<int32_t>(0xC00000B5u);

// What a path answers in place of the storage system.
struct FaultAnswer {
    // Non-success: the command never reached the storage system (the port
    // fails the request with this status). Success: the SRB status, SCSI
    // status and sense below are the answer.
    int32_t linkStatus = kStatusSuccess;
    uint8_t srbStatus = SRB_STATUS_ERROR;
    uint8_t scsiStatus = 0;
    std::vector<uint8_t> sense;  // fixed format; empty for none
    // Only commands with this operation code take the answer (e.g. TEST
    // UNIT READY alone); others pass it by. Empty: every command.
    std::optional<uint8_t> opcode;

    // A dead link: the port cannot select the target.
    static FaultAnswer LinkDown();
    // CHECK CONDITION with fixed-format sense.
    static FaultAnswer CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq);
    // A bare SRB status (no SCSI status, no sense), e.g. busy or a timeout.
    static FaultAnswer Srb(uint8_t srbStatus);
    // A request the port fails outright with this status.
    static FaultAnswer Link(int32_t status, uint8_t srbStatus = SRB_STATUS_NO_DEVICE);
};

class PathFaults {
public:
    static constexpr uint32_t kUntilCleared = 0;

    void SetLinkDown(bool down);
    bool LinkDown() const;

    // Appends a scripted answer given to the next `times` commands that
    // reach it (kUntilCleared: every command until Clear()).
    void Script(FaultAnswer answer, uint32_t times = 1);
    // The same for TEST UNIT READY only: other commands pass the answer by.
    void ScriptTestUnitReady(FaultAnswer answer, uint32_t times = 1);
    // Brings the link up and drops every scripted answer and the mix.
    void Clear();
    size_t ScriptedAnswers() const;

    // A random mix for soak runs: a command that neither the link nor the
    // script takes gets one of `answers` (those for its operation code)
    // with probability perMillion / 1000000, drawn from a generator seeded
    // with `seed`. perMillion 0 or no answers: no mix.
    void SetMix(uint64_t seed, uint32_t perMillion, std::vector<FaultAnswer> answers);
    void ClearMix();

    // What the path holds, for showing it.
    struct Entry {
        FaultAnswer answer;
        uint32_t remaining;  // kUntilCleared: never used up
    };
    struct State {
        bool linkDown = false;
        std::vector<Entry> script;
        uint32_t mixPerMillion = 0;
        uint64_t mixSeed = 0;
        size_t mixAnswers = 0;
        uint64_t injected = 0;  // commands answered by a fault (link, script or mix)
    };
    State Snapshot() const;
    uint64_t Injected() const;

    // The answer for the command being sent, if a fault takes it: a dead
    // link first, then the first scripted entry for the command's
    // operation code, which is used up by one.
    std::optional<FaultAnswer> Take(std::optional<uint8_t> opcode = std::nullopt);

private:
    mutable std::mutex mutex_;
    bool linkDown_ = false;
    std::deque<Entry> script_;
    std::vector<FaultAnswer> mix_;
    uint32_t mixPerMillion_ = 0;
    uint64_t mixSeed_ = 0;
    std::mt19937_64 mixRandom_;
    uint64_t injected_ = 0;
};

}  // namespace lab
