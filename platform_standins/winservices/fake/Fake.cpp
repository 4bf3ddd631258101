#include "winservices/Fake.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

// Allocated on the heap by each successful open and freed by closeServiceHandle. manager tells a
// manager handle from a service handle, and the service calls reject the wrong kind with error 6.
struct tq::winservices::ServiceHandleTag {
    bool manager = false;
    std::string name; // the service's name (service handles)
};

namespace tq::winservices {

namespace {

// One per thread, like GetLastError, so a failure on the launcher's thread does not show on the
// test thread.
thread_local Dword lastError = 0;

// Holds all scripted answers and the record. Every member is read and written only under mutex;
// calls and changed serve waitFor.
struct State {
    std::mutex mutex;
    Dword managerError = 0;
    std::map<std::string, fake::Service> services;
    std::optional<std::string> systemDirectory = std::string("C:\\Windows\\system32");
    std::function<void(fake::Launch const&)> launchHandler;
    std::vector<fake::Launch> launches;
    std::vector<std::string> opened;
    std::vector<Dword> sleeps;
    int openHandles = 0;
    std::uint64_t calls = 0; // every call into the fake counts
    std::condition_variable changed;
};

// A function-local static, built on first use; C++ makes that initialization thread-safe.
State& state()
{
    static State s;
    return s;
}

// Counts a call into the fake when it goes out of scope (after the lock it guards).
struct Touch {
    ~Touch()
    {
        State& s = state();
        {
            std::lock_guard lock(s.mutex);
            ++s.calls;
        }
        s.changed.notify_all();
    }
};

// Lets a failure path set the last error and return false in one statement.
bool fail(Dword error)
{
    lastError = error;
    return false;
}

} // namespace

ScHandle openSCManager()
{
    Touch const touch;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.managerError != 0) {
        lastError = s.managerError;
        return nullptr;
    }
    ++s.openHandles;
    return new ServiceHandleTag{true, {}};
}

ScHandle openService(ScHandle manager, char const* serviceName)
{
    Touch const touch;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!manager || !manager->manager || !serviceName) {
        lastError = 6; // ERROR_INVALID_HANDLE
        return nullptr;
    }
    // Recorded before the lookup, so names that fail to open also appear in openedServices.
    s.opened.emplace_back(serviceName);
    auto const it = s.services.find(serviceName);
    if (it == s.services.end()) {
        lastError = kErrorServiceDoesNotExist;
        return nullptr;
    }
    if (it->second.openError != 0) {
        lastError = it->second.openError;
        return nullptr;
    }
    ++s.openHandles;
    return new ServiceHandleTag{false, serviceName};
}

bool queryServiceStatusEx(ScHandle service, ServiceStatusProcess* status)
{
    Touch const touch;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!service || service->manager || !status)
        return fail(6);
    auto const it = s.services.find(service->name);
    if (it == s.services.end())
        return fail(kErrorServiceDoesNotExist);
    if (!it->second.statusReadable)
        return fail(kErrorAccessDenied);
    *status = ServiceStatusProcess{};
    // Every field but these two stays zero from the value-initialization just above.
    status->serviceType = 1; // SERVICE_KERNEL_DRIVER
    status->currentState = it->second.currentState;
    return true;
}

bool queryServiceConfig(ScHandle service, QueryServiceConfig* config, Dword bufferSize, Dword* bytesNeeded)
{
    Touch const touch;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!service || service->manager || !bytesNeeded)
        return fail(6);
    auto const it = s.services.find(service->name);
    if (it == s.services.end())
        return fail(kErrorServiceDoesNotExist);
    std::string const binary = "System32\\drivers\\" + service->name + ".sys";
    std::string const display = service->name + " packet driver";
    // Example: for a service named npf the binary text is System32\drivers\npf.sys (24 chars) and
    // the display text is "npf packet driver" (17), so needed is sizeof(QueryServiceConfig) + 25 +
    // 18 + 1, counting both terminators and the shared empty text.
    Dword const needed = static_cast<Dword>(sizeof(QueryServiceConfig) + binary.size() + 1 + display.size() + 1 + 1);
    // The size check comes before configReadable, so a test can let the size query behave as usual
    // and fail only the second, full-size call. bytesNeeded is written only on this path.
    if (!config || bufferSize < needed) {
        *bytesNeeded = needed;
        return fail(it->second.sizeQueryError);
    }
    if (!it->second.configReadable)
        return fail(kErrorAccessDenied);
    // The texts go right after the struct in the caller's buffer: binary path, then display name,
    // then one empty text that the three unused pointer fields share.
    char* text = reinterpret_cast<char*>(config + 1);
    std::memcpy(text, binary.c_str(), binary.size() + 1);
    char* displayText = text + binary.size() + 1;
    std::memcpy(displayText, display.c_str(), display.size() + 1);
    char* empty = displayText + display.size() + 1;
    *empty = '\0';
    *config = QueryServiceConfig{};
    // Value-initializing the struct after writing the texts keeps them intact, because the
    // assignment covers only the struct's own bytes, which end where text begins.
    config->serviceType = 1;
    config->startType = it->second.startType;
    config->binaryPathName = text;
    config->loadOrderGroup = empty;
    config->dependencies = empty;
    config->serviceStartName = empty;
    config->displayName = displayText;
    return true;
}

