// CPathMgmt: the class, its class object, and the virtual-disk enumeration.
#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>

#include "debuglog.h"
#include "errors.h"
#include "hostlookup/volume_map.h"
#include "tarnwell/messages.h"
#include "pathmgmt_impl.h"
#include "pathmgmt_util.h"
#include "quillon/quillon.h"
#include "eventlog/winevent.h"
#include "win32/winbase.h"

namespace tarnwell {

namespace {

// Borrowed and never deleted here. It may be null, so every use tests it first.
ModuleHooks* hooks = nullptr;

void ReleaseWmiObjects(WmiObjectList& objects) {
    // The list is emptied after the release, so a second call, as from the catch block of the
    // enumeration, releases nothing twice.
    for (IWbemClassObject* o : objects)
        if (o != nullptr) o->Release();
    objects.clear();
}

// The volume map and the system volume of one enumeration.
struct Volumes {
    hostlookup::VolumeMap map;
    std::u16string systemVolume;
    // Runs on each way out of the enumeration, early returns and exceptions included.
    ~Volumes() { hostlookup::ClearVolumeMap(map); }
};

void LogVolumeHelper(std::string_view text) { DebugLog(nt::Widen(text), "volpathhelper", 0); }

// The volume whose mount paths hold the root of the system directory.
bool GetSystemVolumeName(const hostlookup::VolumeMap& map, std::u16string& name) {
    WCHAR root[264] = {};
    // The call gives 0 for a missing variable and the needed size when 264 characters are too few;
    // both are refused. From "C:\Windows" the first two characters and a backslash make "c:\",
    // which is compared in lower case.
    const DWORD n = GetEnvironmentVariableW(u"SYSTEMROOT", root, 264);
    if (n < 3 || n >= 264 || root[1] != u':') return false;
    const std::u16string drive = LowerCopy(std::u16string(root, 2) + u"\\");
    for (const auto& [key, volume] : map) {
        if (!volume.mountPaths) continue;
        for (const auto& path : *volume.mountPaths)
            if (LowerCopy(path) == drive && !volume.guidPath.empty()) {
                name = volume.guidPath;
                return true;
            }
    }
    return false;
}

// The volume of the first key, in ascending order, that the map holds.
const hostlookup::VolumeMountInfo* MatchVolumeMountPaths(const std::set<std::u16string>& keys,
                                                         const hostlookup::VolumeMap& map) {
    // The result points into the map and is valid only as long as the map is left unchanged.
    if (keys.empty() || map.empty()) return nullptr;
    for (const auto& key : keys) {
        auto it = map.find(key);
        if (it != map.end()) return &it->second;
    }
    return nullptr;
}

bool PopulateMountBuffer(WCHAR** where, const hostlookup::VolumeMountInfo& volume) {
    try {
        std::u16string text;
        // The caller must have checked that mountPaths is set. Paths are joined with ", " and a
        // lone letter is completed to a root: "c" and "d:\mnt" give "c:\, d:\mnt".
        for (const auto& path : *volume.mountPaths) {
            if (!text.empty()) text += u", ";
            text += path;
            if (path.size() == 1) text += u":\\";
        }
        if (text.empty()) return false;
        *where = TaskString(text);
        return *where != nullptr;
    } catch (...) {
        TW_LOG(u"CPathMgmt::PopulateMountBuffer  Caught an Exception: ");
        return false;
    }
}

void GetDiskDriveData(_VD_INFO& info, const WmiDiskDriveMap& drives) {
    // This value does not survive the function: a match stores the drive's index, and a miss on
    // both keys ends in -2.
    info.DiskID = -1;
    if (info.szDiskInstance != nullptr) {
        auto it = drives.find(NormalizeDeviceId(info.szDiskInstance));
        if (it != drives.end() && it->second != nullptr) {
            info.DiskID = it->second->Index;
            // A match by instance name also replaces the LUN's size with the drive's. The match by
            // serial number below leaves the LUN's size in place.
            info.uiDiskSize = static_cast<ULONGLONG>(it->second->Size);
            return;
        }
    }
    if (info.szDiskSerialNum != nullptr) {
        auto it = drives.find(info.szDiskSerialNum);
        if (it != drives.end() && it->second != nullptr) {
            info.DiskID = it->second->Index;
            return;
        }
    }
    info.DiskID = -2;
}

void FreeDiskDriveMap(WmiDiskDriveMap& drives) {
    // Each entry is freed on its own, so two keys must not share one allocation.
    for (auto& [key, data] : drives) CoTaskMemFree(data);
    drives.clear();
}

// The LUN's own fields, and the address keys of its paths.
void PopulateVDBuffer(_VD_INFO& info, const _ZANTOR_DISKINFO& disk, std::set<std::u16string>& keys) {
    try {
        const ZANTOR_PATHINFO* reference = nullptr;
        bool fcp = false;
        const ULONG paths = disk.NumberPaths;
        // Later active paths replace earlier ones, so the last active path gives the record its
        // address. Without an active path the first one does, and with no paths the address fields
        // stay zero.
        for (ULONG i = 0; i < paths; ++i) {
            const ZANTOR_PATHINFO& p = disk.Paths[i];
            keys.insert(hostlookup::VolumeAddressKey(p.ScsiAddress.ScsiPathId, p.ScsiAddress.PortNumber,
                                                     p.ScsiAddress.TargetId, p.ScsiAddress.Lun));
            if (p.PathState == DEV_ACTIVE) reference = &p;
            if (p.Protocol == PROT_FCP) fcp = true;
        }
        if (reference == nullptr && paths > 0) reference = &disk.Paths[0];
        info.szDiskInstance = TaskString(FixedView(disk.InstanceName));
        info.szFilerName = TaskString(FixedView(disk.LunInfo.FilerName));
        info.szDiskSerialNum = TaskString(FixedView(disk.LunInfo.SerialNumber));
        info.szFilerDiskPath = TaskString(FixedView(disk.LunInfo.LunPath));
        info.uiDiskSize = disk.LunInfo.LunSize;
        if (reference != nullptr) {
            info.SCSIPortNumber = reference->ScsiAddress.PortNumber;
            info.BusNumber = reference->ScsiAddress.ScsiPathId;
            info.TargetId = reference->ScsiAddress.TargetId;
            info.Lun = reference->ScsiAddress.Lun;
        }
        info.ulKaldoVersion = disk.LunInfo.KaldoVersion;
        info.LBPolicy = disk.LunInfo.ZantorLoadBalancePolicy;
        // The CF mode is passed on only if at least one path uses FCP; otherwise the field holds
        // 254.
        info.uiFilerCfMode = fcp ? disk.LunInfo.CFMode : 254;
        info.virtualDiskType = eVirtualDiskType_LUN;
        std::memcpy(info.ucReservationKey, disk.LunInfo.ReservationKey, 8);
    } catch (...) {
        // The exception ends here, and the record keeps the fields set so far. The caller goes on
        // with it as with a complete one.
        TW_LOG(u"CPathMgmt::PopulateVDBuffer  Caught an Exception: ");
    }
}

// Frees the records' strings and arrays and then the records.
void FreeRecords(_VD_INFO* records, ULONG count) {
    if (records == nullptr) return;
    // Wrapped the way a client holds them, so that the same routine frees both kinds. The records
    // must have been zeroed, because some may never have been filled.
    _VD_INFO_BUFFER buffer{count, records};
    FreeVirtualDisks(&buffer);
}

}  // namespace

void SetModuleHooks(ModuleHooks* h) { hooks = h; }
ModuleHooks* Hooks() { return hooks; }

void LogServiceEvent(WORD type, WORD category, DWORD id, const std::u16string* text) {
    if (hooks == nullptr) return;
    // The array and the text it points to live only for this call. Without a text the event is
    // sent with a count of 0 and no array.
    const WCHAR* strings[1] = {text ? text->c_str() : nullptr};
    hooks->LogEvent(type, category, id, text ? 1 : 0, text ? strings : nullptr);
}

std::u16string NormalizeDeviceId(const WCHAR* source) {
    if (source == nullptr) return {};
    std::u16string s(source);
    // The last two characters are dropped, so a shorter name has nothing left to compare.
    if (s.size() < 2) return {};
    s.resize(s.size() - 2);
    for (auto& c : s)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    std::u16string out;
    // Runs of backslashes shrink to one, except for a pair at the very start, which index 2 as the
    // lower bound preserves. "ab\\cd_0" loses "_0", becomes "AB\\CD" and ends as "AB\CD".
    for (size_t i = 0; i < s.size(); ++i) {
        if (i >= 2 && s[i] == u'\\' && out.back() == u'\\') continue;
        out += s[i];
    }
    if (out.size() > 255) out.resize(255);
    return out;
}

// ---------------------------------------------------------------- the object

CPathMgmt::CPathMgmt() {
    com::detail::CountObject(+1);
    // Sixteen characters hold the longest NetBIOS computer name, 15, and its terminator.
    WCHAR name[16] = {};
    DWORD size = 16;
    if (!GetComputerNameW(name, &size)) DebugOutput(std::string_view("CPathMgmt::CPathMgmt()GetComputerName  failed \n"));
    std::memcpy(computerName_, name, sizeof name);
    // Terminates the name whatever the call left in the buffer, since it is printed as text next.
    computerName_[15] = 0;
    DebugOutput(std::u16string_view(computerName_));
}

CPathMgmt::~CPathMgmt() { com::detail::CountObject(-1); }

HRESULT CPathMgmt::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown is answered through the IPathMgmt base, so each request for it yields the same
    // pointer, which is how COM clients compare identity.
    if (iid == IID_IUnknown || iid == IID_IPathMgmt)
        *object = static_cast<IPathMgmt*>(this);
    else if (iid == IID_ISupportErrorInfo)
        *object = static_cast<ISupportErrorInfo*>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// The class object holds the first reference: a second one is a client,
// which keeps the server module alive until it lets go.
ULONG CPathMgmt::AddRef() {
    const ULONG n = refs_.fetch_add(1) + 1;
    if (n == 2 && hooks != nullptr) hooks->Lock();
    return n;
}

ULONG CPathMgmt::Release() {
    // The count after the drop is kept in a local, because the object may be gone by the time it
    // is returned.
    const ULONG n = refs_.fetch_sub(1) - 1;
    // Falling back to one means the last client has let go, which balances the Lock taken in
    // AddRef.
    if (n == 1 && hooks != nullptr) hooks->Unlock();
    if (n == 0) delete this;
    return n;
}

HRESULT CPathMgmt::InterfaceSupportsErrorInfo(REFIID iid) { return iid == IID_IPathMgmt ? S_OK : S_FALSE; }

HRESULT CPathMgmtFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    // One object serves all clients of this class object. It is created on the first request and
    // kept even if the interface asked for is then refused.
    if (object_ == nullptr) {
        object_ = new (std::nothrow) CPathMgmt();
        if (object_ == nullptr) return E_OUTOFMEMORY;
    }
    return object_->QueryInterface(iid, object);
}

