/*
 * Serves the journal command: ParseJournalArguments turns the command line into a JournalCommand,
 * reading --since through ParseJournalTime, and RunJournalCommand opens the file read-only, asks
 * the store for the matching entries and prints each as the query hands it over, as an aligned
 * text line or a CSV row. Times are read and printed in local time through mktime and localtime_r,
 * and control bytes in text fields are escaped in the text form.
 */
#include "journal/journal_reader.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace ordrelay {

namespace {

// Passed to openReadOnly as its busy timeout, in milliseconds.
constexpr int READ_BUSY_TIMEOUT_MS = 2000;

bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool readNumber(std::string_view s, long long& value) {
    // Twelve digits at most keep value*10 within long long; a sign, a blank or an empty text is
    // refused.
    if (!allDigits(s) || s.size() > 12) return false;
    value = 0;
    for (char c : s) value = value * 10 + (c - '0');
    return true;
}

// "HH:MM" or "HH:MM:SS" into `tm`.
bool readClock(std::string_view s, std::tm& tm) {
    long long h = 0, m = 0, sec = 0;
    // Only the fixed widths HH:MM and HH:MM:SS are accepted, so 9:30 without its leading zero
    // fails.
    if (s.size() == 5 && s[2] == ':') {
        if (!readNumber(s.substr(0, 2), h) || !readNumber(s.substr(3, 2), m)) return false;
    } else if (s.size() == 8 && s[2] == ':' && s[5] == ':') {
        if (!readNumber(s.substr(0, 2), h) || !readNumber(s.substr(3, 2), m) || !readNumber(s.substr(6, 2), sec))
            return false;
    } else {
        return false;
    }
    // A second of 60 is let through; mktime carries it into the next minute.
    if (h > 23 || m > 59 || sec > 60) return false;
    tm.tm_hour = static_cast<int>(h);
    tm.tm_min = static_cast<int>(m);
    tm.tm_sec = static_cast<int>(sec);
    return true;
}

bool readDate(std::string_view s, std::tm& tm) {
    long long y = 0, mo = 0, d = 0;
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!readNumber(s.substr(0, 4), y) || !readNumber(s.substr(5, 2), mo) || !readNumber(s.substr(8, 2), d))
        return false;
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(mo - 1);
    tm.tm_mday = static_cast<int>(d);
    return true;
}

