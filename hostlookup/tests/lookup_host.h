// A host of the default lab in process for the lookups: its win32 state
// with the volumes, disks, adapters and iSCSI sessions its description
// gives, and the calling thread bound to it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "channel/channel.h"
#include "host/binding.h"
#include "lab/daemon/win32_calls.h"
#include "lab/hosts/host_win32.h"
#include "lab/hosts/owner.h"
#include "lab/san/description.h"
#include "lab/san/san.h"

namespace hostlookup::testing {

class LookupHost {
public:
    explicit LookupHost(const lab::LabDescription& description = lab::DefaultDescription())
        : description_(description), san_(description_) {
        lab::RegisterWin32Calls();
        const lab::HostDescription& h = description_.hosts.front();
        w_ = std::make_unique<lab::HostWin32>(std::filesystem::path(), h.hbas);
        auto paths = san_.PathsOf(h.name);
        w_->SetMappingSource([paths](const lab::Hba& hba) { return lab::FcpMappingsOf(hba, paths); });
        lab::DescribeHostDevices(h, paths, *w_);
        binding_.name = h.name;
        owner_.win32 = w_.get();
        binding_.owner = &owner_;
        scope_.emplace(&binding_);
    }

    lab::HostWin32& win32() { return *w_; }

private:
    lab::LabDescription description_;
    lab::San san_;
    std::unique_ptr<lab::HostWin32> w_;
    lab::HostOwner owner_;
    host::HostBinding binding_;
    std::optional<host::HostScope> scope_;
};

}  // namespace hostlookup::testing
