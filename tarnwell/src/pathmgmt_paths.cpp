// CPathMgmt::EnumeratePaths: one _VD_PATH_INFO per path of a LUN, with the
// HBA that carries an FCP path and the initiator of an iSCSI one.
#include <cstring>
#include <memory>

#include "debuglog.h"
#include "errors.h"
#include "eventlog/winevent.h"
#include "hostlookup/hba_wrapper.h"
#include "hostlookup/iscsi_lookup.h"
#include "tarnwell/messages.h"
#include "pathmgmt_impl.h"
#include "pathmgmt_util.h"
#include "quillon/quillon.h"

namespace tarnwell {

namespace {

// Reverses the order of the four bytes: 0x01020304 becomes 0x04030201.
ULONG SwapBytes32(ULONG v) {
    return ((v & 0xFF) << 24) | ((v & 0xFF00) << 8) | ((v >> 8) & 0xFF00) | (v >> 24);
}

// The library's iSCSI adapter list, freed with the call.
struct AdapterList {
    // Stays null until the first iSCSI path that the lookup finds, so a LUN with only FCP paths
    // never asks for the list.
    IscsiHbaList* list = nullptr;
    ~AdapterList() {
        if (list == nullptr) return;
        // Each adapter and its portal array are separate COM allocations, and the portals go first
        // because their pointer is inside the adapter. The list object itself is released with
        // delete, so the two kinds of release must not be swapped.
        for (auto* a : *list) {
            if (a == nullptr) continue;
            CoTaskMemFree(a->Portals);
            CoTaskMemFree(a);
        }
        delete list;
    }
};

// The LUN's record, or 0x2000006C for code 27; S_OK without a record for
// any other failure.
HRESULT GetDiskPathInfo(const WCHAR* serial, PZANTOR_DISKINFO* disk) {
    *disk = nullptr;
    if (serial == nullptr) return S_OK;
    PZANTOR_DISKINFO got = nullptr;
    const ULONG code = CallGetDiskInfoKaldo(serial, &got);
    if (code != DSM_SUCCESS || got == nullptr) {
        CoTaskMemFree(got);
        TW_LOG(u"CPathMgmt::GetDiskPathInfo CallGetDiskInfoKaldo method returned error: " + ErrorText(code));
        // S_OK with a null record is a distinct outcome: the caller must test the pointer as well
        // as the result, and it reports that case as E_FAIL.
        return code == DSM_SERIAL_NOT_FOUND ? KMP_E_LUN_NOT_FOUND : S_OK;
    }
    *disk = got;
    return S_OK;
}

// Adapts the narrow text of the lookup helpers to the wide debug log; it serves both the HBA
// wrapper and the iSCSI lookup.
void LogHba(std::string_view text) { TW_LOG(nt::Widen(text)); }

void FillIscsi(_VD_PATH_INFO& out, const ZANTOR_PATHINFO& p, hostlookup::IscsiDiscovery& discovery,
               AdapterList& adapters) {
    out.initiatorType = eInitiatorType_ISCSI;
    _VD_ISCSI_PATH_INFO& i = out.iSCSIPathInfo;
    i.target_ip_address = 0;
    hostlookup::IscsiPathInfo info;
    // The order here is port, path, target, whereas FcpKey takes path, port, target. Swapped
    // arguments could still compile and would look up the wrong device.
    const auto found = hostlookup::LookupIscsiPath(discovery, p.ScsiAddress.PortNumber, p.ScsiAddress.ScsiPathId,
                                                   p.ScsiAddress.TargetId, hostlookup::InitiatorNames::kService, &info,
                                                   LogHba);
    // When the lookup finds nothing, the initiator fields stay zero from the caller's memset, and
    // the target fields below are still filled.
    if (found == hostlookup::IscsiLookup::kFound) {
        if (adapters.list == nullptr) ZantorGetiSCSIAdapterIndexMap(adapters.list);
        std::u16string initiator = info.initiatorName;
        // Cuts the zone suffix off an IPv6 address so that it can match a portal: "fe80::1%4"
        // becomes "fe80::1". Without a '%', find gives npos and the whole text is kept. The
        // description below still receives the uncut address.
        const std::u16string address = info.connectionAddress.substr(0, info.connectionAddress.find(u'%'));
        if (adapters.list != nullptr) {
            for (const auto* a : *adapters.list) {
                if (a == nullptr || a->Portals == nullptr) continue;
                for (ULONG k = 0; k < a->PortalInfoCount; ++k) {
                    const auto& portal = a->Portals[k];
                    if (FixedView(portal.Address) != address) continue;
                    // A matching portal replaces the looked-up name with adapter name and port, so
                    // adapter "A" with port 2 gives "A-2". Without a match the looked-up name
                    // stays.
                    initiator = std::u16string(FixedView(a->AdapterName)) + u"-" +
                                nt::Widen(std::to_string(portal.Port));
                    break;
                }
            }
        }
        CopyFixed(i.initiatorName, initiator);
        CopyFixed(i.hba_description, info.connectionAddress);
        CopyFixed(i.iqn, info.initiatorNodeName);
    }
    CopyFixed(i.targetName, FixedView(p.TargetiSCSINodeName));
    CopyFixed(i.targetAdapterName, FixedView(p.TargetiSCSIAdapterName));
    // An IPv4 address of 0 marks an IPv6 target. Only one of the two addresses is filled, so a
    // reader can tell them apart by the same test.
    if (p.TargetIPv4Address == 0) {
        std::memcpy(i.target_ipv6_address, p.TargetIPv6Address, 16);
        i.target_ip_address = 0;
    } else {
        i.target_ip_address = p.TargetIPv4Address;
    }
    i.target_ip_port = p.TargetTCPPortNumber;
}

void FillFcp(_VD_PATH_INFO& out, const ZANTOR_PATHINFO& p, const hostlookup::FCPMapping& mapping) {
    out.initiatorType = eInitiatorType_FCP;
    _VD_FCP_PATH_INFO& f = out.FCPPathInfo;
    auto it = mapping.find(hostlookup::FcpKey(p.ScsiAddress.ScsiPathId, p.ScsiAddress.PortNumber, p.ScsiAddress.TargetId));
    // A missing or empty mapping entry is no error: the initiator's port and adapter name stay
    // zero and the target's names are still copied.
    if (it != mapping.end() && it->second) {
        std::memcpy(f.initiatorFCPPortName, it->second->initiatorPortName, 8);
        CopyFixed(f.InitiatorFCPAdapterName, it->second->adapterName);
    }
    CopyFixed(f.targetFCPAdapterName, FixedView(p.TargetAdapterName));
    // Fibre Channel names are eight raw bytes that may contain zeros, so they are copied by length
    // and not as text.
    std::memcpy(f.targetFCPNodeName, p.TargetFcpNodename, 8);
    std::memcpy(f.targetFCPPortName, p.TargetFcpPortname, 8);
}

}  // namespace

HRESULT CheckSerial(const WCHAR* serial) {
    if (serial == nullptr) return E_INVALIDARG;
    size_t n = 0;
    while (serial[n] != 0) {
        // A text of 64 characters passes; a nonzero character at index 64 makes n 65 and is
        // refused. Reading stops there, so an unterminated text is not followed further.
        if (++n > kMaxSerialChars) return E_INVALIDARG;
    }
    return n == 0 ? E_INVALIDARG : S_OK;
}

HRESULT CPathMgmt::EnumeratePaths(const WCHAR* lunSerialNumber, _VD_PATH_INFO_ARRAY* paths) {
    try {
        // The inner method receives the address of this local parameter and does the null check
        // itself. The handler here catches what is thrown outside the inner try block, such as
        // while the log text is made.
        return EnumeratePathsInternal(lunSerialNumber, &paths);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CPathMgmt::EnumeratePathsInternal(const WCHAR* serial, _VD_PATH_INFO_ARRAY** pp) {
    if (pp == nullptr || *pp == nullptr) {
        TW_LOG(u"CPathMgmt::EnumeratePaths VD_PATH_INFO_ARRAY paramis invalid  rc = E_INVALIDARG ");
        return E_INVALIDARG;
    }
    _VD_PATH_INFO_ARRAY* client = *pp;
    client->pArray = nullptr;
    if (FAILED(CheckSerial(serial))) {
        TW_LOG(u"CPathMgmt::EnumeratePaths invalid LUN Serial Number rc = E_INVALIDARG ");
        return E_INVALIDARG;
    }
    // Made before the try block because the handler at the end also needs it for the event.
    const std::u16string shown = EscapeClientText(serial);
    PZANTOR_DISKINFO disk = nullptr;
    _VD_PATH_INFO* records = nullptr;
    try {
        const HRESULT hr = GetDiskPathInfo(serial, &disk);
        // Compared with S_OK and not tested with FAILED(), because the result for an unknown LUN,
        // 0x2000006C, counts as a success code.
        if (hr != S_OK) {
            TW_LOG(u"CPathMgmt::EnumeratePathsInternal GetDiskPathInfo failed for LUN Serial Number: " + shown + u"\n");
            return hr;
        }
        if (disk == nullptr) {
            TW_LOG(u"CPathMgmt::EnumeratePathsInternal GetDiskPathInfo returned invalid data for LUN Serial Number:" +
                   shown + u"\n");
            return E_FAIL;
        }
        // From here the library's record is freed on every way out, exceptions included. The paths
        // read in the loop live in it, so they must be copied before this scope ends.
        std::unique_ptr<_ZANTOR_DISKINFO, decltype(&CoTaskMemFree)> owned(disk, &CoTaskMemFree);
        const ULONG n = disk->NumberPaths;
        // With zero paths nothing is allocated and records stays null, so the check below returns
        // E_FAIL for that case as well.
        if (n != 0) records = static_cast<_VD_PATH_INFO*>(CoTaskMemAlloc(sizeof(_VD_PATH_INFO) * size_t{n}));
        if (records == nullptr) {
            TW_LOG(u"CPathMgmt::EnumeratePathsInternal AllocatePathsBuff failed for LUN Instance:" + shown + u"\n");
            return E_FAIL;
        }
        std::memset(static_cast<void*>(records), 0, sizeof(_VD_PATH_INFO) * size_t{n});

        hostlookup::HbaWrapperOptions options = hostlookup::ServiceHbaOptions();
        options.log = LogHba;
        options.passFailed = [] { LogServiceEvent(EVENTLOG_ERROR_TYPE, kCategoryPath, MSG_FCP_ADAPTER_FAILED, nullptr); };
        hostlookup::HBAAPIWrapper wrapper(options);
        hostlookup::FCPMapping mapping;
        // The mapping is built once, ahead of the loop, and each FCP path only looks up its key in
        // it. The iSCSI discovery and adapter list are shared between paths in the same way.
        wrapper.GetFCPAdapterMapping(mapping);
        hostlookup::IscsiDiscovery discovery;
        AdapterList adapters;

        for (ULONG i = 0; i < n; ++i) {
            const ZANTOR_PATHINFO& p = disk->Paths[i];
            _VD_PATH_INFO& out = records[i];
            ULONG raw = 0;
            std::memcpy(&raw, &p.ScsiAddress, 4);
            // Puts the first address byte in memory at the top of the id. On a little-endian
            // machine the bytes 02 00 01 05 load as 0x05010002 and are swapped to 0x02000105.
            out.pathId = SwapBytes32(raw);
            out.ProxyPathInfo = p.Proxy == 1 ? 1 : 0;
            out.PrimaryPathInfo = p.PrimaryPath == 1 ? 1 : 0;
            out.pathState = static_cast<EVrexDSMPathState>(p.PathState);
            out.pathWeight = p.PathWeight;
            out.SCSIAddress = {p.ScsiAddress.PortNumber, p.ScsiAddress.ScsiPathId, p.ScsiAddress.TargetId,
                               p.ScsiAddress.Lun};
            // A path of another protocol keeps the common fields set above, while its initiator
            // type and details stay zero.
            if (p.Protocol == PROT_ISCSI)
                FillIscsi(out, p, discovery, adapters);
            else if (p.Protocol == PROT_FCP)
                FillFcp(out, p, mapping);
        }
        // Must follow the loop, since FillFcp reads the adapter entries through the mapping.
        wrapper.ClearFCPAdapterMapping(mapping);
        // The client sees the array only once every record is complete. From then on it owns the
        // memory and releases it with CoTaskMemFree.
        client->size = n;
        client->pArray = records;
        return S_OK;
    } catch (...) {
        CoTaskMemFree(records);
        client->pArray = nullptr;
        TW_LOG(u"CPathMgmt::EnumeratePaths caught an Exception ");
        LogServiceEvent(EVENTLOG_ERROR_TYPE, kCategoryPath, MSG_ENUM_PATHS_FAILED, &shown);
        return E_FAIL;
    }
}

}  // namespace tarnwell