std::optional<std::int64_t> localToUs(std::tm tm) {
    // -1 lets mktime decide from the date itself whether daylight saving time applies, so summer
    // and winter dates each get their own offset.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(t) * 1000000;
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    static const char* HEX = "0123456789abcdef";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Control bytes and DEL are shown as \x and two hex digits, so a newline inside a field
        // cannot split an entry's line: byte 10 becomes \x0a.
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

bool looksNumeric(std::string_view s) {
    char* end = nullptr;
    const std::string copy(s);
    errno = 0;
    // The text counts as numeric only when strtod consumes all of it: "-5" does, "-5x" and "-cmd"
    // do not.
    std::strtod(copy.c_str(), &end);
    return !copy.empty() && end && *end == '\0';
}

std::string csvField(std::string_view text, bool textField) {
    std::string value(text);
    if (textField && !value.empty()) {
        const char c = value[0];
        // A leading =, +, @, tab, CR, or a minus that does not begin a number gets an apostrophe,
        // so a spreadsheet shows the field as text instead of evaluating it; "-5" stays as it is.
        if (c == '=' || c == '+' || c == '@' || c == '\t' || c == '\r' || (c == '-' && !looksNumeric(value)))
            value.insert(value.begin(), '\'');
    }
    // A field with a comma, quote or line break is wrapped in quotes with inner quotes doubled:
    // a"b becomes "a""b".
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string out = "\"";
    for (char c : value) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string DefaultJournalPath() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // Each source counts only when it is an absolute path: XDG_DATA_HOME first, then HOME, then
    // the current user's password entry; with none the result is empty, which RunJournalCommand
    // reports as having no home folder.
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/Ordrelay/journal.sqlite3";
    const char* home = std::getenv("HOME");
    std::string homeDir = (home && home[0] == '/') ? home : "";
    if (homeDir.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') homeDir = pw->pw_dir;
    }
    if (homeDir.empty()) return {};
    return homeDir + "/.local/share/Ordrelay/journal.sqlite3";
}

std::optional<std::int64_t> ParseJournalTime(std::string_view text, std::int64_t nowUs) {
    // An age is a count followed by s, m, h or d: "15m" gives 900 seconds, so nowUs minus
    // 900000000. An all-digit text such as "1200" also reaches the switch, with '0' as its unit,
    // and gives no time instead of trying the date forms.
    if (text.size() >= 2) {
        const char unit = text.back();
        long long n = 0;
        if (readNumber(text.substr(0, text.size() - 1), n)) {
            long long seconds = 0;
            switch (unit) {
                case 's': seconds = n; break;
                case 'm': seconds = n * 60; break;
                case 'h': seconds = n * 3600; break;
                case 'd': seconds = n * 86400; break;
                default: return std::nullopt;
            }
            return nowUs - seconds * 1000000;
        }
    }
    const std::time_t now = static_cast<std::time_t>(nowUs / 1000000);
    std::tm tm{};
    // tm starts as today's local date and time, so a bare clock means that time today, and a date
    // keeps today's clock fields until they are set.
    localtime_r(&now, &tm);
    if (readClock(text, tm)) return localToUs(tm);
    if (readDate(text.substr(0, std::min<std::size_t>(10, text.size())), tm)) {
        // A bare date means its local midnight; a longer text needs a blank or T right after the
        // date and then a clock, so a trailing blank alone fails.
        if (text.size() == 10) {
            tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
            return localToUs(tm);
        }
        if (text[10] == ' ' || text[10] == 'T') {
            if (readClock(text.substr(11), tm)) return localToUs(tm);
        }
    }
    return std::nullopt;
}

std::string JournalUsageText() {
    return "Usage: ordrelay journal [--since TIME] [--order ID] [--alerts] [--csv] [--file PATH]\n"
           "Prints the journal's entries, oldest first, without disturbing a running Ordrelay.\n"
           "\n"
           "  --since TIME  entries from TIME on: YYYY-MM-DD, \"YYYY-MM-DD HH:MM[:SS]\", HH:MM[:SS] (today),\n"
           "                or an age such as 90s, 15m, 2h, 3d\n"
           "  --order ID    entries about one order id\n"
           "  --alerts      the webhook alerts the gateway accepted or refused, with why\n"
           "  --csv         comma-separated values with a header line\n"
           "  --file PATH   another journal file (default $XDG_DATA_HOME/Ordrelay/journal.sqlite3)\n";
}

bool ParseJournalArguments(const std::vector<std::string>& args, std::int64_t nowUs, JournalCommand& command,
                           std::string& error) {
    // Reset first so only the options of this call count; a repeated option keeps its last value.
    command = JournalCommand();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Takes the next argument as the option's value and advances the loop past it; at the end
        // of the list it sets the error instead.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = "option '" + arg + "' needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (arg == "--csv") {
            command.csv = true;
        } else if (arg == "--alerts") {
            command.alerts = true;
        } else if (arg == "--since") {
            if (!value(v)) return false;
            command.sinceUs = ParseJournalTime(v, nowUs);
            if (!command.sinceUs) {
                error = "cannot read the time '" + v + "'";
                return false;
            }
        } else if (arg == "--order") {
            if (!value(v)) return false;
            long long id = 0;
            // A leading minus is split off because readNumber takes digits only: "-7" reads 7 and
            // becomes -7, while "-" alone fails.
            const bool negative = !v.empty() && v[0] == '-';
            if (!readNumber(negative ? std::string_view(v).substr(1) : std::string_view(v), id) || id > INT_MAX) {
                error = "cannot read the order id '" + v + "'";
                return false;
            }
            command.orderId = static_cast<int>(negative ? -id : id);
        } else if (arg == "--file") {
            if (!value(command.path)) return false;
        } else {
            error = "unknown argument '" + arg + "'";
            return false;
        }
    }
    return true;
}

