/*
 * Supplies test doubles for the adapter watcher: builders for interfaces and id-keyed maps, an
 * observer that turns each notification into one line of text, and a back-end owner that keeps
 * every map and per-field report it is handed. Both recorders append under their own mutex, wake
 * waiters through a condition variable, then run an optional onEvent hook on the reporting thread.
 * A test can therefore block in waitFor, waitForMapCount or eventAt until the expected line or map
 * arrives. The observer unregisters from its watcher in its destructor, so that watcher must
 * outlive it.
 */
#pragma once

// Helpers for the AdapterWatch suites: a recording observer, a recording back-end owner and
// interface builders.

#include "adapters/AdapterWatch.h"
#include "adapters/detail/AdapterWatchImpl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace adapters_test {

using namespace tq::adapters;

inline IPAddress ip(char const* text)
{
    return IPAddress(std::string(text));
}

// Description and alias are derived from id (makeInterface("en0") gives "desc en0" and "alias
// en0"). The MAC address, the Ethernet type and the enabled and connected flags are identical for
// every interface built here, so a test that needs them to differ must change them afterwards.
inline Interface makeInterface(std::string const& id, std::vector<IPAddressInfo> infos = {},
                               std::vector<IPAddress> gateways = {})
{
    Interface i;
    i.id = id;
    i.description = "desc " + id;
    i.alias = "alias " + id;
    i.macAddress = MacAddress("02:00:00:00:00:01", ':');
    i.ipAddressInfos = std::move(infos);
    i.gateways = std::move(gateways);
    i.type = Interface::Type::Ethernet;
    i.isEnabled = true;
    i.isConnected = true;
    return i;
}

// The id is copied before the interface is moved into the map, so the key never comes from a
// moved-from object.
inline InterfaceMap mapOf(std::vector<Interface> list)
{
    InterfaceMap m;
    for (auto& i : list) {
        std::string id = i.id;
        m.emplace(std::move(id), std::move(i));
    }
    return m;
}

// Records every notification as one line of text, thread-safely. Unregisters
// first thing in its destructor from the watcher it was given.
class RecordingObserver : public AdapterWatch::Observer {
public:
    explicit RecordingObserver(AdapterWatch& watch)
        : m_watch(watch)
    {}
    ~RecordingObserver() override { m_watch.unregisterObserver(this); }

    std::function<void(std::string const&)> onEvent; // called after recording, lock held

    // Every callback reduces its notification to one line: a fixed word, the interface id, then
    // any values, e.g. "enabled en0 0". waitFor matches these lines exactly, so a format change
    // here must be matched in the expected strings.
    void onInterfaceAdded(Interface const& i) override { record("added " + i.id); }
    void onInterfaceRemoved(std::string const& id) override { record("removed " + id); }
    void onEnabledStateChanged(std::string const& id, bool v) override
    {
        record("enabled " + id + " " + (v ? "1" : "0"));
    }
    void onConnectedStateChanged(std::string const& id, bool v) override
    {
        record("connected " + id + " " + (v ? "1" : "0"));
    }
    void onAliasChanged(std::string const& id, std::string const& alias) override
    {
        record("alias " + id + " " + alias);
    }
    void onIPAddressInfosChanged(std::string const& id, std::vector<IPAddressInfo> const& infos) override
    {
        std::string text = "addresses " + id;
        for (auto const& a : infos) {
            text += " " + a.address.toString() + "/" + a.netmask.toString();
        }
        record(text);
    }
    void onGatewaysChanged(std::string const& id, std::vector<IPAddress> const& gateways) override
    {
        std::string text = "gateways " + id;
        for (auto const& g : gateways) {
            text += " " + g.toString();
        }
        record(text);
    }

    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    // Swaps the list out under the lock, so a test sees only the events since its previous take;
    // events recorded after the swap wait for the next call.
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        out.swap(m_events);
        return out;
    }
    // One id per recorded event, appended together with it, letting tests check which thread
    // delivered a notification. take() does not clear this list, so after a take its indexes no
    // longer line up with events().
    std::vector<std::thread::id> threads() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_threads;
    }
    // Waits until an event equal to text has been recorded (true) or the timeout passed.
    bool waitFor(std::string const& text, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] {
            for (auto const& e : m_events) {
                if (e == text) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    // The text and the thread id are appended in one critical section so the two lists stay in
    // step. The hook runs after the lock's scope has closed, on the notifying thread, so it may
    // call events(), take() or waitFor without deadlocking.
    void record(std::string text)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(text);
            m_threads.push_back(std::this_thread::get_id());
        }
        m_cv.notify_all();
        if (onEvent) {
            onEvent(text);
        }
    }

    AdapterWatch& m_watch;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
    std::vector<std::thread::id> m_threads;
};

