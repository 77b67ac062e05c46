// The framer's limits: a field without end, and row counts that no message
// within the limit could hold. (Where each layout ends is checked against
// the decoder in message_decoder_test.)
#include "protocol/message_framer.h"

#include <gtest/gtest.h>

#include <string>

#include "support/recording_events.h"

namespace ordrelay {
namespace {

using testing::WireMessage;
using Status = MessageFramer::Status;

Status frameAll(MessageFramer& framer, const std::string& bytes) {
    return framer.frame(bytes.data(), bytes.data() + bytes.size());
}

TEST(MessageFramer, AFieldWithoutEndIsTooLongOnceItPassesTheLimit) {
    for (const std::string& head : {std::string(), std::string("4\0", 2), std::string("9\0" "1\0", 4)}) {
        SCOPED_TRACE(head.size());
        MessageFramer framer(64);
        std::string bytes = head;
        while (bytes.size() < 64) {
            bytes.push_back('x');
            ASSERT_EQ(frameAll(framer, bytes), Status::Incomplete) << bytes.size();
        }
        bytes.push_back('x');
        EXPECT_EQ(frameAll(framer, bytes), Status::TooLong);
    }
}

TEST(MessageFramer, ACompleteMessageLongerThanTheLimitIsTooLong) {
    std::string text(100, 'a');
    std::string message = WireMessage().i(15).i(1).s(text);
    MessageFramer tight(message.size() - 1);
    EXPECT_EQ(frameAll(tight, message), Status::TooLong);
    MessageFramer exact(message.size());
    EXPECT_EQ(frameAll(exact, message), Status::Complete);
}

struct CountCase {
    const char* name;
    std::string header;        // the message up to and including its count field
    std::uint64_t fields;      // the fields the count makes the message have
    Status withLimit;          // with a limit of 1 MiB, before any row has come
};

TEST(MessageFramer, RowCountsAreWeighedAgainstTheLimitBeforeAnyRowArrives) {
    const std::size_t limit = 1u << 20;
    const CountCase cases[] = {
        {"historical, the largest count", WireMessage().i(17).i(3).i(1).s("a").s("b").i(2147483647),
         6 + 9ull * 2147483647, Status::TooLong},
        {"historical, 200000 bars of at least 9 bytes", WireMessage().i(17).i(3).i(1).s("a").s("b").i(200000),
         6 + 9ull * 200000, Status::TooLong},
        {"historical, 1000 bars", WireMessage().i(17).i(3).i(1).s("a").s("b").i(1000), 6 + 9ull * 1000,
         Status::Incomplete},
        {"historical, a negative count has no bars", WireMessage().i(17).i(3).i(1).s("a").s("b").i(-5), 6,
         Status::Complete},
        {"scanner, the largest count", WireMessage().i(20).i(1).i(1).i(2147483647), 4 + 16ull * 2147483647,
         Status::TooLong},
        {"scanner, 100 rows", WireMessage().i(20).i(1).i(1).i(100), 4 + 16ull * 100, Status::Incomplete},
        {"option computation, model tick", WireMessage().i(21).i(1).i(5).i(13), 8, Status::Incomplete},
        {"option computation, other tick", WireMessage().i(21).i(1).i(5).i(10), 6, Status::Incomplete},
    };
    for (const CountCase& c : cases) {
        SCOPED_TRACE(c.name);
        MessageFramer unbounded;
        Status open = frameAll(unbounded, c.header);
        EXPECT_EQ(unbounded.fieldsNeeded(), c.fields);
        EXPECT_EQ(open, c.withLimit == Status::Complete ? Status::Complete : Status::Incomplete);
        MessageFramer bounded(limit);
        EXPECT_EQ(frameAll(bounded, c.header), c.withLimit);
    }
}

TEST(MessageFramer, GoesOnWhereItStoppedAndStartsAfreshAfterReset) {
    std::string message = WireMessage().i(4).i(2).i(42).i(201).s("Order rejected");
    MessageFramer framer;
    std::string first = message.substr(0, 9);
    EXPECT_EQ(frameAll(framer, first), Status::Incomplete);
    EXPECT_EQ(framer.leastLength(), 7u + 2u);   // scanned through "42"; "201" and the text still due
    std::string moved = message;   // the rest has come, at another address
    EXPECT_EQ(frameAll(framer, moved), Status::Complete);
    EXPECT_EQ(framer.length(), message.size());

    framer.reset();
    std::string next = WireMessage().i(9).i(1).i(5);
    EXPECT_EQ(frameAll(framer, next), Status::Complete);
    EXPECT_EQ(framer.length(), next.size());
}

}  // namespace
}  // namespace ordrelay
