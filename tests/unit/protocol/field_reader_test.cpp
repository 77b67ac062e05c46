/*
 * Tests the field readers. Each reader takes one NUL-terminated field at a cursor, converts it and
 * moves the cursor past the NUL. When no NUL comes before the end, it returns false and leaves
 * both the cursor and the output unchanged. Integer and double parsing is compared with atoi and
 * atof on hand-picked texts, on random texts and under a locale that uses a decimal comma. The
 * OrUnset readers turn an empty field into UNSET_INT or UNSET_DOUBLE, booleans are true only above
 * zero, and strings are copied byte for byte. Every field sits in an exactly sized heap block.
 */
#include "protocol/field_reader.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "protocol/unset_values.h"

namespace ordrelay {
namespace {

// A field as its own exactly sized heap block: text plus its NUL.
struct HeapField {
    // With withNul false the block holds only the text, so a reader has to stop at end instead of
    // searching past it for a NUL. A size of 0 still allocates one byte, so data always points at
    // a real block.
    explicit HeapField(const std::string& text, bool withNul = true)
        : size(text.size() + (withNul ? 1 : 0)), data(std::make_unique<char[]>(std::max<std::size_t>(size, 1))) {
        std::memcpy(data.get(), text.data(), text.size());
        if (withNul) data[text.size()] = '\0';
    }
    const char* begin() const { return data.get(); }
    const char* end() const { return data.get() + size; }
    std::size_t size;
    std::unique_ptr<char[]> data;
};

bool sameDouble(double a, double b) {
    // NaN never compares equal to itself, so any two NaNs count as the same here, whatever their
    // sign or payload.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;  // also tells -0.0 from 0.0
}

// Texts a hand-written parse could get wrong; the C library (this program
// runs in the "C" locale) is the reference.
const std::vector<std::string> kNumberTexts = {
    "", "0", "-0", "+0", "7", "-7", "+7", "42", "123456789", "-123456789", "999999999", "1000000000",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "4294967296", "9223372036854775807",
    "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "99999999999999999999999",
    "0000000000000000012", "  12", "\t\n\v\f\r-5", " + 5", "- 5", "+-5", "-+5", "--5", "12abc", "abc", "-",
    "+", ".", "-.", "0x1A", "0X1p3", "0x", "0x.8", "0xg", "1.5", "-1.5", ".5", "5.", "-.5", "1e5", "1E-5",
    "1e", "1e+", "1.5e-3x", "1.5.5", "0.1", "0.3", "1234.56789012", "95.25", "123.456789", "1e308", "1e309",
    "-1e309", "1e-400", "4.9e-324", "2.2250738585072011e-308", "0.000000000000000000000000001",
    "9007199254740993", "9007199254740992.5", "1234567890123456789", "12345678901234567890",
    "0.1234567890123456789", "179769313486231570000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000000000",
    "inf", "-Infinity", "INFINITY", "nan", "-nan", "NaN(123)", "infx", "1,5", "1 5", "\x80" "5",
};

TEST(FieldReader, IntegersFollowAtoi) {
    for (const std::string& text : kNumberTexts) {
        HeapField f(text);
        const char* cursor = f.begin();
        // -99 is a sentinel: a reader that reported success without writing would leave it, and
        // the value would then differ from atoi.
        int value = -99;
        ASSERT_TRUE(readIntField(cursor, f.end(), value)) << text;
        EXPECT_EQ(value, std::atoi(text.c_str())) << '"' << text << '"';
        // The cursor must end one past the field's NUL, and for a HeapField that is exactly end.
        EXPECT_EQ(cursor, f.end()) << text;
        // parseIntLenient gets the text without its NUL, bounded only by the two pointers, and
        // must agree with atoi as well.
        EXPECT_EQ(parseIntLenient(text.data(), text.data() + text.size()), std::atoi(text.c_str())) << text;
    }
}

TEST(FieldReader, DoublesFollowAtof) {
    for (const std::string& text : kNumberTexts) {
        HeapField f(text);
        const char* cursor = f.begin();
        double value = -99;
        ASSERT_TRUE(readDoubleField(cursor, f.end(), value)) << text;
        // sameDouble compares bit patterns, so a result such as -0.0 for "-0" must match atof's
        // result exactly, not just numerically.
        EXPECT_TRUE(sameDouble(value, std::atof(text.c_str()))) << '"' << text << "\" gave " << value;
        EXPECT_EQ(cursor, f.end()) << text;
        EXPECT_TRUE(sameDouble(parseDoubleLenient(text.data(), text.data() + text.size()), std::atof(text.c_str())))
            << text;
    }
}

TEST(FieldReader, RandomNumberLikeTextsMatchTheCLibrary) {
    // The fixed seed makes the 200000 texts the same on every run, so a failing text can be
    // reproduced.
    std::mt19937 rng(20260101);
    // The digits appear four times so that most texts look like numbers. The sign, point,
    // exponent, space and x characters probe where parsing must stop.
    const std::string alphabet = "0123456789012345678901234567890123456789.-+eE x";
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        // Lengths run from 0 to 23, so the empty field is among the cases.
        int length = static_cast<int>(rng() % 24);
        for (int k = 0; k < length; ++k) text += alphabet[rng() % alphabet.size()];
        HeapField f(text);
        const char* cursor = f.begin();
        double d = 0;
        ASSERT_TRUE(readDoubleField(cursor, f.end(), d));
        ASSERT_TRUE(sameDouble(d, std::atof(text.c_str()))) << '"' << text << '"';
        cursor = f.begin();
        int i = 0;
        ASSERT_TRUE(readIntField(cursor, f.end(), i));
        ASSERT_EQ(i, std::atoi(text.c_str())) << '"' << text << '"';
    }
}

TEST(FieldReader, RandomDecimalsRoundExactlyLikeStrtod) {
    std::mt19937_64 rng(7);
    for (int round = 0; round < 200000; ++round) {
        // The value is below 10^17, so it has up to 17 digits, which are enough to exercise
        // rounding to the nearest double; the result must equal strtod's bit for bit.
        std::string text = std::to_string(rng() % 100000000000000000ULL);
        std::size_t point = rng() % (text.size() + 1);
        // A point equal to the size inserts nothing. For example, 12345 with point 2 becomes
        // 123.45, while point 5 leaves 12345 as an integer text.
        if (point < text.size()) text.insert(point, ".");
        if (rng() % 2) text.insert(0, "-");
        HeapField f(text);
        const char* cursor = f.begin();
        double d = 0;
        ASSERT_TRUE(readDoubleField(cursor, f.end(), d));
        ASSERT_TRUE(sameDouble(d, std::strtod(text.c_str(), nullptr))) << text;
    }
}

TEST(FieldReader, DecimalSeparatorIsAFullStopInAnyLocale) {
    const char* saved = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because the pointer setlocale returns may be overwritten by the next
    // setlocale call.
    std::string savedName = saved ? saved : "C";
    bool switched = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) {
            switched = true;
            break;
        }
    // Without a decimal-comma locale the test could not show the reader ignores the locale. Since
    // every setlocale call above failed, nothing needs restoring.
    if (!switched) GTEST_SKIP() << "no locale with a decimal comma is installed";
    for (const std::string& text : {std::string("1.25"), std::string("123456789012345678.5e-3"),
                                    std::string("0x1.8p1"), std::string("1,5")}) {
        HeapField f(text);
        const char* cursor = f.begin();
        double value = 0;
        ASSERT_TRUE(readDoubleField(cursor, f.end(), value));
        // A comma ends the number, so "1,5" reads as 1.0. The long text is 123456789012345678.5
        // times 10^-3, and 0x1.8p1 is 1.5 times 2.
        double expected = text == "1.25" ? 1.25 : text == "0x1.8p1" ? 3.0 : text == "1,5" ? 1.0 : 123456789012345.6785;
        EXPECT_DOUBLE_EQ(value, expected) << text;
        EXPECT_DOUBLE_EQ(parseDoubleLenient(text.data(), text.data() + text.size()), expected) << text;
    }
    // The saved locale is restored so the tests that follow run in it again.
    std::setlocale(LC_NUMERIC, savedName.c_str());
}

