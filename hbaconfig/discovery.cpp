// Adapter discovery: the HBA API, the two adapter scans and the MPIO
// presence test. Nothing here prints.
#include <cstring>
#include <new>
#include <vector>

#include "dornick.h"
#include "dornick_internal.h"
#include "win32/setupapi.h"

namespace dornick {


namespace {

// Returns null when the library lacks the export, so each result needs a test before it is called.
// The cast takes F on trust: the compiler cannot notice a function type that differs from the real
// export.
template <typename F>
F Lookup(HMODULE library, const char* name) {
    return reinterpret_cast<F>(GetProcAddress(library, name));
}

// The key's room: "SYSTEM\CurrentControlSet\Services\%s\Parameters" and its
// terminator in 260 characters.
constexpr size_t kKeyChars = 260;

}  // namespace

// Fills the function table that the two scans and GetAdapterCount call through, so it has to
// succeed before them. Zero means success. hba_ is set even when loading fails, which is why its
// mere presence does not show that the table is usable.
DWORD Dornick::LoadHbaApi() {
    hba_ = std::make_unique<HbaApi>();
    HbaApi& api = *hba_;
    api.library = LoadLibraryW(u"hbaapi.dll");
    if (!api.library) return GetLastError();
    api.loadLibrary = Lookup<HBA_LoadLibraryFunc>(api.library, "HBA_LoadLibrary");
    api.freeLibrary = Lookup<HBA_FreeLibraryFunc>(api.library, "HBA_FreeLibrary");
    api.getAdapterName = Lookup<HBA_GetAdapterNameFunc>(api.library, "HBA_GetAdapterName");
    api.getAdapterAttributes = Lookup<HBA_GetAdapterAttributesFunc>(api.library, "HBA_GetAdapterAttributes");
    api.getAdapterPortAttributes =
        Lookup<HBA_GetAdapterPortAttributesFunc>(api.library, "HBA_GetAdapterPortAttributes");
    api.getNumberOfAdapters = Lookup<HBA_GetNumberOfAdaptersFunc>(api.library, "HBA_GetNumberOfAdapters");
    api.openAdapter = Lookup<HBA_OpenAdapterFunc>(api.library, "HBA_OpenAdapter");
    api.closeAdapter = Lookup<HBA_CloseAdapterFunc>(api.library, "HBA_CloseAdapter");
    // The scans call these pointers without testing them, so one missing export must end the run
    // here. freeLibrary is not part of the test and may be null after a successful load.
    if (api.loadLibrary && api.getAdapterName && api.getAdapterAttributes && api.getAdapterPortAttributes &&
        api.getNumberOfAdapters && api.openAdapter && api.closeAdapter)
        return api.loadLibrary();
    return GetLastError();
}

// Sets the count to zero when the table cannot be used, because RunCommand decides by the count
// whether to go on.
DWORD Dornick::GetAdapterCount(HBA_UINT32* count) {
    if (!hba_ || !hba_->getNumberOfAdapters) {
        *count = 0;
        return GetLastError();
    }
    *count = hba_->getNumberOfAdapters();
    return 0;
}

// Reads each adapter's attributes into one reused record and sorts the adapters by maker. The
// totals restart on each call, but the two flags are only ever raised, so the caller has to pass
// them in as false. The manufacturer ends up as that of the last adapter whose attributes could be
// read.
DWORD Dornick::ScanAdapterVendors(HBA_UINT32 count, bool* emulex, bool* qlogic, std::u16string* manufacturer) {
    std::unique_ptr<HBA_ADAPTERATTRIBUTES> attributes(new (std::nothrow) HBA_ADAPTERATTRIBUTES());
    if (!attributes) return ERROR_NOT_ENOUGH_MEMORY;
    emulexCount = qlogicCount = 0;
    for (HBA_UINT32 i = 0; i < count; ++i) {
        char name[256] = {};
        hba_->getAdapterName(i, name);
        HBA_HANDLE handle = hba_->openAdapter(name);
        if (hba_->getAdapterAttributes(handle, attributes.get()) == HBA_STATUS_OK) {
            // The length is capped at the field's 64 characters, so a name that fills the field
            // without a terminator is not read past its end.
            std::string maker(attributes->Manufacturer, strnlen(attributes->Manufacturer, 64));
            *manufacturer = nt::Widen(maker);
            if (StartsWithNoCase(maker, "Emulex")) {
                *emulex = true;
                ++emulexCount;
            } else if (StartsWithNoCase(maker, "QLogic")) {
                *qlogic = true;
                ++qlogicCount;
            }
        }
        hba_->closeAdapter(handle);
    }
    return GetLastError();
}

// With buildKey set, derives emulexKey from the driver names of the Emulex adapters; if several
// names are acceptable, the last one wins. Adapters of other makers, or with unreadable
// attributes, are passed over.
DWORD Dornick::ScanAdapterDriverNames(HBA_UINT32 count, bool buildKey) {
    std::unique_ptr<HBA_ADAPTERATTRIBUTES> attributes(new (std::nothrow) HBA_ADAPTERATTRIBUTES());
    if (!attributes) return ERROR_NOT_ENOUGH_MEMORY;
    bool built = false, refused = false;
    for (HBA_UINT32 i = 0; i < count; ++i) {
        char name[256] = {};
        hba_->getAdapterName(i, name);
        HBA_HANDLE handle = hba_->openAdapter(name);
        HBA_STATUS status = hba_->getAdapterAttributes(handle, attributes.get());
        // Closed before the checks, which need only the copied attributes, so that the continue
        // statements below cannot leave a handle open.
        hba_->closeAdapter(handle);
        if (!buildKey || status != HBA_STATUS_OK ||
            !StartsWithNoCase(std::string_view(attributes->Manufacturer, strnlen(attributes->Manufacturer, 64)),
                              "Emulex"))
            continue;
        std::string driver(attributes->DriverName, strnlen(attributes->DriverName, 256));
        // The fixed parts take 34 and 11 characters. A plain ASCII driver name of 214 characters
        // gives 259, which still leaves room for the terminator; one of 215 gives 260 and is
        // refused.
        std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + nt::Widen(driver) + u"\\Parameters";
        // The driver name becomes one key name of the path whose subkeys the
        // writer deletes: a name that is empty, holds a backslash or makes
        // the path too long would aim it at another key.
        if (driver.empty() || driver.find('\\') != std::string::npos || key.size() >= kKeyChars) {
            refusedDriverName = driver;
            refused = true;
            continue;
        }
        emulexKey = key;
        built = true;
    }
    // One refused name outweighs the keys built from other adapters: the key is emptied so that
    // none of them stays behind for the writer.
    if (buildKey && refused) {
        emulexKey.clear();
        return ERROR_INVALID_NAME;
    }
    if (buildKey && !built) return ERROR_NOT_FOUND;
    return GetLastError();
}

// A search returns 0 when it finds the ID, and the second one runs only if the first does not.
bool Dornick::IsMpioDevicePresent() {
    return FindDeviceHardwareId(nullptr, u"Root\\MPIO", u"Detected\\MPIO", DIGCF_ALLCLASSES) == 0 ||
           FindDeviceHardwareId(nullptr, u"Root\\MPIO", u"ROOT\\MPIO", DIGCF_ALLCLASSES) == 0;
}

namespace {
// Steps over one string and its terminator. In "A\0B\0\0" it goes from offset 0 to 2 and then to
// 4, where an empty string marks the end of the list.
const WCHAR* NextMultiSzEntry(const WCHAR* entry) { return entry + WcsLen(entry) + 1; }
}  // namespace

// Returns 0 if a device in the chosen set carries the hardware ID, and ERROR_BAD_UNIT if none does
// or the search breaks off.
DWORD Dornick::FindDeviceHardwareId(const GUID* setupClass, const char16_t* enumerator, const char16_t* hardwareId,
                                    DWORD flags) {
    HDEVINFO set = SetupDiGetClassDevsW(setupClass, enumerator, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE) return ERROR_BAD_UNIT;
    bool found = false;
    std::vector<WCHAR> buffer;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD index = 0; !found && SetupDiEnumDeviceInfo(set, index, &data); ++index) {
        DWORD type = 0, required = 0;
        bool have = false, stop = false;
        // The first pass offers an empty buffer and learns the needed size; the next one reads the
        // data. The buffer is kept for later devices and grows only when one needs more room.
        while (!have && !stop) {
            if (SetupDiGetDeviceRegistryPropertyW(set, &data, SPDRP_HARDWAREID, &type,
                                                  reinterpret_cast<PBYTE>(buffer.data()),
                                                  static_cast<DWORD>(buffer.size() * sizeof(WCHAR)), &required)) {
                have = true;
                break;
            }
            DWORD error = GetLastError();
            if (error == ERROR_INSUFFICIENT_BUFFER) {
                // Caught here so that the device set is still released below instead of the
                // exception leaving the function.
                try {
                    // One more character than asked for, so that the walk
                    // below always meets a terminator.
                    buffer.assign(required / sizeof(WCHAR) + 2, 0);
                } catch (const std::bad_alloc&) {
                    stop = true;
                }
                continue;
            }
            if (error == ERROR_INVALID_DATA) break;  // no hardware IDs: the next device
            // Any other error ends the whole search, not just this device.
            stop = true;
        }
        if (stop) break;
        if (!have || type != 7 /* REG_MULTI_SZ */) continue;
        const WCHAR* end = buffer.data() + buffer.size();
        for (const WCHAR* id = buffer.data(); id < end && *id; id = NextMultiSzEntry(id))
            if (WcsCmp(id, hardwareId) == 0) {
                found = true;
                break;
            }
    }
    SetupDiDestroyDeviceInfoList(set);
    return found ? 0 : ERROR_BAD_UNIT;
}

}  // namespace dornick
