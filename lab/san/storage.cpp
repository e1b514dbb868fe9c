/*
 * Answers SCSI commands for simulated LUNs. StorageSystem::Execute finds the opcode in a table,
 * asks LogicalUnit::Admit whether a unit attention, the port group's access state or a reservation
 * ends the command, and otherwise runs the row's handler. A LUN guards its blocks with one mutex
 * and its attentions and reservations with another, while a system guards its group states with
 * its own. Changing a group's state queues an attention on the LUNs, which each nexus collects
 * with a later command.
 */
#include "lab/san/storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "lab/san/vendor_inquiry.h"

namespace lab {

namespace scsi {
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(SENSE_BUFFER_SIZE, 0);
    s[0] = 0x70;                              // current error, fixed format
    s[2] = key & 0x0F;
    // Counts the bytes that follow byte 7, hence the 8 taken off: 18 - 8 = 10.
    s[7] = SENSE_BUFFER_SIZE - 8;              // additional sense length
    s[12] = asc;
    s[13] = ascq;
    return s;
}
}  // namespace scsi

// ---------------------------------------------------------------- access states

namespace {
struct StateName {
    uint8_t state;
    const char* name;
};
// Serves both directions. A state left out here has no name, and ParseAccessState then refuses its
// number too.
constexpr StateName kStateNames[] = {
    {kActiveOptimized, "optimized"}, {kActiveNonOptimized, "non-optimized"}, {kStandby, "standby"},
    {kUnavailable, "unavailable"},   {kOffline, "offline"},                   {kTransitioning, "transitioning"},
};
}  // namespace

std::string AccessStateName(uint8_t state) {
    for (const StateName& s : kStateNames)
        if (s.state == state) return s.name;
    return "";
}

// Names match exactly, case included; anything else has to be a number whose value is in the
// table.
std::optional<uint8_t> ParseAccessState(std::string_view text) {
    for (const StateName& s : kStateNames)
        if (text == s.name) return s.state;
    // A number, decimal or 0x-hexadecimal, that names a state.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // A bare "0x" is too short to count as hexadecimal, so it is read as decimal and fails at the
    // 'x'.
    const std::string_view digits = hex ? text.substr(2) : text;
    // Three digits are enough for 255 and keep the value at 0xFFF or below, so the sum cannot
    // overflow before the range check.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        const int d = c >= '0' && c <= '9' ? c - '0'
                      : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
        if (d < 0) return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<unsigned>(d);
    }
    if (value > 0xFF || AccessStateName(static_cast<uint8_t>(value)).empty()) return std::nullopt;
    return static_cast<uint8_t>(value);
}

namespace {

// The four characters of INQUIRY's product revision: the release's digits
// and letters, dots left out, space-padded ("7.3.1" -> "731 ").
std::string Revision(const std::string& release) {
    std::string r;
    // Characters past the fourth are dropped: "9.10.1P2" gives "9101", so releases that differ
    // only later share a revision.
    for (char c : release)
        if (c != '.' && c != ' ' && r.size() < 4) r += c;
    r.resize(4, ' ');
    return r;
}

// 64-bit FNV-1a, to give each LUN a stable, distinct NAA identifier.
uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    // Unsigned, so that a byte above 0x7F is not sign-extended into the upper bits of the hash. A
    // changed hash would give every LUN a new identity.
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Writes a four-byte header and then the identifier. The length field is a single byte, so the
// identifier has to stay within 255 bytes.
void AppendDesignator(std::vector<uint8_t>& out, uint8_t byte0, uint8_t byte1, const std::vector<uint8_t>& id) {
    out.push_back(byte0);
    out.push_back(byte1);
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(id.size()));
    out.insert(out.end(), id.begin(), id.end());
}

}  // namespace

// ---------------------------------------------------------------- LogicalUnit

LogicalUnit::LogicalUnit(LunConfig config, StorageSystem* owner) : config_(std::move(config)), owner_(owner) {
    // Write divides by the block size to find each block's address.
    if (config_.blockSize == 0) throw std::invalid_argument("LUN block size must not be 0");
}

