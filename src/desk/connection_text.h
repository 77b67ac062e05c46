// The connection state in words, as the window's indicator, the service
// status and the scripts' ConnectionChanged text say it. One wording, so an
// operator reads the same thing wherever it shows.
#pragma once

#include <string>

namespace ordrelay {

// "Not connected", "Connecting" or "Connected" for the connection states
// 0 to 3 (2 and 3 are both connected); any other value reads as 0.
const char* ConnectionStateWord(int state);

// The word and where to: "Connected to 127.0.0.1:7497"; while connected
// and TWS reports it has lost IB's servers, "Connected to
// 127.0.0.1:7497; TWS has lost IB's servers".
std::string ConnectionStateText(int state, const std::string& host, int port, bool ibServersLost = false);

}  // namespace ordrelay