// The owner a back end reports to (the watcher's side, CommonDelegate): keeps every map it is
// handed and every report as one line of text ("map <ids in order>", "connected en0 1",
// "addresses en0 10.0.0.5/255.0.0.0", ...), thread-safely, and counts the single-field
// reports. onEvent runs after recording, on the reporting thread, without the lock.
class RecordingOwner final : public CommonDelegate {
public:
    std::function<void(std::string const&)> onEvent;
    // Counts the per-field reports only, not whole maps; atomic so a test may read it without the
    // mutex while the back end is still reporting.
    std::atomic<int> singleReports{0};

    // The ids are gathered in a std::set, so the line lists them sorted and once each whatever the
    // map's own order: a map with en1 and en0 gives "map en0 en1", an empty one just "map". The
    // map is copied into m_maps, then the caller's map is cleared, so a back end that looks at its
    // argument afterwards finds it empty.
    void onNewInterfacesList(InterfaceMap&& interfaces) override
    {
        std::set<std::string> ids;
        for (auto const& e : interfaces) {
            ids.insert(e.first);
        }
        std::string line = "map";
        for (auto const& id : ids) {
            line += " " + id;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_maps.push_back(interfaces);
        }
        interfaces.clear();
        record(line);
    }
    void onEnabledStateChanged(std::string const& id, bool v) override
    {
        single("enabled " + id + " " + (v ? "1" : "0"));
    }
    void onConnectedStateChanged(std::string const& id, bool v) override
    {
        single("connected " + id + " " + (v ? "1" : "0"));
    }
    void onAliasChanged(std::string const& id, std::string const& alias) override
    {
        single("alias " + id + " " + alias);
    }
    void onIPAddressInfosChanged(std::string const& id, std::vector<IPAddressInfo>&& infos) override
    {
        std::string line = "addresses " + id;
        for (std::size_t i = 0; i < infos.size(); ++i) {
            line += " " + infos[i].address.toString() + "/" + infos[i].netmask.toString();
        }
        single(line);
    }
    // Only the id is written, not the gateways, so tests can see and count a gateway report but
    // not check its contents.
    void onGatewaysChanged(std::string const& id, std::vector<IPAddress>&&) override { single("gateways " + id); }

    std::size_t mapCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maps.size();
    }
    InterfaceMap lastMap() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maps.empty() ? InterfaceMap{} : m_maps.back();
    }
    std::vector<InterfaceMap> maps() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_maps;
    }
    // Waits until at least n maps have arrived (true) or the timeout passed.
    bool waitForMapCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&] { return m_maps.size() >= n; });
    }
    std::vector<std::string> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::size_t eventCount() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    // Waits until the n-th event (counting from 1) has been recorded and returns it.
    std::string eventAt(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_events.size() >= n; })) {
            return "<none>";
        }
        return m_events[n - 1];
    }

private:
    // The counter goes up before the line is recorded, so a test that has seen the line also sees
    // the raised count.
    void single(std::string const& line)
    {
        ++singleReports;
        record(line);
    }
    void record(std::string const& line)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(line);
        }
        m_cv.notify_all();
        if (onEvent) {
            onEvent(line);
        }
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
    std::vector<InterfaceMap> m_maps;
};

inline std::string joined(std::vector<std::string> const& v)
{
    std::ostringstream out;
    for (auto const& s : v) {
        out << s << "\n";
    }
    return out.str();
}

} // namespace adapters_test
