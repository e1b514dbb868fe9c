/*
 * Turns a JSON description of a lab into a LabDescription, or throws a DescriptionError that names
 * the place at fault. ParseDescription reads each section through a Reader, which checks types and
 * ranges and remembers which fields were asked for, so that Done can refuse the rest. The Parse
 * functions check what one object can show by itself; CheckReferences then runs over the finished
 * structure and checks names, wiring and addresses across objects. The built-in labs are generated
 * as JSON and pass through the same parser, so they are held to the same rules as a file.
 */
#include "lab/san/description.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace lab {

using nlohmann::json;

namespace {

// Being noreturn, it may end a function that returns a value, as in Protocol, and code after a
// call can rely on the check having passed.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
    throw DescriptionError(where + ": " + what);
}

// The article is part of the text because callers append it straight after "found ". Signed and
// unsigned integers read alike, since the difference is the JSON library's and not the document's.
const char* KindOf(const json& j) {
    switch (j.type()) {
        case json::value_t::null: return "null";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        case json::value_t::number_float: return "a number with a fraction";
        default: return "an unusable value";
    }
}

// One JSON object being read: remembers where it is in the document and
// which fields were read, so that a misspelt field is named, not ignored.
class Reader {
public:
    // Checking for an object here lets the accessors look up keys without testing again. The JSON
    // is held by reference and must outlive the Reader.
    Reader(const json& j, std::string where) : j_(j), where_(std::move(where)) {
        if (!j_.is_object()) Fail(where_, std::string("expected an object, found ") + KindOf(j_));
    }

    const std::string& where() const { return where_; }
    std::string At(const std::string& key) const { return where_ + "." + key; }

    // Does not mark the field as read: a field that is tested here and never fetched is still
    // reported by Done.
    bool Has(const std::string& key) const { return j_.contains(key); }

    // The key is marked even when it is absent, which does no harm as Done walks the fields
    // present. An explicit null counts as present, so a typed accessor refuses it and does not use
    // its fallback.
    const json* Find(const std::string& key) {
        seen_.insert(key);
        auto it = j_.find(key);
        return it == j_.end() ? nullptr : &*it;
    }
    const json& Need(const std::string& key) {
        const json* v = Find(key);
        if (!v) Fail(where_, "missing field \"" + key + "\"");
        return *v;
    }

    // The fallback covers an absent field alone; a present field of another type fails. An empty
    // string is accepted here, and NonEmpty is for fields where it is not.
    std::string String(const std::string& key, std::optional<std::string> fallback = std::nullopt) {
        const json* v = Find(key);
        if (!v) {
            if (fallback) return *fallback;
            Fail(where_, "missing field \"" + key + "\"");
        }
        if (!v->is_string()) Fail(At(key), std::string("expected a string, found ") + KindOf(*v));
        return v->get<std::string>();
    }
    std::string NonEmpty(const std::string& key) {
        std::string s = String(key);
        if (s.empty()) Fail(At(key), "must not be empty");
        return s;
    }

    // The limit is inclusive, and callers that narrow the result with a cast depend on it: 0xFFFF
    // for uint16_t, 255 for uint8_t. A fallback is returned without being compared to the limit.
    uint64_t Unsigned(const std::string& key, uint64_t max, std::optional<uint64_t> fallback = std::nullopt) {
        const json* v = Find(key);
        if (!v) {
            if (fallback) return *fallback;
            Fail(where_, "missing field \"" + key + "\"");
        }
        // A number with a fraction part is refused even when it is whole, so 4.0 is not accepted
        // for 4.
        if (!v->is_number_integer()) Fail(At(key), std::string("expected an integer, found ") + KindOf(*v));
        // The sign must be tested before the conversion below, which would turn -1 into
        // 18446744073709551615 and, for a field without a smaller limit, let it through.
        if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() < 0)
            Fail(At(key), "must not be negative");
        const uint64_t n = v->get<uint64_t>();
        if (n > max) Fail(At(key), std::to_string(n) + " is larger than " + std::to_string(max));
        return n;
    }

    bool Bool(const std::string& key, bool fallback) {
        const json* v = Find(key);
        if (!v) return fallback;
        if (!v->is_boolean()) Fail(At(key), std::string("expected true or false, found ") + KindOf(*v));
        return v->get<bool>();
    }

    const json& Array(const std::string& key, bool required) {
        // Static so that the returned reference outlives the call; callers can loop over an absent
        // optional array without a test of their own.
        static const json empty = json::array();
        const json* v = Find(key);
        if (!v) {
            if (required) Fail(where_, "missing field \"" + key + "\"");
            return empty;
        }
        if (!v->is_array()) Fail(At(key), std::string("expected an array, found ") + KindOf(*v));
        return *v;
    }

    // Every field of the object must have been read.
    void Done() const {
        // All the unknown names are collected before failing, so one run reports them together.
        // Call this after the last read of the object, or fields not yet read are reported as
        // unknown.
        std::vector<std::string> unknown;
        for (auto it = j_.begin(); it != j_.end(); ++it)
            if (!seen_.count(it.key())) unknown.push_back("\"" + it.key() + "\"");
        if (unknown.empty()) return;
        std::string list;
        for (size_t i = 0; i < unknown.size(); ++i) list += (i ? ", " : "") + unknown[i];
        Fail(where_, (unknown.size() == 1 ? "unknown field " : "unknown fields ") + list);
    }

private:
    const json& j_;
    std::string where_;
    std::set<std::string> seen_;
};

// Builds places as they appear in messages: "hosts" and 2 give "hosts[2]", and nested calls give
// "hosts[2].volumes[0]".
std::string Index(const std::string& list, size_t i) { return list + "[" + std::to_string(i) + "]"; }

