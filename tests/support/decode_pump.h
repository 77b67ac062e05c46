// The receive pump's decode loop over an in-memory buffer: append what
// arrived, decode while messages are complete, then drop the consumed bytes
// once. Lets tests and the fuzz target feed a stream in any chunking.
#pragma once

#include <string>
#include <string_view>

#include "protocol/message_decoder.h"

namespace ordrelay::testing {

class DecodePump {
public:
    explicit DecodePump(TwsEvents& events) : events_(events) {}

    void feed(std::string_view bytes) {
        inBuffer_.append(bytes);
        const char* begin = inBuffer_.data();
        const char* end = begin + inBuffer_.size();
        const char* cursor = begin;
        while (cursor < end && decodeMessage(cursor, end, events_) > 0) {
        }
        inBuffer_.erase(0, static_cast<std::size_t>(cursor - begin));
    }

    const std::string& pending() const { return inBuffer_; }

private:
    TwsEvents& events_;
    std::string inBuffer_;
};

}  // namespace ordrelay::testing
