/*
 * Tests the order-parameter conversions: attribute flags and FA parameters read from or written to
 * text, the bool choosing the direction, plus advisor-account detection, time-in-force parsing
 * with GTD and GAT parts, and rounding a price to a step. Most tests run a table of cases and
 * check each field after reading.
 */
#include "desk/order_params.h"

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

TEST(OrderParams, AttributesTable) {
    struct Case { const char* text; bool rth, aon, etrade, firm; const char* writtenBack; };
    // Reading finds each keyword case-insensitively anywhere in the text, so
    // "xxFIRMQUOTEONLYxx;outsiderth" sets both flags while "outside rth" sets none; writing emits
    // outsideRth, eTradeOnly and firmQuoteOnly with a trailing space each, and a read allOrNone is
    // not written back.
    const Case cases[] = {
        {"", false, false, false, false, ""},
        {"OutsideRTH AllOrNone", true, true, false, false, "outsideRth "},
        {"etradeonly,firmQuoteOnly", false, false, true, true, "eTradeOnly firmQuoteOnly "},
        {"xxFIRMQUOTEONLYxx;outsiderth", true, false, false, true, "outsideRth firmQuoteOnly "},
        {"outside rth", false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        Order order;  // eTradeOnly and firmQuoteOnly start true: reading clears them
        // Set beforehand so each case shows that reading takes allOrNone from the text alone,
        // clearing it when the keyword is missing.
        order.allOrNone = true;
        std::string text = c.text;
        ConvertAttributes(order, text, false);
        EXPECT_EQ(order.outsideRth, c.rth) << c.text;
        EXPECT_EQ(order.allOrNone, c.aon) << c.text;
        EXPECT_EQ(order.eTradeOnly, c.etrade) << c.text;
        EXPECT_EQ(order.firmQuoteOnly, c.firm) << c.text;
        std::string back;
        ConvertAttributes(order, back, true);
        EXPECT_EQ(back, c.writtenBack) << c.text;
    }
}

TEST(OrderParams, AttributesTowardsTextAppend) {
    Order order;
    order.outsideRth = true;
    std::string text = "x ";
    // Writing appends to the text already there; a default order also writes eTradeOnly and
    // firmQuoteOnly.
    ConvertAttributes(order, text, true);
    EXPECT_EQ(text, "x outsideRth eTradeOnly firmQuoteOnly ");
}

TEST(OrderParams, FaParams) {
    Order order;
    // Fields are taken by position from group;profile;method;percentage; positions the text lacks
    // become empty, and a fifth field onward is ignored.
    std::string text = "Group1";
    ConvertFaParams(order, text, false);
    EXPECT_EQ(order.faGroup, "Group1");
    EXPECT_EQ(order.faProfile, "");
    EXPECT_EQ(order.faMethod, "");
    EXPECT_EQ(order.faPercentage, "");

    text = DEFAULT_FA_PARAMS;
    ConvertFaParams(order, text, false);
    EXPECT_EQ(order.faGroup, "All");
    EXPECT_EQ(order.faMethod, "AvailableEquity");

    text = "a;b;c;d;e";
    ConvertFaParams(order, text, false);
    EXPECT_EQ(order.faPercentage, "d");

    std::string out = "kept";
    // Unlike attributes, writing replaces the whole text with the four positions joined by
    // semicolons.
    ConvertFaParams(order, out, true);
    EXPECT_EQ(out, "a;b;c;d");

    // A percentage alone writes nothing.
    Order onlyPercentage;
    onlyPercentage.faPercentage = "50";
    out = "kept";
    ConvertFaParams(onlyPercentage, out, true);
    EXPECT_EQ(out, "kept");

    text = "";
    // Empty text clears every field, so reading keeps nothing from an earlier call.
    ConvertFaParams(order, text, false);
    EXPECT_EQ(order.faGroup + order.faProfile + order.faMethod + order.faPercentage, "");
}

TEST(OrderParams, AdvisorAccounts) {
    // The prefix check is case-sensitive: F and DF qualify, while lowercase, a bare D or empty
    // text do not.
    EXPECT_TRUE(IsAdvisorAccount("F123456"));
    EXPECT_TRUE(IsAdvisorAccount("DF123456"));
    EXPECT_FALSE(IsAdvisorAccount("U123456"));
    EXPECT_FALSE(IsAdvisorAccount("f123456"));
    EXPECT_FALSE(IsAdvisorAccount("D"));
    EXPECT_FALSE(IsAdvisorAccount(""));
}

TEST(OrderParams, TimeInForceTable) {
    struct Case { std::optional<std::string> text; const char* tif; const char* gtd; const char* gat; };
    // Absent text gives DAY on a fresh order and empty text an empty tif; GTD and GAT are found
    // case-insensitively, with or without spaces before the date, and stored uppercase, while
    // other values such as "ioc" are kept verbatim; unknown parts after a semicolon are ignored
    // and the first GAT wins.
    const Case cases[] = {
        {std::nullopt, "DAY", "", ""},
        {std::string(""), "", "", ""},
        {std::string("DAY"), "DAY", "", ""},
        {std::string("gtd20261231 16:00:00"), "GTD", "20261231 16:00:00", ""},
        {std::string("GTD   20261231"), "GTD", "20261231", ""},
        {std::string("GTD"), "GTD", "", ""},
        {std::string("DAY;GAT 20261231 09:30:00"), "DAY", "", "20261231 09:30:00"},
        {std::string("DAY;gat20261231"), "DAY", "", "20261231"},
        {std::string("DAY;XYZ"), "DAY", "", ""},
        {std::string("ioc"), "ioc", "", ""},
        {std::string("GTC;GAT 1;GAT 2"), "GTC", "", "1"},
    };
    for (const auto& c : cases) {
        Order order;
        ApplyTimeInForce(order, c.text);
        EXPECT_EQ(order.tif, c.tif) << c.text.value_or("(absent)");
        EXPECT_EQ(order.goodTillDate, c.gtd) << c.text.value_or("(absent)");
        EXPECT_EQ(order.goodAfterTime, c.gat) << c.text.value_or("(absent)");
    }
}

TEST(OrderParams, AbsentTimeInForceKeepsAnExistingOne) {
    Order order;
    order.tif = "GTC";
    order.goodTillDate = "T";
    // Absent text keeps the tif and dates already set instead of forcing DAY.
    ApplyTimeInForce(order, std::nullopt);
    EXPECT_EQ(order.tif, "GTC");
    EXPECT_EQ(order.goodTillDate, "T");
    // A text without GTD/GAT parts leaves the dates alone.
    ApplyTimeInForce(order, std::string("DAY"));
    EXPECT_EQ(order.goodTillDate, "T");
}

TEST(OrderParams, RoundToStep) {
    // Rounds to the nearest multiple of step: 1201.1 is 4804.4 steps of 0.25, giving 1201.0, and
    // 1201.125 is 4804.5 steps, rounding up to 1201.25.
    EXPECT_EQ(RoundToStep(10.006, 0.01), 10.01);
    EXPECT_EQ(RoundToStep(10.004, 0.01), 10.0);
    EXPECT_EQ(RoundToStep(1201.1, 0.25), 1201.0);
    EXPECT_EQ(RoundToStep(1201.13, 0.25), 1201.25);
    EXPECT_EQ(RoundToStep(1201.125, 0.25), 1201.25);
    // A step of zero or below falls back to four decimal places.
    EXPECT_DOUBLE_EQ(RoundToStep(1.23456, 0), 1.2346);
    EXPECT_DOUBLE_EQ(RoundToStep(1.23456, -1), 1.2346);
    EXPECT_EQ(RoundToStep(0.0, 0.01), 0.0);
    // -1.006 is -100.6 steps, nearest -101, so -1.01.
    EXPECT_DOUBLE_EQ(RoundToStep(-1.006, 0.01), -1.01);
}

// n * step lands one unit in the last place beside the decimal price
// (1999 * 0.01 = 19.990000000000002); the result is the decimal's double.
TEST(OrderParams, RoundToStepGivesTheDecimalPrice) {
    struct Case { double price, step, expected; };
    for (const Case& c : {Case{19.99, 0.01, 19.99}, Case{99.99, 0.01, 99.99}, Case{19.994, 0.01, 19.99},
                          Case{0.7, 0.1, 0.7}, Case{1.15, 0.05, 1.15}, Case{17890.25, 0.25, 17890.25},
                          Case{4321.0037, 0.0001, 4321.0037}}) {
        EXPECT_EQ(RoundToStep(c.price, c.step), c.expected) << c.price << " step " << c.step;
    }
}

}  // namespace
}  // namespace ordrelay
