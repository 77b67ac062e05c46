#include "protocol/message_decoder.h"

namespace ordrelay {

// Placeholder until the full decoder lands: consumes nothing.
int decodeMessage(const char*&, const char*, TwsEvents&) { return 0; }

}  // namespace ordrelay
