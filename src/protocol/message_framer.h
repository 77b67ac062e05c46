// Finds where one incoming message ends by counting its NUL-terminated
// fields, without decoding them. The layouts fix each message's field count,
// except the list messages (a count field) and the option-computation tick
// (its tick type), whose deciding field is read as it goes by. The framer
// remembers how far it has scanned, so a message arriving in many reads is
// scanned once in all, and it knows the least number of bytes the message
// can still take, so a count that could never fit is refused at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ordrelay {

class MessageFramer {
public:
    enum class Status {
        Incomplete,   // more bytes are due
        Complete,     // length() bytes from the message's start make the message
        TooLong,      // the message is, or must become, longer than the limit
    };

    // `maxLength` bounds one message in bytes; 0 means no bound.
    explicit MessageFramer(std::size_t maxLength = 0) : maxLength_(maxLength) {}

    // Looks at the message that starts at `begin`; [begin, end) are the bytes
    // received so far. Between calls the bytes may move in memory, but from
    // `begin` on they must stay those of the same message, with more appended.
    Status frame(const char* begin, const char* end);

    // Whether frame() has looked at the message since the last reset.
    bool begun() const { return begun_; }
    // The message's length in bytes, once Complete.
    std::size_t length() const { return scanned_; }
    // Fields the message has, as far as is known yet.
    std::uint64_t fieldsNeeded() const { return needed_; }
    // The least number of bytes the whole message can take: what is scanned
    // plus one NUL for every field still missing.
    std::uint64_t leastLength() const { return scanned_ + (needed_ - fields_); }

    // Forgets the message, for the next one.
    void reset() { *this = MessageFramer(maxLength_); }

private:
    void takeField(const char* first, const char* nul);

    std::size_t maxLength_;
    std::size_t scanned_ = 0;     // bytes from the start through the last NUL found
    std::uint64_t fields_ = 0;    // whole fields found
    std::uint64_t needed_ = 1;    // the id at least; known once the id is read
    int id_ = 0;
    bool begun_ = false;
};

}  // namespace ordrelay
