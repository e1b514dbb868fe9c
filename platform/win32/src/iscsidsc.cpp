// Program side of the iSCSI discovery library: each query asks the host
// and lays its answer out in the caller's one buffer.
#include <cstring>
#include <vector>

#include "internal.h"
#include "nt/hex.h"
#include "win32/iscsidsc.h"

using win32::detail::CallHost;
using win32::detail::Json;

namespace {

// Places pieces after the records in the caller's buffer; with no buffer
// it only counts the bytes.
class Layout {
public:
    // start is the size of the record array, so the first piece lands right behind the last
    // record. A null base makes this a counting run.
    Layout(uint8_t* base, size_t start) : base_(base), used_(start) {}
    size_t Used() const { return used_; }

    // Rounds the running offset up to a multiple of align, then reserves size bytes: with 13 bytes
    // used and align 8, (13 + 7) / 8 * 8 puts the piece at 16. Only the offset is aligned, so the
    // result is aligned only if the caller's buffer is. The offset advances even when null is
    // returned, which is what makes counting work.
    void* Take(size_t size, size_t align) {
        used_ = (used_ + align - 1) / align * align;
        void* p = base_ ? base_ + used_ : nullptr;
        used_ += size;
        return p;
    }
    // Reserves room for the widened text and its terminator, so "ab" takes three WCHARs and an
    // empty text still takes one. On a counting run the space is counted and null comes back.
    WCHAR* Text(const std::string& text) {
        std::u16string w = nt::Widen(text);
        auto* p = static_cast<WCHAR*>(Take((w.size() + 1) * sizeof(WCHAR), alignof(WCHAR)));
        if (p) {
            std::memcpy(p, w.data(), w.size() * sizeof(WCHAR));
            p[w.size()] = 0;
        }
        return p;
    }

private:
    uint8_t* base_;
    size_t used_;
};

// chars is the whole field including the terminator and must be at least 1, or chars - 1 wraps
// around. With chars 4, "abcdef" is stored as "abc" and a zero.
void CopyText(WCHAR* field, size_t chars, const std::string& text) {
    std::u16string w = nt::Widen(text);
    size_t n = std::min(w.size(), chars - 1);
    std::memcpy(field, w.data(), n * sizeof(WCHAR));
    field[n] = 0;
}

// The field is cleared first, so a missing key or text that is not hex leaves zeros. Shorter data
// keeps a zero tail and longer data is cut: "0102" into eight bytes gives 01 02 and six zeros.
void Bytes(const Json& j, const char* key, void* out, size_t size) {
    std::vector<uint8_t> b;
    std::memset(out, 0, size);
    if (j.contains(key) && nt::FromHex(j.at(key).get<std::string>(), &b))
        std::memcpy(out, b.data(), std::min(size, b.size()));
}

// The size protocol both queries share: ERROR_INSUFFICIENT_BUFFER with the
// size and count when the buffer is missing or small, else filled.
template <typename Record, typename Fill>
DWORD Answer(const Json& items, PULONG bufferSize, PULONG count, Record* buffer, DWORD status, Fill fill) {
    size_t n = items.size();
    // First pass: fill runs with no record and no base, so the size comes from the same code that
    // later writes the data.
    Layout sizing(nullptr, n * sizeof(Record));
    for (size_t i = 0; i < n; ++i) fill(items[i], static_cast<Record*>(nullptr), sizing);
    *count = static_cast<ULONG>(n);
    // A buffer of exactly the needed size is enough. With no items, a non-null buffer of size 0
    // passes, while a null one still gets ERROR_INSUFFICIENT_BUFFER with size 0.
    if (!buffer || *bufferSize < sizing.Used()) {
        *bufferSize = static_cast<ULONG>(sizing.Used());
        return ERROR_INSUFFICIENT_BUFFER;
    }
    auto* base = reinterpret_cast<uint8_t*>(buffer);
    // Clears records, pieces and alignment gaps alike, so whatever fill does not set reads as
    // zero.
    std::memset(base, 0, sizing.Used());
    // Second pass over the real buffer. fill must take the same pieces with the same sizes as in
    // the first pass, or it would write past the size just checked.
    Layout layout(base, n * sizeof(Record));
    for (size_t i = 0; i < n; ++i) fill(items[i], buffer + i, layout);
    *bufferSize = static_cast<ULONG>(layout.Used());
    // The caller's status is handed out only once the buffer is filled; a short buffer hides it
    // until the next call.
    return status;
}

// Turns a failed call into a returned error code, the way these functions report errors. A last
// error of 0 is replaced, since returning 0 would read as success.
DWORD Query(const char* call, Json* r) {
    if (!CallHost(call, Json::object(), r)) {
        DWORD e = GetLastError();
        return e ? e : static_cast<DWORD>(ERROR_GEN_FAILURE);
    }
    return 0;
}

DWORD ReportActiveIScsiTargetMappingsW(PULONG bufferSize, PULONG mappingCount, PISCSI_TARGET_MAPPINGW mappings) {
    if (!bufferSize || !mappingCount) return ERROR_INVALID_PARAMETER;
    Json r;
    // The host is asked on every call, also on the one that only wants the size. If the list grew
    // in between, the second call answers ERROR_INSUFFICIENT_BUFFER again with the new size, so
    // callers should be ready to repeat.
    if (DWORD e = Query("iscsi.ReportActiveTargetMappings", &r)) return e;
    return Answer(r.at("mappings"), bufferSize, mappingCount, mappings, r.value("status", 0u),
                  [](const Json& m, ISCSI_TARGET_MAPPINGW* out, Layout& layout) {
                      const Json& luns = m.at("luns");
                      // Taken before the null check below, so that the counting pass includes the
                      // LUN list.
                      auto* list = static_cast<SCSI_LUN_LIST*>(
                          layout.Take(luns.size() * sizeof(SCSI_LUN_LIST), alignof(SCSI_LUN_LIST)));
                      // The counting pass ends here; nothing below may take space from layout.
                      if (!out) return;
                      CopyText(out->InitiatorName, MAX_ISCSI_HBANAME_LEN, m.value("initiatorName", ""));
                      CopyText(out->TargetName, MAX_ISCSI_NAME_LEN + 1, m.value("targetName", ""));
                      CopyText(out->OSDeviceName, MAX_PATH_ISCSI, m.value("osDeviceName", ""));
                      Bytes(m, "sessionId", &out->SessionId, sizeof out->SessionId);
                      out->OSBusNumber = m.value("bus", 0u);
                      out->OSTargetNumber = m.value("target", 0u);
                      out->LUNCount = static_cast<ULONG>(luns.size());
                      // Take returns a non-null pointer even for zero bytes, so an empty list is
                      // set to null explicitly.
                      out->LUNList = luns.empty() ? nullptr : list;
                      for (size_t k = 0; k < luns.size(); ++k) {
                          list[k].OSLUN = luns[k].value("osLun", 0u);
                          // The type of the default decides the type value() returns; a plain 0
                          // would read the 64-bit LUN as an int.
                          list[k].TargetLUN = luns[k].value("targetLun", static_cast<uint64_t>(0));
                      }
                  });
}

// Follows the same size protocol as the mappings query, but reports 0 once the buffer is filled,
// as no status is read from the reply.
DWORD GetIScsiSessionListW(PULONG bufferSize, PULONG sessionCount, PISCSI_SESSION_INFOW sessionInfo) {
    if (!bufferSize || !sessionCount) return ERROR_INVALID_PARAMETER;
    Json r;
    if (DWORD e = Query("iscsi.GetSessionList", &r)) return e;
    return Answer(r.at("sessions"), bufferSize, sessionCount, sessionInfo, 0u,
                  [](const Json& s, ISCSI_SESSION_INFOW* out, Layout& layout) {
                      const Json& conns = s.at("connections");
                      // The connection array comes first, then the texts. All pieces are taken
                      // before the null check, so both passes walk through the same sequence.
                      auto* list = static_cast<ISCSI_CONNECTION_INFOW*>(layout.Take(
                          conns.size() * sizeof(ISCSI_CONNECTION_INFOW), alignof(ISCSI_CONNECTION_INFOW)));
                      // The texts live in the caller's buffer and the records point into it, so
                      // the result holds only while that buffer stays in place; a byte copy of it
                      // would still point into the old one.
                      WCHAR* initiator = layout.Text(s.value("initiatorName", ""));
                      WCHAR* targetNode = layout.Text(s.value("targetNodeName", ""));
                      WCHAR* target = layout.Text(s.value("targetName", ""));
                      // Holds the address pointers until the records can be written, because in
                      // the counting pass list is null. Entry k belongs to connection k.
                      std::vector<std::pair<WCHAR*, WCHAR*>> addresses;
                      for (const auto& c : conns)
                          addresses.emplace_back(layout.Text(c.value("initiatorAddress", "")),
                                                 layout.Text(c.value("targetAddress", "")));
                      if (!out) return;
                      Bytes(s, "sessionId", &out->SessionId, sizeof out->SessionId);
                      out->InitiatorName = initiator;
                      out->TargetNodeName = targetNode;
                      out->TargetName = target;
                      Bytes(s, "isid", out->ISID, sizeof out->ISID);
                      Bytes(s, "tsid", out->TSID, sizeof out->TSID);
                      out->ConnectionCount = static_cast<ULONG>(conns.size());
                      out->Connections = conns.empty() ? nullptr : list;
                      for (size_t k = 0; k < conns.size(); ++k) {
                          const Json& c = conns[k];
                          Bytes(c, "connectionId", &list[k].ConnectionId, sizeof list[k].ConnectionId);
                          list[k].InitiatorAddress = addresses[k].first;
                          list[k].TargetAddress = addresses[k].second;
                          list[k].InitiatorSocket = c.value("initiatorSocket", static_cast<USHORT>(0));
                          list[k].TargetSocket = c.value("targetSocket", static_cast<USHORT>(0));
                          Bytes(c, "cid", list[k].CID, sizeof list[k].CID);
                      }
                  });
}

// The export table casts both functions to FARPROC, which drops their signatures. These checks
// stop the build if one drifts from the type declared in the header.
static_assert(std::is_same_v<decltype(&ReportActiveIScsiTargetMappingsW), ReportActiveIScsiTargetMappingsWFunc>);
static_assert(std::is_same_v<decltype(&GetIScsiSessionListW), GetIScsiSessionListWFunc>);

}  // namespace

namespace win32::detail {

std::span<const Export> IscsiDscExports() {
    // Static, because the returned span only refers to the array and must outlive this call.
    static const Export exports[] = {
        {"ReportActiveIScsiTargetMappingsW", reinterpret_cast<FARPROC>(&ReportActiveIScsiTargetMappingsW)},
        {"GetIScsiSessionListW", reinterpret_cast<FARPROC>(&GetIScsiSessionListW)},
    };
    return exports;
}

}  // namespace win32::detail
