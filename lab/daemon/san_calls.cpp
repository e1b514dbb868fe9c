/*
 * Reports the storage systems' target port groups and LUN reservations as JSON, and changes a
 * group's access state. The handlers pass their arguments through small checking helpers, which
 * throw CallError on bad input, and the reply builders walk the San's own objects. No state is
 * kept here: each call reads the San, and the Lab when there is one, afresh. The handlers hold a
 * reference to the San and a plain pointer to the Lab, so both must outlive the serving of calls.
 */
#include "lab/daemon/san_calls.h"

#include "lab/hosts/lab.h"

#include <cstdio>
#include <map>

namespace lab {

using channel::CallError;
using channel::Json;

namespace {

// As text a 64-bit key survives JSON readers that hold numbers as doubles, which are exact only up
// to 2^53. The width is fixed: key 0x1a gives "0x000000000000001a", 18 characters plus the
// terminator.
std::string KeyText(uint64_t key) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(key));
    return text;
}

Json GroupsOf(const StorageSystem& system) {
    Json groups = Json::array();
    for (const TargetPortGroupStatus& g : system.Groups())
        groups.push_back({{"id", g.id},
                          {"state", g.state},
                          {"stateName", AccessStateName(g.state)},
                          {"changed", g.changed},
                          {"ports", g.ports}});
    return groups;
}

// The result refers to the San's own object, not a copy, so a change made through it changes the
// lab.
StorageSystem& SystemArg(San& san, const Json& args) {
    if (!args.contains("system") || !args["system"].is_string())
        throw CallError(channel::kErrorInvalidParameter, "\"system\" must be a storage system's name");
    const std::string name = args["system"].get<std::string>();
    StorageSystem* system = san.FindSystem(name);
    if (!system) throw CallError(channel::kErrorNotFound, "the lab has no storage system \"" + name + "\"");
    return *system;
}

uint16_t GroupArg(const StorageSystem& system, const Json& args) {
    const Json* v = args.contains("group") ? &args["group"] : nullptr;
    // -1 means no usable number was given; the end of the function uses it to tell a malformed
    // argument from an unknown group.
    int64_t id = -1;
    if (v && v->is_number_integer()) id = v->get<int64_t>();
    if (v && v->is_string()) {
        const std::string text = v->get<std::string>();
        // At most five digits, enough for 65535, so stoll cannot overflow or meet a sign. "12"
        // gives 12, while "-1" and "123456" leave id at -1.
        if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos)
            id = std::stoll(text);
    }
    // Compared at 64 bits: 65537 does not wrap round and match group 1.
    for (const auto& g : system.config().groups)
        if (g.id == id) return g.id;
    std::string ids;
    for (const auto& g : system.config().groups) ids += (ids.empty() ? "" : ", ") + std::to_string(g.id);
    if (id < 0) throw CallError(channel::kErrorInvalidParameter, "\"group\" must be a target port group's number");
    throw CallError(channel::kErrorNotFound, "storage system \"" + system.name() + "\" has no target port group " +
                                                 std::to_string(id) + " (it has " + ids + ")");
}

uint8_t StateArg(const Json& args) {
    std::optional<uint8_t> state;
    if (args.contains("state") && args["state"].is_string()) state = ParseAccessState(args["state"].get<std::string>());
    if (args.contains("state") && args["state"].is_number_integer()) {
        const int64_t n = args["state"].get<int64_t>();
        // The range is checked before the cast, since 256 would otherwise become 0, which is
        // optimized. Numbers without a state name are refused too.
        if (n >= 0 && n <= 0xFF && !AccessStateName(static_cast<uint8_t>(n)).empty()) state = static_cast<uint8_t>(n);
    }
    if (!state)
        throw CallError(channel::kErrorInvalidParameter,
                        "\"state\" must be an access state: optimized (0), non-optimized (1), standby (2), "
                        "unavailable (3), offline (14) or transitioning (15)");
    return *state;
}

}  // namespace

// An empty name selects every system, and then an empty list is a valid reply; a name that matches
// nothing is an error.
Json TpgReply(San& san, const std::string& only) {
    Json systems = Json::array();
    for (const auto& s : san.systems()) {
        if (!only.empty() && s->name() != only) continue;
        systems.push_back({{"name", s->name()},
                           {"partner", s->config().partner},
                           {"alua", s->config().alua},
                           {"groups", GroupsOf(*s)}});
    }
    if (!only.empty() && systems.empty())
        throw CallError(channel::kErrorNotFound, "the lab has no storage system \"" + only + "\"");
    return {{"systems", systems}};
}

