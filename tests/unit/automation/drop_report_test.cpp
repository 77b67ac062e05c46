#include "automation/drop_report.h"

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

TEST(DropReport, TheFirstDropAtOnceThenAtMostOnceAMinuteWithTheCountSince) {
    using namespace std::chrono_literals;
    DropReport drops;
    const auto t0 = DropReport::Clock::time_point{} + 1h;
    EXPECT_EQ(drops.take(t0), 0u);  // nothing dropped, no line

    EXPECT_EQ(drops.noteDropped(t0), t0);
    EXPECT_EQ(drops.take(t0), 1u);

    // Drops within the minute wait for its end, and are told together.
    EXPECT_EQ(drops.noteDropped(t0 + 1s), t0 + 60s);
    EXPECT_EQ(drops.noteDropped(t0 + 2s), t0 + 60s);
    EXPECT_EQ(drops.take(t0 + 59s), 0u);
    EXPECT_EQ(drops.take(t0 + 60s), 2u);

    // A drop long after the last line is told at once.
    EXPECT_EQ(drops.noteDropped(t0 + 10min), t0 + 10min);
    EXPECT_EQ(drops.take(t0 + 10min), 1u);
    EXPECT_EQ(drops.total(), 4u);
}

}  // namespace
}  // namespace ordrelay
