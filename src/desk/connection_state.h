// The state of the connection to TWS (TwsHandler::ConnectionState).
#pragma once

namespace ordrelay {

// In order: a later state is further on. Its number is what IsConnected answers.
enum class Connection : int {
    Closed = 0,
    Connecting = 1,       // connect returned true, no next valid id yet
    Connected = 2,        // TWS sent the next valid id
    ConnectedSpoken = 3,  // ... and at least one error or notice since
};

}  // namespace ordrelay
