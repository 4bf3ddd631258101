#pragma once

// Stand-ins for the Windows calls of the packet-capture service launcher: the Service
// Control Manager (OpenSCManagerA, OpenServiceA, QueryServiceStatusEx, QueryServiceConfigA,
// CloseServiceHandle, GetLastError), the elevated launch (ShellExecuteExA), the system
// folder (GetSystemDirectoryA) and the alertable sleep (SleepEx). Each keeps the shape of
// the call it replaces, so that the launcher's own logic reads as on Windows. On Linux
// there is no such service manager; the only implementation is the scripted fake
// (winservices/Fake.h) that the launcher's tests link.

#include <cstdint>

namespace tq::winservices {

using Dword = std::uint32_t;

struct ServiceHandleTag;
using ScHandle = ServiceHandleTag*; // SC_HANDLE; null on failure

// Error codes (GetLastError).
inline constexpr Dword kErrorAccessDenied = 5;
inline constexpr Dword kErrorInsufficientBuffer = 122;
inline constexpr Dword kErrorServiceDoesNotExist = 1060;

// SERVICE_STATUS_PROCESS::dwCurrentState.
inline constexpr Dword kServiceStopped = 1;
inline constexpr Dword kServiceStartPending = 2;
inline constexpr Dword kServiceStopPending = 3;
inline constexpr Dword kServiceRunning = 4;

// QUERY_SERVICE_CONFIG::dwStartType.
inline constexpr Dword kServiceBootStart = 0;
inline constexpr Dword kServiceSystemStart = 1;
inline constexpr Dword kServiceAutoStart = 2;
inline constexpr Dword kServiceDemandStart = 3;
inline constexpr Dword kServiceDisabled = 4;

// ShowWindow modes.
inline constexpr int kSwShowNormal = 1;

struct ServiceStatusProcess { // SERVICE_STATUS_PROCESS
    Dword serviceType;
    Dword currentState;
    Dword controlsAccepted;
    Dword win32ExitCode;
    Dword serviceSpecificExitCode;
    Dword checkPoint;
    Dword waitHint;
    Dword processId;
    Dword serviceFlags;
};

struct QueryServiceConfig { // QUERY_SERVICE_CONFIGA; its texts follow it in the same buffer
    Dword serviceType;
    Dword startType;
    Dword errorControl;
    char* binaryPathName;
    char* loadOrderGroup;
    Dword tagId;
    char* dependencies;
    char* serviceStartName;
    char* displayName;
};

struct ShellExecuteInfo { // SHELLEXECUTEINFOA, the fields the launcher sets
    Dword mask;
    char const* verb;
    char const* file;
    char const* parameters;
    char const* directory;
    int show;
};

// OpenSCManagerA(nullptr, nullptr, GENERIC_READ): the local machine's default database.
ScHandle openSCManager();
// OpenServiceA(manager, serviceName, GENERIC_READ).
ScHandle openService(ScHandle manager, char const* serviceName);
// QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, status, sizeof *status, ...).
bool queryServiceStatusEx(ScHandle service, ServiceStatusProcess* status);
// QueryServiceConfigA: fails with kErrorInsufficientBuffer and sets bytesNeeded when
// bufferSize is too small (config may then be null).
bool queryServiceConfig(ScHandle service, QueryServiceConfig* config, Dword bufferSize, Dword* bytesNeeded);
bool closeServiceHandle(ScHandle handle);
// The calling thread's last error.
Dword getLastError();

// ShellExecuteExA: starts the program; does not wait for it.
bool shellExecuteEx(ShellExecuteInfo* info);

// GetSystemDirectoryA: copies the system folder (no trailing separator, NUL-terminated)
// and returns its length without the NUL; when size is too small, returns the size
// needed including the NUL and copies nothing; 0 on failure.
unsigned getSystemDirectory(char* buffer, unsigned size);

// SleepEx(milliseconds, alertable).
Dword sleepEx(Dword milliseconds, bool alertable);

} // namespace tq::winservices
