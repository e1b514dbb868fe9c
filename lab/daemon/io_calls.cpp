/*
 * Serves the "lab.io" and "lab.fault" channel calls: JSON arguments are checked and turned into
 * load options, path references and fault answers, and the resulting state goes back as JSON.
 * Small argument readers throw CallError on bad input, so a handler stops before it changes
 * anything on the strength of that argument. IoLoads keeps the table of loads behind one mutex,
 * while faults live in each SanPath and are reached through the lab's SAN. The handlers hold
 * references to the lab and to the load table, so both have to stay alive as long as calls can
 * arrive.
 */
#include "lab/daemon/io_calls.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include "mpio/engine.h"
#include "mpio/mpio.h"

namespace lab {

using channel::CallError;
using channel::Json;

namespace {

// Bounds the size of a show reply: the engine's fail-over log may be longer, and ShowReply sends
// its newest entries only.
constexpr size_t kFailOversShown = 16;

// Eight lowercase digits without 0x, so 26 gives "0000001a". DsmIdArg reads that form back as it
// stands, which lets a caller paste a DSM ID from one reply into the next call.
std::string Hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

// Ten characters and the terminator, so the buffer has room to spare. It is used for NTSTATUS
// values, which by custom are written with 0x, unlike the path and DSM IDs that Hex8 prints.
std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// The error for an argument of a wrong type, form or range. A well-formed name or ID that matches
// nothing gets kErrorNotFound instead, so callers can tell the two apart.
CallError Invalid(const std::string& text) { return CallError(channel::kErrorInvalidParameter, text); }

// Refuses anything but an object before looking inside, which is why the show handlers turn null
// arguments into {} first. The caller's own host is used only when "host" is absent: an empty
// string counts as a name given and ends in the not-found error.
Host& HostArg(Lab& lab, host::HostBinding& caller, const Json& args) {
    if (!args.is_object()) throw Invalid("the arguments must be an object");
    if (!args.contains("host")) {
        if (Host* h = HostOf(caller)) return *h;
        throw Invalid("no host named");
    }
    if (!args["host"].is_string()) throw Invalid("\"host\" must be a host's name");
    const std::string name = args["host"].get<std::string>();
    Host* h = name.empty() ? nullptr : lab.FindHost(name);
    if (!h) throw CallError(channel::kErrorNotFound, "the lab has no host \"" + name + "\"");
    return *h;
}

// A number from `min` to `max`, given as a JSON number or as decimal or
// 0x-hexadecimal text.
uint64_t NumberArg(const Json& v, const std::string& what, uint64_t max, uint64_t min = 0) {
    // An unsigned value is compared as 64 bits, so limits up to ~0ull work. An unsigned value out
    // of range falls through to the final throw.
    if (v.is_number_unsigned() && v.get<uint64_t>() <= max && v.get<uint64_t>() >= min) return v.get<uint64_t>();
    // The sign is tested before the cast, because -1 cast to uint64_t would become the largest
    // number and pass a check against ~0ull. Fractions and booleans match none of the three forms
    // and are refused.
    if (v.is_number_integer() && v.get<int64_t>() >= 0 && static_cast<uint64_t>(v.get<int64_t>()) <= max &&
        static_cast<uint64_t>(v.get<int64_t>()) >= min)
        return static_cast<uint64_t>(v.get<int64_t>());
    if (v.is_string()) {
        const std::string text = v.get<std::string>();
        // A bare "0x" is too short to count as hexadecimal; it is then read as decimal, where the
        // "x" is refused.
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        const char* allowed = hex ? "0123456789abcdefABCDEF" : "0123456789";
        // Sixteen hexadecimal digits are exactly 64 bits and sixteen decimal digits stay below
        // that, so std::stoull cannot overflow here. Longer decimal text is refused even when its
        // value would fit; such a number has to come as a JSON number. The character check also
        // keeps out signs and spaces, which std::stoull would accept.
        if (!digits.empty() && digits.size() <= 16 && digits.find_first_not_of(allowed) == std::string::npos) {
            const uint64_t n = std::stoull(digits, nullptr, hex ? 16 : 10);
            if (n <= max && n >= min) return n;
        }
    }
    throw Invalid("\"" + what + "\" must be a number from " + std::to_string(min) + " to " + std::to_string(max));
}

// Text and numbers are read differently: the string "26" is hexadecimal and means 38, while the
// JSON number 26 means 26. Sending text through NumberArg would read "26" as decimal and pick
// another path.
uint32_t DsmIdArg(const Json& args) {
    if (!args.contains("dsmId")) throw Invalid("no \"dsmId\" given");
    const Json& v = args["dsmId"];
    if (v.is_string()) {
        // Hexadecimal text, with or without 0x, as the tools print DSM IDs.
        std::string text = v.get<std::string>();
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
        // At most eight digits, so the value fits 32 bits and the cast loses nothing.
        if (!text.empty() && text.size() <= 8 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos)
            return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
        throw Invalid("\"dsmId\" must be a DSM ID (a number or hexadecimal text)");
    }
    return static_cast<uint32_t>(NumberArg(v, "dsmId", 0xFFFFFFFFull));
}

// Looks the ID up under the host's name, so the path found belongs to the host of the call. The
// reference points into the lab's SAN and is not owned by the caller.
SanPath& PathArg(Lab& lab, Host& host, const Json& args) {
    const uint32_t dsmId = DsmIdArg(args);
    SanPath* path = lab.san().FindPath(host.name(), dsmId);
    if (!path) throw CallError(channel::kErrorNotFound, "host \"" + host.name() + "\" has no path with DSM ID " + Hex8(dsmId));
    return *path;
}

// The keys are part of the call's interface, and SoakFaultMix looks up "busy" and "bus-reset" with
// at(), which throws if either is renamed. The codes are bare, without the flag bits 0x40 and 0x80
// that an SRB status can carry.
const std::map<std::string, uint8_t>& SrbNames() {
    static const std::map<std::string, uint8_t> names = {
        {"aborted", 0x02},          {"abort-failed", 0x03},          {"busy", 0x05},
        {"invalid-request", 0x06},  {"invalid-path-id", 0x07},       {"no-device", 0x08},
        {"timeout", 0x09},          {"selection-timeout", 0x0A},     {"command-timeout", 0x0B},
        {"message-rejected", 0x0D}, {"bus-reset", 0x0E},             {"parity-error", 0x0F},
        {"request-sense-failed", 0x10}, {"no-hba", 0x11},            {"data-overrun", 0x12},
        {"unexpected-bus-free", 0x13}, {"phase-sequence-failure", 0x14}, {"request-flushed", 0x16},
        {"invalid-lun", 0x20},      {"invalid-target-id", 0x21},     {"bad-function", 0x22},
        {"error-recovery", 0x23},   {"not-powered", 0x24},
    };
    return names;
}

// "check-condition" here is the status alone: FaultFromJson adds no sense bytes to a fault of kind
// "scsi". A CHECK CONDITION with sense data needs the kind "sense".
const std::map<std::string, uint8_t>& ScsiNames() {
    static const std::map<std::string, uint8_t> names = {
        {"check-condition", 0x02}, {"condition-met", 0x04},        {"busy", 0x08},
        {"intermediate", 0x10},    {"reservation-conflict", 0x18}, {"command-terminated", 0x22},
        {"task-set-full", 0x28},
    };
    return names;
}

// Sense key, additional sense code and its qualifier, in the order FaultAnswer::CheckCondition
// takes them.
struct SensePreset {
    uint8_t key, asc, ascq;
};
// FaultPresetNames lists these keys, so a new entry shows up in usage texts by itself.
// SoakFaultMix fetches six of them with at(); renaming one of those makes it throw.
const std::map<std::string, SensePreset>& SensePresets() {
    static const std::map<std::string, SensePreset> presets = {
        {"unit-attention", {0x06, 0x29, 0x00}},        // power on, reset
        {"reservations-preempted", {0x06, 0x2A, 0x03}},
        {"reservations-released", {0x06, 0x2A, 0x04}},
        {"registrations-preempted", {0x06, 0x2A, 0x05}},
        {"access-state-changed", {0x06, 0x2A, 0x06}},
        {"not-ready", {0x02, 0x04, 0x01}},             // becoming ready
        {"not-ready-init", {0x02, 0x04, 0x02}},        // initializing command required
        {"not-ready-format", {0x02, 0x04, 0x04}},      // format in progress
        {"not-ready-transition", {0x02, 0x04, 0x0A}},  // asymmetric access state transition
        {"not-ready-unavailable", {0x02, 0x04, 0x0C}}, // target port in unavailable state
        {"medium-error", {0x03, 0x0C, 0x00}},          // write error
        {"write-protect", {0x03, 0x27, 0x00}},
        {"hardware-error", {0x04, 0x5D, 0x12}},
        {"aborted-command", {0x0B, 0x2F, 0x00}},
    };
    return presets;
}

// Names are tried first, then the value is read as a number, so "busy", "0x05" and 5 all give 0x05
// with the SRB names. A mistyped name also ends up in NumberArg, and its error therefore speaks of
// a number from 0 to 255.
uint8_t NamedOrNumber(const Json& v, const std::map<std::string, uint8_t>& names, const std::string& what) {
    if (v.is_string()) {
        auto it = names.find(v.get<std::string>());
        if (it != names.end()) return it->second;
    }
    return static_cast<uint8_t>(NumberArg(v, what, 0xFF));
}

// No value, for a missing or null "op", means the fault is not tied to one command. A name stands
// for a single opcode: "read" is SCSIOP_READ, and a read command with another opcode has to be
// given by its number.
std::optional<uint8_t> OpArg(const Json& fault) {
    if (!fault.contains("op") || fault["op"].is_null()) return std::nullopt;
    const Json& v = fault["op"];
    if (v.is_string()) {
        const std::string name = v.get<std::string>();
        if (name == "read") return SCSIOP_READ;
        if (name == "write") return SCSIOP_WRITE;
        if (name == "tur") return SCSIOP_TEST_UNIT_READY;
        if (name == "inquiry") return SCSIOP_INQUIRY;
    }
    return static_cast<uint8_t>(NumberArg(v, "op", 0xFF));
}

Json CountersJson(const IoLoadCounters& c) {
    return {{"requests", c.requests}, {"reads", c.reads},           {"writes", c.writes},
            {"bytesRead", c.bytesRead}, {"bytesWritten", c.bytesWritten}, {"failed", c.failed},
            {"mismatches", c.mismatches}, {"lost", c.lost},          {"doubled", c.doubled}};
}

// The stop and show calls share this form, so a client can read a load's line the same way from
// either reply.
Json LoadJson(const IoLoads::Line& l) {
    Json sizes = Json::array();
    for (uint32_t s : l.options.blockSizes) sizes.push_back(s);
    Json line = {{"lun", l.options.lun},         {"disk", l.disk},       {"threads", l.options.threads},
                 {"readPercent", l.options.readPercent}, {"blockSizes", sizes}, {"verify", l.options.verify},
                 {"running", l.running}};
    line["counters"] = CountersJson(l.counters);
    return line;
}

// Builds the reply in two parts: the loads come from the table and are there for a stopped host
// too, while the path counters need a live MPIO. Without it "disks" is an empty list, and "engine"
// and "failOvers" are left out, so a client must not count on those two keys.
Json ShowReply(Host& host, IoLoads& loads) {
    Json reply = {{"host", host.name()}, {"running", host.Running()}};
    Json lines = Json::array();
    for (const IoLoads::Line& l : loads.Loads(host.name())) lines.push_back(LoadJson(l));
    reply["loads"] = lines;

    Json disks = Json::array();
    // The engine stays while its counters are read.
    HostProtection protection(host);
    // The MPIO pointer is fetched only when the protection was granted, and used only while
    // `protection` is in scope; past that the host may shut down and take the engine with it.
    mpio::Mpio* mpio = protection ? host.mpio() : nullptr;
    if (mpio) {
        // MPIO identifies a path by its device object and the lab by its DSM ID; this map joins
        // the two. Paths without a device object on the host are skipped.
        std::map<PDEVICE_OBJECT, SanPath*> byDevice;
        for (SanPath* p : host.paths())
            if (PDEVICE_OBJECT d = host.DeviceOf(p->DsmId())) byDevice[d] = p;
        mpio::RequestEngine& engine = mpio->Engine();
        for (const mpio::MultipathDisk& disk : host.Disks()) {
            Json paths = Json::array();
            for (const mpio::DiskPath& dp : disk.paths) {
                const mpio::PathIoCounters c = engine.CountersOf(dp.device);
                Json line = {{"pathId", Hex8(dp.pathId)},
                             {"state", mpio::PathStatusName(dp.status)},
                             {"current", dp.pathId == disk.currentPathId},
                             {"sends", c.sends},
                             {"reads", c.reads},
                             {"writes", c.writes},
                             {"bytesRead", c.bytesRead},
                             {"bytesWritten", c.bytesWritten},
                             {"errors", c.errors},
                             {"retries", c.retries},
                             {"failOvers", c.failOvers},
                             {"inFlight", c.inFlight}};
                // A device that matches no SAN path still gets its counters, but no "dsmId",
                // "link", "storageSystem" or "initiator".
                if (auto it = byDevice.find(dp.device); it != byDevice.end()) {
                    line["dsmId"] = Hex8(it->second->DsmId());
                    line["link"] = it->second->faults().LinkDown() ? "down" : "up";
                    line["storageSystem"] = it->second->system().name();
                    line["initiator"] = it->second->description().initiator;
                }
                paths.push_back(line);
            }
            // A current path ID of zero is sent as empty text; through Hex8 it would read as a
            // path called "00000000".
            disks.push_back({{"number", disk.number},
                             {"serial", disk.serial},
                             {"currentPathId", disk.currentPathId ? Hex8(disk.currentPathId) : ""},
                             {"paths", paths}});
        }
        const mpio::EngineCounters t = engine.Counters();
        reply["engine"] = {{"submitted", t.submitted}, {"completed", t.completed},   {"succeeded", t.succeeded},
                           {"failed", t.failed},       {"sends", t.sends},           {"retries", t.retries},
                           {"failOvers", t.failOvers}, {"noPath", t.noPath},         {"limitReached", t.limitReached},
                           {"inFlight", t.inFlight}};
        Json failOvers = Json::array();
        std::vector<mpio::FailOverRecord> log = engine.FailOvers();
        // With 20 records `from` is 4 and entries 4 to 19 are sent, oldest first. The size is
        // compared before subtracting, since with fewer than 16 records the unsigned difference
        // would wrap to a huge index.
        const size_t from = log.size() > kFailOversShown ? log.size() - kFailOversShown : 0;
        for (size_t i = from; i < log.size(); ++i) {
            const mpio::FailOverRecord& r = log[i];
            failOvers.push_back({{"sequence", r.sequence},
                                 {"disk", r.disk},
                                 {"failedPathId", Hex8(r.failedPathId)},
                                 {"newPathId", r.newPathId ? Hex8(r.newPathId) : ""},
                                 {"status", Hex32(static_cast<uint32_t>(r.requestStatus))}});
        }
        reply["failOvers"] = failOvers;
    }
    reply["disks"] = disks;
    return reply;
}

// Everything but the DSM ID comes from one snapshot, so the parts of the reply are not gathered by
// separate calls. "remaining" is a number, or the text "until cleared" where the count is the
// marker kUntilCleared; a client has to accept both.
Json FaultsOf(SanPath& path) {
    const PathFaults::State s = path.faults().Snapshot();
    Json script = Json::array();
    for (const PathFaults::Entry& e : s.script)
        script.push_back({{"answer", DescribeFault(e.answer)},
                          {"remaining", e.remaining == PathFaults::kUntilCleared ? Json("until cleared") : Json(e.remaining)}});
    return {{"dsmId", Hex8(path.DsmId())}, {"link", s.linkDown ? "down" : "up"}, {"script", script},
            {"mixPerMillion", s.mixPerMillion}, {"mixSeed", s.mixSeed}, {"injected", s.injected}};
}

}  // namespace

// ---------------------------------------------------------------- faults

FaultAnswer FaultFromJson(const Json& fault) {
    // The "lab.fault.add" handler passes its whole argument object here, so other keys such as
    // "host" and "dsmId" may stand beside "kind" and are ignored.
    if (!fault.is_object() || !fault.contains("kind") || !fault["kind"].is_string())
        throw Invalid("a fault needs its \"kind\": link-down, srb, ntstatus, scsi or sense");
    const std::string kind = fault["kind"].get<std::string>();
    FaultAnswer answer;
    // Called only in the branches that need a status, so that "link-down" and "sense" work without
    // one. It returns a reference into `fault`, which outlives the lambda.
    auto status = [&fault]() -> const Json& {
        if (!fault.contains("status")) throw Invalid("this fault needs its \"status\"");
        return fault["status"];
    };
    if (kind == "link-down") {
        answer = FaultAnswer::LinkDown();
    } else if (kind == "srb") {
        const uint8_t code = NamedOrNumber(status(), SrbNames(), "status");
        // The mask drops the two flag bits before the comparison: 0x81 is success with a flag set,
        // and 0x81 & 0x3F gives 1, so it is refused like plain 0x01.
        if ((code & 0x3F) == SRB_STATUS_SUCCESS || code == 0)
            throw Invalid("an SRB status fault must be an error status, not success or pending");
        answer = FaultAnswer::Srb(code);
    } else if (kind == "ntstatus") {
        const uint32_t value = static_cast<uint32_t>(NumberArg(status(), "status", 0xFFFFFFFFull));
        // The top two bits of an NTSTATUS are its severity, and 3 is an error: 0xC000009D >> 30
        // gives 3 and passes, while the warning 0x80000005 gives 2 and is refused.
        if ((value >> 30) != 3) throw Invalid("an NTSTATUS fault must be an error status (0xC0000000 and above)");
        answer = FaultAnswer::Link(static_cast<int32_t>(value));
    } else if (kind == "scsi") {
        const uint8_t code = NamedOrNumber(status(), ScsiNames(), "status");
        if (code == SCSISTAT_GOOD) throw Invalid("a SCSI status fault must not be GOOD");
        // The link status stays successful and the SRB reports an error, so the failure is carried
        // by the SCSI status. The last two fields are the sense bytes, none here, and the opcode,
        // which is set further down.
        answer = FaultAnswer{kStatusSuccess, SRB_STATUS_ERROR, code, {}, {}};
    } else if (kind == "sense") {
        SensePreset p{};
        // A preset wins: when one is given, "key", "asc" and "ascq" are not read at all.
        if (fault.contains("preset")) {
            const Json& v = fault["preset"];
            // A preset that is not text is treated as an unknown name, so the caller gets the same
            // clear refusal instead of a JSON type error.
            auto it = v.is_string() ? SensePresets().find(v.get<std::string>()) : SensePresets().end();
            if (it == SensePresets().end()) throw Invalid("unknown sense preset " + v.dump());
            p = it->second;
        } else {
            if (!fault.contains("key") || !fault.contains("asc") || !fault.contains("ascq"))
                throw Invalid("a sense fault needs \"key\", \"asc\" and \"ascq\", or a \"preset\"");
            // The sense key has four bits in the sense data, hence the limit of 0x0F; the other
            // two are whole bytes.
            p.key = static_cast<uint8_t>(NumberArg(fault["key"], "key", 0x0F));
            p.asc = static_cast<uint8_t>(NumberArg(fault["asc"], "asc", 0xFF));
            p.ascq = static_cast<uint8_t>(NumberArg(fault["ascq"], "ascq", 0xFF));
        }
        answer = FaultAnswer::CheckCondition(p.key, p.asc, p.ascq);
    } else {
        throw Invalid("unknown fault kind \"" + kind + "\" (link-down, srb, ntstatus, scsi or sense)");
    }
    // Has to follow the branches, because each of them assigns the whole answer and would wipe an
    // opcode set earlier.
    answer.opcode = OpArg(fault);
    return answer;
}

// The names come out in alphabetical order, since the presets sit in a std::map.
std::vector<std::string> FaultPresetNames() {
    std::vector<std::string> names;
    for (const auto& [name, preset] : SensePresets()) names.push_back(name);
    return names;
}

// Nine answers: six sense presets, two SRB statuses and one SCSI status. Nothing in the mix takes
// the link down, and no answer is bound to an opcode.
std::vector<FaultAnswer> SoakFaultMix() {
    std::vector<FaultAnswer> mix;
    for (const char* name : {"unit-attention", "not-ready", "not-ready-transition", "medium-error", "hardware-error",
                             "aborted-command"}) {
        const SensePreset& p = SensePresets().at(name);
        mix.push_back(FaultAnswer::CheckCondition(p.key, p.asc, p.ascq));
    }
    mix.push_back(FaultAnswer::Srb(SrbNames().at("busy")));
    mix.push_back(FaultAnswer::Srb(SrbNames().at("bus-reset")));
    // BUSY as the device's own SCSI status, beside the "busy" SRB status above: the two reach the
    // host through different fields of the answer.
    mix.push_back(FaultAnswer{kStatusSuccess, SRB_STATUS_ERROR, SCSISTAT_BUSY, {}, {}});
    return mix;
}

// Tests the fields from the outside in, so a failed link status is described even if other fields
// are set. The SRB status is the last resort, when neither the link nor the SCSI status tells of
// an error.
std::string DescribeFault(const FaultAnswer& a) {
    char text[96];
    if (a.linkStatus != kStatusSuccess) {
        std::snprintf(text, sizeof text, "port status 0x%08X (SRB 0x%02X)", static_cast<uint32_t>(a.linkStatus),
                      a.srbStatus);
    } else if (a.scsiStatus == SCSISTAT_CHECK_CONDITION && a.sense.size() >= 14) {
        std::snprintf(text, sizeof text, "CHECK CONDITION %02X/%02X/%02X", a.sense[2] & 0x0F, a.sense[12], a.sense[13]);
    } else if (a.scsiStatus != SCSISTAT_GOOD) {
        std::snprintf(text, sizeof text, "SCSI status 0x%02X", a.scsiStatus);
    } else {
        std::snprintf(text, sizeof text, "SRB status 0x%02X", a.srbStatus);
    }
    // Copied out before the buffer is written again for the operation.
    std::string out = text;
    if (a.opcode) {
        std::snprintf(text, sizeof text, " (operation 0x%02X only)", *a.opcode);
        out += text;
    }
    return out;
}

// ---------------------------------------------------------------- loads

IoLoads::IoLoads(Lab& lab) : lab_(lab) {
    // Only hosts in the lab at this moment get the hook. It holds `this`, so the object must be
    // destroyed while those hosts still exist, and the name is captured by value because the
    // loop's string is gone when the hook runs.
    for (const auto& h : lab_.hosts()) {
        const std::string name = h->name();
        h->SetShutdownHook([this, name] { Stop(name); });
    }
}

IoLoads::~IoLoads() {
    // The hooks go first, so that a host shutting down later does not call Stop on an object that
    // is gone.
    for (const auto& h : lab_.hosts()) h->SetShutdownHook(nullptr);
    std::map<std::pair<std::string, std::string>, std::shared_ptr<IoLoad>> loads;
    {
        // The table is emptied under the lock and the loads are stopped outside it, as Stop does,
        // so the mutex is not held while they end.
        std::lock_guard lock(mu_);
        loads.swap(loads_);
    }
    // Each load is asked to stop before the first Stop call, so they wind down side by side and
    // not one after another.
    for (auto& [key, load] : loads) load->RequestStop();
    for (auto& [key, load] : loads) load->Stop();
}

namespace {

IoLoads::Line LineOf(const IoLoad& load) {
    return IoLoads::Line{load.options(), load.disk(), load.Running(), load.Counters()};
}

}  // namespace

std::shared_ptr<IoLoad> IoLoads::Start(Host& host, IoLoadOptions options) {
    // The load takes the host's rundown protection (the host's lock, after
    // this one) or is refused while the host shuts down.
    std::lock_guard lock(mu_);
    // The LUN is copied into the key here because `options` is moved into the load further down.
    // An ended load under this key does not stand in the way; only a running one does.
    const auto key = std::make_pair(host.name(), options.lun);
    auto it = loads_.find(key);
    if (it != loads_.end() && it->second->Running())
        throw std::invalid_argument("LUN \"" + options.lun + "\" of host \"" + host.name() +
                                    "\" has I/O load already; stop it first");
    // Hosts that share a LUN write the same blocks: a verified load would
    // count the other host's writes as mismatches.
    const auto writes = [](const IoLoadOptions& o) { return o.verify || o.readPercent < 100; };
    // Refused are pairs where one load verifies and the other writes. Two unverified writers may
    // share a LUN, and so may a verified load and an unverified one with readPercent 100. A
    // verified load counts as a writer whatever its readPercent.
    for (const auto& [other, load] : loads_) {
        if (other.second != options.lun || other.first == host.name() || !load->Running()) continue;
        if ((options.verify && writes(load->options())) || (load->options().verify && writes(options)))
            throw std::invalid_argument("LUN \"" + options.lun + "\" is shared with host \"" + other.first +
                                        "\", which has a load on it: with a verified load on either, each host's "
                                        "writes would read back as mismatches on the other; stop that load first, "
                                        "or run both without --verify");
    }
    auto load = std::make_shared<IoLoad>(host, std::move(options));
    // The table changes only after the load has started: if this throws, an earlier ended load
    // keeps its place and its counters. The mutex is held from the first check to here, so two
    // calls for one LUN cannot both find it free.
    load->Start();
    loads_[key] = load;
    return load;
}

// Also runs as the hosts' shutdown hook, there with no LUN and its result unused. Loads that have
// already ended are passed over, so a second call returns an empty list.
std::vector<IoLoads::Line> IoLoads::Stop(const std::string& host, const std::string& lun) {
    std::vector<std::shared_ptr<IoLoad>> stopping;
    {
        // The shared pointers collected here keep the loads alive after the lock is released, even
        // if a new Start replaces an entry meanwhile.
        std::lock_guard lock(mu_);
        for (const auto& [key, load] : loads_)
            if (key.first == host && (lun.empty() || key.second == lun) && load->Running()) stopping.push_back(load);
    }
    // Outside the table's lock, so that the loads can be shown meanwhile.
    std::vector<Line> lines;
    for (auto& load : stopping) load->RequestStop();
    for (auto& load : stopping) {
        load->Stop();
        lines.push_back(LineOf(*load));
    }
    return lines;
}

// Includes ended loads. The lines are copies, so they stay valid once the lock is gone, but the
// counters of a running load move on.
std::vector<IoLoads::Line> IoLoads::Loads(const std::string& host) const {
    std::lock_guard lock(mu_);
    std::vector<Line> out;
    for (const auto& [key, load] : loads_)
        if (key.first == host) out.push_back(LineOf(*load));
    return out;
}

bool IoLoads::Has(const std::string& host, const std::string& lun) const {
    std::lock_guard lock(mu_);
    return loads_.count(std::make_pair(host, lun)) != 0;
}

// ---------------------------------------------------------------- calls

void RegisterIoCalls(Lab& lab, IoLoads& loads) {
    // Options left out of the call keep the defaults of IoLoadOptions; only the LUN is required.
    channel::RegisterHandler("lab.io.start", [&lab, &loads](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args);
        IoLoadOptions o;
        if (!args.contains("lun") || !args["lun"].is_string()) throw Invalid("\"lun\" must name the LUN's serial number");
        o.lun = args["lun"].get<std::string>();
        if (args.contains("threads")) o.threads = static_cast<unsigned>(NumberArg(args["threads"], "threads", 64, 1));
        if (args.contains("readPercent"))
            o.readPercent = static_cast<unsigned>(NumberArg(args["readPercent"], "readPercent", 100));
        if (args.contains("spanBytes")) {
            const Json& v = args["spanBytes"];
            // ParseByteCount reports bad text with std::invalid_argument, which is turned into the
            // channel's error here so that the caller gets a parameter error with the text.
            try {
                o.spanBytes = v.is_string() ? ParseByteCount(v.get<std::string>(), "the span")
                                            : NumberArg(v, "spanBytes", ~0ull);
            } catch (const std::invalid_argument& e) {
                throw Invalid(e.what());
            }
        }
        if (args.contains("seed")) o.seed = NumberArg(args["seed"], "seed", ~0ull);
        if (args.contains("verify")) {
            if (!args["verify"].is_boolean()) throw Invalid("\"verify\" must be true or false");
            o.verify = args["verify"].get<bool>();
        }
        // Covers the block sizes and the start itself, so a LUN with a running load or a clash
        // with another host also reaches the caller as an invalid parameter, with the text thrown
        // by IoLoads::Start.
        try {
            if (args.contains("blockSizes")) {
                const Json& v = args["blockSizes"];
                if (v.is_string()) {
                    o.blockSizes = ParseBlockSizes(v.get<std::string>());
                } else if (v.is_array()) {
                    // The default sizes must go first, or the list would be added to them. One
                    // entry may be up to 16 << 20, that is 16777216 bytes.
                    o.blockSizes.clear();
                    for (const Json& s : v) o.blockSizes.push_back(static_cast<uint32_t>(NumberArg(s, "blockSizes", 16u << 20)));
                } else {
                    throw Invalid("\"blockSizes\" must be text such as \"4k,64k\" or a list of byte counts");
                }
            }
            // The options are passed as a copy, since the reply below still reads `o.lun` and
            // `o.threads`.
            const std::shared_ptr<IoLoad> load = loads.Start(h, o);
            return Json{{"host", h.name()}, {"lun", o.lun}, {"disk", load->disk()}, {"threads", o.threads}};
        } catch (const std::invalid_argument& e) {
            throw Invalid(e.what());
        }
    });
    channel::RegisterHandler("lab.io.stop", [&lab, &loads](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args);
        std::string lun;
        if (args.contains("lun")) {
            if (!args["lun"].is_string()) throw Invalid("\"lun\" must name the LUN's serial number");
            lun = args["lun"].get<std::string>();
        }
        // Has also counts ended loads, so stopping one of those succeeds with "stopped" 0; the
        // not-found error is kept for a LUN that has no entry in the table. Without a LUN no check
        // is made, and a host with no loads gets an empty list.
        if (!lun.empty() && !loads.Has(h.name(), lun))
            throw CallError(channel::kErrorNotFound, "host \"" + h.name() + "\" has no I/O load on LUN \"" + lun + "\"");
        Json stopped = Json::array();
        for (const IoLoads::Line& l : loads.Stop(h.name(), lun)) stopped.push_back(LoadJson(l));
        return Json{{"host", h.name()}, {"stopped", stopped.size()}, {"loads", stopped}};
    });
    channel::RegisterHandler("lab.io.show", [&lab, &loads](host::HostBinding& caller, const Json& args) {
        // Null arguments become an empty object, which HostArg accepts and resolves to the
        // caller's host.
        return ShowReply(HostArg(lab, caller, args.is_null() ? Json::object() : args), loads);
    });
    channel::RegisterHandler("lab.fault.add", [&lab](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args);
        SanPath& path = PathArg(lab, h, args);
        // The path, the answer and the count are all checked before Script is called, so a refused
        // call leaves the path's script as it was.
        FaultAnswer answer = FaultFromJson(args);
        // One time unless the call says otherwise. With "status" "busy" and "times" 3, for
        // example, the answer with SRB status 0x05 is scripted with a count of 3.
        uint32_t times = 1;
        const bool untilCleared = args.value("untilCleared", false);
        if (args.contains("times")) {
            if (untilCleared) throw Invalid("give \"times\" or \"untilCleared\", not both");
            times = static_cast<uint32_t>(NumberArg(args["times"], "times", 1000000000, 1));
        }
        if (untilCleared) times = PathFaults::kUntilCleared;
        path.faults().Script(std::move(answer), times);
        return FaultsOf(path);
    });
    channel::RegisterHandler("lab.fault.mix", [&lab](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args);
        if (!args.contains("perMillion")) throw Invalid("no \"perMillion\" given");
        const uint32_t rate = static_cast<uint32_t>(NumberArg(args["perMillion"], "perMillion", 1000000));
        // The seed is optional here and defaults to 1, so calls without one repeat the same mix
        // seeds.
        const uint64_t seed = args.contains("seed") ? NumberArg(args["seed"], "seed", ~0ull) : 1;
        std::vector<SanPath*> paths;
        // An unknown DSM ID throws here, before the mix of a path has been changed.
        if (args.contains("dsmId")) paths.push_back(&PathArg(lab, h, args));
        else paths = h.paths();
        Json reply = Json::array();
        // The multiplier is odd, so different DSM IDs give different products modulo 2^64 and no
        // two IDs share a generator seed. The same seed and ID give the same result each time,
        // which makes a run's mix repeatable. A DSM ID of 0 would leave the seed unchanged.
        for (SanPath* p : paths) {
            // Each path draws from its own generator, seeded from the one seed.
            p->faults().SetMix(seed ^ (uint64_t{p->DsmId()} * 0x9E3779B97F4A7C15ull), rate, SoakFaultMix());
            reply.push_back(FaultsOf(*p));
        }
        return Json{{"host", h.name()}, {"paths", reply}};
    });
    channel::RegisterHandler("lab.fault.clear", [&lab](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args);
        std::vector<SanPath*> paths;
        if (args.contains("dsmId")) paths.push_back(&PathArg(lab, h, args));
        else paths = h.paths();
        // A path whose link was down comes back the way an operator brings
        // it back: MPIO hears of it and verifies it.
        for (SanPath* p : paths) {
            // Read before Clear, because afterwards the link's earlier state can no longer be
            // asked for and MPIO would not be told of its return.
            const bool wasDown = p->faults().LinkDown();
            p->faults().Clear();
            if (wasDown) h.SetPathLink(p->DsmId(), true);
        }
        // "cleared" is the number of paths handled, whether or not they had faults.
        return Json{{"host", h.name()}, {"cleared", paths.size()}};
    });
    channel::RegisterHandler("lab.fault.show", [&lab](host::HostBinding& caller, const Json& args) {
        Host& h = HostArg(lab, caller, args.is_null() ? Json::object() : args);
        Json paths = Json::array();
        for (SanPath* p : h.paths()) paths.push_back(FaultsOf(*p));
        return Json{{"host", h.name()}, {"paths", paths}};
    });
}

}  // namespace lab
