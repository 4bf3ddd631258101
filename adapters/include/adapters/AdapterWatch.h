#pragma once

#include "adapters/Interface.h"

#include <functional>
#include <string>
#include <vector>

namespace tq::adapters {

// The process-wide picture of the host's network adapters.
//
// Observers are told about every change. All observer calls are made with the
// watcher's lock held, on the thread that reports the change (the back end's
// thread, or the registering thread for the replay of a new observer).
class AdapterWatch {
public:
    class Observer {
    public:
        // Unregisters this observer as a fallback. A derived observer must call
        // AdapterWatch::getInstance().unregisterObserver(this) first thing in its
        // own destructor: by the time this base destructor runs, a call from the
        // back end's thread would reach a half-destroyed object.
        virtual ~Observer();
        virtual void onInterfaceAdded(Interface const& interface) = 0;
        virtual void onInterfaceRemoved(std::string const& id) = 0;
        virtual void onEnabledStateChanged(std::string const& id, bool isEnabled) = 0;
        virtual void onConnectedStateChanged(std::string const& id, bool isConnected) = 0;
        virtual void onAliasChanged(std::string const& id, std::string const& alias) = 0;
        virtual void onIPAddressInfosChanged(std::string const& id, std::vector<IPAddressInfo> const& infos) = 0;
        virtual void onGatewaysChanged(std::string const& id, std::vector<IPAddress> const& gateways) = 0;
    };

    static AdapterWatch& getInstance();

    // The first observer starts the back end; a new observer is told about every
    // known adapter (onInterfaceAdded) before this returns. Null or already
    // registered: ignored.
    void registerObserver(Observer* observer);
    // Once it returns, the observer gets no further calls. The last one leaving
    // stops the back end. Null or unknown: ignored.
    void unregisterObserver(Observer* observer);
    // A copy of the adapter with that id; std::invalid_argument
    // "getInterfaceByName() error: No interface found with specified name".
    Interface getInterfaceByName(std::string const& id);
    // Calls fn for every adapter (with the lock held); exceptions from fn are ignored.
    void forEachInterface(std::function<void(Interface const&)> const& fn);

protected:
    AdapterWatch() = default;
    ~AdapterWatch() = default;
    AdapterWatch(AdapterWatch const&) = delete;
    AdapterWatch& operator=(AdapterWatch const&) = delete;
};

} // namespace tq::adapters