HRESULT CPathMgmtFactory::LockServer(BOOL lock) {
    // Uses the same pair of hooks as the clients' references, so each lock needs its own unlock.
    if (hooks != nullptr) lock ? hooks->Lock() : hooks->Unlock();
    return S_OK;
}

CPathMgmtFactory::~CPathMgmtFactory() {
    // Gives up the class object's own reference; clients that still hold the object keep it alive.
    if (object_ != nullptr) object_->Release();
}

// ---------------------------------------------------------------- EnumVirtualDisks

HRESULT CPathMgmt::EnumVirtualDisks(_VD_INFO_BUFFER* pBuffer) {
    try {
        // The inner function gets the address of the local parameter, so a client's null pointer
        // arrives as a null *pp and is answered with E_POINTER.
        return EnumVirtualDisksInternal(&pBuffer);
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CPathMgmt::EnumVirtualDisksInternal(_VD_INFO_BUFFER** pp) {
    if (pp == nullptr || *pp == nullptr) {
        TW_LOG(u"CPathMgmt::EnumVirtualDisksInternal VD_INFO_BUFFER input parameter invalid, rc = E_POINTER ");
        return E_POINTER;
    }
    _VD_INFO_BUFFER* client = *pp;
    // These lists and the records are declared outside the try block so that the catch block can
    // free them.
    WmiObjectList objects;
    WmiDiskDriveMap drives;
    _VD_INFO* records = nullptr;
    LONG n = 0;
    try {
        Volumes volumes;
        hostlookup::VolumeMapOptions options = hostlookup::ServiceVolumeOptions();
        options.log = LogVolumeHelper;
        hostlookup::BuildVolumeMap(volumes.map, options);
        // The result is not tested: on failure the system volume stays empty and no record gets
        // marked as the boot or system disk.
        GetSystemVolumeName(volumes.map, volumes.systemVolume);

        ULONG luns = 0;
        // Only the return code matters here; the number of LUNs is not used further on.
        ULONG code = DSMGetNumberMpioLUNs(&luns);
        if (code != DSM_SUCCESS) {
            TW_LOG(u"CPathMgmt::EnumVirtualDisksInternal DSMGetNumberMpioLUNs method returned error: " + ErrorText(code));
            return E_FAIL;
        }
        code = ZantorGetAllDiskInfoEx(objects, n);
        if (code != DSM_SUCCESS) {
            // A failed enumeration is a failure, not an empty answer.
            ReleaseWmiObjects(objects);
            TW_LOG(u"CPathMgmt::EnumVirtualDisksInternal ZantorGetAllDiskInfoEx method returned error: " +
                   ErrorText(code));
            return E_FAIL;
        }
        // The loop below walks the list by this count, so a count of 5 with 3 objects is cut to 3
        // and the iterator cannot pass the end.
        if (n < 0 || static_cast<size_t>(n) > objects.size()) n = static_cast<LONG>(objects.size());
        // No disks is a success, and the client's buffer is left as it came.
        if (n == 0) {
            ReleaseWmiObjects(objects);
            return S_OK;
        }
        records = static_cast<_VD_INFO*>(CoTaskMemAlloc(sizeof(_VD_INFO) * static_cast<size_t>(n)));
        if (records == nullptr) {
            ReleaseWmiObjects(objects);
            TW_LOG(u"CPathMgmt::EnumVirtualDisksInternal AllocateVDiskBuff Failed: ");
            return E_FAIL;
        }
        // Zeroed records can be freed at any point of the loop, and fields that are never filled
        // read as null or 0.
        std::memset(static_cast<void*>(records), 0, sizeof(_VD_INFO) * static_cast<size_t>(n));

        LONG driveCount = 0;
        code = ZantorGetAllWin32_DiskDrive(&drives, driveCount);
        // Only a timeout leads to the second query. If the drives cannot be read at all, the
        // enumeration still goes on, and with an empty map each filled record gets disk number -2.
        if (code == DSM_LUN_INFO_TIMEOUT) code = ZantorGetAllWin32_PhysicalMedia(&drives, driveCount);
        if (code != DSM_SUCCESS)
            TW_LOG(u"CPathMgmt::EnumVirtualDisksInternal ZantorGetAllWin32_DiskDrive or "
                   u"ZantorGetAllWin32_PhysicalMedia failed ");

        // The supported policies, asked once per storage system.
        std::map<std::u16string, std::pair<ULONG, const ULONG*>> policyCache;
        auto object = objects.begin();
        for (LONG i = 0; i < n; ++i, ++object) {
            _VD_INFO& info = records[i];
            if (*object == nullptr) {
                TW_LOG(u"CPathMgmt::EnumVirtualDisksInternal failed to get pIWbemClassObject: ");
                FreeRecords(records, static_cast<ULONG>(n));
                FreeDiskDriveMap(drives);
                ReleaseWmiObjects(objects);
                return E_FAIL;
            }
            PZANTOR_DISKINFO disk = nullptr;
            code = ParseDiskInfoKaldo(*object, &disk);
            // One unreadable disk does not end the enumeration. Its record stays zeroed and still
            // counts among the n returned, so a client must expect empty entries.
            if (code != DSM_SUCCESS || disk == nullptr) {
                TW_LOG(u"CPathMgmt::EnumVirtualDisksInternal ParseDiskInfoKaldo method returned error: " +
                       ErrorText(code));
                CoTaskMemFree(disk);
                continue;
            }
            // Frees the parsed disk at the end of each round, also when a later step throws.
            std::unique_ptr<_ZANTOR_DISKINFO, decltype(&CoTaskMemFree)> owned(disk, &CoTaskMemFree);
            std::set<std::u16string> keys;
            PopulateVDBuffer(info, *disk, keys);

            info.bVolumeHasMountPoints = 0;
            info.bBootOrSystemDisk = 0;
            // The keys come from PopulateVDBuffer, so it has to run before this search.
            const hostlookup::VolumeMountInfo* volume = MatchVolumeMountPaths(keys, volumes.map);
            if (volume != nullptr && volume->mountPaths && PopulateMountBuffer(&info.szHostMountPaths, *volume)) {
                // The name is set only from a volume path that is not empty, so an unknown system
                // volume, which is empty, cannot match it below.
                if (!volume->guidPath.empty()) info.szVolumeName = TaskString(volume->guidPath);
                if (info.szVolumeName != nullptr && LowerCopy(volumes.systemVolume) == LowerCopy(info.szVolumeName))
                    info.bBootOrSystemDisk = 1;
                info.bVolumeHasMountPoints = 1;
            }
            // Needs the instance name and serial number already in the record, and comes after the
            // LUN's size is stored because it may replace it.
            GetDiskDriveData(info, drives);

            // A record without a storage system name skips the cache and asks for its policies
            // each time.
            auto cached = info.szFilerName ? policyCache.find(info.szFilerName) : policyCache.end();
            if (cached == policyCache.end()) {
                // Only successful answers are cached; after a failure the next disk of the same
                // system asks again. The cache borrows the array of this record, which stays alive
                // as long as the loop runs.
                if (SUCCEEDED(GetDiskLBPolicies(info.szDiskSerialNum, &info.loadBalancePolicies)) &&
                    info.szFilerName != nullptr)
                    policyCache[info.szFilerName] = {info.loadBalancePolicies.ulNumberDescriptors,
                                                     info.loadBalancePolicies.LBPDescriptors};
            } else if (cached->second.first > 0) {
                // Each record needs an array of its own, because the records' arrays are freed one
                // by one; a shared pointer would be freed twice. With three policies, 3 *
                // sizeof(ULONG) bytes are copied. If the allocation fails, the record keeps a
                // count of 0.
                const size_t bytes = sizeof(ULONG) * cached->second.first;
                auto* copy = static_cast<ULONG*>(CoTaskMemAlloc(bytes));
                if (copy != nullptr) {
                    std::memcpy(copy, cached->second.second, bytes);
                    info.loadBalancePolicies.ulNumberDescriptors = cached->second.first;
                    info.loadBalancePolicies.LBPDescriptors = copy;
                }
            }
        }
        FreeDiskDriveMap(drives);
        ReleaseWmiObjects(objects);
        // The client's buffer is written only here, after all the work has succeeded. From now on
        // the records belong to the client.
        client->ulNumEntries = static_cast<ULONG>(n);
        client->Buffer = records;
        return S_OK;
    } catch (...) {
        // Does nothing if the exception came before the records were allocated. The event goes to
        // the Application log only on this path, while the returns above leave a debug record at
        // most.
        FreeRecords(records, static_cast<ULONG>(n));
        FreeDiskDriveMap(drives);
        ReleaseWmiObjects(objects);
        TW_LOG(u"CPathMgmt::EnumVirtualDisksInternal caught an Exception: ");
        LogServiceEvent(EVENTLOG_ERROR_TYPE, kCategoryPath, MSG_ENUM_VDISKS_FAILED, nullptr);
        return E_FAIL;
    }
}

}  // namespace tarnwell
