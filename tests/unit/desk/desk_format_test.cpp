/*
 * Pins the desk's number and text helpers. formatG must match the C library's %g, formatExact must
 * give the shortest text that reads back to the same double, readInt and readDouble must take a
 * leading number and ignore what follows, and the case helpers must touch only ASCII letters. One
 * test switches LC_NUMERIC to a German locale, whose decimal separator is a comma, to show the
 * helpers do not follow the locale.
 */
#include "desk/desk_format.h"

#include <clocale>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

TEST(DeskFormat, GeneralMatchesTheCLibrary) {
    for (double v : {0.0, -0.0, 1.0, 95.5, 1234.5678, 17890.25, 0.0001, 0.00001, 123456.0, 1234567.0,
                     1e20, -3.25, 1e-300, std::numeric_limits<double>::max()}) {
        char expected[64];
        // The expected text comes from snprintf in the locale the test process starts with.
        std::snprintf(expected, sizeof expected, "%g", v);
        EXPECT_EQ(formatG(v), expected) << v;
    }
    // INT_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit in an int.
    EXPECT_EQ(formatInt(-2147483647 - 1), "-2147483648");
}

TEST(DeskFormat, GeneralIgnoresTheLocale) {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    // setlocale returns static storage that the next call may overwrite, so the name is copied
    // before switching.
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no German locale installed";
    EXPECT_EQ(formatG(95.5), "95.5");
    EXPECT_EQ(readDouble("95.5"), 95.5);
    // Restores the previous numeric locale so later tests are unaffected. The skip path returns
    // before any change.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(DeskFormat, ExactPriceTextIsShortestThatReadsBack) {
    struct Case { double value; const char* text; };
    for (const Case& c : {Case{95.5, "95.5"}, Case{1234.5678, "1234.5678"}, Case{17890.25, "17890.25"},
                          Case{0.0, "0"}, Case{0.0001, "0.0001"}, Case{1.1, "1.1"}, Case{-2.75, "-2.75"},
                          Case{123456789.125, "123456789.125"}, Case{10.0, "10"}, Case{1234567.0, "1234567"},
                          Case{1e20, "1e+20"}, Case{0.00001, "1e-05"}}) {
        // Shortest round-trip text keeps %g's exponent form at the extremes ("1e+20", "1e-05") but
        // writes 123456789.125 in full.
        EXPECT_EQ(formatExact(c.value), c.text);
    }
    // Values with no short decimal form still come back exactly.
    for (double v : {0.1 + 0.2, 1001 * 0.01, 1.0 / 3.0, std::numeric_limits<double>::max(), 5e-324}) {
        EXPECT_EQ(readDouble(formatExact(v)), v) << formatExact(v);
    }
}

TEST(DeskFormat, LenientReaders) {
    struct Case { const char* text; int i; double d; };
    // "12.5x" gives 12 and 12.5, with each reader stopping at the first character it cannot use.
    // "+3e2" gives 3 and 300, and "1e" ignores the exponent that has no digits.
    for (const Case& c : {Case{"", 0, 0.0}, Case{"abc", 0, 0.0}, Case{"  42", 42, 42.0},
                          Case{"12.5x", 12, 12.5}, Case{"-7", -7, -7.0}, Case{"135. Order rejected", 135, 135.0},
                          Case{"+3e2", 3, 300.0}, Case{"1e", 1, 1.0}}) {
        EXPECT_EQ(readInt(c.text), c.i) << c.text;
        EXPECT_EQ(readDouble(c.text), c.d) << c.text;
    }
}

TEST(DeskFormat, LetterCaseHelpersAreAscii) {
    EXPECT_TRUE(equalsIgnoreCase("NetLiquidation", "netliquidATION"));
    EXPECT_FALSE(equalsIgnoreCase("IBM", "IBMX"));
    EXPECT_TRUE(startsWithIgnoreCase("gtd20261231", "GTD"));
    EXPECT_FALSE(startsWithIgnoreCase("GT", "GTD"));
    EXPECT_EQ(toUpper("eur.usd-idealpro"), "EUR.USD-IDEALPRO");
    // A byte above 127 is left as it is; only the ASCII 'O' is lowered.
    EXPECT_EQ(toLower("\xC4Outside"), "\xC4outside");
}

}  // namespace
}  // namespace ordrelay
