// The reservations of one logical unit, as its device server keeps them.
//
// Two kinds, which exclude each other:
// - RESERVE(6) / RELEASE(6): one I_T nexus holds the whole LUN; commands
//   from every other nexus get RESERVATION CONFLICT, except those that only
//   describe the LUN (INQUIRY, REPORT TARGET PORT GROUPS, the vendor-unique
//   inquiry) and RELEASE(6), which does nothing for a nexus that holds
//   nothing. A reset of the LUN, of its target or of the bus clears it.
// - PERSISTENT RESERVE IN / OUT: every I_T nexus registers its own key;
//   a registered nexus takes the persistent reservation of a type (write
//   exclusive, exclusive access, each also for registrants only or for all
//   registrants), which decides whose READs and WRITEs conflict. Resets do
//   not touch them. The generation counts the changes of registrations.
// While any nexus is registered every RESERVE(6) and RELEASE(6) conflicts,
// and while any nexus holds a RESERVE(6) reservation every PERSISTENT
// RESERVE IN and OUT conflicts, whoever sends it.
//
// Not kept: persistence through power loss (APTPL), registrations for other
// ports (SPEC_I_PT, ALL_TG_PT); a parameter list asking for them is refused
// with ILLEGAL REQUEST, invalid field in parameter list. REGISTER AND MOVE
// and the IN actions beyond READ KEYS and READ RESERVATION are refused as
// invalid fields in the CDB.
//
// Pure rules over a state: the LUN guards the state with its lock, applies
// the rule and queues the unit attentions the rule asks for.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lab/san/nexus.h"

namespace lab {

// Persistent reservation types (the TYPE field of PERSISTENT RESERVE OUT).
inline constexpr uint8_t kPrWriteExclusive = 1;
inline constexpr uint8_t kPrExclusiveAccess = 3;
inline constexpr uint8_t kPrWriteExclusiveRegistrants = 5;
inline constexpr uint8_t kPrExclusiveAccessRegistrants = 6;
inline constexpr uint8_t kPrWriteExclusiveAllRegistrants = 7;
inline constexpr uint8_t kPrExclusiveAccessAllRegistrants = 8;

// "Write Exclusive", "Exclusive Access, Registrants Only", ...; "" for a
// code that names no type.
std::string PrTypeName(uint8_t type);

struct PersistentReservation {
    // The nexus that holds it; empty for the all-registrants types, which
    // every registered nexus holds.
    std::optional<ItNexus> holder;
    uint8_t type = 0;
    bool operator==(const PersistentReservation&) const = default;
};

struct ReservationState {
    std::optional<ItNexus> reserved;             // the RESERVE(6) holder
    std::map<ItNexus, uint64_t> keys;            // registrations
    std::optional<PersistentReservation> persistent;
    uint32_t generation = 0;                     // PRgeneration
    bool operator==(const ReservationState&) const = default;
};

// A unit attention a rule sets up for a nexus.
struct UnitAttention {
    ItNexus nexus;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    bool operator==(const UnitAttention&) const = default;
};

struct RuleResult {
    ScsiReply reply;
    std::vector<UnitAttention> attentions;
};

// How reservations bear on a command, by its kind.
enum class ReservationAccess : uint8_t {
    Free,   // never conflicts (describes the LUN, or checks reservations itself)
    Read,   // READ
    Write,  // WRITE
    Other,  // TEST UNIT READY, READ CAPACITY: conflict only with a RESERVE(6) of another nexus
};

// Does a reservation refuse this command from the nexus (RESERVATION CONFLICT)?
bool Conflicts(const ReservationState& state, const ItNexus& nexus, ReservationAccess access);

// Does the nexus hold the persistent reservation?
bool HoldsPersistent(const ReservationState& state, const ItNexus& nexus);

RuleResult Reserve6(ReservationState& state, const ItNexus& nexus, std::span<const uint8_t> cdb);
RuleResult Release6(ReservationState& state, const ItNexus& nexus, std::span<const uint8_t> cdb);
// READ KEYS and READ RESERVATION; the data is cut to the CDB's allocation length.
RuleResult PersistentReserveIn(const ReservationState& state, const ItNexus& nexus, std::span<const uint8_t> cdb);
RuleResult PersistentReserveOut(ReservationState& state, const ItNexus& nexus, std::span<const uint8_t> cdb,
                                std::span<const uint8_t> parameters);

}  // namespace lab
