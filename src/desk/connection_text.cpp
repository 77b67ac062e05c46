#include "desk/connection_text.h"

namespace ordrelay {

const char* ConnectionStateWord(int state) {
    switch (state) {
        case 1: return "Connecting";
        case 2:
        case 3: return "Connected";
        default: return "Not connected";
    }
}

std::string ConnectionStateText(int state, const std::string& host, int port, bool ibServersLost) {
    std::string text = std::string(ConnectionStateWord(state)) + " to " + host + ":" + std::to_string(port);
    if (ibServersLost && (state == 2 || state == 3)) text += "; TWS has lost IB's servers";
    return text;
}

}  // namespace ordrelay
