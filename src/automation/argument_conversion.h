// How script arguments become the texts and numbers the desk works with.
// VariantToText and VariantToNumber serve the optional (variant) parameters
// and never fail; the To* conversions serve the typed parameters and fail
// only when no sensible value exists, which the caller reports as an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "automation/automation_value.h"

namespace ordrelay {

// Omitted or unconvertible: empty text. Numbers as decimal text, a boolean
// as "1" or "0".
std::string VariantToText(const AutomationValue& value);

// Omitted, unconvertible, or a text that is not a number: `defaultValue`.
// A boolean counts 1 or 0. Infinities and NaN count as not a number.
double VariantToNumber(const AutomationValue& value, double defaultValue);

// Lenient reading of ids and other integers in text: leading blanks skipped,
// an optional sign, digits up to the first non-digit; no digits gives 0.
// Values beyond the int range saturate.
int ReadDecimalInt(std::string_view text);

// The same leniency for decimal fractions (table cells): no number gives 0.0.
double ReadDecimalFraction(std::string_view text);

// A whole text holding one decimal number, blanks around it allowed
// ("  12.5 ", "-3", "1e3"); anything else, or a value out of the double
// range, gives nothing.
std::optional<double> ParseNumberText(std::string_view text);

// Typed parameters. Each returns nothing, with `why` set, when the value
// cannot stand for the parameter's type.
std::optional<std::string> ToTextArgument(const AutomationValue& value, std::string& why);
std::optional<int> ToLongArgument(const AutomationValue& value, std::string& why);
std::optional<double> ToDoubleArgument(const AutomationValue& value, std::string& why);
std::optional<bool> ToBoolArgument(const AutomationValue& value, std::string& why);

// The longest text argument accepted; real tickers, accounts and FA texts are
// far shorter, and a megabyte ticker would only end up on the wire and in
// the tables.
inline constexpr std::size_t kMaxTextArgument = 4096;

// Name of a value's kind, for error messages ("text", "integer", ...).
std::string ValueKindName(const AutomationValue& value);

}  // namespace ordrelay
