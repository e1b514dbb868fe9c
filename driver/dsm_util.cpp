// Zantor: small helpers the other driver files share: counted strings,
// release numbers, IPv4 text, work items and the WMI data-block writer.
#include "dsm_model.h"

#include <cstring>

// ---------------------------------------------------------------- strings

NTSTATUS DsmAllocString(POOL_TYPE poolType, PUNICODE_STRING string, ULONG size) {
    if (!string || size < 3 || size > 0xFFFF) return STATUS_INVALID_PARAMETER;
    auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(poolType, size, DSM_TAG_STRING));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(buffer, 0, size);
    string->Buffer = buffer;
    string->Length = 0;
    string->MaximumLength = static_cast<USHORT>(size);
    return STATUS_SUCCESS;
}

void DsmFreeString(PUNICODE_STRING string) {
    if (!string) return;
    if (string->Buffer) ExFreePoolWithTag(string->Buffer, DSM_TAG_STRING);
    string->Buffer = nullptr;
    string->Length = 0;
    string->MaximumLength = 0;
}

BOOLEAN DsmCompareWide(PCWSTR a, PCWSTR b) {
    if (!a || !b) return a == b ? TRUE : FALSE;
    for (ULONG i = 0; i < 0xFFFF; ++i) {
        if (a[i] != b[i]) return FALSE;
        if (a[i] == 0) return TRUE;
    }
    return TRUE;
}

NTSTATUS DsmCopyNarrowToWide(PWCHAR buffer, ULONG size, const char* text) {
    if (!buffer || !text || size < sizeof(WCHAR)) return STATUS_UNSUCCESSFUL;
    ULONG room = size / sizeof(WCHAR) - 1;
    ULONG i = 0;
    for (; i < room && text[i]; ++i) buffer[i] = static_cast<UCHAR>(text[i]);
    buffer[i] = 0;
    return STATUS_SUCCESS;
}

void DsmFormatHex32(WCHAR text[9], ULONG value) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 7; i >= 0; --i) {
        text[i] = static_cast<WCHAR>(digits[value & 0xF]);
        value >>= 4;
    }
    text[8] = 0;
}

// ---------------------------------------------------------------- release numbers

// "7.3.1" gives 0x07030100: the leading run of digits, dots and spaces,
// components packed from the top byte down.
ULONG DsmParseRelease(const char* text) {
    if (!text) return 0xFFFFFFFFu;
    ULONG result = 0;
    ULONG component = 0;
    ULONG index = 0;      // which component is being read
    BOOLEAN seenDot = FALSE;
    BOOLEAN any = FALSE;
    for (const char* p = text;; ++p) {
        char c = *p;
        BOOLEAN digit = c >= '0' && c <= '9';
        BOOLEAN ends = !(digit || c == '.' || c == ' ') || (c == ' ' && seenDot);
        if (ends) break;
        any = TRUE;
        if (digit) {
            component = component * 10u + static_cast<ULONG>(c - '0');
        } else if (c == '.') {
            seenDot = TRUE;
            if (index < 4) result += component << (24 - 8 * index);
            ++index;
            component = 0;
        }
    }
    // Only four components fit; later ones are ignored.
    if (index < 4) result += component << (24 - 8 * index);
    if (!any || result == 0) return 0xFFFFFFFFu;
    return result;
}

// ---------------------------------------------------------------- IPv4 text

NTSTATUS DsmFormatIPv4(ULONG address, ULONG port, char* buffer, ULONG size) {
    if (!buffer || address == 0 || size == 0) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = RtlStringCbPrintfA(buffer, size, "%d.%d.%d.%d", static_cast<int>((address >> 24) & 0xFF),
                                         static_cast<int>((address >> 16) & 0xFF),
                                         static_cast<int>((address >> 8) & 0xFF), static_cast<int>(address & 0xFF));
    if (!NT_SUCCESS(status) || port == 0) return status;
    size_t used = std::strlen(buffer);
    return RtlStringCbPrintfA(buffer + used, size - used, ":%u", static_cast<unsigned>(port));
}

// ---------------------------------------------------------------- work items

