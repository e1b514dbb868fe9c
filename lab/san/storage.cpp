#include "lab/san/storage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace lab {

namespace scsi {
std::vector<uint8_t> FixedSense(uint8_t key, uint8_t asc, uint8_t ascq) {
    std::vector<uint8_t> s(kFixedSenseLength, 0);
    s[0] = 0x70;                              // current error, fixed format
    s[2] = key & 0x0F;
    s[7] = kFixedSenseLength - 8;             // additional sense length
    s[12] = asc;
    s[13] = ascq;
    return s;
}
}  // namespace scsi

namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }
void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t* p, uint32_t v) {
    PutBe16(p, static_cast<uint16_t>(v >> 16));
    PutBe16(p + 2, static_cast<uint16_t>(v));
}
void PutBe64(uint8_t* p, uint64_t v) {
    PutBe32(p, static_cast<uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(v));
}

ScsiReply Check(uint8_t key, uint8_t asc, uint8_t ascq = 0) {
    ScsiReply r;
    r.status = scsi::kCheckCondition;
    r.sense = scsi::FixedSense(key, asc, ascq);
    return r;
}
ScsiReply IllegalRequest(uint8_t asc) { return Check(scsi::kIllegalRequest, asc); }

// Data in, cut to the command's allocation length.
ScsiReply DataIn(std::vector<uint8_t> data, size_t allocation) {
    ScsiReply r;
    data.resize(std::min(data.size(), allocation));
    r.data = std::move(data);
    return r;
}

// CDB length by operation code group.
size_t CdbLength(uint8_t opcode) {
    switch (opcode >> 5) {
        case 0: return 6;
        case 1:
        case 2: return 10;
        case 4: return 16;
        case 5: return 12;
        default: return 0;  // vendor-specific or reserved: any length
    }
}

// The four characters of INQUIRY's product revision: the release's digits
// and letters, dots left out, space-padded ("7.3.1" -> "731 ").
std::string Revision(const std::string& release) {
    std::string r;
    for (char c : release)
        if (c != '.' && c != ' ' && r.size() < 4) r += c;
    r.resize(4, ' ');
    return r;
}

// 64-bit FNV-1a, to give each LUN a stable, distinct NAA identifier.
uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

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
    if (config_.blockSize == 0) throw std::invalid_argument("LUN block size must not be 0");
}

std::vector<uint8_t> LogicalUnit::Read(uint64_t lba, uint32_t blocks) const {
    const size_t bs = config_.blockSize;
    std::vector<uint8_t> out(static_cast<size_t>(blocks) * bs, 0);
    std::lock_guard lock(mutex_);
    for (auto it = blocks_.lower_bound(lba); it != blocks_.end() && it->first < lba + blocks; ++it)
        std::memcpy(out.data() + (it->first - lba) * bs, it->second.data(), bs);
    return out;
}

void LogicalUnit::Write(uint64_t lba, std::span<const uint8_t> data) {
    const size_t bs = config_.blockSize;
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i + bs <= data.size(); i += bs)
        blocks_[lba + i / bs].assign(data.begin() + static_cast<ptrdiff_t>(i), data.begin() + static_cast<ptrdiff_t>(i + bs));
}

size_t LogicalUnit::WrittenBlocks() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}

// ---------------------------------------------------------------- StorageSystem

StorageSystem::StorageSystem(StorageSystemConfig config) : config_(std::move(config)) {
    for (const auto& g : config_.groups) groupStates_[g.id] = g.state;
}

const TargetPortConfig* StorageSystem::FindPort(const std::string& name) const {
    for (const auto& p : config_.ports)
        if (p.name == name) return &p;
    return nullptr;
}

uint8_t StorageSystem::GroupState(uint16_t group) const {
    std::lock_guard lock(mutex_);
    auto it = groupStates_.find(group);
    return it == groupStates_.end() ? kUnavailable : it->second;
}

bool StorageSystem::SetGroupState(uint16_t group, uint8_t state) {
    std::lock_guard lock(mutex_);
    auto it = groupStates_.find(group);
    if (it == groupStates_.end()) return false;
    it->second = state;
    return true;
}

