// Zantor: the vendor-unique inquiry. The storage systems answer operation
// code C0 with pages no standard inquiry gives: the storage system's name,
// the LUN's path on it, the software release, the LUN size, the Fibre
// Channel target names and failover mode, the iSCSI portal, the partner and
// whether the path is a proxy path. Completing a path's details reads them,
// writes the path's connection event and applies the LUN's and the path's
// saved settings.
#include <cstring>

#include "dsm_scsi.h"

namespace {

constexpr ULONG VENDOR_CDB_LENGTH = 10;
// Answers that are tried again without using up a try (NOT READY other than
// 04/0C, UNIT ATTENTION, sense keys 0A and 0B) are bounded too: a target
// that never stops answering them must not hold the query forever.
constexpr ULONG UNCOUNTED_TRIES_BOUND = 32;
// A huge InquiryRetryCount is still a bound.
constexpr ULONG MAX_VENDOR_TRIES = 256;

constexpr UCHAR CFMODE_NO_PARTNER = 255;
constexpr ULONG RELEASE_WITH_ADDRESS_TYPE = 0x07030100u;  // 7.3.1
constexpr UCHAR ADDRESS_TYPE_IPV6 = 1;

struct PAGE_ENTRY {
    UCHAR Code;
    ULONG Allocation;
};

// The page table: bytes asked for each page.
constexpr PAGE_ENTRY kPages[] = {
    {DSM_PAGE_SYSTEM_NAME, 77},   {DSM_PAGE_LUN_PATH, 269},     {DSM_PAGE_14, 16},
    {DSM_PAGE_LUN_SIZE, 36},      {DSM_PAGE_FCP_TARGET, 32},    {DSM_PAGE_ADAPTER_NAME, 21},
    {DSM_PAGE_RELEASE, 84},       {DSM_PAGE_PROXY, 84},         {DSM_PAGE_PARTNER, 85},
    {DSM_PAGE_32, 59},            {DSM_PAGE_ISCSI_PORTAL, 164}, {DSM_PAGE_ISCSI_ADAPTER, 31},
};
constexpr ULONG OTHER_PAGE_ALLOCATION = 1032;

// Statuses of the control request that end the command at once.
BOOLEAN EndsCommand(NTSTATUS status) {
    switch (status) {
        case STATUS_NOT_IMPLEMENTED:
        case STATUS_INVALID_PARAMETER:
        case STATUS_NO_SUCH_DEVICE:
        case STATUS_INVALID_DEVICE_REQUEST:
        case STATUS_DELETE_PENDING:
        case STATUS_DEVICE_NOT_CONNECTED:
        case STATUS_DEVICE_DOES_NOT_EXIST:
        case STATUS_IO_DEVICE_ERROR:
            return TRUE;
        default:
            return FALSE;
    }
}

// What one answer with a successful control means for the tries.
enum TRY_RESULT { TryDone, TryCounted, TryUncounted };

TRY_RESULT JudgeAnswer(UCHAR scsiStatus, const SENSE_DATA* sense) {
    if (scsiStatus == SCSISTAT_GOOD) return TryDone;
    if (scsiStatus != SCSISTAT_CHECK_CONDITION && scsiStatus != SCSISTAT_COMMAND_TERMINATED) return TryCounted;
    if (!sense) return TryCounted;
    switch (SenseKeyOf(sense)) {
        case SCSI_SENSE_NOT_READY:
            if (sense->AdditionalSenseCode == SCSI_ADSENSE_LUN_NOT_READY && sense->AdditionalSenseCodeQualifier == 0x0C) {
                return TryDone;
            }
            return TryUncounted;
        case SCSI_SENSE_UNIT_ATTENTION:
        case SCSI_SENSE_COPY_ABORTED:
        case SCSI_SENSE_ABORTED_COMMAND:
            return TryUncounted;
        default:
            return TryCounted;
    }
}

void BuildVendorRequest(PUCHAR buffer, ULONG bufferLength, ULONG dataOffset, UCHAR pageCode, ULONG allocation,
                        ULONG timeout) {
    std::memset(buffer, 0, bufferLength);
    auto header = reinterpret_cast<PSCSI_PASS_THROUGH>(buffer);
    header->Length = sizeof(SCSI_PASS_THROUGH);
    header->CdbLength = VENDOR_CDB_LENGTH;
    header->SenseInfoLength = DSM_PT_SENSE_LENGTH;
    header->DataIn = SCSI_IOCTL_DATA_IN;
    header->DataTransferLength = allocation;
    header->TimeOutValue = timeout;
    header->DataBufferOffset = dataOffset;
    header->SenseInfoOffset = DSM_PT_SENSE_OFFSET;
    UCHAR* cdb = header->Cdb;
    cdb[0] = DSM_VENDOR_INQUIRY_OPCODE;
    cdb[1] = 0x00;
    cdb[2] = 0x01;
    cdb[3] = DSM_VENDOR_SIGNATURE_0;
    cdb[4] = DSM_VENDOR_SIGNATURE_1;
    cdb[5] = DSM_VENDOR_SIGNATURE_2;
    cdb[6] = pageCode;
    CdbPutBe16(&cdb[7], allocation);
    cdb[9] = 0x00;
}

// ---------------------------------------------------------------- page fields

// The 8-bit text of page[from, end) up to its terminating zero, widened
// into a field of fieldChars characters (its last one the terminator). A
// longer text fails, and the field keeps its first characters.
NTSTATUS StoreString(PWCHAR field, ULONG fieldChars, const UCHAR* page, ULONG from, ULONG end) {
    ULONG n = 0;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG at = from; at < end && page[at] != 0; ++at) {
        if (n + 1 >= fieldChars) {
            status = STATUS_BUFFER_OVERFLOW;
            break;
        }
        field[n++] = page[at];
    }
    field[n] = 0;
    return status;
}

