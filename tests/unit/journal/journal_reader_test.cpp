/*
 * Checks the journal's reading side. It covers the parsing of --since forms against a given "now"
 * and the option parser. It also covers the text and CSV line formats, which must neither pass
 * control characters to a terminal nor let a cell start a spreadsheet formula. Last, a command
 * runs against a real store file that must come out unchanged. Times are microseconds since the
 * epoch, built from local calendar fields.
 */
#include "journal/journal_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>

#include "journal/journal_store.h"
#include "support/temp_folder.h"

namespace ordrelay {
namespace {

using ::testing::HasSubstr;
using testing::TempFolder;

// mktime reads the fields as local time, and tm_isdst = -1 lets it decide daylight saving. The
// seconds are then scaled to microseconds.
std::int64_t localUs(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm)) * 1000000;
}

TEST(JournalTime, FormsOfSince) {
    // "Now" is 14:30 on 2024-05-01 plus 123 µs, so relative forms can be seen keeping the
    // microseconds.
    const std::int64_t now = localUs(2024, 5, 1, 14, 30, 0) + 123;
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {"2024-04-30", localUs(2024, 4, 30, 0, 0, 0)},
        {"2024-04-30 09:15", localUs(2024, 4, 30, 9, 15, 0)},
        {"2024-04-30T09:15:07", localUs(2024, 4, 30, 9, 15, 7)},
        {"09:15", localUs(2024, 5, 1, 9, 15, 0)},
        {"09:15:30", localUs(2024, 5, 1, 9, 15, 30)},
        {"90s", now - 90 * 1000000LL},
        {"15m", now - 900 * 1000000LL},
        {"2h", now - 7200 * 1000000LL},
        {"3d", now - 3 * 86400 * 1000000LL},
        {"", std::nullopt},
        {"25:00", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-04-30 9:15", std::nullopt},
        {"5x", std::nullopt},
        {"h", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseJournalTime(c.text, now), c.expected) << c.text;
}

TEST(JournalArguments, OptionsAndTheirMistakes) {
    JournalCommand command;
    std::string error;
    // Now is 10 h, so "1h" gives 9 h.
    ASSERT_TRUE(ParseJournalArguments({"--order", "1234", "--csv", "--since", "1h"}, 3600000000LL * 10, command,
                                      error));
    EXPECT_EQ(command.orderId, 1234);
    EXPECT_TRUE(command.csv);
    EXPECT_EQ(command.sinceUs, 3600000000LL * 9);
    EXPECT_FALSE(command.alerts);
    // The same command is reused, and --alerts sets its flag.
    ASSERT_TRUE(ParseJournalArguments({"--alerts"}, 0, command, error));
    EXPECT_TRUE(command.alerts);
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--order"}, {"--order", "12a"}, {"--since", "later"}, {"--verbose"}, {"1234"}}) {
        EXPECT_FALSE(ParseJournalArguments(bad, 0, command, error)) << bad[0];
        EXPECT_FALSE(error.empty());
    }
}

TEST(JournalFormat, NothingFromOutsideDrivesTheTerminalOrTheSpreadsheet) {
    StoredEntry s;
    s.entry.timeUs = localUs(2024, 5, 1, 14, 5, 9) + 42;
    s.entry.kind = EntryKind::Call;
    s.entry.orderId = 1234;
    s.entry.name = "PlaceOrder";
    s.entry.detail = "Ticker=\"IBM\x1b[2J\"";
    s.entry.outcome = "1234";
    s.entry.caller = ":1.42";
    s.entry.pid = 777;
    // The text line shows the time to the microsecond, the kind, the order id right-aligned, then
    // name and detail, "=> outcome" and "[caller pid N]". The ESC byte is written as the four
    // characters \x1b.
    EXPECT_EQ(FormatJournalLine(s),
              "2024-05-01 14:05:09.000042  call           1234  PlaceOrder Ticker=\"IBM\\x1b[2J\" => 1234  "
              "[:1.42 pid 777]");

    s.entry.kind = EntryKind::Tws;
    s.entry.orderId.reset();
    s.entry.name = "error";
    s.entry.detail = "=HYPERLINK(\"x\"),\nsecond line";
    s.entry.outcome = "-12.5";
    s.entry.caller.clear();
    s.entry.pid.reset();
    // A CSV field holding a quote, comma or newline is quoted with its quotes doubled. A leading
    // "=" gets an apostrophe, and empty order, caller and pid give empty fields.
    EXPECT_EQ(FormatJournalCsv(s),
              "2024-05-01 14:05:09.000042,tws,,error,\"'=HYPERLINK(\"\"x\"\"),\nsecond line\",-12.5,,");
    s.entry.outcome = "-cmd";
    // "-12.5" above stays as a number, while "-cmd" is prefixed like a formula.
    EXPECT_THAT(FormatJournalCsv(s), ::testing::EndsWith(",'-cmd,,"));
}

TEST(JournalCommandRun, PrintsTheMatchingEntriesAndTouchesNothing) {
    TempFolder dir;
    const std::string path = dir.file("journal.sqlite3");
    {
        JournalStore store;
        ASSERT_EQ(store.openForWriting(path, 100).status, JournalStore::OpenStatus::Ok);
        JournalEntry a;
        a.timeUs = 1000;
        a.kind = EntryKind::Request;
        a.orderId = 5;
        a.name = "placeOrder";
        JournalEntry b = a;
        b.timeUs = 2000;
        b.orderId = 6;
        ASSERT_TRUE(store.append({a, b}, {}, 6).ok());
    }
    struct stat before {};
    ::stat(path.c_str(), &before);

    auto run = [&](JournalCommand command) {
        command.path = path;
        char* text = nullptr;
        std::size_t size = 0;
        // open_memstream collects the output into a heap buffer. The buffer is complete only after
        // fclose and must then be freed with free.
        std::FILE* out = open_memstream(&text, &size);
        const int status = RunJournalCommand(command, out, stderr);
        std::fclose(out);
        std::string result(text, size);
        std::free(text);
        EXPECT_EQ(status, 0);
        return result;
    };
    JournalCommand byOrder;
    byOrder.orderId = 6;
    byOrder.csv = true;
    // CSV output starts with a header row, and only the entry of order 6 matches.
    EXPECT_EQ(run(byOrder), "time,kind,order_id,name,detail,outcome,caller,pid\n" + FormatJournalTime(2000) +
                                ",request,6,placeOrder,,,,\n");
    JournalCommand since;
    since.sinceUs = 1500;
    // Since 1500 keeps only the entry at 2000. With no detail, outcome, caller or pid, the line
    // ends right after the name.
    EXPECT_EQ(run(since), FormatJournalTime(2000) + "  request           6  placeOrder\n");
    const std::string all = run({});
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2);

    struct stat after {};
    ::stat(path.c_str(), &after);
    // Reading must leave the file's modification time and size as they were.
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(before.st_size, after.st_size);

    JournalCommand missing;
    missing.path = dir.file("none.sqlite3");
    std::FILE* devnull = std::fopen("/dev/null", "w");
    // A journal that does not exist gives status 1 and is not created by the attempt.
    EXPECT_EQ(RunJournalCommand(missing, devnull, devnull), 1);
    std::fclose(devnull);
    EXPECT_FALSE(std::filesystem::exists(missing.path));
}

}  // namespace
}  // namespace ordrelay
