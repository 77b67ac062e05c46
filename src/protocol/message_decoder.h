// Turns the bytes TWS sends after the handshake into TwsEvents calls, one
// message per call. Stateless: an incomplete message is decoded again from
// its first byte on a later call.
#pragma once

#include "protocol/tws_events.h"

namespace ordrelay {

// Decodes at most one message at `cursor`. Returns the bytes consumed (> 0)
// and advances `cursor` by that many, or returns 0 and leaves `cursor`
// unchanged when the message is not complete yet. Never negative.
int decodeMessage(const char*& cursor, const char* end, TwsEvents& events);

}  // namespace ordrelay
