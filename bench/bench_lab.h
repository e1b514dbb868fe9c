// The lab the management programs' benchmarks run on: the default lab
// with eight Fibre Channel paths to each of `luns` LUNs.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "lab/san/description.h"

namespace bench {

// The default lab with two more target ports on each storage system, so
// that each of the host's two HBA ports reaches four, and `luns` LUNs of
// korvel-a wired through all eight (bus and LUN number count the LUNs).
inline nlohmann::json EightPathDescription(int luns) {
    nlohmann::json d = lab::DefaultDescriptionJson();
    d["hosts"][0].erase("iscsi");
    d["hosts"][0].erase("volumes");
    for (auto& system : d["storageSystems"]) {
        nlohmann::json extra = nlohmann::json::array();
        for (auto port : system["targetPorts"]) {
            if (port["protocol"] != "fcp") continue;
            std::string name = port["name"];
            port["name"] = name == "0a" ? "0c" : "0d";
            port["relativeId"] = port["relativeId"].get<int>() + 2;
            std::string wwpn = port["wwpn"];
            wwpn[wwpn.size() - 1] = name == "0a" ? '3' : '4';
            port["wwpn"] = wwpn;
            extra.push_back(port);
        }
        for (auto& p : extra) system["targetPorts"].push_back(p);
    }
    const nlohmann::json wired = d["wiring"];
    d["luns"] = nlohmann::json::array();
    d["wiring"] = nlohmann::json::array();
    for (int l = 0; l < luns; ++l) {
        const std::string serial = "BenchLun" + std::to_string(10000 + l);
        d["luns"].push_back({{"serial", serial}, {"storageSystem", "korvel-a"}, {"path", "/vol/bench/lun" + std::to_string(l)},
                             {"size", 1 << 20}, {"blockSize", 512}});
        for (const auto& w : wired) {
            if (w["initiator"] == "iscsi" || w["lun"] != wired[0]["lun"]) continue;
            for (int second = 0; second < 2; ++second) {
                nlohmann::json p = w;
                std::string tp = p["targetPort"];
                if (second) p["targetPort"] = tp == "0a" ? "0c" : "0d";
                p["lun"] = serial;
                p["address"]["target"] = p["address"]["target"].get<int>() + 2 * second;
                p["address"]["bus"] = l / 256;
                p["address"]["lun"] = l % 256;
                d["wiring"].push_back(p);
            }
        }
    }
    return d;
}

}  // namespace bench
