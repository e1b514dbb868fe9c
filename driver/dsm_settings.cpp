// Zantor: the driver-wide settings under the service key's "Parameters".
//
// They are read once at start-up into DSM_CONTEXT, each checked for its
// type and length (a value of another shape is ignored and the default
// stays), and written back one by one when the WMI settings class changes
// them. Registry work runs at PASSIVE_LEVEL without the spin lock.
#include <cstring>

#include "dsm.h"

#define DSM_PARAMETERS_KEY       u"\\Parameters"
#define DSM_SUPPORTED_LIST_MAX   65535u
#define DSM_DEFAULT_SUPPORTED    u"KORVEL  LUN             "

namespace {

// How a value is checked and where it goes.
enum DSM_PARAMETER_KIND : ULONG {
    DsmParamDword,        // REG_DWORD, stored as read
    DsmParamDwordLow31,   // REG_DWORD, bit 31 cleared
    DsmParamFlag,         // REG_DWORD, nonzero sets a setting flag, zero clears it
    DsmParamLoadBalance,  // REG_DWORD, an unknown policy code gives the default
    DsmParamKey,          // REG_BINARY of exactly 8 bytes
    DsmParamDeviceList,   // REG_MULTI_SZ of at most 65535 bytes, kept whole
};

struct DSM_PARAMETER {
    PCWSTR Name;
    DSM_PARAMETER_KIND Kind;
    size_t Offset;      // of the field in DSM_CONTEXT (unused for the device list)
    ULONG FlagBit;      // DsmParamFlag only
    ULONG Default;      // the DWORD default
};

#define DSM_FIELD(f) offsetof(DSM_CONTEXT, f)

// In the order the query walks them. DisablePriority is read on its own
// when the registration record is filled.
const DSM_PARAMETER kParameters[] = {
    {u"TestUnitReadyRetryCount", DsmParamDword, DSM_FIELD(TestUnitReadyRetryCount), 0, 6},
    {u"TestUnitReadyTimeOut", DsmParamDword, DSM_FIELD(TestUnitReadyTimeOut), 0, 2},
    {u"InquiryRetryCount", DsmParamDword, DSM_FIELD(InquiryRetryCount), 0, 6},
    {u"InquiryTimeout", DsmParamDword, DSM_FIELD(InquiryTimeout), 0, 30},
    {u"ReservationTimeout", DsmParamDwordLow31, DSM_FIELD(ReservationTimeout), 0, 10},
    {u"ReservationRetryInterval", DsmParamDwordLow31, DSM_FIELD(ReservationRetryInterval), 0, 1},
    {u"PersistentReservationKey", DsmParamKey, DSM_FIELD(PersistentReservationKey), 0, 0},
    {u"iSCSIProxied", DsmParamFlag, 0, DSM_FLAG_ISCSI_PROXIED, 1},
    {u"iSCSILeastPreferred", DsmParamFlag, 0, DSM_FLAG_ISCSI_LEAST_PREFERRED, 1},
    {u"DefaultLoadBalanceType", DsmParamLoadBalance, DSM_FIELD(DefaultLoadBalanceType), 0, 4},
    {u"RetryInterval", DsmParamDword, DSM_FIELD(RetryInterval), 0, 2},
    {u"SupportedDeviceList", DsmParamDeviceList, 0, 0, 0},
    {u"EventLogLevel", DsmParamDword, DSM_FIELD(EventLogLevel), 0, 1},
    {u"RebalanceGuardTime", DsmParamDwordLow31, DSM_FIELD(RebalanceGuardTime), 0, 120},
    {u"ForceSCSI2Reservations", DsmParamFlag, 0, DSM_FLAG_FORCE_SCSI2_RESERVATIONS, 0},
    {u"TransitionRetryInterval", DsmParamDword, DSM_FIELD(TransitionRetryInterval), 0, 10},
};
const ULONG kParameterCount = sizeof(kParameters) / sizeof(kParameters[0]);

// The default list as the query's default: the one entry and one NUL.
const WCHAR kDefaultSupportedList[] = DSM_DEFAULT_SUPPORTED;

// What the query routine works on.
struct DSM_READ_STATE {
    PDSM_CONTEXT Context;
    BOOLEAN DeviceListSeen;  // the routine was called for SupportedDeviceList
};

ULONG* DwordField(PDSM_CONTEXT context, const DSM_PARAMETER* p) {
    return reinterpret_cast<ULONG*>(reinterpret_cast<PUCHAR>(context) + p->Offset);
}

// The load-balance policies a LUN can be given: a stored default outside
// them would leave new LUNs without a usable policy.
bool ValidDefaultPolicy(ULONG code) { return (code >= 1 && code <= 5) || code == 8; }

void StoreDeviceList(PDSM_CONTEXT context, const void* data, ULONG length) {
    PDSM_GLOBALS globals = context->Globals;
    if (globals == nullptr) return;
    if (globals->SupportedDeviceList.Buffer != nullptr) {
        ExFreePoolWithTag(globals->SupportedDeviceList.Buffer, DSM_TAG_STRING);
        globals->SupportedDeviceList = UNICODE_STRING{};
    }
    const ULONG bytes = length & ~1u;
    if (bytes == 0) return;
    auto* copy = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, DSM_TAG_STRING));
    if (copy == nullptr) return;  // no list: no device is claimed
    std::memcpy(copy, data, bytes);
    globals->SupportedDeviceList.Buffer = copy;
    globals->SupportedDeviceList.Length = static_cast<USHORT>(bytes);
    globals->SupportedDeviceList.MaximumLength = static_cast<USHORT>(bytes);
}

