/*
 * Keeps the reservation rules of one logical unit for two schemes: the RESERVE(6)/RELEASE(6) pair,
 * and persistent reservations built on a table of registered keys. Each command function checks
 * its input first and changes the state only once nothing can fail, so a refused command leaves
 * keys, holder and generation as they were. Changes that concern other nexuses are not delivered
 * here but returned as a list of unit attentions beside the reply. PersistentReserveOut does the
 * persistent changes, through Unregister and Preempt, and Conflicts reads the same state to decide
 * whether a command of a given access kind must be refused.
 */
#include "lab/san/reservations.h"

namespace lab {

namespace {

bool ValidType(uint8_t type) {
    switch (type) {
        case kPrWriteExclusive:
        case kPrExclusiveAccess:
        case kPrWriteExclusiveRegistrants:
        case kPrExclusiveAccessRegistrants:
        case kPrWriteExclusiveAllRegistrants:
        case kPrExclusiveAccessAllRegistrants: return true;
        default: return false;
    }
}
// These types have no single holder: every registered nexus counts as one, so code must test this
// before it reads the holder.
bool AllRegistrants(uint8_t type) {
    return type == kPrWriteExclusiveAllRegistrants || type == kPrExclusiveAccessAllRegistrants;
}
// Registrants only or all registrants: every registered nexus may read and write.
bool ForRegistrants(uint8_t type) { return type >= kPrWriteExclusiveRegistrants && type <= kPrExclusiveAccessAllRegistrants; }
bool ExclusiveAccess(uint8_t type) {
    return type == kPrExclusiveAccess || type == kPrExclusiveAccessRegistrants || type == kPrExclusiveAccessAllRegistrants;
}

RuleResult Good() { return {}; }
RuleResult Conflict() { return {ReservationConflict(), {}}; }
// Like Conflict, this returns an empty attention list, so attentions gathered before a refusal are
// dropped with the local result.
RuleResult Illegal(uint8_t asc, uint8_t ascq = 0) { return {IllegalRequest(asc, ascq), {}}; }

// Leaves the holder empty for the all-registrants types and sets it for the others.
// HoldsPersistent, Preempt and PersistentReserveIn rely on this pairing of holder and type.
PersistentReservation HeldBy(const ItNexus& nexus, uint8_t type) {
    return {AllRegistrants(type) ? std::nullopt : std::optional<ItNexus>(nexus), type};
}

// A nexus gives up its registration; a reservation it held alone goes with
// it, and the other registrants hear of it when it was theirs too.
void Unregister(ReservationState& state, const ItNexus& nexus, RuleResult& result) {
    // The key goes first, so that the test for an empty table and the loop over the remaining
    // registrants below no longer see this nexus.
    state.keys.erase(nexus);
    if (!state.persistent) return;
    const uint8_t type = state.persistent->type;
    if (AllRegistrants(type)) {
        // With all registrants as holders the reservation outlives each one but the last. With A
        // and B registered, it stays when A leaves and ends when B leaves.
        if (state.keys.empty()) state.persistent.reset();
        return;
    }
    if (state.persistent->holder != nexus) return;
    state.persistent.reset();
    if (ForRegistrants(type))
        for (const auto& [other, key] : state.keys)
            result.attentions.push_back({other, SCSI_ADSENSE_PARAMETERS_CHANGED, kAscqReservationsReleased});
}

// Removes the registrations that carry `key` (the issuer's own one too
// unless `keepIssuer`); each removed nexus but the issuer hears that its
// registration was preempted. The number removed.
size_t RemoveKey(ReservationState& state, uint64_t key, const ItNexus& issuer, bool keepIssuer, RuleResult& result) {
    size_t removed = 0;
    for (auto it = state.keys.begin(); it != state.keys.end();) {
        if (it->second != key || (keepIssuer && it->first == issuer)) {
            ++it;
            continue;
        }
        // The attention copies the nexus out of the entry, so it must be queued before the erase.
        // The erase returns the next position, which is why the loop header does not advance.
        if (it->first != issuer)
            result.attentions.push_back({it->first, SCSI_ADSENSE_PARAMETERS_CHANGED, kAscqRegistrationsPreempted});
        it = state.keys.erase(it);
        ++removed;
    }
    return removed;
}

// The caller has already checked that the issuer is registered and that the type is valid. The
// generation goes up only when the preemption succeeds.
RuleResult Preempt(ReservationState& state, const ItNexus& nexus, uint8_t type, uint64_t victim) {
    RuleResult result;
    // No reservation: only registrations go.
    if (!state.persistent) {
        // No registration can carry key 0, because registering with 0 removes the entry instead.
        // Zero therefore names nobody here.
        if (victim == 0) return Illegal(SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
        if (RemoveKey(state, victim, nexus, false, result) == 0) return Conflict();
        ++state.generation;
        return result;
    }
    // A reservation of all registrants: key 0 takes it from every other registrant.
    if (AllRegistrants(state.persistent->type)) {
        if (victim == 0) {
            for (auto it = state.keys.begin(); it != state.keys.end();) {
                if (it->first == nexus) {
                    ++it;
                    continue;
                }
                result.attentions.push_back({it->first, SCSI_ADSENSE_PARAMETERS_CHANGED, kAscqRegistrationsPreempted});
                it = state.keys.erase(it);
            }
            // Only the issuer is still registered at this point. The reservation is replaced with
            // the requested type, which may turn it into one with a single holder.
            state.persistent = HeldBy(nexus, type);
        } else {
            // A nonzero key removes registrations only: the reservation keeps its type and the
            // requested one is not used. The issuer's own entry goes too if it carries that key,
            // so the table can end up empty and the reservation must then end.
            if (RemoveKey(state, victim, nexus, false, result) == 0) return Conflict();
            if (state.keys.empty()) state.persistent.reset();
        }
        ++state.generation;
        return result;
    }
    // A reservation one nexus holds: preempting its key moves the
    // reservation to the issuer, with the type it asks for.
    if (victim == 0) return Illegal(SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);
    // A single holder is always registered: its reservation ends or moves whenever its key is
    // removed. The lookup throws if a change breaks that rule.
    const uint64_t holderKey = state.keys.at(*state.persistent->holder);
    // Suppose A and C are registered with key 1, B with key 2, and A holds the reservation. When B
    // preempts key 1, A and C lose their registrations and are told so, and B becomes the holder.
    if (victim == holderKey) {
        const uint8_t previous = state.persistent->type;
        // The issuer is kept even if it shares the victim's key, since it is about to become the
        // holder and a holder must be registered. The count may be 0 when the issuer preempts
        // itself, which is still a success.
        RemoveKey(state, victim, nexus, true, result);
        state.persistent = HeldBy(nexus, type);
        if (type != previous)
            for (const auto& [other, key] : state.keys)
                if (other != nexus)
                    result.attentions.push_back({other, SCSI_ADSENSE_PARAMETERS_CHANGED, kAscqReservationsReleased});
    } else if (RemoveKey(state, victim, nexus, false, result) == 0) {
        return Conflict();
    }
    ++state.generation;
    return result;
}

}  // namespace

std::string PrTypeName(uint8_t type) {
    switch (type) {
        case kPrWriteExclusive: return "Write Exclusive";
        case kPrExclusiveAccess: return "Exclusive Access";
        case kPrWriteExclusiveRegistrants: return "Write Exclusive, Registrants Only";
        case kPrExclusiveAccessRegistrants: return "Exclusive Access, Registrants Only";
        case kPrWriteExclusiveAllRegistrants: return "Write Exclusive, All Registrants";
        case kPrExclusiveAccessAllRegistrants: return "Exclusive Access, All Registrants";
        default: return "";
    }
}

// For a single-holder type being registered is not enough, the nexus must be the recorded holder.
bool HoldsPersistent(const ReservationState& state, const ItNexus& nexus) {
    if (!state.persistent) return false;
    if (AllRegistrants(state.persistent->type)) return state.keys.count(nexus) != 0;
    return state.persistent->holder == nexus;
}

bool Conflicts(const ReservationState& state, const ItNexus& nexus, ReservationAccess access) {
    if (access == ReservationAccess::Free) return false;
    // A RESERVE(6) reservation shuts out other nexuses for every access except Free, so it is
    // tested before the milder persistent rules.
    if (state.reserved) return *state.reserved != nexus;
    if (!state.persistent || access == ReservationAccess::Other) return false;
    const uint8_t type = state.persistent->type;
    const bool admitted = ForRegistrants(type) ? state.keys.count(nexus) != 0 : HoldsPersistent(state, nexus);
    if (admitted) return false;
    // A nexus that is not admitted can never write, and can read only under the write-exclusive
    // types.
    return access == ReservationAccess::Write || ExclusiveAccess(type);
}

// RESERVE(6): byte 1 bit 4 (third party) and bit 0 (extent) are long gone
// from the standard; the LUN bits 7-5 are ignored.
RuleResult Reserve6(ReservationState& state, const ItNexus& nexus, std::span<const uint8_t> cdb) {
    if (cdb[1] & 0x11) return Illegal(SCSI_ADSENSE_INVALID_CDB);
    // PersistentReserveOut in turn refuses while a RESERVE(6) reservation stands, so the two
    // schemes are never active together. Even a registered nexus gets a conflict here.
    if (!state.keys.empty()) return Conflict();
    if (state.reserved && *state.reserved != nexus) return Conflict();
    state.reserved = nexus;
    return Good();
}

// RELEASE(6): releases the nexus's own reservation; from a nexus that holds
// none it does nothing, successfully.
RuleResult Release6(ReservationState& state, const ItNexus& nexus, std::span<const uint8_t> cdb) {
    if (cdb[1] & 0x11) return Illegal(SCSI_ADSENSE_INVALID_CDB);
    if (!state.keys.empty()) return Conflict();
    if (state.reserved == nexus) state.reserved.reset();
    return Good();
}

// Reads the CDB up to byte 8 without checking its length, so the caller must pass at least 9
// bytes.
RuleResult PersistentReserveIn(const ReservationState& state, const ItNexus&, std::span<const uint8_t> cdb) {
    if (state.reserved) return Conflict();
    const uint8_t action = cdb[1] & 0x1F;
    const size_t allocation = CdbGetBe16(&cdb[7]);
    std::vector<uint8_t> d(8, 0);
    CdbPutBe32(&d[0], state.generation);  // PRgeneration
    if (action == RESERVATION_ACTION_READ_KEYS) {
        // One key per registered nexus.
        for (const auto& [nexus, key] : state.keys) {
            d.resize(d.size() + 8);
            CdbPutBe64(&d[d.size() - 8], key);
        }
    } else if (action == RESERVATION_ACTION_READ_RESERVATIONS) {
        if (state.persistent) {
            d.resize(8 + 16, 0);
            // The holder's key; 0 for a reservation of all registrants.
            const auto& holder = state.persistent->holder;
            CdbPutBe64(&d[8], holder ? state.keys.at(*holder) : 0);
            // bytes 16-19 obsolete, 20 reserved
            d[21] = state.persistent->type & 0x0F;  // scope 0 (logical unit), type
        }
    } else {
        return Illegal(SCSI_ADSENSE_INVALID_CDB);
    }
    // Computed before the reply is cut, so the initiator learns the full size even from a short
    // buffer. Two keys make 24 bytes and a length of 16, also when the allocation is only 8.
    CdbPutBe32(&d[4], static_cast<ULONG>(d.size() - 8));  // additional length
    return {DataIn(std::move(d), allocation), {}};
}

RuleResult PersistentReserveOut(ReservationState& state, const ItNexus& nexus, std::span<const uint8_t> cdb,
                                std::span<const uint8_t> parameters) {
    if (state.reserved) return Conflict();
    const uint8_t action = cdb[1] & 0x1F;
    const uint8_t scope = cdb[2] >> 4;
    const uint8_t type = cdb[2] & 0x0F;
    // The service action is judged before the parameter list, so an unknown one is reported as a
    // CDB error whatever the list holds.
    if (action > RESERVATION_ACTION_REGISTER_IGNORE_EXISTING) return Illegal(SCSI_ADSENSE_INVALID_CDB);
    // The parameter list: reservation key (0-7), service action
    // reservation key (8-15), obsolete (16-19), flags (20), reserved and obsolete (21-23).
    if (CdbGetBe32(&cdb[5]) != 24 || parameters.size() < 24) return Illegal(SCSI_ADSENSE_PARAMETER_LIST_LENGTH);
    const uint64_t key = CdbGetBe64(&parameters[0]);
    const uint64_t actionKey = CdbGetBe64(&parameters[8]);
    const uint8_t flags = parameters[20];
    const bool registering =
        action == RESERVATION_ACTION_REGISTER || action == RESERVATION_ACTION_REGISTER_IGNORE_EXISTING;
    if ((flags & 0x08) || (registering && (flags & 0x05)))  // SPEC_I_PT; ALL_TG_PT and APTPL
        return Illegal(SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST);

    const auto mine = state.keys.find(nexus);
    const bool registered = mine != state.keys.end();
    if (registering) {
        // A nexus that is not yet registered must give key 0, a registered one its current key.
        // REGISTER AND IGNORE EXISTING KEY skips this test.
        if (action == RESERVATION_ACTION_REGISTER && key != (registered ? mine->second : 0)) return Conflict();
        RuleResult result;
        if (actionKey == 0) {
            if (!registered) return result;  // nothing to drop
            Unregister(state, nexus, result);
        } else {
            // Adds the nexus or replaces its key. A reservation it holds survives a key change,
            // because the holder is recorded by nexus and not by key.
            state.keys[nexus] = actionKey;
        }
        ++state.generation;
        return result;
    }

    // From here on every action needs a registered issuer that quotes its own key.
    if (!registered || key != mine->second) return Conflict();
    switch (action) {
        case RESERVATION_ACTION_RESERVE:
            if (scope != 0 || !ValidType(type)) return Illegal(SCSI_ADSENSE_INVALID_CDB);
            // Repeating a reservation with the same type succeeds without effect. A holder that
            // wants another type gets a conflict and has to release or preempt first.
            if (state.persistent)
                return HoldsPersistent(state, nexus) && state.persistent->type == type ? Good() : Conflict();
            state.persistent = HeldBy(nexus, type);
            return Good();
        case RESERVATION_ACTION_RELEASE: {
            // A registrant that is not a holder gets success with nothing released, even if its
            // scope or type would not match.
            if (!HoldsPersistent(state, nexus)) return Good();
            if (scope != 0 || type != state.persistent->type)
                return Illegal(SCSI_ADSENSE_INVALID_FIELD_PARAMETER_LIST, kAscqInvalidRelease);
            // The type is copied because the reset destroys it and the choice of whom to notify
            // depends on it.
            const uint8_t released = state.persistent->type;
            state.persistent.reset();
            RuleResult result;
            if (ForRegistrants(released))
                for (const auto& [other, otherKey] : state.keys)
                    if (other != nexus)
                        result.attentions.push_back({other, SCSI_ADSENSE_PARAMETERS_CHANGED, kAscqReservationsReleased});
            return result;
        }
        // Any registrant may clear, holder or not, and loses its own key as well. The attentions
        // are queued before the table is emptied, since they are built from it.
        case RESERVATION_ACTION_CLEAR: {
            RuleResult result;
            for (const auto& [other, otherKey] : state.keys)
                if (other != nexus)
                    result.attentions.push_back({other, SCSI_ADSENSE_PARAMETERS_CHANGED, kAscqReservationsPreempted});
            state.keys.clear();
            state.persistent.reset();
            ++state.generation;
            return result;
        }
        case RESERVATION_ACTION_PREEMPT:
        case RESERVATION_ACTION_PREEMPT_ABORT:
            // The lab completes every command before the next starts, so
            // there are no tasks of the preempted nexuses left to abort.
            if (scope != 0 || !ValidType(type)) return Illegal(SCSI_ADSENSE_INVALID_CDB);
            return Preempt(state, nexus, type, actionKey);
        default: return Illegal(SCSI_ADSENSE_INVALID_CDB);
    }
}

}  // namespace lab