// The page length L, counted from the page start.
inline ULONG PageLength(const UCHAR* page, ULONG available) { return available >= 4 ? CdbGetBe16(page + 2) : 0; }

// Where a string that the page ends at byte L-1 stops: never past the
// bytes received (a page that claims more is cut to them).
inline ULONG StringEnd(ULONG length, ULONG available) { return length - 1 < available ? length - 1 : available; }

#define ARRAY_CHARS(a) static_cast<ULONG>(sizeof(a) / sizeof((a)[0]))

}  // namespace

ULONG DsmVendorPageAllocation(UCHAR pageCode) {
    for (const PAGE_ENTRY& p : kPages) {
        if (p.Code == pageCode) return p.Allocation;
    }
    return OTHER_PAGE_ALLOCATION;
}

BOOLEAN DsmVendorReplyValid(const UCHAR* reply, ULONG received) {
    if (!reply || received < DSM_VENDOR_REPLY_HEADER) return FALSE;
    return reply[4] == DSM_VENDOR_SIGNATURE_0 && reply[5] == DSM_VENDOR_SIGNATURE_1 &&
           reply[6] == DSM_VENDOR_SIGNATURE_2 && reply[7] != 0;
}

NTSTATUS DsmParseVendorPage(UCHAR pageCode, const UCHAR* page, ULONG available, PZANTOR_PATHINFO pathInfo,
                            PZANTOR_LUNINFO lunInfo) {
    if (!page || !pathInfo || !lunInfo) return STATUS_INVALID_PARAMETER;
    const ULONG length = PageLength(page, available);
    switch (pageCode) {
        case DSM_PAGE_SYSTEM_NAME:
            if (length < 5 || available < 5) return STATUS_UNSUCCESSFUL;
            return StoreString(lunInfo->FilerName, ARRAY_CHARS(lunInfo->FilerName), page, 4,
                               StringEnd(length, available));
        case DSM_PAGE_LUN_PATH:
            if (length < 5 || available < 5) return STATUS_UNSUCCESSFUL;
            return StoreString(lunInfo->LunPath, ARRAY_CHARS(lunInfo->LunPath), page, 4, StringEnd(length, available));
        case DSM_PAGE_RELEASE: {
            if (length < 76 || available < 5) return STATUS_UNSUCCESSFUL;
            NTSTATUS status = StoreString(lunInfo->KaldoVersionString, ARRAY_CHARS(lunInfo->KaldoVersionString),
                                          page, 4, available);
            char narrow[MAX_KALDO_VERSION_LENGTH];
            ULONG i = 0;
            for (; i + 1 < sizeof(narrow) && lunInfo->KaldoVersionString[i]; ++i) {
                narrow[i] = static_cast<char>(lunInfo->KaldoVersionString[i]);
            }
            narrow[i] = 0;
            lunInfo->KaldoVersion = DsmParseRelease(narrow);
            return status;
        }
        case DSM_PAGE_PROXY:
            // The word at page byte 48 must have come back.
            if (available < 52) return STATUS_UNSUCCESSFUL;
            pathInfo->Proxy = (CdbGetBe32(page + 48) & 0x2) ? 1 : 0;
            return STATUS_SUCCESS;
        case DSM_PAGE_LUN_SIZE: {
            if (length != 28 || available < 28) return STATUS_UNSUCCESSFUL;
            const ULONGLONG a = CdbGetBe64(page + 4);
            const ULONGLONG b = CdbGetBe64(page + 12);
            const ULONGLONG c = CdbGetBe64(page + 20);
            // A sum that wraps is no size.
            if (a > ~0ULL - b || a + b > ~0ULL - c) return STATUS_UNSUCCESSFUL;
            lunInfo->LunSize = a + b + c;
            return STATUS_SUCCESS;
        }
        case DSM_PAGE_FCP_TARGET:
            if (length != 24 || available < 24) return STATUS_UNSUCCESSFUL;
            std::memcpy(pathInfo->TargetFcpNodename, page + 8, 8);
            std::memcpy(pathInfo->TargetFcpPortname, page + 16, 8);
            lunInfo->CFMode = page[7];
            pathInfo->Protocol = PROT_FCP;
            return STATUS_SUCCESS;
        case DSM_PAGE_ADAPTER_NAME:
            if (length < 5 || available < 5) return STATUS_UNSUCCESSFUL;
            return StoreString(pathInfo->TargetAdapterName, ARRAY_CHARS(pathInfo->TargetAdapterName), page, 4,
                               StringEnd(length, available));
        case DSM_PAGE_ISCSI_ADAPTER: {
            if (length < 5 || available < 5) return STATUS_UNSUCCESSFUL;
            NTSTATUS status = StoreString(pathInfo->TargetiSCSIAdapterName,
                                          ARRAY_CHARS(pathInfo->TargetiSCSIAdapterName), page, 4, available);
            if (pathInfo->Protocol == 0) pathInfo->Protocol = PROT_ISCSI;
            return status;
        }
        case DSM_PAGE_ISCSI_PORTAL: {
            // Every fixed field lies within the first 28 bytes.
            if (length < 28 || available < 28) return STATUS_UNSUCCESSFUL;
            pathInfo->TargetPortalGroupId = CdbGetBe32(page + 4);
            pathInfo->TargetTCPPortNumber = CdbGetBe16(page + 8);
            ULONG nodeName;
            if (lunInfo->KaldoVersion < RELEASE_WITH_ADDRESS_TYPE) {
                pathInfo->TargetIPv4Address = CdbGetBe32(page + 10);
                nodeName = 14;
            } else if (page[10] == ADDRESS_TYPE_IPV6) {
                std::memset(pathInfo->TargetIPv6Address, 0, sizeof(pathInfo->TargetIPv6Address));
                std::memcpy(pathInfo->TargetIPv6Address, page + 11, 16);
                nodeName = 27;
            } else {
                pathInfo->TargetIPv4Address = CdbGetBe32(page + 11);
                nodeName = 15;
            }
            NTSTATUS status = StoreString(pathInfo->TargetiSCSINodeName, ARRAY_CHARS(pathInfo->TargetiSCSINodeName),
                                          page, nodeName, available);
            if (pathInfo->Protocol != PROT_FCP) {
                pathInfo->Protocol = PROT_ISCSI;
                pathInfo->Proxy = 0;
                lunInfo->CFMode = CFMODE_NO_PARTNER;
            }
            return status;
        }
        case DSM_PAGE_PARTNER: {
            if (available < 5) return STATUS_UNSUCCESSFUL;
            NTSTATUS status = StoreString(lunInfo->PartnerName, ARRAY_CHARS(lunInfo->PartnerName), page, 12, available);
            if (lunInfo->PartnerName[0] == 0 || page[4] == 0) lunInfo->CFMode = CFMODE_NO_PARTNER;
            return status;
        }
        default:
            // Pages no detail step reads.
            return STATUS_SUCCESS;
    }
}