NTSTATUS DsmParameterRoutine(PWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID context,
                             PVOID entryContext) {
    (void)valueName;
    auto* state = static_cast<DSM_READ_STATE*>(context);
    auto* p = static_cast<const DSM_PARAMETER*>(entryContext);
    PDSM_CONTEXT dsm = state->Context;
    ULONG value = 0;
    const bool isDword = valueType == REG_DWORD && valueLength == sizeof(ULONG) && valueData != nullptr;
    if (isDword) std::memcpy(&value, valueData, sizeof(value));

    switch (p->Kind) {
    case DsmParamDword:
        if (isDword) *DwordField(dsm, p) = value;
        break;
    case DsmParamDwordLow31:
        if (isDword) *DwordField(dsm, p) = value & 0x7FFFFFFFu;
        break;
    case DsmParamFlag:
        if (isDword) {
            if (value != 0)
                dsm->SettingFlags |= p->FlagBit;
            else
                dsm->SettingFlags &= ~p->FlagBit;
        }
        break;
    case DsmParamLoadBalance:
        if (isDword) *DwordField(dsm, p) = ValidDefaultPolicy(value) ? value : p->Default;
        break;
    case DsmParamKey:
        if (valueType == REG_BINARY && valueLength == sizeof(dsm->PersistentReservationKey) && valueData != nullptr)
            std::memcpy(dsm->PersistentReservationKey, valueData, sizeof(dsm->PersistentReservationKey));
        break;
    case DsmParamDeviceList:
        state->DeviceListSeen = TRUE;
        if (valueType == REG_MULTI_SZ && valueLength <= DSM_SUPPORTED_LIST_MAX && valueData != nullptr)
            StoreDeviceList(dsm, valueData, valueLength);
        break;
    }
    // Always go on: one bad value must not cut the others short.
    return STATUS_SUCCESS;
}

// registryPath followed by suffix, NUL-terminated, in pool (KELS); null
// when there is no path or no memory. Free with ExFreePoolWithTag.
PWSTR BuildKeyPath(PCUNICODE_STRING registryPath, PCWSTR suffix) {
    if (registryPath == nullptr || registryPath->Buffer == nullptr) return nullptr;
    const size_t base = registryPath->Length / sizeof(WCHAR);
    const size_t extra = WcsLen(suffix);
    auto* path = static_cast<PWSTR>(
        ExAllocatePoolWithTag(PagedPool, (base + extra + 1) * sizeof(WCHAR), DSM_TAG_STRING));
    if (path == nullptr) return nullptr;
    std::memcpy(path, registryPath->Buffer, base * sizeof(WCHAR));
    std::memcpy(path + base, suffix, extra * sizeof(WCHAR));
    path[base + extra] = 0;
    return path;
}

