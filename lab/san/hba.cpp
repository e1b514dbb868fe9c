/*
 * Turns host adapter records from JSON into Hba objects and back, and builds, reads and edits the
 * NVRAM images that some of them carry. ParseHbas checks each record with the small field readers,
 * which throw an error naming the place, and fills in what is absent; HbasToJson leaves out fields
 * that hold their default. The chip model decides an image's size, so it must be known before an
 * image is made or checked. FcpMappingsOf derives an adapter's target mappings from the wired
 * paths instead of from its record, and FormatHbas prints the adapters as text.
 */
#include "lab/san/hba.h"

#include "lab/san/san.h"
#include "nt/hex.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace lab {

namespace {

// An empty prefix matches any text. The casts to unsigned char are needed because std::tolower is
// undefined for negative values, which a plain char can hold.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::vector<uint8_t> FromHex(std::string_view text, const std::string& where) {
    // The length is tested first so that an odd count gets its own message instead of the general
    // one.
    if (text.size() % 2) throw std::runtime_error(where + ": odd number of hex digits");
    std::vector<uint8_t> out;
    if (!nt::FromHex(text, &out)) throw std::runtime_error(where + ": not a hex string");
    return out;
}

// Only an absent key gives the default: a JSON null is present but not a string, so it throws. An
// empty string is returned as it is, and callers that need text must test for it.
std::string Str(const nlohmann::json& j, const char* key, const std::string& where, const std::string& def = {}) {
    if (!j.contains(key)) return def;
    if (!j[key].is_string()) throw std::runtime_error(where + ": \"" + key + "\" must be a string");
    return j[key].get<std::string>();
}

uint64_t Num(const nlohmann::json& j, const char* key, const std::string& where, uint64_t def, uint64_t max) {
    if (!j.contains(key)) return def;
    // The library keeps signed and unsigned integers apart, and a value built in code from an int
    // is signed, so a signed one is accepted when it is not negative. Here 30 passes in either
    // form, while -1 and 30.0 throw.
    if (!j[key].is_number_unsigned() && !(j[key].is_number_integer() && j[key].get<int64_t>() >= 0))
        throw std::runtime_error(where + ": \"" + key + "\" must be a non-negative integer");
    uint64_t v = j[key].get<uint64_t>();
    // Callers pass the largest value their field can hold, which is what makes their narrowing
    // casts lossless.
    if (v > max) throw std::runtime_error(where + ": \"" + key + "\" is too large");
    return v;
}

bool Bool(const nlohmann::json& j, const char* key, const std::string& where, bool def) {
    if (!j.contains(key)) return def;
    if (!j[key].is_boolean()) throw std::runtime_error(where + ": \"" + key + "\" must be true or false");
    return j[key].get<bool>();
}

// An absent optional WWN comes back as all zero bytes, with no other sign that it was missing.
Wwn WwnField(const nlohmann::json& j, const char* key, const std::string& where, bool required) {
    Wwn w{};
    if (!j.contains(key)) {
        if (required) throw std::runtime_error(where + ": \"" + key + "\" is missing");
        return w;
    }
    if (!j[key].is_string() || !ParseWwn(j[key].get<std::string>(), w))
        throw std::runtime_error(where + ": \"" + key + "\" is not a WWN (16 hex digits)");
    return w;
}

// Stores the low 16 bits, low byte first: 2432 is 0x0980 and becomes 80 09. Neither this nor Get16
// checks bounds, so the caller must make sure that offset + 1 lies inside the image.
void Put16(std::span<uint8_t> image, size_t offset, uint32_t value) {
    image[offset] = static_cast<uint8_t>(value);
    image[offset + 1] = static_cast<uint8_t>(value >> 8);
}

uint32_t Get16(std::span<const uint8_t> image, size_t offset) {
    return image[offset] | static_cast<uint32_t>(image[offset + 1]) << 8;
}

// For an unknown id the offset stays unset, so callers must test the result before they read it.
bool VariableOffset(uint32_t id, size_t& offset) {
    switch (id) {
    case nvram::kPortDownRetryCount: offset = nvram::kPortDownRetryCountOffset; return true;
    case nvram::kLinkDownTimeOut: offset = nvram::kLinkDownTimeOutOffset; return true;
    default: return false;
    }
}

}  // namespace

// ---------------------------------------------------------------- WWNs

std::string WwnToString(const Wwn& wwn) {
    // Eight pairs of digits, seven colons and the terminating null take exactly 24 bytes.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x", wwn[0], wwn[1], wwn[2], wwn[3],
                  wwn[4], wwn[5], wwn[6], wwn[7]);
    return buf;
}