// Storage is sparse: a block that was never written has no map entry and reads as zeros. The
// caller checks the range; zero blocks give an empty result.
std::vector<uint8_t> LogicalUnit::Read(uint64_t lba, uint32_t blocks) const {
    const size_t bs = config_.blockSize;
    std::vector<uint8_t> out(static_cast<size_t>(blocks) * bs, 0);
    std::lock_guard lock(mutex_);
    // Visits only the written blocks in range. Reading 4 blocks of 512 bytes from LBA 10 with just
    // block 12 stored copies it to offset (12 - 10) * 512 = 1024.
    for (auto it = blocks_.lower_bound(lba); it != blocks_.end() && it->first < lba + blocks; ++it)
        std::memcpy(out.data() + (it->first - lba) * bs, it->second.data(), bs);
    return out;
}

void LogicalUnit::Write(uint64_t lba, std::span<const uint8_t> data) {
    const size_t bs = config_.blockSize;
    // Held for the whole transfer, so a concurrent Read sees all of this write or none of it.
    std::lock_guard lock(mutex_);
    // Only whole blocks are stored; a shorter tail would be dropped. ReadWrite passes exact
    // multiples of the block size.
    for (size_t i = 0; i + bs <= data.size(); i += bs)
        blocks_[lba + i / bs].assign(data.begin() + static_cast<ptrdiff_t>(i), data.begin() + static_cast<ptrdiff_t>(i + bs));
}

// Counts distinct addresses: overwriting a block adds nothing, while a block written with zeros
// does count.
size_t LogicalUnit::WrittenBlocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

void LogicalUnit::AddNexus(const ItNexus& nexus) {
    std::lock_guard lock(stateMutex_);
    // Having an entry, even with an empty queue, is what makes a nexus known to RaiseUnitAttention
    // and Reset. Adding a known nexus again keeps its queue.
    attentions_.try_emplace(nexus);
}

std::vector<ItNexus> LogicalUnit::Nexuses() const {
    std::lock_guard lock(stateMutex_);
    std::vector<ItNexus> out;
    for (const auto& [nexus, queue] : attentions_) out.push_back(nexus);
    return out;
}

// Takes no lock itself: callers hold stateMutex_. A code that is already waiting is not queued
// twice, so two bus resets in a row are reported once. The code packs ASC and ASCQ, so 29/03
// becomes 0x2903.
void LogicalUnit::QueueAttention(const ItNexus& nexus, uint16_t code) {
    auto& queue = attentions_[nexus];
    if (std::find(queue.begin(), queue.end(), code) == queue.end()) queue.push_back(code);
}

// Returns the answer that ends the command, or nullopt when it may run. The order matters: a
// pending attention comes before the access state refusal, and that before a reservation conflict,
// so a host hears of a change before it meets the consequences.
std::optional<ScsiReply> LogicalUnit::Admit(const ItNexus& nexus, bool reportsAttention,
                                            std::optional<ScsiReply> refusal, ReservationAccess access) {
    std::lock_guard lock(stateMutex_);
    auto& queue = attentions_[nexus];  // a nexus that sends a command is one of the LUN's
    if (reportsAttention && !queue.empty()) {
        // One attention per command, oldest first. The command itself is not run, so the host has
        // to send it again.
        const uint16_t code = queue.front();
        queue.pop_front();
        return CheckCondition(SCSI_SENSE_UNIT_ATTENTION, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code));
    }
    if (refusal) return refusal;
    if (Conflicts(reservations_, nexus, access)) return ReservationConflict();
    return std::nullopt;
}

// Runs the rule and queues its attentions under one hold of the lock, so no other command sees the
// reservations changed but the attentions still missing. The rule should work on the state it is
// given, not call LUN methods that take the same lock.
ScsiReply LogicalUnit::ApplyReservationRule(const std::function<RuleResult(ReservationState&)>& rule) {
    std::lock_guard lock(stateMutex_);
    RuleResult result = rule(reservations_);
    for (const UnitAttention& ua : result.attentions)
        QueueAttention(ua.nexus, static_cast<uint16_t>(ua.asc << 8 | ua.ascq));
    // A member of a local is not moved implicitly on return; without std::move the reply would be
    // copied.
    return std::move(result.reply);
}

