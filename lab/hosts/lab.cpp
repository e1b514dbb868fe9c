/*
 * Owns the SAN and the hosts built on it, and runs them as a group. Hosts boot in the order of the
 * description and shut down in reverse.
 */
#include "lab/hosts/lab.h"

#include <exception>

#include "wmi/service.h"

namespace lab {

// The SAN is built from the member, as the parameter has been moved from by then. Hosts refer to
// the SAN, and being declared after it they are destroyed first.
Lab::Lab(LabDescription description, std::filesystem::path dir, HostOptions options)
    : description_(std::move(description)), dir_(std::move(dir)), san_(std::make_unique<San>(description_)) {
    for (const auto& h : description_.hosts)
        hosts_.push_back(std::make_unique<Host>(h, *san_, HostFolder(dir_, h.name), options));
    // A program of one host reaches another's WMI by the host's name.
    for (auto& h : hosts_)
        h->wmi().SetPeers([this](const std::string& name) -> wmi::Service* {
            // Searched at each call, so hosts added later in the list are found too.
            for (auto& peer : hosts_)
                if (wmi::EqualNoCase(peer->name(), name)) return &peer->wmi();
            return nullptr;
        });
}

Lab::~Lab() {
    try {
        Shutdown();
    } catch (const std::exception&) {
        // Each host keeps the files it had when its save failed.
    }
}

void Lab::Boot() {
    for (auto& h : hosts_) h->Boot();
}

void Lab::Shutdown() {
    std::exception_ptr first;
    for (auto it = hosts_.rbegin(); it != hosts_.rend(); ++it) {
        try {
            (*it)->Shutdown();
        } catch (...) {
            // Later failures are dropped so that the remaining hosts still get their shutdown.
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

Host* Lab::FindHost(const std::string& name) const {
    if (name.empty()) return hosts_.empty() ? nullptr : hosts_.front().get();
    for (const auto& h : hosts_)
        if (h->name() == name) return h.get();
    return nullptr;
}

}  // namespace lab
