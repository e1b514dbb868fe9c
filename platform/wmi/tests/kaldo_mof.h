// The driver's classes as MOF text, written for these tests from the
// classes' published layout, and a fake kernel provider that answers them
// with blocks the tests build by hand.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/wmi_blocks.h"
#include "wmi/schema.h"

namespace wmitest {

// Supplies the fixtures for the WMI tests: a MOF text with six classes, builders that lay out
// binary blocks for two of them by hand, and an in-memory provider that serves such blocks. A test
// makes path records, passes them to the LUN builder, stores the result in the provider's table
// under the class GUID's text, and then queries, writes or calls methods through the kernel
// interface. The data ids, MaxLen values and size qualifiers in the text have to stay in step with
// the offsets the builders use. Class order matters too, because the parser test picks classes by
// index.
inline constexpr const char* kKaldoMof = R"MOF(
#pragma namespace("\\\\.\\root\\wmi")
#pragma autorecover

[WMI, guid("{9313A070-A286-43fb-A307-A441FDB79B91}")]
class KALDO_SCSI_ADDR
{
    [WmiDataId(1), read, CIMTYPE("uint8")] uint8 PortNumber;
    [WmiDataId(2), read] uint8 ScsiPathId;
    [WmiDataId(3), read] uint8 TargetId;
    [WmiDataId(4), read] uint8 Lun;
};

[WMI, guid("{085B604D-567D-4517-B61A-285D5685D7E4}")]
class ZANTOR_PERFINFO
{
    [WmiDataId(1), read, Description("Number of Read Requests.")] uint32 NumberReads;
    [WmiDataId(2), read] uint32 NumberWrites;
    [WmiDataId(3), read] uint32 BytesRead;
    [WmiDataId(4), read] uint32 BytesWritten;
    [WmiDataId(5), read] uint32 Errors;
    [WmiDataId(6), read] uint32 FailOvers;
    [WmiDataId(7), read] uint32 QueueDepth;
};

/* One path: one I_T_L nexus. */
[WMI, guid("{1EF78B3B-4866-4d26-89E8-048907F70B88}")]
class ZANTOR_PATHINFO
{
    [WmiDataId(1), read] uint32 DsmId;
    [WmiDataId(2), read, DisplayInHex] uint32 PathId;
    [WmiDataId(3), read] ZANTOR_PERFINFO PerformanceData;
    [WmiDataId(4), read, CIMTYPE("object:KALDO_SCSI_ADDR")] object ScsiAddress;
    [WmiDataId(5), read, ValueMap{"1", "2", "3", "4", "5", "6", "7", "8", "9"},
     Values{"Active", "Passive", "Failed", "Pending Remove", "Removed", "Disabled",
            "Pending Active", "Pending Passive", "Failed Verify"}] uint8 PathState;
    [WmiDataId(6), read] uint8 Protocol;
    [WmiDataId(7), read] boolean Proxy;
    [WmiDataId(8), read] boolean PrimaryPath;
    [WmiDataId(9), read] boolean ReservationHolder;
    [WmiDataId(10), read] uint32 PathWeight;
    [WmiDataId(11), read, MAX(8)] uint8 TargetFcpNodename[];
    [WmiDataId(12), read, MAX(8)] uint8 TargetFcpPortname[];
    [WmiDataId(13), read] uint32 TargetPortalGroupId;
    [WmiDataId(14), read] uint32 TargetTCPPortNumber;
    [WmiDataId(15), read] uint32 TargetIPv4Address;
    [WmiDataId(16), read, MAX(16)] uint8 TargetIPv6Address[];
    [WmiDataId(17), read, MaxLen(8)] string TargetAdapterName;
    [WmiDataId(18), read, MaxLen(128)] string TargetiSCSINodeName;
    [WmiDataId(19), read, MaxLen(8)] string TargetiSCSIAdapterName;
};

[Dynamic, Provider("WmiProv"), WMI, Description("Zantor Path Information."), Locale("MS\\0x409"),
 guid("{923A9AA0-09AD-4d50-932E-FA5A00123504}")]
class ZANTOR_LUNINFO
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, MaxLen(64)] string FilerName;
    [WmiDataId(2), read, MaxLen(64)] string PartnerName;
    [WmiDataId(3), read, MaxLen(64)] string KaldoVersionString;
    [WmiDataId(4), read, MaxLen(256)] string LunPath;
    [WmiDataId(5), read, MaxLen(64)] string SerialNumber;
    [WmiDataId(6), read] uint64 LunSize;
    [WmiDataId(7), read] uint32 LunState;
    [WmiDataId(8), read] uint8 CFMode;
    [WmiDataId(9), read] uint8 ZantorLoadBalancePolicy;
    [WmiDataId(10), read] uint32 KaldoVersion;
    [WmiDataId(11), read, MAX(8)] uint8 ReservationKey[];
    [WmiDataId(12), read] boolean Reserved;
    [WmiDataId(13), read] uint32 NumberOfPaths;
    [WmiDataId(14), read, WmiSizeIs("NumberOfPaths")] ZANTOR_PATHINFO Paths[];

    [WmiMethodId(1), Implemented, Description("Enable an I_T_L nexus.")]
    void SetEnabled([in, ID(0)] uint32 DsmID, [out, ID(1)] uint32 ReturnCode);
    [WmiMethodId(7), Implemented] void ClearCounters();
    [WmiMethodId(9), Implemented]
    void SetWeight([in, ID(0)] uint32 DsmID, [in, ID(1)] uint32 Weight, [out, ID(2)] uint32 ReturnCode);
};

