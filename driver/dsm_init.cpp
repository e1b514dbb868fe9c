// Zantor: loading, registration with MPIO, unloading and the teardown.
//
// The driver has no device object and no dispatch routines: everything it
// does runs inside the entry points it hands MPIO once, here, in the
// registration record. Its globals (the context pointer, the registry-path
// and supported-device-list copies, the MPIO generation) live in the
// driver object's extension, one set per loaded copy, so that several
// hosts can each run their own.
#include <cstring>

#include "dsm_model.h"
#include "dsm_scsi.h"

namespace {

// The key of the driver object extension that holds the globals.
const char kGlobalsClientId = 'Z';

PVOID GlobalsClientId() { return const_cast<char*>(&kGlobalsClientId); }

// The registration record's pointer slots name the context's DSM_INIT_DATA
// by its handle, with the member number in the low byte; empty pointers
// stay 0.
ULONG Slot(ULONG handle, const void* pointer, ULONG member) { return pointer ? (handle | member) : 0; }

void EncodeCountedString(PUCHAR record, ULONG offset, const UNICODE_STRING& s, ULONG handle, ULONG member) {
    DsmPutUshort(record, offset, s.Length);
    DsmPutUshort(record, offset + 2, s.MaximumLength);
    DsmPutUlong(record, offset + 4, Slot(handle, s.Buffer, member));
}

void EncodeWmiContext(PUCHAR record, ULONG offset, const DSM_WMILIB_CONTEXT& wmi, ULONG handle, bool global) {
    auto member = [global](ULONG off) { return global ? DSM_MEMBER_WMI_GLOBAL(off) : DSM_MEMBER_WMI_INFO(off); };
    DsmPutUlong(record, offset + DSM_WMI32_GUID_COUNT, wmi.GuidCount);
    DsmPutUlong(record, offset + DSM_WMI32_GUID_LIST, Slot(handle, wmi.GuidList, member(DSM_WMI32_GUID_LIST)));
    EncodeCountedString(record, offset + DSM_WMI32_REGISTRY_PATH, wmi.RegistryPath, handle,
                        member(DSM_WMI32_REGISTRY_PATH + 4));
    EncodeCountedString(record, offset + DSM_WMI32_MOF_NAME, wmi.MofResourceName, handle,
                        member(DSM_WMI32_MOF_NAME + 4));
    DsmPutUlong(record, offset + DSM_WMI32_QUERY,
                Slot(handle, reinterpret_cast<const void*>(wmi.QueryWmiDataBlock), member(DSM_WMI32_QUERY)));
    DsmPutUlong(record, offset + DSM_WMI32_SET,
                Slot(handle, reinterpret_cast<const void*>(wmi.SetWmiDataBlock), member(DSM_WMI32_SET)));
    DsmPutUlong(record, offset + DSM_WMI32_EXECUTE,
                Slot(handle, reinterpret_cast<const void*>(wmi.ExecuteWmiMethod), member(DSM_WMI32_EXECUTE)));
    DsmPutUlong(record, offset + DSM_WMI32_RESERVED, Slot(handle, wmi.Reserved, member(DSM_WMI32_RESERVED)));
}

// Writes the 32-bit registration record from the context's DSM_INIT_DATA,
// member by member; bytes past the record's size stay 0.
void EncodeRegistration(PDSM_CONTEXT context) {
    const DSM_INIT_DATA& d = context->InitData;
    const ULONG h = context->RegistrationHandle;
    PUCHAR r = context->Registration;
    std::memset(r, 0, sizeof(context->Registration));
    DsmPutUlong(r, DSM_REG_SIZE, d.InitDataSize);
    const PVOID* entries = reinterpret_cast<const PVOID*>(&d.DsmInquireDriver);
    for (ULONG i = 0; i < DSM_ENTRY_POINT_COUNT; ++i)
        DsmPutUlong(r, DSM_REG_ENTRY(i), Slot(h, entries[i], DSM_MEMBER_ENTRY(i)));
    EncodeWmiContext(r, DSM_REG_WMI_INFO, d.DsmWmiInfo, h, false);
    DsmPutUlong(r, DSM_REG_DSM_CONTEXT, Slot(h, d.DsmContext, DSM_MEMBER_DSM_CONTEXT));
    DsmPutUlong(r, DSM_REG_DRIVER_OBJECT, Slot(h, d.DriverObject, DSM_MEMBER_DRIVER_OBJECT));
    EncodeCountedString(r, DSM_REG_DISPLAY_NAME, d.DisplayName, h, DSM_MEMBER_DISPLAY_NAME);
    DsmPutUlong(r, DSM_REG_PRIORITY, d.Reserved);
    DsmPutUlong(r, DSM_REG_FLAGS, d.Flags);
    DsmPutUlong(r, DSM_REG_VERSION, d.DsmVersion.MajorVersion);
    DsmPutUlong(r, DSM_REG_VERSION + 4, d.DsmVersion.MinorVersion);
    DsmPutUlong(r, DSM_REG_VERSION + 8, d.DsmVersion.ProductBuild);
    DsmPutUlong(r, DSM_REG_VERSION + 12, d.DsmVersion.QfeNumber);
    if (d.InitDataSize == DSM_INIT_DATA_SIZE_GEN2) EncodeWmiContext(r, DSM_REG_WMI_GLOBAL_INFO, d.DsmWmiGlobalInfo, h, true);
}

NTSTATUS CreatePseudoTpg(PDSM_CONTEXT context, USHORT groupId, UCHAR accessState) {
    auto* tpg = static_cast<PDSM_TPG>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_TPG), DSM_TAG_TPG));
    if (tpg == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(tpg, 0, sizeof(*tpg));
    tpg->GroupId = groupId;
    tpg->AccessState = accessState;
    InsertHeadList(&context->TpgList, &tpg->Link);
    return STATUS_SUCCESS;
}

