// The description of a lab: hosts, fabrics, storage systems, LUNs and how
// they are wired, read from JSON (a default one is built in).
//
//   {
//     "hosts": [{ "name": "host1",
//                 "os": {"major": 6, "minor": 1, "build": 7601},
//                 "mpio": {"major": 1, "minor": 23, "build": 7601, "qfe": 16385},   (optional)
//                 "hbas": [ ... the HBA records of lab/san/hba.h ... ],
//                 "iscsi": {"iqn": "iqn.1991-05.com.microsoft:host1", "scsiPort": 4,      (optional)
//                           "instance": "Root\\ISCSIPRT\\0000_0",                      (optional)
//                           "sessions": [{"storageSystem": "korvel-a", "targetPort": "e0a",
//                                         "connections": [{"initiatorAddress": "192.0.2.100",
//                                                          "initiatorSocket": 49152}]}]},
//                 "volumes": [{"mountPaths": ["E:\\", "C:\\mnt\\e\\"], "luns": ["<serial>", ...],
//                              "removable": false}],                                  (optional)
//                 "drivers": ["zantor"],
//                 "wmiRemoteHosts": ["host2"] }],   (optional: which other hosts' programs may
//                                                    use this host's WMI; absent: every host of the lab)
//     "fabrics": [{"name": "fabricA", "protocol": "fcp"}, {"name": "lan", "protocol": "iscsi"}],
//     "storageSystems": [{ "name": "korvel-a", "partner": "korvel-b", "cfMode": 7,
//                          "release": "7.3.1", "alua": true, "iqn": "iqn....",
//                          "wwnn": "50:..",   (optional: the ports' FC node name)
//                          "targetPortGroups": [{"id": 1, "state": 0}],
//                          "targetPorts": [{"name": "0a", "protocol": "fcp", "relativeId": 1,
//                                           "group": 1, "fabric": "fabricA",
//                                           "wwnn": "50:..", "wwpn": "50:.."},
//                                          {"name": "e0a", "protocol": "iscsi", "relativeId": 3,
//                                           "group": 3, "fabric": "lan", "address": "192.0.2.10",
//                                           "tcpPort": 3260, "portalGroupTag": 1000}] }],
//     "luns": [{"serial": "...", "storageSystem": "korvel-a", "path": "/vol/vol1/lun0",
//               "size": 1073741824, "blockSize": 512}],
//     "wiring": [{"host": "host1", "initiator": "<HBA port WWN>" or "iscsi",
//                 "storageSystem": "korvel-a", "targetPort": "0a", "lun": "<serial>",
//                 "address": {"port": 2, "bus": 0, "target": 0, "lun": 0}}]
//   }
//
// Defaults: "cfMode" 255, "alua" true, "iqn" "iqn.1992-08.com.korvel:<name>",
// a port's "wwnn" the system's "wwnn", else its "wwpn" with the last byte
// cleared. Texts the storage systems report in their vendor-unique
// inquiry pages must fit them: a name or partner of at most 64 characters,
// a release of 64, a port name of 8, an "iqn" of 128, a LUN path of 256.
// A path through a system that does not own its LUN is a proxy path.
//
// Every object is checked: an unknown field, a missing required one, a
// value of the wrong kind or a reference to something not described gives
// a DescriptionError whose text names the place ("wiring[3]") and the field
// or name at fault.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lab/san/hba.h"
#include "lab/san/storage.h"
#include "lab/san/vendor_inquiry.h"