// ---------------------------------------------------------------- the command

void DsmFreeVendorReply(PDSM_VENDOR_REPLY reply) {
    if (reply && reply->Buffer) ExFreePoolWithTag(reply->Buffer, DSM_TAG_SCSI_PASSTHROUGH);
    if (reply) *reply = DSM_VENDOR_REPLY{};
}

NTSTATUS SendVendorInquiry(PDSM_CONTEXT context, ULONG dsmId, UCHAR pageCode, PDSM_VENDOR_REPLY reply) {
    *reply = DSM_VENDOR_REPLY{};
    const ULONG allocation = DsmVendorPageAllocation(pageCode);

    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
    PDEVICE_OBJECT device = path ? path->PathDevice : nullptr;
    if (device) ObReferenceObject(device);
    const ULONG retries = context->InquiryRetryCount;
    const ULONG timeout = context->InquiryTimeout;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!device) return STATUS_NO_SUCH_DEVICE;

    // The data starts at 62 rounded up to the device's alignment.
    const ULONG mask = device->AlignmentRequirement & 0xFFF;
    const ULONG dataOffset = (DSM_PT_DATA_OFFSET + mask) & ~mask;
    const ULONG bufferLength = DSM_PT_DATA_OFFSET + mask + allocation;
    auto buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bufferLength, DSM_TAG_SCSI_PASSTHROUGH));
    if (!buffer) {
        ObDereferenceObject(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    const ULONG tries = retries >= MAX_VENDOR_TRIES ? MAX_VENDOR_TRIES : retries + 1;
    ULONG uncounted = 0;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < tries;) {
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        path = DsmFindPathByDsmId(context, dsmId);
        const BOOLEAN usable = path && path->PathState <= PATH_IN_USE;
        const BOOLEAN proxy = path && path->PathInfo.Proxy != 0;
        KeReleaseInStackQueuedSpinLock(&lock);
        if (!usable) {
            status = STATUS_NO_SUCH_DEVICE;
            break;
        }
        BuildVendorRequest(buffer, bufferLength, dataOffset, pageCode, allocation, timeout);
        IO_STATUS_BLOCK io{};
        DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_PASS_THROUGH, device, buffer, buffer, bufferLength,
                                          bufferLength, FALSE, &io);
        status = io.Status;
        if (!NT_SUCCESS(status)) {
            if (EndsCommand(status) || (status == STATUS_IO_TIMEOUT && proxy)) break;
            ++attempt;
            continue;
        }
        auto header = reinterpret_cast<PSCSI_PASS_THROUGH>(buffer);
        const TRY_RESULT judged = JudgeAnswer(header->ScsiStatus, DsmPassThroughSense(buffer, bufferLength));
        if (judged == TryDone) break;
        if (judged == TryUncounted && ++uncounted <= UNCOUNTED_TRIES_BOUND) continue;
        ++attempt;
    }
    ObDereferenceObject(device);

    if (NT_SUCCESS(status)) {
        auto header = reinterpret_cast<PSCSI_PASS_THROUGH>(buffer);
        ULONG received = header->ScsiStatus == SCSISTAT_GOOD ? header->DataTransferLength : 0;
        if (received > allocation) received = allocation;
        KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
        const BOOLEAN valid = DsmVendorReplyValid(buffer + dataOffset, received);
        if (!valid) DsmWriteEvent(context, 1, EVT_VERSION_NOT_SUPPORTED, DSM_AREA_DEBUG, 0, nullptr, 0);
        KeReleaseInStackQueuedSpinLock(&lock);
        if (valid) {
            reply->Buffer = buffer;
            reply->Reply = buffer + dataOffset;
            reply->Received = received;
            return STATUS_SUCCESS;
        }
        status = STATUS_REVISION_MISMATCH;
    }
    ExFreePoolWithTag(buffer, DSM_TAG_SCSI_PASSTHROUGH);
    return status;
}