TEST(FieldReader, EmptyFieldsAndTheOrUnsetReaders) {
    HeapField empty("");
    const char* cursor = empty.begin();
    int i = -1;
    // An empty field is just its NUL, so every reader succeeds on it.
    ASSERT_TRUE(readIntOrUnsetField(cursor, empty.end(), i));
    EXPECT_EQ(i, UNSET_INT);
    cursor = empty.begin();
    ASSERT_TRUE(readIntField(cursor, empty.end(), i));
    // For the same empty field, the plain int reader gives 0 where the OrUnset reader gave
    // UNSET_INT.
    EXPECT_EQ(i, 0);
    double d = -1;
    cursor = empty.begin();
    ASSERT_TRUE(readDoubleOrUnsetField(cursor, empty.end(), d));
    EXPECT_EQ(d, UNSET_DOUBLE);
    cursor = empty.begin();
    ASSERT_TRUE(readDoubleField(cursor, empty.end(), d));
    EXPECT_TRUE(sameDouble(d, 0.0));
    bool b = true;
    cursor = empty.begin();
    ASSERT_TRUE(readBoolField(cursor, empty.end(), b));
    EXPECT_FALSE(b);
    std::string s = "old";
    cursor = empty.begin();
    ASSERT_TRUE(readStringField(cursor, empty.end(), s));
    EXPECT_EQ(s, "");

    HeapField seven("7");
    cursor = seven.begin();
    // A non-empty field goes through the OrUnset readers as an ordinary number.
    ASSERT_TRUE(readIntOrUnsetField(cursor, seven.end(), i));
    EXPECT_EQ(i, 7);
    cursor = seven.begin();
    ASSERT_TRUE(readDoubleOrUnsetField(cursor, seven.end(), d));
    EXPECT_EQ(d, 7.0);
}

