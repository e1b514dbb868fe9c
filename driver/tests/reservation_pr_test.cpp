// Persistent reservations: the single-path commands, the emulated RESERVE(6)
// and RELEASE(6), REGISTER across every path, the forwarded requests, and
// what changes with MPIO's generation. "T" is the path the reservation is
// taken through.
#include <cstring>

#include "reservation_fixture.h"

namespace resv_test {
namespace {

// Runs the driver's persistent reservation code against scripted storage answers and checks what
// was sent, what state the LUN and its paths ended in, and how the request was completed. A case
// puts the LUN into a known state with Reset, adjusts flags under the lock, queues answers, makes
// one driver call, then reads the commands back as a path letter and a tag such as "A:REG". Path
// and group flags are shared with the driver, so they are changed through Locked. Cases in a table
// share one LUN, which is why state has to be rebuilt before each call.
class PrTest : public ResvTest {
protected:
    void SetUp() override {
        ResvTest::SetUp();
        MakeLun(3, true);
        t_ = Target();
        Clear();
    }
    // Returns the LUN to unreserved with the given key and an empty command record. It does not
    // itself touch DSM_PATH_REGISTERED or DSM_GROUP_STALE_CLEARED, so a case that depends on
    // either must set or clear it after this call.
    void Reset(uint64_t key) {
        Locked([&] {
            ForgetLunReservations(group_);
            // The complement is computed as an int, so the cast brings the mask back to the width
            // of the flag field.
            group_->GroupFlags &= static_cast<UCHAR>(~(DSM_GROUP_RESERVED | DSM_GROUP_KEY_REMOVAL |
                                                       DSM_GROUP_RESERVE_IN_PROGRESS));
            for (PDSM_DEVICE p : paths_) p->PathFlags &= static_cast<USHORT>(~DSM_PATH_RESERVATION_FAILED);
            return 0;
        });
        SetLunKey(key);
        Clear();
    }
    // Expected commands are written with "T" because the target's letter is known only at run
    // time. If the target is path B, "T:RDR" becomes "B:RDR", while texts starting with "*" or
    // another letter stay as they are.
    std::vector<std::string> Resolve(std::vector<std::string> texts) {
        for (std::string& s : texts)
            if (!s.empty() && s[0] == 'T') s[0] = Letter(t_);
        return texts;
    }
    bool Registered(PDSM_DEVICE p) {
        return Locked([&] { return (p->PathFlags & DSM_PATH_REGISTERED) != 0; });
    }
    // Returns a copy taken under the script's mutex, so the caller can go through the parameter
    // lists after the lock is gone.
    std::vector<std::vector<uint8_t>> Lists() {
        std::lock_guard lock(script_->mu);
        return script_->lists;
    }

