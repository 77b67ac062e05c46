/*
 * Checks how [Guard] entries become GuardSettings. ParseGuardSettings takes name/value pairs and
 * ParseGuardSettingsText takes line-based Name=Value text, and both return the settings plus a
 * list of error lines. Each rule is optional and stays empty unless its value is valid. A bad
 * value leaves its rule empty and adds one error naming the entry, the value and what was
 * expected, while the other entries are still read.
 */
#include "desk/guard_settings.h"

#include <gtest/gtest.h>

#include "desk/guard_types.h"
#include "desk/ticker.h"

namespace ordrelay {
namespace {

TEST(GuardSettings, EveryRuleIsOffUntilSet) {
    // An empty value and "off" both leave a rule off without an error.
    const GuardSettingsResult r = ParseGuardSettings({{"MaxOrderQuantity", ""}, {"MaxOrderValue", "off"}});
    EXPECT_TRUE(r.errors.empty());
    EXPECT_FALSE(r.settings.maxOrderQuantity);
    EXPECT_FALSE(r.settings.maxOrderValue);
    EXPECT_FALSE(r.settings.symbols);
    EXPECT_FALSE(r.settings.unknownPriceAllow);
    EXPECT_FALSE(r.settings.shadow);
}

TEST(GuardSettings, GoodValues) {
    // The text form accepts a ';' comment line, spaces around '=', CRLF line endings and a
    // trailing comma in a list.
    const GuardSettingsResult r = ParseGuardSettingsText(
        "; limits for the live account\n"
        "MaxOrderQuantity = 500\n"
        "MaxOrderValue=50000\r\n"
        "PriceCollarPercent=2.5\n"
        "MaxPosition=1000, ESZ6-GLOBEX-FUT:5, msft : 0\n"
        "MaxOpenOrders=20\n"
        "MaxOrdersPerMinute=60\n"
        "MaxOrdersPerMinutePerCaller=20\n"
        "DuplicateSeconds=1.5\n"
        "Symbols=ibm, MSFT ,ESZ6-GLOBEX-FUT,\n"
        "MaxDailyLoss=5000\n"
        "UnknownPrice=Allow\n"
        "Shadow=1\n");
    ASSERT_TRUE(r.errors.empty()) << r.errors.front();
    const GuardSettings& s = r.settings;
    EXPECT_EQ(s.maxOrderQuantity, 500);
    EXPECT_EQ(s.maxOrderValue, 50000.0);
    EXPECT_EQ(s.priceCollarPercent, 2.5);
    // In MaxPosition the bare number is the default and each TICKER:number sets a per-instrument
    // limit. The two tickers are written differently from the entries: exchange and letter case
    // differ, and "F" is used for "FUT".
    EXPECT_EQ(s.maxPosition, 1000);
    Contract es, msft;
    ParseTicker("ESZ6-GLOBEX-F", es);
    ParseTicker("MSFT-ISLAND", msft);
    // Per-instrument limits are keyed by InstrumentKey, so the lookup works only if both spellings
    // give the same key. A limit of 0 is kept, not treated as off.
    EXPECT_EQ(s.maxPositionFor.at(InstrumentKey(es)), 5);
    EXPECT_EQ(s.maxPositionFor.at(InstrumentKey(msft)), 0);
    EXPECT_EQ(s.maxOpenOrders, 20);
    EXPECT_EQ(s.maxOrdersPerMinute, 60);
    EXPECT_EQ(s.maxOrdersPerMinutePerCaller, 20);
    EXPECT_EQ(s.duplicateSeconds, 1.5);
    // Symbols are upper-cased and trimmed, and the empty entry after the trailing comma is
    // dropped.
    EXPECT_EQ(*s.symbols, (std::vector<std::string>{"IBM", "MSFT", "ESZ6-GLOBEX-FUT"}));
    EXPECT_EQ(s.maxDailyLoss, 5000.0);
    EXPECT_TRUE(s.unknownPriceAllow);
    EXPECT_TRUE(s.shadow);
}

// A bad value leaves its rule off and says which entry, what it held and what was expected.
TEST(GuardSettings, BadValuesAreErrorsNotGuesses) {
    struct Case { const char* name; const char* value; const char* error; };
    // The cases cover a whole number below 1, a fraction, a count too large for an int, grouping
    // commas, a negative amount, an overflow to infinity, nan, malformed MaxPosition pairs, bad
    // words for the two switches, and a misspelt entry name.
    const Case cases[] = {
        {"MaxOrderQuantity", "0",
         "[Guard] MaxOrderQuantity=0: expected a whole number of 1 or more (leave it empty to turn the rule off)"},
        {"MaxOrderQuantity", "12.5",
         "[Guard] MaxOrderQuantity=12.5: expected a whole number of 1 or more (leave it empty to turn the rule off)"},
        {"MaxOpenOrders", "99999999999",
         "[Guard] MaxOpenOrders=99999999999: expected a whole number of 1 or more (leave it empty to turn the rule "
         "off)"},
        {"MaxOrderValue", "50,000",
         "[Guard] MaxOrderValue=50,000: expected a number above 0 such as 50000 or 2.5, without grouping (leave it "
         "empty to turn the rule off)"},
        {"MaxDailyLoss", "-5000",
         "[Guard] MaxDailyLoss=-5000: expected a number above 0 such as 50000 or 2.5, without grouping (leave it "
         "empty to turn the rule off)"},
        {"PriceCollarPercent", "1e999",
         "[Guard] PriceCollarPercent=1e999: expected a number above 0 such as 50000 or 2.5, without grouping (leave "
         "it empty to turn the rule off)"},
        {"DuplicateSeconds", "nan",
         "[Guard] DuplicateSeconds=nan: expected a number above 0 such as 50000 or 2.5, without grouping (leave it "
         "empty to turn the rule off)"},
        {"MaxPosition", "100, IBM:x",
         "[Guard] MaxPosition=100, IBM:x: expected a whole number of 0 or more, or TICKER:number, in \"IBM:x\""},
        {"MaxPosition", ":5", "[Guard] MaxPosition=:5: a ticker is missing before \":\" in \":5\""},
        {"UnknownPrice", "yes", "[Guard] UnknownPrice=yes: expected allow or refuse"},
        {"Shadow", "2", "[Guard] Shadow=2: expected 1 or 0"},
        {"MaxOrderQty", "100", "[Guard] MaxOrderQty=100: no such entry"},
    };
    for (const Case& c : cases) {
        const GuardSettingsResult r = ParseGuardSettings({{c.name, c.value}});
        ASSERT_EQ(r.errors.size(), 1u) << c.name << "=" << c.value;
        EXPECT_EQ(r.errors.front(), c.error);
        // Each case is parsed alone, and none of the numeric rules may end up set by a bad value.
        EXPECT_FALSE(r.settings.maxOrderQuantity || r.settings.maxOrderValue || r.settings.priceCollarPercent ||
                     r.settings.maxOpenOrders || r.settings.maxDailyLoss || r.settings.duplicateSeconds);
    }
    // A line without '=' gives one error and reading continues, so the next line still sets
    // MaxOpenOrders.
    const GuardSettingsResult r = ParseGuardSettingsText("MaxOrderQuantity 100\nMaxOpenOrders=5\n");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors.front(), "[Guard] MaxOrderQuantity 100: expected Name=Value");
    EXPECT_EQ(r.settings.maxOpenOrders, 5);
}

}  // namespace
}  // namespace ordrelay
