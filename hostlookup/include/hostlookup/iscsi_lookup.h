// The iSCSI session lookup: for an iSCSI path's SCSI address (port, bus,
// target), which initiator carries it and over which connection, from
// the initiator's discovery library "iscsidsc.dll" (the active target
// mappings and the session list).
//
// The library is bound on first use by an IscsiDiscovery, which the
// caller keeps as long as it likes; on a host without the initiator the
// binding fails and so does every lookup. Nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "win32/iscsidsc.h"

namespace hostlookup {

class IscsiDiscovery {
public:
    IscsiDiscovery() = default;
    ~IscsiDiscovery();
    IscsiDiscovery(const IscsiDiscovery&) = delete;
    IscsiDiscovery& operator=(const IscsiDiscovery&) = delete;

    // The two queries; ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND when the
    // library cannot be bound.
    DWORD ReportActiveIScsiTargetMappings(PULONG size, PULONG count, PISCSI_TARGET_MAPPINGW buffer);
    DWORD GetIScsiSessionList(PULONG size, PULONG count, PISCSI_SESSION_INFOW buffer);

private:
    bool Bind(DWORD* error);

    HMODULE library_ = nullptr;
    ReportActiveIScsiTargetMappingsWFunc mappings_ = nullptr;
    GetIScsiSessionListWFunc sessions_ = nullptr;
};

// A query's list: the buffer (freed when it goes) and the records it holds.
template <typename Record>
struct IscsiList {
    std::unique_ptr<uint8_t[]> buffer;
    ULONG size = 0;   // bytes
    ULONG count = 0;  // records, never more than the buffer holds
    Record* at(ULONG i) const { return reinterpret_cast<Record*>(buffer.get()) + i; }
};

enum class IscsiQuery {
    kOk,
    kEmpty,   // the first call reported a size of 0
    kFailed,  // a call failed or the buffer could not be allocated
};

bool IsAcceptedMappingStatus(DWORD status);
IscsiQuery GetTargetMappings(IscsiDiscovery& library, IscsiList<ISCSI_TARGET_MAPPINGW>* list);
// The failing status goes to the log when it is a discovery error (its
// facility is 0xFFF).
IscsiQuery GetSessionList(IscsiDiscovery& library, IscsiList<ISCSI_SESSION_INFOW>* list,
                          const std::function<void(std::string_view)>& log = {});

struct IscsiPathInfo {
    std::u16string initiatorName;      // the mapping's initiator (device instance), as the options rename it
    std::u16string initiatorNodeName;  // the session's initiator name
    std::u16string connectionAddress;  // of the session's last connection
    USHORT connectionSocket = 0;
};

enum class IscsiLookup {
    kFound,
    kNoMappingData,  // the mapping query reported a size of 0
    kQueryFailed,    // a mapping query failed
    kNoMapping,      // no mapping has the port, bus and target
    kNoSessionData,  // the session query reported a size of 0
    kSessionFailed,  // the session query failed
    kNoSession,      // no session has the mapping's id
};

enum class InitiatorNames {
    kService,  // the software initiator is "MS-iSCSI-Initiator-0000_0"
    kBrask,    // "MS-iSCSI"; a name with "4010" or "4050": "Qlogic HBA Adapter"
};

// Looks the path up; the initiator name is set whenever a mapping was
// found, and the connection only when its session was.
IscsiLookup LookupIscsiPath(IscsiDiscovery& library, ULONG port, ULONG bus, ULONG target, InitiatorNames names,
                            IscsiPathInfo* info, const std::function<void(std::string_view)>& log = {});

}  // namespace hostlookup