    // Set once in SetUp, after the LUN has its paths, and only borrowed here. Expected texts and
    // the single-path calls both refer to it.
    PDSM_DEVICE t_ = nullptr;
};

// ---------------------------------------------------------------- the owner check

TEST_F(PrTest, OwnerCheckNeverTakesNoReservationOrAZeroKeyForOwnership) {
    struct Case {
        const char* name;
        uint64_t lunKey;
        Reply answer;
        NTSTATUS status;
        // Expected ownership, and after a successful check also the expected state of
        // DSM_GROUP_RESERVED.
        bool own;
    };
    // In the zero-key reservation the two keys are equal byte for byte, yet the answer must be
    // "not owned", so comparing keys alone is not enough. A short additional length and a conflict
    // must come back as errors, not as "no reservation".
    const Case cases[] = {
        {"no reservation, zero LUN key", 0, NoReservation(), STATUS_SUCCESS, false},
        {"no reservation, LUN key set", kKey, NoReservation(), STATUS_SUCCESS, false},
        {"reservation with a zero key, zero LUN key", 0, Reservation(16, 0), STATUS_SUCCESS, false},
        {"reservation with the LUN's key", kKey, Reservation(16, kKey), STATUS_SUCCESS, true},
        {"reservation with another key", kKey, Reservation(16, kOtherKey), STATUS_SUCCESS, false},
        {"additional length 8", kKey, Reservation(8, kKey), STATUS_IO_DEVICE_ERROR, false},
        {"conflict", kKey, Conflict(), STATUS_IO_DEVICE_ERROR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.lunKey);
        Locked([&] {
            // The group starts out marked reserved, so the cases without ownership show that the
            // check takes the mark away.
            group_->GroupFlags |= DSM_GROUP_RESERVED;
            return 0;
        });
        Answer({c.answer});
        // Starts as TRUE so that a check which leaves the output untouched fails in the cases that
        // expect FALSE, the error cases included.
        BOOLEAN own = TRUE;
        EXPECT_EQ(CheckReservationOwner(ctx_, group_, t_->PathInfo.DsmId, &own), c.status);
        EXPECT_EQ(bool(own), c.own);
        // One read is expected whatever the answer, so neither the malformed answer nor the
        // conflict is retried.
        EXPECT_EQ(Sent(), Resolve({"T:RDR"}));
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(bool(Flags() & DSM_GROUP_RESERVED), c.own);
        }
    }
}

TEST_F(PrTest, ReadReservationSpendsItsTriesOnRetryAnswers) {
    Reset(kKey);
    // More answers than DSM_PR_TRIES, so it is the function's own count that ends the loop and not
    // the end of the script.
    Answer(std::vector<Reply>(50, Retry()));
    BOOLEAN present = TRUE;
    UCHAR key[8];
    EXPECT_EQ(ReadReservation(ctx_, group_, t_->PathInfo.DsmId, &present, key), STATUS_DEVICE_BUSY);
    EXPECT_EQ(Sent().size(), size_t{DSM_PR_TRIES});
}

// ---------------------------------------------------------------- the single-path commands

TEST_F(PrTest, RegisterKeyRegistersOnlyAKeyThatWasSet) {
    struct Case {
        const char* name;
        uint64_t key;
        // Sets DSM_GROUP_KEY_REMOVAL, which is what separates a zero key asked for from above from
        // a LUN that never had a key.
        bool removal;
        Reply answer;
        NTSTATUS status;
        size_t sent;
        bool registered;
        bool failedMark;
    };
    // Both middle cases have a zero key: without the removal mark nothing is sent and the call
    // fails, with it the zero key goes out and succeeds. A plain failure marks the path
    // DSM_PATH_RESERVATION_FAILED, while a conflict returns the same status and leaves that mark
    // off.
    const Case cases[] = {
        {"key set", kKey, false, Ok(), STATUS_SUCCESS, 1, true, false},
        {"no key: nothing sent", 0, false, Ok(), STATUS_UNSUCCESSFUL, 0, false, false},
        {"zero key from above: unregisters", 0, true, Ok(), STATUS_SUCCESS, 1, false, false},
        {"failure", kKey, false, Failed(), STATUS_IO_DEVICE_ERROR, 1, false, true},
        {"conflict", kKey, false, Conflict(), STATUS_IO_DEVICE_ERROR, 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.key);
        Locked([&] {
            if (c.removal) group_->GroupFlags |= DSM_GROUP_KEY_REMOVAL;
            // Cleared first so that a registered path afterwards can only be the result of this
            // call.
            t_->PathFlags &= static_cast<USHORT>(~DSM_PATH_REGISTERED);
            return 0;
        });
        Answer({c.answer});
        EXPECT_EQ(RegisterKey(ctx_, group_, t_->PathInfo.DsmId), c.status);
        EXPECT_EQ(Sent().size(), c.sent);
        EXPECT_EQ(Registered(t_), c.registered);
        EXPECT_EQ(Locked([&] { return (t_->PathFlags & DSM_PATH_RESERVATION_FAILED) != 0; }), c.failedMark);
        // With nothing sent there is no recorded list, and at(0) would throw.
        if (c.sent) {
            const std::vector<uint8_t> list = Lists().at(0);
            ASSERT_EQ(list.size(), 24u);
            std::vector<uint8_t> expected(24, 0);
            SetKey(expected.data() + 8, c.key);
            EXPECT_EQ(list, expected) << "bytes 0-7 zero, 8-15 the key";
        }
    }
    // Retry and parameter-error answers use up the 20 tries.
    for (const Reply& endless : {Retry(), ParamError()}) {
        Reset(kKey);
        Answer(std::vector<Reply>(50, endless));
        // Only failure is required here, since the two kinds of answer need not end in the same
        // status; the number of sends is what shows the limit.
        EXPECT_FALSE(NT_SUCCESS(RegisterKey(ctx_, group_, t_->PathInfo.DsmId)));
        EXPECT_EQ(Sent().size(), size_t{DSM_PR_TRIES});
    }
}

TEST_F(PrTest, PreemptRetriesOnlyWhatTheSenseAllows) {
    struct Case {
        const char* name;
        std::vector<Reply> answers;
        NTSTATUS status;
        size_t sent;
    };
    // The scripts of 50 and 100 answers have to outlast the limits they test. Not-ready answers
    // stop at 20 sends, while unit attentions run to one send more than DSM_UNCOUNTED_TRIES.
    const Case cases[] = {
        {"good", {Ok()}, STATUS_SUCCESS, 1},
        {"illegal request ends at once", {IllegalRequest()}, STATUS_INVALID_DEVICE_REQUEST, 1},
        {"not ready 04/03 up to 20 tries", std::vector<Reply>(50, NotReady0403()), STATUS_IO_DEVICE_ERROR, 20},
        {"power-on unit attention is not counted, but bounded", std::vector<Reply>(100, Retry()),
         STATUS_IO_DEVICE_ERROR, DSM_UNCOUNTED_TRIES + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(kKey);
        Locked([&] {
            // Gives the LUN a reservation to lose, so that the cleared mark and the empty holder
            // after a success mean something.
            MarkPathReserved(ctx_, t_);
            return 0;
        });
        Answer(c.answers);
        EXPECT_EQ(PreemptReservation(ctx_, group_, t_->PathInfo.DsmId), c.status);
        EXPECT_EQ(Sent().size(), c.sent);
        if (NT_SUCCESS(c.status)) {
            EXPECT_FALSE(Flags() & DSM_GROUP_RESERVED);
            EXPECT_EQ(Holder(), "-");
            // Both key fields carry the LUN's own key, bytes 0-7 as the registered key and 8-15 as
            // the key to preempt: the host preempts itself.
            std::vector<uint8_t> expected(24, 0);
            SetKey(expected.data(), kKey);
            SetKey(expected.data() + 8, kKey);
            EXPECT_EQ(Lists().at(0), expected);
        }
    }
}

// ---------------------------------------------------------------- RESERVE(6) emulated

struct EmulatedReserveCase {
    const char* name;
    uint64_t key;
    bool inProgress;
    // Used up in sending order. Commands beyond the end of the list succeed, which is why the free
    // LUN needs one answer for five commands.
    std::vector<Reply> answers;
    std::vector<std::string> sent;  // "*:REG": the registrations after the reserve, in any order
    // Expected both as the return value and in the IRP's IoStatus.
    NTSTATUS result;
    UCHAR srbStatus;
    UCHAR scsiStatus;
    bool reserved;
};

TEST_F(PrTest, EmulatedReserve) {
    // A free LUN registers the target before RESERVE and the two other paths after it. When the
    // LUN already owns the reservation there is no RESERVE, so all three registrations come
    // afterwards. A foreign key does not stop the attempt: RESERVE is still sent, and the
    // storage's conflict is what the caller sees.
    const EmulatedReserveCase cases[] = {
        {"free LUN", kKey, false, {NoReservation()}, {"T:RDR", "T:REG", "T:RSV", "*:REG", "*:REG"},
         STATUS_SUCCESS, SRB_STATUS_SUCCESS, 0, true},
        {"already the LUN's own: no RESERVE", kKey, false, {Reservation(16, kKey)},
         {"T:RDR", "*:REG", "*:REG", "*:REG"}, STATUS_SUCCESS,
         SRB_STATUS_SUCCESS, 0, true},
        {"another host's", kKey, false, {Reservation(16, kOtherKey), Ok(), Conflict()}, {"T:RDR", "T:REG", "T:RSV"},
         STATUS_IO_DEVICE_ERROR, SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT, false},
        {"no key: no ownership", 0, false, {}, {}, STATUS_INVALID_DEVICE_STATE, SRB_STATUS_ERROR, 0, false},
        {"another reserve runs: busy", kKey, true, {}, {}, STATUS_DEVICE_BUSY, SRB_STATUS_BUSY, 0, false},
    };
    Generation(DSM_MPIO_GENERATION_0);
    for (const EmulatedReserveCase& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.key);
        Locked([&] {
            // A path still registered from the case before would not be registered again, and the
            // expected number of REG commands would be wrong.
            for (PDSM_DEVICE p : paths_) p->PathFlags &= static_cast<USHORT>(~DSM_PATH_REGISTERED);
            if (c.inProgress) group_->GroupFlags |= DSM_GROUP_RESERVE_IN_PROGRESS;
            return 0;
        });
        Answer(c.answers);
        Request r(Reserve6());
        EXPECT_EQ(EmulateReserve(ctx_, group_, &r.irp, &r.srb, &r.event), c.result);
        EXPECT_EQ(r.irp.IoStatus.Status, c.result);
        EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), c.srbStatus);
        EXPECT_EQ(r.srb.ScsiStatus, c.scsiStatus);
        std::vector<std::string> sent = Sent();
        // The registrations after the reserve go to the other paths in any order.
        for (size_t i = 1; i < sent.size(); ++i) {
            // A REG directly followed by RSV is the target's own and keeps its letter. With T:RDR,
            // T:REG, T:RSV, A:REG, C:REG, index 1 is kept and indexes 3 and 4 become "*:REG".
            const bool beforeReserve = i + 1 < sent.size() && sent[i + 1].substr(1) == ":RSV";
            if (sent[i].substr(1) == ":REG" && !beforeReserve) sent[i][0] = '*';
        }
        EXPECT_EQ(sent, Resolve(c.sent));
        EXPECT_EQ(bool(Flags() & DSM_GROUP_RESERVED), c.reserved);
        // The reserve must drop its own in-progress mark on success and on failure, but a call
        // turned away as busy must leave the mark of the one that is running.
        EXPECT_EQ(bool(Flags() & DSM_GROUP_RESERVE_IN_PROGRESS), c.inProgress);
        if (c.result == STATUS_SUCCESS) {
            // The registrations on other paths must not change the path the request is reported
            // on; it stays the one that carried the reserve.
            EXPECT_EQ(r.LeftPath(), t_);
        }
        EXPECT_TRUE(r.Signalled());
    }
}

