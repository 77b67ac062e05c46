// The journal's entries of "Settings" beside Journal and JournalDays: whether
// read-only calls are kept one by one, and the size bound of the file.
// Out-of-range values read as the default, so a hand-edited file cannot
// switch the bound off by mistake.
#pragma once

#include <cstdint>

#include "desk/settings.h"

namespace ordrelay {

namespace journal_settings {
inline constexpr const char* JOURNAL_READS = "JournalReads";  // 1: one entry per read-only call (default 0: counts)
inline constexpr const char* MAX_MB = "JournalMaxMB";         // past it the oldest days go; 0: no bound
inline constexpr int DEFAULT_MAX_MB = 2048;
}  // namespace journal_settings

inline bool ReadJournalKeepsEveryRead(const Settings& settings) {
    return settings.readInt(settings_keys::SECTION, journal_settings::JOURNAL_READS, 0) == 1;
}

// The bound in bytes; 0 for none.
inline std::int64_t ReadJournalMaxBytes(const Settings& settings) {
    int mb = settings.readInt(settings_keys::SECTION, journal_settings::MAX_MB, journal_settings::DEFAULT_MAX_MB);
    if (mb < 0) mb = journal_settings::DEFAULT_MAX_MB;
    return static_cast<std::int64_t>(mb) * 1024 * 1024;
}

}  // namespace ordrelay