// Colons are dropped wherever they stand, so plain and colon-separated forms both work as long as
// 16 digits remain. On failure wwn keeps its former value, because the bytes are copied only after
// the whole text has been decoded.
bool ParseWwn(std::string_view text, Wwn& wwn) {
    std::string digits;
    for (char c : text)
        if (c != ':') digits += c;
    std::vector<uint8_t> bytes;
    if (digits.size() != 2 * wwn.size() || !nt::FromHex(digits, &bytes)) return false;
    std::copy(bytes.begin(), bytes.end(), wwn.begin());
    return true;
}

bool Hba::IsQLogic() const { return StartsWithNoCase(manufacturer, "QLogic"); }
bool Hba::IsEmulex() const { return StartsWithNoCase(manufacturer, "Emulex"); }

// ---------------------------------------------------------------- NVRAM

namespace nvram {

// Family 0 covers every model not listed, including the 0 that ParseHbas stores when no chip is
// given. ImageSize gives that family the small image.
int ChipFamily(uint16_t chipModel) {
    switch (chipModel) {
    case 2422:
    case 2432: return 1;
    case 5422:
    case 5432: return 2;
    default: return 0;
    }
}

size_t ImageSize(uint16_t chipModel) { return ChipFamily(chipModel) ? 512 : 256; }

std::vector<uint8_t> DefaultImage(uint16_t chipModel, uint32_t linkDownTimeOut, uint32_t portDownRetryCount) {
    // The bytes start as zero, and those not written below stay so.
    std::vector<uint8_t> image(ImageSize(chipModel));
    image[0] = 'I';
    image[1] = 'S';
    image[2] = 'P';
    image[3] = ' ';
    // A 2432 is family 1 and gets 2, a 5432 gets 3, and an unlisted chip gets 1.
    image[4] = static_cast<uint8_t>(ChipFamily(chipModel) + 1);  // layout version
    Put16(image, 6, chipModel);
    // The results are ignored: a value above 0xFFFF would be refused and leave zero in the image,
    // so callers keep within that limit.
    SetVariable(image, kLinkDownTimeOut, linkDownTimeOut);
    SetVariable(image, kPortDownRetryCount, portDownRetryCount);
    return image;
}

bool GetVariable(std::span<const uint8_t> image, uint32_t id, uint32_t& value) {
    size_t offset;
    // The id must be tested first, since offset has no value until VariableOffset succeeds. Both
    // bytes must lie in the image; on failure value is untouched.
    if (!VariableOffset(id, offset) || image.size() < offset + 2) return false;
    value = Get16(image, offset);
    return true;
}

bool SetVariable(std::span<uint8_t> image, uint32_t id, uint32_t value) {
    size_t offset;
    // A value that does not fit two bytes is refused rather than cut off, and the image then stays
    // as it was.
    if (!VariableOffset(id, offset) || image.size() < offset + 2 || value > 0xFFFF) return false;
    Put16(image, offset, value);
    return true;
}

}  // namespace nvram

// ---------------------------------------------------------------- JSON

