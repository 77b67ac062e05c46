#include "supervisor/silence_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ordrelay {
namespace {

using V = SilenceWatch::Verdict;
using std::chrono::milliseconds;

// A timeline: at each time (ms after the start) either bytes arrive ('h')
// or the watch is checked ('c', with the verdict expected).
struct Step {
    int at;
    char what;
    V verdict = V::Fine;
};

TEST(SilenceWatch, Timelines) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"quiet for 3 s asks; 5 s more without a byte gives up",
         {{2999, 'c'}, {3000, 'c', V::Ask}, {3001, 'c'}, {7999, 'c'}, {8000, 'c', V::NotAnswering}}},
        {"a byte after the question answers it",
         {{3000, 'c', V::Ask}, {7000, 'h'}, {8000, 'c'}, {9999, 'c'}, {10000, 'c', V::Ask}}},
        {"traffic keeps it quiet",
         {{2000, 'h'}, {4000, 'h'}, {6000, 'h'}, {8999, 'c'}, {9000, 'c', V::Ask}}},
        {"a byte at the very moment of the question does not answer it",
         {{3000, 'c', V::Ask}, {3000, 'h'}, {8000, 'c', V::NotAnswering}}},
        {"a late check asks at once, then waits the full grace",
         {{60000, 'c', V::Ask}, {64999, 'c'}, {65000, 'c', V::NotAnswering}, {99000, 'c'}}},
    };
    for (const Case& c : cases) {
        SilenceWatch watch;
        const SilenceWatch::TimePoint start{};
        watch.Start(start);
        for (const Step& s : c.steps) {
            const auto now = start + milliseconds(s.at);
            if (s.what == 'h') {
                watch.Heard(now);
            } else {
                EXPECT_EQ(watch.Check(now), s.verdict) << c.name << " at " << s.at;
            }
        }
    }
}

TEST(SilenceWatch, NextCheckIsWhenSomethingIsDue) {
    SilenceWatch watch;
    const SilenceWatch::TimePoint t0{};
    EXPECT_EQ(watch.Check(t0 + milliseconds(99000)), V::Fine) << "not started";
    watch.Start(t0);
    EXPECT_TRUE(watch.Active());
    EXPECT_EQ(watch.NextCheck(), t0 + milliseconds(3000));
    watch.Heard(t0 + milliseconds(1000));
    EXPECT_EQ(watch.NextCheck(), t0 + milliseconds(4000));
    EXPECT_EQ(watch.Check(t0 + milliseconds(4000)), V::Ask);
    EXPECT_EQ(watch.NextCheck(), t0 + milliseconds(9000));
    watch.Stop();
    EXPECT_FALSE(watch.Active());
    EXPECT_EQ(watch.Check(t0 + milliseconds(20000)), V::Fine);
}

}  // namespace
}  // namespace ordrelay
