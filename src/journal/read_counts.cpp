/*
 * Counts calls per (caller, pid, method) in a map for one minute at a time; add, takeEnded and
 * takeAll close that minute into one Reads entry per key, stamped with the minute's start and in
 * key order.
 */
#include "journal/read_counts.h"

#include <utility>

#include "journal/journal_format.h"

namespace ordrelay {

namespace {

std::int64_t minuteOf(std::int64_t timeUs) {
    // Division truncates toward zero, so -30000000 gives 0, above the time, and the next line
    // moves it back to -60000000.
    const std::int64_t m = timeUs / ReadCounts::MINUTE_US * ReadCounts::MINUTE_US;
    return m > timeUs ? m - ReadCounts::MINUTE_US : m;  // before 1970: round down too
}

}  // namespace

void ReadCounts::add(std::int64_t timeUs, std::string_view method, std::string_view caller, std::optional<int> pid) {
    const std::int64_t minute = minuteOf(timeUs);
    // A clock set back counts on in the minute at hand.
    if (!counts_.empty() && minute > minute_) closeMinute();
    if (counts_.empty()) minute_ = minute;
    // Closing early keeps minute_, so the same minute may later hand out a second entry for a key.
    if (counts_.size() >= MAX_KEYS) {
        const std::int64_t keep = minute_;
        closeMinute();
        minute_ = keep;
    }
    ++counts_[Key(std::string(caller), pid, std::string(method))];
}

void ReadCounts::closeMinute() {
    for (const auto& [key, calls] : counts_) {
        JournalEntry e;
        e.timeUs = minute_;
        e.kind = EntryKind::Reads;
        e.caller = std::get<0>(key);
        e.pid = std::get<1>(key);
        e.name = std::get<2>(key);
        FieldText f;
        f.number("calls", static_cast<long long>(calls));
        e.detail = f.take();
        ended_.push_back(std::move(e));
    }
    counts_.clear();
}

std::vector<JournalEntry> ReadCounts::takeEnded(std::int64_t nowUs) {
    // Closes the current minute only once nowUs falls in a later minute.
    if (!counts_.empty() && minuteOf(nowUs) > minute_) closeMinute();
    return std::exchange(ended_, {});
}

std::vector<JournalEntry> ReadCounts::takeAll() {
    closeMinute();
    return std::exchange(ended_, {});
}

}  // namespace ordrelay
