/*
 * Turns the JSON body of a chart webhook into an AlertRequest and then vets it. ParseAlert checks
 * only shapes and lengths: text fields, the time through ParseAlertTime, a whole quantity, and
 * numeric limit and stop. CheckAlert runs next and applies the rules: key and time present, time
 * within the skew of now, a known action, a ticker resolved to an instrument, and order type and
 * prices consistent. It also normalises the request in place by lowercasing the action,
 * uppercasing the type, defaulting the type to MKT and the tif to DAY. It returns an empty string
 * when the alert is accepted and a message otherwise.
 */
#include "gateway/alert_request.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "protocol/ascii_case.h"

namespace ordrelay {

using nlohmann::json;

namespace {

// Numbers come as numbers or, from a chart's placeholders, as text.
bool number(const json& j, double& out) {
    if (j.is_number()) {
        out = j.get<double>();
        return std::isfinite(out);
    }
    if (!j.is_string()) return false;
    const std::string s = j.get<std::string>();
    // strtod must consume the whole text, so "12abc" fails; the isfinite check rejects "inf" and
    // "nan".
    if (s.empty() || s.size() > 40) return false;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return end && *end == '\0' && std::isfinite(out);
}

// Requires exactly n digits starting at `at` and fails if the text is too short; with n at most 4
// the int cannot overflow.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// A ticker as PlaceOrder takes it: fields of letters, digits, '.', '/', ' '
// and '&' between dashes. A chart's own symbols (NASDAQ:AAPL, ES1!) are not.
bool tickerShaped(std::string_view t) {
    if (t.empty() || t.size() > 64) return false;
    for (char c : t)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '/' || c == ' ' || c == '&'))
            return false;
    // A first character that is not a letter or digit fails. Any ':' or '!' also fails, so
    // NASDAQ:AAPL and ES1! are rejected here.
    return std::isalnum(static_cast<unsigned char>(t[0])) != 0;
}

}  // namespace

bool ParseAlertTime(std::string_view text, std::int64_t& seconds) {
    if (text.empty() || text.size() > 40) return false;
    // All digits means seconds since 1970, or milliseconds when the value is too big for seconds:
    // 1700000000000 exceeds 1e11 and becomes 1700000000. The 16-digit cap keeps strtoll inside
    // int64.
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        if (text.size() > 16) return false;
        std::int64_t v = std::strtoll(std::string(text).c_str(), nullptr, 10);
        if (v > 100000000000LL) v /= 1000;  // milliseconds
        seconds = v;
        return true;
    }
    std::tm tm{};
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != ' ') ||
        !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return false;
    std::size_t at = 19;
    // Fractional seconds are accepted and dropped, but a '.' needs at least one digit after it.
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start) return false;
    }
    const std::string_view zone = text.substr(at);
    // Only UTC is accepted: "Z", "+00:00", or no zone at all, which is read as UTC.
    if (zone != "Z" && zone != "+00:00" && zone != "") return false;
    // Days up to 31 pass for every month, and second 60 is allowed; timegm normalises such values,
    // so 02-30 lands in March.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    seconds = static_cast<std::int64_t>(::timegm(&tm));
    return true;
}