ScsiReply StorageSystem::Execute(const TargetPortConfig& port, LogicalUnit& lun, const ScsiRequest& request) {
    const auto& cdb = request.cdb;
    if (cdb.empty()) return IllegalRequest(scsi::kAscInvalidOpcode);
    const uint8_t op = cdb[0];
    if (cdb.size() < CdbLength(op)) return IllegalRequest(scsi::kAscInvalidFieldInCdb);

    // READ and WRITE in their four sizes.
    uint64_t lba = 0;
    uint32_t blocks = 0;
    bool read = false, write = false;
    switch (op) {
        case scsi::kRead6:
        case scsi::kWrite6:
            lba = static_cast<uint64_t>(cdb[1] & 0x1F) << 16 | Be16(&cdb[2]);
            blocks = cdb[4] ? cdb[4] : 256;  // 0 means 256 blocks in the 6-byte form
            break;
        case scsi::kRead10:
        case scsi::kWrite10:
            lba = Be32(&cdb[2]);
            blocks = Be16(&cdb[7]);
            break;
        case scsi::kRead12:
        case scsi::kWrite12:
            lba = Be32(&cdb[2]);
            blocks = Be32(&cdb[6]);
            break;
        case scsi::kRead16:
        case scsi::kWrite16:
            lba = Be64(&cdb[2]);
            blocks = Be32(&cdb[10]);
            break;
        default: break;
    }
    read = op == scsi::kRead6 || op == scsi::kRead10 || op == scsi::kRead12 || op == scsi::kRead16;
    write = op == scsi::kWrite6 || op == scsi::kWrite10 || op == scsi::kWrite12 || op == scsi::kWrite16;
    if (read || write) {
        const uint64_t count = lun.blockCount();
        if (lba > count || blocks > count - lba) return IllegalRequest(scsi::kAscLbaOutOfRange);
        const uint64_t bytes = static_cast<uint64_t>(blocks) * lun.blockSize();
        if (read) {
            // The target sends no more than the initiator has room for; a
            // transfer that does not fit is refused rather than cut short.
            if (bytes > request.dataInLength) return IllegalRequest(scsi::kAscInvalidFieldInCdb);
            ScsiReply r;
            r.data = lun.Read(lba, blocks);
            return r;
        }
        if (bytes > request.dataOut.size()) return IllegalRequest(scsi::kAscParameterListLength);
        lun.Write(lba, std::span<const uint8_t>(request.dataOut.data(), static_cast<size_t>(bytes)));
        return {};
    }

    // Everything else; data in never exceeds the initiator's room.
    ScsiReply r = Answer(port, lun, request);
    if (r.data.size() > request.dataInLength) r.data.resize(request.dataInLength);
    return r;
}