// ---------------------------------------------------------------- readers

namespace {

// One reader: sends the page and stores what it says into the path's and
// its LUN's records under the lock.
NTSTATUS ReadPage(PDSM_CONTEXT context, ULONG dsmId, UCHAR pageCode) {
    DSM_VENDOR_REPLY reply;
    NTSTATUS status = SendVendorInquiry(context, dsmId, pageCode, &reply);
    if (!NT_SUCCESS(status)) return status;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
    if (!path || !path->Group || !path->Group->LunInfo) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        DsmUnsettle(path->Group);  // a page may set the protocol or the access state
        status = DsmParseVendorPage(pageCode, reply.Reply + DSM_VENDOR_REPLY_HEADER,
                                    reply.Received - DSM_VENDOR_REPLY_HEADER, &path->PathInfo, path->Group->LunInfo);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    DsmFreeVendorReply(&reply);
    return status;
}

}  // namespace

NTSTATUS ReadSystemName(PDSM_CONTEXT context, ULONG dsmId) { return ReadPage(context, dsmId, DSM_PAGE_SYSTEM_NAME); }
NTSTATUS ReadLunPath(PDSM_CONTEXT context, ULONG dsmId) { return ReadPage(context, dsmId, DSM_PAGE_LUN_PATH); }
NTSTATUS ReadRelease(PDSM_CONTEXT context, ULONG dsmId) { return ReadPage(context, dsmId, DSM_PAGE_RELEASE); }
NTSTATUS ReadProxyFlag(PDSM_CONTEXT context, ULONG dsmId) { return ReadPage(context, dsmId, DSM_PAGE_PROXY); }
NTSTATUS ReadLunSize(PDSM_CONTEXT context, ULONG dsmId) { return ReadPage(context, dsmId, DSM_PAGE_LUN_SIZE); }
NTSTATUS ReadFcpTarget(PDSM_CONTEXT context, ULONG dsmId) { return ReadPage(context, dsmId, DSM_PAGE_FCP_TARGET); }
NTSTATUS ReadAdapterName(PDSM_CONTEXT context, ULONG dsmId) { return ReadPage(context, dsmId, DSM_PAGE_ADAPTER_NAME); }
NTSTATUS ReadIscsiAdapterName(PDSM_CONTEXT context, ULONG dsmId) {
    return ReadPage(context, dsmId, DSM_PAGE_ISCSI_ADAPTER);
}
NTSTATUS ReadIscsiPortal(PDSM_CONTEXT context, ULONG dsmId) { return ReadPage(context, dsmId, DSM_PAGE_ISCSI_PORTAL); }
NTSTATUS ReadPartner(PDSM_CONTEXT context, ULONG dsmId) { return ReadPage(context, dsmId, DSM_PAGE_PARTNER); }