NTSTATUS SaveParameter(PUNICODE_STRING registryPath, PCWSTR name, ULONG type, PVOID data, ULONG size) {
    PWSTR key = BuildKeyPath(registryPath, DSM_PARAMETERS_KEY);
    if (key == nullptr) return STATUS_UNSUCCESSFUL;
    const BOOLEAN written = DsmWriteValue(key, name, type, data, size);
    ExFreePoolWithTag(key, DSM_TAG_STRING);
    return written ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS SaveDword(PUNICODE_STRING registryPath, PCWSTR name, ULONG value) {
    return SaveParameter(registryPath, name, REG_DWORD, &value, sizeof(value));
}

}  // namespace

void DsmReadParameters(PDSM_CONTEXT context, PUNICODE_STRING registryPath) {
    if (context == nullptr) return;

    // Defaults first, so that whatever the query cannot deliver keeps one.
    for (ULONG i = 0; i < kParameterCount; ++i) {
        const DSM_PARAMETER* p = &kParameters[i];
        if (p->Kind == DsmParamDword || p->Kind == DsmParamDwordLow31 || p->Kind == DsmParamLoadBalance)
            *DwordField(context, p) = p->Default;
    }
    context->SettingFlags |= DSM_FLAG_ISCSI_PROXIED | DSM_FLAG_ISCSI_LEAST_PREFERRED;
    context->SettingFlags &= ~DSM_FLAG_FORCE_SCSI2_RESERVATIONS;

    DSM_READ_STATE state{context, FALSE};
    PWSTR key = BuildKeyPath(registryPath, DSM_PARAMETERS_KEY u"\\");
    auto* table = static_cast<PRTL_QUERY_REGISTRY_TABLE>(ExAllocatePoolWithTag(
        PagedPool, (kParameterCount + 1) * sizeof(RTL_QUERY_REGISTRY_TABLE), DSM_TAG_QUERY_TABLE));
    if (key != nullptr && table != nullptr) {
        std::memset(table, 0, (kParameterCount + 1) * sizeof(RTL_QUERY_REGISTRY_TABLE));
        for (ULONG i = 0; i < kParameterCount; ++i) {
            const DSM_PARAMETER* p = &kParameters[i];
            RTL_QUERY_REGISTRY_TABLE* e = &table[i];
            e->QueryRoutine = DsmParameterRoutine;
            e->Name = const_cast<PWSTR>(p->Name);
            e->EntryContext = const_cast<DSM_PARAMETER*>(p);
            if (p->Kind == DsmParamKey) {
                e->DefaultType = REG_NONE;  // no key: the context's zeros stay
            } else if (p->Kind == DsmParamDeviceList) {
                // Handed over whole, not one string at a time.
                e->Flags = RTL_QUERY_REGISTRY_NOEXPAND;
                e->DefaultType = REG_MULTI_SZ;
                e->DefaultData = const_cast<WCHAR*>(kDefaultSupportedList);
                e->DefaultLength = sizeof(kDefaultSupportedList);
            } else {
                e->DefaultType = REG_DWORD;
                e->DefaultData = const_cast<ULONG*>(&p->Default);
                e->DefaultLength = sizeof(ULONG);
            }
        }
        // The overall status is of no interest: a missing key or value
        // leaves the defaults.
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, key, table, &state, nullptr);
    }
    // Without the Parameters key (or when the query stopped early) the
    // routine never saw the device list; the default list applies then as
    // it does for a missing value.
    if (!state.DeviceListSeen) StoreDeviceList(context, kDefaultSupportedList, sizeof(kDefaultSupportedList));
    if (table != nullptr) ExFreePoolWithTag(table, DSM_TAG_QUERY_TABLE);
    if (key != nullptr) ExFreePoolWithTag(key, DSM_TAG_STRING);
}

BOOLEAN DsmReadDisablePriority(PUNICODE_STRING registryPath) {
    PWSTR key = BuildKeyPath(registryPath, DSM_PARAMETERS_KEY);
    if (key == nullptr) return FALSE;
    ULONG value = 0;
    const BOOLEAN found = DsmQueryValue(key, u"DisablePriority", REG_DWORD, &value, sizeof(value));
    ExFreePoolWithTag(key, DSM_TAG_STRING);
    return found && value != 0;
}