ScsiReply StorageSystem::Answer(const TargetPortConfig& port, LogicalUnit& lun, const ScsiRequest& request) {
    const auto& cdb = request.cdb;
    switch (cdb[0]) {
        case scsi::kTestUnitReady: return {};
        case scsi::kInquiry: return Inquiry(port, lun, cdb);
        case scsi::kReadCapacity10: {
            std::vector<uint8_t> d(8, 0);
            const uint64_t last = lun.blockCount() - 1;
            PutBe32(&d[0], last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
            PutBe32(&d[4], lun.blockSize());
            return DataIn(std::move(d), 8);
        }
        case scsi::kServiceActionIn16: {
            if ((cdb[1] & 0x1F) != scsi::kSaReadCapacity16) return IllegalRequest(scsi::kAscInvalidFieldInCdb);
            std::vector<uint8_t> d(32, 0);
            PutBe64(&d[0], lun.blockCount() - 1);
            PutBe32(&d[8], lun.blockSize());
            return DataIn(std::move(d), Be32(&cdb[10]));
        }
        case scsi::kMaintenanceIn:
            if ((cdb[1] & 0x1F) != scsi::kSaReportTargetPortGroups) return IllegalRequest(scsi::kAscInvalidFieldInCdb);
            return ReportTargetPortGroups(lun, cdb);
        default: return IllegalRequest(scsi::kAscInvalidOpcode);
    }
}

ScsiReply StorageSystem::Inquiry(const TargetPortConfig& port, LogicalUnit& lun, std::span<const uint8_t> cdb) {
    const bool evpd = cdb[1] & 0x01;
    const uint8_t page = cdb[2];
    const size_t allocation = Be16(&cdb[3]);
    std::vector<uint8_t> d;
    if (!evpd) {
        if (page != 0) return IllegalRequest(scsi::kAscInvalidFieldInCdb);
        d.assign(96, 0);
        d[0] = 0x00;                      // connected direct-access block device
        d[2] = 0x05;                      // SPC-3
        d[3] = 0x12;                      // HiSup, response data format 2
        d[4] = static_cast<uint8_t>(d.size() - 5);
        d[5] = config_.alua ? 0x10 : 0x00;  // TPGS: implicit asymmetric access
        d[7] = 0x02;                      // CmdQue
        std::memcpy(&d[8], "KORVEL  ", 8);
        std::memcpy(&d[16], "LUN             ", 16);
        std::memcpy(&d[32], Revision(config_.release).data(), 4);
        return DataIn(std::move(d), allocation);
    }
    switch (page) {
        case 0x00:
            d = {0x00, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
            break;
        case 0x80:
            d = {0x00, 0x80, 0x00, 0x00};
            PutBe16(&d[2], static_cast<uint16_t>(lun.serial().size()));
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
            PutBe64(naa.data(), 0x3000000000000000ull | (Fnv1a(lun.owner() ? lun.owner()->name() + ":" + lun.serial() : lun.serial()) >> 4));
            AppendDesignator(d, 0x01, 0x03, naa);
            // Target port: its name, its relative identifier and its group.
            const uint8_t proto = port.protocol == PortProtocol::Iscsi ? 0x5 : 0x0;
            if (port.protocol == PortProtocol::Fcp) {
                std::vector<uint8_t> wwpn(8);
                PutBe64(wwpn.data(), port.wwpn);
                AppendDesignator(d, static_cast<uint8_t>(proto << 4 | 0x01), 0x93, wwpn);
            } else {
                char tag[16];
                std::snprintf(tag, sizeof tag, ",t,0x%04x", port.portalGroupTag);
                std::string name = config_.iqn + tag;
                std::vector<uint8_t> v(name.begin(), name.end());
                v.push_back(0);
                while (v.size() % 4) v.push_back(0);
                AppendDesignator(d, static_cast<uint8_t>(proto << 4 | 0x03), 0x98, v);
            }
            std::vector<uint8_t> rel(4, 0);
            PutBe16(&rel[2], port.relativeId);
            AppendDesignator(d, static_cast<uint8_t>(proto << 4 | 0x01), 0x94, rel);
            std::vector<uint8_t> grp(4, 0);
            PutBe16(&grp[2], port.group);
            AppendDesignator(d, 0x01, 0x15, grp);
            PutBe16(&d[2], static_cast<uint16_t>(d.size() - 4));
            break;
        }
        default: return IllegalRequest(scsi::kAscInvalidFieldInCdb);
    }
    return DataIn(std::move(d), allocation);
}

std::vector<uint8_t> StorageSystem::GroupDescriptors() const {
    std::vector<uint8_t> out;
    std::lock_guard lock(mutex_);
    for (const auto& g : config_.groups) {
        std::vector<uint16_t> ports;
        for (const auto& p : config_.ports)
            if (p.group == g.id) ports.push_back(p.relativeId);
        uint8_t head[8] = {};
        head[0] = groupStates_.at(g.id) & 0x0F;
        head[1] = 0x0F;  // supports unavailable, standby, non-optimized and optimized
        PutBe16(&head[2], g.id);
        head[7] = static_cast<uint8_t>(ports.size());
        out.insert(out.end(), head, head + 8);
        for (uint16_t rel : ports) {
            uint8_t p[4] = {};
            PutBe16(&p[2], rel);
            out.insert(out.end(), p, p + 4);
        }
    }
    return out;
}

// The groups that reach the LUN: those of the system that owns it and of
// its cluster partner, which presents the same LUN.
ScsiReply StorageSystem::ReportTargetPortGroups(LogicalUnit& lun, std::span<const uint8_t> cdb) {
    const size_t allocation = Be32(&cdb[6]);
    StorageSystem* owner = lun.owner() ? lun.owner() : this;
    std::vector<uint8_t> d(4, 0);
    auto own = owner->GroupDescriptors();
    d.insert(d.end(), own.begin(), own.end());
    if (owner->partner()) {
        auto other = owner->partner()->GroupDescriptors();
        d.insert(d.end(), other.begin(), other.end());
    }
    PutBe32(&d[0], static_cast<uint32_t>(d.size() - 4));
    return DataIn(std::move(d), allocation);
}

}  // namespace lab
