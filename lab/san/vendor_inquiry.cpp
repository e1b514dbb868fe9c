#include "lab/san/vendor_inquiry.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>

#include "lab/san/storage.h"

namespace lab {

namespace {

// Page codes and each page's whole length (its allocation length less the
// reply header).
struct PageShape {
    uint8_t code;
    uint16_t length;
};
constexpr PageShape kPages[] = {
    {0x00, 77 - 8},  {0x10, 269 - 8}, {0x14, 16 - 8}, {0x15, 36 - 8}, {0x20, 32 - 8}, {0x21, 21 - 8},
    {0x22, 84 - 8},  {0x23, 84 - 8},  {0x27, 85 - 8}, {0x32, 59 - 8}, {0x40, 164 - 8}, {0x41, 31 - 8},
};

// The page's text at `at`, cut to leave the page's last byte a zero.
void PutText(std::vector<uint8_t>& page, size_t at, const std::string& text) {
    const size_t room = page.size() - at - 1;
    std::memcpy(page.data() + at, text.data(), std::min(text.size(), room));
}

// An empty page: a page code and L = 4, nothing to read.
std::vector<uint8_t> Empty(uint8_t code) { return {code, 0x00, 0x00, 0x04}; }

// Portal address bytes: 4 for IPv4, 16 for IPv6, none for a text that is neither.
std::vector<uint8_t> AddressBytes(const std::string& text) {
    uint8_t bytes[16] = {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return {bytes, bytes + 4};
    if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return {bytes, bytes + 16};
    return {};
}

}  // namespace

uint32_t ReleaseNumber(std::string_view release) {
    uint32_t packed = 0;
    uint32_t component = 0;
    int index = 0;
    bool dot = false;
    auto flush = [&] {
        if (index < 4) packed += component << (24 - 8 * index);
        ++index;
        component = 0;
    };
    size_t used = 0;
    for (char c : release) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            component = component * 10 + static_cast<uint32_t>(c - '0');
        } else if (c == '.') {
            flush();
            dot = true;
        } else if (c == ' ' && !dot) {
            // a space before the first dot belongs to the run
        } else {
            break;
        }
        ++used;
    }
    if (used == 0) return 0xFFFFFFFFu;
    flush();
    return packed == 0 ? 0xFFFFFFFFu : packed;
}

std::vector<uint8_t> VendorPage(const VendorInquirySource& source, uint8_t code) {
    const PageShape* shape = nullptr;
    for (const PageShape& p : kPages)
        if (p.code == code) shape = &p;
    if (!shape) return {};
    const bool fcp = source.port.protocol == PortProtocol::Fcp;
    if (((code == 0x20 || code == 0x21) && !fcp) || ((code == 0x40 || code == 0x41) && fcp)) return Empty(code);

    const StorageSystemConfig& home = source.owner ? *source.owner : source.system;

    std::vector<uint8_t> p(shape->length, 0);
    p[0] = code;                          // page code
    CdbPutBe16(&p[2], shape->length);     // page length L, from the page start
    switch (code) {
        case 0x00: PutText(p, 4, home.name); break;                 // the LUN's system's name
        case 0x10: PutText(p, 4, source.lun.path); break;           // LUN path
        case 0x15: CdbPutBe64(&p[4], source.lun.sizeBytes); break;  // size; 12-19 and 20-27 add nothing
        case 0x20:
            p[7] = source.system.cfMode;                             // cluster failover mode
            CdbPutBe64(&p[8], source.port.wwnn);                     // FC node name
            CdbPutBe64(&p[16], source.port.wwpn);                    // FC port name
            break;
        case 0x21: PutText(p, 4, source.port.name); break;          // target adapter name
        case 0x22: PutText(p, 4, home.release); break;              // release
        case 0x23: CdbPutBe32(&p[48], source.proxy ? 0x2u : 0u); break;  // flags: bit 1 proxy path
        case 0x27:
            p[4] = home.partner.empty() ? 0 : 1;                    // clustered
            PutText(p, 12, home.partner);                           // partner's name
            break;
        case 0x40: {
            CdbPutBe32(&p[4], source.port.portalGroupTag);          // portal group
            CdbPutBe16(&p[8], source.port.tcpPort);                 // TCP port
            const std::vector<uint8_t> address = AddressBytes(source.port.address);
            size_t node = 14;
            if (ReleaseNumber(source.system.release) < 0x07030100u) {
                if (address.size() == 4) std::memcpy(&p[10], address.data(), 4);  // IPv4 at 10-13
            } else if (address.size() == 16) {
                p[10] = 1;                                          // address type: IPv6
                std::memcpy(&p[11], address.data(), 16);
                node = 27;
            } else {
                p[10] = 0;                                          // address type: IPv4
                if (address.size() == 4) std::memcpy(&p[11], address.data(), 4);
                node = 15;
            }
            PutText(p, node, source.system.iqn);                    // iSCSI node name
            break;
        }
        case 0x41: PutText(p, 4, source.port.name); break;          // iSCSI adapter name
        default: break;                                             // 0x14, 0x32: nothing to report
    }
    return p;
}

ScsiReply VendorInquiry(const VendorInquirySource& source, std::span<const uint8_t> cdb) {
    if (cdb.size() < 10 || cdb[1] != 0x00 || cdb[2] != 0x01 || cdb[3] != kVendorSignature[0] ||
        cdb[4] != kVendorSignature[1] || cdb[5] != kVendorSignature[2])
        return IllegalRequest(SCSI_ADSENSE_INVALID_CDB);
    const uint8_t code = cdb[6];
    const size_t allocation = CdbGetBe16(&cdb[7]);
    std::vector<uint8_t> page = VendorPage(source, code);
    if (page.empty()) return IllegalRequest(SCSI_ADSENSE_INVALID_CDB);

    std::vector<uint8_t> d(kVendorHeaderLength, 0);
    d[0] = 0x00;                                                  // direct-access block device
    d[1] = code;                                                  // the page asked
    CdbPutBe16(&d[2], static_cast<ULONG>(4 + page.size()));       // bytes after byte 3
    std::memcpy(&d[4], kVendorSignature.data(), 3);               // signature echoed
    d[7] = 0x01;                                                  // reply format 1
    d.insert(d.end(), page.begin(), page.end());
    return DataIn(std::move(d), allocation);
}

}  // namespace lab
