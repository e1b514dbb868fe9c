// What Zantor's image offers the kernel that loads it: its entry point, its
// message table (the texts of the events it writes, by id) and its MOF
// resource (the WMI classes it provides, as MOF text).
#pragma once

#include "kernel/ntddk.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// The text of a message of the driver's table; null when the id is not in it.
const char* DsmMessageText(ULONG id);

// The image's MOF resource: its name and its text.
#define DSM_MOF_RESOURCE_NAME u"KALDO_DSM_MOF"
extern const char DsmMofText[];