[Dynamic, Provider("WmiProv"), WMI, guid("{87470C36-061D-47dc-B42D-604A75DEBF7D}")]
class ZANTOR
{
    [key, read] string InstanceName;
    [read] boolean Active;
    [WmiDataId(1), read, write] uint32 DefaultLoadBalancePolicy;
    [WmiDataId(2), read, write] uint32 InquiryRetryCount;
    [WmiDataId(3), read, write] uint32 InquiryTimeout;
    [WmiDataId(4), read, write] uint32 ReservationTimeout;
    [WmiDataId(5), read, write] uint32 ReservationRetryInterval;
    [WmiDataId(6), read, write, MAX(8)] uint8 ReservationKey[];
    [WmiDataId(7), read, write] uint32 PathVerificationRetryCount;
    [WmiDataId(8), read, write] uint32 PathVerificationTimeout;
    [WmiDataId(9), read, write] uint32 EventLogLevel;
    [WmiDataId(10), read, write] uint32 Reserved;
    [WmiDataId(11), read, write] uint32 RebalanceGuardTime;
};

[WMI, guid("{2578754A-3F99-450d-B267-22EE51F4E0CC}")]
class ZANTOR_I_T_NEXUS_INFO
{
    [WmiDataId(1), read] uint32 PathId;
    [WmiDataId(2), read] uint32 State;
    [WmiDataId(3), read] uint32 NumberOfDsmIds;
    [WmiDataId(4), read, WmiSizeIs("NumberOfDsmIds")] uint32 DsmIds[];
};
)MOF";

// Little-endian block builder for hand-written golden blocks.
struct Bytes {
    std::vector<uint8_t> b;
    // Pads with zeros up to an offset counted from the start of the buffer, which is how the
    // builders reproduce alignment gaps. It only grows: when the buffer already reaches off or
    // beyond, nothing is cut and the next write still lands at the end.
    Bytes& At(size_t off) {
        if (b.size() < off) b.resize(off, 0);
        return *this;
    }
    Bytes& U8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // The low half goes first at every width, so U32(0x00070301) appends 01 03 07 00. No alignment
    // is added; a caller whose next field needs it calls At before writing.
    Bytes& U16(uint16_t v) { return U8(static_cast<uint8_t>(v)).U8(static_cast<uint8_t>(v >> 8)); }
    Bytes& U32(uint32_t v) { return U16(static_cast<uint16_t>(v)).U16(static_cast<uint16_t>(v >> 16)); }
    Bytes& U64(uint64_t v) { return U32(static_cast<uint32_t>(v)).U32(static_cast<uint32_t>(v >> 32)); }
    // A fixed string field as the driver writes it: the count of the whole
    // field, the text, zeros to the end of the field.
    Bytes& Str(const std::u16string& s, uint16_t fieldBytes) {
        // The count is the field's size in bytes, not the text's length, and excludes its own two
        // bytes. Str(u"7.3.1", 130) writes 82 00, ten bytes of text and 120 zeros, 132 bytes in
        // all.
        U16(fieldBytes);
        size_t start = b.size();
        for (char16_t c : s) U16(c);
        // This also cuts text that is longer than the field, so the offset of whatever follows
        // does not depend on the text. Text that fills the field exactly is left without a
        // terminating zero.
        b.resize(start + fieldBytes, 0);
        return *this;
    }
};