// Returns a copy, so the caller can inspect it without the lock while commands go on changing the
// original.
ReservationState LogicalUnit::Reservations() const {
    std::lock_guard lock(stateMutex_);
    return reservations_;
}

void LogicalUnit::RaiseUnitAttention(uint8_t asc, uint8_t ascq) {
    std::lock_guard lock(stateMutex_);
    for (auto& [nexus, queue] : attentions_) QueueAttention(nexus, static_cast<uint16_t>(asc << 8 | ascq));
}

// Looks without consuming: the queue stays as it is, and an unknown nexus gives an empty list
// instead of being added.
std::vector<uint16_t> LogicalUnit::PendingAttentions(const ItNexus& nexus) const {
    std::lock_guard lock(stateMutex_);
    auto it = attentions_.find(nexus);
    return it == attentions_.end() ? std::vector<uint16_t>{} : std::vector<uint16_t>(it->second.begin(), it->second.end());
}

void LogicalUnit::Reset(uint8_t ascq) {
    std::lock_guard lock(stateMutex_);
    // Only the RESERVE(6) holder goes; registrations, the persistent reservation and the
    // generation stay. Attentions already waiting are kept, and the reset's code joins behind
    // them.
    reservations_.reserved.reset();
    for (auto& [nexus, queue] : attentions_) QueueAttention(nexus, static_cast<uint16_t>(SCSI_ADSENSE_BUS_RESET << 8 | ascq));
}

// ---------------------------------------------------------------- the command table

// Which access states of the port's group let a command run.
enum class AluaAccess : uint8_t {
    Any,      // every state: the commands that describe the LUN and its groups
    Standby,  // active and standby: the reservation commands
    Active,   // active/optimized and active/non-optimized only
};

// One row per operation code. Execute enforces cdbLength as a minimum before it calls the handler,
// which is why handlers index the CDB without checking its size; a new row needs a length that
// covers every byte its handler reads.
struct StorageSystem::Command {
    uint8_t opcode;
    uint8_t cdbLength;
    bool reportsAttention;  // a pending unit attention ends it
    AluaAccess alua;
    ReservationAccess reservation;
    ScsiReply (StorageSystem::*handler)(const Call&);
};

// Ordered by operation code. INQUIRY never reports a unit attention; the
// reservation commands check the reservations themselves.
const StorageSystem::Command StorageSystem::kCommands[] = {
    {SCSIOP_TEST_UNIT_READY, 6, true, AluaAccess::Active, ReservationAccess::Other, &StorageSystem::TestUnitReady},
    {SCSIOP_READ6, 6, true, AluaAccess::Active, ReservationAccess::Read, &StorageSystem::ReadWrite},
    {SCSIOP_WRITE6, 6, true, AluaAccess::Active, ReservationAccess::Write, &StorageSystem::ReadWrite},
    {SCSIOP_INQUIRY, 6, false, AluaAccess::Any, ReservationAccess::Free, &StorageSystem::Inquiry},
    {SCSIOP_RESERVE_UNIT, 6, true, AluaAccess::Active, ReservationAccess::Free, &StorageSystem::Reserve6},
    {SCSIOP_RELEASE_UNIT, 6, true, AluaAccess::Active, ReservationAccess::Free, &StorageSystem::Release6},
    {SCSIOP_READ_CAPACITY, 10, true, AluaAccess::Active, ReservationAccess::Other, &StorageSystem::ReadCapacity10},
    {SCSIOP_READ, 10, true, AluaAccess::Active, ReservationAccess::Read, &StorageSystem::ReadWrite},
    {SCSIOP_WRITE, 10, true, AluaAccess::Active, ReservationAccess::Write, &StorageSystem::ReadWrite},
    {SCSIOP_PERSISTENT_RESERVE_IN, 10, true, AluaAccess::Standby, ReservationAccess::Free,
     &StorageSystem::PersistentReserveIn},
    {SCSIOP_PERSISTENT_RESERVE_OUT, 10, true, AluaAccess::Standby, ReservationAccess::Free,
     &StorageSystem::PersistentReserveOut},
    {SCSIOP_READ16, 16, true, AluaAccess::Active, ReservationAccess::Read, &StorageSystem::ReadWrite},
    {SCSIOP_WRITE16, 16, true, AluaAccess::Active, ReservationAccess::Write, &StorageSystem::ReadWrite},
    {SCSIOP_SERVICE_ACTION_IN16, 16, true, AluaAccess::Active, ReservationAccess::Other,
     &StorageSystem::ServiceActionIn16},
    {SCSIOP_MAINTENANCE_IN, 12, true, AluaAccess::Any, ReservationAccess::Free, &StorageSystem::MaintenanceIn},
    {SCSIOP_READ12, 12, true, AluaAccess::Active, ReservationAccess::Read, &StorageSystem::ReadWrite},
    {SCSIOP_WRITE12, 12, true, AluaAccess::Active, ReservationAccess::Write, &StorageSystem::ReadWrite},
    {kVendorInquiry, 10, true, AluaAccess::Any, ReservationAccess::Free, &StorageSystem::VendorInquiry},
};

