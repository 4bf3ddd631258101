#pragma once

#include "adapters/Interface.h"

#include <memory>
#include <string>
#include <vector>

namespace tq::adapters {

// The back end's view of the watcher: how it reports what it found.
// Reports may come on any thread; the watcher serialises them.
class CommonDelegate {
public:
    virtual ~CommonDelegate() = default;
    // A complete, fresh enumeration (the map is left empty).
    virtual void onNewInterfacesList(InterfaceMap&& interfaces) = 0;
    virtual void onEnabledStateChanged(std::string const& id, bool isEnabled) = 0;
    virtual void onConnectedStateChanged(std::string const& id, bool isConnected) = 0;
    virtual void onAliasChanged(std::string const& id, std::string const& alias) = 0;
    virtual void onIPAddressInfosChanged(std::string const& id, std::vector<IPAddressInfo>&& infos) = 0;
    virtual void onGatewaysChanged(std::string const& id, std::vector<IPAddress>&& gateways) = 0;
};

// The platform back end of AdapterWatch. The watcher never calls these with its
// own lock held.
class OsDependentDelegate {
public:
    // Stops all activity.
    virtual ~OsDependentDelegate() = default;
    // Returns once the owner has received a first complete map since the back end
    // was created or last stopped, or once the back end has stopped or could not
    // enumerate; never waits forever. Cheap once the map has arrived.
    virtual void ensureEnumerated() = 0;
    // From now on report changes through the owner, on any thread.
    virtual void startObserving() = 0;
    // Stop reporting and forget the enumeration; may wait for the back end's threads.
    virtual void stopObserving() = 0;

    // One implementation of this factory is linked into each program.
    static std::unique_ptr<OsDependentDelegate> create(CommonDelegate& owner);
};

} // namespace tq::adapters
