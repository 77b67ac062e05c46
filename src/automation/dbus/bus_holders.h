// Who holds the automation object on the bus. A client holds it from its
// first call until it leaves the bus: the bus daemon's NameOwnerChanged
// signals tell of departures, and each new holder is asked about once (it
// may have left before the watch took effect). The holders themselves are
// counted by the automation core, with those of the other fronts.
#pragma once

#include <string>

struct sd_bus;
struct sd_bus_slot;

namespace ordrelay {

class AutomationCore;

class BusHolders {
public:
    explicit BusHolders(AutomationCore& core) : core_(core) {}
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

private:
    struct Callbacks;
    void clientLeft(const std::string& client);
    void askWhetherStillThere(const std::string& client);

    AutomationCore& core_;
    sd_bus* bus_ = nullptr;
    sd_bus_slot* departureMatch_ = nullptr;
    std::string self_;
};

}  // namespace ordrelay
