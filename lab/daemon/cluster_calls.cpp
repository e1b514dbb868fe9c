/*
 * Runs disk arbitration for LUNs that at least two running hosts reach, and answers the calls that
 * show, move or stop it. The constructor builds the list of LUNs and nodes and starts their
 * arbiters; later calls change only the arbiters and the set of stopped nodes. A mutex lets one of
 * these calls run at a time. Replies set two views side by side: what an arbiter believes, and
 * what the storage system's reservation says.
 */
#include "lab/daemon/cluster_calls.h"

#include <cstdio>

namespace lab {

using channel::CallError;
using channel::Json;

namespace {

std::string HexId(uint32_t id) {
    char text[12];
    std::snprintf(text, sizeof text, "%08x", id);
    return text;
}

// Absent and empty differ: an optional argument that is absent gives "", but one sent as "" is
// refused. So "" tells the caller that the argument was not given.
std::string StringArg(const Json& args, const char* name, bool required) {
    if (!args.contains(name)) {
        if (required) throw CallError(channel::kErrorInvalidParameter, std::string("\"") + name + "\" is missing");
        return "";
    }
    if (!args[name].is_string() || args[name].get<std::string>().empty())
        throw CallError(channel::kErrorInvalidParameter, std::string("\"") + name + "\" must be a name");
    return args[name].get<std::string>();
}

}  // namespace

ClusterService::ClusterService(Lab& lab, ClusterOptions options) : lab_(lab), options_(options) {
    const auto& hosts = lab.hosts();
    for (const auto& lunPtr : lab.san().luns()) {
        const std::string serial = lunPtr->serial();
        SharedLun shared;
        shared.serial = serial;
        for (size_t i = 0; i < hosts.size(); ++i) {
            Host* host = hosts[i].get();
            bool reaches = false;
            for (SanPath* p : host->paths()) reaches = reaches || p->lun().serial() == serial;
            if (!reaches || !host->Running()) continue;
            ArbiterOptions o;
            o.lun = serial;
            // The key comes from the position among all hosts, not among this LUN's nodes. A host
            // therefore has the same key on every LUN, and skipped hosts do not shift the others.
            o.key = KeyOf(i);
            // The MPIO build decides, not the OS build: 5999 gives SCSI-2 reservations, 6000
            // persistent ones.
            o.mode = host->description().mpio.build < 6000 ? ArbitrationMode::Scsi2 : ArbitrationMode::Persistent;
            o.defendPeriodMs = options_.defendPeriodMs;
            o.defenceWindowMs = options_.defenceWindowMs;
            try {
                shared.nodes.push_back({host, std::make_unique<DiskArbiter>(*host, o)});
            } catch (const std::invalid_argument&) {
                // The host does not see the LUN as a multipath disk: not a node of it.
            }
        }
        // Arbiters of a LUN with a single node are dropped here without having been started.
        if (shared.nodes.size() < 2) continue;
        // The first node takes the LUN; the others watch.
        shared.nodes[0].arbiter->Arbitrate();
        // Starting comes after the first node's Arbitrate, so its claim is made before any arbiter
        // watches.
        for (Node& n : shared.nodes) n.arbiter->Start();
        luns_.push_back(std::move(shared));
    }
}

// Nodes that StopNode has already stopped are stopped again here, so Stop must accept a second
// call.
ClusterService::~ClusterService() {
    for (SharedLun& lun : luns_)
        for (Node& n : lun.nodes) n.arbiter->Stop();
}

ClusterService::SharedLun& ClusterService::LunArg(const std::string& serial) {
    for (SharedLun& lun : luns_)
        if (lun.serial == serial) return lun;
    throw CallError(channel::kErrorNotFound, "no shared LUN \"" + serial + "\" in the cluster");
}

ClusterService::Node* ClusterService::NodeOf(SharedLun& lun, const std::string& host) {
    for (Node& n : lun.nodes)
        if (n.host->name() == host) return &n;
    return nullptr;
}

// Asks the storage system, not the arbiters. A persistent reservation's holder takes precedence
// over a plain reservation. The result is "" for an unknown LUN, for one without a holder, and for
// a nexus that matches no path to this LUN.
std::string ClusterService::Holder(const std::string& serial) const {
    LogicalUnit* lun = lab_.san().FindLun(serial);
    if (!lun) return "";
    const ReservationState r = lun->Reservations();
    std::optional<ItNexus> nexus = r.reserved;
    if (r.persistent && r.persistent->holder) nexus = r.persistent->holder;
    if (!nexus) return "";
    for (const auto& p : lab_.san().paths())
        if (p->Nexus() == *nexus && p->lun().serial() == serial) return p->description().host;
    return "";
}

Json ClusterService::Show() {
    std::lock_guard lock(mu_);
    Json luns = Json::array();
    for (SharedLun& lun : luns_) {
        Json nodes = Json::array();
        for (Node& n : lun.nodes) {
            // Running means not stopped through StopNode; whether the host itself is up is not
            // asked. A stopped node is reported as no owner without asking its arbiter.
            const bool running = !stopped_.count(n.host->name());
            Json line = {{"host", n.host->name()},
                         {"running", running},
                         {"mode", n.arbiter->options().mode == ArbitrationMode::Scsi2 ? "scsi-2" : "persistent"},
                         {"believesOwner", running && n.arbiter->Owns()}};
            // Without a reservation record from the host, both driver fields are left out of the
            // line.
            if (auto r = n.host->LunReservationOf(lun.serial)) {
                line["driverReserved"] = r->reserved;
                line["driverHolder"] = r->holderDsmId == 0xFFFFFFFFu ? "" : HexId(r->holderDsmId);
            }
            nodes.push_back(line);
        }
        luns.push_back({{"serial", lun.serial}, {"holder", Holder(lun.serial)}, {"nodes", nodes}});
    }
    return {{"luns", luns}};
}

// Nodes that already own a LUN are left alone, but the LUN is still listed in the reply. With
// several LUNs they are handled in turn, and an error at one does not undo the moves before it.
Json ClusterService::Move(const std::string& to, const std::string& only) {
    std::lock_guard lock(mu_);
    if (stopped_.count(to)) throw CallError(channel::kErrorInvalidParameter, "node \"" + to + "\" is stopped");
    std::vector<SharedLun*> targets;
    if (only.empty()) {
        for (SharedLun& lun : luns_) targets.push_back(&lun);
    } else {
        targets.push_back(&LunArg(only));
    }
    Json result = Json::array();
    for (SharedLun* lun : targets) {
        Node* node = NodeOf(*lun, to);
        if (!node) throw CallError(channel::kErrorNotFound, "host \"" + to + "\" is not a node of LUN " + lun->serial);
        if (!node->arbiter->Owns()) {
            if (node->arbiter->options().mode == ArbitrationMode::Scsi2) {
                // In SCSI-2 mode the owner has to release first, because a RESERVE from another
                // initiator meets a conflict while the LUN is held.
                for (Node& other : lun->nodes)
                    if (&other != node && other.arbiter->Owns()) other.arbiter->Release();
                node->arbiter->Arbitrate();
            } else {
                // A persistent reservation can be preempted, so the present owner is not asked to
                // release.
                node->arbiter->Challenge();
            }
        }
        // The owner is read back from the storage system, so it may differ from the node that was
        // asked to take the LUN.
        result.push_back({{"serial", lun->serial}, {"owner", Holder(lun->serial)}});
    }
    return {{"luns", result}};
}

Json ClusterService::StopNode(const std::string& host) {
    std::lock_guard lock(mu_);
    bool known = false;
    Json handed = Json::array();
    for (SharedLun& lun : luns_) {
        Node* node = NodeOf(lun, host);
        if (!node) continue;
        known = true;
        // Ownership is read before Stop, so that the answer cannot depend on what stopping does to
        // it.
        const bool owned = node->arbiter->Owns();
        node->arbiter->Stop();
        if (!owned) continue;
        // Only the first node still running challenges. With nodes A, B and C and A stopping as
        // owner, B is chosen, or C if B was stopped earlier. If none is left, the LUN is missing
        // from "challenged".
        for (Node& other : lun.nodes) {
            if (&other == node || stopped_.count(other.host->name())) continue;
            other.arbiter->SetChallenging(true);
            handed.push_back({{"serial", lun.serial}, {"challenger", other.host->name()}});
            break;
        }
    }
    // Reaching this means no LUN had the host as a node, so no arbiter was touched.
    if (!known) throw CallError(channel::kErrorNotFound, "host \"" + host + "\" is not a node of the cluster");
    stopped_.insert(host);
    return {{"host", host}, {"challenged", handed}};
}

// The handlers keep a reference to the service, so it must outlive their registration.
void RegisterClusterCalls(ClusterService& cluster) {
    channel::RegisterHandler("lab.cluster.show", [&cluster](host::HostBinding&, const Json&) { return cluster.Show(); });
    channel::RegisterHandler("lab.cluster.move", [&cluster](host::HostBinding&, const Json& args) {
        return cluster.Move(StringArg(args, "to", true), StringArg(args, "lun", false));
    });
    channel::RegisterHandler("lab.cluster.stop-node", [&cluster](host::HostBinding&, const Json& args) {
        return cluster.StopNode(StringArg(args, "host", true));
    });
}

}  // namespace lab
