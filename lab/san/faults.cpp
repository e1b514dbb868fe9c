/*
 * Decides for one path whether a command gets a made-up answer instead of the target's. The
 * setters load the state, and Take consults it once per command: a dead link wins, then the first
 * matching script entry, then the random mix, and an empty result means no fault. One mutex guards
 * this state; it is not recursive, so a method holding it must not call another that locks.
 */
#include "lab/san/faults.h"

#include <algorithm>

#include "lab/san/storage.h"

namespace lab {

FaultAnswer FaultAnswer::LinkDown() {
    return FaultAnswer{kStatusDeviceNotConnected, SRB_STATUS_SELECTION_TIMEOUT, 0, {}, {}};
}

FaultAnswer FaultAnswer::CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
    return FaultAnswer{kStatusSuccess, static_cast<uint8_t>(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID), SCSISTAT_CHECK_CONDITION,
                       scsi::FixedSense(key, asc, ascq), {}};
}

FaultAnswer FaultAnswer::Srb(uint8_t srbStatus) { return FaultAnswer{kStatusSuccess, srbStatus, 0, {}, {}}; }

FaultAnswer FaultAnswer::Link(int32_t status, uint8_t srbStatus) { return FaultAnswer{status, srbStatus, 0, {}, {}}; }

void PathFaults::SetLinkDown(bool down) {
    std::lock_guard lock(mutex_);
    linkDown_ = down;
}

bool PathFaults::LinkDown() const {
    std::lock_guard lock(mutex_);
    return linkDown_;
}

void PathFaults::Script(FaultAnswer answer, uint32_t times) {
    std::lock_guard lock(mutex_);
    script_.push_back(Entry{std::move(answer), times});
}

void PathFaults::ScriptTestUnitReady(FaultAnswer answer, uint32_t times) {
    answer.opcode = SCSIOP_TEST_UNIT_READY;
    Script(std::move(answer), times);
}

void PathFaults::Clear() {
    std::lock_guard lock(mutex_);
    // The injected_ count is left alone, so it covers the object's whole life.
    linkDown_ = false;
    script_.clear();
    mix_.clear();
    mixPerMillion_ = 0;
}

void PathFaults::SetMix(uint64_t seed, uint32_t perMillion, std::vector<FaultAnswer> answers) {
    std::lock_guard lock(mutex_);
    mix_ = std::move(answers);
    // A non-zero rate implies a non-empty mix_, which Take needs because it divides by
    // mix_.size().
    mixPerMillion_ = mix_.empty() ? 0 : std::min<uint32_t>(perMillion, 1000000);
    mixSeed_ = seed;
    mixRandom_.seed(seed);
}

void PathFaults::ClearMix() {
    std::lock_guard lock(mutex_);
    mix_.clear();
    mixPerMillion_ = 0;
}

PathFaults::State PathFaults::Snapshot() const {
    std::lock_guard lock(mutex_);
    State s;
    s.linkDown = linkDown_;
    s.script.assign(script_.begin(), script_.end());
    s.mixPerMillion = mixPerMillion_;
    s.mixSeed = mixSeed_;
    s.mixAnswers = mix_.size();
    s.injected = injected_;
    return s;
}

uint64_t PathFaults::Injected() const {
    std::lock_guard lock(mutex_);
    return injected_;
}

size_t PathFaults::ScriptedAnswers() const {
    std::lock_guard lock(mutex_);
    return script_.size();
}

std::optional<FaultAnswer> PathFaults::Take(std::optional<uint8_t> opcode) {
    std::lock_guard lock(mutex_);
    if (linkDown_) {
        ++injected_;
        return FaultAnswer::LinkDown();
    }
    for (auto it = script_.begin(); it != script_.end(); ++it) {
        // A command given without an operation code passes by every entry that names one.
        if (it->answer.opcode && it->answer.opcode != opcode) continue;
        FaultAnswer answer = it->answer;
        // kUntilCleared is 0, so it must be tested before the decrement, which would wrap. With
        // times 2, the second command erases the entry; the answer was copied first because
        // erasing destroys it.
        if (it->remaining != kUntilCleared && --it->remaining == 0) script_.erase(it);
        ++injected_;
        return answer;
    }
    if (mixPerMillion_ != 0 && mixRandom_() % 1000000 < mixPerMillion_) {
        const FaultAnswer& pick = mix_[mixRandom_() % mix_.size()];
        if (!pick.opcode || pick.opcode == opcode) {
            ++injected_;
            return pick;
        }
    }
    return std::nullopt;
}

}  // namespace lab
