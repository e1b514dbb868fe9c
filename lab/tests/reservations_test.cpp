// The target's reservation rules as tables: (command, nexus, state) ->
// (status, new state, unit attentions), RESERVE(6)/RELEASE(6) and the
// persistent reservations, and which commands a reservation refuses.
#include <gtest/gtest.h>

#include "lab/san/reservations.h"

namespace lab {
namespace {

using Bytes = std::vector<uint8_t>;

// Host 1 over two target ports (two nexuses), hosts 2 and 3 over one each.
const ItNexus A{"10:00:00:11:5e:20:10:01", "korvel-a", "0a"};
// This nexus differs from the first one only in the target port. A rule that compared initiators
// alone would treat the two as one holder, and the rows that expect a conflict or a second
// registration for this nexus would fail.
const ItNexus A2{"10:00:00:11:5e:20:10:01", "korvel-b", "0a"};
const ItNexus B{"iqn.1991-05.com.microsoft:host2", "korvel-a", "e0a"};
const ItNexus C{"iqn.1991-05.com.microsoft:host3", "korvel-a", "e0a"};

// The keys differ from each other and each fits in one byte, so in a big-endian 8-byte field a key
// shows as seven zeros and its own byte, as in the expected READ KEYS data.
constexpr uint64_t kA = 0xA1, kB = 0xB2, kC = 0xC3;

// Run hands the parameters on for PERSISTENT RESERVE OUT only; the builders of the other commands
// leave them empty.
struct Command {
    Bytes cdb;
    Bytes parameters;
};

// The argument goes unchanged into CDB byte 1, so a row can set single bits there: 0x01 and 0x10
// are expected to be refused, while 0x60, the old LUN field, is expected to be ignored.
Command Reserve6(uint8_t byte1 = 0) { return {{0x16, byte1, 0, 0, 0, 0}, {}}; }
Command Release6() { return {{0x17, 0, 0, 0, 0, 0}, {}}; }

// PERSISTENT RESERVE OUT: service action, scope and type, a 24-byte list.
Command Out(uint8_t action, uint64_t key, uint64_t actionKey, uint8_t type = 0, uint8_t flags = 0, uint8_t length = 24) {
    // Byte 2 holds scope and type together: 0x16 is scope 1 with type 6. The length goes only into
    // the CDB; the list itself stays 24 bytes, so a row with length 23 tests the length the
    // command declares, not a shorter buffer.
    Command c{{0x5F, action, type, 0, 0, 0, 0, 0, length, 0}, Bytes(24, 0)};
    // Both keys are written high byte first: the shift runs from 56 for i = 0 down to 0 for i = 7.
    // Key 0xA1 therefore ends up in byte 7 of the list, and the same value as action key in byte
    // 15.
    for (int i = 0; i < 8; ++i) {
        c.parameters[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
        c.parameters[8 + i] = static_cast<uint8_t>(actionKey >> (56 - 8 * i));
    }
    // The rows use three bits of this byte: 0x01 APTPL, 0x04 ALL_TG_PT and 0x08 SPEC_I_PT. Each is
    // expected to end in CHECK CONDITION with 0x2600.
    c.parameters[20] = flags;
    return c;
}
// The first key is the one the nexus has now, 0 when it has none; the second is the one to have
// afterwards, and 0 there unregisters. Register(kA, 0) thus drops the registration made by
// Register(0, kA).
Command Register(uint64_t key, uint64_t actionKey) { return Out(0, key, actionKey); }
Command PrReserve(uint64_t key, uint8_t type) { return Out(1, key, 0, type); }
Command PrRelease(uint64_t key, uint8_t type) { return Out(2, key, 0, type); }
Command Clear(uint64_t key) { return Out(3, key, 0); }
// The sender proves itself with the first key, and the registrations to remove are named by the
// second, which travels in the action key field.
Command Preempt(uint64_t key, uint64_t victim, uint8_t type) { return Out(4, key, victim, type); }
// 0x5555 is registered by no nexus in these tables, so a good status shows that the reservation
// key was not compared with anything.
Command RegisterIgnoring(uint64_t actionKey) { return Out(6, 0x5555, actionKey); }
// Bytes 7 and 8 are the allocation length, here 0x0100 = 256 bytes, enough for the 24-byte reply
// expected below to come back uncut.
Command ReadKeys() { return {{0x5E, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, {}}; }

// Changes the state it is given and picks the rule by opcode. Anything without a case of its own
// goes to PERSISTENT RESERVE OUT, so a builder for a further opcode needs a case here too.
RuleResult Run(ReservationState& state, const ItNexus& nexus, const Command& c) {
    switch (c.cdb[0]) {
        case 0x16: return Reserve6(state, nexus, c.cdb);
        case 0x17: return Release6(state, nexus, c.cdb);
        case 0x5E: return PersistentReserveIn(state, nexus, c.cdb);
        default: return PersistentReserveOut(state, nexus, c.cdb, c.parameters);
    }
}

// The first argument is the RESERVE(6) holder, the third the persistent reservation; the two are
// separate fields. Left-out arguments mean no keys, no persistent reservation and generation 0.
ReservationState State(std::optional<ItNexus> reserved, std::map<ItNexus, uint64_t> keys = {},
                       std::optional<PersistentReservation> persistent = std::nullopt, uint32_t generation = 0) {
    return ReservationState{std::move(reserved), std::move(keys), std::move(persistent), generation};
}
PersistentReservation Held(const ItNexus& holder, uint8_t type) { return {holder, type}; }
// No holder is recorded, since each registered nexus holds such a reservation. This is what lets
// it outlive the registrant that made it.
PersistentReservation AllRegistrants(uint8_t type) { return {std::nullopt, type}; }

// The SCSI status bytes GOOD, CHECK CONDITION and RESERVATION CONFLICT.
constexpr uint8_t kGood = 0x00, kCheck = 0x02, kConflict = 0x18;

// One row of a table. A refused command is written with the same state before and after, which is
// how the tables show that a refusal changes nothing. The sense code is 0 and not looked at unless
// the status is CHECK CONDITION.
struct Case {
    const char* what;
    ReservationState before;
    ItNexus nexus;
    Command command;
    uint8_t status;
    uint16_t sense;  // ASC << 8 | ASCQ with CHECK CONDITION (ILLEGAL REQUEST)
    ReservationState after;
    std::vector<UnitAttention> attentions;
};

// ASC 0x2A is common to the three attentions used here: ASCQ 0x03 reservations preempted, 0x04
// reservations released, 0x05 registrations preempted.
UnitAttention Ua(const ItNexus& n, uint8_t ascq) { return {n, 0x2A, ascq}; }

// Runs the command on a copy of the starting state, then compares status, sense, resulting state
// and attentions. The trace adds the row's text to a failure, as all rows fail on the same lines.
void Check(const Case& c) {
    SCOPED_TRACE(c.what);
    ReservationState state = c.before;
    RuleResult r = Run(state, c.nexus, c.command);
    EXPECT_EQ(r.reply.status, c.status);
    if (c.status == kCheck) {
        // Must hold before bytes 2, 12 and 13 are read. A failure leaves this function only, so
        // the row's remaining checks are skipped but the caller's loop goes on with the next row.
        ASSERT_EQ(r.reply.sense.size(), 18u);
        EXPECT_EQ(r.reply.sense[2], 0x05);  // ILLEGAL REQUEST
        // Puts ASC and ASCQ together as the table writes them: 0x26 and 0x04 give 0x2604.
        EXPECT_EQ(r.reply.sense[12] << 8 | r.reply.sense[13], c.sense);
    } else {
        EXPECT_TRUE(r.reply.sense.empty());
    }
    EXPECT_TRUE(state == c.after);
    // The vectors are compared in order, so a row with two attentions must list them in the order
    // the rule produces them.
    EXPECT_EQ(r.attentions, c.attentions);
}

// RESERVE(6) belongs to one nexus, and RELEASE(6) by any other succeeds without effect. The two
// kinds of reservation shut each other out: while one is in use, commands of the other kind get a
// conflict, even from the nexus that holds it.
TEST(Reservations, Reserve6AndRelease6PerNexus) {
    const auto none = State(std::nullopt);
    const auto byA = State(A);
    // Only a key and no persistent reservation: the registration alone is enough to refuse
    // RESERVE(6) and RELEASE(6), also for the nexus that registered.
    const auto registered = State(std::nullopt, {{B, kB}});
    const Case cases[] = {
        {"RESERVE of a free LUN", none, A, Reserve6(), kGood, 0, byA, {}},
        {"RESERVE again by the holder", byA, A, Reserve6(), kGood, 0, byA, {}},
        {"RESERVE by another host", byA, B, Reserve6(), kConflict, 0, byA, {}},
        {"RESERVE by the holder's port on another target port", byA, A2, Reserve6(), kConflict, 0, byA, {}},
        {"RESERVE with the extent bit", none, A, Reserve6(0x01), kCheck, 0x2400, none, {}},
        {"RESERVE with the third-party bit", none, A, Reserve6(0x10), kCheck, 0x2400, none, {}},
        {"RESERVE carries the LUN in byte 1 (ignored)", none, A, Reserve6(0x60), kGood, 0, byA, {}},
        {"RELEASE by another host does nothing", byA, B, Release6(), kGood, 0, byA, {}},
        {"RELEASE by the holder", byA, A, Release6(), kGood, 0, none, {}},
        {"RELEASE of a free LUN", none, A, Release6(), kGood, 0, none, {}},
        {"RESERVE while a key is registered", registered, A, Reserve6(), kConflict, 0, registered, {}},
        {"RELEASE while a key is registered", registered, B, Release6(), kConflict, 0, registered, {}},
        {"PERSISTENT RESERVE OUT while reserved", byA, B, Register(0, kB), kConflict, 0, byA, {}},
        {"PERSISTENT RESERVE OUT by the holder while reserved", byA, A, Register(0, kA), kConflict, 0, byA, {}},
        {"PERSISTENT RESERVE IN while reserved", byA, A, ReadKeys(), kConflict, 0, byA, {}},
    };
    for (const Case& c : cases) Check(c);
}

// Each registration change raises the generation by one, while a refused command, or a REGISTER of
// 0 by an unregistered nexus, leaves it alone. The rows also settle when removing a key ends the
// reservation.
TEST(Reservations, PersistentRegistrations) {
    const auto none = State(std::nullopt);
    // Generation 1 because this is the expected result of the first REGISTER on an empty state;
    // later rows start from it and expect 2.
    const auto a = State(std::nullopt, {{A, kA}}, std::nullopt, 1);
    const auto ab = State(std::nullopt, {{A, kA}, {B, kB}}, std::nullopt, 4);
    // A is the single holder, so Register(kA, 0) from A ends the reservation as well. B, still
    // registered, is told with ASCQ 0x04, and the generation goes from 4 to 5.
    const auto roA = State(std::nullopt, {{A, kA}, {B, kB}}, Held(A, kPrExclusiveAccessRegistrants), 4);
    // With the same keys but no single holder, A can unregister and the reservation stays, because
    // B is still a registrant. It ends when the last key goes.
    const auto arA = State(std::nullopt, {{A, kA}, {B, kB}}, AllRegistrants(kPrWriteExclusiveAllRegistrants), 4);
    const Case cases[] = {
        {"REGISTER a key", none, A, Register(0, kA), kGood, 0, a, {}},
        {"REGISTER with a reservation key while unregistered", none, A, Register(kA, kA), kConflict, 0, none, {}},
        {"REGISTER 0 while unregistered does nothing", none, A, Register(0, 0), kGood, 0, none, {}},
        {"REGISTER a new key with the old one", a, A, Register(kA, kC), kGood, 0, State(std::nullopt, {{A, kC}}, std::nullopt, 2), {}},
        {"REGISTER with a wrong key", a, A, Register(kB, kC), kConflict, 0, a, {}},
        {"each nexus registers on its own", a, A2, Register(0, kA), kGood, 0,
         State(std::nullopt, {{A, kA}, {A2, kA}}, std::nullopt, 2), {}},
        {"REGISTER AND IGNORE EXISTING KEY replaces any key", a, A, RegisterIgnoring(kC), kGood, 0,
         State(std::nullopt, {{A, kC}}, std::nullopt, 2), {}},
        {"REGISTER AND IGNORE EXISTING KEY registers", none, B, RegisterIgnoring(kB), kGood, 0,
         State(std::nullopt, {{B, kB}}, std::nullopt, 1), {}},
        {"unregistering the holder releases its registrants-only reservation", roA, A, Register(kA, 0), kGood, 0,
         State(std::nullopt, {{B, kB}}, std::nullopt, 5), {Ua(B, 0x04)}},
        {"unregistering one of all registrants keeps the reservation", arA, A, Register(kA, 0), kGood, 0,
         State(std::nullopt, {{B, kB}}, AllRegistrants(kPrWriteExclusiveAllRegistrants), 5), {}},
        {"unregistering the last of all registrants ends it",
         State(std::nullopt, {{A, kA}}, AllRegistrants(kPrWriteExclusiveAllRegistrants), 4), A, RegisterIgnoring(0),
         kGood, 0, State(std::nullopt, {}, std::nullopt, 5), {}},
        {"APTPL is not kept", none, A, Out(0, 0, kA, 0, 0x01), kCheck, 0x2600, none, {}},
        {"ALL_TG_PT is not kept", none, A, Out(0, 0, kA, 0, 0x04), kCheck, 0x2600, none, {}},
        {"SPEC_I_PT is not kept", ab, A, Out(1, kA, 0, 6, 0x08), kCheck, 0x2600, ab, {}},
        {"a parameter list of 23 bytes", none, A, Out(0, 0, kA, 0, 0, 23), kCheck, 0x1A00, none, {}},
        {"REGISTER AND MOVE is refused", ab, A, Out(7, kA, kB), kCheck, 0x2400, ab, {}},
    };
    for (const Case& c : cases) Check(c);
}

// RESERVE and RELEASE leave the generation at 4, while CLEAR and the successful PREEMPT rows move
// it to 5. A nexus that is unregistered or gives a wrong key gets a conflict; a bad type, scope or
// key 0 gets CHECK CONDITION.
TEST(Reservations, PersistentReserveReleaseClearPreempt) {
    const auto ab = State(std::nullopt, {{A, kA}, {B, kB}}, std::nullopt, 4);
    // A third registrant separates the roles in PREEMPT. When B preempts holder A and changes type
    // 6 to 5, A loses its key and gets 0x05, while bystander C keeps its key and gets 0x04 because
    // the old reservation is gone.
    const auto abc = State(std::nullopt, {{A, kA}, {B, kB}, {C, kC}}, std::nullopt, 4);
    const auto roA = State(std::nullopt, {{A, kA}, {B, kB}}, Held(A, kPrExclusiveAccessRegistrants), 4);
    // The counterpart of the registrants-only state: releasing this type raises no attention for
    // B, releasing the other does.
    const auto eaA = State(std::nullopt, {{A, kA}, {B, kB}}, Held(A, kPrExclusiveAccess), 4);
    // The one starting state here in which PREEMPT with key 0 is accepted: it removes the other
    // registrations and makes the sender the single holder. With a single holder or no
    // reservation, key 0 is an invalid parameter.
    const auto arA = State(std::nullopt, {{A, kA}, {B, kB}}, AllRegistrants(kPrExclusiveAccessAllRegistrants), 4);
    const Case cases[] = {
        // RESERVE
        {"RESERVE by a registrant", ab, A, PrReserve(kA, 6), kGood, 0, roA, {}},
        {"RESERVE by an unregistered nexus", ab, C, PrReserve(0, 6), kConflict, 0, ab, {}},
        {"RESERVE with a wrong key", ab, A, PrReserve(kB, 6), kConflict, 0, ab, {}},
        {"RESERVE of a type that does not exist", ab, A, PrReserve(kA, 2), kCheck, 0x2400, ab, {}},
        {"RESERVE with another scope", ab, A, PrReserve(kA, 0x16), kCheck, 0x2400, ab, {}},
        {"RESERVE again by the holder, same type", roA, A, PrReserve(kA, 6), kGood, 0, roA, {}},
        {"RESERVE by the holder, another type", roA, A, PrReserve(kA, 5), kConflict, 0, roA, {}},
        {"RESERVE by another registrant", roA, B, PrReserve(kB, 6), kConflict, 0, roA, {}},
        {"RESERVE for all registrants has no single holder", ab, A, PrReserve(kA, 8), kGood, 0, arA, {}},
        {"every registrant holds an all-registrants reservation", arA, B, PrReserve(kB, 8), kGood, 0, arA, {}},
        // RELEASE
        {"RELEASE by a registrant that does not hold it", roA, B, PrRelease(kB, 6), kGood, 0, roA, {}},
        {"RELEASE with the wrong type", roA, A, PrRelease(kA, 5), kCheck, 0x2604, roA, {}},
        {"RELEASE of registrants only tells the others", roA, A, PrRelease(kA, 6), kGood, 0, ab, {Ua(B, 0x04)}},
        {"RELEASE of exclusive access tells nobody", eaA, A, PrRelease(kA, 3), kGood, 0, ab, {}},
        {"RELEASE with no reservation", ab, A, PrRelease(kA, 6), kGood, 0, ab, {}},
        // CLEAR
        {"CLEAR drops every registration and the reservation", roA, B, Clear(kB), kGood, 0,
         State(std::nullopt, {}, std::nullopt, 5), {Ua(A, 0x03)}},
        {"CLEAR by an unregistered nexus", roA, C, Clear(0), kConflict, 0, roA, {}},
        // PREEMPT
        {"PREEMPT the holder takes its reservation", roA, B, Preempt(kB, kA, 6), kGood, 0,
         State(std::nullopt, {{B, kB}}, Held(B, 6), 5), {Ua(A, 0x05)}},
        {"PREEMPT the holder with another type tells the other registrants",
         State(std::nullopt, {{A, kA}, {B, kB}, {C, kC}}, Held(A, 6), 4), B, Preempt(kB, kA, 5), kGood, 0,
         State(std::nullopt, {{B, kB}, {C, kC}}, Held(B, 5), 5), {Ua(A, 0x05), Ua(C, 0x04)}},
        {"PREEMPT a registrant that does not hold it", State(std::nullopt, {{A, kA}, {B, kB}, {C, kC}}, Held(A, 6), 4), B,
         Preempt(kB, kC, 6), kGood, 0, State(std::nullopt, {{A, kA}, {B, kB}}, Held(A, 6), 5), {Ua(C, 0x05)}},
        {"PREEMPT without a reservation drops the registration", abc, A, Preempt(kA, kC, 6), kGood, 0,
         State(std::nullopt, {{A, kA}, {B, kB}}, std::nullopt, 5), {Ua(C, 0x05)}},
        {"PREEMPT a key nobody has", roA, B, Preempt(kB, kC, 6), kConflict, 0, roA, {}},
        {"PREEMPT key 0 of a single holder", roA, B, Preempt(kB, 0, 6), kCheck, 0x2600, roA, {}},
        {"PREEMPT key 0 without a reservation", ab, B, Preempt(kB, 0, 6), kCheck, 0x2600, ab, {}},
        {"PREEMPT key 0 of all registrants takes it from all", arA, B, Preempt(kB, 0, 6), kGood, 0,
         State(std::nullopt, {{B, kB}}, Held(B, 6), 5), {Ua(A, 0x05)}},
        {"PREEMPT AND ABORT acts as PREEMPT", roA, B, Out(5, kB, kA, 6), kGood, 0,
         State(std::nullopt, {{B, kB}}, Held(B, 6), 5), {Ua(A, 0x05)}},
        {"PREEMPT by an unregistered nexus", roA, C, Preempt(0, kA, 6), kConflict, 0, roA, {}},
    };
    for (const Case& c : cases) Check(c);
}

TEST(Reservations, ReadKeysAndReadReservation) {
    // Generation 7 makes the counter visible in the first four bytes of both replies.
    const auto roA = State(std::nullopt, {{A, kA}, {B, kB}}, Held(A, kPrExclusiveAccessRegistrants), 7);
    // C has no key here: reading keys or the reservation needs no registration.
    RuleResult keys = PersistentReserveIn(roA, C, ReadKeys().cdb);
    // The header is the generation and the number of bytes that follow, 16 for two keys of 8
    // bytes. The keys come without their nexuses, A's before B's.
    EXPECT_EQ(keys.reply.data, (Bytes{0, 0, 0, 7, 0, 0, 0, 16,  //
                                      0, 0, 0, 0, 0, 0, 0, 0xA1,  //
                                      0, 0, 0, 0, 0, 0, 0, 0xB2}));
    const Bytes readReservation = {0x5E, 1, 0, 0, 0, 0, 0, 0x01, 0x00, 0};
    // One 16-byte descriptor follows the header: the holder's key in bytes 8 to 15, and scope and
    // type in byte 21, here scope 0 and type 6.
    EXPECT_EQ(PersistentReserveIn(roA, C, readReservation).reply.data,
              (Bytes{0, 0, 0, 7, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0, 0, 0, 0, 0, 0x06, 0, 0}));
    // All registrants: key 0; no reservation: no descriptor.
    const auto ar = State(std::nullopt, {{A, kA}}, AllRegistrants(kPrWriteExclusiveAllRegistrants), 2);
    // The key is 0 even though A is the only registrant, so a reader can't take one registrant for
    // the holder.
    EXPECT_EQ(PersistentReserveIn(ar, A, readReservation).reply.data,
              (Bytes{0, 0, 0, 2, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0, 0}));
    // Just the 8-byte header, with generation 0 and a following length of 0.
    EXPECT_EQ(PersistentReserveIn(State(std::nullopt), A, readReservation).reply.data, (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
    // The allocation length cuts the list; another action is refused.
    EXPECT_EQ(PersistentReserveIn(roA, C, Bytes{0x5E, 0, 0, 0, 0, 0, 0, 0, 12, 0}).reply.data.size(), 12u);
    // Service action 2 is REPORT CAPABILITIES. Its allocation length is 256, so the refusal is due
    // to the action and not to a short buffer.
    EXPECT_EQ(PersistentReserveIn(roA, C, Bytes{0x5E, 2, 0, 0, 0, 0, 0, 1, 0, 0}).reply.status, kCheck);
}

// Asks for the verdict alone, without running a command. RESERVE(6) refuses other nexuses all but
// the Free class, even TEST UNIT READY, while a persistent reservation is judged by its type, the
// kind of access and whether the nexus is registered.
TEST(Reservations, WhoseCommandsConflict) {
    using enum ReservationAccess;
    struct Row {
        const char* what;
        ReservationState state;
        ItNexus nexus;
        ReservationAccess access;
        bool conflict;
    };
    // A and B are registrants and C is the stranger, which the registrants-only and
    // all-registrants types must tell apart.
    const auto keys = std::map<ItNexus, uint64_t>{{A, kA}, {B, kB}};
    // Types 7 and 8 are the all-registrants ones and get no holder; lower types are held by A. So
    // pr(7) lets B write as a holder, while pr(1) refuses B although it is registered.
    auto pr = [&](uint8_t type) {
        return State(std::nullopt, keys, type >= 7 ? AllRegistrants(type) : Held(A, type));
    };
    const Row rows[] = {
        {"RESERVE(6): the holder reads", State(A), A, Read, false},
        {"RESERVE(6): another nexus reads", State(A), B, Read, true},
        {"RESERVE(6): another nexus' TEST UNIT READY", State(A), B, Other, true},
        {"RESERVE(6): another nexus' INQUIRY", State(A), B, Free, false},
        {"RESERVE(6): the holder's other port", State(A), A2, Write, true},
        {"Write Exclusive: holder writes", pr(1), A, Write, false},
        {"Write Exclusive: registrant reads", pr(1), B, Read, false},
        {"Write Exclusive: registrant writes", pr(1), B, Write, true},
        {"Write Exclusive: TEST UNIT READY of anyone", pr(1), C, Other, false},
        {"Exclusive Access: registrant reads", pr(3), B, Read, true},
        {"Exclusive Access: holder reads", pr(3), A, Read, false},
        {"WE Registrants Only: registrant writes", pr(5), B, Write, false},
        {"WE Registrants Only: stranger reads", pr(5), C, Read, false},
        {"WE Registrants Only: stranger writes", pr(5), C, Write, true},
        {"EA Registrants Only: registrant reads", pr(6), B, Read, false},
        {"EA Registrants Only: stranger reads", pr(6), C, Read, true},
        {"WE All Registrants: registrant writes", pr(7), B, Write, false},
        {"WE All Registrants: stranger writes", pr(7), C, Write, true},
        {"EA All Registrants: stranger reads", pr(8), C, Read, true},
        {"registrations alone refuse nothing", State(std::nullopt, keys), C, Write, false},
    };
    for (const Row& r : rows) EXPECT_EQ(Conflicts(r.state, r.nexus, r.access), r.conflict) << r.what;
}

}  // namespace
}  // namespace lab
