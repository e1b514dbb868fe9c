// Fixed-width Windows types, status values, lists and UTF-16 strings.
//
// ULONG is 32 bits and WCHAR is char16_t on this platform, whatever the
// host compiler's long and wchar_t are, so that every record keeps the
// widths it has on 32-bit Windows.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using UCHAR = uint8_t;
using PUCHAR = UCHAR*;
using CHAR = char;
using PCHAR = char*;
using USHORT = uint16_t;
using PUSHORT = USHORT*;
using SHORT = int16_t;
using ULONG = uint32_t;
using PULONG = ULONG*;
using LONG = int32_t;
using PLONG = LONG*;
using ULONG64 = uint64_t;
using ULONGLONG = uint64_t;
using PULONGLONG = ULONGLONG*;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using PBOOLEAN = BOOLEAN*;
using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using PDWORD = DWORD*;
using VOID = void;
using PVOID = void*;
using WCHAR = char16_t;
using PWCHAR = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using NTSTATUS = int32_t;
using HRESULT = int32_t;
using KIRQL = UCHAR;
using CCHAR = char;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
};
using LPGUID = GUID*;
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// ---------------------------------------------------------------- status

constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
constexpr NTSTATUS NtStatus(uint32_t v) { return static_cast<NTSTATUS>(v); }

#define STATUS_SUCCESS                  NtStatus(0x00000000u)
#define STATUS_PENDING                  NtStatus(0x00000103u)
#define STATUS_MORE_ENTRIES             NtStatus(0x00000105u)
#define STATUS_BUFFER_OVERFLOW          NtStatus(0x80000005u)
#define STATUS_NO_MORE_ENTRIES          NtStatus(0x8000001Au)
#define STATUS_UNSUCCESSFUL             NtStatus(0xC0000001u)
#define STATUS_NOT_IMPLEMENTED          NtStatus(0xC0000002u)
#define STATUS_INVALID_INFO_CLASS       NtStatus(0xC0000003u)
#define STATUS_INFO_LENGTH_MISMATCH     NtStatus(0xC0000004u)
#define STATUS_INVALID_HANDLE           NtStatus(0xC0000008u)
#define STATUS_INVALID_PARAMETER        NtStatus(0xC000000Du)
#define STATUS_NO_SUCH_DEVICE           NtStatus(0xC000000Eu)
#define STATUS_INVALID_DEVICE_REQUEST   NtStatus(0xC0000010u)
#define STATUS_END_OF_FILE              NtStatus(0xC0000011u)
#define STATUS_NO_MEMORY                NtStatus(0xC0000017u)
#define STATUS_ACCESS_DENIED            NtStatus(0xC0000022u)
#define STATUS_BUFFER_TOO_SMALL         NtStatus(0xC0000023u)
#define STATUS_OBJECT_TYPE_MISMATCH     NtStatus(0xC0000024u)
#define STATUS_OBJECT_NAME_INVALID      NtStatus(0xC0000033u)
#define STATUS_OBJECT_NAME_NOT_FOUND    NtStatus(0xC0000034u)
#define STATUS_OBJECT_NAME_COLLISION    NtStatus(0xC0000035u)
#define STATUS_OBJECT_PATH_NOT_FOUND    NtStatus(0xC000003Au)
#define STATUS_REVISION_MISMATCH        NtStatus(0xC0000059u)
#define STATUS_INSUFFICIENT_RESOURCES   NtStatus(0xC000009Au)
#define STATUS_DEVICE_NOT_READY         NtStatus(0xC00000A3u)
#define STATUS_IO_TIMEOUT               NtStatus(0xC00000B5u)
#define STATUS_NOT_SUPPORTED            NtStatus(0xC00000BBu)
#define STATUS_DEVICE_DOES_NOT_EXIST    NtStatus(0xC00000C0u)
#define STATUS_INTERNAL_ERROR           NtStatus(0xC00000E5u)
#define STATUS_CANCELLED                NtStatus(0xC0000120u)
#define STATUS_DELETE_PENDING           NtStatus(0xC0000056u)
#define STATUS_INVALID_DEVICE_STATE     NtStatus(0xC0000184u)
#define STATUS_IO_DEVICE_ERROR          NtStatus(0xC0000185u)
#define STATUS_DEVICE_NOT_CONNECTED     NtStatus(0xC000009Du)
#define STATUS_DEVICE_BUSY              NtStatus(0x80000011u)
#define STATUS_NO_SUCH_LOGON_SESSION    NtStatus(0xC000005Fu)
#define STATUS_PRIVILEGE_NOT_HELD       NtStatus(0xC0000061u)
#define STATUS_WMI_GUID_NOT_FOUND       NtStatus(0xC0000295u)
#define STATUS_WMI_INSTANCE_NOT_FOUND   NtStatus(0xC0000296u)
#define STATUS_WMI_ITEMID_NOT_FOUND     NtStatus(0xC0000297u)
#define STATUS_WMI_READ_ONLY            NtStatus(0xC00002C6u)
#define STATUS_WMI_SET_FAILURE          NtStatus(0xC00002C7u)

