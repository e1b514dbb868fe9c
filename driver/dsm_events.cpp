// Zantor: the event-log writer.
//
// Every event goes out as one error-log entry of the driver object:
//   offset 0   major function code 0x0F
//   offset 2   dump-data size, 4 bytes per dump word
//   offset 4   number of insertion strings
//   offset 6   offset of the first string (0 without strings)
//   offset 8   event category, always 0
//   offset 12  the event id
//   offset 16  the area number (the unique error value)
//   offset 40  the dump words
//   then the NUL-terminated UTF-16 strings, from the string offset on.
// The header with dump data ends at 40 + 4 x words; without dump data it is
// 48 bytes. The whole entry is at most ERROR_LOG_MAXIMUM_SIZE (152) bytes;
// an event that would not fit is dropped whole. The strings are %2, %3 ...
// of the message (%1 is the driver name the event log supplies).
//
// Both writers may run at DISPATCH_LEVEL under the spin lock: they
// allocate only the entry (and the formatted form its one buffer).
#include <cstdarg>
#include <cstring>

#include "dsm.h"

#define DSM_EVENT_MAJOR_FUNCTION 0x0F
#define DSM_EVENT_NO_DUMP_HEADER 48
#define DSM_EVENT_DUMP_OFFSET    40
#define DSM_FORMAT_BUFFER_SIZE   64

namespace {

bool EventFiltered(PDSM_CONTEXT context, ULONG level) {
    return context->EventLogLevel == 0 || context->EventLogLevel < level;
}

ULONGLONG HeaderSize(ULONG dumpCount) {
    return dumpCount == 0 ? DSM_EVENT_NO_DUMP_HEADER : ULONGLONG(dumpCount) * sizeof(ULONG) + DSM_EVENT_DUMP_OFFSET;
}

NTSTATUS WriteEventV(PDSM_CONTEXT context, ULONG level, ULONG eventId, ULONG area, ULONG dumpCount,
                     const ULONG* dump, ULONG stringCount, va_list strings) {
    if (context == nullptr) return STATUS_INVALID_PARAMETER;
    if (EventFiltered(context, level)) return STATUS_SUCCESS;
    if (dumpCount != 0 && dump == nullptr) return STATUS_INVALID_PARAMETER;

    const ULONGLONG header = HeaderSize(dumpCount);
    if (header > ERROR_LOG_MAXIMUM_SIZE) return STATUS_BUFFER_OVERFLOW;

    // First pass: the size, string by string; the event is dropped as soon
    // as the running size passes the limit.
    ULONGLONG size = header;
    va_list sizing;
    va_copy(sizing, strings);
    for (ULONG i = 0; i < stringCount; ++i) {
        PCWSTR s = va_arg(sizing, PCWSTR);
        size += (s ? WcsLen(s) : 0) * sizeof(WCHAR) + sizeof(WCHAR);
        if (size > ERROR_LOG_MAXIMUM_SIZE) {
            va_end(sizing);
            return STATUS_BUFFER_OVERFLOW;
        }
    }
    va_end(sizing);

    auto* entry = static_cast<PIO_ERROR_LOG_PACKET>(
        IoAllocateErrorLogEntry(context->DriverObject, static_cast<UCHAR>(size)));
    if (entry == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    auto* bytes = reinterpret_cast<PUCHAR>(entry);
    std::memset(bytes, 0, static_cast<size_t>(size));

    entry->MajorFunctionCode = DSM_EVENT_MAJOR_FUNCTION;
    entry->DumpDataSize = static_cast<USHORT>(dumpCount * sizeof(ULONG));
    entry->NumberOfStrings = static_cast<USHORT>(stringCount);
    entry->StringOffset = stringCount == 0 ? 0 : static_cast<USHORT>(header);
    entry->EventCategory = 0;
    entry->ErrorCode = static_cast<NTSTATUS>(eventId);
    entry->UniqueErrorValue = area;
    if (dumpCount != 0) std::memcpy(bytes + DSM_EVENT_DUMP_OFFSET, dump, dumpCount * sizeof(ULONG));

    ULONG offset = static_cast<ULONG>(header);
    for (ULONG i = 0; i < stringCount; ++i) {
        PCWSTR s = va_arg(strings, PCWSTR);
        const size_t chars = s ? WcsLen(s) : 0;
        if (chars != 0) std::memcpy(bytes + offset, s, chars * sizeof(WCHAR));
        offset += static_cast<ULONG>((chars + 1) * sizeof(WCHAR));  // the NUL is already zero
    }
    IoWriteErrorLogEntry(entry);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS DsmWriteEvent(PDSM_CONTEXT context, ULONG level, ULONG eventId, ULONG area, ULONG dumpCount,
                       const ULONG* dump, ULONG stringCount, ...) {
    va_list strings;
    va_start(strings, stringCount);
    NTSTATUS status = WriteEventV(context, level, eventId, area, dumpCount, dump, stringCount, strings);
    va_end(strings);
    return status;
}

NTSTATUS DsmWriteEventFormatted(PDSM_CONTEXT context, ULONG level, ULONG eventId, ULONG area, ULONG dumpCount,
                                const ULONG* dump, PCWSTR format, ...) {
    // The level first, so that a filtered event costs no formatting.
    if (context == nullptr || EventFiltered(context, level)) return STATUS_SUCCESS;
    auto* text = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, DSM_FORMAT_BUFFER_SIZE, DSM_TAG_STRING));
    if (text == nullptr) return STATUS_SUCCESS;
    std::memset(text, 0, DSM_FORMAT_BUFFER_SIZE);
    va_list args;
    va_start(args, format);
    // At most 31 characters and the NUL; a longer text is cut.
    RtlStringCbVPrintfW(text, DSM_FORMAT_BUFFER_SIZE, format ? format : u"", args);
    va_end(args);
    NTSTATUS status = DsmWriteEvent(context, level, eventId, area, dumpCount, dump, 1, static_cast<PCWSTR>(text));
    ExFreePoolWithTag(text, DSM_TAG_STRING);
    return status;
}
