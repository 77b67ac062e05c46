// What the window, the journal and the bus signals are told of the desk's
// connection-wide state, instead of reading it on a timer. Calls come on the
// program's thread right after the change.
#pragma once

#include "desk/connection_state.h"

namespace ordrelay {

class DeskStateListener {
public:
    virtual ~DeskStateListener() = default;

    // The connection state took a new value.
    virtual void connectionStateChanged(Connection /*previous*/, Connection /*current*/) {}
    // The default account, the account-updates account or the account list changed.
    virtual void accountsChanged() {}
    // The sweep's cancelling of failed orders was switched.
    virtual void autoCancelChanged(bool /*on*/) {}
    // Requests began (true) or stopped (false) waiting for TWS's message limit.
    virtual void pacingChanged(bool /*waiting*/) {}
    // TWS lost its link to IB's servers (1100) or has it back (1101, 1102,
    // or the connection to TWS ended): orders are still taken meanwhile.
    virtual void ibServersChanged(bool /*lost*/) {}
};

}  // namespace ordrelay