// ---------------------------------------------------------------- HRESULT

constexpr HRESULT HResult(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
#define S_OK           HResult(0x00000000u)
#define S_FALSE        HResult(0x00000001u)
#define E_NOTIMPL      HResult(0x80004001u)
#define E_NOINTERFACE  HResult(0x80004002u)
#define E_POINTER      HResult(0x80004003u)
#define E_ABORT        HResult(0x80004004u)
#define E_FAIL         HResult(0x80004005u)
#define E_UNEXPECTED   HResult(0x8000FFFFu)
#define E_ACCESSDENIED HResult(0x80070005u)
#define E_HANDLE       HResult(0x80070006u)
#define E_OUTOFMEMORY  HResult(0x8007000Eu)
#define E_INVALIDARG   HResult(0x80070057u)

// ---------------------------------------------------------------- lists

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

inline void InitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline bool RemoveEntryList(PLIST_ENTRY entry) {
    PLIST_ENTRY next = entry->Flink;
    PLIST_ENTRY prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    return next == prev;
}
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY head) {
    PLIST_ENTRY entry = head->Blink;
    RemoveEntryList(entry);
    return entry;
}
inline void InsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}
inline void InsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry) {
    PLIST_ENTRY last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

// ---------------------------------------------------------------- strings

struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
};

// Length in characters of a NUL-terminated UTF-16 string.
size_t WcsLen(PCWSTR s);
int WcsCmp(PCWSTR a, PCWSTR b);
int WcsICmp(PCWSTR a, PCWSTR b);  // ASCII case folding, as the kernel's upcase table does for these names
int WcsNCmp(PCWSTR a, PCWSTR b, size_t n);

void RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source);
void RtlCopyUnicodeString(PUNICODE_STRING dest, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING dest, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING dest, PCUNICODE_STRING source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);

// printf-style formatting into UTF-16, as the driver's RtlStringCb* calls
// do: the format is UTF-16, %s takes a UTF-16 string, %S a narrow one;
// d i u x X c s S with flags, width, precision and the l/ll/h/I64 sizes.
// Truncates to fit (always terminated) and returns STATUS_BUFFER_OVERFLOW
// when it had to.
NTSTATUS RtlStringCbPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR dest, size_t cchDest, PCWSTR format, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR dest, size_t cbDest, PCWSTR format, va_list args);
NTSTATUS RtlStringCbCopyW(PWSTR dest, size_t cbDest, PCWSTR source);
NTSTATUS RtlStringCbCatW(PWSTR dest, size_t cbDest, PCWSTR source);
NTSTATUS RtlStringCbPrintfA(PSTR dest, size_t cbDest, PCSTR format, ...);

// User-mode helpers for the simulation and the programs (not for the driver).
namespace nt {
std::u16string Widen(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);
inline std::string Narrow(PCWSTR s) { return s ? Narrow(std::u16string_view(s, WcsLen(s))) : std::string(); }
inline std::string Narrow(const UNICODE_STRING& s) {
    return Narrow(std::u16string_view(s.Buffer, s.Length / sizeof(WCHAR)));
}
// The Windows wide-printf conventions: %s, %ws, %ls and %wS are wide, %S
// and %hs narrow (UTF-8), widths and precisions, h, l, ll, I64 sizes.
std::u16string FormatW(PCWSTR format, ...);
std::u16string FormatWV(PCWSTR format, va_list args);
std::string Hex32(uint32_t v);  // "0x%08X"
}  // namespace nt

// Narrow literal to UTF-16 at compile time is just u"...".