// The match is exact, so "FCP" is refused.
PortProtocol Protocol(Reader& r, const std::string& key) {
    const std::string p = r.String(key);
    if (p == "fcp") return PortProtocol::Fcp;
    if (p == "iscsi") return PortProtocol::Iscsi;
    Fail(r.At(key), "\"" + p + "\" is not a protocol (fcp or iscsi)");
}

// The first byte of the name ends up as the highest of the value, so the name's last byte is the
// lowest. ParseStorageSystem relies on that when it clears the low byte to derive a node name.
uint64_t WwnValue(Reader& r, const std::string& key) {
    const std::string text = r.String(key);
    Wwn w{};
    if (!ParseWwn(text, w)) Fail(r.At(key), "\"" + text + "\" is not a WWN (16 hex digits)");
    uint64_t v = 0;
    for (uint8_t b : w) v = v << 8 | b;
    return v;
}

// Compares parsed bytes and not spelling. Text that is no WWN simply does not match, so the caller
// can report it as an unknown port.
bool SameWwn(const std::string& text, const Wwn& wwn) {
    Wwn w{};
    return ParseWwn(text, w) && w == wwn;
}

}  // namespace

// Reads the number after the prefix and ignores what follows the digits: \\.\Scsi4: gives 4. There
// is no result without the prefix, without a digit, or for a number above 255.
std::optional<uint8_t> ScsiPortOf(const std::string& osDeviceName) {
    const std::string prefix = "\\\\.\\Scsi";
    if (osDeviceName.rfind(prefix, 0) != 0) return std::nullopt;
    size_t at = prefix.size();
    unsigned n = 0;
    size_t digits = 0;
    // Stopping after four digits keeps n at 9999 or less, so a long run of digits cannot overflow
    // it before the range test.
    while (at < osDeviceName.size() && std::isdigit(static_cast<unsigned char>(osDeviceName[at])) && digits < 4)
        n = n * 10 + static_cast<unsigned>(osDeviceName[at++] - '0'), ++digits;
    if (!digits || n > 255) return std::nullopt;
    return static_cast<uint8_t>(n);
}

