#pragma once

// The scripted fake of the service calls in winservices/WinServices.h, for tests.
// Thread-safe: the launcher's check runs on its own thread while tests read the record.

#include "winservices/WinServices.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tq::winservices::fake {

// One service as the service manager reports it.
struct Service {
    Dword openError = 0;        // nonzero: OpenServiceA fails with this error
    bool statusReadable = true; // QueryServiceStatusEx succeeds
    Dword currentState = kServiceStopped;
    Dword sizeQueryError = kErrorInsufficientBuffer; // error of the size query (122 is normal)
    bool configReadable = true;                      // the second QueryServiceConfigA succeeds
    Dword startType = kServiceDemandStart;
};

// One ShellExecuteExA call.
struct Launch {
    Dword mask = 0;
    std::string verb;
    std::string file;
    std::string parameters;
    bool hasDirectory = false;
    int show = 0;
};

// Back to: manager accessible, no services installed, system folder
// "C:\Windows\system32", no launch handler, empty record.
void reset();

// 0: OpenSCManagerA succeeds; otherwise it fails with this error.
void setManagerError(Dword error);
// Installs (or replaces) a service; removeService uninstalls it.
void setService(std::string const& name, Service const& service);
void removeService(std::string const& name);
std::optional<Service> service(std::string const& name);
// The system folder GetSystemDirectoryA reports; nullopt makes it fail.
void setSystemDirectory(std::optional<std::string> folder);

// Called for every ShellExecuteExA after it was recorded, outside the fake's lock, on the
// launching thread: tests let the start command start the service, for instance.
void setLaunchHandler(std::function<void(Launch const&)> handler);

std::vector<Launch> launches();
// Names passed to OpenServiceA, in call order.
std::vector<std::string> openedServices();
// SleepEx durations, in call order (the fake returns at once).
std::vector<Dword> sleeps();
// Handles opened and not yet closed.
int openHandles();

// Waits until condition (which may read the record above) holds, looking again after
// every call into the fake; false when it still does not hold after timeoutMs (a guard
// against hanging tests, not a measure of time).
bool waitFor(std::function<bool()> const& condition, int timeoutMs = 10000);

} // namespace tq::winservices::fake