std::vector<Hba> ParseHbas(const nlohmann::json& hbas) {
    // A null value counts as a host without adapters, while any other value that is not an array
    // is an error.
    if (hbas.is_null()) return {};
    if (!hbas.is_array()) throw std::runtime_error("hbas: must be an array");
    std::vector<Hba> out;
    for (size_t i = 0; i < hbas.size(); ++i) {
        const auto& j = hbas[i];
        std::string where = "hbas[" + std::to_string(i) + "]";
        if (!j.is_object()) throw std::runtime_error(where + ": must be an object");
        Hba h;
        h.manufacturer = Str(j, "manufacturer", where);
        if (h.manufacturer.empty()) throw std::runtime_error(where + ": \"manufacturer\" is missing");
        h.model = Str(j, "model", where);
        h.modelDescription = Str(j, "modelDescription", where);
        h.serial = Str(j, "serial", where);
        h.driverName = Str(j, "driver", where);
        h.driverVersion = Str(j, "driverVersion", where);
        h.firmwareVersion = Str(j, "firmwareVersion", where);
        h.driverParameter = Str(j, "driverParameter", where);
        h.nodeWwn = WwnField(j, "nodeWwn", where, true);
        h.chipModel = static_cast<uint16_t>(Num(j, "chipModel", where, 0, 0xFFFF));
        h.qlsdmSupported = Bool(j, "supported", where, true);
        h.duplicateInstance = Bool(j, "duplicateInstance", where, false);
        // Without a space find returns npos, and substr then takes the whole manufacturer text.
        // The default name joins this word, the model and the index, which keeps two equal cards
        // apart: the second record ends in "-1".
        std::string firstWord = h.manufacturer.substr(0, h.manufacturer.find(' '));
        h.name = Str(j, "name", where, firstWord + "-" + h.model + "-" + std::to_string(i));
        // The default applies only when the key is absent, so an explicit empty name is rejected
        // here.
        if (h.name.empty() || h.name.size() > 255) throw std::runtime_error(where + ": \"name\" must have 1 to 255 characters");
        // FormatHbas looks up extra data by adapter name, so a name must stand for one adapter.
        // The comparison is case-sensitive.
        for (const auto& other : out)
            if (other.name == h.name) throw std::runtime_error(where + ": adapter name \"" + h.name + "\" is used twice");

        if (!j.contains("ports") || !j["ports"].is_array() || j["ports"].empty())
            throw std::runtime_error(where + ": \"ports\" must be a non-empty array");
        for (size_t p = 0; p < j["ports"].size(); ++p) {
            const auto& pj = j["ports"][p];
            std::string pwhere = where + ".ports[" + std::to_string(p) + "]";
            if (!pj.is_object()) throw std::runtime_error(pwhere + ": must be an object");
            HbaPort port;
            port.portWwn = WwnField(pj, "portWwn", pwhere, true);
            port.osDeviceName = Str(pj, "osDeviceName", pwhere);
            port.fcId = static_cast<uint32_t>(Num(pj, "fcId", pwhere, 0, 0xFFFFFF));
            port.fabric = Str(pj, "fabric", pwhere);
            // Only these adapters get NVRAM images; for others the NVRAM fields in the JSON are
            // ignored and the vectors stay empty. The test uses the manufacturer and chip model
            // read above, so those must be set before the ports.
            if (h.IsQLogic()) {
                size_t size = nvram::ImageSize(h.chipModel);
                if (pj.contains("nvram")) {
                    // A given image is taken whole, and the two timeout fields are then not read.
                    // Its length must match the chip: 512 bytes for a 2432, 256 for an unlisted
                    // one.
                    port.nvram = FromHex(Str(pj, "nvram", pwhere), pwhere + ".nvram");
                    if (port.nvram.size() != size)
                        throw std::runtime_error(pwhere + ".nvram: must hold " + std::to_string(size) + " bytes for chip " +
                                                 std::to_string(h.chipModel));
                } else {
                    // The 0xFFFF limit matches the two-byte variables, so SetVariable does not
                    // refuse these values for their size.
                    port.nvram = nvram::DefaultImage(h.chipModel,
                                                     static_cast<uint32_t>(Num(pj, "linkDownTimeOut", pwhere, 30, 0xFFFF)),
                                                     static_cast<uint32_t>(Num(pj, "portDownRetryCount", pwhere, 30, 0xFFFF)));
                }
                if (pj.contains("nvramFactory")) {
                    port.nvramFactory = FromHex(Str(pj, "nvramFactory", pwhere), pwhere + ".nvramFactory");
                    if (port.nvramFactory.size() != size)
                        throw std::runtime_error(pwhere + ".nvramFactory: must hold " + std::to_string(size) + " bytes");
                } else {
                    // The factory image always starts from 30 and 30, even when the port's current
                    // image was given other values.
                    port.nvramFactory = nvram::DefaultImage(h.chipModel, 30, 30);
                }
            }
            if (pj.contains("mappings")) {
                if (!pj["mappings"].is_array()) throw std::runtime_error(pwhere + ": \"mappings\" must be an array");
                for (size_t m = 0; m < pj["mappings"].size(); ++m) {
                    const auto& mj = pj["mappings"][m];
                    std::string mwhere = pwhere + ".mappings[" + std::to_string(m) + "]";
                    if (!mj.is_object()) throw std::runtime_error(mwhere + ": must be an object");
                    FcpMapping map;
                    map.osDeviceName = Str(mj, "osDeviceName", mwhere);
                    map.bus = static_cast<uint32_t>(Num(mj, "bus", mwhere, 0, 0xFFFFFFFF));
                    map.target = static_cast<uint32_t>(Num(mj, "target", mwhere, 0, 0xFFFFFFFF));
                    map.lun = static_cast<uint32_t>(Num(mj, "lun", mwhere, 0, 0xFFFFFFFF));
                    map.fcId = static_cast<uint32_t>(Num(mj, "fcId", mwhere, 0, 0xFFFFFF));
                    // Mapping WWNs are optional, unlike the adapter's and the port's own; an
                    // absent one is stored as zeros.
                    map.nodeWwn = WwnField(mj, "nodeWwn", mwhere, false);
                    map.portWwn = WwnField(mj, "portWwn", mwhere, false);
                    map.fcpLun = Num(mj, "fcpLun", mwhere, 0, UINT64_MAX);
                    port.mappings.push_back(std::move(map));
                }
            }
            h.ports.push_back(std::move(port));
        }
        out.push_back(std::move(h));
    }
    return out;
}