namespace lab {

// The longest texts the vendor-unique inquiry pages carry.
inline constexpr size_t kMaxSystemName = 64;
inline constexpr size_t kMaxRelease = 64;
inline constexpr size_t kMaxAdapterName = 8;
inline constexpr size_t kMaxNodeName = 128;
inline constexpr size_t kMaxLunPath = 256;

class DescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OsVersion {
    uint32_t major = 6, minor = 1, build = 7601;
};

// The MPIO framework's version as the host's MPIO reports it.
struct MpioVersion {
    uint32_t major = 1, minor = 23, build = 7601, qfe = 16385;
};

// One connection of an iSCSI session, as the initiator reports it.
struct IscsiConnectionDescription {
    std::string initiatorAddress;  // "192.0.2.100", "fe80::1%11"
    uint16_t initiatorSocket = 0;
};

// A logged-in session of the host's initiator with one target portal.
// Paths through a portal without a session are still mapped, with a
// session id that the session list does not hold.
struct IscsiSessionDescription {
    std::string storageSystem;
    std::string targetPort;
    std::vector<IscsiConnectionDescription> connections;
};

struct IscsiInitiator {
    std::string iqn;
    uint8_t scsiPort = 0;  // the SCSI port number of the initiator's paths
    // The initiator's device instance, as the target mappings name it.
    std::string instance = "Root\\ISCSIPRT\\0000_0";
    std::vector<IscsiSessionDescription> sessions;
};

// A volume of a host: where it is mounted (drive roots and folder mount
// paths, in the order the host reports them) and the LUNs it lies on, in
// extent order (no LUN: the host's own system disk; more than one: a volume
// spanning disks).
struct VolumeDescription {
    std::vector<std::string> mountPaths;
    std::vector<std::string> luns;
    bool removable = false;
};

// The drivers a host can have installed; "zantor" is the multipath driver.
inline constexpr const char* kZantorDriver = "zantor";
// An older package's module, present on hosts that the installer upgrades.
inline constexpr const char* kLegacyDriver = "vrexdsm";

struct HostDescription {
    std::string name;
    OsVersion os;
    MpioVersion mpio;
    std::vector<Hba> hbas;
    std::optional<IscsiInitiator> iscsi;
    std::vector<VolumeDescription> volumes;
    std::vector<std::string> drivers;
    // The MPIO framework is installed (its bus device and driver are there);
    // false: a bare host, where the installer adds it.
    bool mpioInstalled = true;
    // The hosts whose programs may connect to this host's WMI; nothing
    // set: every host of the lab.
    std::optional<std::vector<std::string>> wmiRemoteHosts;
    // The users who are the host's administrators (what a caller from
    // another host must be to start or call its COM servers); nothing set:
    // the lab's own user.
    std::optional<std::vector<std::string>> administrators;
};

struct FabricDescription {
    std::string name;
    PortProtocol protocol = PortProtocol::Fcp;
};

struct LunDescription {
    LunConfig config;
    std::string storageSystem;  // the owner
};

struct ScsiAddress {
    uint8_t port = 0, bus = 0, target = 0, lun = 0;
    bool operator==(const ScsiAddress&) const = default;
    // port<<24 | bus<<16 | target<<8 | lun, as the driver names a path.
    uint32_t DsmId() const { return uint32_t(port) << 24 | uint32_t(bus) << 16 | uint32_t(target) << 8 | lun; }
};

// One path: a host's initiator port -> a storage system's target port -> a LUN.
struct PathDescription {
    std::string host;
    std::string initiator;  // the HBA port's WWN text, or "iscsi"
    std::string storageSystem;
    std::string targetPort;
    std::string lun;        // serial number
    ScsiAddress address;

    bool IsIscsi() const { return initiator == "iscsi"; }
};

struct LabDescription {
    std::vector<HostDescription> hosts;
    std::vector<FabricDescription> fabrics;
    std::vector<StorageSystemConfig> storageSystems;
    std::vector<LunDescription> luns;
    std::vector<PathDescription> wiring;

    const HostDescription* FindHost(const std::string& name) const;
    const StorageSystemConfig* FindStorageSystem(const std::string& name) const;
    const LunDescription* FindLun(const std::string& serial) const;
};

// Reads and checks a description; throws DescriptionError.
LabDescription ParseDescription(const nlohmann::json& json);
// The SCSI port number of an adapter port's device name "\\.\Scsi2:".
std::optional<uint8_t> ScsiPortOf(const std::string& osDeviceName);
// Reads a file; a file that cannot be read or is not JSON is a DescriptionError too.
LabDescription LoadDescriptionFile(const std::string& path);

// The built-in lab: one Windows 6.1 host "host1" with two Fibre Channel
// HBA ports and an iSCSI initiator with one session of two connections,
// the volumes C: (system disk), E: (first LUN), F: also mounted at
// C:\mnt\logs\ (second LUN) and G: spanning the third and second LUNs; the partner storage systems
// "korvel-a" and "korvel-b" (single image); three LUNs of korvel-a, each
// reached over optimized (korvel-a) and non-optimized (korvel-b) FC paths
// through both HBA ports and over iSCSI.
nlohmann::json DefaultDescriptionJson();
LabDescription DefaultDescription();
// The two-node cluster lab: node1 and node2, each wired like the default
// host, share every LUN of both storage systems.
nlohmann::json ClusterDescriptionJson();
LabDescription ClusterDescription();

}  // namespace lab