namespace {

// Checks what the host's own object can show. Whether its fabrics, LUNs and storage systems exist
// is left to CheckReferences, since those sections are read later.
HostDescription ParseHost(const json& j, const std::string& where) {
    Reader r(j, where);
    HostDescription h;
    h.name = r.NonEmpty("name");
    // The name becomes the host's folder name: nothing that could leave it.
    const bool plain = h.name.size() <= 63 && h.name != "." && h.name != ".." &&
                       h.name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
                           std::string::npos;
    // The names "." and ".." pass the character test but mean existing folders, which is why they
    // are excluded separately.
    if (!plain) Fail(r.At("name"), "\"" + h.name + "\" is not a host name (letters, digits, '.', '_', '-'; at most 63)");
    // The section may be left out, but once it is given, major and minor are required; build alone
    // keeps its default.
    if (const json* os = r.Find("os")) {
        Reader o(*os, r.At("os"));
        h.os.major = static_cast<uint32_t>(o.Unsigned("major", 0xFFFFFFFF));
        h.os.minor = static_cast<uint32_t>(o.Unsigned("minor", 0xFFFFFFFF));
        h.os.build = static_cast<uint32_t>(o.Unsigned("build", 0xFFFFFFFF, h.os.build));
        o.Done();
    }
    // Must follow the os section, so that MPIO takes the build just read. An mpio section replaces
    // it, as all four of its numbers are required.
    h.mpio.build = h.os.build;
    if (const json* mp = r.Find("mpio")) {
        Reader m(*mp, r.At("mpio"));
        h.mpio.major = static_cast<uint32_t>(m.Unsigned("major", 0xFFFFFFFF));
        h.mpio.minor = static_cast<uint32_t>(m.Unsigned("minor", 0xFFFFFFFF));
        h.mpio.build = static_cast<uint32_t>(m.Unsigned("build", 0xFFFFFFFF));
        h.mpio.qfe = static_cast<uint32_t>(m.Unsigned("qfe", 0xFFFFFFFF));
        m.Done();
    }
    const json& hbas = r.Array("hbas", false);
    try {
        // ParseHbas reports errors with its own exceptions; they are rethrown as a
        // DescriptionError so that the message carries the host's place in the document.
        h.hbas = ParseHbas(hbas);
    } catch (const std::exception& e) {
        Fail(r.At("hbas"), e.what());
    }
    // Without this section h.iscsi stays empty, and CheckReferences then refuses iSCSI wiring for
    // the host.
    if (const json* is = r.Find("iscsi")) {
        Reader i(*is, r.At("iscsi"));
        IscsiInitiator init;
        init.iqn = i.NonEmpty("iqn");
        init.scsiPort = static_cast<uint8_t>(i.Unsigned("scsiPort", 255));
        init.instance = i.String("instance", init.instance);
        const json& sessions = i.Array("sessions", false);
        for (size_t k = 0; k < sessions.size(); ++k) {
            Reader s(sessions[k], Index(i.At("sessions"), k));
            IscsiSessionDescription sd;
            sd.storageSystem = s.NonEmpty("storageSystem");
            sd.targetPort = s.NonEmpty("targetPort");
            // The array must be present but may be empty, which describes a session without
            // connections.
            const json& conns = s.Array("connections", true);
            for (size_t c = 0; c < conns.size(); ++c) {
                Reader cr(conns[c], Index(s.At("connections"), c));
                IscsiConnectionDescription cd;
                cd.initiatorAddress = cr.NonEmpty("initiatorAddress");
                cd.initiatorSocket = static_cast<uint16_t>(cr.Unsigned("initiatorSocket", 0xFFFF));
                cr.Done();
                sd.connections.push_back(cd);
            }
            s.Done();
            init.sessions.push_back(sd);
        }
        i.Done();
        h.iscsi = init;
    }
    const json& volumes = r.Array("volumes", false);
    for (size_t i = 0; i < volumes.size(); ++i) {
        Reader v(volumes[i], Index(r.At("volumes"), i));
        VolumeDescription vd;
        const json& mounts = v.Array("mountPaths", true);
        for (size_t k = 0; k < mounts.size(); ++k) {
            if (!mounts[k].is_string() || mounts[k].get<std::string>().empty())
                Fail(Index(v.At("mountPaths"), k), "expected a mount path such as \"E:\\\"");
            vd.mountPaths.push_back(mounts[k].get<std::string>());
        }
        const json& luns = v.Array("luns", false);
        for (size_t k = 0; k < luns.size(); ++k) {
            if (!luns[k].is_string()) Fail(Index(v.At("luns"), k), "expected a LUN serial number");
            vd.luns.push_back(luns[k].get<std::string>());
        }
        vd.removable = v.Bool("removable", false);
        v.Done();
        h.volumes.push_back(vd);
    }
    const json& drivers = r.Array("drivers", false);
    for (size_t i = 0; i < drivers.size(); ++i) {
        const std::string at = Index(r.At("drivers"), i);
        if (!drivers[i].is_string()) Fail(at, std::string("expected a driver name, found ") + KindOf(drivers[i]));
        std::string name = drivers[i].get<std::string>();
        // Names are matched exactly and kept in the order given; a name listed twice is stored
        // twice.
        if (name != kZantorDriver && name != kLegacyDriver)
            Fail(at, "unknown driver \"" + name + "\" (the lab knows \"zantor\" and \"vrexdsm\")");
        h.drivers.push_back(name);
    }
    h.mpioInstalled = r.Bool("mpioInstalled", true);
    // Array gives an empty list for an absent field too, so Find tells the cases apart: an absent
    // field leaves the optional unset, while [] sets it to an empty list.
    if (r.Find("wmiRemoteHosts")) {
        const json& remote = r.Array("wmiRemoteHosts", false);
        h.wmiRemoteHosts.emplace();
        for (size_t i = 0; i < remote.size(); ++i) {
            if (!remote[i].is_string() || remote[i].get<std::string>().empty())
                Fail(Index(r.At("wmiRemoteHosts"), i), std::string("expected a host name, found ") + KindOf(remote[i]));
            h.wmiRemoteHosts->push_back(remote[i].get<std::string>());
        }
    }
    // As with wmiRemoteHosts, an absent field and an empty list stay distinct.
    if (r.Find("administrators")) {
        const json& users = r.Array("administrators", false);
        h.administrators.emplace();
        for (size_t i = 0; i < users.size(); ++i) {
            if (!users[i].is_string() || users[i].get<std::string>().empty())
                Fail(Index(r.At("administrators"), i), std::string("expected a user name, found ") + KindOf(users[i]));
            h.administrators->push_back(users[i].get<std::string>());
        }
    }
    r.Done();
    return h;
}

// A text the storage system reports in a field of `max` characters.
void CheckLength(const Reader& r, const std::string& key, const std::string& text, size_t max) {
    // The length is in bytes, so a UTF-8 letter outside ASCII counts as two or more. A text of
    // exactly max bytes passes.
    if (text.size() > max) Fail(r.At(key), "\"" + text + "\" is longer than " + std::to_string(max) + " characters");
}

// The order of reading matters: the ports need the release for the IPv6 rule, the system's node
// name as a fallback, and the set of group ids to check their own group against.
StorageSystemConfig ParseStorageSystem(const json& j, const std::string& where) {
    Reader r(j, where);
    StorageSystemConfig s;
    s.name = r.NonEmpty("name");
    CheckLength(r, "name", s.name, kMaxSystemName);
    s.partner = r.String("partner", "");
    CheckLength(r, "partner", s.partner, kMaxSystemName);
    s.cfMode = static_cast<uint8_t>(r.Unsigned("cfMode", 255, 255));
    s.release = r.NonEmpty("release");
    CheckLength(r, "release", s.release, kMaxRelease);
    s.alua = r.Bool("alua", true);
    // The default is built from the name and measured like a given one, so the limit on node names
    // holds for both.
    s.iqn = r.String("iqn", "iqn.1992-08.com.korvel:" + s.name);
    CheckLength(r, "iqn", s.iqn, kMaxNodeName);
    // Zero stands for no node name at system level; the ports then fall back to their own names.
    const uint64_t systemWwnn = r.Has("wwnn") ? WwnValue(r, "wwnn") : 0;

    const json& groups = r.Array("targetPortGroups", false);
    std::set<uint16_t> groupIds;
    for (size_t i = 0; i < groups.size(); ++i) {
        Reader g(groups[i], Index(r.At("targetPortGroups"), i));
        TargetPortGroupConfig tpg;
        tpg.id = static_cast<uint16_t>(g.Unsigned("id", 0xFFFF));
        tpg.state = static_cast<uint8_t>(g.Unsigned("state", 0x0F, kActiveOptimized));
        // The range up to 0x0F also admits reserved values, so they are sorted out here: 5 is
        // refused, while 14 and 15 pass.
        if (tpg.state > kUnavailable && tpg.state != 0x0E && tpg.state != 0x0F)
            Fail(g.At("state"), std::to_string(tpg.state) + " is not an access state (0-3, 14, 15)");
        if (!groupIds.insert(tpg.id).second) Fail(g.At("id"), "target port group " + std::to_string(tpg.id) + " is described twice");
        g.Done();
        s.groups.push_back(tpg);
    }

    const json& ports = r.Array("targetPorts", false);
    std::set<std::string> names;
    std::set<uint16_t> relIds;
    for (size_t i = 0; i < ports.size(); ++i) {
        Reader p(ports[i], Index(r.At("targetPorts"), i));
        TargetPortConfig port;
        port.name = p.NonEmpty("name");
        CheckLength(p, "name", port.name, kMaxAdapterName);
        port.protocol = Protocol(p, "protocol");
        port.relativeId = static_cast<uint16_t>(p.Unsigned("relativeId", 0xFFFF));
        port.group = static_cast<uint16_t>(p.Unsigned("group", 0xFFFF));
        port.fabric = p.String("fabric", "");
        // The protocol decides which fields are read, so an FC port with an "address" or an iSCSI
        // port with a "wwpn" fails in Done as having an unknown field.
        if (port.protocol == PortProtocol::Fcp) {
            port.wwpn = WwnValue(p, "wwpn");
            // The node name: the port's own, else the system's, else the
            // port name with its last byte cleared.
            port.wwnn = p.Has("wwnn") ? WwnValue(p, "wwnn") : systemWwnn ? systemWwnn : port.wwpn & ~0xFFull;
        } else {
            port.address = p.NonEmpty("address");
            // Sixteen bytes hold either kind of address. The converted bytes are not used; what
            // counts is which of the two parses succeeds.
            uint8_t bytes[16];
            const bool v4 = inet_pton(AF_INET, port.address.c_str(), bytes) == 1;
            if (!v4 && inet_pton(AF_INET6, port.address.c_str(), bytes) != 1)
                Fail(p.At("address"), "\"" + port.address + "\" is not an IPv4 or IPv6 address");
            // Releases before 7.3.1 report an IPv4 portal only.
            if (!v4 && ReleaseNumber(s.release) < 0x07030100u)
                Fail(p.At("address"), "release " + s.release + " reports IPv4 portals only (IPv6 from 7.3.1 on)");
            port.tcpPort = static_cast<uint16_t>(p.Unsigned("tcpPort", 0xFFFF, 3260));
            port.portalGroupTag = static_cast<uint16_t>(p.Unsigned("portalGroupTag", 0xFFFF, 1));
        }
        p.Done();
        if (!names.insert(port.name).second) Fail(p.At("name"), "target port \"" + port.name + "\" is described twice");
        if (!relIds.insert(port.relativeId).second)
            Fail(p.At("relativeId"), "relative target port " + std::to_string(port.relativeId) + " is used twice");
        // The group loop has already run, so the set is complete, and a port cannot refer to a
        // group that the system lacks.
        if (!groupIds.count(port.group))
            Fail(p.At("group"), "target port group " + std::to_string(port.group) + " is not described in " + r.At("targetPortGroups"));
        s.ports.push_back(port);
    }
    r.Done();
    return s;
}

LunDescription ParseLun(const json& j, const std::string& where) {
    Reader r(j, where);
    LunDescription l;
    l.config.serial = r.NonEmpty("serial");
    // The unit serial number page carries it as printable ASCII.
    for (unsigned char c : l.config.serial)
        if (c < 0x20 || c > 0x7E) Fail(r.At("serial"), "must be printable ASCII");
    if (l.config.serial.size() > 255) Fail(r.At("serial"), "is longer than 255 characters");
    l.storageSystem = r.NonEmpty("storageSystem");
    l.config.path = r.NonEmpty("path");
    CheckLength(r, "path", l.config.path, kMaxLunPath);
    l.config.blockSize = static_cast<uint32_t>(r.Unsigned("blockSize", 1u << 16, 512));
    // Clearing the lowest set bit leaves zero for a power of two: 4096 & 4095 is 0, but 1536 &
    // 1535 is 1024. Zero would pass that test and is caught by the lower bound.
    const uint32_t bs = l.config.blockSize;
    if (bs < 512 || (bs & (bs - 1))) Fail(r.At("blockSize"), std::to_string(bs) + " is not a power of two of at least 512");
    l.config.sizeBytes = r.Unsigned("size", UINT64_MAX);
    // The first test refuses size 0, which the remainder alone would accept. The division relies
    // on the block size having been checked just above.
    if (l.config.sizeBytes < bs || l.config.sizeBytes % bs)
        Fail(r.At("size"), std::to_string(l.config.sizeBytes) + " is not a positive multiple of the block size " + std::to_string(bs));
    r.Done();
    return l;
}

// Names are stored as text here, the initiator being either "iscsi" or an HBA port's WWN;
// CheckReferences resolves them once all sections are read.
PathDescription ParsePath(const json& j, const std::string& where) {
    Reader r(j, where);
    PathDescription p;
    p.host = r.NonEmpty("host");
    p.initiator = r.NonEmpty("initiator");
    p.storageSystem = r.NonEmpty("storageSystem");
    p.targetPort = r.NonEmpty("targetPort");
    p.lun = r.NonEmpty("lun");
    // The address has no default as a whole; within it just the bus may be left out, and is then
    // 0.
    Reader a(r.Need("address"), r.At("address"));
    p.address.port = static_cast<uint8_t>(a.Unsigned("port", 255));
    p.address.bus = static_cast<uint8_t>(a.Unsigned("bus", 255, 0));
    p.address.target = static_cast<uint8_t>(a.Unsigned("target", 255));
    p.address.lun = static_cast<uint8_t>(a.Unsigned("lun", 255));
    a.Done();
    r.Done();
    return p;
}

// The checks that span objects: names unique, references resolved, paths
// that a real SAN could carry.
void CheckReferences(const LabDescription& d) {
    // Stops at the first problem. Names are shown to be unique before anything is looked up by
    // them, as the Find functions return the first match. The wiring loop fills this set, and the
    // volume check at the end reads it.
    std::set<std::pair<std::string, std::string>> wired;  // host, LUN serial
    std::map<std::string, PortProtocol> fabrics;
    for (size_t i = 0; i < d.fabrics.size(); ++i)
        if (!fabrics.emplace(d.fabrics[i].name, d.fabrics[i].protocol).second)
            Fail(Index("fabrics", i), "fabric \"" + d.fabrics[i].name + "\" is described twice");
    // An empty fabric name means the port names none and is accepted; the wiring check below then
    // has nothing to compare for that port.
    auto checkFabric = [&](const std::string& where, const std::string& fabric, PortProtocol protocol) {
        if (fabric.empty()) return;
        auto it = fabrics.find(fabric);
        if (it == fabrics.end()) Fail(where, "fabric \"" + fabric + "\" is not described");
        if (it->second != protocol) Fail(where, "fabric \"" + fabric + "\" carries the other protocol");
    };

    // Initiator port names are the lab's, not a host's: the storage systems
    // tell I_T nexuses apart by them.
    std::set<std::string> hosts, wwns, initiators;
    for (size_t i = 0; i < d.hosts.size(); ++i) {
        const auto& h = d.hosts[i];
        const std::string at = Index("hosts", i);
        if (!hosts.insert(h.name).second) Fail(at, "host \"" + h.name + "\" is described twice");
        if (h.iscsi && !initiators.insert(h.iscsi->iqn).second)
            Fail(at + ".iscsi.iqn", "iSCSI initiator name " + h.iscsi->iqn + " is used twice");
        for (size_t a = 0; a < h.hbas.size(); ++a)
            for (size_t p = 0; p < h.hbas[a].ports.size(); ++p) {
                const auto& port = h.hbas[a].ports[p];
                const std::string pat = at + ".hbas[" + std::to_string(a) + "].ports[" + std::to_string(p) + "]";
                // One set serves all hosts, so the same port WWN on two hosts is refused just as
                // on one.
                if (!wwns.insert(WwnToString(port.portWwn)).second)
                    Fail(pat, "port WWN " + WwnToString(port.portWwn) + " is used twice");
                checkFabric(pat, port.fabric, PortProtocol::Fcp);
            }
    }

    std::set<std::string> systems;
    for (size_t i = 0; i < d.storageSystems.size(); ++i) {
        const auto& s = d.storageSystems[i];
        const std::string at = Index("storageSystems", i);
        if (!systems.insert(s.name).second) Fail(at, "storage system \"" + s.name + "\" is described twice");
        for (size_t p = 0; p < s.ports.size(); ++p)
            checkFabric(at + ".targetPorts[" + std::to_string(p) + "]", s.ports[p].fabric, s.ports[p].protocol);
    }
    // A loop of its own, because a partner may stand later in the list and the loop above must
    // first have ruled out duplicate names.
    for (size_t i = 0; i < d.storageSystems.size(); ++i) {
        const auto& s = d.storageSystems[i];
        if (s.partner.empty()) continue;
        const std::string at = Index("storageSystems", i) + ".partner";
        if (s.partner == s.name) Fail(at, "a storage system cannot be its own partner");
        const StorageSystemConfig* partner = d.FindStorageSystem(s.partner);
        if (!partner) Fail(at, "storage system \"" + s.partner + "\" is not described");
        // Partnership has to be mutual: if a names b and b names c, the entry for a is refused.
        if (partner->partner != s.name) Fail(at, "\"" + s.partner + "\" does not name \"" + s.name + "\" as its partner");
    }

    std::set<std::string> serials;
    for (size_t i = 0; i < d.luns.size(); ++i) {
        const auto& l = d.luns[i];
        // Wiring and volumes refer to LUNs by serial alone, so a second LUN with the same serial
        // could not be reached through FindLun.
        if (!serials.insert(l.config.serial).second) Fail(Index("luns", i), "LUN serial \"" + l.config.serial + "\" is used twice");
        if (!d.FindStorageSystem(l.storageSystem))
            Fail(Index("luns", i) + ".storageSystem", "storage system \"" + l.storageSystem + "\" is not described");
    }

    // Per host: one path per SCSI address, one I_T nexus per (port, bus, target).
    std::map<std::pair<std::string, uint32_t>, size_t> addresses;
    // The value is the initiator and target port that first used the nexus, kept so that later
    // paths can be compared with it.
    std::map<std::pair<std::string, uint32_t>, std::string> nexus;
    for (size_t i = 0; i < d.wiring.size(); ++i) {
        const auto& p = d.wiring[i];
        const std::string at = Index("wiring", i);
        const HostDescription* host = d.FindHost(p.host);
        if (!host) Fail(at + ".host", "host \"" + p.host + "\" is not described");
        const StorageSystemConfig* sys = d.FindStorageSystem(p.storageSystem);
        if (!sys) Fail(at + ".storageSystem", "storage system \"" + p.storageSystem + "\" is not described");
        const TargetPortConfig* tport = nullptr;
        for (const auto& tp : sys->ports)
            if (tp.name == p.targetPort) tport = &tp;
        if (!tport) Fail(at + ".targetPort", "storage system \"" + sys->name + "\" has no target port \"" + p.targetPort + "\"");
        const LunDescription* lun = d.FindLun(p.lun);
        if (!lun) Fail(at + ".lun", "LUN \"" + p.lun + "\" is not described");
        // A system presents its own LUNs and its partner's. An empty partner matches nothing here,
        // since a LUN's storageSystem is never empty.
        if (lun->storageSystem != sys->name && lun->storageSystem != sys->partner)
            Fail(at + ".lun", "LUN \"" + p.lun + "\" belongs to \"" + lun->storageSystem + "\", which \"" + sys->name +
                                  "\" does not present");

        // Stays unset when the HBA port's device name holds no usable number; the address's port
        // is then not checked.
        std::optional<uint8_t> scsiPort;
        std::string initiatorFabric;
        if (p.IsIscsi()) {
            if (!host->iscsi) Fail(at + ".initiator", "host \"" + host->name + "\" has no iSCSI initiator");
            if (tport->protocol != PortProtocol::Iscsi)
                Fail(at + ".targetPort", "the iSCSI initiator cannot reach Fibre Channel port \"" + tport->name + "\"");
            scsiPort = host->iscsi->scsiPort;
        } else {
            // The port is sought among this host's adapters alone, so a WWN that belongs to
            // another host is reported as missing.
            const HbaPort* found = nullptr;
            for (const auto& hba : host->hbas)
                for (const auto& hp : hba.ports)
                    if (SameWwn(p.initiator, hp.portWwn)) found = &hp;
            if (!found)
                Fail(at + ".initiator", "host \"" + host->name + "\" has no HBA port \"" + p.initiator + "\" (nor is it \"iscsi\")");
            if (tport->protocol != PortProtocol::Fcp)
                Fail(at + ".targetPort", "a Fibre Channel port cannot reach iSCSI portal \"" + tport->name + "\"");
            // Fabrics are compared when both ends name one; a port without a fabric can be wired
            // to any port of its protocol.
            if (!found->fabric.empty() && !tport->fabric.empty() && found->fabric != tport->fabric)
                Fail(at, "HBA port " + p.initiator + " on fabric \"" + found->fabric + "\" cannot reach target port \"" +
                             tport->name + "\" on fabric \"" + tport->fabric + "\"");
            scsiPort = ScsiPortOf(found->osDeviceName);
        }
        if (scsiPort && *scsiPort != p.address.port)
            Fail(at + ".address.port", "the initiator is SCSI port " + std::to_string(*scsiPort) + ", not " +
                                           std::to_string(p.address.port));

        // The host name is part of the key because SCSI addresses are local to a host: node1 and
        // node2 may both use port 4, target 0.
        const auto key = std::make_pair(p.host, p.address.DsmId());
        wired.insert({p.host, p.lun});
        // When the key exists, emplace keeps the old entry, so it->second is the index of the
        // earlier wiring entry and goes into the message.
        if (auto [it, fresh] = addresses.emplace(key, i); !fresh)
            Fail(at + ".address", "the host already has a path at this SCSI address (" + Index("wiring", it->second) + ")");
        // The mask drops the id's lowest byte, so paths that differ in LUN share a key. Such
        // sharing is expected, and is refused only when the initiator or target port behind the
        // key differs.
        const auto nexusKey = std::make_pair(p.host, p.address.DsmId() & 0xFFFFFF00u);
        const std::string target = p.initiator + "->" + sys->name + ":" + tport->name;
        if (auto [it, fresh] = nexus.emplace(nexusKey, target); !fresh && it->second != target)
            Fail(at + ".address", "port, bus and target already name the nexus " + it->second);
    }

    // A volume lies on LUNs its host reaches; a session is with an iSCSI
    // portal of a described storage system.
    for (size_t h = 0; h < d.hosts.size(); ++h) {
        const HostDescription& host = d.hosts[h];
        // One path by any route is enough, since the set holds just host and serial. This must run
        // after the wiring loop, or each LUN of a volume would look unreachable.
        for (size_t v = 0; v < host.volumes.size(); ++v)
            for (size_t k = 0; k < host.volumes[v].luns.size(); ++k)
                if (!wired.count({host.name, host.volumes[v].luns[k]}))
                    Fail(Index(Index(Index("hosts", h) + ".volumes", v) + ".luns", k),
                         "host \"" + host.name + "\" has no path to LUN \"" + host.volumes[v].luns[k] + "\"");
        // The volume check comes before this so that hosts without an initiator get it as well.
        if (!host.iscsi) continue;
        for (size_t k = 0; k < host.iscsi->sessions.size(); ++k) {
            const auto& session = host.iscsi->sessions[k];
            const std::string at = Index(Index("hosts", h) + ".iscsi.sessions", k);
            const StorageSystemConfig* sys = d.FindStorageSystem(session.storageSystem);
            if (!sys) Fail(at + ".storageSystem", "storage system \"" + session.storageSystem + "\" is not described");
            // Name and protocol are tested together, so a session that names an FC port fails with
            // the same message as one naming no port at all.
            bool portal = false;
            for (const auto& tp : sys->ports)
                if (tp.name == session.targetPort && tp.protocol == PortProtocol::Iscsi) portal = true;
            if (!portal)
                Fail(at + ".targetPort", "storage system \"" + sys->name + "\" has no iSCSI portal \"" + session.targetPort + "\"");
        }
    }
}

}  // namespace