// The fields written conditionally are left out when they hold what ParseHbas would assume, such
// as chip 0 or supported true. The name is written in any case, because its default depends on the
// position in the array and would change if the adapters were reordered.
nlohmann::json HbasToJson(const std::vector<Hba>& hbas) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& h : hbas) {
        nlohmann::json j;
        j["name"] = h.name;
        j["manufacturer"] = h.manufacturer;
        j["model"] = h.model;
        if (!h.modelDescription.empty()) j["modelDescription"] = h.modelDescription;
        j["serial"] = h.serial;
        j["driver"] = h.driverName;
        if (!h.driverVersion.empty()) j["driverVersion"] = h.driverVersion;
        if (!h.firmwareVersion.empty()) j["firmwareVersion"] = h.firmwareVersion;
        if (!h.driverParameter.empty()) j["driverParameter"] = h.driverParameter;
        j["nodeWwn"] = WwnToString(h.nodeWwn);
        if (h.chipModel) j["chipModel"] = h.chipModel;
        if (!h.qlsdmSupported) j["supported"] = false;
        if (h.duplicateInstance) j["duplicateInstance"] = true;
        j["ports"] = nlohmann::json::array();
        for (const auto& p : h.ports) {
            nlohmann::json pj;
            pj["portWwn"] = WwnToString(p.portWwn);
            pj["osDeviceName"] = p.osDeviceName;
            if (p.fcId) pj["fcId"] = p.fcId;
            if (!p.fabric.empty()) pj["fabric"] = p.fabric;
            // The whole image is written, not just the two timeouts, so edits to other bytes are
            // kept as well.
            if (!p.nvram.empty()) pj["nvram"] = nt::ToHex(p.nvram);
            if (!p.nvramFactory.empty()) pj["nvramFactory"] = nt::ToHex(p.nvramFactory);
            if (!p.mappings.empty()) {
                pj["mappings"] = nlohmann::json::array();
                for (const auto& m : p.mappings)
                    pj["mappings"].push_back({{"osDeviceName", m.osDeviceName},
                                              {"bus", m.bus},
                                              {"target", m.target},
                                              {"lun", m.lun},
                                              {"fcId", m.fcId},
                                              {"nodeWwn", WwnToString(m.nodeWwn)},
                                              {"portWwn", WwnToString(m.portWwn)},
                                              {"fcpLun", m.fcpLun}});
            }
            j["ports"].push_back(std::move(pj));
        }
        arr.push_back(std::move(j));
    }
    return arr;
}

std::vector<Hba> DefaultHbas() {
    // Both elements exist from the start because the references below point into the vector;
    // growing it later could move the elements and leave them dangling.
    std::vector<Hba> hbas(2);
    Hba& e = hbas[0];
    e.name = "Emulex-XE1102-0";
    e.manufacturer = "Emulex Corporation";
    e.model = "XE1102";
    e.modelDescription = "Emulex XE1102 4Gb Fibre Channel adapter";
    e.serial = "XE71000412";
    e.driverName = "emxport";
    e.driverVersion = "2.10.4.0";
    e.firmwareVersion = "2.72A2";
    e.driverParameter = "LinkTimeOut=30;NodeTimeOut=30;EmulexOption=00000000;";
    ParseWwn("20:00:00:11:5e:20:10:01", e.nodeWwn);
    e.ports.resize(1);
    ParseWwn("10:00:00:11:5e:20:10:01", e.ports[0].portWwn);
    e.ports[0].osDeviceName = "\\\\.\\Scsi2:";
    e.ports[0].fcId = 0x010200;
    e.ports[0].fabric = "fabricA";

    Hba& q = hbas[1];
    q.name = "QLogic-QX2460-1";
    q.manufacturer = "QLogic Corporation";
    q.model = "QX2460";
    q.modelDescription = "QLogic QX2460 4Gb Fibre Channel adapter";
    q.serial = "QX60312877";
    q.driverName = "qlxport";
    q.driverVersion = "9.1.7.16";
    q.firmwareVersion = "4.00.26";
    // The chip must be set before the images are built below: 2432 gives 512 bytes, while the
    // initial value would not.
    q.chipModel = 2432;
    ParseWwn("20:00:00:11:6a:30:20:01", q.nodeWwn);
    q.ports.resize(1);
    ParseWwn("21:00:00:11:6a:30:20:01", q.ports[0].portWwn);
    q.ports[0].osDeviceName = "\\\\.\\Scsi3:";
    q.ports[0].fcId = 0x020300;
    q.ports[0].fabric = "fabricB";
    q.ports[0].nvram = nvram::DefaultImage(q.chipModel, 30, 30);
    q.ports[0].nvramFactory = nvram::DefaultImage(q.chipModel, 30, 30);
    return hbas;
}

