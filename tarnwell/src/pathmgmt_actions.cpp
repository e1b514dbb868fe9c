// CPathMgmt: the path actions, the policies, the reservation key and the
// versions, each one request to the management library.
#include <cstring>

#include "debuglog.h"
#include "errors.h"
#include "eventlog/winevent.h"
#include "tarnwell/messages.h"
#include "pathmgmt_impl.h"
#include "pathmgmt_util.h"
#include "quillon/quillon.h"

namespace tarnwell {

namespace {

// One library call of a path action: S_OK, 0x2000006C for code 27, E_FAIL
// for any other code (logged with `prefix` and the code's text).
template <typename Call>
HRESULT PathAction(const char16_t* prefix, const char16_t* exceptionText, Call call) {
    // The try also covers ErrorText and the building of the log text, so an exception from either
    // ends as E_FAIL, just like one thrown by the library call itself.
    try {
        const ULONG code = call();
        if (code == DSM_SUCCESS) return S_OK;
        TW_LOG(prefix + ErrorText(code));
        // Code 27 keeps its own result because a client can act on it. That value, 0x2000006C, has
        // its top bit clear, so FAILED() is false for it and a caller has to compare with S_OK.
        return code == DSM_SERIAL_NOT_FOUND ? KMP_E_LUN_NOT_FOUND : E_FAIL;
    } catch (...) {
        TW_LOG(exceptionText);
        return E_FAIL;
    }
}

// Only the first 127 characters of the source date are ever read, so it needs no terminator within
// that range. Characters of the target behind the terminator are left as they were, which is why
// the caller zeroes the record first.
void CopyVersionRecord(_SD_VERSION& to, const _DRIVER_VERSION& from) {
    to.Major = static_cast<LONG>(from.Major);
    to.Minor = static_cast<LONG>(from.Minor);
    to.ProductBuild = static_cast<LONG>(from.ProductBuild);
    to.BuildVersion = static_cast<LONG>(from.BuildVersion);
    size_t n = 0;
    // n stops at 127 at the latest, which keeps one place for the terminator. A date of 10
    // characters ends with n = 10 and the zero at index 10; one of 200 is cut to 127 with the zero
    // at index 127.
    while (n < 127 && from.BuildDate[n] != 0) {
        to.BuildDate[n] = from.BuildDate[n];
        ++n;
    }
    to.BuildDate[n] = 0;
}

}  // namespace

// The id is not checked here; the library decides whether it names a path, and PathAction turns
// its code into the result. The braces widen the 32-bit id without loss. Capturing by reference is
// sound because PathAction runs the lambda before it returns.
HRESULT CPathMgmt::DisablePath(ULONG pathId) {
    return PathAction(u"CPathMgmt::DisablePath ZantorDisablePath method returned error: ",
                      u"CPathMgmt::DisablePath ZantorDisablePath Caught an Exception: ",
                      [&] { return ZantorDisablePath(ULONGLONG{pathId}); });
}

HRESULT CPathMgmt::EnablePath(ULONG pathId) {
    return PathAction(u"CPathMgmt::EnablePath ZantorEnablePath method returned error: ",
                      u"CPathMgmt::EnablePath ZantorEnablePath Caught an Exception: ",
                      [&] { return ZantorEnablePath(ULONGLONG{pathId}); });
}

HRESULT CPathMgmt::ActivatePath(ULONG pathId) {
    return PathAction(u"CPathMgmt::ActivatePath ZantorMakeActivePath method returned error: ",
                      u"CPathMgmt::ActivatePath  Caught an Exception: ",
                      [&] { return ZantorMakeActivePath(ULONGLONG{pathId}); });
}

HRESULT CPathMgmt::DeactivatePath(ULONG pathId) {
    return PathAction(u"CPathMgmt::DeactivatePath ZantorMakePassivePath method returned error: ",
                      u"CPathMgmt::DeactivatePath  Caught an Exception: ",
                      [&] { return ZantorMakePassivePath(ULONGLONG{pathId}); });
}

// The weight goes to the library unchanged, with no range check on this side, so a weight it
// rejects comes back as E_FAIL with the code's text in the log.
HRESULT CPathMgmt::SetPathWeight(ULONG pathId, ULONG pathWeight) {
    return PathAction(u"CPathMgmt::SetPathWeight ZantorSetPathWeight method returned error: ",
                      u"CPathMgmt::SetPathWeight  Caught an Exception: ",
                      [&] { return ZantorSetPathWeight(ULONGLONG{pathId}, pathWeight); });
}

HRESULT CPathMgmt::SetLBPolicy(const WCHAR* lunSerialNumber, ULONG nLbPolicy) {
    // The serial number is checked before PathAction is entered, so a null, empty or overlong text
    // never reaches the library and returns without a log line.
    if (FAILED(CheckSerial(lunSerialNumber))) return E_INVALIDARG;
    return PathAction(u"CPathMgmt::SetLBPolicy ZantorSetDiskPolicy method returned error: ",
                      u"CPathMgmt::SetLBPolicy  Caught an Exception: ", [&] {
                          // The library takes the policy by address, so the number needs a named
                          // local; it lives only until the call returns. Its range is not checked
                          // here.
                          _DSM_LOAD_BALANCE_TYPE policy{nLbPolicy};
                          return ZantorSetDiskPolicy(lunSerialNumber, &policy);
                      });
}

HRESULT CPathMgmt::GetKaldoDefaultLBPolicy(LONG* pnLbPolicy) {
    if (pnLbPolicy == nullptr) return E_POINTER;
    try {
        *pnLbPolicy = 0;
        // The library writes to a local, not to the client's variable. If it stores something and
        // then reports a failure, the client still sees the 0 set above.
        LONG policy = 0;
        const ULONG code = ZantorGetDefaultLBP(&policy);
        if (code != DSM_SUCCESS) {
            TW_LOG(u"CPathMgmt::GetKaldoDefaultLBPolicy ZantorGetDefaultLBP method returned error: " + ErrorText(code));
            return E_FAIL;
        }
        *pnLbPolicy = policy;
        return S_OK;
    } catch (...) {
        TW_LOG(u"CPathMgmt::GetKaldoDefaultLBPolicy  Caught an Exception: ");
        return E_FAIL;
    }
}

HRESULT CPathMgmt::SetKaldoDefaultLBPolicy(LONG nLbPolicy, LONG* /*pnRebootRequired*/) {
    try {
        // Unlike the path actions, this request names no LUN, so code 27 gets no result of its own
        // and every code but success becomes E_FAIL.
        const ULONG code = ZantorSetDefaultLBP(nLbPolicy);
        if (code != DSM_SUCCESS) {
            TW_LOG(u"CPathMgmt::SetKaldoDefaultLBPolicy ZantorSetDefaultLBP method returned error: " + ErrorText(code));
            return E_FAIL;
        }
        return S_OK;
    } catch (...) {
        TW_LOG(u"CPathMgmt::SetKaldoDefaultLBPolicy  Caught an Exception: ");
        return E_FAIL;
    }
}

HRESULT CPathMgmt::GetPRKey(UCHAR prkey[8], USHORT* plunSerialNumber) {
    if (prkey == nullptr) return E_POINTER;
    // The key is cleared before the serial number is checked, so a refused serial also leaves
    // eight zero bytes. The length is written out because an array parameter is really a pointer,
    // and sizeof would give the pointer's size.
    std::memset(prkey, 0, 8);
    // The interface declares the serial number as USHORT*, while the check and the library want
    // WCHAR*. Both are 16 bits wide, so the cast changes the type and not the text.
    const auto* serial = reinterpret_cast<const WCHAR*>(plunSerialNumber);
    if (FAILED(CheckSerial(serial))) return E_INVALIDARG;
    try {
        const ULONG code = ZantorGetPRKey(prkey, serial);
        if (code != DSM_SUCCESS) {
            // The library writes straight into the client's buffer, so a failed call may have left
            // part of a key there. Wiping it, here and in the handler below, keeps a client from
            // using a partial key.
            std::memset(prkey, 0, 8);
            TW_LOG(u"CPathMgmt::GetPRKey ZantorGetPRKey method returned error: " + ErrorText(code));
            return E_FAIL;
        }
        return S_OK;
    } catch (...) {
        std::memset(prkey, 0, 8);
        TW_LOG(u"CPathMgmt::GetPRKey caught an Exception: ");
        return E_FAIL;
    }
}

HRESULT CPathMgmt::GetTarnwellVersionInfo(ULONG* pdwFileVersionLS, ULONG* pdwFileVersionMS, USHORT* pwcSpecialBuild) {
    // All three pointers are checked before anything is written, so one null pointer leaves the
    // other two targets untouched.
    if (pdwFileVersionLS == nullptr || pdwFileVersionMS == nullptr || pwcSpecialBuild == nullptr) return E_POINTER;
    try {
        // The first number receives the more significant double word.
        GetModuleVersionInfo(reinterpret_cast<WCHAR*>(pwcSpecialBuild), pdwFileVersionLS, pdwFileVersionMS);
        return S_OK;
    } catch (...) {
        TW_LOG(u"CPathMgmt::GetTarnwellVersionInfo  Caught an Exception: ");
        return E_FAIL;
    }
}

HRESULT CPathMgmt::GetVrexDSMInfo(_VREXDSM_INFO** info) {
    if (info == nullptr) {
        TW_LOG(u"CPathMgmt::GetVrexDSMInfo  found an invalid input  VREXDSM_INFOa rc =  E_POINTER");
        return E_POINTER;
    }
    *info = nullptr;
    _VREXDSM_INFO* record = nullptr;
    try {
        // The record comes from the COM task allocator because it passes to the client on success,
        // and the client must release it with CoTaskMemFree.
        record = static_cast<_VREXDSM_INFO*>(CoTaskMemAlloc(sizeof(_VREXDSM_INFO)));
        if (record == nullptr) {
            TW_LOG(u"CPathMgmt::GetVrexDSMInfo  CoTaskMemAlloc  Failed");
            return E_FAIL;
        }
        // Zeroing gives the client defined contents throughout: the version records stay zero when
        // the DSM is absent, and so do the unused tails of the build dates.
        std::memset(static_cast<void*>(record), 0, sizeof *record);
        // Without hooks the DSM counts as not installed. That is no error: the client gets S_OK
        // and a record with VrexDSMPresent 0 and no versions.
        const bool installed = Hooks() != nullptr && Hooks()->IsDsmInstalled();
        record->VrexDSMPresent = installed ? 1 : 0;
        if (installed) {
            _DRIVER_VERSION versions[DSM_VERSION_ENTRIES] = {};
            const ULONG code = DSMGetVersion(versions);
            if (code != DSM_SUCCESS) {
                CoTaskMemFree(record);
                TW_LOG(u"CPathMgmt::GetVrexDSMInfo DSMGetVersion method returned error: " + ErrorText(code));
                return E_FAIL;
            }
            // The position in the array decides the component: 0 is the DLL, 1 the driver, 2 Mpio.
            // A change to this order would mix up the versions without any error.
            CopyVersionRecord(record->versionInfo.VrexDSMDll, versions[0]);
            CopyVersionRecord(record->versionInfo.VrexDSMDrv, versions[1]);
            CopyVersionRecord(record->versionInfo.Mpio, versions[2]);
        }
        *info = record;
        return S_OK;
    } catch (...) {
        CoTaskMemFree(record);
        *info = nullptr;
        TW_LOG(u"CPathMgmt::GetVrexDSMInfo Caught an Excaption ");
        LogServiceEvent(EVENTLOG_ERROR_TYPE, kCategoryPath, MSG_DSM_VERSION_FAILED, nullptr);
        return E_FAIL;
    }
}

HRESULT CPathMgmt::GetDiskLBPolicies(const WCHAR* lunSerialNumber, _VD_LBP_DESCRIPTOR_LIST* pVDLBPDescrList) {
    if (pVDLBPDescrList == nullptr) return E_POINTER;
    // The list is emptied before the serial check, so every later failure leaves a count of 0 and
    // a null array.
    pVDLBPDescrList->ulNumberDescriptors = 0;
    pVDLBPDescrList->LBPDescriptors = nullptr;
    if (FAILED(CheckSerial(lunSerialNumber))) return E_INVALIDARG;
    auto* scratch = static_cast<_LBP_DESCRIPTOR_LIST*>(CoTaskMemAlloc(sizeof(_LBP_DESCRIPTOR_LIST)));
    if (scratch == nullptr) return E_OUTOFMEMORY;
    // Entries the library does not set are then null pointers instead of heap garbage, which the
    // copy loop below and LBPDescFree depend on.
    std::memset(static_cast<void*>(scratch), 0, sizeof *scratch);
    HRESULT hr = S_OK;
    try {
        const ULONG code = ZantorGetDiskPolicies(lunSerialNumber, scratch);
        if (code != DSM_SUCCESS) {
            TW_LOG(u"CPathMgmt::GetDiskLBPolicies ZantorGetDiskPolicies returned an error");
            hr = E_FAIL;
        } else {
            // Only what the list holds, never past its room.
            const ULONG count = std::min<ULONG>(scratch->ulNumberDescriptors, LBP_MAX_DESCRIPTORS);
            // A LUN without descriptors is a success: nothing is allocated and the client keeps
            // the empty list with S_OK.
            if (count > 0) {
                auto* codes = static_cast<ULONG*>(CoTaskMemAlloc(sizeof(ULONG) * count));
                if (codes == nullptr) {
                    TW_LOG(u"CPathMgmt::GetDiskLBPolicies Could not allocate pVDLBPDescrList");
                    hr = E_OUTOFMEMORY;
                } else {
                    // The library's list holds pointers, the client's plain values. A null entry
                    // becomes 0 instead of being skipped, so positions are kept: pointers to 2,
                    // null and 4 give {2, 0, 4} with a count of 3.
                    for (ULONG i = 0; i < count; ++i)
                        codes[i] = scratch->LBPDescriptors[i] ? *scratch->LBPDescriptors[i] : 0;
                    pVDLBPDescrList->ulNumberDescriptors = count;
                    pVDLBPDescrList->LBPDescriptors = codes;
                }
            }
        }
    } catch (...) {
        hr = E_FAIL;
    }
    // Failures above set hr instead of returning, so this cleanup runs on each path once scratch
    // exists. The descriptors go first because their pointers are stored in scratch. The codes
    // array is not freed here; it belongs to the client.
    LBPDescFree(scratch);
    CoTaskMemFree(scratch);
    return hr;
}

}  // namespace tarnwell
