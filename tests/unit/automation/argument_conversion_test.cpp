/*
 * Tests the conversions between automation values and plain text, numbers and typed method
 * arguments. Each test is table-driven: values of every kind the variant holds, including unset,
 * NaN, infinity and the unconvertible marker, are paired with the expected result. Adding a case
 * is therefore one row.
 */
#include "automation/argument_conversion.h"

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace ordrelay {
namespace {

// These are kept as constants so that each table can show non-finite numbers converting to
// nothing, or to the fallback.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(VariantToText, EveryKindOfValue) {
    struct Case {
        AutomationValue value;
        std::string text;
    };
    // Whole-valued doubles print with no fraction (1234.0 as 1234), booleans print as 1 and 0, and
    // anything without a text form, including NaN and infinity, prints as an empty string.
    const Case cases[] = {
        {std::monostate{}, ""},
        {true, "1"},
        {false, "0"},
        {std::int64_t{1234}, "1234"},
        {std::int64_t{-5}, "-5"},
        {95.5, "95.5"},
        {1234.0, "1234"},
        {0.1, "0.1"},
        {kNaN, ""},
        {kInf, ""},
        {std::string("IBM"), "IBM"},
        {std::string(), ""},
        {Unconvertible{"an array (ai)"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(VariantToText(c.value), c.text) << ValueKindName(c.value);
}

TEST(VariantToNumber, ConvertsOrFallsBackToTheDefault) {
    struct Case {
        AutomationValue value;
        double number;
    };
    // Text must be one whole decimal number, allowing surrounding spaces and a sign. Trailing
    // letters, inner spaces, hex, inf, nan, a bare dot, a lone exponent or an out-of-range 1e999
    // all give the default 7.
    const Case cases[] = {
        {std::monostate{}, 7.0},
        {true, 1.0},
        {false, 0.0},
        {std::int64_t{25}, 25.0},
        {2500.0, 2500.0},
        {kNaN, 7.0},
        {-kInf, 7.0},
        {std::string("12.5"), 12.5},
        {std::string("  12 "), 12.0},
        {std::string("-3"), -3.0},
        {std::string("+4"), 4.0},
        {std::string("1e3"), 1000.0},
        {std::string(".5"), 0.5},
        {std::string("5."), 5.0},
        {std::string(""), 7.0},
        {std::string("."), 7.0},
        {std::string("abc"), 7.0},
        {std::string("12abc"), 7.0},
        {std::string("1 2"), 7.0},
        {std::string("inf"), 7.0},
        {std::string("nan"), 7.0},
        {std::string("0x10"), 7.0},
        {std::string("1e999"), 7.0},
        {std::string("1e"), 7.0},
        {Unconvertible{}, 7.0},
    };
    for (const auto& c : cases) EXPECT_EQ(VariantToNumber(c.value, 7.0), c.number) << VariantToText(c.value);
}

TEST(ReadDecimalInt, ReadsLenientlyAndSaturates) {
    struct Case {
        const char* text;
        int value;
    };
    // Unlike VariantToNumber, ReadDecimalInt takes the leading digits, skipping leading
    // whitespace, and stops at the first other character. It gives 0 when there are no digits and
    // clamps to the int range, so 99999999999 becomes INT_MAX.
    const Case cases[] = {
        {"1234", 1234},      {"  1234", 1234},       {"\t42", 42},          {"12ab", 12},
        {"1 2", 1},          {"abc", 0},             {"", 0},               {"-5", -5},
        {"+7", 7},           {"- 5", 0},             {"1234.9", 1234},      {"99999999999", INT_MAX},
        {"-99999999999", INT_MIN}, {"2147483647", INT_MAX}, {"-2147483648", INT_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadDecimalInt(c.text), c.value) << '"' << c.text << '"';
}

TEST(ReadDecimalFraction, ReadsLeadingNumberElseZero) {
    EXPECT_EQ(ReadDecimalFraction("95.5"), 95.5);
    EXPECT_EQ(ReadDecimalFraction(" -3.25abc"), -3.25);
    EXPECT_EQ(ReadDecimalFraction("STK"), 0.0);
    EXPECT_EQ(ReadDecimalFraction(""), 0.0);
}

TEST(TypedArguments, LongRoundsHalfToEvenAndChecksRange) {
    struct Case {
        AutomationValue value;
        std::optional<int> result;
    };
    // Halves go to the even neighbour: 100.5 gives 100, 101.5 gives 102 and -2.5 gives -2. Values
    // outside int, such as 2^40 or 3e9, fail, as do NaN, unset values and text that is not a
    // number.
    const Case cases[] = {
        {std::int64_t{100}, 100},
        {100.0, 100},
        {100.5, 100},
        {101.5, 102},
        {-2.5, -2},
        {true, 1},
        {false, 0},
        {std::string("100"), 100},
        {std::string(" 250.4 "), 250},
        {std::string("abc"), std::nullopt},
        {std::string(""), std::nullopt},
        {std::int64_t{1} << 40, std::nullopt},
        {3e9, std::nullopt},
        {kNaN, std::nullopt},
        {std::int64_t{INT_MIN}, INT_MIN},
        {Unconvertible{"an array (ai)"}, std::nullopt},
        {std::monostate{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(ToLongArgument(c.value, why), c.result) << VariantToText(c.value);
        // why is fresh for each case, so a failure must leave a reason in it and a success must
        // leave it empty.
        EXPECT_EQ(why.empty(), c.result.has_value()) << why;
    }
}

TEST(TypedArguments, DoubleBoolAndText) {
    std::string why;
    EXPECT_EQ(ToDoubleArgument(std::string("95.5"), why), 95.5);
    EXPECT_EQ(ToDoubleArgument(std::int64_t{3}, why), 3.0);
    EXPECT_EQ(ToDoubleArgument(kNaN, why), std::nullopt);
    EXPECT_EQ(ToDoubleArgument(kInf, why), std::nullopt);
    // A comma as the decimal separator is not accepted.
    EXPECT_EQ(ToDoubleArgument(std::string("95,5"), why), std::nullopt);

    struct BoolCase {
        AutomationValue value;
        std::optional<bool> result;
    };
    // Numbers are true when non-zero. Text accepts true or false in any letter case, with
    // surrounding spaces, or 1 and 0, but not yes.
    const BoolCase bools[] = {
        {true, true},
        {std::int64_t{0}, false},
        {std::int64_t{-1}, true},
        {2.0, true},
        {std::string("True"), true},
        {std::string(" false "), false},
        {std::string("1"), true},
        {std::string("0"), false},
        {std::string("yes"), std::nullopt},
        {kNaN, std::nullopt},
        {Unconvertible{}, std::nullopt},
    };
    for (const auto& c : bools) EXPECT_EQ(ToBoolArgument(c.value, why), c.result) << VariantToText(c.value);

    EXPECT_EQ(ToTextArgument(std::int64_t{1234}, why), "1234");
    EXPECT_EQ(ToTextArgument(false, why), "0");
    // On failure, the reason repeats the unconvertible value's own description.
    EXPECT_EQ(ToTextArgument(Unconvertible{"a struct (ii)"}, why), std::nullopt);
    EXPECT_NE(why.find("a struct (ii)"), std::string::npos);
}

}  // namespace
}  // namespace ordrelay