bool closeServiceHandle(ScHandle handle)
{
    Touch const touch;
    if (!handle)
        return fail(6);
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Both handle kinds count here, because openSCManager and openService each incremented
    // openHandles.
    --s.openHandles;
    delete handle;
    return true;
}

Dword getLastError()
{
    // There is no Touch here, so reading the error is not counted as a call and does not wake
    // waitFor.
    return lastError;
}

bool shellExecuteEx(ShellExecuteInfo* info)
{
    Touch const touch;
    if (!info || !info->file)
        return fail(87); // ERROR_INVALID_PARAMETER
    // The caller's strings are copied into the record, so the record does not point into the
    // caller's buffers after the call.
    fake::Launch launch;
    launch.mask = info->mask;
    launch.verb = info->verb ? info->verb : "";
    launch.file = info->file;
    launch.parameters = info->parameters ? info->parameters : "";
    launch.hasDirectory = info->directory != nullptr;
    launch.show = info->show;
    std::function<void(fake::Launch const&)> handler;
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        s.launches.push_back(launch);
        // The handler is copied under the lock and called after the lock is released, so it may
        // call setService or other fake functions that lock the same mutex. Touch fires after the
        // handler returns, so waitFor sees the handler's effects.
        handler = s.launchHandler;
    }
    if (handler)
        handler(launch);
    return true;
}

unsigned getSystemDirectory(char* buffer, unsigned size)
{
    Touch const touch;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.systemDirectory) {
        lastError = 2; // ERROR_FILE_NOT_FOUND
        return 0;
    }
    std::string const& folder = *s.systemDirectory;
    // Example: the default folder C:\Windows\system32 has 19 characters, so a buffer smaller than
    // 20 gets 20 back and nothing is copied. With 20 or more bytes, the text is copied with its
    // NUL and 19 is returned.
    if (!buffer || size < folder.size() + 1)
        return static_cast<unsigned>(folder.size() + 1);
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<unsigned>(folder.size());
}

Dword sleepEx(Dword milliseconds, bool)
{
    Touch const touch;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Only records the duration and returns at once; the alertable flag is ignored.
    s.sleeps.push_back(milliseconds);
    return 0;
}

namespace fake {

// Leaves openHandles and calls as they are. Like every fake:: function here it has no Touch, so
// scripting never wakes waitFor.
void reset()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.managerError = 0;
    s.services.clear();
    s.systemDirectory = std::string("C:\\Windows\\system32");
    s.launchHandler = nullptr;
    s.launches.clear();
    s.opened.clear();
    s.sleeps.clear();
}

void setManagerError(Dword error)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.managerError = error;
}

void setService(std::string const& name, Service const& service)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    // operator[] inserts the service, or overwrites an existing one with the same name.
    s.services[name] = service;
}

void removeService(std::string const& name)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.services.erase(name);
}

std::optional<Service> service(std::string const& name)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto const it = s.services.find(name);
    if (it == s.services.end())
        return std::nullopt;
    return it->second;
}

void setSystemDirectory(std::optional<std::string> folder)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.systemDirectory = std::move(folder);
}

void setLaunchHandler(std::function<void(Launch const&)> handler)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.launchHandler = std::move(handler);
}

std::vector<Launch> launches()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.launches;
}

std::vector<std::string> openedServices()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.opened;
}

std::vector<Dword> sleeps()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.sleeps;
}

int openHandles()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.openHandles;
}

bool waitFor(std::function<bool()> const& condition, int timeoutMs)
{
    State& s = state();
    // The call count is read before condition is evaluated. A call that lands between the check
    // and the wait therefore makes calls differ from seen, and the wait ends at once instead of
    // missing it.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(s.mutex);
            seen = s.calls;
        }
        // Evaluated without the lock held, because condition may call launches() or the other
        // getters, which lock the same mutex.
        if (condition())
            return true;
        std::unique_lock lock(s.mutex);
        // With a predicate, wait_until returns false only when the deadline passes with no new
        // call. The condition is then checked one last time and that result is returned.
        if (!s.changed.wait_until(lock, deadline, [&] { return s.calls != seen; }))
            return condition();
    }
}

} // namespace fake

} // namespace tq::winservices