// Every start failure after the context exists ends here: one event with
// the status, then everything that was set up goes.
NTSTATUS FailStart(PDSM_CONTEXT context, NTSTATUS status) {
    ULONG dump = static_cast<ULONG>(status);
    DsmWriteEvent(context, 1, EVT_REGISTER_FAILED, DSM_AREA_INITIALIZATION, 1, &dump, 0);
    DsmTeardown(context->Globals);
    return status;
}

}  // namespace

PDSM_GLOBALS DsmGetGlobals(PDRIVER_OBJECT driverObject) {
    if (driverObject == nullptr) return nullptr;
    return static_cast<PDSM_GLOBALS>(IoGetDriverObjectExtension(driverObject, GlobalsClientId()));
}

BOOLEAN DsmMpioVersionSupported(const MPIO_VERSION_INFO* version) {
    // Any major of 2 or more passes; 1 and below need each of minor,
    // build and QFE at least 18, 3790 and 1920, each compared by itself.
    if (version->MajorVersion > 1) return TRUE;
    return version->MinorVersion >= 18 && version->ProductBuild >= 3790 && version->QfeNumber >= 1920;
}

ULONG DsmMpioGenerationOf(ULONG build) {
    if (build < 6000) return DSM_MPIO_GENERATION_0;
    if (build <= 7000) return DSM_MPIO_GENERATION_1;
    return DSM_MPIO_GENERATION_2;
}