NTSTATUS DsmSaveInquiryRetryCount(PUNICODE_STRING registryPath, ULONG value) {
    return SaveDword(registryPath, u"InquiryRetryCount", value);
}
NTSTATUS DsmSaveDefaultLoadBalanceType(PUNICODE_STRING registryPath, ULONG value) {
    return SaveDword(registryPath, u"DefaultLoadBalanceType", value);
}
NTSTATUS DsmSaveInquiryTimeout(PUNICODE_STRING registryPath, ULONG value) {
    return SaveDword(registryPath, u"InquiryTimeout", value);
}
NTSTATUS DsmSaveReservationTimeout(PUNICODE_STRING registryPath, ULONG value) {
    return SaveDword(registryPath, u"ReservationTimeout", value);
}
NTSTATUS DsmSaveTestUnitReadyRetryCount(PUNICODE_STRING registryPath, ULONG value) {
    return SaveDword(registryPath, u"TestUnitReadyRetryCount", value);
}
NTSTATUS DsmSaveTestUnitReadyTimeOut(PUNICODE_STRING registryPath, ULONG value) {
    return SaveDword(registryPath, u"TestUnitReadyTimeOut", value);
}
NTSTATUS DsmSaveRebalanceGuardTime(PUNICODE_STRING registryPath, ULONG value) {
    return SaveDword(registryPath, u"RebalanceGuardTime", value);
}
NTSTATUS DsmSaveReservationRetryInterval(PUNICODE_STRING registryPath, ULONG value) {
    return SaveDword(registryPath, u"ReservationRetryInterval", value);
}
NTSTATUS DsmSaveEventLogLevel(PUNICODE_STRING registryPath, ULONG value) {
    return SaveDword(registryPath, u"EventLogLevel", value);
}
NTSTATUS DsmSavePersistentReservationKey(PUNICODE_STRING registryPath, const UCHAR key[8]) {
    if (key == nullptr) return STATUS_UNSUCCESSFUL;
    UCHAR copy[8];
    std::memcpy(copy, key, sizeof(copy));
    return SaveParameter(registryPath, u"PersistentReservationKey", REG_BINARY, copy, sizeof(copy));
}

BOOLEAN DsmQueryValue(PCWSTR keyPath, PCWSTR valueName, ULONG type, PVOID place, ULONG placeSize) {
    if (keyPath == nullptr || valueName == nullptr || place == nullptr) return FALSE;
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, keyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) return FALSE;

    const ULONG infoSize = static_cast<ULONG>(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data)) + placeSize;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, infoSize, DSM_TAG_QUERY_TABLE));
    BOOLEAN found = FALSE;
    if (info != nullptr) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        ULONG resultLength = 0;
        const NTSTATUS status =
            ZwQueryValueKey(key, &name, KeyValuePartialInformation, info, infoSize, &resultLength);
        // Only a value of the asked type that fills a fixed-size place (or
        // fits a variable one) counts.
        const bool fixed = type == REG_DWORD || type == REG_QWORD;
        if (NT_SUCCESS(status) && info->Type == type &&
            (fixed ? info->DataLength == placeSize : info->DataLength <= placeSize)) {
            std::memcpy(place, info->Data, info->DataLength);
            found = TRUE;
        }
        ExFreePoolWithTag(info, DSM_TAG_QUERY_TABLE);
    }
    ZwClose(key);
    return found;
}

BOOLEAN DsmWriteValue(PCWSTR keyPath, PCWSTR valueName, ULONG type, PVOID data, ULONG size) {
    if (keyPath == nullptr || valueName == nullptr) return FALSE;
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, keyPath);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND || status == STATUS_INVALID_HANDLE) {
        HANDLE created = nullptr;
        ULONG disposition = 0;
        status = ZwCreateKey(&created, KEY_WRITE, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition);
        if (!NT_SUCCESS(status)) return FALSE;
        ZwClose(created);
        status = ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes);
    }
    if (!NT_SUCCESS(status)) return FALSE;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    status = ZwSetValueKey(key, &name, 0, type, data, size);
    ZwClose(key);
    return NT_SUCCESS(status);
}
