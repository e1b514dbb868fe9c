// The service control manager of the simulated host, as programs call it:
// the manager's side (install, start, control, query, change and delete
// services) and the service's side (the dispatcher, the control handler and
// the status reports).
//
// Each call travels as a channel call "scm.*" or "svc.*" to the host's
// manager (in process when the thread is bound to a host, otherwise to
// labd); see channel/channel.h. The calls never throw: a failure is FALSE
// or NULL with the reason in GetLastError(), and a lab that cannot be
// reached gives RPC_S_SERVER_UNAVAILABLE (1722).
//
// The database is the host's registry, under
// HKLM\SYSTEM\CurrentControlSet\Services\<name> (Type, Start, ErrorControl, ImagePath, DisplayName,
// ObjectName, Group, DependOnService, Description; DeleteFlag while a
// deleted service waits for its last handle or its stop), so driver and
// program services share it. Names compare without regard to case.
//
// Handles belong to the process that opened them: another process's handle
// is ERROR_INVALID_HANDLE, and the handles of a process that has ended no
// longer hold a deleted service. Every program of a host runs as an
// administrator, so the access a handle is opened with is granted; a call
// the handle's access does not cover is ERROR_ACCESS_DENIED.
#pragma once

#include "win32/winbase.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;
using LPBYTE = BYTE*;

// ---------------------------------------------------------------- values

#define SERVICES_ACTIVE_DATABASEW u"ServicesActive"

#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
#define SC_MANAGER_ALL_ACCESS 0xF003F

#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
#define SERVICE_ALL_ACCESS 0xF01FF

#ifndef DELETE
#define DELETE 0x00010000
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000
#endif
#ifndef GENERIC_ALL
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#endif

// Service types.
#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
#define SERVICE_INTERACTIVE_PROCESS 0x00000100
#define SERVICE_DRIVER (SERVICE_KERNEL_DRIVER | SERVICE_FILE_SYSTEM_DRIVER)
#define SERVICE_WIN32 (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)

// Start types.
#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004

// Error control.
#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003

// ChangeServiceConfigW: leave this one as it is.
#define SERVICE_NO_CHANGE 0xFFFFFFFF

// Current states.
#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_CONTINUE_PENDING 0x00000005
#define SERVICE_PAUSE_PENDING 0x00000006
#define SERVICE_PAUSED 0x00000007

// Controls.
#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_PAUSE 0x00000002
#define SERVICE_CONTROL_CONTINUE 0x00000003
#define SERVICE_CONTROL_INTERROGATE 0x00000004
#define SERVICE_CONTROL_SHUTDOWN 0x00000005

// Controls accepted.
#define SERVICE_ACCEPT_STOP 0x00000001
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004

// QueryServiceStatusEx, ChangeServiceConfig2W.
#define SC_STATUS_PROCESS_INFO 0
#define SERVICE_CONFIG_DESCRIPTION 1

// ---------------------------------------------------------------- records

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;
static_assert(sizeof(SERVICE_STATUS) == 28);

struct SERVICE_STATUS_PROCESS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
    DWORD dwProcessId;  // 0 while the service has no process
    DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