// A path record: 396 bytes.
inline std::vector<uint8_t> PathRecord(uint32_t dsmId, uint32_t pathId, uint8_t state, uint8_t port, uint8_t lun,
                                       const std::u16string& adapter, uint32_t weight = 0) {
    // The length is a multiple of 4, so records can be appended back to back and their uint32
    // fields stay aligned.
    Bytes p;
    p.U32(dsmId).U32(pathId);
    // The counters get distinct values, 100 for NumberReads up to 700 for QueueDepth, so a decoder
    // that mixes up two of them gives a visibly wrong number.
    for (uint32_t i = 1; i <= 7; ++i) p.U32(i * 100);  // perf counters, offsets 8..35
    p.U8(port).U8(0).U8(1).U8(lun);                                   // 36 ScsiAddress
    p.U8(state).U8(1).U8(0).U8(state == 1).U8(0);                     // 40..44
    // The five one-byte fields end at 45, so three zero bytes are needed to bring this uint32 to a
    // multiple of 4.
    p.At(48).U32(weight);                                             // 48 PathWeight
    for (int i = 0; i < 8; ++i) p.U8(static_cast<uint8_t>(0x50 + i));  // 52 node name
    for (int i = 0; i < 8; ++i) p.U8(static_cast<uint8_t>(0x20 + i));  // 60 port name
    p.U32(7).U32(3260).U32(0x0100000A);                               // 68, 72, 76
    for (int i = 0; i < 16; ++i) p.U8(0);                             // 80 IPv6
    // A MaxLen(8) string takes (8 + 1) * 2 = 18 bytes after its two-byte count, so the next field
    // starts at 96 + 20 = 116. MaxLen(128) gives 258 in the same way, and 116 + 260 = 376.
    p.Str(adapter, 18);                                               // 96
    p.Str(u"iqn.1992-08.com.korvel:sn.1", 258);                       // 116
    p.Str(u"", 18);                                                   // 376
    return p.b;
}

// Builds the data of one ZANTOR_LUNINFO instance, starting at WmiDataId 1; InstanceName and Active
// carry no data id and are not in the block. Path records are copied as given without a length
// check, so they should come from PathRecord.
inline std::vector<uint8_t> LunBlock(const std::u16string& serial, uint8_t policy,
                                     const std::vector<std::vector<uint8_t>>& paths) {
    Bytes l;
    l.Str(u"filer1", 130).Str(u"filer2", 130).Str(u"7.3.1", 130).Str(u"/vol/vol1/lun0", 514).Str(serial, 130);
    // The five strings take 4 * 132 + 516 = 1044 bytes, and the uint64 has to start on a multiple
    // of 8, hence 1048.
    l.At(1048).U64(0x280000000ull);  // 10 GiB
    l.U32(1).U8(1).U8(policy);        // 1056 LunState, 1060 CFMode, 1061 policy
    l.At(1064).U32(0x00070301);       // KaldoVersion
    for (int i = 0; i < 8; ++i) l.U8(static_cast<uint8_t>(i + 1));  // 1068 ReservationKey
    l.U8(0);                                                        // 1076 Reserved
    // Paths[] takes its length from NumberOfPaths, so the count comes from the same vector as the
    // records. They start at 1084: two paths make 1084 + 2 * 396 = 1876 bytes, and an empty vector
    // leaves just the 1084.
    l.At(1080).U32(static_cast<uint32_t>(paths.size()));
    for (const auto& p : paths) l.b.insert(l.b.end(), p.begin(), p.end());
    return l.b;
}

