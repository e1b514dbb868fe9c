// Fibre Channel host bus adapters of a simulated host.
//
// An adapter is what the HBA API lists (name, manufacturer, model, serial
// number, driver name, node WWN, ports with port WWN and operating-system
// device name, the FCP targets each port has mapped) and, for QLogic-like
// adapters, what the vendor's management library sees: the chip model and
// one NVRAM image per port (each port is one instance of that library).
//
// The NVRAM layout is the lab's: an image of 256 bytes for chip family 0
// and 512 bytes for families 1 and 2, with the link-down time-out and the
// port-down retry count at fixed offsets (see nvram::).
//
// Needs nothing of the platform: the host side of the HBA calls reads and
// changes these records.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lab {

using Wwn = std::array<uint8_t, 8>;

// "20:00:00:11:22:33:00:01" (lower-case hex, colons).
std::string WwnToString(const Wwn& wwn);
// Accepts 16 hex digits with or without colons; false when malformed.
bool ParseWwn(std::string_view text, Wwn& wwn);

// One mapped SCSI target of a port, as HBA_GetFcpTargetMapping reports it.
struct FcpMapping {
    std::string osDeviceName;  // the disk's device name, e.g. "\\.\PhysicalDrive1"
    uint32_t bus = 0;
    uint32_t target = 0;
    uint32_t lun = 0;
    uint32_t fcId = 0;  // the target port's FC address
    Wwn nodeWwn{};      // the target's node WWN
    Wwn portWwn{};      // the target port's WWN
    uint64_t fcpLun = 0;
    bool operator==(const FcpMapping&) const = default;
};

struct HbaPort {
    Wwn portWwn{};
    std::string osDeviceName;  // "\\.\Scsi2:": the SCSI port number the paths carry
    uint32_t fcId = 0;
    std::string fabric;        // the fabric the port is wired to (empty: none)
    // QLogic-like adapters: the parameter NVRAM (read as type 1, written as
    // type 3) and the factory image (read as type 2). Empty otherwise.
    std::vector<uint8_t> nvram;
    std::vector<uint8_t> nvramFactory;
    // Targets the port reports when the lab does not supply them from its
    // paths.
    std::vector<FcpMapping> mappings;
    bool operator==(const HbaPort&) const = default;
};

struct Hba {
    std::string name;          // the HBA API adapter name (unique on the host)
    std::string manufacturer;  // "Emulex Corporation", "QLogic Corporation", ...
    std::string model;
    std::string modelDescription;
    std::string serial;
    std::string driverName;    // the driver's service name, e.g. "emxport"
    std::string driverVersion;
    std::string firmwareVersion;
    Wwn nodeWwn{};
    std::vector<HbaPort> ports;
    // QLogic-like adapters.
    uint16_t chipModel = 0;            // 2312, 2432, 5432, ...
    bool qlsdmSupported = true;        // false: the library refuses its instances as unsupported
    bool duplicateInstance = false;    // the library offers each port twice
    // Emulex-like adapters: the driver's "DriverParameter" text that the
    // host's registry carries until someone changes it (empty: none).
    std::string driverParameter;
    bool operator==(const Hba&) const = default;

    bool IsQLogic() const;  // manufacturer begins with "QLogic" (any case)
    bool IsEmulex() const;  // manufacturer begins with "Emulex" (any case)
};

// NVRAM images of QLogic-like adapters.
namespace nvram {
inline constexpr uint32_t kPortDownRetryCount = 82;  // library variable identifiers
inline constexpr uint32_t kLinkDownTimeOut = 97;
inline constexpr size_t kPortDownRetryCountOffset = 0x30;  // 16-bit little-endian
inline constexpr size_t kLinkDownTimeOutOffset = 0x3C;     // 16-bit little-endian

// 0 for most chips, 1 for 2422/2432, 2 for 5422/5432.
int ChipFamily(uint16_t chipModel);
// 512 bytes for families 1 and 2, else 256.
size_t ImageSize(uint16_t chipModel);
// A fresh image with the two settings.
std::vector<uint8_t> DefaultImage(uint16_t chipModel, uint32_t linkDownTimeOut, uint32_t portDownRetryCount);
// False for an unknown variable or an image too short to hold it.
bool GetVariable(std::span<const uint8_t> image, uint32_t id, uint32_t& value);
bool SetVariable(std::span<uint8_t> image, uint32_t id, uint32_t value);
}  // namespace nvram

// The "hbas" array of a host's description. Throws std::runtime_error
// naming the adapter and field on malformed input. Missing names are made
// from the manufacturer's first word, the model and the index; a QLogic
// port without "nvram" gets a default image built from its
// "linkDownTimeOut" / "portDownRetryCount" (30 each when absent).
std::vector<Hba> ParseHbas(const nlohmann::json& hbas);
nlohmann::json HbasToJson(const std::vector<Hba>& hbas);

class SanPath;

// The FCP targets that the adapter's ports reach through these paths (the
// host's paths, any adapter's), as HBA_GetFcpTargetMapping lists them: bus,
// target and LUN of the path's SCSI address, the target port's WWNs, and
// the LUN in the first level of the FCP LUN. The operating system's device
// name of the disk is left empty: the lab does not number disks.
std::vector<FcpMapping> FcpMappingsOf(const Hba& hba, const std::vector<SanPath*>& paths);

// The default lab host's adapters: one Emulex-like adapter on SCSI port 2
// and one QLogic-like adapter on SCSI port 3, one FC port each, wired to
// fabrics "fabricA" and "fabricB".
std::vector<Hba> DefaultHbas();

// A person's view of the adapters, one block per adapter: what the HBA API
// shows, the decoded NVRAM settings of QLogic ports and, from `extra`
// (adapter name -> {"driverParameter": text}), what the host's registry
// holds for the driver.
std::string FormatHbas(const std::vector<Hba>& hbas, const nlohmann::json& extra = nlohmann::json::object());

}  // namespace lab
