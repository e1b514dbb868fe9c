// The kernel's registry routines, acting on the registry of the host bound
// to the calling thread. Key paths are kernel paths
// ("\Registry\Machine\System\CurrentControlSet\Services\zantor\Parameters").
#pragma once

#include "kernel/ntddk.h"
#include "registry/regtypes.h"

using HANDLE = PVOID;
using PHANDLE = HANDLE*;

#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_KERNEL_HANDLE 0x00000200

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES a, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security) {
    a->Length = sizeof(OBJECT_ATTRIBUTES);
    a->RootDirectory = root;
    a->ObjectName = name;
    a->Attributes = attributes;
    a->SecurityDescriptor = security;
    a->SecurityQualityOfService = nullptr;
}

NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG titleIndex,
                     PUNICODE_STRING cls, ULONG createOptions, PULONG disposition);
NTSTATUS ZwClose(HANDLE handle);

enum KEY_VALUE_INFORMATION_CLASS { KeyValueBasicInformation = 0, KeyValueFullInformation = 1, KeyValuePartialInformation = 2 };
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
using PKEY_VALUE_PARTIAL_INFORMATION = KEY_VALUE_PARTIAL_INFORMATION*;

// Only KeyValuePartialInformation is supported. STATUS_BUFFER_TOO_SMALL or
// STATUS_BUFFER_OVERFLOW with *resultLength set when the buffer is short;
// STATUS_OBJECT_NAME_NOT_FOUND when the value is missing.
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS cls,
                         PVOID information, ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG dataSize);
NTSTATUS ZwDeleteKey(HANDLE key);
NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING valueName);

// RtlQueryRegistryValues with the query table.
using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                  ULONG valueLength, PVOID context, PVOID entryContext);

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040
// With TYPECHECK, the top byte of DefaultType names the one type a DIRECT
// entry accepts; a value of another type gives STATUS_OBJECT_TYPE_MISMATCH
// instead of being stored into a place of the wrong shape.
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24

struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_HANDLE 0x40000000  // path is a key handle
#define RTL_REGISTRY_OPTIONAL 0x80000000  // a missing key is not an error

// Walks the table (ended by an entry with null QueryRoutine and Name):
// calls each routine with the value found, or with the default when the
// value is missing (REG_NONE default: the routine is not called). A routine
// that fails ends the walk with its status. A missing key gives
// STATUS_OBJECT_NAME_NOT_FOUND.
//
// The routine sees the value's own type: checking it is the routine's job.
// REG_MULTI_SZ goes to the routine whole with RTL_QUERY_REGISTRY_NOEXPAND,
// otherwise one REG_SZ string at a time; REG_EXPAND_SZ without NOEXPAND
// arrives as REG_SZ (the simulated kernel has no environment to expand).
// DIRECT entries store into EntryContext: strings into a UNICODE_STRING
// (its buffer allocated from paged pool when null: the caller frees it with
// ExFreePool), data of up to 4 bytes into the ULONG there, longer data into
// a buffer that starts with its signed size (negative: data only; positive:
// length, type, then data). A missing REQUIRED value gives
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table,
                                PVOID context, PVOID environment);
