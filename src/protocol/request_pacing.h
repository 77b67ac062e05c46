// What the rest of the program sets and reads of the outgoing pacer: its
// rate, who hears about pacing, and how much waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include "protocol/pacing_listener.h"

namespace ordrelay {

class RequestPacing {
public:
    // Messages a second, at least 1; takes effect for the next request.
    virtual void setMaxRate(int maxRate) = 0;
    virtual int maxRate() const = 0;
    // Not owned; null: nobody hears.
    virtual void setPacingListener(PacingListener* listener) = 0;
    virtual std::size_t waiting() const = 0;
    // Whether a place or cancel request for the order has not gone out yet:
    // it waits, or is being reported as dropped. What TWS says of the order
    // meanwhile does not answer that request.
    virtual bool holdsOrderRequest(int orderId) const = 0;
    // How many place or cancel requests for the order have not gone out yet.
    virtual int orderRequestsHeld(int orderId) const { return holdsOrderRequest(orderId) ? 1 : 0; }
    // Drops the waiting place and cancel requests of the orders `match`
    // names, unwritten; how many went.
    virtual std::size_t dropWaitingOrders(const std::function<bool(int orderId)>& /*match*/) { return 0; }
    // Until the last waiting request is expected to leave.
    virtual std::chrono::milliseconds expectedDrain() const = 0;

protected:
    ~RequestPacing() = default;
};

}  // namespace ordrelay
