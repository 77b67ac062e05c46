// Who holds the automation object on the bus. A client holds it from its
// first call until it leaves the bus: the bus daemon's NameOwnerChanged
// signals tell of departures, and each new holder is asked about once (it
// may have left before the watch took effect). Changes of "held" and of the
// window's proxy reference are reported through two callbacks.
#pragma once

#include <functional>
#include <string>

#include "automation/holder_registry.h"

struct sd_bus;
struct sd_bus_slot;

namespace ordrelay {

class BusHolders {
public:
    using Changed = std::function<void(bool)>;
    BusHolders(Changed heldChanged, Changed proxyReferenceChanged);
    ~BusHolders();
    BusHolders(const BusHolders&) = delete;
    BusHolders& operator=(const BusHolders&) = delete;

    // Watches `bus` (whose own unique name is `self`) for departures.
    // Negative errno when the bus refuses the watch.
    int Watch(sd_bus* bus, std::string self);
    // Ends the watch; the connection is about to close.
    void Unwatch();
    // A call from `client` (its unique name).
    void NoteCaller(const std::string& client);
    // The connection is gone: no client can hold the object any more.
    void ForgetAll();

    const HolderRegistry& registry() const { return registry_; }

private:
    struct Callbacks;
    void clientLeft(const std::string& client);
    void askWhetherStillThere(const std::string& client);

    Changed heldChanged_;
    Changed proxyReferenceChanged_;
    HolderRegistry registry_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* departureMatch_ = nullptr;
    std::string self_;
};

}  // namespace ordrelay
