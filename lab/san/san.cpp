#include "lab/san/san.h"

#include <stdexcept>

namespace lab {

SanPath::SanPath(PathDescription description, StorageSystem* system, const TargetPortConfig* port, LogicalUnit* lun)
    : description_(std::move(description)), system_(system), port_(port), lun_(lun) {}

PathReply SanPath::Execute(const ScsiRequest& request) {
    PathReply reply;
    if (auto fault = faults_.Take(request.cdb.empty() ? std::nullopt : std::optional<uint8_t>(request.cdb[0]))) {
        reply.linkStatus = fault->linkStatus;
        reply.srbStatus = fault->srbStatus;
        reply.scsiStatus = fault->scsiStatus;
        reply.sense = std::move(fault->sense);
        return reply;
    }
    ScsiReply r = system_->Execute(*port_, *lun_, request);
    reply.scsiStatus = r.status;
    reply.data = std::move(r.data);
    if (r.status == scsi::kGood) return reply;
    reply.sense = std::move(r.sense);
    reply.srbStatus = srb::kError;
    if (!reply.sense.empty()) reply.srbStatus |= srb::kAutosenseValid;
    return reply;
}

San::San(const LabDescription& d) {
    for (const auto& s : d.storageSystems) systems_.push_back(std::make_unique<StorageSystem>(s));
    for (const auto& s : systems_)
        if (!s->config().partner.empty()) s->SetPartner(FindSystem(s->config().partner));
    for (const auto& l : d.luns) luns_.push_back(std::make_unique<LogicalUnit>(l.config, FindSystem(l.storageSystem)));
    for (const auto& p : d.wiring) {
        StorageSystem* system = FindSystem(p.storageSystem);
        LogicalUnit* lun = FindLun(p.lun);
        const TargetPortConfig* port = system ? system->FindPort(p.targetPort) : nullptr;
        if (!system || !lun || !port)
            throw std::invalid_argument("unchecked lab description: path to " + p.storageSystem + ":" + p.targetPort);
        paths_.push_back(std::make_unique<SanPath>(p, system, port, lun));
    }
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
