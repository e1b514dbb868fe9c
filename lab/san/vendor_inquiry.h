// The storage systems' vendor-unique inquiry (operation code C0).
//
// CDB (10 bytes): C0, 00, 01, the three signature bytes, the page code, the
// allocation length (big-endian, bytes 7-8), 00. A CDB without the
// signature, or with another byte 2, is refused with ILLEGAL REQUEST,
// invalid field in CDB; so is a page the systems do not have.
//
// Reply: an 8-byte header (byte 0 the device type, byte 1 the page code,
// bytes 2-3 the number of bytes after byte 3, bytes 4-6 the signature,
// byte 7 the format, 1), then the page. Every page starts with its code
// (byte 0), a zero byte and its length L counted from the page start
// (bytes 2-3); the payload starts at page byte 4. Each page is exactly as
// long as its allocation length less the 8 header bytes:
//
//   page  alloc  payload
//   00     77    system name (64 characters and a terminating zero)
//   10    269    LUN path on the system (256 and a zero)
//   14     16    nothing this target reports (4 zero bytes)
//   15     36    LUN size in bytes as three 64-bit numbers that add up to it
//                (the size, 0, 0)
//   20     32    byte 7 cluster failover mode, 8-15 FC node name, 16-23 FC port name
//   21     21    the target port's (adapter's) name (8 and a zero)
//   22     84    the software release (72 bytes)
//   23     84    byte 48-51: flags, bit 1 (value 2) set on a proxy path
//   27     85    byte 4: 1 with a cluster partner; 12-76 the partner's name
//   32     59    nothing this target reports
//   40    164    4-7 portal group tag, 8-9 TCP port; from release 7.3.1 on,
//                byte 10 the address type (1 IPv6 at 11-26, node name at 27;
//                0 IPv4 at 11-14, node name at 15), before it IPv4 at 10-13
//                and the node name at 14
//   41     31    the iSCSI portal's (adapter's) name
//
// Pages 20 and 21 belong to Fibre Channel ports and 40 and 41 to iSCSI
// portals: asked through a port of the other kind they come back empty
// (L = 4), which the host reads as "nothing to say".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lab/san/nexus.h"

namespace lab {

struct StorageSystemConfig;
struct TargetPortConfig;
struct LunConfig;

inline constexpr uint8_t kVendorInquiry = 0xC0;
// "KRV": the maker's systems answer only a CDB that carries it.
inline constexpr std::array<uint8_t, 3> kVendorSignature = {0x4B, 0x52, 0x56};
inline constexpr size_t kVendorHeaderLength = 8;

// What the pages of one path tell.
struct VendorInquirySource {
    const StorageSystemConfig& system;
    const TargetPortConfig& port;
    const LunConfig& lun;
    bool proxy;  // the port's system is not the LUN's owner
    // The LUN's owner, when the port's system answers for its partner: the
    // pages that describe the LUN (the storage system's name, release and
    // partner) are the owner's, as the partner serves the LUN in its name.
    // Null: the port's system.
    const StorageSystemConfig* owner = nullptr;
};

// The reply to a C0 CDB (header and page, cut to the allocation length),
// or its refusal.
ScsiReply VendorInquiry(const VendorInquirySource& source, std::span<const uint8_t> cdb);

// The page alone; empty for a page the systems do not have.
std::vector<uint8_t> VendorPage(const VendorInquirySource& source, uint8_t page);

// A release text as a number, one byte a dot-separated component from the
// top byte down ("7.3.1" is 0x07030100), as the hosts compare releases: the
// leading run of digits, dots and spaces counts (a space ends it once a dot
// was seen); an empty run or a result of 0 is 0xFFFFFFFF.
uint32_t ReleaseNumber(std::string_view release);

}  // namespace lab
