// What Zantor's image offers the kernel that loads it: its entry point and
// its message table (the texts of the events it writes, by id).
#pragma once

#include "kernel/ntddk.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// The text of a message of the driver's table; null when the id is not in it.
const char* DsmMessageText(ULONG id);