std::string FormatJournalTime(std::int64_t timeUs) {
    std::int64_t seconds = timeUs / 1000000;
    std::int64_t micros = timeUs % 1000000;
    // Division truncates toward zero, so a time before 1970 needs a borrow: -1 gives seconds 0 and
    // micros -1, corrected to second -1 and .999999.
    if (micros < 0) {
        micros += 1000000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[48];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(text + n, sizeof text - n, ".%06lld", static_cast<long long>(micros));
    return text;
}

std::string FormatJournalLine(const StoredEntry& stored) {
    const JournalEntry& e = stored.entry;
    std::string line = FormatJournalTime(e.timeUs);
    char head[64];
    // The kind is left-aligned in 10 columns and the order id right-aligned in 8, "-" when there
    // is none, so the columns line up.
    std::snprintf(head, sizeof head, "  %-10s %8s  ", EntryKindText(e.kind),
                  e.orderId ? std::to_string(*e.orderId).c_str() : "-");
    line += head;
    line += escapeControls(e.name);
    if (!e.detail.empty()) {
        line += ' ';
        line += escapeControls(e.detail);
    }
    if (!e.outcome.empty()) {
        line += " => ";
        line += escapeControls(e.outcome);
    }
    if (!e.caller.empty() || e.pid) {
        line += "  [";
        line += escapeControls(e.caller);
        // The bracket holds the caller, the pid, or both: "[pid 42]" when only the pid is known.
        if (e.pid) line += (e.caller.empty() ? "pid " : " pid ") + std::to_string(*e.pid);
        line += ']';
    }
    return line;
}

std::string JournalCsvHeader() { return "time,kind,order_id,name,detail,outcome,caller,pid"; }

std::string FormatJournalCsv(const StoredEntry& stored) {
    const JournalEntry& e = stored.entry;
    std::string line = FormatJournalTime(e.timeUs);
    line += ',';
    line += EntryKindText(e.kind);
    line += ',';
    // An absent order id or pid leaves its column empty; the time and kind are written without
    // quoting.
    if (e.orderId) line += std::to_string(*e.orderId);
    line += ',';
    line += csvField(e.name, true);
    line += ',';
    line += csvField(e.detail, true);
    line += ',';
    line += csvField(e.outcome, true);
    line += ',';
    line += csvField(e.caller, true);
    line += ',';
    if (e.pid) line += std::to_string(*e.pid);
    return line;
}

int RunJournalCommand(const JournalCommand& command, std::FILE* out, std::FILE* err) {
    const std::string path = command.path.empty() ? DefaultJournalPath() : command.path;
    if (path.empty()) {
        std::fputs("ordrelay journal: no home folder, so no journal\n", err);
        return 1;
    }
    // Checked before opening so a missing file gets its own message.
    if (::access(path.c_str(), F_OK) != 0) {
        std::fprintf(err, "ordrelay journal: there is no journal at %s\n", path.c_str());
        return 1;
    }
    JournalStore store;
    const JournalStore::OpenOutcome opened = store.openReadOnly(path, READ_BUSY_TIMEOUT_MS);
    if (opened.status != JournalStore::OpenStatus::Ok) {
        // A journal of a newer format is named as such; any other failure shows the SQLite
        // message.
        const std::string why = opened.status == JournalStore::OpenStatus::Newer
                                    ? std::string("written by a newer version of Ordrelay")
                                    : opened.sqlite.message;
        std::fprintf(err, "ordrelay journal: cannot read %s (%s)\n", path.c_str(), why.c_str());
        return 1;
    }
    JournalQuery query;
    query.sinceUs = command.sinceUs;
    query.orderId = command.orderId;
    // --alerts narrows the query to alert entries and combines with --since and --order.
    if (command.alerts) query.kind = EntryKind::Alert;
    auto print = [out](std::string line) {
        line += '\n';
        return std::fwrite(line.data(), 1, line.size(), out) == line.size();
    };
    if (command.csv) print(JournalCsvHeader());
    bool outputFailed = false;
    const SqliteResult r = store.query(query, [&](const StoredEntry& stored) {
        if (!print(command.csv ? FormatJournalCsv(stored) : FormatJournalLine(stored))) {
            outputFailed = true;  // a closed pipe (| head): stop quietly
            return false;
        }
        return true;
    });
    // A failed write ends with 0 and no message; only a read failure not caused by the output
    // returns 1.
    if (!r.ok() && !outputFailed) {
        std::fprintf(err, "ordrelay journal: reading %s failed (%s)\n", path.c_str(), r.message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace ordrelay