ULONG DsmMpioGeneration(PDSM_CONTEXT context) {
    return context && context->Globals ? context->Globals->MpioGeneration : DSM_MPIO_GENERATION_0;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
    if (driverObject == nullptr || registryPath == nullptr || registryPath->Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Tracing would start here; this driver keeps none.

    PDSM_GLOBALS globals = DsmGetGlobals(driverObject);
    if (globals == nullptr) {
        PVOID extension = nullptr;
        if (!NT_SUCCESS(IoAllocateDriverObjectExtension(driverObject, GlobalsClientId(), sizeof(DSM_GLOBALS),
                                                        &extension))) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        globals = static_cast<PDSM_GLOBALS>(extension);
        std::memset(globals, 0, sizeof(*globals));
    }
    if (globals->Context != nullptr) return STATUS_INVALID_DEVICE_STATE;  // already started
    globals->DriverObject = driverObject;

    // The context. Without it no event can be written.
    auto* context = static_cast<PDSM_CONTEXT>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_CONTEXT), DSM_TAG_CONTEXT));
    if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(context, 0, sizeof(*context));
    context->Globals = globals;
    context->DriverObject = driverObject;
    globals->Context = context;

    // The registry-path copy. EventLogLevel is still 0 here, so a failure
    // is silent.
    const USHORT pathBytes = registryPath->Length;
    auto* pathCopy = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, pathBytes + sizeof(WCHAR), DSM_TAG_STRING));
    if (pathCopy == nullptr) return FailStart(context, STATUS_INSUFFICIENT_RESOURCES);
    std::memcpy(pathCopy, registryPath->Buffer, pathBytes);
    pathCopy[pathBytes / sizeof(WCHAR)] = 0;
    globals->RegistryPath.Buffer = pathCopy;
    globals->RegistryPath.Length = pathBytes;
    globals->RegistryPath.MaximumLength = static_cast<USHORT>(pathBytes + sizeof(WCHAR));

    // Settings; from here on events are filtered by EventLogLevel.
    DsmReadParameters(context, &globals->RegistryPath);

    KeInitializeSpinLock(&context->SpinLock);
    context->InitState |= DSM_INIT_LOCK;
    InitializeListHead(&context->PathList);
    InitializeListHead(&context->GroupList);
    InitializeListHead(&context->NexusList);
    InitializeListHead(&context->TpgList);
    InitializeListHead(&context->OrphanedRequests);
    context->InitState |= DSM_INIT_LISTS;
    ExInitializeNPagedLookasideList(&context->TrackingLookaside, nullptr, nullptr, 0, DSM_TRACKING_NODE_SIZE,
                                    DSM_TAG_TRACKING, 0);
    ExInitializeNPagedLookasideList(&context->ErrorDumpLookaside, nullptr, nullptr, 0, DSM_ERROR_DUMP_SIZE,
                                    DSM_TAG_ERROR_DUMP, 0);
    ExInitializeNPagedLookasideList(&context->PassThroughLookaside, nullptr, nullptr, 0, DSM_PASSTHROUGH_SIZE,
                                    DSM_TAG_PASSTHROUGH, 0);
    context->InitState |= DSM_INIT_LOOKASIDES;

    // The pseudo target port groups, each at the head of the list, and the
    // count of group refreshes the teardown waits for.
    NTSTATUS status = DsmInitializeGroupRefresh(context);
    if (NT_SUCCESS(status)) status = CreatePseudoTpg(context, DSM_PSEUDO_TPG_FCP, 1);
    if (NT_SUCCESS(status)) status = CreatePseudoTpg(context, DSM_PSEUDO_TPG_ISCSI, 0);
    if (!NT_SUCCESS(status)) return FailStart(context, status);

    // The framework's version and the gate.
    MPIO_VERSION_INFO version{};
    status = DsmGetVersion(&version);
    if (!NT_SUCCESS(status)) {
        ULONG dump = static_cast<ULONG>(status);
        DsmWriteEvent(context, 1, EVT_OLD_MPIO, DSM_AREA_INITIALIZATION, 1, &dump, 0);
        return FailStart(context, status);
    }
    if (!DsmMpioVersionSupported(&version)) {
        ULONG dump = version.QfeNumber;
        DsmWriteEvent(context, 1, EVT_OLD_MPIO, DSM_AREA_INITIALIZATION, 1, &dump, 0);
        return FailStart(context, STATUS_REVISION_MISMATCH);
    }
    const ULONG generation = DsmMpioGenerationOf(version.ProductBuild);
    globals->MpioGeneration = generation;

    // The registration: the table MPIO calls through, then its 32-bit record.
    DSM_INIT_DATA* init = &context->InitData;
    init->InitDataSize = generation == DSM_MPIO_GENERATION_2 ? DSM_INIT_DATA_SIZE_GEN2 : DSM_INIT_DATA_SIZE_GEN1;
    DsmFillEntryPoints(init);
    init->DsmContext = context;
    init->DriverObject = driverObject;
    init->Reserved = DsmReadDisablePriority(&globals->RegistryPath) ? 0xFFFFFFFFu : 0;
    init->Flags = DSM_FLAGS_BASE | (generation == DSM_MPIO_GENERATION_2 ? DSM_FLAGS_GENERATION2 : 0);
    init->DsmVersion = {DSM_VERSION_MAJOR, DSM_VERSION_MINOR, DSM_VERSION_BUILD, DSM_VERSION_REVISION};

    status = DsmPrepareWmiContext(context, &globals->RegistryPath, FALSE, &init->DsmWmiInfo);
    if (NT_SUCCESS(status) && generation == DSM_MPIO_GENERATION_2)
        status = DsmPrepareWmiContext(context, &globals->RegistryPath, TRUE, &init->DsmWmiGlobalInfo);
    if (!NT_SUCCESS(status)) return FailStart(context, status);

    RtlInitUnicodeString(&init->DisplayName, DSM_DISPLAY_NAME);

    context->RegistrationHandle = MpioPointerToHandle32(init);
    if (context->RegistrationHandle == 0) return FailStart(context, STATUS_INSUFFICIENT_RESOURCES);
    EncodeRegistration(context);

    driverObject->DriverUnload = DriverUnload;

    // Register through the control device.
    UNICODE_STRING controlName;
    RtlInitUnicodeString(&controlName, MPIO_CONTROL_DEVICE_NAME);
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT control = nullptr;
    status = IoGetDeviceObjectPointer(&controlName, FILE_READ_ATTRIBUTES, &file, &control);
    if (!NT_SUCCESS(status)) return FailStart(context, status);
    // The device is referenced only through the file object; keep a
    // reference of our own for the deregistration before letting it go.
    ObReferenceObject(control);

    ULONG mpioContext = 0;
    IO_STATUS_BLOCK ioStatus{};
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, control, context->Registration, &mpioContext,
                                      DSM_REGISTER_INPUT_LENGTH, sizeof(mpioContext), TRUE, &ioStatus);
    ObDereferenceObject(file);
    status = ioStatus.Status;
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(control);
        return FailStart(context, status);
    }
    context->MpioContext = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(mpioContext));
    context->MpioControlDevice = control;

    WCHAR versionText[32];
    RtlStringCbPrintfW(versionText, sizeof(versionText), DSM_VERSION_FORMAT, DSM_VERSION_MAJOR, DSM_VERSION_MINOR,
                       DSM_VERSION_BUILD, DSM_VERSION_REVISION);
    DsmWriteEvent(context, 1, EVT_INITIALIZED, DSM_AREA_INITIALIZATION, 0, nullptr, 1,
                  static_cast<PCWSTR>(versionText));
    return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT driverObject) {
    PDSM_GLOBALS globals = DsmGetGlobals(driverObject);
    if (globals == nullptr || globals->Context == nullptr) return;
    PDSM_CONTEXT context = globals->Context;
    // Everything the control needs is read first: MPIO ends the DSM
    // (DsmUnload, which frees the context) while the control is processed.
    PDEVICE_OBJECT control = context->MpioControlDevice;
    if (control == nullptr) return;
    DSM_DEREGISTER_DATA data;
    data.Length = sizeof(data);
    data.DsmContext = DsmGetUlong(context->Registration, DSM_REG_DSM_CONTEXT);
    data.DriverObject = DsmGetUlong(context->Registration, DSM_REG_DRIVER_OBJECT);
    data.MpioContext = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(context->MpioContext));

    IO_STATUS_BLOCK ioStatus{};
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_DEREGISTER, control, &data, nullptr, sizeof(data), 0, TRUE,
                                      &ioStatus);
    // The control device was kept referenced for this control.
    ObDereferenceObject(control);
    // Tracing would stop here.
}