// ---------------------------------------------------------------- StorageSystem

StorageSystem::StorageSystem(StorageSystemConfig config) : config_(std::move(config)) {
    // config_ keeps the starting states and groupStates_ the current ones. Every configured group
    // gets an entry here, which the at() lookups in Groups and GroupDescriptors depend on.
    for (const auto& g : config_.groups) groupStates_[g.id] = g.state;
}

// The pointer leads into config_.ports, so it holds only while that vector is left unchanged;
// paths keep it for their lifetime.
const TargetPortConfig* StorageSystem::FindPort(const std::string& name) const {
    for (const auto& p : config_.ports)
        if (p.name == name) return &p;
    return nullptr;
}

uint8_t StorageSystem::GroupState(uint16_t group) const {
    std::lock_guard lock(mutex_);
    auto it = groupStates_.find(group);
    // A group nobody configured counts as unavailable, so under ALUA its ports refuse most
    // commands instead of serving them.
    return it == groupStates_.end() ? kUnavailable : it->second;
}

// Returns the state before the call, or nullopt for an unknown group. Setting the state a group
// already has raises no attention and does not mark it as changed.
std::optional<uint8_t> StorageSystem::SetGroupState(uint16_t group, uint8_t state) {
    uint8_t previous = 0;
    {
        // Released at the end of this block, before the LUNs take their own locks, so the system's
        // lock and a LUN's are not held together.
        std::lock_guard lock(mutex_);
        auto it = groupStates_.find(group);
        if (it == groupStates_.end()) return std::nullopt;
        previous = it->second;
        if (previous == state) return previous;  // no transition, nothing to announce
        it->second = state;
        // Readers test for the key with count(), not for the value, so storing false would still
        // report a change.
        groupChanged_[group] = true;
    }
    // The new state first, then the announcement: a host that hears of the
    // change reads the new state.
    for (LogicalUnit* lun : luns_) lun->RaiseUnitAttention(SCSI_ADSENSE_PARAMETERS_CHANGED, kAscqAccessStateChanged);
    // MaintenanceIn lists both partners' groups for a LUN, so hosts using the partner's LUNs also
    // have a report that is now out of date.
    if (partner_)
        for (LogicalUnit* lun : partner_->luns_)
            lun->RaiseUnitAttention(SCSI_ADSENSE_PARAMETERS_CHANGED, kAscqAccessStateChanged);
    return previous;
}

std::vector<TargetPortGroupStatus> StorageSystem::Groups() const {
    std::vector<TargetPortGroupStatus> out;
    std::lock_guard lock(mutex_);
    for (const auto& g : config_.groups) {
        // Copied under the lock together with the change mark, so the two agree with each other.
        TargetPortGroupStatus status{g.id, groupStates_.at(g.id), groupChanged_.count(g.id) != 0, {}};
        for (const auto& p : config_.ports)
            if (p.group == g.id) status.ports.push_back(p.name);
        out.push_back(std::move(status));
    }
    return out;
}