std::vector<FcpMapping> FcpMappingsOf(const Hba& hba, const std::vector<SanPath*>& paths) {
    std::vector<FcpMapping> out;
    auto toWwn = [](uint64_t v) {
        Wwn w{};
        // The most significant byte goes first, matching the order in which ParseWwn fills a Wwn:
        // i = 0 shifts by 56 and i = 7 by 0.
        for (int i = 0; i < 8; ++i) w[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
        return w;
    };
    for (const SanPath* path : paths) {
        const auto& d = path->description();
        if (d.IsIscsi()) continue;
        Wwn initiator{};
        // An initiator that is not a WWN cannot belong to a port, so the path is skipped without
        // an error.
        if (!ParseWwn(d.initiator, initiator)) continue;
        bool ours = false;
        // Comparing bytes instead of text makes forms with and without colons equal.
        for (const auto& port : hba.ports) ours = ours || port.portWwn == initiator;
        if (!ours) continue;
        // The mapping's osDeviceName is not filled in here.
        FcpMapping m;
        m.bus = d.address.bus;
        m.target = d.address.target;
        m.lun = d.address.lun;
        // The target's fabric address is made from the low three bytes of its port WWN, so one
        // ending in 01:02:03 gives 0x010203.
        m.fcId = static_cast<uint32_t>(path->port().wwpn & 0xFFFFFF);
        m.nodeWwn = toWwn(path->port().wwnn);
        m.portWwn = toWwn(path->port().wwpn);
        // The LUN number goes into the top two bytes of the eight-byte FCP LUN: 3 becomes
        // 0x0003000000000000. The cast comes first because an int is too narrow for a shift by 48.
        m.fcpLun = static_cast<uint64_t>(d.address.lun) << 48;
        out.push_back(std::move(m));
    }
    return out;
}

// The extra object is keyed by adapter name. Entries for unknown names are ignored, and a null
// value simply adds nothing.
std::string FormatHbas(const std::vector<Hba>& hbas, const nlohmann::json& extra) {
    std::ostringstream os;
    if (hbas.empty()) os << "  (no Fibre Channel adapters)\n";
    for (const auto& h : hbas) {
        os << "  " << h.name << ": " << h.manufacturer << " " << h.model << ", serial " << h.serial << ", driver "
           << h.driverName << "\n";
        os << "    node WWN " << WwnToString(h.nodeWwn) << "\n";
        if (h.IsQLogic())
            os << "    chip " << h.chipModel << " (family " << nvram::ChipFamily(h.chipModel) << ", NVRAM "
               << nvram::ImageSize(h.chipModel) << " bytes)" << (h.qlsdmSupported ? "" : ", not supported by the library")
               << "\n";
        for (const auto& p : h.ports) {
            os << "    port " << WwnToString(p.portWwn) << "  " << p.osDeviceName;
            if (!p.fabric.empty()) os << "  fabric " << p.fabric;
            os << "\n";
            if (!p.nvram.empty()) {
                // Both start at zero because GetVariable leaves them alone when it fails, and that
                // zero is then printed.
                uint32_t link = 0, portDown = 0;
                nvram::GetVariable(p.nvram, nvram::kLinkDownTimeOut, link);
                nvram::GetVariable(p.nvram, nvram::kPortDownRetryCount, portDown);
                os << "      NVRAM LinkDownTimeOut=" << link << " PortDownRetryCount=" << portDown << "\n";
            }
        }
        // The order of the tests matters: reading a missing key from a const JSON object is
        // undefined, so contains must come before the index.
        if (extra.is_object() && extra.contains(h.name) && extra[h.name].is_object()) {
            const auto& x = extra[h.name];
            if (x.contains("driverParameter") && x["driverParameter"].is_string())
                os << "    registry DriverParameter=\"" << x["driverParameter"].get<std::string>() << "\"\n";
        }
    }
    return os.str();
}

}  // namespace lab