NTSTATUS ReadPathDetails(PDSM_CONTEXT context, ULONG dsmId) {
    NTSTATUS status = ReadSystemName(context, dsmId);
    if (NT_SUCCESS(status)) status = ReadLunPath(context, dsmId);
    if (NT_SUCCESS(status)) status = ReadRelease(context, dsmId);
    if (!NT_SUCCESS(status)) return status;
    ReadProxyFlag(context, dsmId);
    status = ReadLunSize(context, dsmId);
    if (!NT_SUCCESS(status)) return status;
    // The transport's pages: a path answers those of its own protocol.
    ReadFcpTarget(context, dsmId);
    ReadAdapterName(context, dsmId);
    ReadIscsiAdapterName(context, dsmId);
    ReadIscsiPortal(context, dsmId);
    return ReadPartner(context, dsmId);
}

// ---------------------------------------------------------------- completion

namespace {

// Under the lock: the path's connection event.
void WriteConnectionEvent(PDSM_CONTEXT context, PDSM_DEVICE path) {
    const ZANTOR_PATHINFO& info = path->PathInfo;
    PZANTOR_LUNINFO lun = path->Group->LunInfo;
    if (info.Protocol == PROT_FCP) {
        // The text speaks of the target WWPN; the data has always carried
        // the node name (page 0x20 bytes 8-15), and readers of the log
        // rely on it.
        ULONG words[2];
        std::memcpy(words, info.TargetFcpNodename, sizeof(words));
        DsmWriteEvent(context, 2, EVT_LUN_CONNECTED_FCP, DSM_AREA_PNP, 2, words, 3, lun->LunPath, lun->FilerName,
                      path->DsmIdText);
    } else if (info.Protocol == PROT_ISCSI) {
        ULONG words[5];
        ULONG count = 0;
        if (info.TargetIPv4Address != 0) {
            words[count++] = info.TargetIPv4Address;
        } else {
            std::memcpy(words, info.TargetIPv6Address, 16);
            count = 4;
        }
        words[count++] = path->Nexus ? DsmNexusIdOf(path->Nexus) : info.PathId;
        DsmWriteEvent(context, 2, EVT_LUN_CONNECTED_ISCSI, DSM_AREA_PNP, count, words, 3, lun->LunPath, lun->FilerName,
                      path->DsmIdText);
    }
}

}  // namespace

