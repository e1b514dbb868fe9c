/*
 * Wires a lab description into storage systems, LUNs and paths, then carries commands and resets
 * along those paths. The constructor builds in dependency order, and the paths keep raw pointers
 * to objects the San owns. A command goes through SanPath::Execute, where an injected fault may
 * answer before the storage system is asked. A reset goes through San::Reset, which works out from
 * the wiring which LUNs it touches.
 */
#include "lab/san/san.h"

#include <set>
#include <stdexcept>

namespace lab {

// Dereferences system and port while the nexus is built, so neither may be null; San's constructor
// checks both before it makes a path.
SanPath::SanPath(PathDescription description, std::string initiator, San* san, StorageSystem* system,
                 const TargetPortConfig* port, LogicalUnit* lun)
    : description_(std::move(description)),
      nexus_{std::move(initiator), system->name(), port->name},
      san_(san),
      system_(system),
      port_(port),
      lun_(lun) {}

ScsiReply SanPath::ExecuteAtTarget(const ScsiRequest& request) { return system_->Execute(nexus_, *port_, *lun_, request); }

bool SanPath::Reset(ResetScope scope) {
    // Only a downed link stops a reset; unlike Execute, it takes no injected fault.
    if (faults_.LinkDown()) return false;
    san_->Reset(*this, scope);
    return true;
}

PathReply SanPath::Execute(const ScsiRequest& request) {
    PathReply reply;
    // A fault taken here ends the command, so the LUN neither runs it nor gives up a pending unit
    // attention.
    if (auto fault = faults_.Take(request.cdb.empty() ? std::nullopt : std::optional<uint8_t>(request.cdb[0]))) {
        reply.linkStatus = fault->linkStatus;
        reply.srbStatus = fault->srbStatus;
        reply.scsiStatus = fault->scsiStatus;
        reply.sense = std::move(fault->sense);
        return reply;
    }
    ScsiReply r = ExecuteAtTarget(request);
    reply.scsiStatus = r.status;
    reply.data = std::move(r.data);
    if (r.status == SCSISTAT_GOOD) return reply;
    reply.sense = std::move(r.sense);
    reply.srbStatus = SRB_STATUS_ERROR;
    if (!reply.sense.empty()) reply.srbStatus |= SRB_STATUS_AUTOSENSE_VALID;
    return reply;
}

San::San(const LabDescription& d) {
    for (const auto& s : d.storageSystems) systems_.push_back(std::make_unique<StorageSystem>(s));
    // A second pass, because a partner may come later in the description than the system that
    // names it.
    for (const auto& s : systems_)
        if (!s->config().partner.empty()) s->SetPartner(FindSystem(s->config().partner));
    for (const auto& l : d.luns) {
        StorageSystem* owner = FindSystem(l.storageSystem);
        luns_.push_back(std::make_unique<LogicalUnit>(l.config, owner));
        if (owner) owner->AddLun(luns_.back().get());
    }
    for (const auto& p : d.wiring) {
        StorageSystem* system = FindSystem(p.storageSystem);
        LogicalUnit* lun = FindLun(p.lun);
        const TargetPortConfig* port = system ? system->FindPort(p.targetPort) : nullptr;
        const HostDescription* host = d.FindHost(p.host);
        if (!system || !lun || !port || !host || (p.IsIscsi() && !host->iscsi))
            throw std::invalid_argument("unchecked lab description: path to " + p.storageSystem + ":" + p.targetPort);
        // The initiator port as the target knows it.
        Wwn wwn{};
        // Parsing and printing again gives one spelling per WWN, so nexuses compare equal however
        // the description writes it; text that does not parse is used as it stands.
        const std::string initiator = p.IsIscsi() ? host->iscsi->iqn : ParseWwn(p.initiator, wwn) ? WwnToString(wwn) : p.initiator;
        paths_.push_back(std::make_unique<SanPath>(p, initiator, this, system, port, lun));
        // The nexus exists from the start: it hears of changes before its first command.
        lun->AddNexus(paths_.back()->Nexus());
    }
}

void San::Reset(const SanPath& via, ResetScope scope) {
    // A set, since several paths can lead to one LUN and it should be reset once.
    std::set<LogicalUnit*> reached;
    for (const auto& p : paths_) {
        bool hit = false;
        switch (scope) {
            case ResetScope::LogicalUnit: hit = &p->lun() == &via.lun(); break;
            case ResetScope::Target: hit = &p->system() == &via.system() && &p->port() == &via.port(); break;
            case ResetScope::Bus:
                // An iSCSI host uses one initiator name on all its iSCSI paths, so the name alone
                // cannot separate its adapters; the address's port and bus do.
                hit = p->description().host == via.description().host && p->initiator() == via.initiator() &&
                      p->address().port == via.address().port && p->address().bus == via.address().bus;
                break;
        }
        if (hit) reached.insert(&p->lun());
    }
    for (LogicalUnit* lun : reached) lun->Reset(scope == ResetScope::Bus ? kAscqBusReset : kAscqDeviceReset);
}

StorageSystem* San::FindSystem(const std::string& name) const {
    for (const auto& s : systems_)
        if (s->name() == name) return s.get();
    return nullptr;
}

LogicalUnit* San::FindLun(const std::string& serial) const {
    for (const auto& l : luns_)
        if (l->serial() == serial) return l.get();
    return nullptr;
}

std::vector<SanPath*> San::PathsOf(const std::string& host) const {
    std::vector<SanPath*> out;
    for (const auto& p : paths_)
        if (p->description().host == host) out.push_back(p.get());
    return out;
}

SanPath* San::FindPath(const std::string& host, uint32_t dsmId) const {
    for (const auto& p : paths_)
        if (p->description().host == host && p->DsmId() == dsmId) return p.get();
    return nullptr;
}

}  // namespace lab