TEST(FieldReader, BooleansAreTrueOnlyAboveZero) {
    for (auto [text, expected] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"2", true}, {"0", false}, {"-1", false}, {"true", false}, {" 3x", true}}) {
        HeapField f(text);
        const char* cursor = f.begin();
        bool b = !expected;
        ASSERT_TRUE(readBoolField(cursor, f.end(), b));
        EXPECT_EQ(b, expected) << text;
    }
}

TEST(FieldReader, StringsAreCopiedUnchanged) {
    // Spaces, a comma, a control byte and a high byte must all pass through, because only the NUL
    // ends a field.
    std::string text = " Ab,c \x01\xff ";
    HeapField f(text);
    const char* cursor = f.begin();
    std::string s;
    ASSERT_TRUE(readStringField(cursor, f.end(), s));
    EXPECT_EQ(s, text);
    EXPECT_EQ(cursor, f.end());
}

// Every reader, every prefix without its NUL: incomplete, cursor unmoved.
TEST(FieldReader, AFieldWithoutItsNulBeforeEndIsIncomplete) {
    for (const std::string& text : {std::string("12345"), std::string("-1.25e3"), std::string("123456789012"),
                                    std::string("abc"), std::string("")}) {
        // cut goes up to the full length, so the whole text without its NUL is tried, and so is a
        // block with no bytes at all.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            HeapField f(text.substr(0, cut), /*withNul=*/false);
            const char* begin = f.begin();
            const char* end = f.end();
            const char* cursor = begin;
            int i = 5;
            double d = 5;
            bool b = true;
            std::string s = "keep";
            // All the readers share one cursor, so each one must leave it at begin for the next
            // reader to start from there.
            EXPECT_FALSE(readIntField(cursor, end, i));
            EXPECT_FALSE(readLongField(cursor, end, i));
            EXPECT_FALSE(readIntOrUnsetField(cursor, end, i));
            EXPECT_FALSE(readDoubleField(cursor, end, d));
            EXPECT_FALSE(readDoubleOrUnsetField(cursor, end, d));
            EXPECT_FALSE(readBoolField(cursor, end, b));
            EXPECT_FALSE(readStringField(cursor, end, s));
            EXPECT_FALSE(skipField(cursor, end));
            EXPECT_EQ(cursor, begin);
            EXPECT_EQ(i, 5);
            EXPECT_EQ(s, "keep");
        }
    }
    // A null begin and end form an empty range, and it must be reported as incomplete.
    const char* none = nullptr;
    int i = 0;
    EXPECT_FALSE(readIntField(none, none, i));
    std::string s;
    EXPECT_FALSE(readStringField(none, none, s));
}

TEST(FieldReader, ReadsStopAtTheFirstNulAndLeaveTheNextField) {
    // The length is given because the literal contains NULs. The bytes are the fields "12",
    // "-3.5", an empty field and "x".
    std::string bytes("12\0-3.5\0\0x\0", 11);
    const char* cursor = bytes.data();
    const char* end = bytes.data() + bytes.size();
    int i = 0;
    double d = 0;
    std::string s;
    ASSERT_TRUE(readIntField(cursor, end, i));
    EXPECT_EQ(i, 12);
    ASSERT_TRUE(readDoubleField(cursor, end, d));
    EXPECT_EQ(d, -3.5);
    // The empty third field, read by the OrUnset reader, gives UNSET_INT.
    ASSERT_TRUE(readIntOrUnsetField(cursor, end, i));
    EXPECT_EQ(i, UNSET_INT);
    ASSERT_TRUE(readStringField(cursor, end, s));
    EXPECT_EQ(s, "x");
    // After the four fields the cursor lands exactly on end, with nothing skipped or left over.
    EXPECT_EQ(cursor, end);
}

}  // namespace
}  // namespace ordrelay