// Works out the refusal the port's group calls for, without sending it: Admit may still answer
// with a unit attention first. Without ALUA the group state has no effect.
std::optional<ScsiReply> StorageSystem::AccessRefusal(const TargetPortConfig& port, const Command& command) const {
    if (!config_.alua || command.alua == AluaAccess::Any) return std::nullopt;
    switch (GroupState(port.group)) {
        case kActiveOptimized:
        case kActiveNonOptimized: return std::nullopt;
        case kStandby:
            // Reservation commands pass in standby, but not in the unavailable, offline or
            // transitioning states below.
            if (command.alua == AluaAccess::Standby) return std::nullopt;
            return CheckCondition(SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, kAscqNotReadyStandby);
        case kUnavailable: return CheckCondition(SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, kAscqNotReadyUnavailable);
        case kOffline: return CheckCondition(SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, kAscqNotReadyOffline);
        default: return CheckCondition(SCSI_SENSE_NOT_READY, SCSI_ADSENSE_LUN_NOT_READY, kAscqNotReadyTransition);
    }
}

ScsiReply StorageSystem::Execute(const ItNexus& nexus, const TargetPortConfig& port, LogicalUnit& lun,
                                 const ScsiRequest& request) {
    const auto& cdb = request.cdb;
    // Refused before Admit, as is a CDB that is too short, so a malformed request does not use up
    // a pending unit attention.
    if (cdb.empty()) return IllegalRequest(SCSI_ADSENSE_ILLEGAL_COMMAND);
    const Command* command = nullptr;
    // The scan runs to the end of the table, so operation codes must be unique: of two equal ones
    // the later row would win.
    for (const Command& c : kCommands)
        if (c.opcode == cdb[0]) command = &c;
    if (!command) {
        // A command the target does not know still reports a pending unit attention first.
        if (auto answer = lun.Admit(nexus, true, std::nullopt, ReservationAccess::Free)) return *answer;
        return IllegalRequest(SCSI_ADSENSE_ILLEGAL_COMMAND);
    }
    if (cdb.size() < command->cdbLength) return IllegalRequest(SCSI_ADSENSE_INVALID_CDB);
    // The refusal is worked out before Admit takes the LUN's lock, because reading the group state
    // needs the system's lock.
    if (auto answer = lun.Admit(nexus, command->reportsAttention, AccessRefusal(port, *command), command->reservation))
        return *answer;
    ScsiReply r = (this->*command->handler)(Call{nexus, port, lun, request});
    // Data in never exceeds the initiator's room.
    if (r.data.size() > request.dataInLength) r.data.resize(request.dataInLength);
    return r;
}

// ---------------------------------------------------------------- handlers

ScsiReply StorageSystem::TestUnitReady(const Call&) { return {}; }

