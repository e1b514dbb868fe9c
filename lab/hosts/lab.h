// A lab: the SAN (storage systems, LUNs, paths) and the hosts wired to it,
// built from a description, each host with its folder DIR/hosts/<name>/.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lab/san/description.h"
#include "lab/hosts/host.h"
#include "lab/san/san.h"

namespace lab {

class Lab {
public:
    Lab(LabDescription description, std::filesystem::path dir, HostOptions options = {});
    // Shuts every host down.
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    // Boots every host in the description's order; the first failure is
    // thrown (hosts already up stay up).
    void Boot();
    // Shuts every host down; saving continues past a host that fails, and
    // the first failure is thrown at the end.
    void Shutdown();

    const LabDescription& description() const { return description_; }
    const std::filesystem::path& dir() const { return dir_; }
    San& san() { return *san_; }
    const std::vector<std::unique_ptr<Host>>& hosts() const { return hosts_; }
    // "" names the first host; null when there is no such host.
    Host* FindHost(const std::string& name) const;

    static std::filesystem::path HostFolder(const std::filesystem::path& dir, const std::string& host) {
        return dir / "hosts" / host;
    }

private:
    LabDescription description_;
    std::filesystem::path dir_;
    std::unique_ptr<San> san_;
    std::vector<std::unique_ptr<Host>> hosts_;
};

}  // namespace lab
