// The connection state in words, as the window's indicator, the service
// status and the scripts' ConnectionChanged text say it. One wording, so an
// operator reads the same thing wherever it shows.
#pragma once

#include <string>

#include "desk/connection_state.h"

namespace ordrelay {

// "Not connected", "Connecting" or "Connected" (both connected states).
const char* ConnectionStateWord(Connection state);

// The word and where to: "Connected to 127.0.0.1:7497"; while connected
// and TWS reports it has lost IB's servers, "Connected to
// 127.0.0.1:7497; TWS has lost IB's servers".
std::string ConnectionStateText(Connection state, const std::string& host, int port, bool ibServersLost = false);

}  // namespace ordrelay
