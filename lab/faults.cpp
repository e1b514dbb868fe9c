/*
 * Keeps the failures a path should answer with: a link-down switch and an ordered script of
 * answers, both guarded by one mutex. The setters fill that state, and Take draws from it, using
 * up scripted entries as it goes. Take returns nothing when no failure applies.
 */
#include "lab/faults.h"

#include "lab/storage.h"

namespace lab {

FaultAnswer FaultAnswer::LinkDown() {
    return FaultAnswer{kStatusDeviceNotConnected, srb::kSelectionTimeout, 0, {}, {}};
}

FaultAnswer FaultAnswer::CheckCondition(uint8_t key, uint8_t asc, uint8_t ascq) {
    return FaultAnswer{kStatusSuccess, static_cast<uint8_t>(srb::kError | srb::kAutosenseValid), scsi::kCheckCondition,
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
    answer.opcode = scsi::kTestUnitReady;
    Script(std::move(answer), times);
}

void PathFaults::Clear() {
    std::lock_guard lock(mutex_);
    linkDown_ = false;
    script_.clear();
}

size_t PathFaults::ScriptedAnswers() const {
    std::lock_guard lock(mutex_);
    return script_.size();
}

std::optional<FaultAnswer> PathFaults::Take(std::optional<uint8_t> opcode) {
    std::lock_guard lock(mutex_);
    // A down link outranks the script and uses up none of it, so scripted answers wait until the
    // link is back.
    if (linkDown_) return FaultAnswer::LinkDown();
    for (auto it = script_.begin(); it != script_.end(); ++it) {
        // An entry without an opcode fits every request; a request without one fits only such
        // entries.
        if (it->answer.opcode && it->answer.opcode != opcode) continue;
        FaultAnswer answer = it->answer;
        // With times 2, the first call leaves 1 and the second erases the entry, hence the copy
        // above.
        if (it->remaining != kUntilCleared && --it->remaining == 0) script_.erase(it);
        return answer;
    }
    return std::nullopt;
}

}  // namespace lab
