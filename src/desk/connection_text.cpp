/*
 * Turns a Connection state into the operator's words, adding the host and port, and an outage note
 * while connected.
 */
#include "desk/connection_text.h"

namespace ordrelay {

const char* ConnectionStateWord(Connection state) {
    switch (state) {
        case Connection::Connecting: return "Connecting";
        case Connection::Connected:
        case Connection::ConnectedSpoken: return "Connected";
        case Connection::Closed: break;
    }
    return "Not connected";
}

std::string ConnectionStateText(Connection state, const std::string& host, int port, bool ibServersLost) {
    std::string text = std::string(ConnectionStateWord(state)) + " to " + host + ":" + std::to_string(port);
    // This relies on the enum's order, so both Connected and ConnectedSpoken get the outage note.
    if (ibServersLost && state >= Connection::Connected) text += "; TWS has lost IB's servers";
    return text;
}

}  // namespace ordrelay
