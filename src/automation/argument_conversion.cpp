#include "automation/argument_conversion.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

#include "protocol/ascii_case.h"
#include "protocol/field_reader.h"
#include "protocol/field_writer.h"

namespace ordrelay {

namespace {

// Blank means a space or a character from '\t' to '\r' (tab, newline, vertical tab, form feed,
// carriage return).
bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Merges lambdas into one visitor with every operator(). The deduction guide below lets
// Overloaded{...} be written without template arguments.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Text of a double the way automation turns numbers into text: up to 15
// significant digits, no trailing zeros ("95.5", "1234").
std::string doubleText(double d) {
    // Infinity and NaN give empty text instead of a spelled-out word.
    if (!std::isfinite(d)) return std::string();
    return formatGeneral(d, 15);
}

// Rounds to the nearest integer, halves to even (as automation does when a
// double goes into a long), and checks the int range.
std::optional<int> roundToInt(double d) {
    if (!std::isfinite(d)) return std::nullopt;
    // Under the default rounding mode nearbyint rounds halves to even: 2.5 gives 2, 3.5 gives 4.
    // The range check runs on the rounded value, so 2147483647.4 is accepted.
    double r = std::nearbyint(d);
    if (r < static_cast<double>(INT_MIN) || r > static_cast<double>(INT_MAX)) return std::nullopt;
    return static_cast<int>(r);
}

}  // namespace

// An Unconvertible without a type name is called "container".
std::string ValueKindName(const AutomationValue& value) {
    return std::visit(Overloaded{
                          [](std::monostate) { return std::string("nothing"); },
                          [](bool) { return std::string("boolean"); },
                          [](std::int64_t) { return std::string("integer"); },
                          [](double) { return std::string("number"); },
                          [](const std::string&) { return std::string("text"); },
                          [](const Unconvertible& u) { return u.typeName.empty() ? std::string("container") : u.typeName; },
                      },
                      value);
}

std::string VariantToText(const AutomationValue& value) {
    // A boolean becomes "1" or "0", an integer its decimal digits, and a non-finite double empty
    // text.
    return std::visit(Overloaded{
                          [](std::monostate) { return std::string(); },
                          [](bool b) { return std::string(b ? "1" : "0"); },
                          [](std::int64_t n) { return std::to_string(n); },
                          [](double d) { return doubleText(d); },
                          [](const std::string& s) { return s; },
                          [](const Unconvertible&) { return std::string(); },
                      },
                      value);
}

double VariantToNumber(const AutomationValue& value, double defaultValue) {
    // A text is read strictly, so "12abc" gives defaultValue rather than 12.
    return std::visit(Overloaded{
                          [&](std::monostate) { return defaultValue; },
                          [](bool b) { return b ? 1.0 : 0.0; },
                          [](std::int64_t n) { return static_cast<double>(n); },
                          [&](double d) { return std::isfinite(d) ? d : defaultValue; },
                          [&](const std::string& s) { return ParseNumberText(s).value_or(defaultValue); },
                          [&](const Unconvertible&) { return defaultValue; },
                      },
                      value);
}

// Blanks and an optional sign are skipped, then digits are read until the first non-digit. For
// example, "  -12abc" gives magnitude 12 and returns -12. No digits returns 0.
int ReadDecimalInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = (text[i++] == '-');
    long long magnitude = 0;
    for (; i < text.size() && isDigit(text[i]); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Capping at INT_MAX+1 on every digit keeps a long run of digits from overflowing long
        // long. The cap is INT_MAX+1 rather than INT_MAX so "-2147483648" still reaches INT_MIN,
        // while "2147483648" is clamped to INT_MAX below.
        if (magnitude > static_cast<long long>(INT_MAX) + 1) magnitude = static_cast<long long>(INT_MAX) + 1;
    }
    long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

double ReadDecimalFraction(std::string_view text) {
    // Any result that is not finite becomes 0.0.
    double d = parseDoubleLenient(text.data(), text.data() + text.size());
    return std::isfinite(d) ? d : 0.0;
}

std::optional<double> ParseNumberText(std::string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // Blanks on both sides are trimmed first, so "  12.5 " is checked as "12.5".
    std::string_view s = text.substr(begin, end - begin);
    // The grammar is checked here so that from_chars' extras (inf, nan) and
    // trailing junk are refused: [sign] digits [. digits] [e [sign] digits].
    std::size_t i = 0;
    bool negative = false;
    // The sign is consumed here and applied after parsing, because from_chars refuses a leading
    // '+'.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = (s[i++] == '-');
    std::size_t mantissaStart = i;
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) ++i, ++digits;
    }
    // "." and "e5" have no mantissa digits and are refused; ".5" and "5." are accepted.
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t expDigits = 0;
        while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
        // An exponent marker needs digits, so "1e" and "1e+" are refused.
        if (expDigits == 0) return std::nullopt;
    }
    // Any leftover character, as in "12abc" or "1.5.2", refuses the whole text.
    if (i != s.size()) return std::nullopt;
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(s.data() + mantissaStart, s.data() + s.size(), value);
    // A value beyond the double range, such as "1e400", fails in from_chars and gives nothing.
    if (ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

// Only a missing value, an unconvertible one and a non-finite double fail. A boolean becomes "1"
// or "0", and a number becomes its text.
std::optional<std::string> ToTextArgument(const AutomationValue& value, std::string& why) {
    if (std::holds_alternative<std::monostate>(value)) {
        why = "is missing";
        return std::nullopt;
    }
    if (const auto* u = std::get_if<Unconvertible>(&value)) {
        why = "cannot take " + (u->typeName.empty() ? std::string("a container") : u->typeName) + ", a text is due";
        return std::nullopt;
    }
    if (const auto* d = std::get_if<double>(&value); d && !std::isfinite(*d)) {
        why = "cannot take a number that is not finite";
        return std::nullopt;
    }
    return VariantToText(value);
}

std::optional<double> ToDoubleArgument(const AutomationValue& value, std::string& why) {
    return std::visit(Overloaded{
                          [&](std::monostate) -> std::optional<double> {
                              why = "is missing";
                              return std::nullopt;
                          },
                          [](bool b) -> std::optional<double> { return b ? 1.0 : 0.0; },
                          [](std::int64_t n) -> std::optional<double> { return static_cast<double>(n); },
                          [&](double d) -> std::optional<double> {
                              if (std::isfinite(d)) return d;
                              why = "must be a finite number";
                              return std::nullopt;
                          },
                          [&](const std::string& s) -> std::optional<double> {
                              auto d = ParseNumberText(s);
                              // Only the first 40 characters of the offending text are quoted,
                              // which keeps the message short.
                              if (!d) why = "must be a number, got the text \"" + s.substr(0, 40) + "\"";
                              return d;
                          },
                          [&](const Unconvertible& u) -> std::optional<double> {
                              why = "cannot take " + (u.typeName.empty() ? std::string("a container") : u.typeName) +
                                    ", a number is due";
                              return std::nullopt;
                          },
                      },
                      value);
}

std::optional<int> ToLongArgument(const AutomationValue& value, std::string& why) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
        if (*n < INT_MIN || *n > INT_MAX) {
            why = "is out of range: " + std::to_string(*n);
            return std::nullopt;
        }
        return static_cast<int>(*n);
    }
    auto d = ToDoubleArgument(value, why);
    if (!d) return std::nullopt;
    auto n = roundToInt(*d);
    // The error shows the double as given, before rounding.
    if (!n) why = "is out of range: " + doubleText(*d);
    return n;
}

std::optional<bool> ToBoolArgument(const AutomationValue& value, std::string& why) {
    // A text is trimmed, then "true" or "false" in any case is accepted, or a number text where
    // nonzero means true: " 0.0 " gives false and "2" gives true. "yes" fails. Any other kind
    // becomes a number first, and nonzero means true.
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    if (const auto* s = std::get_if<std::string>(&value)) {
        std::string_view t = *s;
        while (!t.empty() && isBlank(t.front())) t.remove_prefix(1);
        while (!t.empty() && isBlank(t.back())) t.remove_suffix(1);
        if (equalsIgnoreCase(t, "true")) return true;
        if (equalsIgnoreCase(t, "false")) return false;
        if (auto d = ParseNumberText(t)) return *d != 0.0;
        why = "must be true or false, got the text \"" + s->substr(0, 40) + "\"";
        return std::nullopt;
    }
    auto d = ToDoubleArgument(value, why);
    if (!d) return std::nullopt;
    return *d != 0.0;
}

}  // namespace ordrelay