// The texts point into the caller's buffer, after the record.
struct QUERY_SERVICE_CONFIGW {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;  // a multi-string: each name with its NUL, then a NUL
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;

struct SERVICE_DESCRIPTIONW {
    LPWSTR lpDescription;  // null leaves the description; "" removes it
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context);

struct SERVICE_TABLE_ENTRYW {
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// ---------------------------------------------------------------- the manager's side

// machineName: null, "" or this host's own name (with or without "\\");
// another host is RPC_S_SERVER_UNAVAILABLE. databaseName: null or
// SERVICES_ACTIVE_DATABASEW, else ERROR_DATABASE_DOES_NOT_EXIST.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);

// Writes the service's key. Needs SC_MANAGER_CREATE_SERVICE.
// ERROR_SERVICE_EXISTS for a name in use (ERROR_SERVICE_MARKED_FOR_DELETE
// while that one waits to be deleted); ERROR_DUPLICATE_SERVICE_NAME when
// the display name is another service's name or display name;
// ERROR_INVALID_NAME for an empty name, one with '/' or '\' or one longer
// than 256 characters; ERROR_INVALID_PARAMETER for a type, start type or
// error control out of range, a program service with boot or system start,
// or no binary path. dependencies: a multi-string (names; "+group" names a
// group). The password is accepted and never kept.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);

// ERROR_SERVICE_DOES_NOT_EXIST for an unknown name.
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);

// Starts a program service: its ImagePath, mapped to a program of the lab,
// runs as a process of the host, and the call returns once that process's
// dispatcher has taken the start and ServiceMain runs (argv[0] is the
// service's name, then `args`); the caller follows the status to
// SERVICE_RUNNING. Needs SERVICE_START. ERROR_SERVICE_ALREADY_RUNNING
// unless stopped; ERROR_SERVICE_DISABLED; ERROR_SERVICE_MARKED_FOR_DELETE;
// ERROR_FILE_NOT_FOUND when the image maps to no program;
// ERROR_SERVICE_REQUEST_TIMEOUT when the process does not reach its
// dispatcher within 30 seconds (it is ended); ERROR_PROCESS_ABORTED when it
// ends first. A driver service is started by the host's boot alone:
// ERROR_SERVICE_ALREADY_RUNNING when loaded, else ERROR_NOT_SUPPORTED.
BOOL StartServiceW(SC_HANDLE service, DWORD numArgs, LPCWSTR* args);

// Sends a control to the service's handler and returns, in *status, the
// status after the handler has returned. SERVICE_CONTROL_STOP needs
// SERVICE_STOP, SERVICE_CONTROL_INTERROGATE SERVICE_INTERROGATE, a
// control of 128-255 SERVICE_USER_DEFINED_CONTROL. ERROR_SERVICE_NOT_ACTIVE
// when the service is stopped; ERROR_SERVICE_CANNOT_ACCEPT_CTRL while it is
// start or stop pending; ERROR_INVALID_SERVICE_CONTROL when its status does
// not accept the control (drivers accept none); ERROR_INVALID_PARAMETER
// for SERVICE_CONTROL_SHUTDOWN (the manager alone sends it, when the host
// shuts down) and undefined codes; ERROR_SERVICE_REQUEST_TIMEOUT when the
// handler does not return within 30 seconds. *status is filled on these
// failures too.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);

// Need SERVICE_QUERY_STATUS. A stopped service keeps the exit codes of its
// last run: those it reported, or ERROR_PROCESS_ABORTED when its process
// ended without reporting SERVICE_STOPPED.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// infoLevel SC_STATUS_PROCESS_INFO (else ERROR_INVALID_LEVEL); a buffer
// smaller than SERVICE_STATUS_PROCESS is ERROR_INSUFFICIENT_BUFFER with the
// size in *bytesNeeded.
BOOL QueryServiceStatusEx(SC_HANDLE service, DWORD infoLevel, LPBYTE buffer, DWORD bufSize, LPDWORD bytesNeeded);

// Needs SERVICE_QUERY_CONFIG. A buffer too small (or null) is
// ERROR_INSUFFICIENT_BUFFER with the size in *bytesNeeded.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW config, DWORD bufSize, LPDWORD bytesNeeded);

// Needs SERVICE_CHANGE_CONFIG. SERVICE_NO_CHANGE and null texts leave a
// field as it is; the checks of CreateServiceW apply to what is given.
// ERROR_SERVICE_MARKED_FOR_DELETE once the service is deleted.
BOOL ChangeServiceConfigW(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          LPCWSTR binaryPathName, LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies,
                          LPCWSTR serviceStartName, LPCWSTR password, LPCWSTR displayName);
// infoLevel SERVICE_CONFIG_DESCRIPTION with a SERVICE_DESCRIPTIONW; other
// levels are ERROR_INVALID_LEVEL.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD infoLevel, LPVOID info);

// Marks the service for deletion (needs DELETE); its key goes once it is
// stopped and its last handle is closed (a driver's at the next boot).
// ERROR_SERVICE_MARKED_FOR_DELETE when marked already.
BOOL DeleteService(SC_HANDLE service);

// ERROR_INVALID_HANDLE for a handle this process does not hold.
BOOL CloseServiceHandle(SC_HANDLE handle);

// ---------------------------------------------------------------- the service's side

// Connects the process to the manager that started it, runs the table's
// first ServiceMain on a thread of its own when the manager sends the start
// (a process runs one service; its name in the table is not compared), and
// carries the manager's controls to the handler on the calling thread.
// Returns TRUE once the service has reported SERVICE_STOPPED. In a process
// the manager did not start: FALSE with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
// called a second time: ERROR_SERVICE_ALREADY_RUNNING; an empty table:
// ERROR_INVALID_DATA.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);

// From ServiceMain: the handler for the manager's controls. NULL with
// ERROR_SERVICE_NOT_IN_EXE when no service of the dispatcher runs in this
// process; ERROR_INVALID_PARAMETER without a handler.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);

// Reports the service's status: state, controls accepted, exit codes,
// checkpoint and wait hint. ERROR_INVALID_HANDLE for a handle that is not
// the one RegisterServiceCtrlHandlerExW returned; ERROR_INVALID_DATA for a
// state out of range. SERVICE_STOPPED ends the dispatcher.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status);
