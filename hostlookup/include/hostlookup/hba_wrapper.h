// The Fibre Channel HBA API wrapper: binds "hbaapi.dll" at run time and
// builds the map from a SCSI address (bus, port, target) to the adapter's
// name and the adapter port's world-wide name, by asking every adapter,
// every port of it and every FCP target the port has mapped.
//
// The management service and the command-line tool use it differently;
// the options say how (ServiceHbaOptions, BraskHbaOptions). A wrapper
// whose library could not be bound reports no adapters and enters nothing
// into the library. Nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "win32/hbaapi.h"
#include "win32/winbase.h"

namespace hostlookup {

struct HbaWrapperOptions {
    // Attempts at a read that answers stale data (the first included).
    unsigned staleAttempts = 4;
    // Every call into the library holds the wrapper's lock.
    bool serialise = true;
    // A failing HBA_GetAdapterName ends the whole mapping with its status
    // (else the pass goes on with whatever the name buffer holds).
    bool stopOnNameFailure = false;
    // An adapter that cannot be opened ends the mapping with this result.
    HRESULT openFailure = E_FAIL;
    std::function<void(std::string_view)> log;
    // A pass that ended in an exception (the service writes its event).
    std::function<void()> passFailed;
    // "hbaapi.dll" could not be loaded (the tool has its library log it).
    std::function<void(DWORD error)> loadFailed;
};

HbaWrapperOptions ServiceHbaOptions();
HbaWrapperOptions BraskHbaOptions();

struct FCPMappingEntry {
    ULONG portNumber = 0;  // from the port's OS device name
    ULONG bus = 0;
    ULONG target = 0;
    ULONG lun = 0;
    UCHAR initiatorPortName[8] = {};
    std::u16string adapterName;
    std::u16string key;
};

using FCPMapping = std::map<std::u16string, std::unique_ptr<FCPMappingEntry>>;

// "%hx,%hx,%hx" of bus, port and target.
std::u16string FcpKey(ULONG bus, ULONG port, ULONG target);

// The number between "Scsi" and ':' of an OS device name ("\\.\Scsi2:"
// gives 2; at most four characters; none gives 0).
bool ParseScsiPortNumber(const char* osDeviceName, ULONG* port);

// "%02x:%02x:%02x:%02x:%02x:%02x:%02x:%02x".
std::u16string FormatWwn(const UCHAR wwn[8]);

class HBAAPIWrapper {
public:
    explicit HBAAPIWrapper(HbaWrapperOptions options);
    virtual ~HBAAPIWrapper();
    HBAAPIWrapper(const HBAAPIWrapper&) = delete;
    HBAAPIWrapper& operator=(const HBAAPIWrapper&) = delete;

    // 0 when bound; the load's or look-up's error, or E_FAIL when
    // HBA_LoadLibrary failed.
    DWORD Status() const { return status_; }

    // S_FALSE after a complete pass; otherwise what ended it.
    HRESULT GetFCPAdapterMapping(FCPMapping& mapping);
    HRESULT ClearFCPAdapterMapping(FCPMapping& mapping);

    HBA_HANDLE OpenAdapter(const char* name);
    HBA_UINT32 GetNumberOfAdapters();
    HBA_STATUS GetAdapterName(HBA_UINT32 index, char* name);
    void RefreshInformation(HBA_HANDLE handle);
    HBA_STATUS GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* attributes);
    HBA_STATUS GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 port, HBA_PORTATTRIBUTES* attributes);
    HBA_STATUS GetFcpTargetMapping(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping);

private:
    void AddPortMappings(HBA_HANDLE handle, ULONG port, const std::u16string& adapter, const HBA_WWN& portWwn,
                         FCPMapping& mapping);
    std::unique_lock<std::recursive_mutex> Lock();
    void Log(std::string_view text) const;

    struct EntryPoints;
    HbaWrapperOptions options_;
    HMODULE library_ = nullptr;
    DWORD status_ = 0;
    std::unique_ptr<EntryPoints> entry_;
    std::recursive_mutex mu_;
    std::map<std::string, std::pair<HBA_HANDLE, uint32_t>> openByName_;
    std::map<HBA_HANDLE, std::string> nameByHandle_;
};

}  // namespace hostlookup
