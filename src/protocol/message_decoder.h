// Turns the bytes TWS sends after the handshake into TwsEvents calls, one
// message per call. Nothing is raised for a message before all of its bytes
// are there; the list messages (historical and scanner data) are framed
// first (MessageFramer), so no row is built before every row has arrived.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/tws_events.h"

namespace ordrelay {

// Decodes at most one message at `cursor`. Returns the bytes consumed (> 0)
// and advances `cursor` by that many, or returns 0 and leaves `cursor`
// unchanged when the message is not complete yet. Never negative.
// Stateless: an incomplete message is looked at again from its first byte
// on a later call. An exception while decoding or inside a handler is
// reported as 509 and gives 0 (the message is left for the next pass).
int decodeMessage(const char*& cursor, const char* end, TwsEvents& events);

// What became of the message at the start of some bytes.
struct DecodeOutcome {
    enum class Status {
        Incomplete,   // not all there; nothing was raised
        Decoded,      // its events were raised
        Failed,       // an exception (or a layout fault) stopped it
    };
    Status status = Status::Incomplete;
    std::size_t length = 0;   // the message's bytes, when Decoded
    std::string failure;      // what went wrong (at most 1023 characters), when Failed
};

// Decodes the message at `begin` when all of it lies in [begin, end), and
// raises its events; reports nothing of its own (no 509).
DecodeOutcome decodeNextMessage(const char* begin, const char* end, TwsEvents& events);

}  // namespace ordrelay
