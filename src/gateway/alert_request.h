// A chart alert as a webhook sends it: JSON (often labelled text/plain)
// with the token in the body, read into fields and checked: the action, the
// instrument (through the [AlertSymbols] table), the quantity and prices,
// and the time against the clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ordrelay {

struct AlertRequest {
    std::string token;
    std::string key;
    std::int64_t time = 0;  // seconds since 1970
    std::string action;     // buy, sell, close, cancel, flatten
    std::string ticker;     // as sent
    std::string instrument; // in PlaceOrder's grammar, after the symbol table
    int quantity = 0;
    std::string type = "MKT";
    double limit = 0;
    double stop = 0;
    std::string tif = "DAY";
};

inline constexpr std::size_t MAX_ALERT_KEY = 128;

// Reads the fields; false with the reason for a body that is not a JSON
// object or a field of the wrong kind. Checks nothing against the world.
bool ParseAlert(std::string_view body, AlertRequest& alert, std::string& error);

// Checks what ParseAlert read: a key, the action and what it needs, the
// instrument (filled in), the time within `skew` of `now`. Empty when the
// alert may go; otherwise the reason.
std::string CheckAlert(AlertRequest& alert, const std::map<std::string, std::string>& symbols,
                       std::chrono::system_clock::time_point now, std::chrono::seconds skew);

// "2026-12-17T09:30:00Z" (fractions and +00:00 allowed) or seconds (or
// milliseconds) since 1970 as text.
bool ParseAlertTime(std::string_view text, std::int64_t& seconds);

}  // namespace ordrelay
