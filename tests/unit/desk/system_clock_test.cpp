/*
 * Checks that timeText has a loose HH:MM:SS shape and that localeTimeText is not empty.
 */
#include "desk/system_clock.h"

#include <regex>

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

TEST(SystemClock, TimeTexts) {
    SystemClock clock;
    EXPECT_TRUE(std::regex_match(clock.timeText(), std::regex("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]")))
        << clock.timeText();
    EXPECT_FALSE(clock.localeTimeText().empty());
}

}  // namespace
}  // namespace ordrelay