NTSTATUS DsmUnload(PVOID dsmContext) {
    auto* context = static_cast<PDSM_CONTEXT>(dsmContext);
    if (context == nullptr) return STATUS_SUCCESS;
    DsmWriteEvent(context, 1, EVT_UNLOADED, DSM_AREA_SHUTDOWN, 0, nullptr, 0);
    DsmTeardown(context->Globals);
    return STATUS_SUCCESS;
}

void DsmTeardown(PDSM_GLOBALS globals) {
    if (globals == nullptr || globals->Context == nullptr) return;
    PDSM_CONTEXT context = globals->Context;
    // Nothing may point at the context from here on.
    globals->Context = nullptr;

    // Only what DriverEntry got to set up is undone.
    if (context->InitState & DSM_INIT_LISTS) {
        // A queued group refresh still reaches into the model and the context.
        DsmWaitForGroupRefreshes(context);
        DsmTeardownModel(context);
    }
    if (context->InitState & DSM_INIT_LOOKASIDES) {
        // After the model: freeing the LUN groups moves their outstanding
        // tracking nodes here, and those go back before the list is deleted.
        while (!IsListEmpty(&context->OrphanedRequests))
            ExFreeToNPagedLookasideList(&context->TrackingLookaside, RemoveHeadList(&context->OrphanedRequests));
        ExDeleteNPagedLookasideList(&context->TrackingLookaside);
        ExDeleteNPagedLookasideList(&context->ErrorDumpLookaside);
        ExDeleteNPagedLookasideList(&context->PassThroughLookaside);
    }
    if (context->InitState & DSM_INIT_LOCK) KeUninitializeSpinLock(&context->SpinLock);
    if (context->RegistrationHandle != 0) MpioCloseHandle32(context->RegistrationHandle);

    if (globals->RegistryPath.Buffer != nullptr) ExFreePoolWithTag(globals->RegistryPath.Buffer, DSM_TAG_STRING);
    globals->RegistryPath = UNICODE_STRING{};
    if (globals->SupportedDeviceList.Buffer != nullptr)
        ExFreePoolWithTag(globals->SupportedDeviceList.Buffer, DSM_TAG_STRING);
    globals->SupportedDeviceList = UNICODE_STRING{};

    std::memset(context, 0, sizeof(*context));
    ExFreePoolWithTag(context, DSM_TAG_CONTEXT);
}