bool ParseAlert(std::string_view body, AlertRequest& alert, std::string& error) {
    // Parsing without exceptions: malformed JSON comes back as a discarded value instead of
    // throwing.
    const json j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "the alert is not a JSON object";
        return false;
    }
    // An absent or null field leaves `out` as it was. A number is kept as its JSON text, so 5
    // becomes "5", and anything else is an error.
    auto text = [&](const char* name, std::string& out, std::size_t max) {
        const auto it = j.find(name);
        if (it == j.end() || it->is_null()) return true;
        if (it->is_string()) {
            out = it->get<std::string>();
        } else if (it->is_number()) {
            out = it->dump();
        } else {
            error = std::string("\"") + name + "\" is not a text";
            return false;
        }
        if (out.size() > max) {
            error = std::string("\"") + name + "\" is longer than " + std::to_string(max) + " characters";
            return false;
        }
        return true;
    };
    std::string time;
    if (!text("token", alert.token, 256) || !text("key", alert.key, MAX_ALERT_KEY) || !text("time", time, 40) ||
        !text("action", alert.action, 16) || !text("ticker", alert.ticker, 64) || !text("type", alert.type, 16) ||
        !text("tif", alert.tif, 64))
        return false;
    // 0 stands for "no time given", which CheckAlert rejects.
    alert.time = 0;
    if (!time.empty() && !ParseAlertTime(time, alert.time)) {
        error = "\"time\" is not an ISO 8601 UTC time or seconds since 1970";
        return false;
    }
    if (const auto it = j.find("quantity"); it != j.end() && !it->is_null()) {
        double q = 0;
        // A quantity of 0 passes here; CheckAlert then requires more than 0 for buy and sell. The
        // limit of 1e9 keeps the cast to int in range.
        if (!number(*it, q) || q != std::floor(q) || q < 0 || q > 1e9) {
            error = "\"quantity\" is not a whole number of at most 1000000000";
            return false;
        }
        alert.quantity = static_cast<int>(q);
    }
    // An absent limit or stop leaves the field at the value it already had.
    for (auto [name, out] : {std::pair{"limit", &alert.limit}, std::pair{"stop", &alert.stop}}) {
        const auto it = j.find(name);
        if (it == j.end() || it->is_null()) continue;
        if (!number(*it, *out)) {
            error = std::string("\"") + name + "\" is not a number";
            return false;
        }
    }
    return true;
}

std::string CheckAlert(AlertRequest& alert, const std::map<std::string, std::string>& symbols,
                       std::chrono::system_clock::time_point now, std::chrono::seconds skew) {
    // The checks run in a fixed order and the first failure is the message returned.
    if (alert.key.empty()) return "\"key\" is missing: every alert needs a key of its own, so a retry is not a second order";
    if (alert.time == 0) return "\"time\" is missing";
    // In whole seconds: a time far out must not overflow a clock's finer ticks.
    const std::int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The absolute difference is taken in seconds. Example: an alert 1000 s ahead with a skew of
    // 300 s is rejected with "1000 s off".
    const std::int64_t off = alert.time > nowSeconds ? alert.time - nowSeconds : nowSeconds - alert.time;
    if (off > skew.count())
        return "\"time\" is " + std::to_string(off) + " s off this machine's clock (at most " +
               std::to_string(skew.count()) + " s)";
    for (auto& c : alert.action) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (alert.action != "buy" && alert.action != "sell" && alert.action != "close" && alert.action != "cancel" &&
        alert.action != "flatten")
        return "\"action\" is one of buy, sell, close, cancel, flatten";
    if (alert.ticker.empty()) return "\"ticker\" is missing";
    // A match in the symbols map wins over the ticker's own shape; the lookup is an exact,
    // case-sensitive match.
    if (const auto it = symbols.find(alert.ticker); it != symbols.end()) {
        alert.instrument = it->second;
    } else if (tickerShaped(alert.ticker)) {
        alert.instrument = alert.ticker;
    } else {
        return "unknown symbol \"" + alert.ticker + "\": not in [AlertSymbols] and not a ticker";
    }
    // close, cancel and flatten need no quantity.
    if (alert.action == "buy" || alert.action == "sell")
        if (alert.quantity <= 0) return "\"quantity\" must be a whole number above 0 to " + alert.action;
    // For cancel, the type, limit and stop are neither checked nor defaulted.
    if (alert.action != "cancel") {
        for (auto& c : alert.type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (alert.type.empty()) alert.type = "MKT";
        if (alert.type != "MKT" && alert.type != "LMT" && alert.type != "STP" && alert.type != "STP LMT")
            return "\"type\" is one of MKT, LMT, STP, STP LMT";
        if ((alert.type == "LMT" || alert.type == "STP LMT") && !(alert.limit > 0))
            return "a " + alert.type + " order needs \"limit\" above 0";
        if ((alert.type == "STP" || alert.type == "STP LMT") && !(alert.stop > 0))
            return "a " + alert.type + " order needs \"stop\" above 0";
    }
    // tif is not checked beyond ParseAlert's 64-character limit; an empty one becomes DAY for
    // every action, cancel included.
    if (alert.tif.empty()) alert.tif = "DAY";
    return {};
}

}  // namespace ordrelay