// A kernel provider answering from a table of blocks; its methods echo.
class FakeBlocks : public kernel::WmiBlocks {
public:
    std::vector<GUID> Guids() override { return {}; }
    std::vector<kernel::WmiMofResource> MofResources() override {
        std::lock_guard lock(mu);
        return {{u"KALDO_DSM_MOF", mof}};
    }
    NTSTATUS QueryAllData(const GUID& guid, std::vector<kernel::WmiBlockInstance>* out) override {
        // The hook runs before the lock is taken, so it may lock mu and change the table or
        // failQueries, and this same query sees the change. Run under the lock, such a hook would
        // deadlock, since std::mutex is not recursive.
        if (beforeQuery) beforeQuery();
        std::lock_guard lock(mu);
        // Tested ahead of the table lookup, so it also hides an unknown GUID. The single-instance
        // calls and ExecuteMethod do not look at this flag.
        if (failQueries) return STATUS_UNSUCCESSFUL;
        auto it = blocks.find(wmi::GuidText(guid));
        if (it == blocks.end()) return STATUS_WMI_GUID_NOT_FOUND;
        *out = it->second;
        return STATUS_SUCCESS;
    }
    // An unknown GUID and an unknown instance of a known GUID give different statuses. The output
    // is written only on success, and the first instance with a matching name wins.
    NTSTATUS QuerySingleInstance(const GUID& guid, std::u16string_view name, std::vector<uint8_t>* out) override {
        std::lock_guard lock(mu);
        auto it = blocks.find(wmi::GuidText(guid));
        if (it == blocks.end()) return STATUS_WMI_GUID_NOT_FOUND;
        for (const auto& i : it->second)
            if (i.instanceName == name) {
                *out = i.data;
                return STATUS_SUCCESS;
            }
        return STATUS_WMI_INSTANCE_NOT_FOUND;
    }
    NTSTATUS SetSingleInstance(const GUID& guid, std::u16string_view name, std::span<const uint8_t> data) override {
        std::lock_guard lock(mu);
        auto it = blocks.find(wmi::GuidText(guid));
        if (it == blocks.end()) return STATUS_WMI_GUID_NOT_FOUND;
        for (auto& i : it->second)
            if (i.instanceName == name) {
                // Shorter data is refused and the stored block stays as it was. Longer data
                // replaces the block whole, and its length then becomes the minimum for the next
                // write.
                if (data.size() < i.data.size()) return STATUS_BUFFER_TOO_SMALL;
                i.data.assign(data.begin(), data.end());
                return STATUS_SUCCESS;
            }
        return STATUS_WMI_INSTANCE_NOT_FOUND;
    }
    NTSTATUS ExecuteMethod(const GUID& guid, std::u16string_view name, ULONG methodId, std::span<const uint8_t> in,
                           ULONG outSize, std::vector<uint8_t>* out) override {
        std::lock_guard lock(mu);
        // Recorded before any check, so a test can inspect the id and input even of a call that
        // fails.
        lastMethod = methodId;
        lastIn.assign(in.begin(), in.end());
        std::vector<uint8_t> ignored;
        auto it = blocks.find(wmi::GuidText(guid));
        if (it == blocks.end()) return STATUS_WMI_GUID_NOT_FOUND;
        bool found = false;
        for (auto& i : it->second) found = found || i.instanceName == name;
        if (!found) return STATUS_WMI_INSTANCE_NOT_FOUND;
        // These are SetEnabled and SetWeight in the MOF, taking one and two uint32 inputs, hence 4
        // and 8 bytes, and returning one uint32 ReturnCode. The id alone selects the behaviour;
        // the GUID only has to be in the table and have the named instance.
        if (methodId == 1 || methodId == 9) {
            if (in.size() < (methodId == 9 ? 8u : 4u)) return STATUS_INVALID_PARAMETER;
            if (outSize < 4) return STATUS_BUFFER_TOO_SMALL;
            *out = {0x00, 0x00, 0x00, 0x20};  // 0x20000000
            return STATUS_SUCCESS;
        }
        // ClearCounters has no parameters, so the input size is not checked and the output comes
        // back empty.
        if (methodId == 7) {
            out->clear();
            return STATUS_SUCCESS;
        }
        return STATUS_WMI_ITEMID_NOT_FOUND;
    }

    // Guards the fields below except beforeQuery, which is read without it and so has to be set
    // before other threads start to query.
    std::mutex mu;
    std::string mof = kKaldoMof;
    std::map<std::string, std::vector<kernel::WmiBlockInstance>> blocks;  // by GuidText
    bool failQueries = false;
    std::function<void()> beforeQuery;
    ULONG lastMethod = 0;
    std::vector<uint8_t> lastIn;
};

// Spelled as GuidText prints it, in upper case, while the MOF text has 4d50 in this GUID. The
// lookup in FakeBlocks::blocks compares text exactly, so a key in the MOF's spelling would not be
// found.
inline const char* kLunGuid = "{923A9AA0-09AD-4D50-932E-FA5A00123504}";
inline const char* kZantorGuid = "{87470C36-061D-47DC-B42D-604A75DEBF7D}";

}  // namespace wmitest
