// Read-only automation calls, counted instead of kept one by one: a script
// that polls GetStatus a hundred times a second would otherwise write an
// entry each time. One count per caller, method and minute of the clock,
// handed out as one `reads` entry when its minute is over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "journal/journal_entry.h"

namespace ordrelay {

class ReadCounts {
public:
    static constexpr std::int64_t MINUTE_US = 60LL * 1000000;
    // Distinct callers and methods counted in one minute at most; past it
    // the minute's counts are handed out early, so memory stays bounded.
    static constexpr std::size_t MAX_KEYS = 4096;

    // One call at `timeUs`.
    void add(std::int64_t timeUs, std::string_view method, std::string_view caller, std::optional<int> pid);
    // Entries for the counts whose minute ended before `nowUs`.
    std::vector<JournalEntry> takeEnded(std::int64_t nowUs);
    // Entries for every count, the current minute's too (on the way out).
    std::vector<JournalEntry> takeAll();
    bool empty() const { return counts_.empty() && ended_.empty(); }

private:
    using Key = std::tuple<std::string, std::optional<int>, std::string>;  // caller, pid, method

    // The current minute's counts become entries.
    void closeMinute();

    std::int64_t minute_ = 0;  // start of the minute being counted
    std::map<Key, std::uint64_t> counts_;
    std::vector<JournalEntry> ended_;
};

}  // namespace ordrelay
