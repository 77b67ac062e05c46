#include "journal/read_counts.h"

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

constexpr std::int64_t MINUTE = ReadCounts::MINUTE_US;
// The start of a minute of 2025.
constexpr std::int64_t M = 1750000000LL * 1000000 / MINUTE * MINUTE;

struct Seen {
    std::int64_t time;
    std::string caller;
    std::optional<int> pid;
    std::string name, detail, outcome;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<JournalEntry>& entries) {
    std::vector<Seen> out;
    for (const JournalEntry& e : entries) {
        EXPECT_EQ(e.kind, EntryKind::Reads);
        EXPECT_FALSE(e.orderId);
        out.push_back({e.timeUs, e.caller, e.pid, e.name, e.detail, e.outcome});
    }
    return out;
}

TEST(ReadCounts, OneEntryPerCallerMethodAndMinuteOnceTheMinuteIsOver) {
    ReadCounts counts;
    counts.add(M + 1, "GetStatus", ":1.7", 42);
    counts.add(M + 2, "IsConnected", ":1.7", 42);
    counts.add(M + 3, "GetStatus", ":1.7", 42);
    counts.add(M + 4, "GetStatus", ":1.9", std::nullopt);
    EXPECT_TRUE(counts.takeEnded(M + MINUTE - 1).empty());  // the minute is not over
    EXPECT_FALSE(counts.empty());

    EXPECT_EQ(seen(counts.takeEnded(M + MINUTE)),
              (std::vector<Seen>{{M, ":1.7", 42, "GetStatus", "calls=2", ""},
                                 {M, ":1.7", 42, "IsConnected", "calls=1", ""},
                                 {M, ":1.9", std::nullopt, "GetStatus", "calls=1", ""}}));
    EXPECT_TRUE(counts.empty());
    EXPECT_TRUE(counts.takeEnded(M + 10 * MINUTE).empty());
}

TEST(ReadCounts, ACallInANewMinuteClosesTheLastAndAClockSetBackCountsOn) {
    ReadCounts counts;
    counts.add(M + 5, "GetStatus", ":1.7", 42);
    counts.add(M + MINUTE + 5, "GetStatus", ":1.7", 42);
    counts.add(M + 7, "GetStatus", ":1.7", 42);  // the clock went back: still the minute at hand
    counts.add(M + 2 * MINUTE - 1, "GetStatus", ":1.7", 42);
    // The first minute is handed out even before the clock is asked.
    EXPECT_EQ(seen(counts.takeEnded(M + MINUTE + 10)),
              (std::vector<Seen>{{M, ":1.7", 42, "GetStatus", "calls=1", ""}}));
    // On the way out the minute at hand goes too.
    EXPECT_EQ(seen(counts.takeAll()),
              (std::vector<Seen>{{M + MINUTE, ":1.7", 42, "GetStatus", "calls=3", ""}}));
    EXPECT_TRUE(counts.empty());
}

TEST(ReadCounts, ManyCallersInAMinuteAreHandedOutEarlyNotHeld) {
    ReadCounts counts;
    for (std::size_t i = 0; i <= ReadCounts::MAX_KEYS; ++i)
        counts.add(M + 1, "IsConnected", ":1." + std::to_string(i), std::nullopt);
    // The first MAX_KEYS callers went out as their own entries; the last is still counted.
    const auto early = counts.takeEnded(M + 2);
    EXPECT_EQ(early.size(), ReadCounts::MAX_KEYS);
    EXPECT_EQ(counts.takeAll().size(), 1u);
}

}  // namespace
}  // namespace ordrelay