Json LunsReply(San& san, Lab* lab) {
    // Which host each initiator port belongs to, as the wiring says.
    std::map<std::string, std::string> hostOf;
    // emplace keeps the first host found for an initiator, so further paths from the same port
    // change nothing.
    for (const auto& p : san.paths()) hostOf.emplace(p->initiator(), p->description().host);
    Json luns = Json::array();
    for (const auto& lun : san.luns()) {
        // The reservation, the holder flags, the keys and the generation below are all taken from
        // this one result, so they agree with each other.
        const ReservationState r = lun->Reservations();
        Json reservation = nullptr;
        // A plain reservation is reported ahead of a persistent one; with neither, the member
        // stays null.
        if (r.reserved) {
            reservation = {{"kind", "reserve"}, {"holder", r.reserved->Text()}};
        } else if (r.persistent) {
            reservation = {{"kind", "persistent"},
                           {"type", r.persistent->type},
                           {"typeName", PrTypeName(r.persistent->type)},
                           {"holder", r.persistent->holder ? r.persistent->holder->Text() : "all registrants"}};
        }
        Json nexuses = Json::array();
        for (const ItNexus& n : lun->Nexuses()) {
            // An initiator that no path names still gets its line, with an empty host.
            auto host = hostOf.find(n.initiator);
            Json line = {{"host", host == hostOf.end() ? "" : host->second},
                         {"initiator", n.initiator},
                         {"storageSystem", n.system},
                         {"targetPort", n.targetPort},
                         {"reserved", r.reserved == n},
                         {"holder", HoldsPersistent(r, n)}};
            // A nexus without a registration has no "key" member at all, which keeps it distinct
            // from one whose key is zero.
            if (auto key = r.keys.find(n); key != r.keys.end()) line["key"] = KeyText(key->second);
            nexuses.push_back(line);
        }
        Json beliefs = Json::array();
        if (lab) {
            for (const auto& host : lab->hosts()) {
                // A host counts as reaching the LUN when at least one of its paths leads to the
                // same serial; other hosts are left out of the list.
                bool reaches = false;
                for (SanPath* p : host->paths()) reaches = reaches || p->lun().serial() == lun->serial();
                if (!reaches) continue;
                Json line = {{"host", host->name()}};
                // Without a belief the line carries only the host's name, so a missing "reserved"
                // is not the same as false.
                if (auto belief = host->LunReservationOf(lun->serial())) {
                    line["reserved"] = belief->reserved;
                    // For this id value "holderPath" is left out; other ids are written as eight
                    // hex digits, 0x10001 as "00010001".
                    if (belief->holderDsmId != 0xFFFFFFFFu) {
                        char id[12];
                        std::snprintf(id, sizeof id, "%08x", belief->holderDsmId);
                        line["holderPath"] = id;
                    }
                }
                beliefs.push_back(line);
            }
        }
        luns.push_back({{"serial", lun->serial()},
                        {"hosts", beliefs},
                        {"storageSystem", lun->owner() ? lun->owner()->name() : ""},
                        {"path", lun->config().path},
                        {"size", lun->config().sizeBytes},
                        {"blockSize", lun->blockSize()},
                        {"reservation", reservation},
                        {"generation", r.generation},
                        {"nexuses", nexuses}});
    }
    return {{"luns", luns}};
}

void RegisterSanCalls(San& san, Lab* lab) {
    channel::RegisterHandler("lab.tpg.show", [&san](host::HostBinding&, const Json& args) {
        // A "system" that is missing or not a string is treated as no filter, unlike in
        // lab.tpg.set, where it is an error.
        const std::string only = args.is_object() && args.contains("system") && args["system"].is_string()
                                     ? args["system"].get<std::string>()
                                     : "";
        return TpgReply(san, only);
    });
    channel::RegisterHandler("lab.tpg.set", [&san](host::HostBinding&, const Json& args) {
        if (!args.is_object()) throw CallError(channel::kErrorInvalidParameter, "the arguments must be an object");
        // All three arguments are checked before SetGroupState runs, so a bad one leaves the group
        // as it was.
        StorageSystem& system = SystemArg(san, args);
        const uint16_t group = GroupArg(system, args);
        const uint8_t state = StateArg(args);
        // When SetGroupState gives no earlier state, the new state is reported as the previous
        // one.
        const uint8_t previous = system.SetGroupState(group, state).value_or(state);
        return Json{{"system", system.name()},
                    {"group", group},
                    {"state", state},
                    {"name", AccessStateName(state)},
                    {"previous", previous},
                    {"previousName", AccessStateName(previous)}};
    });
    channel::RegisterHandler("lab.luns", [&san, lab](host::HostBinding&, const Json&) { return LunsReply(san, lab); });
}

}  // namespace lab