// ---------------------------------------------------------------- REGISTER from above

TEST_F(PrTest, RegisterFromAboveReachesEveryUsablePath) {
    Generation(DSM_MPIO_GENERATION_2);
    Reset(0);
    // Answers the read that comes before the registrations; the registrations themselves run on
    // the default success.
    Answer({NoReservation()});
    Request r(PrOut(0), List(0, kKey));
    EXPECT_EQ(DispatchPersistentReservation(ctx_, group_, &r.irp, &r.srb, &r.event), STATUS_SUCCESS);
    std::vector<std::string> sent = Sent();
    // One read plus one REG for each of the three paths, the target being registered in its turn
    // and not first.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], Resolve({"T:RDR"})[0]);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 1, sent.end()),
              (std::vector<std::string>{"A:REG", "B:REG", "C:REG"}));
    for (PDSM_DEVICE p : paths_) EXPECT_TRUE(Registered(p));
    EXPECT_EQ(r.LeftPath(), paths_[2]) << "the last path registered carries the request";
    UCHAR expected[8];
    SetKey(expected, kKey);
    EXPECT_EQ(std::memcmp(group_->ReservationKey, expected, 8), 0);

    // A zero key unregisters through every path and forgets their reservations.
    Locked([&] {
        // Puts a holder in place so that the zero-key request has a reservation to forget.
        MarkPathReserved(ctx_, t_);
        return 0;
    });
    Clear();
    // The list names kKey as the current key and zero as the new one. What reaches the storage is
    // all zero, so the caller's current key is not passed on.
    Request zero(PrOut(0), List(kKey, 0));
    EXPECT_EQ(DispatchPersistentReservation(ctx_, group_, &zero.irp, &zero.srb, &zero.event), STATUS_SUCCESS);
    EXPECT_EQ(Sent(), (std::vector<std::string>{"A:REG", "B:REG", "C:REG"}));
    for (const auto& list : Lists()) EXPECT_EQ(list, std::vector<uint8_t>(24, 0));
    // The mark stays on after the request; it is what lets RegisterKey send a zero key instead of
    // refusing it.
    EXPECT_TRUE(Flags() & DSM_GROUP_KEY_REMOVAL);
    EXPECT_EQ(Holder(), "-");
    for (PDSM_DEVICE p : paths_) EXPECT_FALSE(Registered(p));
}

