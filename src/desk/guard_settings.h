// The pre-trade guard's limits as the [Guard] section of the settings file
// holds them, and the reader of that section's text. Every rule is off until
// its entry is set; a bad value is an error the caller shows, never a guess.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ordrelay {

struct GuardSettings {
    std::optional<int> maxOrderQuantity;
    std::optional<double> maxOrderValue;         // in the account's base currency
    std::optional<double> priceCollarPercent;
    std::optional<int> maxPosition;              // every instrument without a limit of its own
    std::map<std::string, int> maxPositionFor;   // by instrument key (InstrumentKey)
    std::optional<int> maxOpenOrders;
    std::optional<int> maxOrdersPerMinute;           // all callers together
    std::optional<int> maxOrdersPerMinutePerCaller;  // each caller alone
    std::optional<double> duplicateSeconds;
    std::optional<std::vector<std::string>> symbols;  // allow-list, upper-cased
    std::optional<double> maxDailyLoss;           // in the account's base currency
    bool unknownPriceAllow = false;  // market/stop orders pass without a reference price
    bool shadow = false;             // report what would be refused, refuse nothing

    bool anyPriceRule() const { return maxOrderValue.has_value() || priceCollarPercent.has_value(); }
};

// Entry names of the [Guard] section.
namespace guard_keys {
inline constexpr const char* SECTION = "Guard";
inline constexpr const char* MAX_ORDER_QUANTITY = "MaxOrderQuantity";
inline constexpr const char* MAX_ORDER_VALUE = "MaxOrderValue";
inline constexpr const char* PRICE_COLLAR_PERCENT = "PriceCollarPercent";
inline constexpr const char* MAX_POSITION = "MaxPosition";
inline constexpr const char* MAX_OPEN_ORDERS = "MaxOpenOrders";
inline constexpr const char* MAX_ORDERS_PER_MINUTE = "MaxOrdersPerMinute";
inline constexpr const char* MAX_ORDERS_PER_MINUTE_PER_CALLER = "MaxOrdersPerMinutePerCaller";
inline constexpr const char* DUPLICATE_SECONDS = "DuplicateSeconds";
inline constexpr const char* SYMBOLS = "Symbols";
inline constexpr const char* MAX_DAILY_LOSS = "MaxDailyLoss";
inline constexpr const char* UNKNOWN_PRICE = "UnknownPrice";
inline constexpr const char* SHADOW = "Shadow";
}  // namespace guard_keys

struct GuardSettingsResult {
    GuardSettings settings;
    // One line per bad entry, naming the entry, the value and what was expected.
    std::vector<std::string> errors;
};

// Reads the section's entries (name, value). An empty value, or "off", leaves a
// rule off. A bad value leaves its rule off and adds an error: the guard that is
// given errors refuses new orders until the settings are mended (see PreTradeGuard).
// Unknown names are errors too, so a misspelt limit is not silently no limit.
GuardSettingsResult ParseGuardSettings(const std::vector<std::pair<std::string, std::string>>& entries);

// The same from the section's body text: one "Name=Value" a line; blank lines
// and lines starting with ";" or "#" are skipped.
GuardSettingsResult ParseGuardSettingsText(const std::string& text);

}  // namespace ordrelay