PDSM_WORK_ITEM DsmAllocWorkItem(PDEVICE_OBJECT device, PVOID value) {
    auto item = static_cast<PDSM_WORK_ITEM>(ExAllocatePoolWithTag(NonPagedPool, sizeof(DSM_WORK_ITEM),
                                                                  DSM_TAG_WORKITEM));
    if (!item) return nullptr;
    item->WorkItem = IoAllocateWorkItem(device);
    if (!item->WorkItem) {
        ExFreePoolWithTag(item, DSM_TAG_WORKITEM);
        return nullptr;
    }
    item->Value = value;
    return item;
}

void DsmFreeWorkItem(PDSM_WORK_ITEM item) {
    if (!item) return;
    if (item->WorkItem) IoFreeWorkItem(item->WorkItem);
    ExFreePoolWithTag(item, DSM_TAG_WORKITEM);
}

// ---------------------------------------------------------------- WMI data-block writer

namespace {

constexpr ULONG FIXED_FIELD_BYTES = 52;

ULONG FieldSize(ULONG kind, const VOID* source, ULONG length) {
    switch (kind) {
        case DSM_WMI_UINT16:
        case DSM_WMI_SINT16:
            return 2;
        case DSM_WMI_UINT32:
        case DSM_WMI_SINT32:
            return 4;
        case DSM_WMI_UINT64:
        case DSM_WMI_SINT64:
            return 8;
        case DSM_WMI_WSTRING: {
            auto text = static_cast<PCWSTR>(source);
            size_t chars = text ? WcsLen(text) : 0;
            return static_cast<ULONG>(2 + (chars + 1) * sizeof(WCHAR));
        }
        case DSM_WMI_COUNTED:
            return 2 + length;
        case DSM_WMI_FIXED52:
            return FIXED_FIELD_BYTES;
        case DSM_WMI_BYTES:
            return length;
        default:
            return 1;
    }
}

}  // namespace

ULONG DsmWmiAlignField(ULONG position, ULONG kind) {
    ULONG alignment = 1;
    if (kind == DSM_WMI_UINT32 || kind == DSM_WMI_SINT32) {
        alignment = 4;
    } else if (kind == DSM_WMI_UINT64 || kind == DSM_WMI_SINT64) {
        alignment = 8;
    } else if (kind >= 3 && kind <= 11) {
        alignment = 2;
    }
    return (position + alignment - 1) & ~(alignment - 1);
}

void DsmWmiPutField(BOOLEAN write, PUCHAR block, PULONG position, ULONG kind, const VOID* source, ULONG length) {
    ULONG at = DsmWmiAlignField(*position, kind);
    ULONG size = FieldSize(kind, source, length);
    if (write && block) {
        PUCHAR out = block + at;
        switch (kind) {
            case DSM_WMI_UINT16:
            case DSM_WMI_SINT16:
            case DSM_WMI_UINT32:
            case DSM_WMI_SINT32:
            case DSM_WMI_UINT64:
            case DSM_WMI_SINT64:
            case DSM_WMI_BYTES:
                if (source) {
                    std::memcpy(out, source, size);
                } else {
                    std::memset(out, 0, size);
                }
                break;
            case DSM_WMI_WSTRING: {
                USHORT count = static_cast<USHORT>(size - 2);
                std::memcpy(out, &count, 2);
                if (source) {
                    std::memcpy(out + 2, source, count);
                } else {
                    std::memset(out + 2, 0, count);
                }
                break;
            }
            case DSM_WMI_COUNTED: {
                USHORT count = static_cast<USHORT>(length);
                std::memcpy(out, &count, 2);
                if (source) {
                    std::memcpy(out + 2, source, length);
                } else {
                    std::memset(out + 2, 0, length);
                }
                break;
            }
            case DSM_WMI_FIXED52: {
                std::memset(out, 0, FIXED_FIELD_BYTES);
                auto text = static_cast<PCWSTR>(source);
                // Truncated to the field, always terminated.
                for (ULONG i = 0; text && i < FIXED_FIELD_BYTES / sizeof(WCHAR) - 1 && text[i]; ++i) {
                    std::memcpy(out + i * sizeof(WCHAR), &text[i], sizeof(WCHAR));
                }
                break;
            }
            default:
                *out = source ? *static_cast<const UCHAR*>(source) : 0;
                break;
        }
    }
    *position = at + size;
}