// Decodes the four CDB sizes into one address and count, then applies the same checks to all.
// Nothing is stored unless every check passes.
ScsiReply StorageSystem::ReadWrite(const Call& call) {
    const auto& cdb = call.request.cdb;
    const uint8_t op = cdb[0];
    uint64_t lba = 0;
    uint32_t blocks = 0;
    switch (op) {
        case SCSIOP_READ6:
        case SCSIOP_WRITE6:
            // A 21-bit address: the low five bits of byte 1 lie above bytes 2 and 3. With 0x01 in
            // byte 1 and 0x0010 after it, the LBA is 0x10010.
            lba = static_cast<uint64_t>(cdb[1] & 0x1F) << 16 | CdbGetBe16(&cdb[2]);
            blocks = cdb[4] ? cdb[4] : 256;  // 0 means 256 blocks in the 6-byte form
            break;
        case SCSIOP_READ:
        case SCSIOP_WRITE:
            lba = CdbGetBe32(&cdb[2]);
            // Zero here really means no blocks, unlike in the 6-byte form; such a command succeeds
            // and moves no data.
            blocks = CdbGetBe16(&cdb[7]);
            break;
        case SCSIOP_READ12:
        case SCSIOP_WRITE12:
            lba = CdbGetBe32(&cdb[2]);
            blocks = CdbGetBe32(&cdb[6]);
            break;
        default:  // the 16-byte forms
            lba = CdbGetBe64(&cdb[2]);
            blocks = CdbGetBe32(&cdb[10]);
            break;
    }
    const bool read = op == SCSIOP_READ6 || op == SCSIOP_READ || op == SCSIOP_READ12 || op == SCSIOP_READ16;
    LogicalUnit& lun = call.lun;
    const uint64_t count = lun.blockCount();
    // Subtracting instead of adding keeps a huge LBA from wrapping round. With 100 blocks, LBA 98
    // and a count of 3 fails because 3 > 2, while LBA 100 with a count of 0 passes.
    if (lba > count || blocks > count - lba) return IllegalRequest(SCSI_ADSENSE_ILLEGAL_BLOCK);
    // Widened before multiplying: 0x800000 blocks of 512 bytes make 2^32 bytes, which 32 bits
    // cannot hold.
    const uint64_t bytes = static_cast<uint64_t>(blocks) * lun.blockSize();
    if (read) {
        // The target sends no more than the initiator has room for; a
        // transfer that does not fit is refused rather than cut short.
        if (bytes > call.request.dataInLength) return IllegalRequest(SCSI_ADSENSE_INVALID_CDB);
        ScsiReply r;
        r.data = lun.Read(lba, blocks);
        return r;
    }
    if (bytes > call.request.dataOut.size()) return IllegalRequest(SCSI_ADSENSE_PARAMETER_LIST_LENGTH);
    // Cut to the length the CDB asks for; any surplus the initiator supplied is ignored.
    lun.Write(lba, std::span<const uint8_t>(call.request.dataOut.data(), static_cast<size_t>(bytes)));
    return {};
}

ScsiReply StorageSystem::ReadCapacity10(const Call& call) {
    std::vector<uint8_t> d(8, 0);
    const uint64_t last = call.lun.blockCount() - 1;
    // An address too large for the field is reported as 0xFFFFFFFF, which tells the host to ask
    // with READ CAPACITY(16).
    CdbPutBe32(&d[0], last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<ULONG>(last));  // last LBA
    CdbPutBe32(&d[4], call.lun.blockSize());                                           // block length
    // This CDB carries no allocation length, so the full eight bytes are offered.
    return DataIn(std::move(d), 8);
}

ScsiReply StorageSystem::ServiceActionIn16(const Call& call) {
    const auto& cdb = call.request.cdb;
    // The operation code is shared by several service actions; the low five bits of byte 1 select
    // one, and only this one is answered.
    if ((cdb[1] & 0x1F) != SERVICE_ACTION_READ_CAPACITY16) return IllegalRequest(SCSI_ADSENSE_INVALID_CDB);
    std::vector<uint8_t> d(32, 0);
    CdbPutBe64(&d[0], call.lun.blockCount() - 1);  // last LBA
    CdbPutBe32(&d[8], call.lun.blockSize());       // block length
    return DataIn(std::move(d), CdbGetBe32(&cdb[10]));
}

