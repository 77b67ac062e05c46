// Counts what a front had to drop (signals a slow bus would not take) and
// says when to tell the log: the first drop at once, then at most once a
// minute while drops go on, each time with the count since the last line.
#pragma once

#include <chrono>
#include <cstdint>

namespace ordrelay {

class DropReport {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds INTERVAL{60};

    // A drop at `now`; returns when the line that tells it is due.
    Clock::time_point noteDropped(Clock::time_point now) {
        ++unreported_;
        ++total_;
        if (!reported_) return now;
        const Clock::time_point due = last_ + INTERVAL;
        return due > now ? due : now;
    }
    // The count the line due at `now` tells (0: no line is due).
    std::uint64_t take(Clock::time_point now) {
        if (unreported_ == 0 || (reported_ && now < last_ + INTERVAL)) return 0;
        const std::uint64_t count = unreported_;
        unreported_ = 0;
        reported_ = true;
        last_ = now;
        return count;
    }
    std::uint64_t total() const { return total_; }

private:
    std::uint64_t unreported_ = 0;
    std::uint64_t total_ = 0;
    bool reported_ = false;
    Clock::time_point last_{};
};

}  // namespace ordrelay