// Returns null when there is no such host; names are compared exactly. The pointer leads into the
// vector, so it ends with the description and may dangle once hosts are added.
const HostDescription* LabDescription::FindHost(const std::string& name) const {
    for (const auto& h : hosts)
        if (h.name == name) return &h;
    return nullptr;
}

const StorageSystemConfig* LabDescription::FindStorageSystem(const std::string& name) const {
    for (const auto& s : storageSystems)
        if (s.name == name) return &s;
    return nullptr;
}

// Looks for the serial, not the path, as that is how wiring and volumes name a LUN. Null when
// absent.
const LunDescription* LabDescription::FindLun(const std::string& serial) const {
    for (const auto& l : luns)
        if (l.config.serial == serial) return &l;
    return nullptr;
}

// Hosts are required and the other sections optional, so a lab of hosts without storage is valid.
LabDescription ParseDescription(const json& j) {
    Reader r(j, "description");
    LabDescription d;
    const json& hosts = r.Array("hosts", true);
    // Array accepts an empty list, so this is a check of its own; callers may then take
    // hosts.front() without testing.
    if (hosts.empty()) Fail("hosts", "a lab needs at least one host");
    for (size_t i = 0; i < hosts.size(); ++i) d.hosts.push_back(ParseHost(hosts[i], Index("hosts", i)));
    const json& fabrics = r.Array("fabrics", false);
    for (size_t i = 0; i < fabrics.size(); ++i) {
        Reader f(fabrics[i], Index("fabrics", i));
        FabricDescription fd;
        fd.name = f.NonEmpty("name");
        fd.protocol = Protocol(f, "protocol");
        f.Done();
        d.fabrics.push_back(fd);
    }
    const json& systems = r.Array("storageSystems", false);
    for (size_t i = 0; i < systems.size(); ++i)
        d.storageSystems.push_back(ParseStorageSystem(systems[i], Index("storageSystems", i)));
    const json& luns = r.Array("luns", false);
    for (size_t i = 0; i < luns.size(); ++i) d.luns.push_back(ParseLun(luns[i], Index("luns", i)));
    const json& wiring = r.Array("wiring", false);
    for (size_t i = 0; i < wiring.size(); ++i) d.wiring.push_back(ParsePath(wiring[i], Index("wiring", i)));
    // Comes before the reference checks so that a misspelt section is named as such. With "lunz"
    // for "luns", CheckReferences would otherwise complain about LUNs that are not described.
    r.Done();
    CheckReferences(d);
    return d;
}

