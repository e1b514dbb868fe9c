/*
 * Walks the adapters, then the ports of each, then the targets a port reports, and enters one
 * record per bus, port and target. The constructor binds the library and settles status_, which
 * every forwarding call tests first, so an unbound wrapper counts zero adapters and the walk ends
 * at once. Open handles are kept by name and shared by later passes. Reads that answer stale data
 * are repeated after a refresh; an adapter or port whose attributes still cannot be read is passed
 * over, whereas a failed open ends the walk.
 */
#include "hostlookup/hba_wrapper.h"

#include <cstring>
#include <new>

#include "com/objbase.h"

namespace hostlookup {

namespace {

constexpr size_t kEntrySize = sizeof(HBA_FCPSCSIENTRY);
// The bytes ahead of the first entry. Buffers are sized as this header plus whole entries, and
// AddPortMappings reverses the same sum to learn how many entries fit.
constexpr size_t kMappingHeader = offsetof(HBA_FCPTARGETMAPPING, entry);
constexpr HBA_UINT32 kFirstRoom = 1024;

// A task allocation, freed when it goes.
struct TaskBuffer {
    void* p = nullptr;
    size_t size = 0;
    ~TaskBuffer() { CoTaskMemFree(p); }
    // Frees the previous block first, so a pointer from an earlier call is dead afterwards. The
    // new block is zeroed and told its capacity in NumberOfEntries, which the library reads as the
    // room it has. On failure p is null, which the destructor can free without harm.
    HBA_FCPTARGETMAPPING* Allocate(HBA_UINT32 entries, size_t bytes) {
        CoTaskMemFree(p);
        p = CoTaskMemAlloc(bytes);
        if (!p) throw std::bad_alloc();
        size = bytes;
        std::memset(p, 0, bytes);
        auto* m = static_cast<HBA_FCPTARGETMAPPING*>(p);
        m->NumberOfEntries = entries;
        return m;
    }
};

}  // namespace

// The twelve pointers stay null until the constructor fills them. Methods test status_ and not the
// pointer, so status_ may be 0 only when all of them were found.
struct HBAAPIWrapper::EntryPoints {
    HBA_LoadLibraryFunc LoadLibrary = nullptr;
    HBA_FreeLibraryFunc FreeLibrary = nullptr;
    HBA_GetNumberOfAdaptersFunc GetNumberOfAdapters = nullptr;
    HBA_OpenAdapterFunc OpenAdapter = nullptr;
    HBA_CloseAdapterFunc CloseAdapter = nullptr;
    HBA_RefreshInformationFunc RefreshInformation = nullptr;
    HBA_GetAdapterNameFunc GetAdapterName = nullptr;
    HBA_GetAdapterAttributesFunc GetAdapterAttributes = nullptr;
    HBA_GetAdapterPortAttributesFunc GetAdapterPortAttributes = nullptr;
    HBA_GetFcpTargetMappingFunc GetFcpTargetMapping = nullptr;
    HBA_GetPortAttributesByWWNFunc GetPortAttributesByWWN = nullptr;
    HBA_SendScsiInquiryFunc SendScsiInquiry = nullptr;
};

// The defaults in the struct are the service's settings; changing one there changes the service.
HbaWrapperOptions ServiceHbaOptions() { return HbaWrapperOptions{}; }

HbaWrapperOptions BraskHbaOptions() {
    HbaWrapperOptions o;
    o.staleAttempts = 21;
    o.serialise = false;
    o.stopOnNameFailure = true;
    // The value 1 equals S_FALSE, so with these options a caller cannot tell a failed open from a
    // complete pass by the result.
    o.openFailure = 1;
    return o;
}

namespace {

// Lower-case hexadecimal without leading zeros, as "%hx" writes it.
void AppendHex(std::u16string& out, USHORT v) {
    char16_t digits[4];
    int n = 0;
    // Digits come out lowest first and are pushed in reverse: 0x1a stores a, then 1, and writes
    // 1a. The test is at the end so that zero still writes one digit.
    do {
        digits[n++] = u"0123456789abcdef"[v & 0xF];
        v = static_cast<USHORT>(v >> 4);
    } while (v != 0);
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

// Written out by hand: a path listing forms one key per path.
std::u16string FcpKey(ULONG bus, ULONG port, ULONG target) {
    std::u16string key;
    // The longest key is three numbers of four digits and two commas, 14 characters.
    key.reserve(14);
    // The cast keeps the low 16 bits, as %hx would: 0x10002 is written as 2. Bus 0, port 2 and
    // target 26 give 0,2,1a.
    AppendHex(key, static_cast<USHORT>(bus));
    key.push_back(u',');
    AppendHex(key, static_cast<USHORT>(port));
    key.push_back(u',');
    AppendHex(key, static_cast<USHORT>(target));
    return key;
}

bool ParseScsiPortNumber(const char* osDeviceName, ULONG* port) {
    if (!osDeviceName || !port) return false;
    const char* at = std::strstr(osDeviceName, "Scsi");
    if (!at) return false;
    at += 4;
    char digits[5] = {};
    size_t n = 0;
    // Stops after four characters, so the value cannot pass 9999 and digits keeps its closing
    // zero.
    while (n < 4 && at[n] != 0 && at[n] != ':') {
        digits[n] = at[n];
        ++n;
    }
    // The colon must follow within those four characters. Scsi12345: stops at the 5 and is
    // refused, with *port left as it was.
    if (at[n] != ':') return false;
    ULONG value = 0;
    // Reading ends at the first character that is not a digit, so Scsi1x: gives 1.
    for (size_t i = 0; i < n && digits[i] >= '0' && digits[i] <= '9'; ++i) value = value * 10 + (digits[i] - '0');
    *port = value;
    return true;
}

std::u16string FormatWwn(const UCHAR w[8]) {
    // Sixteen digits and seven colons make 23. The text starts as all colons and the loop
    // overwrites two of every three places, leaving the separators.
    std::u16string text(23, u':');
    for (int i = 0; i < 8; ++i) {
        text[3 * i] = u"0123456789abcdef"[w[i] >> 4];
        text[3 * i + 1] = u"0123456789abcdef"[w[i] & 0xF];
    }
    return text;
}

HBAAPIWrapper::HBAAPIWrapper(HbaWrapperOptions options)
    : options_(std::move(options)), entry_(std::make_unique<EntryPoints>()) {
    library_ = LoadLibraryW(u"hbaapi.dll");
    // library_ stays null here, which tells the destructor that there is nothing to release.
    if (!library_) {
        status_ = GetLastError();
        if (options_.loadFailed) options_.loadFailed(status_);
        return;
    }
    // After the first failure the remaining look-ups do nothing, so status_ keeps the error of the
    // first name that was missing.
    auto resolve = [&](auto& slot, const char* name) {
        if (status_) return;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(GetProcAddress(library_, name));
        // Falls back to a fixed error when the system reports 0, since a status of 0 would mark
        // the wrapper as bound with a null pointer in it.
        if (!slot) status_ = GetLastError() ? GetLastError() : static_cast<DWORD>(ERROR_PROC_NOT_FOUND);
    };
    EntryPoints& e = *entry_;
    resolve(e.LoadLibrary, "HBA_LoadLibrary");
    resolve(e.FreeLibrary, "HBA_FreeLibrary");
    resolve(e.GetNumberOfAdapters, "HBA_GetNumberOfAdapters");
    resolve(e.OpenAdapter, "HBA_OpenAdapter");
    resolve(e.CloseAdapter, "HBA_CloseAdapter");
    resolve(e.RefreshInformation, "HBA_RefreshInformation");
    resolve(e.GetAdapterName, "HBA_GetAdapterName");
    resolve(e.GetAdapterAttributes, "HBA_GetAdapterAttributes");
    resolve(e.GetAdapterPortAttributes, "HBA_GetAdapterPortAttributes");
    resolve(e.GetFcpTargetMapping, "HBA_GetFcpTargetMapping");
    resolve(e.GetPortAttributesByWWN, "HBA_GetPortAttributesByWWN");
    resolve(e.SendScsiInquiry, "HBA_SendScsiInquiry");
    if (status_) return;
    // Loading the module is not enough: the HBA API wants its own load call before the others. The
    // module stays loaded if this fails, and the destructor releases it.
    if (e.LoadLibrary() != HBA_STATUS_OK) status_ = static_cast<DWORD>(E_FAIL);
}

HBAAPIWrapper::~HBAAPIWrapper() {
    if (!library_) return;
    // Comes before the module is unloaded, because the function lies inside that module.
    if (entry_->FreeLibrary) entry_->FreeLibrary();
    FreeLibrary(library_);
}

std::unique_lock<std::recursive_mutex> HBAAPIWrapper::Lock() {
    // Without serialise the returned lock owns nothing, so callers need no branch of their own.
    // The mutex is held for one wrapper call, not for a whole pass.
    return options_.serialise ? std::unique_lock(mu_) : std::unique_lock<std::recursive_mutex>();
}

void HBAAPIWrapper::Log(std::string_view text) const {
    if (options_.log) options_.log(text);
}

HBA_HANDLE HBAAPIWrapper::OpenAdapter(const char* name) {
    if (status_ || !name) return 0;
    auto lock = Lock();
    // A name opened before gives back the same handle and raises its count, without a call into
    // the library. The lock covers these two maps as well, so with serialise off the callers must
    // keep to one thread at a time.
    auto it = openByName_.find(name);
    if (it != openByName_.end()) {
        ++it->second.second;
        return it->second.first;
    }
    HBA_HANDLE h = entry_->OpenAdapter(const_cast<char*>(name));
    // A failed open is not remembered, so the next call for that name tries the library again.
    if (h != 0) {
        openByName_[name] = {h, 1};
        nameByHandle_[h] = name;
    }
    return h;
}

HBA_UINT32 HBAAPIWrapper::GetNumberOfAdapters() {
    if (status_) return 0;
    auto lock = Lock();
    return entry_->GetNumberOfAdapters();
}

HBA_STATUS HBAAPIWrapper::GetAdapterName(HBA_UINT32 index, char* name) {
    if (status_) return HBA_STATUS_ERROR;
    auto lock = Lock();
    return entry_->GetAdapterName(index, name);
}

void HBAAPIWrapper::RefreshInformation(HBA_HANDLE handle) {
    if (status_) return;
    auto lock = Lock();
    entry_->RefreshInformation(handle);
}

HBA_STATUS HBAAPIWrapper::GetAdapterAttributes(HBA_HANDLE handle, HBA_ADAPTERATTRIBUTES* attributes) {
    if (status_) return HBA_STATUS_ERROR;
    auto lock = Lock();
    return entry_->GetAdapterAttributes(handle, attributes);
}

HBA_STATUS HBAAPIWrapper::GetAdapterPortAttributes(HBA_HANDLE handle, HBA_UINT32 port, HBA_PORTATTRIBUTES* attributes) {
    if (status_) return HBA_STATUS_ERROR;
    auto lock = Lock();
    return entry_->GetAdapterPortAttributes(handle, port, attributes);
}

HBA_STATUS HBAAPIWrapper::GetFcpTargetMapping(HBA_HANDLE handle, HBA_FCPTARGETMAPPING* mapping) {
    if (status_) return HBA_STATUS_ERROR;
    auto lock = Lock();
    return entry_->GetFcpTargetMapping(handle, mapping);
}

// Adds to the map without clearing it, so entries from earlier passes stay, and so do those made
// before an early end.
HRESULT HBAAPIWrapper::GetFCPAdapterMapping(FCPMapping& mapping) {
    HRESULT result = S_FALSE;
    try {
        const HBA_UINT32 adapters = GetNumberOfAdapters();
        for (HBA_UINT32 i = 0; i < adapters; ++i) {
            char name[256] = {};
            SetLastError(0);
            HBA_STATUS s = GetAdapterName(i, name);
            if (s != HBA_STATUS_OK) {
                // This return and the one for a failed open leave directly, without calling
                // passFailed.
                if (options_.stopOnNameFailure) return static_cast<HRESULT>(s);
                Log("CHBAAPIWrapper::GetFCPAdapterMapping GetAdapterName returned HBA_STATUS_ERROR ");
            }
            // Forces an end to the text, as OpenAdapter reads it as a C string.
            name[sizeof name - 1] = 0;
            std::u16string wideName = nt::Widen(std::string_view(name, strnlen(name, sizeof name)));
            // Only the name stored in the entries is cut to 127 characters; the adapter is opened
            // by the full one.
            if (wideName.size() > 127) wideName.resize(127);
            SetLastError(0);
            HBA_HANDLE handle = OpenAdapter(name);
            if (handle == 0) {
                Log("CHBAAPIWrapper::GetFCPAdaperMapping OpenAdapter()  Failed");
                return options_.openFailure;
            }
            HBA_ADAPTERATTRIBUTES attributes{};
            s = HBA_STATUS_ERROR;
            // The refresh comes before each read, because after a stale answer another read is of
            // use only once the library has renewed its data. If the last attempt is stale too, s
            // keeps that status and the adapter is skipped.
            for (unsigned attempt = 0; attempt < options_.staleAttempts; ++attempt) {
                RefreshInformation(handle);
                SetLastError(0);
                s = GetAdapterAttributes(handle, &attributes);
                if (s != HBA_STATUS_ERROR_STALE_DATA) break;
            }
            if (s != HBA_STATUS_OK) continue;
            for (HBA_UINT32 p = 0; p < attributes.NumberOfPorts; ++p) {
                HBA_PORTATTRIBUTES port{};
                s = HBA_STATUS_ERROR;
                for (unsigned attempt = 0; attempt < options_.staleAttempts; ++attempt) {
                    RefreshInformation(handle);
                    s = GetAdapterPortAttributes(handle, p, &port);
                    if (s != HBA_STATUS_ERROR_STALE_DATA) break;
                }
                // The parser searches this field as a C string, so it is ended even if the library
                // filled it completely.
                port.OSDeviceName[sizeof port.OSDeviceName - 1] = 0;
                ULONG scsiPort = 0;
                // The port number in the keys comes from the device name and not from the index p.
                // A port whose name yields no number adds nothing.
                if (s == HBA_STATUS_OK && ParseScsiPortNumber(port.OSDeviceName, &scsiPort))
                    AddPortMappings(handle, scsiPort, wideName, port.PortWWN, mapping);
            }
        }
    } catch (const std::exception&) {
        // Reached, for example, when TaskBuffer cannot allocate. The exception stops here and
        // becomes E_FAIL.
        Log("CPathMgmt::GetFCPAdapterInfo  Caught an Exception: ");
        result = E_FAIL;
    }
    // Of the results that get this far only E_FAIL is negative, so the callback runs just for a
    // pass that ended in an exception.
    if (result < 0 && options_.passFailed) options_.passFailed();
    return result;
}

void HBAAPIWrapper::AddPortMappings(HBA_HANDLE handle, ULONG port, const std::u16string& adapter,
                                    const HBA_WWN& portWwn, FCPMapping& mapping) {
    TaskBuffer buffer;
    HBA_FCPTARGETMAPPING* m = nullptr;
    HBA_STATUS s = HBA_STATUS_ERROR;
    for (unsigned attempt = 0; attempt < options_.staleAttempts; ++attempt) {
        RefreshInformation(handle);
        // The block holds one entry more than the library is told of: it hears 1024 and there is
        // space for 1025.
        m = buffer.Allocate(kFirstRoom, kMappingHeader + kEntrySize * (kFirstRoom + 1));
        SetLastError(0);
        s = GetFcpTargetMapping(handle, m);
        // The library has put the count it needs into NumberOfEntries. It must be copied out
        // before Allocate frees that block. A need of 3000 gives space for 3001. If the second
        // call still reports more data, the loop ends and the port adds nothing.
        if (s == HBA_STATUS_ERROR_MORE_DATA) {
            const HBA_UINT32 n = m->NumberOfEntries;
            m = buffer.Allocate(n, kMappingHeader + kEntrySize * (static_cast<size_t>(n) + 1));
            s = GetFcpTargetMapping(handle, m);
        }
        if (s != HBA_STATUS_ERROR_STALE_DATA) break;
    }
    if (s != HBA_STATUS_OK) return;
    // The entries the buffer holds, whatever count the library wrote.
    const size_t room = (buffer.size - kMappingHeader) / kEntrySize;
    // Limits the loop to the block's real size: a reported 5000 in the first buffer would be cut
    // to 1025.
    const size_t n = std::min<size_t>(m->NumberOfEntries, room);
    for (size_t i = 0; i < n; ++i) {
        const HBA_FCPSCSIENTRY& e = m->entry[i];
        auto entry = std::make_unique<FCPMappingEntry>();
        entry->portNumber = port;
        entry->bus = e.ScsiId.ScsiBusNumber;
        entry->target = e.ScsiId.ScsiTargetNumber;
        entry->lun = e.ScsiId.ScsiOSLun;
        // This is the name of the local adapter port, the same for every target found through it.
        std::memcpy(entry->initiatorPortName, portWwn.wwn, 8);
        entry->adapterName = adapter;
        entry->key = FcpKey(entry->bus, port, entry->target);
        // The first entry under a key stays. The LUN is not part of the key, so LUN 0 and LUN 1 of
        // target 3 on bus 0, port 2 share 0,2,3, and lun holds that of whichever was listed first.
        mapping.emplace(entry->key, std::move(entry));
    }
}

HRESULT HBAAPIWrapper::ClearFCPAdapterMapping(FCPMapping& mapping) {
    mapping.clear();
    return S_OK;
}

}  // namespace hostlookup