TEST_F(PrTest, ShortParameterListsAreRefusedUnread) {
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
    };
    const Case cases[] = {{"REGISTER", PrOut(0)}, {"REGISTER AND IGNORE", PrOut(6)}, {"RELEASE", PrOut(2)}};
    for (const Case& c : cases) {
        // 23 is the boundary, one byte short of the 24-byte parameter list.
        for (size_t length : {size_t{0}, size_t{8}, size_t{23}}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(length));
            Reset(kKey);
            Request r(c.cdb, List(kKey, kOtherKey, length));
            EXPECT_EQ(DispatchPersistentReservation(ctx_, group_, &r.irp, &r.srb, &r.event), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(SRB_STATUS(r.srb.SrbStatus), SRB_STATUS_INVALID_REQUEST);
            EXPECT_TRUE(Sent().empty());
            // A refused request must still be completed, or its sender would wait forever.
            EXPECT_TRUE(r.Signalled());
        }
    }
}

// ---------------------------------------------------------------- forwarded requests

TEST_F(PrTest, ForwardedRequestsGoDownOnePath) {
    Generation(DSM_MPIO_GENERATION_2);
    struct Case {
        const char* name;
        std::vector<UCHAR> cdb;
        std::vector<Reply> answers;
        // Only the first commands; whatever a refused reserve sends after them is held to the
        // budget alone.
        std::vector<std::string> sent;
        NTSTATUS result;
        UCHAR scsiStatus;
        bool reserved;
    };
    const Case cases[] = {
        {"reserve", PrOut(1), {Ok()}, {"T:RSV"}, STATUS_SUCCESS, 0, true},
        {"reserve refused: the storage's conflict goes up", PrOut(1), {Conflict(), Reservation(16, kOtherKey)},
         {"T:RSV", "T:RDR"}, STATUS_IO_DEVICE_ERROR, SCSISTAT_RESERVATION_CONFLICT, false},
        {"read keys", PrIn(0), {Ok()}, {"T:PRIN"}, STATUS_SUCCESS, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(kKey);
        Locked([&] {
            // With the paths already registered, no registrations mix with the forwarded command.
            for (PDSM_DEVICE p : paths_) p->PathFlags |= DSM_PATH_REGISTERED;
            return 0;
        });
        // One refusal ends the reserve: every try after it meets the same holder.
        std::vector<Reply> answers = c.answers;
        if (c.result != STATUS_SUCCESS) {
            // Supplies three answers for each further round, 120 in all. The budget is 3 * (20 +
            // 1) = 63 commands, so the script cannot run out and let a later RESERVE succeed by
            // default.
            for (int i = 0; i < 40; ++i) {
                answers.push_back(Ok());
                answers.push_back(Conflict());
                answers.push_back(Reservation(16, kOtherKey));
            }
        }
        Answer(answers);
        // A PERSISTENT RESERVE IN needs a buffer to receive data, the OUT commands a parameter
        // list holding the key.
        Request r(c.cdb, c.cdb[0] == SCSIOP_PERSISTENT_RESERVE_IN ? std::vector<UCHAR>(24, 0) : List(kKey, 0));
        EXPECT_EQ(DispatchPersistentReservation(ctx_, group_, &r.irp, &r.srb, &r.event), c.result);
        EXPECT_EQ(r.srb.ScsiStatus, c.scsiStatus);
        std::vector<std::string> sent = Sent();
        // Cuts off the retries before comparing. A sequence that is too short is left alone and
        // fails the comparison.
        if (sent.size() > c.sent.size()) sent.resize(c.sent.size());
        EXPECT_EQ(sent, Resolve(c.sent));
        // Reads the record again because the local copy may have been cut.
        EXPECT_LE(Sent().size(), size_t{3 * (DSM_PR_TRIES + 1)}) << "within the budget";
        EXPECT_EQ(bool(Flags() & DSM_GROUP_RESERVED), c.reserved);
        EXPECT_TRUE(r.Signalled());
    }
}

TEST_F(PrTest, ForwardedReadOnAReservedLunRegistersThePathsThatLackTheKey) {
    Generation(DSM_MPIO_GENERATION_2);
    Reset(kKey);
    Locked([&] {
        MarkPathReserved(ctx_, t_);
        // The target already has the key, so the expected three commands are the forwarded read
        // and the registrations of the two other paths.
        t_->PathFlags |= DSM_PATH_REGISTERED;
        return 0;
    });
    Clear();
    Request r(PrIn(0), std::vector<UCHAR>(24, 0));
    EXPECT_EQ(DispatchPersistentReservation(ctx_, group_, &r.irp, &r.srb, &r.event), STATUS_SUCCESS);
    std::vector<std::string> sent = Sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], Resolve({"T:PRIN"})[0]);
    // The order of the two other paths is left open; the flags checked next show that both were
    // reached.
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(sent[i].substr(1), ":REG");
    for (PDSM_DEVICE p : paths_) EXPECT_TRUE(Registered(p));
    EXPECT_EQ(r.LeftPath(), t_);
}