ScsiReply StorageSystem::Inquiry(const Call& call) {
    const auto& cdb = call.request.cdb;
    const TargetPortConfig& port = call.port;
    LogicalUnit& lun = call.lun;
    const bool evpd = cdb[1] & 0x01;
    const uint8_t page = cdb[2];
    const size_t allocation = CdbGetBe16(&cdb[3]);
    std::vector<uint8_t> d;
    if (!evpd) {
        // A page code means something only with EVPD set, so one without it is an error.
        if (page != 0) return IllegalRequest(SCSI_ADSENSE_INVALID_CDB);
        d.assign(96, 0);
        d[0] = 0x00;                      // connected direct-access block device
        d[2] = 0x05;                      // SPC-3
        d[3] = 0x12;                      // HiSup, response data format 2
        // Counts the bytes after byte 4: 96 - 5 = 91.
        d[4] = static_cast<uint8_t>(d.size() - 5);
        d[5] = config_.alua ? 0x10 : 0x00;  // TPGS 01b: implicit asymmetric access only
        d[7] = 0x02;                      // CmdQue
        // These fields have fixed widths and no terminator, so each literal is padded with spaces
        // to exactly the length copied.
        std::memcpy(&d[8], "KORVEL  ", 8);
        std::memcpy(&d[16], "LUN             ", 16);
        std::memcpy(&d[32], Revision(config_.release).data(), 4);
        return DataIn(std::move(d), allocation);
    }
    switch (page) {
        case 0x00:
            // The 3 is the number of page codes after it; a page added to this switch needs its
            // code here and a higher count.
            d = {0x00, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
            break;
        case 0x80:
            d = {0x00, 0x80, 0x00, 0x00};
            CdbPutBe16(&d[2], static_cast<ULONG>(lun.serial().size()));
            // resize + copy rather than insert: GCC 12 at -O2 misreads the insert as out of bounds
            d.resize(4 + lun.serial().size());
            std::memcpy(d.data() + 4, lun.serial().data(), lun.serial().size());
            break;
        case 0x83: {
            d = {0x00, 0x83, 0x00, 0x00};
            // Logical unit: a vendor-based name and a locally assigned NAA name.
            std::string t10 = "KORVEL  " + lun.serial();
            AppendDesignator(d, 0x02, 0x01, std::vector<uint8_t>(t10.begin(), t10.end()));
            std::vector<uint8_t> naa(8);
            // The top digit 3 marks the NAA format, and the shift clears room for it, leaving 60
            // bits of hash. Hashing the owner's name, not this system's, gives the same identifier
            // through either partner, so a host can see that the paths lead to one LUN; equal
            // serials on different owners still hash different text.
            CdbPutBe64(naa.data(), 0x3000000000000000ull | (Fnv1a(lun.owner() ? lun.owner()->name() + ":" + lun.serial() : lun.serial()) >> 4));
            AppendDesignator(d, 0x01, 0x03, naa);
            // Target port: its name, its relative identifier and, with ALUA, its group.
            const uint8_t proto = port.protocol == PortProtocol::Iscsi ? 0x5 : 0x0;
            if (port.protocol == PortProtocol::Fcp) {
                std::vector<uint8_t> wwpn(8);
                CdbPutBe64(wwpn.data(), port.wwpn);
                AppendDesignator(d, static_cast<uint8_t>(proto << 4 | 0x01), 0x93, wwpn);  // PIV, target port, NAA
            } else {
                char tag[16];
                std::snprintf(tag, sizeof tag, ",t,0x%04x", port.portalGroupTag);
                std::string name = config_.iqn + tag;
                std::vector<uint8_t> v(name.begin(), name.end());
                // The name ends in a zero byte and is padded to a multiple of four: 25 characters
                // become 26 with the terminator, then 28.
                v.push_back(0);
                while (v.size() % 4) v.push_back(0);
                AppendDesignator(d, static_cast<uint8_t>(proto << 4 | 0x03), 0x98, v);  // PIV, target port, SCSI name
            }
            std::vector<uint8_t> rel(4, 0);
            CdbPutBe16(&rel[2], port.relativeId);
            AppendDesignator(d, static_cast<uint8_t>(proto << 4 | 0x01), 0x94, rel);  // relative target port
            // This identifier lets a host match the path it asked through with an entry in the
            // REPORT TARGET PORT GROUPS data.
            if (config_.alua) {
                std::vector<uint8_t> grp(4, 0);
                CdbPutBe16(&grp[2], port.group);
                AppendDesignator(d, 0x01, 0x15, grp);  // target port group
            }
            // Filled in last, when all designators are in place; the four header bytes are not
            // counted.
            CdbPutBe16(&d[2], static_cast<ULONG>(d.size() - 4));
            break;
        }
        default: return IllegalRequest(SCSI_ADSENSE_INVALID_CDB);
    }
    return DataIn(std::move(d), allocation);
}

// Each group takes 8 bytes plus 4 per port, so one with two ports takes 16. It locks only its own
// system, and MaintenanceIn calls it for one partner after the other, so two systems' locks are
// never held together here.
std::vector<uint8_t> StorageSystem::GroupDescriptors() const {
    std::vector<uint8_t> out;
    std::lock_guard lock(mutex_);
    for (const auto& g : config_.groups) {
        std::vector<uint16_t> ports;
        for (const auto& p : config_.ports)
            if (p.group == g.id) ports.push_back(p.relativeId);
        uint8_t head[8] = {};
        head[0] = groupStates_.at(g.id) & 0x0F;  // asymmetric access state
        head[1] = 0x0F;  // supports unavailable, standby, non-optimized and optimized
        CdbPutBe16(&head[2], g.id);
        head[5] = groupChanged_.count(g.id) ? 0x02 : 0x00;  // status: altered by an implicit transition
        head[7] = static_cast<uint8_t>(ports.size());
        out.insert(out.end(), head, head + 8);
        for (uint16_t rel : ports) {
            uint8_t p[4] = {};
            CdbPutBe16(&p[2], rel);  // relative target port identifier
            out.insert(out.end(), p, p + 4);
        }
    }
    return out;
}

// REPORT TARGET PORT GROUPS: the groups that reach the LUN, those of the
// system that owns it and of its cluster partner, which presents the same LUN.
ScsiReply StorageSystem::MaintenanceIn(const Call& call) {
    const auto& cdb = call.request.cdb;
    if ((cdb[1] & 0x1F) != SERVICE_ACTION_REPORT_TARGET_PORT_GROUPS || !config_.alua)
        return IllegalRequest(SCSI_ADSENSE_INVALID_CDB);
    const size_t allocation = CdbGetBe32(&cdb[6]);
    // Starting from the owner puts the groups in the same order whichever partner is asked. A LUN
    // without an owner is described by the system that got the command.
    const StorageSystem* owner = call.lun.owner() ? call.lun.owner() : this;
    std::vector<uint8_t> d(4, 0);
    auto own = owner->GroupDescriptors();
    d.insert(d.end(), own.begin(), own.end());
    if (owner->partner()) {
        auto other = owner->partner()->GroupDescriptors();
        d.insert(d.end(), other.begin(), other.end());
    }
    // Gives the length of the full list even if the data is cut afterwards, so a host with a small
    // buffer learns how much to ask for. Two systems with one two-port group each give 32.
    CdbPutBe32(&d[0], static_cast<ULONG>(d.size() - 4));  // return data length
    return DataIn(std::move(d), allocation);
}

// The table lets this command past Admit's reservation check, so the rule itself decides on a
// conflict, under the LUN's lock. The lab:: prefix is needed because the plain name would find
// this member function.
ScsiReply StorageSystem::Reserve6(const Call& call) {
    return call.lun.ApplyReservationRule(
        [&](ReservationState& s) { return lab::Reserve6(s, call.nexus, call.request.cdb); });
}

ScsiReply StorageSystem::Release6(const Call& call) {
    return call.lun.ApplyReservationRule(
        [&](ReservationState& s) { return lab::Release6(s, call.nexus, call.request.cdb); });
}

// Changes nothing, yet runs under the lock so that the keys and generation it reports belong to
// the same moment.
ScsiReply StorageSystem::PersistentReserveIn(const Call& call) {
    return call.lun.ApplyReservationRule(
        [&](ReservationState& s) { return lab::PersistentReserveIn(s, call.nexus, call.request.cdb); });
}

ScsiReply StorageSystem::PersistentReserveOut(const Call& call) {
    return call.lun.ApplyReservationRule([&](ReservationState& s) {
        return lab::PersistentReserveOut(s, call.nexus, call.request.cdb, call.request.dataOut);
    });
}

ScsiReply StorageSystem::VendorInquiry(const Call& call) {
    // A path through the partner of the LUN's owner is a proxy path.
    const bool proxy = call.lun.owner() && call.lun.owner() != this;
    // The owner's configuration goes along only for a proxy path and is null otherwise; a LUN
    // without an owner counts as directly reached.
    return lab::VendorInquiry({config_, call.port, call.lun.config(), proxy, proxy ? &call.lun.owner()->config() : nullptr},
                              call.request.cdb);
}

}  // namespace lab
