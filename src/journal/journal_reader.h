// `ordrelay journal [--since TIME] [--order ID] [--csv]`: reads the journal
// read-only (a running Ordrelay goes on writing meanwhile) and prints the
// matching entries, as aligned text lines or as CSV.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal_store.h"

namespace ordrelay {

// $XDG_DATA_HOME/Ordrelay/journal.sqlite3 (default ~/.local/share/...);
// empty when neither that nor a home folder is known.
std::string DefaultJournalPath();

struct JournalCommand {
    std::optional<std::int64_t> sinceUs;
    std::optional<int> orderId;
    bool alerts = false;  // the webhook alerts alone
    bool csv = false;
    std::string path;  // the journal to read (default: DefaultJournalPath())
};

// TIME for --since, in local time: "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]"
// (or with a "T"), "HH:MM[:SS]" (today), or an age such as "90s", "15m",
// "2h", "3d". Nothing for text that is none of these.
std::optional<std::int64_t> ParseJournalTime(std::string_view text, std::int64_t nowUs);

// The arguments after "journal". False with `error` set for bad usage.
bool ParseJournalArguments(const std::vector<std::string>& args, std::int64_t nowUs, JournalCommand& command,
                           std::string& error);
std::string JournalUsageText();

// One entry as a line of text (no newline); control characters are shown
// as \xNN so nothing from a script or TWS can drive the terminal.
std::string FormatJournalLine(const StoredEntry& stored);
std::string JournalCsvHeader();
// One entry as a CSV record (RFC 4180, no newline). A text field that a
// spreadsheet would take for a formula gets a leading apostrophe.
std::string FormatJournalCsv(const StoredEntry& stored);
// Local time "YYYY-MM-DD HH:MM:SS.uuuuuu".
std::string FormatJournalTime(std::int64_t timeUs);

// Runs the command; returns the exit status (0 done, 1 no journal or it cannot be read).
int RunJournalCommand(const JournalCommand& command, std::FILE* out, std::FILE* err);

}  // namespace ordrelay