NTSTATUS CompletePathDetails(PDSM_CONTEXT context, ULONG dsmId) {
    if (!context) return STATUS_INVALID_PARAMETER;
    // 1. A path pending removal or removed is left alone (the lookup
    //    does not find those).
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    const BOOLEAN present = DsmFindPathByDsmId(context, dsmId) != nullptr;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!present) return STATUS_SUCCESS;

    // 2. The storage system's pages.
    NTSTATUS status = ReadPathDetails(context, dsmId);
    if (!NT_SUCCESS(status)) return status;

    // 3. The snapshot of the LUN's settings and the connection event.
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    PDSM_DEVICE path = DsmFindPathByDsmId(context, dsmId);
    if (!path || !path->Group || !path->Group->LunInfo) {
        KeReleaseInStackQueuedSpinLock(&lock);
        return STATUS_SUCCESS;
    }
    PDSM_LUN_SETTINGS snapshot = nullptr;
    status = DsmSnapshotLunSettings(path->Group, &snapshot);
    WriteConnectionEvent(context, path);
    KeReleaseInStackQueuedSpinLock(&lock);
    if (!NT_SUCCESS(status)) return status;

    // 4. The saved values; a LUN never saved keeps what it has.
    DsmLunSettings(context, snapshot, FALSE);

    // 5. This path's saved values and the LUN's policy.
    KeAcquireInStackQueuedSpinLock(&context->SpinLock, &lock);
    path = DsmFindPathByDsmId(context, dsmId);
    if (path && path->Group) {
        for (ULONG i = 0; i < snapshot->PathCount; ++i) {
            const DSM_PATH_SETTINGS& entry = snapshot->Paths[i];
            if (entry.DsmId != dsmId) continue;
            DsmUnsettle(path->Group);
            path->PathInfo.PrimaryPath = entry.PrimaryPath;
            path->PathInfo.PathWeight = entry.Weight;
            if (entry.PathEnabled) {
                path->PathFlags |= DSM_PATH_ENABLED;
            } else {
                path->PathFlags = static_cast<USHORT>(path->PathFlags & ~DSM_PATH_ENABLED);
            }
            break;
        }
        path->PathFlags |= DSM_PATH_DETAILS_COMPLETE;
        status = DsmInstallPolicy(context, path->Group, snapshot->Policy);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    DsmFreeLunSettings(snapshot);
    return status;
}