// ---------------------------------------------------------------- generations

TEST_F(PrTest, EmulatedReleaseClearsInGenerationZeroAndReleasesLater) {
    struct Case {
        ULONG generation;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {DSM_MPIO_GENERATION_0, {"T:CLR"}},
        {DSM_MPIO_GENERATION_2, {"T:PRL"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.generation);
        Generation(c.generation);
        Reset(kKey);
        Locked([&] {
            // The release needs a holder to remove; the target is also marked registered so that
            // no REG comes before the single expected command.
            MarkPathReserved(ctx_, t_);
            t_->PathFlags |= DSM_PATH_REGISTERED;
            return 0;
        });
        Clear();
        Request r(Release6());
        EXPECT_EQ(EmulateRelease(ctx_, group_, &r.irp, &r.srb, &r.event), STATUS_SUCCESS);
        EXPECT_EQ(Sent(), Resolve(c.sent));
        EXPECT_FALSE(Flags() & DSM_GROUP_RESERVED);
        EXPECT_EQ(Holder(), "-");
    }
}

// ---------------------------------------------------------------- path activation

TEST_F(PrTest, APathThatBecomesActiveRegistersTheKey) {
    struct Case {
        const char* name;
        ULONG generation;
        uint64_t key;
        bool reserved;
        bool staleCleared;
        std::vector<std::string> sent;
    };
    // An unreserved LUN gets commands only in generation 0 and only until its stale reservations
    // are cleared. There REG comes before CLR, because the storage accepts a CLEAR only from a
    // registered path. Without a key nothing is sent, even on a reserved LUN.
    const Case cases[] = {
        {"reserved LUN: the key is registered", DSM_MPIO_GENERATION_2, kKey, true, false, {"T:REG"}},
        {"generation 0, stale reservations not yet cleared", DSM_MPIO_GENERATION_0, kKey, false, false,
         {"T:REG", "T:CLR"}},
        {"generation 0, cleared before", DSM_MPIO_GENERATION_0, kKey, false, true, {}},
        {"generation 2, not reserved", DSM_MPIO_GENERATION_2, kKey, false, false, {}},
        {"no key: nothing registered or cleared", DSM_MPIO_GENERATION_0, 0, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Generation(c.generation);
        Reset(c.key);
        Locked([&] {
            for (PDSM_DEVICE p : paths_) p->PathFlags &= static_cast<USHORT>(~DSM_PATH_REGISTERED);
            if (c.reserved) group_->GroupFlags |= DSM_GROUP_RESERVED;
            if (c.staleCleared) {
                group_->GroupFlags |= DSM_GROUP_STALE_CLEARED;
            } else {
                // Reset leaves this mark alone, so a value set by an earlier case has to be taken
                // off here.
                group_->GroupFlags &= static_cast<UCHAR>(~DSM_GROUP_STALE_CLEARED);
            }
            return 0;
        });
        Clear();
        // The path is reported active in every case, also when there was nothing to send.
        EXPECT_TRUE(DsmIsPathActive(ctx_, nullptr, t_));
        EXPECT_EQ(Sent(), Resolve(c.sent));
        // True only when REG was the sole command. After REG and CLR the path counts as
        // unregistered again, since CLEAR removes the registrations along with the reservation.
        EXPECT_EQ(Registered(t_), c.key != 0 && !c.sent.empty() && c.sent.size() == 1);
    }
}

}  // namespace
}  // namespace resv_test
