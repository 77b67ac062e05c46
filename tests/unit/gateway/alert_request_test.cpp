/*
 * Checks alert intake in steps. ParseAlertTime reads the time forms that charts send into whole
 * epoch seconds. ParseAlert turns a JSON body into an AlertRequest or an error text. CheckAlert
 * then judges the fields against a symbol map, the current time and an allowed skew, and returns
 * an empty reason on acceptance. AlertKeyStore keeps keys per token in a file, so a repeated key
 * returns the first request's stored digest and answer until purge drops entries older than
 * KEEP_SECONDS.
 */
#include "gateway/alert_request.h"

#include <gtest/gtest.h>

#include "gateway/alert_key_store.h"
#include "support/temp_folder.h"

namespace ordrelay {
namespace {

// NOW is 200 s after the instant that every accepted time case below parses to, and CheckAlert
// measures skew from it.
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1797500000));

TEST(AlertRequestTest, TimesInTheFormsChartsSend) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t seconds;
    };
    // Every accepted form names the same second. A fraction or a millisecond count is cut to whole
    // seconds, a blank may stand for the T, and only a zero UTC offset is taken. An offset of
    // +02:00, month 13, a word and empty text all fail.
    for (const Case& c : {Case{"2026-12-17T09:30:00Z", true, 1797499800},
                          Case{"2026-12-17T09:30:00.123Z", true, 1797499800},
                          Case{"2026-12-17 09:30:00", true, 1797499800},
                          Case{"2026-12-17T09:30:00+00:00", true, 1797499800},
                          Case{"1797499800", true, 1797499800},
                          Case{"1797499800123", true, 1797499800},
                          Case{"2026-12-17T09:30:00+02:00", false, 0},
                          Case{"2026-13-17T09:30:00Z", false, 0},
                          Case{"yesterday", false, 0},
                          Case{"", false, 0}}) {
        std::int64_t s = 0;
        EXPECT_EQ(ParseAlertTime(c.text, s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
}

TEST(AlertRequestTest, ChecksEachFieldWithAReason) {
    const std::map<std::string, std::string> symbols{{"ES1!", "ES-GLOBEX-FUT-USD-202703"}};
    struct Case {
        const char* body;
        const char* reason;  // empty: accepted
        const char* instrument;
    };
    // With NOW and a 60 s window, 1797499950 is 50 s off and passes, while 1797499900 is 100 s off
    // and fails. A ticker found in the map resolves to its mapped instrument. IBM and a full
    // instrument text pass unchanged, while NQ1!, which is missing from the map, is refused.
    // Action and type are read without regard to case, close needs no quantity, and LMT needs a
    // limit.
    for (const Case& c : {
             Case{R"({"key":"k","time":"1797500000","action":"buy","ticker":"ES1!","quantity":"2"})", "",
                  "ES-GLOBEX-FUT-USD-202703"},
             Case{R"({"key":"k","time":1797499950,"action":"SELL","ticker":"IBM","quantity":1,"type":"lmt","limit":"95.5"})",
                  "", "IBM"},
             Case{R"({"key":"k","time":"1797500000","action":"close","ticker":"EUR.USD-IDEALPRO-CASH"})", "",
                  "EUR.USD-IDEALPRO-CASH"},
             Case{R"({"time":"1797500000","action":"buy","ticker":"IBM","quantity":1})", "\"key\" is missing", ""},
             Case{R"({"key":"k","action":"buy","ticker":"IBM","quantity":1})", "\"time\" is missing", ""},
             Case{R"({"key":"k","time":"1797499900","action":"buy","ticker":"IBM","quantity":1})",
                  "\"time\" is 100 s off", ""},
             Case{R"({"key":"k","time":"4052-12-17T08:30:00Z","action":"buy","ticker":"IBM","quantity":1})",
                  "s off this machine's clock", ""},
             Case{R"({"key":"k","time":"1797500000","action":"short","ticker":"IBM","quantity":1})",
                  "\"action\" is one of", ""},
             Case{R"({"key":"k","time":"1797500000","action":"buy","ticker":"NQ1!","quantity":1})",
                  "unknown symbol \"NQ1!\": not in [AlertSymbols]", ""},
             Case{R"({"key":"k","time":"1797500000","action":"buy","ticker":"IBM"})", "\"quantity\" must be", ""},
             Case{R"({"key":"k","time":"1797500000","action":"buy","ticker":"IBM","quantity":1,"type":"LMT"})",
                  "needs \"limit\"", ""},
             Case{R"({"key":"k","time":"1797500000","action":"buy","ticker":"IBM","quantity":1,"type":"TRAIL"})",
                  "\"type\" is one of", ""},
         }) {
        AlertRequest alert;
        std::string error;
        // Every body here must parse, even one missing its key or time, because these cases
        // exercise CheckAlert's reasons and not the JSON shape.
        ASSERT_TRUE(ParseAlert(c.body, alert, error)) << c.body << ": " << error;
        const std::string reason = CheckAlert(alert, symbols, NOW, std::chrono::seconds(60));
        // An empty expected reason means acceptance, shown by an empty result and the resolved
        // instrument. Otherwise the expected text need only appear somewhere inside the reason.
        if (*c.reason == '\0') {
            EXPECT_EQ(reason, "") << c.body;
            EXPECT_EQ(alert.instrument, c.instrument);
        } else {
            EXPECT_NE(reason.find(c.reason), std::string::npos) << c.body << " -> " << reason;
        }
    }
}

TEST(AlertRequestTest, BodiesThatAreNotAlerts) {
    // None of these bodies parses as an alert. They are non-JSON, a non-object, or carry a field
    // of the wrong type or value: a nested key, a fractional or negative quantity, or a word for
    // the limit or the time. Each failure must also produce an error text.
    for (const char* body : {"", "not json", "[]", R"({"key": {"a":1}})", R"({"quantity": 1.5})",
                             R"({"quantity": "-3"})", R"({"limit": "cheap"})", R"({"time": "soon"})"}) {
        AlertRequest alert;
        std::string error;
        EXPECT_FALSE(ParseAlert(body, alert, error)) << body;
        EXPECT_FALSE(error.empty());
    }
}

TEST(AlertKeyStoreTest, AKeyIsReservedOnceAndRemembersItsAnswerAcrossOpens) {
    testing::TempFolder dir;
    const std::string path = dir.file("data/alert-keys.sqlite3");
    std::int64_t now = 1797500000;
    {
        // This store goes out of scope at the end of the block, so the store opened below sees
        // only what reached the file.
        AlertKeyStore store;
        std::string error;
        ASSERT_TRUE(store.open(path, now, &error)) << error;
        AlertKeyStore::Entry e;
        // Reservations are keyed by token and key together. The same key under another token is
        // new. A repeat under the same token returns Exists along with the first body digest, not
        // yet done.
        EXPECT_EQ(store.reserve("hook", "k1", "d1", now, e, &error), AlertKeyStore::Reserve::Reserved);
        EXPECT_EQ(store.reserve("other", "k1", "d9", now, e, &error), AlertKeyStore::Reserve::Reserved)
            << "keys are per token";
        ASSERT_EQ(store.reserve("hook", "k1", "d2", now, e, &error), AlertKeyStore::Reserve::Exists);
        EXPECT_EQ(e.bodyDigest, "d1");
        EXPECT_FALSE(e.done);
        EXPECT_TRUE(store.complete("hook", "k1", 200, R"({"result":"ok"})"));
        // A key containing quotes, semicolons and SQL words is kept as plain text, and its reserve
        // and release both still work.
        EXPECT_EQ(store.reserve("hook", "k2'); DROP TABLE alert_keys; --", "d", now, e, &error),
                  AlertKeyStore::Reserve::Reserved);
        EXPECT_TRUE(store.release("hook", "k2'); DROP TABLE alert_keys; --"));
    }
    AlertKeyStore again;
    // Reopened an hour later, the store still holds hook/k1's completed status and answer, and the
    // released key can be reserved afresh.
    ASSERT_TRUE(again.open(path, now + 3600, nullptr));
    AlertKeyStore::Entry e;
    ASSERT_EQ(again.reserve("hook", "k1", "d1", now, e, nullptr), AlertKeyStore::Reserve::Exists);
    EXPECT_TRUE(e.done);
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.answer, R"({"result":"ok"})");
    EXPECT_EQ(again.reserve("hook", "k2'); DROP TABLE alert_keys; --", "d", now, e, nullptr),
              AlertKeyStore::Reserve::Reserved) << "a released key may be sent again";

    // Three entries stand, all reserved at now: hook/k1, other/k1 and the re-reserved hook key.
    // None is purged one second before KEEP_SECONDS, and all three are purged one second after it.
    EXPECT_EQ(again.purge(now + AlertKeyStore::KEEP_SECONDS - 1), 0);
    EXPECT_EQ(again.purge(now + AlertKeyStore::KEEP_SECONDS + 1), 3);
}

}  // namespace
}  // namespace ordrelay
