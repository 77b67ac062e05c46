// Texts as the bus carries them. A bus string is UTF-8 without NUL,
// surrogates or noncharacters; texts reach the bus from TWS and the tables
// as bytes, so whatever the bus would refuse becomes U+FFFD and the message
// is never lost.
#pragma once

#include <string>
#include <string_view>

namespace ordrelay {

bool IsBusText(std::string_view text);
// `text` with every byte sequence the bus refuses replaced by U+FFFD.
std::string BusText(std::string_view text);

}  // namespace ordrelay