// An unreadable file, text that is not JSON and a wrong description all end as a DescriptionError
// starting with the path, so a caller has one type to catch.
LabDescription LoadDescriptionFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw DescriptionError(path + ": cannot be read");
    json j;
    try {
        j = json::parse(in);
    } catch (const json::parse_error& e) {
        throw DescriptionError(path + ": not JSON: " + e.what());
    }
    try {
        return ParseDescription(j);
    } catch (const DescriptionError& e) {
        throw DescriptionError(path + ": " + e.what());
    }
}

// ---------------------------------------------------------------- the default lab

namespace {

// The default adapters of the index-th host: the same models, with their
// own names on the fabrics.
std::vector<Hba> HbasOfHost(size_t index) {
    // Host 0 keeps the default adapters unchanged; host 1 has 1 added to the last byte of each WWN
    // and "-2" appended to each serial. If default port names differed by less than the number of
    // hosts, two could meet, and CheckReferences would refuse the WWN as used twice.
    std::vector<Hba> hbas = DefaultHbas();
    for (Hba& hba : hbas) {
        hba.nodeWwn.back() = static_cast<uint8_t>(hba.nodeWwn.back() + index);
        if (index) hba.serial += "-" + std::to_string(index + 1);
        for (auto& port : hba.ports) {
            port.portWwn.back() = static_cast<uint8_t>(port.portWwn.back() + index);
            port.fcId += static_cast<uint32_t>(index);
        }
    }
    return hbas;
}

// Hosts that each reach every LUN through both FC adapters and iSCSI.
json DescriptionOfHosts(const std::vector<std::string>& names) {
    const std::vector<Hba> hbas = DefaultHbas();
    json hostList = json::array();
    for (size_t i = 0; i < names.size(); ++i) {
        // One session with korvel-a's portal over two connections, from
        // addresses of the host's own.
        const std::string first = "192.0.2." + std::to_string(100 + 2 * i);
        // Steps of two keep the hosts' pairs apart: host 0 gets addresses ending in 100 and 101,
        // host 1 in 102 and 103.
        const std::string second = "192.0.2." + std::to_string(101 + 2 * i);
        hostList.push_back({
            {"name", names[i]},
            {"os", {{"major", 6}, {"minor", 1}, {"build", 7601}}},
            {"hbas", HbasToJson(HbasOfHost(i))},
            {"iscsi",
             {{"iqn", "iqn.1991-05.com.microsoft:" + names[i]},
              {"scsiPort", 4},
              {"sessions",
               json::array({{{"storageSystem", "korvel-a"},
                             {"targetPort", "e0a"},
                             {"connections",
                              json::array({{{"initiatorAddress", first}, {"initiatorSocket", 49152}},
                                           {{"initiatorAddress", second}, {"initiatorSocket", 49153}}})}}})}}},
            {"drivers", {kZantorDriver}},
        });
    }

    // Each FC port of the host reaches both systems on its fabric.
    std::vector<std::pair<std::string, std::string>> fcPorts;  // WWN, fabric
    // A set keeps the fabrics sorted and without duplicates. A fabric's position in it decides the
    // letter of the target port, both where the systems are built and where they are wired, so
    // both must walk this same set.
    std::set<std::string> fcFabrics;
    for (const auto& hba : hbas)
        for (const auto& port : hba.ports) {
            fcPorts.emplace_back(WwnToString(port.portWwn), port.fabric);
            fcFabrics.insert(port.fabric);
        }
    json fabrics = json::array();
    for (const auto& f : fcFabrics) fabrics.push_back({{"name", f}, {"protocol", "fcp"}});
    fabrics.push_back({{"name", "lan"}, {"protocol", "iscsi"}});

    // korvel-a owns the LUNs and reaches them optimized; korvel-b presents
    // them as the partner of a single-image cluster, non-optimized.
    auto system = [&](const std::string& name, const std::string& partner, int serial, int group, int state) {
        // Gives the system one FC port for each fabric, named 0a, 0b and so on in the set's order.
        json ports = json::array();
        int n = 0;
        for (const auto& f : fcFabrics) {
            char wwpn[32], wwnn[32];
            // The serial is spread over two bytes: 101 is 0x65, so the first port is
            // 50:0a:0b:00:65:00:00:01 and the second ends in 02. The node name has 00 there.
            std::snprintf(wwpn, sizeof wwpn, "50:0a:0b:%02x:%02x:00:00:%02x", serial >> 8, serial & 0xFF, n + 1);
            std::snprintf(wwnn, sizeof wwnn, "50:0a:0b:%02x:%02x:00:00:00", serial >> 8, serial & 0xFF);
            ports.push_back({{"name", std::string("0") + static_cast<char>('a' + n)},
                             {"protocol", "fcp"},
                             {"relativeId", group * 0x100 + n + 1},
                             {"group", group},
                             {"fabric", f},
                             {"wwnn", wwnn},
                             {"wwpn", wwpn}});
            ++n;
        }
        json groups = json::array({{{"id", group}, {"state", state}}});
        json s = {{"name", name},       {"partner", partner}, {"cfMode", 7},
                  {"release", "7.3.1"}, {"alua", true},       {"iqn", "iqn.1992-08.com.korvel:sn." + std::to_string(serial)},
                  {"targetPortGroups", groups}, {"targetPorts", ports}};
        return s;
    };
    // Each names the other, as CheckReferences demands. Relative port ids start at 0x101 for group
    // 1 and 0x201 for group 2, so the two systems' ids do not overlap.
    json a = system("korvel-a", "korvel-b", 101, 1, kActiveOptimized);
    json b = system("korvel-b", "korvel-a", 102, 2, kActiveNonOptimized);
    // The iSCSI port has a group of its own, which must be added along with it: ParseStorageSystem
    // refuses a port whose group is not described.
    a["targetPortGroups"].push_back({{"id", 3}, {"state", kActiveOptimized}});
    a["targetPorts"].push_back({{"name", "e0a"},
                                {"protocol", "iscsi"},
                                {"relativeId", 3 * 0x100 + 1},
                                {"group", 3},
                                {"fabric", "lan"},
                                {"address", "192.0.2.10"},
                                {"tcpPort", 3260},
                                {"portalGroupTag", 1000}});

    const char* serials[] = {"Kd7Rz0aQ3mXb", "Kd7Rz0aQ3mXc", "Kd7Rz0aQ3mXd"};
    // 1 GiB, 2 GiB and 512 MiB, all multiples of the 512-byte block as ParseLun requires.
    const uint64_t sizes[] = {1ull << 30, 2ull << 30, 512ull << 20};
    json luns = json::array();
    json wiring = json::array();
    // The index l also serves as the LUN number in each address. With two FC ports a host gets
    // five paths to each LUN: two systems through each port, and one over iSCSI.
    for (int l = 0; l < 3; ++l) {
        luns.push_back({{"serial", serials[l]},
                        {"storageSystem", "korvel-a"},
                        {"path", "/vol/vol1/lun" + std::to_string(l)},
                        {"size", sizes[l]},
                        {"blockSize", 512}});
        // The loops over hosts, adapters and ports nest without braces; the block below is the
        // body of the innermost one.
        for (size_t h = 0; h < names.size(); ++h)
        for (const auto& hba : HbasOfHost(h))
            for (const auto& port : hba.ports) {
                // The address must carry the number from the port's device name, or
                // CheckReferences refuses the path. If the name has none, 0 is used and that check
                // does not apply.
                const uint8_t scsiPort = ScsiPortOf(port.osDeviceName).value_or(0);
                int fabricIndex = 0;
                // The search always finds the fabric: the set came from the same default adapters,
                // and HbasOfHost leaves their fabrics alone. Position 1 gives port 0b.
                for (const auto& f : fcFabrics) {
                    if (f == port.fabric) break;
                    ++fabricIndex;
                }
                const std::string tp = std::string("0") + static_cast<char>('a' + fabricIndex);
                // korvel-a becomes target 0 and korvel-b target 1 behind each HBA port. The
                // numbers start over for each LUN, so the LUNs of one system share a nexus.
                int target = 0;
                for (const char* sys : {"korvel-a", "korvel-b"})
                    wiring.push_back({{"host", names[h]},
                                      {"initiator", WwnToString(port.portWwn)},
                                      {"storageSystem", sys},
                                      {"targetPort", tp},
                                      {"lun", serials[l]},
                                      {"address", {{"port", scsiPort}, {"bus", 0}, {"target", target++}, {"lun", l}}}});
            }
        // Port 4 has to equal the scsiPort given to the initiator above. korvel-b has no iSCSI
        // portal, so this is one path for each host and LUN.
        for (const std::string& name : names)
            wiring.push_back({{"host", name},
                              {"initiator", "iscsi"},
                              {"storageSystem", "korvel-a"},
                              {"targetPort", "e0a"},
                              {"lun", serials[l]},
                              {"address", {{"port", 4}, {"bus", 0}, {"target", 0}, {"lun", l}}}});
    }

    for (auto& host : hostList)
        host["volumes"] = json::array({
            {{"mountPaths", {"C:\\"}}, {"luns", json::array()}},
            {{"mountPaths", {"E:\\"}}, {"luns", {serials[0]}}},
            {{"mountPaths", {"F:\\", "C:\\mnt\\logs\\"}}, {"luns", {serials[1]}}},
            {{"mountPaths", {"G:\\"}}, {"luns", {serials[2], serials[1]}}},
        });

    // The keys are those ParseDescription asks for; a name it does not know would make Done fail.
    return {{"hosts", hostList},
            {"fabrics", fabrics},
            {"storageSystems", json::array({a, b})},
            {"luns", luns},
            {"wiring", wiring}};
}

}  // namespace

json DefaultDescriptionJson() { return DescriptionOfHosts({"host1"}); }

// Parsed and checked anew on each call, so a change that breaks the generated lab shows up as a
// DescriptionError here.
LabDescription DefaultDescription() { return ParseDescription(DefaultDescriptionJson()); }

// Both nodes are wired to the same three LUNs, with WWNs, initiator names and connection addresses
// of their own.
json ClusterDescriptionJson() { return DescriptionOfHosts({"node1", "node2"}); }

LabDescription ClusterDescription() { return ParseDescription(ClusterDescriptionJson()); }

}  // namespace lab
